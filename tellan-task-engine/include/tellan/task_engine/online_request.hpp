// The local checks of an online vector download request (one saved range, one saved online
// connection or one public data address), and the checks of public addresses and paging
// that the online inputs share.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tellan/base/command_error.hpp"
#include "tellan/task_engine/boundary_store.hpp"

namespace tellan::task_engine {

inline constexpr std::uint64_t kDefaultOnlineMaxFeatures = 10000;
inline constexpr std::uint64_t kDefaultOnlinePageSize = 500;

// The output formats of an online request that names none.
inline std::vector<std::string> default_online_output_formats() { return {"geojson", "gpkg"}; }

// The spec of an online data request, members in their written order.
struct OnlineSpec {
    std::optional<std::string> sourceBoundaryId;
    std::optional<StoredBoundary> sourceBoundary;
    bool dissolve = false;
    std::optional<std::string> sourceUrl;
    std::optional<std::string> onlineConnectionId;
    std::optional<std::string> connectionRevision;
    std::optional<std::string> layer;
    std::optional<std::string> sourceCrs;
    std::optional<std::string> targetCrs;
    std::optional<std::array<double, 4>> bounds;  // west, south, east, north
    std::optional<BoundaryGeometry> boundary;
    json::usize maxFeatures = kDefaultOnlineMaxFeatures;
    json::usize pageSize = kDefaultOnlinePageSize;
    std::vector<std::string> outputs = default_online_output_formats();
    friend bool operator==(const OnlineSpec&, const OnlineSpec&) = default;
};
constexpr auto json_record(json::tag<OnlineSpec>) {
    using namespace json::decl;
    return record<OnlineSpec>(
        "OnlineSpec", rejecting, field("sourceBoundaryId", &OnlineSpec::sourceBoundaryId).defaulted().skip_if_none(),
        field("sourceBoundary", &OnlineSpec::sourceBoundary).defaulted().skip_if_none(),
        field("dissolve", &OnlineSpec::dissolve).defaulted().skip_if_false(), field("sourceUrl", &OnlineSpec::sourceUrl),
        field("onlineConnectionId", &OnlineSpec::onlineConnectionId),
        field("connectionRevision", &OnlineSpec::connectionRevision), field("layer", &OnlineSpec::layer),
        field("sourceCrs", &OnlineSpec::sourceCrs), field("targetCrs", &OnlineSpec::targetCrs).defaulted().skip_if_none(),
        field("bounds", &OnlineSpec::bounds), field("boundary", &OnlineSpec::boundary),
        field("maxFeatures", &OnlineSpec::maxFeatures).defaulted(), field("pageSize", &OnlineSpec::pageSize).defaulted(),
        field("outputs", &OnlineSpec::outputs).defaulted());
}

// The normalised request: outputs sorted without repeats, the target CRS in its canonical
// text, the boundary normalised and `bounds` set to its extent. Reads no store and no network.
Result<OnlineSpec> online_spec_validate(const OnlineSpec& spec);

// The canonical "EPSG:<code>" text of an output coordinate system, or INVALID_OUTPUT_CRS.
Result<std::string> output_crs_text(std::string_view text);

// True for a query key that carries a credential ("token", "apikey", ...), compared after
// lower-casing ASCII letters; only whole keys count.
bool is_credential_query_key(std::string_view key);

// An HTTP or HTTPS data address without user, password, fragment or credential query keys;
// the address as the URL parser writes it back.
Result<std::string> public_data_url_check(std::string_view address);

struct OnlinePaging {
    json::usize maxFeatures = kDefaultOnlineMaxFeatures;
    json::usize pageSize = kDefaultOnlinePageSize;
};

// The effective feature limit (1 to 10,000) and page size (1 to 1,000), after checking the
// query box when one is given.
Result<OnlinePaging> validate_online_paging(const std::optional<std::array<double, 4>>& bounds,
                                            std::optional<std::uint64_t> max_features,
                                            std::optional<std::uint64_t> page_size);

}  // namespace tellan::task_engine
