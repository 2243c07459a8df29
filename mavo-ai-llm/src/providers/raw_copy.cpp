// g++ 12 reports a false mismatched new/delete on asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "providers/raw_copy.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>

#include <mavo_base/runtime/runtime.hpp>

#include "mavo_ai_llm/providers/openai_compat.hpp"

namespace mavo_ai_llm::openai_compat {

namespace rt = mavo_base::runtime;

namespace {
// One write's size. Larger writes make the kernel look for larger runs of
// free memory for the file's cache, and on a busy machine it then moves
// other pages around to make them: in measurements that cost more than the
// copy itself, while 64 KiB writes were as quick per byte as any.
constexpr std::size_t kWriteBytes = std::size_t{64} << 10;
}  // namespace

void redact_part(std::string_view text, std::string_view secret, std::string& out, std::string& tail) {
    // Shorter secrets are left alone, as redact_secret leaves them.
    if (secret.size() < 8) {
        out.append(text);
        tail.clear();
        return;
    }
    // An occurrence that starts before `limit` ends inside `text`; one that
    // starts at or after it may run on into the next part.
    const std::size_t limit = text.size() >= secret.size() ? text.size() - secret.size() + 1 : 0;
    std::size_t pos = 0;
    for (std::size_t at = text.find(secret); at != std::string_view::npos && at < limit; at = text.find(secret, pos)) {
        out.append(text.substr(pos, at - pos));
        out += "[REDACTED]";
        pos = at + secret.size();
    }
    const std::size_t keep = std::max(pos, limit);
    out.append(text.substr(pos, keep - pos));
    tail.assign(text.substr(keep));
}

// Shared by the stream's side and the writers on the blocking pool. The
// queue and the flags are guarded by `mu`; the rest belongs to whoever is
// writing: one batch at a time by the drain job, then the save job once it
// has taken over. The save job waits only for a batch that is being written
// (never for a job still queued on the pool, which might need its thread).
struct RawCopy::State {
    std::mutex mu;
    std::condition_variable idle;
    std::deque<std::vector<std::string>> queue;
    bool posted = false;   // a drain job is on the pool
    bool writing = false;  // a batch is being written
    bool closing = false;  // the save job has taken over
    bool dropped = false;  // the copy was dropped: write nothing more

    std::filesystem::path folder;
    std::string secret;
    int fd = -1;
    bool opened = false;     // the unnamed file was tried
    bool in_memory = false;  // no unnamed file: the text is kept in `kept`
    bool failed = false;
    std::vector<std::string> kept;
    std::string gathered;  // one buffer, reused: few pages for the kernel to copy from
    std::string redacted;
    std::string tail;

    ~State() {
        if (fd >= 0) ::close(fd);
    }

    void emit(std::string_view text) {
        if (text.empty() || failed) return;
        if (in_memory) {
            kept.emplace_back(text);
            return;
        }
        const char* p = text.data();
        std::size_t left = text.size();
        while (left > 0) {
            ssize_t n = ::write(fd, p, std::min(left, kWriteBytes));
            if (n < 0) {
                if (errno == EINTR) continue;
                failed = true;
                return;
            }
            p += n;
            left -= static_cast<std::size_t>(n);
        }
    }

    void write_batch(std::vector<std::string>& batch) {
        if (failed) return;
        if (!opened) {
            opened = true;
            fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
            in_memory = fd < 0;
        }
        gathered.clear();
        gathered.append(tail);
        tail.clear();
        for (const std::string& piece : batch) gathered.append(piece);
        std::vector<std::string>().swap(batch);
        if (secret.empty()) {
            emit(gathered);
            return;
        }
        redacted.clear();
        redact_part(gathered, secret, redacted, tail);
        emit(redacted);
    }

    // Gives the file its name once everything is written.
    std::optional<std::filesystem::path> finish(const std::filesystem::path& path) {
        emit(tail);
        tail.clear();
        if (failed || !opened) return std::nullopt;
        if (in_memory) {
            std::vector<std::string_view> views(kept.begin(), kept.end());
            auto saved = write_private_file(path, views);
            std::vector<std::string>().swap(kept);
            return saved;
        }
        // Naming an open unnamed file: directly where the process may, else
        // through its /proc entry. Neither replaces an existing name.
        bool named = ::linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0;
        if (!named && errno != EEXIST) {
            const std::string self = "/proc/self/fd/" + std::to_string(fd);
            named = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0;
        }
        const bool closed = ::close(fd) == 0;
        fd = -1;
        if (named && !closed) {
            std::error_code ec;
            std::filesystem::remove(path, ec);
            return std::nullopt;
        }
        if (!named) return std::nullopt;
        return path;
    }
};

namespace {

void drain_queue(const std::shared_ptr<RawCopy::State>& s) {
    std::unique_lock lock(s->mu);
    while (!s->closing && !s->dropped && !s->queue.empty()) {
        std::vector<std::string> batch = std::move(s->queue.front());
        s->queue.pop_front();
        s->writing = true;
        lock.unlock();
        s->write_batch(batch);
        lock.lock();
        s->writing = false;
        s->idle.notify_all();
    }
    s->posted = false;
}

}  // namespace

RawCopy::RawCopy(std::filesystem::path folder, std::string secret, std::size_t batch_bytes)
    : state_(std::make_shared<State>()), batch_bytes_(batch_bytes) {
    state_->folder = std::move(folder);
    state_->secret = std::move(secret);
}

RawCopy::~RawCopy() {
    // A writer still at work stops after its batch; the unnamed file goes
    // when the last holder of the state lets it go.
    std::lock_guard lock(state_->mu);
    state_->dropped = true;
    state_->queue.clear();
}

void RawCopy::append(std::string_view piece) {
    if (piece.empty()) return;
    size_ += piece.size();
    batch_size_ += piece.size();
    batch_.emplace_back(piece);
    if (batch_size_ >= batch_bytes_) hand_over();
}

void RawCopy::append(std::string&& piece) {
    if (piece.empty()) return;
    size_ += piece.size();
    batch_size_ += piece.size();
    batch_.push_back(std::move(piece));
    if (batch_size_ >= batch_bytes_) hand_over();
}

void RawCopy::hand_over() {
    bool start = false;
    {
        std::lock_guard lock(state_->mu);
        state_->queue.push_back(std::move(batch_));
        if (!state_->posted) state_->posted = start = true;
    }
    batch_.clear();
    batch_size_ = 0;
    if (start) {
        boost::asio::post(rt::blocking_pool(), [s = state_] { drain_queue(s); });
    }
}

boost::asio::awaitable<std::optional<std::filesystem::path>> RawCopy::save(std::filesystem::path path) {
    auto last = std::make_shared<std::vector<std::string>>(std::move(batch_));
    batch_.clear();
    batch_size_ = 0;
    auto finish = [s = state_, last, path = std::move(path)]() -> std::optional<std::filesystem::path> {
        std::unique_lock lock(s->mu);
        s->closing = true;
        s->idle.wait(lock, [&] { return !s->writing; });
        if (s->dropped) return std::nullopt;
        auto rest = std::move(s->queue);
        s->queue.clear();
        lock.unlock();
        for (auto& batch : rest) s->write_batch(batch);
        if (!last->empty()) s->write_batch(*last);
        return s->finish(path);
    };
    auto saved = co_await rt::run_blocking(std::move(finish));
    co_return saved;
}

}  // namespace mavo_ai_llm::openai_compat
