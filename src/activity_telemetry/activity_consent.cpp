// The activity consent rows and the consent commands.
#include "activity_telemetry/activity_consent.hpp"

#include "activity_telemetry/activity_events.hpp"
#include "ai_channels/channel_store.hpp"
#include "app/account.hpp"
#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "app/managed_state.hpp"
#include "app/startup.hpp"
#include "download_telemetry/telemetry_consent.hpp"
#include "services/gateway.hpp"
#include "services/service_state.hpp"
#include "services/uploads.hpp"

namespace tellan::activity_telemetry {
namespace {

using app::CommandContext;
using app::Managed;

// Run at each open, so a later change to a table's columns would not reach a store that already
// has it. activity_outbox and activity_seen share the key (owner, resource, state): the outbox row
// goes after upload, while the seen row stays and keeps the same event from being queued again.
constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS activity_consent(owner TEXT PRIMARY KEY,enabled INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS activity_preferences(owner TEXT PRIMARY KEY,enabled INTEGER NOT NULL,source TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS activity_outbox(owner TEXT NOT NULL,resource TEXT NOT NULL,state TEXT NOT NULL,"
    "id TEXT NOT NULL,body TEXT NOT NULL,PRIMARY KEY(owner,resource,state));"
    "CREATE TABLE IF NOT EXISTS activity_seen(owner TEXT NOT NULL,resource TEXT NOT NULL,state TEXT NOT NULL,"
    "PRIMARY KEY(owner,resource,state));"
    "CREATE TABLE IF NOT EXISTS activity_status_state(owner TEXT NOT NULL,kind TEXT NOT NULL,digest TEXT NOT NULL,"
    "PRIMARY KEY(owner,kind));";

// Binds the owner as ?1 and the other two just when given. SQLite reads an unbound parameter as
// NULL, which the NOT NULL columns refuse, so the arguments must match the statement's
// placeholders.
sqlite::Expected<void> run(sqlite::Database& db, std::string_view sql, const std::string& owner,
                           std::optional<std::int64_t> value = std::nullopt, std::optional<std::string_view> text = std::nullopt) {
    auto s = db.prepare(sql);
    if (!s) return std::unexpected(s.error());
    s->bind(1, owner);
    if (value) s->bind(2, *value);
    if (text) s->bind(3, *text);
    return s->run();
}

// Both rows of one choice, in one transaction.
sqlite::Expected<void> store_choice(sqlite::Database& db, const std::string& owner, bool enabled, std::string_view source,
                                    bool drop_queued) {
    // SQLite refuses BEGIN inside an open transaction, so callers must not hold one. A failed
    // BEGIN returns here, before the rollback below could touch a transaction this function did
    // not start.
    if (auto begun = db.exec("BEGIN"); !begun) return begun;
    // The lambda gathers each early return into one result, so a single check afterwards decides
    // on the rollback.
    auto body = [&]() -> sqlite::Expected<void> {
        if (auto r = run(db, "INSERT INTO activity_consent VALUES(?1,?2) ON CONFLICT(owner) DO UPDATE SET enabled=excluded.enabled",
                         owner, enabled ? 1 : 0);
            !r)
            return r;
        if (auto r = run(db, "INSERT INTO activity_preferences VALUES(?1,?2,?3) ON CONFLICT(owner) DO UPDATE SET "
                             "enabled=excluded.enabled,source=excluded.source",
                         owner, enabled ? 1 : 0, source);
            !r)
            return r;
        // The seen and status rows go together with the queue. If consent is later turned on
        // again, the same resource and state can be recorded anew, and an unchanged download
        // reason counts as news once more.
        if (drop_queued)
            for (std::string_view table : {"activity_outbox", "activity_seen", "activity_status_state"})
                if (auto r = run(db, "DELETE FROM " + std::string(table) + " WHERE owner=?1", owner); !r) return r;
        // The commit belongs to the checked body because it can fail, for instance on a lock, and
        // leave the transaction open.
        return db.exec("COMMIT");
    }();
    // The rollback's own result is dropped so that the caller sees the error that caused it.
    if (!body) (void)db.exec("ROLLBACK");
    return body;
}

// Opens the channel store for a consent command, after checking that the account it names is the
// one signed in.
Result<sqlite::Database> open_store(const CommandContext& ctx, const std::string& account) {
    auto user = app::signed_in_user_id(ctx.state);
    if (!user) return std::unexpected(user.error());
    // The account id comes from the command's caller and may be out of date after a switch.
    // Refusing here keeps a choice meant for one account from being written while another is
    // signed in.
    if (*user != account) return fail("ACCOUNT_CHANGED", "统计设置账号已切换");
    const auto* channels = ctx.state.try_get<ai_channels::AiChannels>();
    if (!channels) return fail("ACTIVITY_STORAGE", std::string(kActivityStorage));
    auto db = ai_channels::channels_store_open(*channels);
    // The tables are created on this path too, since a consent command may run before anything
    // else has touched them. Open and schema errors both become the one storage message.
    if (!db || !activity_schema(*db)) return fail("ACTIVITY_STORAGE", std::string(kActivityStorage));
    return std::move(*db);
}

CommandError storage_error() { return {"ACTIVITY_STORAGE", std::string(kActivityStorage)}; }

// Errors from open_store pass through unchanged, so the caller can tell ACCOUNT_CHANGED from a
// storage failure; a database error while resolving is replaced by the general storage error.
Result<json::Value> status_command(CommandContext& ctx, std::string accountId, std::optional<bool> legacyPreference) {
    return app::unless_lost<json::Value>(storage_error(), [&]() -> Result<json::Value> {
        auto db = open_store(ctx, accountId);
        if (!db) return std::unexpected(db.error());
        auto answer = activity_preference_resolve(*db, accountId, legacyPreference);
        if (!answer) return std::unexpected(storage_error());
        return std::move(*answer);
    });
}

Result<json::Value> set_command(CommandContext& ctx, std::string accountId, bool enabled) {
    return app::unless_lost<json::Value>(storage_error(), [&]() -> Result<json::Value> {
        auto db = open_store(ctx, accountId);
        if (!db) return std::unexpected(db.error());
        auto answer = activity_preference_set(*db, accountId, enabled);
        if (!answer) return std::unexpected(storage_error());
        return std::move(*answer);
    });
}

}  // namespace

sqlite::Expected<void> activity_schema(sqlite::Database& db) { return db.exec(kSchema); }

// Reading also writes: missing rows are inserted as off, and existing ones are left as they are.
// It opens no transaction of its own, so it can run inside a caller's, as the event recording
// does.
sqlite::Expected<bool> activity_consent_load(sqlite::Database& db, const std::string& owner) {
    if (auto r = run(db, "INSERT OR IGNORE INTO activity_consent(owner,enabled) VALUES(?1,0)", owner); !r)
        return std::unexpected(r.error());
    // This must come before the SELECT, which prefers the preference row. An owner with an old
    // activity_consent row of 1 and no preference gets a 0 here, and so reads as off.
    if (auto r = run(db, "INSERT OR IGNORE INTO activity_preferences VALUES(?1,0,'default')", owner); !r)
        return std::unexpected(r.error());
    auto s = db.prepare("SELECT coalesce((SELECT enabled FROM activity_preferences WHERE owner=?1),enabled) FROM "
                        "activity_consent WHERE owner=?1");
    if (!s) return std::unexpected(s.error());
    s->bind(1, owner);
    auto row = s->step();
    if (!row) return std::unexpected(row.error());
    return *row && s->column_int64(0) != 0;
}

// Settles the stored row against the web view's old choice. With a default row, legacy absent or
// true returns the stored value, while legacy false rewrites it as an explicit off. With no row,
// the owner is stored as off, with source default or, for legacy false, explicit.
sqlite::Expected<json::Value> activity_preference_resolve(sqlite::Database& db, const std::string& owner,
                                                          std::optional<bool> legacy) {
    auto s = db.prepare("SELECT enabled,source FROM activity_preferences WHERE owner=?1");
    if (!s) return std::unexpected(s.error());
    s->bind(1, owner);
    auto row = s->step();
    if (!row) return std::unexpected(row.error());
    // Both columns are copied out now, because they cannot be read after the reset below.
    const bool stored_on = *row && s->column_int64(0) != 0;
    const bool explicit_choice = *row && s->column_text(1) == "explicit";
    // The read ends here: a write on a connection that still reads would fail at once on
    // another connection's lock instead of waiting for it.
    s->reset();
    // Stays false unless the first branch takes a stored on; both branches that write store off.
    bool enabled = false;
    if (*row && (explicit_choice || !legacy || *legacy)) {
        // An explicit choice stands; a default one stands unless the web view's old choice was off.
        enabled = stored_on;
    } else if (!*row && (!legacy || *legacy)) {
        // No choice yet, or only an old "on" kept by the web view: off until the user chooses.
        auto stored = store_choice(db, owner, false, "default", false);
        if (!stored) return std::unexpected(stored.error());
    } else {
        // The web view's old "off" is the user's own choice.
        auto stored = store_choice(db, owner, false, "explicit", false);
        if (!stored) return std::unexpected(stored.error());
    }
    return json::object({{"enabled", json::Value(enabled)}, {"schemaVersion", json::Value(std::uint64_t{2})}});
}

// Turning consent off clears the queue in the same transaction as the choice, so a failure cannot
// leave consent off with the old events still waiting. Turning it on deletes nothing.
sqlite::Expected<json::Value> activity_preference_set(sqlite::Database& db, const std::string& owner, bool enabled) {
    auto stored = store_choice(db, owner, enabled, "explicit", !enabled);
    if (!stored) return std::unexpected(stored.error());
    return json::object({{"enabled", json::Value(enabled)}, {"schemaVersion", json::Value(std::uint64_t{1})}});
}

void add_activity_telemetry_commands(app::CommandTable& table) {
    // The names are listed in the order of the function's parameters after the context; keep the
    // two in step.
    table.add("agent_activity_status", app::async_command(&status_command, {"accountId", "legacyPreference"}));
    table.add("agent_activity_set", app::sync_command(&set_command, {"accountId", "enabled"}));
}

void add_activity_telemetry_setup(app::SetupSteps& steps) {
    steps.commands.push_back(&add_activity_telemetry_commands);
    // Personal generations become activity events in either process.
    steps.managed_state.push_back({"activity events", [](app::ManagedState& state, const app::AppState&)
                                                          -> std::expected<void, std::string> {
        // Fills the function object that AiChannels points to, so AiChannels must already be in
        // the state; without it, the step succeeds and no generations are recorded. The hook drops
        // the recording result, so a telemetry failure is not passed back to whoever saved the
        // generation.
        if (auto* channels = state.try_get<ai_channels::AiChannels>())
            *channels->generation_saved = [](sqlite::Database& db, const std::string& owner, const json::Value& record) {
                (void)record_generation_activity(db, owner, record);
            };
        return {};
    }});
    // The worker runs only in the background runtime; a thread that cannot start stops start-up.
    steps.background.push_back({"activity telemetry", [](app::ManagedState& state, const app::AppState& app)
                                                          -> std::expected<void, std::string> {
        // Several of these callbacks hold the state by reference and run on a detached thread that
        // loops without end, so the state must outlive that thread.
        ActivityServices services;
        services.signed_in_user_id = [&state] { return app::signed_in_user_id(state); };
        // Unlike the command path, this neither compares accounts nor creates tables: the tick
        // asks for the owner and runs the schema itself.
        services.open_store = [&state]() -> Result<sqlite::Database> {
            const auto* channels = state.try_get<ai_channels::AiChannels>();
            if (!channels) return fail("ACTIVITY_STORAGE", std::string(kActivityStorage));
            return ai_channels::channels_store_open(*channels);
        };
        // An error here does not stop the tick; it counts as a server without download
        // diagnostics.
        services.capabilities = [&state]() -> Result<json::Value> {
            const auto* service = state.try_get<services::ServiceState>();
            if (!service) return fail("SERVICE_NOT_CONFIGURED", "Tellan 服务尚未配置");
            return services::gateway_request_json(*service, "/api/agent/capabilities");
        };
        // The ledger path is copied into the callback, so the worker keeps no reference to app.
        services.download_status = [ledger = app.ledger_path](const std::string& owner) {
            return download_telemetry::download_telemetry_status_for_owner(ledger, owner, std::nullopt);
        };
        // An error here ends the tick before any deletion, and the events stay queued for a later
        // one.
        services.upload = [&state](const std::string& owner, json::Value events) -> Result<json::Value> {
            const auto* service = state.try_get<services::ServiceState>();
            if (!service) return fail("SERVICE_NOT_CONFIGURED", "Tellan 服务尚未配置");
            return services::upload_activity_events(*service, owner, std::move(events));
        };
        if (!spawn_activity_telemetry_worker(std::move(services))) return std::unexpected(std::string("failed to spawn thread"));
        return {};
    }});
}

}  // namespace tellan::activity_telemetry
