#pragma once
// The editor tab's commands: saving a file, opening one through the native
// dialog or reading it again, and saving HTML pages and choosing save locations.

#include "src/commands/command.hpp"

#include <expected>
#include <optional>
#include <string>

namespace mavo_agent_lib::commands::editor {

// The bytes "save_file" writes: a text's UTF-8 bytes, or one byte per array
// element (a non-negative integer's low eight bits, 0 for anything else).
std::expected<std::string, std::string> content_bytes(const Value& content);
// The print-ready page around `content` (inserted unchanged).
std::string print_page(std::string_view content);
// The proposed name of "save_as_pdf": `default_name` or "message.html", with
// ".html" appended unless it already ends so.
std::string html_file_name(const std::optional<std::string>& default_name);

Task<std::expected<void, std::string>> save_file(CommandContext ctx, std::string path, Value content);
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
