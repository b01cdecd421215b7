// The outbox build and the upload of download events.
#include "download_telemetry/telemetry_outbox.hpp"

#include <cstdio>

#include "app/capabilities.hpp"
#include "download_telemetry/telemetry_store.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/base/utc_time.hpp"

namespace tellan::download_telemetry {
namespace {

// Turns observed download state changes into telemetry events and uploads them.
// download_outbox_fill reads queued observations of enabled owners and passes each to
// handle_observation, which compares it with the stored attempt and calls download_event_enqueue
// when an attempt starts or finishes. Events wait as JSON in download_outbox until
// download_outbox_deliver hands one owner's oldest rows to the upload callback and deletes them
// after a matching receipt. The two halves share only the database, so an event must be filled in
// before it can be delivered, and a failed upload leaves its rows for the next call.
constexpr int kBuildBatch = 1000;
constexpr int kUploadBatch = 20;

std::unexpected<CommandError> outbox_storage_failure() { return std::unexpected(telemetry_storage_error()); }

// Keeps SQL NULL apart from an empty string, which matters for diagnostic_json and
// diagnostic_since, where NULL means there is no value.
std::optional<std::string> column_text(const sqlite::Statement& s, int c) {
    if (s.is_null(c)) return std::nullopt;
    return s.column_text(c);
}

// One row of download_observations, copied out so that it outlives the SELECT. event_seq is set
// for rows written by the imagery triggers and empty for rows of the data trigger, and that
// decides whether a receipt is checked.
struct Observation {
    std::int64_t seq = 0;
    std::string owner, resource, state, stamp, reason;
    std::optional<std::int64_t> event_seq;
    std::optional<std::string> diagnostic_json;
};

// Deletes by seq, the table's primary key. It runs inside the transaction of download_outbox_fill,
// so a later failure in the batch brings the row back.
bool remove_observation(sqlite::Database& db, std::int64_t seq) {
    auto s = db.prepare("DELETE FROM download_observations WHERE seq=?1");
    return s && s->bind(1, seq).run();
}

// Finds the job event behind an imagery observation: the exact one when event_seq is known,
// otherwise the newest event whose body has the same state. A failed query, a missing row and
// unreadable JSON all give nullopt, so the event is still queued, just without the details from
// the body.
std::optional<json::Value> imagery_body(sqlite::Database& db, const std::string& job, const Observation& o) {
    auto s = o.event_seq ? db.prepare("SELECT body FROM job_events WHERE job_id=?1 AND seq=?2")
                         : db.prepare("SELECT body FROM job_events WHERE job_id=?1 AND json_extract(body,'$.state')=?2 "
                                      "ORDER BY seq DESC LIMIT 1");
    if (!s) return std::nullopt;
    s->bind(1, job);
    if (o.event_seq) s->bind(2, *o.event_seq);
    else s->bind(2, o.state);
    auto row = s->step();
    if (!row || !*row) return std::nullopt;
    auto body = json::parse(s->column_text(0));
    if (!body) return std::nullopt;
    return std::move(*body);
}

// Looks the task up by id and owner together, so a task of another account gives "unknown", as
// does a failed query.
std::string data_kind(sqlite::Database& db, const std::string& task, const std::string& owner) {
    auto s = db.prepare("SELECT kind FROM data_download_tasks WHERE id=?1 AND owner_id=?2");
    if (!s) return "unknown";
    s->bind(1, task).bind(2, owner);
    auto row = s->step();
    return row && *row ? s->column_text(0) : "unknown";
}

// Prefers the structured error_code of the diagnostic and falls back to matching words in the
// reason text. Codes not listed here, and SOURCE_HTTP with a status other than 401 or 403, also
// end in the text match: SOURCE_HTTP with 503 and the text "HTTP 503" gives "provider".
std::string failed_reason(const std::optional<json::Value>& diagnostic, const std::string& reason_text) {
    const json::Value* code = diagnostic ? diagnostic->find("error_code") : nullptr;
    if (code && code->is_string()) {
        const std::string& c = code->as_string();
        const json::Value* status = diagnostic->find("error_http_status");
        // The kind is checked before as_u64 is called, so a status stored as text or as a negative
        // number does not count as an auth failure.
        const bool auth_status = status && status->is_integer() && status->kind() == json::Kind::unsigned_integer &&
                                 (status->as_u64() == 401 || status->as_u64() == 403);
        if (c == "SOURCE_HTTP" && auth_status) return "auth";
        if (c == "SOURCE_NETWORK") return "network";
        // The text can only refine this code to "disk"; whatever else it matches, the answer stays
        // "processing".
        if (c == "DATA_PROCESSING_FAILED") return download_failure_category(reason_text) == "disk" ? "disk" : "processing";
        if (c == "DATA_VERIFICATION_FAILED") return "verification";
    }
    return download_failure_category(reason_text);
}

// Accepts a null object, so a missing parent, a missing key and a value of another kind all count
// as 0. The receipt check relies on this for old or incomplete answers.
std::uint64_t count_member(const json::Value* object, std::string_view key) {
    const json::Value* v = object ? object->find(key) : nullptr;
    return v && v->kind() == json::Kind::unsigned_integer ? v->as_u64() : 0;
}

// Sorts the upload's error code into a short category for last_error. The match is case-sensitive
// and the first group wins, so a code holding both AUTH and TIMEOUT gives "auth"; GATEWAY_ERROR
// must match as a whole.
std::string upload_category(const std::string& code) {
    auto has = [&](std::string_view part) { return code.find(part) != std::string::npos; };
    if (has("AUTH") || has("ACCOUNT") || has("LOGIN")) return "auth";
    if (has("NETWORK") || has("TIMEOUT") || has("UNAVAILABLE") || code == "GATEWAY_ERROR") return "network";
    if (has("EVENT") || has("RECEIPT") || has("SCHEMA")) return "schema";
    return "unknown";
}

// Moves one observation through the attempt state machine and removes it on success. It must run
// inside the transaction of download_outbox_fill, because the receipt, the event, the attempt row
// and the removal have to be kept or undone together. For queued, downloading, failed, queued,
// completed it queues started and failed under one attempt id, then started and completed under a
// new one.
Result<void> handle_observation(sqlite::Database& db, const Observation& o) {
    if (o.event_seq) {
        auto receipt = db.prepare("INSERT OR IGNORE INTO download_observation_receipts VALUES(?1,?2,?3)");
        if (!receipt || !receipt->bind(1, o.owner).bind(2, o.resource).bind(3, *o.event_seq).run()) return outbox_storage_failure();
        // changes() reports on the last write of this connection, so no other write may come
        // between the receipt insert and this query. A result of 0 means that the owner, resource
        // and event_seq were already recorded, and the observation is dropped without a second
        // event.
        auto changed = db.prepare("SELECT changes()");
        auto row = changed ? changed->step() : sqlite::Expected<bool>(false);
        if (!row || !*row) return outbox_storage_failure();
        if (changed->column_int64(0) == 0) return remove_observation(db, o.seq) ? Result<void>() : outbox_storage_failure();
    }
    std::string kind, reason = o.reason;
    std::optional<json::Value> diagnostic;
    if (o.resource.starts_with("imagery:")) {
        kind = "imagery";
        // substr(8) cuts off "imagery:". The trigger stores an empty reason and no diagnostic, so
        // both are taken from the job event here.
        if (auto body = imagery_body(db, o.resource.substr(8), o)) {
            if (const auto* code = body->find("errorCode"); code && code->is_string()) reason = code->as_string();
            if (const auto* d = body->find("diagnostic"); d && d->is_object()) diagnostic = *d;
        }
    } else {
        const std::string task = o.resource.starts_with("data:") ? o.resource.substr(5) : std::string();
        kind = data_kind(db, task, o.owner);
        if (o.diagnostic_json)
            if (auto parsed = json::parse(*o.diagnostic_json)) diagnostic = std::move(*parsed);
    }
    const bool in_progress = download_state_in_progress(o.state), finished = download_state_finished(o.state);
    // A state in neither list is discarded and leaves the attempt as it was, so it cannot start or
    // end one.
    if (!in_progress && !finished) return remove_observation(db, o.seq) ? Result<void>() : outbox_storage_failure();

    auto current = db.prepare("SELECT attempt,state,started FROM download_attempts WHERE owner=?1 AND resource=?2");
    if (!current) return outbox_storage_failure();
    current->bind(1, o.owner).bind(2, o.resource);
    auto row = current->step();
    if (!row) return outbox_storage_failure();
    std::string attempt, previous, started;
    // A new attempt begins when the resource has no row yet, or when a finished one is in progress
    // again, as in a retry. A finished state after a finished state stays with the old attempt.
    const bool fresh = !*row || (download_state_finished(current->column_text(1)) && in_progress);
    if (fresh) {
        attempt = random_uuid_v4();
        // An attempt first seen when already finished has no known start, so its start is left
        // empty and no "started" event is queued for it.
        started = finished ? std::string() : o.stamp;
    } else {
        attempt = current->column_text(0);
        previous = current->column_text(1);
        started = current->column_text(2);
    }
    if (fresh && in_progress)
        if (auto queued = download_event_enqueue(db, o.owner, attempt, "started", o.stamp, started, "", kind, diagnostic); !queued)
            return queued;
    // Only the first finished state of an attempt queues an event. "interrupted" is reported as
    // "failed", while the attempt row below keeps the state as observed.
    if (finished && !download_state_finished(previous))
        if (auto queued = download_event_enqueue(db, o.owner, attempt, o.state == "interrupted" ? "failed" : o.state, o.stamp,
                                                 started, reason, kind, diagnostic);
            !queued)
            return queued;
    // Saved even when no event was queued, because the next observation of this resource is judged
    // against the state written here.
    auto upsert = db.prepare("INSERT INTO download_attempts(owner,resource,attempt,state,started) VALUES(?1,?2,?3,?4,?5) "
                             "ON CONFLICT(owner,resource) DO UPDATE SET attempt=excluded.attempt,state=excluded.state,"
                             "started=excluded.started");
    if (!upsert || !upsert->bind(1, o.owner).bind(2, o.resource).bind(3, attempt).bind(4, o.state).bind(5, started).run())
        return outbox_storage_failure();
    return remove_observation(db, o.seq) ? Result<void>() : outbox_storage_failure();
}

}  // namespace

std::string duration_bucket(const std::string& started, const std::string& occurred_at) {
    auto from = parse_rfc3339(started), to = parse_rfc3339(occurred_at);
    if (!from || !to) return "unknown";
    // The difference is cut toward zero to whole seconds: 9.9 s becomes 9 and gives "under_10s",
    // exactly 60 s gives "1-5m". An end half a second before the start also becomes 0 and counts
    // as "under_10s", while 1.5 s before gives -1 and "unknown".
    const std::int64_t nanos = (to->seconds - from->seconds) * 1'000'000'000 + (static_cast<std::int64_t>(to->nanos) - from->nanos);
    const std::int64_t seconds = nanos / 1'000'000'000;  // toward zero
    if (seconds < 0) return "unknown";
    if (seconds < 10) return "under_10s";
    if (seconds < 60) return "10-60s";
    if (seconds < 300) return "1-5m";
    if (seconds < 1800) return "5-30m";
    return "30m+";
}

// Builds the event body and stores it under a new id. It opens no transaction of its own; in the
// fill the caller's transaction covers it. The consent is read here, at queueing time, to decide
// whether the diagnostic goes along.
Result<void> download_event_enqueue(sqlite::Database& db, const std::string& owner, const std::string& attempt,
                                    const std::string& state, const std::string& occurred_at, const std::string& started,
                                    const std::string& reason_text, const std::string& kind,
                                    const std::optional<json::Value>& diagnostic) {
    // "started" and "completed" carry the reason "none"; only "failed" looks at the diagnostic and
    // the text.
    std::string reason = state == "partial" ? "missing_tiles" : state == "cancelled" ? "cancelled"
                         : state == "failed"                  ? failed_reason(diagnostic, reason_text)
                                                              : "none";
    const std::string duration = state == "started" ? "unknown" : duration_bucket(started, occurred_at);
    const bool known_kind = kind == "vector" || kind == "online" || kind == "raster" || kind == "imagery" || kind == "tiles3d";
    // Stays as it is when the owner has no consent row.
    std::string status = "consent_disabled";
    auto consent = db.prepare("SELECT diagnostic_consent,notice_version,diagnostic_since FROM download_telemetry_consent WHERE owner=?1");
    if (!consent) return outbox_storage_failure();
    consent->bind(1, owner);
    auto row = consent->step();
    if (!row) return outbox_storage_failure();
    if (*row) {
        if (consent->column_int64(0) == 0) {
            // With diagnostics off, a notice_version below 2 means "consent_pending"; from 2 on
            // the off state is reported as "consent_disabled".
            status = consent->column_int64(1) < 2 ? "consent_pending" : "consent_disabled";
        } else {
            auto since = column_text(*consent, 2);
            auto from = since ? parse_rfc3339(*since) : std::unexpected(std::string());
            auto at = parse_rfc3339(occurred_at);
            // Diagnostics are sent only for events at or after diagnostic_since. With a since of
            // 10:00, an event of 09:59 gives "not_authorized_at_event" and one of exactly 10:00
            // qualifies; a missing or unreadable time is treated as not authorized.
            status = from && at && !(*at < *from) ? (diagnostic ? "available" : "not_available") : "not_authorized_at_event";
        }
    }
    const std::string id = random_uuid_v4();
    // The diagnostic is dereferenced only for "available", a status set above only when one is
    // present; otherwise the member is JSON null, which diagnostic_body_count does not count.
    const json::Value body = json::object({
        {"attempt_id", json::Value(attempt)},
        {"client_version", json::Value(std::string(app::kProductVersion))},
        {"diagnostic", status == "available" ? *diagnostic : json::Value()},
        {"diagnostic_status", json::Value(status)},
        {"download_kind", json::Value(known_kind ? kind : std::string("unknown"))},
        {"duration", json::Value(duration)},
        {"event_id", json::Value(id)},
        {"occurred_at", json::Value(occurred_at)},
        {"reason", json::Value(reason)},
        {"state", json::Value(state)},
    });
    auto insert = db.prepare("INSERT INTO download_outbox(id,owner,body) VALUES(?1,?2,?3)");
    if (!insert || !insert->bind(1, id).bind(2, owner).bind(3, json::to_text(body)).run()) return outbox_storage_failure();
    return {};
}

// Handles up to 1000 observations in seq order, so an attempt's states are replayed as they were
// recorded. One failure undoes the whole batch, and the same rows are read again on the next call.
Result<void> download_outbox_fill(sqlite::Database& db) {
    // IMMEDIATE takes the write lock before the read, so no other connection can change the
    // observations or the consent between the SELECT and the writes that depend on it.
    if (!db.exec("BEGIN IMMEDIATE")) return outbox_storage_failure();
    auto rollback = [&](CommandError error) {
        (void)db.exec("ROLLBACK");
        return std::unexpected(std::move(error));
    };
    std::vector<Observation> batch;
    {
        // The join leaves out rows of owners who are not enabled; they stay in the table and do
        // not use up the limit.
        auto s = db.prepare("SELECT o.seq,o.owner,o.resource,o.state,o.stamp,o.reason,o.event_seq,o.diagnostic_json FROM "
                            "download_observations o JOIN download_telemetry_consent c ON c.owner=o.owner AND c.enabled=1 "
                            "ORDER BY o.seq LIMIT " + std::to_string(kBuildBatch));
        if (!s) return rollback(telemetry_storage_error());
        while (true) {
            auto row = s->step();
            if (!row) return rollback(telemetry_storage_error());
            if (!*row) break;
            Observation o{s->column_int64(0), s->column_text(1), s->column_text(2), s->column_text(3),
                          s->column_text(4), s->column_text(5), std::nullopt, column_text(*s, 7)};
            if (!s->is_null(6)) o.event_seq = s->column_int64(6);
            // The batch is read to the end before any row is handled, because handling deletes
            // from the table this SELECT reads.
            batch.push_back(std::move(o));
        }
    }
    for (const auto& o : batch)
        if (auto handled = handle_observation(db, o); !handled) return rollback(handled.error());
    if (!db.exec("COMMIT")) return rollback(telemetry_storage_error());
    return {};
}

// Sends the oldest events of one owner, at most 20 per call. Success is also returned when nothing
// is waiting, or when no row could be read as JSON; neither case touches the transport state.
Result<void> download_outbox_deliver(const EventsUpload& upload, sqlite::Database& db, const std::string& owner) {
    std::vector<std::string> ids;
    json::Array events;
    {
        // rowid order is the order of insertion here, so "started" goes before the finishing event
        // of the same attempt.
        auto s = db.prepare("SELECT id,body FROM download_outbox WHERE owner=?1 ORDER BY rowid LIMIT " + std::to_string(kUploadBatch));
        if (!s) return outbox_storage_failure();
        s->bind(1, owner);
        std::vector<std::pair<std::string, std::string>> rows;
        while (true) {
            auto row = s->step();
            if (!row) return outbox_storage_failure();
            if (!*row) break;
            rows.emplace_back(s->column_text(0), s->column_text(1));
        }
        if (rows.empty()) return {};
        for (auto& [id, body] : rows) {
            auto parsed = json::parse(body);
            // A body that cannot be read would hold the outbox for ever: it goes, the rest is sent.
            if (!parsed) {
                std::fputs(("Tellan download telemetry dropped an unreadable event " + id + "\n").c_str(), stderr);
                auto drop = db.prepare("DELETE FROM download_outbox WHERE owner=?1 AND id=?2");
                if (!drop || !drop->bind(1, owner).bind(2, id).run()) return outbox_storage_failure();
                continue;
            }
            // ids and events grow together, so index i names the same event in both. With 20 rows
            // of which 3 are unreadable, 17 are sent.
            ids.push_back(id);
            events.push_back(std::move(*parsed));
        }
        if (ids.empty()) return {};
    }
    const std::string now = format_rfc3339(UtcTime::now(), UtcOffset::plus_zero);
    // Written before the upload, so the attempt is on record even if the call fails, and so that
    // the UPDATE in note_error finds a row for this owner.
    auto attempt = db.prepare("INSERT INTO download_transport_state(owner,last_attempt) VALUES(?1,?2) "
                              "ON CONFLICT(owner) DO UPDATE SET last_attempt=excluded.last_attempt");
    if (!attempt || !attempt->bind(1, owner).bind(2, now).run()) return outbox_storage_failure();
    // A failure to store the category is ignored, so the caller still gets the upload's own error.
    auto note_error = [&](const std::string& category) {
        if (auto s = db.prepare("UPDATE download_transport_state SET last_error=?2 WHERE owner=?1")) (void)s->bind(1, owner).bind(2, category).run();
    };
    // The texts and the count are taken before events is moved into the upload; afterwards the
    // array can no longer be used for checking the receipt.
    std::vector<std::pair<std::string, std::string>> sent;
    for (std::size_t i = 0; i < ids.size(); ++i) sent.emplace_back(ids[i], json::to_text(events[i]));
    const std::size_t count = events.size();
    auto answer = upload(owner, json::Value(std::move(events)));
    if (!answer) {
        note_error(upload_category(answer.error().code));
        return std::unexpected(answer.error());
    }
    const json::Value* diagnostics = answer->find("diagnostics");
    // Accepted and duplicates must add up to the number sent: for 20 events, 18 and 2 confirm, 18
    // and 1 do not. From download_detail_version 3 on, the diagnostics must add up to the bodies
    // that carried one; a missing version counts as 0 and skips that second check.
    const bool confirmed = count_member(&*answer, "accepted") + count_member(&*answer, "duplicates") == count &&
                           (count_member(&*answer, "download_detail_version") < 3 ||
                            count_member(diagnostics, "accepted") + count_member(diagnostics, "duplicates") ==
                                diagnostic_body_count(sent));
    if (!confirmed) {
        note_error("schema");
        return fail("TELEMETRY_RECEIPT", "统计回执未确认，稍后重试");
    }
    // Deletes exactly the ids that were sent, not everything the owner has, since new events may
    // have been queued during the upload. If a delete fails, the rows left over are sent again
    // next time.
    for (const auto& id : ids) {
        auto drop = db.prepare("DELETE FROM download_outbox WHERE owner=?1 AND id=?2");
        if (!drop || !drop->bind(1, owner).bind(2, id).run()) return outbox_storage_failure();
    }
    // Clears last_error only after the last delete, so an earlier error stays visible until a
    // delivery has gone through completely.
    auto delivered = db.prepare("UPDATE download_transport_state SET last_delivery=?2,last_error=NULL WHERE owner=?1");
    if (!delivered || !delivered->bind(1, owner).bind(2, format_rfc3339(UtcTime::now(), UtcOffset::plus_zero)).run())
        return outbox_storage_failure();
    return {};
}

}  // namespace tellan::download_telemetry
