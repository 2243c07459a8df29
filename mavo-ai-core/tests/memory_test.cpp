/*
 * Exercises the memory files of an identity, the long-term MEMORY.md and one file per day, against
 * real files in a temporary home. The tests call the functions in paths and then compare the bytes
 * on disk or the text returned. They cover where the files lie, how additions are joined, what
 * happens with bad text, links and pipes, and how the parts are put together as context. One test
 * forks a second process to check that concurrent additions are all kept.
 */
#include "mavo_ai_core/config/memory.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "mavo_ai_core/config/paths.hpp"
#include "temp_home.hpp"

namespace memory_test {

namespace paths = mavo_ai_core::config::paths;
namespace fs = std::filesystem;
using namespace std::chrono;

class Memory : public tarnel_test::TempHome {
protected:
    // The folder that applies while no settings file names another identity.
    fs::path identity() const { return agent() / "default"; }
};

TEST_F(Memory, Paths) {
    EXPECT_EQ(paths::memory_file(), identity() / "MEMORY.md");
    EXPECT_EQ(paths::daily_memory_file(year{2025} / January / day{5}), identity() / "memory" / "2025-01-05.md");
    const auto today = paths::local_today();
    // Yesterday is worked out on sys_days, where taking off one day also crosses month and year
    // ends.
    EXPECT_EQ(paths::yesterday_memory_file(), paths::daily_memory_file(sys_days(today) - days{1}));
    EXPECT_EQ(paths::daily_memory_file(year{2024} / March / day{1}).filename(), "2024-03-01.md");
    // In a leap year the day before March 1 is February 29.
    EXPECT_EQ(sys_days(year{2024} / March / day{1}) - days{1}, sys_days(year{2024} / February / day{29}));
}

// Changes the time zone of the whole process, so TZ is unset again at the end and tzset is called
// after each change.
TEST_F(Memory, LocalDateDecidesTheDailyFile) {
    // Shortly after local midnight the new day's file is used, whatever UTC says.
    ::setenv("TZ", "Pacific/Kiritimati", 1);  // UTC+14
    ::tzset();
    std::time_t now = std::time(nullptr);
    std::tm local {};
    ::localtime_r(&now, &local);
    const auto today = paths::local_today();
    // std::tm counts years from 1900 and months from 0, hence the two corrections.
    EXPECT_EQ(static_cast<int>(today.year()), local.tm_year + 1900);
    EXPECT_EQ(static_cast<unsigned>(today.month()), static_cast<unsigned>(local.tm_mon + 1));
    EXPECT_EQ(static_cast<unsigned>(today.day()), static_cast<unsigned>(local.tm_mday));
    ::unsetenv("TZ");
    ::tzset();
}

TEST_F(Memory, AppendLongTermTrimsTheOldText) {
    struct Case {
        const char* old_text;  // nullptr: no file
        const char* added;
        const char* result;
    };
    // The separator appears just when old text is left after trimming. The third case holds an
    // ideographic space, U+3000, so trimming has to know more than ASCII whitespace.
    const Case cases[] = {
        {"  A\n", "B", "A\n\n---\n\nB"},
        {nullptr, "B", "B"},
        {" \n\t\u3000", "B", "B"},
        {"A", "  B  ", "A\n\n---\n\n  B  "},  // the given text is never trimmed
    };
    for (const auto& c : cases) {
        // Clears what the case before wrote, or the case without a file would find one.
        fs::remove(paths::memory_file());
        if (c.old_text) write(paths::memory_file(), c.old_text);
        ASSERT_TRUE(paths::append_long_term_memory(c.added).has_value());
        EXPECT_EQ(read(paths::memory_file()), c.result) << (c.old_text ? c.old_text : "(none)");
    }
}

TEST_F(Memory, WriteReplacesAndCreatesFolders) {
    ASSERT_TRUE(paths::write_long_term_memory("one").has_value());
    ASSERT_TRUE(paths::write_long_term_memory("two").has_value());
    EXPECT_EQ(read(paths::memory_file()), "two");
}

// Two windows (two processes on one home) adding to the same memory files
// at once: each addition reads, changes and replaces the whole file, so
// without a lock both share, one would lose the other's text.
TEST_F(Memory, TwoProcessesAddingAtOnceLoseNothing) {
    constexpr int kEach = 40;
    ASSERT_TRUE(paths::append_daily_memory("start").has_value());
    // The child sends one byte once it runs, and the parent waits for it, so the two loops overlap
    // and the parent isn't done before the child begins.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit alone. A failed ASSERT would just return from this body, and
    // the copied process would go on as a second test runner. Exit code 1 means a memory call
    // failed, 2 that the pipe did.
    if (pid == 0) {
        ::close(ready[0]);
        if (::write(ready[1], "r", 1) != 1) _exit(2);
        for (int i = 0; i < kEach; ++i) {
            const std::string item = "child item " + std::to_string(i);
            if (!paths::append_long_term_memory(item) || !paths::append_daily_memory(item)) _exit(1);
            // The callback gets the current text and returns the whole new text, so an addition by
            // the other process between reading and replacing would be lost without the lock.
            if (!paths::update_long_term_memory([&](const std::string& old) {
                    return std::optional<std::string>(old + "\nchild change " + std::to_string(i));
                }))
                _exit(1);
        }
        _exit(0);
    }
    ::close(ready[1]);
    char c = 0;
    // The parent has closed its own write end, so a child that dies early gives end of file and a
    // failure here, not an endless wait.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    for (int i = 0; i < kEach; ++i) {
        const std::string item = "parent item " + std::to_string(i);
        ASSERT_TRUE(paths::append_long_term_memory(item).has_value());
        ASSERT_TRUE(paths::append_daily_memory(item).has_value());
        ASSERT_TRUE(paths::update_long_term_memory([&](const std::string& old) {
            return std::optional<std::string>(old + "\nparent change " + std::to_string(i));
        }).has_value());
    }
    int status = 0;
    // The files are read only after the child has ended; before that its last additions could
    // still be on their way.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string long_term = read(paths::memory_file());
    const std::string daily = read(paths::today_memory_file());
    // A whole line: "item 1" must not be found inside "item 12".
    auto has_line = [](const std::string& text, const std::string& line) {
        return text.find(line + "\n") != std::string::npos || text.ends_with(line);
    };
    for (const char* who : {"child", "parent"}) {
        // Three checks for each of 40 rounds and two writers, 240 in all.
        for (int i = 0; i < kEach; ++i) {
            const std::string item = std::string(who) + " item " + std::to_string(i);
            EXPECT_TRUE(has_line(long_term, item)) << item;
            EXPECT_TRUE(has_line(daily, item)) << item;
            EXPECT_TRUE(has_line(long_term, std::string(who) + " change " + std::to_string(i))) << who << i;
        }
    }
    // The lock is the folder's own: no lock file stays beside the memory.
    for (const auto& item : fs::directory_iterator(paths::today_memory_file().parent_path()))
        EXPECT_EQ(item.path().extension(), ".md") << item.path();
}

TEST_F(Memory, DailyAppendsAndRead) {
    // A missing file reads as empty text and is no error.
    auto empty = paths::read_today_memory();
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(*empty, "");
    ASSERT_TRUE(paths::append_daily_memory("A").has_value());
    ASSERT_TRUE(paths::append_daily_memory("B").has_value());
    // Daily entries are joined by a blank line, without the rule that separates long-term ones.
    EXPECT_EQ(read(paths::today_memory_file()), "A\n\nB");
    EXPECT_EQ(*paths::read_today_memory(), "A\n\nB");
}

TEST_F(Memory, ReadFailuresCarryTheIoText) {
    // The byte 0xFF never occurs in UTF-8. Appending has to read the old text first, so it fails
    // too and leaves the file as it was.
    write(paths::today_memory_file(), "\xff bad");
    auto r = paths::read_today_memory();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "stream did not contain valid UTF-8");
    auto a = paths::append_daily_memory("x");
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(read(paths::today_memory_file()), "\xff bad");  // untouched
}

TEST_F(Memory, ContextAssembly) {
    EXPECT_EQ(paths::load_memory_context(), "");
    write(paths::yesterday_memory_file(), "yesterday\n");
    // The text goes in untrimmed: its own newline and the two before the rule make three.
    EXPECT_EQ(paths::load_memory_context(), "# Daily Memory - Yesterday\n\nyesterday\n\n\n---\n\n");
    write(paths::today_memory_file(), "  \n\t");  // blank: contributes nothing
    write(paths::memory_file(), "long");
    EXPECT_EQ(paths::load_memory_context(),
              "# MEMORY.md - Long-term Memory\n\nlong\n\n---\n\n"
              "# Daily Memory - Yesterday\n\nyesterday\n\n\n---\n\n");
    // The order is fixed as long-term, today, yesterday, whichever file was written first.
    write(paths::today_memory_file(), "today");
    EXPECT_EQ(paths::load_memory_context(),
              "# MEMORY.md - Long-term Memory\n\nlong\n\n---\n\n"
              "# Daily Memory - Today\n\ntoday\n\n---\n\n"
              "# Daily Memory - Yesterday\n\nyesterday\n\n\n---\n\n");
    write(paths::memory_file(), "\xff");  // unreadable: skipped without failing
    // Searching backwards from position 0 can match just at the start, so this proves that no
    // long-term section comes before today's.
    EXPECT_EQ(paths::load_memory_context().rfind("# Daily Memory - Today", 0), 0u);
}

TEST_F(Memory, LinksOutOfTheIdentityFolderAreNotRead) {
    write(home_ / "secret.txt", "secret");
    fs::create_directories(paths::today_memory_file().parent_path());
    fs::create_symlink(home_ / "secret.txt", paths::memory_file());
    fs::create_symlink(home_ / "secret.txt", paths::today_memory_file());
    auto today = paths::read_today_memory();
    ASSERT_FALSE(today.has_value());
    EXPECT_EQ(today.error().message, "Memory file path escapes memory directory");
    // Nothing of it reaches a new session's prompt, nor a merged MEMORY.md.
    EXPECT_EQ(paths::load_memory_context(), "");
    // The append has to refuse as well, since it would merge the link's target into MEMORY.md; the
    // next check shows the target unchanged.
    EXPECT_FALSE(paths::append_long_term_memory("x").has_value());
    EXPECT_EQ(read(home_ / "secret.txt"), "secret");

    // A link that stays inside the identity folder is read.
    fs::remove(paths::memory_file());
    write(paths::memory_file().parent_path() / "notes/long.md", "inside");
    // A relative target is resolved from the link's own folder, so this one stays inside the
    // identity folder.
    fs::create_symlink("notes/long.md", paths::memory_file());
    EXPECT_EQ(paths::load_memory_context(), "# MEMORY.md - Long-term Memory\n\ninside\n\n---\n\n");

    // A named pipe is refused at once, not waited on.
    fs::remove(paths::today_memory_file());
    // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so a
    // plain open would hang the test.
    ASSERT_EQ(::mkfifo(paths::today_memory_file().c_str(), 0600), 0);
    auto pipe = paths::read_today_memory();
    ASSERT_FALSE(pipe.has_value());
    EXPECT_NE(pipe.error().message.find("is a named pipe (FIFO)"), std::string::npos);
}

TEST_F(Memory, FilesFollowTheIdentity) {
    // Names another identity in the settings, so the same call now writes below "work" and not
    // "default".
    write(agent() / "settings.json", R"({"current_identity":"work"})");
    ASSERT_TRUE(paths::append_long_term_memory("x").has_value());
    EXPECT_EQ(read(agent() / "work" / "MEMORY.md"), "x");
}

}  // namespace memory_test
