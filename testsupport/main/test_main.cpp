// The main of every test program: GoogleTest's, plus a guard that fails any
// test leaving the process or the machine changed for the tests after it.
//
// A test that sets the umask, changes the working folder or an environment
// variable and does not put it back passes alone and breaks whatever runs
// after it in the same process, so a program run whole fails where ctest's
// one-suite-per-process run does not. A test that changes the mode or owner
// of the temporary folder or one of its parents (a chmod walked up from its
// own folder) changes the machine for every other user. The guard compares
// each of these before and after every test, fails the test that changed
// one, naming it, and puts it back so the tests after it run as they would
// alone.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tarnel_testsupport/process_env.hpp"

extern char** environ;

namespace {

// The variables of the program's shared fixtures (set_process_env).
std::set<std::string>& process_wide() {
    static std::set<std::string> names;
    return names;
}

// Variables that libraries the tests load set once, on their own, the first
// time they start; no test sets them.
bool set_by_a_library(const std::string& name) {
    // The window toolkit and the web engine, on their first start in a
    // process: the accessibility bus, and the display's own name.
    static const char* const kNames[] = {"NO_AT_BRIDGE", "AT_SPI_BUS_ADDRESS", "DESKTOP_STARTUP_ID",
                                         "GIO_LAUNCHED_DESKTOP_FILE", "GIO_LAUNCHED_DESKTOP_FILE_PID"};
    for (const char* n : kNames) {
        if (name == n) return true;
    }
    return false;
}

struct PathMode {
    bool exists = false;
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    bool operator==(const PathMode&) const = default;
};

struct State {
    mode_t umask = 0;
    std::string cwd;
    std::map<std::string, std::string> env;
    // The temporary folders and every parent of theirs.
    std::map<std::string, PathMode> modes;
};

mode_t read_umask() {
    const mode_t m = ::umask(077);
    ::umask(m);
    return m;
}

std::string read_cwd() {
    std::vector<char> buf(PATH_MAX + 1);
    return ::getcwd(buf.data(), buf.size()) ? std::string(buf.data()) : std::string();
}

std::vector<std::string> watched_folders() {
    std::vector<std::string> roots = {"/tmp"};
    if (const char* t = std::getenv("TMPDIR"); t && *t) roots.emplace_back(t);
    std::vector<std::string> out;
    for (const auto& r : roots) {
        std::error_code ec;
        std::filesystem::path p = std::filesystem::absolute(r, ec);
        if (ec) continue;
        for (; !p.empty(); p = p.parent_path()) {
            out.push_back(p.string());
            if (p == p.root_path()) break;
        }
    }
    return out;
}

State capture() {
    State s;
    s.umask = read_umask();
    s.cwd = read_cwd();
    for (char** e = environ; e && *e; ++e) {
        const char* eq = std::strchr(*e, '=');
        if (!eq) continue;
        std::string name(*e, static_cast<std::size_t>(eq - *e));
        if (!set_by_a_library(name) && !process_wide().contains(name)) s.env.emplace(std::move(name), eq + 1);
    }
    for (const auto& f : watched_folders()) {
        struct stat st{};
        PathMode pm;
        if (::stat(f.c_str(), &st) == 0) pm = {true, st.st_mode & 07777, st.st_uid, st.st_gid};
        s.modes.emplace(f, pm);
    }
    return s;
}

class ProcessStateGuard : public ::testing::EmptyTestEventListener {
public:
    void OnTestStart(const ::testing::TestInfo&) override { before_ = capture(); }

    void OnTestEnd(const ::testing::TestInfo&) override {
        const State after = capture();
        if (after.umask != before_.umask) {
            ADD_FAILURE() << "the test left the umask " << std::oct << after.umask << " (it was " << before_.umask
                          << std::dec << "); put back";
            ::umask(before_.umask);
        }
        if (after.cwd != before_.cwd) {
            ADD_FAILURE() << "the test left the working folder at " << after.cwd << " (it was " << before_.cwd
                          << "); put back";
            if (::chdir(before_.cwd.c_str()) != 0) ADD_FAILURE() << "cannot go back: " << std::strerror(errno);
        }
        for (const auto& [name, value] : before_.env) {
            auto it = after.env.find(name);
            if (it == after.env.end()) {
                ADD_FAILURE() << "the test removed the environment variable " << name << "; put back";
                ::setenv(name.c_str(), value.c_str(), 1);
            } else if (it->second != value) {
                ADD_FAILURE() << "the test left the environment variable " << name << " changed; put back";
                ::setenv(name.c_str(), value.c_str(), 1);
            }
        }
        for (const auto& [name, value] : after.env) {
            if (!before_.env.contains(name)) {
                ADD_FAILURE() << "the test left the environment variable " << name << " set; removed";
                ::unsetenv(name.c_str());
            }
        }
        for (const auto& [path, was] : before_.modes) {
            auto it = after.modes.find(path);
            if (it == after.modes.end() || it->second == was) continue;
            const PathMode& now = it->second;
            ADD_FAILURE() << "the test changed " << path << ": mode " << std::oct << now.mode << " (it was "
                          << was.mode << std::dec << "), owner " << now.uid << ":" << now.gid << " (it was "
                          << was.uid << ":" << was.gid << "); put back";
            if (was.exists && now.exists) {
                if (now.uid != was.uid || now.gid != was.gid) (void)::chown(path.c_str(), was.uid, was.gid);
                (void)::chmod(path.c_str(), was.mode);
            }
        }
    }

private:
    State before_;
};

}  // namespace

void tarnel_testsupport::set_process_env(const char* name, const char* value, bool overwrite) {
    process_wide().insert(name);
    ::setenv(name, value, overwrite ? 1 : 0);
}

int main(int argc, char** argv) {
    ::testing::InitGoogleMock(&argc, argv);
    auto& listeners = ::testing::UnitTest::GetInstance()->listeners();
    // The guard's failures must reach the printer before it reports the test,
    // so the guard goes first.
    ::testing::TestEventListener* printer = listeners.Release(listeners.default_result_printer());
    listeners.Append(new ProcessStateGuard);
    if (printer) listeners.Append(printer);
    return RUN_ALL_TESTS();
}
