// One statement in its own transaction on a pooled connection: BEGIN (READ ONLY
// where writes are not allowed), the statement, the end of the transaction and
// the pool's session reset, sent as one pipeline. A read-only transaction ends
// with ROLLBACK, so nothing it did outlives the call; anything left open is
// rolled back.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "database/pool.hpp"

namespace movrel::tools {

inline constexpr const char* kNulRefused =
    "the statement holds a NUL byte, which PostgreSQL does not accept in SQL text";

struct TransactionOutcome {
    tellan::Result<void> begin;
    tellan::Result<database::QueryResult> result;
    // The COMMIT, or the ROLLBACK that ends a read-only transaction.
    tellan::Result<void> end;
};

// A statement holding a NUL byte is refused without being sent.
// At most max_rows rows of the statement are kept; the statement's further
// rows are read and dropped (QueryResult::more_rows).
TransactionOutcome RunInTransaction(const std::shared_ptr<database::Pool>& pool, bool read_only,
                                    const std::string& statement, std::size_t max_rows);

}  // namespace movrel::tools
