#include "src/commands/skills.hpp"

#include "src/state/app_state.hpp"
#include "src/commands/agent.hpp"
#include "src/commands/mod.hpp"

#include "mavo_ai_core/skills/skills.hpp"
#include "mavo_base/error/os_error.hpp"
#include "mavo_base/fs/folders.hpp"
#include "mavo_base/fs/user_file.hpp"
#include "mavo_base/log/log.hpp"
#include "mavo_base/log/notice.hpp"
#include "mavo_base/text/utf8.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>

namespace mavo_agent_lib::commands::skills {

namespace fs = std::filesystem;
namespace core_skills = mavo_ai_core::skills;
using runtime::Task;

namespace {

constexpr std::string_view kCommandsSkillsLog = "mavo_agent_lib::commands::skills";

void emit(const platform::AppHandle& app, const std::string& name, const Value& payload) {
    try {
        app.emit(name, payload);
    } catch (...) {
    }
}

Value skill_info(const core_skills::Skill& s) {
    Value read_when = Value::array();
    for (const auto& r : s.read_when) read_when.push_back(r);
    return Value{{"name", s.name},
                 {"description", s.description},
                 {"filePath", s.file_path.string()},
                 {"source", std::string(core_skills::source_text(s.source))},
                 {"autoInject", s.auto_inject},
                 {"readWhen", std::move(read_when)}};
}

}  // namespace

bool is_valid_skill_folder_name(std::string_view name) {
    // A name of white space only shows as nothing in every list.
    if (mavo_base::text::trim(name).empty() || name == "." || name == "..") return false;
    // No separators, and no control characters (a line break in a folder
    // name breaks every listing and log line that shows it).
    return std::none_of(name.begin(), name.end(), [](char ch) {
        unsigned char c = static_cast<unsigned char>(ch);
        return c == '/' || c == '\\' || c < 0x20 || c == 0x7F;
    });
}

Task<std::expected<Value, std::string>> get_skills(CommandContext) {
    auto slot = co_await app_state().skill_manager->lock();
    if (!slot->has_value()) co_return std::unexpected(std::string("Skill manager not initialized"));
    auto& manager = **slot;
    if (auto r = manager.reload(); !r) {
        MAVO_LOG_WARN(kCommandsSkillsLog, "Failed to reload skills: {}", r.error().to_string());
    } else {
        MAVO_LOG_INFO(kCommandsSkillsLog, "Skills reloaded successfully");
    }
    // A refused skill is told once, in the log and the page's Debug Logs.
    for (const auto& d : manager.diagnostics()) MAVO_NOTICE(kCommandsSkillsLog, "Skill file {}: {}", d.path.string(), d.message);
    auto list = manager.list();
    MAVO_LOG_INFO(kCommandsSkillsLog, "Found {} skills after reload", list.size());
    Value out = Value::array();
    for (const auto* s : list) out.push_back(skill_info(*s));
    co_return out;
}

Task<std::expected<std::string, std::string>> get_skill_content(CommandContext, std::string name) {
    auto slot = co_await app_state().skill_manager->lock();
    if (!slot->has_value()) co_return std::unexpected(std::string("Skill manager not initialized"));
    const auto* skill = (*slot)->get(name);
    if (!skill) co_return std::unexpected(fmt::format("Skill '{}' not found", name));
    auto content = skill->get_content();
    if (!content) co_return std::unexpected(content.error().to_string());
    co_return std::move(*content);
}

Task<std::expected<std::string, std::string>> create_skill(CommandContext, std::string name, std::string location,
                                                           std::string template_text, std::string file_name) {
    if (mavo_base::text::trim(name).empty())
        co_return std::unexpected(std::string("Failed to create skill: the skill name is empty"));
    fs::path base;
    if (location == "user") {
        base = mavo_base::fs::home_dir().value_or(fs::path(".")) / ".tarnel" / "agent" / "skills";
    } else {
        std::error_code ec;
        fs::path cwd = fs::current_path(ec);
        if (ec) cwd = ".";
        base = cwd / ".tarnel" / "skills";
    }
    // The name becomes one folder inside the skills folder: nothing that
    // leaves it, names it, or is empty (the page's name of symbols only).
    if (!is_valid_skill_folder_name(file_name)) {
        co_return std::unexpected(fmt::format("Failed to create skill directory: invalid folder name '{}'", file_name));
    }
    fs::path dir = base / file_name;
    fs::path file = dir / "SKILL.md";
    // Made and written only inside the skills' own place, through each
    // folder's handle and never through a link put there: the skills folder
    // for a user's skill, the project for a project's (a cloned repository
    // can carry a `.tarnel` or a skill folder that is a link to elsewhere).
    const fs::path within = location == "user" ? base : base.parent_path().parent_path();
    if (auto made = mavo_base::fs::make_folders(dir, {.within = within, .folder_mode = 0777}); !made)
        co_return std::unexpected(fmt::format("Failed to create skill directory: {}", made.error().text()));
    mavo_base::fs::UserFileOptions o;
    o.atomic = mavo_base::fs::AtomicWriteOptions{.mode = 0644, .within = within, .folder_mode = 0777};
    // A new file only: an existing one (or a link in its place) is never replaced.
    auto written = mavo_base::fs::write_user_file(file, mavo_base::fs::UserFileText{}, template_text, o);
    if (!written) {
        if (written.error().kind == mavo_base::fs::UserFileFailure::Kind::Changed)
            co_return std::unexpected(fmt::format("Failed to write skill file: {} already exists", file.string()));
        co_return std::unexpected(fmt::format("Failed to write skill file: {}", written.error().cause.text()));
    }
    co_return file.string();
}

Task<std::expected<void, std::string>> execute_skill(CommandContext ctx, std::string skill_name,
                                                     std::optional<std::string> args) {
    MAVO_LOG_INFO(kCommandsSkillsLog, "[execute_skill] Called with skill_name: {}", skill_name);
    std::string text;
    {
        auto slot = co_await app_state().skill_manager->lock();
        if (!slot->has_value()) co_return std::unexpected(std::string("Skill manager not initialized"));
        const auto* skill = (*slot)->get(skill_name);
        if (!skill) co_return std::unexpected(fmt::format("Skill '{}' not found", skill_name));
        if (skill->auto_inject) {
            co_return std::unexpected(fmt::format(
                "Skill '{}' is auto-injected into system prompt and cannot be executed manually.", skill_name));
        }
        auto content = skill->get_content();
        if (!content) co_return std::unexpected(content.error().to_string());
        text = std::move(*content);
    }
    if (args && !args->empty()) text += "\n\nUser request: " + *args;

    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    emit(ctx.app, "message_start", Value{{"messageId", fmt::format("skill-{}", ms)}});
    emit(ctx.app, "message_update", Value{{"content", fmt::format("**Skill: {}**\n\n", skill_name)}});

    // The window is the reply target: a skill run from the page never sends
    // its answers to a Feishu chat an earlier message came from.
    ChatRequest request{std::move(text), {}, std::nullopt};
    {
        auto chat = co_await app_state().feishu_chat_id->lock();
        chat->reset();
    }
    co_return co_await enqueue_or_start(ctx.app, std::move(request));
}

namespace {

using SkillSlot = runtime::Locked<std::optional<core_skills::SkillManager>>::Access;

// Fills the held slot, then (still holding it, so that the lock order
// skill_manager -> agent_turn -> agent holds) extends the system prompt.
Task<void> fill_skill_manager(SkillSlot slot, std::vector<std::string> enabled) {
    const AppState& st = app_state();
    MAVO_LOG_INFO(kLogTarget, "Loading skill manager in background...");
    auto started = std::chrono::steady_clock::now();
    auto created = core_skills::SkillManager::create();
    if (!created) {
        MAVO_LOG_ERROR(kLogTarget, "Failed to create skill manager: {}", created.error().to_string());
        co_return;
    }
    auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    MAVO_LOG_INFO(kLogTarget, "Skill manager loaded in {:.3}ms, skills: {}", elapsed, created->list().size());
    *slot = std::move(*created);
    std::string names = "[";
    for (std::size_t i = 0; i < enabled.size(); ++i) names += (i ? ", \"" : "\"") + enabled[i] + "\"";
    names += "]";
    MAVO_LOG_INFO(kLogTarget, "Enabled skills from settings: {}", names);
    if (enabled.empty()) co_return;

    auto agent_turn = co_await st.agent_turn->lock();
    auto agent = co_await st.agent->lock();
    if (!slot->has_value() || !*agent) co_return;
    auto list = (*slot)->list();
    for (const auto* s : list) {
        bool in_enabled = std::find(enabled.begin(), enabled.end(), s->name) != enabled.end();
        MAVO_LOG_INFO(kLogTarget, "Skill '{}' - auto_inject: {}, disable_model_invocation: {}, in_enabled: {}",
                      s->name, s->auto_inject, s->disable_model_invocation, in_enabled);
    }
    std::string block = core_skills::prompt_block(list, enabled);
    MAVO_LOG_INFO(kLogTarget, "Skills prompt length: {}", block.size());
    if (block.empty()) co_return;
    std::string prompt = (*agent)->state().system_prompt;
    (*agent)->set_system_prompt(prompt + "\n" + block);
    MAVO_LOG_INFO(kLogTarget, "Loaded auto-inject skills into system prompt");
}

}  // namespace

Task<void> load_skill_manager_task(std::vector<std::string> enabled) {
    auto slot = co_await app_state().skill_manager->lock();
    co_await fill_skill_manager(std::move(slot), std::move(enabled));
}

Task<void> start_skill_manager_load(std::vector<std::string> enabled) {
    // The slot is taken before this returns, so before `initialize` answers:
    // a skill command that comes while the load runs waits for it (the lock
    // serves in arrival order) instead of finding the slot empty.
    auto slot = co_await app_state().skill_manager->lock();
    mavo_base::runtime::spawn(fill_skill_manager(std::move(slot), std::move(enabled)));
}

}  // namespace mavo_agent_lib::commands::skills
