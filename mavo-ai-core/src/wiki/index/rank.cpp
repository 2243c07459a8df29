#include "rank.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "mavo_ai_core/wiki/index/db.hpp"

namespace mavo_ai_core::wiki::index {

namespace {

// The lengths (tokens in all columns) of the full-text rows by rowid, -1
// where unknown, and the state of the database they were read in.
struct RankState {
    sqlite3* db = nullptr;
    std::vector<std::int32_t> lengths;
    bool loaded = false;
    unsigned version = 0;
    sqlite3_int64 changes = 0;
    // Block rowid sets of search filters, by their query and values, and
    // the state of the database they were read in.
    std::map<std::string, std::shared_ptr<const std::vector<bool>>> filters;
    unsigned filters_version = 0;
    sqlite3_int64 filters_changes = 0;
};

constexpr const char* kRowidSet = "wiki_rowid_set";

// rowid_in(rowid, set): whether the rowid is in a set bound as a pointer.
void rowid_in(sqlite3_context* ctx, int, sqlite3_value** argv) {
    const auto* set = static_cast<const std::vector<bool>*>(sqlite3_value_pointer(argv[1], kRowidSet));
    const sqlite3_int64 id = sqlite3_value_int64(argv[0]);
    sqlite3_result_int(ctx, set && id >= 0 && static_cast<std::uint64_t>(id) < set->size() && (*set)[id] ? 1 : 0);
}

// The data version moves when a commit of any connection is seen; the
// change count moves with this connection's own writes (and stays moved
// when they are rolled back).
bool current(const RankState& st) {
    if (!st.loaded) return false;
    unsigned v = 0;
    if (sqlite3_file_control(st.db, "main", SQLITE_FCNTL_DATA_VERSION, &v) != SQLITE_OK) return false;
    return v == st.version && sqlite3_total_changes64(st.db) == st.changes;
}

// SQLite's varint (big-endian groups of seven bits), as the size records
// hold them; 0 when the bytes end first.
int read_varint(const unsigned char* p, int n, std::uint64_t& out) {
    std::uint64_t v = 0;
    for (int i = 0; i < n && i < 9; ++i) {
        if (i == 8) {
            out = (v << 8) | p[i];
            return 9;
        }
        v = (v << 7) | (p[i] & 0x7f);
        if (!(p[i] & 0x80)) {
            out = v;
            return i + 1;
        }
    }
    return 0;
}

// Per search: what bm25 works out once for all rows.
struct Query {
    int phrases = 0;
    double avgdl = 0;
    std::vector<double> idf, freq;
    bool lengths = false;
};

int count_row(const Fts5ExtensionApi*, Fts5Context*, void* n) {
    ++*static_cast<sqlite3_int64*>(n);
    return SQLITE_OK;
}

int start_query(const Fts5ExtensionApi* api, Fts5Context* f, const RankState& st, Query*& out) {
    auto q = std::make_unique<Query>();
    q->phrases = api->xPhraseCount(f);
    sqlite3_int64 rows = 0, tokens = 0;
    int rc = api->xRowCount(f, &rows);
    if (rows <= 0) rows = 1;
    if (rc == SQLITE_OK) rc = api->xColumnTotalSize(f, -1, &tokens);
    q->avgdl = static_cast<double>(tokens) / static_cast<double>(rows);
    for (int i = 0; rc == SQLITE_OK && i < q->phrases; ++i) {
        sqlite3_int64 hits = 0;
        rc = api->xQueryPhrase(f, i, &hits, count_row);
        if (rc != SQLITE_OK) break;
        // As bm25: an inverse document frequency no smaller than 1e-6.
        double idf = std::log((rows - hits + 0.5) / (hits + 0.5));
        if (idf <= 0.0) idf = 1e-6;
        q->idf.push_back(idf);
    }
    if (rc != SQLITE_OK) return rc;
    q->freq.assign(static_cast<std::size_t>(q->phrases), 0.0);
    q->lengths = current(st);
    out = q.get();
    return api->xSetAuxdata(f, q.release(), [](void* p) { delete static_cast<Query*>(p); });
}

// bm25 with k1 = 1.2, b = 0.75 and every column weighing 1, computed in the
// same order of operations so that scores, and with them ties, are equal.
void rank(const Fts5ExtensionApi* api, Fts5Context* f, sqlite3_context* ctx, int, sqlite3_value**) {
    const auto& st = *static_cast<const RankState*>(api->xUserData(f));
    auto* q = static_cast<Query*>(api->xGetAuxdata(f, 0));
    int rc = SQLITE_OK;
    if (!q) rc = start_query(api, f, st, q);
    int inst = 0;
    if (rc == SQLITE_OK) {
        std::fill(q->freq.begin(), q->freq.end(), 0.0);
        rc = api->xInstCount(f, &inst);
    }
    for (int i = 0; rc == SQLITE_OK && i < inst; ++i) {
        int phrase = 0, column = 0, offset = 0;
        rc = api->xInst(f, i, &phrase, &column, &offset);
        if (rc == SQLITE_OK) q->freq[static_cast<std::size_t>(phrase)] += 1.0;
    }
    double length = 0;
    if (rc == SQLITE_OK) {
        const sqlite3_int64 row = api->xRowid(f);
        std::int32_t known = -1;
        if (q->lengths && row >= 0 && static_cast<std::uint64_t>(row) < st.lengths.size())
            known = st.lengths[static_cast<std::size_t>(row)];
        if (known >= 0) {
            length = static_cast<double>(known);
        } else {
            int tokens = 0;
            rc = api->xColumnSize(f, -1, &tokens);
            length = static_cast<double>(tokens);
        }
    }
    if (rc != SQLITE_OK) {
        sqlite3_result_error_code(ctx, rc);
        return;
    }
    const double k1 = 1.2;
    const double b = 0.75;
    double score = 0.0;
    for (int i = 0; i < q->phrases; ++i) {
        const double fr = q->freq[static_cast<std::size_t>(i)];
        score += q->idf[static_cast<std::size_t>(i)] * ((fr * (k1 + 1.0)) / (fr + k1 * (1 - b + b * length / q->avgdl)));
    }
    sqlite3_result_double(ctx, -1.0 * score);
}

fts5_api* fts5_of(sqlite3* db) {
    fts5_api* api = nullptr;
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &s, nullptr) == SQLITE_OK) {
        sqlite3_bind_pointer(s, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
        sqlite3_step(s);
    }
    sqlite3_finalize(s);
    return api;
}

bool is_punct_mark(unsigned char c) { return c > 0x20 && c < 0x7f && !std::isalnum(c); }

void punct_marks_sql(sqlite3_context* ctx, int, sqlite3_value** argv) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
    const int n = sqlite3_value_bytes(argv[0]);
    const std::string marks = text ? punct_marks(std::string_view(text, static_cast<std::size_t>(n))) : std::string();
    sqlite3_result_text(ctx, marks.c_str(), static_cast<int>(marks.size()), SQLITE_TRANSIENT);
}

}  // namespace

std::string punct_marks(std::string_view text) {
    // Lower case as SQLite's lower() makes it (ASCII letters only), since
    // searches compare with lower(content). White space never stands in a
    // searched text, so pairs holding it are left out.
    auto lower = [](char ch) { return static_cast<unsigned char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch); };
    auto space = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    bool seen[128] = {};
    std::vector<std::uint16_t> pairs;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = lower(text[i]);
        if (is_punct_mark(c)) seen[c] = true;
        if (i + 1 == text.size()) break;
        const unsigned char d = lower(text[i + 1]);
        if ((is_punct_mark(c) || is_punct_mark(d)) && !space(c) && !space(d))
            pairs.push_back(static_cast<std::uint16_t>(c << 8 | d));
    }
    std::sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
    std::string out;
    for (int c = 0; c < 128; ++c)
        if (seen[c]) out += fmt::format("{}p{:02x}", out.empty() ? "" : " ", c);
    for (const std::uint16_t pair : pairs) out += fmt::format("{}q{:04x}", out.empty() ? "" : " ", pair);
    return out;
}

std::expected<void, WikiError> add_rank_function(Connection& c) {
    fts5_api* api = fts5_of(c.raw());
    if (!api || api->iVersion < 2) return std::unexpected(WikiError::sqlite("full-text search (FTS5) is not available"));
    auto st = std::make_unique<RankState>();
    st->db = c.raw();
    RankState* raw = st.get();
    // The connection owns the state from here: freed when it closes.
    const int rc = api->xCreateFunction(api, kRankFunction, raw, rank, [](void* p) { delete static_cast<RankState*>(p); });
    if (rc != SQLITE_OK) return std::unexpected(WikiError::sqlite(sqlite3_errstr(rc)));
    st.release();
    c.rank_state = raw;
    if (sqlite3_create_function_v2(c.raw(), kRowidInFunction, 2, SQLITE_UTF8 | SQLITE_INNOCUOUS, nullptr, rowid_in,
                                   nullptr, nullptr, nullptr) != SQLITE_OK)
        return std::unexpected(WikiError::sqlite(sqlite3_errmsg(c.raw())));
    if (sqlite3_create_function_v2(c.raw(), kPunctFunction, 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                   nullptr, punct_marks_sql, nullptr, nullptr, nullptr) != SQLITE_OK)
        return std::unexpected(WikiError::sqlite(sqlite3_errmsg(c.raw())));
    return {};
}

std::expected<std::shared_ptr<const std::vector<bool>>, WikiError> filter_rowids(
    Connection& c, const std::string& sql, const std::vector<std::string>& params) {
    auto* st = static_cast<RankState*>(c.rank_state);
    if (!st) return std::unexpected(WikiError::sqlite("search state missing"));
    unsigned v = 0;
    const bool versioned = sqlite3_file_control(c.raw(), "main", SQLITE_FCNTL_DATA_VERSION, &v) == SQLITE_OK;
    const sqlite3_int64 changes = sqlite3_total_changes64(c.raw());
    // Sets read inside a write transaction could be rolled back under an
    // unchanged change count: none are kept across one.
    const bool writing = sqlite3_txn_state(c.raw(), "main") == SQLITE_TXN_WRITE;
    if (!versioned || writing || v != st->filters_version || changes != st->filters_changes) {
        st->filters.clear();
        st->filters_version = v;
        st->filters_changes = changes;
    }
    std::string key = sql;
    for (const auto& p : params) key.append(1, '\0').append(p);
    if (auto it = st->filters.find(key); it != st->filters.end() && !writing) return it->second;
    // A handful of filters at a time; a new one beyond that starts afresh.
    if (st->filters.size() >= 16) st->filters.clear();
    auto s = c.prepare(sql);
    if (!s) return std::unexpected(s.error());
    for (std::size_t i = 0; i < params.size(); ++i) s->bind(static_cast<int>(i + 1), params[i]);
    std::vector<bool> set;
    for (;;) {
        auto row = s->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        const std::int64_t id = s->int64(0);
        if (id < 0) continue;
        if (static_cast<std::uint64_t>(id) >= set.size()) set.resize(static_cast<std::size_t>(id) + 1 + set.size() / 2);
        set[static_cast<std::size_t>(id)] = true;
    }
    auto kept = std::make_shared<const std::vector<bool>>(std::move(set));
    st->filters[std::move(key)] = kept;
    return kept;
}

void bind_rowid_set(Stmt& s, int i, const std::vector<bool>* set) {
    sqlite3_bind_pointer(s.raw(), i, const_cast<std::vector<bool>*>(set), kRowidSet, nullptr);
}

std::expected<void, WikiError> refresh_rank_lengths(Connection& c) {
    auto* st = static_cast<RankState*>(c.rank_state);
    if (!st) return {};
    // A read first, so that the data version below is that of the state
    // this transaction sees.
    auto first = c.prepare("SELECT 1 FROM fts_docsize LIMIT 1");
    if (!first) return std::unexpected(first.error());
    if (auto r = first->step(); !r) return std::unexpected(r.error());
    *first = Stmt();
    if (current(*st)) return {};
    // Lengths read inside a write transaction could be rolled back under
    // an unchanged change count: none are kept then.
    if (sqlite3_txn_state(c.raw(), "main") == SQLITE_TXN_WRITE) {
        st->loaded = false;
        return {};
    }
    st->loaded = false;
    auto count = c.prepare("SELECT count(*), max(id), min(id) FROM fts_docsize");
    if (!count) return std::unexpected(count.error());
    auto row = count->step();
    if (!row) return std::unexpected(row.error());
    const std::int64_t rows = *row ? count->int64(0) : 0, top = *row ? count->int64(1) : 0,
                       bottom = *row ? count->int64(2) : 0;
    *count = Stmt();
    std::vector<std::int32_t> lengths;
    // Rowids far sparser than the rows would make the table mostly holes:
    // then every row's length is read the slow way.
    if (rows > 0 && bottom >= 0 && top <= 16 * rows + 65536) {
        lengths.assign(static_cast<std::size_t>(top) + 1, -1);
        auto s = c.prepare("SELECT id, sz FROM fts_docsize");
        if (!s) return std::unexpected(s.error());
        for (;;) {
            auto r = s->step();
            if (!r) return std::unexpected(r.error());
            if (!*r) break;
            const std::int64_t id = s->int64(0);
            const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(s->raw(), 1));
            const int n = sqlite3_column_bytes(s->raw(), 1);
            if (id < 0 || id > top) continue;
            std::uint64_t sum = 0;
            bool whole = true;
            for (int off = 0; off < n;) {
                std::uint64_t v = 0;
                const int used = read_varint(p + off, n - off, v);
                if (!used) {
                    whole = false;
                    break;
                }
                // The reader keeps each column's size as a 32-bit int.
                sum += static_cast<std::uint32_t>(v);
                off += used;
            }
            if (whole && sum <= INT32_MAX) lengths[static_cast<std::size_t>(id)] = static_cast<std::int32_t>(sum);
        }
    }
    unsigned v = 0;
    if (sqlite3_file_control(c.raw(), "main", SQLITE_FCNTL_DATA_VERSION, &v) != SQLITE_OK) return {};
    st->lengths = std::move(lengths);
    st->version = v;
    st->changes = sqlite3_total_changes64(c.raw());
    st->loaded = true;
    return {};
}

}  // namespace mavo_ai_core::wiki::index
