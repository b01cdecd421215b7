// GCJ-02 source grids: per-pixel sample positions and alpha-weighted bilinear resampling.
//
// The warp evaluates the offset formula for every output pixel. Terms that depend only on
// the longitude are computed once per column and terms of the latitude once per row; each
// term is the same expression as in the plain formula and the sums keep their order, so
// the samples are bit for bit those of evaluating the formula pixel by pixel.
#include "tellan/core/source_coordinates.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

namespace tellan::core {

namespace {

// Shifts WGS-84 positions to GCJ-02 and builds Mercator output tiles from a source grid drawn in
// GCJ-02. The work has two passes: source_tiles_for_output finds the source position of each
// output pixel and lists the tiles those positions touch, and resample_from_source_tiles blends
// the pixels once the images of these tiles are at hand. Both passes choose neighbours through
// columns_of and rows_of, and must go on agreeing, or the second would ask for a tile the first
// did not list. Outside the offset box positions stay as they are.
constexpr double kPi = 3.141592653589793;
constexpr double kDegToRad = 0.017453292519943295;
constexpr double kRadToDeg = 57.29577951308232;
constexpr double kSemiMajor = 6378245.0;
constexpr double kEccentricity2 = 0.006693421622965943;
// Equals kSemiMajor * (1 - kEccentricity2), or 6378245 - 42692.283, so the three have to change
// together.
constexpr double kMeridianFactor = 6335552.717000426;
// Below this fraction the second neighbour's tile is not listed. Its weight is at most that
// fraction, so resampling skips it too, provided kTinyWeight is not made smaller than this.
constexpr double kTinyFraction = 1e-10;
constexpr double kTinyWeight = 1e-10;
// Beyond this zoom the world width no longer fits the integer pixel arithmetic.
constexpr std::uint8_t kMaxWarpZoom = 40;

// The limits are exclusive. source_tiles_for_output repeats them, split into a row test and a
// column test, so change both places together.
bool inside_offset_box(double longitude, double latitude) {
    return latitude > 3.86 && latitude < 53.55 && longitude > 73.66 && longitude < 135.05;
}

// The offset terms of one longitude.
struct ColumnTerms {
    // Both offsets use tenth_x and f; two_x and fifth_root go into the latitude offset, and x,
    // tenth_x2, tenth_root, g_x and g_x2 into the longitude offset.
    double x, two_x, tenth_x, fifth_root, tenth_root, tenth_x2, f, g_x, g_x2;
};

// The offset terms of one latitude.
struct RowTerms {
    // Here three_y, fifth_y2, l_y and l_y2 belong to the latitude offset and two_y to the
    // longitude offset; y is multiplied by tenth_x in both.
    double y, three_y, fifth_y2, two_y, l_y, l_y2, lat_scale, lon_scale;
};

// Longitude 116 gives x = 11, two_x = 22, tenth_x = 1.1 and tenth_x2 = 12.1. The absolute value
// keeps the roots real west of 105 degrees.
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
    t.g_x2 = (150.0 * std::sin(x / 12.0 * kPi) + 300.0 * std::sin(x / 30.0 * kPi)) * 2.0 / 3.0;
    return t;
}

// Latitude 40 gives y = 5, three_y = 15, fifth_y2 = 5 and two_y = 10.
RowTerms row_terms(double latitude) {
    RowTerms t;
    t.y = latitude - 35.0;
    const double y = t.y;
    t.three_y = 3.0 * y;
    t.fifth_y2 = 0.2 * y * y;
    t.two_y = 2.0 * y;
    t.l_y = (20.0 * std::sin(y * kPi) + 40.0 * std::sin(y / 3.0 * kPi)) * 2.0 / 3.0;
    t.l_y2 = (160.0 * std::sin(y / 12.0 * kPi) + 320.0 * std::sin(y * kPi / 30.0)) * 2.0 / 3.0;
    const double phi = latitude * kDegToRad;
    const double s = std::sin(phi);
    const double m = 1.0 - kEccentricity2 * s * s;
    const double root = std::sqrt(m);
    // Radius of curvature along the meridian, times pi: offset divides metres * 180 by it to get
    // degrees. The next scale does the same along the parallel, where the cosine shrinks the
    // circle; it would near zero at the poles, which the box keeps out.
    t.lat_scale = (kMeridianFactor / (m * root)) * kPi;
    t.lon_scale = (kSemiMajor / root) * std::cos(phi) * kPi;
    return t;
}

struct Shift {
    double longitude, latitude;
};

// Both sums are in metres until the last line. At 116, 40 the terms before the sines add up to
// about -51.84 for latitude and 338.93 for longitude. The terms c and r must have been made from
// this same longitude and latitude.
Shift offset(double longitude, double latitude, const ColumnTerms& c, const RowTerms& r) {
    const double x = c.x;
    const double y = r.y;
    double lat_offset = -100.0 + c.two_x + r.three_y + r.fifth_y2 + c.tenth_x * y + c.fifth_root;
    lat_offset += c.f;
    lat_offset += r.l_y;
    lat_offset += r.l_y2;
    double lon_offset = 300.0 + x + r.two_y + c.tenth_x2 + c.tenth_x * y + c.tenth_root;
    lon_offset += c.f;
    lon_offset += c.g_x;
    lon_offset += c.g_x2;
    return {longitude + lon_offset * 180.0 / r.lon_scale, latitude + lat_offset * 180.0 / r.lat_scale};
}

std::int64_t wrap(std::int64_t value, std::int64_t world) {
    // Nearly every column is already in range and skips the division.
    if (value >= 0 && value < world) return value;
    std::int64_t m = value % world;
    // The remainder takes the sign of the value: -1 in a world of 256 leaves -1, which becomes
    // 255.
    return m < 0 ? m + world : m;
}

// Rows stop at the edge where columns wrap, since nothing lies beyond the top or bottom of the
// map: -1 becomes 0.
std::int64_t clamp_row(std::int64_t value, std::int64_t world) { return std::clamp<std::int64_t>(value, 0, world - 1); }

// A world pixel line as its tile and the position within that tile.
struct Cell {
    std::int64_t tile;
    std::int64_t offset;
};

// Splits world pixel lines into tiles; tile sizes are powers of two in practice, and
// shifts keep the division out of the per-pixel work.
class TileSplit {
public:
    // A shift of -1 marks a size that is not a power of two. The size must not be 0, which would
    // reach the division.
    explicit TileSplit(std::int64_t size)
        : size_(size), shift_(std::has_single_bit(static_cast<std::uint64_t>(size)) ? std::countr_zero(static_cast<std::uint64_t>(size)) : -1) {}
    // Expects a value of 0 or more, as wrap and clamp_row return. With size 256, 300 gives tile 1,
    // offset 44; with size 300, 650 gives tile 2, offset 50.
    Cell operator()(std::int64_t v) const {
        if (shift_ >= 0) return {v >> shift_, v & (size_ - 1)};
        return {v / size_, v % size_};
    }
    std::int64_t size() const { return size_; }

private:
    std::int64_t size_;
    int shift_;
};

// The cells of a sample's two neighbouring columns (wrapped around the world) or rows
// (clamped to it).
struct CellPair {
    Cell first, second;
};

// Steps on without a second split: with T = 256, tile 3 offset 255 is followed by tile 4 offset 0.
// It knows nothing of the world's edge, which the callers handle first.
Cell next_cell(const Cell& c, std::int64_t T) { return c.offset + 1 < T ? Cell{c.tile, c.offset + 1} : Cell{c.tile + 1, 0}; }

CellPair columns_of(std::int64_t floor_x, std::int64_t world, const TileSplit& split) {
    const std::int64_t c0 = wrap(floor_x, world);
    const Cell first = split(c0);
    // East of the last column comes column 0: in a world of 1024, a floor of -1 wraps to 1023 and
    // pairs with 0.
    if (c0 + 1 == world) return {first, {0, 0}};
    return {first, next_cell(first, split.size())};
}

CellPair rows_of(std::int64_t floor_y, std::int64_t world, const TileSplit& split) {
    const std::int64_t r0 = clamp_row(floor_y, world);
    const Cell first = split(r0);
    // At or beyond the top or bottom edge both neighbours clamp to one row, so the pair repeats
    // it: a floor of -1 gives row 0 twice.
    if (clamp_row(floor_y + 1, world) == r0) return {first, first};
    return {first, next_cell(first, split.size())};
}

// Rounds a value in 0 ... 2^31 to the nearest integer, halves away from zero, and clamps
// it to a channel.
std::uint8_t channel(double v) {
    auto whole = static_cast<std::uint32_t>(v);
    // Tests the fraction instead of adding 0.5 first, since that sum can itself round up:
    // 0.49999999999999994 + 0.5 is 1.0 in a double.
    if (v - whole >= 0.5) ++whole;
    return static_cast<std::uint8_t>(std::min<std::uint32_t>(whole, 255));
}

}  // namespace

// Takes and returns longitude first. It goes through the same terms and sums as the warp, so both
// give the same shift for a position.
std::pair<double, double> wgs84_to_gcj02(double longitude, double latitude) {
    if (!inside_offset_box(longitude, latitude)) return {longitude, latitude};
    ColumnTerms c = column_terms(longitude);
    RowTerms r = row_terms(latitude);
    Shift s = offset(longitude, latitude, c, r);
    return {s.longitude, s.latitude};
}

// Fills samples row by row, T * T of them, in world pixel indices of the source, together with the
// sorted list of tiles needed to blend them.
Result<SourceWarp> source_tiles_for_output(std::uint8_t zoom, std::uint32_t column, std::uint32_t row,
                                           std::uint16_t tile_size) {
    constexpr const char* kLimit = "Coordinate transform requires too many source tiles for one output tile";
    // Checked before the shift: T is below 2^16, so T << 40 stays below 2^56 and fits. A tile size
    // of 0 would make the world 0 and divide by it.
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
    for (std::int64_t c = 0; c < T; ++c) {
        // The half moves to the pixel's centre. For column 1 at zoom 1 with T = 256, the first X
        // is 256.5 and its longitude 256.5 / 512 * 360 - 180 = 0.3515625.
        double X = static_cast<double>(static_cast<std::int64_t>(column) * T) + static_cast<double>(c) + 0.5;
        xs[c] = X;
        longitudes[c] = X / world * 360.0 - 180.0;
        columns[c] = column_terms(longitudes[c]);
    }

    const TileSplit split(T);
    // Keeps the list sorted and free of duplicates, by inserting at the place the binary search
    // finds.
    auto add_tile = [&](TileIndex index) {
        auto it = std::lower_bound(warp.tiles.begin(), warp.tiles.end(), index);
        if (it == warp.tiles.end() || *it != index) warp.tiles.insert(it, index);
    };

    for (std::int64_t r = 0; r < T; ++r) {
        const double Y = static_cast<double>(static_cast<std::int64_t>(row) * T) + static_cast<double>(r) + 0.5;
        // Inverse Mercator: Y at half the world gives latitude 0, and smaller Y lies further
        // north.
        const double latitude = std::atan(std::sinh((1.0 - 2.0 * Y / world) * kPi)) * kRadToDeg;
        const bool row_in_box = latitude > 3.86 && latitude < 53.55;
        // Outside the band the terms stay zero and go unread, because the pixel test below asks
        // row_in_box first.
        const RowTerms terms = row_in_box ? row_terms(latitude) : RowTerms{};
        TileIndex last{UINT32_MAX, UINT32_MAX};
        for (std::int64_t c = 0; c < T; ++c) {
            const double longitude = longitudes[c];
            double sx = xs[c];
            double sy = Y;
            if (row_in_box && longitude > 73.66 && longitude < 135.05) {
                Shift s = offset(longitude, latitude, columns[c], terms);
                // Without a shift the exact pixel centre is kept; going through the projection and
                // back could move it by a rounding error and bring in needless neighbours.
                if (s.longitude != longitude || s.latitude != latitude) {
                    const double phi = s.latitude * kDegToRad;
                    sx = (s.longitude + 180.0) / 360.0 * world;
                    sy = (1.0 - std::log(1.0 / std::cos(phi) + std::tan(phi)) / kPi) * 0.5 * world;
                }
            }
            // Back from centres to pixel indices: an unshifted X of 256.5 becomes 256 with
            // fraction 0, so it samples just that source pixel.
            const double px = sx - 0.5;
            const double py = sy - 0.5;
            warp.samples[static_cast<std::size_t>(r * T + c)] = {px, py};

            const double fx = std::floor(px);
            const double fy = std::floor(py);
            const CellPair cols = columns_of(static_cast<std::int64_t>(fx), world_i, split);
            const CellPair rows = rows_of(static_cast<std::int64_t>(fy), world_i, split);
            // A px of 700.25 needs columns 700 and 701, a px of 700 only the first, so an
            // unshifted output tile does not pull in the tiles next to it.
            const int nx = px - fx < kTinyFraction ? 1 : 2;
            const int ny = py - fy < kTinyFraction ? 1 : 2;
            for (int dy = 0; dy < ny; ++dy) {
                for (int dx = 0; dx < nx; ++dx) {
                    const Cell& col = dx ? cols.second : cols.first;
                    const Cell& row_cell = dy ? rows.second : rows.first;
                    TileIndex index{static_cast<std::uint32_t>(col.tile), static_cast<std::uint32_t>(row_cell.tile)};
                    // Only a shortcut past the search when the tile repeats; add_tile would drop
                    // the duplicate anyway.
                    if (index == last) continue;
                    last = index;
                    add_tile(index);
                    // Tested after each insertion, so a spread that is too wide stops at the first
                    // tile over the limit.
                    if (warp.tiles.size() > kMaxWarpSourceTiles) return fail("SOURCE_WARP_LIMIT", kLimit);
                }
            }
        }
    }
    return warp;
}

// Expects an image for each tile in warp.tiles. Output pixel i belongs to sample i, and a pixel no
// source colour reaches keeps the transparent black the buffer starts with.
Result<RgbaImage> resample_from_source_tiles(const SourceWarp& warp, const SourceTileImages& tiles) {
    const std::int64_t T = warp.tile_size;
    const std::int64_t world = warp.world;
    RgbaImage out{static_cast<std::uint32_t>(T), static_cast<std::uint32_t>(T),
                  std::vector<std::uint8_t>(static_cast<std::size_t>(T * T * 4), 0)};
    // A size of 0 would divide by zero in the split, and a world of 0 would do so in wrap.
    if (T == 0 || world <= 0) return out;
    const TileSplit split(T);

    // The last tile looked up; neighbouring samples nearly always share it.
    TileIndex cached_index{UINT32_MAX, UINT32_MAX};
    const RgbaImage* cached = nullptr;
    std::size_t cached_rows = 0;

    // With fewer samples than pixels the rest of the image stays transparent.
    const std::size_t count = std::min(warp.samples.size(), static_cast<std::size_t>(T * T));
    for (std::size_t i = 0; i < count; ++i) {
        const auto [sx, sy] = warp.samples[i];
        const double fx = std::floor(sx);
        const double fy = std::floor(sy);
        const double a = sx - fx;
        const double b = sy - fy;
        const CellPair cols = columns_of(static_cast<std::int64_t>(fx), world, split);
        const CellPair rows = rows_of(static_cast<std::int64_t>(fy), world, split);
        // Bit 0 of k picks the column and bit 1 the row. With a = 0.25 and b = 0.5 the weights are
        // 0.375, 0.125, 0.375 and 0.125, which add up to 1.
        const double weights[4] = {(1.0 - a) * (1.0 - b), a * (1.0 - b), (1.0 - a) * b, a * b};
        double sum_a = 0, sum_r = 0, sum_g = 0, sum_b = 0;
        for (int k = 0; k < 4; ++k) {
            const double w = weights[k];
            // Has to come before the lookup: the tile of so light a neighbour may not have been
            // listed, and would be reported as missing.
            if (w < kTinyWeight) continue;
            const Cell& col = (k & 1) ? cols.second : cols.first;
            const Cell& row = (k >> 1) ? rows.second : rows.first;
            const TileIndex index{static_cast<std::uint32_t>(col.tile), static_cast<std::uint32_t>(row.tile)};
            if (index != cached_index) {
                auto it = tiles.find(index);
                // A tile that is absent fails the whole image, whereas one that is merely too
                // short counts as transparent where it ends.
                if (it == tiles.end()) {
                    return fail("SOURCE_TILE_MISSING", "A required coordinate-transform neighbour is missing");
                }
                cached_index = index;
                // Points into the caller's map, which must not change during the call.
                cached = &it->second;
                // Rows actually present; a short buffer never gets read past its end.
                cached_rows = cached->width == 0
                                  ? 0
                                  : std::min<std::size_t>(cached->height, cached->pixels.size() / (4 * std::size_t{cached->width}));
            }
            const auto px = static_cast<std::uint64_t>(col.offset);
            const auto py = static_cast<std::uint64_t>(row.offset);
            if (px >= cached->width || py >= cached_rows) continue;  // beyond a short tile: transparent
            const std::uint8_t* p = cached->pixels.data() + (py * cached->width + px) * 4;
            const double alpha = p[3];
            // Weighting colour by alpha keeps transparent pixels from tinting the result. Opaque
            // red and a transparent pixel at 0.5 each give sum_a = 127.5 and sum_r = 32512.5, so
            // red stays 255 and alpha becomes 128.
            sum_a += w * alpha;
            sum_r += w * p[0] * alpha;
            sum_g += w * p[1] * alpha;
            sum_b += w * p[2] * alpha;
        }
        // Also guards the divisions. Alpha itself is not scaled up for neighbours that were
        // skipped, so the image fades out where a source tile ends short.
        if (sum_a > 0) {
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
