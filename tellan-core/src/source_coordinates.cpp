// GCJ-02 source grids: per-pixel sample positions and alpha-weighted bilinear resampling.
//
// The warp evaluates the offset formula for every output pixel. Terms that depend only on
// the longitude are computed once per column and terms of the latitude once per row; each
// term is the same expression as in the plain formula and the sums keep their order, so
// the samples are bit for bit those of evaluating the formula pixel by pixel.
#include "tellan/core/source_coordinates.hpp"

#include <algorithm>
#include <cmath>

namespace tellan::core {

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kDegToRad = 0.017453292519943295;
constexpr double kRadToDeg = 57.29577951308232;
constexpr double kSemiMajor = 6378245.0;
constexpr double kEccentricity2 = 0.006693421622965943;
constexpr double kMeridianFactor = 6335552.717000426;
constexpr double kTinyFraction = 1e-10;
constexpr double kTinyWeight = 1e-10;
// Beyond this zoom the world width no longer fits the integer pixel arithmetic.
constexpr std::uint8_t kMaxWarpZoom = 40;

bool inside_offset_box(double longitude, double latitude) {
    return latitude > 3.86 && latitude < 53.55 && longitude > 73.66 && longitude < 135.05;
}

// The offset terms of one longitude.
struct ColumnTerms {
    double x, two_x, tenth_x, fifth_root, tenth_root, tenth_x2, f, g_x;
};

// The offset terms of one latitude.
struct RowTerms {
    double y, three_y, fifth_y2, two_y, l_y, lat_scale, lon_scale;
};

ColumnTerms column_terms(double longitude) {
    ColumnTerms t;
    t.x = longitude - 105.0;
    const double x = t.x;
    t.two_x = 2.0 * x;
    t.tenth_x = 0.1 * x;
    t.fifth_root = 0.2 * std::sqrt(std::fabs(x));
    t.tenth_root = 0.1 * std::sqrt(std::fabs(x));
    t.tenth_x2 = 0.1 * x * x;
    t.f = (20.0 * std::sin(6.0 * x * kPi) + 20.0 * std::sin(2.0 * x * kPi)) * 2.0 / 3.0;
    t.g_x = (20.0 * std::sin(x * kPi) + 40.0 * std::sin(x / 3.0 * kPi)) * 2.0 / 3.0;
    return t;
}

RowTerms row_terms(double latitude) {
    RowTerms t;
    t.y = latitude - 35.0;
    const double y = t.y;
    t.three_y = 3.0 * y;
    t.fifth_y2 = 0.2 * y * y;
    t.two_y = 2.0 * y;
    t.l_y = (20.0 * std::sin(y * kPi) + 40.0 * std::sin(y / 3.0 * kPi)) * 2.0 / 3.0;
    const double phi = latitude * kDegToRad;
    const double s = std::sin(phi);
    const double m = 1.0 - kEccentricity2 * s * s;
    const double root = std::sqrt(m);
    t.lat_scale = (kMeridianFactor / (m * root)) * kPi;
    t.lon_scale = (kSemiMajor / root) * std::cos(phi) * kPi;
    return t;
}

// The second latitude term pair, which depends on the latitude only.
double l_y2(double y) { return (160.0 * std::sin(y / 12.0 * kPi) + 320.0 * std::sin(y * kPi / 30.0)) * 2.0 / 3.0; }
// The last longitude term pair, which depends on the longitude only.
double g_x2(double x) { return (150.0 * std::sin(x / 12.0 * kPi) + 300.0 * std::sin(x / 30.0 * kPi)) * 2.0 / 3.0; }

struct Shift {
    double longitude, latitude;
};

Shift offset(double longitude, double latitude, const ColumnTerms& c, double c_g_x2, const RowTerms& r,
             double r_l_y2) {
    const double x = c.x;
    const double y = r.y;
    double lat_offset = -100.0 + c.two_x + r.three_y + r.fifth_y2 + c.tenth_x * y + c.fifth_root;
    lat_offset += c.f;
    lat_offset += r.l_y;
    lat_offset += r_l_y2;
    double lon_offset = 300.0 + x + r.two_y + c.tenth_x2 + c.tenth_x * y + c.tenth_root;
    lon_offset += c.f;
    lon_offset += c.g_x;
    lon_offset += c_g_x2;
    return {longitude + lon_offset * 180.0 / r.lon_scale, latitude + lat_offset * 180.0 / r.lat_scale};
}

std::int64_t wrap(std::int64_t value, std::int64_t world) {
    std::int64_t m = value % world;
    return m < 0 ? m + world : m;
}

std::int64_t clamp_row(std::int64_t value, std::int64_t world) { return std::clamp<std::int64_t>(value, 0, world - 1); }

}  // namespace

std::pair<double, double> wgs84_to_gcj02(double longitude, double latitude) {
    if (!inside_offset_box(longitude, latitude)) return {longitude, latitude};
    ColumnTerms c = column_terms(longitude);
    RowTerms r = row_terms(latitude);
    Shift s = offset(longitude, latitude, c, g_x2(c.x), r, l_y2(r.y));
    return {s.longitude, s.latitude};
}

Result<SourceWarp> source_tiles_for_output(std::uint8_t zoom, std::uint32_t column, std::uint32_t row,
                                           std::uint16_t tile_size) {
    constexpr const char* kLimit = "Coordinate transform requires too many source tiles for one output tile";
    if (zoom > kMaxWarpZoom || tile_size == 0) return fail("SOURCE_WARP_LIMIT", kLimit);
    const std::int64_t T = tile_size;
    const std::int64_t world_i = T << zoom;
    const double world = static_cast<double>(world_i);

    SourceWarp warp;
    warp.world = world_i;
    warp.tile_size = tile_size;
    warp.samples.resize(static_cast<std::size_t>(T * T));

    // Column terms once per output column.
    std::vector<double> longitudes(static_cast<std::size_t>(T));
    std::vector<double> xs(static_cast<std::size_t>(T));
    std::vector<ColumnTerms> columns(static_cast<std::size_t>(T));
    std::vector<double> column_g_x2(static_cast<std::size_t>(T));
    for (std::int64_t c = 0; c < T; ++c) {
        double X = static_cast<double>(static_cast<std::int64_t>(column) * T) + static_cast<double>(c) + 0.5;
        xs[c] = X;
        longitudes[c] = X / world * 360.0 - 180.0;
        columns[c] = column_terms(longitudes[c]);
        column_g_x2[c] = g_x2(columns[c].x);
    }

    auto add_tile = [&](TileIndex index) {
        auto it = std::lower_bound(warp.tiles.begin(), warp.tiles.end(), index);
        if (it == warp.tiles.end() || *it != index) warp.tiles.insert(it, index);
    };

    for (std::int64_t r = 0; r < T; ++r) {
        const double Y = static_cast<double>(static_cast<std::int64_t>(row) * T) + static_cast<double>(r) + 0.5;
        const double latitude = std::atan(std::sinh((1.0 - 2.0 * Y / world) * kPi)) * kRadToDeg;
        const bool row_in_box = latitude > 3.86 && latitude < 53.55;
        RowTerms terms{};
        double row_l_y2 = 0;
        if (row_in_box) {
            terms = row_terms(latitude);
            row_l_y2 = l_y2(terms.y);
        }
        TileIndex last{UINT32_MAX, UINT32_MAX};
        for (std::int64_t c = 0; c < T; ++c) {
            const double longitude = longitudes[c];
            double sx = xs[c];
            double sy = Y;
            if (row_in_box && longitude > 73.66 && longitude < 135.05) {
                Shift s = offset(longitude, latitude, columns[c], column_g_x2[c], terms, row_l_y2);
                if (s.longitude != longitude || s.latitude != latitude) {
                    const double phi = s.latitude * kDegToRad;
                    sx = (s.longitude + 180.0) / 360.0 * world;
                    sy = (1.0 - std::log(1.0 / std::cos(phi) + std::tan(phi)) / kPi) * 0.5 * world;
                }
            }
            const double px = sx - 0.5;
            const double py = sy - 0.5;
            warp.samples[static_cast<std::size_t>(r * T + c)] = {px, py};

            const double fx = std::floor(px);
            const double fy = std::floor(py);
            const std::int64_t ix = static_cast<std::int64_t>(fx);
            const std::int64_t iy = static_cast<std::int64_t>(fy);
            const int nx = px - fx < kTinyFraction ? 1 : 2;
            const int ny = py - fy < kTinyFraction ? 1 : 2;
            for (int dy = 0; dy < ny; ++dy) {
                for (int dx = 0; dx < nx; ++dx) {
                    std::int64_t wc = wrap(ix + dx, world_i);
                    std::int64_t wr = clamp_row(iy + dy, world_i);
                    TileIndex index{static_cast<std::uint32_t>(wc / T), static_cast<std::uint32_t>(wr / T)};
                    if (index == last) continue;
                    last = index;
                    add_tile(index);
                    if (warp.tiles.size() > kMaxWarpSourceTiles) return fail("SOURCE_WARP_LIMIT", kLimit);
                }
            }
        }
    }
    return warp;
}

Result<RgbaImage> resample_from_source_tiles(const SourceWarp& warp, const SourceTileImages& tiles) {
    const std::int64_t T = warp.tile_size;
    const std::int64_t world = warp.world;
    RgbaImage out{static_cast<std::uint32_t>(T), static_cast<std::uint32_t>(T),
                  std::vector<std::uint8_t>(static_cast<std::size_t>(T * T * 4), 0)};
    if (T == 0 || world <= 0) return out;

    // The last tile looked up; neighbouring samples nearly always share it.
    TileIndex cached_index{UINT32_MAX, UINT32_MAX};
    const RgbaImage* cached = nullptr;
    std::size_t cached_rows = 0;

    const std::size_t count = std::min(warp.samples.size(), static_cast<std::size_t>(T * T));
    for (std::size_t i = 0; i < count; ++i) {
        const auto [sx, sy] = warp.samples[i];
        const double fx = std::floor(sx);
        const double fy = std::floor(sy);
        const double a = sx - fx;
        const double b = sy - fy;
        const std::int64_t ix = static_cast<std::int64_t>(fx);
        const std::int64_t iy = static_cast<std::int64_t>(fy);
        const double weights[4] = {(1.0 - a) * (1.0 - b), a * (1.0 - b), (1.0 - a) * b, a * b};
        double sum_a = 0, sum_r = 0, sum_g = 0, sum_b = 0;
        for (int k = 0; k < 4; ++k) {
            const double w = weights[k];
            if (w < kTinyWeight) continue;
            const std::int64_t wc = wrap(ix + (k & 1), world);
            const std::int64_t wr = clamp_row(iy + (k >> 1), world);
            const TileIndex index{static_cast<std::uint32_t>(wc / T), static_cast<std::uint32_t>(wr / T)};
            if (index != cached_index) {
                auto it = tiles.find(index);
                if (it == tiles.end()) {
                    return fail("SOURCE_TILE_MISSING", "A required coordinate-transform neighbour is missing");
                }
                cached_index = index;
                cached = &it->second;
                // Rows actually present; a short buffer never gets read past its end.
                cached_rows = cached->width == 0
                                  ? 0
                                  : std::min<std::size_t>(cached->height, cached->pixels.size() / (4 * std::size_t{cached->width}));
            }
            const std::uint64_t px = static_cast<std::uint64_t>(wc % T);
            const std::uint64_t py = static_cast<std::uint64_t>(wr % T);
            if (px >= cached->width || py >= cached_rows) continue;  // beyond a short tile: transparent
            const std::uint8_t* p = cached->pixels.data() + (py * cached->width + px) * 4;
            const double alpha = p[3];
            sum_a += w * alpha;
            sum_r += w * p[0] * alpha;
            sum_g += w * p[1] * alpha;
            sum_b += w * p[2] * alpha;
        }
        if (sum_a > 0) {
            auto channel = [](double v) { return static_cast<std::uint8_t>(std::clamp(std::round(v), 0.0, 255.0)); };
            std::uint8_t* o = out.pixels.data() + i * 4;
            o[0] = channel(sum_r / sum_a);
            o[1] = channel(sum_g / sum_a);
            o[2] = channel(sum_b / sum_a);
            o[3] = channel(sum_a);
        }
    }
    return out;
}

}  // namespace tellan::core
