// One collector pass and the worker that repeats it.
#include "download_telemetry/telemetry_collector.hpp"

#include <chrono>
#include <thread>

#include "download_telemetry/telemetry_consent.hpp"
#include "download_telemetry/telemetry_store.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/utc_time.hpp"

namespace tellan::download_telemetry {
namespace {

// Moves job events from the ledger into observations and on towards upload, in passes that repeat
// for the life of the process. A pass opens the ledger, makes sure the signed-in account has a
// consent row and a cursor, then collects for every consenting account and fills the outbox. The
// outcome is written to the health row before any error is returned, and only then are the
// signed-in account's events delivered. Each owner's cursor row carries progress between passes,
// so a pass that stops early is resumed by the next.
constexpr int kEventsPerPass = 1000;
// Counted from the end of a pass, so the real interval is this plus the time the pass took.
constexpr auto kPause = std::chrono::seconds(5);

// One consenting owner's place in job_events: rowid is the last event dealt with, since the moment
// from which events may be observed.
struct Cursor {
    std::string owner, since;
    std::int64_t rowid = 0;
};

// Database failures all come back as the same storage error. Events already handled stay handled,
// because the cursor moves after each one.
Result<void> collect(sqlite::Database& db) {
    const auto storage = std::unexpected(telemetry_storage_error());
    auto tables = db.prepare("SELECT count(*) FROM sqlite_master WHERE type='table' AND name IN ('jobs','job_events','imagery_plan_owners')");
    if (!tables) return storage;
    auto counted = tables->step();
    if (!counted || !*counted) return storage;
    // The three source tables may not exist yet. If only two are found, the pass has nothing to
    // read and counts as a success, not an error.
    if (tables->column_int64(0) != 3) return {};
    std::vector<Cursor> cursors;
    {
        // The inner join leaves out an owner without a cursor row, and enabled=1 leaves out those
        // who have not consented.
        auto s = db.prepare("SELECT c.owner,c.since,k.event_rowid FROM download_telemetry_consent c JOIN "
                            "download_collector_cursors k ON k.owner=c.owner WHERE c.enabled=1");
        if (!s) return storage;
        while (true) {
            auto row = s->step();
            if (!row) return storage;
            if (!*row) break;
            // Rows are copied out first so that this statement is finished before the loop below
            // writes to the same tables.
            cursors.push_back({s->column_text(0), s->column_text(1), s->column_int64(2)});
        }
    }
    for (const auto& cursor : cursors) {
        struct Event {
            std::int64_t rowid, seq;
            std::string job, body;
            std::optional<std::string> previous;
        };
        std::vector<Event> events;
        {
            // Reads only events of jobs whose plan belongs to this owner, oldest first. The
            // subquery fetches the state in the same job's preceding event. The limit applies per
            // owner: with 2500 events waiting, three passes are needed.
            auto s = db.prepare(
                "SELECT e.rowid,e.job_id,e.seq,e.body,(SELECT json_extract(p.body,'$.state') FROM job_events p WHERE "
                "p.job_id=e.job_id AND p.seq<e.seq ORDER BY p.seq DESC LIMIT 1) FROM job_events e JOIN jobs j ON "
                "j.job_id=e.job_id JOIN imagery_plan_owners o ON o.plan_id=j.plan_id AND o.owner_id=?1 WHERE "
                "e.rowid>?2 ORDER BY e.rowid LIMIT " + std::to_string(kEventsPerPass));
            if (!s) return storage;
            s->bind(1, cursor.owner).bind(2, cursor.rowid);
            while (true) {
                auto row = s->step();
                if (!row) return storage;
                if (!*row) break;
                // The column order differs from the field order: seq is column 2 and job is column
                // 1.
                events.push_back({s->column_int64(0), s->column_int64(2), s->column_text(1), s->column_text(3),
                                  s->is_null(4) ? std::nullopt : std::optional<std::string>(s->column_text(4))});
            }
        }
        const auto since = parse_rfc3339(cursor.since);
        for (const auto& event : events) {
            auto body = json::parse(event.body);
            const json::Value* state = body ? body->find("state") : nullptr;
            const json::Value* at = body ? body->find("occurredAt") : nullptr;
            if (state && state->is_string() && at && at->is_string()) {
                auto when = parse_rfc3339(at->as_string());
                // An event counts if it is not older than the consent and changes the job's state.
                // A job's first event has no previous state, which compares unequal to any text,
                // so it counts too. States queued, running, running give two observations.
                if (when && since && !(*when < *since) && event.previous != state->as_string()) {
                    // A receipt for the same owner, resource and sequence number keeps an event
                    // that was already dealt with from being observed again.
                    auto s = db.prepare(
                        "INSERT OR IGNORE INTO download_observations(owner,resource,state,stamp,reason,event_seq) "
                        "SELECT ?1,?2,?3,?4,'',?5 WHERE NOT EXISTS(SELECT 1 FROM download_observation_receipts WHERE "
                        "owner=?1 AND resource=?2 AND event_seq=?5)");
                    if (!s || !s->bind(1, cursor.owner).bind(2, "imagery:" + event.job).bind(3, state->as_string())
                                   .bind(4, at->as_string()).bind(5, event.seq).run())
                        return storage;
                }
            }
            // Runs for skipped events as well, or they would be read again on each pass. It
            // follows the insert, so an interruption between the two repeats the event instead of
            // losing it.
            auto move = db.prepare("UPDATE download_collector_cursors SET event_rowid=?2 WHERE owner=?1");
            if (!move || !move->bind(1, cursor.owner).bind(2, event.rowid).run()) return storage;
        }
    }
    return {};
}

}  // namespace

Result<void> download_telemetry_tick(const std::filesystem::path& ledger, const CollectorServices& services) {
    sqlite::OpenOptions options;
    options.busy_timeout_ms = 5000;
    options.private_file = true;
    auto db = sqlite::Database::open(ledger, options);
    if (!db) return std::unexpected(telemetry_storage_error());
    if (auto opened = download_telemetry_open(*db); !opened) return opened;
    // Without a signed-in user the pass ends here, before anything is collected for other accounts
    // and without touching the health row.
    auto owner = services.signed_in_user_id();
    if (!owner) return std::unexpected(owner.error());
    if (auto loaded = download_telemetry_consent_load(*db, *owner); !loaded) return loaded;

    // Covers all consenting accounts, not just the signed-in one. The outbox is filled only when
    // collecting succeeded.
    Result<void> pass = collect(*db);
    if (pass) pass = download_outbox_fill(*db);
    const std::string now = format_rfc3339(UtcTime::now(), UtcOffset::plus_zero);
    const std::string error = pass ? std::string() : pass.error().code;
    // An empty error is stored as NULL. To spare writes, an existing row changes only when the
    // error differs or the last tick is over 30 seconds old, 30/86400 being that span in days. The
    // same result 25 seconds later writes nothing, 35 seconds later it does.
    auto health = db->prepare(
        "INSERT INTO download_collector_health(owner,last_tick,last_error) VALUES(?1,?2,NULLIF(?3,'')) "
        "ON CONFLICT(owner) DO UPDATE SET last_tick=excluded.last_tick,last_error=excluded.last_error WHERE "
        "COALESCE(last_error,'')<>COALESCE(excluded.last_error,'') OR julianday(excluded.last_tick)-julianday(last_tick)>30.0/86400");
    if (!health || !health->bind(1, *owner).bind(2, now).bind(3, error).run()) return std::unexpected(telemetry_storage_error());
    if (!pass) return pass;

    // Collecting ignores whether the signed-in account consents, so its own switch is read here,
    // and a missing or disabled row ends the pass successfully without delivery.
    auto consent = db->prepare("SELECT enabled FROM download_telemetry_consent WHERE owner=?1");
    if (!consent) return std::unexpected(telemetry_storage_error());
    consent->bind(1, *owner);
    auto row = consent->step();
    if (!row) return std::unexpected(telemetry_storage_error());
    if (!*row || consent->column_int64(0) == 0) return {};
    // A delivery failure is returned to the caller but does not enter the health row, which was
    // written from the collecting steps alone.
    return download_outbox_deliver(services.upload, *db, *owner);
}

// The thread is detached and its loop has no exit, so it owns copies of the path and the services.
// Whatever those services refer to must live as long as the thread.
bool spawn_download_telemetry_worker(std::filesystem::path ledger, CollectorServices services) {
    try {
        std::thread([ledger = std::move(ledger), services = std::move(services)] {
            for (;;) {
                (void)download_telemetry_tick(ledger, services);
                std::this_thread::sleep_for(kPause);
            }
        }).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

}  // namespace tellan::download_telemetry
