// The model list as the page gets it: each model says whether its key setting
// gives a usable key.
#include "src/commands/config/config.hpp"
#include "src/tests/app_test_support.hpp"

#include "mavo_base/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

namespace mavo_agent_lib {
namespace config_commands_test {

namespace rt = mavo_base::runtime;
using testing::RecordingHost;
using testing::TempHome;

TEST(ModelsConfigCommand, MarksModelsWhoseKeyIsMissing) {
    TempHome home;
    ::setenv("TARNEL_TEST_SET_KEY", "sk-live", 1);
    ::unsetenv("TARNEL_TEST_UNSET_KEY");
    auto ctx = testing::context_with(std::make_shared<RecordingHost>());
    const std::map<std::string, std::string> settings = {
        {"literal", "sk-abc123"},
        {"set-env", "TARNEL_TEST_SET_KEY"},
        {"unset-env", "TARNEL_TEST_UNSET_KEY"},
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
                           {"literal", false}, {"set-env", false}, {"unset-env", true}, {"blank", true}}));
    ::unsetenv("TARNEL_TEST_SET_KEY");
}

}  // namespace config_commands_test
}  // namespace mavo_agent_lib
