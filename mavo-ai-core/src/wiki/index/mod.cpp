/*
 * Opens the index of a wiki folder and turns its database rows into values. Opening goes in a
 * fixed order: private files, the open lock, the connection pool, the schema migration, then the
 * root's path in the meta table. Queries afterwards borrow connections through connection(). The
 * row mappers at the end find columns by name and check their stored types, so a malformed row
 * becomes an error or a stated default instead of a misread value.
 */
#include <sqlite3.h>

#include <chrono>
#include <system_error>

#include "mavo_ai_core/wiki/index/index.hpp"
#include "internal.hpp"
#include "mavo_base/error/os_error.hpp"
#include "mavo_base/text/utf8.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "mavo_ai_core/wiki/paths.hpp"
#include "mavo_base/fs/folders.hpp"

namespace mavo_ai_core::wiki {

namespace fs = std::filesystem;

// Closing the descriptor gives up the shared lock, which lets a later opening get the lock alone
// and sweep. A negative value means no lock was held.
WikiIndex::~WikiIndex() {
    if (open_lock_ >= 0) ::close(open_lock_);
}

namespace {

// Takes the wiki's open lock shared for as long as the index stays open.
// When no one else holds it (no other index open, in this process or
// another), the files that writers killed mid-write left behind are removed
// first, under the lock held alone: no live writer can be using one then.
// -1 when the file system offers no such lock; the sweep is then skipped.
int hold_open_lock(const fs::path& root) {
    // O_CLOEXEC keeps a program started from this process from inheriting the descriptor, which
    // would hold the lock after the index is gone.
    auto fd = mavo_base::fs::open_private_file(root / ".index" / "open.lock", O_RDWR | O_CLOEXEC);
    if (!fd) return -1;
    // LOCK_NB makes a busy lock skip the sweep at once instead of waiting. flock treats separately
    // opened descriptors as rivals even within one process, which is why a second index here
    // counts as another holder.
    if (::flock(*fd, LOCK_EX | LOCK_NB) == 0) (void)sweep_staged_files(root);
    // Waits while another opening sweeps; shared with every other index.
    int r;
    // On a descriptor that got the exclusive lock this turns it into a shared one, letting other
    // openings proceed; otherwise it takes a new shared lock. A signal can interrupt the wait, so
    // EINTR tries again.
    do r = ::flock(*fd, LOCK_SH);
    while (r != 0 && errno == EINTR);
    if (r != 0) {
        ::close(*fd);
        return -1;
    }
    // The caller now owns the descriptor and must close it to release the lock.
    return *fd;
}

}  // namespace

// Opening an existing wiki again is fine: directories already there are no error, and the meta row
// is replaced. Any failure except that of the open lock ends the opening.
std::expected<std::shared_ptr<WikiIndex>, WikiError> WikiIndex::open(const fs::path& root,
                                                                     index::PoolOptions options) {
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec) return std::unexpected(WikiError::io(mavo_base::error::IoError::from_error_code(ec).text()));
    // The index holds the text of every page: private to the user, like the
    // rest of the program's own files (the pages keep the user's umask).
    if (auto d = mavo_base::fs::create_private_dirs(root / ".index"); !d)
        return std::unexpected(WikiError::io(d.error().text()));
    // SQLite gives its -wal and -shm files the database file's mode.
    if (auto f = mavo_base::fs::open_private_file(root / ".index" / "wiki.db", O_RDWR); !f)
        return std::unexpected(WikiError::io(f.error().text()));
    else
        ::close(*f);
    // Taken before the pool exists, so a sweep is over before this index can write anything.
    const int open_lock = hold_open_lock(root);
    auto pool = index::Pool::build(root / ".index" / "wiki.db", options);
    // No WikiIndex owns the descriptor yet, so it is closed by hand. Once open_lock_ is set below,
    // the destructor does this on every early return.
    if (!pool && open_lock >= 0) ::close(open_lock);
    if (!pool) return std::unexpected(WikiError::other("pool init: " + pool.error()));
    std::shared_ptr<WikiIndex> ix(new WikiIndex());
    ix->root_ = root;
    ix->pool_ = std::move(*pool);
    ix->open_lock_ = open_lock;
    ix->fragments_ = std::make_unique<index::FragmentCache>();
    auto c = ix->connection();
    if (!c) return std::unexpected(c.error());
    // Must come before the insert below: SQLite cannot prepare a statement against a table that
    // does not exist yet.
    if (auto r = index::migrate(**c); !r) return std::unexpected(r.error());
    auto set = (*c)->prepare("INSERT OR REPLACE INTO meta (key, value) VALUES (?, ?)");
    if (!set) return std::unexpected(set.error());
    // Written at each opening, so a wiki folder that was moved records its new place.
    const std::string root_text = mavo_base::text::decode_utf8_lossy(root.string());
    if (auto r = set->bind(1, "wiki_root").bind(2, root_text).run(); !r) return std::unexpected(r.error());
    return ix;
}

// The caller holds the connection for as long as it keeps the returned object; a failure to get
// one is reported as a pool error.
std::expected<index::PooledConnection, WikiError> WikiIndex::connection() {
    auto c = pool_->get();
    if (!c) return std::unexpected(WikiError::pool(c.error()));
    return std::move(*c);
}

namespace index {

// Whole seconds since the Unix epoch, from the wall clock, so a later call can give a smaller
// number if the clock is set back.
std::int64_t now_secs() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// Compares whole path components without touching the file system. With root "/w", "/w/pages/a.md"
// gives "pages/a.md", while "/w2/a.md" is outside although its text starts with "/w". The root
// itself gives an empty id.
std::expected<std::string, WikiError> page_id_for_path(const fs::path& root, const fs::path& path) {
    auto r = root.begin(), re = root.end();
    auto p = path.begin(), pe = path.end();
    // A trailing separator gives an empty last component; it adds nothing.
    auto root_end = re;
    if (root_end != r) {
        auto last = std::prev(root_end);
        if (last->empty()) root_end = last;
    }
    // Also catches a path shorter than the root, which runs out of components first.
    for (; r != root_end; ++r, ++p) {
        if (p == pe || *p != *r) return std::unexpected(WikiError::outside_root(path.string()));
    }
    std::string id;
    for (; p != pe; ++p) {
        // "pages/./a.md" is the file "pages/a.md": one page, one id.
        if (p->empty() || *p == ".") continue;
        if (!id.empty()) id += '/';
        id += mavo_base::text::decode_utf8_lossy(p->string());
    }
    for (char& ch : id)
        if (ch == '\\') ch = '/';
    return id;
}

// ---------------------------------------------------------------------------
// Row mappers

namespace {

WikiError column_error(std::string_view col) { return WikiError::sqlite("column " + std::string(col) + " has an unexpected type"); }

// Typed reads of the current row by column name. An unknown name or an unexpected type is an
// error, and only the opt_ readers accept NULL. It holds a reference, so the statement must
// outlive it and stand on a row.
struct Cols {
    const Stmt& s;
    std::expected<std::string, WikiError> text(std::string_view name) const {
        int i = s.column_index(name);
        if (i < 0) return std::unexpected(WikiError::sqlite("no such column: " + std::string(name)));
        // Checked before the value is read, since SQLite no longer defines a column's type once
        // reading has converted it.
        if (s.column_type(i) != SQLITE_TEXT) return std::unexpected(column_error(name));
        return s.text(i);
    }
    std::expected<std::optional<std::string>, WikiError> opt_text(std::string_view name) const {
        int i = s.column_index(name);
        if (i < 0) return std::unexpected(WikiError::sqlite("no such column: " + std::string(name)));
        if (s.column_type(i) == SQLITE_NULL) return std::optional<std::string>{};
        if (s.column_type(i) != SQLITE_TEXT) return std::unexpected(column_error(name));
        return std::optional<std::string>{s.text(i)};
    }
    std::expected<std::int64_t, WikiError> integer(std::string_view name) const {
        int i = s.column_index(name);
        if (i < 0) return std::unexpected(WikiError::sqlite("no such column: " + std::string(name)));
        if (s.column_type(i) != SQLITE_INTEGER) return std::unexpected(column_error(name));
        return s.int64(i);
    }
    std::expected<std::optional<std::int64_t>, WikiError> opt_integer(std::string_view name) const {
        int i = s.column_index(name);
        if (i < 0) return std::unexpected(WikiError::sqlite("no such column: " + std::string(name)));
        if (s.column_type(i) == SQLITE_NULL) return std::optional<std::int64_t>{};
        if (s.column_type(i) != SQLITE_INTEGER) return std::unexpected(column_error(name));
        return std::optional<std::int64_t>{s.int64(i)};
    }
};

// Like TRY in metadata.cpp, but moves the value into lhs. On failure lhs is untouched and the
// enclosing mapper returns, so a half-filled value never reaches its caller.
#define TRY_ASSIGN(lhs, expr)                                   \
    do {                                                        \
        auto tmp_ = (expr);                                     \
        if (!tmp_) return std::unexpected(std::move(tmp_).error()); \
        lhs = std::move(*tmp_);                                 \
    } while (0)

}  // namespace

// Because columns are found by name, this works with SELECT * and does not depend on the order of
// the table's columns.
std::expected<Page, WikiError> page_from_row(const Stmt& s) {
    Cols c{s};
    Page p;
    TRY_ASSIGN(p.id, c.text("id"));
    TRY_ASSIGN(p.title, c.text("title"));
    std::optional<std::string> kind;
    TRY_ASSIGN(kind, c.opt_text("kind"));
    if (kind) p.kind = parse_page_kind(*kind);
    std::optional<std::string> fm;
    TRY_ASSIGN(fm, c.opt_text("frontmatter"));
    // Frontmatter that is not valid JSON leaves the field at its default; the page itself still
    // loads.
    if (fm) {
        auto v = mavo_base::json::parse(*fm);
        if (v) p.frontmatter = std::move(*v);
    }
    TRY_ASSIGN(p.mtime_ns, c.integer("mtime_ns"));
    std::int64_t size = 0;
    TRY_ASSIGN(size, c.integer("size_bytes"));
    p.size_bytes = static_cast<std::uint64_t>(size);
    TRY_ASSIGN(p.content_hash, c.text("content_hash"));
    std::int64_t hub = 0;
    TRY_ASSIGN(hub, c.integer("has_unanchored_blocks"));
    p.has_unanchored_blocks = hub != 0;
    TRY_ASSIGN(p.parse_error, c.opt_text("parse_error"));
    TRY_ASSIGN(p.indexed_at, c.integer("indexed_at"));
    return p;
}

std::expected<Block, WikiError> block_from_row(const Stmt& s) {
    Cols c{s};
    Block b;
    TRY_ASSIGN(b.id, c.text("id"));
    TRY_ASSIGN(b.page_id, c.text("page_id"));
    TRY_ASSIGN(b.parent_id, c.opt_text("parent_id"));
    std::int64_t v = 0;
    TRY_ASSIGN(v, c.integer("position"));
    b.position = static_cast<std::uint32_t>(v);
    TRY_ASSIGN(v, c.integer("depth"));
    b.depth = static_cast<std::uint32_t>(v);
    std::string kind;
    TRY_ASSIGN(kind, c.text("kind"));
    // A kind name the parser does not know is read as a paragraph, so the block and its text stay
    // readable.
    b.kind = parse_block_kind(kind).value_or(BlockKind::Paragraph);
    std::optional<std::int64_t> level;
    TRY_ASSIGN(level, c.opt_integer("heading_level"));
    if (level) b.heading_level = static_cast<std::uint8_t>(*level);
    TRY_ASSIGN(b.code_lang, c.opt_text("code_lang"));
    TRY_ASSIGN(b.media_path, c.opt_text("media_path"));
    TRY_ASSIGN(b.content, c.text("content"));
    TRY_ASSIGN(v, c.integer("src_line"));
    b.src_line = static_cast<std::uint32_t>(v);
    TRY_ASSIGN(b.created_at, c.integer("created_at"));
    TRY_ASSIGN(b.updated_at, c.integer("updated_at"));
    return b;
}

std::expected<Ref, WikiError> ref_from_row(const Stmt& s) {
    Cols c{s};
    Ref r;
    std::string kind;
    TRY_ASSIGN(kind, c.text("kind"));
    // Falls back to a plain block reference for an unknown kind.
    r.kind = parse_ref_kind(kind).value_or(RefKind::BlockRef);
    std::int64_t v = 0;
    TRY_ASSIGN(v, c.integer("resolved"));
    r.resolved = v != 0;
    TRY_ASSIGN(r.src_block, c.text("src_block"));
    TRY_ASSIGN(r.target, c.text("target"));
    TRY_ASSIGN(r.raw_text, c.text("raw_text"));
    TRY_ASSIGN(v, c.integer("src_offset"));
    r.src_offset = static_cast<std::uint32_t>(v);
    return r;
}

std::expected<BlockMeta, WikiError> block_meta_from_row(const Stmt& s) {
    Cols c{s};
    BlockMeta m;
    std::string src;
    TRY_ASSIGN(src, c.text("source"));
    // An unknown source counts as user-created, the same default set_block_meta gives a new row.
    m.source = src == "llm_generated"    ? Provenance::LlmGenerated
               : src == "direct_extract" ? Provenance::DirectExtract
                                         : Provenance::UserCreated;
    std::string ver;
    TRY_ASSIGN(ver, c.text("verification"));
    m.verification = parse_verification(ver).value_or(VerificationStatus::Unreviewed);
    TRY_ASSIGN(m.block_id, c.text("block_id"));
    TRY_ASSIGN(m.source_doc, c.opt_text("source_doc"));
    TRY_ASSIGN(m.source_locator, c.opt_text("source_locator"));
    TRY_ASSIGN(m.model_id, c.opt_text("model_id"));
    // Read by hand because Cols has no reader for reals. Integers are accepted as well, so a
    // confidence stored as 1 is read as 1.0; NULL leaves it unset, and text or a blob is an error.
    int ci = s.column_index("confidence");
    if (ci < 0) return std::unexpected(WikiError::sqlite("no such column: confidence"));
    if (s.column_type(ci) == SQLITE_FLOAT || s.column_type(ci) == SQLITE_INTEGER)
        m.confidence = static_cast<float>(s.real(ci));
    else if (s.column_type(ci) != SQLITE_NULL)
        return std::unexpected(column_error("confidence"));
    TRY_ASSIGN(m.agent_session_id, c.opt_text("agent_session_id"));
    TRY_ASSIGN(m.reviewed_by, c.opt_text("reviewed_by"));
    TRY_ASSIGN(m.reviewed_at, c.opt_integer("reviewed_at"));
    TRY_ASSIGN(m.created_at, c.integer("created_at"));
    return m;
}

}  // namespace index

}  // namespace mavo_ai_core::wiki
