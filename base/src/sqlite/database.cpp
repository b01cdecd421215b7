// SQLite connections, statements, transaction guards and migrations.
#include "tellan/base/sqlite/database.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

namespace tellan::sqlite {

// The connection and its statement cache, kept at a fixed address so that statements can
// point at it while the Database value moves.
struct Connection {
    sqlite3* db = nullptr;
    // Statements not in use, keyed by SQL text. It is a multimap because two statements with the
    // same text can be out at once and both come back here.
    std::unordered_multimap<std::string, sqlite3_stmt*> idle;

    ~Connection() {
        // Idle statements are finalized before the close. If a statement is still held elsewhere,
        // sqlite3_close_v2 puts off the real close until that one is finalized.
        for (auto& [sql, stmt] : idle) sqlite3_finalize(stmt);
        if (db) sqlite3_close_v2(db);
    }
    Error error() const {
        if (!db) return {SQLITE_MISUSE, "database is closed"};
        return {sqlite3_extended_errcode(db), sqlite3_errmsg(db)};
    }
};

namespace {
// Once this many statements are idle, a further one coming back is finalized instead of kept.
constexpr size_t kMaxIdleStatements = 64;
}

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      cached_(other.cached_),
      bind_error_(other.bind_error_) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    // The old statement is given up through the destructor, which may put it back in the cache,
    // and the object is then built anew from `other`. Without the self check, an assignment to
    // itself would give away the statement it is meant to keep.
    if (this != &other) {
        this->~Statement();
        new (this) Statement(std::move(other));
    }
    return *this;
}

// Gives a cached statement back to its connection, or finalizes it. A moved-from object has a null
// stmt_ and does nothing. Since the cached path reaches through conn_, such a statement must not
// outlive its Connection.
Statement::~Statement() {
    if (!stmt_) return;
    if (cached_ && conn_ && conn_->idle.size() < kMaxIdleStatements) {
        // Reset ends a read left halfway, and clearing the bindings keeps the next user from
        // inheriting old values, as sqlite3_reset alone leaves them in place.
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
        conn_->idle.emplace(sqlite3_sql(stmt_), stmt_);
    } else {
        sqlite3_finalize(stmt_);
    }
}

// Keeps the first failure only, so bind calls can be chained unchecked and step() reports the
// error. Binding index 0, for example, gives SQLITE_RANGE, since parameters count from 1, and
// later successful binds do not hide it.
void Statement::note_bind(int rc) {
    if (rc != SQLITE_OK && bind_error_ == 0) bind_error_ = rc;
}

Statement& Statement::bind(int index, std::int64_t value) {
    note_bind(sqlite3_bind_int64(stmt_, index, value));
    return *this;
}
Statement& Statement::bind(int index, double value) {
    note_bind(sqlite3_bind_double(stmt_, index, value));
    return *this;
}
Statement& Statement::bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite take its own copy, so the caller's text may go away before
    // step(). A view whose data() is null binds SQL NULL, not an empty string.
    note_bind(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
}
Statement& Statement::bind_blob(int index, std::string_view bytes) {
    note_bind(sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
    return *this;
}

Statement& Statement::bind_null(int index) {
    note_bind(sqlite3_bind_null(stmt_, index));
    return *this;
}

// True means a row is ready to read, false that the statement has finished. A remembered bind
// error is returned without running anything.
Expected<bool> Statement::step() {
    if (bind_error_ != 0) return std::unexpected(Error{bind_error_, sqlite3_errstr(bind_error_)});
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // The error is read before the reset, because it lives on the connection and later calls there
    // can replace it.
    Error err = conn_->error();
    sqlite3_reset(stmt_);
    return std::unexpected(std::move(err));
}

// Steps to the end and drops any rows on the way. To bind new values afterwards, call reset()
// first: SQLite refuses binds on a statement that was stepped and not reset.
Expected<void> Statement::run() {
    for (;;) {
        auto row = step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return {};
    }
}

int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }
int Statement::column_count() const { return sqlite3_column_count(stmt_); }
bool Statement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
// Ask for the type before reading the value: once a read such as column_text() has converted it,
// SQLite no longer defines what the type call returns.
ColumnType Statement::column_type(int column) const {
    switch (sqlite3_column_type(stmt_, column)) {
        case SQLITE_INTEGER: return ColumnType::integer;
        case SQLITE_FLOAT: return ColumnType::real;
        case SQLITE_TEXT: return ColumnType::text;
        case SQLITE_BLOB: return ColumnType::blob;
        default: return ColumnType::null;
    }
}
std::int64_t Statement::column_int64(int column) const { return sqlite3_column_int64(stmt_, column); }
double Statement::column_double(int column) const { return sqlite3_column_double(stmt_, column); }
std::string Statement::column_text(int column) const {
    // The text call comes before the byte count, since it may convert the value to UTF-8 and the
    // count has to be that of the converted form. NULL comes back as an empty string; is_null()
    // tells the two apart.
    auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    if (!text) return {};
    return std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}
std::string Statement::column_blob(int column) const {
    auto* data = static_cast<const char*>(sqlite3_column_blob(stmt_, column));
    if (!data) return {};
    return std::string(data, static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}
// Bound values survive this; only the position and the remembered bind error are cleared.
void Statement::reset() {
    sqlite3_reset(stmt_);
    bind_error_ = 0;
}

// ---- Database ----

Database::Database() : conn_(std::make_unique<Connection>()) {}
Database::Database(Database&& other) noexcept = default;
Database& Database::operator=(Database&& other) noexcept = default;
Database::~Database() = default;

Expected<Database> Database::open(const std::filesystem::path& path, const OpenOptions& options) {
    int flags = options.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
    if (options.create && !options.read_only) flags |= SQLITE_OPEN_CREATE;
    if (options.uri) flags |= SQLITE_OPEN_URI;
    flags |= options.no_mutex ? SQLITE_OPEN_NOMUTEX : SQLITE_OPEN_FULLMUTEX;
    if (options.private_file && (flags & SQLITE_OPEN_CREATE) && !path.string().starts_with("file:")) {
        // SQLite would create it with the default 0644; an empty file is an empty database.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        // A failed create, for instance because the file already exists, is passed over; O_EXCL
        // leaves an existing file and its mode alone, and the open below reports real trouble.
        if (fd >= 0) ::close(fd);
    }
    Database out;
    int rc = sqlite3_open_v2(path.c_str(), &out.conn_->db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite normally hands back a handle even when opening fails, and it holds the message;
        // `out` closes it on return. Without a handle only the code can be turned into text.
        Error err = out.conn_->db ? out.conn_->error() : Error{rc, sqlite3_errstr(rc)};
        return std::unexpected(std::move(err));
    }
    // From here on error codes carry detail in their upper bits, so a comparison with a primary
    // code such as SQLITE_BUSY must mask with 0xff first.
    sqlite3_extended_result_codes(out.conn_->db, 1);
    if (sqlite3_busy_timeout(out.conn_->db, options.busy_timeout_ms) != SQLITE_OK)
        return std::unexpected(out.conn_->error());
    return out;
}

sqlite3* Database::handle() const { return conn_ ? conn_->db : nullptr; }

Error Database::last_error() const { return conn_ ? conn_->error() : Error{SQLITE_MISUSE, "database is closed"}; }

Expected<void> Database::exec(std::string_view sql) {
    // sqlite3_exec needs a terminating zero, which a string_view does not promise.
    std::string text(sql);
    char* message = nullptr;
    int rc = sqlite3_exec(handle(), text.c_str(), nullptr, nullptr, &message);
    if (rc == SQLITE_OK) return {};
    Error err{rc, message ? message : sqlite3_errstr(rc)};
    sqlite3_free(message);
    return std::unexpected(std::move(err));
}

Expected<Statement> Database::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    // The length is passed, so `sql` needs no terminating zero. Only its first statement is
    // compiled; the null last argument drops the position of whatever follows.
    int rc = sqlite3_prepare_v2(handle(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(last_error());
    return Statement(conn_.get(), stmt, false);
}

Expected<Statement> Database::cached(std::string_view sql) {
    // sqlite3_sql() gives back the text as prepared, which is the key used on return.
    auto it = conn_->idle.find(std::string(sql));
    if (it != conn_->idle.end()) {
        // The statement leaves the idle set while in use, so a second call with the same SQL gets
        // one of its own. Its pointer is taken before erase() invalidates the iterator.
        sqlite3_stmt* stmt = it->second;
        conn_->idle.erase(it);
        return Statement(conn_.get(), stmt, true);
    }
    auto stmt = prepare(sql);
    if (!stmt) return stmt;
    stmt->cached_ = true;
    return stmt;
}

Expected<std::int64_t> Database::user_version() {
    auto stmt = cached("PRAGMA user_version");
    if (!stmt) return std::unexpected(stmt.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(Error{SQLITE_ERROR, "PRAGMA user_version returned no row"});
    // The value is read before `stmt` is destroyed, which then resets the statement and returns it
    // to the cache, so no read stays open.
    return stmt->column_int64(0);
}

bool Database::in_transaction() const { return handle() && sqlite3_get_autocommit(handle()) == 0; }

// True only with no open transaction, no attached database and no statement still out. Names 0 and
// 1 are main and temp, so a name at 2 means something is attached.
bool Database::reusable() const {
    if (!handle() || in_transaction() || sqlite3_db_name(handle(), 2) != nullptr) return false;
    std::size_t statements = 0;
    for (sqlite3_stmt* s = sqlite3_next_stmt(handle(), nullptr); s; s = sqlite3_next_stmt(handle(), s)) ++statements;
    // SQLite lists every statement of the connection, idle ones included. With 3 idle and 1 in a
    // caller's hands it counts 4, and 4 != 3 gives false.
    return statements == conn_->idle.size();
}

void Database::abandon() {
    if (!conn_) return;
    // Statements and connection are left as they are; closing them would touch the parent's locks.
    conn_->idle.clear();
    // With a null handle, ~Connection has nothing to close and error() answers SQLITE_MISUSE.
    conn_->db = nullptr;
}

// ---- Transaction ----

Expected<Transaction> Transaction::begin_immediate(Database& db) {
    if (auto r = db.exec("BEGIN IMMEDIATE"); !r) return std::unexpected(r.error());
    return Transaction(db);
}

Expected<void> Transaction::commit() {
    // A second commit finds db_ null and succeeds without doing anything.
    if (!db_) return {};
    auto result = db_->exec("COMMIT");
    // A COMMIT that fails, as with SQLITE_BUSY, can leave the transaction open, so it is rolled
    // back here; the caller still gets the COMMIT's own error.
    rollback_if_open();
    db_ = nullptr;
    return result;
}

void Transaction::rollback_if_open() {
    // SQLite ends the transaction itself on some errors, and a ROLLBACK would then fail, hence the
    // check.
    if (db_ && db_->in_transaction()) (void)db_->exec("ROLLBACK");
}

// ---- Journal mode ----

Expected<void> enable_wal(Database& db, int busy_timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(busy_timeout_ms);
    for (;;) {
        auto result = db.exec("PRAGMA journal_mode=WAL;");
        // The mask reduces an extended code to its primary one: 517 & 0xff is 5, SQLITE_BUSY.
        // Other errors return at once. The deadline is checked after an attempt, so even a timeout
        // of 0 tries once.
        if (result || (result.error().code & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline)
            return result;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// ---- Migrations ----

Expected<std::int64_t> migrate(Database& db, std::int64_t stored, std::span<const MigrationStep> steps,
                               const std::function<Expected<void>(const MigrationStep&)>& before_step) {
    std::int64_t version = stored;
    for (const auto& step : steps) {
        // Steps have to be listed in ascending order, as the list is walked once. With 2 stored
        // and steps 1 to 2, 2 to 3 and 3 to 4, the first is skipped and the others run, giving 4.
        if (step.from != version) continue;
        if (before_step) {
            // This runs before the write lock is taken, so it may be called for a step that
            // another connection turns out to have done. If it fails, earlier steps stay
            // committed.
            if (auto r = before_step(step); !r) return std::unexpected(r.error());
        }
        auto tx = Transaction::begin_immediate(db);
        if (!tx) return std::unexpected(tx.error());
        // Another connection may have migrated since the version was read; holding the
        // write lock, the version read now is the one that counts.
        auto current = db.user_version();
        if (!current) return std::unexpected(current.error());
        if (*current >= step.to) {
            // Nothing was written; the commit just releases the lock. If the version is already 4
            // at step 2 to 3, `version` becomes 4 and the step from 3 is skipped too.
            if (auto r = tx->commit(); !r) return std::unexpected(r.error());
            version = *current;
            continue;
        }
        if (*current != step.from)
            return std::unexpected(Error{SQLITE_ERROR, fmt::format("unexpected schema version {}", *current)});
        if (auto r = db.exec(step.script); !r) return std::unexpected(r.error());
        // The version is set in the same transaction as the script, so both take effect or neither
        // does. The script must therefore not begin or commit a transaction itself.
        if (auto r = db.exec(fmt::format("PRAGMA user_version={};", step.to)); !r) return std::unexpected(r.error());
        if (auto r = tx->commit(); !r) return std::unexpected(r.error());
        version = step.to;
    }
    return version;
}

}  // namespace tellan::sqlite
