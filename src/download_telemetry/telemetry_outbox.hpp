// The download telemetry's outbox: observations of consenting accounts become events (one
// "started" and one finishing event per attempt), and the signed-in account's events go to
// the gateway 20 at a time, deleted only once the receipt confirms them.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "tellan/base/command_error.hpp"
#include "tellan/base/json/value.hpp"
#include "tellan/base/sqlite/database.hpp"

namespace tellan::download_telemetry {

// Sends one batch of an account's events to the gateway and gives its answer.
using EventsUpload = std::function<Result<json::Value>(const std::string& owner, json::Value events)>;

Result<void> download_outbox_fill(sqlite::Database& db);

Result<void> download_event_enqueue(sqlite::Database& db, const std::string& owner, const std::string& attempt,
                                    const std::string& state, const std::string& occurred_at, const std::string& started,
                                    const std::string& reason, const std::string& kind,
                                    const std::optional<json::Value>& diagnostic);

Result<void> download_outbox_deliver(const EventsUpload& upload, sqlite::Database& db, const std::string& owner);

// The duration bucket of an event that started at `started` and happened at `occurred_at`.
std::string duration_bucket(const std::string& started, const std::string& occurred_at);

}  // namespace tellan::download_telemetry
