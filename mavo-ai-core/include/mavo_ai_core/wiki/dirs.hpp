#pragma once

// The wiki root and its top-level folders.

#include <expected>
#include <filesystem>

#include "mavo_ai_core/error.hpp"

namespace mavo_ai_core::wiki {

// MAVO_WIKI_ROOT, trimmed, when it is set and not blank; else ~/.tarnel/wiki
// (ending the program with "Could not find home directory" without a home).
std::filesystem::path wiki_root();

// Creates, in the wiki root, "daily", "concepts", "sources", "pages" and "raw"
// with any missing parents; stops at the first failure.
std::expected<void, IoError> ensure_wiki_dirs();

}  // namespace mavo_ai_core::wiki
