// Small helpers shared by the test suites of several libraries.
#pragma once

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace tarnel_testsupport {

// fork() for a helper process a test starts (a server, a display, another
// run of the test program): the child is sent `on_parent_death` (SIGKILL
// unless the helper has files of its own to remove on its way out, as a
// display does) when the test process ends, however it ends (a time-out's
// SIGKILL included), so nothing a test starts outlives it. The signal follows
// the forking thread: fork from the test's own thread, not from a worker
// that ends before the helper should.
inline pid_t fork_helper(int on_parent_death = SIGKILL) {
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, on_parent_death);
        // The parent may have died before the line above.
        if (::getppid() != parent) ::_exit(1);
    }
    return pid;
}

// Runs `fn` in a child process without the superuser's power over files
// (root reads and writes every file and folder whatever its mode, so
// permission errors only show without it); true when it returned true there.
// The child keeps its user: it drops the capabilities that override file
// modes, so a folder of mode 0 is closed to it as to its owner anywhere, and
// nothing outside the test's own folder needs opening up for another user.
// As an ordinary user it only runs `fn`.
template <class F>
bool in_child_without_file_privileges(F fn) {
    const pid_t pid = fork_helper();
    if (pid == 0) {
        if (::geteuid() == 0) {
            __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
            __user_cap_data_struct data[2] = {};
            if (::syscall(SYS_capget, &header, data) != 0) ::_exit(3);
            for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
                data[0].effective &= ~(1u << cap);
                data[0].permitted &= ~(1u << cap);
                data[0].inheritable &= ~(1u << cap);
            }
            if (::syscall(SYS_capset, &header, data) != 0) ::_exit(3);
        }
        ::_exit(fn() ? 0 : 1);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Ways of cutting a text into pieces, as a stream may deliver it: whole,
// byte by byte (every multi-byte character split), and pieces of varying
// sizes from 1 to `longest` bytes; `seed` varies the sizes between suites.
inline std::vector<std::vector<std::string>> cuts(const std::string& text, std::size_t seed,
                                                  std::size_t longest) {
    std::vector<std::vector<std::string>> out;
    out.push_back({text});
    std::vector<std::string> bytes;
    for (char c : text) bytes.emplace_back(1, c);
    out.push_back(std::move(bytes));
    std::vector<std::string> varied;
    std::size_t k = seed;
    for (std::size_t i = 0; i < text.size();) {
        k = (k * 37 + 11) % 97;
        const std::size_t n = 1 + k % longest;
        varied.push_back(text.substr(i, n));
        i += n;
    }
    out.push_back(std::move(varied));
    return out;
}

// The standard output of a shell command ("" when it cannot be started).
inline std::string run_command(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

// A text as one single-quoted shell word.
inline std::string shell_quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// The standard output of `cmd "<file>"` for each of `files`, in order, from
// one shell: a test that checks many files against a command-line tool
// starts one shell, not one per file. `cmd` is shell text the file's name is
// appended to; its output must hold no NUL byte, which ends each file's part.
// Empty when the shell cannot be started.
inline std::vector<std::string> run_command_per_file(const std::string& cmd, const std::vector<std::string>& files) {
    std::string script = "for f in";
    for (const auto& f : files) script += " " + shell_quote(f);
    script += "; do " + cmd + " \"$f\"; printf '\\0'; done";
    const std::string out = run_command(script);
    std::vector<std::string> parts;
    std::size_t from = 0;
    for (std::size_t nul = out.find('\0'); nul != std::string::npos; nul = out.find('\0', from)) {
        parts.push_back(out.substr(from, nul - from));
        from = nul + 1;
    }
    return parts;
}

// Whether a command of that name is installed.
inline bool have_tool(const char* tool) {
    return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// How often each of this process's threads named `name` has gone to sleep
// and been woken so far (its voluntary context switches), by thread id: a
// thread that sleeps until it has work adds nothing while there is none.
inline std::map<int, long> thread_wakeups(const std::string& name) {
    std::map<int, long> out;
    DIR* dir = ::opendir("/proc/self/task");
    if (!dir) return out;
    while (dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        const std::string task = std::string("/proc/self/task/") + e->d_name;
        std::string comm;
        std::getline(std::ifstream(task + "/comm"), comm);
        if (comm != name) continue;
        std::ifstream status(task + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                out[std::atoi(e->d_name)] = std::atol(line.c_str() + line.find(':') + 1);
    }
    ::closedir(dir);
    return out;
}

// The most wakeups any thread named `name` that lived through both counts
// had between them.
inline long most_wakeups_between(const std::map<int, long>& before, const std::map<int, long>& after) {
    long most = 0;
    for (const auto& [tid, n] : after) {
        auto it = before.find(tid);
        if (it != before.end() && n - it->second > most) most = n - it->second;
    }
    return most;
}

// Polls `done` until it holds, for at most `limit`: the limit only bounds a
// hang, so a loaded machine gives the same answer as an idle one (a test
// waits for what it needs, never for a guessed while).
template <class F>
bool eventually(F&& done, std::chrono::steady_clock::duration limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Waits until the threads named `name` have slept through a whole `quiet`
// window without one wakeup (what they were doing is over and they wait for
// work), for at most `limit`, and gives their counts at the end of that
// window; empty when there is no such thread or they never fell quiet (a
// thread that wakes on a short clock never does).
inline std::map<int, long> wakeups_once_quiet(const std::string& name,
                                              std::chrono::milliseconds quiet = std::chrono::milliseconds(500),
                                              std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    auto before = thread_wakeups(name);
    while (!before.empty() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(quiet);
        auto now = thread_wakeups(name);
        if (now.size() == before.size() && most_wakeups_between(before, now) == 0) return now;
        before = std::move(now);
    }
    return {};
}

// A process under `ancestor` (by its chain of parents) that runs the program
// `words` (its arguments joined by spaces), once it has started it: for a
// test that must act only while a command runs. 0 when there is none.
inline pid_t descendant_running(const std::string& words, pid_t ancestor = ::getpid()) {
    auto parent_of = [](const std::string& pid) -> pid_t {
        std::string stat;
        std::getline(std::ifstream("/proc/" + pid + "/stat"), stat);
        const auto close = stat.rfind(')');
        if (close == std::string::npos || close + 4 > stat.size()) return 0;
        return static_cast<pid_t>(std::atoi(stat.c_str() + close + 4));  // ") S <ppid>"
    };
    DIR* dir = ::opendir("/proc");
    if (!dir) return 0;
    pid_t found = 0;
    while (dirent* e = ::readdir(dir)) {
        const std::string pid = e->d_name;
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in("/proc/" + pid + "/cmdline");
        std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (char& c : cmdline)
            if (c == '\0') c = ' ';
        if (cmdline != words + " ") continue;
        for (pid_t up = parent_of(pid), steps = 0; up > 1 && steps < 64; up = parent_of(std::to_string(up)), ++steps)
            if (up == ancestor) {
                found = static_cast<pid_t>(std::atoi(pid.c_str()));
                break;
            }
        if (found) break;
    }
    ::closedir(dir);
    return found;
}

// This process's resident memory now and at its peak, in bytes, from
// /proc/self/status (0 when it cannot be read).
inline long status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
    return 0;
}
inline long resident_bytes() { return status_kib("VmRSS") * 1024; }
inline long peak_resident_bytes() { return status_kib("VmHWM") * 1024; }
// Starts the peak over from the present resident size; false when the
// system does not allow it.
inline bool reset_peak_resident() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    out.flush();
    return static_cast<bool>(out);
}

}  // namespace tarnel_testsupport
