// The tellan-data scheme: files of registered bundles, whole or by one byte range, streamed,
// and only while they are the files that were verified.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "data_asset_protocol/data_assets.hpp"
#include "tellan/shell/scheme.hpp"

namespace tellan::data_asset_protocol {

// One range "bytes=start-[end]" or "bytes=-count" against `size` bytes: the inclusive
// (start, end), or nothing when invalid or unsatisfiable.
std::optional<std::pair<std::uint64_t, std::uint64_t>> data_range_parse(std::string_view value, std::uint64_t size);

// Answers one request; every failure is a bare status.
shell::SchemeResponse data_request_handle(const shell::SchemeRequest& request, const DataAssets* assets);

}  // namespace tellan::data_asset_protocol
