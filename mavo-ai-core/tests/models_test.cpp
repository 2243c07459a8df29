#include "mavo_ai_core/config/models.hpp"

#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "mavo_ai_core/config/paths.hpp"
#include "mavo_base/runtime/executor.hpp"
#include "temp_home.hpp"
#include "tarnel_test_paths.hpp"

namespace models_test {

using namespace mavo_ai_core::config;
namespace paths = mavo_ai_core::config::paths;
namespace rt = mavo_base::runtime;

std::string golden_builtin() {
    return tarnel_test::TempHome::read(std::filesystem::path(TARNEL_SOURCE_DIR) / "mavo-ai-core" / "tests" /
                                       "golden" / "models_builtin.json");
}

std::size_t model_count(const ModelsConfig& c) {
    std::size_t n = 0;
    for (const auto& [name, p] : c.providers) n += p.models.size();
    return n;
}

const char* kOneModel = R"({"providers": {"p": {"models": [{
  "id": "m", "name": "M", "base_url": "u", "api_key_env": "K", "api_type": "openai-completions",
  "reasoning": false, "vision": false, "input": ["text"],
  "cost": {"input": 1, "output": 2}, "context_window": 10, "max_tokens": 5}]}}})";

TEST(ModelsText, BuiltinTableWritesTheGoldenText) {
    const auto builtin = ModelsConfig::builtin();
    EXPECT_EQ(builtin.providers.size(), 5u);
    EXPECT_EQ(model_count(builtin), 9u);
    EXPECT_EQ(builtin.serialize(), golden_builtin());
    auto back = ModelsConfig::deserialize(golden_builtin());
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, builtin);
}

TEST(ModelsText, PricesAreWrittenShortest) {
    const auto text = ModelsConfig::builtin().serialize();
    for (const char* s : {"\"input\": 0.14,", "\"output\": 2.13,", "\"input\": 3.0,", "\"cache_read\": 0.075,",
                          "\"cache_write\": 0.0", "\"context_window\": 131072,"}) {
        EXPECT_NE(text.find(s), std::string::npos) << s;
    }
    EXPECT_EQ(text.back(), '}');
}

TEST(ModelsText, CompactForm) {
    auto c = ModelsConfig::deserialize(kOneModel);
    ASSERT_TRUE(c.has_value()) << c.error().message;
    EXPECT_EQ(c->serialize(false),
              R"({"providers":{"p":{"user_agent":null,"models":[{"id":"m","name":"M","base_url":"u",)"
              R"("api_key_env":"K","api_type":"openai-completions","reasoning":false,"vision":false,)"
              R"("input":["text"],"cost":{"input":1.0,"output":2.0,"cache_read":0.0,"cache_write":0.0},)"
              R"("context_window":10,"max_tokens":5}]}}})");
}

TEST(ModelsText, CamelCaseKeysReadAndAreWrittenInSnakeCase) {
    auto c = ModelsConfig::deserialize(R"({"providers": {"p": {"userAgent": "UA/1", "models": [{
      "id": "m", "name": "M", "baseUrl": "u", "apiKeyEnv": "K", "apiType": "t", "reasoning": true,
      "vision": true, "input": ["text", "image", "audio"], "notes": "ignored",
      "cost": {"input": 0.5, "output": 1, "cacheRead": 0.1, "cacheWrite": 0.2},
      "contextWindow": 4294967295, "maxTokens": 0}]}}})");
    ASSERT_TRUE(c.has_value()) << c.error().message;
    const auto& m = c->providers.at("p").models.at(0);
    EXPECT_EQ(c->providers.at("p").user_agent, "UA/1");
    EXPECT_EQ(m.base_url, "u");
    EXPECT_EQ(m.context_window, 4294967295u);
    EXPECT_EQ(m.cost.cache_write, 0.2f);
    EXPECT_EQ(m.input.size(), 3u);
    const auto text = c->serialize();
    for (const char* camel : {"baseUrl", "apiKeyEnv", "apiType", "contextWindow", "maxTokens", "userAgent",
                              "cacheRead", "cacheWrite", "notes"}) {
        EXPECT_EQ(text.find(camel), std::string::npos) << camel;
    }
    EXPECT_NE(text.find("\"user_agent\": \"UA/1\""), std::string::npos);
}

TEST(ModelsText, ReadingRules) {
    struct Case {
        std::string text;
        const char* error_start;  // nullptr: reads
    };
    auto with = [](std::string from, std::string to) {
        std::string t = kOneModel;
        auto pos = t.find(from);
        EXPECT_NE(pos, std::string::npos) << from;
        return t.replace(pos, from.size(), to);
    };
    const Case cases[] = {
        {kOneModel, nullptr},
        {with("\"base_url\": \"u\"", "\"base_url\": \"u\", \"baseUrl\": \"u\""), "duplicate field `base_url`"},
        {with("\"vision\": false, ", ""), "missing field `vision`"},
        {R"({"providers": {"p": {"user_agent": null}}})", "missing field `models`"},
        {R"({"providers": {"p": {"models": []}}})", nullptr},
        {R"({})", "missing field `providers`"},
        {with("\"context_window\": 10", "\"context_window\": 4294967296"), ""},
        {with("\"context_window\": 10", "\"context_window\": -1"), ""},
        {with("\"context_window\": 10", "\"context_window\": 128000.0"), ""},
        {with("\"name\": \"M\"", "\"name\": null"), "invalid type: null"},
        {with("\"cost\": {\"input\": 1, \"output\": 2}", "\"cost\": {\"input\": 1}"), "missing field `output`"},
        {"", ""},
        {"  \n", ""},
        {std::string(kOneModel) + " x", ""},
    };
    for (const auto& c : cases) {
        auto r = ModelsConfig::deserialize(c.text);
        if (!c.error_start) {
            EXPECT_TRUE(r.has_value()) << c.text << ": " << r.error().message;
            continue;
        }
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error().message.rfind(c.error_start, 0), 0u) << r.error().message;
    }
}

TEST(ModelsText, LaterProviderOfTheSameNameWins) {
    auto c = ModelsConfig::deserialize(R"({"providers": {"p": {"models": []}, "p": {"user_agent": "x", "models": []}}})");
    ASSERT_TRUE(c.has_value()) << c.error().message;
    EXPECT_EQ(c->providers.at("p").user_agent, "x");
}

class ModelsFile : public tarnel_test::TempHome {};

TEST_F(ModelsFile, MissingFileIsCreatedFromTheBuiltinTable) {
    auto c = rt::block_on(ModelsConfig::load());
    ASSERT_TRUE(c.has_value()) << c.error().to_string();
    EXPECT_EQ(*c, ModelsConfig::builtin());
    EXPECT_EQ(read(paths::models_file()), golden_builtin());
    auto again = rt::block_on(ModelsConfig::load());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *c);
}

TEST_F(ModelsFile, UnreadableFilesFailAndStayUntouched) {
    write(paths::models_file(), "");
    auto c = rt::block_on(ModelsConfig::load());
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().kind(), mavo_ai_core::CoreError::Kind::Serialization);
    EXPECT_EQ(read(paths::models_file()), "");

    std::filesystem::remove(paths::models_file());
    std::filesystem::create_directories(paths::models_file());
    auto dir = rt::block_on(ModelsConfig::load());
    ASSERT_FALSE(dir.has_value());
    EXPECT_EQ(dir.error().to_string(), "IO error: Is a directory (os error 21)");
}

// models.json may name a key itself: private; and a file its reader refuses
// is kept before a save replaces it.
TEST_F(ModelsFile, SaveIsPrivateAndKeepsAnUnreadableFileFirst) {
    write(paths::models_file(), R"({"providers": {"p": {"models": [{"id": "cut)");
    auto c = ModelsConfig::deserialize(kOneModel);
    ASSERT_TRUE(c.has_value());
    ASSERT_TRUE(rt::block_on(c->save()).has_value());
    std::vector<std::filesystem::path> kept;
    for (const auto& e : std::filesystem::directory_iterator(agent()))
        if (e.path().filename().string().starts_with("models.json.corrupt-")) kept.push_back(e.path());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(read(kept[0]), R"({"providers": {"p": {"models": [{"id": "cut)");
    struct stat st {};
    ASSERT_EQ(::stat(paths::models_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto back = rt::block_on(ModelsConfig::load());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, *c);
}

TEST_F(ModelsFile, SaveCreatesTheAgentFolder) {
    ASSERT_FALSE(std::filesystem::exists(agent()));
    auto c = ModelsConfig::deserialize(kOneModel);
    ASSERT_TRUE(rt::block_on(c->save()).has_value());
    auto back = rt::block_on(ModelsConfig::load());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->providers.at("p").models.at(0).cost.cache_read, 0.0f);
    EXPECT_NE(read(paths::models_file()).find("\"cache_read\": 0.0,"), std::string::npos);
}

}  // namespace models_test
