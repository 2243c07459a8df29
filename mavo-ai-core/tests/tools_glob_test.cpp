/*
 * Checks which files GlobTool lists, in what order and under what names. Each test builds a small
 * tree under cwd_ or home_, calls the tool with JSON arguments and compares the reply text, the
 * details or the error. The pattern is matched against the path as it is shown, which is relative
 * to cwd_ for files below it and absolute elsewhere. Times are set by hand where the order
 * matters, because newer files come first.
 */
#include <gtest/gtest.h>

#include "mavo_ai_core/tools/glob.hpp"
#include "mavo_base/runtime/runtime.hpp"
#include "tools_test_support.hpp"

namespace fs = std::filesystem;
using mavo_ai_core::tools::GlobTool;
using mavo_ai_core::tools::Value;
using tarnel_test::ToolsTest;

class GlobToolTest : public ToolsTest {};

TEST_F(GlobToolTest, PathsRelativeToTheWorkingFolderNewestFirst) {
    write(cwd_ / "main.rs", "");
    write(cwd_ / "src/lib.rs", "");
    write(cwd_ / "src/x/deep.ts", "");
    write(cwd_ / "README.md", "");
    set_mtime(cwd_ / "main.rs", 1000);
    set_mtime(cwd_ / "src/lib.rs", 2000);
    GlobTool tool(cwd_.string());
    auto r = mavo_base::runtime::block_on(tool.execute(Value{{"pattern", "*.rs"}}));
    ASSERT_TRUE(r);
    // The star crosses folder separators, so *.rs finds src/lib.rs as well as main.rs. With time
    // 2000 against 1000, src/lib.rs is listed first.
    EXPECT_EQ(text_of(*r), "Found 2 files\nsrc/lib.rs\nmain.rs");
    EXPECT_EQ(r->details.dump(), R"({"files_found":2,"pattern":"*.rs","truncated":false})");

    // The shown path is relative to cwd, not to "path".
    EXPECT_EQ(text_of(*tool.run({{"pattern", "lib.rs"}, {"path", "src"}})), "No files found matching 'lib.rs'");
    EXPECT_EQ(text_of(*tool.run({{"pattern", "src/lib.rs"}, {"path", "src"}})), "Found 1 files\nsrc/lib.rs");
    EXPECT_EQ(text_of(*tool.run({{"pattern", "**/lib.rs"}, {"path", "src"}})), "Found 1 files\nsrc/lib.rs");
    // The two files are src/lib.rs and src/x/deep.ts. Comparing 13 characters checks the count and
    // leaves the order out.
    EXPECT_EQ(text_of(*tool.run({{"pattern", "src/**"}})).substr(0, 13), "Found 2 files");
    // null and numbers mean ".".
    EXPECT_EQ(tool.run({{"pattern", "*.md"}, {"path", nullptr}})->details["files_found"], 1);
    EXPECT_EQ(tool.run({{"pattern", "*.md"}, {"path", 5}})->details["files_found"], 1);
    // Alternatives.
    EXPECT_EQ(tool.run({{"pattern", "**/*.{ts,md}"}})->details["files_found"], 2);
}

TEST_F(GlobToolTest, OutsideTheWorkingFolderFullPathsAreShown) {
    write(home_ / "elsewhere/notes.md", "");
    GlobTool tool(cwd_.string());
    auto r = tool.run({{"pattern", "*.md"}, {"path", (home_ / "elsewhere").string()}});
    ASSERT_TRUE(r);
    EXPECT_EQ(text_of(*r), "Found 1 files\n" + (home_ / "elsewhere/notes.md").string());
}

TEST_F(GlobToolTest, HiddenIgnoredLinksAndFolders) {
    // The repository has to exist for .gitignore to count. Of the entries made below, the pattern
    // * lists just keep.txt: .env is hidden, target/ is ignored, dir.txt is a folder and link.txt
    // is a symbolic link.
    ASSERT_EQ(std::system(("git init -q " + cwd_.string()).c_str()), 0);
    write(cwd_ / ".gitignore", "target/\n");
    write(cwd_ / ".env", "");
    write(cwd_ / "target/out.txt", "");
    write(cwd_ / "keep.txt", "");
    fs::create_directories(cwd_ / "dir.txt");
    fs::create_symlink(cwd_ / "keep.txt", cwd_ / "link.txt");
    GlobTool tool(cwd_.string());
    EXPECT_EQ(text_of(*tool.run({{"pattern", "*"}})), "Found 1 files\nkeep.txt");
    // Naming a hidden file's ending in the pattern does not bring it into the list.
    EXPECT_EQ(text_of(*tool.run({{"pattern", "*.env"}})), "No files found matching '*.env'");

    // Outside a work tree the same .gitignore has no effect.
    write(home_ / "plain/.gitignore", "target/\n");
    write(home_ / "plain/target/out.txt", "");
    EXPECT_EQ(tool.run({{"pattern", "**/target/*"}, {"path", (home_ / "plain").string()}})->details["files_found"], 1);
}

TEST_F(GlobToolTest, HundredResultCap) {
    for (int i = 0; i < 100; ++i) write(cwd_ / ("f" + std::to_string(i) + ".txt"), "");
    GlobTool tool(cwd_.string());
    auto exact = tool.run({{"pattern", "*.txt"}});
    ASSERT_TRUE(exact);
    // Exactly 100 files already count as truncated: the flag says that the cap was reached, not
    // that a file was left out.
    EXPECT_EQ(exact->details["truncated"], true);
    EXPECT_EQ(exact->details["files_found"], 100);
    const std::string t = text_of(*exact);
    EXPECT_EQ(t.substr(0, 35), "Found 100 files (showing first 100)");
    EXPECT_NE(t.find("\n\n(Results are truncated: showing first 100 results. Consider using a more specific path "
                     "or pattern.)"),
              std::string::npos);
    // With a 101st file the count stays at 100, so files_found is the number listed and not the
    // number present.
    write(cwd_ / "f100.txt", "");
    EXPECT_EQ(tool.run({{"pattern", "*.txt"}})->details["files_found"], 100);
}

TEST_F(GlobToolTest, Failures) {
    GlobTool tool(cwd_.string());
    EXPECT_EQ(tool.run({{"path", "."}}).error().to_string(), "pattern must be a string");
    // Positions count from 0: in a** the letter is at 0 and the stars begin at 1.
    EXPECT_EQ(tool.run({{"pattern", "a**"}}).error().to_string(),
              "Pattern syntax error near position 1: recursive wildcards must form a single path component");
    EXPECT_EQ(tool.run({{"pattern", "a***b"}}).error().to_string(),
              "Pattern syntax error near position 1: wildcards are either regular `*` or recursive `**`");
    EXPECT_EQ(tool.run({{"pattern", "[a-"}}).error().to_string(),
              "Pattern syntax error near position 0: invalid range pattern");
    auto missing = tool.run({{"pattern", "*"}, {"path", "nope"}});
    ASSERT_FALSE(missing);
    // The message gives the path resolved against cwd_, not the text that was passed in.
    EXPECT_EQ(missing.error().to_string(), (cwd_ / "nope").string() + ": No such file or directory (os error 2)");
}

TEST_F(GlobToolTest, InterfaceTexts) {
    GlobTool tool(cwd_.string());
    // These sizes are byte counts of the texts, so a rewording that changes a length has to change
    // the number here too.
    EXPECT_EQ(tool.description().size(), 417u);
    const Value p = tool.parameters();
    EXPECT_EQ(p["properties"]["pattern"]["description"].get<std::string>().size(), 80u);
    EXPECT_EQ(p["properties"]["path"]["description"].get<std::string>().size(), 268u);
}
