// GeoTIFF tags against manifest records, on small hand-made TIFF files.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <filesystem>
#include <variant>

#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/core/imagery/bundle_verify.hpp"

namespace tellan::core {
namespace {

namespace stdfs = std::filesystem;

// The variant also picks the TIFF type written: 16-bit integers become SHORT and doubles become
// DOUBLE.
struct Field {
    std::uint16_t tag;
    std::variant<std::vector<std::uint16_t>, std::vector<double>> values;
};

// A classic TIFF of one 8-bit grey strip with the given extra fields.
std::string small_tiff(std::uint32_t width, std::uint32_t height, std::vector<Field> extra, bool big_endian) {
    // The layout is header, pixels, directory, then the values too long for their entries. A 4 × 4
    // image has its pixels at bytes 8 to 23 and its directory at 24.
    std::string out;
    auto put = [&](auto v) {
        char b[sizeof v];
        std::memcpy(b, &v, sizeof v);
        // Reversing only for big-endian output assumes a little-endian host.
        if (big_endian) std::reverse(b, b + sizeof v);
        out.append(b, sizeof v);
    };
    // Overwrites four bytes already written. It sets the text aside so that put can encode the
    // number into an empty buffer in the chosen byte order, then splices the result in.
    auto at = [&](std::size_t offset, std::uint32_t v) {
        std::string saved = std::move(out);
        out.clear();
        put(v);
        saved.replace(offset, 4, out);
        out = std::move(saved);
    };
    // One uncompressed strip starts at byte 8, right after the header, and covers all rows. Sizes
    // are stored in 16 bits, so width * height must not exceed 65535.
    std::vector<Field> fields{{256, std::vector<std::uint16_t>{std::uint16_t(width)}},
                              {257, std::vector<std::uint16_t>{std::uint16_t(height)}},
                              {258, std::vector<std::uint16_t>{8}},
                              {259, std::vector<std::uint16_t>{1}},
                              {262, std::vector<std::uint16_t>{1}},
                              {273, std::vector<std::uint16_t>{8}},
                              {277, std::vector<std::uint16_t>{1}},
                              {278, std::vector<std::uint16_t>{std::uint16_t(height)}},
                              {279, std::vector<std::uint16_t>{std::uint16_t(width * height)}}};
    fields.insert(fields.end(), extra.begin(), extra.end());
    // TIFF requires directory entries in ascending tag order, while callers may pass extra fields
    // in any order.
    std::sort(fields.begin(), fields.end(), [](const Field& a, const Field& b) { return a.tag < b.tag; });

    out += big_endian ? "MM" : "II";
    put(std::uint16_t(42));
    const std::uint32_t directory = 8 + width * height;
    put(directory);
    out.append(width * height, '\x80');
    put(std::uint16_t(fields.size()));
    std::vector<std::pair<std::size_t, const Field*>> later;  // values that do not fit in the entry
    for (const auto& f : fields) {
        put(f.tag);
        std::visit(
            [&](const auto& v) {
                using T = typename std::decay_t<decltype(v)>::value_type;
                put(std::uint16_t(std::is_same_v<T, double> ? 12 : 3));
                put(std::uint32_t(v.size()));
                // An entry has four bytes for its value. A single SHORT takes two and is padded
                // with two zeros; a three-value scale takes 24 and has to go elsewhere.
                if (v.size() * sizeof(T) <= 4) {
                    std::size_t written = 0;
                    for (auto x : v) put(x), written += sizeof(T);
                    out.append(4 - written, '\0');
                } else {
                    // Remembers where the placeholder offset is, to be patched later. The pointer
                    // stays good because fields no longer changes.
                    later.emplace_back(out.size(), &f);
                    put(std::uint32_t(0));
                }
            },
            f.values);
    }
    // A zero offset says that no further directory follows. It belongs directly after the last
    // entry, so it is written before the long values.
    put(std::uint32_t(0));
    for (const auto& [entry, f] : later) {
        // The current end of the file is where these values will start, so the patch comes before
        // the append. With the three mercator() tags there are 12 entries, the directory ends at
        // 174, and the scale, tie point and keys land at 174, 198 and 246.
        at(entry, std::uint32_t(out.size()));
        std::visit([&](const auto& v) { for (auto x : v) put(x); }, f->values);
    }
    return out;
}

// Tile (2, 1) of zoom 2: longitudes 0 to 90, latitudes 0 to 66.51326044311186, 4 × 4 pixels.
constexpr double kEdge = 10018754.171394622;
// West, south, east, north in degrees. East and north both project to kEdge metres, so each of the
// 4 pixels spans kEdge / 4.
const std::array<double, 4> kGeotiffBounds{0, 0, 90, 66.51326044311186};
// Read in groups of four. The first is a header whose last number counts the keys after it; each
// key is an id, 0 for a value held in place, a count of 1 and the value. Here key 3072 names
// EPSG:3857, and in the geographic list key 2048 names EPSG:4326.
const std::vector<std::uint16_t> kMercatorKeys{1, 1, 0, 3, 1024, 0, 1, 1, 1025, 0, 1, 1, 3072, 0, 1, 3857};
const std::vector<std::uint16_t> kGeographicKeys{1, 1, 0, 2, 1024, 0, 1, 2, 2048, 0, 1, 4326};

struct Case {
    const char* name;
    std::vector<Field> fields;
    // Applied to a record that already matches the default file, so each case states only its
    // difference.
    std::function<void(Asset&)> change;
    const char* message;  // nullptr: passes
    bool big_endian = false;
};

std::vector<Field> mercator(double x = 0, std::vector<double> scale = {kEdge / 4, kEdge / 4, 0},
                            std::vector<double> tie = {0, 0, 0, 0, kEdge, 0}) {
    // The tie point is a pixel position followed by a map position, so index 3 is the easting of
    // the upper-left corner.
    tie[3] += x;
    return {{33550, scale}, {33922, tie}, {34735, kMercatorKeys}};
}

TEST(GeotiffInspection, TagsAgainstTheManifestRecord) {
    // Four pixels of 0.25 degrees from (10, 50) cover longitudes 10 to 11 and latitudes 49 to 50,
    // the bounds set just below.
    const std::vector<Field> geographic{{33550, std::vector<double>{0.25, 0.25, 0}},
                                        {33922, std::vector<double>{0, 0, 0, 10, 50, 0}},
                                        {34735, kGeographicKeys}};
    auto geographic_asset = [](Asset& a) {
        a.crs = "EPSG:4326";
        a.bounds = {10, 49, 11, 50};
        // Order: x step, rotation, west edge, rotation, y step, north edge. The cases below alter
        // index 1 for a rotation and index 2 for a shifted origin.
        a.geoTransform = std::array<double, 6>{0.25, 0, 10, 0, -0.25, 50};
    };
    auto keep = [](Asset&) {};
    // Pairs of cases bracket the tolerances. In metres, an offset of 0.0009 passes and 0.002
    // fails; in degrees, 5e-8 passes and 2e-7 fails, while a rotation of only 1e-12 is refused.
    // Cases with several possible complaints also fix the order of checks: a file with neither geo
    // keys nor a tie point must report the missing CRS tag.
    const Case cases[] = {
        {"as the GeoTIFF writer writes it", mercator(), keep, nullptr},
        {"big-endian", mercator(), keep, nullptr, true},
        {"placement 0.002 m off", mercator(0.002), keep, "GeoTIFF geo-reference does not match manifest"},
        {"placement 0.0009 m off", mercator(0.0009), keep, nullptr},
        {"scale off", mercator(0, {kEdge / 4 + 0.01, kEdge / 4, 0}), keep,
         "GeoTIFF geo-reference does not match manifest"},
        {"another CRS in the record", mercator(), [](Asset& a) { a.crs = "EPSG:4326"; },
         "GeoTIFF CRS does not match manifest"},
        {"unusable CRS text", mercator(), [](Asset& a) { a.crs = "EPSG:abc"; }, "无效的成果坐标系"},
        {"width absent", mercator(), [](Asset& a) { a.width.reset(); }, "GeoTIFF dimensions do not match manifest"},
        {"height differs", mercator(), [](Asset& a) { a.height = 5; }, "GeoTIFF dimensions do not match manifest"},
        {"no geo-key directory", {{33550, std::vector<double>{1, 1, 0}}}, keep, "GeoTIFF CRS tag is missing"},
        {"geo keys stored as doubles", {{34735, std::vector<double>{1, 1, 0, 1}}}, keep, "GeoTIFF CRS tag is missing"},
        {"header values only", {{34735, std::vector<std::uint16_t>{1, 1, 0, 0}}}, keep,
         "GeoTIFF CRS does not match manifest"},
        {"key count 2 does not count", {{34735, std::vector<std::uint16_t>{1, 1, 0, 1, 3072, 0, 2, 3857}}}, keep,
         "GeoTIFF CRS does not match manifest"},
        {"no pixel scale", {{34735, kMercatorKeys}}, keep, "GeoTIFF scale tag is missing"},
        {"no tie point", {{33550, std::vector<double>{1, 1, 0}}, {34735, kMercatorKeys}}, keep,
         "GeoTIFF tie point is missing"},
        {"two tie points", mercator(0, {kEdge / 4, kEdge / 4, 0}, {0, 0, 0, 0, kEdge, 0, 1, 1, 0, 1, 1, 0}), keep,
         "Invalid GeoTIFF footprint"},
        {"two-value scale", mercator(0, {kEdge / 4, kEdge / 4}), keep, "Invalid GeoTIFF footprint"},
        {"north beyond the limit", mercator(), [](Asset& a) { a.bounds[3] = 85.06; }, "Invalid GeoTIFF footprint"},
        {"west equal to east", mercator(), [](Asset& a) { a.bounds[0] = a.bounds[2]; }, "Invalid GeoTIFF footprint"},
        {"geographic without a transform", geographic, [&](Asset& a) { geographic_asset(a), a.geoTransform.reset(); },
         "转换成果缺少目标网格记录"},
        {"geographic with its transform", geographic, geographic_asset, nullptr},
        {"rotation term", geographic, [&](Asset& a) { geographic_asset(a), (*a.geoTransform)[1] = 1e-12; },
         "转换后的 GeoTIFF 定位与清单不一致"},
        {"tie point 5e-8 from the transform", geographic, [&](Asset& a) { geographic_asset(a), (*a.geoTransform)[2] += 5e-8; },
         nullptr},
        {"tie point 2e-7 from the transform", geographic,
         [&](Asset& a) { geographic_asset(a), (*a.geoTransform)[2] += 2e-7; }, "转换后的 GeoTIFF 定位与清单不一致"},
    };
    const auto dir = stdfs::temp_directory_path() / ("geotiff-inspection-" + std::to_string(::getpid()));
    stdfs::create_directories(dir);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / "raster.tif";
        ASSERT_TRUE(tellan::fs::atomic_write(path, small_tiff(4, 4, c.fields, c.big_endian)));
        // Built afresh for each case, so one case's change cannot leak into the next.
        Asset asset;
        asset.mimeType = "image/tiff";
        asset.crs = "EPSG:3857";
        asset.bounds = kGeotiffBounds;
        asset.width = 4;
        asset.height = 4;
        c.change(asset);
        auto result = verify_geotiff_asset(asset, path);
        if (!c.message) {
            EXPECT_TRUE(result) << result.error();
        } else {
            // Stops the whole test if a bad file passes, because there would be no error to read
            // below.
            ASSERT_FALSE(result);
            // Every mismatch shares this code, so only the message tells which check refused the
            // file.
            EXPECT_EQ(result.error().code, "ARTIFACT_INCOMPLETE");
            EXPECT_EQ(result.error().message, c.message);
        }
    }

    // Files that are no TIFF, or absent, are the system's or the decoder's I/O errors.
    Asset asset;
    // Only the dimensions are filled in. Both calls below must answer IO_ERROR, not the
    // ARTIFACT_INCOMPLETE of a record that disagrees.
    asset.width = asset.height = 4;
    ASSERT_TRUE(tellan::fs::atomic_write(dir / "not.tif", "PK\x03\x04 not a tiff"));
    auto not_tiff = verify_geotiff_asset(asset, dir / "not.tif");
    ASSERT_FALSE(not_tiff);
    EXPECT_EQ(not_tiff.error().code, "IO_ERROR");
    auto absent = verify_geotiff_asset(asset, dir / "absent.tif");
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().code, "IO_ERROR");
    // Only part of the message is compared, so other text may surround the system's wording.
    EXPECT_NE(absent.error().message.find("No such file"), std::string::npos) << absent.error().message;
    stdfs::remove_all(dir);
}

}  // namespace
}  // namespace tellan::core
