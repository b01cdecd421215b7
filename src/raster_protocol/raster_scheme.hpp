// The tellan-raster scheme: registered raster files, whole or by one byte range, streamed.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "raster_protocol/raster_files.hpp"
#include "tellan/shell/scheme.hpp"

namespace tellan::raster_protocol {

// One range "bytes=start-[end]" (no suffix form) against a file of `size` bytes: the
// inclusive (start, end), or nothing when invalid or unsatisfiable.
std::optional<std::pair<std::uint64_t, std::uint64_t>> raster_range_parse(std::string_view value, std::uint64_t size);

// Answers one request; every failure is a bare status.
shell::SchemeResponse raster_request_handle(const shell::SchemeRequest& request, const RasterFiles* files);

}  // namespace tellan::raster_protocol
