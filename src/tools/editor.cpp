/*
 * Turns the model's editor calls into events for the page and supplies the file reading and
 * language lookup behind them. A call first has its action read and the app handle fetched, then
 * goes to one branch. Opening checks the path text, makes the path absolute, reads the file on a
 * blocking worker and emits its content; closing emits a path or null, and the other two actions
 * emit only their name. Failures return before an event is emitted, so the page hears nothing of a
 * call that failed.
 */
#include "src/tools/editor.hpp"

#include "src/platform/app_handle.hpp"

#include "mavo_ai_core/path_utils.hpp"
#include "mavo_base/error/os_error.hpp"
#include "mavo_base/text/utf8.hpp"

#include <filesystem>
#include <utility>

namespace mavo_agent_lib::tools {

namespace fs = std::filesystem;
using mavo_ai_core::tools::fail;
using mavo_ai_core::tools::ToolResult;
using mavo_ai_core::tools::Value;

namespace {

// The last component of a path, trailing separators ignored; empty for ".."
// and for a path without one.
std::string_view last_component(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    // With the trailing slashes gone, "src/a.cpp/" yields "a.cpp", while "/" alone leaves an empty
    // component after its slash.
    auto slash = path.rfind('/');
    std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (last == ".." || last == "/") return {};
    return last;
}

// One row of the lookup table; the extension is held without its dot and in lower case, because
// the lookup lower-cases the path's extension before comparing.
struct LanguageEntry {
    std::string_view extension;
    std::string_view language;
};

constexpr LanguageEntry kLanguages[] = {
    {"c", "c"},           {"h", "c"},
    {"cc", "cpp"},        {"cpp", "cpp"},       {"cxx", "cpp"},          {"hpp", "cpp"},   {"hxx", "cpp"},
    {"cs", "csharp"},     {"go", "go"},         {"java", "java"},        {"kt", "kotlin"}, {"kts", "kotlin"},
    {"scala", "scala"},   {"sc", "scala"},      {"swift", "swift"},      {"rs", "rust"},   {"py", "python"},
    {"rb", "ruby"},       {"php", "php"},       {"js", "javascript"},    {"mjs", "javascript"},
    {"cjs", "javascript"}, {"jsx", "javascriptreact"},                   {"ts", "typescript"},
    {"mts", "typescript"}, {"cts", "typescript"}, {"tsx", "typescriptreact"},                  {"vue", "vue"},
    {"svelte", "svelte"}, {"astro", "astro"},   {"html", "html"},        {"htm", "html"},  {"css", "css"},
    {"scss", "scss"},     {"sass", "scss"},     {"less", "less"},        {"json", "json"}, {"yaml", "yaml"},
    {"yml", "yaml"},      {"toml", "toml"},     {"xml", "xml"},          {"sql", "sql"},   {"md", "markdown"},
    {"markdown", "markdown"},                   {"sh", "shell"},         {"bash", "bash"},
    {"dockerfile", "dockerfile"},
};

// Bytes that are not valid UTF-8 are replaced rather than reported, so the text can differ from
// the name on disk.
std::string display(const fs::path& p) { return mavo_base::text::decode_utf8_lossy(p.string()); }

// A relative path joined to the current folder; an absolute one as given.
std::expected<std::string, std::string> resolve(const std::string& path) {
    // The join does not normalise: "../a.txt" under "/work/app" becomes "/work/app/../a.txt". The
    // file itself is not looked at, so a path that does not exist resolves too.
    fs::path p(path);
    if (p.is_absolute()) return path;
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) return std::unexpected(mavo_base::error::IoError::from_error_code(ec).text());
    return display(cwd / p);
}

ToolResult text_output(std::string text) {
    return mavo_ai_core::tools::ToolOutput{{mavo_ai_core::tools::text_block(std::move(text))}, Value()};
}

// A missing key, a value that is not a string and arguments that are not an object all give
// nullopt, so callers cannot tell them apart. An empty string does count as given.
std::optional<std::string> text_arg(const Value& args, const char* key) {
    if (!args.is_object()) return std::nullopt;
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

std::string language_for_extension(std::string_view path) {
    std::string_view last = last_component(path);
    auto dot = last.rfind('.');
    // A dot in first place marks a hidden file, not an extension, so ".json" is plaintext. Only
    // the text after the last dot counts: "page.test.TSX" gives "tsx" and so "typescriptreact". A
    // name ending in a dot has an empty extension, which matches no row.
    if (dot == std::string_view::npos || dot == 0) return "plaintext";
    std::string ext = mavo_base::text::to_lower(last.substr(dot + 1));
    for (const auto& e : kLanguages)
        if (e.extension == ext) return std::string(e.language);
    return "plaintext";
}

std::expected<std::string, std::string> read_editor_file(const std::filesystem::path& path,
                                                         mavo_ai_core::path_utils::PathUse use) {
    namespace pu = mavo_ai_core::path_utils;
    // The same `use` goes to the check and to the read, and the read takes the path the check
    // returned, not the caller's argument. Keep the two paired, or the file would be read under
    // other rules than those it was checked for.
    auto checked = pu::check_path(path.string(), "/", {.use = use});
    if (!checked) return std::unexpected(std::move(checked.error()));
    return pu::read_checked_text(*checked, use, kEditorMaxOpenBytes);
}

std::string EditorTool::description() const {
    return "Editor Tool for controlling the Editor Tab.\n\nActions:\n"
           "- open: Open a file in the Editor Tab (path: absolute or relative file path)\n"
           "- close: Close a file in the Editor Tab (path: optional, closes current file if not specified)\n"
           "- list: List all currently open files in the Editor Tab\n"
           "- get_current: Get the path of the currently active file\n\n"
           "Note: This tool does not save files - use the shell tool with 'code' or 'notepad' commands for "
           "editing.\n";
}

Value EditorTool::parameters() const {
    return {{"type", "object"},
            {"properties",
             {{"action",
               {{"type", "string"},
                {"description", "The editor action to perform"},
                {"enum", {"open", "close", "list", "get_current"}}}},
              {"path",
               {{"type", "string"}, {"description", "File path for open/close actions (absolute or relative path)"}}}}},
            {"required", {"action"}}};
}

mavo_base::runtime::Task<ToolResult> EditorTool::execute(Value arguments) const {
    auto action = text_arg(arguments, "action");
    if (!action) co_return fail("action is required");
    // Fetched before the action is looked at, so without an app handle even an unknown action
    // reports this failure.
    auto app = co_await platform::app_handle();
    if (!app) co_return fail("Failed to emit editor event: " + app.error());
    const std::string event = "editor_state_changed";

    if (*action == "open") {
        auto path = text_arg(arguments, "path");
        if (!path) co_return fail("path is required for open action");
        // The one path check: a NUL would cut the name short of the one
        // shown, and the program's own secrets are not the model's to read.
        if (auto r = mavo_ai_core::path_utils::check_path_text(*path); !r) co_return fail(r.error());
        auto resolved = resolve(*path);
        if (!resolved) co_return fail("Failed to get current directory: " + resolved.error());
        std::string file = *resolved;
        // The lambda takes its own copy of the path because `file` is still needed afterwards for
        // the error text, the payload and the answer. The read goes through run_blocking since
        // disk access would otherwise hold up the thread running this coroutine.
        auto read = [file]() { return read_editor_file(file, mavo_ai_core::path_utils::PathUse::ModelRead); };
        auto content = co_await mavo_base::runtime::run_blocking(read);
        if (!content) co_return fail("Failed to read file '" + file + "': " + content.error());
        std::string text = std::move(*content);
        std::string_view last = last_component(file);
        Value payload = {{"action", "open"},
                         {"file",
                          {{"path", file},
                           {"name", last.empty() ? file : std::string(last)},
                           {"content", std::move(text)},
                           {"language", language_for_extension(file)},
                           {"isDirty", false}}}};
        app->emit(event, payload);
        co_return text_output("Opened file: " + file);
    }
    if (*action == "close") {
        // The path is optional here: without one the event carries a null path, which stands for
        // the current file.
        auto path = text_arg(arguments, "path");
        std::optional<std::string> resolved;
        if (path) {
            if (auto r = mavo_ai_core::path_utils::check_path_text(*path); !r) co_return fail(r.error());
            // Resolved the same way as for opening, so a relative path given to both actions names
            // the same file to the page as long as the current folder has not changed. Nothing is
            // read, so a file since deleted can still be closed.
            auto r = resolve(*path);
            // Without a current folder the path is sent as given.
            resolved = r ? *r : *path;
        }
        app->emit(event, {{"action", "close"}, {"path", resolved ? Value(*resolved) : Value()}});
        co_return text_output(resolved ? "Closed file: " + *resolved : std::string("Closed current file"));
    }
    if (*action == "list") {
        app->emit(event, {{"action", "list"}});
        co_return text_output(
            "File list request sent to Editor Tab. Please check the Editor Tab for the current file list.");
    }
    if (*action == "get_current") {
        app->emit(event, {{"action", "get_current"}});
        co_return text_output(
            "Current file request sent to Editor Tab. Please check the Editor Tab for the current file.");
    }
    // Reached only when no branch matched, as each of them returns. The comparison is exact, so
    // "Open" ends here too.
    co_return fail("Unknown action: " + *action);
}

}  // namespace mavo_agent_lib::tools
