// The scan of the upgrade backups for ledger copies, the ownership test of a plan in a copy,
// and imagery_history_inspect.
#include "history_recovery/history_backups.hpp"

#include <algorithm>
#include <system_error>

#include "app/account.hpp"
#include "app/app_state.hpp"
#include "app/managed_state.hpp"
#include "app/workspace_settings.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/base/fs/path_checks.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/workspace.hpp"
#include "tellan/task_engine/plan.hpp"

namespace tellan::history_recovery {
namespace {

namespace stdfs = std::filesystem;

// Finds imagery plans that the ledger has lost but an upgrade backup still holds. The scan walks
// the backup folders, reads each manifest and yields the ledger copies it names; each copy is then
// opened read-only and asked for the wanted plans. A plan counts only if account, conversation and
// workspace agree, and paths are compared in canonical form for that. Unusable backups are skipped
// silently, whereas a failure of the live ledger is returned as an error. The inspection reports
// what this search finds, and the restore runs the same search before it copies.
constexpr std::string_view kLedgerRecordPath = "agent-tasks.sqlite";
// The inner join yields no row for a plan without an owner record, so such a plan is treated as
// not held.
constexpr std::string_view kPlanWithOwner =
    "SELECT p.plan_hash,p.body,o.owner_id,o.conversation_id,o.workspace FROM plans p JOIN imagery_plan_owners o "
    "ON p.plan_id=o.plan_id WHERE p.plan_id=?1";
// Names the finished states rather than the running ones, so a job in a state not listed here
// counts as unfinished and blocks its plan.
constexpr std::string_view kActiveJobs =
    "SELECT count(*) FROM jobs WHERE plan_id=?1 AND state NOT IN ('completed','failed','cancelled')";
constexpr std::string_view kPlanCount = "SELECT count(*) FROM plans WHERE plan_id=?1";

// Needs the path to exist: a missing file or an unplugged disk gives nullopt. Two results can be
// compared with ==, since links and ".." are gone from both.
std::optional<stdfs::path> resolved(const stdfs::path& path) {
    std::error_code ec;
    auto out = stdfs::canonical(path, ec);
    if (ec) return std::nullopt;
    return out;
}

bool hex_digest(std::string_view text) {
    return text.size() == 64 && std::ranges::all_of(text, [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

// The pointer leads into `record` and is valid only while that value lives unchanged. An absent
// key and a value that is not text both give null.
const std::string* text_member(const json::Value& record, std::string_view key) {
    const json::Value* v = record.find(key);
    return v && v->is_string() ? &v->as_string() : nullptr;
}

// The parser may hold a whole number as signed or unsigned, so both are accepted; -1, a fraction
// or text gives nullopt, and the record is then skipped.
std::optional<std::uint64_t> size_member(const json::Value& record) {
    const json::Value* v = record.find("bytes");
    if (!v) return std::nullopt;
    if (v->kind() == json::Kind::unsigned_integer) return v->as_u64();
    if (v->kind() == json::Kind::signed_integer && v->as_i64() >= 0) return static_cast<std::uint64_t>(v->as_i64());
    return std::nullopt;
}

bool schema_one(const json::Value& manifest) {
    const json::Value* v = manifest.find("schemaVersion");
    if (!v) return false;
    if (v->kind() == json::Kind::unsigned_integer) return v->as_u64() == 1;
    return v->kind() == json::Kind::signed_integer && v->as_i64() == 1;
}

// The ledger copies one backup folder's manifest names, in record order.
void folder_candidates(const stdfs::path& root, const stdfs::path& folder, std::vector<BackupCandidate>& out) {
    const auto manifest_path = resolved(folder / "manifest.json");
    // Resolved before the check, so a manifest that is a link leading out of the backup root is
    // not read.
    if (!manifest_path || !fs::canonical_within(*manifest_path, root)) return;
    std::error_code ec;
    const auto size = stdfs::file_size(*manifest_path, ec);
    // Asked of the file system before reading, so an oversized manifest never reaches memory.
    // Exactly 16,777,216 bytes still pass.
    if (ec || size > kMaxManifestBytes) return;
    auto text = fs::read_file(*manifest_path);
    if (!text) return;
    auto manifest = json::parse(*text);
    if (!manifest || !manifest->is_object() || !schema_one(*manifest)) return;
    const json::Value* records = manifest->find("records");
    if (!records || !records->is_array()) return;
    for (const json::Value& record : records->as_array()) {
        if (!record.is_object()) continue;
        const std::string* path = text_member(record, "path");
        const std::string* kind = text_member(record, "kind");
        const std::string* file = text_member(record, "file");
        const std::string* digest = text_member(record, "sha256");
        const auto bytes = size_member(record);
        // One bad record is passed over without giving up the folder; the records after it are
        // still looked at.
        if (!path || *path != kLedgerRecordPath || !kind || *kind != "sqlite" || !file || !digest || !bytes) continue;
        const auto copy = resolved(folder / *file);
        const auto own_folder = resolved(folder);
        // `file` may lead neither through ".." nor by an absolute path or a link out of its backup.
        if (!copy || !own_folder || !fs::canonical_within(*copy, root) || !fs::canonical_within(*copy, *own_folder))
            continue;
        if (!hex_digest(*digest)) continue;
        // Size and digest are only carried along here; verify_copy compares them with the file
        // before a restore, while an inspection does not.
        out.push_back(BackupCandidate{*copy, *digest, *bytes});
    }
}

// A single count through the connection's statement cache.
sqlite::Expected<std::int64_t> count(sqlite::Database& db, std::string_view sql, std::string_view id) {
    auto st = db.cached(sql);
    if (!st) return std::unexpected(st.error());
    st->bind(1, id);
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    // count(*) without grouping gives one row even for zero matches, so a missing row is treated
    // as a failure and not as 0.
    if (!*row) return std::unexpected(sqlite::Error{0, "no row"});
    return st->column_int64(0);
}

}  // namespace

CommandError history_error(std::string_view message) { return CommandError(std::string(kHistoryCode), std::string(message)); }

CommandError history_storage_error(const sqlite::Error&) { return history_error(kStorageFailed); }

Result<HistoryContext> history_context(const app::ManagedState& state, std::string_view conversation_id) {
    auto owner = app::signed_in_user_id(state);
    if (!owner) return std::unexpected(owner.error());
    const auto& app_state = state.get<app::AppState>();
    auto settings = app::workspace_settings_path(app_state, state, conversation_id);
    if (!settings) return std::unexpected(settings.error());
    return HistoryContext{*owner, *settings, app_state.data_dir};
}

Result<sqlite::Database> open_backup_readonly(const stdfs::path& path) {
    sqlite::OpenOptions options;
    options.create = false;
    options.read_only = true;
    // Keeps the path a plain file name, so that SQLite does not read a "?" or "%" in it as part of
    // a URI.
    options.uri = false;
    options.busy_timeout_ms = 5000;
    auto db = sqlite::Database::open(path, options);
    if (!db) return std::unexpected(history_storage_error(db.error()));
    return std::move(*db);
}

std::string display_path(const stdfs::path& path) {
    std::string text = app::path_text(path);
    // Removed before the slashes are turned, because the prefix is spelled with backslashes:
    // "\\?\C:\data\x" becomes "C:/data/x".
    constexpr std::string_view kExtended = "\\\\?\\";
    while (text.starts_with(kExtended)) text.erase(0, kExtended.size());
    std::ranges::replace(text, '\\', '/');
    return text;
}

// Runs from the stored row to the disk and then to the jobs, and leaves at the first mismatch.
// `workspace` must already be canonical, as it is compared directly with resolved paths.
bool backup_holds_plan(sqlite::Database& copy, std::string_view owner, std::string_view conversation_id,
                       const stdfs::path& workspace, std::string_view plan_id) {
    auto st = copy.cached(kPlanWithOwner);
    if (!st) return false;
    st->bind(1, plan_id);
    auto row = st->step();
    if (!row || !*row) return false;
    const std::string plan_hash = st->column_text(0);
    const std::string body = st->column_text(1);
    if (st->column_text(2) != owner || st->column_text(3) != conversation_id) return false;
    const auto bound = resolved(stdfs::path(st->column_text(4)));
    if (!bound || *bound != workspace) return false;
    auto plan = json::from_text<task_engine::Plan>(body);
    // The hash written inside the plan's body must equal the one in its column; a body that does
    // not parse is refused as well.
    if (!plan || plan->planHash != plan_hash) return false;
    const stdfs::path output(plan->spec.outputDirectory);
    if (!output.has_parent_path()) return false;
    // Only the parent has to exist, not the output folder itself. With workspace /w, an output of
    // /w/a passes and one of /w/a/b is refused.
    const auto parent = resolved(output.parent_path());
    if (!parent || *parent != workspace) return false;
    auto active = count(copy, kActiveJobs, plan_id);
    return active && *active == 0;
}

std::vector<BackupCandidate> backup_candidates(const stdfs::path& data_dir) {
    std::vector<BackupCandidate> out;
    const auto root = resolved(data_dir / "upgrade-backups");
    if (!root) return out;
    std::error_code ec;
    stdfs::directory_iterator it(*root, ec);
    if (ec) return out;
    std::vector<stdfs::path> folders;
    for (; it != stdfs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        // An error code of its own, so that one unreadable entry is skipped while `ec` stays
        // reserved for the iterator.
        std::error_code entry_ec;
        if (!it->is_directory(entry_ec) || entry_ec) continue;
        if (it->path().filename().string().starts_with(".")) continue;
        folders.push_back(it->path());
    }
    // The order rests on folder names alone: sorted and then reversed, the greatest name comes
    // first. find_plan_backups takes the first copy that fits, so this order decides which backup
    // wins.
    std::ranges::sort(folders);
    std::ranges::reverse(folders);
    for (const auto& folder : folders) folder_candidates(*root, folder, out);
    return out;
}

std::vector<PlanBackupMatch> find_plan_backups(const stdfs::path& data_dir, std::string_view owner,
                                               std::string_view conversation_id, const stdfs::path& workspace,
                                               const std::vector<std::string>& plan_ids) {
    std::vector<PlanBackupMatch> matches;
    for (const auto& candidate : backup_candidates(data_dir)) {
        // Stops opening copies once each id has its match; an empty request ends here at once.
        // With ids a, a there can be one match at most, so the count never reaches 2 and the rest
        // of the copies are opened too.
        if (matches.size() == plan_ids.size()) break;
        auto copy = open_backup_readonly(candidate.file);
        if (!copy) continue;
        for (const auto& id : plan_ids) {
            // A repeated id is matched once.
            if (std::ranges::any_of(matches, [&](const auto& m) { return m.planId == id; })) continue;
            if (backup_holds_plan(*copy, owner, conversation_id, workspace, id)) matches.push_back({id, candidate});
        }
    }
    return matches;
}

Result<std::vector<std::string>> missing_plan_ids(sqlite::Database& ledger, const std::vector<std::string>& plan_ids) {
    std::vector<std::string> missing;
    for (const auto& id : plan_ids) {
        auto n = count(ledger, kPlanCount, id);
        // A failed count ends the call, since an id that could not be looked up must not pass for
        // a missing one.
        if (!n) return std::unexpected(history_storage_error(n.error()));
        if (*n == 0) missing.push_back(id);
    }
    return missing;
}

Result<InspectAnswer> inspect_history(const stdfs::path& ledger_path, const stdfs::path& named_ledger_path,
                                      const HistoryContext& context,
                                      std::string_view conversation_id, const std::vector<std::string>& plan_ids) {
    InspectAnswer answer;
    std::optional<stdfs::path> workspace;
    // Unreadable settings or a vanished folder are findings and not errors. With the disk
    // unplugged, the answer still names the directory but says it is not available.
    if (auto text = fs::read_file(context.settings_path)) {
        if (auto settings = json::from_text<WorkspaceSettings>(*text)) {
            answer.workspaceDirectory = settings->directory;
            std::error_code ec;
            if (auto folder = resolved(stdfs::path(settings->directory)); folder && stdfs::is_directory(*folder, ec))
                workspace = folder;
        }
    }
    std::error_code ec;
    // Looks only at whether the settings file exists, so a conversation whose settings do not
    // parse is bound, yet has no directory.
    answer.workspaceBound = stdfs::exists(context.settings_path, ec) && !stdfs::is_directory(context.settings_path, ec);
    answer.workspaceAvailable = workspace.has_value();

    auto ledger = open_backup_readonly(ledger_path);
    if (!ledger) return std::unexpected(ledger.error());
    auto missing = missing_plan_ids(*ledger, plan_ids);
    if (!missing) return std::unexpected(missing.error());
    // Ownership cannot be tested without a workspace, so the list then stays empty even if plans
    // are missing.
    if (workspace)
        for (auto& match : find_plan_backups(context.data_dir, context.owner, conversation_id, *workspace, *missing))
            answer.recoverablePlanIds.push_back(std::move(match.planId));

    const stdfs::path actual = resolved(named_ledger_path).value_or(named_ledger_path);
    answer.databasePath = app::path_text(named_ledger_path);
    answer.actualDatabasePath = app::path_text(actual);
    // Compared as display text, so that an extended prefix or the kind of slash alone does not
    // count as a redirection.
    answer.dataDirectoryRedirected = display_path(actual) != display_path(named_ledger_path);
    return answer;
}

}  // namespace tellan::history_recovery
