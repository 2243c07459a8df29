#pragma once
// The editor tab's commands: saving a file, opening one through the native
// dialog or reading it again, and saving HTML pages and choosing save locations.

#include "src/commands/command.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace mavo_agent_lib::commands::editor {

// The bytes "save_file" writes: a text's UTF-8 bytes, or one byte per array
// element (a non-negative integer's low eight bits, 0 for anything else).
std::expected<std::string, std::string> content_bytes(const Value& content);
// The print-ready page around `content` (inserted unchanged).
std::string print_page(std::string_view content);
// The proposed name of "save_as_pdf": `default_name` or "message.html", with
// ".html" appended unless it already ends so.
std::string html_file_name(const std::optional<std::string>& default_name);

// What a refused "save_file" says, after the path, when the file changed on
// disk since the text given as `expectedHash` was read: the page offers to
// save again (`overwrite`) or to refresh.
inline constexpr std::string_view kChangedOnDisk = "changed on disk since it was opened or refreshed";

// With `expected_hash` (the SHA-256 of the text the editor last read or
// saved, in lowercase hex), the file is written only while it still holds
// that text, compared again just before the new file takes its place;
// `overwrite` writes whatever it holds now. A file in a folder the user may
// not write is written in place.
Task<std::expected<void, std::string>> save_file(CommandContext ctx, std::string path, Value content,
                                                 std::optional<std::string> expected_hash = std::nullopt,
                                                 std::optional<bool> overwrite = std::nullopt);
Task<std::expected<void, std::string>> save_html(CommandContext ctx, std::string path, std::string content);
Task<std::expected<Value, std::string>> save_as_pdf(CommandContext ctx, std::optional<std::string> default_name,
                                                    std::string content);
Task<std::expected<Value, std::string>> open_file_dialog(CommandContext ctx);
// The editor's reload from disk: the file at `path` as "open_file_dialog"
// answers it.
Task<std::expected<Value, std::string>> read_file_content(CommandContext ctx, std::string path);
Task<std::expected<Value, std::string>> save_file_dialog(CommandContext ctx, std::optional<std::string> default_name,
                                                         std::string content);

}  // namespace mavo_agent_lib::commands::editor
