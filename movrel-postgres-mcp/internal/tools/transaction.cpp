// Transactions of the database tools.
#include "tools/transaction.hpp"

#include <libpq-fe.h>

#include <string_view>

namespace movrel::tools {

TransactionOutcome RunInTransaction(const std::shared_ptr<database::Pool>& pool, bool read_only,
                                    const std::string& statement, std::size_t max_rows) {
    TransactionOutcome out;
    // libpq sends the text only up to a NUL byte: the server would run less
    // than was checked, and without the row limit appended after it.
    if (statement.find('\0') != std::string::npos) {
        out.begin = {};
        out.end = {};
        out.result = tellan::fail("DATABASE", kNulRefused);
        return out;
    }
    auto lease = pool->Acquire();
    if (!lease) {
        out.begin = std::unexpected(lease.error());
        return out;
    }
    std::vector<database::Step> steps = {{read_only ? "BEGIN TRANSACTION READ ONLY" : "BEGIN", std::nullopt}};
    // The read-only rules read backslashes in plain literals as ordinary
    // characters; the server must read them the same way.
    const char* scs = PQparameterStatus((*lease)->raw(), "standard_conforming_strings");
    if (read_only && (scs == nullptr || std::string_view(scs) != "on")) {
        steps.push_back({"SET LOCAL standard_conforming_strings = on", std::nullopt});
    }
    const std::size_t at = steps.size();
    steps.push_back({statement, max_rows});
    steps.push_back({read_only ? "ROLLBACK" : "COMMIT", std::nullopt});
    const auto& reset = lease->config().reset_statements;
    for (const auto& sql : reset) steps.push_back({sql, std::nullopt});
    auto results = (*lease)->Pipeline(steps);
    for (std::size_t i = 0; i < at; ++i) {
        if (!results[i]) {
            out.begin = std::unexpected(results[i].error());
            break;
        }
    }
    out.result = std::move(results[at]);
    if (!results[at + 1]) out.end = std::unexpected(results[at + 1].error());
    else out.end = {};
    bool reset_done = true;
    for (std::size_t i = at + 2; i < results.size(); ++i) reset_done = reset_done && results[i].has_value();
    if (reset_done) (*lease)->MarkSessionReset();
    // A failed statement leaves the transaction aborted: end it before the
    // connection goes back (the return to the pool then resets the session).
    if ((*lease)->Healthy() && (*lease)->InTransaction()) (void)(*lease)->Exec("ROLLBACK");
    return out;
}

}  // namespace movrel::tools
