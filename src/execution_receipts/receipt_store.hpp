// The execution receipts of agent runs in execution-receipts.sqlite: runs, their model
// requests, the tool requests that create work and the objects those produced; the run's
// writers of the agent runtime host, and the single-row readers the store's operations use.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tellan/base/command_error.hpp"
#include "tellan/base/json/value.hpp"
#include "tellan/base/sqlite/database.hpp"
#include "tellan/base/sqlite/kept_database.hpp"

namespace tellan::execution_receipts {

inline constexpr std::string_view kReceiptStorage = "无法保存模型执行凭据";
inline constexpr std::size_t kMaxLinkDepth = 8;
inline constexpr std::size_t kMaxLinks = 100;

// RECEIPT_STORAGE "无法保存模型执行凭据"; the database's own error is dropped.
CommandError receipt_storage_error();

// A kept connection to the store; the schema runs when one is opened.
Result<sqlite::KeptDatabase> receipts_store_open(const std::filesystem::path& path);

// The run's writers, in their order within a run.
Result<void> receipt_run_begin(const std::filesystem::path& path, const std::string& owner, const std::string& run,
                               const std::string& conversation, const std::string& workspace);
// The same on an open connection, inside the caller's transaction.
Result<void> receipt_run_begin(sqlite::Database& db, const std::string& owner, const std::string& run,
                               const std::string& conversation, const std::string& workspace);
Result<void> receipt_request_begin(const std::filesystem::path& path, const std::string& owner,
                                   const std::string& run, const std::string& generation);
// Records a tool request line of the runtime when its tool creates work.
Result<void> record_receipt_tool_requests(const std::filesystem::path& path, const std::string& owner,
                                          const std::string& run, const json::Value& event);
// The links and the replied mark of a tool request, from the web view's answer.
Result<void> receipt_tool_reply_record(const std::filesystem::path& path, const std::string& owner,
                                       const std::string& run, const json::Value& command);
// The result of one model request.
Result<void> receipt_request_record(const std::filesystem::path& path, const std::string& owner,
                                    const std::string& run, const json::Value& generation);
Result<void> receipt_run_finish(const std::filesystem::path& path, const std::string& owner, const std::string& run,
                                const std::string& status);

// The purpose of a requested tool ("imagery", "imagery-job", "data"), none when untracked.
std::optional<std::string> receipt_tool_purpose(const json::Value& event);
// Appends the identifiers a tool result produced for `purpose`.
void receipt_collect_links(const json::Value& value, std::string_view purpose, std::vector<std::string>& references,
                           std::size_t depth = 0);
// The 17-member body stored for a generation result.
json::Value receipt_request_body(const json::Value& generation);

// Single-row readers: the row, none when the statement gives no row, or the database error.
sqlite::Expected<std::optional<std::pair<std::string, std::string>>> receipt_run_context_row(
    sqlite::Database& db, const std::string& owner, const std::string& run);
sqlite::Expected<std::optional<std::string>> receipt_request_run_row(sqlite::Database& db, const std::string& owner,
                                                                     const std::string& generation);
sqlite::Expected<std::optional<std::pair<std::string, std::string>>> receipt_generation_run_row(
    sqlite::Database& db, const std::string& owner, const std::string& generation);
sqlite::Expected<std::optional<std::pair<std::string, std::int64_t>>> receipt_tool_row(sqlite::Database& db,
                                                                                      const std::string& owner,
                                                                                      const std::string& run,
                                                                                      const std::string& request);
// {runId, conversationId, workspace, status, createdAt, finishedAt} in that order.
struct RunSnapshotRow {
    std::string runId;
    std::string conversationId;
    std::string workspace;
    std::string status;
    std::string createdAt;
    std::optional<std::string> finishedAt;
};
sqlite::Expected<std::optional<RunSnapshotRow>> receipt_run_snapshot_row(sqlite::Database& db, const std::string& owner,
                                                                        const std::string& run);

}  // namespace tellan::execution_receipts
