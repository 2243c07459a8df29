#include "src/commands/config/operations.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <map>

#include "mavo_base/log/log.hpp"
#include "mavo_base/json/json.hpp"
#include "src/support/api_key.hpp"

namespace mavo_agent_lib::commands::config::operations {

using namespace mavo_ai_core::config;
using mavo_ai_core::CoreError;
using mavo_ai_core::CoreResult;
using mavo_base::error::IoError;
using mavo_base::log::Level;

namespace {

constexpr std::string_view kNull = "null";

// Reads a command's arguments by camel-case key through the JSON layer's
// argument rules (the dispatcher's argument error texts).
class Args {
public:
    Args(std::string_view command, const nlohmann::json& args) : command_(command), args_(args) {}
    template <class T>
    std::expected<T, std::string> get(std::string_view key) const {
        auto r = mavo_base::json::ipc_arg<T>(args_, command_, key);
        if (!r) return std::unexpected(std::move(r.error().message));
        return std::move(*r);
    }
    auto text(std::string_view key) const { return get<std::string>(key); }
    auto optional_text(std::string_view key) const { return get<std::optional<std::string>>(key); }
    auto count(std::string_view key) const { return get<std::uint32_t>(key); }
    auto flag(std::string_view key) const { return get<bool>(key); }

private:
    std::string_view command_;
    const nlohmann::json& args_;
};

// Reads the model fields in the order the commands list them, after
// `provider`, `modelId` (and, for update_model, `originalApiType`).
std::expected<void, std::string> read_model_fields(const Args& a, ModelEdit& e) {
    auto name = a.text("modelName");
    if (!name) return std::unexpected(name.error());
    auto env = a.text("apiKeyEnv");
    if (!env) return std::unexpected(env.error());
    auto url = a.text("baseUrl");
    if (!url) return std::unexpected(url.error());
    auto type = a.text("apiType");
    if (!type) return std::unexpected(type.error());
    auto window = a.count("contextWindow");
    if (!window) return std::unexpected(window.error());
    auto max = a.count("maxTokens");
    if (!max) return std::unexpected(max.error());
    auto vision = a.flag("vision");
    if (!vision) return std::unexpected(vision.error());
    auto reasoning = a.flag("reasoning");
    if (!reasoning) return std::unexpected(reasoning.error());
    e.model_name = std::move(*name);
    e.api_key_env = std::move(*env);
    e.base_url = std::move(*url);
    e.api_type = std::move(*type);
    e.context_window = *window;
    e.max_tokens = *max;
    e.vision = *vision;
    e.reasoning = *reasoning;
    return {};
}

std::vector<std::string> input_kinds(bool vision) {
    return vision ? std::vector<std::string>{"text", "image"} : std::vector<std::string>{"text"};
}

std::string exists_text(const ModelEdit& e) {
    return fmt::format("Model {} with api_type {} already exists in provider {}", e.model_id, e.api_type,
                       e.provider);
}

Task<CoreResult<ModelsConfig>> load_models() {
    try {
        auto loaded = co_await ModelsConfig::load();
        co_return loaded;
    } catch (...) {
        co_return std::unexpected(CoreError(IoError::other("background task failed")));
    }
}

Task<std::optional<std::string>> read_guarded(Shared<std::optional<std::string>> g) {
    auto value = co_await g->lock();
    co_return *value;
}

Task<void> write_guarded(Shared<std::optional<std::string>> g, std::optional<std::string> v) {
    auto value = co_await g->lock();
    *value = std::move(v);
}

// A model edit that was not saved: answered, and told in the log (the page's
// Debug Logs) with the file and the cause.
CommandResult failed_models_save(const std::string& text) {
    mavo_base::log::write(Level::error, kLogTarget, text);
    return std::unexpected(text);
}

// Saves the held settings after `change`, under the holder's lock. An empty
// holder is left alone.
template <class F>
Task<std::expected<void, std::string>> change_held_settings(Shared<std::optional<Settings>> holder, F change) {
    auto held = co_await holder->lock();
    if (!*held) co_return std::expected<void, std::string>{};
    // Made to what the file holds now: another window's settings stay.
    // Named first: g++ 12 mishandles such temporaries inside co_await.
    Settings::Change named = std::move(change);
    auto saved = co_await (*held)->update(std::move(named));
    if (!saved) {
        auto text = fmt::format("Failed to save settings: {}", saved.error().to_string());
        mavo_base::log::write(Level::error, kLogTarget, text);
        co_return std::unexpected(std::move(text));
    }
    co_return std::expected<void, std::string>{};
}

}  // namespace

std::expected<void, std::string> add_model(ModelsConfig& config, const ModelEdit& e) {
    ModelConfig model;
    model.id = e.model_id;
    model.name = e.model_name;
    model.base_url = e.base_url;
    model.api_key_env = e.api_key_env;
    model.api_type = e.api_type;
    model.reasoning = e.reasoning;
    model.vision = e.vision;
    model.input = input_kinds(e.vision);
    model.context_window = e.context_window;
    model.max_tokens = e.max_tokens;
    auto it = config.providers.find(e.provider);
    if (it == config.providers.end()) {
        config.providers.emplace(e.provider, ProviderConfig{std::nullopt, {std::move(model)}});
        return {};
    }
    for (const auto& m : it->second.models) {
        if (m.id == e.model_id && m.api_type == e.api_type) return std::unexpected(exists_text(e));
    }
    it->second.models.push_back(std::move(model));
    return {};
}

namespace {

// One secret of an address: what it is (so that the same secret is found in
// another form of the address) and where its value lies.
struct UrlSecret {
    std::string name;
    std::size_t start;
    std::size_t size;
};

// A query key that names a secret: one of its words ("api_key", "X-Api-Key"
// and "apiKey" alike) ends in key, token, secret, password, passwd, pwd, sig,
// signature, auth or credential(s). Masking a value that is no secret costs
// nothing: the masked form sent back keeps it.
bool secret_query_key(std::string_view key) {
    static constexpr std::string_view kEndings[] = {"key", "token", "secret", "password", "passwd", "pwd",
                                                    "sig", "signature", "auth", "credential", "credentials"};
    std::string word;
    auto secret_word = [&] {
        for (auto ending : kEndings)
            if (word.ends_with(ending)) return true;
        return false;
    };
    for (char c : key) {
        if (std::isalnum(static_cast<unsigned char>(c))) {
            word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            continue;
        }
        if (secret_word()) return true;
        word.clear();
    }
    return secret_word();
}

// The secrets an address carries, in the order they stand in it:
// - the password of its user information ("scheme://user:pass@host");
// - with no password, the user itself, which is then a token
//   ("scheme://TOKEN@host", "scheme://TOKEN:@host");
// - the value of each query member whose key names a secret ("?key=...";
//   members are parted by "&" or ";").
// The fragment is left as it is.
std::vector<UrlSecret> url_secrets(std::string_view url) {
    std::vector<UrlSecret> out;
    const auto scheme_end = url.find("://");
    const std::size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
    std::size_t authority_end = url.find_first_of("/?#", start);
    if (authority_end == std::string_view::npos) authority_end = url.size();
    if (const auto at = url.substr(start, authority_end - start).rfind('@'); at != std::string_view::npos) {
        const auto colon = url.substr(start, at).find(':');
        if (colon != std::string_view::npos && colon + 1 < at)
            out.push_back({":password", start + colon + 1, at - colon - 1});
        else if (const std::size_t user = colon == std::string_view::npos ? at : colon; user > 0)
            out.push_back({":user", start, user});
    }
    const std::size_t fragment = std::min(url.find('#', authority_end), url.size());
    const std::size_t query = url.find('?', authority_end);
    if (query >= fragment) return out;
    std::map<std::string, int> seen;
    for (std::size_t member = query + 1; member <= fragment;) {
        std::size_t member_end = std::min(url.find_first_of("&;", member), fragment);
        const std::string_view pair = url.substr(member, member_end - member);
        if (const auto eq = pair.find('='); eq != std::string_view::npos && eq + 1 < pair.size()) {
            const std::string key(pair.substr(0, eq));
            if (secret_query_key(key))
                out.push_back({"?" + key + "#" + std::to_string(seen[key]++), member + eq + 1, pair.size() - eq - 1});
        }
        member = member_end + 1;
    }
    return out;
}

}  // namespace

std::string mask_url_secrets(std::string_view url) {
    std::string out(url);
    auto secrets = url_secrets(url);
    for (auto it = secrets.rbegin(); it != secrets.rend(); ++it) out.replace(it->start, it->size, kSecretMask);
    return out;
}

std::string keep_url_secrets(std::string_view sent, std::string_view stored) {
    std::string out(sent);
    auto masked = url_secrets(sent);
    auto kept = url_secrets(stored);
    for (auto it = masked.rbegin(); it != masked.rend(); ++it) {
        if (sent.substr(it->start, it->size) != kSecretMask) continue;
        auto same = std::find_if(kept.begin(), kept.end(), [&](const UrlSecret& k) { return k.name == it->name; });
        if (same != kept.end()) out.replace(it->start, it->size, stored.substr(same->start, same->size));
    }
    return out;
}

void mask_literal_key(nlohmann::json& holder) {
    auto env = holder.find("api_key_env");
    if (env == holder.end() || !env->is_string()) return;
    *env = resolve_api_key(env->get<std::string>()).shown;
}

nlohmann::json model_as_shown(const ModelConfig& model) {
    // Through the file's own writer, so the form is the one the page read.
    ModelsConfig one;
    one.providers["p"].models.push_back(model);
    nlohmann::json shown = nlohmann::json::parse(one.serialize(false), nullptr, false);
    if (shown.is_discarded()) return nlohmann::json::object();
    shown = shown["providers"]["p"]["models"][0];
    mask_literal_key(shown);
    if (auto url = shown.find("base_url"); url != shown.end() && url->is_string())
        *url = mask_url_secrets(url->get<std::string>());
    return shown;
}

bool model_unchanged(const ModelConfig& stored, const nlohmann::json& opened) {
    if (!opened.is_object()) return false;
    const nlohmann::json shown = model_as_shown(stored);
    for (const char* key : {"id", "name", "base_url", "api_key_env", "api_type", "input", "context_window",
                            "max_tokens", "reasoning", "vision"}) {
        auto a = shown.find(key);
        auto b = opened.find(key);
        if ((a == shown.end()) != (b == opened.end())) return false;
        if (a != shown.end() && *a != *b) return false;
    }
    return true;
}

std::string model_changed_text(std::string_view model_id) {
    return fmt::format(
        "Model {} was changed or deleted since this form was opened (by another window or another program); nothing "
        "was saved. Reload it and make the change again.",
        model_id);
}

std::expected<void, std::string> update_model_in(ModelsConfig& config, const ModelEdit& e,
                                                 const std::optional<std::string>& original_api_type,
                                                 const std::optional<nlohmann::json>& opened) {
    auto it = config.providers.find(e.provider);
    if (it == config.providers.end()) {
        if (opened) return std::unexpected(model_changed_text(e.model_id));
        return std::unexpected(fmt::format("Provider {} not found", e.provider));
    }
    auto& models = it->second.models;
    std::size_t target = models.size();
    for (std::size_t i = 0; i < models.size(); ++i) {
        if (models[i].id == e.model_id && (!original_api_type || models[i].api_type == *original_api_type)) {
            target = i;
            break;
        }
    }
    // A form's save made on an older copy of the entry would undo what was
    // saved since: refused, and the form offers to read it again.
    if (opened && (target == models.size() || !model_unchanged(models[target], *opened)))
        return std::unexpected(model_changed_text(e.model_id));
    if (target == models.size()) {
        std::string with = original_api_type ? fmt::format(" with api_type {}", *original_api_type) : "";
        return std::unexpected(fmt::format("Model {}{} not found in provider {}", e.model_id, with, e.provider));
    }
    for (std::size_t i = 0; i < models.size(); ++i) {
        if (i != target && models[i].id == e.model_id && models[i].api_type == e.api_type) {
            return std::unexpected(exists_text(e));
        }
    }
    ModelConfig& m = models[target];
    m.name = e.model_name;
    m.base_url = keep_url_secrets(e.base_url, m.base_url);
    // The page holds a stored key only as the mask: sent back, it keeps the key.
    if (e.api_key_env != kSecretMask) m.api_key_env = e.api_key_env;
    m.api_type = e.api_type;
    m.input = input_kinds(e.vision);
    m.context_window = e.context_window;
    m.max_tokens = e.max_tokens;
    m.reasoning = e.reasoning;
    m.vision = e.vision;
    return {};
}

std::expected<void, std::string> delete_model_in(ModelsConfig& config, const std::string& provider,
                                                 const std::string& model_id,
                                                 const std::optional<std::string>& api_type) {
    auto it = config.providers.find(provider);
    if (it == config.providers.end()) return std::unexpected(fmt::format("Provider {} not found", provider));
    std::erase_if(it->second.models, [&](const ModelConfig& m) {
        return m.id == model_id && (!api_type || m.api_type == *api_type);
    });
    if (it->second.models.empty()) config.providers.erase(it);
    return {};
}

Task<CommandResult> get_settings(ConfigState state) {
    auto held = co_await state.settings->lock();
    if (!*held) co_return std::unexpected(std::string(kSettingsNotLoaded));
    nlohmann::json value = (*held)->to_value();
    // Channel secrets stay on the native side: the page sees only a mask.
    // The page never sends the event key or the token back (a start keeps
    // the stored ones), so their masks are never taken for values.
    if (auto channels = value.find("channels"); channels != value.end() && channels->is_array()) {
        for (auto& c : *channels) {
            if (!c.is_object()) continue;
            for (const char* secret : {"app_secret", "encrypt_key", "verification_token"})
                if (auto s = c.find(secret); s != c.end() && s->is_string()) *s = std::string(kSecretMask);
        }
    }
    // So does the proxy's password: null when none is stored, else the mask,
    // which a proxy save takes as "keep the stored one".
    if (auto proxy = value.find("proxy"); proxy != value.end() && proxy->is_object()) {
        if (auto password = proxy->find("password"); password != proxy->end() && password->is_string())
            *password = std::string(kSecretMask);
    }
    co_return mavo_base::json::write_compact(value);
}

Task<CommandResult> get_models_config() {
    auto loaded = co_await load_models();
    if (!loaded) co_return std::unexpected(loaded.error().to_string());
    ModelsConfig filtered = without_duplicates(*loaded, [](const std::string& id, const std::string& type,
                                                           const std::string& provider) {
        mavo_base::log::write(Level::warn, kLogTarget,
                              fmt::format("[get_models_config] Ignoring duplicate model '{}:{}' in provider '{}'", id,
                                          type, provider));
    });
    co_return filtered.serialize(/*pretty=*/false);
}

Task<CommandResult> set_compaction_enabled(ConfigState state, nlohmann::json args) {
    Args a("set_compaction_enabled", args);
    auto enabled = a.flag("enabled");
    if (!enabled) co_return std::unexpected(enabled.error());
    auto held = co_await state.settings->lock();
    if (!*held) co_return std::unexpected(std::string(kSettingsNotLoaded));
    Settings::Change change = [on = *enabled](Settings& s) { s.compaction.enabled = on; };
    auto saved = co_await (*held)->update(std::move(change));
    if (!saved) co_return std::unexpected(saved.error().to_string());
    mavo_base::log::write(Level::info, kLogTarget, fmt::format("Compaction set to: {}", *enabled));
    co_return std::string(kNull);
}

Task<CommandResult> add_custom_model(nlohmann::json args) {
    Args a("add_custom_model", args);
    ModelEdit e;
    auto provider = a.text("provider");
    if (!provider) co_return std::unexpected(provider.error());
    auto id = a.text("modelId");
    if (!id) co_return std::unexpected(id.error());
    e.provider = std::move(*provider);
    e.model_id = std::move(*id);
    if (auto r = read_model_fields(a, e); !r) co_return std::unexpected(r.error());

    // Read, changed and written under the lock every window takes: two
    // windows adding models at once keep both.
    ModelsConfig::Change change = [&e](ModelsConfig& config) { return add_model(config, e); };
    if (auto r = co_await ModelsConfig::change_file(std::move(change)); !r) co_return failed_models_save(r.error());
    mavo_base::log::write(Level::info, kLogTarget, fmt::format("Model updated: {}", e.model_id));
    co_return std::string(kNull);
}

Task<CommandResult> update_model(ConfigState state, nlohmann::json args) {
    Args a("update_model", args);
    ModelEdit e;
    auto provider = a.text("provider");
    if (!provider) co_return std::unexpected(provider.error());
    auto id = a.text("modelId");
    if (!id) co_return std::unexpected(id.error());
    auto original = a.optional_text("originalApiType");
    if (!original) co_return std::unexpected(original.error());
    e.provider = std::move(*provider);
    e.model_id = std::move(*id);
    if (auto r = read_model_fields(a, e); !r) co_return std::unexpected(r.error());
    // The entry as the form was opened on; absent or null: no check.
    std::optional<nlohmann::json> opened;
    if (auto x = args.find("expected"); x != args.end() && !x->is_null()) {
        if (!x->is_object())
            co_return std::unexpected(std::string("invalid args `expected` for command `update_model`: not an object"));
        opened = *x;
    }

    ModelsConfig::Change change = [&e, original = *original, opened](ModelsConfig& config) {
        return update_model_in(config, e, original, opened);
    };
    if (auto r = co_await ModelsConfig::change_file(std::move(change)); !r) co_return failed_models_save(r.error());

    // Keep the selection in step when the edited model is the selected one.
    auto cur_provider = co_await read_guarded(state.current_provider);
    auto cur_model = co_await read_guarded(state.current_model);
    auto cur_type = co_await read_guarded(state.current_api_type);
    const bool selected = cur_provider == e.provider && cur_model == e.model_id &&
                          (!*original || cur_type == **original);
    if (selected) {
        co_await write_guarded(state.current_api_type, e.api_type);
        auto r = co_await change_held_settings(state.settings,
                                               [&](Settings& s) { s.active_api_type = e.api_type; });
        if (!r) co_return std::unexpected(r.error());
    }
    mavo_base::log::write(Level::info, kLogTarget, fmt::format("Model updated: {}", e.model_id));
    co_return std::string(kNull);
}

Task<CommandResult> delete_model(ConfigState state, nlohmann::json args) {
    Args a("delete_model", args);
    auto provider = a.text("provider");
    if (!provider) co_return std::unexpected(provider.error());
    auto id = a.text("modelId");
    if (!id) co_return std::unexpected(id.error());
    auto api_type = a.optional_text("apiType");
    if (!api_type) co_return std::unexpected(api_type.error());

    ModelsConfig::Change change = [&](ModelsConfig& config) { return delete_model_in(config, *provider, *id, *api_type); };
    if (auto r = co_await ModelsConfig::change_file(std::move(change)); !r) co_return failed_models_save(r.error());

    auto cur_provider = co_await read_guarded(state.current_provider);
    auto cur_model = co_await read_guarded(state.current_model);
    auto cur_type = co_await read_guarded(state.current_api_type);
    const bool selected = cur_provider == *provider && cur_model == *id && (!*api_type || cur_type == **api_type);
    if (selected) {
        co_await write_guarded(state.current_provider, std::nullopt);
        co_await write_guarded(state.current_model, std::nullopt);
        co_await write_guarded(state.current_api_type, std::nullopt);
        auto r = co_await change_held_settings(state.settings, [](Settings& s) {
            s.active_provider.reset();
            s.active_model.reset();
            s.active_api_type.reset();
        });
        if (!r) co_return std::unexpected(r.error());
    }
    mavo_base::log::write(Level::info, kLogTarget, fmt::format("Model deleted: {} from provider {}", *id, *provider));
    co_return std::string(kNull);
}

}  // namespace mavo_agent_lib::commands::config::operations
