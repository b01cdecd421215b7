// Loading the boundary library and decoding one region's geometry.
#include "online_boundary/boundary_library.hpp"

#include <cmath>
#include <limits>
#include <numbers>

#include "tellan/base/gzip.hpp"
#include "tellan/base/json/reader.hpp"

namespace tellan::online_boundary {
namespace {

// A forward cursor over an inflated payload. It holds a view, so the payload string must outlive
// it. A read that runs short gives nullopt; delta() may already have consumed bytes by then, so
// the caller must stop at the first failure.
class PayloadReader {
public:
    explicit PayloadReader(std::string_view data) : data_(data) {}

    std::optional<std::uint32_t> u32() {
        // at_ never passes the end, so this subtraction cannot wrap, while at_ + 4 would need its
        // own care.
        if (data_.size() - at_ < 4) return std::nullopt;
        std::uint32_t v = 0;
        // Goes from the last byte to the first because the value is little-endian: 01 02 00 00
        // gives 513.
        for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(data_[at_ + i]);
        at_ += 4;
        return v;
    }

    // A zigzag LEB128 value of at most nine bytes.
    std::optional<std::int64_t> delta() {
        std::uint64_t v = 0;
        for (int i = 0; i < 9; ++i) {
            if (at_ >= data_.size()) return std::nullopt;
            const auto byte = static_cast<unsigned char>(data_[at_++]);
            // The lowest seven bits come first: AC 02 is 44 + (2 << 7) = 300. Nine groups fill 63
            // bits, so the shift stays at 56 or less.
            v |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
            // Undoes the zigzag: even 300 becomes 150, odd 3 becomes 1 ^ -1 = -2.
            if (!(byte & 0x80)) return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1);
        }
        return std::nullopt;
    }

    bool done() const { return at_ == data_.size(); }

private:
    std::string_view data_;
    std::size_t at_ = 0;
};

// A plain rectangle with inclusive edges, not the border. NaN fails the comparisons and counts as
// outside.
bool inside_china(double lon, double lat) { return lon >= 72.004 && lon <= 137.8347 && lat >= 0.8293 && lat <= 55.8271; }

}  // namespace

BoundaryLibrary load_boundary_library(BoundaryPieces pieces) {
    BoundaryLibrary library;
    // Stores views only, so the bytes behind the pieces must outlive the library.
    library.pieces = pieces;
    auto regions = json::from_text<std::vector<Region>>(pieces.index);
    if (regions) library.regions = std::move(*regions);
    else library.failure = regions.error();
    return library;
}

const BoundaryLibrary& boundary_library() {
    // A local static is initialised once even when threads race for the first call. A failed load
    // is therefore kept until the process ends.
    static const BoundaryLibrary library = load_boundary_library(embedded_boundary_pieces());
    return library;
}

Result<const std::vector<Region>*> library_regions(const BoundaryLibrary& library) {
    if (library.failure) return fail("BOUNDARY_LIBRARY_INVALID", std::string(kLibraryInvalid));
    // The pointer leads into the library and is valid only as long as it is.
    return &library.regions;
}

Result<json::Value> read_boundary_manifest(std::string_view text) {
    auto value = json::parse(text);
    if (!value) return fail("BOUNDARY_LIBRARY_INVALID", std::string(kManifestInvalid));
    return std::move(*value);
}

Result<std::string_view> region_geometry_bytes(const Region& region, std::string_view blob) {
    std::uint64_t end = 0;
    // The overflow test comes first: offset 2^64-1 with length 2 would wrap to 1 and look in
    // range. A range ending exactly at the blob's end is allowed.
    if (__builtin_add_overflow(region.offset, region.length, &end) || end > blob.size())
        return fail("BOUNDARY_LIBRARY_INVALID", std::string(kRangeInvalid));
    return blob.substr(region.offset, region.length);
}

Result<core::BoundaryGeometry> decode_region_geometry(std::string_view bytes) {
    auto invalid = [] { return fail("BOUNDARY_LIBRARY_INVALID", std::string(kGeometryInvalid)); };
    // At most the cap is inflated: what lies past it is not read.
    auto payload = gzip::inflate(bytes, kMaxDecodedGeometryBytes);
    if (!payload) return invalid();
    PayloadReader in(*payload);
    auto polygons = in.u32();
    // Checked before the reserve, so a corrupt count cannot request a huge allocation. Zero
    // polygons is valid and gives an empty geometry.
    if (!polygons || *polygons > kMaxRegionPolygons) return invalid();
    core::BoundaryGeometry geometry;
    geometry.polygons.reserve(*polygons);
    std::uint64_t total = 0;
    for (std::uint32_t p = 0; p < *polygons; ++p) {
        auto rings = in.u32();
        if (!rings || *rings < 1 || *rings > kMaxPolygonRings) return invalid();
        core::Polygon polygon;
        for (std::uint32_t r = 0; r < *rings; ++r) {
            auto points = in.u32();
            if (!points || *points < kMinRingPoints || *points > kMaxRegionPoints) return invalid();
            // The limit covers all rings of the region together, and is tested before the ring's
            // memory is reserved.
            total += *points;
            if (total > kMaxRegionPoints) return invalid();
            core::Ring ring;
            ring.reserve(*points);
            // Each ring restarts at zero, so its first pair of deltas is the absolute position.
            // encode_region_payload does the same.
            std::int64_t x = 0;
            std::int64_t y = 0;
            for (std::uint32_t i = 0; i < *points; ++i) {
                auto dx = in.delta();
                if (!dx) return invalid();
                auto dy = in.delta();
                if (!dy) return invalid();
                // Signed overflow would be undefined, and corrupt deltas can be large enough to
                // cause it.
                if (__builtin_add_overflow(x, *dx, &x) || __builtin_add_overflow(y, *dy, &y)) return invalid();
                // Sums stay in integers and are scaled only here, so rounding does not build up
                // along the ring: 11640000000 becomes 116.4.
                ring.push_back({static_cast<double>(x) / kCoordinateScale, static_cast<double>(y) / kCoordinateScale});
            }
            polygon.push_back(std::move(ring));
        }
        geometry.polygons.push_back(std::move(polygon));
    }
    // Bytes left after the last polygon mean the counts and the data disagree.
    if (!in.done()) return invalid();
    return geometry;
}

std::string region_adcode(const Region& region) {
    std::string code = region.id;
    // "11" becomes "110000"; an id of six or more characters is returned whole, not cut.
    if (code.size() < 6) code.append(6 - code.size(), '0');
    return code;
}

core::Position gcj02_forward(double lon, double lat) {
    if (!inside_china(lon, lat)) return {lon, lat};
    constexpr double pi = std::numbers::pi;
    const double x = lon - 105.0;
    const double y = lat - 35.0;
    auto s = [](double v) { return std::sin(v * pi); };
    // Both offsets are in metres until they are divided by the ellipsoid's radii below. x is
    // negative west of 105 degrees, hence the fabs under the root.
    double d_lat = -100.0 + 2.0 * x + 3.0 * y + 0.2 * y * y + 0.1 * x * y + 0.2 * std::sqrt(std::fabs(x)) +
                   (20.0 * s(6.0 * x) + 20.0 * s(2.0 * x)) * 2.0 / 3.0 + (20.0 * s(y) + 40.0 * s(y / 3.0)) * 2.0 / 3.0 +
                   (160.0 * s(y / 12.0) + 320.0 * s(y / 30.0)) * 2.0 / 3.0;
    double d_lon = 300.0 + x + 2.0 * y + 0.1 * x * x + 0.1 * x * y + 0.1 * std::sqrt(std::fabs(x)) +
                   (20.0 * s(6.0 * x) + 20.0 * s(2.0 * x)) * 2.0 / 3.0 + (20.0 * s(x) + 40.0 * s(x / 3.0)) * 2.0 / 3.0 +
                   (150.0 * s(x / 12.0) + 300.0 * s(x / 30.0)) * 2.0 / 3.0;
    constexpr double a = 6378245.0;
    constexpr double ee = 0.006693421622965943;
    // Equals a * (1 - ee), so it must change together with those two.
    constexpr double a_one_minus_ee = 6335552.717000426;
    const double phi = lat * pi / 180.0;
    const double m = 1.0 - ee * std::sin(phi) * std::sin(phi);
    d_lat = d_lat * 180.0 / (pi * a_one_minus_ee / (m * std::sqrt(m)));
    // A degree of longitude shrinks with cos(phi); the box ends at 55.8271 degrees, so the cosine
    // stays well above zero.
    d_lon = d_lon * 180.0 / (pi * (a / std::sqrt(m)) * std::cos(phi));
    return {lon + d_lon, lat + d_lat};
}

core::Position gcj02_to_wgs84(double lon, double lat) {
    core::Position t{lon, lat};
    // The offset changes slowly with position, so subtracting the forward error from the guess
    // converges quickly. Outside the box the forward step changes nothing, and the first round
    // returns the input.
    for (int i = 0; i < 10; ++i) {
        const core::Position g = gcj02_forward(t[0], t[1]);
        const double dx = g[0] - lon;
        const double dy = g[1] - lat;
        t = {t[0] - dx, t[1] - dy};
        // The correction is applied before this test, so the last one is not lost. 1e-9 degrees is
        // about 0.1 mm on the ground.
        if (i < 9 && std::max(std::fabs(dx), std::fabs(dy)) < 1e-9) break;
    }
    return t;
}

}  // namespace tellan::online_boundary
