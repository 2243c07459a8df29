#pragma once

// The operations behind the window's configuration commands: the settings
// and the model list, the compaction switch, and the model editing. Each is a
// coroutine that takes the call's JSON argument object and answers the JSON
// text of its result ("null" when it has none) or the error text the page
// shows. The argument object is taken by value: a coroutine outlives the
// caller's expression.
//
// The commands that expose them to the page are in config.hpp; the state
// they share with the rest is `ConfigState`, which the application state
// owns.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "src/state/app_state.hpp"

#include "mavo_ai_core/config/models.hpp"
#include "mavo_ai_core/config/settings.hpp"
#include "mavo_base/runtime/executor.hpp"
#include "mavo_base/runtime/locked.hpp"

namespace mavo_agent_lib::commands::config::operations {

using mavo_ai_core::config::ModelsConfig;
using mavo_ai_core::config::ProviderConfig;
using mavo_ai_core::config::Settings;

// Log target of the commands' lines.
inline constexpr std::string_view kLogTarget = "mavo_agent_lib::commands::config";
inline constexpr std::string_view kSettingsNotLoaded = "Settings not loaded";

using mavo_base::runtime::Locked;

template <class T>
using Shared = std::shared_ptr<Locked<T>>;

// The part of the application state the operations use (see app_state.hpp).
using mavo_agent_lib::ConfigState;

// The JSON text of a command's result, or the error text.
using CommandResult = std::expected<std::string, std::string>;
template <class T>
using Task = mavo_base::runtime::Task<T>;

// get_settings: the held record as a JSON object, keys in byte order.
Task<CommandResult> get_settings(ConfigState state);
// get_models_config: the registry from the models file, a model repeated
// (same id and api_type) within a provider kept once, in compact form.
Task<CommandResult> get_models_config();
// set_compaction_enabled { enabled }: sets and saves compaction.enabled.
Task<CommandResult> set_compaction_enabled(ConfigState state, nlohmann::json args);

// add_custom_model { provider, modelId, modelName, apiKeyEnv, baseUrl, apiType,
// contextWindow, maxTokens, vision, reasoning }
Task<CommandResult> add_custom_model(nlohmann::json args);
// update_model { provider, modelId, originalApiType?, modelName, apiKeyEnv,
// baseUrl, apiType, contextWindow, maxTokens, vision, reasoning, expected? }
Task<CommandResult> update_model(ConfigState state, nlohmann::json args);
// delete_model { provider, modelId, apiType? }
Task<CommandResult> delete_model(ConfigState state, nlohmann::json args);

// The registry changes the commands make, on a loaded registry; the error is
// the text the command answers.
struct ModelEdit {
    std::string provider;
    std::string model_id;
    std::string model_name;
    std::string api_key_env;
    std::string base_url;
    std::string api_type;
    std::uint32_t context_window = 0;
    std::uint32_t max_tokens = 0;
    bool vision = false;
    bool reasoning = false;
};
std::expected<void, std::string> add_model(ModelsConfig& config, const ModelEdit& edit);
// With `opened` (the entry as the form that edits it was opened on), the
// update is refused with model_changed_text while the stored entry is not
// that one any more.
std::expected<void, std::string> update_model_in(ModelsConfig& config, const ModelEdit& edit,
                                                 const std::optional<std::string>& original_api_type,
                                                 const std::optional<nlohmann::json>& opened = std::nullopt);
// A model's address may carry secrets: a password or a user token
// ("http://user:pass@host/v1", "http://TOKEN@host/v1") and query members
// whose key names a key, token, secret, password or signature
// ("?key=...", "&access_token=..."). The page gets it with each replaced by
// the mask, as it gets a literal key; an update that sends the masked form
// back keeps each stored secret that stands masked in it.
std::string mask_url_secrets(std::string_view url);
std::string keep_url_secrets(std::string_view sent, std::string_view stored);
// A key pasted in place of a variable's name, replaced by the mask in an
// entry (a model or a provider) the page gets; a variable's name stays.
void mask_literal_key(nlohmann::json& holder);
// A model entry as get_models_config shows it to the page: the file's form
// with a literal key and the secrets of its address masked.
nlohmann::json model_as_shown(const mavo_ai_core::config::ModelConfig& model);
// Whether the stored entry still is the one a form was opened on (`opened`,
// as the page got it): every field an update writes compared as shown.
bool model_unchanged(const mavo_ai_core::config::ModelConfig& stored, const nlohmann::json& opened);
std::string model_changed_text(std::string_view model_id);
std::expected<void, std::string> delete_model_in(ModelsConfig& config, const std::string& provider,
                                                 const std::string& model_id,
                                                 const std::optional<std::string>& api_type);
// The registry with each (id, api_type) pair kept once per provider, first
// copy winning; calls `on_duplicate(id, api_type, provider)` for each copy
// left out.
template <class F>
ModelsConfig without_duplicates(const ModelsConfig& config, F&& on_duplicate);

}  // namespace mavo_agent_lib::commands::config::operations

#include <set>
#include <utility>

namespace mavo_agent_lib::commands::config::operations {

template <class F>
ModelsConfig without_duplicates(const ModelsConfig& config, F&& on_duplicate) {
    ModelsConfig out;
    for (const auto& [name, provider] : config.providers) {
        ProviderConfig kept{provider.user_agent, {}};
        std::set<std::pair<std::string, std::string>> seen;
        for (const auto& model : provider.models) {
            if (seen.emplace(model.id, model.api_type).second) {
                kept.models.push_back(model);
            } else {
                on_duplicate(model.id, model.api_type, name);
            }
        }
        out.providers.emplace(name, std::move(kept));
    }
    return out;
}

}  // namespace mavo_agent_lib::commands::config::operations
