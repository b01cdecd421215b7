// The restore of plans from the upgrade backups: each match verified again (size, digest,
// ownership, quick_check), attached read-only and copied in a transaction of its own.
#include "history_recovery/history_restore.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include <fmt/format.h>

#include "app/workspace_settings.hpp"
#include "desktop_backups/local_backup.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/fs/private_dir.hpp"

namespace tellan::history_recovery {
namespace {

namespace stdfs = std::filesystem;

// Brings lost plans back from backup copies into the live ledger. The plans missing there are
// matched with copies, a snapshot of the ledger is saved, and then each match is checked again,
// attached and copied in its own transaction. The copy is attached under the fixed name
// history_backup, which the SQL below relies on, so only one can be attached at a time. A match
// that fails is recorded as rejected, and the next one is still tried.
constexpr std::string_view kVerifyFailed = "备份校验失败，未使用这份备份。";
constexpr std::string_view kUnreadable = "备份文件不可读。";
constexpr std::string_view kNotHolding = "备份中的任务不属于此账号、会话和工作区，或仍在执行。";
constexpr std::string_view kDamaged = "备份数据库损坏，未使用这份备份。";
constexpr std::string_view kPathUnusable = "备份路径不可用。";

// Both texts are pasted into SQL, so they must be constants of this code; only the plan id is
// bound as a value.
struct CopiedTable {
    std::string_view name;
    std::string_view columns;
};
// In the order of the ledger's foreign keys.
constexpr std::array<CopiedTable, 4> kPlanTables{{
    {"plans", "plan_id,plan_hash,body"},
    {"approvals", "approval_id,plan_id,plan_hash,actor,confirmation_ui_version,approved_at"},
    {"jobs", "job_id,plan_id,approval_id,plan_hash,idempotency_key,state,version,created_at"},
    {"imagery_plan_owners", "plan_id,owner_id,conversation_id,workspace,bound_at"},
}};
// A copy may lack these tables, and copy_rows then leaves them out; a missing table of the first
// list fails the plan.
constexpr std::array<CopiedTable, 2> kOptionalTables{{
    {"plan_visibility", "plan_id,state,updated_at"},
    {"imagery_recoveries", "plan_id,original_job_id,mode"},
}};
// Events carry no plan id and are chosen through the plan's jobs, so they can only follow the jobs
// table.
constexpr std::string_view kCopyEvents =
    "INSERT INTO main.job_events(job_id,seq,body) SELECT job_id,seq,body FROM history_backup.job_events "
    "WHERE job_id IN (SELECT job_id FROM history_backup.jobs WHERE plan_id=?1)";

std::string lower(std::string text) {
    // Taking unsigned char matters: std::tolower is undefined for the negative values a plain char
    // may have.
    std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// For statements with a single ?1. The statement lives only for this call, so none is left open on
// the backup when it is detached.
Result<void> run_bound(sqlite::Database& db, std::string_view sql, std::string_view value) {
    auto st = db.prepare(sql);
    if (!st) return std::unexpected(history_storage_error(st.error()));
    st->bind(1, value);
    if (auto r = st->run(); !r) return std::unexpected(history_storage_error(r.error()));
    return {};
}

Result<void> copy_table(sqlite::Database& ledger, const CopiedTable& table, std::string_view plan_id) {
    // For the plans table this becomes INSERT INTO main.plans(plan_id,plan_hash,body) SELECT
    // plan_id,plan_hash,body FROM history_backup.plans WHERE plan_id=?1. A row that already exists
    // makes it fail rather than be replaced.
    return run_bound(ledger,
                     fmt::format("INSERT INTO main.{0}({1}) SELECT {1} FROM history_backup.{0} WHERE plan_id=?1",
                                 table.name, table.columns),
                     plan_id);
}

Result<void> copy_rows(sqlite::Database& ledger, std::string_view plan_id) {
    for (const auto& table : kPlanTables)
        if (auto r = copy_table(ledger, table, plan_id); !r) return r;
    if (auto r = run_bound(ledger, kCopyEvents, plan_id); !r) return r;
    for (const auto& table : kOptionalTables) {
        // Asks the attached copy's own schema, not the ledger's, whether the table is there.
        auto present = ledger.prepare("SELECT count(*) FROM history_backup.sqlite_master WHERE type='table' AND name=?1");
        if (!present) return std::unexpected(history_storage_error(present.error()));
        present->bind(1, table.name);
        auto row = present->step();
        if (!row || !*row) return std::unexpected(history_error(kStorageFailed));
        if (present->column_int64(0) != 1) continue;
        if (auto r = copy_table(ledger, table, plan_id); !r) return r;
    }
    return {};
}

// Checks a match again on the file itself; the rejection message when it does not pass.
std::optional<std::string_view> verify_copy(const PlanBackupMatch& match, std::string_view owner,
                                            std::string_view conversation_id, const stdfs::path& workspace) {
    std::error_code ec;
    // The size is compared first because it costs no read of the file, while the digest has to go
    // through all of it.
    const auto size = stdfs::file_size(match.backup.file, ec);
    if (ec || size != match.backup.bytes) return kVerifyFailed;
    auto digest = desktop_backups::file_sha256_hex(match.backup.file);
    if (!digest) return kUnreadable;
    // The scan accepts a digest in capital letters; so does the check.
    if (*digest != lower(match.backup.sha256)) return kVerifyFailed;
    auto copy = open_backup_readonly(match.backup.file);
    if (!copy) return kStorageFailed;
    if (!backup_holds_plan(*copy, owner, conversation_id, workspace, match.planId)) return kNotHolding;
    auto check = copy->cached("PRAGMA quick_check");
    if (!check) return kStorageFailed;
    auto row = check->step();
    if (!row || !*row) return kStorageFailed;
    // SQLite answers a sound database with the single row "ok" and a damaged one with
    // descriptions, so the first row is enough.
    if (check->column_text(0) != "ok") return kDamaged;
    return std::nullopt;
}

Result<void> restore_one(sqlite::Database& ledger, const PlanBackupMatch& match, std::string_view owner,
                         std::string_view conversation_id, const stdfs::path& workspace) {
    if (auto refused = verify_copy(match, owner, conversation_id, workspace)) return std::unexpected(history_error(*refused));
    const auto uri = readonly_file_uri(match.backup.file);
    if (!uri) return std::unexpected(history_error(kPathUnusable));
    if (auto attached = run_bound(ledger, "ATTACH DATABASE ?1 AS history_backup", *uri); !attached) return attached;
    auto copied = copy_plan_from_backup(ledger, match.planId);
    // Runs after a failed copy too, or the name history_backup would stay taken and the next match
    // could not attach. SQLite refuses to detach inside a transaction, so the copy must have ended
    // its own by now.
    auto detached = ledger.exec("DETACH DATABASE history_backup");
    // The copy's error goes ahead of one from the detach, as it tells why the plan was not
    // restored.
    if (!copied) return copied;
    if (!detached) return std::unexpected(history_storage_error(detached.error()));
    return {};
}

}  // namespace

std::optional<std::string> readonly_file_uri(const stdfs::path& path) {
    if (!path.is_absolute()) return std::nullopt;
    std::string uri = "file://";
    for (unsigned char c : path.native()) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_' || c == '~' || c == '/';
        if (plain) uri += static_cast<char>(c);
        else uri += fmt::format("%{:02X}", c);
    }
    return uri + "?mode=ro";
}

// Expects the copy to be attached as history_backup and no transaction to be open on the ledger.
Result<void> copy_plan_from_backup(sqlite::Database& ledger, std::string_view plan_id) {
    if (auto begun = ledger.exec("BEGIN DEFERRED"); !begun) return std::unexpected(history_storage_error(begun.error()));
    auto copied = copy_rows(ledger, plan_id);
    // A failed commit is turned into a failed copy, so it takes the same way through the rollback.
    // The transaction is tested first, since SQLite may already have ended it after an error.
    if (copied) {
        if (auto committed = ledger.exec("COMMIT"); !committed) copied = std::unexpected(history_storage_error(committed.error()));
    }
    // The ledger keeps nothing of a plan whose copy failed.
    if (!copied && ledger.in_transaction()) (void)ledger.exec("ROLLBACK");
    return copied;
}

Result<RestoreAnswer> restore_history_plans(const stdfs::path& data_dir, const stdfs::path& ledger_path,
                                            std::string_view owner, std::string_view conversation_id,
                                            const stdfs::path& workspace, const std::vector<std::string>& plan_ids) {
    sqlite::OpenOptions options;
    // A wrong path must fail here and not leave a new, empty ledger behind.
    options.create = false;
    options.busy_timeout_ms = 5000;
    auto ledger = sqlite::Database::open(ledger_path, options);
    if (!ledger) return std::unexpected(history_storage_error(ledger.error()));
    // SQLite leaves foreign keys off for a new connection unless told otherwise; with them on,
    // rows that lack their parent are refused.
    if (auto keys = ledger->exec("PRAGMA foreign_keys=ON"); !keys) return std::unexpected(history_storage_error(keys.error()));
    // Only ids absent from the ledger go on, so a plan that is still there is never replaced by
    // its backup.
    auto missing = missing_plan_ids(*ledger, plan_ids);
    if (!missing) return std::unexpected(missing.error());
    const auto matches = find_plan_backups(data_dir, owner, conversation_id, workspace, *missing);
    RestoreAnswer answer;
    // Nothing will be written, so no snapshot is made, and `rejected` stays unset.
    if (matches.empty()) {
        answer.notFound = std::move(*missing);
        return answer;
    }

    const auto folder = data_dir / "history-recovery-backups";
    if (!fs::create_private_directories(folder))
        return std::unexpected(history_error("无法保存恢复前快照，未修改任务记录。"));
    const auto snapshot = folder / ("before-" + random_uuid_v4() + ".sqlite");
    // Must come before the first copy, and outside a transaction, where VACUUM cannot run. The
    // random name keeps it from meeting an existing file, which VACUUM INTO would refuse.
    if (auto saved = run_bound(*ledger, "VACUUM INTO ?1", app::path_text(snapshot)); !saved) return std::unexpected(saved.error());
    answer.snapshotPath = app::path_text(snapshot);
    // Set even if it stays empty, so an answer with copies tried differs from one without any
    // match.
    answer.rejected.emplace();

    for (const auto& match : matches) {
        if (auto restored = restore_one(*ledger, match, owner, conversation_id, workspace); restored)
            answer.restored.push_back(match.planId);
        else
            answer.rejected->push_back({match.planId, restored.error().code, restored.error().message});
    }
    // Keeps whatever was not restored. If a is restored, b rejected and c unmatched, this gives b
    // and c, so b stands in both lists.
    for (auto& id : *missing)
        if (std::ranges::find(answer.restored, id) == answer.restored.end()) answer.notFound.push_back(std::move(id));
    return answer;
}

}  // namespace tellan::history_recovery
