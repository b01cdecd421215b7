// A small layer over SQLite: connections opened per use, prepared statements with a
// per-connection cache, BEGIN IMMEDIATE transaction guards and user_version migrations.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

struct sqlite3;
struct sqlite3_stmt;

namespace tellan::sqlite {

// A database failure; `message` is SQLite's own text.
struct Error {
    int code = 0;
    std::string message;
};

template <class T>
using Expected = std::expected<T, Error>;

struct OpenOptions {
    bool create = true;
    bool read_only = false;
    bool uri = true;
    // The connection is used by one thread at a time, so SQLite's own mutex is not needed.
    bool no_mutex = true;
    int busy_timeout_ms = 5000;
    // A new database file (and so its journal files, which take its mode) is created 0600.
    bool private_file = false;
};

class Database;
struct Connection;

// The storage class of a column's value in the current row.
enum class ColumnType { integer, real, text, blob, null };

// A prepared statement; it must not outlive its Database. Parameters are bound by position, starting at 1.
class Statement {
public:
    Statement() = default;
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    ~Statement();

    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
    Statement& bind(int index, double value);
    Statement& bind(int index, std::string_view text);
    Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
    Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
    Statement& bind_null(int index);
    // Binds bytes as a BLOB (text binding would store them as TEXT).
    Statement& bind_blob(int index, std::string_view bytes);

    // Steps once: true when a row is ready, false when done. A bind failure is reported here.
    Expected<bool> step();
    // Steps to the end, discarding rows.
    Expected<void> run();

    int parameter_count() const;
    int column_count() const;
    bool is_null(int column) const;
    ColumnType column_type(int column) const;
    std::int64_t column_int64(int column) const;
    double column_double(int column) const;
    std::string column_text(int column) const;
    std::string column_blob(int column) const;

    void reset();

private:
    friend class Database;
    Statement(Connection* conn, sqlite3_stmt* stmt, bool cached) : conn_(conn), stmt_(stmt), cached_(cached) {}
    void note_bind(int rc);

    Connection* conn_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
    bool cached_ = false;
    int bind_error_ = 0;
};

class Database {
public:
    static Expected<Database> open(const std::filesystem::path& path, const OpenOptions& options = {});

    Database();
    Database(Database&& other) noexcept;
    Database& operator=(Database&& other) noexcept;
    ~Database();

    // Runs one or more statements separated by semicolons.
    Expected<void> exec(std::string_view sql);
    // A statement owned by the caller.
    Expected<Statement> prepare(std::string_view sql);
    // A statement from the connection's cache, reset and with its bindings cleared; it goes
    // back to the cache when dropped.
    Expected<Statement> cached(std::string_view sql);

    // Reads "PRAGMA user_version".
    Expected<std::int64_t> user_version();
    // Whether the connection is inside a transaction, as SQLite reports it.
    bool in_transaction() const;
    // Whether a use left nothing behind: no transaction, no statement held outside the
    // cache, no attached database. Such a connection can serve the next use.
    bool reusable() const;
    // Drops the connection without closing it (one inherited from the parent of a fork).
    void abandon();

    Error last_error() const;
    sqlite3* handle() const;

private:
    std::unique_ptr<Connection> conn_;
};

// A writer's transaction begun with BEGIN IMMEDIATE, which takes the write lock at once.
// Dropped without commit(), it rolls back when the connection is still in a transaction.
class Transaction {
public:
    static Expected<Transaction> begin_immediate(Database& db);

    Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction() { rollback_if_open(); }

    // COMMIT; when the connection is still in a transaction afterwards (the commit failed),
    // ROLLBACK, whose own failure is ignored.
    Expected<void> commit();
    void rollback_if_open();

private:
    explicit Transaction(Database& db) : db_(&db) {}
    Database* db_;
};

// "PRAGMA journal_mode=WAL". Switching the mode does not go through the busy handler, so
// while another connection holds the file it is retried for up to the busy timeout.
Expected<void> enable_wal(Database& db, int busy_timeout_ms = 5000);

// One step of a schema: from version `from` to version `to`, by `script`.
struct MigrationStep {
    std::int64_t from;
    std::int64_t to;
    std::string_view script;
};

// Brings the database from `stored` up along `steps` (taken in order, each whose `from`
// is the version reached). Each step runs in a BEGIN IMMEDIATE transaction that reads the
// version again, so a step another connection has already committed is skipped instead of
// failing. `before_step` runs before each step that is about to be applied (e.g. a backup).
Expected<std::int64_t> migrate(Database& db, std::int64_t stored, std::span<const MigrationStep> steps,
                               const std::function<Expected<void>(const MigrationStep&)>& before_step = {});

}  // namespace tellan::sqlite
