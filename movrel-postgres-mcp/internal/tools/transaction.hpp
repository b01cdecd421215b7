// One transaction on a pooled connection, rolled back on every way out that did
// not commit.
#pragma once

#include <optional>
#include <string>

#include "database/pool.hpp"

namespace movrel::tools {

class Transaction {
public:
    // Takes a connection and begins; read_only opens the transaction READ ONLY.
    static tellan::Result<Transaction> Begin(const std::shared_ptr<database::Pool>& pool, bool read_only);
    Transaction(Transaction&&) = default;
    ~Transaction();

    tellan::Result<database::QueryResult> Query(const std::string& sql) { return (*lease_)->Query(sql); }
    tellan::Result<void> Commit();

private:
    explicit Transaction(database::Lease lease) : lease_(std::move(lease)) {}
    std::optional<database::Lease> lease_;
    bool finished_ = false;
};

}  // namespace movrel::tools
