#include "mavo_base/log/file_writer.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

#include "mavo_base/fs/folders.hpp"
#include "mavo_base/fs/user_file.hpp"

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
    // Logs carry what users type: private to the owner. A log is only ever
    // added to: one another run still writes is never emptied under it.
    auto fd = mavo_base::fs::open_private_file(path, O_WRONLY | O_APPEND, /*tighten_existing=*/true);
    if (!fd) return std::unexpected(fd.error().text());
    // Only the writer thread touches the file; the writer closes it when it
    // ends.
    auto file = std::shared_ptr<int>(new int(*fd), [](int* p) {
        ::close(*p);
        delete p;
    });
    return start([file, out = appending_to(*file)](std::string_view line) { out(line); }, capacity);
}

BackgroundWriter::Out BackgroundWriter::appending_to(int fd) {
    return [fd](std::string_view line) {
        // Each line whole or not at all: one a full disk cut short is taken
        // back out, so the next line does not run on from its half.
        if (!line.empty()) (void)mavo_base::fs::append_to_open_user_file(fd, line);
    };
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
