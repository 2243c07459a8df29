#include "src/commands/config/operations.hpp"

#include <string>

#include <gtest/gtest.h>

#include "mavo_ai_core/config/paths.hpp"
#include "mavo_base/json/json.hpp"
#include "mavo_base/runtime/executor.hpp"
#include "mavo-ai-core/tests/log_capture.hpp"
#include "mavo-ai-core/tests/temp_home.hpp"

namespace config_operations_test {

using namespace mavo_ai_core::config;
using namespace mavo_agent_lib::commands::config::operations;
namespace paths = mavo_ai_core::config::paths;
namespace rt = mavo_base::runtime;
using Json = nlohmann::json;

Json model_args(std::string provider, std::string id, std::string api_type, bool vision = false) {
    return Json{{"provider", provider}, {"modelId", id},         {"modelName", id + " name"},
                {"apiKeyEnv", "KEY"},   {"baseUrl", "https://x"}, {"apiType", api_type},
                {"contextWindow", 1000}, {"maxTokens", 100},      {"vision", vision},
                {"reasoning", true}};
}

class Commands : public tarnel_test::TempHome {
protected:
    ModelsConfig models() {
        auto c = ModelsConfig::deserialize(read(paths::models_file()));
        EXPECT_TRUE(c.has_value());
        return c.value_or(ModelsConfig{});
    }
    template <class T>
    static T get(const Shared<T>& field) {
        return *rt::block_on(field->lock());
    }
    template <class T>
    static void set(const Shared<T>& field, T value) {
        *rt::block_on(field->lock()) = std::move(value);
    }
    void select(std::string provider, std::string model, std::optional<std::string> type) {
        set<std::optional<std::string>>(state.current_provider, std::move(provider));
        set<std::optional<std::string>>(state.current_model, std::move(model));
        set(state.current_api_type, std::move(type));
    }
    void load_settings() {
        Settings st;
        st.active_provider = get(state.current_provider);
        st.active_model = get(state.current_model);
        st.active_api_type = get(state.current_api_type);
        set<std::optional<Settings>>(state.settings, st);
    }
    std::optional<Settings> held() { return get(state.settings); }
    ConfigState state;
};

TEST_F(Commands, SettingsNotLoaded) {
    EXPECT_EQ(rt::block_on(get_settings(state)).error(), "Settings not loaded");
    EXPECT_EQ(rt::block_on(set_compaction_enabled(state, Json{{"enabled", false}})).error(), "Settings not loaded");
    EXPECT_FALSE(std::filesystem::exists(paths::settings_file()));
}

TEST_F(Commands, SetCompactionEnabled) {
    tarnel_test::LogCapture log;
    set<std::optional<Settings>>(state.settings, Settings::defaults());
    auto r = rt::block_on(set_compaction_enabled(state, Json{{"enabled", false}}));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, "null");
    auto got = rt::block_on(get_settings(state));
    ASSERT_TRUE(got.has_value());
    auto v = Json::parse(*got);
    EXPECT_EQ(v["compaction"]["enabled"], false);
    EXPECT_EQ(v["compaction"]["keep_recent_tokens"], 20000);
    EXPECT_NE(read(paths::settings_file()).find("\"enabled\": false,\n    \"threshold\""), std::string::npos);
    // The same value again still saves.
    std::filesystem::remove(paths::settings_file());
    ASSERT_TRUE(rt::block_on(set_compaction_enabled(state, Json{{"enabled", false}})).has_value());
    EXPECT_TRUE(std::filesystem::exists(paths::settings_file()));
    EXPECT_EQ(log.count("INFO mavo_agent_lib::commands::config: Compaction set to: false"), 2u);
}

TEST_F(Commands, SettingsShowAChannelSecretOnlyAsTheMask) {
    Settings settings = Settings::defaults();
    ChannelSettings with_secret;
    with_secret.name = "feishu";
    with_secret.app_secret = "s3cret-value";
    ChannelSettings without;
    without.name = "other";
    settings.channels = {with_secret, without};
    set<std::optional<Settings>>(state.settings, settings);
    auto got = rt::block_on(get_settings(state));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->find("s3cret-value"), std::string::npos);
    auto v = Json::parse(*got);
    EXPECT_EQ(v["channels"][0]["app_secret"], std::string(kSecretMask));
    EXPECT_TRUE(v["channels"][1]["app_secret"].is_null());
    // The held settings keep the secret.
    EXPECT_EQ(held()->channels[0].app_secret, std::optional<std::string>("s3cret-value"));
}

TEST_F(Commands, SettingsShowAChannelsEventKeyAndTokenOnlyAsTheMask) {
    Settings settings = Settings::defaults();
    ChannelSettings channel;
    channel.name = "feishu";
    channel.encrypt_key = "enc-k3y-value";
    channel.verification_token = "v3rify-token";
    ChannelSettings bare;
    bare.name = "other";
    settings.channels = {channel, bare};
    set<std::optional<Settings>>(state.settings, settings);
    auto got = rt::block_on(get_settings(state));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->find("enc-k3y-value"), std::string::npos);
    EXPECT_EQ(got->find("v3rify-token"), std::string::npos);
    auto v = Json::parse(*got);
    EXPECT_EQ(v["channels"][0]["encrypt_key"], std::string(kSecretMask));
    EXPECT_EQ(v["channels"][0]["verification_token"], std::string(kSecretMask));
    EXPECT_TRUE(v["channels"][1]["encrypt_key"].is_null());
    EXPECT_TRUE(v["channels"][1]["verification_token"].is_null());
    EXPECT_EQ(held()->channels[0].encrypt_key, std::optional<std::string>("enc-k3y-value"));
    EXPECT_EQ(held()->channels[0].verification_token, std::optional<std::string>("v3rify-token"));
}

TEST_F(Commands, SettingsShowTheProxyPasswordOnlyAsTheMask) {
    Settings settings = Settings::defaults();
    settings.proxy.enabled = true;
    settings.proxy.host = "proxy.example";
    settings.proxy.port = 3128;
    settings.proxy.username = "ann";
    settings.proxy.password = "pr0xy-pass";
    set<std::optional<Settings>>(state.settings, settings);
    auto got = rt::block_on(get_settings(state));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->find("pr0xy-pass"), std::string::npos);
    auto v = Json::parse(*got);
    EXPECT_EQ(v["proxy"]["password"], std::string(kSecretMask));
    EXPECT_EQ(v["proxy"]["username"], "ann");
    EXPECT_EQ(v["proxy"]["host"], "proxy.example");
    EXPECT_EQ(held()->proxy.password, std::optional<std::string>("pr0xy-pass"));

    // No password stored: null, as before.
    settings.proxy.password.reset();
    set<std::optional<Settings>>(state.settings, settings);
    got = rt::block_on(get_settings(state));
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(Json::parse(*got)["proxy"]["password"].is_null());
}

TEST_F(Commands, ArgumentErrorsChangeNothing) {
    set<std::optional<Settings>>(state.settings, Settings::defaults());
    auto wrong = rt::block_on(set_compaction_enabled(state, Json{{"enabled", "true"}}));
    EXPECT_EQ(wrong.error(),
              "invalid args `enabled` for command `set_compaction_enabled`: invalid type: string \"true\", "
              "expected a boolean");
    auto missing = rt::block_on(set_compaction_enabled(state, Json::object()));
    EXPECT_EQ(missing.error(),
              "invalid args `enabled` for command `set_compaction_enabled`: command set_compaction_enabled "
              "missing required key enabled");
    EXPECT_TRUE(held()->compaction.enabled);
    EXPECT_FALSE(std::filesystem::exists(paths::settings_file()));
    auto add = rt::block_on(add_custom_model(Json{{"provider", "p"}, {"modelId", 5}}));
    EXPECT_EQ(add.error().rfind("invalid args `modelId` for command `add_custom_model`", 0), 0u) << add.error();
    EXPECT_FALSE(std::filesystem::exists(paths::models_file()));
}

TEST_F(Commands, GetModelsConfigCreatesTheBuiltinTable) {
    auto r = rt::block_on(get_models_config());
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, ModelsConfig::builtin().serialize(false));
    EXPECT_TRUE(std::filesystem::exists(paths::models_file()));
}

TEST_F(Commands, GetModelsConfigLeavesOutRepeatedModels) {
    ModelsConfig c;
    auto m = [](std::string id, std::string type, std::string name) {
        ModelConfig x;
        x.id = std::move(id);
        x.api_type = std::move(type);
        x.name = std::move(name);
        return x;
    };
    c.providers["a"].models = {m("gpt-4o", "openai-completions", "first"), m("gpt-4o", "openai-completions", "second"),
                               m("gpt-4o", "anthropic-messages", "other api"), m("GPT-4o", "openai-completions", "case"),
                               m("gpt-4o", "openai-completions", "third")};
    c.providers["b"].models = {m("gpt-4o", "openai-completions", "in b")};
    c.providers["empty"];
    ASSERT_TRUE(c.save_blocking().has_value());
    tarnel_test::LogCapture log;
    std::vector<std::string> warnings;
    auto filtered = without_duplicates(c, [&](const std::string& id, const std::string& t, const std::string& p) {
        warnings.push_back(id + ":" + t + "@" + p);
    });
    EXPECT_EQ(warnings, (std::vector<std::string>{"gpt-4o:openai-completions@a", "gpt-4o:openai-completions@a"}));
    auto r = rt::block_on(get_models_config());
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, filtered.serialize(false));
    auto v = Json::parse(*r);
    ASSERT_EQ(v["providers"]["a"]["models"].size(), 3u);
    EXPECT_EQ(v["providers"]["a"]["models"][0]["name"], "first");
    EXPECT_EQ(v["providers"]["b"]["models"].size(), 1u);
    EXPECT_EQ(v["providers"]["empty"]["models"], Json::array());
    EXPECT_EQ(models().providers.at("a").models.size(), 5u);  // the file keeps its copies
    EXPECT_EQ(log.count("WARN mavo_agent_lib::commands::config: [get_models_config] Ignoring duplicate model "
                        "'gpt-4o:openai-completions' in provider 'a'"),
              2u);
    ASSERT_TRUE(rt::block_on(get_models_config()).has_value());
    EXPECT_EQ(log.count("Ignoring duplicate model"), 4u);  // warned again at every call
}

TEST_F(Commands, GetModelsConfigReportsUnreadableFiles) {
    write(paths::models_file(), "{");
    auto r = rt::block_on(get_models_config());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().rfind("Serialization error: ", 0), 0u) << r.error();
    EXPECT_EQ(read(paths::models_file()), "{");
}

TEST_F(Commands, AddCustomModel) {
    tarnel_test::LogCapture log;
    ASSERT_TRUE(rt::block_on(add_custom_model(model_args("mine", "m1", "openai-completions"))).has_value());
    auto c = models();
    ASSERT_EQ(c.providers.count("mine"), 1u);
    const auto& p = c.providers.at("mine");
    EXPECT_FALSE(p.user_agent);
    ASSERT_EQ(p.models.size(), 1u);
    EXPECT_EQ(p.models[0].input, std::vector<std::string>{"text"});
    EXPECT_EQ(p.models[0].cost, CostConfig{});
    EXPECT_EQ(c.providers.size(), 6u);  // the built-in table was created first
    EXPECT_EQ(log.count("INFO mavo_agent_lib::commands::config: Model updated: m1"), 1u);

    ASSERT_TRUE(rt::block_on(add_custom_model(model_args("mine", "m1", "anthropic-messages", true))).has_value());
    EXPECT_EQ(models().providers.at("mine").models.at(1).input, (std::vector<std::string>{"text", "image"}));

    const std::string before = read(paths::models_file());
    auto dup = rt::block_on(add_custom_model(model_args("mine", "m1", "openai-completions")));
    EXPECT_EQ(dup.error(), "Model m1 with api_type openai-completions already exists in provider mine");
    EXPECT_EQ(read(paths::models_file()), before);
}

TEST_F(Commands, UpdateModel) {
    ASSERT_TRUE(rt::block_on(add_custom_model(model_args("p", "m", "t1"))).has_value());
    ASSERT_TRUE(rt::block_on(add_custom_model(model_args("p", "m", "t2"))).has_value());
    ASSERT_TRUE(rt::block_on(add_custom_model(model_args("p", "other", "t1"))).has_value());
    auto c = models();
    c.providers.at("p").models.at(1).cost.input = 7.0f;
    ASSERT_TRUE(c.save_blocking().has_value());

    auto args = model_args("p", "m", "t3", true);
    args["originalApiType"] = "t2";
    args["modelName"] = "renamed";
    ASSERT_TRUE(rt::block_on(update_model(state, args)).has_value());
    const auto edited = models();
    const auto& ms = edited.providers.at("p").models;
    ASSERT_EQ(ms.size(), 3u);
    EXPECT_EQ(ms[1].name, "renamed");
    EXPECT_EQ(ms[1].api_type, "t3");
    EXPECT_EQ(ms[1].cost.input, 7.0f);  // cost and place are kept
    EXPECT_EQ(ms[1].input, (std::vector<std::string>{"text", "image"}));
    EXPECT_EQ(ms[0].api_type, "t1");

    // Without originalApiType the first entry with the id is edited.
    auto first = model_args("p", "m", "t1");
    first["modelName"] = "first edited";
    ASSERT_TRUE(rt::block_on(update_model(state, first)).has_value());
    EXPECT_EQ(models().providers.at("p").models[0].name, "first edited");

    const std::string before = read(paths::models_file());
    auto conflict = rt::block_on(update_model(state, model_args("p", "m", "t3")));  // moves t1 onto t3
    EXPECT_EQ(conflict.error(), "Model m with api_type t3 already exists in provider p");
    EXPECT_EQ(read(paths::models_file()), before);

    auto none = model_args("p", "zz", "t1");
    EXPECT_EQ(rt::block_on(update_model(state, none)).error(), "Model zz not found in provider p");
    none["originalApiType"] = "t9";
    EXPECT_EQ(rt::block_on(update_model(state, none)).error(), "Model zz with api_type t9 not found in provider p");
    EXPECT_EQ(rt::block_on(update_model(state, model_args("nope", "m", "t1"))).error(), "Provider nope not found");
}

TEST_F(Commands, UpdateOfTheSelectedModelKeepsTheSelectionInStep) {
    ASSERT_TRUE(rt::block_on(add_custom_model(model_args("p", "m", "t1"))).has_value());
    select("p", "m", "t1");
    load_settings();
    auto args = model_args("p", "m", "t2");
    args["originalApiType"] = "t1";
    ASSERT_TRUE(rt::block_on(update_model(state, args)).has_value());
    EXPECT_EQ(get(state.current_api_type), "t2");
    EXPECT_EQ(get(state.current_provider), "p");
    EXPECT_EQ(held()->active_api_type, "t2");
    EXPECT_EQ(held()->active_model, "m");
    auto file = Settings::deserialize(read(paths::settings_file()));
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->active_api_type, "t2");
    EXPECT_EQ(file->active_provider, "p");

    // Editing another model leaves the settings file alone.
    std::filesystem::remove(paths::settings_file());
    ASSERT_TRUE(rt::block_on(add_custom_model(model_args("p", "n", "t1"))).has_value());
    ASSERT_TRUE(rt::block_on(update_model(state, model_args("p", "n", "t1"))).has_value());
    EXPECT_FALSE(std::filesystem::exists(paths::settings_file()));
}

TEST_F(Commands, SelectedModelWithoutLoadedSettings) {
    ASSERT_TRUE(rt::block_on(add_custom_model(model_args("p", "m", "t1"))).has_value());
    select("p", "m", "t1");
    ASSERT_TRUE(rt::block_on(update_model(state, model_args("p", "m", "t2"))).has_value());
    EXPECT_EQ(get(state.current_api_type), "t2");
    EXPECT_FALSE(std::filesystem::exists(paths::settings_file()));
    ASSERT_TRUE(rt::block_on(delete_model(state, Json{{"provider", "p"}, {"modelId", "m"}})).has_value());
    EXPECT_FALSE(get(state.current_model));
    EXPECT_FALSE(std::filesystem::exists(paths::settings_file()));
}

TEST_F(Commands, DeleteModel) {
    tarnel_test::LogCapture log;
    ASSERT_TRUE(rt::block_on(add_custom_model(model_args("p", "m", "t1"))).has_value());
    ASSERT_TRUE(rt::block_on(add_custom_model(model_args("p", "m", "t2"))).has_value());
    ASSERT_TRUE(rt::block_on(add_custom_model(model_args("p", "keep", "t1"))).has_value());

    ASSERT_TRUE(rt::block_on(delete_model(state, Json{{"provider", "p"}, {"modelId", "absent"}})).has_value());
    EXPECT_EQ(models().providers.at("p").models.size(), 3u);

    ASSERT_TRUE(rt::block_on(delete_model(state, Json{{"provider", "p"}, {"modelId", "m"}, {"apiType", nullptr}}))
                    .has_value());
    const auto left = models().providers.at("p").models;
    ASSERT_EQ(left.size(), 1u);  // without apiType every entry with the id goes
    EXPECT_EQ(left[0].id, "keep");

    ASSERT_TRUE(rt::block_on(delete_model(state, Json{{"provider", "p"}, {"modelId", "keep"}, {"apiType", "t1"}}))
                    .has_value());
    EXPECT_EQ(models().providers.count("p"), 0u);  // the last model takes its provider along
    EXPECT_EQ(log.count("INFO mavo_agent_lib::commands::config: Model deleted: keep from provider p"), 1u);
    EXPECT_EQ(rt::block_on(delete_model(state, Json{{"provider", "p"}, {"modelId", "x"}})).error(),
              "Provider p not found");
}

TEST_F(Commands, DeleteOfTheSelectedModelClearsTheSelection) {
    ASSERT_TRUE(rt::block_on(add_custom_model(model_args("p", "m", "t1"))).has_value());
    ASSERT_TRUE(rt::block_on(add_custom_model(model_args("p", "m", "t2"))).has_value());
    select("p", "m", std::nullopt);
    load_settings();
    // With apiType given while no current API type is set nothing is cleared.
    ASSERT_TRUE(rt::block_on(delete_model(state, Json{{"provider", "p"}, {"modelId", "m"}, {"apiType", "t1"}}))
                    .has_value());
    EXPECT_EQ(get(state.current_model), "m");
    EXPECT_FALSE(std::filesystem::exists(paths::settings_file()));

    ASSERT_TRUE(rt::block_on(delete_model(state, Json{{"provider", "p"}, {"modelId", "m"}})).has_value());
    EXPECT_FALSE(get(state.current_provider));
    EXPECT_FALSE(get(state.current_model));
    EXPECT_FALSE(get(state.current_api_type));
    EXPECT_FALSE(held()->active_provider);
    auto file = Settings::deserialize(read(paths::settings_file()));
    ASSERT_TRUE(file.has_value());
    EXPECT_FALSE(file->active_model);
}

TEST_F(Commands, FailedSettingsSaveIsReported) {
    tarnel_test::LogCapture log;
    ASSERT_TRUE(rt::block_on(add_custom_model(model_args("p", "m", "t1"))).has_value());
    select("p", "m", "t1");
    load_settings();
    std::filesystem::create_directories(paths::settings_file());  // a folder where the file belongs
    auto r = rt::block_on(delete_model(state, Json{{"provider", "p"}, {"modelId", "m"}}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().rfind("Failed to save settings: IO error: ", 0), 0u) << r.error();
    EXPECT_EQ(log.count("ERROR mavo_agent_lib::commands::config: " + r.error()), 1u);
    EXPECT_EQ(models().providers.count("p"), 0u);  // the registry change stays
    EXPECT_FALSE(get(state.current_model));
}

TEST_F(Commands, OverlappingEditsKeepEveryChange) {
    std::vector<rt::JoinHandle<CommandResult>> calls;
    for (int i = 0; i < 12; ++i) {
        calls.push_back(rt::spawn_with_handle(add_custom_model(model_args("p", "m" + std::to_string(i), "t"))));
    }
    for (auto& c : calls) ASSERT_TRUE(c.wait().has_value());
    EXPECT_EQ(models().providers.at("p").models.size(), 12u);
}

}  // namespace config_operations_test
