// Activity events: each written once into the activity outbox of the AI-channel store (an
// account's first sight, each background-runtime session, download-status changes, personal
// model generations), and their delivery to the maker's gateway from a worker thread of the
// background runtime. Nothing is recorded for an account without consent.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "tellan/base/command_error.hpp"
#include "tellan/base/json/value.hpp"
#include "tellan/base/sqlite/database.hpp"
#include "tellan/base/utc_time.hpp"

namespace tellan::activity_telemetry {

inline constexpr std::chrono::seconds kActivityPause{15};
inline constexpr std::size_t kActivityBatch = 20;

// The event body as stored and sent, members in key order.
json::Value activity_event_body(std::string_view kind, std::string_view state, const json::Value& details,
                                const std::string& event_id, UtcTime occurred_at);

// Writes the event unless the owner has no consent or the identity (owner, resource, state)
// was ever recorded. The caller holds a transaction on `db`.
sqlite::Expected<void> record_activity_event(sqlite::Database& db, const std::string& owner, const std::string& resource,
                                             std::string_view state, std::string_view kind, const json::Value& details);

// A download-status event when the status's normalised reason differs from the last one.
sqlite::Expected<void> record_download_status(sqlite::Database& db, const std::string& owner, const json::Value& status);

// The AI-channel store's hook for each saved generation: personal generations with a mapped
// state become `personal_model` events, in their own transaction.
sqlite::Expected<void> record_generation_activity(sqlite::Database& db, const std::string& owner,
                                                  const json::Value& record);

// What one pass of the worker reaches.
struct ActivityServices {
    std::function<Result<std::string>()> signed_in_user_id;
    std::function<Result<sqlite::Database>()> open_store;
    // GET /api/agent/capabilities; its failure turns the capability off for the pass.
    std::function<Result<json::Value>()> capabilities;
    // The download-telemetry status record of the owner.
    std::function<Result<json::Value>(const std::string& owner)> download_status;
    // POST /api/agent/activity for the owner.
    std::function<Result<json::Value>(const std::string& owner, json::Value events)> upload;
};

// True only when the capabilities are an object whose `downloadDiagnostics` is the integer 1.
bool download_diagnostics_capability(const Result<json::Value>& capabilities);

// One pass: record, then deliver at most one batch of the signed-in account's events.
Result<void> activity_telemetry_tick(const ActivityServices& services, const std::string& session_id);

// Starts the detached worker; false when the thread cannot be created.
bool spawn_activity_telemetry_worker(ActivityServices services);

}  // namespace tellan::activity_telemetry
