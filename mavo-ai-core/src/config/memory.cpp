#include "mavo_ai_core/config/memory.hpp"

#include <ctime>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "config/file_io.hpp"
#include "mavo_ai_core/config/paths.hpp"
#include "mavo_base/error/os_error.hpp"
#include "mavo_base/text/utf8.hpp"

namespace mavo_ai_core::config::paths {

namespace fs = std::filesystem;

namespace {

// Appends read, change and rewrite a whole file; one lock keeps two of them
// from losing each other's text.
std::mutex& memory_mutex() {
    static std::mutex m;
    return m;
}

std::expected<void, IoError> create_parent(const fs::path& file) {
    return detail::create_private_dirs(file.parent_path());
}

std::expected<void, IoError> append_to(const fs::path& file, std::string_view text,
                                       std::string_view separator) {
    std::lock_guard lock(memory_mutex());
    if (auto r = create_parent(file); !r) return r;
    std::string old;
    if (detail::anything_at(file)) {
        auto read = mavo_base::error::read_text_file(file);
        if (!read) return std::unexpected(read.error());
        old = std::move(*read);
    }
    std::string_view trimmed = mavo_base::text::trim(old);
    std::string content;
    if (trimmed.empty()) {
        content = text;
    } else {
        content.reserve(trimmed.size() + separator.size() + text.size());
        content.append(trimmed).append(separator).append(text);
    }
    return detail::write_private_file(file, content);
}

void add_section(std::string& out, const fs::path& file, std::string_view heading) {
    if (!detail::anything_at(file)) return;
    auto text = mavo_base::error::read_text_file(file);
    if (!text || mavo_base::text::trim(*text).empty()) return;
    out.append(heading).append(*text).append(kSectionEnd);
}

}  // namespace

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

std::expected<void, IoError> write_long_term_memory(std::string_view text) {
    std::lock_guard lock(memory_mutex());
    const fs::path file = memory_file();
    if (auto r = create_parent(file); !r) return r;
    return detail::write_private_file(file, text);
}

std::expected<bool, IoError> update_long_term_memory(
    const std::function<std::optional<std::string>(const std::string&)>& change) {
    std::lock_guard lock(memory_mutex());
    const fs::path file = memory_file();
    std::string old;
    if (detail::anything_at(file)) {
        auto read = mavo_base::error::read_text_file(file);
        if (!read) return std::unexpected(read.error());
        old = std::move(*read);
    }
    std::optional<std::string> next = change(old);
    if (!next) return false;
    if (auto r = create_parent(file); !r) return std::unexpected(r.error());
    if (auto w = detail::write_private_file(file, *next); !w) return std::unexpected(w.error());
    return true;
}

std::expected<void, IoError> append_long_term_memory(std::string_view text) {
    return append_to(memory_file(), text, "\n\n---\n\n");
}

std::expected<std::string, IoError> read_today_memory() {
    const fs::path file = today_memory_file();
    if (!detail::anything_at(file)) return std::string();
    return mavo_base::error::read_text_file(file);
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
