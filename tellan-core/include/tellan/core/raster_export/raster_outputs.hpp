// The raster writers of a bundle: RGBA GeoTIFF with overviews, elevation GeoTIFF and PNG,
// each assembled strip by strip from the tile spool and returning its preview.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tellan/core/imagery_request.hpp"
#include "tellan/core/raster_export/byte_sink.hpp"
#include "tellan/core/raster_export/tile_spool.hpp"

namespace tellan::core {

// One strip's bytes as stored: unchanged, TIFF LZW, or one zlib stream at level 6.
CoreResult<std::string> compress_strip(std::string_view bytes, TiffCompression compression);

// One field of a BigTIFF directory; `value` holds the little-endian bytes of all its values.
struct TiffField {
    std::uint16_t tag = 0;
    std::uint16_t type = 0;
    std::uint64_t count = 0;
    std::string value;
};

// A little-endian BigTIFF written front to back: strips, then the long values, then the
// directory, each directory's position written into the field that points to it.
class GeoTiffWriter {
public:
    static CoreResult<GeoTiffWriter> create(const std::filesystem::path& path);

    // Pads to a multiple of 4 and starts the strip lists of a new image.
    CoreResult<void> begin_image();
    CoreResult<void> append_strip(std::string_view stored);
    // Leaves room for strips of these sizes, to be written in place later.
    CoreResult<void> reserve_strips(std::span<const std::uint64_t> sizes);
    // Where finish_directory would put the directory of these fields now.
    std::uint64_t directory_offset(std::vector<TiffField> fields) const;
    // Writes the long values and the directory (fields in ascending tag order, the strip
    // offsets and counts added here) and links it from the previous next-directory field.
    CoreResult<void> finish_directory(std::vector<TiffField> fields);
    CoreResult<void> sync() { return file_.sync(); }
    std::uint64_t offset() const { return file_.offset(); }
    BufferedFile& file() { return file_; }

private:
    struct Directory {
        std::string bytes;  // padding, long values, directory
        std::uint64_t at = 0;
    };
    explicit GeoTiffWriter(BufferedFile file) : file_(std::move(file)) {}
    Directory lay_out(std::vector<TiffField> fields) const;
    BufferedFile file_;
    std::uint64_t link_field_ = 8;
    std::vector<std::uint64_t> strip_offsets_;
    std::vector<std::uint64_t> strip_counts_;
};

struct RasterOutputOptions {
    TiffCompression compression = TiffCompression::none;
    bool build_pyramid = false;
};

// The fields of an RGBA GeoTIFF's full-resolution directory, without its strip lists.
std::vector<TiffField> geotiff_image_fields(const SpoolRaster& raster, TiffCompression compression);

CoreResult<RgbaImage> write_geotiff_from_spool(const std::filesystem::path& path, const SpoolRaster& raster,
                                               const RasterOutputOptions& options, const JobControl& job);

// Reduced-resolution images sampled straight from the spool, appended after the last directory.
CoreResult<void> append_geotiff_overviews(GeoTiffWriter& writer, const SpoolRaster& raster,
                                          TiffCompression compression, const JobControl& job);

// The uncompressed RGBA GeoTIFF of a zoom level written while its tiles arrive: each tile's
// pixels go straight to their rows in the file, and the file is hashed and handed to
// write-back as its rows become final. Byte for byte the file write_geotiff_from_spool
// writes from the same tiles without compression; rows of tiles never put stay transparent.
class GeotiffAssembly {
public:
    struct Finished {
        RgbaImage preview;
        std::string sha256;  // of the whole file
        std::uint64_t bytes = 0;
    };
    static CoreResult<std::unique_ptr<GeotiffAssembly>> start(const std::filesystem::path& path,
                                                              const PlanTileGrid& grid, const RasterWindow& window,
                                                              std::uint16_t tile_size);
    ~GeotiffAssembly();

    // Takes the pixels of tile (x, y) of the grid; waits while many tiles are still unwritten.
    // A write failure met so far is the answer.
    CoreResult<void> put(std::uint32_t x, std::uint32_t y, RgbaImage&& tile);
    // Grid tile rows [0, rows) get no more tiles.
    void settle(std::uint32_t rows);
    // After the last tile: the directory, the overviews sampled from `overviews` when given,
    // the flush to the disk, the rest of the digest.
    CoreResult<Finished> finish(const SpoolRaster* overviews, const JobControl& job);

private:
    GeotiffAssembly() = default;
    struct State;
    std::unique_ptr<State> state_;
};

// Terrarium tiles as float32 heights with -9999 as no data; a grey preview.
CoreResult<RgbaImage> write_elevation_geotiff_from_spool(const std::filesystem::path& path,
                                                         const SpoolRaster& raster,
                                                         const RasterOutputOptions& options, const JobControl& job);

CoreResult<RgbaImage> write_png_from_spool(const std::filesystem::path& path, const SpoolRaster& raster,
                                           const JobControl& job);

// Height in metres of a terrarium pixel.
float terrarium_height(std::uint8_t r, std::uint8_t g, std::uint8_t b);

}  // namespace tellan::core
