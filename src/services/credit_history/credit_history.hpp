// The account's credit history from the gateway, and its CSV statements saved to a file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/command_table.hpp"
#include "services/gateway.hpp"
#include "services/service_state.hpp"

namespace tellan::services {

// Filters of one history request. credit_history_path enforces the ranges, so a filled record is
// not yet a valid query.
struct CreditHistoryQuery {
    // One of usage, orders, refunds or reservations.
    std::string kind;
    // Must be earlier than to when both are set; either may be left out.
    std::optional<std::int64_t> from;
    std::optional<std::int64_t> to;
    // Between 1 and 2048 bytes when set, and refused for an export.
    std::optional<std::string> cursor;
    // From 1 to 200 when set, and refused for an export.
    std::optional<std::uint32_t> limit;
};

constexpr auto json_record(json::tag<CreditHistoryQuery>) {
    using namespace json::decl;
    return record<CreditHistoryQuery>("CreditHistoryQuery", rejecting, field("kind", &CreditHistoryQuery::kind),
                                      field("from", &CreditHistoryQuery::from), field("to", &CreditHistoryQuery::to),
                                      field("cursor", &CreditHistoryQuery::cursor),
                                      field("limit", &CreditHistoryQuery::limit));
}

// What was saved: records and asOf are taken from the answer's headers, while bytes is counted as
// the body arrives.
struct StatementSummary {
    std::uint64_t records = 0;
    std::uint64_t bytes = 0;
    std::uint64_t asOf = 0;
    // Spelt as in the header, so its hex digits may be upper case.
    std::string sha256;
};

constexpr auto json_record(json::tag<StatementSummary>) {
    using namespace json::decl;
    return record<StatementSummary>("StatementSummary", rejecting, field("records", &StatementSummary::records),
                                    field("bytes", &StatementSummary::bytes), field("asOf", &StatementSummary::asOf),
                                    field("sha256", &StatementSummary::sha256));
}

// Applies both to the declared length and to the bytes received; a statement of exactly this size
// is accepted.
inline constexpr std::uint64_t kStatementLimit = 64ull * 1024 * 1024;

// Returns the path with its query string, without an origin, or PAYMENT_HISTORY_INVALID.
Result<std::string> credit_history_path(const CreditHistoryQuery& query, bool export_csv);
// Needs an absolute path ending in .csv whose folder exists. It runs several times per export,
// since the folder can vanish meanwhile.
Result<void> check_statement_path(const std::string& path);

// Streams the statement at `url` into a temporary file beside `path` and moves it over
// `path` once its length and digest check out.
Result<StatementSummary> download_statement(const http::Client& client, const std::string& url,
                                            const std::string& history_path, const std::string& path);

Result<json::Value> agent_credit_history(app::CommandContext& ctx, app::Managed<ServiceState> state,
                                         CreditHistoryQuery query);
Result<StatementSummary> agent_credit_history_export(app::CommandContext& ctx, app::Managed<ServiceState> state,
                                                     CreditHistoryQuery query, std::string path);

}  // namespace tellan::services
