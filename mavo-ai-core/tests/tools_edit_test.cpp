/*
 * Runs EditTool on real files under cwd_ and checks the bytes left on disk, the reply text and the
 * details object. Together the tests fix the tool's contract: edits run in order on the text left
 * by the one before, CR LF becomes LF, and a failing edit leaves the file as it was. Most calls
 * use run; the dry-run test also goes through execute and block_on. The last test lets a second
 * thread append to the file while edits are made.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "mavo_ai_core/tools/edit.hpp"
#include "mavo_ai_core/tools/write.hpp"
#include "mavo_base/runtime/runtime.hpp"
#include "tools_test_support.hpp"

namespace fs = std::filesystem;
using mavo_ai_core::tools::EditTool;
using mavo_ai_core::tools::sha256_hex;
using mavo_ai_core::tools::Value;
using tarnel_test::ToolsTest;

class EditToolTest : public ToolsTest {
protected:
    Value edit(std::string old_text, std::string new_text) { return {{"old", old_text}, {"new", new_text}}; }
};

TEST_F(EditToolTest, ReplacementTable) {
    struct Case {
        const char* name;
        std::string file;
        Value edits;
        std::string result;
    };
    // In "chained", b exists only after the first edit, so the order of edits matters. A missing
    // "new" counts as empty text, which cuts " drop" out of "keep drop". In the CR LF row the
    // search text has plain line feeds and still matches, and the carriage returns do not come
    // back in the result.
    const std::vector<Case> cases = {
        {"first occurrence only", "x x x\n", Value::array({edit("x", "y")}), "y x x\n"},
        {"chained", "a", Value::array({edit("a", "b"), edit("b", "c")}), "c"},
        {"empty old inserts at start", "body\n", Value::array({edit("", "head\n")}), "head\nbody\n"},
        {"missing new deletes", "keep drop\n", Value::array({Value{{"old", " drop"}}}), "keep\n"},
        {"crlf unified", "a\r\nb\r\n", Value::array({edit("a\nb", "a\nc")}), "a\nc\n"},
        {"no edits", "same\n", Value::array(), "same\n"},
    };
    EditTool tool(cwd_.string());
    for (const auto& c : cases) {
        write(cwd_ / "f.txt", c.file);
        auto r = tool.run({{"path", "f.txt"}, {"edits", c.edits}});
        ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
        EXPECT_EQ(read(cwd_ / "f.txt"), c.result) << c.name;
        EXPECT_EQ(text_of(*r), std::to_string(c.edits.size()) + " edit(s) applied") << c.name;
        // Compared with the raw input, so unified line ends alone would count as a change.
        EXPECT_EQ(r->details["changed"], c.result != c.file) << c.name;
        EXPECT_EQ(r->details["modified_hash"], sha256_hex(c.result)) << c.name;
        EXPECT_EQ(r->details["written_hash"], sha256_hex(c.result)) << c.name;
        EXPECT_EQ(r->details["original_hash"], sha256_hex(c.file)) << c.name;
        EXPECT_EQ(r->details["edits_applied"], c.edits.size()) << c.name;
        // Pins the number of fields: one added to or dropped from the tool's details fails here.
        EXPECT_EQ(r->details.size(), 14u);
    }
}

// With no edits the whole change comes from the line ends: both lines lose a carriage return, so
// each is listed as removed and as added, 2 + 2 = 4 diff lines.
TEST_F(EditToolTest, CrlfFileListsEveryLineAsChanged) {
    write(cwd_ / "w.txt", "one\r\ntwo\r\n");
    EditTool tool(cwd_.string());
    auto r = tool.run({{"path", "w.txt"}, {"edits", Value::array()}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->details["changed"], true);
    EXPECT_EQ(r->details["diff"], "-one\r\n-two\r\n+one\n+two\n");
    EXPECT_EQ(r->details["diff_lines"], 4);
}

TEST_F(EditToolTest, DryRunWritesNothing) {
    write(cwd_ / "d.txt", "alpha\nbeta\n");
    EditTool tool(cwd_.string());
    auto r = mavo_base::runtime::block_on(
        tool.execute(Value{{"path", "d.txt"}, {"edits", Value::array({edit("beta", "gamma")})}, {"dry_run", true}}));
    ASSERT_TRUE(r);
    EXPECT_EQ(text_of(*r), "1 edit(s) would be applied (dry run)");
    EXPECT_EQ(read(cwd_ / "d.txt"), "alpha\nbeta\n");
    EXPECT_EQ(r->details["atomic"], false);
    EXPECT_EQ(r->details["hash_verified"], false);
    EXPECT_TRUE(r->details["written_hash"].is_null());
    EXPECT_EQ(r->details["diff"], " alpha\n-beta\n+gamma\n");
    // The one entry is d.txt itself, so the dry run left no temporary file behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(cwd_), fs::directory_iterator()), 1);

    // The text "yes" does not count as true, so this call writes. It still finds beta because the
    // dry run left the file alone.
    auto yes = tool.run({{"path", "d.txt"}, {"edits", Value::array({edit("beta", "gamma")})}, {"dry_run", "yes"}});
    ASSERT_TRUE(yes);
    EXPECT_EQ(read(cwd_ / "d.txt"), "alpha\ngamma\n");
}

TEST_F(EditToolTest, Failures) {
    write(cwd_ / "e.txt", "content\n");
    EditTool tool(cwd_.string());
    EXPECT_EQ(tool.run({{"edits", Value::array()}}).error().to_string(), "path must be a string");
    EXPECT_EQ(tool.run({{"path", "e.txt"}}).error().to_string(), "edits must be an array");
    EXPECT_EQ(tool.run({{"path", "/etc/hosts"}, {"edits", Value::array()}}).error().to_string(),
              "Path must be within the user home directory or current directory's parent directory");

    auto missing = tool.run({{"path", "none.txt"}, {"edits", Value::array()}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(cwd_ / "none.txt"));

    // The first edit would succeed, yet the file keeps its content: nothing is written unless the
    // whole list applies. The message shows "absent\n" because CR LF in the search text is unified
    // too.
    auto not_found =
        tool.run({{"path", "e.txt"}, {"edits", Value::array({edit("content", "x"), edit("absent\r\n", "y")})}});
    ASSERT_FALSE(not_found);
    EXPECT_EQ(not_found.error().to_string(), "Could not find text to replace:\nabsent\n");
    EXPECT_EQ(read(cwd_ / "e.txt"), "content\n");

    // An edit without "old" is refused instead of inserting at the start.
    auto no_old = tool.run({{"path", "e.txt"}, {"edits", Value::array({Value{{"new", "oops"}}})}});
    ASSERT_FALSE(no_old);
    EXPECT_EQ(no_old.error().to_string(), "edits[0] has no \"old\" text: give the exact text to replace");
    // A valid edit in front shows that the index counts from 0 and that a bad later entry stops
    // the earlier one from being written.
    auto not_object = tool.run({{"path", "e.txt"}, {"edits", Value::array({edit("content", "x"), 5})}});
    ASSERT_FALSE(not_object);
    EXPECT_EQ(not_object.error().to_string(), "edits[1] must be an object with \"old\" and \"new\" texts");
    EXPECT_EQ(read(cwd_ / "e.txt"), "content\n");

    // The byte 0xff occurs nowhere in valid UTF-8, so the file is refused even with no edits to
    // make.
    write(cwd_ / "bin.txt", std::string("\xff", 1));
    EXPECT_EQ(tool.run({{"path", "bin.txt"}, {"edits", Value::array()}}).error().to_string(),
              "stream did not contain valid UTF-8");
}

TEST_F(EditToolTest, AnotherProgramsLinesWrittenDuringTheEditsAreKept) {
    // A program appends a line every moment (opening the file each time, as a
    // shell's >> does) while the model makes edit after edit on a large file:
    // each edit lands, and no appended line is lost or written twice.
    std::string text;
    // Forty blocks of about 50 KB give roughly 2 MB, so that reading and writing leave room for
    // appends to fall within an edit.
    for (int i = 0; i < 40; ++i) text += "marker-" + std::to_string(i) + "\n" + std::string(50000, 'x') + "\n";
    write(cwd_ / "log.txt", text);
    std::atomic<bool> done{false};
    std::atomic<int> appended{0};
    std::thread appender([&] {
        // The test on n gives at least 20 lines even when the edits finish first. appended is
        // raised after the write, so it counts finished lines.
        for (int n = 0; !done.load() || n < 20; ++n) {
            std::ofstream(cwd_ / "log.txt", std::ios::app) << "outside " << n << "\n";
            appended = n + 1;
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    EditTool tool(cwd_.string());
    for (int i = 0; i < 40; ++i) {
        // The line feed belongs to the marker, so marker-1 does not match inside marker-10.
        const std::string marker = "marker-" + std::to_string(i) + "\n";
        auto r = tool.run({{"path", "log.txt"}, {"edits", Value::array({edit(marker, "edited-" + std::to_string(i) + "\n")})}});
        ASSERT_TRUE(r) << i << ": " << r.error().to_string();
    }
    // Must come before join, which would otherwise wait forever. After join, appended has its
    // final value.
    done = true;
    appender.join();
    const std::string now = read(cwd_ / "log.txt");
    for (int i = 0; i < 40; ++i) EXPECT_NE(now.find("edited-" + std::to_string(i) + "\n"), std::string::npos) << i;
    EXPECT_EQ(now.find("marker-"), std::string::npos);
    for (int n = 0; n < appended.load(); ++n) {
        // Line feeds on both sides keep "outside 1" from matching inside "outside 11".
        const std::string line = "\noutside " + std::to_string(n) + "\n";
        const auto at = now.find(line);
        EXPECT_NE(at, std::string::npos) << "line " << n << " of " << appended.load() << " was lost";
        if (at != std::string::npos) EXPECT_EQ(now.find(line, at + 1), std::string::npos) << "line " << n << " twice";
    }
}
