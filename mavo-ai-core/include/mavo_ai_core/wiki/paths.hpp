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

}  // namespace mavo_ai_core::wiki
