// imagery_history_restore: plans the ledger lacks copied back from verified ledger copies of
// the upgrade backups, one transaction per plan, after a snapshot of the ledger.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "history_recovery/history_backups.hpp"
#include "imagery_task_cleanup/imagery_tasks.hpp"

namespace tellan::history_recovery {

using imagery_task_cleanup::ClaimRejection;

struct RestoreAnswer {
    std::vector<std::string> restored;
    std::optional<std::vector<ClaimRejection>> rejected;
    std::vector<std::string> notFound;
    std::optional<std::string> snapshotPath;
};
constexpr auto json_record(json::tag<RestoreAnswer>) {
    using namespace json::decl;
    using A = RestoreAnswer;
    return record<A>("RestoreAnswer", rejecting, field("restored", &A::restored),
                     field("rejected", &A::rejected).skip_if_none(), field("notFound", &A::notFound),
                     field("snapshotPath", &A::snapshotPath));
}

// "file://" and the absolute path percent-encoded, with the query "mode=ro"; none for a
// path that is not absolute.
std::optional<std::string> readonly_file_uri(const std::filesystem::path& path);

// The restore on the blocking pool: the ledger at `ledger_path`, the backups of `data_dir`.
Result<RestoreAnswer> restore_history_plans(const std::filesystem::path& data_dir,
                                            const std::filesystem::path& ledger_path, std::string_view owner,
                                            std::string_view conversation_id, const std::filesystem::path& workspace,
                                            const std::vector<std::string>& plan_ids);

// One plan's rows from the copy attached as `history_backup`, in one transaction.
Result<void> copy_plan_from_backup(sqlite::Database& ledger, std::string_view plan_id);

}  // namespace tellan::history_recovery
