// Transactions of the database tools.
#include "tools/transaction.hpp"

namespace movrel::tools {

TransactionOutcome RunInTransaction(const std::shared_ptr<database::Pool>& pool, bool read_only,
                                    const std::string& statement) {
    TransactionOutcome out;
    auto lease = pool->Acquire();
    if (!lease) {
        out.begin = std::unexpected(lease.error());
        return out;
    }
    std::vector<std::string> statements = {read_only ? "BEGIN TRANSACTION READ ONLY" : "BEGIN", statement, "COMMIT"};
    const auto& reassert = lease->config().after_release_sql;
    if (!reassert.empty()) statements.push_back(reassert);
    auto results = (*lease)->Pipeline(statements);
    if (!results[0]) out.begin = std::unexpected(results[0].error());
    out.result = std::move(results[1]);
    if (!results[2]) out.commit = std::unexpected(results[2].error());
    else out.commit = {};
    if (!reassert.empty() && results[3]) (*lease)->MarkSessionReasserted();
    // A failed statement leaves the transaction aborted: end it before the
    // connection goes back (a connection still inside one is discarded).
    if ((*lease)->Healthy() && (*lease)->InTransaction()) (void)(*lease)->Exec("ROLLBACK");
    return out;
}

}  // namespace movrel::tools
