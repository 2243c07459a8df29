#include "src/commands/wiki/wiki.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>

#include "mavo_ai_core/wiki/import.hpp"
#include "mavo_ai_core/wiki/index/writeback.hpp"
#include "mavo_ai_core/wiki/paths.hpp"
#include "mavo_base/error/os_error.hpp"
#include "mavo_base/log/log.hpp"
#include "mavo_base/runtime/executor.hpp"
#include "mavo_base/text/ascii.hpp"
#include "mavo_base/text/utf8.hpp"

namespace mavo_agent_lib::commands::wiki {

namespace fs = std::filesystem;
namespace core = mavo_ai_core::wiki;
namespace json = mavo_base::json;
using mavo_base::runtime::run_blocking;

Task<std::expected<std::string, std::string>> wiki_root(CommandContext) {
    co_return mavo_base::text::decode_utf8_lossy(core::default_wiki_root().string());
}

Task<std::expected<Value, std::string>> wiki_list(CommandContext, std::string path) {
    std::string_view p = path;
    while (!p.empty() && p.front() == '/') p.remove_prefix(1);
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    std::string rel(p);
    if (core::has_control_char(rel)) co_return std::unexpected("invalid wiki path: " + core::printable_path(rel));
    if (!core::is_safe_relative_path(rel)) co_return std::unexpected("invalid wiki path: " + rel);
    auto list = [rel](core::WikiIndex& ix) -> std::expected<Value, std::string> {
        const fs::path root = ix.root();
        // A linked folder would list what lies outside the wiki.
        auto resolved = core::resolve_no_links(root, rel);
        if (!resolved) return std::unexpected(resolved.error().display());
        const fs::path folder = *resolved;
        std::error_code ec;
        (void)fs::status(folder, ec);
        if (ec) return Value::array();
        struct Entry {
            std::string name, path;
            bool is_dir;
        };
        std::vector<Entry> entries;
        fs::directory_iterator it(folder, ec), end;
        if (ec) return std::unexpected(mavo_base::error::IoError::from_error_code(ec).text());
        for (; it != end; it.increment(ec)) {
            if (ec) return std::unexpected(mavo_base::error::IoError::from_error_code(ec).text());
            std::string name = mavo_base::text::decode_utf8_lossy(it->path().filename().string());
            // The index, and files our writers are (or were, when killed)
            // writing beside their final names, are not the user's.
            if (name == ".index" || core::is_staged_name(it->path().filename().native())) continue;
            std::string full = it->path().string();
            std::string r = full.rfind(root.string(), 0) == 0 ? full.substr(root.string().size()) : full;
            while (!r.empty() && r.front() == '/') r.erase(0, 1);
            r = mavo_base::text::decode_utf8_lossy(r);
            std::replace(r.begin(), r.end(), '\\', '/');
            std::error_code e2;
            bool dir = it->is_directory(e2) && !it->is_symlink(e2);
            entries.push_back({std::move(name), std::move(r), dir});
        }
        if (ec) return std::unexpected(mavo_base::error::IoError::from_error_code(ec).text());
        auto folded = [](const std::string& s) { return mavo_base::text::ascii_lower(s); };
        std::stable_sort(entries.begin(), entries.end(), [&](const Entry& a, const Entry& b) {
            if (a.is_dir != b.is_dir) return a.is_dir;
            return folded(a.name) < folded(b.name);
        });
        Value out = Value::array();
        for (auto& e : entries) {
            Value v = Value::object();
            v["name"] = e.name;
            v["path"] = e.path;
            v["is_dir"] = e.is_dir;
            out.push_back(std::move(v));
        }
        return out;
    };
    co_return co_await on_index(std::move(list));
}

namespace {

// Set while the start-up sync runs, from before the index is opened: until
// its walk has found the pages, the index has no progress of its own to
// show, and a page asking meanwhile must still hear that one is coming.
std::atomic<bool> g_startup_sync_running{false};

}  // namespace

Task<std::expected<Value, std::string>> wiki_index_progress(CommandContext) {
    auto f = []() -> std::expected<Value, std::string> {
        auto ix = core::global_index();
        if (!ix) return std::unexpected(ix.error());
        auto p = (*ix)->progress();
        if (!p.running && g_startup_sync_running.load()) {
            p.running = true;
            p.phase = "scan";
        }
        return mavo_base::json::to_value(p);
    };
    co_return co_await run_blocking(std::move(f));
}

Task<std::expected<Value, std::string>> wiki_list_pages(CommandContext) {
    auto f = [](core::WikiIndex& ix) { return answer(ix.list_pages()); };
    co_return co_await on_index(std::move(f));
}

// The page's row, brought up to date first when the file's time or size
// tells that another program changed it since it was indexed: the hash a
// save is checked against is then the one of the file on disk.
std::expected<core::Page, core::WikiError> page_as_on_disk(core::WikiIndex& ix, const std::string& page) {
    auto row = ix.get_page(page);
    auto file = mavo_ai_core::wiki::writeback::page_file(ix, page);
    if (!file) return row;
    std::error_code ec;
    const auto size = fs::file_size(*file, ec);
    if (ec) return row;
    const auto t = fs::last_write_time(*file, ec);
    if (ec) return row;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::file_clock::to_sys(t).time_since_epoch())
                        .count();
    if (row && row->size_bytes == size && row->mtime_ns == ns) return row;
    if (auto r = ix.upsert_page(*file); !r) return row;
    return ix.get_page(page);
}

Task<std::expected<Value, std::string>> wiki_get_page(CommandContext, std::string page) {
    if (auto r = validate_page_path(page); !r) co_return std::unexpected(r.error());
    auto f = [page](core::WikiIndex& ix) { return answer(page_as_on_disk(ix, page)); };
    co_return co_await on_index(std::move(f));
}

// One root node standing for the page, its children the top-level blocks:
// the form the page's outline view reads.
Task<std::expected<Value, std::string>> wiki_outline(CommandContext, std::string page) {
    if (auto r = validate_page_path(page); !r) co_return std::unexpected(r.error());
    auto f = [page](core::WikiIndex& ix) {
        // The page's file under the rules of every page command (no link out
        // of the wiki), though the outline itself comes from the index.
        if (auto file = mavo_ai_core::wiki::writeback::page_file(ix, page); !file)
            return answer(std::expected<core::BlockTreeNode, core::WikiError>(std::unexpected(file.error())));
        return answer(ix.outline(page));
    };
    co_return co_await on_index(std::move(f));
}

Task<std::expected<Value, std::string>> wiki_get_block(CommandContext, std::string id,
                                                       std::optional<bool> include_subtree) {
    auto f = [id, sub = include_subtree.value_or(true)](core::WikiIndex& ix) { return answer(ix.get_block(id, sub)); };
    co_return co_await on_index(std::move(f));
}

Task<std::expected<std::string, std::string>> wiki_read(CommandContext, std::string page) {
    auto f = [page]() { return read_page_text(page); };
    co_return co_await run_blocking(std::move(f));
}

void wiki_startup_sync() {
    g_startup_sync_running = true;
    struct Done {
        ~Done() { g_startup_sync_running = false; }
    } done;
    auto r = core::scan_global_index();
    if (!r) {
        MAVO_LOG_WARN("mavo_agent_lib", "wiki startup sync failed: {}", r.error());
        return;
    }
    // A page rename cut short by the end of the last run: its links follow
    // now; a page delete cut short is finished or undone whole.
    if (auto ix = core::global_index()) {
        if (auto n = core::writeback::resume_renames(**ix); !n)
            MAVO_LOG_WARN("mavo_agent_lib", "wiki rename resume failed: {}", n.error().display());
        if (auto n = core::writeback::resume_deletes(**ix); !n)
            MAVO_LOG_WARN("mavo_agent_lib", "wiki delete resume failed: {}", n.error().display());
        // Imports and attachment renames cut short are finished or taken back.
        if (auto n = core::imports::resume_imports(**ix); !n)
            MAVO_LOG_WARN("mavo_agent_lib", "wiki import resume failed: {}", n.error());
    }
}

}  // namespace mavo_agent_lib::commands::wiki
