#pragma once

// Skills: Markdown files with a YAML front matter that carry instructions
// for the agent. The manager finds them in the user-wide folder
// (~/.tarnel/agent/skills) and the project folder (./.tarnel/skills), keeps
// the good ones by exact name and records a diagnostic for each file it
// rejects. The prompt block tells the model which skills it may load.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mavo_ai_core/error.hpp"

namespace mavo_ai_core::skills {

namespace fs = std::filesystem;

enum class SkillSource { User, Project };

// The largest skill file read; a larger one is refused with a diagnostic.
// Skill bodies are instructions, not data: a megabyte is far beyond any.
inline constexpr std::uint64_t kMaxSkillFileBytes = 1024 * 1024;

// "user" or "project".
std::string_view source_text(SkillSource source) noexcept;

// The front matter's keys. `license`, `compatibility`, `metadata` and
// `allowed-tools` are checked for their type and then dropped.
struct SkillFrontmatter {
    std::string name;
    std::string description;
    std::optional<std::vector<std::string>> read_when;
    bool auto_inject = false;
    std::optional<bool> disable_model_invocation;
};

struct Skill {
    std::string name;
    std::string description;
    fs::path file_path;
    fs::path base_dir;
    std::vector<std::string> read_when;
    std::string content;
    bool disable_model_invocation = false;
    bool auto_inject = false;
    SkillSource source = SkillSource::User;

    // A copy of the body. It cannot fail here; the result type leaves room
    // for skills whose content is read lazily.
    CoreResult<std::string> get_content() const { return content; }
};

enum class DiagnosticLevel { Error, Warning };

struct SkillDiagnostic {
    fs::path path;
    std::string message;
    DiagnosticLevel level = DiagnosticLevel::Error;
};

class SkillManager {
public:
    // An empty manager loaded from both folders; a load failure is returned.
    static CoreResult<SkillManager> create();

    // Adds the skills of the user folder, then of the project folder. A
    // skill of a name already known is dropped with a warning, so a user
    // skill shadows a project skill of the same name.
    CoreResult<void> load();
    // Empties the manager and loads again; after a failure the manager holds
    // what was loaded before it.
    CoreResult<void> reload();

    const Skill* get(std::string_view name) const;
    // Every skill, sorted by name.
    std::vector<const Skill*> list() const;

    const std::vector<SkillDiagnostic>& diagnostics() const noexcept { return diagnostics_; }

    // Used by the loading functions below.
    void add_diagnostic(SkillDiagnostic d) { diagnostics_.push_back(std::move(d)); }
    std::map<std::string, Skill, std::less<>>& skills() noexcept { return skills_; }

private:
    std::vector<SkillDiagnostic> diagnostics_;
    std::map<std::string, Skill, std::less<>> skills_;
};

// The user-wide skills folder: the agent folder joined with "skills".
fs::path user_skills_dir();
// The project skills folder under `cwd`: ".tarnel/skills".
fs::path project_skills_dir(const fs::path& cwd);

// Loads one skills folder: every "*.md" directly in it, then every
// "SKILL.md" at most two levels down (links to folders not followed).
CoreResult<void> load_dir(SkillManager& manager, const fs::path& dir, SkillSource source);

// Loads one file; its problems are recorded as diagnostics as well.
CoreResult<void> parse_skill_file(SkillManager& manager, const fs::path& path, SkillSource source);

// (front matter text, body). Never fails.
std::pair<std::string, std::string> split_frontmatter(std::string_view text);

// (front matter, body), or the YAML reader's message.
std::expected<std::pair<SkillFrontmatter, std::string>, std::string> parse_frontmatter(std::string_view text);

// The block appended to a system prompt: the skills that are auto-injected,
// not kept from the model and enabled by name, in the given order. Empty
// when none qualifies. It begins with "\nThe following skills provide
// specialized instructions", which the tool-mode insertion looks for.
std::string prompt_block(const std::vector<const Skill*>& skills, const std::vector<std::string>& enabled);

std::string xml_escape(std::string_view text);

}  // namespace mavo_ai_core::skills
