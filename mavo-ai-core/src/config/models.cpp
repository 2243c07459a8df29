/*
 * Reads, writes and edits the model registry file, in which models are grouped by provider. The
 * Record specializations drive reading, while serialize writes the JSON by hand, so a key changed
 * on one side must be changed on the other. Saves and edits run as a callback inside
 * update_user_file: the callback gets the file as it stands, and models_text_over merges the
 * members the registry does not know back into the new text. The blocking methods do the work;
 * load, save and change_file run them on the blocking pool.
 */
#include "mavo_ai_core/config/models.hpp"

#include <system_error>
#include <utility>

#include "config/file_io.hpp"
#include "mavo_ai_core/config/paths.hpp"
#include "mavo_ai_core/config/unreadable.hpp"
#include "mavo_ai_llm/providers/own_key.hpp"
#include "mavo_base/error/os_error.hpp"
#include "mavo_base/fs/user_file.hpp"
#include "mavo_base/json/merge.hpp"
#include "mavo_base/json/json.hpp"
#include "mavo_base/runtime/executor.hpp"

namespace mavo_base::json {

using mavo_ai_core::config::CostConfig;
using mavo_ai_core::config::ModelConfig;
using mavo_ai_core::config::ModelsConfig;
using mavo_ai_core::config::ProviderConfig;

// The aliases let a file use camel-case keys, but write_model writes the snake-case ones. An alias
// added here also belongs in the list that known_spellings drops, or a saved file could hold both
// spellings of one key.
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

// A new field needs three more places: write_model to save it, known_spellings if it has an alias,
// and builtin for its value in the built-in models.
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

// The provider's name is not a field: it is the member key under "providers" and becomes the key
// in ModelsConfig::providers.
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

// What the built-in models of one provider have in common; builtin copies it into each of them.
struct ProviderDefaults {
    const char* name;
    // Filled from the data() of a constant, which drops the length, so the constant behind it must
    // end in a null character.
    const char* base_url;
    const char* api_key_env;
    const char* api_type;
    // Sets both ModelConfig::vision and the "image" entry of ModelConfig::input, so the two agree
    // in the built-in models.
    bool image_input;
};

// One row of the built-in model table. It holds what differs between models; address, key variable
// and API type come from the provider's row.
struct BuiltinModel {
    // Must equal the name of a kProviders row. A row that matches none is left out of the registry
    // without an error.
    const char* provider;
    const char* id;
    const char* name;
    bool reasoning;
    std::uint32_t context_window;
    std::uint32_t max_tokens;
    CostConfig cost;
};

// The built-in models point at each provider's own service, the only
// address its key variable is ever read for.
constexpr ProviderDefaults kProviders[] = {
    {"deepseek", mavo_ai_llm::kDeepSeekBaseUrl.data(), "DEEPSEEK_API_KEY", "deepseek", false},
    {"anthropic", mavo_ai_llm::kAnthropicBaseUrl.data(), "ANTHROPIC_API_KEY", "anthropic-messages", true},
    {"qwen", mavo_ai_llm::kQwenBaseUrl.data(), "QWEN_API_KEY", "qwen", false},
    {"minimax", mavo_ai_llm::kMiniMaxBaseUrl.data(), "MINIMAX_API_KEY", "minimax", false},
    {"openai", mavo_ai_llm::kOpenAiBaseUrl.data(), "OPENAI_API_KEY", "openai-completions", true},
};

// Rows of one provider keep their order here in that provider's model list.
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

// Writes one model in a fixed key order, with snake-case keys whatever spelling the file used
// before. The prices go through the writer's f32 call, as they are 32-bit floats and a widened
// double could show extra digits.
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

// Joins the two tables by provider name. For "openai" this gives one provider with gpt-4o and
// gpt-4o-mini, both with the OpenAI address, vision set and the inputs "text" and "image"; for
// "deepseek" the two models have vision off and "text" alone.
ModelsConfig ModelsConfig::builtin() {
    ModelsConfig config;
    for (const auto& p : kProviders) {
        ProviderConfig provider;
        for (const auto& m : kModels) {
            // One side is made a string_view so that the texts are compared; two plain char
            // pointers would compare by address.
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

// Writes just what the registry knows. Members that a file holds beyond that are put back by
// models_text_over, so text meant to replace an existing file should go through there.
std::string ModelsConfig::serialize(bool pretty) const {
    std::string out;
    json::Writer w(out, pretty);
    w.begin_object();
    w.key("providers");
    w.begin_object();
    for (const auto& [name, provider] : providers) {
        w.key(name);
        w.begin_object();
        // An unset user agent is written as null rather than left out, so the key is there for a
        // user to fill in.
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

namespace {

// Models are told apart by id and API type, the key of the registry's
// entries, when a save keeps what a newer version wrote into them.
std::optional<std::string> model_identity(const json::Value& element) {
    // A member that is missing or not a string counts as absent, since the element comes from a
    // file that may hold anything.
    auto text = [&](const char* key) -> std::optional<std::string> {
        if (auto it = element.find(key); it != element.end() && it->is_string()) return it->get<std::string>();
        return std::nullopt;
    };
    auto id = text("id");
    // Without an id there is nothing to match by, so the element gets no identity.
    if (!id) return std::nullopt;
    // The newline keeps the two parts apart: gpt-4o with openai-completions gives "gpt-4o", a
    // newline, "openai-completions". With no type in either spelling, the second part is empty.
    return *id + '\n' + text("api_type").value_or(text("apiType").value_or(""));
}

// The file as read, its camel-case spellings dropped: they are written under
// their snake-case keys, and kept as unknown members beside them they would
// make the file read as a key given twice.
json::Value known_spellings(json::Value doc) {
    // Leaves a value that is not an object alone, so callers can pass whatever the file has in
    // that place.
    auto drop = [](json::Value& object, std::initializer_list<const char*> keys) {
        if (!object.is_object()) return;
        for (const char* k : keys) object.erase(k);
    };
    auto providers = doc.find("providers");
    if (providers == doc.end() || !providers->is_object()) return doc;
    for (auto& provider : *providers) {
        drop(provider, {"userAgent"});
        // A provider that is not an object gets its own end() here, so the next line skips it
        // together with one that has no "models".
        auto models = provider.is_object() ? provider.find("models") : provider.end();
        if (models == provider.end() || !models->is_array()) continue;
        for (auto& model : *models) {
            drop(model, {"baseUrl", "apiKeyEnv", "apiType", "contextWindow", "maxTokens"});
            // The contains check comes first so that indexing is used on a "cost" that is there,
            // and the clean-up adds no member of its own.
            if (model.is_object() && model.contains("cost")) drop(model["cost"], {"cacheRead", "cacheWrite"});
        }
    }
    return doc;
}

// The registry's text as written over `read`, keeping what it does not know.
std::string models_text_over(const ModelsConfig& config, const mavo_base::fs::UserFileText& read) {
    std::string text = config.serialize(true);
    // With no file, or one that is not text, there is nothing to keep and the plain registry text
    // is the result. The same holds below for text that is not a JSON object.
    if (!read.exists || !read.is_text) return text;
    auto doc = json::parse(read.text());
    if (!doc || !doc->is_object()) return text;
    json::Value as_read = known_spellings(std::move(*doc));
    // Providers are the registry's own entries, not unknown members: one the
    // edit removed stays removed.
    if (auto providers = as_read.find("providers"); providers != as_read.end() && providers->is_object()) {
        // erase returns the iterator after the removed entry, so the loop steps forward by itself
        // just when it keeps one. If the file has "openai" and "qwen" and the registry now has
        // "openai" alone, "qwen" is dropped here and the merge cannot bring it back.
        for (auto it = providers->begin(); it != providers->end();) {
            if (config.providers.contains(it.key())) ++it;
            else it = providers->erase(it);
        }
    }
    // If the merge fails, the registry is still written, without the unknown members.
    auto merged = json::keep_unknown_members(text, as_read, model_identity, true);
    return merged ? std::move(*merged) : text;
}

// A refusal's message is passed on word for word, so the text a change gave as its reason reaches
// the caller unaltered. Other failures are worded as I/O errors in the CoreError form.
std::string models_failure_text(const mavo_base::fs::UserFileFailure& f) {
    return f.kind == mavo_base::fs::UserFileFailure::Kind::Refused ? f.message()
                                                                  : CoreError(IoError::other(f.message())).to_string();
}

}  // namespace

// Loads the registry, and on first use writes the built-in one to disk and returns it. A failure
// of that write fails the load too. A file that exists but cannot be read or parsed is reported
// and left as it is.
CoreResult<ModelsConfig> ModelsConfig::load_blocking() {
    const fs::path file = paths::models_file();
    // anything_at also sees a dangling link, so a link to nothing does not count as first use and
    // is not replaced by the built-in models.
    if (!detail::anything_at(file)) {
        ModelsConfig config = builtin();
        if (auto r = config.save_blocking(); !r) return std::unexpected(r.error());
        return config;
    }
    // A byte-order mark, which some editors put first, is not the record's.
    auto read = mavo_base::fs::read_user_file(file);
    if (!read) return std::unexpected(CoreError(read.error().cause));
    // Reached when something is at the path but reads as no file, such as a dangling link, or when
    // the file went away after the check above.
    if (!read->exists) return std::unexpected(CoreError(IoError::from_errno(ENOENT)));
    if (!read->is_text) return std::unexpected(CoreError(IoError::invalid_utf8()));
    auto config = deserialize(read->text());
    if (!config) return std::unexpected(CoreError(config.error()));
    return std::move(*config);
}

// Replaces the file's registry with this one. Unlike change_file_blocking it does not start from
// what the file says, so provider and model edits made there since the load are overwritten;
// unknown members are kept.
CoreResult<void> ModelsConfig::save_blocking() const {
    const fs::path file = paths::models_file();
    // Has to cope with a file that is not text, because hand_over_non_text is set for this update.
    auto change = [&](const mavo_base::fs::UserFileText& read) -> std::expected<std::optional<std::string>, std::string> {
        // A file its reader refuses is kept before it is replaced; so is a
        // link to nothing, which reads as no file.
        if ((read.exists && (!read.is_text || !deserialize(read.text()))) || (!read.exists && detail::anything_at(file))) {
            // If the old file cannot be kept, the save is refused, so its contents are not lost to
            // the new text.
            if (auto kept = keep_unreadable_file(file); !kept) return std::unexpected(kept.error().text());
        }
        return models_text_over(*this, read);
    };
    // An entry's api_key_env may be the key itself: private.
    auto r = mavo_base::fs::update_user_file(file, change, {.hand_over_non_text = true});
    if (!r) return std::unexpected(CoreError(IoError::other(r.error().message())));
    return {};
}

// Applies `change` to the registry as it is in the file now, or to the built-in one when there is
// no file, and returns the result that was written. If the file does not parse or `change` returns
// an error, nothing is written and the caller gets the reason as text.
std::expected<ModelsConfig, std::string> ModelsConfig::change_file_blocking(const Change& change) {
    const fs::path file = paths::models_file();
    // Carries the edited registry out of the callback, whose own result is just the file text. It
    // is read after a successful update, when the callback has filled it.
    std::optional<ModelsConfig> written;
    auto edit = [&](const mavo_base::fs::UserFileText& read) -> std::expected<std::optional<std::string>, std::string> {
        ModelsConfig config = builtin();
        if (read.exists) {
            auto parsed = deserialize(read.text());
            // An edit needs the entries already there, so a file that does not parse stops it,
            // where save_blocking would keep the file aside and replace it.
            if (!parsed) return std::unexpected(CoreError(parsed.error()).to_string());
            config = std::move(*parsed);
        }
        if (auto r = change(config); !r) return std::unexpected(std::move(r.error()));
        // The text is made before config is moved into `written`; the other way round it would be
        // built from a moved-from registry.
        std::string text = models_text_over(config, read);
        written = std::move(config);
        return text;
    };
    auto r = mavo_base::fs::update_user_file(file, edit);
    if (!r) return std::unexpected(models_failure_text(r.error()));
    return std::move(*written);
}

// `change` is taken by value and moved into the task, so the caller's callable need not outlive
// the call. What it refers to must still live until the task is done, and it runs on a pool
// thread.
boost::asio::awaitable<std::expected<ModelsConfig, std::string>> ModelsConfig::change_file(Change change) {
    auto fn = [change = std::move(change)] { return change_file_blocking(change); };
    // on_blocking_pool reports a CoreError, while this result carries its error as text, so the
    // same catch is written out here.
    try {
        co_return co_await mavo_base::runtime::run_blocking(std::move(fn));
    } catch (...) {
        co_return std::unexpected(CoreError(IoError::other("background task failed")).to_string());
    }
}

boost::asio::awaitable<CoreResult<ModelsConfig>> ModelsConfig::load() {
    auto fn = [] { return load_blocking(); };
    co_return co_await detail::on_blocking_pool(fn);
}

// The task holds `this` and not a copy: the registry must stay alive and unchanged until the
// awaited save has finished.
boost::asio::awaitable<CoreResult<void>> ModelsConfig::save() const {
    auto fn = [this] { return save_blocking(); };
    co_return co_await detail::on_blocking_pool(fn);
}

}  // namespace mavo_ai_core::config
