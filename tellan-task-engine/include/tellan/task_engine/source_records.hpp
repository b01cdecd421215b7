// The records of a registered imagery source: the endpoint (HttpSource) with its
// authentication binding, the descriptor that plans pin themselves to, and the stored
// body of a `sources` row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tellan/base/json/record.hpp"
#include "tellan/base/utc_time.hpp"
#include "tellan/core/imagery_request.hpp"
#include "tellan/task_engine/task_spec.hpp"

namespace tellan::task_engine {

using core::HttpSource;
using core::SourceAuthentication;
using core::TileScheme;

// The registered summary of a source; its compact text is the input of a plan's source
// fingerprint, so its member order and omissions are part of every plan hash.
struct SourceDescriptor {
    SchemaVersion schemaVersion = SchemaVersion::v0_1;
    std::string id;
    std::string displayName;
    std::string attribution;
    std::string license;
    bool bulkDownloadAllowed = false;
    TileScheme scheme = TileScheme::xyz;
    std::uint16_t tileSize = 256;
    std::uint8_t minZoom = 0;
    std::uint8_t maxZoom = 0;
    std::string configRevision;
    std::optional<std::string> credentialRefVersion;  // written as null when absent
    std::optional<ElevationEncoding> elevationEncoding;
    friend bool operator==(const SourceDescriptor&, const SourceDescriptor&) = default;
};
constexpr auto json_record(json::tag<SourceDescriptor>) {
    using namespace json::decl;
    using D = SourceDescriptor;
    return record<D>("SourceDescriptor", rejecting, field("schemaVersion", &D::schemaVersion), field("id", &D::id),
                     field("displayName", &D::displayName), field("attribution", &D::attribution),
                     field("license", &D::license), field("bulkDownloadAllowed", &D::bulkDownloadAllowed),
                     field("scheme", &D::scheme), field("tileSize", &D::tileSize), field("minZoom", &D::minZoom),
                     field("maxZoom", &D::maxZoom), field("configRevision", &D::configRevision),
                     field("credentialRefVersion", &D::credentialRefVersion),
                     field("elevationEncoding", &D::elevationEncoding).skip_if_none());
}

// The body of one `sources` row.
struct RegisteredSource {
    SourceDescriptor descriptor;
    HttpSource endpoint;
    UtcTime configuredAt;
};
constexpr auto json_record(json::tag<RegisteredSource>) {
    using namespace json::decl;
    using R = RegisteredSource;
    return record<R>("RegisteredSource", rejecting, field("descriptor", &R::descriptor),
                     field("endpoint", &R::endpoint),
                     field("configuredAt", &R::configuredAt).also("permissionConfirmedAt"));
}

}  // namespace tellan::task_engine
