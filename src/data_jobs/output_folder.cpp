// Output-folder rules of data downloads.
#include "data_jobs/output_folder.hpp"

#include "data_jobs/data_task_store.hpp"

namespace tellan::data_jobs {

namespace fs = std::filesystem;

// Both roots are made canonical before they are compared, so a symlink or another spelling of the
// same folder still matches. A root that no longer exists cannot be resolved and ends in
// DATA_STORAGE_ERROR.
Result<void> data_task_output_dir(sqlite::Database& db, const records::DataDownloadTask& task,
                                  const fs::path& workspace) {
    auto stored = data_task_workspace_root(db, task.id);
    if (!stored) return fail("DATA_STORAGE_ERROR", stored.error().message);
    std::error_code ec;
    const fs::path stored_root = fs::canonical(*stored, ec);
    if (ec) return fail("DATA_STORAGE_ERROR", ec.message());
    const fs::path current_root = fs::canonical(workspace, ec);
    if (ec) return fail("DATA_STORAGE_ERROR", ec.message());
    if (stored_root != current_root) return fail("WORKSPACE_DENIED", "任务属于另一个工作区");
    const fs::path output = task.outputDir;
    // A missing folder passes, since canonical below would fail on a task that has no output yet.
    if (!fs::exists(fs::status(output, ec)) || ec) return {};
    const fs::path resolved = fs::canonical(output, ec);
    if (ec) return fail("DATA_STORAGE_ERROR", ec.message());
    // With workspace /w, /w/a passes, while /w/a/b and a link leading out of /w are refused.
    if (resolved.parent_path() != current_root) return fail("WORKSPACE_DENIED", "成果文件夹已移出当前工作区");
    return {};
}

Result<CheckedTask> open_checked_task(const DataRequester& requester, std::string_view task_id) {
    auto db = data_ledger_open(requester.ledger_path);
    if (!db) return std::unexpected(db.error());
    auto task = data_task_get(*db, requester.account_id, requester.conversation_id, task_id);
    if (!task) return std::unexpected(task.error());
    if (auto checked = data_task_output_dir(*db, *task, requester.workspace.directory); !checked)
        return std::unexpected(checked.error());
    // The connection is moved out last, because the lookup and the folder check both use it.
    return CheckedTask{std::move(*db), std::move(*task)};
}

}  // namespace tellan::data_jobs
