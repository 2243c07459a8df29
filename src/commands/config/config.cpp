#include "src/commands/config/config.hpp"

#include "src/state/app_state.hpp"
#include "src/support/api_key.hpp"

#include "src/commands/config/operations.hpp"

#include <cstdlib>
#include <string_view>

namespace mavo_agent_lib::commands::config {

namespace cfg = operations;

namespace {

// The commands answer their result as JSON text; the page gets the value.
CommandOutcome outcome(cfg::CommandResult r) {
    if (!r) return std::unexpected(std::move(r.error()));
    Value v = Value::parse(*r, nullptr, false);
    if (v.is_discarded()) return std::unexpected(std::string("invalid result of the configuration command"));
    return v;
}

}  // namespace

Task<CommandOutcome> get_settings(CommandContext, Value) {
    cfg::ConfigState state = app_state().config_state();
    co_return outcome(co_await cfg::get_settings(std::move(state)));
}

namespace {

// A model's key setting as the page gets it: a variable's name in clear, a
// key pasted in its place only as the mask (as the proxy's and the channels'
// secrets are), with the mark of a model that has no key, so that the model
// selector can say so before a message fails on it. An update that sends the
// mask back keeps the stored key.
// A model's mark comes from the same function as the key a send takes
// (`model_key`): its own address and API type decide whether its provider's
// own variable counts.
std::string text_member(const Value& holder, const char* name) {
    auto it = holder.find(name);
    return it != holder.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void show_key_setting(Value& holder, bool mark) {
    auto env = holder.find("api_key_env");
    const std::string setting = text_member(holder, "api_key_env");
    ApiKeySetting resolved = mark ? resolve_api_key(setting, api_from_text(text_member(holder, "api_type")),
                                                    text_member(holder, "base_url"))
                                  : resolve_api_key(setting);
    if (env != holder.end() && env->is_string()) *env = std::move(resolved.shown);
    if (mark) holder["api_key_missing"] = resolved.missing;
}

// Each model's key setting shown and marked, and the passwords of addresses
// masked.
void mark_missing_keys(Value& config) {
    auto providers = config.find("providers");
    if (providers == config.end() || !providers->is_object()) return;
    for (auto& provider : *providers) {
        if (!provider.is_object()) continue;
        show_key_setting(provider, false);
        auto models = provider.find("models");
        if (models == provider.end() || !models->is_array()) continue;
        for (auto& model : *models) {
            if (!model.is_object()) continue;
            show_key_setting(model, true);
            if (auto url = model.find("base_url"); url != model.end() && url->is_string())
                *url = cfg::mask_url_secrets(url->get<std::string>());
        }
    }
}

}  // namespace

Task<CommandOutcome> get_models_config(CommandContext, Value) {
    CommandOutcome answer = outcome(co_await cfg::get_models_config());
    if (answer) mark_missing_keys(*answer);
    co_return answer;
}

Task<CommandOutcome> set_compaction_enabled(CommandContext, Value args) {
    cfg::ConfigState state = app_state().config_state();
    co_return outcome(co_await cfg::set_compaction_enabled(std::move(state), std::move(args)));
}

Task<CommandOutcome> add_custom_model(CommandContext, Value args) {
    co_return outcome(co_await cfg::add_custom_model(std::move(args)));
}

Task<CommandOutcome> update_model(CommandContext, Value args) {
    cfg::ConfigState state = app_state().config_state();
    co_return outcome(co_await cfg::update_model(std::move(state), std::move(args)));
}

Task<CommandOutcome> delete_model(CommandContext, Value args) {
    cfg::ConfigState state = app_state().config_state();
    co_return outcome(co_await cfg::delete_model(std::move(state), std::move(args)));
}

}  // namespace mavo_agent_lib::commands::config
