#pragma once

// Shared set-up of the file tool tests: a private HOME with a working folder
// "proj" in it.

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "mavo_ai_core/tools/tool.hpp"
#include "temp_home.hpp"

namespace tarnel_test {

class ToolsTest : public TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        cwd_ = home_ / "proj";
        std::filesystem::create_directories(cwd_);
    }

    static std::string text_of(const mavo_ai_core::tools::ToolOutput& out) {
        if (out.content.size() != 1) return "<" + std::to_string(out.content.size()) + " blocks>";
        const auto* t = out.content[0].get_if<mavo_ai_llm::TextContent>();
        return t ? t->text : "<not text>";
    }

    // Sets a file's modification time, in seconds since 1970.
    static void set_mtime(const std::filesystem::path& p, long seconds) {
        struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ::utimensat(AT_FDCWD, p.c_str(), times, 0);
    }

    // Runs `fn` (returning true on success) in a child process; answers the
    // child's peak resident memory in KiB, or -1 when it failed.
    template <class F>
    static long peak_rss_kib_in_child(F fn) {
        const pid_t pid = ::fork();
        if (pid == 0) ::_exit(fn() ? 0 : 1);
        int status = 0;
        struct rusage ru{};
        if (pid < 0 || ::wait4(pid, &status, 0, &ru) != pid) return -1;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
        return ru.ru_maxrss;
    }

    // The peak resident memory of this process so far, in KiB: a child
    // starts from the memory its parent had when it was made.
    static long own_peak_rss_kib() {
        struct rusage ru{};
        ::getrusage(RUSAGE_SELF, &ru);
        return ru.ru_maxrss;
    }

    std::filesystem::path cwd_;
};

}  // namespace tarnel_test
