/*
 * Builds activity events, queues them in SQLite and uploads them in batches. Generation records
 * and download states are mapped to a common form and pass through record_activity_event, which
 * checks consent, drops repeats and writes the outbox row. A detached worker repeats a tick that
 * records the client and session events, sends the oldest queued rows and deletes them once the
 * receipt accounts for the whole batch. A batch whose deletion fails is sent again, which is why
 * duplicates count as received. Recording needs a surrounding transaction, because the seen row
 * and the outbox row must land together.
 */
#include "activity_telemetry/activity_events.hpp"

#include <sqlite3.h>
#include <unicode/unistr.h>

#include <array>
#include <optional>
#include <thread>

#include "activity_telemetry/activity_consent.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/json/reader.hpp"

namespace tellan::activity_telemetry {
namespace {

// Answers null for a non-object as well as for a missing name, so lookups in untyped records need
// no shape check first. The pointer leads into v and lasts as long as v does.
const json::Value* member(const json::Value& v, std::string_view name) { return v.is_object() ? v.find(name) : nullptr; }

const std::string* text_member(const json::Value& v, std::string_view name) {
    const json::Value* m = member(v, name);
    return m && m->is_string() ? &m->as_string() : nullptr;
}

// Accepts both integer kinds of the JSON value, with inclusive bounds; null, fractions and strings
// give no value.
std::optional<std::int64_t> integer_in(const json::Value* v, std::int64_t lo, std::int64_t hi) {
    if (!v) return std::nullopt;
    std::int64_t n = 0;
    if (v->kind() == json::Kind::unsigned_integer) {
        // Checked before the cast, since 2^63 would turn into a negative number and the range test
        // below would judge the wrong value.
        if (v->as_u64() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        n = static_cast<std::int64_t>(v->as_u64());
    } else if (v->kind() == json::Kind::signed_integer) {
        n = v->as_i64();
    } else {
        return std::nullopt;
    }
    if (n < lo || n > hi) return std::nullopt;
    return n;
}

// Lets the searches in event_reason ignore the case of an error code.
std::string upper(std::string_view s) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size()))).toUpper().toUTF8String(out);
    return out;
}

// Reduces an event to a coarse reason. Download events carry their own reason; others have one
// just when they failed or were interrupted, found by searching the error code for known
// fragments.
std::string event_reason(std::string_view kind, std::string_view state, const json::Value& details) {
    if (kind == "download_status") {
        const std::string* reason = text_member(details, "reason");
        return reason ? *reason : "collector_unavailable";
    }
    if (state != "failed" && state != "interrupted") return "none";
    const std::string* code = text_member(details, "errorCode");
    const std::string text = upper(code ? *code : "");
    struct Rule {
        // Rules with fewer than three fragments leave empty entries, which the loop must skip: an
        // empty string is found in every text and would make the first rule match all codes.
        std::array<std::string_view, 3> needles;
        std::string_view reason;
    };
    // The first match wins, so order matters: PROVIDER_TIMEOUT contains both TIMEOUT and PROVIDER
    // and becomes network, because that rule stands before provider.
    static constexpr Rule kRules[] = {
        {{"RATE_LIMIT"}, "rate_limit"},
        {{"AUTH", "CREDENTIAL"}, "auth"},
        {{"NETWORK", "TIMEOUT", "CONNECT"}, "network"},
        {{"CONTEXT", "TOKEN_LIMIT"}, "context"},
        {{"PROVIDER", "UPSTREAM"}, "provider"},
    };
    for (const auto& rule : kRules)
        for (auto needle : rule.needles)
            if (!needle.empty() && text.find(needle) != std::string::npos) return std::string(rule.reason);
    return "unknown";
}

// Looks for the most specific cause first: the protocol stage, then the diagnostic's reason, then
// the error code. A value that is not recognised falls through to the next source, and the answer
// is unknown when none fits.
std::string failure_detail(const json::Value& details) {
    const json::Value* diagnostic = member(details, "upstreamDiagnostic");
    if (diagnostic) {
        if (const json::Value* protocol = member(*diagnostic, "protocol"))
            if (const std::string* stage = text_member(*protocol, "stage")) {
                if (*stage == "stream_parse" || *stage == "message_shape" || *stage == "provider_result") return "stream_parse";
                if (*stage == "tool_contract") return "tool_contract";
            }
        // Just the listed words are copied, so free text in a diagnostic does not end up in an
        // event.
        if (const std::string* reason = text_member(*diagnostic, "reason")) {
            static constexpr std::string_view kReasons[] = {
                "balance",          "rate_limit",        "permission",        "context_limit",
                "tools_invalid",    "authentication",    "payment_required",  "messages_invalid",
                "image_unsupported", "parameters_invalid", "provider_unavailable"};
            for (auto r : kReasons)
                if (*reason == r) return *reason;
        }
    }
    // Codes are compared whole and with their case, unlike the fragment search in event_reason.
    // AI_PROVIDER_LIMIT gives rate_limit here, while event_reason finds PROVIDER in it and says
    // provider.
    if (const std::string* code = text_member(details, "errorCode")) {
        static constexpr std::pair<std::string_view, std::string_view> kCodes[] = {
            {"AI_KEY_REJECTED", "authentication"},    {"AI_PROVIDER_LIMIT", "rate_limit"},
            {"PROVIDER_TIMEOUT", "timeout"},          {"AI_PROVIDER_FORMAT", "stream_parse"},
            {"PROVIDER_STREAM_INCOMPLETE", "stream_parse"}, {"AI_MODEL_INVALID", "config"},
            {"AI_HISTORY_INVALID", "config"},         {"AI_ENDPOINT_NOT_FOUND", "config"}};
        for (const auto& [c, detail] : kCodes)
            if (*code == c) return std::string(detail);
    }
    return "unknown";
}

// Values are bound in order from ?1. The views must stay valid until this returns, which holds for
// temporaries built in the call itself.
sqlite::Expected<void> run(sqlite::Database& db, std::string_view sql, std::initializer_list<std::string_view> values) {
    auto s = db.prepare(sql);
    if (!s) return std::unexpected(s.error());
    int i = 1;
    for (auto v : values) s->bind(i++, v);
    return s->run();
}

CommandError storage() { return {"ACTIVITY_STORAGE", std::string(kActivityStorage)}; }

// Rolls back unless committed.
struct Pass {
    sqlite::Database& db;
    bool open = false;
    sqlite::Expected<void> begin() {
        auto r = db.exec("BEGIN");
        // Set just when BEGIN worked, so a failed start does not roll back a transaction that
        // belongs to someone else.
        open = r.has_value();
        return r;
    }
    sqlite::Expected<void> commit() {
        auto r = db.exec("COMMIT");
        // A failed COMMIT leaves open set, and the destructor then rolls back. The Pass must
        // therefore be destroyed before its database.
        if (r) open = false;
        return r;
    }
    ~Pass() {
        if (open) (void)db.exec("ROLLBACK");
    }
};

}  // namespace

json::Value activity_event_body(std::string_view kind, std::string_view state, const json::Value& details,
                                const std::string& event_id, UtcTime occurred_at) {
    constexpr std::int64_t kMaxTokens = 1'000'000'000'000;
    const json::Value* known = member(details, "usageKnown");
    const auto input = integer_in(member(details, "inputTokens"), 0, kMaxTokens);
    const auto output = integer_in(member(details, "outputTokens"), 0, kMaxTokens);
    // Token counts are reported as a pair or not at all. With usageKnown true, inputTokens 120 and
    // no outputTokens, usage_known is false and both counts are null.
    const bool usage_known = known && known->is_bool() && known->as_bool() && input && output;
    json::Object body{
        {"event_id", event_id},
        {"kind", std::string(kind)},
        {"state", std::string(state)},
        {"reason", event_reason(kind, state, details)},
        {"occurred_at", format_rfc3339(occurred_at, UtcOffset::plus_zero)},
        {"usage_known", usage_known},
        {"input_tokens", usage_known ? json::Value(*input) : json::Value()},
        {"output_tokens", usage_known ? json::Value(*output) : json::Value()},
    };
    // These two fields exist just for failed personal generations. The status is null when it is
    // missing or outside 100 to 599.
    if (kind == "personal_model" && state == "failed") {
        body.emplace("failure_detail", failure_detail(details));
        const json::Value* diagnostic = member(details, "upstreamDiagnostic");
        const auto status = diagnostic ? integer_in(member(*diagnostic, "httpStatus"), 100, 599) : std::nullopt;
        body.emplace("failure_http_status", status ? json::Value(*status) : json::Value());
    }
    return json::Value(std::move(body));
}

// Does nothing, successfully, when consent is off or the event was seen before. Call it inside a
// transaction: a seen row stored without its outbox row would lose the event, as later attempts
// would count as repeats.
sqlite::Expected<void> record_activity_event(sqlite::Database& db, const std::string& owner, const std::string& resource,
                                             std::string_view state, std::string_view kind, const json::Value& details) {
    auto consent = activity_consent_load(db, owner);
    if (!consent) return std::unexpected(consent.error());
    if (!*consent) return {};
    const std::string event_id = random_uuid_v4();
    const json::Value body = activity_event_body(kind, state, details, event_id, UtcTime::now());
    if (auto r = run(db, "INSERT OR IGNORE INTO activity_seen VALUES(?1,?2,?3)", {owner, resource, state}); !r) return r;
    // Reads the row count of the INSERT just above, so no other write may come between them. An
    // ignored insert changes 0 rows, meaning this owner, resource and state were recorded before.
    if (sqlite3_changes(db.handle()) == 0) return {};
    return run(db, "INSERT INTO activity_outbox VALUES(?1,?2,?3,?4,?5)",
               {owner, resource, state, event_id, json::to_text(body)});
}

sqlite::Expected<void> record_download_status(sqlite::Database& db, const std::string& owner, const json::Value& status) {
    auto consent = activity_consent_load(db, owner);
    if (!consent) return std::unexpected(consent.error());
    if (!*consent) return {};
    static constexpr std::string_view kReasons[] = {"queued",           "reported",          "no_download_observed",
                                                    "consent_disabled", "transport_auth",    "transport_network",
                                                    "transport_schema", "transport_other",   "collector_unavailable"};
    // A reason that is missing or not in the list is recorded as collector_unavailable.
    std::string reason = "collector_unavailable";
    if (const std::string* given = text_member(status, "reason"))
        for (auto r : kReasons)
            if (*given == r) reason = *given;
    auto last = db.prepare("SELECT digest FROM activity_status_state WHERE owner=?1 AND kind='download_status'");
    if (!last) return std::unexpected(last.error());
    last->bind(1, owner);
    auto row = last->step();
    if (!row) return std::unexpected(row.error());
    // Compares with the last recorded reason, so a status polled on each tick makes an event when
    // it changes, not each time it is read.
    if (*row && last->column_text(0) == reason) return {};
    const std::string_view state = reason == "reported" ? "completed"
                                   : reason == "queued" || reason == "consent_disabled" || reason == "no_download_observed"
                                       ? "started"
                                       : "failed";
    // The fresh id keeps activity_seen from treating a returning reason as a repeat: queued,
    // reported, queued gives three events. The stored digest does the filtering instead.
    if (auto r = record_activity_event(db, owner, "download-status:" + random_uuid_v4(), state, "download_status",
                                       json::object({{"reason", reason}}));
        !r)
        return r;
    return run(db,
               "INSERT INTO activity_status_state VALUES(?1,'download_status',?2) ON CONFLICT(owner,kind) DO UPDATE SET "
               "digest=excluded.digest",
               {owner, reason});
}

// Queues an event for a saved generation if it is personal and has an id and a known state; other
// records are skipped without an error.
sqlite::Expected<void> record_generation_activity(sqlite::Database& db, const std::string& owner,
                                                  const json::Value& record) {
    if (auto schema = activity_schema(db); !schema) return schema;
    const std::string* scope = text_member(record, "billingScope");
    const std::string* id = text_member(record, "generationId");
    const std::string* state = text_member(record, "state");
    if (!scope || *scope != "personal" || !id || id->empty() || !state) return {};
    // Pending and streaming both map to started, so a generation that passes through both is
    // queued as started once: the second has the same seen key.
    static constexpr std::pair<std::string_view, std::string_view> kStates[] = {
        {"pending", "started"},  {"streaming", "started"},      {"settled", "completed"},
        {"failed", "failed"},    {"cancelled", "interrupted"}, {"interrupted", "interrupted"}};
    const auto it = std::find_if(std::begin(kStates), std::end(kStates), [&](const auto& s) { return s.first == *state; });
    if (it == std::end(kStates)) return {};
    // Begins its own transaction, so the caller must not already be inside one on this connection.
    Pass pass{db};
    if (auto r = pass.begin(); !r) return r;
    if (auto r = record_activity_event(db, owner, *id, it->second, "personal_model", record); !r) return r;
    return pass.commit();
}

// Just the integer 1 turns diagnostics on. A failed request, a missing field, true or 2 all leave
// them off.
bool download_diagnostics_capability(const Result<json::Value>& capabilities) {
    if (!capabilities || !capabilities->is_object()) return false;
    const auto value = integer_in(capabilities->find("downloadDiagnostics"), 1, 1);
    return value.has_value();
}

Result<void> activity_telemetry_tick(const ActivityServices& services, const std::string& session_id) {
    auto owner = services.signed_in_user_id();
    if (!owner) return std::unexpected(owner.error());
    auto db = services.open_store();
    if (!db || !activity_schema(*db)) return std::unexpected(storage());
    auto consent = activity_consent_load(*db, *owner);
    if (!consent) return std::unexpected(storage());
    if (!*consent) return {};
    // The capability request and the status read come before the transaction, so the database is
    // not locked while they wait.
    const bool diagnostics = download_diagnostics_capability(services.capabilities());
    json::Value status;
    if (diagnostics) {
        auto read = services.download_status(*owner);
        // A failed read is itself a status to report, not a reason to give up the tick.
        status = read ? std::move(*read) : json::object({{"reason", "collector_unavailable"}});
    }
    {
        // The block ends this transaction before the batch is read; an early return rolls back the
        // events recorded in it.
        Pass pass{*db};
        auto recorded = [&]() -> sqlite::Expected<void> {
            if (auto r = pass.begin(); !r) return r;
            // The resource is a fixed text, so the seen row limits this to one event per owner
            // until turning consent off clears it. The session id below gives one event per owner
            // and worker run in the same way.
            if (auto r = record_activity_event(*db, *owner, "first-observed-client", "started", "app_first_seen", {}); !r)
                return r;
            if (auto r = record_activity_event(*db, *owner, session_id, "started", "app_session", {}); !r) return r;
            if (diagnostics)
                if (auto r = record_download_status(*db, *owner, status); !r) return r;
            return pass.commit();
        }();
        if (!recorded) return std::unexpected(storage());
    }
    // Takes the 20 oldest rows at most. Without the diagnostics capability, ?2 is 0 and queued
    // download_status rows are passed over but kept, ready for a tick in which the capability is
    // present.
    auto batch = db->prepare(
        "SELECT id,body FROM activity_outbox WHERE owner=?1 AND (?2 OR json_extract(body,'$.kind')<>'download_status') "
        "ORDER BY rowid LIMIT 20");
    if (!batch) return std::unexpected(storage());
    batch->bind(1, *owner).bind(2, static_cast<std::int64_t>(diagnostics ? 1 : 0));
    std::vector<std::string> ids;
    json::Array events;
    for (;;) {
        auto row = batch->step();
        if (!row) return std::unexpected(storage());
        if (!*row) break;
        auto body = json::parse(batch->column_text(1));
        if (!body) return std::unexpected(storage());
        ids.push_back(batch->column_text(0));
        events.push_back(std::move(*body));
    }
    if (events.empty()) return {};
    // Consent is read again because the user may have turned it off through another connection
    // since the tick began.
    auto again = activity_consent_load(*db, *owner);
    if (!again) return std::unexpected(storage());
    if (!*again) return {};
    // Taken before the events are moved into the upload call, after which their size can no longer
    // be relied on.
    const std::size_t sent = events.size();
    auto answer = services.upload(*owner, json::Value(std::move(events)));
    if (!answer) return std::unexpected(answer.error());
    auto count = [&](std::string_view name) {
        return integer_in(answer->is_object() ? answer->find(name) : nullptr, 0, INT64_MAX).value_or(0);
    };
    // The two counts must add up to the batch: of 20 sent, 18 accepted and 2 duplicates pass,
    // while 18 and 1 keep all 20 queued. A missing or invalid count is 0, and adding as unsigned
    // cannot overflow, since each is at most INT64_MAX.
    if (static_cast<std::uint64_t>(count("accepted")) + static_cast<std::uint64_t>(count("duplicates")) != sent)
        return fail("ACTIVITY_RECEIPT", "使用统计稍后重试");
    Pass pass{*db};
    auto deleted = [&]() -> sqlite::Expected<void> {
        if (auto r = pass.begin(); !r) return r;
        // Deletes by event id, so rows queued during the upload stay. The seen rows remain, which
        // keeps the sent events from being queued again.
        for (const auto& id : ids)
            if (auto r = run(*db, "DELETE FROM activity_outbox WHERE owner=?1 AND id=?2", {*owner, id}); !r) return r;
        return pass.commit();
    }();
    if (!deleted) return std::unexpected(storage());
    return {};
}

// Reports a thread that could not be started as false. Once started, the thread is detached and
// has no stop signal, so whatever the services refer to must stay alive.
bool spawn_activity_telemetry_worker(ActivityServices services) {
    try {
        std::thread([services = std::move(services)] {
            // Made once per thread, so each tick repeats the same session and the seen row keeps
            // it to one event per owner.
            const std::string session = random_uuid_v4();
            // A failed tick is ignored: what it did not finish is still in the database, and the
            // next one tries again after the pause.
            for (;;) {
                (void)activity_telemetry_tick(services, session);
                std::this_thread::sleep_for(kActivityPause);
            }
        }).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

}  // namespace tellan::activity_telemetry
