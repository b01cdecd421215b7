// The writers' table beside the receipts, and the sweep of receipts whose writer is gone.
#include "codex_runtime/receipt_writers.hpp"

#include <unistd.h>

#include <tuple>
#include <vector>

#include "ai_channels/channel_store.hpp"
#include "execution_receipts/receipt_store.hpp"

namespace tellan::codex_runtime {
namespace {

// The key allows one writer per run of an owner. The start time stands beside the pid because the
// system gives pids out again.
constexpr std::string_view kWriters =
    "CREATE TABLE IF NOT EXISTS ai_receipt_writers(owner TEXT,run_id TEXT,pid INTEGER,start INTEGER,"
    "PRIMARY KEY(owner,run_id))";

}  // namespace

Result<void> receipt_run_begin_written(const std::filesystem::path& store, const std::string& owner,
                                       const std::string& run, const std::string& conversation,
                                       const std::string& workspace) {
    TELLAN_TRY(auto db, execution_receipts::receipts_store_open(store));
    // Created on demand in both functions, so either may be the first to open a store.
    if (!db.exec(kWriters)) return std::unexpected(execution_receipts::receipt_storage_error());
    // One transaction: a start sweeping meanwhile never sees the run "running" without its writer.
    auto tx = sqlite::Transaction::begin_immediate(db);
    if (!tx) return std::unexpected(execution_receipts::receipt_storage_error());
    // A refused run returns here before the commit, so no writer is noted for it.
    TELLAN_RETURN_IF_ERROR(execution_receipts::receipt_run_begin(db, owner, run, conversation, workspace));
    // Beginning the same run again replaces the earlier writer with this process.
    auto st = db.cached("INSERT OR REPLACE INTO ai_receipt_writers VALUES(?1,?2,?3,?4)");
    if (!st) return std::unexpected(execution_receipts::receipt_storage_error());
    const auto pid = static_cast<std::int64_t>(::getpid());
    st->bind(1, owner).bind(2, run).bind(3, pid).bind(4, static_cast<std::int64_t>(ai_channels::process_start_ticks(pid)));
    if (!st->run() || !tx->commit()) return std::unexpected(execution_receipts::receipt_storage_error());
    return {};
}

Result<std::size_t> receipt_runs_end_orphaned(const std::filesystem::path& store) {
    // The runs are collected first and ended afterwards: the block closes the statement and its
    // connection before receipt_run_finish goes to the store by path.
    std::vector<std::pair<std::string, std::string>> orphaned;
    {
        TELLAN_TRY(auto db, execution_receipts::receipts_store_open(store));
        if (!db.exec(kWriters)) return std::unexpected(execution_receipts::receipt_storage_error());
        // The left join keeps running receipts that have no writer row; their pid column comes
        // back null.
        auto st = db.prepare(
            "SELECT r.owner,r.run_id,w.pid,w.start FROM ai_receipt_runs r LEFT JOIN ai_receipt_writers w "
            "USING(owner,run_id) WHERE r.status='running'");
        if (!st) return std::unexpected(execution_receipts::receipt_storage_error());
        for (;;) {
            auto row = st->step();
            // A failed step is an error, not the end of the rows, so a half-read list ends no
            // receipt.
            if (!row) return std::unexpected(execution_receipts::receipt_storage_error());
            if (!*row) break;
            // A row without its writer was begun by a program that did not note one.
            const bool known = !st->is_null(2);
            // With pid 4100 noted at start 5000, a later process 4100 started at 9000 is not the
            // writer, and the run counts as orphaned.
            if (known && ai_channels::process_alive(st->column_int64(2), static_cast<std::uint64_t>(st->column_int64(3))))
                continue;
            orphaned.emplace_back(st->column_text(0), st->column_text(1));
        }
    }
    // The first failure stops the loop. Runs ended before it stay ended; the others are still
    // "running" and are found by the next sweep.
    for (const auto& [owner, run] : orphaned)
        if (auto ended = execution_receipts::receipt_run_finish(store, owner, run, "interrupted"); !ended)
            return std::unexpected(ended.error());
    return orphaned.size();
}

}  // namespace tellan::codex_runtime
