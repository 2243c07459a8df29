#pragma once

// Page and attachment path checks, and the process-wide index handle.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "mavo_ai_core/wiki/dirs.hpp"
#include "mavo_ai_core/wiki/error.hpp"
#include "mavo_ai_core/wiki/index/index.hpp"

namespace mavo_ai_core::wiki {

// The wiki root (MAVO_WIKI_ROOT trimmed, else ~/.tarnel/wiki), anew each call.
inline std::filesystem::path default_wiki_root() { return wiki_root(); }

// Whether the text holds a NUL or another control character (below U+0020,
// or DEL): no path argument may.
bool has_control_char(std::string_view text);
// The text with each control character written as "\\xNN", for messages.
std::string printable_path(std::string_view text);
// `root` joined with the relative path `rel`, once the deepest existing part
// of it, links followed, is known to lie under the real root; else
// OutsideRoot. A folder link inside the wiki pointing elsewhere is refused.
std::expected<std::filesystem::path, WikiError> resolve_in_root(const std::filesystem::path& root,
                                                                std::string_view rel);

// Every component (split at "/" and "\") a plain name or "."; no drive or
// device prefix, no root.
bool is_safe_relative_path(std::string_view path);
// Trimmed, leading and trailing "/" removed, then safe; else Other
// "invalid {label}: {cleaned}".
std::expected<void, WikiError> validate_relative_path(std::string_view path, std::string_view label);
// Other "invalid page path: {id}" or "page must be a markdown file: {id}".
std::expected<void, WikiError> validate_page_path(std::string_view page_id);
std::expected<void, WikiError> validate_attachment_path(std::string_view page_id, std::string_view path);

// The one index of the process, opened on first use; a failed opening is
// "failed to open wiki index: {cause}" and the next call tries again.
std::expected<std::shared_ptr<WikiIndex>, std::string> global_index();
// The incremental scan of the process-wide index.
std::expected<ScanResult, std::string> scan_global_index();
// The whole text of a page file of the process-wide index: the page-path
// check's text, or "Failed to read {page}: {cause}".
std::expected<std::string, std::string> read_page_text(std::string_view page);

}  // namespace mavo_ai_core::wiki
