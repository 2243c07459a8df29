#include <charconv>

#include <fmt/format.h>

#include "mavo_ai_core/wiki/index/index.hpp"

namespace mavo_ai_core::wiki::index {

namespace {

constexpr const char* kMigration1 = R"sql(
CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS pages (
    id TEXT PRIMARY KEY,
    title TEXT NOT NULL,
    kind TEXT,
    frontmatter TEXT,
    mtime_ns INTEGER NOT NULL,
    size_bytes INTEGER NOT NULL,
    content_hash TEXT NOT NULL,
    has_unanchored_blocks INTEGER NOT NULL DEFAULT 0,
    parse_error TEXT,
    indexed_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS blocks (
    id TEXT PRIMARY KEY,
    page_id TEXT NOT NULL REFERENCES pages(id) ON DELETE CASCADE,
    parent_id TEXT REFERENCES blocks(id) ON DELETE SET NULL,
    position INTEGER NOT NULL,
    depth INTEGER NOT NULL,
    kind TEXT NOT NULL,
    heading_level INTEGER,
    code_lang TEXT,
    content TEXT NOT NULL,
    src_line INTEGER NOT NULL,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS refs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    src_block TEXT NOT NULL REFERENCES blocks(id) ON DELETE CASCADE,
    target TEXT NOT NULL,
    kind TEXT NOT NULL,
    raw_text TEXT NOT NULL,
    src_offset INTEGER NOT NULL,
    resolved INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS properties (
    block_id TEXT NOT NULL REFERENCES blocks(id) ON DELETE CASCADE,
    key TEXT NOT NULL,
    value TEXT NOT NULL,
    PRIMARY KEY (block_id, key)
);
CREATE TABLE IF NOT EXISTS block_meta (
    block_id TEXT PRIMARY KEY REFERENCES blocks(id) ON DELETE CASCADE,
    source TEXT NOT NULL,
    source_doc TEXT,
    source_locator TEXT,
    model_id TEXT,
    confidence REAL,
    verification TEXT NOT NULL DEFAULT 'unreviewed',
    agent_session_id TEXT,
    reviewed_by TEXT,
    reviewed_at INTEGER,
    created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS raw_imports (
    raw_path TEXT PRIMARY KEY,
    source_path TEXT NOT NULL,
    content_hash TEXT NOT NULL,
    imported_at INTEGER NOT NULL
);
CREATE VIRTUAL TABLE IF NOT EXISTS fts USING fts5(
    block_id UNINDEXED,
    page_id UNINDEXED,
    content,
    page_title,
    tags,
    tokenize = 'porter unicode61'
);
CREATE INDEX IF NOT EXISTS idx_pages_kind ON pages(kind);
CREATE INDEX IF NOT EXISTS idx_pages_title ON pages(title COLLATE NOCASE);
CREATE INDEX IF NOT EXISTS idx_blocks_page ON blocks(page_id, position);
CREATE INDEX IF NOT EXISTS idx_blocks_parent ON blocks(parent_id, position);
CREATE INDEX IF NOT EXISTS idx_blocks_kind ON blocks(kind);
CREATE INDEX IF NOT EXISTS idx_refs_src ON refs(src_block);
CREATE INDEX IF NOT EXISTS idx_refs_target ON refs(target);
CREATE INDEX IF NOT EXISTS idx_refs_kind ON refs(kind);
CREATE INDEX IF NOT EXISTS idx_refs_unresolved ON refs(resolved);
CREATE INDEX IF NOT EXISTS idx_props_key ON properties(key);
CREATE INDEX IF NOT EXISTS idx_props_key_value ON properties(key, value);
CREATE INDEX IF NOT EXISTS idx_meta_source ON block_meta(source);
CREATE INDEX IF NOT EXISTS idx_meta_verification ON block_meta(verification);
CREATE INDEX IF NOT EXISTS idx_meta_confidence ON block_meta(confidence);
CREATE INDEX IF NOT EXISTS idx_raw_imports_hash ON raw_imports(content_hash);
CREATE TRIGGER IF NOT EXISTS blocks_ai AFTER INSERT ON blocks BEGIN
    INSERT INTO fts (block_id, page_id, content, page_title, tags) VALUES (
        new.id, new.page_id, new.content,
        (SELECT title FROM pages WHERE id = new.page_id),
        (SELECT IFNULL(GROUP_CONCAT(target, ' '), '') FROM refs WHERE src_block = new.id AND +kind = 'tag'));
END;
CREATE TRIGGER IF NOT EXISTS blocks_ad AFTER DELETE ON blocks BEGIN
    DELETE FROM fts WHERE block_id = old.id;
END;
CREATE TRIGGER IF NOT EXISTS blocks_au AFTER UPDATE ON blocks BEGIN
    UPDATE fts SET content = new.content,
        page_title = (SELECT title FROM pages WHERE id = new.page_id),
        tags = (SELECT IFNULL(GROUP_CONCAT(target, ' '), '') FROM refs WHERE src_block = new.id AND +kind = 'tag')
    WHERE block_id = old.id;
END;
)sql";

constexpr const char* kMigration2 = "ALTER TABLE blocks ADD COLUMN media_path TEXT;";

constexpr const char* kMigration3 = R"sql(
CREATE TABLE IF NOT EXISTS review_history (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    block_id TEXT NOT NULL REFERENCES blocks(id) ON DELETE CASCADE,
    from_verification TEXT,
    to_verification TEXT NOT NULL,
    reviewed_by TEXT,
    reviewed_at INTEGER NOT NULL,
    note TEXT,
    created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_review_history_block ON review_history(block_id, reviewed_at DESC);
CREATE INDEX IF NOT EXISTS idx_review_history_status ON review_history(to_verification);
)sql";

constexpr const char* kMigration4 = R"sql(
CREATE TABLE IF NOT EXISTS wiki_workflow_tasks (
    id TEXT PRIMARY KEY,
    kind TEXT NOT NULL,
    status TEXT NOT NULL,
    title TEXT NOT NULL,
    source_path TEXT,
    source_page TEXT,
    instructions TEXT,
    auto_apply INTEGER NOT NULL DEFAULT 0,
    plan_json TEXT NOT NULL,
    report_json TEXT NOT NULL,
    error TEXT,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS wiki_workflow_events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    task_id TEXT NOT NULL REFERENCES wiki_workflow_tasks(id) ON DELETE CASCADE,
    status TEXT NOT NULL,
    message TEXT NOT NULL,
    details_json TEXT,
    created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_wiki_workflow_tasks_kind ON wiki_workflow_tasks(kind, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_wiki_workflow_tasks_status ON wiki_workflow_tasks(status, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_wiki_workflow_events_task ON wiki_workflow_events(task_id, id);
)sql";

// The tag and property filters of a search look rows up by name (and
// value) only to reach their blocks: with the block in the index itself,
// each match is read from the index alone, not from the table behind it.
// Same names, same first columns, so every other use of them stays.
constexpr const char* kMigration5 = R"sql(
DROP INDEX IF EXISTS idx_refs_target;
CREATE INDEX idx_refs_target ON refs(target, kind, src_block);
DROP INDEX IF EXISTS idx_props_key_value;
CREATE INDEX idx_props_key_value ON properties(key, value, block_id);
)sql";

// The word tokenizer makes a whole run of Han (or kana, or Hangul)
// characters one token, so a Chinese word inside a sentence is never found
// by it. Blocks holding such characters get a row in a trigram table beside
// it, on the block's rowid: words of three or more characters are matched
// there, shorter ones by substring over its rows. The English ranking keeps
// the word table as it was.
constexpr const char* kMigration6 = R"sql(
CREATE VIRTUAL TABLE IF NOT EXISTS fts_cjk USING fts5(content, tokenize = 'trigram');
CREATE TRIGGER IF NOT EXISTS blocks_cjk_ai AFTER INSERT ON blocks
    WHEN new.content GLOB '*[぀-ヿ㐀-䶿一-鿿가-힯豈-﫿𠀀-𱍏]*' BEGIN
    INSERT INTO fts_cjk (rowid, content) VALUES (new.rowid, new.content);
END;
CREATE TRIGGER IF NOT EXISTS blocks_cjk_ad AFTER DELETE ON blocks BEGIN
    DELETE FROM fts_cjk WHERE rowid = old.rowid;
END;
CREATE TRIGGER IF NOT EXISTS blocks_cjk_au AFTER UPDATE OF content ON blocks BEGIN
    DELETE FROM fts_cjk WHERE rowid = old.rowid;
    INSERT INTO fts_cjk (rowid, content) SELECT new.rowid, new.content
        WHERE new.content GLOB '*[぀-ヿ㐀-䶿一-鿿가-힯豈-﫿𠀀-𱍏]*';
END;
DELETE FROM fts_cjk;
INSERT INTO fts_cjk (rowid, content)
    SELECT rowid, content FROM blocks WHERE content GLOB '*[぀-ヿ㐀-䶿一-鿿가-힯豈-﫿𠀀-𱍏]*';
)sql";

// The word tokenizer drops punctuation, so text such as "()" or "c++" was
// looked for by reading every block. Each block holding ASCII punctuation
// gets a row of its marks and the byte pairs around them (punct_marks) on
// its rowid: such a search reads only the blocks holding all of the text's
// own. A text found in most blocks is read newest first along an index on
// the time instead, which stops at the answer's length.
constexpr const char* kMigration7 = R"sql(
CREATE INDEX IF NOT EXISTS idx_blocks_updated ON blocks(updated_at);
CREATE VIRTUAL TABLE IF NOT EXISTS fts_punct USING fts5(marks, detail = none);
CREATE TRIGGER IF NOT EXISTS blocks_punct_ai AFTER INSERT ON blocks BEGIN INSERT INTO fts_punct (rowid, marks)
    SELECT new.rowid, m FROM (SELECT punct_marks(new.content) AS m) WHERE m != ''; END;
CREATE TRIGGER IF NOT EXISTS blocks_punct_ad AFTER DELETE ON blocks BEGIN DELETE FROM fts_punct WHERE rowid = old.rowid; END;
CREATE TRIGGER IF NOT EXISTS blocks_punct_au AFTER UPDATE OF content ON blocks BEGIN
    DELETE FROM fts_punct WHERE rowid = old.rowid;
    INSERT INTO fts_punct (rowid, marks) SELECT new.rowid, m FROM (SELECT punct_marks(new.content) AS m) WHERE m != '';
END;
DELETE FROM fts_punct;
INSERT INTO fts_punct (rowid, marks) SELECT r, m FROM (SELECT rowid AS r, punct_marks(content) AS m FROM blocks) WHERE m != '';
)sql";

// A signed decimal integer: an optional sign, then digits only.
// The full-text row of a block shares the block's rowid, so the triggers
// find it by rowid. Keyed by the block id column alone (an FTS5 column that
// is not indexed), every deleted or changed block made a scan of the whole
// full-text table: rewriting one large page cost its blocks times the
// wiki's. Same three triggers, same rows and values.
constexpr const char* kKeyedTriggers = R"sql(
DROP TRIGGER IF EXISTS blocks_ai;
DROP TRIGGER IF EXISTS blocks_ad;
DROP TRIGGER IF EXISTS blocks_au;
CREATE TRIGGER blocks_ai AFTER INSERT ON blocks BEGIN
    INSERT INTO fts (rowid, block_id, page_id, content, page_title, tags) VALUES (
        new.rowid, new.id, new.page_id, new.content,
        (SELECT title FROM pages WHERE id = new.page_id),
        (SELECT IFNULL(GROUP_CONCAT(target, ' '), '') FROM refs WHERE src_block = new.id AND +kind = 'tag'));
END;
CREATE TRIGGER blocks_ad AFTER DELETE ON blocks BEGIN
    DELETE FROM fts WHERE rowid = old.rowid;
END;
CREATE TRIGGER blocks_au AFTER UPDATE OF content ON blocks BEGIN
    UPDATE fts SET content = new.content,
        page_title = (SELECT title FROM pages WHERE id = new.page_id),
        tags = (SELECT IFNULL(GROUP_CONCAT(target, ' '), '') FROM refs WHERE src_block = new.id AND +kind = 'tag')
    WHERE rowid = old.rowid;
END;
DELETE FROM fts;
INSERT INTO fts (rowid, block_id, page_id, content, page_title, tags)
    SELECT b.rowid, b.id, b.page_id, b.content, (SELECT title FROM pages WHERE id = b.page_id),
        (SELECT IFNULL(GROUP_CONCAT(target, ' '), '') FROM refs WHERE src_block = b.id AND +kind = 'tag')
    FROM blocks b ORDER BY b.rowid;
)sql";

// A block's place (position, line, parent) changes for every block after
// an inserted one; only its text is in the full-text row, so only a change
// of the text rewrites that row.
constexpr const char* kTextTrigger = R"sql(
DROP TRIGGER IF EXISTS blocks_au;
CREATE TRIGGER blocks_au AFTER UPDATE OF content ON blocks BEGIN
    UPDATE fts SET content = new.content,
        page_title = (SELECT title FROM pages WHERE id = new.page_id),
        tags = (SELECT IFNULL(GROUP_CONCAT(target, ' '), '') FROM refs WHERE src_block = new.id AND +kind = 'tag')
    WHERE rowid = old.rowid;
END;
)sql";

// Replaces triggers in one transaction unless the trigger `name` already
// holds `marker` in its text (a file made by this version).
std::expected<void, WikiError> ensure_trigger(Connection& c, std::string_view name, std::string_view marker,
                                              const char* sql) {
    {
        auto s = c.prepare("SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = ?");
        if (!s) return std::unexpected(s.error());
        s->bind(1, name);
        auto row = s->step();
        if (!row) return std::unexpected(row.error());
        if (*row && !s->is_null(0) && s->text(0).find(marker) != std::string::npos) return {};
    }
    if (auto r = c.exec("BEGIN IMMEDIATE"); !r) return r;
    if (auto r = c.exec(sql); !r) {
        (void)c.exec("ROLLBACK");
        return r;
    }
    if (auto r = c.exec("COMMIT"); !r) {
        if (c.in_transaction()) (void)c.exec("ROLLBACK");
        return r;
    }
    return {};
}

std::expected<void, WikiError> ensure_text_trigger(Connection& c) {
    return ensure_trigger(c, "blocks_au", "UPDATE OF content", kTextTrigger);
}

// Puts the rowid-keyed triggers in place (and the full-text rows on the
// blocks' rowids) in a file that still has the ones keyed by block id.
std::expected<void, WikiError> ensure_keyed_triggers(Connection& c) {
    return ensure_trigger(c, "blocks_ad", "rowid = old.rowid", kKeyedTriggers);
}

std::int64_t parse_version(const std::string& s) {
    std::string_view v = s;
    bool neg = false;
    if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
        neg = v[0] == '-';
        v.remove_prefix(1);
    }
    if (v.empty()) return 0;
    std::int64_t n = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || p != v.data() + v.size()) return 0;
    return neg ? -n : n;
}

}  // namespace

std::expected<void, WikiError> migrate(Connection& c) {
    if (auto r = c.exec("CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"); !r)
        return r;
    std::int64_t version = 0;
    if (auto s = c.prepare("SELECT value FROM meta WHERE key = 'schema_version'")) {
        if (auto row = s->step(); row && *row && !s->is_null(0)) version = parse_version(s->text(0));
    }
    const char* migrations[] = {kMigration1, kMigration2, kMigration3, kMigration4, kMigration5,
                                kMigration6, kMigration7};
    constexpr std::int64_t kCurrent = std::size(migrations);
    for (std::int64_t n = 1; n <= kCurrent; ++n) {
        if (n <= version) continue;
        if (auto r = c.exec("BEGIN DEFERRED"); !r) return r;
        auto rollback = [&] {
            if (c.in_transaction()) (void)c.exec("ROLLBACK");
        };
        if (auto r = c.exec(migrations[n - 1]); !r) {
            rollback();
            return std::unexpected(WikiError::migration(fmt::format("migration {} failed: {}", n, r.error().text)));
        }
        auto set = c.prepare("INSERT OR REPLACE INTO meta (key, value) VALUES ('schema_version', ?)");
        if (!set) {
            rollback();
            return std::unexpected(set.error());
        }
        if (auto r = set->bind(1, std::to_string(n)).run(); !r) {
            rollback();
            return r;
        }
        if (auto r = c.exec("COMMIT"); !r) {
            rollback();
            return r;
        }
    }
    // A file of a later version is left as it is.
    if (version <= kCurrent) {
        if (auto r = ensure_keyed_triggers(c); !r) return r;
        return ensure_text_trigger(c);
    }
    return {};
}

}  // namespace mavo_ai_core::wiki::index
