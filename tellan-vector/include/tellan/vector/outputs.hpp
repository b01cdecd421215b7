// The feature outputs (features.geojson, features.gpkg, preview.geojson) written in one
// pass, and the tile containers (vectors.mbtiles, tiles-index.sqlite with tiles/).
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tellan/base/json/value.hpp"
#include "tellan/base/sqlite/database.hpp"
#include "tellan/records/vector_request.hpp"
#include "tellan/vector/gpkg.hpp"
#include "tellan/vector/manifest.hpp"
#include "tellan/vector/plan.hpp"

namespace tellan::vector {

inline constexpr std::size_t kPreviewFeatures = 10'000;
inline constexpr std::string_view kGeojsonHeader = R"({"type":"FeatureCollection","features":[)";

// A file written through a fixed buffer.
class BufferedFile {
public:
    static VResult<BufferedFile> create(const std::filesystem::path& path);
    BufferedFile(BufferedFile&& other) noexcept;
    BufferedFile& operator=(BufferedFile&& other) noexcept;
    ~BufferedFile();
    VResult<void> write(std::string_view bytes);
    VResult<void> close();

private:
    BufferedFile() = default;
    std::FILE* file_ = nullptr;
    std::string buffer_;
};

struct ExportSummary {
    std::uint64_t feature_count = 0;
    std::uint64_t preview_feature_count = 0;
    std::vector<Asset> assets;
};

// Preview features stream to their own file as they pass, so memory stays flat however
// large the features are; the finished preview.geojson is the same bytes.
struct FeatureSink {
    std::optional<GpkgWriter> gpkg;
    std::optional<BufferedFile> geojson;
    std::optional<BufferedFile> preview;
    std::uint64_t preview_count = 0;
    std::uint64_t feature_count = 0;
};

VResult<FeatureSink> open_feature_sink(const std::filesystem::path& folder,
                                       const std::vector<records::VectorOutputFormat>& outputs);
VResult<void> add_export_feature(FeatureSink& sink, const json::Value& feature);
VResult<ExportSummary> finish_feature_sink(FeatureSink sink, const std::filesystem::path& folder);

struct CheckedCollection {
    std::string type;
    std::uint64_t features = 0;
};
// Reads a GeoJSON collection one feature at a time, checking each.
VResult<CheckedCollection> read_checked_collection(const std::filesystem::path& path);

// Tile containers, each inside one open transaction until finished.
VResult<sqlite::Database> create_vector_mbtiles(const std::filesystem::path& folder, const VectorPlan& plan,
                                                std::string_view attribution);
VResult<void> write_mbtiles_tile(sqlite::Database& db, std::uint8_t z, std::uint32_t x, std::uint32_t y,
                                 std::string_view bytes);
VResult<void> finish_vector_mbtiles(sqlite::Database db, std::string_view layers_json);

VResult<sqlite::Database> create_pbf_index(const std::filesystem::path& folder);
VResult<void> write_pbf_tile(sqlite::Database& db, const std::filesystem::path& folder, std::uint8_t z,
                             std::uint32_t x, std::uint32_t y, std::string_view bytes);
VResult<void> finish_pbf_index(sqlite::Database db);

std::string pbf_tile_path(std::uint8_t z, std::uint32_t x, std::uint32_t y);

}  // namespace tellan::vector
