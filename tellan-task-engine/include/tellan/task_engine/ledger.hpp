// The task ledger agent-tasks.sqlite: opening and migrating it, the task engine's error
// value, storage error mapping, writer transactions and single-row lookups.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "tellan/base/command_error.hpp"
#include "tellan/base/sqlite/database.hpp"
#include "tellan/base/sqlite/kept_database.hpp"

namespace tellan::task_engine {

inline constexpr std::string_view kLedgerFileName = "agent-tasks.sqlite";
inline constexpr std::int64_t kLedgerVersion = 4;

// The task engine's error is passed on unchanged as the command's error.
using TaskEngineError = CommandError;

// One use of a ledger connection. The process keeps the connections of the files it opened:
// a use that ends with nothing left open (no transaction, no statement of its own) gives its
// connection back for the next `ledger_open` of the same file.
struct Ledger {
    std::filesystem::path path;  // canonical, resolved after the migrations
    sqlite::KeptDatabase db;

    Ledger(std::filesystem::path p, sqlite::KeptDatabase d);
};

// Opens the ledger (creating it when missing) and brings it to the current version. A kept
// connection is taken when the file at `path` is still the one it was opened on; a file
// replaced or removed there gets new connections.
Result<Ledger> ledger_open(const std::filesystem::path& path);

// Closes the kept connections that no use holds (of every kept file, not only ledgers); the
// last one on a file folds its write-ahead log back into it. Also run at exit.
void ledger_close_idle();

TaskEngineError storage_error_from_sqlite(const sqlite::Error& error);
TaskEngineError storage_error_from_json(std::string_view message);
TaskEngineError storage_error_from_io(std::string_view message);

// A writer that must not interleave with others; dropped without commit() it rolls back.
Result<sqlite::Transaction> ledger_begin_immediate(Ledger& ledger);
// COMMIT, then ROLLBACK when the connection is still in a transaction.
Result<void> commit_or_rollback(sqlite::Transaction& guard);

namespace detail {
template <class Arg>
void bind_one(sqlite::Statement& stmt, int index, const Arg& arg) {
    if constexpr (std::is_same_v<Arg, std::nullopt_t>) stmt.bind_null(index);
    else stmt.bind(index, arg);
}
}  // namespace detail

// Prepares `sql` through the statement cache, binds `args` as ?1, ?2, ..., steps once and
// reads the first row with `read`. No row is "absent" (nullopt), not an error.
template <class Read, class... Args>
auto ledger_query_one(Ledger& ledger, std::string_view sql, Read&& read, const Args&... args)
    -> Result<std::optional<std::invoke_result_t<Read, sqlite::Statement&>>> {
    auto stmt = ledger.db.cached(sql);
    if (!stmt) return std::unexpected(storage_error_from_sqlite(stmt.error()));
    if (stmt->parameter_count() != static_cast<int>(sizeof...(Args)))
        return fail("STORAGE_ERROR", fmt::format("Wrong number of parameters passed to query. Got {}, needed {}",
                                                 sizeof...(Args), stmt->parameter_count()));
    int index = 0;
    (detail::bind_one(*stmt, ++index, args), ...);
    auto row = stmt->step();
    if (!row) return std::unexpected(storage_error_from_sqlite(row.error()));
    if (!*row) return std::nullopt;
    return std::optional(read(*stmt));
}

}  // namespace tellan::task_engine
