/*
 * Checks how tools, API keys and model records are made from plain names and settings. The tool
 * tests go from a mode to its list of names, then from names to built tools, and compare the names
 * those tools report. The key tests resolve a setting against environment variables; these belong
 * to the whole process, so each test clears what it depends on first and cleans up at its end. The
 * model tests turn a config entry and an already resolved key into the record a provider is called
 * with, and pick one entry out of a registry.
 */
#include "src/commands/mod.hpp"
#include "mavo_ai_core/config/settings.hpp"
#include "mavo_ai_llm/providers/own_key.hpp"
#include "mavo_base/text/utf8.hpp"
#include "src/support/api_key.hpp"
#include "src/tests/app_test_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace mavo_agent_lib::commands {
namespace tool_sets_test {

// Keeps order and repeats, so one comparison with a list checks which tools were built, in what
// order and how often.
std::vector<std::string> names(const std::vector<mavo_ai_agent::AgentToolPtr>& tools) {
    std::vector<std::string> out;
    for (const auto& t : tools) out.push_back(t->name());
    return out;
}

using Names = std::vector<std::string>;

TEST(ToolSets, ModeNameLists) {
    const Names plan{"read", "grep", "glob", "browser", "wiki", "code_analyzer"};
    const Names build{"read", "write", "edit", "shell", "grep", "glob", "browser", "wiki", "editor", "code_analyzer"};
    EXPECT_EQ(tool_names_for_mode("plan"), plan);
    // Only the exact lowercase word narrows the list: "Plan", "PLAN", the empty string and an
    // unknown mode all get the build list, with its writing and shell tools, instead of an error.
    for (std::string mode : {"build", "Plan", "PLAN", "", "other"}) EXPECT_EQ(tool_names_for_mode(mode), build) << mode;
    // The defaults are the first six names of the build list, in the same order.
    EXPECT_EQ(default_tools(), (Names{"read", "write", "edit", "shell", "grep", "glob"}));
}

TEST(ToolSets, BuiltToolsKeepTheModeOrder) {
    // Made before any tool is built, so that lines logged during the building are caught.
    testing::CapturedLog log;
    platform::AppHandle app;
    // Every tool of both modes is built, in the mode's order.
    EXPECT_EQ(names(tools_for_mode("build", "/tmp", app)),
              (Names{"read", "write", "edit", "shell", "grep", "glob", "browser", "wiki", "editor", "code_analyzer"}));
    EXPECT_EQ(names(tools_for_mode("plan", "/tmp", app)), (Names{"read", "grep", "glob", "browser", "wiki", "code_analyzer"}));
    EXPECT_FALSE(log.contains("not available in this build yet"));
}

TEST(ToolSets, NamesAreMatchedExactlyAndRepeatsAreKept) {
    testing::CapturedLog log;
    platform::AppHandle app;
    // Five names go in and three tools come out: "Read" and "nope" match nothing and are dropped
    // with a log line each, while the second "read" is built again and not folded into the first.
    // The rest of the list still gets its tools.
    EXPECT_EQ(names(tools_from_names("build", {"Read", "read", "edit", "read", "nope"}, "/tmp", app)),
              (Names{"read", "edit", "read"}));
    EXPECT_EQ(log.count("Unknown tool name: Read"), 1u);
    EXPECT_EQ(log.count("Unknown tool name: nope"), 1u);
    // An empty list means no tools; it does not fall back to the mode's own list.
    EXPECT_TRUE(tools_from_names("build", {}, "/tmp", app).empty());
}

TEST(ToolSets, BashIsTheShellTool) {
    platform::AppHandle app;
    // "bash" is a second name for the same tool, which reports itself as "shell". Asking for both
    // gives two tools, since repeats are not merged across the two names either.
    EXPECT_EQ(names(tools_from_names("build", {"bash", "shell"}, "/tmp", app)), (Names{"shell", "shell"}));
}

TEST(ToolSets, ToolsGoThroughTheAdapter) {
    platform::AppHandle app;
    auto tools = tools_from_names("build", {"editor"}, "/tmp", app);
    ASSERT_EQ(tools.size(), 1u);
    EXPECT_EQ(tools[0]->debug_string(), "ToolAdapter { tool: \"editor\" }");
    // The schema read through the adapter is the tool's own, with its required argument intact.
    EXPECT_EQ(tools[0]->parameters()["required"], Value::array({"action"}));
}

// A setting shaped like a variable's name (letters, digits and underscores in
// any case, a letter first, an underscore inside) names a variable, set or
// not: an unset one gives no key (its name is never the key); anything else
// that is not blank is the key itself, whatever its shape (a key of capitals
// and digits holds no underscore).
TEST(ApiKeyFromEnv, TheNamedVariablesValueElseTheSettingItself) {
    ::setenv("TARNEL_TEST_KEY_VAR", "sk-from-env", 1);
    ::setenv("TARNEL_TEST_EMPTY_VAR", "", 1);
    ::unsetenv("TARNEL_TEST_UNSET_VAR");
    ::unsetenv("AKIAQ3EGUSAMPLEKEY7Q2Z9W4");
    ::setenv("tarnel_test_lower_var", "sk-from-lower", 1);
    ::unsetenv("relay_api_key");
    ::unsetenv("Relay_Api_Key");
    ::unsetenv("AIzaSyD_q3Egu7Sample9Key");
    // `key` is the key expected after resolving, empty when there is none; `names_variable` is
    // judged from the setting's shape alone.
    struct Case {
        std::string setting, key;
        bool names_variable;
    };
    // Blanks around a setting are trimmed before its shape is judged, so the padded name finds the
    // same value as the bare one. Near misses are taken as keys: "sk_live-key" has a hyphen,
    // "9ABC_DEF" starts with a digit and "_ABC_DEF" with an underscore.
    const std::vector<Case> cases = {
        {"TARNEL_TEST_KEY_VAR", "sk-from-env", true},
        {"  TARNEL_TEST_KEY_VAR \t", "sk-from-env", true},
        {"TARNEL_TEST_EMPTY_VAR", "", true},
        {" TARNEL_TEST_UNSET_VAR ", "", true},
        {"tarnel_test_lower_var", "sk-from-lower", true},
        // Unset names in lower or mixed case are names all the same: never
        // sent as if they were the key.
        {"relay_api_key", "", true},
        {"Relay_Api_Key", "", true},
        {"AIzaSyD_q3Egu7Sample9Key", "", true},
        {"AKIAQ3EGUSAMPLEKEY7Q2Z9W4", "AKIAQ3EGUSAMPLEKEY7Q2Z9W4", false},
        {"sk-literal-key", "sk-literal-key", false},
        {"sk_live-key", "sk_live-key", false},
        {"9ABC_DEF", "9ABC_DEF", false},
        {"_ABC_DEF", "_ABC_DEF", false},
        {"   ", "", false},
        {"", "", false},
    };
    for (const auto& c : cases) {
        const ApiKeySetting resolved = resolve_api_key(c.setting);
        EXPECT_EQ(resolved.key, c.key) << c.setting;
        EXPECT_EQ(api_key_names_variable(c.setting), c.names_variable) << c.setting;
        // Missing means that no key came out, whatever the reason: a variable set to nothing, an
        // unset one and a blank setting all count alike.
        EXPECT_EQ(resolved.missing, c.key.empty()) << c.setting;
        // A key is shown only as the mask; a name as itself.
        if (c.names_variable) EXPECT_EQ(resolved.shown, std::string(mavo_base::text::trim(c.setting))) << c.setting;
        else if (!c.key.empty()) EXPECT_EQ(resolved.shown, mavo_ai_core::config::kSecretMask) << c.setting;
    }
    ::unsetenv("TARNEL_TEST_KEY_VAR");
    ::unsetenv("TARNEL_TEST_EMPTY_VAR");
    ::unsetenv("tarnel_test_lower_var");
}

// A model's key: its own setting's, and its provider's own variable only for
// a model at that provider's own address. The same answer gives the key sent,
// the mark and the failure's note.
TEST(ApiKeyFromEnv, AProvidersVariableCountsAtItsOwnAddressOnly) {
    // Cleared for the test, since a key set on the developer's machine would otherwise decide some
    // rows. Qwen has two variables, QWEN_API_KEY and DASHSCOPE_API_KEY.
    const char* const provider_vars[] = {"DEEPSEEK_API_KEY", "ANTHROPIC_API_KEY", "QWEN_API_KEY",
                                         "DASHSCOPE_API_KEY", "MINIMAX_API_KEY", "OPENAI_API_KEY"};
    std::vector<std::pair<std::string, std::string>> saved;
    for (const char* v : provider_vars) {
        // The value is copied into a string before unsetenv, which may invalidate the pointer
        // getenv returned. A variable that was not set is not saved, so it stays unset afterwards.
        if (const char* value = std::getenv(v)) saved.emplace_back(v, value);
        ::unsetenv(v);
    }
    ::unsetenv("RESELLER_API_KEY");
    // An address that is no provider's own, so here only the variable named by the setting may
    // give a key.
    const std::string reseller = "http://127.0.0.1:9/v1";
    // `env` is set for its own row only. `note` is compared only when the key is missing, so rows
    // that find a key leave it empty.
    struct Case {
        std::string name, api_type, base_url, setting;
        std::vector<std::pair<std::string, std::string>> env;
        std::string key, note;
    };
    // At a provider's own address the named variable comes first: with both Qwen variables set the
    // answer is "sk-qwen", and "sk-dash" is used only when QWEN_API_KEY is unset. The address must
    // match exactly; one added slash makes it somewhere else, and the note then no longer offers
    // DASHSCOPE_API_KEY.
    const std::vector<Case> cases = {
        {"qwen built-in, DASHSCOPE only", "qwen", std::string(mavo_ai_llm::kQwenBaseUrl), "QWEN_API_KEY",
         {{"DASHSCOPE_API_KEY", "sk-dash"}}, "sk-dash", ""},
        {"qwen built-in, both", "qwen", std::string(mavo_ai_llm::kQwenBaseUrl), "QWEN_API_KEY",
         {{"DASHSCOPE_API_KEY", "sk-dash"}, {"QWEN_API_KEY", "sk-qwen"}}, "sk-qwen", ""},
        {"qwen built-in, none", "qwen", std::string(mavo_ai_llm::kQwenBaseUrl), "QWEN_API_KEY", {}, "",
         "API key not found. Set QWEN_API_KEY or DASHSCOPE_API_KEY env var"},
        {"anthropic built-in, misspelt setting", "anthropic-messages", std::string(mavo_ai_llm::kAnthropicBaseUrl),
         "ANTHROPIC_APIKEY", {{"ANTHROPIC_API_KEY", "sk-ant"}}, "sk-ant", ""},
        {"qwen elsewhere, DASHSCOPE only", "qwen", reseller, "QWEN_API_KEY", {{"DASHSCOPE_API_KEY", "sk-dash"}}, "",
         "API key not found. Set QWEN_API_KEY env var"},
        {"qwen base URL edited", "qwen", std::string(mavo_ai_llm::kQwenBaseUrl) + "/", "QWEN_API_KEY",
         {{"DASHSCOPE_API_KEY", "sk-dash"}}, "", "API key not found. Set QWEN_API_KEY env var"},
        {"anthropic elsewhere", "anthropic-messages", reseller, "RESELLER_API_KEY", {{"ANTHROPIC_API_KEY", "sk-ant"}},
         "", "API key not found. Set RESELLER_API_KEY env var"},
        {"deepseek elsewhere", "deepseek", reseller, "RESELLER_API_KEY", {{"DEEPSEEK_API_KEY", "sk-ds"}}, "",
         "API key not found. Set RESELLER_API_KEY env var"},
        {"minimax elsewhere", "minimax", reseller, "RESELLER_API_KEY", {{"MINIMAX_API_KEY", "sk-mm"}}, "",
         "API key not found. Set RESELLER_API_KEY env var"},
        {"openai elsewhere", "openai-completions", reseller, "RESELLER_API_KEY", {{"OPENAI_API_KEY", "sk-oa"}}, "",
         "API key not found. Set RESELLER_API_KEY env var"},
        {"elsewhere, blank setting", "deepseek", reseller, "  ", {{"DEEPSEEK_API_KEY", "sk-ds"}}, "",
         "API key not found in model config or options"},
        {"elsewhere, own variable set", "anthropic-messages", reseller, "RESELLER_API_KEY",
         {{"ANTHROPIC_API_KEY", "sk-ant"}, {"RESELLER_API_KEY", "sk-reseller"}}, "sk-reseller", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& [name, value] : c.env) ::setenv(name.c_str(), value.c_str(), 1);
        mavo_ai_core::config::ModelConfig entry;
        entry.api_type = c.api_type;
        entry.base_url = c.base_url;
        entry.api_key_env = c.setting;
        const ApiKeySetting resolved = model_key(entry);
        // EXPECT and not ASSERT in this loop: a failed row must still reach the unsetenv below and
        // the restoring after the loop.
        EXPECT_EQ(resolved.key, c.key);
        EXPECT_EQ(resolved.missing, c.key.empty());
        if (resolved.missing) EXPECT_EQ(missing_key_text(resolved), c.note);
        // Without this a key from one row would still be set in the next, where it could hide a
        // missing one.
        for (const auto& [name, value] : c.env) ::unsetenv(name.c_str());
    }
    for (const auto& [name, value] : saved) ::setenv(name.c_str(), value.c_str(), 1);
}

TEST(ModelFromConfig, ApiTypeMapping) {
    using mavo_ai_llm::Api;
    // The text is matched exactly: "DeepSeek" is not "deepseek" and, like the empty string and
    // unknown words, falls back to OpenAiCompletions.
    const std::vector<std::pair<std::string, Api>> table = {
        {"anthropic-messages", Api::AnthropicMessages}, {"anthropic-compat-messages", Api::AnthropicCompatMessages},
        {"deepseek", Api::DeepSeekChat},                {"qwen", Api::Qwen3Chat},
        {"minimax", Api::MiniMaxChat},                  {"openai-completions", Api::OpenAiCompletions},
        {"DeepSeek", Api::OpenAiCompletions},           {"", Api::OpenAiCompletions},
        {"something-else", Api::OpenAiCompletions},
    };
    for (const auto& [text, api] : table) EXPECT_EQ(api_from_text(text), api) << text;
}

TEST(ModelFromConfig, PricesPerTokenAndBearerHeader) {
    mavo_ai_core::config::ModelConfig e;
    e.id = "m1";
    e.name = "Model One";
    e.base_url = "http://127.0.0.1:9/v1";
    e.api_type = "deepseek";
    e.reasoning = true;
    e.vision = true;
    e.input = {"text", "image"};
    // The prices are given as floats and compared as doubles below. 3, 15 and 0.5 are exact in
    // binary, so widening changes nothing; a price such as 0.1f would fail EXPECT_DOUBLE_EQ
    // against 0.1.
    e.cost.input = 3.0f;
    e.cost.output = 15.0f;
    e.cost.cache_read = 0.5f;
    e.cost.cache_write = 0.0f;
    e.context_window = 64000;
    e.max_tokens = 8192;
    auto m = model_from_config(e, "prov", "k1");
    EXPECT_EQ(m.id, "m1");
    EXPECT_EQ(m.name, "Model One");
    EXPECT_EQ(m.provider, "prov");
    EXPECT_EQ(m.api, mavo_ai_llm::Api::DeepSeekChat);
    EXPECT_DOUBLE_EQ(m.cost.input, 3.0);  // per million tokens, as the providers expect
    EXPECT_DOUBLE_EQ(m.cost.output, 15.0);
    EXPECT_DOUBLE_EQ(m.cost.cache_read, 0.5);
    // The total is not a sum of the prices: it stays 0 although input, output and cache reads have
    // theirs.
    EXPECT_DOUBLE_EQ(m.cost.total, 0.0);
    EXPECT_EQ(m.context_window, 64000u);
    EXPECT_EQ(m.max_tokens, 8192u);
    EXPECT_EQ(m.input, (Names{"text", "image"}));
    // The whole map is compared, so an extra header would fail too. The key comes from the
    // argument; the entry's own key setting is left unset here.
    EXPECT_EQ(m.headers, (mavo_ai_llm::HeaderMap{{"Authorization", "Bearer k1"}}));
    // Without a key there is no Authorization header to send.
    EXPECT_EQ(model_from_config(e, "prov", "").headers, mavo_ai_llm::HeaderMap{});
}

TEST(ModelFromConfig, FindsTheSelectedEntry) {
    mavo_ai_core::config::ModelsConfig reg;
    // The name plays no part in the lookups below; it only tells which entry was returned, as two
    // of them share the id "a".
    auto entry = [](std::string id, std::string api, std::string name) {
        mavo_ai_core::config::ModelConfig m;
        m.id = std::move(id);
        m.api_type = std::move(api);
        m.name = std::move(name);
        return m;
    };
    reg.providers["p"].models = {entry("a", "openai-completions", "first"), entry("a", "deepseek", "second"),
                                 entry("b", "qwen", "third")};
    // With no API type given, the first entry with the id wins, in list order.
    EXPECT_EQ(find_model(reg, "p", "a", std::nullopt)->name, "first");
    EXPECT_EQ(find_model(reg, "p", "a", std::string("deepseek"))->name, "second");
    // "b" exists, but as "qwen": a given type must match as well, and there is no falling back to
    // the id alone.
    EXPECT_EQ(find_model(reg, "p", "b", std::string("deepseek")), nullptr);
    // Provider names are case-sensitive, and an unknown provider gives null just as an unknown id
    // does.
    EXPECT_EQ(find_model(reg, "P", "a", std::nullopt), nullptr);
    EXPECT_EQ(find_model(reg, "p", "c", std::nullopt), nullptr);
}

}  // namespace tool_sets_test
}  // namespace mavo_agent_lib::commands
