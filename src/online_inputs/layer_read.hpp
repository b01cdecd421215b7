// The complete read of one online layer into one data file in memory: ArcGIS REST layers by
// object-id batches, OGC API Features and GeoJSON addresses page by page, data files passed
// through. A layer is returned only when the read can show it complete.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "online_inputs/online_client.hpp"
#include "tellan/base/command_error.hpp"
#include "tellan/base/json/value.hpp"

namespace tellan::online_inputs {

inline constexpr std::size_t kMaxOnlineDocumentBytes = 33'554'432;

struct OnlineLayerPaging {
    std::optional<std::array<double, 4>> bounds;  // west, south, east, north (WGS 84)
    std::optional<std::uint64_t> maxFeatures;
    std::optional<std::uint64_t> pageSize;
};

struct OnlineLayerData {
    std::string fileName;
    std::string data;
    json::Value info;  // OnlineReadInfo
};

Result<OnlineLayerData> read_online_layer(OnlineClient& client, const http::Url& address,
                                          const std::optional<std::string>& layer, const OnlineLayerPaging& paging);

// The shortest decimal text of the number that reads back the same, never with an exponent.
std::string decimal_text(double value);

}  // namespace tellan::online_inputs
