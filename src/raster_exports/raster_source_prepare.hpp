// Preparing a numeric raster request against the live image service: its metadata, the
// newest catalogue item for the area and dates, and the snapshot that pins that item.
#pragma once

#include <cstddef>

#include "raster_exports/raster_snapshot.hpp"
#include "runtime_components/gis_python.hpp"
#include "tellan/base/command_error.hpp"
#include "tellan/base/http/guarded_fetch.hpp"
#include "tellan/base/http/url.hpp"
#include "tellan/base/json/value.hpp"
#include "tellan/records/data_request.hpp"

namespace tellan::raster_exports {

inline constexpr std::size_t kServiceJsonCap = 2 * 1024 * 1024;

// What raster planning, preparation and download reach outside: the GIS runtime and the
// guarded fetch (its proxy choice and test seam).
struct RasterServices {
    runtime_components::GisRuntime runtime;
    http::GuardedFetchOptions fetch;
};

// The service's JSON answer at `url`, or the raster error its reply stands for.
Result<json::Value> raster_service_fetch_json(const http::Url& url, const http::GuardedFetchOptions& fetch);

// The catalogue's id and time fields named by the metadata, each 1 to 99 of [A-Za-z0-9_];
// none when one is missing or malformed.
std::optional<CatalogueFields> catalogue_fields(const json::Value& metadata);

// The planned spec with `prepared` set to the snapshot of the newest matching item.
Result<records::RasterSpec> raster_source_prepare(const records::RasterSpec& spec, const RasterServices& services);

}  // namespace tellan::raster_exports
