/*
 * Declares the commands that bring outside files and bytes into the wiki, manage a page's
 * attachments and move metadata out and back in. Each is a coroutine that ends in a JSON value or
 * an error text. Library functions named below are pulled into this namespace so that the commands
 * can call them unqualified.
 */
#pragma once
// The page's import commands: documents into `raw/`, page attachments and
// media, and the metadata backup file (export and import). The work itself
// is the wiki library's (mavo_ai_core/wiki/import.hpp).

#include "src/commands/wiki/wiki.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mavo_ai_core/wiki/import.hpp"

namespace mavo_agent_lib::commands::wiki {

// The import functions the agent's tool shares with these commands.
using mavo_ai_core::wiki::imports::attach_media;
using mavo_ai_core::wiki::imports::import_source_file;
using mavo_ai_core::wiki::imports::media_mime_type;
using mavo_ai_core::wiki::imports::rename_attachment;
using mavo_ai_core::wiki::imports::replace_path_occurrences;
using mavo_ai_core::wiki::imports::unique_media_path;

Task<std::expected<Value, std::string>> wiki_import(CommandContext ctx, std::string source_path);
Task<std::expected<Value, std::string>> wiki_attach_media(CommandContext ctx, std::string page,
                                                          std::string source_path);
// Takes the content itself instead of a source path, so the file name has to come separately. An
// empty vector fails with an error text.
Task<std::expected<Value, std::string>> wiki_attach_media_bytes(CommandContext ctx, std::string page,
                                                                std::string file_name,
                                                                std::vector<std::uint8_t> bytes);
Task<std::expected<Value, std::string>> wiki_rename_attachment(CommandContext ctx, std::string page,
                                                               std::string relative_path, std::string new_name);
Task<std::expected<Value, std::string>> wiki_delete_attachment(CommandContext ctx, std::string page,
                                                               std::string relative_path);
// The JSON reply pairs the media's relative path with a data URL holding the whole file; a file
// without a known media type is an error.
Task<std::expected<Value, std::string>> wiki_media_data_url(CommandContext ctx, std::string page, std::string path);
Task<std::expected<Value, std::string>> wiki_export_metadata(CommandContext ctx, std::optional<std::string> path);
// Both flags count as false when absent, so a trial run must be asked for explicitly.
Task<std::expected<Value, std::string>> wiki_import_metadata(CommandContext ctx, std::optional<std::string> path,
                                                             std::optional<bool> replace,
                                                             std::optional<bool> dry_run);

}  // namespace mavo_agent_lib::commands::wiki
