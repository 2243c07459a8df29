#pragma once
// The background file writer: a dedicated thread takes finished lines from a
// bounded queue and writes them out. A logging thread never waits: when the
// queue is full the new line is dropped.

#include "mavo_base/log/log.hpp"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace mavo_base::log {

inline constexpr std::size_t kWriterQueueLines = 128000;

class WriterGuard;

class BackgroundWriter final : public Sink {
public:
    using Out = std::function<void(std::string_view)>;

    // Starts the writer thread in front of out (called on that thread only;
    // flush, if any, belongs in out). Fails when the thread cannot start.
    static std::expected<std::pair<std::shared_ptr<BackgroundWriter>, WriterGuard>, std::string> start(
        Out out, std::size_t capacity = kWriterQueueLines);

    // The output that adds each line to the log file open at `fd` (kept open
    // by its owner while the writer runs): a line goes in whole, or, when the
    // file system takes only part of it (a full disk), not at all.
    static Out appending_to(int fd);

    // Creates the file or opens it for adding to (never emptied: another
    // run may still write it), and starts a writer in front of it.
    static std::expected<std::pair<std::shared_ptr<BackgroundWriter>, WriterGuard>, std::string> open_file(
        const std::filesystem::path& path, std::size_t capacity = kWriterQueueLines);

    // Queues the line, or drops it when the queue is full or the writer has
    // stopped.
    void write(std::string_view line) override;
    std::size_t dropped() const;

    ~BackgroundWriter() override;

    // Use start().
    BackgroundWriter(Out out, std::size_t capacity);

private:
    friend class WriterGuard;
    void run();
    void stop();

    Out out_;
    const std::size_t capacity_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::string> queue_;
    bool stopping_ = false;
    std::size_t dropped_ = 0;
    std::thread thread_;
};

// Owning the writer's life: releasing it (or destroying it) writes the lines
// already queued, then stops the thread.
class WriterGuard {
public:
    WriterGuard() = default;
    explicit WriterGuard(std::shared_ptr<BackgroundWriter> w) : w_(std::move(w)) {}
    WriterGuard(WriterGuard&&) noexcept = default;
    WriterGuard& operator=(WriterGuard&& o) noexcept {
        if (this != &o) {
            release();
            w_ = std::move(o.w_);
        }
        return *this;
    }
    ~WriterGuard() { release(); }
    void release() noexcept {
        if (auto w = std::move(w_)) w->stop();
    }

private:
    std::shared_ptr<BackgroundWriter> w_;
};

}  // namespace mavo_base::log
