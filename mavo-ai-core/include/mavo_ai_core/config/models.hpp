#pragma once

// The model registry: providers by name, each with its models, stored in
// "models.json" in the agent folder. It has no copy in memory: every user
// loads the file afresh and every change rewrites it whole. A missing file is
// created from the built-in table of five providers and nine models.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "mavo_ai_core/error.hpp"

namespace mavo_ai_core::config {

// Prices per million tokens.
struct CostConfig {
    float input = 0.0f;
    float output = 0.0f;
    float cache_read = 0.0f;
    float cache_write = 0.0f;
    friend bool operator==(const CostConfig&, const CostConfig&) = default;
};

struct ModelConfig {
    std::string id;
    std::string name;
    std::string base_url;
    std::string api_key_env;  // name of the variable holding the key, never the key
    std::string api_type;
    bool reasoning = false;
    bool vision = false;
    std::vector<std::string> input;
    CostConfig cost;
    std::uint32_t context_window = 0;
    std::uint32_t max_tokens = 0;
    friend bool operator==(const ModelConfig&, const ModelConfig&) = default;
};

struct ProviderConfig {
    std::optional<std::string> user_agent;
    std::vector<ModelConfig> models;
    friend bool operator==(const ProviderConfig&, const ProviderConfig&) = default;
};

struct ModelsConfig {
    // Written in the map's order (by name).
    std::map<std::string, ProviderConfig> providers;

    // The built-in table: deepseek, anthropic, qwen, minimax, openai.
    static ModelsConfig builtin();

    // Reads the file form; snake-case keys and their camel-case forms
    // ("baseUrl", "apiKeyEnv", "apiType", "contextWindow", "maxTokens",
    // "userAgent", "cacheRead", "cacheWrite") are accepted.
    static std::expected<ModelsConfig, JsonError> deserialize(std::string_view text);
    // Pretty (two-space indent, the file form) or compact text.
    std::string serialize(bool pretty = true) const;

    // Blocking forms; `load_blocking` writes the built-in table when no file
    // exists.
    static CoreResult<ModelsConfig> load_blocking();
    CoreResult<void> save_blocking() const;

    static boost::asio::awaitable<CoreResult<ModelsConfig>> load();
    boost::asio::awaitable<CoreResult<void>> save() const;

    // One edit of the registry as the file holds it: an error text refuses
    // it, and nothing is written.
    using Change = std::function<std::expected<void, std::string>(ModelsConfig&)>;
    // Reads the file, applies `change` and writes the result in one step that
    // no other window's edit can come between (the lock of the agent folder
    // from the read to the rename), keeping every member the record does not
    // know at every depth. A missing file stands for the built-in table; a
    // file that does not read is left as it is. Gives the registry written,
    // or the text to answer: the refusal unchanged, else the failure naming
    // the file and its cause.
    static std::expected<ModelsConfig, std::string> change_file_blocking(const Change& change);
    static boost::asio::awaitable<std::expected<ModelsConfig, std::string>> change_file(Change change);

    friend bool operator==(const ModelsConfig&, const ModelsConfig&) = default;
};

}  // namespace mavo_ai_core::config
