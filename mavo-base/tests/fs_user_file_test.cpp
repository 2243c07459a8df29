#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "mavo_base/fs/user_file.hpp"
#include "mavo_base/log/file_writer.hpp"
#include "tarnel_testsupport/temp_folder.hpp"

namespace fs_user_file_test {

using namespace mavo_base::fs;
namespace stdfs = std::filesystem;
using Kind = UserFileFailure::Kind;

std::string slurp(const stdfs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void put(const stdfs::path& p, std::string_view bytes) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// Replaces the file as an editor saves: a new file renamed over it.
void save_over(const stdfs::path& p, std::string_view bytes) {
    put(p.string() + ".editor", bytes);
    stdfs::rename(p.string() + ".editor", p);
}

class UserFile : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = tarnel_testsupport::temp_folder("user_file_" + std::string(info->name()) + "_");
        file_ = dir_ / "notes.md";
    }
    void TearDown() override {
        detail::mid_write_hook() = nullptr;
        stdfs::remove_all(dir_);
    }
    // Runs `outside` once, in the middle of the next guarded write.
    void once_mid_write(std::function<void()> outside) {
        fired_ = false;
        detail::mid_write_hook() = [this, outside = std::move(outside)](const stdfs::path&) {
            if (fired_) return;
            fired_ = true;
            outside();
        };
    }
    bool fired_ = false;
    stdfs::path dir_, file_;
};

TEST_F(UserFile, ReadsWithItsStampAndAByteOrderMarkApart) {
    auto none = read_user_file(file_);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->exists);
    EXPECT_EQ(none->stamp(), std::nullopt);

    put(file_, "\xEF\xBB\xBFhello");
    auto read = read_user_file(file_);
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->exists && read->is_text && read->has_bom());
    EXPECT_EQ(read->text(), "hello");
    EXPECT_EQ(read->stamp(), std::string("\xEF\xBB\xBFhello"));
    // Written back, the file keeps its mark.
    ASSERT_TRUE(write_user_file(file_, *read, "hello again"));
    EXPECT_EQ(slurp(file_), "\xEF\xBB\xBFhello again");
}

TEST_F(UserFile, AFileThatIsNotTextIsNeverEdited) {
    put(file_, "caf\xE9\n");
    auto read = read_user_file(file_);
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->is_text);
    EXPECT_EQ(read->bad_byte_at, 3u);
    auto w = write_user_file(file_, *read, "new");
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().kind, Kind::NotText);
    EXPECT_NE(w.error().message().find(file_.string()), std::string::npos) << w.error().message();
    bool called = false;
    auto u = update_user_file(file_, [&](const UserFileText&) -> std::expected<std::optional<std::string>, std::string> {
        called = true;
        return std::string("new");
    });
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().kind, Kind::NotText);
    EXPECT_FALSE(called);
    EXPECT_EQ(slurp(file_), "caf\xE9\n");
}

TEST_F(UserFile, AWriteOverATextThatChangedIsRefused) {
    put(file_, "one\n");
    auto read = read_user_file(file_);
    ASSERT_TRUE(read);
    save_over(file_, "theirs\n");
    auto w = write_user_file(file_, *read, "mine\n");
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().kind, Kind::Changed);
    EXPECT_EQ(slurp(file_), "theirs\n");
    // A file that appeared since it was found missing is not written over either.
    auto missing = read_user_file(dir_ / "new.md");
    put(dir_ / "new.md", "made elsewhere");
    EXPECT_FALSE(write_user_file(dir_ / "new.md", *missing, "mine"));
    EXPECT_EQ(slurp(dir_ / "new.md"), "made elsewhere");
}

TEST_F(UserFile, WhatAnotherProgramDoesMidWriteIsKept) {
    struct Case {
        const char* name;
        std::function<void(const stdfs::path&)> outside;
        std::string expected;
        int changes;  // how often the change ran
    };
    const Case cases[] = {
        // An append lands after the read: the change, then the appended line.
        {"append", [](const stdfs::path& p) { std::ofstream(p, std::ios::app) << "outside\n"; }, "one\nmine\noutside\n", 1},
        // A save renamed over it: the change is made again on the saved text.
        {"rename-over", [](const stdfs::path& p) { save_over(p, "saved\n"); }, "saved\nmine\n", 2},
    };
    for (const auto& c : cases) {
        put(file_, "one\n");
        once_mid_write([&] { c.outside(file_); });
        int changes = 0;
        auto u = update_user_file(file_, [&](const UserFileText& t) -> std::expected<std::optional<std::string>, std::string> {
            ++changes;
            return std::string(t.text()) + "mine\n";
        });
        ASSERT_TRUE(u) << c.name << ": " << u.error().message();
        EXPECT_TRUE(*u);
        EXPECT_EQ(slurp(file_), c.expected) << c.name;
        EXPECT_EQ(changes, c.changes) << c.name;
    }
    // A whole-text save (a dialog's) over a text that was replaced mid-write
    // is refused rather than made on a text the user never saw.
    put(file_, "one\n");
    auto read = read_user_file(file_);
    once_mid_write([&] { save_over(file_, "saved\n"); });
    auto w = write_user_file(file_, *read, "mine\n");
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().kind, Kind::Changed);
    EXPECT_EQ(slurp(file_), "saved\n");
    // What was appended meanwhile is handed back to the writer, which may
    // have to tell it apart from its own text (a wiki page's blocks).
    once_mid_write([&] { std::ofstream(file_, std::ios::app) << "late\n"; });
    auto appended = write_user_file(file_, *read_user_file(file_), "mine\n");
    ASSERT_TRUE(appended) << appended.error().message();
    EXPECT_EQ(appended->appended, "late\n");
    EXPECT_EQ(slurp(file_), "mine\nlate\n");
    // With no file as read, it is written only while there is still none.
    stdfs::remove(file_);
    once_mid_write([&] { put(file_, "made meanwhile\n"); });
    auto fresh = write_user_file(file_, UserFileText{}, "mine\n");
    ASSERT_FALSE(fresh);
    EXPECT_EQ(fresh.error().kind, Kind::Changed);
    EXPECT_EQ(slurp(file_), "made meanwhile\n");
}

TEST_F(UserFile, ARefusalAndANoChangeWriteNothing) {
    put(file_, "one\n");
    auto refused = update_user_file(file_, [](const UserFileText&) -> std::expected<std::optional<std::string>, std::string> {
        return std::unexpected(std::string("Model x already exists"));
    });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, Kind::Refused);
    EXPECT_EQ(refused.error().message(), "Model x already exists");
    auto none = update_user_file(file_, [](const UserFileText&) -> std::expected<std::optional<std::string>, std::string> {
        return std::nullopt;
    });
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    EXPECT_EQ(slurp(file_), "one\n");
}

// A write that fails (the file size limit stands in for a full disk) leaves
// the file as it was and says which file and why.
TEST_F(UserFile, AFailedWriteLeavesTheFileAndNamesTheCause) {
    put(file_, "one\n");
    const std::string big(64 * 1024, 'x');
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    small.rlim_cur = 4096;
    ::setrlimit(RLIMIT_FSIZE, &small);
    auto u = update_user_file(file_, [&](const UserFileText&) -> std::expected<std::optional<std::string>, std::string> {
        return big;
    });
    auto a = append_user_file(file_, big);
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().kind, Kind::Write);
    EXPECT_EQ(u.error().message(), "Could not save " + file_.string() + ": File too large (os error 27)");
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().kind, Kind::Write);
    // Nothing half-written stays: not the new text, not a piece of the append.
    EXPECT_EQ(slurp(file_), "one\n");
    for (const auto& e : stdfs::directory_iterator(dir_)) EXPECT_EQ(e.path(), file_);
}

TEST_F(UserFile, AppendsAddAtTheEndAndMakeAMissingFilePrivate) {
    ASSERT_TRUE(append_user_file(file_, "a\n"));
    ASSERT_TRUE(append_user_file(file_, "b\n"));
    EXPECT_EQ(slurp(file_), "a\nb\n");
    EXPECT_EQ(stdfs::status(file_).permissions() & stdfs::perms::mask, stdfs::perms::owner_read | stdfs::perms::owner_write);
}

// A write killed part-way leaves its temporary file beside the file (as
// large as the file); the next write takes it away, but never one that a
// live writer still holds.
TEST_F(UserFile, WhatAKilledWriteLeftBesideTheFileIsTakenAway) {
    put(file_, "one\n");
    const stdfs::path killed = dir_ / ".notes.md.AAAAAAAAAAAA.tmp";
    const stdfs::path live = dir_ / ".notes.md.BBBBBBBBBBBB.tmp";
    const stdfs::path other = dir_ / ".other.md.CCCCCCCCCCCC.tmp";
    for (const auto& p : {killed, live, other}) put(p, "half");
    const int held = ::open(live.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    ASSERT_TRUE(write_user_file(file_, *read_user_file(file_), "two\n"));
    EXPECT_FALSE(stdfs::exists(killed)) << "a killed write's leftover stays";
    EXPECT_TRUE(stdfs::exists(live)) << "a live writer's file was taken away";
    EXPECT_TRUE(stdfs::exists(other)) << "another file's was taken away";
    ::close(held);
    EXPECT_EQ(slurp(file_), "two\n");
}

// An outside save renamed over the file while the text was being added: the
// text goes into the file now at the path, not into the replaced one that
// no one reads any more.
TEST_F(UserFile, AnAppendDuringAnOutsideSaveGoesIntoTheSavedFile) {
    put(file_, "one\n");
    once_mid_write([&] { save_over(file_, "saved\n"); });
    ASSERT_TRUE(append_user_file(file_, "mine\n"));
    EXPECT_TRUE(fired_) << "the append never let an outside save land";
    EXPECT_EQ(slurp(file_), "saved\nmine\n");
}

// A file of lines whose last line lacks its line feed: kept (a line feed
// goes in first) or cut away, as the writer decides; a mark at the start of
// the file is no part of the line.
TEST_F(UserFile, AnUnfinishedLastLineIsEndedOrCutAsTheWriterSays) {
    struct Case {
        const char* name;
        std::string before;
        bool keep;
        std::string seen, after;
    };
    const Case cases[] = {
        {"whole line", "a\n{\"b\":1}", true, "{\"b\":1}", "a\n{\"b\":1}\nnew\n"},
        {"torn line", "a\n{\"b\":", false, "{\"b\":", "a\nnew\n"},
        {"torn first line after a mark", "\xEF\xBB\xBF{\"b", false, "{\"b", "\xEF\xBB\xBFnew\n"},
        {"ended", "a\n", false, "", "a\nnew\n"},
    };
    for (const auto& c : cases) {
        put(file_, c.before);
        std::string seen;
        UserFileOptions o;
        o.unfinished_line = [&](std::string_view line) {
            seen = line;
            return c.keep;
        };
        ASSERT_TRUE(append_user_file(file_, "new\n", o)) << c.name;
        EXPECT_EQ(seen, c.seen) << c.name;
        EXPECT_EQ(slurp(file_), c.after) << c.name;
    }
}

TEST_F(UserFile, ARenameNeverReplacesAFileAndNamesBoth) {
    put(file_, "one\n");
    put(dir_ / "taken.md", "theirs\n");
    auto r = rename_user_file(file_, dir_ / "taken.md");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::Rename);
    EXPECT_EQ(r.error().message(), "Could not rename " + file_.string() + " to " + (dir_ / "taken.md").string() +
                                       ": File exists (os error 17)");
    EXPECT_EQ(slurp(dir_ / "taken.md"), "theirs\n");
    ASSERT_TRUE(rename_user_file(file_, dir_ / "free.md"));
    EXPECT_EQ(slurp(dir_ / "free.md"), "one\n");
    EXPECT_FALSE(stdfs::exists(file_));
}

// A log is only ever added to, a line whole or not at all: a line the file
// system takes only part of (a full disk; here the file size limit) is cut
// back, so the next line does not run on from its half; a log left by
// another run is never emptied.
TEST_F(UserFile, AnAppendToAFileHeldOpenIsWholeOrCutBack) {
    const stdfs::path log = dir_ / "mavo-agent.log";
    put(log, "left by another run\n");
    auto opened = mavo_base::log::BackgroundWriter::open_file(log);
    ASSERT_TRUE(opened) << opened.error();
    auto& [writer, guard] = *opened;
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit tiny = old;
    tiny.rlim_cur = 64;
    ::setrlimit(RLIMIT_FSIZE, &tiny);
    writer->write("a line that does not fit in what is left of the file\n");
    writer->write("short\n");
    guard.release();
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(slurp(log), "left by another run\nshort\n");
}

}  // namespace fs_user_file_test
