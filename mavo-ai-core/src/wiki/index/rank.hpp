#pragma once

// The full-text ranking of block searches: FTS5's bm25 to the last bit,
// with each row's length taken from memory instead of one look-up of the
// table's size record per matching row. A common word matches most blocks
// of a large wiki, and those look-ups were most of its search time.

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "mavo_ai_core/wiki/error.hpp"

struct sqlite3;

namespace mavo_ai_core::wiki::index {

class Connection;

// The SQL function name; it takes the table as bm25 does: block_rank(fts).
inline constexpr const char* kRankFunction = "block_rank";

// Adds the function to a new connection. Its row lengths start empty; a
// search without them (or with lengths of another state of the table) gets
// each row's length the slow way, so scores never depend on them.
std::expected<void, WikiError> add_rank_function(Connection& c);

// Reads the row lengths again when the table changed since they were read.
// Call inside the read transaction of the search that ranks, so that the
// lengths and the search see the same state.
std::expected<void, WikiError> refresh_rank_lengths(Connection& c);

// Search filters (a tag, a property, a block or page kind) as the set of
// block rowids they let through, checked in the ranked query with
// rowid_in(fts.rowid, ?) and the set bound by bind_rowid_set. `sql` selects
// the rowids, `params` are its values. A set is kept per connection while
// the database stays the same, so a search typed letter by letter under
// one filter builds it once. Call inside the search's read transaction;
// the set stays whole while the caller holds it.
inline constexpr const char* kRowidInFunction = "rowid_in";
std::expected<std::shared_ptr<const std::vector<bool>>, WikiError> filter_rowids(
    Connection& c, const std::string& sql, const std::vector<std::string>& params);
class Stmt;
void bind_rowid_set(Stmt& s, int i, const std::vector<bool>* set);

}  // namespace mavo_ai_core::wiki::index
