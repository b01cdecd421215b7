// Output coordinate reference systems ("EPSG:" and a code) and the checks an approved
// imagery job passes before its first tile is fetched.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "tellan/base/command_error.hpp"
#include "tellan/core/imagery_request.hpp"

namespace tellan::core {

inline constexpr std::uint16_t kMaxOutputEpsgCode = 32766;

// The canonical text "EPSG:<code>", or INVALID_OUTPUT_CRS.
Result<std::string> parse_output_crs(std::string_view text);
// The EPSG code of an output CRS text, or the error of parse_output_crs.
Result<std::uint16_t> resolve_output_crs(std::string_view text);

// OUTPUT_CRS_REQUIRED, for a request that names no output CRS in a workspace without one:
// `what` followed by what the model does (ask the user with ask_user) and where the user sets
// the workspace's own output CRS, so that neither is left to guess.
std::unexpected<CommandError> output_crs_required(std::string_view what);

// The imagery acquisition's source checks that the export checks apply to every source.
struct SourceChecks {
    // The bulk-download check of an endpoint; its coded error is passed on unchanged.
    std::function<Result<void>(const HttpSource&)> bulk_download_check;
    // The configuration fingerprint that overlay references record as `configRevision`.
    std::function<std::string(const HttpSource&)> fingerprint;
};

// Compares an approved job once more with its sources, overlays, boundary and tile grids.
// Reads nothing but whether the output directory exists.
Result<void> check_export_request(const ImageryJobRequest& request, const HttpSource& primary,
                                  const SourceChecks& checks);

}  // namespace tellan::core
