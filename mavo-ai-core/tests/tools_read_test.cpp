/*
 * Exercises the read tool end to end on real files in a private working folder: line windows,
 * images, refusals, special files and very large input. A test builds its files first, creates a
 * ReadTool on cwd_, runs it with a JSON-like argument value and then checks either the text and
 * details of the result or the exact error string. Most tests go through run, while the image test
 * drives execute to its end with block_on. The memory test does its read in a forked child, so
 * that the peak it measures belongs to that read. Error texts and detail keys are compared
 * literally, so a change of wording in the tool needs a change here.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "mavo_ai_core/tools/read.hpp"
#include "mavo_base/hash/base64.hpp"
#include "mavo_base/runtime/runtime.hpp"
#include "tools_test_support.hpp"

using mavo_ai_core::tools::ReadTool;
using mavo_ai_core::tools::Value;
using tarnel_test::ToolsTest;

class ReadToolTest : public ToolsTest {};

// Runs one table of offset and limit arguments over a three-line file and an empty one, then
// checks the upper bound of the limit on a file of 12000 lines.
TEST_F(ReadToolTest, LineWindowTable) {
    // CRLF endings, yet the expected texts are joined with a bare newline and have none after the
    // last line, so "whole" expects "a\nb\nc".
    write(cwd_ / "abc.txt", "a\r\nb\r\nc\r\n");
    std::string twelve_k;
    for (int i = 1; i <= 12000; ++i) twelve_k += "line" + std::to_string(i) + "\n";
    write(cwd_ / "big.txt", twelve_k);
    write(cwd_ / "empty.txt", "");
    // The field order matters, as the rows below are filled by position: start, end, read, total,
    // limit, offset, then truncated.
    struct Case {
        const char* name;
        Value args;
        std::string text;
        std::uint64_t start, end, read, total, limit, offset;
        bool truncated;
    };
    const std::vector<Case> cases = {
        {"whole", {{"path", "abc.txt"}}, "a\nb\nc", 1, 3, 3, 3, 10000, 1, false},
        {"window", {{"path", "abc.txt"}, {"offset", 2}, {"limit", 1}}, "b", 2, 2, 1, 3, 1, 2, true},
        {"offset 0", {{"path", "abc.txt"}, {"offset", 0}}, "a\nb\nc", 1, 3, 3, 3, 10000, 0, false},
        {"past end", {{"path", "abc.txt"}, {"offset", 10}}, "", 0, 3, 0, 3, 10000, 10, false},
        {"limit 0", {{"path", "abc.txt"}, {"limit", 0}}, "", 0, 0, 0, 3, 0, 1, true},
        {"fraction", {{"path", "abc.txt"}, {"offset", 2.5}, {"limit", -3}}, "a\nb\nc", 1, 3, 3, 3, 10000, 1, false},
        {"string", {{"path", "abc.txt"}, {"offset", "2"}, {"limit", nullptr}}, "a\nb\nc", 1, 3, 3, 3, 10000, 1,
         false},
        {"whole float", {{"path", "abc.txt"}, {"offset", 2.0}}, "b\nc", 2, 3, 2, 3, 10000, 2, false},
        {"empty", {{"path", "empty.txt"}}, "", 0, 0, 0, 0, 10000, 1, false},
    };
    ReadTool tool(cwd_.string());
    for (const auto& c : cases) {
        auto r = tool.run(c.args);
        // Dereferencing r below needs a result, so a failed row ends the whole test here; the
        // mismatches that follow are only recorded, with the row's name.
        ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
        EXPECT_EQ(text_of(*r), c.text) << c.name;
        const Value& d = r->details;
        EXPECT_EQ(d["start_line"], c.start) << c.name;
        EXPECT_EQ(d["end_line"], c.end) << c.name;
        EXPECT_EQ(d["read_lines"], c.read) << c.name;
        EXPECT_EQ(d["total_lines"], c.total) << c.name;
        EXPECT_EQ(d["limit"], c.limit) << c.name;
        EXPECT_EQ(d["offset"], c.offset) << c.name;
        EXPECT_EQ(d["truncated"], c.truncated) << c.name;
        EXPECT_EQ(d["kind"], "text");
    }
    // A limit of 50000 is lowered to 10000, and the details report the lowered value. With 12000
    // lines in the file the window ends at 10000 and counts as truncated.
    auto big = tool.run({{"path", "big.txt"}, {"limit", 50000}});
    ASSERT_TRUE(big);
    EXPECT_EQ(big->details["limit"], 10000);
    EXPECT_EQ(big->details["end_line"], 10000);
    EXPECT_EQ(big->details["truncated"], true);
    // The size is that of the whole file on disk, not of the 10000 lines returned.
    EXPECT_EQ(big->details["size_bytes"], twelve_k.size());
    EXPECT_EQ(big->details["path"], (cwd_ / "big.txt").string());
    // Keys in sorted order.
    EXPECT_EQ(big->details.begin().key(), "end_line");
}

TEST_F(ReadToolTest, ImagesComeBackAsBase64WithTheirMimeType) {
    // The length is given because the bytes contain NULs, at which a plain C string would end: 8
    // signature bytes, 4 more, "IHDR" and 0xff make 17.
    const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\xff", 17);
    const std::vector<std::pair<std::string, std::string>> types = {
        {"png", "image/png"}, {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"},
        {"gif", "image/gif"}, {"webp", "image/webp"}, {"bmp", "image/bmp"},
    };
    ReadTool tool(cwd_.string());
    for (const auto& [ext, mime] : types) {
        // The same PNG bytes are stored under each extension, so the expected MIME type can only
        // come from the file name and not from the content.
        write(cwd_ / ("pic." + ext), png);
        auto r = mavo_base::runtime::block_on(tool.execute(Value{{"path", "pic." + ext}}));
        ASSERT_TRUE(r) << ext;
        ASSERT_EQ(r->content.size(), 1u);
        const auto* img = r->content[0].get_if<mavo_ai_llm::ImageContent>();
        ASSERT_NE(img, nullptr);
        EXPECT_EQ(img->mime_type, mime);
        EXPECT_EQ(img->data, mavo_base::hash::base64_encode(png));
        EXPECT_FALSE(img->format.has_value());
        // Comparing the whole value also proves that an image result carries no line counts or
        // other extra keys.
        EXPECT_EQ(r->details, (Value{{"kind", "image"}, {"path", (cwd_ / ("pic." + ext)).string()},
                                     {"size_bytes", png.size()}}));
    }
    // Upper-case extensions are not image extensions: the bytes are not text.
    write(cwd_ / "PIC.PNG", png);
    // Sent down the text route, the file fails at its first byte: 0x89 is a continuation byte and
    // cannot begin a UTF-8 character.
    auto upper = tool.run({{"path", "PIC.PNG"}});
    ASSERT_FALSE(upper);
    EXPECT_EQ(upper.error().to_string(), "stream did not contain valid UTF-8");
    // An image too large to send is refused, not read.
    write(cwd_ / "huge.png", "");
    // Growing the empty file with truncate gives it a size without writing data: 11 << 20 is
    // 11534336 bytes, one MiB over the 10485760 allowed.
    ASSERT_EQ(::truncate((cwd_ / "huge.png").c_str(), 11 << 20), 0);
    auto huge = tool.run({{"path", "huge.png"}});
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().to_string(), "File too large: 11534336 bytes (at most 10485760 bytes are read)");
    // A folder named like an image takes the image route and fails reading.
    std::filesystem::create_directories(cwd_ / "dir.png");
    auto dir = tool.run({{"path", "dir.png"}});
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().to_string(), "Is a directory (os error 21)");
}

// Bad arguments and unreadable paths, each with its exact message. Arguments that are an array
// rather than an object give the same error as a path of the wrong type.
TEST_F(ReadToolTest, Failures) {
    ReadTool tool(cwd_.string());
    EXPECT_EQ(tool.run(Value{{"path", 3}}).error().to_string(), "path must be a string");
    EXPECT_EQ(tool.run(Value::array()).error().to_string(), "path must be a string");
    EXPECT_EQ(tool.run({{"path", "missing.txt"}}).error().to_string(),
              "File not found: " + (cwd_ / "missing.txt").string());
    std::filesystem::create_directories(cwd_ / "folder");
    EXPECT_EQ(tool.run({{"path", "folder"}}).error().to_string(), "Is a directory (os error 21)");
}

TEST_F(ReadToolTest, InterfaceTexts) {
    ReadTool tool(cwd_.string());
    EXPECT_EQ(tool.name(), "read");
    // Pins the length of the description, so an edit to that text shows up here without the text
    // being repeated.
    EXPECT_EQ(tool.description().size(), 149u);
    // The compact dump fixes the whole parameter schema, key order included; only path is
    // required.
    EXPECT_EQ(tool.parameters().dump(),
              R"({"properties":{"limit":{"description":"Max lines to read","type":"number"},"offset":{"description":"Start line number","type":"number"},"path":{"description":"Absolute or relative path to file","type":"string"}},"required":["path"],"type":"object"})");
}

TEST_F(ReadToolTest, OnlyRegularFilesAreReadAndNothingWaits) {
    ReadTool tool(cwd_.string());
    // A named pipe with no writer: opening or reading it would wait forever.
    const auto fifo = cwd_ / "pipe.txt";
    // The pipe must exist before the run, and it gets no writer. If the tool opened it for plain
    // reading, this test would hang instead of failing.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto pipe = tool.run({{"path", fifo.string()}});
    ASSERT_FALSE(pipe);
    EXPECT_EQ(pipe.error().to_string(), "Not a regular file: " + fifo.string() + " is a named pipe (FIFO)");
    // A device that never ends.
    auto zero = tool.run({{"path", "/dev/zero"}});
    // The device reports no useful size and has no end, so the refusal has to rest on the file's
    // type.
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().to_string(), "Not a regular file: /dev/zero is a character device");
    // The same for the image route.
    ASSERT_EQ(::mkfifo((cwd_ / "pipe.png").c_str(), 0600), 0);
    // Only the failure is checked here, not its wording. Returning at all shows that the image
    // route does not wait on the pipe either.
    EXPECT_FALSE(tool.run({{"path", "pipe.png"}}));
}

// Covers the limit of 1 MiB on returned text, in both its forms, and the UTF-8 check over the
// parts of a file that are not returned.
TEST_F(ReadToolTest, AHugeLineIsCutAndAHugeFileIsStreamed) {
    ReadTool tool(cwd_.string());
    // One line of 3 MiB: only the first 1 MiB comes back, with a note.
    write(cwd_ / "one_line.txt", std::string(3u << 20, 'x') + "\nnext\n");
    auto r = tool.run({{"path", "one_line.txt"}});
    ASSERT_TRUE(r) << r.error().to_string();
    const std::string text = text_of(*r);
    EXPECT_EQ(text, std::string(1u << 20, 'x') + "\n\n[Line 1 is 3145728 bytes long; only its first 1048576 bytes "
                                                 "are shown.]");
    // The cut line still counts as read, but the second line is left out, though the line limit
    // would have allowed it. Hence one line read of two, and truncated.
    EXPECT_EQ(r->details["read_lines"], 1);
    EXPECT_EQ(r->details["end_line"], 1);
    EXPECT_EQ(r->details["total_lines"], 2);
    EXPECT_EQ(r->details["truncated"], true);

    // Many lines past the byte limit: whole lines up to it, then a note
    // that says where to go on.
    std::string lines;
    // Each line is 999 letters and a newline, and the letter changes from line to line, so a
    // result that is off by one line shows a different letter.
    for (int i = 0; i < 2000; ++i) lines += std::string(999, 'a' + i % 26) + "\n";
    write(cwd_ / "lines.txt", lines);
    auto many = tool.run({{"path", "lines.txt"}});
    ASSERT_TRUE(many);
    EXPECT_EQ(many->details["read_lines"], 1048);  // 1048 lines of 1000 bytes fit in 1 MiB
    EXPECT_EQ(many->details["end_line"], 1048);
    EXPECT_EQ(many->details["total_lines"], 2000);
    EXPECT_NE(text_of(*many).find("\n\n[Output limited to 1048576 bytes: lines 1-1048 of 2000 shown. Read on with "
                                  "offset 1049.]"),
              std::string::npos);
    auto next = tool.run({{"path", "lines.txt"}, {"offset", 1049}, {"limit", 1}});
    ASSERT_TRUE(next);
    EXPECT_EQ(text_of(*next), std::string(999, 'a' + 1048 % 26));

    // A character cut by the reader's pieces is still one character, and a
    // bad byte far beyond the window still makes the file unreadable text.
    std::string cjk = std::string((1u << 20) - 1, 'a') + "\xe4\xb8\xad\n" + "tail\n";
    // The 1048575 letters put the first byte of the three-byte character at the very end of the
    // first MiB and its other two bytes in the next one. A check that treated each such piece
    // alone would reject the file.
    write(cwd_ / "cjk.txt", cjk);
    auto c = tool.run({{"path", "cjk.txt"}, {"offset", 2}});
    ASSERT_TRUE(c) << c.error().to_string();
    EXPECT_EQ(text_of(*c), "tail");
    write(cwd_ / "bad.txt", "first\n" + std::string(3u << 20, 'b') + "\n\xff\n");
    auto bad = tool.run({{"path", "bad.txt"}, {"limit", 1}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string(), "stream did not contain valid UTF-8");
}

// Holds the tool to a memory use that does not grow with the file, even when a single line is
// nearly 2 GiB long.
TEST_F(ReadToolTest, ASparseFileOfTwoGigabytesIsReadInBoundedMemory) {
    const auto sparse = cwd_ / "sparse.txt";
    { std::ofstream(sparse).put('\n'); }
    // The file is one newline followed by a hole, which reads as NULs and takes almost no disk
    // space. The ll suffix is needed: 2 << 30 does not fit a 32-bit int.
    ASSERT_EQ(::truncate(sparse.c_str(), 2ll << 30), 0);
    // Must be taken before the fork, as the child starts out with the memory this process already
    // has.
    const long before = own_peak_rss_kib();
    const long peak = peak_rss_kib_in_child([&] {
        ReadTool tool(cwd_.string());
        auto r = tool.run({{"path", sparse.string()}, {"offset", 2}, {"limit", 1}});
        // Line 2 is the rest of the file: NULs, cut to the byte limit.
        return r && r->details["total_lines"] == 2 && r->details["read_lines"] == 1 &&
               text_of(*r).size() < (1u << 20) + 200;
    });
    // The helper answers -1 when the lambda returns false or the child dies, and a negative peak
    // would pass the comparison below.
    ASSERT_GT(peak, 0) << "the read failed in the child";
    // Both figures are in KiB, so the read may add less than 100 MiB for a file of 2048 MiB.
    EXPECT_LT(peak - before, 100 * 1024) << "peak " << peak << " KiB, before " << before << " KiB";
}

TEST_F(ReadToolTest, ANulInThePathIsRefusedNotCutShort) {
    // This file must exist: if the path were cut at the NUL, the read would succeed and the test
    // would notice.
    write(cwd_ / "a.txt", "plain text\n");
    ReadTool tool(cwd_.string());
    // The name the system would see ends at the NUL: a.txt, taken for a PNG.
    auto r = tool.run({{"path", std::string("a.txt\0.png", 10)}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Path contains a NUL character: a.txt\\x00.png");
    // The message spells the escape byte out as the four characters \x1b, so the raw control
    // sequence does not reach whoever prints the error.
    auto ctl = tool.run({{"path", "a.txt\x1b[2J"}});
    ASSERT_FALSE(ctl);
    EXPECT_EQ(ctl.error().to_string(), "Path contains a control character: a.txt\\x1b[2J");
}

// Reaches the protected files by many spellings, so a check on the literal path alone would not
// pass.
TEST_F(ReadToolTest, TheProgramsSecretsAreRefusedSayingWhy) {
    write(agent() / "settings.json", "{\"proxy\":{\"password\":\"hunter2\"},\"feishu\":{\"app_secret\":\"s3\"}}");
    write(agent() / "models.json", "{\"providers\":{\"x\":{\"apiKey\":\"sk-literal\"}}}");
    // Two links inside the working folder: one straight to a settings file, the other to a folder
    // of /proc, so that "me/environ" has its link in the middle of the path.
    std::filesystem::create_symlink(agent() / "settings.json", cwd_ / "notes.txt");
    std::filesystem::create_symlink("/proc/self", cwd_ / "me");
    ReadTool tool(cwd_.string());
    // The list holds a tilde path, an absolute one, a link, a climb out of proj with a "." step,
    // and three names for this process's own environment.
    for (const std::string& path : std::vector<std::string>{
             "~/.tarnel/agent/settings.json", (agent() / "models.json").string(), "notes.txt",
             "../.tarnel/agent/./settings.json", "/proc/self/environ", "me/environ",
             "/proc/" + std::to_string(::getpid()) + "/environ"}) {
        auto r = tool.run({{"path", path}});
        ASSERT_FALSE(r) << path;
        const std::string e = r.error().to_string();
        EXPECT_TRUE(e.starts_with("Refused: ")) << path << ": " << e;
        EXPECT_TRUE(e.find("keys and passwords") != std::string::npos) << e;
        // The reason may be given, but the content of the settings file must not appear in it.
        EXPECT_EQ(e.find("hunter2"), std::string::npos);
    }
    // Other files of the agent folder are the model's to read.
    write(agent() / "default" / "notes.json", "{}");
    EXPECT_TRUE(tool.run({{"path", (agent() / "default" / "notes.json").string()}}));
}
