// Bundle verification against manifest.json.
#include "tellan/core/imagery/bundle_verify.hpp"

#include <fcntl.h>
#include <tiffio.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "tellan/base/digest.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/base/sqlite/database.hpp"
#include "tellan/core/boundary.hpp"
#include "tellan/core/crs.hpp"
#include "tellan/core/tile_exports/tile_exports.hpp"
#include "tellan/core/tile_image.hpp"

namespace tellan::core {
namespace {

// Checks a finished bundle folder against its manifest.json and returns the manifest when
// everything agrees. verify_bundle() reads the manifest, then takes its assets in order: path,
// length, digest, and then the content, by a check chosen from the asset's id and media type. The
// first failure ends the run. A contradiction is reported as ARTIFACT_INCOMPLETE, while a file or
// database that cannot be opened or queried gives an io_error.
CoreError incomplete(std::string message) { return CoreError("ARTIFACT_INCOMPLETE", std::move(message)); }

// Compares exactly, with no tolerance, so both sides must come from the same numbers. A NaN on
// either side makes the result false, because NaN equals nothing.
bool same(const std::array<double, 4>& a, const std::array<double, 4>& b) {
    for (int i = 0; i < 4; ++i)
        if (!(a[i] == b[i])) return false;
    return true;
}

// Compares whole path components, not characters, so /data/b2/x is not inside /data/b. Both paths
// must already be canonical, since ".." and links are not resolved here.
bool inside(const std::filesystem::path& root, const std::filesystem::path& path) {
    auto r = root.begin(), p = path.begin();
    for (; r != root.end(); ++r, ++p)
        if (p == path.end() || *r != *p) return false;
    return true;
}

// One query's single value, or the database's text.
template <class T>
CoreResult<T> single(sqlite::Database& db, std::string_view sql) {
    auto stmt = db.prepare(sql);
    if (!stmt) return std::unexpected(io_error(stmt.error().message));
    auto row = stmt->step();
    if (!row) return std::unexpected(io_error(row.error().message));
    if (!*row) return std::unexpected(io_error("query returned no row"));
    if constexpr (std::is_same_v<T, std::string>) return stmt->column_text(0);
    else return stmt->column_int64(0);
}

CoreResult<sqlite::Database> open_read_only(const std::filesystem::path& path) {
    auto db = sqlite::Database::open(path, {.create = false, .read_only = true});
    if (!db) return std::unexpected(io_error(db.error().message));
    return std::move(*db);
}

CoreResult<void> check_geopackage(const std::filesystem::path& path) {
    auto db = open_read_only(path);
    if (!db) return std::unexpected(db.error());
    auto integrity = single<std::string>(*db, "PRAGMA integrity_check");
    if (!integrity) return std::unexpected(integrity.error());
    // A database whose contents table has no "tiles" entry returns no row, which single() reports
    // as an io_error before the combined test below is reached.
    auto srs = single<std::int64_t>(*db, "SELECT srs_id FROM gpkg_contents WHERE table_name='tiles'");
    if (!srs) return std::unexpected(srs.error());
    auto count = single<std::int64_t>(*db, "SELECT count(*) FROM tiles");
    if (!count) return std::unexpected(count.error());
    if (*integrity != "ok" || *srs != 3857 || *count == 0) return std::unexpected(incomplete("Invalid or empty GeoPackage"));
    return {};
}

CoreResult<void> check_mbtiles(const std::filesystem::path& path, const Quality& quality) {
    auto db = open_read_only(path);
    if (!db) return std::unexpected(db.error());
    auto integrity = single<std::string>(*db, "PRAGMA integrity_check");
    if (!integrity) return std::unexpected(integrity.error());
    if (*integrity != "ok") return std::unexpected(incomplete(*integrity));
    for (const auto& tile : quality.missing) {
        auto stmt = db->prepare("SELECT 1 FROM tiles WHERE zoom_level=?1 AND tile_column=?2 AND tile_row=?3");
        if (!stmt) return std::unexpected(io_error(stmt.error().message));
        // MBTiles counts rows from the bottom while the manifest counts from the top, so the row
        // is flipped: at zoom 3, y 1 becomes 8 - 1 - 1 = 6. The 64-bit shift keeps the power of
        // two from overflowing at high zoom levels.
        const std::int64_t row = (std::int64_t(1) << tile.zoom) - 1 - tile.y;
        stmt->bind(1, std::int64_t(tile.zoom)).bind(2, std::int64_t(tile.x)).bind(3, row);
        auto found = stmt->step();
        if (!found) return std::unexpected(io_error(found.error().message));
        if (*found) return std::unexpected(incomplete("MBTiles includes a tile marked missing in the manifest"));
    }
    return {};
}

CoreResult<void> check_image_size(const Asset& asset, const std::filesystem::path& path) {
    auto bytes = fs::read_file(path);
    if (!bytes) return std::unexpected(io_error(bytes.error()));
    auto header = read_image_header(*bytes);
    if (!header) return std::unexpected(io_error(header.error()));
    // An asset without a width or height in the manifest fails too, because an empty optional is
    // unequal to any number.
    if (asset.width != header->width || asset.height != header->height)
        return std::unexpected(incomplete("Raster dimensions do not match manifest"));
    return {};
}

// One tag's values when the first directory holds it with the given type.
template <class T>
std::optional<std::vector<T>> tag_values(TIFF* tiff, std::uint32_t tag, TIFFDataType type) {
    const TIFFField* field = TIFFFindField(tiff, tag, TIFF_ANY);
    // TIFFGetField takes its arguments as untyped varargs, so the field's type and its passing of
    // a count are confirmed first. Without that the pointer and count below could be filled with
    // something else and read as T.
    if (!field || TIFFFieldDataType(field) != type || !TIFFFieldPassCount(field)) return std::nullopt;
    void* data = nullptr;
    std::uint32_t count = 0;
    // The width of the count depends on the field: libtiff writes 32 bits for TIFF_VARIABLE2 and
    // 16 bits otherwise, so each case needs a variable of its own size.
    if (TIFFFieldReadCount(field) == TIFF_VARIABLE2) {
        if (!TIFFGetField(tiff, tag, &count, &data)) return std::nullopt;
    } else {
        std::uint16_t short_count = 0;
        if (!TIFFGetField(tiff, tag, &short_count, &data)) return std::nullopt;
        count = short_count;
    }
    if (!data && count > 0) return std::nullopt;
    const T* values = static_cast<const T*>(data);
    return std::vector<T>(values, values + count);
}

// Called by libtiff with the string given to the open options as `user`. Returning 1 marks the
// message as handled, which keeps libtiff from passing it on to its global handler.
int keep_tiff_error(TIFF*, void* user, const char* module, const char* format, va_list args) {
    auto* text = static_cast<std::string*>(user);
    if (!text->empty()) return 1;  // the first error says why
    char buffer[512];
    std::vsnprintf(buffer, sizeof buffer, format, args);
    *text = module && *module ? std::string(module) + ": " + buffer : buffer;
    return 1;
}
int drop_tiff_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct TiffCloser {
    void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};

}  // namespace

// Checks size, coordinate system and position from the first directory's tags; no pixels are
// decoded. The position is compared with the manifest's geoTransform when there is one, and
// otherwise with a transform worked out from the bounds.
CoreResult<void> verify_geotiff_asset(const Asset& asset, const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(io_error(std::strerror(errno)));
    // Declared before `tiff` so that it is destroyed after it: the handler keeps a pointer to this
    // string for as long as the TIFF is open.
    std::string decoder_error;
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetErrorHandlerExtR(options, keep_tiff_error, &decoder_error);
    TIFFOpenOptionsSetWarningHandlerExtR(options, drop_tiff_warning, nullptr);
    // On success the TIFF owns the descriptor and TIFFClose closes it; on failure it still belongs
    // to this function, hence the close below.
    std::unique_ptr<TIFF, TiffCloser> tiff(TIFFFdOpenExt(fd, path.c_str(), "r", options));
    TIFFOpenOptionsFree(options);
    if (!tiff) {
        ::close(fd);
        return std::unexpected(io_error(decoder_error.empty() ? "Cannot read TIFF header" : decoder_error));
    }
    std::uint32_t width = 0, height = 0;
    if (!TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width) || !TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height) ||
        !asset.width || !asset.height || *asset.width != width || *asset.height != height)
        return std::unexpected(incomplete("GeoTIFF dimensions do not match manifest"));

    const auto keys = tag_values<std::uint16_t>(tiff.get(), 34735, TIFF_SHORT);
    if (!keys) return std::unexpected(incomplete("GeoTIFF CRS tag is missing"));
    const auto epsg = resolve_output_crs(asset.crs);
    if (!epsg) return std::unexpected(incomplete("无效的成果坐标系"));
    std::optional<std::uint16_t> model;
    // The first four values are a header and the entries after it are groups of four, so the scan
    // starts at 4. The condition i + 4 <= size leaves out a cut-off last group.
    for (std::size_t i = 4; i + 4 <= keys->size() && !model; i += 4)
        if ((*keys)[i] == 1024) model = (*keys)[i + 3];
    const std::uint16_t wanted = model == 2 ? 2048 : 3072;
    bool crs_found = false;
    // An entry matches when its value is stored in place: for a model other than 2 and an asset in
    // EPSG:3857 that is {3072, 0, 1, 3857}.
    for (std::size_t i = 4; i + 4 <= keys->size(); i += 4)
        crs_found = crs_found || ((*keys)[i] == wanted && (*keys)[i + 1] == 0 && (*keys)[i + 2] == 1 &&
                                  (*keys)[i + 3] == *epsg);
    if (keys->size() < 8 || !crs_found) return std::unexpected(incomplete("GeoTIFF CRS does not match manifest"));

    const auto scale = tag_values<double>(tiff.get(), 33550, TIFF_DOUBLE);
    if (!scale) return std::unexpected(incomplete("GeoTIFF scale tag is missing"));
    const auto tie = tag_values<double>(tiff.get(), 33922, TIFF_DOUBLE);
    if (!tie) return std::unexpected(incomplete("GeoTIFF tie point is missing"));
    const auto [west, south, east, north] = asset.bounds;
    constexpr double kLatitudeLimit = 85.051129;
    // The comparisons are written negated, so a NaN fails them as well. This runs before either
    // position check, so an asset with a geoTransform needs valid bounds in degrees too.
    if (scale->size() != 3 || tie->size() != 6 || !std::isfinite(west) || !std::isfinite(south) ||
        !std::isfinite(east) || !std::isfinite(north) || !(north < kLatitudeLimit) || !(south > -kLatitudeLimit) ||
        !(west < east) || !(south < north))
        return std::unexpected(incomplete("Invalid GeoTIFF footprint"));
    auto off = [](double a, double b, double tolerance) { return std::abs(a - b) > tolerance; };

    if (asset.geoTransform) {
        const auto [a, b, c, d, e, f] = *asset.geoTransform;
        constexpr double kTolerance = 1e-7;
        const bool finite = std::all_of(asset.geoTransform->begin(), asset.geoTransform->end(),
                                        [](double v) { return std::isfinite(v); });
        // The only transforms accepted are unrotated ones with rows running downwards: b and d
        // zero, a positive, e negative. The file stores both pixel sizes as positive numbers, so e
        // is negated: a = 0.5 and e = -0.5 match a scale of 0.5, 0.5.
        if (!finite || !(a > 0) || !(e < 0) || b != 0 || d != 0 || off((*tie)[3], c, kTolerance) ||
            off((*tie)[4], f, kTolerance) || off((*scale)[0], a, kTolerance) || off((*scale)[1], -e, kTolerance))
            return std::unexpected(incomplete("转换后的 GeoTIFF 定位与清单不一致"));
        return {};
    }
    // Without a recorded transform the position can only be worked out for EPSG:3857, where the
    // bounds in degrees fix it.
    if (asset.crs != "EPSG:3857") return std::unexpected(incomplete("转换成果缺少目标网格记录"));
    constexpr double R = 6378137, k = 0.017453292519943295, quarter_pi = 0.7853981633974483, kTolerance = 0.001;
    auto m = [&](double latitude) { return std::log(std::tan(latitude * k * 0.5 + quarter_pi)); };
    // The bounds in projected units: a west of 90 degrees gives x0 = 90 * k * R, about
    // 10018754.17. The tie point must match the top left corner, and the scale the extent divided
    // by the pixel count.
    const double x0 = west * k * R, x1 = east * k * R, top = R * m(north), bottom = R * m(south);
    if (off((*tie)[3], x0, kTolerance) || off((*tie)[4], top, kTolerance) ||
        off((*scale)[0], (x1 - x0) / width, kTolerance) || off((*scale)[1], (top - bottom) / height, kTolerance))
        return std::unexpected(incomplete("GeoTIFF geo-reference does not match manifest"));
    return {};
}

// Judges the text alone, without touching the disk. "C:x", "/x", "\x", "./x" and "a/../b" are
// refused, while "a/./b" and "a//b" pass, since a "." after the first part and empty parts change
// nothing.
bool is_safe_asset_path(std::string_view path) {
    if (path.empty()) return false;
    if (path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':') return false;
    if (path.starts_with("\\\\") || path.front() == '/' || path.front() == '\\') return false;
    bool first = true;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = path.size();
        auto part = path.substr(start, end - start);
        if (!part.empty()) {
            if (part == "..") return false;
            if (part == "." && first) return false;
            first = false;
        }
        // When no separator is left, end is the path's size, so start passes the size and the loop
        // ends.
        start = end + 1;
    }
    return true;
}

CoreResult<std::string> bundle_file_sha256(const std::filesystem::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(io_error_errno(file.string()));
    // The file goes through a fixed 64 KiB buffer, so memory use does not grow with the raster's
    // size.
    Sha256 hasher;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Built before close(), which may overwrite errno.
            auto error = io_error_errno(file.string());
            ::close(fd);
            return std::unexpected(error);
        }
        if (n == 0) break;
        hasher.update(std::string_view(buffer, static_cast<size_t>(n)));
    }
    ::close(fd);
    return hasher.hex();
}

CoreResult<Manifest> verify_bundle(const std::filesystem::path& bundle) {
    std::error_code ec;
    const auto manifest_path = bundle / "manifest.json";
    // The size is asked for first, so that an oversized manifest is refused without being read
    // into memory.
    const auto size = std::filesystem::file_size(manifest_path, ec);
    if (ec) return std::unexpected(io_error(ec.message()));
    if (size > kMaxManifestBytes) return std::unexpected(incomplete("Manifest exceeds 1 MiB"));
    auto text = fs::read_file(manifest_path);
    if (!text) return std::unexpected(io_error(text.error()));
    auto manifest = read_manifest(*text);
    if (!manifest) return std::unexpected(incomplete(manifest.error()));
    if (manifest->schemaVersion != "1.0" || manifest->kind != "tellan-bundle" || manifest->assets.empty())
        return std::unexpected(incomplete("Unsupported or empty Tellan bundle"));
    if (!manifest_quality_consistent(manifest->quality))
        return std::unexpected(incomplete("Bundle missing-tile quality is inconsistent"));
    const auto root = std::filesystem::canonical(bundle, ec);
    if (ec) return std::unexpected(io_error(ec.message()));
    for (const auto& asset : manifest->assets) {
        if (!is_safe_asset_path(asset.path)) return std::unexpected(incomplete("Unsafe asset path"));
        // Resolves symbolic links, so a link in the bundle that points elsewhere is caught by
        // inside(). An asset that does not exist fails here already.
        const auto resolved = std::filesystem::canonical(bundle / asset.path, ec);
        if (ec) return std::unexpected(io_error(ec.message()));
        if (!inside(root, resolved) || !std::filesystem::is_regular_file(resolved))
            return std::unexpected(incomplete("Asset escapes the bundle"));
        const auto length = std::filesystem::file_size(resolved, ec);
        if (ec) return std::unexpected(io_error(ec.message()));
        // The cheap length comparison comes first and saves hashing a file that cannot match.
        if (length != asset.bytes) return std::unexpected(incomplete("Asset hash or length mismatch: " + asset.path));
        auto digest = bundle_file_sha256(resolved);
        if (!digest) return std::unexpected(digest.error());
        if (*digest != asset.sha256) return std::unexpected(incomplete("Asset hash or length mismatch: " + asset.path));
        // The boundary's extent is compared three ways: the asset's own bounds, the manifest's
        // bounds and the extent computed from the GeoJSON must agree exactly.
        if (asset.id == "boundary") {
            if (asset.kind != "vector" || asset.role != "input" || asset.mimeType != "application/geo+json" ||
                asset.crs != "EPSG:4326" || !same(asset.bounds, manifest->bounds))
                return std::unexpected(incomplete("Boundary metadata does not match the bundle"));
            auto geojson = fs::read_file(resolved);
            if (!geojson) return std::unexpected(io_error(geojson.error()));
            auto polygons = boundary_from_geojson(*geojson);
            if (!polygons) return std::unexpected(incomplete(polygons.error()));
            auto extent = validate_boundary(*polygons);
            if (!extent) return std::unexpected(incomplete(extent.error()));
            const std::array<double, 4> e{extent->west, extent->south, extent->east, extent->north};
            if (!same(e, manifest->bounds)) return std::unexpected(incomplete("Boundary extent does not match the bundle"));
        }
        if (asset.id == "raw-tiles-index")
            if (auto ok = verify_raw_tile_index(bundle, resolved); !ok) return std::unexpected(ok.error());
        // Starts out as success, so an asset of a media type not named below passes on its length
        // and digest.
        CoreResult<void> content;
        if (asset.mimeType == "image/png" || asset.mimeType == "image/jpeg") content = check_image_size(asset, resolved);
        else if (asset.mimeType == "image/tiff") content = verify_geotiff_asset(asset, resolved);
        else if (asset.mimeType == "application/geopackage+sqlite3") content = check_geopackage(resolved);
        else if (asset.mimeType == "application/vnd.mbtiles") content = check_mbtiles(resolved, manifest->quality);
        if (!content) return std::unexpected(content.error());
    }
    return std::move(*manifest);
}

}  // namespace tellan::core
