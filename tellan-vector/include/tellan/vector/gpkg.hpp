// The GeoPackage output: one `features` table in WGS 84, written inside one transaction,
// and the geometry check every exported feature passes first.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "tellan/base/json/value.hpp"
#include "tellan/base/sqlite/database.hpp"
#include "tellan/vector/error.hpp"

namespace tellan::vector {

// min_x, min_y, max_x, max_y
using GeometryBox = std::array<double, 4>;

VResult<GeometryBox> geometry_bounds(const json::Value& geometry);
VResult<void> write_wkb(const json::Value& geometry, std::string& out);

struct GpkgWriter {
    std::optional<GeometryBox> bounds;
    sqlite::Database connection;
    std::uint64_t inserted = 0;
};

VResult<GpkgWriter> create_gpkg(const std::filesystem::path& path);
VResult<void> insert_gpkg_feature(GpkgWriter& writer, const json::Value& feature);
VResult<void> finish_gpkg(GpkgWriter writer);

// (feature count, srs_id) of the `features` table.
VResult<std::pair<std::int64_t, std::int32_t>> read_gpkg_count_and_srs(sqlite::Database& db);

inline std::unexpected<VectorError> sqlite_fail(const sqlite::Error& e) { return sqlite_error(e.message); }

}  // namespace tellan::vector
