// Connection pool and statement execution over libpq's asynchronous calls, so
// that every wait can be bounded by a deadline and cancelled.
#include "database/pool.hpp"

#include <fmt/format.h>
#include <poll.h>

#include <algorithm>
#include <utility>
#include <cerrno>
#include <cstring>

#include "logging/logging.hpp"
#include "tellan/base/json/reader.hpp"
#include "textfmt/textfmt.hpp"

namespace movrel::database {
namespace {

// Lends out PostgreSQL sessions and runs statements on them, turning libpq results into rows of
// typed cells. Acquire reuses an idle connection or opens one, and the Lease around it gives it
// back through release, which resets the session before it turns idle again. QueryParams and
// Pipeline send, then read_statement collects results through next_result up to the null that ends
// a statement. Once broken_ is set nothing clears it, so Healthy fails and the pool closes that
// connection. mu_ guards the idle list, count and closed flag; opening and resetting run without
// it.
std::unexpected<tellan::CommandError> pool_error(std::string message) {
    return tellan::fail("DATABASE", std::move(message));
}

// libpq ends its messages with a newline, which is stripped so the text fits inside a larger
// message. The text belongs to the connection, so copy it with this before calling PQfinish.
std::string trimmed_error(PGconn* pg) {
    std::string msg = pg ? PQerrorMessage(pg) : "out of memory";
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
    return msg;
}

std::string result_error(PGresult* res) {
    const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY);
    const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
    const char* sqlstate = PQresultErrorField(res, PG_DIAG_SQLSTATE);
    // Results that libpq builds itself, such as for a lost connection, may carry no separate
    // fields, so the whole message is the fallback. With the fields present the text reads like
    // "ERROR: division by zero (SQLSTATE 22012)".
    if (primary != nullptr) {
        return fmt::format("{}: {} (SQLSTATE {})", severity ? severity : "ERROR", primary, sqlstate ? sqlstate : "");
    }
    std::string msg = PQresultErrorMessage(res);
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
    return msg;
}

// Waits for the socket; false when the deadline passed.
bool wait_socket(PGconn* pg, bool for_write, Deadline deadline) {
    pollfd pfd{PQsocket(pg), static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
    while (true) {
        int timeout = -1;
        if (deadline) {
            // The time left is worked out again on each pass, so a signal that interrupts poll
            // does not extend the deadline. Less than one millisecond left truncates to 0 and
            // counts as passed.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            if (left <= 0) return false;
            // The cap keeps a far deadline within poll's int argument; 1 << 30 milliseconds is
            // about 12 days.
            timeout = static_cast<int>(std::min<long long>(left, 1 << 30));
        }
        int r = ::poll(&pfd, 1, timeout);
        if (r > 0) return true;
        if (r == 0) return false;
        if (errno != EINTR) return true;  // let libpq report the failure
    }
}

// The request travels over a connection of its own and only asks the server to stop. The
// statement's results, usually an error, still arrive on pg and must be read before the session
// can run anything else.
void cancel(PGconn* pg) {
    if (PGcancel* c = PQgetCancel(pg)) {
        char buf[256];
        PQcancel(c, buf, sizeof buf);
        PQfreeCancel(c);
    }
}

}  // namespace

// Scans back over the trailing digits: "INSERT 0 5" stops at the space and gives 5, while "CREATE
// TABLE" has no digits at its end and gives 0.
std::int64_t QueryResult::RowsAffected() const {
    auto end = command_tag.size();
    auto start = end;
    while (start > 0 && command_tag[start - 1] >= '0' && command_tag[start - 1] <= '9') --start;
    if (start == end) return 0;
    return std::stoll(command_tag.substr(start));
}

Conn::~Conn() {
    if (pg_ != nullptr) PQfinish(pg_);
}

// PQstatus changes only once libpq has noticed a failure during its own calls, so a session that
// died while idle can still pass here. Acquire therefore asks QuietWhileIdle as well.
bool Conn::Healthy() const { return pg_ != nullptr && !broken_ && PQstatus(pg_) == CONNECTION_OK; }

bool Conn::QuietWhileIdle() const {
    // A zero timeout makes this a check, not a wait. Anything but "nothing to read" gives false,
    // including a poll error.
    pollfd pfd{PQsocket(pg_), POLLIN, 0};
    int r;
    do r = ::poll(&pfd, 1, 0);
    while (r < 0 && errno == EINTR);
    return r == 0;
}

// Any state but idle counts, so a failed transaction, a statement still running and a lost
// connection are all reported as true.
bool Conn::InTransaction() const { return PQtransactionStatus(pg_) != PQTRANS_IDLE; }

// Both arguments are the caller's own variables: timed_out keeps a second cancel from being sent
// and later tells read_statement to report the timeout. A timeout alone does not set broken_, so a
// cancelled session can be reused once its results are read.
bool Conn::await_input(Deadline& deadline, bool& timed_out) {
    if (!timed_out && !wait_socket(pg_, false, deadline)) {
        // Ask the server to stop, then read on to the end of the statement.
        cancel(pg_);
        timed_out = true;
        deadline.reset();
    }
    if (!PQconsumeInput(pg_)) broken_ = true;
    return !broken_;
}

tellan::Result<PGresult*> Conn::next_result(Deadline& deadline, bool& timed_out) {
    // PQgetResult would block without a deadline if called while libpq is still busy, so input is
    // read until a whole result is ready.
    while (PQisBusy(pg_)) {
        if (!await_input(deadline, timed_out)) return pool_error(trimmed_error(pg_));
    }
    return PQgetResult(pg_);
}

void Conn::drain_copy_out(Deadline& deadline, bool& timed_out) {
    while (true) {
        char* buf = nullptr;
        // The last argument selects asynchronous mode: 0 means no complete row has arrived yet, so
        // more input is needed before asking again.
        int n = PQgetCopyData(pg_, &buf, 1);
        if (buf != nullptr) PQfreemem(buf);
        if (n > 0) continue;
        if (n < 0) return;  // -1: the copy ended; -2: failed (reported by the next result)
        if (!await_input(deadline, timed_out)) return;
    }
}

namespace {

void take_columns(QueryResult& out, PGresult* r) {
    // In single-row mode every row is a result of its own, so the names are taken from the first
    // one and later calls return here.
    if (!out.columns.empty()) return;
    int cols = PQnfields(r);
    out.columns.reserve(static_cast<std::size_t>(cols));
    for (int c = 0; c < cols; ++c) out.columns.emplace_back(PQfname(r, c));
}

void take_rows(QueryResult& out, PGresult* r, std::size_t max_rows) {
    int cols = PQnfields(r);
    int rows = PQntuples(r);
    for (int i = 0; i < rows; ++i) {
        // With max_rows 2 and three rows, the third finds two kept, sets more_rows and is dropped.
        // Exactly two rows leave more_rows false.
        if (out.rows.size() >= max_rows) {
            out.more_rows = true;
            return;
        }
        tsv::Row row;
        row.reserve(static_cast<std::size_t>(cols));
        for (int c = 0; c < cols; ++c) row.push_back(CellFrom(r, i, c));
        out.rows.push_back(std::move(row));
    }
}

}  // namespace

tellan::Result<QueryResult> Conn::read_statement(std::optional<std::size_t> max_rows, Deadline deadline) {
    QueryResult out;
    std::optional<std::string> error;
    // The first error wins: after a refused COPY the server's own failure follows, and the refusal
    // is the more useful message.
    auto fail = [&](std::string message) {
        if (!error) error = std::move(message);
    };
    // No limit becomes the largest size_t, so the comparison in take_rows needs no special case.
    std::size_t cap = max_rows.value_or(static_cast<std::size_t>(-1));
    bool timed_out = false;
    while (true) {
        auto next = next_result(deadline, timed_out);
        if (!next) return std::unexpected(next.error());
        PGresult* res = *next;
        if (res == nullptr) break;
        switch (PQresultStatus(res)) {
            case PGRES_SINGLE_TUPLE:
                take_columns(out, res);
                take_rows(out, res, cap);
                break;
            // Single-row mode ends with a result of this kind holding no rows. It supplies the
            // command tag, and the column names when the statement returned nothing.
            case PGRES_TUPLES_OK:
            case PGRES_COMMAND_OK:
            case PGRES_EMPTY_QUERY:
                take_columns(out, res);
                take_rows(out, res, cap);
                out.command_tag = PQcmdStatus(res);
                break;
            case PGRES_COPY_OUT:
                // Read the copy data to its end without keeping it; the
                // statement's own end follows as another result.
                fail(kCopyOutRefused);
                drain_copy_out(deadline, timed_out);
                break;
            case PGRES_COPY_IN:
                // End the copy at once: the server fails the statement.
                fail(kCopyInRefused);
                if (PQputCopyEnd(pg_, kCopyInRefused) < 0) broken_ = true;
                while (!broken_ && PQflush(pg_) == 1) {
                    if (!wait_socket(pg_, true, deadline)) broken_ = true;
                }
                break;
            case PGRES_FATAL_ERROR:
            case PGRES_NONFATAL_ERROR:
                fail(result_error(res));
                break;
            case PGRES_PIPELINE_ABORTED:
                fail("statement not run: an earlier statement of the pipeline failed");
                break;
            default:
                // A replication copy, a garbled answer or a state this code does
                // not know: the session cannot be trusted any more.
                fail(fmt::format("unexpected result from the server: {}", PQresStatus(PQresultStatus(res))));
                broken_ = true;
                break;
        }
        PQclear(res);
        // A broken session cannot be read to the end of its statement, so the loop stops here,
        // after the result has been freed.
        if (broken_) return pool_error(error.value_or(trimmed_error(pg_)));
    }
    // Checked before the error because a cancelled statement normally fails with the server's
    // cancel message, which would hide the real cause. A statement that finishes just as the
    // cancel goes out is reported as a timeout too.
    if (timed_out) return pool_error("timeout: context deadline exceeded");
    if (error) return pool_error(*error);
    return out;
}

tellan::Result<QueryResult> Conn::Query(const std::string& sql, Deadline deadline) {
    return QueryParams(sql, {}, deadline);
}

tellan::Result<QueryResult> Conn::QueryParams(const std::string& sql,
                                              const std::vector<std::optional<std::string>>& params,
                                              Deadline deadline) {
    last_used_ = Clock::now();
    std::vector<const char*> values;
    values.reserve(params.size());
    // These pointers refer into params, which must stay unchanged until the send call returns.
    for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
    if (!PQsendQueryParams(pg_, sql.c_str(), static_cast<int>(params.size()), nullptr,
                           values.empty() ? nullptr : values.data(), nullptr, nullptr, 0)) {
        return pool_error(trimmed_error(pg_));
    }
    while (PQflush(pg_) == 1) {
        if (!wait_socket(pg_, true, deadline)) {
            // Part of the statement may be unsent, so the session has no known state to continue
            // from and must not be reused.
            broken_ = true;
            return pool_error("timeout: context deadline exceeded");
        }
    }
    return read_statement(std::nullopt, deadline);
}

// Fills the list to one outcome per step whatever happens, so callers can match results to steps
// by index. With three steps and a break while reading the second, the third gets the same message
// as the second.
std::vector<tellan::Result<QueryResult>> Conn::Pipeline(const std::vector<Step>& steps) {
    std::vector<tellan::Result<QueryResult>> out;
    auto fail_rest = [&](const std::string& message) {
        while (out.size() < steps.size()) out.push_back(pool_error(message));
        return out;
    };
    last_used_ = Clock::now();
    if (!PQenterPipelineMode(pg_)) return fail_rest(trimmed_error(pg_));
    for (const auto& step : steps) {
        if (!PQsendQueryParams(pg_, step.sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0)) {
            broken_ = true;  // a half-sent pipeline leaves the session unusable
            return fail_rest(trimmed_error(pg_));
        }
    }
    // The sync point ends the batch. After a failure the server skips ahead to it, and the skipped
    // statements come back as PGRES_PIPELINE_ABORTED.
    if (!PQpipelineSync(pg_)) {
        broken_ = true;
        return fail_rest(trimmed_error(pg_));
    }
    while (PQflush(pg_) == 1) wait_socket(pg_, true, std::nullopt);
    for (const auto& step : steps) {
        // Row-by-row reading is chosen before the statement's first result.
        if (step.max_rows && !PQsetSingleRowMode(pg_)) {
            broken_ = true;
            return fail_rest("cannot read the statement row by row");
        }
        out.push_back(read_statement(step.max_rows, std::nullopt));
        if (broken_) return fail_rest(out.back() ? trimmed_error(pg_) : out.back().error().message);
    }
    // The sync arrives as a separate result after the last statement's null. It must be consumed
    // before pipeline mode can be left, and a session that fails to leave is marked broken.
    Deadline none;
    bool timed_out = false;
    while (true) {
        auto next = next_result(none, timed_out);
        if (!next || *next == nullptr) {
            broken_ = true;
            return out;
        }
        bool sync = PQresultStatus(*next) == PGRES_PIPELINE_SYNC;
        PQclear(*next);
        if (sync) break;
    }
    if (!PQexitPipelineMode(pg_)) broken_ = true;
    return out;
}

tellan::Result<void> Conn::Exec(const std::string& sql, Deadline deadline) {
    auto res = Query(sql, deadline);
    if (!res) return std::unexpected(res.error());
    return {};
}

tsv::Cell CellFrom(PGresult* res, int row, int col) {
    using K = tsv::Cell::Kind;
    // Must come first: PQgetvalue returns an empty string for NULL, which would look the same as a
    // real empty text.
    if (PQgetisnull(res, row, col)) return tsv::Cell::Null();
    std::string text(PQgetvalue(res, row, col), static_cast<std::size_t>(PQgetlength(res, row, col)));
    // The case numbers are the server's type OIDs. Scalars come first, then arrays, which carry
    // their element's kind and stay unparsed text; a type not listed keeps its text as other.
    switch (PQftype(res, col)) {
        case 16: return tsv::Cell::Of(K::boolean, std::move(text));
        case 20: case 21: case 23: case 26: return tsv::Cell::Of(K::integer, std::move(text));
        case 700: return tsv::Cell::Of(K::float32, std::move(text));
        case 701: return tsv::Cell::Of(K::float64, std::move(text));
        case 1700: return tsv::Cell::Of(K::numeric, std::move(text));
        case 25: case 1043: case 1042: case 19: return tsv::Cell::Text(std::move(text));
        case 1082: return tsv::Cell::Of(K::date, std::move(text));
        case 1114: return tsv::Cell::Of(K::timestamp, std::move(text));
        case 1184: return tsv::Cell::Of(K::timestamptz, std::move(text));
        case 1186: return tsv::Cell::Of(K::interval, std::move(text));
        case 2950: return tsv::Cell::Of(K::uuid, std::move(text));
        case 17: return tsv::Cell::Of(K::bytes, std::move(text));
        case 114: case 3802: {
            auto v = tellan::json::parse(text);
            // Text the JSON reader rejects is still returned, as plain text of kind other, rather
            // than failing the query.
            if (!v) return tsv::Cell::Of(K::other, std::move(text));
            tsv::Cell c{K::json, {}, std::move(*v)};
            return c;
        }
        case 1000: return tsv::Cell::Array(K::boolean, std::move(text));
        case 1005: case 1007: case 1016: case 1028: return tsv::Cell::Array(K::integer, std::move(text));
        case 1021: return tsv::Cell::Array(K::float32, std::move(text));
        case 1022: return tsv::Cell::Array(K::float64, std::move(text));
        case 1231: return tsv::Cell::Array(K::numeric, std::move(text));
        case 1009: case 1015: case 1014: case 1003: return tsv::Cell::Array(K::text, std::move(text));
        case 1182: return tsv::Cell::Array(K::date, std::move(text));
        case 1115: return tsv::Cell::Array(K::timestamp, std::move(text));
        case 1185: return tsv::Cell::Array(K::timestamptz, std::move(text));
        case 1187: return tsv::Cell::Array(K::interval, std::move(text));
        case 2951: return tsv::Cell::Array(K::uuid, std::move(text));
        case 1001: return tsv::Cell::Array(K::bytes, std::move(text));
        case 199: case 3807: return tsv::Cell::Array(K::json, std::move(text));
        default: return tsv::Cell::Of(K::other, std::move(text));
    }
}

tellan::Result<PGconn*> ConnectWithDeadline(const std::vector<std::pair<std::string, std::string>>& params,
                                            Clock::time_point deadline) {
    std::vector<const char*> keys, values;
    for (const auto& [k, v] : params) {
        keys.push_back(k.c_str());
        values.push_back(v.c_str());
    }
    // libpq takes two parallel arrays and finds their end by a null keyword.
    keys.push_back(nullptr);
    values.push_back(nullptr);
    PGconn* pg = PQconnectStartParams(keys.data(), values.data(), 1);
    if (pg == nullptr) return pool_error("out of memory");
    if (PQstatus(pg) == CONNECTION_BAD) {
        auto msg = trimmed_error(pg);
        PQfinish(pg);
        return pool_error(msg);
    }
    // libpq requires the first wait to be for writing, as if PQconnectPoll had just asked for it.
    // Each pass fetches the socket again, since it can change between connection attempts.
    auto st = PGRES_POLLING_WRITING;
    while (st != PGRES_POLLING_OK) {
        if (st == PGRES_POLLING_FAILED) {
            auto msg = trimmed_error(pg);
            PQfinish(pg);
            return pool_error(msg);
        }
        if (!wait_socket(pg, st == PGRES_POLLING_WRITING, deadline)) {
            PQfinish(pg);
            return pool_error("timeout: context deadline exceeded");
        }
        st = PQconnectPoll(pg);
    }
    // Ownership passes to the caller; every failure path above has already finished the
    // connection.
    return pg;
}

Lease::~Lease() {
    // A moved-from lease holds no connection, so only the last holder returns it.
    if (conn_ && pool_) pool_->release(std::move(conn_));
}

Pool::~Pool() { Close(); }

tellan::Result<std::unique_ptr<Conn>> Pool::open(Clock::time_point deadline) {
    auto pg = ConnectWithDeadline(config_.params, deadline);
    if (!pg) return std::unexpected(pg.error());
    // From here the Conn owns the session, so a failing hook closes it on return. The hook shares
    // the deadline with the connect, and gets only the time that is left.
    auto conn = std::make_unique<Conn>(*pg);
    if (!config_.after_connect_sql.empty()) {
        if (auto r = conn->Exec(config_.after_connect_sql, deadline); !r) return std::unexpected(r.error());
    }
    return conn;
}

tellan::Result<void> Pool::Start() {
    auto conn = open(Clock::now() + config_.connect_timeout);
    if (!conn) return std::unexpected(conn.error());
    // An empty statement makes a full round trip to the server, and read_statement accepts its
    // PGRES_EMPTY_QUERY as success.
    if (auto r = (*conn)->Exec(";", Clock::now() + config_.connect_timeout); !r) return std::unexpected(r.error());
    std::lock_guard lock(mu_);
    ++total_;
    idle_.push_back(std::move(*conn));
    return {};
}

// Reads total_, so mu_ must be held. With the defaults a connection idle for 31 minutes expires;
// with min_conns 1 and a total of 1 it stays until its one-hour lifetime ends.
bool Pool::expired(const Conn& c, Clock::time_point now) const {
    return now - c.created_ > config_.max_conn_lifetime ||
           (now - c.last_used_ > config_.max_conn_idle_time && total_ > config_.min_conns);
}

tellan::Result<Lease> Pool::Acquire() {
    std::unique_lock lock(mu_);
    while (true) {
        if (closed_) return pool_error("closed pool");
        auto now = Clock::now();
        while (!idle_.empty()) {
            // The most recently returned connection is tried first. One that fails the checks
            // closes as conn goes out of scope, and its slot is freed for a new one.
            auto conn = std::move(idle_.back());
            idle_.pop_back();
            if (expired(*conn, now) || !conn->Healthy() || !conn->QuietWhileIdle()) {
                --total_;
                continue;
            }
            return Lease(shared_from_this(), std::move(conn));
        }
        if (total_ < config_.max_conns) {
            // The slot is claimed before unlocking, so slow connects do not block other callers or
            // exceed the limit: at 3 of 4, one caller opens the fourth and the next one waits.
            ++total_;
            lock.unlock();
            auto conn = open(Clock::now() + config_.connect_timeout);
            if (!conn) {
                lock.lock();
                --total_;
                // The freed slot may be what a waiting caller needs, so one is woken to try its
                // own connect.
                cv_.notify_one();
                return std::unexpected(conn.error());
            }
            return Lease(shared_from_this(), std::move(*conn));
        }
        cv_.wait(lock);
    }
}

const PoolConfig& Lease::config() const { return pool_->config(); }

void Pool::release(std::unique_ptr<Conn> conn) {
    // A session left inside a transaction is closed, not rolled back and reused.
    bool keep = conn->Healthy() && !conn->InTransaction();
    // The mark covers a single return, so it is cleared even when the connection is not kept.
    bool reset_done = std::exchange(conn->reset_done_, false);
    if (keep && !reset_done && !config_.reset_statements.empty()) {
        std::vector<Step> steps;
        for (const auto& sql : config_.reset_statements) steps.push_back({sql, std::nullopt});
        for (const auto& r : conn->Pipeline(steps)) {
            if (!r) {
                logging::Warn("session_reset_failed", {"error", r.error().message, "action", "connection closed"});
                keep = false;
                break;
            }
        }
        keep = keep && conn->Healthy() && !conn->InTransaction();
    }
    std::lock_guard lock(mu_);
    if (keep && !closed_) {
        // Idle time counts from the return, not from the last statement the caller ran.
        conn->last_used_ = Clock::now();
        idle_.push_back(std::move(conn));
    } else {
        // The connection closes when the parameter is destroyed on return; the freed slot lets a
        // waiter open another.
        --total_;
    }
    cv_.notify_one();
}

void Pool::Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    // Leased connections stay counted until release, which sees closed_ and drops them: a total of
    // 4 with 3 idle becomes 1. Waiters wake and get the closed pool error.
    total_ -= static_cast<int>(idle_.size());
    idle_.clear();
    cv_.notify_all();
}

}  // namespace movrel::database
