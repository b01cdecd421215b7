// Transactions of the database tools.
#include "tools/transaction.hpp"

namespace movrel::tools {

TransactionOutcome RunInTransaction(const std::shared_ptr<database::Pool>& pool, bool read_only,
                                    const std::string& statement, std::size_t max_rows) {
    TransactionOutcome out;
    auto lease = pool->Acquire();
    if (!lease) {
        out.begin = std::unexpected(lease.error());
        return out;
    }
    std::vector<database::Step> steps = {
        {read_only ? "BEGIN TRANSACTION READ ONLY" : "BEGIN", std::nullopt},
        {statement, max_rows},
        {read_only ? "ROLLBACK" : "COMMIT", std::nullopt},
    };
    const auto& reset = lease->config().reset_statements;
    for (const auto& sql : reset) steps.push_back({sql, std::nullopt});
    auto results = (*lease)->Pipeline(steps);
    if (!results[0]) out.begin = std::unexpected(results[0].error());
    out.result = std::move(results[1]);
    if (!results[2]) out.end = std::unexpected(results[2].error());
    else out.end = {};
    bool reset_done = true;
    for (std::size_t i = 3; i < results.size(); ++i) reset_done = reset_done && results[i].has_value();
    if (reset_done) (*lease)->MarkSessionReset();
    // A failed statement leaves the transaction aborted: end it before the
    // connection goes back (the return to the pool then resets the session).
    if ((*lease)->Healthy() && (*lease)->InTransaction()) (void)(*lease)->Exec("ROLLBACK");
    return out;
}

}  // namespace movrel::tools
