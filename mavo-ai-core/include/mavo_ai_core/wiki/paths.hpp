#pragma once

// Page and attachment path checks, and the process-wide index handle.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "mavo_ai_core/path_utils.hpp"
#include "mavo_ai_core/wiki/dirs.hpp"
#include "mavo_ai_core/wiki/error.hpp"
#include "mavo_ai_core/wiki/index/index.hpp"

namespace mavo_ai_core::wiki {

// The wiki root (MAVO_WIKI_ROOT trimmed, else ~/.tarnel/wiki), anew each call.
inline std::filesystem::path default_wiki_root() { return wiki_root(); }

// The path check's text rules (see path_utils): no path argument may hold a
// NUL or another control character.
using path_utils::has_control_char;
using path_utils::printable_path;
// `root` joined with the relative path `rel`, once the deepest existing part
// of it, links followed, is known to lie under the real root; else
// OutsideRoot. A folder link inside the wiki pointing elsewhere is refused.
std::expected<std::filesystem::path, WikiError> resolve_in_root(const std::filesystem::path& root,
                                                                std::string_view rel);

// Whether the relative path (its "." parts skipped) is the index folder
// ".index" or lies inside it: nothing but the index itself lives there.
bool is_index_path(std::string_view rel);
// Whether `path`, resolved through links as far as it exists, is the index
// folder of the wiki at `root` or lies inside it.
bool inside_index_folder(const std::filesystem::path& root, const std::filesystem::path& path);
// `root` joined with the relative path `rel` when no part of it that exists
// is a link and it is not inside the index folder; else OutsideRoot. Used
// where a step through a link could reach a file outside the wiki
// (attachments, folder listings).
std::expected<std::filesystem::path, WikiError> resolve_no_links(const std::filesystem::path& root,
                                                                 std::string_view rel);
// Other "invalid {label}: {path}" when a part of the path is a name that
// Windows cannot hold (CON, PRN, AUX, NUL, COM1-9, LPT1-9 with any
// extension; one of < > : " | ? *; a trailing "." or space): a wiki may be
// synced to such a machine, so no new file gets one.
std::expected<void, WikiError> validate_portable_name(std::string_view path, std::string_view label);

// The name under which a writer stages a file beside `file_name` before
// moving it into place: ".{name}.{block id}.tmp", the name cut to 100 bytes.
std::string staged_name(std::string_view file_name);
// Whether a file name is one our writers stage under (the form above, a new
// page's ".{block id}.new", the atomic writer's ".{name}.{12 letters or
// digits}.tmp"): such a file is never a page or an attachment, and one left
// by a writer killed mid-write is ours to remove.
bool is_staged_name(std::string_view file_name);
// Removes the staged files under `root` (the index folder included) that no
// writer can still be using: the caller holds the wiki's open lock alone.
// Only regular files of this user with a staged name, never through a link.
// Answers how many were removed.
std::size_t sweep_staged_files(const std::filesystem::path& root);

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
