// A small connection pool over libpq: sizes, idle time and lifetime, a hook on
// each new connection and on each return, and statements that run through the
// extended query protocol (one statement per call).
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
    // Rows affected: the number at the end of the command tag (0 when none).
    std::int64_t RowsAffected() const;
};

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
    // Runs fixed statements of the server's own (transaction control, settings).
    tellan::Result<void> Exec(const std::string& sql, Deadline deadline = std::nullopt);
    // Sends the statements in one pipeline (one round trip) and returns each
    // one's outcome in order; after a failure the rest are not run.
    std::vector<tellan::Result<QueryResult>> Pipeline(const std::vector<std::string>& statements);
    // The release statement of the pool already ran at the end of the last
    // pipeline, so the return to the pool need not run it again.
    void MarkSessionReasserted() { reasserted_ = true; }

    bool Healthy() const;
    bool InTransaction() const;
    PGconn* raw() { return pg_; }

private:
    friend class Pool;
    tellan::Result<PGresult*> run(const std::string& sql, Deadline deadline);

    PGconn* pg_;
    bool reasserted_ = false;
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
    // Run again on every return; a failure discards the connection.
    std::string after_release_sql;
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
