// Telemetry uploads of one account, the sponsor catalogue and the sponsor usage record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "services/service_state.hpp"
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

struct Usage {
    bool quotaEnforced = false;
    std::optional<std::uint64_t> limitTokens;
    std::optional<std::uint64_t> remainingTokens;
    std::uint64_t committedTokens = 0;
    std::uint64_t reservedTokens = 0;
    std::uint64_t pendingReconcile = 0;
    std::optional<std::uint64_t> totalLimitTokens;
    std::uint64_t unknownUsageRequests = 0;
    std::optional<std::string> budgetPeriod;
    std::optional<std::string> periodStart;
    std::optional<std::string> periodEnd;
    std::optional<std::uint64_t> priorReservedTokens;
};

constexpr auto json_record(json::tag<Usage>) {
    using namespace json::decl;
    return record<Usage>("Usage", skipping, field("quotaEnforced", &Usage::quotaEnforced),
                         field("limitTokens", &Usage::limitTokens), field("remainingTokens", &Usage::remainingTokens),
                         field("committedTokens", &Usage::committedTokens),
                         field("reservedTokens", &Usage::reservedTokens),
                         field("pendingReconcile", &Usage::pendingReconcile),
                         field("totalLimitTokens", &Usage::totalLimitTokens),
                         field("unknownUsageRequests", &Usage::unknownUsageRequests),
                         field("budgetPeriod", &Usage::budgetPeriod).skip_if_none(),
                         field("periodStart", &Usage::periodStart).skip_if_none(),
                         field("periodEnd", &Usage::periodEnd).skip_if_none(),
                         field("priorReservedTokens", &Usage::priorReservedTokens).skip_if_none());
}

// The `usage` member of a sponsor record, written where the writer stands.
void serialize_sponsor_usage(const Usage& usage, json::Writer& writer);

}  // namespace tellan::services
