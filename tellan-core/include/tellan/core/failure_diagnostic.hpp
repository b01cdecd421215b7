// The machine-readable reason of a failed imagery job, stored as the `failureDiagnostic`
// of a job event: local storage (with the whole disk preflight), a source that refused
// access, or the network.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "tellan/base/json/record.hpp"
#include "tellan/core/acquisition_diagnostic.hpp"
#include "tellan/core/storage_preflight.hpp"

namespace tellan::core {

struct StorageFailure {
    DiskPreflight report;
    friend bool operator==(const StorageFailure& a, const StorageFailure& b) {
        return json::to_value(a.report) == json::to_value(b.report);
    }
};
constexpr auto json_record(json::tag<StorageFailure>) {
    using namespace json::decl;
    return record<StorageFailure>("Storage", skipping, field("report", &StorageFailure::report));
}

// The refused request is recorded by host alone; the credential only as a yes/no.
struct SourceAccessFailure {
    std::uint16_t httpStatus = 0;
    std::string host;
    std::string sourceId;
    bool authenticationConfigured = false;
    friend bool operator==(const SourceAccessFailure&, const SourceAccessFailure&) = default;
};
constexpr auto json_record(json::tag<SourceAccessFailure>) {
    using namespace json::decl;
    using S = SourceAccessFailure;
    return record<S>("SourceAccess", skipping, field("httpStatus", &S::httpStatus), field("host", &S::host),
                     field("sourceId", &S::sourceId),
                     field("authenticationConfigured", &S::authenticationConfigured));
}

struct NetworkFailure {
    NetworkCause cause = NetworkCause::request;
    friend bool operator==(const NetworkFailure&, const NetworkFailure&) = default;
};
constexpr auto json_record(json::tag<NetworkFailure>) {
    using namespace json::decl;
    return record<NetworkFailure>("Network", skipping, field("cause", &NetworkFailure::cause));
}

struct FailureDiagnostic : std::variant<StorageFailure, SourceAccessFailure, NetworkFailure> {
    using variant::variant;
};
constexpr auto json_tagged(json::tag<FailureDiagnostic>) {
    return json::tagged<FailureDiagnostic>("FailureDiagnostic", "kind", {"storage", "sourceAccess", "network"});
}

}  // namespace tellan::core
