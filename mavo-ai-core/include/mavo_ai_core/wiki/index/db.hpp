#pragma once

// SQLite connections of the wiki index and their pool: at most 8
// connections, all opened when the pool is built, a 30 s wait for a free
// one, a PRAGMA batch on every new connection, idle and lifetime
// replacement, and a statement cache per connection.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "mavo_ai_core/wiki/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace mavo_ai_core::wiki::index {

// One prepared statement taken from a connection's cache; reset and
// unbound when it goes out of scope.
class Stmt {
public:
    Stmt() = default;
    explicit Stmt(sqlite3_stmt* s) : s_(s) {}
    Stmt(Stmt&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }
    Stmt& operator=(Stmt&& o) noexcept;
    ~Stmt();

    Stmt& bind(int i, std::string_view text);
    Stmt& bind(int i, std::int64_t v);
    Stmt& bind(int i, double v);
    Stmt& bind_null(int i);
    template <class T>
    Stmt& bind(int i, const std::optional<T>& v) {
        if (v) return bind(i, *v);
        return bind_null(i);
    }
    Stmt& bind(int i, const char* text) { return bind(i, std::string_view(text)); }
    Stmt& bind(int i, int v) { return bind(i, static_cast<std::int64_t>(v)); }
    Stmt& bind(int i, std::uint32_t v) { return bind(i, static_cast<std::int64_t>(v)); }
    Stmt& bind(int i, std::uint64_t v) { return bind(i, static_cast<std::int64_t>(v)); }
    Stmt& bind(int i, bool v) { return bind(i, static_cast<std::int64_t>(v ? 1 : 0)); }

    // SQLITE_ROW (true), SQLITE_DONE (false), or the error.
    std::expected<bool, WikiError> step();
    // Runs to the end.
    std::expected<void, WikiError> run();

    int column_count() const;
    int column_index(std::string_view name) const;  // -1 when absent
    bool is_null(int c) const;
    int column_type(int c) const;  // SQLITE_INTEGER, ...
    std::string text(int c) const;
    std::int64_t int64(int c) const;
    double real(int c) const;

    sqlite3_stmt* raw() const { return s_; }

private:
    sqlite3_stmt* s_ = nullptr;
};

class Connection {
public:
    Connection(sqlite3* db);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // A cached statement for `sql` (prepared once per connection).
    std::expected<Stmt, WikiError> prepare(const std::string& sql);
    // One batch of statements.
    std::expected<void, WikiError> exec(const std::string& sql);
    std::string errmsg() const;
    bool in_transaction() const;
    std::int64_t last_insert_rowid() const;
    sqlite3* raw() const { return db_; }

    std::chrono::steady_clock::time_point created;
    std::chrono::steady_clock::time_point last_used;
    // The search ranking's row lengths; owned by the SQLite connection.
    void* rank_state = nullptr;
    // Set by the pool: how long a wait for another connection's lock may
    // last, where the pool is told that a connection waits, and when the
    // current wait began.
    int busy_timeout_ms = 5000;
    std::atomic<std::int64_t>* busy_signal = nullptr;
    std::chrono::steady_clock::time_point busy_start;

private:
    sqlite3* db_;
    std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

struct PoolOptions {
    std::size_t max_size = 8;
    std::chrono::milliseconds wait{30'000};
    std::chrono::seconds idle_timeout{600};
    std::chrono::seconds max_lifetime{1800};
    int busy_timeout_ms = 5000;
};

class Pool;

// A connection taken from the pool; given back when it goes out of scope.
class PooledConnection {
public:
    PooledConnection(Pool* pool, std::unique_ptr<Connection> c) : pool_(pool), c_(std::move(c)) {}
    PooledConnection(PooledConnection&&) noexcept = default;
    PooledConnection& operator=(PooledConnection&&) noexcept = default;
    ~PooledConnection();
    Connection& operator*() const { return *c_; }
    Connection* operator->() const { return c_.get(); }

private:
    Pool* pool_ = nullptr;
    std::unique_ptr<Connection> c_;
};

class Pool {
public:
    // Opens every connection; the first connection that cannot be opened or
    // initialised ends the build with "timed out waiting for connection: "
    // and its error.
    static std::expected<std::unique_ptr<Pool>, std::string> build(std::filesystem::path file, PoolOptions o = {});
    ~Pool();

    // Waits up to the pool's wait for a free connection; the error text is
    // the pool's ("timed out waiting for connection[: last error]").
    std::expected<PooledConnection, std::string> get();
    const PoolOptions& options() const { return options_; }
    // When a connection last waited for another one's lock (steady clock,
    // nanoseconds; 0 when none has): a long writer gives way while this is
    // recent.
    std::int64_t last_busy_wait_ns() const { return last_busy_ns_.load(std::memory_order_relaxed); }

private:
    friend class PooledConnection;
    Pool(std::filesystem::path file, PoolOptions o) : file_(std::move(file)), options_(o) {}
    std::expected<std::unique_ptr<Connection>, std::string> connect();
    void give_back(std::unique_ptr<Connection> c);

    std::filesystem::path file_;
    PoolOptions options_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::unique_ptr<Connection>> idle_;
    std::size_t open_ = 0;
    std::string last_error_;
    std::atomic<std::int64_t> last_busy_ns_{0};
};

// Begins a write transaction (IMMEDIATE, so a second writer waits on the
// busy timeout instead of failing at once on its first write) and rolls it
// back unless committed.
class Transaction {
public:
    static std::expected<Transaction, WikiError> begin(Connection& c, bool immediate = true);
    Transaction(Transaction&& o) noexcept : c_(o.c_) { o.c_ = nullptr; }
    ~Transaction();
    std::expected<void, WikiError> commit();

private:
    explicit Transaction(Connection* c) : c_(c) {}
    Connection* c_;
};

WikiError sql_error(Connection& c);

}  // namespace mavo_ai_core::wiki::index
