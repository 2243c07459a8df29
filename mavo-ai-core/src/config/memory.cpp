#include "mavo_ai_core/config/memory.hpp"

#include <algorithm>
#include <ctime>
#include <system_error>

#include <fmt/format.h>

#include "config/file_io.hpp"
#include "mavo_ai_core/config/paths.hpp"
#include "mavo_base/error/os_error.hpp"
#include "mavo_base/fs/user_file.hpp"
#include "mavo_base/text/utf8.hpp"

namespace mavo_ai_core::config::paths {

namespace fs = std::filesystem;

namespace {

// Changes a memory file through the one guarded read-change-write of user
// files: the lock of its folder (which every window's memory writer takes)
// from the read to the rename, the file compared again just before it, text
// an outside program appends meanwhile kept after the change. A file that is
// not UTF-8 text is never rewritten. `change` gets the text as read (no
// byte-order mark; empty when there is no file); a refusal comes back as the
// error's text. The file must not lead out of the identity folder, when
// checked and when written: the facility takes it there through the
// folder's handle, making a missing memory folder the same way.
std::expected<bool, IoError> change_memory_file(
    const fs::path& file, const std::function<std::expected<std::optional<std::string>, std::string>(std::string_view)>& change) {
    if (auto inside = contained_memory_path(file); !inside) return std::unexpected(IoError::other(std::move(inside.error())));
    mavo_base::fs::UserFileOptions options{.max_bytes = kMemoryMaxReadBytes};
    options.atomic.within = memory_file().parent_path();
    auto r = mavo_base::fs::update_user_file(
        file, [&](const mavo_base::fs::UserFileText& read) { return change(read.text()); }, options);
    if (!r) return std::unexpected(IoError::other(r.error().message()));
    return *r;
}

std::expected<void, IoError> append_to(const fs::path& file, std::string_view text, std::string_view separator) {
    auto r = change_memory_file(file, [&](std::string_view old) -> std::expected<std::optional<std::string>, std::string> {
        std::string_view trimmed = mavo_base::text::trim(old);
        std::string content;
        if (trimmed.empty()) return std::string(text);
        content.reserve(trimmed.size() + separator.size() + text.size());
        content.append(trimmed).append(separator).append(text);
        return content;
    });
    if (!r) return std::unexpected(r.error());
    return {};
}

void add_section(std::string& out, const fs::path& file, std::string_view heading) {
    auto text = read_memory_text(file);
    if (!text || !*text || mavo_base::text::trim(**text).empty()) return;
    out.append(heading).append(**text).append(kSectionEnd);
}

}  // namespace

std::expected<std::optional<fs::path>, std::string> contained_memory_path(const fs::path& file) {
    std::error_code ec;
    if (!fs::exists(file, ec)) return std::nullopt;
    const fs::path base = fs::canonical(memory_file().parent_path(), ec);
    if (ec) return std::unexpected("Failed to resolve memory base directory: " + IoError::from_error_code(ec).text());
    fs::path real = fs::canonical(file, ec);
    if (ec) return std::unexpected("Failed to resolve memory file path: " + IoError::from_error_code(ec).text());
    // Inside by whole components: the base folder itself is no memory file.
    auto [b, f] = std::mismatch(base.begin(), base.end(), real.begin(), real.end());
    if (b != base.end() || f == real.end()) return std::unexpected(std::string(kMemoryEscapeText));
    return real;
}

std::expected<std::optional<std::string>, IoError> read_memory_text(const fs::path& file) {
    auto real = contained_memory_path(file);
    if (!real) return std::unexpected(IoError::other(std::move(real.error())));
    if (!*real) return std::nullopt;
    // Read where the check found the file, not through the links again.
    auto text = mavo_base::error::read_regular_text_file(**real, kMemoryMaxReadBytes);
    if (!text) return std::unexpected(text.error());
    // A byte-order mark is not part of the text (writes keep it in the file).
    if (text->starts_with(mavo_base::fs::kUtf8Bom)) text->erase(0, mavo_base::fs::kUtf8Bom.size());
    return std::move(*text);
}

std::chrono::year_month_day local_today() {
    std::time_t now = std::time(nullptr);
    std::tm tm {};
    ::localtime_r(&now, &tm);
    return std::chrono::year{tm.tm_year + 1900} / std::chrono::month{static_cast<unsigned>(tm.tm_mon + 1)} /
           std::chrono::day{static_cast<unsigned>(tm.tm_mday)};
}

fs::path memory_file() { return identity_dir() / "MEMORY.md"; }

fs::path daily_memory_file(std::chrono::year_month_day date) {
    auto name = fmt::format("{:04}-{:02}-{:02}.md", static_cast<int>(date.year()),
                            static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
    return memory_dir() / name;
}

fs::path today_memory_file() { return daily_memory_file(local_today()); }

fs::path yesterday_memory_file() {
    return daily_memory_file(std::chrono::sys_days(local_today()) - std::chrono::days{1});
}

std::expected<void, IoError> write_long_term_memory(std::string_view text, std::optional<std::string_view> expected) {
    auto r = change_memory_file(memory_file(), [&](std::string_view old) -> std::expected<std::optional<std::string>, std::string> {
        if (expected && old != *expected) return std::unexpected(std::string(kMemoryChangedText));
        return std::string(text);
    });
    if (!r) return std::unexpected(r.error());
    return {};
}

std::expected<bool, IoError> update_long_term_memory(
    const std::function<std::optional<std::string>(const std::string&)>& change) {
    return change_memory_file(memory_file(), [&](std::string_view old) -> std::expected<std::optional<std::string>, std::string> {
        return change(std::string(old));
    });
}

std::expected<void, IoError> append_long_term_memory(std::string_view text) {
    return append_to(memory_file(), text, "\n\n---\n\n");
}

std::expected<std::string, IoError> read_today_memory() {
    auto text = read_memory_text(today_memory_file());
    if (!text) return std::unexpected(text.error());
    return text->value_or(std::string());
}

std::expected<void, IoError> append_daily_memory(std::string_view text) {
    return append_to(today_memory_file(), text, "\n\n");
}

std::string load_memory_context() {
    std::string out;
    add_section(out, memory_file(), kLongTermHeading);
    add_section(out, today_memory_file(), kTodayHeading);
    add_section(out, yesterday_memory_file(), kYesterdayHeading);
    return out;
}

}  // namespace mavo_ai_core::config::paths
