/*
 * Finds files below a folder whose displayed path matches a glob pattern and lists them by
 * modification time, newest first. The blocking work is handed to run_tool_blocking, which the
 * coroutine awaits. A search checks the folder and compiles the pattern before it walks the tree,
 * then collects matches up to a fixed cap, sorts them and builds the text. Bad arguments and walk
 * errors end it with a failure instead of a partial list.
 */
#include "mavo_ai_core/tools/glob.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "common.hpp"
#include "mavo_ai_core/path_utils.hpp"
#include "mavo_base/glob/glob.hpp"
#include "mavo_base/walk/walk.hpp"

namespace mavo_ai_core::tools {

std::string GlobTool::description() const {
    return "- Fast file pattern matching tool that works with any codebase size\n"
           "- Supports glob patterns like \"**/*.js\" or \"src/**/*.ts\"\n"
           "- Returns matching file paths sorted by modification time\n"
           "- Use this tool when you need to find files by name patterns\n"
           "- You have the capability to call multiple tools in a single response. It is always better to "
           "speculatively perform multiple searches as a batch that are potentially useful.";
}

// The "." default only informs the model; run applies its own, so the two must be changed
// together.
Value GlobTool::parameters() const {
    return Value{
        {"properties",
         {{"path",
           {{"default", "."},
            {"description",
             "The directory to search in. If not specified, the current working directory will be used. "
             "IMPORTANT: Omit this field to use the default directory. DO NOT enter \"undefined\" or \"null\" - "
             "simply omit it for the default behavior. Must be a valid directory path if provided."},
            {"type", "string"}}},
          {"pattern",
           {{"description",
             "The glob pattern to match files against (e.g., \"**/*.rs\", \"*.js\", \"src/**/*.ts\")"},
            {"type", "string"}}}}},
        {"required", Value::array({"pattern"})},
        {"type", "object"}};
}

ToolResult GlobTool::run(const Value& args) const {
    const auto pattern = detail::string_arg(args, "pattern");
    if (!pattern) return fail("pattern must be a string");
    // A "path" that is not a string also falls back to ".", whereas a bad pattern fails.
    const std::string path_arg = detail::string_arg(args, "path").value_or(".");
    auto checked = path_utils::check_path(path_arg, cwd_, {.use = path_utils::PathUse::ModelRead, .folder_allowed = true});
    if (!checked) return fail(checked.error());
    const std::filesystem::path& root = checked->path;
    mavo_base::glob::GlobOptions gopts;
    gopts.alternatives = true;
    auto glob = mavo_base::glob::Glob::compile(*pattern, gopts);
    if (!glob) return fail(glob.error().to_string());

    const std::string cwd_clean = detail::clean_cwd(cwd_);
    // One match; the time is kept here so that sorting needs no further file calls.
    struct Found {
        std::string shown;
        struct timespec mtime;
    };
    std::vector<Found> found;
    bool truncated = false;
    mavo_base::walk::Walker walker(root);
    while (auto item = walker.next()) {
        if (!item->has_value()) return fail(item->error().to_string());
        const auto& entry = **item;
        if (!entry.is_file()) continue;
        // The pattern is tested against the path relative to the working folder, not to the
        // searched one: with cwd "/w" and path "src", "/w/src/a.ts" is matched as "src/a.ts".
        // Files outside cwd are matched by their full path.
        std::string shown = detail::shown_path(entry.path.native(), cwd_clean);
        if (!glob->matches(shown)) continue;
        struct stat st{};
        // Stays zero when stat fails, for instance on a file deleted since it was listed; such a
        // file is still reported, behind those with later times.
        struct timespec mtime{0, 0};
        if (::stat(entry.path.c_str(), &st) == 0) mtime = st.st_mtim;
        found.push_back(Found{std::move(shown), mtime});
        // The cap applies in walk order, before sorting, so a truncated list holds the first
        // matches met, not the newest of the whole tree.
        if (found.size() == kGlobMaxResults) {
            truncated = true;
            break;
        }
    }
    // Nanoseconds decide within the same second; files with equal times keep their walk order.
    std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
        if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec > b.mtime.tv_sec;
        return a.mtime.tv_nsec > b.mtime.tv_nsec;
    });

    std::string text;
    if (found.empty()) {
        text = fmt::format("No files found matching '{}'", *pattern);
    } else {
        text = fmt::format("Found {} files{}", found.size(),
                           truncated ? fmt::format(" (showing first {})", kGlobMaxResults) : std::string());
        for (const auto& f : found) {
            text += '\n';
            // Converted only now, because matching has to see the real bytes of the name.
            text += detail::path_text(std::filesystem::path(f.shown));
        }
        if (truncated) {
            text += fmt::format(
                "\n\n(Results are truncated: showing first {} results. Consider using a more specific path or "
                "pattern.)",
                kGlobMaxResults);
        }
    }
    ToolOutput out;
    out.content.push_back(text_block(std::move(text)));
    out.details = Value{{"files_found", found.size()}, {"pattern", *pattern}, {"truncated", truncated}};
    return out;
}

mavo_base::runtime::Task<ToolResult> GlobTool::execute(Value arguments) const {
    // The closure owns copies of the tool and its arguments, so run depends on neither this object
    // nor the caller's value.
    auto self = *this;
    auto fn = [self, args = std::move(arguments)]() { return self.run(args); };
    ToolResult r = co_await run_tool_blocking(fn);
    co_return r;
}

}  // namespace mavo_ai_core::tools
