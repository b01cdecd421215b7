// Reading the download request and the raster spec operations.
#include "tellan/records/data_request.hpp"

#include "tellan/base/digest.hpp"

namespace tellan::records {

// Reads download requests from a JSON value or from stored text, and derives stable texts from
// their specs. Both fingerprints hash the serialised spec, so a change in how a spec is written
// changes its fingerprint even when its fields are equal.
std::string_view data_request_kind(const DataRequest& request) {
    static constexpr auto decl = json_tagged(json::tag<DataRequest>{});
    // The variant index selects the name, so the declared names must stand in the order of the
    // variant's alternatives.
    return decl.names[request.index()];
}

std::expected<DataRequest, std::string> read_data_request(const json::Value& value) {
    return json::from_value<DataRequest>(value);
}

std::expected<DataRequest, std::string> read_stored_data_request(std::string_view text) {
    return json::from_text<DataRequest>(text);
}

bool download_spec_equals(const RasterSpec& a, const RasterSpec& b) { return a == b; }

std::string raster_spec_fingerprint(const RasterSpec& spec) { return sha256_hex(json::to_text(spec)); }

json::Value write_online_spec_value(const OnlineSpec& spec) { return json::to_value(spec); }

std::string online_spec_fingerprint(const OnlineSpec& spec) { return sha256_hex(json::to_text(spec)); }

}  // namespace tellan::records
