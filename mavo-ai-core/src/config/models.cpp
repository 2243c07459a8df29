#include "mavo_ai_core/config/models.hpp"

#include <system_error>
#include <utility>

#include "config/file_io.hpp"
#include "mavo_ai_core/config/paths.hpp"
#include "mavo_ai_core/config/unreadable.hpp"
#include "mavo_base/error/os_error.hpp"
#include "mavo_base/json/json.hpp"
#include "mavo_base/runtime/executor.hpp"

namespace mavo_base::json {

using mavo_ai_core::config::CostConfig;
using mavo_ai_core::config::ModelConfig;
using mavo_ai_core::config::ModelsConfig;
using mavo_ai_core::config::ProviderConfig;

template <>
struct Record<CostConfig> {
    static constexpr std::string_view name = "CostConfig";
    static auto fields() {
        using T = CostConfig;
        return std::tuple{
            field("input", &T::input),
            field("output", &T::output),
            field("cache_read", &T::cache_read, Read::Defaulted).alias("cacheRead"),
            field("cache_write", &T::cache_write, Read::Defaulted).alias("cacheWrite"),
        };
    }
};

template <>
struct Record<ModelConfig> {
    static constexpr std::string_view name = "ModelConfig";
    static auto fields() {
        using T = ModelConfig;
        return std::tuple{
            field("id", &T::id),
            field("name", &T::name),
            field("base_url", &T::base_url).alias("baseUrl"),
            field("api_key_env", &T::api_key_env).alias("apiKeyEnv"),
            field("api_type", &T::api_type).alias("apiType"),
            field("reasoning", &T::reasoning),
            field("vision", &T::vision),
            field("input", &T::input),
            field("cost", &T::cost),
            field("context_window", &T::context_window).alias("contextWindow"),
            field("max_tokens", &T::max_tokens).alias("maxTokens"),
        };
    }
};

template <>
struct Record<ProviderConfig> {
    static constexpr std::string_view name = "ProviderConfig";
    static auto fields() {
        using T = ProviderConfig;
        return std::tuple{
            field("user_agent", &T::user_agent).alias("userAgent"),
            field("models", &T::models),
        };
    }
};

template <>
struct Record<ModelsConfig> {
    static constexpr std::string_view name = "ModelsConfig";
    static auto fields() {
        using T = ModelsConfig;
        return std::tuple{field("providers", &T::providers)};
    }
};

}  // namespace mavo_base::json

namespace mavo_ai_core::config {

namespace json = mavo_base::json;
namespace fs = std::filesystem;

namespace {

struct ProviderDefaults {
    const char* name;
    const char* base_url;
    const char* api_key_env;
    const char* api_type;
    bool image_input;
};

struct BuiltinModel {
    const char* provider;
    const char* id;
    const char* name;
    bool reasoning;
    std::uint32_t context_window;
    std::uint32_t max_tokens;
    CostConfig cost;
};

constexpr ProviderDefaults kProviders[] = {
    {"deepseek", "https://api.deepseek.com", "DEEPSEEK_API_KEY", "deepseek", false},
    {"anthropic", "https://api.anthropic.com/v1/messages", "ANTHROPIC_API_KEY", "anthropic-messages", true},
    {"qwen", "https://dashscope.aliyuncs.com/compatible-mode/v1", "QWEN_API_KEY", "qwen", false},
    {"minimax", "https://api.minimax.chat/v1/text", "MINIMAX_API_KEY", "minimax", false},
    {"openai", "https://api.openai.com/v1", "OPENAI_API_KEY", "openai-completions", true},
};

constexpr BuiltinModel kModels[] = {
    {"deepseek", "deepseek-chat", "DeepSeek Chat", false, 128000, 8192, {0.14f, 0.28f, 0.0f, 0.0f}},
    {"deepseek", "deepseek-reasoner", "DeepSeek Reasoner", true, 128000, 8192, {0.55f, 2.13f, 0.0f, 0.0f}},
    {"anthropic", "claude-sonnet-4-20250514", "Claude Sonnet 4", true, 200000, 8192, {3.0f, 15.0f, 0.3f, 1.5f}},
    {"anthropic", "claude-haiku-4-20250514", "Claude Haiku 4", false, 200000, 8192, {0.25f, 1.25f, 0.0f, 0.0f}},
    {"qwen", "qwen3-128b", "Qwen 3 128B", true, 128000, 8192, {0.5f, 1.5f, 0.0f, 0.0f}},
    {"qwen", "qwen2.5-coder-7b-instruct", "Qwen 2.5 Coder 7B", false, 131072, 8192, {0.07f, 0.14f, 0.0f, 0.0f}},
    {"minimax", "abab6.5s-chat", "MiniMax ABAB 6.5S", false, 125000, 8192, {0.1f, 0.1f, 0.0f, 0.0f}},
    {"openai", "gpt-4o", "GPT-4o", false, 128000, 16384, {2.5f, 10.0f, 1.25f, 0.0f}},
    {"openai", "gpt-4o-mini", "GPT-4o Mini", false, 128000, 16384, {0.15f, 0.6f, 0.075f, 0.0f}},
};

void write_model(json::Writer& w, const ModelConfig& m) {
    w.begin_object();
    w.key("id"); w.string(m.id);
    w.key("name"); w.string(m.name);
    w.key("base_url"); w.string(m.base_url);
    w.key("api_key_env"); w.string(m.api_key_env);
    w.key("api_type"); w.string(m.api_type);
    w.key("reasoning"); w.boolean(m.reasoning);
    w.key("vision"); w.boolean(m.vision);
    w.key("input");
    w.begin_array();
    for (const auto& kind : m.input) {
        w.item();
        w.string(kind);
    }
    w.end_array();
    w.key("cost");
    w.begin_object();
    w.key("input"); w.f32(m.cost.input);
    w.key("output"); w.f32(m.cost.output);
    w.key("cache_read"); w.f32(m.cost.cache_read);
    w.key("cache_write"); w.f32(m.cost.cache_write);
    w.end_object();
    w.key("context_window"); w.u64(m.context_window);
    w.key("max_tokens"); w.u64(m.max_tokens);
    w.end_object();
}

}  // namespace

ModelsConfig ModelsConfig::builtin() {
    ModelsConfig config;
    for (const auto& p : kProviders) {
        ProviderConfig provider;
        for (const auto& m : kModels) {
            if (std::string_view(m.provider) != p.name) continue;
            ModelConfig model;
            model.id = m.id;
            model.name = m.name;
            model.base_url = p.base_url;
            model.api_key_env = p.api_key_env;
            model.api_type = p.api_type;
            model.reasoning = m.reasoning;
            model.vision = p.image_input;
            model.input = p.image_input ? std::vector<std::string>{"text", "image"}
                                        : std::vector<std::string>{"text"};
            model.cost = m.cost;
            model.context_window = m.context_window;
            model.max_tokens = m.max_tokens;
            provider.models.push_back(std::move(model));
        }
        config.providers.emplace(p.name, std::move(provider));
    }
    return config;
}

std::expected<ModelsConfig, JsonError> ModelsConfig::deserialize(std::string_view text) {
    return json::from_text<ModelsConfig>(text);
}

std::string ModelsConfig::serialize(bool pretty) const {
    std::string out;
    json::Writer w(out, pretty);
    w.begin_object();
    w.key("providers");
    w.begin_object();
    for (const auto& [name, provider] : providers) {
        w.key(name);
        w.begin_object();
        w.key("user_agent");
        if (provider.user_agent) w.string(*provider.user_agent);
        else w.null();
        w.key("models");
        w.begin_array();
        for (const auto& model : provider.models) {
            w.item();
            write_model(w, model);
        }
        w.end_array();
        w.end_object();
    }
    w.end_object();
    w.end_object();
    return out;
}

CoreResult<ModelsConfig> ModelsConfig::load_blocking() {
    const fs::path file = paths::models_file();
    if (!detail::anything_at(file)) {
        ModelsConfig config = builtin();
        if (auto r = config.save_blocking(); !r) return std::unexpected(r.error());
        return config;
    }
    auto text = mavo_base::error::read_text_file(file);
    if (!text) return std::unexpected(CoreError(text.error()));
    auto config = deserialize(*text);
    if (!config) return std::unexpected(CoreError(config.error()));
    return std::move(*config);
}

CoreResult<void> ModelsConfig::save_blocking() const {
    const fs::path file = paths::models_file();
    if (file.has_parent_path()) {
        if (auto r = detail::create_private_dirs(file.parent_path()); !r) return std::unexpected(CoreError(r.error()));
    }
    // A file its reader refuses is kept before it is replaced.
    if (detail::anything_at(file)) {
        auto old = mavo_base::error::read_text_file(file);
        if (!old || !deserialize(*old)) {
            if (auto kept = keep_unreadable_file(file); !kept) return std::unexpected(CoreError(kept.error()));
        }
    }
    // An entry's api_key_env may be the key itself.
    if (auto r = detail::write_private_file(file, serialize(true)); !r) {
        return std::unexpected(CoreError(r.error()));
    }
    return {};
}

boost::asio::awaitable<CoreResult<ModelsConfig>> ModelsConfig::load() {
    auto fn = [] { return load_blocking(); };
    co_return co_await detail::on_blocking_pool(fn);
}

boost::asio::awaitable<CoreResult<void>> ModelsConfig::save() const {
    auto fn = [this] { return save_blocking(); };
    co_return co_await detail::on_blocking_pool(fn);
}

}  // namespace mavo_ai_core::config
