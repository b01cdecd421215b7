// Consent rows, the status record and the consent commands of the download telemetry.
#include "download_telemetry/telemetry_consent.hpp"

#include "app/account.hpp"
#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "app/managed_state.hpp"
#include "app/startup.hpp"
#include "download_telemetry/telemetry_collector.hpp"
#include "download_telemetry/telemetry_store.hpp"
#include "services/service_state.hpp"
#include "services/uploads.hpp"
#include "tellan/base/utc_time.hpp"

namespace tellan::download_telemetry {
namespace {

using app::CommandContext;
using app::Managed;

// Keeps one consent row per account in the ledger and answers the commands that read, change or
// acknowledge it. A command first checks that the account named by the page is still the signed-in
// one, then opens the ledger and works on that owner's rows. Loading consent repairs or creates
// the row and its collector cursor, so status and acknowledgement do it before anything else, as
// does each collector pass that has a signed-in user. The setup step at the end registers the
// commands and starts the collector with its account lookup and upload functions.
std::string now_text() { return format_rfc3339(UtcTime::now(), UtcOffset::plus_zero); }
// SQLite failures are all reported to callers as this one error, without the underlying detail.
std::unexpected<CommandError> storage() { return std::unexpected(telemetry_storage_error()); }

// One statement with text parameters bound in order.
bool run(sqlite::Database& db, std::string_view sql, std::initializer_list<std::string_view> params) {
    auto statement = db.prepare(sql);
    if (!statement) return false;
    int i = 1;
    // Parameters count from 1. Everything is bound as text, numbers included, which is why several
    // statements cast a parameter to INTEGER.
    for (auto p : params) statement->bind(i++, p);
    return statement->run().has_value();
}

// Opens a fresh connection for each request and hands it to the caller, whose scope closes it. The
// telemetry tables are set up first, so callers can query them at once. wait_ms is how long a
// locked database is waited for.
Result<sqlite::Database> open_ledger(const std::filesystem::path& ledger, int wait_ms) {
    sqlite::OpenOptions options;
    options.busy_timeout_ms = wait_ms;
    // The path is taken literally as a file name, even if it happens to look like a URI.
    options.uri = false;
    options.private_file = true;
    auto db = sqlite::Database::open(ledger, options);
    if (!db) return storage();
    if (auto opened = download_telemetry_open(*db); !opened) return std::unexpected(opened.error());
    return std::move(*db);
}

// A new cursor starts at the newest job event, so older history is not collected: if the highest
// rowid is 840, collecting begins above 840. When job_events is empty or cannot be read, it starts
// at 0. An existing cursor is left where it is.
Result<void> ensure_cursor(sqlite::Database& db, const std::string& owner) {
    std::string end = "0";
    if (auto q = db.prepare("SELECT COALESCE(MAX(rowid),0) FROM job_events"); q)
        if (auto row = q->step(); row && *row) end = std::to_string(q->column_int64(0));
    if (!run(db, "INSERT OR IGNORE INTO download_collector_cursors(owner,event_rowid) VALUES(?1,CAST(?2 AS INTEGER))",
             {owner, end}))
        return storage();
    return {};
}

// Keeps NULL apart from empty text, so the status can report a missing value as null.
std::optional<std::string> optional_text(const sqlite::Statement& s, int column) {
    if (s.is_null(column)) return std::nullopt;
    return s.column_text(column);
}
json::Value text_or_null(const std::optional<std::string>& t) { return t ? json::Value(*t) : json::Value(); }

// The page sends the account it is showing. If another user has signed in meanwhile, the request
// fails with ACCOUNT_CHANGED and the caller's own message, so a stale page cannot read or change
// the new user's settings.
Result<std::string> account_for(const CommandContext& ctx, const std::string& account, std::string_view changed) {
    auto user = app::signed_in_user_id(ctx.state);
    if (!user) return std::unexpected(user.error());
    if (*user != account) return fail("ACCOUNT_CHANGED", std::string(changed));
    return *user;
}

// The account is checked before the ledger is opened, so a mismatch creates no rows.
Result<json::Value> status_command(CommandContext& ctx, Managed<app::AppState> app, std::string accountId,
                                   std::optional<bool> legacyOptout) {
    return app::unless_lost<json::Value>(telemetry_storage_error(), [&]() -> Result<json::Value> {
        auto owner = account_for(ctx, accountId, "下载统计账号已切换");
        if (!owner) return std::unexpected(owner.error());
        return download_telemetry_status_for_owner(app->ledger_path, *owner, legacyOptout);
    });
}

// diagnostics stays optional all the way down, because leaving it out means something other than
// sending false.
Result<json::Value> set_command(CommandContext& ctx, Managed<app::AppState> app, bool enabled, std::string accountId,
                                std::optional<bool> diagnostics) {
    return app::unless_lost<json::Value>(telemetry_storage_error(), [&]() -> Result<json::Value> {
        auto owner = account_for(ctx, accountId, "统计设置账号已切换");
        if (!owner) return std::unexpected(owner.error());
        return download_telemetry_set_for_owner(app->ledger_path, *owner, enabled, diagnostics);
    });
}

Result<json::Value> acknowledge_command(CommandContext& ctx, Managed<app::AppState> app, std::string accountId) {
    return app::unless_lost<json::Value>(telemetry_storage_error(), [&]() -> Result<json::Value> {
        auto owner = account_for(ctx, accountId, "统计设置账号已切换");
        if (!owner) return std::unexpected(owner.error());
        return download_telemetry_acknowledge_for_owner(app->ledger_path, *owner);
    });
}

}  // namespace

// Can be run repeatedly, and the order matters: rows to be kept are marked explicit before the
// last update switches off what is not. A legacy row with notice version 2 that is on becomes
// explicit and stays on. One with version 1 goes off and takes the current notice version.
Result<void> download_telemetry_consent_load(sqlite::Database& db, const std::string& owner) {
    const std::string now = now_text();
    // A choice made under notice 2 or later was the user's own.
    if (!run(db, "UPDATE download_telemetry_consent SET preference_source='explicit' WHERE owner=?1 AND "
                 "preference_source='legacy' AND notice_version>=2",
             {owner}))
        return storage();
    // A new row is off until the user chooses.
    if (!run(db, "INSERT OR IGNORE INTO download_telemetry_consent(owner,enabled,since,diagnostic_consent,diagnostic_since,"
                 "notice_version,preference_source) VALUES(?1,0,?2,0,NULL,?3,'default')",
             {owner, now, std::to_string(kNoticeVersion)}))
        return storage();
    // A row switched on by an older version without any notice is no consent: it goes off.
    if (!run(db, "UPDATE download_telemetry_consent SET enabled=0,diagnostic_consent=0,diagnostic_since=NULL,"
                 "notice_version=?2,preference_source='default' WHERE owner=?1 AND notice_version<2 AND "
                 "preference_source<>'explicit' AND (enabled<>0 OR diagnostic_consent<>0)",
             {owner, std::to_string(kNoticeVersion)}))
        return storage();
    // Also brings back the cursor that switching off deletes, placed at the newest event of that
    // moment.
    return ensure_cursor(db, owner);
}

// Only reads, and passes on the raw SQLite error, which the callers turn into the storage error. A
// missing row is no failure: the defaults below stand.
sqlite::Expected<json::Value> download_telemetry_status_build(sqlite::Database& db, const std::string& owner) {
    auto one = [&](std::string_view sql) -> sqlite::Expected<sqlite::Statement> {
        auto s = db.prepare(sql);
        if (!s) return std::unexpected(s.error());
        s->bind(1, owner);
        return std::move(*s);
    };
    // A table name cannot be a bound parameter, so it is joined into the SQL and must come from
    // the literals below, never from input. count(*) without grouping yields a row even for an
    // empty table, so only the step's failure needs checking.
    auto count = [&](std::string_view table) -> sqlite::Expected<std::int64_t> {
        auto s = one("SELECT count(*) FROM " + std::string(table) + " WHERE owner=?1");
        if (!s) return std::unexpected(s.error());
        auto row = s->step();
        if (!row) return std::unexpected(row.error());
        return s->column_int64(0);
    };
    // With no consent row these stay false, so hasConsentRecord is what tells "never recorded"
    // from "switched off".
    bool has_row = false, enabled = false, diagnostics = false, notice_pending = false;
    {
        auto s = one("SELECT enabled,diagnostic_consent,notice_ack_version FROM download_telemetry_consent WHERE owner=?1");
        if (!s) return std::unexpected(s.error());
        auto row = s->step();
        if (!row) return std::unexpected(row.error());
        if (*row) {
            has_row = true;
            enabled = s->column_int64(0) != 0;
            diagnostics = s->column_int64(1) != 0;
            // Pending until the acknowledged version reaches the current one, so raising
            // kNoticeVersion brings the notice back for everyone who acknowledged an earlier
            // version.
            notice_pending = s->column_int64(2) < kNoticeVersion;
        }
    }
    auto queued = count("download_outbox");
    auto pending = count("download_observations");
    auto attempts = count("download_attempts");
    if (!queued) return std::unexpected(queued.error());
    if (!pending) return std::unexpected(pending.error());
    if (!attempts) return std::unexpected(attempts.error());
    // Empty values mean "never happened" or "no error"; the reason chosen below depends on that
    // difference.
    std::optional<std::string> last_attempt, last_delivery, last_error, tick, collector_error;
    bool has_health = false;
    {
        auto s = one("SELECT last_attempt,last_delivery,last_error FROM download_transport_state WHERE owner=?1");
        if (!s) return std::unexpected(s.error());
        auto row = s->step();
        if (!row) return std::unexpected(row.error());
        if (*row) last_attempt = optional_text(*s, 0), last_delivery = optional_text(*s, 1), last_error = optional_text(*s, 2);
    }
    {
        auto s = one("SELECT last_tick,last_error FROM download_collector_health WHERE owner=?1");
        if (!s) return std::unexpected(s.error());
        auto row = s->step();
        if (!row) return std::unexpected(row.error());
        if (*row) has_health = true, tick = optional_text(*s, 0), collector_error = optional_text(*s, 1);
    }
    // The first match wins, from the most basic obstacle to the least. Three queued events with a
    // last error of "network" give transport_network, and without an error they give queued. With
    // nothing queued but two observations pending it is queued as well. With neither, an earlier
    // delivery gives reported. The error is dereferenced only after the branch that handles its
    // absence.
    std::string reason;
    if (!enabled) reason = "consent_disabled";
    else if (has_health && collector_error) reason = "collector_unavailable";
    else if (*queued > 0 && !last_error) reason = "queued";
    else if (*queued > 0) reason = *last_error == "network" ? "transport_network"
                                   : *last_error == "schema" ? "transport_schema"
                                   : *last_error == "auth"   ? "transport_auth"
                                                             : "transport_other";
    else if (*pending > 0) reason = "queued";
    else reason = last_delivery ? "reported" : "no_download_observed";
    // Times and errors that are absent are sent as null, not dropped, so the record has the same
    // keys each time.
    return json::object({
        {"collector", json::Value("native-background")},
        {"collectorError", text_or_null(collector_error)},
        {"collectorLastTick", text_or_null(tick)},
        {"diagnosticsEnabled", json::Value(diagnostics)},
        {"enabled", json::Value(enabled)},
        {"hasConsentRecord", json::Value(has_row)},
        {"lastAttemptAt", text_or_null(last_attempt)},
        {"lastDeliveryAt", text_or_null(last_delivery)},
        {"lastErrorCategory", text_or_null(last_error)},
        {"needsConsentReview", json::Value(false)},
        {"noticePending", json::Value(notice_pending)},
        {"observedAttempts", json::Value(*attempts)},
        {"observedAttemptsMeaning", json::Value("resources with a retained latest attempt, not a historical attempt total")},
        {"pendingObservations", json::Value(*pending)},
        {"queuedEvents", json::Value(*queued)},
        {"reason", json::Value(reason)},
        {"schemaVersion", json::Value(std::uint64_t{1})},
    });
}

Result<json::Value> download_telemetry_status_for_owner(const std::filesystem::path& ledger, const std::string& owner,
                                                        std::optional<bool> legacy_optout) {
    // Waits 2 seconds for a lock where the changing commands wait 5. Even a status request may
    // write, since loading consent can create or correct rows.
    auto db = open_ledger(ledger, 2000);
    if (!db) return std::unexpected(db.error());
    // Comes before the opt-out below, which can only update a row that exists. That update marks
    // the row explicit, so sending the same old opt-out again cannot undo a later choice to switch
    // on.
    if (auto loaded = download_telemetry_consent_load(*db, owner); !loaded) return std::unexpected(loaded.error());
    // The web view's old opt-out still switches off a row that holds no explicit choice; an
    // old "not opted out" never switches one on.
    if (legacy_optout && *legacy_optout &&
        !run(*db, "UPDATE download_telemetry_consent SET enabled=0,diagnostic_consent=0,diagnostic_since=NULL,"
                  "notice_version=?2,preference_source='explicit' WHERE owner=?1 AND preference_source<>'explicit'",
             {owner, std::to_string(kNoticeVersion)}))
        return storage();
    auto status = download_telemetry_status_build(*db, owner);
    if (!status) return storage();
    return std::move(*status);
}

// The first statement guarantees the row, and the updates after it rely on that. Consent is not
// loaded here, because the row ends up explicit whatever it held before.
Result<json::Value> download_telemetry_set_for_owner(const std::filesystem::path& ledger, const std::string& owner,
                                                     bool enabled, std::optional<bool> diagnostics) {
    auto db = open_ledger(ledger, 5000);
    if (!db) return std::unexpected(db.error());
    const std::string on = enabled ? "1" : "0";
    const std::string notice = std::to_string(kNoticeVersion);
    // since restarts only when the switch really changes. Switched on at 10:00 and set to on again
    // at 11:00, it stays 10:00; off and then on at 12:00 makes it 12:00. Inside the update, the
    // bare column names mean the stored row and excluded means the new values.
    if (!run(*db, "INSERT INTO download_telemetry_consent(owner,enabled,since) VALUES(?1,CAST(?2 AS INTEGER),?3) "
                  "ON CONFLICT(owner) DO UPDATE SET since=CASE WHEN enabled=excluded.enabled THEN since ELSE excluded.since END,"
                  "enabled=excluded.enabled",
             {owner, on, now_text()}))
        return storage();
    if (diagnostics) {
        // Diagnostics cannot be on while the telemetry is off: enabled false with diagnostics true
        // gives "0".
        const std::string value = enabled && *diagnostics ? "1" : "0";
        // Works like since above: NULL when switched off, unchanged when already on, and the
        // current time when newly switched on. ?2 is bound as text, so it is compared with the
        // text '0'.
        if (!run(*db, "UPDATE download_telemetry_consent SET notice_version=CAST(?3 AS INTEGER),"
                      "diagnostic_since=CASE WHEN ?2='0' THEN NULL WHEN diagnostic_consent=1 THEN diagnostic_since ELSE ?4 END,"
                      "diagnostic_consent=CAST(?2 AS INTEGER) WHERE owner=?1",
                 {owner, value, notice, now_text()}))
            return storage();
    } else if (!enabled) {
        // With diagnostics left out, switching off clears them too, while switching on leaves the
        // stored diagnostic choice alone.
        if (!run(*db, "UPDATE download_telemetry_consent SET diagnostic_consent=0,diagnostic_since=NULL,"
                      "notice_version=CAST(?2 AS INTEGER) WHERE owner=?1",
                 {owner, notice}))
            return storage();
    }
    // Making a choice also acknowledges the notice. The explicit mark is what later keeps consent
    // loading and the old opt-out from overriding this row.
    if (!run(*db, "UPDATE download_telemetry_consent SET notice_ack_version=CAST(?2 AS INTEGER) WHERE owner=?1", {owner, notice}) ||
        !run(*db, "UPDATE download_telemetry_consent SET preference_source='explicit',notice_version=CAST(?2 AS INTEGER) "
                  "WHERE owner=?1",
             {owner, notice}))
        return storage();
    // An existing cursor may lag behind the moment of switching on. That does no harm, because the
    // collector drops events older than since.
    if (auto cursor = ensure_cursor(*db, owner); !cursor) return std::unexpected(cursor.error());
    // Switching off discards what was collected but not delivered, together with attempts,
    // receipts and the cursor. The consent row stays and records the refusal.
    if (!enabled)
        for (std::string_view table : {"download_observations", "download_outbox", "download_attempts",
                                       "download_collector_cursors", "download_observation_receipts"})
            if (!run(*db, "DELETE FROM " + std::string(table) + " WHERE owner=?1", {owner})) return storage();
    // A short reply without counts or delivery times; a caller that wants those has to ask for the
    // status.
    return json::object({{"collector", json::Value("native-background")},
                         {"enabled", json::Value(enabled)},
                         {"schemaVersion", json::Value(std::uint64_t{1})}});
}

// Records only that the notice was seen. Neither the switches nor preference_source are changed by
// that update, so acknowledging does not count as a choice. The returned status already shows
// noticePending as false.
Result<json::Value> download_telemetry_acknowledge_for_owner(const std::filesystem::path& ledger, const std::string& owner) {
    auto db = open_ledger(ledger, 5000);
    if (!db) return std::unexpected(db.error());
    if (auto loaded = download_telemetry_consent_load(*db, owner); !loaded) return std::unexpected(loaded.error());
    if (!run(*db, "UPDATE download_telemetry_consent SET notice_ack_version=CAST(?2 AS INTEGER) WHERE owner=?1",
             {owner, std::to_string(kNoticeVersion)}))
        return storage();
    auto status = download_telemetry_status_build(*db, owner);
    if (!status) return storage();
    return std::move(*status);
}

// Each list names the arguments in the order of the handler's parameters after the context, so a
// change to one needs the same change to the other.
void add_download_telemetry_commands(app::CommandTable& table) {
    table.add("download_telemetry_status", app::async_command(&status_command, {"state", "accountId", "legacyOptout"}));
    table.add("download_telemetry_set", app::async_command(&set_command, {"state", "enabled", "accountId", "diagnostics"}));
    table.add("download_telemetry_acknowledge", app::async_command(&acknowledge_command, {"state", "accountId"}));
}

void add_download_telemetry_setup(app::SetupSteps& steps) {
    steps.commands.push_back(&add_download_telemetry_commands);
    // The collector runs only in the background runtime; a thread that cannot start stops start-up.
    steps.background.push_back({"download telemetry", [](app::ManagedState& state, const app::AppState& app)
                                                          -> std::expected<void, std::string> {
        // Both functions hold a reference to the managed state and are called from the detached
        // worker, so the state must outlive it. The user is asked for anew on each pass, so a
        // change of account takes effect with the next one.
        CollectorServices services;
        services.signed_in_user_id = [&state] { return app::signed_in_user_id(state); };
        services.upload = [&state](const std::string& owner, json::Value events) -> Result<json::Value> {
            // Looked up at each upload instead of once at start-up, so a service that is not there
            // yet fails that delivery alone and not the worker.
            const auto* service = state.try_get<services::ServiceState>();
            if (!service) return fail("SERVICE_NOT_CONFIGURED", "Tellan 服务尚未配置");
            return services::upload_download_events(*service, owner, std::move(events));
        };
        // The worker gets its own copy of the ledger path, while the services are moved into it
        // and cannot be used here afterwards.
        if (!spawn_download_telemetry_worker(app.ledger_path, std::move(services)))
            return std::unexpected(std::string("the download telemetry thread could not be started"));
        return {};
    }});
}

}  // namespace tellan::download_telemetry
