/*
 * Checks the line diff, the write tool and the edit tool's handling of paths. The diff is tested
 * by itself first, against fixed cases and against an independent longest-common-subsequence
 * count. The tool tests then run on a private working folder and look at three things: the
 * result's text and details, the files on disk, and whether a temporary file was left behind. Many
 * of them set up links or special files and check that nothing outside the allowed folders
 * changes. The last test does so while a second thread keeps redirecting a link; a mutex lets the
 * main thread hold that link still for one round.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>

#include <sys/stat.h>

#include "mavo_ai_core/tools/edit.hpp"
#include "mavo_ai_core/tools/write.hpp"
#include "mavo_base/runtime/runtime.hpp"
#include "tools_test_support.hpp"

namespace fs = std::filesystem;
using mavo_ai_core::tools::count_lines;
using mavo_ai_core::tools::EditTool;
using mavo_ai_core::tools::format_line_diff;
using mavo_ai_core::tools::sha256_hex;
using mavo_ai_core::tools::Value;
using mavo_ai_core::tools::WriteTool;
using tarnel_test::ToolsTest;

namespace tools_write_test {

// Looks for names that begin with a dot and end in ".tmp", directly in dir and not in its
// subfolders, so callers pass the folder that holds the target.
bool temp_files_left(const fs::path& dir) {
    for (const auto& e : fs::directory_iterator(dir))
        if (const auto name = e.path().filename().string(); name.starts_with('.') && name.ends_with(".tmp")) return true;
    return false;
}

// The number of changed lines of a minimal listing: old + new - 2 * LCS.
std::size_t lcs(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    // t[i][j] is the length of the longest common subsequence of the first i lines of a and the
    // first j of b. Row 0 and column 0 stay 0, which lets the loops start at 1 without special
    // cases.
    std::vector<std::vector<std::size_t>> t(a.size() + 1, std::vector<std::size_t>(b.size() + 1, 0));
    for (std::size_t i = 1; i <= a.size(); ++i)
        for (std::size_t j = 1; j <= b.size(); ++j)
            t[i][j] = a[i - 1] == b[j - 1] ? t[i - 1][j - 1] + 1 : std::max(t[i - 1][j], t[i][j - 1]);
    // For {a, b} and {a, c} this is 1, so a minimal listing has 2 + 2 - 2 * 1 = 2 changed lines: b
    // removed and c added. Time and memory grow with the product of the sizes, which suits only
    // short inputs.
    return t[a.size()][b.size()];
}

// Fixes the listing's format: each line is a sign followed by the line with its own ending, and in
// a changed block the removed lines come before the added ones.
TEST(LineDiff, Table) {
    struct Case {
        const char* old_text;
        const char* new_text;
        const char* diff;
    };
    // No newline is added for a last line that lacks one, hence "-b+c" in the first row. Endings
    // are part of a line, so x with LF and x with CRLF differ. A lone carriage return ends a line
    // too, as the row with "a\r" shows.
    const std::vector<Case> cases = {
        {"a\nb", "a\nc", " a\n-b+c"},
        {"a\nlast", "a\nnew", " a\n-last+new"},
        {"", "x\ny\n", "+x\n+y\n"},
        {"x\n", "x\r\n", "-x\n+x\r\n"},
        {"a\nb\nc\n", "a\nb\nc\n", " a\n b\n c\n"},
        {"a\nb\nc\nd\n", "a\nX\nY\nd\n", " a\n-b\n-c\n+X\n+Y\n d\n"},
        {"a\rb\n", "a\rc\n", " a\r-b\n+c\n"},
        {"", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(format_line_diff(c.old_text, c.new_text), c.diff) << c.old_text;
    // Lines are counted by their endings, and an unfinished tail counts as one more: "-b+c" is one
    // line although it holds two entries, while a final newline adds nothing.
    EXPECT_EQ(count_lines(" a\n-b+c"), 2u);
    EXPECT_EQ(count_lines("a\nb\n"), 2u);
    EXPECT_EQ(count_lines(""), 0u);
}

// Random texts: the listing rebuilds both sides and is minimal.
TEST(LineDiff, MinimalAndFaithfulOnRandomTexts) {
    // The fixed seed makes a failure come back on the next run.
    std::mt19937 rng(7);
    for (int round = 0; round < 300; ++round) {
        std::vector<std::string> a, b;
        // From 0 to 11 lines on each side, so empty texts come up as well.
        const int na = static_cast<int>(rng() % 12), nb = static_cast<int>(rng() % 12);
        // Only the letters a to d are used, so lines repeat and match often, which gives many ways
        // to align the two sides.
        for (int i = 0; i < na; ++i) a.push_back(std::string(1, static_cast<char>('a' + rng() % 4)) + "\n");
        for (int i = 0; i < nb; ++i) b.push_back(std::string(1, static_cast<char>('a' + rng() % 4)) + "\n");
        std::string at, bt;
        for (auto& l : a) at += l;
        for (auto& l : b) bt += l;
        const std::string d = format_line_diff(at, bt);
        std::string rebuilt_old, rebuilt_new;
        std::size_t changes = 0;
        // Every line here is one letter and a newline, so an entry is 3 bytes: the sign and 2
        // bytes of text. The step relies on that.
        for (std::size_t i = 0; i < d.size(); i += 3) {
            const char sign = d[i];
            const std::string line = d.substr(i + 1, 2);
            // Kept lines belong to both sides, removed ones only to the old text and added ones
            // only to the new.
            if (sign != '+') rebuilt_old += line;
            if (sign != '-') rebuilt_new += line;
            if (sign != ' ') ++changes;
        }
        ASSERT_EQ(rebuilt_old, at);
        ASSERT_EQ(rebuilt_new, bt);
        // Rebuilding both sides alone would also pass for a listing that removes and adds
        // everything; this comparison demands the fewest changes.
        ASSERT_EQ(changes, a.size() + b.size() - 2 * lcs(a, b)) << at << "|" << bt;
    }
}

class WriteToolTest : public ToolsTest {};

// Neither a nor a/b exists beforehand, so the tool has to create the folders on the way to the
// file.
TEST_F(WriteToolTest, NewFileInNewFolders) {
    WriteTool tool(cwd_.string());
    auto r = mavo_base::runtime::block_on(tool.execute(Value{{"path", "a/b/new.txt"}, {"content", "x\ny\n"}}));
    ASSERT_TRUE(r) << r.error().to_string();
    const fs::path target = cwd_ / "a/b/new.txt";
    EXPECT_EQ(read(target), "x\ny\n");
    EXPECT_EQ(text_of(*r), "Created new file: " + target.string() + " (4 bytes)");
    const Value& d = r->details;
    EXPECT_EQ(d["existed"], false);
    // Null stands for the lack of a previous text to hash, which keeps a new file apart from one
    // that was empty.
    EXPECT_TRUE(d["original_hash"].is_null());
    EXPECT_EQ(d["changed"], true);
    EXPECT_EQ(d["diff"], "+x\n+y\n");
    EXPECT_EQ(d["lines"], 2);
    EXPECT_EQ(d["new_hash"], sha256_hex("x\ny\n"));
    EXPECT_EQ(d["atomic"], true);
    EXPECT_EQ(d["hash_verified"], true);
    // Pins the number of detail keys, so adding or dropping one fails here even if no other check
    // names it.
    EXPECT_EQ(d.size(), 12u);
    EXPECT_FALSE(temp_files_left(target.parent_path()));
}

TEST_F(WriteToolTest, OverwriteKeepsModeAndFollowsLinks) {
    const fs::path target = cwd_ / "script.sh";
    write(target, "a\nb");
    // A mode unlike that of a freshly made file: as the content arrives in a new file, the old
    // mode has to be carried over to it.
    fs::permissions(target, fs::perms(0750));
    fs::create_symlink("script.sh", cwd_ / "link.sh");
    WriteTool tool(cwd_.string());
    auto r = tool.run({{"path", "link.sh"}, {"content", "a\nc"}});
    ASSERT_TRUE(r) << r.error().to_string();
    // Renaming a new file onto the link's own path would replace the link, so the tool must
    // resolve it and replace script.sh instead.
    EXPECT_TRUE(fs::is_symlink(cwd_ / "link.sh"));
    EXPECT_EQ(read(target), "a\nc");
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::mask, fs::perms(0750));
    EXPECT_EQ(r->details["diff"], " a\n-b+c");
    // The listing has three entries but two lines by count_lines: " a" with its newline, and the
    // unfinished "-b+c".
    EXPECT_EQ(r->details["diff_lines"], 2);
    // The message names the path that was asked for, the link, and not the file it leads to.
    EXPECT_EQ(text_of(*r), "Overwrote file: " + (cwd_ / "link.sh").string() +
                               "\nPrevious content: 3 bytes\nNew content: 3 bytes");
    EXPECT_FALSE(temp_files_left(cwd_));
}

// Three unusual contents: the same text again, old bytes that are not text, and an empty new text.
TEST_F(WriteToolTest, IdenticalContentNonUtf8AndEmpty) {
    WriteTool tool(cwd_.string());
    write(cwd_ / "same.txt", "s\n");
    const auto ino_before = fs::status(cwd_ / "same.txt").type();
    (void)ino_before;
    // The inode number tells replacement from rewriting in place, which the content cannot show
    // when both texts are equal.
    struct stat before{};
    ::stat((cwd_ / "same.txt").c_str(), &before);
    auto same = tool.run({{"path", "same.txt"}, {"content", "s\n"}});
    ASSERT_TRUE(same);
    struct stat after{};
    ::stat((cwd_ / "same.txt").c_str(), &after);
    EXPECT_NE(before.st_ino, after.st_ino);  // still replaced through a new file
    EXPECT_EQ(same->details["changed"], false);
    EXPECT_EQ(same->details["original_hash"], same->details["new_hash"]);
    EXPECT_EQ(same->details["diff"], " s\n");

    // 0xff 0xfe is not valid UTF-8. The file counts as existing, but it has no original hash, and
    // the message is the one used for a new file.
    write(cwd_ / "bin.dat", std::string("\xff\xfe", 2));
    auto bin = tool.run({{"path", "bin.dat"}, {"content", "text"}});
    ASSERT_TRUE(bin);
    EXPECT_EQ(bin->details["existed"], true);
    EXPECT_TRUE(bin->details["original_hash"].is_null());
    EXPECT_EQ(text_of(*bin).rfind("Created new file: ", 0), 0u);

    // An empty string is valid content: the file is created with 0 lines and 0 bytes, not refused
    // as if content were absent.
    auto empty = tool.run({{"path", "empty.txt"}, {"content", ""}});
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->details["lines"], 0);
    EXPECT_EQ(empty->details["size_bytes"], 0);
    EXPECT_TRUE(fs::exists(cwd_ / "empty.txt"));
}

// Argument errors come first, then targets outside the allowed folders, then a target that cannot
// be replaced.
TEST_F(WriteToolTest, Failures) {
    WriteTool tool(cwd_.string());
    EXPECT_EQ(tool.run({{"content", "x"}}).error().to_string(), "path must be a string");
    // The message keeps a missing key, None, apart from a key that is present with null,
    // Some(Null).
    EXPECT_EQ(tool.run({{"path", "a"}}).error().to_string(), "content must be a string. content value: None");
    EXPECT_EQ(tool.run({{"path", "a"}, {"content", 5}}).error().to_string(),
              "content must be a string. content value: Some(Number(5))");
    EXPECT_EQ(tool.run({{"path", "a"}, {"content", nullptr}}).error().to_string(),
              "content must be a string. content value: Some(Null)");
    EXPECT_EQ(tool.run({{"path", "a"}, {"content", true}}).error().to_string(),
              "content must be a string. content value: Some(Bool(true))");

    auto outside_dir = mavo_base::fs::create_temp_dir("tarnel-outside-");
    ASSERT_TRUE(outside_dir);
    const fs::path outside = *outside_dir / "x.txt";
    auto r = tool.run({{"path", outside.string()}, {"content", "x"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "Path must be within the user home directory or current directory's parent directory");
    EXPECT_FALSE(fs::exists(outside));
    // A link inside the allowed folders that leads outside them is refused.
    fs::create_symlink(outside, cwd_ / "escape.txt");
    auto via_link = tool.run({{"path", "escape.txt"}, {"content", "x"}});
    ASSERT_FALSE(via_link);
    EXPECT_FALSE(fs::exists(outside));
    // This folder lies outside the private HOME, so the test removes it itself.
    fs::remove_all(*outside_dir);

    // A folder as target: the rename fails and the temporary file goes.
    fs::create_directories(cwd_ / "folder");
    // The failure comes only at the rename, when the temporary file already exists; the checks
    // below make sure it is cleaned up and the folder kept.
    auto folder = tool.run({{"path", "folder"}, {"content", "x"}});
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().to_string(), "failed to persist temporary file: Is a directory (os error 21)");
    EXPECT_TRUE(fs::is_directory(cwd_ / "folder"));
    EXPECT_FALSE(temp_files_left(cwd_));
}

TEST_F(WriteToolTest, InterfaceTexts) {
    WriteTool tool(cwd_.string());
    EXPECT_EQ(tool.name(), "write");
    EXPECT_EQ(tool.parameters()["required"], Value::array({"path", "content"}));
}

// Both tools must judge a path by where its folder links really lead, including chains, relative
// links, missing targets and loops, and must still accept links that stay inside.
TEST_F(WriteToolTest, FolderLinksLeadingOutAreRefusedByWriteAndEdit) {
    auto outside_dir = mavo_base::fs::create_temp_dir("tarnel-outside-");
    ASSERT_TRUE(outside_dir);
    const fs::path out = *outside_dir;
    write(out / "target.txt", "outside\n");
    write(home_ / "other/kept.txt", "inside\n");
    fs::create_symlink(out, cwd_ / "link_dir_out");
    fs::create_symlink(cwd_ / "link_dir_out", cwd_ / "hop");                     // a link to the link
    // Resolved from proj, the first ".." is HOME and the second is HOME's parent, so the link
    // climbs out without holding an absolute path.
    fs::create_symlink("../../" + out.filename().string(), cwd_ / "up");         // relative, climbing
    fs::create_symlink(out / "not_yet", cwd_ / "dangling_out");                  // leads out, missing
    // Two links that point at each other have no final target, and the tools are expected to
    // refuse them with the same message as a path that leads out.
    fs::create_symlink("loop_b", cwd_ / "loop_a");
    fs::create_symlink("loop_a", cwd_ / "loop_b");
    fs::create_symlink(home_ / "other", cwd_ / "link_in");                       // stays inside

    WriteTool write_tool(cwd_.string());
    EditTool edit_tool(cwd_.string());
    const std::string refused = "Path must be within the user home directory or current directory's parent directory";
    for (const std::string path : {"link_dir_out/target.txt", "link_dir_out/new.txt", "link_dir_out/a/b/new.txt",
                                   "hop/target.txt", "up/target.txt", "dangling_out/x.txt", "loop_a/x.txt"}) {
        auto w = write_tool.run({{"path", path}, {"content", "overwritten\n"}});
        ASSERT_FALSE(w) << path;
        EXPECT_EQ(w.error().to_string(), refused) << path;
        // The text to replace does occur in target.txt, so an edit that got past the path check
        // would succeed and show.
        auto e = edit_tool.run({{"path", path}, {"edits", Value::array({Value{{"old", "outside"}, {"new", "x"}}})}});
        ASSERT_FALSE(e) << path;
        EXPECT_EQ(e.error().to_string(), refused) << path;
    }
    EXPECT_EQ(read(out / "target.txt"), "outside\n");
    // Only target.txt may be there. A leftover temporary file, a new.txt or the folder a made for
    // "a/b/new.txt" would raise the count.
    EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1);

    // A link that stays inside the allowed folders still works.
    auto in = write_tool.run({{"path", "link_in/new.txt"}, {"content", "n\n"}});
    ASSERT_TRUE(in) << in.error().to_string();
    EXPECT_EQ(read(home_ / "other/new.txt"), "n\n");
    // The edit reads and replaces the file through the link, so this covers both directions of
    // access for an allowed target.
    auto ed = edit_tool.run({{"path", "link_in/kept.txt"}, {"edits", Value::array({Value{{"old", "inside"}, {"new", "edited"}}})}});
    ASSERT_TRUE(ed) << ed.error().to_string();
    EXPECT_EQ(read(home_ / "other/kept.txt"), "edited\n");
    fs::remove_all(out);
}

TEST_F(WriteToolTest, SpecialFilesAreNeitherReadNorWaitedFor) {
    ASSERT_EQ(::mkfifo((cwd_ / "pipe").c_str(), 0600), 0);
    EditTool edit_tool(cwd_.string());
    // The list of edits is empty, yet the expected error is about the pipe: the file's type is
    // reported ahead of anything about the edits.
    auto e = edit_tool.run({{"path", "pipe"}, {"edits", Value::array()}});
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().to_string(), "Not a regular file: " + (cwd_ / "pipe").string() + " is a named pipe (FIFO)");
    // The write tool refuses it too (without reading it): a pipe is no file
    // to replace.
    WriteTool write_tool(cwd_.string());
    auto w = write_tool.run({{"path", "pipe"}, {"content", "x"}});
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().to_string(), "Not a regular file: " + (cwd_ / "pipe").string() + " is a named pipe (FIFO)");
    // Checks with lstat that the pipe is still a pipe, since a rename over it would have left a
    // regular file under the same name.
    struct stat st{};
    ASSERT_EQ(::lstat((cwd_ / "pipe").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// Rewrites a file in which no line survives, the costliest input for a minimal diff, and then
// checks that a small change to the same large text still gets a minimal listing.
TEST_F(WriteToolTest, AHalfMillionLineRewriteEndsInBoundedTimeAndMemory) {
    std::string old_text, new_text;
    // Old and new lines begin with different words, so the two sides share none. The factor 7 only
    // shuffles the numbers: it has no common factor with 500000, so each number still occurs once.
    for (int i = 0; i < 500000; ++i) {
        old_text += "old line " + std::to_string(i) + "\n";
        new_text += "new line " + std::to_string(i * 7 % 500000) + "\n";
    }
    write(cwd_ / "big.txt", old_text);
    // Read after both texts are built, so their memory is part of the baseline and not of the
    // growth charged to the tool.
    const long before = own_peak_rss_kib();
    const long peak = peak_rss_kib_in_child([&] {
        WriteTool tool(cwd_.string());
        auto r = tool.run({{"path", "big.txt"}, {"content", new_text}});
        if (!r) return false;
        // Past the work budget the change is listed as every old line
        // removed and every new line added: correct, if not minimal.
        const std::string diff = r->details["diff"].get<std::string>();
        // Rebuilds both sides from the listing, entry by entry. It relies on every line ending in
        // a newline, as both texts do.
        std::string rebuilt_old, rebuilt_new;
        std::size_t pos = 0;
        while (pos < diff.size()) {
            const auto nl = diff.find('\n', pos);
            // Starts after the sign and takes nl - pos characters, which includes the newline
            // itself.
            const std::string line = diff.substr(pos + 1, nl - pos);
            if (diff[pos] != '+') rebuilt_old += line;
            if (diff[pos] != '-') rebuilt_new += line;
            pos = nl + 1;
        }
        // With nothing in common the listing has 500000 removed and 500000 added lines, 1000000 in
        // all. A false answer makes the child exit with 1, which the parent sees as a peak of -1.
        return rebuilt_old == old_text && rebuilt_new == new_text && r->details["diff_lines"] == 1000000u &&
               read(cwd_ / "big.txt") == new_text;
    });
    ASSERT_GT(peak, 0) << "the rewrite failed in the child";
    EXPECT_LT(peak - before, 400 * 1024) << "peak " << peak << " KiB, before " << before << " KiB";

    // Below the budget the listing stays minimal: one changed line in the
    // middle of a large file.
    std::string edited = old_text;
    // The 16 characters replaced are "old line ", six digits and the newline.
    edited.replace(edited.find("old line 250000\n"), 16, "changed\n");
    const std::string d = format_line_diff(old_text, edited);
    // 499999 kept lines, one removed and one added make 500001.
    EXPECT_EQ(count_lines(d), 500001u);
    EXPECT_NE(d.find("-old line 250000\n+changed\n"), std::string::npos);
}

}  // namespace tools_write_test

namespace tools_write_test {

// Another program flips "swap" between a folder inside and one outside the
// allowed folders (a link renamed over it, as `mv -T` does) while the model
// overwrites and edits large files through it: whatever moment the check
// falls on, nothing outside is written, created or replaced. On a busy
// machine the flipper may sit on either side for a whole round, so each
// round waits for it to have flipped since the last, and the middle round
// holds it on the inside link, where every write must land.
TEST_F(WriteToolTest, ALinkSwappedInDuringLargeWritesNeverRedirectsThem) {
    auto outside_dir = mavo_base::fs::create_temp_dir("tarnel-outside-");
    ASSERT_TRUE(outside_dir);
    const fs::path out = *outside_dir;
    const fs::path inside = cwd_ / "inside";
    fs::create_directories(inside);
    constexpr int kFiles = 12;
    for (int i = 0; i < kFiles; ++i) {
        const std::string name = "f" + std::to_string(i) + ".txt";
        // Both folders hold the same names and the same text, so a path through "swap" finds a
        // file whichever way the link points, and any change on the outside can be told from the
        // original.
        write(inside / name, "original\n");
        write(out / name, "original\n");
    }
    fs::create_symlink(inside, cwd_ / "swap");

    // A fresh link renamed over the old one: "swap" always exists.
    std::mutex flipping;
    // Rename replaces the link in one step and does not follow it. The error codes keep a failure
    // from throwing, which in the flipper thread would end the program. Callers hold the mutex,
    // since both threads use the one name ".fresh".
    const auto point_swap_to = [&](const fs::path& target) {
        const fs::path fresh = cwd_ / ".fresh";
        std::error_code ec;
        fs::remove(fresh, ec);
        fs::create_symlink(target, fresh, ec);
        fs::rename(fresh, cwd_ / "swap", ec);
    };
    std::atomic<bool> stop{false};
    std::atomic<long> flips{0};
    std::thread flipper([&] {
        bool to_out = true;
        while (!stop.load()) {
            {
                // Held for a single swing only, so the main thread can take the lock between two
                // swings and stop the link where it wants it.
                std::lock_guard hold(flipping);
                point_swap_to(to_out ? out : inside);
            }
            to_out = !to_out;
            // Counted after the swing is finished, so a number seen by the main thread stands for
            // a completed move.
            ++flips;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    // Two more swings mean that the link has pointed both ways. The wait gives up after 600000
    // sleeps of 100 microseconds, at least a minute, so a stuck flipper fails the test instead of
    // hanging it.
    const auto flipped_since = [&](long seen) {
        for (int i = 0; i < 600000 && flips.load() < seen + 2; ++i)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        return flips.load() >= seen + 2;
    };
    std::string big;
    // About half a megabyte per write, which gives the flipper time to move the link while a write
    // is under way.
    for (int l = 0; l < 20000; ++l) big += "line " + std::to_string(l) + " of the new text\n";
    WriteTool write_tool(cwd_.string());
    EditTool edit_tool(cwd_.string());
    constexpr int kHeldRound = 1;
    long seen = 0;
    for (int round = 0; round < 3; ++round) {
        // Both of the flipper's states met since the last round.
        EXPECT_TRUE(flipped_since(seen)) << "the flipper stopped flipping before round " << round;
        seen = flips.load();
        // Created unlocked and locked only in the middle round. It must live inside the loop body:
        // its end releases the flipper, without which the wait at the start of the next round
        // would time out.
        std::unique_lock hold(flipping, std::defer_lock);
        if (round == kHeldRound) {
            hold.lock();
            // The last swing before the lock may have left the link on the outside folder, so it
            // is set again under the lock.
            point_swap_to(inside);
        }
        for (int i = 0; i < kFiles; ++i) {
            const std::string path = "swap/f" + std::to_string(i) + ".txt";
            auto written = write_tool.run({{"path", path}, {"content", big}});
            auto edited = edit_tool.run(
                {{"path", path}, {"edits", Value::array({Value{{"old", "line 1 of"}, {"new", "edited line 1 of"}}})}});
            auto created = write_tool.run(
                {{"path", "swap/new" + std::to_string(round) + "_" + std::to_string(i) + ".txt"}, {"content", big}});
            // In the other rounds a refusal is a correct outcome, because the link may point
            // outside at that moment, so results are checked only while the link is held.
            if (round == kHeldRound) {
                EXPECT_TRUE(written) << path << ": " << written.error().to_string();
                EXPECT_TRUE(edited) << path << ": " << edited.error().to_string();
                EXPECT_TRUE(created) << path << ": " << created.error().to_string();
            }
        }
    }
    stop.store(true);
    // The flipper uses local variables by reference and must have ended before they go away. After
    // the join the link no longer moves while the outside folder is inspected.
    flipper.join();
    std::size_t in_out = 0;
    for (const auto& e : fs::directory_iterator(out)) {
        ++in_out;
        // Compared inside EXPECT_TRUE, so a failure prints the path and not half a megabyte of
        // text.
        EXPECT_TRUE(read(e.path()) == "original\n") << e.path() << " was written through the swapped link";
    }
    // Exactly the 12 original files: a created "new" file or a stray temporary file would make it
    // more.
    EXPECT_EQ(in_out, static_cast<std::size_t>(kFiles));
    fs::remove_all(out);
}

}  // namespace tools_write_test
