/*
 * These tests check how a start picks its identity and log file from a home folder, and what
 * happens to logs left by earlier or still running starts. In most of them a temporary home goes
 * through startup_paths, and the resulting paths go to open_log_file, whose handle the test must
 * close. The log tests then read the files back from disk, so text has to be flushed or closed
 * before the next open. The last test covers the command line flag alone.
 */
#include "src/app/startup.hpp"
#include "tarnel_testsupport/temp_folder.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace mavo_agent_lib {
namespace startup_test {

// A throwaway home folder, deleted with everything in it when the test's scope ends, on a failed
// ASSERT too.
struct Home {
    fs::path dir;
    Home() {
        dir = tarnel_testsupport::temp_folder("tarnel-startup-");
        fs::create_directories(dir / ".tarnel/agent");
    }
    ~Home() { fs::remove_all(dir); }
    // The temporary stream closes at the end of the statement, so the file is complete before
    // startup_paths reads it.
    void settings(const std::string& text) { std::ofstream(dir / ".tarnel/agent/settings.json") << text; }
};

TEST(Startup, IdentityFromSettings) {
    struct Case {
        const char* settings;  // nullptr: no file
        const char* identity;
        const char* log_rel;
    } cases[] = {
        {nullptr, "default", ".tarnel/agent/default/logs/mavo-agent.log"},
        {R"({"current_identity":"work"})", "work", ".tarnel/agent/work/logs/mavo-agent.log"},
        {R"({"current_identity":7})", "default", ".tarnel/agent/default/logs/mavo-agent.log"},
        {R"({"current_identity":null})", "default", ".tarnel/agent/default/logs/mavo-agent.log"},
        {R"({"current_identity":""})", "", ".tarnel/agent/logs/mavo-agent.log"},
        {R"({"current_identity":" a/b "})", " a/b ", ".tarnel/agent/ a/b /logs/mavo-agent.log"},
        {"not json", "default", ".tarnel/agent/default/logs/mavo-agent.log"},
        {R"(["current_identity"])", "default", ".tarnel/agent/default/logs/mavo-agent.log"},
    };
    // A missing file, broken JSON, a non-object or a non-string value gives "default". A string is
    // taken as it is: the empty one adds no folder level, and " a/b " keeps its spaces and becomes
    // two nested folders.
    for (const auto& c : cases) {
        Home h;
        if (c.settings) h.settings(c.settings);
        auto p = startup_paths(h.dir);
        EXPECT_EQ(p.identity, c.identity) << (c.settings ? c.settings : "(none)");
        EXPECT_EQ(p.log_file, h.dir / c.log_rel) << (c.settings ? c.settings : "(none)");
    }
}

TEST(Startup, LogFileIsCreatedAndEmptiedAtEachStart) {
    Home h;
    auto p = startup_paths(h.dir);
    auto first = open_log_file(p);
    ASSERT_TRUE(first);
    std::fputs("old line\n", *first);
    std::fclose(*first);
    auto second = open_log_file(p);
    ASSERT_TRUE(second);
    std::fclose(*second);
    EXPECT_TRUE(fs::exists(p.log_file));
    EXPECT_EQ(fs::file_size(p.log_file), 0u);
}

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Acts as one whole run: open, write, close. The ASSERT leaves only this helper, so the calling
// test goes on after a failure here.
void write_log(const StartupPaths& p, const char* text) {
    auto f = open_log_file(p);
    ASSERT_TRUE(f);
    std::fputs(text, *f);
    std::fclose(*f);
}

TEST(Startup, ThePreviousRunsLogIsKeptPrivateBesideTheNewOne) {
    Home h;
    auto p = startup_paths(h.dir);
    const fs::path kept = previous_log_file(p);
    EXPECT_EQ(kept, p.logs_dir / "mavo-agent.log.1");
    write_log(p, "run 1 failed\n");
    EXPECT_FALSE(fs::exists(kept));  // a first start has nothing to keep
    write_log(p, "run 2 failed\n");
    EXPECT_EQ(read_all(kept), "run 1 failed\n");
    EXPECT_EQ(read_all(p.log_file), "run 2 failed\n");
    // A run that logged nothing leaves the evidence kept before it.
    write_log(p, "");
    // The first empty run moved "run 2 failed" aside; this one finds an empty log and must not put
    // it over that text.
    write_log(p, "");
    EXPECT_EQ(read_all(kept), "run 2 failed\n");
    EXPECT_EQ(fs::file_size(p.log_file), 0u);
    write_log(p, "run 5\n");
    auto f = open_log_file(p);
    ASSERT_TRUE(f);
    std::fclose(*f);
    EXPECT_EQ(read_all(kept), "run 5\n");

    // Private, even when the log was left readable by others and the umask
    // is loose.
    fs::permissions(p.log_file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                    fs::perms::others_read);
    // Truncating an existing file keeps its mode, so this log is still readable by others when the
    // next start moves it aside.
    std::ofstream(p.log_file) << "readable\n";
    // With no mask, the files get exactly the mode the code asks for. The mask is process-wide, so
    // it is restored before the ASSERT can leave the test.
    mode_t old_mask = ::umask(0);
    auto again = open_log_file(p);
    ::umask(old_mask);
    ASSERT_TRUE(again);
    std::fclose(*again);
    EXPECT_EQ(read_all(kept), "readable\n");
    for (const auto& file : {kept, p.log_file}) {
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
    }
}

// A window that still runs keeps its log on disk: later starts move it
// aside at most, and never rename another log over it or empty it.
TEST(Startup, ARunningWindowsLogIsNeverRenamedOverOrEmptied) {
    Home h;
    auto p = startup_paths(h.dir);
    auto a = open_log_file(p);
    ASSERT_TRUE(a);
    std::fputs("A starts\n", *a);
    // Without the flush the text could sit in the stdio buffer and the log would look empty to the
    // next start.
    std::fflush(*a);
    write_log(p, "B ran\n");  // B starts and quits while A runs
    auto c = open_log_file(p);
    ASSERT_TRUE(c);
    // A's handle follows its file through a rename, so this line must land in the kept copy, not
    // in the new log.
    std::fputs("A goes on\n", *a);
    std::fflush(*a);
    std::vector<std::string> kept;
    // Which number each log gets is left open; only the survival of both texts is checked.
    for (int n = 1; n <= 9; ++n) {
        fs::path f = p.log_file;
        f += "." + std::to_string(n);
        if (fs::exists(f)) kept.push_back(read_all(f));
    }
    EXPECT_NE(std::find(kept.begin(), kept.end(), "A starts\nA goes on\n"), kept.end());
    EXPECT_NE(std::find(kept.begin(), kept.end(), "B ran\n"), kept.end());
    EXPECT_EQ(read_all(p.log_file), "");
    std::fclose(*c);
    std::fclose(*a);
}

TEST(Startup, AKeptLogInTheWayDoesNotStopTheStart) {
    Home h;
    auto p = startup_paths(h.dir);
    write_log(p, "old\n");
    // A file cannot be renamed over a folder, so keeping the old log under this name must fail.
    fs::create_directories(previous_log_file(p) / "x");  // a non-empty folder where the kept log goes
    auto f = open_log_file(p);
    ASSERT_TRUE(f);
    std::fclose(*f);
    EXPECT_EQ(fs::file_size(p.log_file), 0u);
}

TEST(Startup, LogFileThatCannotBeCreatedIsAnError) {
    Home h;
    auto p = startup_paths(h.dir);
    fs::create_directories(p.log_file);  // a folder where the file should be
    EXPECT_FALSE(open_log_file(p));
}

TEST(Startup, AutomationFlag) {
    // Writable arrays, because argv holds non-const char pointers.
    char a0[] = "tarnel", a1[] = "--automation", a2[] = "--other";
    char* with[] = {a0, a2, a1};
    char* without[] = {a0, a2};
    EXPECT_TRUE(parse_command_line(3, with).automation);
    EXPECT_FALSE(parse_command_line(2, without).automation);
}

}  // namespace startup_test
}  // namespace mavo_agent_lib
