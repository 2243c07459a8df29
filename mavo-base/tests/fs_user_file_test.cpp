#include <gtest/gtest.h>

#include <algorithm>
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
        detail::last_step_hook() = nullptr;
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

// The names in a folder, sorted.
std::vector<std::string> names_in(const stdfs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// An outside save renamed over the file at the last moment of a guarded
// write, after the file was compared and before the new text takes its
// place: the outside text stands and the write says it changed.
TEST_F(UserFile, AnOutsideSaveAtTheLastStepIsNeverUndone) {
    struct Case {
        const char* name;
        std::optional<std::string> before;  // nullopt: no file yet
        std::function<void()> outside;
        std::string after;
    };
    const Case cases[] = {
        {"saved over", "one\n", [this] { save_over(file_, "saved\n"); }, "saved\n"},
        {"saved over twice", "one\n", [this] { save_over(file_, "first\n"); save_over(file_, "second\n"); }, "second\n"},
        {"made while there was none", std::nullopt, [this] { put(file_, "made\n"); }, "made\n"},
        {"removed and made again", "one\n", [this] { stdfs::remove(file_); put(file_, "again\n"); }, "again\n"},
    };
    for (const auto& c : cases) {
        stdfs::remove(file_);
        if (c.before) put(file_, *c.before);
        auto read = read_user_file(file_);
        ASSERT_TRUE(read);
        bool fired = false;
        detail::last_step_hook() = [&](const stdfs::path& p) {
            if (fired || p != file_) return;
            fired = true;
            c.outside();
        };
        auto w = write_user_file(file_, *read, "mine\n");
        detail::last_step_hook() = nullptr;
        EXPECT_TRUE(fired) << c.name;
        ASSERT_FALSE(w) << c.name << ": answered ok";
        EXPECT_EQ(w.error().kind, Kind::Changed) << c.name;
        EXPECT_EQ(slurp(file_), c.after) << c.name;
        EXPECT_EQ(names_in(dir_), std::vector<std::string>{"notes.md"}) << c.name << ": something was left beside it";
    }
}

// A user file kept as a link to a file elsewhere (a settings file in the
// user's dotfiles): every writer writes where the link leads and the link
// stays a link.
TEST_F(UserFile, AFileKeptAsALinkIsWrittenWhereTheLinkLeads) {
    const stdfs::path dotfiles = dir_ / "dotfiles";
    const stdfs::path kept = dotfiles / "tarnel-notes.md";
    const stdfs::path home = dir_ / "home";
    const stdfs::path link = home / "notes.md";
    struct Case {
        const char* name;
        std::function<bool()> write;
        std::string after;
    };
    const Case cases[] = {
        {"write_user_file", [&] { return write_user_file(link, *read_user_file(link), "mine\n").has_value(); }, "mine\n"},
        {"update_user_file",
         [&] {
             return update_user_file(link, [](const UserFileText& t) -> std::expected<std::optional<std::string>, std::string> {
                        return std::string(t.text()) + "mine\n";
                    }).has_value();
         },
         "one\nmine\n"},
        {"append_user_file", [&] { return append_user_file(link, "mine\n").has_value(); }, "one\nmine\n"},
        {"write_file_atomic", [&] { return write_file_atomic(link, "mine\n").has_value(); }, "mine\n"},
        {"a relative link", [&] { return write_user_file(link, *read_user_file(link), "mine\n").has_value(); }, "mine\n"},
    };
    for (const auto& c : cases) {
        stdfs::remove_all(dotfiles);
        stdfs::remove_all(home);
        stdfs::create_directories(dotfiles);
        stdfs::create_directories(home);
        put(kept, "one\n");
        if (std::string_view(c.name) == "a relative link") stdfs::create_symlink("../dotfiles/tarnel-notes.md", link);
        else stdfs::create_symlink(kept, link);
        ASSERT_TRUE(c.write()) << c.name;
        EXPECT_TRUE(stdfs::is_symlink(link)) << c.name << ": the link was replaced by a file";
        EXPECT_EQ(slurp(kept), c.after) << c.name;
        EXPECT_EQ(names_in(dotfiles), std::vector<std::string>{"tarnel-notes.md"}) << c.name;
        EXPECT_EQ(names_in(home), std::vector<std::string>{"notes.md"}) << c.name;
    }
    // A rename moves the link itself, not the file it leads to.
    ASSERT_TRUE(rename_user_file(link, home / "moved.md"));
    EXPECT_TRUE(stdfs::is_symlink(home / "moved.md"));
    EXPECT_TRUE(stdfs::exists(kept));
}

// A writer whose path a model or a page names stays inside its folder: a
// link on the way that leads out is refused, one that stays inside is
// followed, and a folder traded for a link mid-write takes nothing out.
TEST_F(UserFile, AWriteWithinAFolderNeverLeavesIt) {
    const stdfs::path root = dir_ / "wiki";
    const stdfs::path outside = dir_ / "outside";
    stdfs::create_directories(root / "pages");
    stdfs::create_directories(root / "kept");
    stdfs::create_directories(outside);
    UserFileOptions within;
    within.atomic.within = root;
    auto change = [](const UserFileText& t) -> std::expected<std::optional<std::string>, std::string> {
        return std::string(t.text()) + "mine\n";
    };
    // Links that lead out, at a folder and at the file itself, each refused
    // with the way out named; nothing is made outside.
    put(outside / "page.md", "theirs\n");
    stdfs::create_directory_symlink(outside, root / "out");
    stdfs::create_symlink(outside / "page.md", root / "pages" / "out.md");
    for (const stdfs::path& p : {root / "out" / "page.md", root / "out" / "new" / "page.md", root / "pages" / "out.md"}) {
        auto u = update_user_file(p, change, within);
        ASSERT_FALSE(u) << p;
        EXPECT_EQ(u.error().kind, Kind::Write) << p;
        EXPECT_NE(u.error().message().find("leads out of " + root.string()), std::string::npos) << u.error().message();
        EXPECT_FALSE(append_user_file(p, "mine\n", within)) << p;
        EXPECT_FALSE(write_file_atomic(p, "mine\n", within.atomic)) << p;
    }
    EXPECT_EQ(names_in(outside), std::vector<std::string>{"page.md"});
    EXPECT_EQ(slurp(outside / "page.md"), "theirs\n");
    // A link that stays inside leads where it points.
    stdfs::create_directory_symlink(root / "kept", root / "pages" / "inner");
    ASSERT_TRUE(update_user_file(root / "pages" / "inner" / "page.md", change, within));
    EXPECT_EQ(slurp(root / "kept" / "page.md"), "mine\n");
    // Missing folders are made inside, through their parents.
    ASSERT_TRUE(update_user_file(root / "pages" / "a" / "b" / "page.md", change, within));
    EXPECT_EQ(slurp(root / "pages" / "a" / "b" / "page.md"), "mine\n");

    // The page's folder traded for a link to the outside folder (which holds
    // a copy of the page) in the middle of the write, and left so until it
    // ends: the write goes on in the folder it found.
    const stdfs::path page = root / "pages" / "p.md";
    put(page, "one\n");
    stdfs::remove(outside / "page.md");
    put(outside / "p.md", "one\n");
    stdfs::create_directory_symlink(outside, root / "swap");
    for (auto* hook : {&detail::mid_write_hook(), &detail::last_step_hook()}) {
        put(page, "one\n");
        bool traded = false;
        *hook = [&](const stdfs::path&) {
            if (traded) return;
            traded = true;
            ASSERT_EQ(::renameat2(AT_FDCWD, (root / "pages").c_str(), AT_FDCWD, (root / "swap").c_str(), RENAME_EXCHANGE), 0);
        };
        auto u = update_user_file(page, change, within);
        *hook = nullptr;
        ASSERT_TRUE(traded);
        ASSERT_EQ(::renameat2(AT_FDCWD, (root / "pages").c_str(), AT_FDCWD, (root / "swap").c_str(), RENAME_EXCHANGE), 0);
        ASSERT_TRUE(u) << u.error().message();
        EXPECT_EQ(slurp(page), "one\nmine\n");
        EXPECT_EQ(slurp(outside / "p.md"), "one\n");
        EXPECT_EQ(names_in(outside), std::vector<std::string>{"p.md"});
    }
}

}  // namespace fs_user_file_test
