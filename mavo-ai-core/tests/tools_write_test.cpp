#include <gtest/gtest.h>

#include <sys/stat.h>

#include <random>

#include "mavo_ai_core/tools/write.hpp"
#include "mavo_base/runtime/runtime.hpp"
#include "tools_test_support.hpp"

namespace fs = std::filesystem;
using mavo_ai_core::tools::count_lines;
using mavo_ai_core::tools::format_line_diff;
using mavo_ai_core::tools::sha256_hex;
using mavo_ai_core::tools::Value;
using mavo_ai_core::tools::WriteTool;
using tarnel_test::ToolsTest;

namespace {

bool temp_files_left(const fs::path& dir) {
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().find(".mavo-tmp-") != std::string::npos) return true;
    return false;
}

// The number of changed lines of a minimal listing: old + new - 2 * LCS.
std::size_t lcs(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    std::vector<std::vector<std::size_t>> t(a.size() + 1, std::vector<std::size_t>(b.size() + 1, 0));
    for (std::size_t i = 1; i <= a.size(); ++i)
        for (std::size_t j = 1; j <= b.size(); ++j)
            t[i][j] = a[i - 1] == b[j - 1] ? t[i - 1][j - 1] + 1 : std::max(t[i - 1][j], t[i][j - 1]);
    return t[a.size()][b.size()];
}

}  // namespace

TEST(LineDiff, Table) {
    struct Case {
        const char* old_text;
        const char* new_text;
        const char* diff;
    };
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
    EXPECT_EQ(count_lines(" a\n-b+c"), 2u);
    EXPECT_EQ(count_lines("a\nb\n"), 2u);
    EXPECT_EQ(count_lines(""), 0u);
}

// Random texts: the listing rebuilds both sides and is minimal.
TEST(LineDiff, MinimalAndFaithfulOnRandomTexts) {
    std::mt19937 rng(7);
    for (int round = 0; round < 300; ++round) {
        std::vector<std::string> a, b;
        const int na = static_cast<int>(rng() % 12), nb = static_cast<int>(rng() % 12);
        for (int i = 0; i < na; ++i) a.push_back(std::string(1, static_cast<char>('a' + rng() % 4)) + "\n");
        for (int i = 0; i < nb; ++i) b.push_back(std::string(1, static_cast<char>('a' + rng() % 4)) + "\n");
        std::string at, bt;
        for (auto& l : a) at += l;
        for (auto& l : b) bt += l;
        const std::string d = format_line_diff(at, bt);
        std::string rebuilt_old, rebuilt_new;
        std::size_t changes = 0;
        for (std::size_t i = 0; i < d.size(); i += 3) {
            const char sign = d[i];
            const std::string line = d.substr(i + 1, 2);
            if (sign != '+') rebuilt_old += line;
            if (sign != '-') rebuilt_new += line;
            if (sign != ' ') ++changes;
        }
        ASSERT_EQ(rebuilt_old, at);
        ASSERT_EQ(rebuilt_new, bt);
        ASSERT_EQ(changes, a.size() + b.size() - 2 * lcs(a, b)) << at << "|" << bt;
    }
}

class WriteToolTest : public ToolsTest {};

TEST_F(WriteToolTest, NewFileInNewFolders) {
    WriteTool tool(cwd_.string());
    auto r = mavo_base::runtime::block_on(tool.execute(Value{{"path", "a/b/new.txt"}, {"content", "x\ny\n"}}));
    ASSERT_TRUE(r) << r.error().to_string();
    const fs::path target = cwd_ / "a/b/new.txt";
    EXPECT_EQ(read(target), "x\ny\n");
    EXPECT_EQ(text_of(*r), "Created new file: " + target.string() + " (4 bytes)");
    const Value& d = r->details;
    EXPECT_EQ(d["existed"], false);
    EXPECT_TRUE(d["original_hash"].is_null());
    EXPECT_EQ(d["changed"], true);
    EXPECT_EQ(d["diff"], "+x\n+y\n");
    EXPECT_EQ(d["lines"], 2);
    EXPECT_EQ(d["new_hash"], sha256_hex("x\ny\n"));
    EXPECT_EQ(d["atomic"], true);
    EXPECT_EQ(d["hash_verified"], true);
    EXPECT_EQ(d.size(), 12u);
    EXPECT_FALSE(temp_files_left(target.parent_path()));
}

TEST_F(WriteToolTest, OverwriteKeepsModeAndFollowsLinks) {
    const fs::path target = cwd_ / "script.sh";
    write(target, "a\nb");
    fs::permissions(target, fs::perms(0750));
    fs::create_symlink("script.sh", cwd_ / "link.sh");
    WriteTool tool(cwd_.string());
    auto r = tool.run({{"path", "link.sh"}, {"content", "a\nc"}});
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_TRUE(fs::is_symlink(cwd_ / "link.sh"));
    EXPECT_EQ(read(target), "a\nc");
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::mask, fs::perms(0750));
    EXPECT_EQ(r->details["diff"], " a\n-b+c");
    EXPECT_EQ(r->details["diff_lines"], 2);
    EXPECT_EQ(text_of(*r), "Overwrote file: " + (cwd_ / "link.sh").string() +
                               "\nPrevious content: 3 bytes\nNew content: 3 bytes");
    EXPECT_FALSE(temp_files_left(cwd_));
}

TEST_F(WriteToolTest, IdenticalContentNonUtf8AndEmpty) {
    WriteTool tool(cwd_.string());
    write(cwd_ / "same.txt", "s\n");
    const auto ino_before = fs::status(cwd_ / "same.txt").type();
    (void)ino_before;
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

    write(cwd_ / "bin.dat", std::string("\xff\xfe", 2));
    auto bin = tool.run({{"path", "bin.dat"}, {"content", "text"}});
    ASSERT_TRUE(bin);
    EXPECT_EQ(bin->details["existed"], true);
    EXPECT_TRUE(bin->details["original_hash"].is_null());
    EXPECT_EQ(text_of(*bin).rfind("Created new file: ", 0), 0u);

    auto empty = tool.run({{"path", "empty.txt"}, {"content", ""}});
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->details["lines"], 0);
    EXPECT_EQ(empty->details["size_bytes"], 0);
    EXPECT_TRUE(fs::exists(cwd_ / "empty.txt"));
}

TEST_F(WriteToolTest, Failures) {
    WriteTool tool(cwd_.string());
    EXPECT_EQ(tool.run({{"content", "x"}}).error().to_string(), "path must be a string");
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
    fs::remove_all(*outside_dir);

    // A folder as target: the rename fails and the temporary file goes.
    fs::create_directories(cwd_ / "folder");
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
