// The model list as the page gets it: each model says whether its key setting
// gives a usable key.
#include "src/commands/config/config.hpp"
#include "src/commands/config/operations.hpp"
#include "src/tests/app_test_support.hpp"

#include "mavo_ai_core/config/paths.hpp"
#include "mavo_ai_core/config/settings.hpp"
#include "mavo_base/error/os_error.hpp"
#include "mavo_base/json/json.hpp"
#include "mavo_base/runtime/runtime.hpp"

#include <tarnel_testsupport/test_helpers.hpp>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <tuple>
#include <vector>

namespace mavo_agent_lib {
namespace config_commands_test {

namespace rt = mavo_base::runtime;
using testing::RecordingHost;
using testing::TempHome;

// One member of each model of provider "p" as the page gets it, by model id.
std::map<std::string, std::string> shown_models(const CommandContext& ctx, const char* member) {
    std::map<std::string, std::string> out;
    auto answer = rt::block_on(commands::config::get_models_config(ctx, Value::object()));
    EXPECT_TRUE(answer) << answer.error();
    if (answer)
        for (const auto& model : (*answer)["providers"]["p"]["models"]) out[model["id"]] = model[member].get<std::string>();
    return out;
}

// The models file as stored.
std::string stored_models() {
    auto text = mavo_base::error::read_text_file(mavo_ai_core::config::paths::models_file());
    return text ? *text : std::string();
}

TEST(ModelsConfigCommand, MarksModelsWhoseKeyIsMissing) {
    TempHome home;
    ::setenv("TARNEL_TEST_SET_KEY", "sk-live", 1);
    ::unsetenv("TARNEL_TEST_UNSET_KEY");
    auto ctx = testing::context_with(std::make_shared<RecordingHost>());
    const std::map<std::string, std::string> settings = {
        {"literal", "sk-abc123"},
        {"set-env", "TARNEL_TEST_SET_KEY"},
        {"unset-env", "TARNEL_TEST_UNSET_KEY"},
        {"capitals", "AKIAQ3EGUSAMPLEKEY7Q2Z9W4"},
        {"blank", "   "},
    };
    for (const auto& [id, key] : settings) {
        Value args = {{"provider", "p"}, {"modelId", id}, {"modelName", id}, {"apiKeyEnv", key},
                      {"baseUrl", "http://127.0.0.1:9/v1"}, {"apiType", "openai-completions"},
                      {"contextWindow", 1000}, {"maxTokens", 100}, {"vision", false}, {"reasoning", false}};
        auto added = rt::block_on(commands::config::add_custom_model(ctx, args));
        ASSERT_TRUE(added) << added.error();
    }
    auto answer = rt::block_on(commands::config::get_models_config(ctx, Value::object()));
    ASSERT_TRUE(answer) << answer.error();
    std::map<std::string, bool> missing;
    for (const auto& model : (*answer)["providers"]["p"]["models"]) missing[model["id"]] = model["api_key_missing"];
    EXPECT_EQ(missing, (std::map<std::string, bool>{
                           {"literal", false}, {"set-env", false}, {"unset-env", true}, {"capitals", false},
                           {"blank", true}}));
    ::unsetenv("TARNEL_TEST_SET_KEY");
}

// A key pasted into the setting reaches the page only as the mask; the name
// of a variable stays readable. The mask sent back keeps the stored key; a new
// key or a name replaces it.
TEST(ModelsConfigCommand, MasksALiteralKeyAndKeepsItWhenTheMaskComesBack) {
    TempHome home;
    ::setenv("TARNEL_TEST_SET_KEY", "sk-live", 1);
    ::unsetenv("AKIAQ3EGUSAMPLEKEY7Q2Z9W4");
    auto ctx = testing::context_with(std::make_shared<RecordingHost>());
    const std::string mask(mavo_ai_core::config::kSecretMask);
    auto fields = [](const std::string& id, const std::string& key) {
        return Value{{"provider", "p"}, {"modelId", id}, {"modelName", id}, {"apiKeyEnv", key},
                     {"baseUrl", "http://127.0.0.1:9/v1"}, {"apiType", "openai-completions"},
                     {"contextWindow", 1000}, {"maxTokens", 100}, {"vision", false}, {"reasoning", false}};
    };
    for (const auto& [id, key] : std::map<std::string, std::string>{{"literal", "sk-abc123"},
                                                                     {"named", "TARNEL_TEST_SET_KEY"},
                                                                     {"capitals", "AKIAQ3EGUSAMPLEKEY7Q2Z9W4"},
                                                                     {"digits", "0123456789ABC"}}) {
        auto added = rt::block_on(commands::config::add_custom_model(ctx, fields(id, key)));
        ASSERT_TRUE(added) << added.error();
    }
    auto shown = [&] {
        std::map<std::string, std::string> out;
        auto answer = rt::block_on(commands::config::get_models_config(ctx, Value::object()));
        EXPECT_TRUE(answer) << answer.error();
        if (answer)
            for (const auto& model : (*answer)["providers"]["p"]["models"])
                out[model["id"]] = model["api_key_env"].get<std::string>();
        return out;
    };
    EXPECT_EQ(shown(), (std::map<std::string, std::string>{
                           {"literal", mask}, {"named", "TARNEL_TEST_SET_KEY"}, {"capitals", mask}, {"digits", mask}}));
    auto stored = [] {
        auto text = mavo_base::error::read_text_file(mavo_ai_core::config::paths::models_file());
        return text ? *text : std::string();
    };
    // Saved with the mask: the key on disk is unchanged, and not shown.
    Value update = fields("literal", mask);
    update["originalApiType"] = "openai-completions";
    update["modelName"] = "renamed";
    auto saved = rt::block_on(commands::config::update_model(ctx, update));
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_NE(stored().find("sk-abc123"), std::string::npos);
    EXPECT_EQ(stored().find(mask), std::string::npos);
    EXPECT_EQ(shown()["literal"], mask);
    // A new key replaces it; so does a variable's name.
    update["apiKeyEnv"] = "sk-new";
    ASSERT_TRUE(rt::block_on(commands::config::update_model(ctx, update)));
    EXPECT_EQ(stored().find("sk-abc123"), std::string::npos);
    EXPECT_NE(stored().find("sk-new"), std::string::npos);
    update["apiKeyEnv"] = "TARNEL_TEST_SET_KEY";
    ASSERT_TRUE(rt::block_on(commands::config::update_model(ctx, update)));
    EXPECT_EQ(shown()["literal"], "TARNEL_TEST_SET_KEY");
    ::unsetenv("TARNEL_TEST_SET_KEY");
}

// A secret inside a model's address is a secret like a literal key: the
// page gets the address with the mask in its place (a password, a user
// token with no password, the value of a query key that names a key, a
// token, a secret, a password or a signature), and the address sent back as
// shown keeps every stored secret; a new value replaces it.
TEST(ModelsConfigCommand, MasksTheSecretsOfAnAddressAndKeepsThemWhenTheMaskComesBack) {
    TempHome home;
    auto ctx = testing::context_with(std::make_shared<RecordingHost>());
    const std::string mask(mavo_ai_core::config::kSecretMask);
    auto fields = [](const std::string& id, const std::string& url) {
        return Value{{"provider", "p"}, {"modelId", id}, {"modelName", id}, {"apiKeyEnv", "KEY"},
                     {"baseUrl", url}, {"apiType", "openai-completions"},
                     {"contextWindow", 1000}, {"maxTokens", 100}, {"vision", false}, {"reasoning", false}};
    };
    const std::string m = mask;
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"pass", "http://user:s3cr%40t@127.0.0.1:9/v1", "http://user:" + m + "@127.0.0.1:9/v1"},
        {"at-in-pass", "https://u:p@ss@example.invalid/v1?x=1", "https://u:" + m + "@example.invalid/v1?x=1"},
        {"no-scheme", "u:pw@127.0.0.1:9", "u:" + m + "@127.0.0.1:9"},
        {"user-token", "http://ghp_T0KEN@127.0.0.1:9/v1", "http://" + m + "@127.0.0.1:9/v1"},
        {"token-empty-pass", "http://T0KEN:@127.0.0.1:9/v1", "http://" + m + ":@127.0.0.1:9/v1"},
        {"port-only", "http://127.0.0.1:9/v1@x", "http://127.0.0.1:9/v1@x"},
        {"query-key", "https://example.invalid/v1?key=AIza-k3y&alt=sse", "https://example.invalid/v1?key=" + m + "&alt=sse"},
        {"query-names",
         "http://127.0.0.1:9/v1?api_key=a1&token=t1&access_token=t2&sig=s1&X-Api-Key=x1&apiKey=c1&client_secret=c2"
         "&password=p1&api-version=2024-02-01&mode=fast#frag",
         "http://127.0.0.1:9/v1?api_key=" + m + "&token=" + m + "&access_token=" + m + "&sig=" + m + "&X-Api-Key=" + m +
             "&apiKey=" + m + "&client_secret=" + m + "&password=" + m + "&api-version=2024-02-01&mode=fast#frag"},
        {"query-twice", "http://127.0.0.1:9/v1?key=one&key=two&key=", "http://127.0.0.1:9/v1?key=" + m + "&key=" + m + "&key="},
        {"all-at-once", "http://user:pw@127.0.0.1:9/v1?sig=s&x=1", "http://user:" + m + "@127.0.0.1:9/v1?sig=" + m + "&x=1"},
        {"plain", "http://127.0.0.1:9/v1?stream=true", "http://127.0.0.1:9/v1?stream=true"},
        {"semicolons", "http://127.0.0.1:9/v1?a=1;api_key=k2;b=2", "http://127.0.0.1:9/v1?a=1;api_key=" + m + ";b=2"},
    };
    for (const auto& [id, url, masked] : cases) {
        auto added = rt::block_on(commands::config::add_custom_model(ctx, fields(id, url)));
        ASSERT_TRUE(added) << added.error();
    }
    auto shown = [&] { return shown_models(ctx, "base_url"); };
    auto page = shown();
    auto stored = stored_models;
    for (const auto& [id, url, masked] : cases) {
        SCOPED_TRACE(id);
        EXPECT_EQ(page[id], masked);
        // The dialog sends back what it was shown: the stored address stays.
        Value update = fields(id, page[id]);
        update["originalApiType"] = "openai-completions";
        ASSERT_TRUE(rt::block_on(commands::config::update_model(ctx, update)));
        EXPECT_NE(stored().find(mavo_base::json::write_compact(Value(url))), std::string::npos);
    }
    EXPECT_EQ(stored().find(mask), std::string::npos);
    // Another host with the masked secrets keeps them, as the masked key
    // does; a new value replaces only its own secret.
    Value update = fields("all-at-once", "http://user:" + m + "@127.0.0.2:9/v1?sig=" + m + "&x=2");
    update["originalApiType"] = "openai-completions";
    ASSERT_TRUE(rt::block_on(commands::config::update_model(ctx, update)));
    EXPECT_NE(stored().find("http://user:pw@127.0.0.2:9/v1?sig=s&x=2"), std::string::npos);
    update["baseUrl"] = "http://user:other@127.0.0.2:9/v1?sig=" + m + "&x=2";
    ASSERT_TRUE(rt::block_on(commands::config::update_model(ctx, update)));
    EXPECT_NE(stored().find("http://user:other@127.0.0.2:9/v1?sig=s&x=2"), std::string::npos);
    EXPECT_EQ(shown()["all-at-once"], "http://user:" + m + "@127.0.0.2:9/v1?sig=" + m + "&x=2");
    // A mask where the stored address has no such secret is no secret to keep.
    update["baseUrl"] = "http://127.0.0.2:9/v1?token=" + m;
    ASSERT_TRUE(rt::block_on(commands::config::update_model(ctx, update)));
    EXPECT_EQ(stored().find("127.0.0.2:9/v1?sig=s&x=2"), std::string::npos);
}

// The model of provider "p" as the page's model list holds it.
Value shown_model(const CommandContext& ctx, const std::string& id) {
    auto answer = rt::block_on(commands::config::get_models_config(ctx, Value::object()));
    if (!answer) return Value();
    for (const auto& model : (*answer)["providers"]["p"]["models"])
        if (model["id"] == id) {
            Value entry = model;
            entry["provider"] = "p";
            return entry;
        }
    return Value();
}

// What the model form sends for an entry opened as `opened`, with the
// form's values as shown and `max_tokens` changed.
Value form_save(const Value& opened, std::uint32_t max_tokens) {
    return {{"provider", "p"},
            {"modelId", opened["id"]},
            {"originalApiType", opened["api_type"]},
            {"modelName", opened["name"]},
            {"apiKeyEnv", opened["api_key_env"]},
            {"baseUrl", opened["base_url"]},
            {"apiType", opened["api_type"]},
            {"contextWindow", opened["context_window"]},
            {"maxTokens", max_tokens},
            {"vision", opened["vision"]},
            {"reasoning", opened["reasoning"]},
            {"expected", opened}};
}

// The other window of a home: a process of its own that saves model "m1"
// from its form as TARNEL_MODELS_OTHER_WINDOW says. Run by
// ModelsConfigCommand.AFormSavedFromAnOlderCopyIsRefused.
TEST(ModelsOtherWindow, SavesItsForm) {
    const char* what = std::getenv("TARNEL_MODELS_OTHER_WINDOW");
    if (!what) GTEST_SKIP() << "run by ModelsConfigCommand.AFormSavedFromAnOlderCopyIsRefused";
    auto ctx = testing::context_with(std::make_shared<RecordingHost>());
    const std::string_view w = what;
    if (w == "delete") {
        auto removed = rt::block_on(commands::config::delete_model(ctx, Value{{"provider", "p"}, {"modelId", "m1"}}));
        ASSERT_TRUE(removed) << removed.error();
        return;
    }
    const Value opened = shown_model(ctx, "m1");
    ASSERT_TRUE(opened.is_object());
    Value save = form_save(opened, opened["max_tokens"].get<std::uint32_t>());
    if (w == "rename") save["modelName"] = "Renamed by A";
    if (w == "key") save["apiKeyEnv"] = "sk-new-key";
    auto saved = rt::block_on(commands::config::update_model(ctx, save));
    ASSERT_TRUE(saved) << saved.error();
}

// Two windows on one home edit the same model: the one whose form was opened
// before the other's save is refused, and keeps nothing of the older copy;
// read again, its save lands on top. What the page never sees (a key behind
// the mask) is kept by the mask, not refused.
TEST(ModelsConfigCommand, AFormSavedFromAnOlderCopyIsRefused) {
    TempHome home;
    auto ctx = testing::context_with(std::make_shared<RecordingHost>());
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    auto other_window = [&](const char* what) {
        const pid_t pid = tarnel_testsupport::fork_helper();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::setenv("TARNEL_MODELS_OTHER_WINDOW", what, 1);
            ::execl(self.c_str(), self.c_str(), "--gtest_filter=ModelsOtherWindow.SavesItsForm",
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other window failed";
    };
    const std::string changed = commands::config::operations::model_changed_text("m1");
    for (const char* what : {"rename", "delete", "key"}) {
        SCOPED_TRACE(what);
        std::filesystem::remove(mavo_ai_core::config::paths::models_file());
        Value add = {{"provider", "p"}, {"modelId", "m1"}, {"modelName", "First"}, {"apiKeyEnv", "sk-abc123"},
                     {"baseUrl", "http://user:pw@127.0.0.1:9/v1"}, {"apiType", "openai-completions"},
                     {"contextWindow", 1000}, {"maxTokens", 100}, {"vision", false}, {"reasoning", false}};
        ASSERT_TRUE(rt::block_on(commands::config::add_custom_model(ctx, add)));
        const Value opened = shown_model(ctx, "m1");
        ASSERT_TRUE(opened.is_object());
        ASSERT_NO_FATAL_FAILURE(other_window(what));
        auto saved = rt::block_on(commands::config::update_model(ctx, form_save(opened, 999)));
        const std::string_view w = what;
        if (w == "key") {
            ASSERT_TRUE(saved) << saved.error();
            EXPECT_NE(stored_models().find("sk-new-key"), std::string::npos) << stored_models();
            EXPECT_NE(stored_models().find("999"), std::string::npos);
            continue;
        }
        ASSERT_FALSE(saved) << "an older copy's save went through";
        EXPECT_EQ(saved.error(), changed);
        if (w == "delete") {
            EXPECT_EQ(stored_models().find("\"m1\""), std::string::npos) << stored_models();
            continue;
        }
        EXPECT_NE(stored_models().find("Renamed by A"), std::string::npos);
        EXPECT_EQ(stored_models().find("999"), std::string::npos);
        const Value again = shown_model(ctx, "m1");
        auto resaved = rt::block_on(commands::config::update_model(ctx, form_save(again, 999)));
        ASSERT_TRUE(resaved) << resaved.error();
        EXPECT_NE(stored_models().find("Renamed by A"), std::string::npos);
        EXPECT_NE(stored_models().find("999"), std::string::npos);
        // The secrets stayed behind their masks all along.
        EXPECT_NE(stored_models().find("sk-abc123"), std::string::npos);
        EXPECT_NE(stored_models().find("user:pw@"), std::string::npos);
    }
}

}  // namespace config_commands_test
}  // namespace mavo_agent_lib
