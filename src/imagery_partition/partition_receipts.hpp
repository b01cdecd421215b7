// Receipts of imagery partitions (table `imagery_partition_receipts`): the partition of one
// operation, written once and read back by every later call with the same content.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tellan/base/command_error.hpp"
#include "tellan/base/sqlite/database.hpp"
#include "tellan/task_engine/partition.hpp"

namespace tellan::imagery_partition {

inline constexpr std::string_view kReceiptUnavailable = "分片回执暂不可读，请恢复原任务记录后继续，避免重复创建计划";

// Who asked for which request: a receipt answers only the identity it was written for.
struct ReceiptIdentity {
    std::string operationId;
    std::string ownerId;
    std::string conversationId;
    std::string workspace;  // canonical text of the workspace folder
    std::string requestHash;
};

CommandError receipt_unavailable();

Result<void> partition_receipts_ensure(sqlite::Database& db);

// None when no receipt has the operation id; PARTITION_OPERATION_CHANGED when the stored
// one names another owner, conversation, workspace or request.
Result<std::optional<task_engine::Partition>> partition_receipt_read(sqlite::Database& db,
                                                                     const ReceiptIdentity& identity);

// The receipt stored after the write: an older receipt of the same operation id wins.
Result<task_engine::Partition> partition_receipt_write(sqlite::Database& db, const ReceiptIdentity& identity,
                                                       const task_engine::Partition& partition);

}  // namespace tellan::imagery_partition
