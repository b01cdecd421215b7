// Creation and migration of the telemetry tables and the triggers that observe job and
// data-download state changes in the transactions that make them.
#include "download_telemetry/telemetry_store.hpp"

#include <algorithm>
#include <array>

#include "tellan/base/json/reader.hpp"

namespace tellan::download_telemetry {
namespace {

// The telemetry's tables, by name, in the order they are created.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kTables = {{
    {"download_telemetry_consent",
     "CREATE TABLE IF NOT EXISTS download_telemetry_consent(owner TEXT PRIMARY KEY,enabled INTEGER NOT NULL,"
     "since TEXT NOT NULL)"},
    {"download_observations",
     "CREATE TABLE IF NOT EXISTS download_observations(seq INTEGER PRIMARY KEY AUTOINCREMENT,owner TEXT NOT NULL,"
     "resource TEXT NOT NULL,state TEXT NOT NULL,stamp TEXT NOT NULL,reason TEXT NOT NULL DEFAULT '')"},
    {"download_attempts",
     "CREATE TABLE IF NOT EXISTS download_attempts(owner TEXT NOT NULL,resource TEXT NOT NULL,attempt TEXT NOT NULL,"
     "state TEXT NOT NULL,started TEXT NOT NULL,PRIMARY KEY(owner,resource))"},
    {"download_outbox", "CREATE TABLE IF NOT EXISTS download_outbox(id TEXT PRIMARY KEY,owner TEXT NOT NULL,body TEXT NOT NULL)"},
    {"download_transport_state",
     "CREATE TABLE IF NOT EXISTS download_transport_state(owner TEXT PRIMARY KEY,last_attempt TEXT,"
     "last_delivery TEXT,last_error TEXT)"},
    {"download_collector_health",
     "CREATE TABLE IF NOT EXISTS download_collector_health(owner TEXT PRIMARY KEY,last_tick TEXT NOT NULL,"
     "last_error TEXT)"},
    {"download_collector_cursors",
     "CREATE TABLE IF NOT EXISTS download_collector_cursors(owner TEXT PRIMARY KEY,event_rowid INTEGER NOT NULL)"},
    {"download_observation_receipts",
     "CREATE TABLE IF NOT EXISTS download_observation_receipts(owner TEXT NOT NULL,resource TEXT NOT NULL,"
     "event_seq INTEGER NOT NULL,PRIMARY KEY(owner,resource,event_seq))"},
}};

// Columns added by ALTER TABLE after the table exists, so new and older ledgers take the same
// path. SQLite demands a non-null default for a NOT NULL column added this way. The defaults leave
// diagnostics off and notice_version at 1, which the outbox reports as "consent_pending".
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kConsentColumns = {{
    {"diagnostic_consent", "INTEGER NOT NULL DEFAULT 0"},
    {"notice_version", "INTEGER NOT NULL DEFAULT 1"},
    {"diagnostic_since", "TEXT"},
    {"notice_ack_version", "INTEGER NOT NULL DEFAULT 0"},
    {"preference_source", "TEXT NOT NULL DEFAULT 'legacy'"},
}};

// Checked for each changed job: at least one owner of its plan must have telemetry enabled,
// otherwise the trigger writes nothing.
constexpr std::string_view kImageryWhen =
    "EXISTS(SELECT 1 FROM imagery_plan_owners o JOIN download_telemetry_consent c ON c.owner=o.owner_id "
    "WHERE o.plan_id=NEW.plan_id AND c.enabled=1)";
// Writes one observation per owner of the plan. NEW.version becomes event_seq, and with the unique
// index on owner, resource and event_seq, OR IGNORE drops a repeat instead of failing the job's
// own write. The reason and the diagnostic stay empty because the outbox reads them from
// job_events later.
constexpr std::string_view kImageryBody =
    "INSERT OR IGNORE INTO download_observations(owner,resource,state,stamp,reason,event_seq,diagnostic_json) "
    "SELECT o.owner_id,'imagery:'||NEW.job_id,NEW.state,strftime('%Y-%m-%dT%H:%M:%fZ','now'),'',NEW.version,NULL "
    "FROM imagery_plan_owners o WHERE o.plan_id=NEW.plan_id;";

// Drops and recreates both triggers inside one savepoint, so they are replaced together. The
// savepoint name must match the one given to swap_in. The update trigger compares with IS NOT, so
// writing the same state again records nothing.
std::string imagery_triggers() {
    return "SAVEPOINT download_trigger_upgrade;"
           "DROP TRIGGER IF EXISTS download_imagery_insert;DROP TRIGGER IF EXISTS download_imagery_update;"
           "CREATE TRIGGER download_imagery_insert AFTER INSERT ON jobs WHEN " + std::string(kImageryWhen) +
           " BEGIN " + std::string(kImageryBody) + " END;"
           "CREATE TRIGGER download_imagery_update AFTER UPDATE OF state ON jobs WHEN OLD.state IS NOT NEW.state AND " +
           std::string(kImageryWhen) + " BEGIN " + std::string(kImageryBody) + " END;"
           "RELEASE download_trigger_upgrade;";
}

// Builds the data trigger with or without the diagnostic column, since a trigger naming a column
// the table lacks would make the task updates fail. event_seq is NULL here, and SQLite treats
// NULLs in a unique index as distinct, so two changes of one task are both kept. NEW.error may be
// NULL while reason may not, hence the COALESCE.
std::string data_trigger(bool diagnostic) {
    return std::string("CREATE TRIGGER download_data_update AFTER UPDATE OF status ON data_download_tasks "
                       "WHEN OLD.status IS NOT NEW.status AND EXISTS(SELECT 1 FROM download_telemetry_consent c "
                       "WHERE c.owner=NEW.owner_id AND c.enabled=1) BEGIN "
                       "INSERT INTO download_observations(owner,resource,state,stamp,reason,event_seq") +
           (diagnostic ? ",diagnostic_json" : "") +
           ") VALUES(NEW.owner_id,'data:'||NEW.id,NEW.status,NEW.updated_at,COALESCE(NEW.error,''),NULL" +
           (diagnostic ? ",NEW.diagnostic_json" : "") + "); END;";
}

std::vector<std::string> column_names(sqlite::Database& db, std::string_view table, bool& ok) {
    std::vector<std::string> names;
    auto info = db.prepare("SELECT name FROM pragma_table_info(?1)");
    ok = info.has_value();
    if (!ok) return names;
    info->bind(1, table);
    while (true) {
        auto row = info->step();
        if (!row) {
            ok = false;
            // The names read so far are an incomplete list; callers must check ok before taking an
            // absent name for a missing column.
            return names;
        }
        if (!*row) break;
        names.push_back(info->column_text(0));
    }
    return names;
}

// Whether a trigger of that name exists and its SQL holds `text` (LIKE, as SQLite matches).
bool trigger_holds(sqlite::Database& db, std::string_view name, std::string_view text) {
    auto query = db.prepare("SELECT 1 FROM sqlite_master WHERE type='trigger' AND name=?1 AND sql LIKE ?2");
    if (!query) return false;
    // The underscore is a LIKE wildcard for one character, so "event_seq" matches a little more
    // loosely than a plain text search would.
    query->bind(1, name).bind(2, "%" + std::string(text) + "%");
    auto row = query->step();
    return row && *row;
}

// Whether the main schema has a table, index or trigger (`type`) of that name; failures count as false.
bool schema_holds(sqlite::Database& db, std::string_view type, std::string_view name) {
    auto query = db.prepare("SELECT 1 FROM sqlite_master WHERE type=?1 AND name=?2");
    if (!query) return false;
    query->bind(1, type).bind(2, name);
    auto row = query->step();
    return row && *row;
}

// Runs a batch that opens and releases the named savepoint itself. When it fails, ROLLBACK TO
// restores the dropped triggers but leaves the savepoint open, so it must be released too before
// the error is returned.
Result<void> swap_in(sqlite::Database& db, const std::string& batch, std::string_view savepoint) {
    if (db.exec(batch)) return {};
    (void)db.exec("ROLLBACK TO " + std::string(savepoint));
    (void)db.exec("RELEASE " + std::string(savepoint));
    return std::unexpected(telemetry_storage_error());
}

// `needle` occurs in `text` with no digit right before or after it.
bool whole_number_in(std::string_view text, std::string_view needle) {
    // Goes on one character after a rejected hit, so a later match still counts: "4014 401" fails
    // at the first place and succeeds at the second, while "1401" alone gives false.
    for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) {
        const bool digit_before = at > 0 && std::isdigit(static_cast<unsigned char>(text[at - 1]));
        const auto end = at + needle.size();
        const bool digit_after = end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]));
        if (!digit_before && !digit_after) return true;
    }
    return false;
}

// ASCII upper case; the texts looked for are ASCII or have no case.
std::string upper(std::string_view text) {
    std::string out(text);
    // The cast to unsigned char is needed because the bytes of UTF-8 text can be negative as char,
    // and std::toupper is undefined for such values.
    for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

// The one error for all database failures of the telemetry, so callers see the same code and
// message whichever statement failed.
CommandError telemetry_storage_error() { return CommandError("TELEMETRY_STORAGE", std::string(kStorageMessage)); }

// A failed query looks like a missing table. The statements in kTables use IF NOT EXISTS, so
// running one for a table that is there after all changes nothing.
bool ledger_table_exists(sqlite::Database& db, std::string_view name) { return schema_holds(db, "table", name); }

namespace {

// Looks for the telemetry's tables, columns and triggers that the ledger lacks: with `apply`
// false only gives whether any is missing, with `apply` true adds each one, in order.
Result<bool> complete_schema(sqlite::Database& db, bool apply) {
    const auto storage = std::unexpected(telemetry_storage_error());
    bool missing = false;
    // Notes a missing piece; true when it is to be added now.
    auto add = [&] {
        missing = true;
        return apply;
    };
    // add() stands before exec in the condition: in the checking pass it returns false and stops
    // the statement from running, in the adding pass it lets it run. The same pattern is used for
    // each piece below.
    for (const auto& [name, sql] : kTables)
        if (!ledger_table_exists(db, name) && add() && !db.exec(sql)) return storage;
    bool ok = false;
    // In the checking pass on a new ledger the table is not there yet, so the list is empty and
    // each column simply counts as missing.
    auto consent = column_names(db, "download_telemetry_consent", ok);
    if (!ok) return storage;
    for (const auto& [name, declaration] : kConsentColumns)
        if (std::ranges::find(consent, name) == consent.end() && add() &&
            !db.exec("ALTER TABLE download_telemetry_consent ADD COLUMN " + std::string(name) + " " + std::string(declaration)))
            return storage;
    // event_seq has to be added before the unique index below, which names it. Both columns may be
    // NULL, so rows from before the change stay valid.
    auto observed = column_names(db, "download_observations", ok);
    if (!ok) return storage;
    for (std::string_view column : {"event_seq", "diagnostic_json"})
        if (std::ranges::find(observed, column) == observed.end() && add() &&
            !db.exec("ALTER TABLE download_observations ADD COLUMN " + std::string(column) + " " +
                     (column == "event_seq" ? "INTEGER" : "TEXT")))
            return storage;
    // The imagery triggers depend on this index: without it OR IGNORE would have no conflict to
    // detect, and repeats would be stored.
    if (!schema_holds(db, "index", "download_observation_identity") && add() &&
        !db.exec("CREATE UNIQUE INDEX IF NOT EXISTS download_observation_identity ON "
                 "download_observations(owner,resource,event_seq)"))
        return storage;
    // Both imagery triggers are checked, so a ledger that lost one of them gets it back.
    if (ledger_table_exists(db, "jobs") && ledger_table_exists(db, "imagery_plan_owners") &&
        !(trigger_holds(db, "download_imagery_update", "event_seq") && trigger_holds(db, "download_imagery_insert", "event_seq")) &&
        add())
        if (auto swapped = swap_in(db, imagery_triggers(), "download_trigger_upgrade"); !swapped) return std::unexpected(swapped.error());
    // The tables watched by the triggers are not created here, so each trigger waits until its
    // table exists; a later open then adds it.
    if (ledger_table_exists(db, "data_download_tasks")) {
        auto columns = column_names(db, "data_download_tasks", ok);
        if (!ok) return storage;
        // Follows the task table as it is now. If the first open finds no diagnostic_json column,
        // the plain trigger is made; once the column is there, the text check fails on that
        // trigger and it is swapped for the fuller one.
        if (std::ranges::find(columns, "diagnostic_json") != columns.end()) {
            if (!trigger_holds(db, "download_data_update", "NEW.diagnostic_json") && add())
                if (auto swapped = swap_in(db,
                                           "SAVEPOINT download_data_trigger_upgrade;DROP TRIGGER IF EXISTS download_data_update;" +
                                               data_trigger(true) + "RELEASE download_data_trigger_upgrade;",
                                           "download_data_trigger_upgrade");
                    !swapped)
                    return std::unexpected(swapped.error());
        } else if (!schema_holds(db, "trigger", "download_data_update") && add() && !db.exec(data_trigger(false))) {
            return storage;
        }
    }
    return missing;
}

}  // namespace

// Brings the ledger's telemetry schema up to date and gives owners without a collector cursor one.
// It can be called on each open, since pieces that already exist are skipped.
Result<void> download_telemetry_open(sqlite::Database& db) {
    // Read first, without the write lock: on all but the first opens nothing is missing.
    auto missing = complete_schema(db, false);
    if (!missing) return std::unexpected(missing.error());
    if (*missing) {
        // Another connection may be adding the same pieces: under the write lock, which waits
        // for theirs, what is still missing is looked for again.
        auto held = sqlite::Transaction::begin_immediate(db);
        if (!held) return std::unexpected(telemetry_storage_error());
        // Repeats the whole check instead of using a list from the first pass, so pieces added by
        // another connection in the meantime are not created twice.
        if (auto added = complete_schema(db, true); !added) return std::unexpected(added.error());
        if (!held->commit()) return std::unexpected(telemetry_storage_error());
    }
    // Runs on each open because job_events or a consent row may have appeared since the last one.
    // A new cursor starts at the highest rowid present, or 0 for an empty table, so it stands
    // behind the events already there; OR IGNORE keeps a cursor that exists.
    if (ledger_table_exists(db, "job_events") &&
        !db.exec("INSERT OR IGNORE INTO download_collector_cursors(owner,event_rowid) SELECT owner,"
                 "(SELECT COALESCE(MAX(rowid),0) FROM job_events) FROM download_telemetry_consent"))
        return std::unexpected(telemetry_storage_error());
    return {};
}

// Sorts free text by the first group that matches, so the order of the lines decides: "HTTP 401"
// is "auth" because that line comes before "provider", "HTTP 500" gives "provider", and "disk
// timeout" gives "network". Moving a line changes the reported reason.
std::string download_failure_category(std::string_view text) {
    const std::string t = upper(text);
    auto any = [&](std::initializer_list<std::string_view> needles) {
        return std::ranges::any_of(needles, [&](std::string_view n) { return t.find(n) != std::string::npos; });
    };
    if (any({"NETWORK", "TIMEOUT", "网络", "超时"})) return "network";
    // The numbers must stand alone, so a size or an id such as 14035 does not pass for a 403.
    if (any({"AUTH", "授权", "认证"}) || whole_number_in(t, "401") || whole_number_in(t, "403")) return "auth";
    if (any({"DISK", "SPACE", "磁盘", "空间不足"})) return "disk";
    if (any({"PERMISSION", "ACCESS_DENIED", "权限", "拒绝访问"})) return "permission";
    if (any({"CHECKSUM", "VERIFY", "MISMATCH", "校验", "不匹配", "TIFF 的像元"})) return "verification";
    if (any({"RASTER_EXPORT_INVALID", "SOURCE_", "HTTP ", "PROVIDER", "提供方"})) return "provider";
    if (any({"PROCESSING", "REPROJECT", "处理", "转换", "投影"})) return "processing";
    if (any({"BACKGROUND_", "COMPANION", "后台启动"})) return "backend";
    return "unknown";
}

// "paused" and "cancelling" count as in progress, so a pause does not end the attempt and resuming
// does not start a new one. The comparison is exact and case-sensitive.
bool download_state_in_progress(std::string_view state) {
    for (std::string_view s : {"queued", "paused", "verifying", "processing", "cancelling", "downloading"})
        if (state == s) return true;
    return false;
}

// Shares no state with the list above. The outbox needs that: a state in both lists would start
// and finish an attempt at once, and one in neither is dropped.
bool download_state_finished(std::string_view state) {
    for (std::string_view s : {"completed", "partial", "failed", "cancelled", "interrupted"})
        if (state == s) return true;
    return false;
}

// Counts the bodies whose diagnostic is a JSON object; null, a missing member and unreadable text
// do not count. For three events of which one carries a diagnostic the result is 1, the number the
// receipt's diagnostics must add up to.
std::size_t diagnostic_body_count(const std::vector<std::pair<std::string, std::string>>& rows) {
    return static_cast<std::size_t>(std::ranges::count_if(rows, [](const auto& row) {
        auto body = json::parse(row.second);
        const json::Value* diagnostic = body ? body->find("diagnostic") : nullptr;
        return diagnostic && diagnostic->is_object();
    }));
}

}  // namespace tellan::download_telemetry
