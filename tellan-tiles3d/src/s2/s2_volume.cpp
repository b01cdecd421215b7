// The part of the S2 geometry that bounding volumes need.
#include <cmath>

#include "tellan/tiles3d/s2.hpp"

namespace tellan::tiles3d {
namespace {

// Hilbert curve tables of the S2 cell hierarchy: position -> ij (i high bit) by orientation,
// and the orientation change after each position.
constexpr int kPosToIj[4][4] = {{0, 1, 3, 2}, {0, 2, 3, 1}, {3, 2, 0, 1}, {3, 1, 0, 2}};
// Applied by XOR: bit 0 swaps i and j, bit 1 inverts both. From orientation 1, position 3 leads to
// 1 ^ 3 = 2.
constexpr int kPosToOrientation[4] = {1, 0, 0, 3};
constexpr double kDegrees = 57.29577951308232;

// The quadratic S2 projection from s in 0..1 to a face coordinate in -1..1, symmetric about the
// middle: 0.5 gives 0, 0.75 gives about 0.417 and 0.25 about -0.417.
double face_coordinate(double s) {
    return s >= 0.5 ? (4 * s * s - 1) / 3 : (1 - 4 * (1 - s) * (1 - s)) / 3;
}

// The point lies on the cube, not on the unit sphere; that is enough because only angles are taken
// from it.
void face_point(int face, double u, double v, double& x, double& y, double& z) {
    switch (face) {
        case 0: x = 1, y = u, z = v; break;
        case 1: x = -u, y = 1, z = v; break;
        case 2: x = -u, y = -v, z = 1; break;
        case 3: x = -1, y = -v, z = -u; break;
        case 4: x = v, y = -1, z = -u; break;
        default: x = v, y = u, z = -1; break;
    }
}

// Brings a longitude into -180 (included) to 180 (excluded): 190 becomes -170, and 180 becomes
// -180. fmod keeps the sign of its input, hence the correction for negative remainders.
double wrap(double x) {
    double r = std::fmod(x + 180.0, 360.0);
    if (r < 0) r += 360.0;
    return r - 180.0;
}

const json::Value* s2_extension(const json::Value& volume) {
    const auto* extensions = volume.is_object() ? volume.find("extensions") : nullptr;
    const auto* s2 = extensions && extensions->is_object() ? extensions->find("3DTILES_bounding_volume_S2") : nullptr;
    return s2 && s2->is_object() ? s2 : nullptr;
}

}  // namespace

// Decodes the token into face, level and i, j by following the Hilbert curve down from the face,
// then reads the height range.
std::expected<S2Volume, std::string> read_s2_volume(const json::Value& volume) {
    const auto* s2 = s2_extension(volume);
    if (!s2) return std::unexpected("S2 bounding volume missing");
    const auto* token = s2->find("token");
    if (!token || !token->is_string()) return std::unexpected("S2 token missing");
    const std::string& text = token->as_string();
    if (text.empty() || text.size() > 16) return std::unexpected("Invalid S2 token");
    std::uint64_t digits = 0;
    for (char c : text) {
        int d = -1;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        if (d < 0) return std::unexpected("Invalid S2 token");
        digits = (digits << 4) | static_cast<std::uint64_t>(d);
    }
    S2Volume out;
    // Tokens leave out trailing zero digits, so the digits read are the high ones: "1" becomes a 1
    // at bit 60, the whole of face 0.
    out.cell_id = text.size() == 16 ? digits : digits << (64 - 4 * text.size());
    // Must precede the count of trailing zeros, which is undefined for zero.
    if (out.cell_id == 0) return std::unexpected("Invalid S2 cell ID");
    out.face = static_cast<int>(out.cell_id >> 61);
    const int lowest = __builtin_ctzll(out.cell_id);
    // The lowest set bit marks the level and sits at an even position from 0 to 60; the three bits
    // above hold the face, 0 to 5.
    if (out.face >= 6 || lowest % 2 != 0 || lowest > 60) return std::unexpected("Invalid S2 cell ID");
    // Bit 60 gives level 0, bit 58 level 1 and bit 0 level 30.
    out.level = 30 - lowest / 2;
    int orientation = out.face % 2;
    for (int k = 0; k < out.level; ++k) {
        // Each level takes two bits, starting just below the face bits, and adds one bit to both i
        // and j.
        const int position = static_cast<int>((out.cell_id >> (59 - 2 * k)) & 3);
        const int ij = kPosToIj[orientation][position];
        out.i = (out.i << 1) | static_cast<std::uint32_t>(ij >> 1);
        out.j = (out.j << 1) | static_cast<std::uint32_t>(ij & 1);
        orientation ^= kPosToOrientation[position];
    }
    const auto* minimum = s2->find("minimumHeight");
    if (!minimum || !minimum->is_number()) return std::unexpected("Invalid S2 minimum height");
    const auto* maximum = s2->find("maximumHeight");
    if (!maximum || !maximum->is_number()) return std::unexpected("Invalid S2 maximum height");
    out.minimum_height = minimum->to_f64();
    out.maximum_height = maximum->to_f64();
    if (out.minimum_height > out.maximum_height) return std::unexpected("S2 minimum height exceeds maximum height");
    return out;
}

// Bounds the cell in degrees from up to nine sample points. West may exceed east in the result
// when the cell crosses the antimeridian.
std::expected<Footprint, std::string> s2_footprint(const json::Value& volume) {
    auto cell = read_s2_volume(volume);
    if (!cell) return std::unexpected(cell.error());
    const double size = std::ldexp(1.0, cell->level);
    const double umin = face_coordinate(cell->i / size), umax = face_coordinate((cell->i + 1) / size);
    const double vmin = face_coordinate(cell->j / size), vmax = face_coordinate((cell->j + 1) / size);
    double x, y, z;
    face_point(cell->face, (umin + umax) / 2, (vmin + vmax) / 2, x, y, z);
    // Longitudes are unwrapped around the cell's middle so that minimum and maximum stay
    // meaningful: with a middle of 175, a corner at -170 counts as 190.
    const double reference = std::atan2(y, x) * kDegrees;
    double west = 1e300, east = -1e300, south = 1e300, north = -1e300;
    // Corners alone are not enough: the latitude along an edge can peak where the other coordinate
    // is 0. The clamp adds that point if the cell spans it, and otherwise repeats an edge.
    for (double u : {umin, umax, std::clamp(0.0, umin, umax)})
        for (double v : {vmin, vmax, std::clamp(0.0, vmin, vmax)}) {
            face_point(cell->face, u, v, x, y, z);
            double lon = std::atan2(y, x) * kDegrees;
            const double lat = std::atan2(z, std::sqrt(x * x + y * y)) * kDegrees;
            while (lon < reference - 180) lon += 360;
            while (lon >= reference + 180) lon -= 360;
            west = std::min(west, lon), east = std::max(east, lon);
            south = std::min(south, lat), north = std::max(north, lat);
        }
    Footprint f;
    // On the two polar faces u = v = 0 is the pole, where all longitudes meet. The inclusive tests
    // also cover cells that only touch it with a corner.
    if ((cell->face == 2 || cell->face == 5) && umin <= 0 && 0 <= umax && vmin <= 0 && 0 <= vmax) {
        f.west = -180, f.east = 180;
    } else {
        // The small margin keeps rounding from trimming the cell. Wrapping comes last, so a range
        // of 170 to 190 ends as 170 to -170.
        f.west = wrap(west - 1e-9);
        f.east = wrap(east + 1e-9);
    }
    f.south = std::max(-90.0, south - 1e-9);
    f.north = std::min(90.0, north + 1e-9);
    return f;
}

// The inverse of the decoding loop in read_s2_volume. It checks nothing: level must be 0 to 30,
// and i and j below 2^level.
std::uint64_t s2_cell_id(int face, int level, std::uint32_t i, std::uint32_t j) {
    std::uint64_t id = static_cast<std::uint64_t>(face) << 61;
    int orientation = face % 2;
    for (int k = 0; k < level; ++k) {
        const int bit = level - 1 - k;
        const int ij = static_cast<int>((((i >> bit) & 1) << 1) | ((j >> bit) & 1));
        int position = 0;
        while (kPosToIj[orientation][position] != ij) ++position;
        id |= static_cast<std::uint64_t>(position) << (59 - 2 * k);
        orientation ^= kPosToOrientation[position];
    }
    // Sets the marker bit that read_s2_volume takes the level from.
    return id | (1ULL << (60 - 2 * level));
}

// Trailing zeros are dropped, as read_s2_volume expects, but at least one digit remains.
std::string s2_token(std::uint64_t cell_id) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text(16, '0');
    for (int k = 15; k >= 0; --k, cell_id >>= 4) text[k] = kHex[cell_id & 15];
    while (text.size() > 1 && text.back() == '0') text.pop_back();
    return text;
}

// Builds the volume of an implicit descendant, with x and y counted within the root cell at the
// given relative level.
std::expected<json::Value, std::string> implicit_s2_volume(const json::Value& root_volume, int level, std::uint32_t x,
                                                          std::uint32_t y, bool octree, std::uint32_t z) {
    auto root = read_s2_volume(root_volume);
    if (!root) return std::unexpected(root.error());
    // Testing level alone first keeps the sum from overflowing and the later shifts in range.
    if (level > 30 || root->level + level > 30) return std::unexpected("Implicit S2 exceeds maximum cell level 30");
    const std::uint64_t extent = 1ULL << level;
    if (x >= extent || y >= extent || (octree && z >= extent)) return std::unexpected("Implicit S2 coordinates outside level");
    // The root's i and j are scaled to the finer level before the offset is added: i = 2, level 3
    // and x = 5 give 21.
    const std::uint64_t id = s2_cell_id(root->face, root->level + level, static_cast<std::uint32_t>((root->i << level) + x),
                                        static_cast<std::uint32_t>((root->j << level) + y));
    double minimum = root->minimum_height, maximum = root->maximum_height;
    if (octree) {
        // Only an octree splits the height: 0 to 100 at level 2 has steps of 25, so z = 1 covers
        // 25 to 50. A quadtree keeps the root's full range.
        const double step = (root->maximum_height - root->minimum_height) / static_cast<double>(extent);
        minimum = root->minimum_height + z * step;
        maximum = minimum + step;
    }
    // Starting from a copy keeps the root volume's other members; only the token and heights are
    // replaced.
    json::Value out = root_volume;
    auto& s2 = out["extensions"]["3DTILES_bounding_volume_S2"];
    s2["token"] = json::Value(s2_token(id));
    s2["minimumHeight"] = json::Value(minimum);
    s2["maximumHeight"] = json::Value(maximum);
    return out;
}

}  // namespace tellan::tiles3d
