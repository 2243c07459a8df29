#pragma once

// The full-text ranking of block searches: FTS5's bm25 to the last bit,
// with each row's length taken from memory instead of one look-up of the
// table's size record per matching row. A common word matches most blocks
// of a large wiki, and those look-ups were most of its search time.

#include <expected>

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

}  // namespace mavo_ai_core::wiki::index
