#include "src/commands/editor.hpp"

#include "src/platform/dialogs.hpp"
#include "src/tools/editor.hpp"

#include "mavo_ai_core/path_utils.hpp"
#include "mavo_base/error/os_error.hpp"
#include "mavo_base/fs/folders.hpp"
#include "mavo_base/fs/in_place.hpp"
#include "mavo_base/fs/user_file.hpp"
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

// Writes `bytes` over the file through the one way user files are written:
// only while it holds what was read just now (or, with `expected_hash`,
// while that read is the text the editor had), checked again just before the
// new file takes its place; in place where the folder forbids a temporary
// file. The folder must exist. The error names the file and the cause;
// `changed` tells a file that changed on disk.
struct WriteRefusal {
    std::string text;
    bool changed = false;
};
std::expected<void, WriteRefusal> write_replacing(const std::string& path, std::string_view bytes,
                                                  const std::optional<std::string>& expected_hash = std::nullopt) {
    namespace mfs = mavo_base::fs;
    // The one path check: a NUL would cut the name short of the one asked
    // for, and a pipe or a device is no file to save into.
    {
        namespace pu = mavo_ai_core::path_utils;
        std::error_code ec;
        const fs::path cwd = fs::current_path(ec);
        if (auto c = pu::check_path(path, ec ? fs::path("/") : cwd, {.use = pu::PathUse::UserRead}); !c)
            return std::unexpected(WriteRefusal{c.error()});
    }
    // path-check: checked at the top of write_replacing
    const fs::path target = followed(path);
    fs::path dir = target.parent_path();
    if (dir.empty()) dir = ".";
    auto lock = mfs::FileLock::acquire_folder(dir);
    if (!lock) return std::unexpected(WriteRefusal{fmt::format("{}: {}", path, lock.error().text())});
    auto as_read = mfs::read_user_file(target);
    if (!as_read) return std::unexpected(WriteRefusal{fmt::format("{}: {}", path, as_read.error().cause.text())});
    if (expected_hash && (!as_read->exists || mavo_base::hash::sha256_hex(as_read->bytes) != *expected_hash))
        return std::unexpected(WriteRefusal{path, true});
    // The editor shows the text after a byte-order mark; the file keeps its mark.
    std::string_view text = bytes;
    if (as_read->has_bom() && text.starts_with(mfs::kUtf8Bom)) text.remove_prefix(mfs::kUtf8Bom.size());
    mfs::UserFileOptions options;
    options.atomic = mfs::AtomicWriteOptions{};
    options.lock_held = true;
    if (!as_read->is_text) {
        // Bytes the editor could not have shown: replaced only when asked to
        // overwrite, as a new text.
        as_read->is_text = true;
        text = bytes;
        if (as_read->has_bom()) as_read->bytes.erase(0, mfs::kUtf8Bom.size());
    }
    std::expected<void, mfs::UserFileFailure> written;
    if (auto w = mfs::write_user_file(target, *as_read, text, options); !w) written = std::unexpected(std::move(w.error()));
    if (!written && as_read->exists && mfs::folder_refuses_new_file(written.error()))
        written = mfs::write_user_file_in_place(target, *as_read, text);
    if (written) return {};
    if (written.error().kind == mfs::UserFileFailure::Kind::Changed) return std::unexpected(WriteRefusal{path, true});
    return std::unexpected(WriteRefusal{fmt::format("{}: {}", path, written.error().cause.text())});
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
    // Saved only over the text the editor read: what another program wrote
    // to the file since is never overwritten without being asked.
    if (overwrite.value_or(false)) expected_hash.reset();
    auto write = [path = std::move(path), data = std::move(*bytes),
                  want = std::move(expected_hash)]() -> std::expected<void, std::string> {
        auto r = write_replacing(path, data, want);
        if (r) return {};
        if (r.error().changed) return std::unexpected(changed_on_disk(path));
        return std::unexpected("Failed to save file: " + r.error().text);
    };
    co_return co_await run_blocking(write);
}

Task<std::expected<void, std::string>> save_html(CommandContext, std::string path, std::string content) {
    auto write = [path = std::move(path), data = std::move(content)]() -> std::expected<void, std::string> {
        auto r = write_replacing(path, data);
        if (!r) return std::unexpected("Failed to save HTML: " + r.error().text);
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
    if (!written) co_return std::unexpected("Failed to write HTML file: " + written.error().text);
    Value saved = Value::object();
    saved["path"] = *chosen;
    saved["content"] = std::move(page);
    co_return saved;
}

namespace {

// The file at `path` as the editor opens it: {path, content, language}.
Task<std::expected<Value, std::string>> opened_file(std::string path) {
    // The user's own choice (the dialog, or the file the editor shows): the
    // text rules and the kind of file apply, not the agent's secret list.
    auto read = [path]() { return tools::read_editor_file(path, mavo_ai_core::path_utils::PathUse::UserRead); };
    auto text = co_await run_blocking(read);
    if (!text) co_return std::unexpected("Failed to read file: " + text.error());
    Value opened = Value::object();
    opened["path"] = path;
    opened["content"] = std::move(*text);
    opened["language"] = tools::language_for_extension(path);
    co_return opened;
}

}  // namespace

Task<std::expected<Value, std::string>> open_file_dialog(CommandContext ctx) {
    platform::FileDialogOptions options;
    auto chosen = co_await platform::pick_file(ctx.app, std::move(options));
    if (!chosen) co_return Value();
    co_return co_await opened_file(std::move(*chosen));
}

Task<std::expected<Value, std::string>> read_file_content(CommandContext, std::string path) {
    co_return co_await opened_file(std::move(path));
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
