#include "src/platform/dialogs.hpp"
#include "src/tests/app_test_support.hpp"

#include <gtest/gtest.h>

namespace mavo_agent_lib::platform {
namespace {

TEST(DialogOptions, ReadFromThePage) {
    auto o = file_dialog_options_from_page(
        {{"title", "Pick"},
         {"defaultPath", "/tmp/a.txt"},
         {"multiple", true},
         {"filters", Value::array({{{"name", "Text"}, {"extensions", Value::array({"txt", 3, "md"})}}})}});
    EXPECT_EQ(o.title, std::optional<std::string>("Pick"));
    EXPECT_EQ(o.default_path, std::optional<std::string>("/tmp/a.txt"));
    EXPECT_TRUE(o.multiple);
    EXPECT_FALSE(o.directory);
    ASSERT_EQ(o.filters.size(), 1u);
    EXPECT_EQ(o.filters[0].extensions, (std::vector<std::string>{"txt", "md"}));
    auto empty = file_dialog_options_from_page(Value());
    EXPECT_FALSE(empty.title.has_value());
    EXPECT_TRUE(empty.filters.empty());

    auto m = message_options_from_page({{"message", "Sure?"}, {"kind", "warning"}}, true);
    EXPECT_EQ(m.message, "Sure?");
    EXPECT_EQ(m.kind, MessageKind::Warning);
    EXPECT_TRUE(m.confirm);
}

TEST(DialogOptions, OpenerTakesWebAndMailAddressesOnly) {
    for (auto ok : {"https://example.com/x", "http://127.0.0.1:8000/", "mailto:someone@example.com"})
        EXPECT_TRUE(may_open_externally(ok)) << ok;
    for (auto bad : {"/usr/bin/xterm", "file:///etc/passwd", "javascript:alert(1)", "", "HTTPS//x", "smb://host/share"})
        EXPECT_FALSE(may_open_externally(bad)) << bad;
}

TEST(ScriptedDialogs, AnswersFromTheFileAndRecordsRequests) {
    testing::TempHome home;
    auto answers = home.path() / "answers.json";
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
    std::istringstream lines(testing::read_file(answers.string() + ".requests"));
    std::vector<Value> requests;
    for (std::string line; std::getline(lines, line);) requests.push_back(Value::parse(line));
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[1]["dialog"], "save");
    EXPECT_EQ(requests[1]["defaultPath"], "message.html");
    EXPECT_EQ(requests[4]["message"], "hi");
}

TEST(ScriptedDialogs, OnlyUnderAutomation) {
    ::setenv("TARNEL_DIALOG_ANSWERS", "/tmp/whatever.json", 1);
    EXPECT_FALSE(scripted_dialogs_from_env(false).has_value());
    ASSERT_TRUE(scripted_dialogs_from_env(true).has_value());
    EXPECT_EQ(scripted_dialogs_from_env(true)->answers_file(), "/tmp/whatever.json");
    ::unsetenv("TARNEL_DIALOG_ANSWERS");
    EXPECT_FALSE(scripted_dialogs_from_env(true).has_value());
}

}  // namespace
}  // namespace mavo_agent_lib::platform
