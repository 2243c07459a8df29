/*
 * Keeps the records about blocks that are not part of their text: origin, review state, review
 * history and the list of raw imports. set_block_meta changes one block's row in block_meta, its
 * review_note property and its review_history together. export_backup copies three tables into one
 * value, and import_backup writes such a value back, merged over the present rows or in place of
 * them. The writers open a transaction first and commit last, so an early return on an error drops
 * the work done so far.
 */
#include <sqlite3.h>

#include <fmt/format.h>

#include "mavo_ai_core/wiki/index/writeback.hpp"
#include "mavo_base/text/utf8.hpp"

namespace mavo_ai_core::wiki::metadata {

using index::Connection;
using index::Stmt;

// Evaluates the expression once and leaves the enclosing function with its error; a value on
// success is dropped. The do/while makes it a single statement, so it can follow an if without
// braces, as in import_backup.
#define TRY(expr)                                               \
    do {                                                        \
        auto r_ = (expr);                                       \
        if (!r_) return std::unexpected(std::move(r_).error()); \
    } while (0)

namespace {

// An unset source stays unset, which lets the insert choose its default and the update leave the
// column alone.
std::optional<std::string> text_of_opt(const std::optional<Provenance>& p) {
    if (!p) return std::nullopt;
    return std::string(text_of(*p));
}

// Widening loses nothing: 0.1f becomes a double near 0.100000001, and the cast back in
// block_meta_from_row gives the same float.
std::optional<double> real_of(const std::optional<float>& f) {
    if (!f) return std::nullopt;
    return static_cast<double>(*f);
}

// Keeps NULL apart from the empty string: NULL gives nullopt, while a stored "" gives an empty
// string.
std::optional<std::string> col_text(const Stmt& s, int c) {
    if (s.is_null(c)) return std::nullopt;
    return s.text(c);
}


// COUNT gives a row even when nothing matches, so the number decides and not the presence of a
// row. A failed prepare or step answers false, the same as an absent block.
bool block_exists(Connection& c, const std::string& id) {
    auto s = c.prepare("SELECT COUNT(1) FROM blocks WHERE id = ?");
    if (!s) return false;
    s->bind(1, id);
    auto row = s->step();
    return row && *row && s->int64(0) > 0;
}

}  // namespace

// Deleting nothing also succeeds, so callers need not look for a note first. It runs on the
// caller's connection and so belongs to the transaction set_block_meta has open there.
std::expected<void, WikiError> delete_review_note(Connection& c, const std::string& block_id) {
    auto s = c.prepare("DELETE FROM properties WHERE block_id = ? AND key = 'review_note'");
    if (!s) return std::unexpected(s.error());
    return s->bind(1, block_id).run();
}

// Every statement of one update runs in one transaction: a failure leaves
// the block's metadata, its note and its history as they were.
std::expected<void, WikiError> set_block_meta(WikiIndex& ix, const std::string& block_id, const BlockMetaUpdate& u) {
    auto conn = ix.connection();
    if (!conn) return std::unexpected(conn.error());
    Connection& c = **conn;
    auto tx = index::Transaction::begin(c);
    if (!tx) return std::unexpected(tx.error());

    // Read before anything is written, because the history row needs the state the block is
    // leaving.
    std::optional<std::string> old_verification;
    // Kept apart from old_verification, which is also empty when the row exists but its
    // verification is NULL. Only this flag chooses between insert and update.
    bool has_row = false;
    {
        auto s = c.prepare("SELECT verification FROM block_meta WHERE block_id = ?");
        if (!s) return std::unexpected(s.error());
        s->bind(1, block_id);
        auto row = s->step();
        // Unread is not absent: taking it so would write over the history.
        if (!row) return std::unexpected(row.error());
        if (*row) {
            has_row = true;
            old_verification = col_text(*s, 0);
        }
    }
    // One clock reading for the whole update, so a new metadata row and its history row carry the
    // same time.
    const std::int64_t now = index::now_secs();
    // Besides filling the column, a set value here is what causes a history row further down.
    const std::optional<std::string> verification =
        u.verification ? std::optional<std::string>(std::string(text_of(*u.verification))) : std::nullopt;
    // The first metadata of a block writes a complete row. An update that sets only a confidence
    // of 0.8 stores "user_created", "unreviewed" and 0.8, and adds no history.
    if (!has_row) {
        auto s = c.prepare(
            "INSERT INTO block_meta (block_id, source, source_doc, source_locator, model_id, confidence, verification, "
            "agent_session_id, reviewed_by, reviewed_at, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        if (!s) return std::unexpected(s.error());
        s->bind(1, block_id)
            .bind(2, text_of_opt(u.source).value_or("user_created"))
            .bind(3, u.source_doc)
            .bind(4, u.source_locator)
            .bind(5, u.model_id)
            .bind(6, real_of(u.confidence))
            .bind(7, verification.value_or("unreviewed"))
            .bind(8, u.agent_session_id)
            .bind(9, u.reviewed_by)
            .bind(10, u.reviewed_at)
            .bind(11, now);
        TRY(s->run());
    } else {
        // An unset field means "keep what is stored", so a partial update leaves the other columns
        // as they are. The column name is formatted into the SQL because SQLite can bind values
        // but not names; pass literals only, as the calls below do.
        auto set = [&](std::string_view col, auto&& value) -> std::expected<void, WikiError> {
            if (!value) return {};
            auto s = c.prepare(fmt::format("UPDATE block_meta SET {} = ? WHERE block_id = ?", col));
            if (!s) return std::unexpected(s.error());
            s->bind(1, *value).bind(2, block_id);
            return s->run();
        };
        TRY(set("source", text_of_opt(u.source)));
        TRY(set("source_doc", u.source_doc));
        TRY(set("source_locator", u.source_locator));
        TRY(set("model_id", u.model_id));
        TRY(set("confidence", real_of(u.confidence)));
        TRY(set("verification", verification));
        TRY(set("agent_session_id", u.agent_session_id));
        TRY(set("reviewed_by", u.reviewed_by));
        TRY(set("reviewed_at", u.reviewed_at));
    }
    // Stays empty for a note of nothing but white space, though u.review_note is set; the branch
    // below takes that difference as a request to delete. "  ok " is stored as "ok", "   " removes
    // the note.
    std::optional<std::string> note;
    if (u.review_note) {
        std::string t(mavo_base::text::trim(*u.review_note));
        if (!t.empty()) note = std::move(t);
    }
    // Clearing wins when both a clear and a new note are asked for.
    if (u.clear_review_note) {
        TRY(delete_review_note(c, block_id));
    } else if (u.review_note) {
        if (note) {
            // The conflict clause needs a unique key on (block_id, key), or SQLite refuses to
            // prepare it. Updating in place keeps the property's rowid, and so its place in the
            // order get_block reads properties.
            auto s = c.prepare(
                "INSERT INTO properties (block_id, key, value) VALUES (?, 'review_note', ?) ON CONFLICT(block_id, key) "
                "DO UPDATE SET value = excluded.value");
            if (!s) return std::unexpected(s.error());
            TRY(s->bind(1, block_id).bind(2, *note).run());
        } else {
            TRY(delete_review_note(c, block_id));
        }
    }
    // Setting a verification adds a history row even when it equals the old one; changes to other
    // fields add none. The note recorded is the one given with this update, not one stored
    // earlier.
    if (verification) {
        auto s = c.prepare(
            "INSERT INTO review_history (block_id, from_verification, to_verification, reviewed_by, reviewed_at, note, "
            "created_at) VALUES (?, ?, ?, ?, ?, ?, ?)");
        if (!s) return std::unexpected(s.error());
        // Without a reviewed_at the history takes the present time, while block_meta keeps its old
        // value or stays unset. For a block without earlier metadata the "from" state is unset.
        s->bind(1, block_id)
            .bind(2, old_verification)
            .bind(3, *verification)
            .bind(4, u.reviewed_by)
            .bind(5, u.reviewed_at.value_or(now))
            .bind(6, note)
            .bind(7, now);
        TRY(s->run());
    }
    return tx->commit();
}

// A failed step ends the export with an error, while a row whose columns have unexpected types is
// left out and the rest goes on. The fixed orderings make two exports of the same rows list them
// alike.
std::expected<WikiMetadataBackup, WikiError> export_backup(WikiIndex& ix) {
    auto conn = ix.connection();
    if (!conn) return std::unexpected(conn.error());
    Connection& c = **conn;
    WikiMetadataBackup b;
    b.version = 1;
    b.exported_at = index::now_secs();
    // A path may hold bytes that are not UTF-8, hence the lossy decoding.
    b.wiki_root = mavo_base::text::decode_utf8_lossy(ix.root().string());
    {
        // block_meta_from_row looks its columns up by name. Dropping one from this list would make
        // each row fail to map, and the loop below would then skip them all without an error.
        auto s = c.prepare(
            "SELECT block_id, source, source_doc, source_locator, model_id, confidence, verification, agent_session_id, "
            "reviewed_by, reviewed_at, created_at FROM block_meta ORDER BY block_id");
        if (!s) return std::unexpected(s.error());
        for (;;) {
            auto row = s->step();
            if (!row) return std::unexpected(row.error());
            if (!*row) break;
            if (auto m = index::block_meta_from_row(*s)) b.block_meta.push_back(std::move(*m));
        }
    }
    {
        auto s = c.prepare(
            "SELECT id, block_id, from_verification, to_verification, reviewed_by, reviewed_at, note, created_at FROM "
            "review_history ORDER BY id");
        if (!s) return std::unexpected(s.error());
        for (;;) {
            auto row = s->step();
            if (!row) return std::unexpected(row.error());
            if (!*row) break;
            // SQLite may store a value of another type than its column declares, so the required
            // columns are checked before use. Columns 2, 4 and 6 may be NULL and go through
            // col_text. The numbers follow the SELECT above and must change with it.
            if (s->column_type(0) != SQLITE_INTEGER || s->column_type(1) != SQLITE_TEXT ||
                s->column_type(3) != SQLITE_TEXT || s->column_type(5) != SQLITE_INTEGER ||
                s->column_type(7) != SQLITE_INTEGER)
                continue;
            ReviewHistoryEntry e;
            e.id = s->int64(0);
            e.block_id = s->text(1);
            e.from_verification = col_text(*s, 2);
            e.to_verification = s->text(3);
            e.reviewed_by = col_text(*s, 4);
            e.reviewed_at = s->int64(5);
            e.note = col_text(*s, 6);
            e.created_at = s->int64(7);
            b.review_history.push_back(std::move(e));
        }
    }
    {
        auto s = c.prepare("SELECT raw_path, source_path, content_hash, imported_at FROM raw_imports ORDER BY raw_path");
        if (!s) return std::unexpected(s.error());
        for (;;) {
            auto row = s->step();
            if (!row) return std::unexpected(row.error());
            if (!*row) break;
            if (s->column_type(0) != SQLITE_TEXT || s->column_type(1) != SQLITE_TEXT ||
                s->column_type(2) != SQLITE_TEXT || s->column_type(3) != SQLITE_INTEGER)
                continue;
            b.raw_imports.push_back({s->text(0), s->text(1), s->text(2), s->int64(3)});
        }
    }
    return b;
}

// A dry run takes the same path and fills the same counts but stops before each write. For block
// metadata and history, input is imported plus skipped: 10 entries of which 3 name absent blocks
// give 7 and 3.
std::expected<MetadataImportReport, WikiError> import_backup(WikiIndex& ix, const WikiMetadataBackup& backup,
                                                             bool replace, bool dry_run) {
    auto conn = ix.connection();
    if (!conn) return std::unexpected(conn.error());
    Connection& c = **conn;
    auto tx = index::Transaction::begin(c, false);
    if (!tx) return std::unexpected(tx.error());
    MetadataImportReport r;
    r.dry_run = dry_run;
    r.replace = replace;
    // Emptied inside the transaction, so a failure later in the import brings the old rows back.
    if (replace && !dry_run)
        TRY(c.exec("DELETE FROM review_history; DELETE FROM block_meta; DELETE FROM raw_imports;"));
    r.block_meta_input = backup.block_meta.size();
    for (const auto& m : backup.block_meta) {
        if (!block_exists(c, m.block_id)) {
            ++r.block_meta_skipped_missing_block;
            continue;
        }
        ++r.block_meta_imported;
        if (dry_run) continue;
        // The backup's row replaces the present one as a whole, unlike set_block_meta, which keeps
        // the columns an update leaves unset.
        auto s = c.prepare(
            "INSERT OR REPLACE INTO block_meta (block_id, source, source_doc, source_locator, model_id, confidence, "
            "verification, agent_session_id, reviewed_by, reviewed_at, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, "
            "?, ?)");
        if (!s) return std::unexpected(s.error());
        s->bind(1, m.block_id)
            .bind(2, text_of(m.source))
            .bind(3, m.source_doc)
            .bind(4, m.source_locator)
            .bind(5, m.model_id)
            .bind(6, real_of(m.confidence))
            .bind(7, text_of(m.verification))
            .bind(8, m.agent_session_id)
            .bind(9, m.reviewed_by)
            .bind(10, m.reviewed_at)
            .bind(11, m.created_at);
        TRY(s->run());
    }
    r.review_history_input = backup.review_history.size();
    for (const auto& h : backup.review_history) {
        if (!block_exists(c, h.block_id)) {
            ++r.review_history_skipped_missing_block;
            continue;
        }
        // Counts entries whose block exists, before the insert is tried; one that OR IGNORE then
        // drops is counted too.
        ++r.review_history_imported;
        if (dry_run) continue;
        // The entry keeps its id from the backup, and an entry that clashes with a row already
        // there is passed over: the stored history wins here, where for block_meta the backup
        // does.
        auto s = c.prepare(
            "INSERT OR IGNORE INTO review_history (id, block_id, from_verification, to_verification, reviewed_by, "
            "reviewed_at, note, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
        if (!s) return std::unexpected(s.error());
        s->bind(1, h.id)
            .bind(2, h.block_id)
            .bind(3, h.from_verification)
            .bind(4, h.to_verification)
            .bind(5, h.reviewed_by)
            .bind(6, h.reviewed_at)
            .bind(7, h.note)
            .bind(8, h.created_at);
        TRY(s->run());
    }
    r.raw_imports_input = backup.raw_imports.size();
    // Raw imports are keyed by path and not tied to a block, so there is no existence check and
    // nothing is skipped.
    for (const auto& ri : backup.raw_imports) {
        ++r.raw_imports_imported;
        if (dry_run) continue;
        auto s = c.prepare(
            "INSERT OR REPLACE INTO raw_imports (raw_path, source_path, content_hash, imported_at) VALUES (?, ?, ?, ?)");
        if (!s) return std::unexpected(s.error());
        TRY(s->bind(1, ri.raw_path).bind(2, ri.source_path).bind(3, ri.content_hash).bind(4, ri.imported_at).run());
    }
    if (dry_run) return r;  // the transaction rolls back
    TRY(tx->commit());
    return r;
}

}  // namespace mavo_ai_core::wiki::metadata
