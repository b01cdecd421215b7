// Reading and writing partition receipts.
#include "imagery_partition/partition_receipts.hpp"

#include "tellan/base/json/record.hpp"

namespace tellan::imagery_partition {

namespace {

// The primary key on operation_id is what makes a second insert for one operation a conflict,
// which INSERT OR IGNORE then drops.
constexpr std::string_view kReceiptTable =
    "CREATE TABLE IF NOT EXISTS imagery_partition_receipts(operation_id TEXT PRIMARY KEY,owner_id TEXT NOT NULL,"
    "conversation_id TEXT NOT NULL,workspace TEXT NOT NULL,request_hash TEXT NOT NULL,body TEXT NOT NULL)";
// partition_receipt_read fetches these columns by position, 0 to 4, so their order is part of its
// contract.
constexpr std::string_view kSelectReceipt =
    "SELECT owner_id,conversation_id,workspace,request_hash,body FROM imagery_partition_receipts WHERE operation_id=?1";
// Without a column list the six values follow the order of the CREATE TABLE statement.
constexpr std::string_view kInsertReceipt = "INSERT OR IGNORE INTO imagery_partition_receipts VALUES(?1,?2,?3,?4,?5,?6)";

}  // namespace

CommandError receipt_unavailable() { return {"PARTITION_RECEIPT_UNAVAILABLE", std::string(kReceiptUnavailable)}; }

// Has to run before a read or a write on a new database, since preparing a statement against a
// missing table fails.
Result<void> partition_receipts_ensure(sqlite::Database& db) {
    if (!db.exec(kReceiptTable)) return std::unexpected(receipt_unavailable());
    return {};
}

Result<std::optional<task_engine::Partition>> partition_receipt_read(sqlite::Database& db,
                                                                     const ReceiptIdentity& identity) {
    auto select = db.prepare(kSelectReceipt);
    if (!select) return std::unexpected(receipt_unavailable());
    select->bind(1, identity.operationId);
    auto row = select->step();
    if (!row) return std::unexpected(receipt_unavailable());
    if (!*row) return std::nullopt;
    // The identity is compared before the body is parsed, so a receipt of another request is
    // refused even when its body is unreadable.
    if (select->column_text(0) != identity.ownerId || select->column_text(1) != identity.conversationId ||
        select->column_text(2) != identity.workspace || select->column_text(3) != identity.requestHash)
        return fail("PARTITION_OPERATION_CHANGED",
                    "分片操作归属或参数已变化；请保留旧回执并为已确认的新请求创建独立计划");
    auto body = json::from_text<task_engine::Partition>(select->column_text(4));
    // An unreadable body is an error and not "none", because "none" would make the caller
    // partition the request again.
    if (!body) return std::unexpected(receipt_unavailable());
    return std::optional(std::move(*body));
}

Result<task_engine::Partition> partition_receipt_write(sqlite::Database& db, const ReceiptIdentity& identity,
                                                       const task_engine::Partition& partition) {
    auto insert = db.prepare(kInsertReceipt);
    if (!insert) return std::unexpected(receipt_unavailable());
    insert->bind(1, identity.operationId)
        .bind(2, identity.ownerId)
        .bind(3, identity.conversationId)
        .bind(4, identity.workspace)
        .bind(5, identity.requestHash)
        .bind(6, json::to_text(partition));
    // An insert ignored because the operation id exists also succeeds here, so success doesn't
    // prove that this partition was stored.
    if (!insert->run()) return std::unexpected(receipt_unavailable());
    // Reading back yields whichever row won, under the same identity check, so two racing calls
    // continue with one partition.
    auto stored = partition_receipt_read(db, identity);
    if (!stored) return std::unexpected(stored.error());
    if (!*stored) return std::unexpected(receipt_unavailable());
    return std::move(**stored);
}

}  // namespace tellan::imagery_partition
