#pragma once

// The full-text ranking of block searches: FTS5's bm25 to the last bit,
// with each row's length taken from memory instead of one look-up of the
// table's size record per matching row. A common word matches most blocks
// of a large wiki, and those look-ups were most of its search time.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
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

// The word tokenizer drops punctuation, so text such as "()", "*" or "c++"
// has nothing in the word table to be found by. Each block's ASCII
// punctuation marks, and the pairs of neighbouring bytes holding one, are
// kept as words ("p28" for "(", "q2829" for "()", lower case as lower()
// makes it) in a table of their own on the block's rowid, filled by
// triggers through this SQL function: a search for such text reads only the
// blocks holding all of the text's own marks and pairs, then checks the
// text itself.
inline constexpr const char* kPunctFunction = "punct_marks";
// The marks of `text` as that table holds them; empty when it has none.
std::string punct_marks(std::string_view text);

}  // namespace mavo_ai_core::wiki::index
