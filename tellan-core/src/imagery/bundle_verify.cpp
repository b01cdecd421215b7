// Bundle verification against manifest.json.
#include "tellan/core/imagery/bundle_verify.hpp"

#include <fcntl.h>
#include <tiffio.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "tellan/base/digest.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/base/sqlite/database.hpp"
#include "tellan/core/boundary.hpp"
#include "tellan/core/tile_exports/tile_exports.hpp"
#include "tellan/core/tile_image.hpp"

namespace tellan::core {
namespace {

CoreError incomplete(std::string message) { return CoreError("ARTIFACT_INCOMPLETE", std::move(message)); }

bool same(const std::array<double, 4>& a, const std::array<double, 4>& b) {
    for (int i = 0; i < 4; ++i)
        if (!(a[i] == b[i])) return false;
    return true;
}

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
    if (asset.width != header->width || asset.height != header->height)
        return std::unexpected(incomplete("Raster dimensions do not match manifest"));
    return {};
}

CoreResult<void> check_geotiff(const Asset& asset, const std::filesystem::path& path) {
    TIFFSetWarningHandler(nullptr);
    TIFF* tiff = TIFFOpen(path.c_str(), "r");
    if (!tiff) return std::unexpected(io_error("TIFF: the file could not be opened"));
    std::uint32_t width = 0, height = 0;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
    TIFFClose(tiff);
    if (asset.width != width || asset.height != height)
        return std::unexpected(incomplete("Raster dimensions do not match manifest"));
    return {};
}

}  // namespace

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
        start = end + 1;
    }
    return true;
}

CoreResult<std::string> bundle_file_sha256(const std::filesystem::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(io_error_errno(file.string()));
    Sha256 hasher;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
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
        const auto resolved = std::filesystem::canonical(bundle / asset.path, ec);
        if (ec) return std::unexpected(io_error(ec.message()));
        if (!inside(root, resolved) || !std::filesystem::is_regular_file(resolved))
            return std::unexpected(incomplete("Asset escapes the bundle"));
        const auto length = std::filesystem::file_size(resolved, ec);
        if (ec) return std::unexpected(io_error(ec.message()));
        if (length != asset.bytes) return std::unexpected(incomplete("Asset hash or length mismatch: " + asset.path));
        auto digest = bundle_file_sha256(resolved);
        if (!digest) return std::unexpected(digest.error());
        if (*digest != asset.sha256) return std::unexpected(incomplete("Asset hash or length mismatch: " + asset.path));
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
        CoreResult<void> content;
        if (asset.mimeType == "image/png" || asset.mimeType == "image/jpeg") content = check_image_size(asset, resolved);
        else if (asset.mimeType == "image/tiff") content = check_geotiff(asset, resolved);
        else if (asset.mimeType == "application/geopackage+sqlite3") content = check_geopackage(resolved);
        else if (asset.mimeType == "application/vnd.mbtiles") content = check_mbtiles(resolved, manifest->quality);
        if (!content) return std::unexpected(content.error());
    }
    return std::move(*manifest);
}

}  // namespace tellan::core
