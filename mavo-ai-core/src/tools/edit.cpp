#include "mavo_ai_core/tools/edit.hpp"

#include <fmt/format.h>

#include "common.hpp"
#include "mavo_ai_core/path_utils.hpp"
#include "mavo_ai_core/tools/write.hpp"
#include "mavo_base/error/os_error.hpp"
#include "mavo_base/fs/folders.hpp"

namespace mavo_ai_core::tools {

namespace {

// How often an edit starts again from a text another program saved while it
// was being written, before the model is told to try later.
constexpr int kEditTries = 8;

std::string unify_endings(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
        out.push_back(s[i]);
    }
    return out;
}

}  // namespace

std::string EditTool::description() const {
    return "Edit a file by replacing specific text. Takes a path and a list of search/replace edits. Each edit "
           "replaces the first occurrence of 'old' with 'new'. Shows a diff of changes before applying.";
}

Value EditTool::parameters() const {
    Value item = {{"type", "object"},
                  {"properties",
                   {{"old", {{"type", "string"}, {"description", "Text to search for (exact match)"}}},
                    {"new", {{"type", "string"}, {"description", "Text to replace with"}}}}},
                  {"required", Value::array({"old", "new"})}};
    return Value{
        {"type", "object"},
        {"properties",
         {{"path", {{"type", "string"}, {"description", "Absolute or relative path to the file"}}},
          {"edits", {{"type", "array"}, {"description", "List of edits to apply"}, {"items", item}}},
          {"dry_run",
           {{"type", "boolean"}, {"description", "If true, only show diff without applying"}, {"default", false}}}}},
        {"required", Value::array({"path", "edits"})}};
}

ToolResult EditTool::run(const Value& args) const {
    const auto path_arg = detail::string_arg(args, "path");
    if (!path_arg) return fail("path must be a string");
    const Value* edits = nullptr;
    if (auto it = args.find("edits"); it != args.end() && it->is_array()) edits = &*it;
    if (!edits) return fail("edits must be an array");
    bool dry_run = false;
    if (auto it = args.find("dry_run"); it != args.end() && it->is_boolean()) dry_run = it->get<bool>();

    // The one path check (a link anywhere in the path that leads out of the
    // allowed folders is refused as well, since the edit is written through
    // it); the file is read and written through its folder's handle, opened
    // along the path the check found: a link put in the way afterwards cannot
    // redirect either.
    auto opened = path_utils::open_write_target(*path_arg, cwd_, false);
    if (!opened) return fail(opened.error());
    const std::filesystem::path& target = opened->path;
    const path_utils::CheckedFolder& folder = opened->folder;
    const std::filesystem::path& name = opened->name;
    const std::filesystem::path entry = folder.entry(name);

    // Every edit needs its search text: an edit without one would silently
    // insert its replacement at the start of the file.
    std::vector<std::pair<std::string, std::string>> pairs;
    pairs.reserve(edits->size());
    for (std::size_t i = 0; i < edits->size(); ++i) {
        const Value& e = (*edits)[i];
        if (!e.is_object()) return fail(fmt::format("edits[{}] must be an object with \"old\" and \"new\" texts", i));
        const auto old_text = detail::string_arg(e, "old");
        if (!old_text) return fail(fmt::format("edits[{}] has no \"old\" text: give the exact text to replace", i));
        pairs.emplace_back(unify_endings(*old_text), unify_endings(detail::string_arg(e, "new").value_or(std::string())));
    }

    // The file is replaced only while it still holds the text the edits were
    // made on: a save another program made meanwhile is read again and the
    // edits made on it, never undone; lines it only appended are kept.
    std::optional<std::string> file_text;
    std::string new_text;
    std::optional<std::string> written_hash;
    for (int attempt = 1;; ++attempt) {
        // Only a regular file is edited (a named pipe would wait for a
        // writer), and only one small enough to be held, changed and listed
        // in memory.
        // path-check: the checked folder's handle
        auto file = mavo_base::error::read_regular_text_file(entry, kWriteMaxPreviousBytes);
        if (!file) return fail(file.error().text());
        file_text = std::move(*file);
        new_text = unify_endings(*file_text);
        for (const auto& [old_u, new_u] : pairs) {
            const auto pos = new_text.find(old_u);
            if (pos == std::string::npos) return fail("Could not find text to replace:\n" + old_u);
            new_text.replace(pos, old_u.size(), new_u);
        }
        if (dry_run) break;
        auto w = write_atomic_verified(folder, name, target, new_text, sha256_hex(new_text), &file_text);
        if (!w) return fail(w.error());
        if (w->placed) {
            *file_text += w->appended;
            new_text += w->appended;
            written_hash = sha256_hex(new_text);
            break;
        }
        if (attempt >= kEditTries)
            return fail(fmt::format("{} keeps changing on disk; nothing was written, try again",
                                    detail::path_text(target)));
    }

    const std::string diff = format_line_diff(*file_text, new_text);
    const std::string original_hash = sha256_hex(*file_text);
    const std::string modified_hash = sha256_hex(new_text);

    Value details = Value::object();
    details["atomic"] = !dry_run;
    details["changed"] = new_text != *file_text;
    details["diff"] = diff;
    details["diff_bytes"] = diff.size();
    details["diff_lines"] = count_lines(diff);
    details["dry_run"] = dry_run;
    details["edits_applied"] = edits->size();
    details["hash_verified"] = !dry_run;
    details["modified_hash"] = modified_hash;
    details["modified_size_bytes"] = new_text.size();
    details["original_hash"] = original_hash;
    details["original_size_bytes"] = file_text->size();
    details["path"] = detail::path_text(target);
    details["written_hash"] = written_hash ? Value(*written_hash) : Value(nullptr);
    ToolOutput out;
    out.content.push_back(
        text_block(fmt::format("{} edit(s) {}", edits->size(), dry_run ? "would be applied (dry run)" : "applied")));
    out.details = std::move(details);
    return out;
}

mavo_base::runtime::Task<ToolResult> EditTool::execute(Value arguments) const {
    auto self = *this;
    auto fn = [self, args = std::move(arguments)]() { return self.run(args); };
    ToolResult r = co_await run_tool_blocking(fn);
    co_return r;
}

}  // namespace mavo_ai_core::tools
