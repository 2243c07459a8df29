/*
 * Runs a command to its end and returns its output and exit status. It creates the pipes, spawns
 * the child, gathers its streams in a poll loop, and then reaps it in a wait loop. Both loops
 * watch for the time-out and the cancel callback, and react by killing the child's process group.
 * Descriptors sit in a move-only owner, so early returns close them.
 */
#include "mavo_base/process/process.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>

#include <fmt/format.h>

extern char** environ;

namespace mavo_base::process {

namespace {

// Owns one descriptor, with -1 meaning none. Moving leaves -1 behind, so a descriptor is not
// closed twice; run also reads -1 as "this stream is finished".
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd = std::exchange(o.fd, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

struct Pipe {
    Fd read, write;
};

std::expected<Pipe, error::IoError> make_pipe() {
    int fds[2];
    // Close-on-exec keeps these ends out of children that other threads start; a stray copy of a
    // write end would hold back end of file. The copies made by dup2 for the child do not carry
    // the flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(error::IoError::from_errno(errno));
    Pipe p;
    p.read.fd = fds[0];
    p.write.fd = fds[1];
    return p;
}

// Inherited entries that are overridden or removed are left out, then cmd.env is appended. A name
// in both env and env_remove therefore ends up set.
std::vector<std::string> build_env(const Command& cmd) {
    std::vector<std::string> env;
    auto overridden = [&](std::string_view entry) {
        const auto eq = entry.find('=');
        const std::string_view name = entry.substr(0, eq);
        for (const auto& [k, v] : cmd.env)
            if (k == name) return true;
        for (const auto& k : cmd.env_remove)
            if (k == name) return true;
        return false;
    };
    for (char** e = environ; e && *e; ++e)
        if (!overridden(*e)) env.emplace_back(*e);
    for (const auto& [k, v] : cmd.env) env.push_back(k + "=" + v);
    return env;
}

// Null for a signal not listed; the caller then prints only the number.
const char* signal_name(int sig) {
    switch (sig) {
        case SIGHUP: return "SIGHUP";
        case SIGINT: return "SIGINT";
        case SIGQUIT: return "SIGQUIT";
        case SIGILL: return "SIGILL";
        case SIGTRAP: return "SIGTRAP";
        case SIGABRT: return "SIGABRT";
        case SIGBUS: return "SIGBUS";
        case SIGFPE: return "SIGFPE";
        case SIGKILL: return "SIGKILL";
        case SIGUSR1: return "SIGUSR1";
        case SIGSEGV: return "SIGSEGV";
        case SIGUSR2: return "SIGUSR2";
        case SIGPIPE: return "SIGPIPE";
        case SIGALRM: return "SIGALRM";
        case SIGTERM: return "SIGTERM";
        default: return nullptr;
    }
}

}  // namespace

std::string ExitStatus::to_string() const {
    if (code) return fmt::format("exit status: {}", *code);
    if (signal) {
        if (const char* n = signal_name(*signal)) return fmt::format("signal: {} ({})", *signal, n);
        return fmt::format("signal: {}", *signal);
    }
    return "unknown status";
}

// How often a child's run asks whether it was stopped.
constexpr int kCancelCheckMs = 100;

// An error means that the command could not be started or waited for. A non-zero exit, a time-out
// or a cancel is reported inside Output instead.
std::expected<Output, error::IoError> run(const Command& cmd) {
    using Clock = std::chrono::steady_clock;
    if (cmd.argv.empty()) return std::unexpected(error::IoError::from_errno(EINVAL));

    auto out_pipe = make_pipe();
    if (!out_pipe) return std::unexpected(out_pipe.error());
    // Starts with both ends at -1; with merged stderr it stays so, and the poll loop skips that
    // stream.
    std::expected<Pipe, error::IoError> err_pipe{std::in_place};
    if (!cmd.merge_stderr) {
        err_pipe = make_pipe();
        if (!err_pipe) return std::unexpected(err_pipe.error());
    }

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // A child that reads its input gets end of file at once instead of taking this process's
    // input.
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out_pipe->write.fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(
        &fa, cmd.merge_stderr ? out_pipe->write.fd : err_pipe->write.fd, STDERR_FILENO);
    if (cmd.cwd) posix_spawn_file_actions_addchdir_np(&fa, cmd.cwd->c_str());

    // The child leads its own process group so a time-out can end everything
    // it started; it gets default signal handling and an empty mask whatever
    // this process has set up.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // The system does not allow the handling of these two signals to be changed.
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    // Group 0 means a new group numbered after the child's own pid, which is why the kills below
    // use -pid.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                        POSIX_SPAWN_SETSIGDEF);

    // envp and argvp point into these strings, so env and args must stay unchanged until the spawn
    // call returns.
    std::vector<std::string> env = build_env(cmd);
    std::vector<char*> envp;
    envp.reserve(env.size() + 1);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = cmd.argv;
    std::vector<char*> argvp;
    for (auto& a : args) argvp.push_back(a.data());
    argvp.push_back(nullptr);

    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, argvp[0], &fa, &attr, argvp.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // posix_spawnp returns the error number itself rather than setting errno.
    if (rc != 0) return std::unexpected(error::IoError::from_errno(rc));

    // Only the child keeps the write ends; end of file then means it (and
    // whatever inherited them) is done.
    out_pipe->write.reset();
    if (!cmd.merge_stderr) err_pipe->write.reset();

    Output result;
    const auto deadline =
        cmd.timeout ? std::optional(Clock::now() + *cmd.timeout) : std::nullopt;
    // After a kill, output still in flight is collected for a short while.
    std::optional<Clock::time_point> drain_until;

    Fd& out_fd = out_pipe->read;
    Fd& err_fd = err_pipe->read;
    char buf[65536];
    // Both streams are polled together, so the child cannot get stuck on one full pipe while this
    // side waits on the other.
    while (out_fd.fd >= 0 || err_fd.fd >= 0) {
        pollfd pfds[2];
        std::string* sinks[2];
        Fd* owners[2];
        nfds_t n = 0;
        if (out_fd.fd >= 0) {
            pfds[n] = {out_fd.fd, POLLIN, 0};
            sinks[n] = &result.out;
            owners[n++] = &out_fd;
        }
        if (err_fd.fd >= 0) {
            pfds[n] = {err_fd.fd, POLLIN, 0};
            sinks[n] = &result.err;
            owners[n++] = &err_fd;
        }
        int wait_ms = -1;
        const auto limit = drain_until ? drain_until : deadline;
        if (limit) {
            // Rounding up turns 0.4 ms left into a 1 ms wait rather than a busy loop of zero
            // waits. A passed limit is held at 0, since a negative value would make poll wait
            // forever.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*limit - Clock::now());
            wait_ms = static_cast<int>(std::max<std::int64_t>(0, left.count()));
        }
        // Caps the wait so the callback is asked regularly: with 5000 ms left, or no deadline at
        // all, poll waits at most 100 ms.
        if (cmd.cancelled && !drain_until) wait_ms = wait_ms < 0 ? kCancelCheckMs : std::min(wait_ms, kCancelCheckMs);
        const int pr = ::poll(pfds, n, wait_ms);
        if (pr < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (pr == 0 && drain_until) break;  // kill sent and grace period over
        // The clock is checked again because the cap above can end a poll long before the
        // deadline.
        if (pr == 0 && deadline && Clock::now() >= *deadline) {
            ::kill(-pid, SIGKILL);
            result.timed_out = true;
            // A descendant that left the group survives the kill and may hold a pipe open, so end
            // of file might never come.
            drain_until = Clock::now() + std::chrono::milliseconds(500);
            continue;
        }
        // The callback runs on the calling thread, possibly after every chunk of output, so it
        // should be quick.
        if (!drain_until && cmd.cancelled && cmd.cancelled()) {
            ::kill(-pid, SIGKILL);
            result.cancelled = true;
            drain_until = Clock::now() + std::chrono::milliseconds(500);
            continue;
        }
        for (nfds_t i = 0; i < n; ++i) {
            // A closed pipe with nothing left may report only POLLHUP; the read then returns 0 and
            // closes this end.
            if (!(pfds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t r = ::read(pfds[i].fd, buf, sizeof buf);
            if (r > 0)
                sinks[i]->append(buf, static_cast<std::size_t>(r));
            else if (r == 0 || (errno != EINTR && errno != EAGAIN))
                owners[i]->reset();
        }
    }
    out_fd.reset();
    err_fd.reset();

    int status = 0;
    for (;;) {
        pid_t w;
        // A child can close its output and carry on, so the limits still apply here and the wait
        // must not block. After a kill, or with no limits, blocking is fine.
        if ((deadline || cmd.cancelled) && !result.timed_out && !result.cancelled) {
            // The pipes closed, but the child may still be running.
            w = ::waitpid(pid, &status, WNOHANG);
            if (w == 0) {
                if (deadline && Clock::now() >= *deadline) {
                    ::kill(-pid, SIGKILL);
                    result.timed_out = true;
                    // The flag just set makes the next pass use the blocking wait, which reaps the
                    // killed child.
                    continue;
                }
                if (cmd.cancelled && cmd.cancelled()) {
                    ::kill(-pid, SIGKILL);
                    result.cancelled = true;
                    continue;
                }
                ::usleep(2000);
                continue;
            }
        } else {
            w = ::waitpid(pid, &status, 0);
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return std::unexpected(error::IoError::from_errno(errno));
        break;
    }
    // A child ended by one of the kills above normally shows signal 9 here, next to timed_out or
    // cancelled.
    if (WIFEXITED(status))
        result.status.code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.status.signal = WTERMSIG(status);
    return result;
}

}  // namespace mavo_base::process
