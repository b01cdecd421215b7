// A small connection pool over libpq: sizes, idle time and lifetime, a hook on
// each new connection, a session reset on each return, and statements that run
// through the extended query protocol (one statement per call).
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tellan/base/command_error.hpp"
#include "tsv/tsv.hpp"

namespace movrel::database {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

struct QueryResult {
    std::vector<std::string> columns;
    std::vector<tsv::Row> rows;
    std::string command_tag;
    // Rows the statement returned beyond the ones kept (read and dropped).
    bool more_rows = false;
    // Rows affected: the number at the end of the command tag (0 when none).
    std::int64_t RowsAffected() const;
};

// One statement of a pipeline. With max_rows set the statement's rows are read
// one at a time and only the first max_rows are kept, so memory is bounded by
// that number whatever the statement returns.
struct Step {
    std::string sql;
    std::optional<std::size_t> max_rows;
};

// The messages of the two copy directions, which have no stream here.
inline constexpr const char* kCopyOutRefused =
    "COPY ... TO STDOUT is not supported by this server; read the rows with a SELECT instead";
inline constexpr const char* kCopyInRefused =
    "COPY ... FROM STDIN is not supported by this server: there is no data stream to read from";

// One server session.
class Conn {
public:
    explicit Conn(PGconn* pg) : pg_(pg), created_(Clock::now()), last_used_(created_) {}
    ~Conn();
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    // Runs one statement with no parameters through the extended protocol, so a
    // text holding two statements is refused by the server itself.
    tellan::Result<QueryResult> Query(const std::string& sql, Deadline deadline = std::nullopt);
    // Runs one statement with numbered parameters sent as text (nullopt: NULL), their
    // types inferred by the server.
    tellan::Result<QueryResult> QueryParams(const std::string& sql, const std::vector<std::optional<std::string>>& params,
                                            Deadline deadline = std::nullopt);
    // Runs fixed statements of the server's own (transaction control, settings).
    tellan::Result<void> Exec(const std::string& sql, Deadline deadline = std::nullopt);
    // Sends the statements in one pipeline (one round trip) and returns each
    // one's outcome in order; after a failure the rest are not run.
    std::vector<tellan::Result<QueryResult>> Pipeline(const std::vector<Step>& steps);
    // The pool's reset statements already ran at the end of the last pipeline,
    // so the return to the pool need not run them again.
    void MarkSessionReset() { reset_done_ = true; }

    bool Healthy() const;
    // An idle session has nothing to read: input waiting on it is the server's
    // goodbye (a restart, a terminated backend, an idle timeout) or a message no
    // statement asked for, so the session is not handed out again.
    bool QuietWhileIdle() const;
    bool InTransaction() const;
    PGconn* raw() { return pg_; }

private:
    friend class Pool;
    // The next result of the statement at the head of the queue, or null at
    // its end; a read failure marks the session broken.
    tellan::Result<PGresult*> next_result(Deadline& deadline, bool& timed_out);
    // Waits for more input and reads it; past the deadline the statement is
    // cancelled once and the wait goes on without one. False when broken.
    bool await_input(Deadline& deadline, bool& timed_out);
    // Reads every result of the statement at the head of the queue up to the
    // null that ends it. Every result state ends in the outcome or an error.
    tellan::Result<QueryResult> read_statement(std::optional<std::size_t> max_rows, Deadline deadline);
    void drain_copy_out(Deadline& deadline, bool& timed_out);

    PGconn* pg_;
    bool reset_done_ = false;
    bool broken_ = false;
    Clock::time_point created_;
    Clock::time_point last_used_;
};

struct PoolConfig {
    // libpq keywords and values; later entries override earlier ones, and a
    // "dbname" entry holding a URL is expanded.
    std::vector<std::pair<std::string, std::string>> params;
    int max_conns = 4;
    int min_conns = 0;
    std::chrono::nanoseconds max_conn_idle_time = std::chrono::minutes(30);
    std::chrono::nanoseconds max_conn_lifetime = std::chrono::hours(1);
    std::chrono::nanoseconds health_check_period = std::chrono::minutes(1);
    std::chrono::nanoseconds connect_timeout = std::chrono::seconds(10);
    // Run on every new connection; an error fails that connection.
    std::string after_connect_sql;
    // Run in order on every return, so that nothing a call left behind
    // (settings, prepared statements, cursors, locks, listeners) reaches the
    // next call; a failure closes the connection.
    std::vector<std::string> reset_statements = {"DISCARD ALL"};
};

class Pool;

// A connection taken from a pool; returned when it goes out of scope.
class Lease {
public:
    Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn) : pool_(std::move(pool)), conn_(std::move(conn)) {}
    Lease(Lease&&) = default;
    Lease& operator=(Lease&&) = default;
    ~Lease();
    bool valid() const { return conn_ != nullptr; }
    const PoolConfig& config() const;
    Conn* operator->() { return conn_.get(); }
    Conn& operator*() { return *conn_; }

private:
    std::shared_ptr<Pool> pool_;
    std::unique_ptr<Conn> conn_;
};

class Pool : public std::enable_shared_from_this<Pool> {
public:
    explicit Pool(PoolConfig config) : config_(std::move(config)) {}
    ~Pool();

    // Opens the first connection within the connect timeout (the ping).
    tellan::Result<void> Start();
    tellan::Result<Lease> Acquire();
    void Close();
    const PoolConfig& config() const { return config_; }

private:
    friend class Lease;
    tellan::Result<std::unique_ptr<Conn>> open(Clock::time_point deadline);
    void release(std::unique_ptr<Conn> conn);
    bool expired(const Conn& c, Clock::time_point now) const;

    PoolConfig config_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::unique_ptr<Conn>> idle_;
    int total_ = 0;
    bool closed_ = false;
};

// Opens one connection with the keywords (URL expansion on) within a deadline.
tellan::Result<PGconn*> ConnectWithDeadline(const std::vector<std::pair<std::string, std::string>>& params,
                                            Clock::time_point deadline);

// Turns a result's values into cells by their types.
tsv::Cell CellFrom(PGresult* res, int row, int col);

}  // namespace movrel::database
