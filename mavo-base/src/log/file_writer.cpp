#include "mavo_base/log/file_writer.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

#include "mavo_base/fs/folders.hpp"

namespace mavo_base::log {

BackgroundWriter::BackgroundWriter(Out out, std::size_t capacity) : out_(std::move(out)), capacity_(capacity) {}

BackgroundWriter::~BackgroundWriter() { stop(); }

std::expected<std::pair<std::shared_ptr<BackgroundWriter>, WriterGuard>, std::string> BackgroundWriter::start(
    Out out, std::size_t capacity) {
    auto w = std::make_shared<BackgroundWriter>(std::move(out), capacity == 0 ? 1 : capacity);
    try {
        w->thread_ = std::thread([raw = w.get()] { raw->run(); });
    } catch (const std::system_error& e) {
        return std::unexpected(std::string("failed to start the log writer thread: ") + e.what());
    }
    WriterGuard guard(w);
    return std::pair{std::move(w), std::move(guard)};
}

std::expected<std::pair<std::shared_ptr<BackgroundWriter>, WriterGuard>, std::string> BackgroundWriter::open_file(
    const std::filesystem::path& path, std::size_t capacity) {
    // Logs carry what users type: private to the owner.
    auto fd = mavo_base::fs::open_private_file(path, O_WRONLY | O_TRUNC, /*tighten_existing=*/true);
    if (!fd) return std::unexpected(fd.error().text());
    std::FILE* f = ::fdopen(*fd, "w");
    if (f == nullptr) {
        std::string text = std::strerror(errno);
        ::close(*fd);
        return std::unexpected(std::move(text));
    }
    // Only the writer thread touches the stream; the writer closes it when
    // it ends.
    std::shared_ptr<std::FILE> file(f, [](std::FILE* p) { std::fclose(p); });
    return start(
        [file](std::string_view line) {
            if (line.empty()) {
                std::fflush(file.get());
                return;
            }
            std::fwrite(line.data(), 1, line.size(), file.get());
        },
        capacity);
}

void BackgroundWriter::write(std::string_view line) {
    {
        std::lock_guard lk(mu_);
        if (stopping_ || queue_.size() >= capacity_) {
            ++dropped_;
            return;
        }
        queue_.emplace_back(line);
    }
    cv_.notify_one();
}

std::size_t BackgroundWriter::dropped() const {
    std::lock_guard lk(mu_);
    return dropped_;
}

void BackgroundWriter::run() {
    std::deque<std::string> batch;
    for (;;) {
        bool stop;
        {
            std::unique_lock lk(mu_);
            cv_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
            batch.swap(queue_);
            stop = stopping_;
        }
        for (const auto& line : batch) out_(line);
        if (!batch.empty()) out_({});  // an empty piece asks the output to flush
        batch.clear();
        if (stop) {
            std::lock_guard lk(mu_);
            if (queue_.empty()) break;
        }
    }
    out_ = nullptr;  // closes a file the output owns
}

void BackgroundWriter::stop() {
    {
        std::lock_guard lk(mu_);
        stopping_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

}  // namespace mavo_base::log
