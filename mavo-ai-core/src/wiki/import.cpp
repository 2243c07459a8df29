#include "mavo_ai_core/wiki/import.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <algorithm>
#include <functional>
#include <system_error>

#include <fmt/format.h>

#include "mavo_ai_core/path_utils.hpp"
#include "mavo_ai_core/wiki/document_extractor.hpp"
#include "mavo_ai_core/wiki/index/query.hpp"
#include "mavo_ai_core/wiki/index/writeback.hpp"
#include "mavo_ai_core/wiki/paths.hpp"
#include "mavo_base/error/os_error.hpp"
#include "mavo_base/fs/folders.hpp"
#include "mavo_base/fs/user_file.hpp"
#include "mavo_base/hash/base64.hpp"
#include "mavo_base/hash/blake3.hpp"
#include "mavo_base/log/log.hpp"
#include "mavo_base/text/ascii.hpp"
#include "mavo_base/text/utf8.hpp"

namespace mavo_ai_core::wiki::imports {

namespace fs = std::filesystem;
namespace core = mavo_ai_core::wiki;
namespace wb = mavo_ai_core::wiki::writeback;
namespace dx = mavo_ai_core::wiki::document_extractor;
using mavo_base::error::IoError;

namespace {

constexpr std::string_view kImportLog = "mavo_ai_core::wiki::import";

std::string io_text(const std::error_code& ec) { return IoError::from_error_code(ec).text(); }
std::string io_text_errno(int e) { return IoError::from_errno(e).text(); }

// Invalid UTF-8 turned into U+FFFD, as every path shown or stored.
std::string path_text(const fs::path& p) { return mavo_base::text::decode_utf8_lossy(p.native()); }

std::string slashes(std::string s) {
    for (char& c : s)
        if (c == '\\') c = '/';
    return s;
}

// Writes `bytes` to a file that must not exist yet; EEXIST is told apart so
// callers can try another name and never replace what is there.
enum class Exclusive { Written, Exists };
std::expected<Exclusive, std::string> write_exclusive(const fs::path& root, const fs::path& path,
                                                     std::string_view bytes, unsigned mode = 0666) {
    // Written whole beside it, then put in place only while no file has the
    // name (the one way user files are written): a kill mid-write leaves no
    // cut file under the name. Only inside the wiki, through the folder's
    // handle, missing folders made on the way.
    mavo_base::fs::UserFileOptions o;
    o.atomic = mavo_base::fs::AtomicWriteOptions{.mode = mode, .within = root, .folder_mode = 0777};
    auto w = mavo_base::fs::write_user_file(path, mavo_base::fs::UserFileText{}, bytes, o);
    if (w) return Exclusive::Written;
    if (w.error().kind == mavo_base::fs::UserFileFailure::Kind::Changed) return Exclusive::Exists;
    return std::unexpected(w.error().cause.text());
}

std::string local_stamp() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &local);
    return buf;
}

// The extension after the last "." of the last component; a leading "."
// starts none.
std::optional<std::string> extension_of(const fs::path& p) {
    const std::string name = p.filename().native();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

std::string page_folder(const std::string& page) { return slashes(fs::path(slashes(page)).parent_path().string()); }

std::optional<std::string> page_stem(const std::string& page) {
    const fs::path p(slashes(page));
    std::string stem = p.stem().string();
    if (stem.empty() || !mavo_base::text::is_valid_utf8(stem)) return std::nullopt;
    return stem;
}

// Bytes stored under the first free name of the page's attachments folder;
// the name is taken by creating the file, so two attaches never share it.
std::expected<MediaAttachResult, std::string> store_attachment(core::WikiIndex& ix, const std::string& page,
                                                               const std::string& stem, const std::string& wanted,
                                                               std::string_view bytes) {
    const std::string folder = page_folder(page);
    if (auto r = core::validate_portable_name(wanted, "media file name"); !r)
        return std::unexpected(r.error().display());
    // The folder, and every folder above it, reached without a step through
    // a link: a linked "<page>.assets" would put the file outside the wiki.
    auto resolved = core::resolve_no_links(ix.root(), folder.empty() ? stem + ".assets" : folder + "/" + stem + ".assets");
    if (!resolved) return std::unexpected(resolved.error().display());
    const fs::path dir = *resolved;
    if (auto made = mavo_base::fs::make_folders(dir, {.within = ix.root(), .folder_mode = 0777}); !made)
        return std::unexpected(made.error().text());
    const std::string hash = mavo_base::hash::blake3_hex(bytes);
    const std::string prefix = hash.substr(0, 8);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const std::string name = unique_media_path(dir, wanted, prefix);
        auto w = write_exclusive(ix.root(), dir / name, bytes);
        if (!w) return std::unexpected(w.error());
        if (*w == Exclusive::Exists) continue;  // taken between the test and the create
        const std::string rel = stem + ".assets/" + name;
        return MediaAttachResult{slashes(folder.empty() ? rel : folder + "/" + rel), rel, hash};
    }
    return std::unexpected(io_text_errno(EEXIST));
}

// Whether `inner` is `folder` or lies inside it, both resolved through links
// and compared by whole components ("/w" does not hold "/wiki").
bool holds(const fs::path& folder, const fs::path& inner) {
    std::error_code ec;
    const fs::path f = fs::canonical(folder, ec);
    if (ec) return false;
    const fs::path i = fs::canonical(inner, ec);
    if (ec) return false;
    auto ii = i.begin();
    for (auto fi = f.begin(); fi != f.end(); ++fi, ++ii) {
        if (ii == i.end() || *ii != *fi) return false;
    }
    return true;
}

bool file_name_char(unsigned char c) {
    return std::isalnum(c) || c == '_' || c == '-' || c >= 0x80;
}


}  // namespace

std::function<void(const std::string&)>& detail::import_step_hook() {
    static std::function<void(const std::string&)> hook;
    return hook;
}

// ---------------------------------------------------------------------------
// Import step

std::optional<std::string> find_raw_import_by_hash(core::index::Connection& c, const std::string& hash) {
    auto st = c.prepare("SELECT raw_path FROM raw_imports WHERE content_hash = ? LIMIT 1");
    if (!st) return std::nullopt;
    st->bind(1, hash);
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    return st->text(0);
}

std::expected<void, std::string> record_raw_import(core::index::Connection& c, const std::string& raw_path,
                                                   const std::string& source_path, const std::string& content_hash,
                                                   std::int64_t imported_at) {
    auto st = c.prepare(
        "INSERT OR REPLACE INTO raw_imports (raw_path, source_path, content_hash, imported_at) VALUES (?, ?, ?, ?)");
    if (!st) return std::unexpected(st.error().text);
    st->bind(1, raw_path).bind(2, source_path).bind(3, content_hash).bind(4, imported_at);
    if (auto r = st->run(); !r) return std::unexpected(r.error().text);
    return {};
}

namespace {

// Makes the folder `dir` inside the wiki through its parent's handle, only
// where nothing has the name yet: a link put there is not followed, and a
// folder traded for a link on the way fails the walk instead of making the
// folder where the link leads.
enum class Folder { Made, Exists };
std::expected<Folder, std::string> make_folder_exclusive(const fs::path& root, const fs::path& dir) {
    auto place = mavo_base::fs::WritePlace::open(dir, {.within = root, .folder_mode = 0777, .follow_link = false});
    if (!place) return std::unexpected(place.error().text());
    if (::mkdirat(place->folder(), place->name().c_str(), 0777) == 0) return Folder::Made;
    if (errno == EEXIST) return Folder::Exists;
    return std::unexpected(io_text_errno(errno));
}

}  // namespace

// Copies the folder `from` (whose links resolved lead to `real_top`) into
// the new folder `to` inside the wiki at `root`: each folder made and each
// file written through its folder's handle, never over anything. What is not
// the folder's own is left out and named in `skipped`: a link whose target
// lies outside the folder (copying it would carry that file into the wiki),
// a link to a folder (it could loop), the program's own secret files, and
// pipes, devices and sockets (nothing to keep).
std::expected<void, std::string> copy_dir_recursive(const fs::path& root, const fs::path& from, const fs::path& to,
                                                    const fs::path& real_top, const fs::path& rel,
                                                    std::vector<std::string>& skipped) {
    std::error_code ec;
    fs::directory_iterator it(from, ec);
    if (ec) return std::unexpected(io_text(ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::unexpected(io_text(ec));
        const auto st = it->symlink_status(ec);
        if (ec) return std::unexpected(io_text(ec));
        const fs::path name = it->path().filename();
        const fs::path target = to / name;
        auto skip = [&](std::string_view why) { skipped.push_back(path_text(rel / name) + ": " + std::string(why)); };
        if (st.type() == fs::file_type::directory) {
            auto made = make_folder_exclusive(root, target);
            if (!made) return std::unexpected(made.error());
            if (*made == Folder::Exists) return std::unexpected(path_text(target) + ": " + io_text_errno(EEXIST));
            if (auto r = copy_dir_recursive(root, it->path(), target, real_top, rel / name, skipped); !r) return r;
            continue;
        }
        const auto real = path_utils::resolve_links_fully(it->path());
        if (st.type() == fs::file_type::symlink) {
            if (!real || !path_utils::starts_with_normalized(real_top.native(), real->native())) {
                skip("a link leading outside the folder");
                continue;
            }
            if (!fs::is_regular_file(*real, ec)) {
                skip("a link to a folder or to something that is not a file");
                continue;
            }
        } else if (st.type() != fs::file_type::regular) {
            skip("not a regular file");
            continue;
        }
        if (real && path_utils::secret_refusal(*real)) {
            skip("one of the program's own settings files, which hold its keys and passwords");
            continue;
        }
        auto source = mavo_base::error::RegularFile::open(real ? *real : it->path());
        if (!source) return std::unexpected(path_text(rel / name) + ": " + source.error().text());
        auto bytes = source->read_all(UINT64_MAX);
        if (!bytes) return std::unexpected(path_text(rel / name) + ": " + bytes.error().text());
        auto w = write_exclusive(root, target, *bytes, static_cast<unsigned>(source->status().st_mode & 0777));
        if (!w) return std::unexpected(w.error());
        if (*w == Exclusive::Exists) return std::unexpected(path_text(target) + ": " + io_text_errno(EEXIST));
    }
    if (ec) return std::unexpected(io_text(ec));
    return {};
}

std::expected<std::uint64_t, core::WikiError> page_block_provenance(core::WikiIndex& ix, const std::string& page,
                                                                    std::string_view label) {
    struct Row {
        std::string id;
        std::int32_t src_line = 0;
        bool has_meta = false;
        std::optional<std::string> source_doc, source_locator;
        std::optional<double> confidence;
    };
    std::vector<Row> rows;
    {
        auto c = ix.connection();
        if (!c) return std::unexpected(c.error());
        auto st = (*c)->prepare(
            "SELECT b.id, b.src_line, m.block_id, m.source_doc, m.source_locator, m.confidence\n"
            "FROM blocks b\n"
            "LEFT JOIN block_meta m ON m.block_id = b.id\n"
            "WHERE b.page_id = ?\n"
            "ORDER BY b.position");
        if (!st) return std::unexpected(st.error());
        st->bind(1, page);
        for (;;) {
            auto more = st->step();
            if (!more || !*more) break;
            Row r;
            r.id = st->text(0);
            r.src_line = static_cast<std::int32_t>(st->int64(1));
            r.has_meta = !st->is_null(2);
            if (!st->is_null(3)) r.source_doc = st->text(3);
            if (!st->is_null(4)) r.source_locator = st->text(4);
            if (!st->is_null(5)) r.confidence = st->real(5);
            rows.push_back(std::move(r));
        }
    }
    const std::string trimmed(mavo_base::text::trim(label));
    auto blank = [](const std::optional<std::string>& s) { return !s || mavo_base::text::trim(*s).empty(); };
    std::uint64_t n = 0;
    for (const auto& r : rows) {
        const bool no_doc = blank(r.source_doc), no_loc = blank(r.source_locator), no_conf = !r.confidence;
        if (r.has_meta && !no_doc && !no_loc && !no_conf) continue;
        core::BlockMetaUpdate u;
        if (!r.has_meta) u.source = core::Provenance::DirectExtract;
        if (no_doc) u.source_doc = page;
        if (no_loc)
            u.source_locator = trimmed.empty() ? fmt::format("imported document line {}", r.src_line)
                                               : fmt::format("{} line {}", trimmed, r.src_line);
        if (no_conf) u.confidence = 1.0f;
        if (auto s = core::metadata::set_block_meta(ix, r.id, u); !s) return std::unexpected(s.error());
        ++n;
    }
    return n;
}

std::pair<std::uint64_t, std::string> page_block_count_and_title(const std::optional<std::string>& page) {
    if (!page) return {0, {}};
    auto ix = core::global_index();
    if (!ix) return {0, {}};
    auto c = (*ix)->connection();
    if (!c) return {0, {}};
    std::uint64_t count = 0;
    std::string title;
    if (auto st = (*c)->prepare("SELECT COUNT(*) FROM blocks WHERE page_id = ?")) {
        st->bind(1, *page);
        if (auto row = st->step(); row && *row) count = static_cast<std::uint64_t>(st->int64(0));
    }
    if (auto st = (*c)->prepare("SELECT title FROM pages WHERE id = ?")) {
        st->bind(1, *page);
        if (auto row = st->step(); row && *row && !st->is_null(0)) title = st->text(0);
    }
    return {count, std::move(title)};
}

namespace {

// The answer to an import of something imported before: its first copy.
std::expected<WikiImportResult, std::string> earlier_import(core::WikiIndex& ix, const std::string& earlier) {
    WikiImportResult out;
    out.raw_path = earlier;
    out.duplicate = true;
    const std::string candidate = earlier + ".md";
    std::error_code e2;
    if (fs::exists(ix.root() / candidate, e2)) out.extracted_path = candidate;
    out.page_id = out.extracted_path ? *out.extracted_path : earlier;
    if (auto r = page_block_provenance(ix, *out.page_id, earlier); !r) return std::unexpected(r.error().display());
    std::tie(out.blocks, out.title_guess) = page_block_count_and_title(out.page_id);
    return out;
}

bool name_free(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() == fs::file_type::not_found;
}

// Held by an import from its duplicate check to its record, and by the
// resume: whoever holds it knows every unfinished import on record, and
// every staging folder, was left by a process that has ended.
std::expected<mavo_base::fs::FileLock, std::string> import_lock(const fs::path& root) {
    auto l = mavo_base::fs::FileLock::acquire(root / ".index" / "import.lock");
    if (!l) return std::unexpected("cannot lock the wiki's imports: " + l.error().text());
    return std::move(*l);
}

// Imports are put together in the index's folder, which no scan reads and
// no page command can name, on the same file system as raw/.
fs::path staging_root(const fs::path& root) { return root / ".index" / "imports"; }

mavo_base::fs::WritePlace::Options in_wiki(const fs::path& root, bool create_folders = false) {
    return {.within = root, .create_folders = create_folders, .folder_mode = 0777, .follow_link = false};
}

// Removes `path` and all it holds, inside the wiki only; what cannot go is
// told in the log (the next start tries again).
void remove_inside(const fs::path& root, const fs::path& path) {
    if (auto r = mavo_base::fs::remove_tree_within(path, in_wiki(root)); !r)
        MAVO_LOG_WARN(kImportLog, "could not remove {}: {}", path_text(path), r.error().text());
}

// A fresh staging folder: its name and its path.
std::expected<std::pair<std::string, fs::path>, std::string> make_staging(const fs::path& root,
                                                                         const std::string& hash) {
    const fs::path top = staging_root(root);
    if (auto made = mavo_base::fs::make_folders(top, {.within = root}); !made)
        return std::unexpected(made.error().text());
    for (int n = 1; n < 1000; ++n) {
        const std::string name = fmt::format("{}-{}", hash.substr(0, 16), n);
        auto made = make_folder_exclusive(root, top / name);
        if (!made) return std::unexpected(made.error());
        if (*made == Folder::Made) return std::pair{name, top / name};
    }
    return std::unexpected(io_text_errno(EEXIST));
}

// An import put together whole and about to be moved into raw/, as it is
// recorded in the index until it is done.
struct PendingImport {
    std::string staging;   // its folder's name under staging_root()
    std::string raw_name;  // the name of the copy in raw/
    std::string label;     // the source's file name, for the blocks' provenance
    std::string source;
    std::string hash;
    std::string page;                // the page it answers with, "" for none
    bool extracted = false;          // `page` was made from the document
    std::vector<std::string> items;  // what moves from the staging folder into raw/

    static constexpr std::string_view json_name = "PendingImport";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = PendingImport;
        return std::tuple{field("staging", &T::staging), field("raw_name", &T::raw_name), field("label", &T::label),
                          field("source", &T::source),   field("hash", &T::hash),         field("page", &T::page),
                          field("extracted", &T::extracted), field("items", &T::items)};
    }
};

constexpr std::string_view kImportKey = "pending_import:";

std::expected<void, std::string> record_pending(core::WikiIndex& ix, const PendingImport& job) {
    auto c = ix.connection();
    if (!c) return std::unexpected(c.error().text);
    auto st = (*c)->prepare("INSERT OR REPLACE INTO meta (key, value) VALUES (?, ?)");
    if (!st) return std::unexpected(st.error().text);
    st->bind(1, std::string(kImportKey) + job.staging).bind(2, mavo_base::json::to_text(job));
    if (auto r = st->run(); !r) return std::unexpected(r.error().text);
    return {};
}

std::expected<void, std::string> forget_pending(core::index::Connection& c, const PendingImport& job) {
    auto st = c.prepare("DELETE FROM meta WHERE key = ?");
    if (!st) return std::unexpected(st.error().text);
    st->bind(1, std::string(kImportKey) + job.staging);
    if (auto r = st->run(); !r) return std::unexpected(r.error().text);
    return {};
}

// The page files of one item in raw/: the item itself, or every page in
// the folder it is.
std::vector<fs::path> pages_of(const fs::path& item) {
    auto is_page = [](const fs::path& p) {
        const auto ext = extension_of(p);
        return ext && mavo_base::text::ascii_iequals(*ext, "md");
    };
    std::vector<fs::path> out;
    std::error_code ec;
    const auto st = fs::symlink_status(item, ec);
    if (st.type() == fs::file_type::regular) {
        if (is_page(item)) out.push_back(item);
    } else if (st.type() == fs::file_type::directory) {
        for (fs::recursive_directory_iterator it(item, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code e2;
            if (it->symlink_status(e2).type() == fs::file_type::regular && is_page(it->path()))
                out.push_back(it->path());
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Moves a recorded import's items into raw/, indexes its pages and turns
// the record into the import's own: done when it answers. Run again on
// an import it did part of, it does the rest.
std::expected<void, std::string> settle_import(core::WikiIndex& ix, const PendingImport& job) {
    const fs::path root = ix.root();
    const fs::path here = staging_root(root) / job.staging;
    const fs::path raw_dir = root / "raw";
    for (const auto& item : job.items) {
        if (name_free(here / item)) continue;  // moved before
        if (auto r = mavo_base::fs::rename_within(here / item, raw_dir / item, in_wiki(root, true)); !r)
            return std::unexpected(fmt::format("cannot import {}: {}: {}", job.source, path_text(raw_dir / item),
                                               r.error().text()));
        if (const auto& hook = detail::import_step_hook()) hook("moved " + item);
    }
    for (const auto& item : job.items)
        for (const auto& page : pages_of(raw_dir / item))
            if (auto r = ix.upsert_page(page); !r) return std::unexpected(r.error().display());
    if (!job.page.empty()) {
        // Unanchored blocks get new ids at every parse; anchored before
        // stamping, the stamps survive the page's next save.
        if (job.extracted)
            if (auto r = wb::assign_anchors(ix, job.page); !r) return std::unexpected(r.error().display());
        if (auto r = page_block_provenance(ix, job.page, job.label); !r) return std::unexpected(r.error().display());
    }
    if (const auto& hook = detail::import_step_hook()) hook("indexed");
    {
        auto c = ix.connection();
        if (!c) return std::unexpected(c.error().text);
        auto tx = core::index::Transaction::begin(**c);
        if (!tx) return std::unexpected(tx.error().text);
        if (auto r = record_raw_import(**c, "raw/" + job.raw_name, job.source, job.hash, core::index::now_secs()); !r)
            return std::unexpected(r.error());
        if (auto r = forget_pending(**c, job); !r) return std::unexpected(r.error());
        if (auto r = tx->commit(); !r) return std::unexpected(r.error().text);
    }
    remove_inside(root, here);
    return {};
}

// Takes a recorded import back out of raw/ and out of the index, and its
// record with it.
void undo_import(core::WikiIndex& ix, const PendingImport& job) {
    const fs::path root = ix.root();
    const fs::path here = staging_root(root) / job.staging;
    for (const auto& item : job.items) {
        const fs::path placed = root / "raw" / item;
        for (const auto& page : pages_of(placed)) (void)ix.remove_page(page);
        if (!name_free(placed) && name_free(here / item))
            if (auto r = mavo_base::fs::rename_within(placed, here / item, in_wiki(root, true)); !r)
                MAVO_LOG_WARN(kImportLog, "could not take {} back: {}", path_text(placed), r.error().text());
    }
    if (auto c = ix.connection()) (void)forget_pending(**c, job);
    remove_inside(root, here);
}

// Finishes every import on record (each was whole before it was recorded)
// and sweeps away every staging folder that none names. Under the lock.
std::expected<std::uint64_t, std::string> resume_imports_locked(core::WikiIndex& ix) {
    std::vector<PendingImport> jobs;
    {
        auto c = ix.connection();
        if (!c) return std::unexpected(c.error().text);
        auto st = (*c)->prepare("SELECT key, value FROM meta WHERE key LIKE 'pending\\_import:%' ESCAPE '\\'");
        if (!st) return std::unexpected(st.error().text);
        for (;;) {
            auto row = st->step();
            if (!row) return std::unexpected(row.error().text);
            if (!*row) break;
            auto job = mavo_base::json::from_text<PendingImport>(st->text(1));
            if (job && std::string(kImportKey) + job->staging == st->text(0) && !job->staging.empty() &&
                job->staging.find('/') == std::string::npos && job->staging != "." && job->staging != "..") {
                jobs.push_back(std::move(*job));
            } else {
                MAVO_LOG_WARN(kImportLog, "an unreadable import record is dropped: {}", st->text(0));
                if (auto del = (*c)->prepare("DELETE FROM meta WHERE key = ?")) (void)del->bind(1, st->text(0)).run();
            }
        }
    }
    std::uint64_t finished = 0;
    for (const auto& job : jobs) {
        // An item in neither place: the import was being taken back.
        bool whole = true;
        for (const auto& item : job.items)
            if (name_free(staging_root(ix.root()) / job.staging / item) && name_free(ix.root() / "raw" / item))
                whole = false;
        if (whole) {
            if (auto r = settle_import(ix, job); r) {
                ++finished;
                MAVO_LOG_INFO(kImportLog, "finished the import of {} into raw/{}", job.source, job.raw_name);
                continue;
            } else {
                MAVO_LOG_WARN(kImportLog, "the import of {} cut short is taken back: {}", job.source, r.error());
            }
        }
        undo_import(ix, job);
    }
    const fs::path top = staging_root(ix.root());
    std::error_code ec;
    for (fs::directory_iterator it(top, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        MAVO_LOG_INFO(kImportLog, "removed an import cut short before it was whole: {}", name);
        remove_inside(ix.root(), it->path());
    }
    return finished;
}

}  // namespace

std::expected<WikiImportResult, std::string> import_source_file(core::WikiIndex& ix, const std::string& source) {
    if (auto r = path_utils::check_path_text(source); !r) return std::unexpected(r.error());
    const fs::path root = ix.root();
    const fs::path src(source);
    std::error_code ec;
    const auto st = fs::status(src, ec);
    if (ec || st.type() == fs::file_type::not_found) return std::unexpected("source not found: " + source);
    const bool regular = st.type() == fs::file_type::regular;
    // A pipe, socket or device has no content to keep: refused before
    // anything is made.
    if (!regular && st.type() != fs::file_type::directory)
        return std::unexpected("cannot import " + source + ": not a file or a folder");
    // The rest of the one path check: what is imported becomes the model's
    // to read, so the program's own secrets are refused here whoever asks.
    std::error_code cwd_ec;
    const fs::path cwd = fs::current_path(cwd_ec);
    auto checked = path_utils::check_path(source, cwd_ec ? fs::path("/") : cwd,
                                          {.use = path_utils::PathUse::ModelRead, .folder_allowed = true});
    if (!checked) return std::unexpected(checked.error());
    const fs::path raw_dir = root / "raw";
    if (auto made = mavo_base::fs::make_folders(raw_dir, {.within = root, .folder_mode = 0777}); !made)
        return std::unexpected(made.error().text());

    std::string bytes;
    if (regular) {
        auto f = path_utils::open_checked(*checked, path_utils::PathUse::ModelRead);
        if (!f) return std::unexpected(f.error());
        auto b = f->read_all(UINT64_MAX);
        if (!b) return std::unexpected(b.error().text());
        bytes = std::move(*b);
    }
    const std::string hash = mavo_base::hash::blake3_hex(regular ? std::string_view(bytes) : std::string_view(source));

    fs::path last = src.filename();
    if (last.empty()) last = src.parent_path().filename();  // "dir/" names dir
    if (last.empty() || last == "." || last == "..") return std::unexpected("invalid file name");
    // The copy's name carries a stamp in front and may get ".md" or
    // ".assets" behind it: a long source name is cut (its extension kept) so
    // every one of them stays within the file system's 255-byte limit.
    std::string file_name = path_text(last);
    if (constexpr std::size_t kMaxName = 200; file_name.size() > kMaxName) {
        const auto ext = extension_of(last);
        const std::string tail = ext && ext->size() <= 16 ? "." + path_text(*ext) : std::string();
        file_name = std::string(mavo_base::text::truncate_bytes(file_name, kMaxName - tail.size())) + tail;
    }

    // A folder that holds the raw folder would be copied into its own copy,
    // again and again, until the paths grow too long or the disk is full.
    if (!regular && holds(src, raw_dir)) return std::unexpected("cannot import a folder that holds the wiki: " + source);

    // One import at a time in a wiki, whichever window asks: a second import
    // of the same source finds the first one's record, never a half of it.
    auto lock = import_lock(root);
    if (!lock) return std::unexpected(lock.error());
    if (auto r = resume_imports_locked(ix); !r) return std::unexpected(r.error());

    {
        std::optional<std::string> earlier;
        {
            auto c = ix.connection();
            if (!c) return std::unexpected(c.error().text);
            earlier = find_raw_import_by_hash(**c, hash);
        }
        if (earlier) return earlier_import(ix, *earlier);
    }

    // A second import of the same name in the same second gets a numbered
    // stamp; none of the names it puts in raw/ may be taken.
    const std::string stamp = local_stamp();
    std::string raw_name;
    for (std::uint32_t n = 1;; ++n) {
        raw_name = n == 1 ? stamp + "_" + file_name : fmt::format("{}-{}_{}", stamp, n, file_name);
        if (name_free(raw_dir / raw_name) && name_free(raw_dir / (raw_name + ".md")) &&
            name_free(raw_dir / (raw_name + "_media")))
            break;
        if (n > 100000) return std::unexpected(io_text_errno(EEXIST));
    }

    // The import is made whole in a staging folder, recorded, and only then
    // moved into raw/: until it is recorded, a kill leaves nothing that the
    // next start does not sweep away, and after it, the next start finishes
    // the move.
    auto staging = make_staging(root, hash);
    if (!staging) return std::unexpected(staging.error());
    struct Sweep {
        fs::path root, dir;
        bool keep = false;
        ~Sweep() {
            if (!keep) remove_inside(root, dir);
        }
    } sweep{root, staging->second};
    PendingImport job;
    job.staging = staging->first;
    job.raw_name = raw_name;
    job.label = file_name;
    job.source = path_text(src);
    job.hash = hash;

    WikiImportResult out;
    out.raw_path = "raw/" + raw_name;
    const fs::path here = staging->second;
    if (regular) {
        auto w = write_exclusive(root, here / raw_name, bytes);
        if (!w) return std::unexpected(w.error());
        if (*w == Exclusive::Exists) return std::unexpected(path_text(here / raw_name) + ": " + io_text_errno(EEXIST));
        job.items.push_back(raw_name);
        const auto ext = extension_of(src);
        if (ext && mavo_base::text::ascii_iequals(*ext, "md")) {
            job.page = out.raw_path;
        } else {
            const std::string ext_text = ext && mavo_base::text::is_valid_utf8(*ext) ? *ext : std::string();
            if (dx::detect_format(ext_text) != dx::DocumentFormat::Unsupported) {
                const std::string media = raw_name + "_media";
                auto doc = dx::extract_document(src, here / media, dx::kPandocTimeLimit, root);
                if (!doc) return std::unexpected("cannot import " + file_name + ": " + doc.error());
                // The text names the pictures where they lie now; it must
                // name them where they will lie.
                std::string named;
                {
                    const std::string from = (here / media).string() + "/", to = (raw_dir / media).string() + "/";
                    std::size_t at = 0;
                    for (std::size_t hit; (hit = doc->text.find(from, at)) != std::string::npos; at = hit + from.size())
                        named.append(doc->text, at, hit - at).append(to);
                    named.append(doc->text, at);
                }
                const std::string text = dx::extracted_markdown(file_name, raw_name, dx::to_string(doc->method),
                                                                dx::to_string(doc->format), named);
                auto w2 = write_exclusive(root, here / (raw_name + ".md"), text);
                if (!w2) return std::unexpected(w2.error());
                if (*w2 == Exclusive::Exists)
                    return std::unexpected(path_text(here / (raw_name + ".md")) + ": " + io_text_errno(EEXIST));
                job.items.push_back(raw_name + ".md");
                // An extraction that found nothing leaves no media folder.
                std::error_code e4;
                if (fs::is_directory(here / media, e4) && !fs::is_empty(here / media, e4)) job.items.push_back(media);
                job.page = out.raw_path + ".md";
                job.extracted = true;
                out.extracted_path = job.page;
            }
        }
    } else {
        auto made = make_folder_exclusive(root, here / raw_name);
        if (!made) return std::unexpected("cannot import " + source + ": " + made.error());
        if (*made == Folder::Exists) return std::unexpected(path_text(here / raw_name) + ": " + io_text_errno(EEXIST));
        std::vector<std::string> skipped;
        if (auto r = copy_dir_recursive(root, src, here / raw_name, checked->real, fs::path(), skipped); !r)
            return std::unexpected("cannot import " + source + ": " + r.error());
        if (!skipped.empty()) out.skipped = std::move(skipped);
        job.items.push_back(raw_name);
    }
    if (auto r = record_pending(ix, job); !r) return std::unexpected(r.error());
    sweep.keep = true;
    if (auto r = settle_import(ix, job); !r) {
        // Whole or not at all: what was moved goes back and is swept away.
        undo_import(ix, job);
        return std::unexpected(r.error());
    }
    if (!job.page.empty()) out.page_id = job.page;
    std::tie(out.blocks, out.title_guess) = page_block_count_and_title(out.page_id);
    return out;
}

// ---------------------------------------------------------------------------
// Media helpers

std::optional<std::string> media_mime_type(const fs::path& path) {
    auto ext = extension_of(path);
    if (!ext || !mavo_base::text::is_valid_utf8(*ext)) return std::nullopt;
    const std::string e = mavo_base::text::ascii_lower(*ext);
    static const std::pair<std::string_view, std::string_view> table[] = {
        {"png", "image/png"},   {"jpg", "image/jpeg"},     {"jpeg", "image/jpeg"}, {"gif", "image/gif"},
        {"webp", "image/webp"}, {"svg", "image/svg+xml"}, {"bmp", "image/bmp"},   {"avif", "image/avif"}};
    for (const auto& [k, v] : table)
        if (e == k) return std::string(v);
    return std::nullopt;
}

std::string unique_media_path(const fs::path& folder, const std::string& file_name, std::string_view hash_prefix) {
    const fs::path name(file_name);
    const auto ext_opt = extension_of(name);
    std::string stem = ext_opt ? file_name.substr(0, file_name.size() - ext_opt->size() - 1) : file_name;
    if (stem.empty() || stem == "." || stem == ".." || !mavo_base::text::is_valid_utf8(stem)) stem = "image";
    const std::string ext = ext_opt && mavo_base::text::is_valid_utf8(*ext_opt) ? *ext_opt : std::string();
    auto free_at = [&](const std::string& candidate) {
        std::error_code ec;
        const auto st = fs::symlink_status(folder / candidate, ec);
        return ec || st.type() == fs::file_type::not_found;
    };
    if (free_at(file_name)) return file_name;
    const std::string dot_ext = ext.empty() ? std::string() : "." + ext;
    std::string c = fmt::format("{}-{}{}", stem, hash_prefix, dot_ext);
    if (free_at(c)) return c;
    for (std::uint32_t n = 2;; ++n) {
        c = fmt::format("{}-{}-{}{}", stem, hash_prefix, n, dot_ext);
        if (free_at(c)) return c;
    }
}

std::expected<ResolvedMedia, std::string> resolve_media_path(const std::string& page, const std::string& media) {
    if (auto r = core::validate_page_path(page); !r) return std::unexpected(r.error().display());
    const std::string m(mavo_base::text::trim(media));
    if (m.empty()) return std::unexpected("media path is empty");
    const std::string scheme = mavo_base::text::ascii_lower(m.substr(0, m.find(':')));
    for (std::string_view s : {"http", "https", "data", "blob", "file", "asset"})
        if (scheme == s) return std::unexpected("media path must be wiki-local: " + media);
    const std::string n = slashes(m);
    const std::string dir = page_folder(page);
    std::string rel;
    if ((!dir.empty() && n.starts_with(dir + "/")) || n.starts_with("/")) {
        rel = n.substr(n.find_first_not_of('/') == std::string::npos ? n.size() : n.find_first_not_of('/'));
    } else {
        rel = dir.empty() ? n : dir + "/" + n;
    }
    if (!core::is_safe_relative_path(rel) || core::is_index_path(rel))
        return std::unexpected("invalid media path: " + rel);
    auto ix = core::global_index();
    if (!ix) return std::unexpected(ix.error());
    // The wiki's one rule for where a path may lead (links followed).
    auto inside = core::resolve_in_root((*ix)->root(), rel);
    if (!inside) {
        if (inside.error().kind != core::WikiError::Kind::OutsideRoot) return std::unexpected(inside.error().display());
        return std::unexpected("media path escapes wiki root: " + media);
    }
    std::error_code ec;
    const fs::path cfile = fs::canonical(*inside, ec);
    if (ec) return std::unexpected(io_text(ec));
    if (!fs::is_regular_file(cfile, ec)) return std::unexpected("media not found: " + media);
    return ResolvedMedia{cfile, slashes(mavo_base::text::decode_utf8_lossy(rel))};
}

std::string replace_path_occurrences(std::string_view text, std::string_view from, std::string_view to) {
    if (from.empty()) return std::string(text);
    std::string out;
    std::size_t pos = 0;
    for (;;) {
        const auto hit = text.find(from, pos);
        if (hit == std::string_view::npos) break;
        const std::size_t end = hit + from.size();
        // "a.png.bak" and "a.png2" name other files; "a.png." ends a sentence.
        bool longer = false;
        if (end < text.size()) {
            const auto c = static_cast<unsigned char>(text[end]);
            if (file_name_char(c)) longer = true;
            else if ((c == '.' || c == '/') && end + 1 < text.size() &&
                     file_name_char(static_cast<unsigned char>(text[end + 1])))
                longer = true;
        }
        out.append(text.substr(pos, hit - pos));
        // A bare link destination ends at white space: a new name with a
        // space there is written in angle brackets so the link still works.
        const bool bare_destination = hit >= 2 && text.substr(hit - 2, 2) == "](" && end < text.size() &&
                                      (text[end] == ')' || text[end] == ' ');
        if (longer)
            out.append(from);
        else if (bare_destination && to.find_first_of(" \t") != std::string_view::npos)
            out.append("<").append(to).append(">");
        else
            out.append(to);
        pos = end;
    }
    out.append(text.substr(pos));
    return out;
}

std::expected<MediaAttachResult, std::string> attach_media(core::WikiIndex& ix, const std::string& page,
                                                           const std::string& source_path) {
    // The one path check: an attachment becomes the model's to read.
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    auto checked = path_utils::check_path(source_path, ec ? fs::path("/") : cwd, {.use = path_utils::PathUse::ModelRead});
    if (!checked) return std::unexpected(checked.error());
    const fs::path src(source_path);
    if (!fs::is_regular_file(src, ec)) return std::unexpected("media source not found: " + source_path);
    // The page as every page command reaches it: no link out of the wiki.
    auto page_path = wb::page_file(ix, page);
    if (!page_path) return std::unexpected(page_path.error().display());
    auto stem = page_stem(page);
    if (!stem) return std::unexpected("invalid page path: " + page);
    auto file = path_utils::open_checked(*checked, path_utils::PathUse::ModelRead);
    if (!file) return std::unexpected(file.error());
    auto bytes = file->read_all(UINT64_MAX);
    if (!bytes) return std::unexpected(bytes.error().text());
    const std::string name = src.filename().native();
    if (name.empty() || name == "." || name == ".." || !mavo_base::text::is_valid_utf8(name))
        return std::unexpected("invalid media file name");
    return store_attachment(ix, page, *stem, name, *bytes);
}

std::expected<MediaAttachResult, std::string> attach_media_bytes(core::WikiIndex& ix, const std::string& page,
                                                                 const std::string& file_name, std::string_view bytes) {
    if (auto r = wb::page_file(ix, page); !r) return std::unexpected(r.error().display());
    if (core::has_control_char(file_name)) return std::unexpected("invalid media file name");
    const std::string name = fs::path(slashes(file_name)).filename().string();
    if (name.empty() || name == "." || name == ".." || !mavo_base::text::is_valid_utf8(name))
        return std::unexpected("invalid media file name");
    auto stem = page_stem(page);
    if (!stem) return std::unexpected("invalid page path: " + page);
    return store_attachment(ix, page, *stem, name, bytes);
}

namespace {

// An attachment rename on record from before its file moves until the page
// names the new file.
struct PendingAttachmentRename {
    std::string page;
    std::string from;     // the page-relative path, with forward slashes
    std::string written;  // the path as it was asked for (may hold '\\')
    std::string to;

    static constexpr std::string_view json_name = "PendingAttachmentRename";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = PendingAttachmentRename;
        return std::tuple{field("page", &T::page), field("from", &T::from), field("written", &T::written),
                          field("to", &T::to)};
    }
};

constexpr std::string_view kAttachmentRenameKey = "pending_attachment_rename:";

std::string attachment_rename_key(const PendingAttachmentRename& job) {
    return std::string(kAttachmentRenameKey) + job.page + '\n' + job.to;
}

std::expected<void, std::string> record_attachment_rename(core::WikiIndex& ix, const PendingAttachmentRename& job) {
    auto c = ix.connection();
    if (!c) return std::unexpected(c.error().text);
    auto st = (*c)->prepare("INSERT OR REPLACE INTO meta (key, value) VALUES (?, ?)");
    if (!st) return std::unexpected(st.error().text);
    st->bind(1, attachment_rename_key(job)).bind(2, mavo_base::json::to_text(job));
    if (auto r = st->run(); !r)
        return std::unexpected("attachment not renamed: the page " + job.page + " could not be changed: " +
                               r.error().display());
    return {};
}

void forget_attachment_rename(core::WikiIndex& ix, const PendingAttachmentRename& job) {
    auto c = ix.connection();
    if (!c) return;
    if (auto st = (*c)->prepare("DELETE FROM meta WHERE key = ?")) (void)st->bind(1, attachment_rename_key(job)).run();
}

// The page's whole-name links to the old file turned to the new one.
std::expected<void, std::string> relink_attachment(core::WikiIndex& ix, const fs::path& page_path,
                                                   const PendingAttachmentRename& job) {
    auto relink = [&](const std::optional<std::string>& current) -> std::expected<std::string, core::WikiError> {
        if (!current) return std::unexpected(core::WikiError::other("page not found: " + job.page));
        std::string t = replace_path_occurrences(*current, job.from, job.to);
        if (job.written != job.from) t = replace_path_occurrences(t, job.written, job.to);
        return t;
    };
    auto text = mavo_base::error::read_regular_text_file(page_path, UINT64_MAX);
    if (!text) {
        if (text.error().is_not_found()) return {};
        return std::unexpected(core::WikiError::io(text.error().text()).display());
    }
    if (auto r = wb::commit_page_change(ix, page_path, std::move(*text), relink, false); !r)
        return std::unexpected(r.error().display());
    return {};
}

// Finishes each attachment rename on record: a file that moved gets the
// page's links; one that did not move leaves the page as it is.
std::expected<std::uint64_t, std::string> resume_attachment_renames(core::WikiIndex& ix) {
    std::vector<std::pair<std::string, std::string>> rows;
    {
        auto c = ix.connection();
        if (!c) return std::unexpected(c.error().text);
        auto st = (*c)->prepare(
            "SELECT key, value FROM meta WHERE key LIKE 'pending\\_attachment\\_rename:%' ESCAPE '\\'");
        if (!st) return std::unexpected(st.error().text);
        for (;;) {
            auto row = st->step();
            if (!row) return std::unexpected(row.error().text);
            if (!*row) break;
            rows.emplace_back(st->text(0), st->text(1));
        }
    }
    std::uint64_t finished = 0;
    for (const auto& [key, value] : rows) {
        auto job = mavo_base::json::from_text<PendingAttachmentRename>(value);
        if (job && attachment_rename_key(*job) == key) {
            auto page_path = wb::page_file(ix, job->page);
            auto stem = page_stem(job->page);
            const std::string prefix = stem ? *stem + ".assets/" : std::string();
            const bool sound = page_path && stem && job->from.starts_with(prefix) && job->to.starts_with(prefix) &&
                               core::validate_attachment_path(job->page, job->from) &&
                               core::validate_attachment_path(job->page, job->to);
            if (sound) {
                auto lock = wb::lock_page(ix, job->page);
                const fs::path base = page_path->parent_path();
                if (name_free(base / job->from) && !name_free(base / job->to)) {
                    if (auto r = relink_attachment(ix, *page_path, *job); r) {
                        ++finished;
                        MAVO_LOG_INFO(kImportLog, "finished the rename of {} to {} in {}", job->from, job->to,
                                      job->page);
                    } else {
                        MAVO_LOG_WARN(kImportLog, "the rename of {} in {} stays on record: {}", job->from,
                                      job->page, r.error());
                        continue;
                    }
                }
            }
        }
        auto c = ix.connection();
        if (!c) return std::unexpected(c.error().text);
        if (auto st = (*c)->prepare("DELETE FROM meta WHERE key = ?")) (void)st->bind(1, key).run();
    }
    return finished;
}

}  // namespace

std::expected<core::AttachmentInfo, std::string> rename_attachment(core::WikiIndex& ix, const std::string& page,
                                                                  const std::string& relative_path,
                                                                  const std::string& new_name) {
    // The page as every page command reaches it: no link out of the wiki.
    auto page_path = wb::page_file(ix, page);
    if (!page_path) return std::unexpected(page_path.error().display());
    auto stem = page_stem(page);
    if (!stem) return std::unexpected("invalid page path: " + page);
    const std::string folder = page_folder(page);
    if (core::has_control_char(new_name)) return std::unexpected("invalid attachment name");
    const std::string name = fs::path(slashes(new_name)).filename().string();
    if (name.empty() || name == "." || name == ".." || !mavo_base::text::is_valid_utf8(name) ||
        !core::validate_portable_name(name, "attachment name"))
        return std::unexpected("invalid attachment name");
    const std::string norm = slashes(relative_path);
    if (auto r = core::validate_attachment_path(page, norm); !r) return std::unexpected(r.error().display());
    const std::string prefix = *stem + ".assets/";
    if (!norm.starts_with(prefix)) return std::unexpected("attachment is not local to page: " + relative_path);
    auto assets = core::resolve_no_links(ix.root(), folder.empty() ? norm : folder + "/" + norm);
    if (!assets) return std::unexpected(assets.error().display());
    const fs::path base = ix.root() / folder;
    const fs::path old_file = base / norm;
    std::error_code ec;
    if (!fs::is_regular_file(old_file, ec))
        return std::unexpected("attachment not found: " + relative_path);
    const std::string new_rel = prefix + name;
    const fs::path new_file = base / new_rel;
    // The file and the page's links change together or not at all: the page
    // is held from before the rename until its text names the new file, and
    // a page that cannot be written (a full disk) gets the file back under
    // its old name. The rename is on record in the index until then, so a
    // kill in between is finished at the next start.
    auto lock = wb::lock_page(ix, page);
    const PendingAttachmentRename job{page, norm, relative_path, new_rel};
    if (auto r = record_attachment_rename(ix, job); !r) return std::unexpected(r.error());
    // Refused by the file system when the name is taken, so a file that
    // appears after a test is never replaced either.
    // Both names inside the wiki, reached through their folders' handles.
    mavo_base::fs::UserFileOptions within;
    within.atomic.within = ix.root();
    if (auto moved = mavo_base::fs::rename_user_file(old_file, new_file, within); !moved) {
        forget_attachment_rename(ix, job);
        if (moved.error().cause.code == EEXIST) return std::unexpected("attachment already exists: " + new_rel);
        return std::unexpected(moved.error().message());
    }
    if (const auto& hook = detail::import_step_hook()) hook("renamed " + new_rel);
    if (auto linked = relink_attachment(ix, *page_path, job); !linked) {
        std::string why = "attachment not renamed: the page " + page + " could not be changed: " + linked.error();
        if (auto back = mavo_base::fs::rename_user_file(new_file, old_file, within); !back)
            why += "; the file stays renamed to " + new_rel + " (" + back.error().cause.text() + ")";
        else
            forget_attachment_rename(ix, job);
        return std::unexpected(std::move(why));
    }
    forget_attachment_rename(ix, job);
    auto list = ix.list_attachments(page);
    if (!list) return std::unexpected(list.error().display());
    for (const auto& a : *list)
        if (a.relative_path == new_rel) return a;
    return std::unexpected("renamed attachment not indexed: " + new_rel);
}

std::expected<std::uint64_t, std::string> resume_imports(core::WikiIndex& ix) {
    auto lock = import_lock(ix.root());
    if (!lock) return std::unexpected(lock.error());
    auto imports = resume_imports_locked(ix);
    if (!imports) return imports;
    auto renames = resume_attachment_renames(ix);
    if (!renames) return std::unexpected(renames.error());
    dx::sweep_stale_scratch();
    return *imports + *renames;
}

}  // namespace mavo_ai_core::wiki::imports
