// One statement in its own transaction on a pooled connection: BEGIN (READ ONLY
// where writes are not allowed), the statement, COMMIT, and the pool's
// read-only reassertion, sent as one pipeline. Anything left open is rolled back.
#pragma once

#include <memory>
#include <string>

#include "database/pool.hpp"

namespace movrel::tools {

struct TransactionOutcome {
    tellan::Result<void> begin;
    tellan::Result<database::QueryResult> result;
    tellan::Result<void> commit;
};

TransactionOutcome RunInTransaction(const std::shared_ptr<database::Pool>& pool, bool read_only,
                                    const std::string& statement);

}  // namespace movrel::tools
