#pragma once

// A settings or models file that its reader refuses (cut short, empty, not
// the record) holds the user's choices: it is never replaced in place. Before
// anything writes a new one it is kept beside it as
// "<name>.corrupt-<local time>".

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "mavo_ai_core/error.hpp"

namespace mavo_ai_core::config {

inline constexpr std::string_view kCorruptInfix = ".corrupt-";

// Keeps the file at `file`, which its reader refused, and logs where at WARN.
// A readable file is copied byte for byte into a new private file and stays
// in place; one that cannot be read at all is renamed. Gives the kept path,
// or nothing when this process has already kept these same bytes (start-up
// keeps the file, the first save then finds it unchanged), when nothing is
// there, or when a folder stands there (no write can replace it).
std::expected<std::optional<std::filesystem::path>, IoError> keep_unreadable_file(
    const std::filesystem::path& file);

}  // namespace mavo_ai_core::config
