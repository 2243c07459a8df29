// The model list as the page gets it: each model says whether its key setting
// gives a usable key.
#include "src/commands/config/config.hpp"
#include "src/tests/app_test_support.hpp"

#include "mavo_ai_core/config/paths.hpp"
#include "mavo_ai_core/config/settings.hpp"
#include "mavo_base/error/os_error.hpp"
#include "mavo_base/runtime/runtime.hpp"

#include <gtest/gtest.h>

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
                           {"literal", false}, {"set-env", false}, {"unset-env", false}, {"capitals", false},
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

// A password inside a model's address is a secret like a literal key: the
// page gets the address with the mask in its place, and the masked address
// sent back keeps the stored password; a new password replaces it.
TEST(ModelsConfigCommand, MasksThePasswordOfAnAddressAndKeepsItWhenTheMaskComesBack) {
    TempHome home;
    auto ctx = testing::context_with(std::make_shared<RecordingHost>());
    const std::string mask(mavo_ai_core::config::kSecretMask);
    auto fields = [](const std::string& id, const std::string& url) {
        return Value{{"provider", "p"}, {"modelId", id}, {"modelName", id}, {"apiKeyEnv", "KEY"},
                     {"baseUrl", url}, {"apiType", "openai-completions"},
                     {"contextWindow", 1000}, {"maxTokens", 100}, {"vision", false}, {"reasoning", false}};
    };
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"pass", "http://user:s3cr%40t@127.0.0.1:9/v1", "http://user:" + mask + "@127.0.0.1:9/v1"},
        {"at-in-pass", "https://u:p@ss@example.invalid/v1?x=1", "https://u:" + mask + "@example.invalid/v1?x=1"},
        {"no-scheme", "u:pw@127.0.0.1:9", "u:" + mask + "@127.0.0.1:9"},
        {"user-only", "http://user@127.0.0.1:9/v1", "http://user@127.0.0.1:9/v1"},
        {"empty-pass", "http://user:@127.0.0.1:9/v1", "http://user:@127.0.0.1:9/v1"},
        {"port-only", "http://127.0.0.1:9/v1@x", "http://127.0.0.1:9/v1@x"},
    };
    for (const auto& [id, url, masked] : cases) {
        auto added = rt::block_on(commands::config::add_custom_model(ctx, fields(id, url)));
        ASSERT_TRUE(added) << added.error();
    }
    auto shown = [&] { return shown_models(ctx, "base_url"); };
    auto page = shown();
    for (const auto& [id, url, masked] : cases) EXPECT_EQ(page[id], masked) << id;
    auto stored = stored_models;
    // The dialog sends back what it was shown: the stored address stays.
    Value update = fields("pass", page["pass"]);
    update["originalApiType"] = "openai-completions";
    ASSERT_TRUE(rt::block_on(commands::config::update_model(ctx, update)));
    EXPECT_NE(stored().find("http://user:s3cr%40t@127.0.0.1:9/v1"), std::string::npos);
    EXPECT_EQ(stored().find(mask), std::string::npos);
    // Another host with the masked password keeps the password, as the
    // masked key does; a new password replaces it.
    update["baseUrl"] = "http://user:" + mask + "@127.0.0.2:9/v1";
    ASSERT_TRUE(rt::block_on(commands::config::update_model(ctx, update)));
    EXPECT_NE(stored().find("http://user:s3cr%40t@127.0.0.2:9/v1"), std::string::npos);
    update["baseUrl"] = "http://user:other@127.0.0.2:9/v1";
    ASSERT_TRUE(rt::block_on(commands::config::update_model(ctx, update)));
    EXPECT_EQ(stored().find("s3cr%40t"), std::string::npos);
    EXPECT_EQ(shown()["pass"], "http://user:" + mask + "@127.0.0.2:9/v1");
}

}  // namespace config_commands_test
}  // namespace mavo_agent_lib
