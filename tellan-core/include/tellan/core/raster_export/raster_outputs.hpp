// The raster writers of a bundle: RGBA GeoTIFF with overviews, elevation GeoTIFF and PNG,
// each assembled strip by strip from the tile spool and returning its preview.
#pragma once

#include <cstdint>
#include <filesystem>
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
    // Writes the long values and the directory (fields in ascending tag order, the strip
    // offsets and counts added here) and links it from the previous next-directory field.
    CoreResult<void> finish_directory(std::vector<TiffField> fields);
    CoreResult<void> sync() { return file_.sync(); }
    std::uint64_t offset() const { return file_.offset(); }

private:
    explicit GeoTiffWriter(BufferedFile file) : file_(std::move(file)) {}
    BufferedFile file_;
    std::uint64_t link_field_ = 8;
    std::vector<std::uint64_t> strip_offsets_;
    std::vector<std::uint64_t> strip_counts_;
};

struct RasterOutputOptions {
    TiffCompression compression = TiffCompression::none;
    bool build_pyramid = false;
};

CoreResult<RgbaImage> write_geotiff_from_spool(const std::filesystem::path& path, const SpoolRaster& raster,
                                               const RasterOutputOptions& options, const JobControl& job);

// Reduced-resolution images sampled straight from the spool, appended after the last directory.
CoreResult<void> append_geotiff_overviews(GeoTiffWriter& writer, const SpoolRaster& raster,
                                          TiffCompression compression, const JobControl& job);

// Terrarium tiles as float32 heights with -9999 as no data; a grey preview.
CoreResult<RgbaImage> write_elevation_geotiff_from_spool(const std::filesystem::path& path,
                                                         const SpoolRaster& raster,
                                                         const RasterOutputOptions& options, const JobControl& job);

CoreResult<RgbaImage> write_png_from_spool(const std::filesystem::path& path, const SpoolRaster& raster,
                                           const JobControl& job);

// Height in metres of a terrarium pixel.
float terrarium_height(std::uint8_t r, std::uint8_t g, std::uint8_t b);

}  // namespace tellan::core
