#pragma once

// The memory files of the current identity: the long-term "MEMORY.md" and one
// daily file per local date in the `memory` folder ("2025-01-31.md"), and the
// memory context that a new session puts into its system prompt.
//
// Every write goes through the guarded read-change-write of user files
// (mavo_base/fs/user_file.hpp): the whole file replaced through a temporary
// file, so a crash never leaves half a file, under the lock of its folder
// that every window takes, and never over text another program saved or
// appended meanwhile. A file that is not UTF-8 text is never rewritten.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "mavo_ai_core/error.hpp"

namespace mavo_ai_core::config::paths {

inline constexpr std::string_view kLongTermHeading = "# MEMORY.md - Long-term Memory\n\n";
inline constexpr std::string_view kTodayHeading = "# Daily Memory - Today\n\n";
inline constexpr std::string_view kYesterdayHeading = "# Daily Memory - Yesterday\n\n";
inline constexpr std::string_view kSectionEnd = "\n\n---\n\n";

// Today's calendar date in the computer's local time zone.
std::chrono::year_month_day local_today();

std::filesystem::path memory_file();                                      // identity folder / MEMORY.md
std::filesystem::path daily_memory_file(std::chrono::year_month_day date); // memory folder / YYYY-MM-DD.md
std::filesystem::path today_memory_file();
std::filesystem::path yesterday_memory_file();

// Replaces MEMORY.md with `text`; with `expected`, only while the file still
// holds that text (the text the user edited), else it fails with
// kMemoryChangedText and nothing is written.
std::expected<void, IoError> write_long_term_memory(std::string_view text,
                                                    std::optional<std::string_view> expected = std::nullopt);
inline constexpr std::string_view kMemoryChangedText =
    "MEMORY.md was changed since it was opened (by the agent, another window or another program); nothing was "
    "saved. Reload it and make the change again.";
// Reads MEMORY.md (the empty text when there is none), hands the text to
// `change` and, when that gives a new text, replaces the file with it. The
// lock that every write of MEMORY.md takes is held from the read to the
// write, so no other save or memory command slips in between. True when the
// file was written.
std::expected<bool, IoError> update_long_term_memory(
    const std::function<std::optional<std::string>(const std::string&)>& change);
// Appends `text` to MEMORY.md after the trimmed old text and "\n\n---\n\n"
// (just `text` when the old text is missing or blank).
std::expected<void, IoError> append_long_term_memory(std::string_view text);
// Today's daily file, or the empty text when there is none (read with
// `read_memory_text`).
std::expected<std::string, IoError> read_today_memory();
// Appends `text` to today's daily file after the trimmed old text and "\n\n".
std::expected<void, IoError> append_daily_memory(std::string_view text);

// The refusal of a memory file whose links lead out of the identity folder.
inline constexpr std::string_view kMemoryEscapeText = "Memory file path escapes memory directory";
// The largest memory file that is read.
inline constexpr std::uint64_t kMemoryMaxReadBytes = 64ull * 1024 * 1024;

// Where a memory file of the current identity really lies, its links
// resolved: nullopt when nothing exists there. Fails with "Failed to resolve
// memory base directory: {}", "Failed to resolve memory file path: {}" or
// kMemoryEscapeText when the resolved file is not inside the resolved
// identity folder, so a link in the memory files never reaches other files.
std::expected<std::optional<std::filesystem::path>, std::string> contained_memory_path(
    const std::filesystem::path& file);

// A memory file's text, read from where it really lies once that is known to
// be inside the identity folder (see `contained_memory_path`, whose failures
// come back as the error's text); nullopt when nothing exists there. Only a
// regular file of at most kMemoryMaxReadBytes is read.
std::expected<std::optional<std::string>, IoError> read_memory_text(const std::filesystem::path& file);

// The long-term file, today's and yesterday's daily files, each that exists,
// reads and is not blank as heading + text + "\n\n---\n\n". Never fails.
std::string load_memory_context();

}  // namespace mavo_ai_core::config::paths
