#include "mavo_ai_core/skills/skills.hpp"

#include <array>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "mavo_ai_core/config/paths.hpp"
#include "mavo_ai_core/front_matter.hpp"
#include "mavo_base/error/os_error.hpp"
#include "mavo_base/text/lines.hpp"
#include "mavo_base/walk/walk.hpp"
#include "mavo_base/text/utf8.hpp"

namespace mavo_ai_core::skills {

namespace {

CoreResult<std::string> read_file(const fs::path& path) {
    auto text = mavo_base::error::read_text_file(path);
    if (!text) return std::unexpected(CoreError(text.error()));
    return std::move(*text);
}

std::string at(const YAML::Mark& m) {
    if (m.is_null()) return {};
    return fmt::format(" at line {} column {}", m.line + 1, m.column + 1);
}

// The plain scalars YAML's core schema reads as something other than text.
enum class PlainKind { Text, Null, Bool, Int, Float };

PlainKind plain_kind(const YAML::Node& n) {
    if (n.IsNull()) return PlainKind::Null;
    if (!n.IsScalar() || n.Tag() != "?") return PlainKind::Text;
    const std::string& s = n.Scalar();
    static const std::set<std::string, std::less<>> bools = {"true", "True", "TRUE", "false", "False", "FALSE"};
    if (bools.contains(s)) return PlainKind::Bool;
    static const std::set<std::string, std::less<>> floats = {".inf", ".Inf", ".INF", "-.inf", "-.Inf", "-.INF",
                                                               "+.inf", "+.Inf", "+.INF", ".nan", ".NaN", ".NAN"};
    if (floats.contains(s)) return PlainKind::Float;
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= s.size()) return PlainKind::Text;
    if (s.compare(i, 2, "0x") == 0 || s.compare(i, 2, "0o") == 0) {
        bool hex = s[i + 1] == 'x';
        if (i + 2 >= s.size()) return PlainKind::Text;
        for (std::size_t j = i + 2; j < s.size(); ++j) {
            char c = s[j];
            bool ok = hex ? std::isxdigit(static_cast<unsigned char>(c)) != 0 : (c >= '0' && c <= '7');
            if (!ok) return PlainKind::Text;
        }
        return PlainKind::Int;
    }
    bool digits = false, dot = false, exp = false;
    for (std::size_t j = i; j < s.size(); ++j) {
        char c = s[j];
        if (c >= '0' && c <= '9') {
            digits = true;
        } else if (c == '.' && !dot && !exp) {
            dot = true;
        } else if ((c == 'e' || c == 'E') && digits && !exp) {
            exp = true;
            if (j + 1 < s.size() && (s[j + 1] == '+' || s[j + 1] == '-')) ++j;
            if (j + 1 >= s.size()) return PlainKind::Text;
        } else {
            return PlainKind::Text;
        }
    }
    if (!digits) return PlainKind::Text;
    return (dot || exp) ? PlainKind::Float : PlainKind::Int;
}

std::string_view kind_name(const YAML::Node& n) {
    if (n.IsMap()) return "map";
    if (n.IsSequence()) return "sequence";
    switch (plain_kind(n)) {
        case PlainKind::Null: return "unit value";
        case PlainKind::Bool: return "boolean";
        case PlainKind::Int: return "integer";
        case PlainKind::Float: return "floating point";
        case PlainKind::Text: break;
    }
    return "string";
}

using Fail = std::unexpected<std::string>;

std::expected<std::string, std::string> read_text(const YAML::Node& n, std::string_view key) {
    if (n.IsScalar() && plain_kind(n) == PlainKind::Text) return n.Scalar();
    return Fail(fmt::format("{}: invalid type: {}, expected a string{}", key, kind_name(n), at(n.Mark())));
}

std::expected<bool, std::string> read_bool(const YAML::Node& n, std::string_view key) {
    if (plain_kind(n) == PlainKind::Bool) {
        const std::string& s = n.Scalar();
        return s == "true" || s == "True" || s == "TRUE";
    }
    return Fail(fmt::format("{}: invalid type: {}, expected a boolean{}", key, kind_name(n), at(n.Mark())));
}

std::expected<std::vector<std::string>, std::string> read_list(const YAML::Node& n, std::string_view key) {
    if (!n.IsSequence()) {
        return Fail(fmt::format("{}: invalid type: {}, expected a sequence{}", key, kind_name(n), at(n.Mark())));
    }
    std::vector<std::string> out;
    for (const auto& item : n) {
        auto t = read_text(item, key);
        if (!t) return Fail(t.error());
        out.push_back(std::move(*t));
    }
    return out;
}

// yaml-cpp keeps a repeated key silently; a skill file that names a key twice
// is ambiguous, so it is refused wherever it occurs. Aliases make a small
// text stand for a huge tree, so the walk has budgets: a skill file from a
// cloned project must not hang the skill list, nor fill the memory and every
// later model request when its values are read. The walk passes through
// aliases as the readers do, so it counts the tree as they will expand it:
// nodes, and bytes of text, which may exceed the front matter's own length
// by kAliasSlackBytes at most.
constexpr std::size_t kNodeBudget = 100000;
constexpr std::size_t kAliasSlackBytes = 64 * 1024;

struct WalkBudget {
    std::size_t nodes = kNodeBudget;
    std::size_t bytes = 0;  // of scalar text, as expanded
};

std::optional<std::string> check_tree(const YAML::Node& n, WalkBudget& budget) {
    if (budget.nodes == 0) return std::string("repetition limit exceeded");
    --budget.nodes;
    if (n.IsScalar()) {
        const std::size_t size = n.Scalar().size();
        if (size > budget.bytes) return std::string("repetition limit exceeded");
        budget.bytes -= size;
    } else if (n.IsMap()) {
        std::set<std::string, std::less<>> seen;
        for (const auto& kv : n) {
            if (kv.first.IsScalar() && !seen.insert(kv.first.Scalar()).second) {
                return fmt::format("duplicate entry with key \"{}\"{}", kv.first.Scalar(), at(kv.first.Mark()));
            }
            if (auto inner = check_tree(kv.first, budget)) return inner;
            if (auto inner = check_tree(kv.second, budget)) return inner;
        }
    } else if (n.IsSequence()) {
        for (const auto& item : n) {
            if (auto inner = check_tree(item, budget)) return inner;
        }
    }
    return std::nullopt;
}

// The front matter's keys in declaration order; a sequence front matter is
// read by position in this order.
constexpr std::array<std::string_view, 9> kKeys = {
    "name", "description", "read_when", "auto_inject", "disable-model-invocation",
    "license", "compatibility", "metadata", "allowed-tools",
};

// Applies one key's value; a null where the key allows none is a type error
// through the readers above.
std::optional<std::string> apply(SkillFrontmatter& fm, std::string_view key, const YAML::Node& v,
                                 bool& have_name, bool& have_description) {
    auto null = v.IsNull();
    if (key == "name") {
        auto t = read_text(v, key);
        if (!t) return t.error();
        fm.name = std::move(*t);
        have_name = true;
    } else if (key == "description") {
        auto t = read_text(v, key);
        if (!t) return t.error();
        fm.description = std::move(*t);
        have_description = true;
    } else if (key == "read_when") {
        if (null) return std::nullopt;
        auto l = read_list(v, key);
        if (!l) return l.error();
        fm.read_when = std::move(*l);
    } else if (key == "auto_inject") {
        auto b = read_bool(v, key);
        if (!b) return b.error();
        fm.auto_inject = *b;
    } else if (key == "disable-model-invocation") {
        if (null) return std::nullopt;
        auto b = read_bool(v, key);
        if (!b) return b.error();
        fm.disable_model_invocation = *b;
    } else if (key == "license" || key == "compatibility" || key == "allowed-tools") {
        if (null) return std::nullopt;
        auto t = read_text(v, key);
        if (!t) return t.error();
    }
    // "metadata" takes any value; other keys are ignored.
    return std::nullopt;
}

fs::path parent_or_self(const fs::path& p) {
    auto parent = p.parent_path();
    return parent.empty() ? p : parent;
}

}  // namespace

std::string_view source_text(SkillSource source) noexcept {
    return source == SkillSource::User ? "user" : "project";
}

fs::path user_skills_dir() { return config::paths::agent_dir() / "skills"; }

fs::path project_skills_dir(const fs::path& cwd) { return cwd / ".tarnel" / "skills"; }

std::pair<std::string, std::string> split_frontmatter(std::string_view text) {
    // A final line break ends the last line; it opens no new one.
    const auto lines = mavo_base::text::split_lines(text);
    // Lines before the opening delimiter are dropped; an unclosed front
    // matter runs to the end and leaves no body.
    const auto found = find_front_matter(lines, FrontMatterStart::AnyLine);
    std::string front;
    std::size_t consumed = lines.size();
    if (found) {
        const std::size_t end = found->close.value_or(lines.size());
        for (std::size_t i = found->open + 1; i < end; ++i) {
            front.append(lines[i]);
            front.push_back('\n');
        }
        if (found->close) consumed = *found->close + 1;
    }
    std::string body;
    for (std::size_t i = consumed; i < lines.size(); ++i) {
        if (i > consumed) body.push_back('\n');
        body.append(lines[i]);
    }
    return {std::move(front), std::move(body)};
}

std::expected<std::pair<SkillFrontmatter, std::string>, std::string> parse_frontmatter(std::string_view text) {
    // Editors on some systems begin a UTF-8 file with a byte-order mark; it
    // is not part of the first line.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    auto [front, body] = split_frontmatter(text);
    YAML::Node doc;
    try {
        doc = YAML::Load(front);
    } catch (const YAML::Exception& e) {
        return Fail(std::string(e.what()));
    }
    WalkBudget budget;
    budget.bytes = front.size() + kAliasSlackBytes;
    if (auto refused = check_tree(doc, budget)) return Fail(*refused);

    SkillFrontmatter fm;
    bool have_name = false, have_description = false;
    if (doc.IsMap()) {
        for (std::string_view key : kKeys) {
            // Look the key up by a scan: operator[] on a const node would
            // treat a missing key and a null value alike.
            for (const auto& kv : doc) {
                if (kv.first.IsScalar() && kv.first.Scalar() == key) {
                    if (auto err = apply(fm, key, kv.second, have_name, have_description)) return Fail(*err);
                    break;
                }
            }
        }
        if (!have_name) return Fail("missing field `name`");
        if (!have_description) return Fail("missing field `description`");
    } else if (doc.IsSequence()) {
        if (doc.size() != kKeys.size()) {
            return Fail(fmt::format("invalid length {}, expected a sequence of {} values", doc.size(), kKeys.size()));
        }
        for (std::size_t i = 0; i < kKeys.size(); ++i) {
            if (auto err = apply(fm, kKeys[i], doc[i], have_name, have_description)) return Fail(*err);
        }
    } else {
        return Fail(fmt::format("invalid type: {}, expected the skill's front matter", kind_name(doc)));
    }
    return std::pair{std::move(fm), std::move(body)};
}

CoreResult<void> parse_skill_file(SkillManager& manager, const fs::path& path, SkillSource source) {
    // A cloned project may hold a huge SKILL.md: it is refused by its size,
    // before anything of it is read.
    {
        auto f = mavo_base::error::RegularFile::open(path);
        if (!f) return std::unexpected(CoreError(f.error()));
        if (f->size() > kMaxSkillFileBytes) {
            std::string message = fmt::format("Skill not loaded: {}",
                                              mavo_base::error::file_too_large_text(f->size(), kMaxSkillFileBytes));
            manager.add_diagnostic({path, message, DiagnosticLevel::Error});
            return std::unexpected(CoreError::skill(std::move(message)));
        }
    }
    auto text = read_file(path);
    if (!text) return std::unexpected(text.error());
    auto parsed = parse_frontmatter(*text);
    if (!parsed) {
        std::string message = fmt::format("Failed to parse frontmatter: {}", parsed.error());
        manager.add_diagnostic({path, message, DiagnosticLevel::Error});
        return std::unexpected(CoreError::skill(std::move(message)));
    }
    auto& [fm, body] = *parsed;
    if (fm.description.empty()) {
        manager.add_diagnostic({path, "Missing description", DiagnosticLevel::Error});
        return std::unexpected(CoreError::skill("Missing description"));
    }
    Skill skill{
        .name = fm.name,
        .description = fm.description,
        .file_path = path,
        .base_dir = parent_or_self(path),
        .read_when = fm.read_when.value_or(std::vector<std::string>{}),
        .content = std::move(body),
        .disable_model_invocation = fm.disable_model_invocation.value_or(false),
        .auto_inject = fm.auto_inject,
        .source = source,
    };
    auto& map = manager.skills();
    if (auto it = map.find(skill.name); it != map.end()) {
        manager.add_diagnostic({path,
                                fmt::format("Duplicate skill name '{}', already defined at {}", skill.name,
                                            it->second.file_path.string()),
                                DiagnosticLevel::Warning});
        return {};
    }
    std::string key = skill.name;
    map.emplace(std::move(key), std::move(skill));
    return {};
}

// A skill file that is not loaded is never dropped without a word: a reason
// the parse gave no diagnostic for (unreadable, not UTF-8) becomes one.
static void load_skill_file(SkillManager& manager, const fs::path& path, SkillSource source) {
    const std::size_t before = manager.diagnostics().size();
    if (auto r = parse_skill_file(manager, path, source); !r && manager.diagnostics().size() == before)
        manager.add_diagnostic({path, fmt::format("Skill not loaded: {}", r.error().to_string()), DiagnosticLevel::Error});
}

CoreResult<void> load_dir(SkillManager& manager, const fs::path& dir, SkillSource source) {
    std::error_code ec;
    // Pass one: Markdown files directly in the folder.
    fs::directory_iterator it(dir, ec);
    if (ec) return std::unexpected(CoreError::io(ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::unexpected(CoreError::io(ec));
        const fs::path& p = it->path();
        if (p.extension() != ".md") continue;
        // Only files are read: a pipe or device named like a skill would
        // block the read (and the skill list) for ever.
        std::error_code type_ec;
        if (fs::exists(it->status(type_ec)) && !fs::is_regular_file(it->status(type_ec)) &&
            !fs::is_directory(it->status(type_ec))) {
            continue;
        }
        load_skill_file(manager, p, source);
    }
    if (ec) return std::unexpected(CoreError::io(ec));

    // Pass two: "SKILL.md" up to two levels below the folder (a file in a
    // subfolder is the deepest), links to folders not descended into.
    // Every name counts here, hidden ones too, and no ignore file applies.
    mavo_base::walk::WalkOptions options;
    options.skip_hidden = false;
    options.ignore_files = false;
    options.git_ignore = false;
    options.parents = false;
    options.max_depth = 2;
    mavo_base::walk::Walker walk(dir, options);
    while (auto next = walk.next()) {
        if (!*next)
            return std::unexpected(CoreError::file_walk(fmt::format("IO error for operation on {}: {}", dir.string(),
                                                                    IoError::from_errno(next->error().code).message)));
        const auto& entry = **next;
        if (entry.depth == 0 || entry.path.filename() != "SKILL.md") continue;
        std::error_code type_ec;
        const auto status = fs::status(entry.path, type_ec);
        if (fs::exists(status) && !fs::is_regular_file(status) && !fs::is_directory(status)) continue;
        load_skill_file(manager, entry.path, source);
    }
    return {};
}

CoreResult<SkillManager> SkillManager::create() {
    SkillManager manager;
    if (auto r = manager.load(); !r) return std::unexpected(r.error());
    return manager;
}

CoreResult<void> SkillManager::load() {
    std::error_code ec;
    fs::path user = user_skills_dir();
    if (fs::exists(fs::status(user, ec)) && !ec) {
        if (auto r = load_dir(*this, user, SkillSource::User); !r) return r;
    }
    fs::path cwd = fs::current_path(ec);
    if (ec) return std::unexpected(CoreError::other("Could not get current directory"));
    fs::path project = project_skills_dir(cwd);
    if (fs::exists(fs::status(project, ec)) && !ec) {
        if (auto r = load_dir(*this, project, SkillSource::Project); !r) return r;
    }
    return {};
}

CoreResult<void> SkillManager::reload() {
    skills_.clear();
    diagnostics_.clear();
    return load();
}

const Skill* SkillManager::get(std::string_view name) const {
    auto it = skills_.find(name);
    return it == skills_.end() ? nullptr : &it->second;
}

std::vector<const Skill*> SkillManager::list() const {
    std::vector<const Skill*> out;
    out.reserve(skills_.size());
    for (const auto& [_, s] : skills_) out.push_back(&s);
    return out;
}

std::string xml_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

std::string prompt_block(const std::vector<const Skill*>& skills, const std::vector<std::string>& enabled) {
    std::vector<const Skill*> chosen;
    for (const Skill* s : skills) {
        if (!s->auto_inject || s->disable_model_invocation) continue;
        for (const auto& name : enabled) {
            if (name == s->name) {
                chosen.push_back(s);
                break;
            }
        }
    }
    if (chosen.empty()) return {};
    std::vector<std::string> lines = {
        "",
        "The following skills provide specialized instructions for specific tasks.",
        "Use the read tool to load a skill's file when the task matches its description.",
        "When a skill file references a relative path, resolve it against the skill directory.",
        "",
        "<skills>",
    };
    for (const Skill* s : chosen) {
        lines.push_back(fmt::format("  <skill name=\"{}\">", xml_escape(s->name)));
        lines.push_back(fmt::format("    <description>{}</description>", xml_escape(s->description)));
        if (!s->read_when.empty()) {
            lines.emplace_back("    <read_when>");
            for (const auto& r : s->read_when) {
                lines.push_back(fmt::format("      <scenario>{}</scenario>", xml_escape(r)));
            }
            lines.emplace_back("    </read_when>");
        }
        lines.push_back(fmt::format("    <file_path>{}</file_path>", xml_escape(s->file_path.string())));
        lines.emplace_back("  </skill>");
    }
    lines.emplace_back("</skills>");
    lines.emplace_back("");
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out.push_back('\n');
        out += lines[i];
    }
    return out;
}

}  // namespace mavo_ai_core::skills
