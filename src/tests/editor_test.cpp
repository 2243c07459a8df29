/*
 * Tests the editor from both sides: the tool that asks the page to open, close or list files, and
 * the commands that read, save and export them. A recording host takes the place of the window
 * system; it keeps the events and dialog requests it gets and returns the answers a test has set.
 * The tool finds that host through the stored app handle, while the commands get it through their
 * context argument. The files are real ones in a temporary home, so read errors, size limits,
 * permissions and changes made by other programs are met as the system reports them.
 */
#include "src/commands/editor.hpp"
#include "src/app/startup.hpp"
#include "src/tests/app_test_support.hpp"
#include "src/tools/editor.hpp"

#include "mavo_base/hash/sha256.hpp"
#include "tarnel_testsupport/unprivileged.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mavo_agent_lib {
namespace editor_test {

using testing::run;
using testing::TempHome;

TEST(LanguageForExtension, Table) {
    // Only the last extension counts, without regard to case: "a.tar.gz" is looked up as "gz" and
    // falls back to plaintext. A leading dot does not start an extension (".bashrc"), a bare file
    // name is not matched ("Dockerfile"), and a trailing slash is ignored ("dir.md/"). Note that
    // "sh" and "bash" give different names.
    const std::vector<std::pair<std::string, std::string>> table = {
        {"/w/notes.md", "markdown"},  {"a.TSX", "typescriptreact"}, {"Makefile", "plaintext"},
        {".bashrc", "plaintext"},     {"x/.bashrc", "plaintext"},   {"style.sass", "scss"},
        {"app.dockerfile", "dockerfile"}, {"Dockerfile", "plaintext"}, {"main.rs", "rust"},
        {"a.h", "c"},                 {"a.HPP", "cpp"},             {"a.kts", "kotlin"},
        {"a.cjs", "javascript"},      {"a.yml", "yaml"},            {"a.htm", "html"},
        {"a.", "plaintext"},          {"dir.md/", "markdown"},      {"..", "plaintext"},
        {"a.tar.gz", "plaintext"},    {"", "plaintext"},            {"run.sh", "shell"},
        {"run.bash", "bash"},         {"q.sql", "sql"},             {"w.svelte", "svelte"},
    };
    for (const auto& [path, lang] : table) EXPECT_EQ(tools::language_for_extension(path), lang) << path;
}

// Fixture for tests of the tool. It changes two things that are shared by the whole process, the
// stored app handle and the working directory, so these tests cannot run side by side in one
// process.
class EditorToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        host = std::make_shared<testing::RecordingHost>();
        // The tool is built without arguments, so the handle has to be stored before the first
        // call or its events would not reach this host.
        run(store_app_handle(platform::AppHandle(host)));
        old_cwd = std::filesystem::current_path();
        // Lets the tests pass relative names such as "notes.md" and have them resolve inside the
        // temporary home.
        std::filesystem::current_path(home.path());
    }
    // Runs before the fixture's members are destroyed, so the process has left the temporary home
    // by the time `home` goes away.
    void TearDown() override { std::filesystem::current_path(old_cwd); }

    // Builds a new tool for each call, so nothing can carry over from one call to the next inside
    // the tool object.
    mavo_ai_core::tools::ToolResult exec(const Value& args) { return run(tools::EditorTool().execute(args)); }
    // Throws if the result has no content or its first item is not text, which makes the test fail
    // instead of reading something wrong.
    static std::string text_of(const mavo_ai_core::tools::ToolResult& r) {
        return std::get<mavo_ai_llm::TextContent>(r->content.at(0)).text;
    }

    TempHome home;
    // Shared with the stored handle, so events sent by the tool can be read here.
    std::shared_ptr<testing::RecordingHost> host;
    std::filesystem::path old_cwd;
};

TEST_F(EditorToolTest, OpenSendsTheFileToThePage) {
    testing::write_file(home.path() / "notes.md", "# Notes\n");
    auto r = exec({{"action", "open"}, {"path", "notes.md"}});
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    // The tool was given a relative name but answers with the absolute path, both in its text and
    // in the event.
    std::string full = (home.path() / "notes.md").string();
    EXPECT_EQ(text_of(r), "Opened file: " + full);
    EXPECT_TRUE(r->details.is_null());
    ASSERT_EQ(host->events.size(), 1u);
    EXPECT_EQ(host->events[0].first, "editor_state_changed");
    // The event carries the whole file content, so the page does not have to read the file itself.
    // A file just opened is sent as not dirty.
    EXPECT_EQ(host->events[0].second,
              (Value{{"action", "open"},
                     {"file",
                      {{"path", full}, {"name", "notes.md"}, {"content", "# Notes\n"}, {"language", "markdown"},
                       {"isDirty", false}}}}));
}

TEST_F(EditorToolTest, CloseListAndCurrent) {
    auto r = exec({{"action", "close"}});
    EXPECT_EQ(text_of(r), "Closed current file");
    // A path that is not text is treated as if none had been given, so this closes the current
    // file and is not an error.
    r = exec({{"action", "close"}, {"path", 5}});
    EXPECT_EQ(text_of(r), "Closed current file");
    r = exec({{"action", "close"}, {"path", "/x/y.txt"}});
    EXPECT_EQ(text_of(r), "Closed file: /x/y.txt");
    r = exec({{"action", "list"}});
    EXPECT_EQ(text_of(r),
              "File list request sent to Editor Tab. Please check the Editor Tab for the current file list.");
    r = exec({{"action", "get_current"}});
    EXPECT_EQ(text_of(r), "Current file request sent to Editor Tab. Please check the Editor Tab for the current file.");
    // One event for each of the five calls, in call order. The two closes without a usable path
    // send an explicit null, not an object lacking the key.
    ASSERT_EQ(host->events.size(), 5u);
    EXPECT_EQ(host->events[0].second, (Value{{"action", "close"}, {"path", nullptr}}));
    EXPECT_EQ(host->events[1].second, (Value{{"action", "close"}, {"path", nullptr}}));
    EXPECT_EQ(host->events[2].second, (Value{{"action", "close"}, {"path", "/x/y.txt"}}));
    EXPECT_EQ(host->events[3].second, (Value{{"action", "list"}}));
    EXPECT_EQ(host->events[4].second, (Value{{"action", "get_current"}}));
}

TEST_F(EditorToolTest, FailuresSendNothing) {
    // Two bytes that cannot occur in UTF-8, used below for a file that exists but cannot be shown
    // as text.
    testing::write_file(home.path() / "bad.txt", std::string("\xff\xfe", 2));
    // A missing action and one of the wrong type get the same message. Action names are compared
    // with case, so "OPEN" is unknown and not an alias.
    const std::vector<std::pair<Value, std::string>> table = {
        {Value::object(), "action is required"},
        {{{"action", 3}}, "action is required"},
        {{{"action", "OPEN"}}, "Unknown action: OPEN"},
        {{{"action", "open"}}, "path is required for open action"},
    };
    for (const auto& [args, text] : table) {
        auto r = exec(args);
        ASSERT_FALSE(r.has_value()) << args.dump();
        EXPECT_EQ(r.error().to_string(), text);
    }
    auto r = exec({{"action", "open"}, {"path", "bad.txt"}});
    ASSERT_FALSE(r.has_value());
    // The rest of the message is left open here; the prefix must name the absolute path although a
    // relative one was passed.
    EXPECT_TRUE(r.error().to_string().starts_with("Failed to read file '" + (home.path() / "bad.txt").string() + "': "))
        << r.error().to_string();
    r = exec({{"action", "open"}, {"path", "missing.txt"}});
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().to_string().find("No such file or directory"), std::string::npos);
    // Special files answer at once instead of holding a worker forever.
    const auto fifo = home.path() / "pipe.md";
    // A plain open for reading on a FIFO waits until some process opens it for writing. None does
    // here, so a tool that did not check the file type first would hang the test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    r = exec({{"action", "open"}, {"path", "pipe.md"}});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(),
              "Failed to read file '" + fifo.string() + "': Not a regular file: " + fifo.string() +
                  " is a named pipe (FIFO)");
    // This device never reaches an end, so reading until end of file would not finish.
    r = exec({{"action", "open"}, {"path", "/dev/zero"}});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(),
              "Failed to read file '/dev/zero': Not a regular file: /dev/zero is a character device");
    // A file beyond what the editor takes is refused, not sent whole.
    testing::write_file(home.path() / "huge.txt", "");
    // Extends the empty file to 1 << 30 = 1073741824 bytes without writing data, so the test stays
    // quick where the file system supports sparse files.
    ASSERT_EQ(::truncate((home.path() / "huge.txt").c_str(), 1ll << 30), 0);
    r = exec({{"action", "open"}, {"path", "huge.txt"}});
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().to_string().find("File too large: 1073741824 bytes"), std::string::npos);
    // Checked last so that it covers every failed call above.
    EXPECT_TRUE(host->events.empty());
}

TEST(SaveFile, ContentBytes) {
    EXPECT_EQ(commands::editor::content_bytes(Value::array({72, 105})).value(), "Hi");
    // Bad elements do not fail the call: each becomes a zero byte, and the length stays that of
    // the array. 256 does so because its low eight bits are zero; the others are not whole
    // non-negative numbers.
    EXPECT_EQ(commands::editor::content_bytes(Value::array({256, -1, 1.5, "a"})).value(), std::string(4, '\0'));
    // Larger numbers keep their low eight bits: 300 - 256 = 44, which is 0x2c.
    EXPECT_EQ(commands::editor::content_bytes(Value::array({300})).value(), std::string(1, '\x2c'));
    // Text is saved as its own bytes, so the accented letter stays two bytes long.
    EXPECT_EQ(commands::editor::content_bytes("héllo").value(), "héllo");
    // Other JSON types, null included, are refused with an error and not turned into text.
    for (const Value& bad : {Value(5), Value::object(), Value(), Value(true)})
        EXPECT_EQ(commands::editor::content_bytes(bad).error(), "Content must be either a string or an array of bytes");
}

TEST(SaveFile, WritesAndRefusesMissingFolders) {
    TempHome home;
    auto c = testing::context_with(std::make_shared<testing::RecordingHost>());
    auto file = (home.path() / "out.txt").string();
    ASSERT_TRUE(run(commands::editor::save_file(c, file, Value::array({72, 105}))).has_value());
    EXPECT_EQ(testing::read_file(file), "Hi");
    ASSERT_TRUE(run(commands::editor::save_html(c, file, "<p>x</p>")).has_value());
    EXPECT_EQ(testing::read_file(file), "<p>x</p>");
    // The missing folders are not created. The error gives the full path and the system's reason.
    auto r = run(commands::editor::save_file(c, (home.path() / "no/such/out.txt").string(), "x"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Failed to save file: " + (home.path() / "no/such/out.txt").string() +
                             ": No such file or directory (os error 2)");
    EXPECT_EQ(run(commands::editor::save_file(c, file, Value(5))).error(),
              "Content must be either a string or an array of bytes");
}

// A write that fails part-way (here: the file-size limit, as a full disk
// would) leaves the user's file as it was.
TEST(SaveFile, AFailedWriteKeepsTheOldFile) {
    TempHome home;
    auto c = testing::context_with(std::make_shared<testing::RecordingHost>());
    auto file = home.path() / "keep.txt";
    testing::write_file(file, "precious contents");
    // By default this signal ends the process when a write passes the file-size limit. Ignored, it
    // leaves the write to fail with an error that the code under test can handle.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    // Only the soft limit is lowered. The hard limit keeps its value, because a process without
    // privileges could not raise it again afterwards.
    rlimit small = old;
    // Far below the 100000 bytes saved next, so the failure comes after part of the text could
    // have been written.
    small.rlim_cur = 4096;
    ::setrlimit(RLIMIT_FSIZE, &small);
    auto r = run(commands::editor::save_file(c, file.string(), std::string(100000, 'x')));
    auto html = run(commands::editor::save_html(c, file.string(), std::string(100000, 'y')));
    ::setrlimit(RLIMIT_FSIZE, &old);
    // The checks wait until the old limit is back. A failing ASSERT leaves the test at once and
    // would otherwise keep the small limit for the tests that follow.
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with("Failed to save file: ")) << r.error();
    ASSERT_FALSE(html.has_value());
    EXPECT_TRUE(html.error().starts_with("Failed to save HTML: ")) << html.error();
    EXPECT_EQ(testing::read_file(file), "precious contents");
    // Counts what is in the folder: keep.txt alone should remain after the two failed saves.
    std::size_t entries = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(home.path())) ++entries;
    EXPECT_EQ(entries, 1u) << "no temporary file is left behind";
}

// Save writes only over the text the editor read: a change made on disk
// since (a line another program appended) is refused, saying so, until the
// user saves again to overwrite it.
TEST(SaveFile, RefusesOverAChangeOnDiskUntilAskedToOverwrite) {
    TempHome home;
    auto c = testing::context_with(std::make_shared<testing::RecordingHost>());
    const std::string file = (home.path() / "notes.txt").string();
    testing::write_file(file, "one\n");
    // The hash of the text as the editor first read it. save_file compares it with what is on disk
    // to notice a change.
    const std::string read_hash = mavo_base::hash::sha256_hex("one\n");
    // The stream is a temporary that closes at the end of this statement, so the added line is in
    // the file before the save looks at it.
    std::ofstream(file, std::ios::app) << "two, added outside\n";
    auto refused = run(commands::editor::save_file(c, file, "mine\n", read_hash));
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().find(file), std::string::npos) << refused.error();
    // The message must contain both the path and this fixed phrase, and the file must still hold
    // the other program's line.
    EXPECT_NE(refused.error().find(commands::editor::kChangedOnDisk), std::string::npos) << refused.error();
    EXPECT_EQ(testing::read_file(file), "one\ntwo, added outside\n");
    // Gone since it was read: refused as well.
    const std::string gone = (home.path() / "gone.txt").string();
    // A hash was given but there is no file to match it. The save must not quietly create the file
    // again.
    EXPECT_FALSE(run(commands::editor::save_file(c, gone, "x", read_hash)).has_value());
    EXPECT_FALSE(std::filesystem::exists(gone));

    // The hash is still the outdated one; the last argument, true, is what lets the save go ahead.
    ASSERT_TRUE(run(commands::editor::save_file(c, file, "mine\n", read_hash, true)).has_value());
    EXPECT_EQ(testing::read_file(file), "mine\n");
    // Unchanged since the last save: written.
    ASSERT_TRUE(run(commands::editor::save_file(c, file, "mine again\n", mavo_base::hash::sha256_hex("mine\n")))
                    .has_value());
    // This save needed no overwrite flag, because the hash it passed was that of "mine\n", the
    // text then on disk.
    EXPECT_EQ(testing::read_file(file), "mine again\n");
}

// A writable file in a folder the user may not write (no temporary file can
// be made beside it) is saved in place, guarded the same way.
TEST(SaveFile, AWritableFileInAReadOnlyFolderIsWrittenInPlace) {
    // Root is not held back by permission bits, so the folder would not really be read-only. The
    // test is handed over to an unprivileged run, and this one ends here.
    if (tarnel_testsupport::running_as_root()) {
        tarnel_testsupport::run_current_test_unprivileged();
        return;
    }
    TempHome home;
    auto c = testing::context_with(std::make_shared<testing::RecordingHost>());
    const auto dir = home.path() / "locked";
    std::filesystem::create_directories(dir);
    const std::string file = (dir / "f.txt").string();
    // The file has to be made before the folder loses its write permission, since creating it
    // needs that permission.
    testing::write_file(file, "old text that is longer\n");
    // Takes write permission on the folder from everyone but leaves read and search, so the file
    // in it can still be reached. Writing to the file itself depends on the file's own mode.
    std::filesystem::permissions(dir, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec |
                                          std::filesystem::perms::group_read | std::filesystem::perms::group_exec |
                                          std::filesystem::perms::others_read | std::filesystem::perms::others_exec);
    const std::string read_hash = mavo_base::hash::sha256_hex("old text that is longer\n");
    auto r = run(commands::editor::save_file(c, file, "new\n", read_hash));
    EXPECT_TRUE(r.has_value()) << r.error();
    // The new text has 4 bytes and the old one 24, so an in-place write that did not cut the file
    // down would leave the tail of the old text behind.
    EXPECT_EQ(testing::read_file(file), "new\n");
    std::ofstream(file, std::ios::app) << "outside\n";
    auto refused = run(commands::editor::save_file(c, file, "mine\n", mavo_base::hash::sha256_hex("new\n")));
    ASSERT_FALSE(refused.has_value());
    // Writing in place has no separate copy to discard, so the comparison with the disk must come
    // before the file is touched.
    EXPECT_NE(refused.error().find(commands::editor::kChangedOnDisk), std::string::npos) << refused.error();
    EXPECT_EQ(testing::read_file(file), "new\noutside\n");
    // Without a hash there is nothing to compare, and the line added from outside is overwritten
    // without a refusal.
    ASSERT_TRUE(run(commands::editor::save_file(c, file, "plain save\n")).has_value());
    EXPECT_EQ(testing::read_file(file), "plain save\n");
    // Gives the owner write permission again, without which the folder's contents could not be
    // removed.
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
}

TEST(SaveAsPdf, ProposesAnHtmlNameAndWritesThePage) {
    EXPECT_EQ(commands::editor::html_file_name(std::nullopt), "message.html");
    EXPECT_EQ(commands::editor::html_file_name("notes"), "notes.html");
    EXPECT_EQ(commands::editor::html_file_name("notes.html"), "notes.html");
    // The ending is compared with case, so ".HTML" does not count and gets a second one. An empty
    // name is kept as given and becomes ".html", unlike a missing name, which gives
    // "message.html".
    EXPECT_EQ(commands::editor::html_file_name("report.HTML"), "report.HTML.html");
    EXPECT_EQ(commands::editor::html_file_name(""), ".html");

    std::string page = commands::editor::print_page("<h1>Hi</h1>");
    EXPECT_TRUE(page.starts_with("<!DOCTYPE html>\n<html>\n<head>\n    <meta charset=\"UTF-8\">\n    <style>\n"
                                 "        @media print {\n            body { -webkit-print-color-adjust: exact; "
                                 "print-color-adjust: exact; }\n        }\n        body {\n"));
    // The fragment is placed in the body as it is, without escaping, since it is already HTML.
    EXPECT_TRUE(page.ends_with("    </style>\n</head>\n<body>\n<h1>Hi</h1>\n</body>\n</html>"));
    EXPECT_NE(page.find("        h1 { font-size: 24pt; margin-top: 24pt; border-bottom: 1px solid #ccc; "
                        "padding-bottom: 8pt; }\n"),
              std::string::npos);
    EXPECT_EQ(page.find("<title>"), std::string::npos);

    TempHome home;
    auto host = std::make_shared<testing::RecordingHost>();
    auto c = testing::context_with(host);
    // No save answer has been set, so the dialog counts as cancelled. That is a successful result
    // holding null, not an error, and the request is still recorded.
    EXPECT_TRUE(run(commands::editor::save_as_pdf(c, std::nullopt, "x")).value().is_null());
    ASSERT_EQ(host->dialogs.size(), 1u);
    EXPECT_EQ(host->dialogs[0].default_path, std::optional<std::string>("message.html"));
    host->save_answer = (home.path() / "out.html").string();
    Value saved = run(commands::editor::save_as_pdf(c, "notes", "<p>body</p>")).value();
    EXPECT_EQ(host->dialogs[1].default_path, std::optional<std::string>("notes.html"));
    // The reply holds the complete page with its styles, the same text that is written to the
    // file, and not just the fragment passed in. What is saved is HTML.
    EXPECT_EQ(saved, (Value{{"path", *host->save_answer}, {"content", commands::editor::print_page("<p>body</p>")}}));
    EXPECT_EQ(testing::read_file(*host->save_answer), commands::editor::print_page("<p>body</p>"));
}

TEST(FileDialogs, OpenAndSaveLocations) {
    TempHome home;
    auto host = std::make_shared<testing::RecordingHost>();
    auto c = testing::context_with(host);
    // No open answer has been set yet, so this is the cancelled dialog, answered with null.
    EXPECT_TRUE(run(commands::editor::open_file_dialog(c)).value().is_null());
    testing::write_file(home.path() / "main.rs", "fn main() {}\n");
    host->open_answer = (home.path() / "main.rs").string();
    EXPECT_EQ(run(commands::editor::open_file_dialog(c)).value(),
              (Value{{"path", *host->open_answer}, {"content", "fn main() {}\n"}, {"language", "rust"}}));
    // 0xC3 starts a two-byte sequence, but 0x28 cannot continue one, so the file is not valid
    // UTF-8.
    testing::write_file(home.path() / "bin.dat", std::string("\xc3\x28", 2));
    host->open_answer = (home.path() / "bin.dat").string();
    auto bad = run(commands::editor::open_file_dialog(c));
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(bad.error().starts_with("Failed to read file: ")) << bad.error();

    // With no name given, this dialog proposes "message.txt", where the HTML export proposes
    // "message.html".
    EXPECT_TRUE(run(commands::editor::save_file_dialog(c, std::nullopt, "ignored")).value().is_null());
    EXPECT_EQ(host->dialogs.back().default_path, std::optional<std::string>("message.txt"));
    host->save_answer = (home.path() / "chosen.txt").string();
    EXPECT_EQ(run(commands::editor::save_file_dialog(c, "a.md", "ignored")).value(), *host->save_answer);
    EXPECT_EQ(host->dialogs.back().default_path, std::optional<std::string>("a.md"));
    // The command returns the chosen path and leaves the content alone; the caller has to save it
    // with a second command.
    EXPECT_FALSE(std::filesystem::exists(*host->save_answer));
}

TEST(ReadFileContent, AnswersAsTheOpenDialogAndRefusesWhatTheEditorRefuses) {
    TempHome home;
    auto c = testing::context_with(std::make_shared<testing::RecordingHost>());
    const auto file = (home.path() / "main.rs").string();
    testing::write_file(file, "fn main() {}\n");
    // Shortens the calls below. `c` is captured by reference, and every read goes through the same
    // context.
    auto read = [&](const std::string& path) { return run(commands::editor::read_file_content(c, path)); };
    EXPECT_EQ(read(file).value(), (Value{{"path", file}, {"content", "fn main() {}\n"}, {"language", "rust"}}));
    // Read anew each time: what changed on disk since comes back.
    testing::write_file(file, "fn main() { run(); }\n");
    EXPECT_EQ(read(file).value()["content"], "fn main() { run(); }\n");

    const auto fifo = home.path() / "pipe.md";
    // As with the tool, reading this without a type check would wait for a writer that never
    // comes.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    testing::write_file(home.path() / "bad.txt", std::string("\xff\xfe", 2));
    testing::write_file(home.path() / "huge.txt", "");
    // One byte over the limit: 16777216 + 1 = 16777217, the number that the expected message
    // shows.
    ASSERT_EQ(::truncate((home.path() / "huge.txt").c_str(), tools::kEditorMaxOpenBytes + 1), 0);
    // These texts start with "Failed to read file: " and, unlike the tool's, do not put the path
    // in the prefix. Files of the wrong type name it later in the message, while the system's own
    // errors end with the error number.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {fifo.string(), "Failed to read file: Not a regular file: " + fifo.string() + " is a named pipe (FIFO)"},
        {"/dev/zero", "Failed to read file: Not a regular file: /dev/zero is a character device"},
        {(home.path() / "huge.txt").string(), "Failed to read file: File too large: 16777217 bytes (at most 16777216 "
                                              "bytes are read)"},
        {(home.path() / "missing.txt").string(), "Failed to read file: No such file or directory (os error 2)"},
        {home.path().string(), "Failed to read file: Is a directory (os error 21)"},
    };
    for (const auto& [path, text] : refused) EXPECT_EQ(read(path).error(), text) << path;
    // For text that is not UTF-8 just the prefix is fixed; the reason after it is left open.
    EXPECT_TRUE(read((home.path() / "bad.txt").string()).error().starts_with("Failed to read file: ")) << "bad.txt";
}

}  // namespace editor_test
}  // namespace mavo_agent_lib
