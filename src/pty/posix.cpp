// The pseudo-terminal over posix_openpt, fork and exec.

#include "src/pty/pty.hpp"

#include "src/support/blocking_queue.hpp"

#include "mavo_base/log/log.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <linux/close_range.h>
#include <sys/syscall.h>

extern char** environ;

namespace mavo_agent_lib::pty {

namespace {

constexpr const char* kTarget = "mavo_agent_lib::pty::posix";

// How long a write waits for the terminal to take any of its input before
// it gives up: a program that reads nothing must not stall the session for
// good. A program that reads, however slowly (a busy machine), is waited for.
constexpr auto kWriteLimit = std::chrono::seconds(2);
// After the hang-up, how long the shell gets to end its jobs and itself.
constexpr auto kHangupGrace = std::chrono::milliseconds(300);
// How long the end of a terminal keeps killing what is left of its session.
constexpr auto kSessionEndLimit = std::chrono::seconds(10);

std::string os_error(int err) { return std::strerror(err); }

struct Shared {
    std::atomic<bool> running{true};
    BlockingQueue<std::string> chunks;
    // Set from before the reader takes bytes out of the terminal until they
    // are in the queue.
    std::atomic<bool> carrying{false};
    // Wakes the reader when the running flag drops (-1: none could be made;
    // the reader then looks at the flag once a second).
    int stop_fd = -1;
    // Readable once the started program has ended (a pidfd; -1 where the
    // system gives none): the reader then wakes whoever waits for output, as
    // a process that escaped the program may keep the terminal open and its
    // end of file from coming.
    int exit_fd = -1;

    // What the queue holds (see `weight`); above `queue_limit` the reader
    // waits for `read` to take it down to half before it reads on.
    std::size_t queue_limit = kOutputQueueLimit;
    std::mutex room_mu;
    std::condition_variable room_cv;
    std::size_t queued = 0;
    // Set while a `write` waits for the terminal to take its input. The
    // caller of `write` is the one who reads (one loop), and a program that
    // echoes what it is given may be blocked in its own output meanwhile: the
    // reader then reads on past the limit rather than leave both waiting.
    bool writer_waiting = false;

    Shared() = default;
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;
    ~Shared() {
        if (stop_fd >= 0) ::close(stop_fd);
        if (exit_fd >= 0) ::close(exit_fd);
    }

    // A chunk's share of the queue: its bytes and its upkeep, so that a
    // flood of tiny chunks is bounded too. The empty chunks that only wake a
    // `read` count for nothing.
    static std::size_t weight(const std::string& chunk) { return chunk.empty() ? 0 : chunk.size() + 64; }

    // Counts a chunk of `w` before it is queued (so `taken` never comes
    // before it); true when the queue is then over its limit.
    bool counted(std::size_t w) {
        std::lock_guard lk(room_mu);
        queued += w;
        return queued > queue_limit;
    }

    // Waits until `read` has drained the queue to half its limit or the
    // terminal is stopped.
    void wait_for_room() {
        std::unique_lock lk(room_mu);
        room_cv.wait(lk, [&] { return queued <= queue_limit / 2 || writer_waiting || !running.load(); });
    }

    void set_writer_waiting(bool waiting) {
        {
            std::lock_guard lk(room_mu);
            writer_waiting = waiting;
        }
        if (waiting) room_cv.notify_all();
    }

    // Called once `read` has taken a chunk of `w` out of the queue.
    void taken(std::size_t w) {
        bool wake = false;
        {
            std::lock_guard lk(room_mu);
            const bool over = queued > queue_limit / 2;
            queued = queued > w ? queued - w : 0;
            wake = over && queued <= queue_limit / 2;
        }
        if (wake) room_cv.notify_one();
    }

    void stop() {
        running.store(false);
        {
            // Under the lock, so a reader about to wait for room sees the
            // flag or gets the notice.
            std::lock_guard lk(room_mu);
        }
        room_cv.notify_all();
        if (stop_fd < 0) return;
        std::uint64_t one = 1;
        ssize_t ignored = ::write(stop_fd, &one, sizeof one);
        (void)ignored;
    }
};

// Reads the terminal's output until end of file, an error or the running
// flag drops; owns `fd` (a duplicate of the master side) and closes it.
void reader_thread(int fd, std::shared_ptr<Shared> shared) {
    ::pthread_setname_np(::pthread_self(), "pty-reader");
    MAVO_LOG_INFO(kTarget, "PTY reader thread started");
    std::string buf(kReadChunk, '\0');
    // Told once: a pidfd stays readable after its process ended.
    int exit_fd = shared->exit_fd;
    while (shared->running.load()) {
        // A terminal kept open by an escaped grandchild must still let the
        // thread end once the running flag drops (it owns its descriptor;
        // nothing waits for it): the stop descriptor wakes it. Without one,
        // timed polls look at the flag once a second. An idle terminal
        // otherwise leaves the thread asleep. A negative descriptor is left
        // out of the poll.
        pollfd p[3] = {{fd, POLLIN, 0}, {shared->stop_fd, POLLIN, 0}, {exit_fd, POLLIN, 0}};
        bool stoppable = shared->stop_fd >= 0;
        int r = ::poll(p, 3, stoppable ? -1 : 1000);
        if (r < 0) {
            if (errno == EINTR) continue;
            MAVO_LOG_INFO(kTarget, "PTY reader error: {}", os_error(errno));
            break;
        }
        if (stoppable && p[1].revents != 0) break;
        if (exit_fd >= 0 && p[2].revents != 0) {
            MAVO_LOG_INFO(kTarget, "PTY reader: the program ended");
            exit_fd = -1;
            // An empty chunk ends a `read` waiting for output, as `wake` does.
            shared->chunks.push(std::string());
        }
        if (r == 0 || p[0].revents == 0) continue;
        shared->carrying.store(true);
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n <= 0) shared->carrying.store(false);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            // EIO: every slave descriptor is closed, the terminal's end of file.
            if (errno == EIO) {
                MAVO_LOG_INFO(kTarget, "PTY reader: EOF");
            } else {
                MAVO_LOG_INFO(kTarget, "PTY reader error: {}", os_error(errno));
            }
            break;
        }
        if (n == 0) {
            MAVO_LOG_INFO(kTarget, "PTY reader: EOF");
            break;
        }
        // The terminal's content stays out of the log: it may hold secrets.
        MAVO_LOG_DEBUG(kTarget, "PTY reader: read {} bytes", n);
        std::string chunk = buf.substr(0, static_cast<std::size_t>(n));
        const bool full = shared->counted(Shared::weight(chunk));
        const bool pushed = shared->chunks.push(std::move(chunk));
        shared->carrying.store(false);
        if (!pushed) {
            MAVO_LOG_INFO(kTarget, "PTY reader: channel closed");
            break;
        }
        // Back-pressure: while the queue is over its limit nothing more is
        // read; the terminal's buffer fills and the program's writes wait.
        if (full) shared->wait_for_room();
    }
    ::close(fd);
    shared->chunks.close();
    MAVO_LOG_INFO(kTarget, "PTY reader thread exiting");
}

// A small file of /proc, whole (empty when it cannot be read).
std::string read_small_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string out;
    char buf[1024];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || out.size() > 64 * 1024) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

// The session a process belongs to and whether it still runs (a zombie has
// ended: only its parent's wait is missing), from /proc/<pid>/stat.
struct SessionLook {
    pid_t session = -1;
    bool running = false;
};

SessionLook look_at(pid_t pid) {
    const std::string stat = read_small_file("/proc/" + std::to_string(pid) + "/stat");
    // "pid (comm) state ppid pgrp session ...": the name may hold spaces and
    // parentheses, so the fields are counted from its last ")".
    const auto close = stat.rfind(')');
    SessionLook out;
    char state = 0;
    long ppid = 0, pgrp = 0, session = 0;
    if (close == std::string::npos ||
        std::sscanf(stat.c_str() + close + 1, " %c %ld %ld %ld", &state, &ppid, &pgrp, &session) != 4)
        return out;
    out.session = static_cast<pid_t>(session);
    out.running = state != 'Z' && state != 'X';
    return out;
}

// The processes of session `sid` that still run.
std::vector<pid_t> session_members(pid_t sid) {
    std::vector<pid_t> out;
    DIR* proc = ::opendir("/proc");
    if (!proc) return out;
    while (dirent* e = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (pid <= 0 || !end || *end) continue;
        const SessionLook look = look_at(static_cast<pid_t>(pid));
        if (look.session == sid && look.running) out.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(proc);
    return out;
}

// Sends `sig` to `pid` while it is still a member of session `sid`: the
// process is held by a descriptor before its session is checked, so a number
// freed and given to another program between the look and the signal is
// never hit.
void signal_member(pid_t pid, pid_t sid, int sig) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return;
    if (look_at(pid).session == sid) (void)::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0);
    ::close(fd);
}

class PosixPty final : public Pty {
public:
    PosixPty(int master, pid_t child, std::shared_ptr<Shared> shared, std::string slave_name)
        : master_(master), child_(child), shared_(std::move(shared)), slave_name_(std::move(slave_name)) {}

    ~PosixPty() override {
        shared_->stop();
        end_child();
        // The reader keeps its own descriptor and ends by itself within one
        // poll; nothing waits for it here.
        shared_->chunks.close();
        ::close(master_);
    }

    std::expected<void, std::string> write(std::string_view bytes) override {
        std::lock_guard lk(write_mu_);
        MAVO_LOG_INFO(kTarget, "PTY: writing {} bytes", bytes.size());
        auto deadline = std::chrono::steady_clock::now() + kWriteLimit;
        std::size_t done = 0;
        struct Waiting {
            Shared& s;
            bool on = false;
            void set() {
                if (!on) s.set_writer_waiting(on = true);
            }
            ~Waiting() {
                if (on) s.set_writer_waiting(false);
            }
        } waiting{*shared_};
        while (done < bytes.size()) {
            ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                deadline = std::chrono::steady_clock::now() + kWriteLimit;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN) return std::unexpected(os_error(errno));
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::unexpected(std::string("PTY write timed out: the terminal takes no input"));
            waiting.set();
            pollfd p{master_, POLLOUT, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR)
                return std::unexpected(os_error(errno));
        }
        MAVO_LOG_INFO(kTarget, "PTY: write success");
        return {};
    }

    std::expected<std::string, std::string> read(std::chrono::milliseconds wait) override {
        std::lock_guard lk(read_mu_);
        std::optional<std::string> chunk;
        switch (shared_->chunks.pop_for(wait, chunk)) {
            case BlockingQueue<std::string>::Pop::item:
                MAVO_LOG_DEBUG(kTarget, "PTY: read {} bytes from channel", chunk->size());
                shared_->taken(Shared::weight(*chunk));
                return std::move(*chunk);
            case BlockingQueue<std::string>::Pop::timeout:
                return std::string();
            case BlockingQueue<std::string>::Pop::closed:
                break;
        }
        MAVO_LOG_INFO(kTarget, "PTY: channel disconnected");
        return std::unexpected(std::string("PTY reader disconnected"));
    }

    void wake() override { shared_->chunks.push(std::string()); }

    bool wakes_on_exit() const override { return shared_->exit_fd >= 0; }

    std::expected<void, std::string> resize(std::uint16_t rows, std::uint16_t cols) override {
        winsize ws{};
        ws.ws_row = rows;
        ws.ws_col = cols;
        // The kernel tells the foreground job with SIGWINCH.
        if (::ioctl(master_, TIOCSWINSZ, &ws) != 0) return std::unexpected(os_error(errno));
        return {};
    }

    std::expected<void, std::string> kill() override {
        shared_->stop();
        end_child();
        return {};
    }

    std::optional<std::uint32_t> pid() const override { return static_cast<std::uint32_t>(child_); }

    bool is_alive() override {
        if (!shared_->running.load()) return false;
        std::lock_guard lk(child_mu_);
        return !reap_locked(false);
    }

    bool program_at_line_editor() override {
        // The master side answers for the terminal's own settings.
        pid_t fg = ::tcgetpgrp(master_);
        termios mode{};
        if (fg <= 0 || fg != child_ || ::tcgetattr(master_, &mode) != 0) return false;
        return (mode.c_lflag & ICANON) == 0;
    }

    bool job_in_foreground() override {
        pid_t fg = ::tcgetpgrp(master_);
        return fg > 0 && fg != child_;
    }

    TerminalState terminal_state() override {
        TerminalState st;
        pid_t fg = ::tcgetpgrp(master_);
        termios mode{};
        if (fg <= 0 || ::tcgetattr(master_, &mode) != 0) return st;
        st.known = true;
        st.group = fg;
        st.shell_holds = fg == child_;
        st.canonical = (mode.c_lflag & ICANON) != 0;
        st.echo = (mode.c_lflag & ECHO) != 0;
        // What waits in the terminal's input is counted on its program side;
        // a descriptor of our own is opened for the look and closed at once
        // (kept open, it would keep the terminal's end of file from coming).
        int fd = ::open(slave_name_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            // Typed bytes reach the program side's count once the kernel has
            // handed them over in the background: a look with poll makes it
            // finish that first (see output_drained).
            pollfd look{fd, POLLIN, 0};
            (void)::poll(&look, 1, 0);
            int n = 0;
            if (::ioctl(fd, FIONREAD, &n) == 0 && n > 0) st.unread_input = static_cast<std::size_t>(n);
            ::close(fd);
        }
        return st;
    }

    std::optional<bool> foreground_reads_terminal() override {
        pid_t fg = ::tcgetpgrp(master_);
        if (fg <= 0) return std::nullopt;
        DIR* proc = ::opendir("/proc");
        if (!proc) return std::nullopt;
        bool reading = false, told = false;
        while (!reading) {
            dirent* e = ::readdir(proc);
            if (!e) break;
            char* end = nullptr;
            long pid = std::strtol(e->d_name, &end, 10);
            if (pid <= 0 || !end || *end) continue;
            std::string dir = "/proc/" + std::string(e->d_name);
            std::string stat = read_small_file(dir + "/stat");
            // "pid (comm) state ppid pgrp ...": the name may hold spaces and
            // parentheses, so the fields are counted from its last ")".
            auto close = stat.rfind(')');
            if (close == std::string::npos) continue;
            long ppid = 0, pgrp = 0;
            if (std::sscanf(stat.c_str() + close + 1, " %*c %ld %ld", &ppid, &pgrp) != 2 || pgrp != fg) continue;
            std::string call = read_small_file(dir + "/syscall");
            if (call.empty()) continue;  // not ours to look at
            told = true;
            reading = waits_on_terminal(dir, call);
        }
        ::closedir(proc);
        if (!told) return std::nullopt;
        return reading;
    }

    bool output_drained() override {
        // In this order: bytes still in the terminal, then bytes the reader
        // took out but has not queued, then the queue. What a program wrote
        // reaches this side's count only once the kernel has handed it over
        // in the background (later still on a busy machine); a look with
        // poll makes it finish that hand-over first, so the count holds
        // every byte written before this call.
        pollfd look{master_, POLLIN, 0};
        (void)::poll(&look, 1, 0);
        int pending = 0;
        if (::ioctl(master_, FIONREAD, &pending) != 0 || pending > 0) return false;
        if (shared_->carrying.load()) return false;
        return shared_->chunks.empty();
    }

    std::size_t queued_output() override {
        std::lock_guard lk(shared_->room_mu);
        return shared_->queued;
    }

    std::optional<WaitSite> program_wait_site() override {
        if (child_ <= 0) return std::nullopt;
        const std::string dir = "/proc/" + std::to_string(child_);
        // "number arg1 ... arg6 sp pc" in hex; "running" while it runs.
        const std::string call = read_small_file(dir + "/syscall");
        if (call.empty() || !waits_on_terminal(dir, call)) return std::nullopt;
        unsigned long f[9] = {};
        long number = -1;
        if (std::sscanf(call.c_str(), "%ld %lx %lx %lx %lx %lx %lx %lx %lx", &number, &f[0], &f[1], &f[2], &f[3], &f[4],
                        &f[5], &f[6], &f[7]) != 9)
            return std::nullopt;
        WaitSite site;
        site.sp = f[6];
        // The stack's mapping: "start-end perms offset dev inode [stack]".
        const std::string maps = read_small_file(dir + "/maps");
        const std::size_t at = maps.find("[stack]");
        if (at == std::string::npos) return std::nullopt;
        const std::size_t line = maps.rfind('\n', at);
        site.stack = std::strtoull(maps.c_str() + (line == std::string::npos ? 0 : line + 1), nullptr, 16);
        return site;
    }

    std::string foreground_program() override {
        pid_t fg = ::tcgetpgrp(master_);
        if (fg <= 0) return {};
        std::string name = read_small_file("/proc/" + std::to_string(fg) + "/comm");
        while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
        return name;
    }

    std::expected<void, std::string> send_ctrl_c() override {
        MAVO_LOG_INFO(kTarget, "Sending Ctrl+C (0x03) to PTY process {}", child_);
        auto r = write("\x03");
        if (!r) return r;
        MAVO_LOG_INFO(kTarget, "Ctrl+C sent successfully");
        return {};
    }

    bool interrupt_foreground_job() override {
        pid_t fg = ::tcgetpgrp(master_);
        termios mode{};
        if (fg <= 0 || ::tcgetattr(master_, &mode) != 0) return false;
        // The program's own line editor is left alone: the signal would drop
        // the line the user is typing there.
        if (fg == child_ && (mode.c_lflag & ICANON) == 0) return false;
        // A program that takes Ctrl+C as a key (an editor, a remote shell's
        // client: they read key by key) gets the key. In line mode nothing
        // reads keys one by one: with the key's signal turned off (a `stty
        // -isig` a command left behind) the typed byte would only become text
        // of a line, the job would run on, and so would every later one.
        const bool key_is_signal = (mode.c_lflag & ISIG) != 0 && mode.c_cc[VINTR] != _POSIX_VDISABLE;
        if (!key_is_signal && (mode.c_lflag & ICANON) == 0) return false;
        // First the input, so the shell finds none left once the job is gone
        // (the rest of the agent's lines must not run after a stop).
        if ((mode.c_lflag & NOFLSH) == 0) {
            int fd = ::open(slave_name_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                ::tcflush(fd, TCIFLUSH);
                ::close(fd);
            }
        }
        // The terminal signals its own foreground group, whoever owns it.
        if (::ioctl(master_, TIOCSIG, SIGINT) != 0) {
            MAVO_LOG_INFO(kTarget, "PTY: signalling the foreground job failed: {}", os_error(errno));
            return false;
        }
        MAVO_LOG_INFO(kTarget, "PTY: SIGINT sent to the foreground group {}", fg);
        return true;
    }

private:
    // Whether the descriptor `fd` of the process whose /proc folder is `dir` is this terminal.
    bool is_terminal(const std::string& dir, long fd) const {
        if (fd < 0) return false;
        char target[256] = {};
        std::string link = dir + "/fd/" + std::to_string(fd);
        ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0) return false;
        std::string_view t(target, static_cast<std::size_t>(n));
        return t == slave_name_ || t == "/dev/tty";
    }

    // Whether the process sits in a system call that waits for this
    // terminal's input: a read of it, or a wait for its descriptor to become
    // readable (poll, select and their variants, an epoll set that holds it)
    // with no time limit or a long one. A short limit is a program that looks
    // for a key now and then while it works (or sleeps that way), not one
    // that asks. `call` is its /proc/<pid>/syscall: "number arg1 ... arg6 sp
    // pc", in hex after the number; "running" while it runs.
    bool waits_on_terminal(const std::string& dir, const std::string& call) const {
        long number = -1;
        unsigned long a[6] = {};
        if (std::sscanf(call.c_str(), "%ld %lx %lx %lx %lx %lx %lx", &number, &a[0], &a[1], &a[2], &a[3], &a[4],
                        &a[5]) < 2)
            return false;
        if (number == SYS_read || number == SYS_readv) return is_terminal(dir, static_cast<long>(a[0]));
        bool polls = number == SYS_ppoll;
#ifdef SYS_poll
        polls = polls || number == SYS_poll;
#endif
        if (polls) {
            if (number == SYS_ppoll ? !long_wait_spec(dir, a[2]) : !long_wait_ms(static_cast<int>(a[2])))
                return false;
            // An array of {int fd; short events; short revents}.
            std::size_t count = std::min<unsigned long>(a[1], 256);
            std::vector<pollfd> fds(count);
            if (count == 0 || !read_memory(dir, a[0], fds.data(), count * sizeof(pollfd))) return false;
            for (const auto& p : fds)
                if ((p.events & (POLLIN | POLLPRI)) && is_terminal(dir, p.fd)) return true;
            return false;
        }
        bool selects = number == SYS_pselect6;
#ifdef SYS_select
        selects = selects || number == SYS_select;
#endif
        if (selects) {
            if (!long_wait_spec(dir, a[4])) return false;
            // The read set is a bit array of `nfds` descriptors.
            std::size_t count = std::min<unsigned long>(a[0], 1024);
            if (count == 0 || a[1] == 0) return false;
            std::vector<unsigned char> bits((count + 7) / 8);
            if (!read_memory(dir, a[1], bits.data(), bits.size())) return false;
            for (std::size_t fd = 0; fd < count; ++fd)
                if ((bits[fd / 8] >> (fd % 8) & 1) && is_terminal(dir, static_cast<long>(fd))) return true;
            return false;
        }
        bool epolls = number == SYS_epoll_pwait;
#ifdef SYS_epoll_wait
        epolls = epolls || number == SYS_epoll_wait;
#endif
#ifdef SYS_epoll_pwait2
        epolls = epolls || number == SYS_epoll_pwait2;
#endif
        if (epolls) {
            bool long_wait = true;
#ifdef SYS_epoll_pwait2
            if (number == SYS_epoll_pwait2) long_wait = long_wait_spec(dir, a[3]);
            else
#endif
                long_wait = long_wait_ms(static_cast<int>(a[3]));
            if (!long_wait) return false;
            // The set's descriptors are listed with the events asked for:
            // "tfd:        0 events:       19 data: ...".
            std::string info = read_small_file(dir + "/fdinfo/" + std::to_string(a[0]));
            for (std::size_t at = info.find("tfd:"); at != std::string::npos; at = info.find("tfd:", at + 4)) {
                long fd = -1;
                unsigned long events = 0;
                if (std::sscanf(info.c_str() + at, "tfd: %ld events: %lx", &fd, &events) == 2 &&
                    (events & (POLLIN | POLLPRI)) && is_terminal(dir, fd))
                    return true;
            }
            return false;
        }
        return false;
    }

    // A wait of so many milliseconds (negative: none) is long enough to be a question.
    static bool long_wait_ms(int ms) { return ms < 0 || ms >= kLongWaitSeconds * 1000; }

    // The same for a wait limited by a struct timespec or timeval at
    // `address` (both begin with the seconds); none there is no limit.
    static bool long_wait_spec(const std::string& dir, unsigned long address) {
        if (address == 0) return true;
        long long seconds = 0;
        if (!read_memory(dir, address, &seconds, sizeof seconds)) return false;
        return seconds >= kLongWaitSeconds;
    }

    static constexpr int kLongWaitSeconds = 5;

    // Reads `size` bytes at `address` of the process whose /proc folder is `dir`.
    static bool read_memory(const std::string& dir, unsigned long address, void* out, std::size_t size) {
        int fd = ::open((dir + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        ssize_t n = ::pread(fd, out, size, static_cast<off_t>(address));
        ::close(fd);
        return n == static_cast<ssize_t>(size);
    }

    // True once the child has been reaped. With `wait` it blocks for it.
    bool reap_locked(bool wait) {
        if (reaped_) return true;
        int status = 0;
        pid_t r;
        do {
            r = ::waitpid(child_, &status, wait ? 0 : WNOHANG);
        } while (r < 0 && errno == EINTR);
        if (r == child_ || (r < 0 && errno == ECHILD)) reaped_ = true;
        return reaped_;
    }

    // Ends every process the terminal started: the shell is the leader of a
    // session of its own, and whatever it started stays in that session
    // unless it leaves it on purpose (a background job, one that ignores the
    // hang-up, a job the shell had not yet taken note of included). All of
    // them are hung up first, so that a program can end tidily; what is left
    // after the grace is killed, until no process of the session runs.
    void end_child() {
        std::lock_guard lk(child_mu_);
        if (reaped_) return;
        pid_t fg = ::tcgetpgrp(master_);
        auto signal_all = [&](int sig) {
            if (fg > 0 && fg != child_) ::kill(-fg, sig);
            ::kill(-child_, sig);
            for (pid_t pid : session_members(child_)) signal_member(pid, child_, sig);
        };
        signal_all(SIGHUP);
        signal_all(SIGCONT);
        // The shell is reaped only at the end: until then its number is
        // not given to another process, so the session's number names this
        // session alone.
        auto deadline = std::chrono::steady_clock::now() + kHangupGrace;
        while (!shell_ended() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        signal_all(SIGKILL);
        // A process may have forked between the look and the signal: look
        // again until none is left. A killed process cannot start another,
        // so each round finds fewer; one stuck in the kernel (a hung network
        // file system) is let be after a while, and counted in the log.
        const auto give_up = std::chrono::steady_clock::now() + kSessionEndLimit;
        for (;;) {
            const auto left = session_members(child_);
            if (left.empty()) break;
            if (std::chrono::steady_clock::now() >= give_up) {
                MAVO_LOG_WARN(kTarget, "PTY: {} process(es) of the terminal's session did not end", left.size());
                break;
            }
            for (pid_t pid : left) signal_member(pid, child_, SIGKILL);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        reap_locked(true);
    }

    // True once the shell has ended, without reaping it.
    bool shell_ended() {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(child_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
        return info.si_pid == child_;
    }

    int master_;
    pid_t child_;
    std::shared_ptr<Shared> shared_;
    std::string slave_name_;
    std::mutex write_mu_;
    std::mutex read_mu_;
    std::mutex child_mu_;
    bool reaped_ = false;
};

// The program's full path: as given when it holds a "/", else the first
// executable of that name on PATH.
std::optional<std::string> resolve_program(const std::string& program) {
    if (program.find('/') != std::string::npos) return program;
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = end > start ? dirs.substr(start, end - start) : std::string(".");
        std::string candidate = dir + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

std::vector<std::string> build_env(const SpawnOptions& o) {
    std::vector<std::string> out;
    auto overridden = [&](std::string_view name) {
        for (const auto& [k, v] : o.env)
            if (k == name) return true;
        for (const auto& k : o.env_remove)
            if (k == name) return true;
        return false;
    };
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        auto eq = entry.find('=');
        if (eq == std::string_view::npos || overridden(entry.substr(0, eq))) continue;
        out.emplace_back(entry);
    }
    for (const auto& [k, v] : o.env) out.push_back(k + "=" + v);
    return out;
}

}  // namespace

namespace posix {

std::expected<PtyPtr, std::string> spawn(const SpawnOptions& options) {
    auto program = resolve_program(options.program);
    if (!program) return std::unexpected(os_error(ENOENT));

    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) return std::unexpected(os_error(errno));
    auto fail = [&](int err) {
        ::close(master);
        return std::unexpected(os_error(err));
    };
    if (::grantpt(master) != 0 || ::unlockpt(master) != 0) return fail(errno);
    char slave_name[128];
    if (::ptsname_r(master, slave_name, sizeof slave_name) != 0) return fail(errno);
    winsize ws{};
    ws.ws_row = options.rows;
    ws.ws_col = options.cols;
    if (::ioctl(master, TIOCSWINSZ, &ws) != 0) return fail(errno);

    // Everything the child needs is prepared before fork: after it, only
    // async-signal-safe calls are allowed in a threaded program.
    std::vector<std::string> argv_s{*program};
    for (const auto& a : options.args) argv_s.push_back(a);
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s = build_env(options);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string cwd = options.cwd ? options.cwd->string() : std::string();

    // The child reports a failure before exec through this pipe (errno as
    // bytes); a successful exec closes it empty.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return fail(errno);

    pid_t child = ::fork();
    if (child < 0) {
        int err = errno;
        ::close(report[0]);
        ::close(report[1]);
        return fail(err);
    }
    if (child == 0) {
        auto die = [&](int err) {
            ssize_t ignored = ::write(report[1], &err, sizeof err);
            (void)ignored;
            ::_exit(127);
        };
        // Default signal handling and an empty mask for the shell.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGTSTP, SIGTTIN, SIGTTOU})
            ::sigaction(sig, &dfl, nullptr);
        if (::setsid() < 0) die(errno);
        int slave = ::open(slave_name, O_RDWR);
        if (slave < 0) die(errno);
        if (::ioctl(slave, TIOCSCTTY, 0) != 0) die(errno);
        for (int fd = 0; fd < 3; ++fd)
            if (::dup2(slave, fd) < 0) die(errno);
        if (slave > 2) ::close(slave);
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) die(errno);
        // No descriptor of the application reaches the shell.
        ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
        ::execve(argv[0], argv.data(), envp.data());
        die(errno);
    }
    ::close(report[1]);
    int child_err = 0;
    ssize_t got;
    do {
        got = ::read(report[0], &child_err, sizeof child_err);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    if (got == static_cast<ssize_t>(sizeof child_err)) {
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        return fail(child_err);
    }

    int flags = ::fcntl(master, F_GETFL);
    ::fcntl(master, F_SETFL, flags | O_NONBLOCK);
    int reader_fd = ::fcntl(master, F_DUPFD_CLOEXEC, 0);
    if (reader_fd < 0) {
        int err = errno;
        ::kill(-child, SIGKILL);
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
        return fail(err);
    }
    auto shared = std::make_shared<Shared>();
    shared->queue_limit = std::max<std::size_t>(options.output_queue_limit, 1);
    shared->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // The child is ours to reap and is not reaped yet, so the pid still names
    // it (a zombie included); the kernel makes a pidfd close-on-exec. Where
    // the system has no pidfd the caller is told (`wakes_on_exit`) and
    // watches the clock instead.
    shared->exit_fd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    if (shared->exit_fd < 0) shared->exit_fd = -1;
    try {
        std::thread(reader_thread, reader_fd, shared).detach();
    } catch (...) {
        MAVO_LOG_ERROR(kTarget, "failed to spawn thread");
        std::abort();
    }
    return PtyPtr(std::make_unique<PosixPty>(master, child, shared, std::string(slave_name)));
}

}  // namespace posix

}  // namespace mavo_agent_lib::pty
