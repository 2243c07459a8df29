/*
 * Checks how values sent by the page turn into typed options for file dialogs, message dialogs and
 * child windows, and how ScriptedDialogs stands in for real dialogs. The option tests pass a
 * JSON-like Value in and compare the fields that come out, or expect no result at all for a
 * refused window. The scripted tests share one pattern: an answers file in a temporary home
 * decides what a dialog returns, and a second file beside it collects the requests. The last test
 * covers the environment variable that turns the scripted dialogs on.
 */
#include "src/platform/child_window.hpp"
#include "src/platform/dialogs.hpp"
#include "src/tests/app_test_support.hpp"

#include <gtest/gtest.h>

namespace mavo_agent_lib::platform {
namespace dialogs_test {

TEST(DialogOptions, ReadFromThePage) {
    auto o = file_dialog_options_from_page(
        {{"title", "Pick"},
         {"defaultPath", "/tmp/a.txt"},
         {"multiple", true},
         {"filters", Value::array({{{"name", "Text"}, {"extensions", Value::array({"txt", 3, "md"})}}})}});
    EXPECT_EQ(o.title, std::optional<std::string>("Pick"));
    EXPECT_EQ(o.default_path, std::optional<std::string>("/tmp/a.txt"));
    EXPECT_TRUE(o.multiple);
    // The page sent no "directory" entry, so the flag falls back to false.
    EXPECT_FALSE(o.directory);
    ASSERT_EQ(o.filters.size(), 1u);
    // The number 3 in the list is skipped without failing the filter or the other options: {"txt",
    // 3, "md"} comes out as {"txt", "md"}.
    EXPECT_EQ(o.filters[0].extensions, (std::vector<std::string>{"txt", "md"}));
    // A null Value, as when the page passes no options, must give defaults and not an error.
    auto empty = file_dialog_options_from_page(Value());
    EXPECT_FALSE(empty.title.has_value());
    EXPECT_TRUE(empty.filters.empty());

    auto m = message_options_from_page({{"message", "Sure?"}, {"kind", "warning"}}, true);
    EXPECT_EQ(m.message, "Sure?");
    EXPECT_EQ(m.kind, MessageKind::Warning);
    // The confirm flag comes from the second argument; the page's object has no such entry.
    EXPECT_TRUE(m.confirm);
}

TEST(DialogOptions, OpenerTakesWebAndMailAddressesOnly) {
    for (auto ok : {"https://example.com/x", "http://127.0.0.1:8000/", "mailto:someone@example.com"})
        EXPECT_TRUE(may_open_externally(ok)) << ok;
    // The refused list covers a bare path, other schemes and the empty string. "HTTPS//x" has no
    // colon, so it has no scheme despite how it begins.
    for (auto bad : {"/usr/bin/xterm", "file:///etc/passwd", "javascript:alert(1)", "", "HTTPS//x", "smb://host/share"})
        EXPECT_FALSE(may_open_externally(bad)) << bad;
}

TEST(ScriptedDialogs, AnswersFromTheFileAndRecordsRequests) {
    testing::TempHome home;
    auto answers = home.path() / "answers.json";
    // Built before the answers file exists. The answers written later still take effect on the
    // same object, so the file has to be looked up at the time of each request.
    ScriptedDialogs d(answers);
    FileDialogOptions o;
    o.default_path = "message.html";
    // No file yet: every dialog is cancelled.
    EXPECT_FALSE(d.open(o).has_value());
    EXPECT_FALSE(d.save(o).has_value());
    testing::write_file(answers, R"({"open": ["/a", "/b"], "save": "/c", "message": true})");
    EXPECT_EQ(d.open(o), (std::optional<std::vector<std::string>>{{"/a", "/b"}}));
    EXPECT_EQ(d.save(o), std::optional<std::string>("/c"));
    EXPECT_TRUE(d.message(MessageDialogOptions{"hi"}));
    // The requests go to a file named after the answers file with ".requests" added, one JSON
    // object per line, so each line can be parsed alone.
    std::istringstream lines(testing::read_file(answers.string() + ".requests"));
    std::vector<Value> requests;
    for (std::string line; std::getline(lines, line);) requests.push_back(Value::parse(line));
    // Two cancelled requests and three answered ones: open, save, open, save, message. Cancelled
    // dialogs are recorded too, so index 1 is the first save and index 4 the message.
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[1]["dialog"], "save");
    EXPECT_EQ(requests[1]["defaultPath"], "message.html");
    EXPECT_EQ(requests[4]["message"], "hi");
}

TEST(ScriptedDialogs, PrintAnswersWithAPdfPathOrCancels) {
    testing::TempHome home;
    auto answers = home.path() / "answers.json";
    ScriptedDialogs d(answers);
    EXPECT_FALSE(d.print("print-1").has_value());
    testing::write_file(answers, R"({"print": "/tmp/out.pdf"})");
    EXPECT_EQ(d.print("print-2"), std::optional<std::string>("/tmp/out.pdf"));
    auto last = testing::read_file(answers.string() + ".requests");
    // This looks for raw text, so it relies on the request being written as compact JSON, without
    // a space after the colon.
    EXPECT_NE(last.find(R"("label":"print-2")"), std::string::npos) << last;
}

TEST(ChildWindowOptions, ReadFromThePage) {
    // The page nests the window's settings under an "options" key, so the outer object is passed
    // here as the page sends it.
    auto o = child_window_options_from_page(
        {{"options",
          {{"label", "print-1734000000000"}, {"url", "data:text/html;base64,PGI+"}, {"title", "Print Message"},
           {"width", 800}, {"height", 600}, {"center", true}}}});
    ASSERT_TRUE(o.has_value()) << o.error();
    EXPECT_EQ(o->label, "print-1734000000000");
    EXPECT_EQ(o->title, "Print Message");
    EXPECT_EQ(std::tie(o->width, o->height, o->center), std::make_tuple(800, 600, true));
    // Sizes default to 800 x 600.
    auto d = child_window_options_from_page({{"options", {{"label", "p"}, {"url", "data:text/html,x"}}}});
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(std::tie(d->width, d->height, d->center), std::make_tuple(800, 600, false));

    struct Bad {
        Value options;
        const char* why;
    };
    // Apart from the last row, each one changes a single thing in a request that would otherwise
    // be accepted, as label "p" with a data: address was above. A failure therefore points to the
    // rule named in `why`.
    for (const auto& [options, why] : std::vector<Bad>{
             {{{"label", "main"}, {"url", "data:text/html,x"}}, "the main window's label"},
             {{{"label", "browser"}, {"url", "data:text/html,x"}}, "the browser view's label"},
             {{{"label", ""}, {"url", "data:text/html,x"}}, "an empty label"},
             {{{"label", "a b"}, {"url", "data:text/html,x"}}, "a space in the label"},
             {{{"label", "p\u00e9"}, {"url", "data:text/html,x"}}, "a label outside the allowed set"},
             {{{"label", "p"}, {"url", "https://example.com/"}}, "a web address"},
             {{{"label", "p"}, {"url", "file:///etc/passwd"}}, "a local file"},
             {{{"label", "p"}, {"url", "tarnel://localhost/"}}, "the app's own page"},
             {{{"label", "p"}, {"url", 3}}, "an address that is no text"},
             {{{"label", "p"}, {"url", "data:text/html,x"}, {"width", 0}}, "a zero width"},
             {{{"label", "p"}, {"url", "data:text/html,x"}, {"height", 1e9}}, "a huge height"},
             {{{"label", "p"}, {"url", "data:text/html,x"}, {"width", "800"}}, "a width as text"},
             {Value("x"), "options that are no object"},
         }) {
        EXPECT_FALSE(child_window_options_from_page({{"options", options}}).has_value()) << why;
    }
}

TEST(ScriptedDialogs, OnlyUnderAutomation) {
    ::setenv("TARNEL_DIALOG_ANSWERS", "/tmp/whatever.json", 1);
    // With the variable set, the argument alone decides: false gives no scripted dialogs even
    // though an answers file is named.
    EXPECT_FALSE(scripted_dialogs_from_env(false).has_value());
    ASSERT_TRUE(scripted_dialogs_from_env(true).has_value());
    EXPECT_EQ(scripted_dialogs_from_env(true)->answers_file(), "/tmp/whatever.json");
    ::unsetenv("TARNEL_DIALOG_ANSWERS");
    // The reverse case: the argument is true but the variable is gone, so both conditions are
    // needed.
    EXPECT_FALSE(scripted_dialogs_from_env(true).has_value());
}

}  // namespace dialogs_test
}  // namespace mavo_agent_lib::platform
