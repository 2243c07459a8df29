/*
 * Runs SQLite through a fixed-size pool of connections, each with its own cache of prepared
 * statements. A caller takes a connection from the pool, prepares or executes SQL on it,
 * optionally inside a transaction, and the connection goes back when its holder is destroyed.
 * Statement wrappers only borrow from the cache, so they must be gone before their connection is.
 * Pool bookkeeping is guarded by one mutex, while opening, closing and rolling back connections
 * happen outside it. Errors come back as values, not exceptions.
 */
#include "mavo_ai_core/wiki/index/db.hpp"

#include <sqlite3.h>

#include <thread>

#include <fmt/format.h>

#include "rank.hpp"

namespace mavo_ai_core::wiki::index {

namespace {

// SQLite keeps the message on the connection, not the statement, so read it before another call on
// that connection replaces it.
WikiError stmt_error(sqlite3_stmt* s) { return WikiError::sqlite(sqlite3_errmsg(sqlite3_db_handle(s))); }

// Run on every new connection before it joins the pool.
constexpr const char* kInitBatch =
    "PRAGMA journal_mode = WAL;"
    "PRAGMA synchronous = NORMAL;"
    "PRAGMA foreign_keys = ON;"
    "PRAGMA temp_store = MEMORY;"
    "PRAGMA cache_size = -32000;";

}  // namespace

// ---------------------------------------------------------------------------
// Stmt

Stmt& Stmt::operator=(Stmt&& o) noexcept {
    if (this != &o) {
        // The statement held so far is reset, not finalized, because the connection's cache owns
        // it and will hand it out again.
        if (s_) {
            sqlite3_reset(s_);
            sqlite3_clear_bindings(s_);
        }
        s_ = o.s_;
        o.s_ = nullptr;
    }
    return *this;
}

Stmt::~Stmt() {
    if (s_) {
        sqlite3_reset(s_);
        sqlite3_clear_bindings(s_);
    }
}

Stmt& Stmt::bind(int i, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the text at once, so the view may die after this call.
    // Parameter indexes start at 1. A view whose data pointer is null binds NULL, not empty text.
    sqlite3_bind_text(s_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
}
Stmt& Stmt::bind(int i, std::int64_t v) {
    sqlite3_bind_int64(s_, i, v);
    return *this;
}
Stmt& Stmt::bind(int i, double v) {
    sqlite3_bind_double(s_, i, v);
    return *this;
}
Stmt& Stmt::bind_null(int i) {
    sqlite3_bind_null(s_, i);
    return *this;
}

// True means a row is ready to read and the statement stays active; false means it has finished.
// The resets here keep the bound values; only dropping or replacing the wrapper clears them.
std::expected<bool, WikiError> Stmt::step() {
    int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW) return true;
    // Reset at once so the statement takes new bindings for its next run.
    if (rc == SQLITE_DONE) {
        sqlite3_reset(s_);
        return false;
    }
    WikiError e = stmt_error(s_);
    sqlite3_reset(s_);
    return std::unexpected(std::move(e));
}

// Steps to the end and discards any rows, so it suits statements run for their effect.
std::expected<void, WikiError> Stmt::run() {
    for (;;) {
        auto r = step();
        if (!r) return std::unexpected(r.error());
        if (!*r) return {};
    }
}

int Stmt::column_count() const { return sqlite3_column_count(s_); }
// Matches case-sensitively and returns the first of duplicate names, or -1 if none matches.
int Stmt::column_index(std::string_view name) const {
    for (int i = 0, n = sqlite3_column_count(s_); i < n; ++i)
        if (const char* c = sqlite3_column_name(s_, i); c && name == c) return i;
    return -1;
}
bool Stmt::is_null(int c) const { return sqlite3_column_type(s_, c) == SQLITE_NULL; }
int Stmt::column_type(int c) const { return sqlite3_column_type(s_, c); }
std::string Stmt::text(int c) const {
    // Fetch the text before the byte count: this call may convert the value, and the count must
    // describe the converted form. NULL yields an empty string, so use is_null to tell the two
    // apart.
    const unsigned char* p = sqlite3_column_text(s_, c);
    int n = sqlite3_column_bytes(s_, c);
    return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
}
std::int64_t Stmt::int64(int c) const { return sqlite3_column_int64(s_, c); }
double Stmt::real(int c) const { return sqlite3_column_double(s_, c); }

// ---------------------------------------------------------------------------
// Connection

Connection::Connection(sqlite3* db)
    : created(std::chrono::steady_clock::now()), last_used(created), db_(db) {}

Connection::~Connection() {
    // Statements go first, since sqlite3_close_v2 keeps the database open while any remain
    // unfinalized.
    for (auto& [_, s] : cache_) sqlite3_finalize(s);
    sqlite3_close_v2(db_);
}

// The cache key is the exact SQL text, so asking twice for the same text gives two wrappers around
// one statement. They share position and bindings, and destroying one resets the other; use one at
// a time.
std::expected<Stmt, WikiError> Connection::prepare(const std::string& sql) {
    auto it = cache_.find(sql);
    if (it != cache_.end()) return Stmt(it->second);
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &s,
                                nullptr);
    if (rc != SQLITE_OK) {
        if (s) sqlite3_finalize(s);
        return std::unexpected(WikiError::sqlite(sqlite3_errmsg(db_)));
    }
    cache_.emplace(sql, s);
    return Stmt(s);
}

// Runs every statement in a semicolon-separated string, as kInitBatch needs, whereas prepare
// compiles only the first.
std::expected<void, WikiError> Connection::exec(const std::string& sql) {
    char* err = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        std::string m = err ? err : sqlite3_errmsg(db_);
        sqlite3_free(err);
        return std::unexpected(WikiError::sqlite(std::move(m)));
    }
    return {};
}

std::string Connection::errmsg() const { return sqlite3_errmsg(db_); }
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }
std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

WikiError sql_error(Connection& c) { return WikiError::sqlite(c.errmsg()); }

// ---------------------------------------------------------------------------
// Pool

PooledConnection::~PooledConnection() {
    if (pool_ && c_) pool_->give_back(std::move(c_));
}

namespace {

// Waits for another connection's lock in short steps (SQLite's own waits
// grow to 100 ms, so a writer that commits often and begins again at once
// could keep such a waiter out until its time runs out), and tells the pool
// that someone waits.
int wait_while_busy(void* arg, int tries) {
    auto* c = static_cast<Connection*>(arg);
    const auto now = std::chrono::steady_clock::now();
    // SQLite passes zero on the first call for each lock wait, which starts a new time budget.
    if (tries == 0) c->busy_start = now;
    // Returning 0 makes SQLite give up with a busy error; 1 makes it try again.
    if (now - c->busy_start >= std::chrono::milliseconds(c->busy_timeout_ms)) return 0;
    if (c->busy_signal) c->busy_signal->store(now.time_since_epoch().count(), std::memory_order_relaxed);
    // Calls 0 to 49 sleep 1 ms each, so after roughly 50 ms the wait slows to 5 ms steps.
    std::this_thread::sleep_for(std::chrono::milliseconds(tries < 50 ? 1 : 5));
    return 1;
}

}  // namespace

std::expected<std::unique_ptr<Connection>, std::string> Pool::connect() {
    sqlite3* db = nullptr;
    // NOMUTEX turns off SQLite's own locking per connection, so only one thread may use a
    // connection at a time.
    int rc = sqlite3_open_v2(file_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
        std::string m = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        // A failed open can still return a handle that needs closing, after its message is copied.
        sqlite3_close_v2(db);
        return std::unexpected(std::move(m));
    }
    sqlite3_extended_result_codes(db, 1);
    auto c = std::make_unique<Connection>(db);
    c->busy_timeout_ms = options_.busy_timeout_ms;
    c->busy_signal = &last_busy_ns_;
    sqlite3_busy_handler(db, &wait_while_busy, c.get());
    if (auto r = c->exec(kInitBatch); !r) return std::unexpected(r.error().text);
    if (auto r = add_rank_function(*c); !r) return std::unexpected(r.error().text);
    return c;
}

std::expected<std::unique_ptr<Pool>, std::string> Pool::build(std::filesystem::path file, PoolOptions o) {
    std::unique_ptr<Pool> p(new Pool(std::move(file), o));
    for (std::size_t i = 0; i < o.max_size; ++i) {
        auto c = p->connect();
        // A connection that cannot be made now will not be made by waiting:
        // the file is unreadable or is no database.
        if (!c) return std::unexpected("timed out waiting for connection: " + c.error());
        p->idle_.push_back(std::move(*c));
        // open_ counts idle and lent connections together.
        ++p->open_;
    }
    return p;
}

Pool::~Pool() = default;

std::expected<PooledConnection, std::string> Pool::get() {
    std::unique_lock lk(mu_);
    const auto deadline = std::chrono::steady_clock::now() + options_.wait;
    for (;;) {
        while (!idle_.empty()) {
            // Takes the most recently returned connection, leaving the others to age towards the
            // idle limit.
            std::unique_ptr<Connection> c = std::move(idle_.back());
            idle_.pop_back();
            const auto now = std::chrono::steady_clock::now();
            // Upkeep: connections idle or alive too long, or failing the
            // check-out test, are replaced.
            bool stale = now - c->last_used > options_.idle_timeout || now - c->created > options_.max_lifetime;
            if (!stale && c->exec("").has_value()) {
                c->last_used = now;
                return PooledConnection(this, std::move(c));
            }
            --open_;
            // Closing may touch the disk, so other callers are not held up meanwhile. The loop
            // then looks at idle_ afresh.
            lk.unlock();
            c.reset();
            lk.lock();
        }
        if (open_ < options_.max_size) {
            // Claims the slot before unlocking. With max_size 4 and open_ 3, a second caller
            // arriving during connect sees 4 and waits instead of opening a fifth.
            ++open_;
            lk.unlock();
            auto c = connect();
            lk.lock();
            if (c) return PooledConnection(this, std::move(*c));
            --open_;
            // Kept so that a later timeout can report why connecting failed.
            last_error_ = c.error();
        }
        // A connection returned just as the deadline passes is still used, because idle_ is
        // checked again.
        if (cv_.wait_until(lk, deadline) == std::cv_status::timeout && idle_.empty()) {
            std::string m = "timed out waiting for connection";
            if (!last_error_.empty()) m += ": " + last_error_;
            return std::unexpected(std::move(m));
        }
    }
}

void Pool::give_back(std::unique_ptr<Connection> c) {
    // A connection left inside a transaction would block every writer.
    if (c->in_transaction()) (void)c->exec("ROLLBACK");
    c->last_used = std::chrono::steady_clock::now();
    {
        std::lock_guard lk(mu_);
        idle_.push_back(std::move(c));
    }
    // Notified after the lock is released, so the woken caller does not block on it straight away.
    cv_.notify_one();
}

// ---------------------------------------------------------------------------
// Transaction

std::expected<Transaction, WikiError> Transaction::begin(Connection& c, bool immediate) {
    // IMMEDIATE takes the write lock now. DEFERRED waits for the first statement, and a read that
    // later turns into a write can fail as busy if another connection wrote in between.
    if (auto r = c.exec(immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED"); !r) return std::unexpected(r.error());
    return Transaction(&c);
}

Transaction::~Transaction() {
    // SQLite rolls back by itself on some errors, hence the check that a transaction is still
    // open.
    if (c_ && c_->in_transaction()) (void)c_->exec("ROLLBACK");
}

std::expected<void, WikiError> Transaction::commit() {
    Connection* c = c_;
    // Cleared first so the destructor leaves the connection alone; commit may therefore be called
    // only once.
    c_ = nullptr;
    if (auto r = c->exec("COMMIT"); !r) {
        // A COMMIT that fails as busy leaves the transaction open. The error returned is the one
        // from COMMIT, whatever the rollback does.
        if (c->in_transaction()) (void)c->exec("ROLLBACK");
        return std::unexpected(r.error());
    }
    return {};
}

}  // namespace mavo_ai_core::wiki::index
