// Transactions of the database tools.
#include "tools/transaction.hpp"

namespace movrel::tools {

tellan::Result<Transaction> Transaction::Begin(const std::shared_ptr<database::Pool>& pool, bool read_only) {
    auto lease = pool->Acquire();
    if (!lease) return std::unexpected(lease.error());
    if (auto r = (*lease)->Exec(read_only ? "BEGIN TRANSACTION READ ONLY" : "BEGIN"); !r) {
        return std::unexpected(r.error());
    }
    return Transaction(std::move(*lease));
}

tellan::Result<void> Transaction::Commit() {
    finished_ = true;
    auto r = (*lease_)->Exec("COMMIT");
    // A statement may have ended the transaction itself; the connection then goes
    // back clean either way, and one left inside a transaction is discarded.
    if (!r && (*lease_)->InTransaction()) (void)(*lease_)->Exec("ROLLBACK");
    return r;
}

Transaction::~Transaction() {
    if (lease_ && lease_->valid() && !finished_ && (*lease_)->Healthy()) (void)(*lease_)->Exec("ROLLBACK");
}

}  // namespace movrel::tools
