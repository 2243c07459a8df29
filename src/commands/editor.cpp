#include "src/commands/editor.hpp"

#include "src/platform/dialogs.hpp"
#include "src/tools/editor.hpp"

#include "mavo_base/error/os_error.hpp"
#include "mavo_base/fs/folders.hpp"
#include "mavo_base/hash/sha256.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

namespace mavo_agent_lib::commands::editor {

namespace fs = std::filesystem;
using mavo_base::runtime::run_blocking;

namespace {

constexpr std::string_view kPageHead = R"(<!DOCTYPE html>
<html>
<head>
    <meta charset="UTF-8">
    <style>
        @media print {
            body { -webkit-print-color-adjust: exact; print-color-adjust: exact; }
        }
        body {
            font-family: -apple-system, BlinkMacSystemFont, 'Segoe UI', Roboto, Oxygen, Ubuntu, sans-serif;
            font-size: 12pt;
            line-height: 1.6;
            padding: 40px;
            max-width: 800px;
            margin: 0 auto;
            color: #333;
        }
        h1 { font-size: 24pt; margin-top: 24pt; border-bottom: 1px solid #ccc; padding-bottom: 8pt; }
        h2 { font-size: 18pt; margin-top: 18pt; }
        h3 { font-size: 14pt; margin-top: 14pt; }
        code {
            font-family: 'Courier New', Courier, monospace;
            font-size: 10pt;
            background: #f5f5f5;
            padding: 2px 4px;
            border-radius: 3px;
        }
        pre {
            background: #f5f5f5;
            padding: 12pt;
            border-radius: 5px;
            overflow-x: auto;
            font-size: 10pt;
        }
        pre code {
            background: none;
            padding: 0;
        }
        blockquote {
            border-left: 3px solid #ccc;
            margin-left: 0;
            padding-left: 12pt;
            color: #666;
        }
        ul, ol { padding-left: 24pt; }
        li { margin-bottom: 6pt; }
        table {
            border-collapse: collapse;
            width: 100%;
            margin: 12pt 0;
        }
        th, td {
            border: 1px solid #ddd;
            padding: 8pt;
            text-align: left;
        }
        th { background: #f5f5f5; }
        a { color: #0066cc; }
        img { max-width: 100%; height: auto; }
    </style>
</head>
<body>
)";

// A link is followed to the file it names, which keeps its mode.
fs::path followed(const std::string& path) {
    fs::path target(path);
    std::error_code ec;
    if (fs::is_symlink(target, ec)) {
        auto resolved = fs::weakly_canonical(target, ec);
        if (!ec) target = resolved;
    }
    return target;
}

// Whether a temporary file beside `path` cannot be made because of the
// folder (no write permission there), not because of the file system.
bool folder_refuses_temp(const mavo_base::fs::AtomicWriteFailure& f) {
    using Step = mavo_base::fs::AtomicWriteFailure::Step;
    const int e = f.error.code;
    return f.step == Step::CreateTemp && (e == EACCES || e == EPERM);
}

// A writable file in a folder the user may not write: its own bytes are
// replaced in place. The space the new text needs is taken first, so a full
// disk refuses before any byte of the file changes. With `expected`, only
// while the file still holds it.
std::expected<bool, std::string> write_in_place(const fs::path& path, std::string_view bytes,
                                                const std::optional<std::string>& expected) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::unexpected(mavo_base::error::IoError::from_errno(errno).text());
    auto fail = [fd](int e) -> std::expected<bool, std::string> {
        ::close(fd);
        return std::unexpected(mavo_base::error::IoError::from_errno(e).text());
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(errno);
    if (!S_ISREG(st.st_mode)) return fail(EINVAL);
    if (expected) {
        std::string now(static_cast<std::size_t>(st.st_size), '\0');
        std::size_t got = 0;
        while (got < now.size()) {
            const ssize_t n = ::pread(fd, now.data() + got, now.size() - got, static_cast<off_t>(got));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return fail(errno);
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        now.resize(got);
        if (now != *expected) {
            ::close(fd);
            return false;
        }
    }
    if (bytes.size() > static_cast<std::size_t>(st.st_size)) {
        if (int e = ::posix_fallocate(fd, 0, static_cast<off_t>(bytes.size())); e != 0 && e != EOPNOTSUPP && e != EINVAL)
            return fail(e);
    }
    std::size_t put = 0;
    while (put < bytes.size()) {
        const ssize_t n = ::pwrite(fd, bytes.data() + put, bytes.size() - put, static_cast<off_t>(put));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(errno);
        put += static_cast<std::size_t>(n);
    }
    if (::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) return fail(errno);
    if (::fsync(fd) != 0) return fail(errno);
    if (::close(fd) != 0) return std::unexpected(mavo_base::error::IoError::from_errno(errno).text());
    return true;
}

// Writes beside the file and renames into place, so a failure part-way (a
// full disk) leaves the old file whole; in place where the folder forbids a
// temporary file. With `expected`, only while the file still holds it (none:
// while there is no file), compared once the new text lies written beside
// it: false, and nothing written, when it changed.
std::expected<bool, std::string> write_replacing(const std::string& path, std::string_view bytes,
                                                 const std::optional<std::optional<std::string>>& expected = {}) {
    const fs::path target = followed(path);
    if (expected) {
        auto r = mavo_base::fs::write_file_atomic_if_unchanged(target, bytes, *expected);
        if (r) {
            if (r->replaced) (void)mavo_base::fs::carry_late_appends(*r->replaced, target);
            return r->placed;
        }
        if (folder_refuses_temp(r.error()) && *expected) return write_in_place(target, bytes, *expected);
        return std::unexpected(r.error().error.text());
    }
    auto r = mavo_base::fs::write_file_atomic_steps(target, bytes);
    if (r) return true;
    if (folder_refuses_temp(r.error()) && fs::exists(target)) return write_in_place(target, bytes, std::nullopt);
    return std::unexpected(r.error().error.text());
}

}  // namespace

std::expected<std::string, std::string> content_bytes(const Value& content) {
    if (content.is_string()) return content.get<std::string>();
    if (!content.is_array()) return std::unexpected(std::string("Content must be either a string or an array of bytes"));
    std::string bytes;
    bytes.reserve(content.size());
    for (const auto& e : content) {
        unsigned char b = 0;
        if (e.is_number_unsigned())
            b = static_cast<unsigned char>(e.get<std::uint64_t>() & 0xFF);
        else if (e.is_number_integer() && e.get<std::int64_t>() >= 0)
            b = static_cast<unsigned char>(e.get<std::int64_t>() & 0xFF);
        bytes.push_back(static_cast<char>(b));
    }
    return bytes;
}

std::string print_page(std::string_view content) {
    std::string page(kPageHead);
    page += content;
    page += "\n</body>\n</html>";
    return page;
}

std::string html_file_name(const std::optional<std::string>& default_name) {
    std::string name = default_name.value_or("message.html");
    if (!name.ends_with(".html")) name += ".html";
    return name;
}

std::string changed_on_disk(const std::string& path) {
    return fmt::format("Failed to save file: {} {}; save again to overwrite it, or refresh to load it", path,
                       kChangedOnDisk);
}

Task<std::expected<void, std::string>> save_file(CommandContext, std::string path, Value content,
                                                 std::optional<std::string> expected_hash,
                                                 std::optional<bool> overwrite) {
    auto bytes = content_bytes(content);
    if (!bytes) co_return std::unexpected(std::move(bytes.error()));
    const bool guarded = expected_hash.has_value() && !overwrite.value_or(false);
    auto write = [path = std::move(path), data = std::move(*bytes), guarded,
                  want = expected_hash.value_or("")]() -> std::expected<void, std::string> {
        if (!guarded) {
            auto r = write_replacing(path, data);
            if (!r) return std::unexpected(fmt::format("Failed to save file: {}: {}", path, r.error()));
            return {};
        }
        // Saved only over the text the editor read: what another program
        // wrote to the file since is never overwritten without being asked.
        const fs::path target = followed(path);
        std::optional<std::string> now;
        auto read = mavo_base::error::read_regular_file(target, UINT64_MAX);
        if (read) {
            now = std::move(*read);
        } else if (!read.error().is_not_found()) {
            return std::unexpected(fmt::format("Failed to save file: {}: {}", path, read.error().text()));
        }
        if (!now || mavo_base::hash::sha256_hex(*now) != want) return std::unexpected(changed_on_disk(path));
        auto r = write_replacing(path, data, std::optional<std::optional<std::string>>(std::move(now)));
        if (!r) return std::unexpected(fmt::format("Failed to save file: {}: {}", path, r.error()));
        if (!*r) return std::unexpected(changed_on_disk(path));
        return {};
    };
    co_return co_await run_blocking(write);
}

Task<std::expected<void, std::string>> save_html(CommandContext, std::string path, std::string content) {
    auto write = [path = std::move(path), data = std::move(content)]() -> std::expected<void, std::string> {
        auto r = write_replacing(path, data);
        if (!r) return std::unexpected(fmt::format("Failed to save HTML: {}: {}", path, r.error()));
        return {};
    };
    co_return co_await run_blocking(write);
}

Task<std::expected<Value, std::string>> save_as_pdf(CommandContext ctx, std::optional<std::string> default_name,
                                                    std::string content) {
    std::string page = print_page(content);
    platform::FileDialogOptions options;
    options.default_path = html_file_name(default_name);
    auto chosen = co_await platform::pick_save_path(ctx.app, std::move(options));
    if (!chosen) co_return Value();
    auto write = [path = *chosen, &page]() { return write_replacing(path, page); };
    auto written = co_await run_blocking(write);
    if (!written) co_return std::unexpected(fmt::format("Failed to write HTML file: {}: {}", *chosen, written.error()));
    Value saved = Value::object();
    saved["path"] = *chosen;
    saved["content"] = std::move(page);
    co_return saved;
}

Task<std::expected<Value, std::string>> open_file_dialog(CommandContext ctx) {
    platform::FileDialogOptions options;
    auto chosen = co_await platform::pick_file(ctx.app, std::move(options));
    if (!chosen) co_return Value();
    // Only a regular file is opened: a named pipe picked in the dialog would
    // wait for a writer without end.
    auto read = [path = *chosen]() {
        return mavo_base::error::read_regular_text_file(path, tools::kEditorMaxOpenBytes);
    };
    auto text = co_await run_blocking(read);
    if (!text) co_return std::unexpected("Failed to read file: " + text.error().text());
    Value opened = Value::object();
    opened["path"] = *chosen;
    opened["content"] = std::move(*text);
    opened["language"] = tools::language_for_extension(*chosen);
    co_return opened;
}

Task<std::expected<Value, std::string>> save_file_dialog(CommandContext ctx, std::optional<std::string> default_name,
                                                         std::string) {
    platform::FileDialogOptions options;
    options.default_path = default_name.value_or("message.txt");
    auto chosen = co_await platform::pick_save_path(ctx.app, std::move(options));
    if (!chosen) co_return Value();
    co_return Value(*chosen);
}

}  // namespace mavo_agent_lib::commands::editor
