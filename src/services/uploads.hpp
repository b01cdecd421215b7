// Telemetry uploads of one account, the sponsor catalogue and the sponsor usage record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "services/service_state.hpp"
#include "tellan/records/channel_records.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/base/json/value.hpp"
#include "tellan/base/json/writer.hpp"

namespace tellan::services {

// Activity events of `account_id`; failure details go out only when the gateway declares them.
Result<json::Value> upload_activity_events(const ServiceState& state, const std::string& account_id, json::Value events);
// Download events of `account_id`, reduced to the detail level that the gateway declares; the
// answer carries download_detail_version, the level used.
Result<json::Value> upload_download_events(const ServiceState& state, const std::string& account_id, json::Value events);
// The reductions of a download batch at detail level `level`.
void reduce_download_events(json::Value& events, std::uint64_t level);

// The account's sponsor catalogue; a gateway without sponsors gives the empty one.
Result<json::Value> sponsor_catalogue_fetch(const ServiceState& state);

using records::Usage;

// The `usage` member of a sponsor record, written where the writer stands.
void serialize_sponsor_usage(const Usage& usage, json::Writer& writer);

}  // namespace tellan::services
