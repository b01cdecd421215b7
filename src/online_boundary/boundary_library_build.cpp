// Building the boundary library's pieces from region features.
#include "online_boundary/boundary_library_build.hpp"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "online_boundary/boundary_library.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/base/json/writer.hpp"

namespace tellan::online_boundary {
namespace {

// Written into the manifest as geometryEncoding. It describes the layout of encode_region_payload,
// so the two must change together.
constexpr std::string_view kEncoding =
    "per-region gzip: LE u32 polygons/rings/points then zigzag LEB128 coordinate deltas at 1e8 precision; no "
    "simplification";

void put_u32(std::string& out, std::uint32_t v) {
    // Lowest byte first whatever the host's byte order: 513 is written as 01 02 00 00.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void put_delta(std::string& out, std::int64_t v) {
    // Zigzag keeps small negative steps short: -2 becomes 3 and 5 becomes 10. The left shift is
    // done unsigned, and v >> 63 is all ones for a negative value, else zero.
    auto z = (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
    // The test comes last so that zero still writes one byte. 300 is written as AC 02. A step of
    // 360 degrees needs six bytes, within the nine that PayloadReader accepts.
    do {
        auto byte = static_cast<unsigned char>(z & 0x7F);
        z >>= 7;
        if (z) byte |= 0x80;
        out.push_back(static_cast<char>(byte));
    } while (z);
}

CommandError invalid(std::string_view id, std::string_view why) {
    return {"INPUT_INVALID", "区域 " + std::string(id) + " " + std::string(why)};
}

Result<core::BoundaryGeometry> geometry_of(const json::Value& feature, std::string_view id) {
    core::BoundaryGeometry geometry;
    const json::Value* g = feature.find("geometry");
    // A missing or null geometry is not an error: the region is kept with zero polygons and
    // counted as empty later.
    if (!g || g->is_null()) return geometry;
    // A geometry that is not an object leaves both pointers null, so the check below covers it
    // too.
    const json::Value* type = g->is_object() ? g->find("type") : nullptr;
    const json::Value* coordinates = g->is_object() ? g->find("coordinates") : nullptr;
    if (!type || !type->is_string() || !coordinates) return std::unexpected(invalid(id, "的几何无效"));
    json::Value polygons = *coordinates;
    // One more array level makes a Polygon look like a MultiPolygon with one member, so a single
    // read handles both.
    if (type->as_string() == "Polygon") polygons = json::Value(json::Array{*coordinates});
    else if (type->as_string() != "MultiPolygon") return std::unexpected(invalid(id, "的几何不是面"));
    auto read = json::from_value<core::Polygons>(polygons);
    if (!read) return std::unexpected(invalid(id, "的坐标无效"));
    geometry.polygons = std::move(*read);
    return geometry;
}

}  // namespace

// The inverse of decode_region_geometry. It checks no limits itself, so callers must do that
// first, or the decoder will refuse the result.
std::string encode_region_payload(const core::BoundaryGeometry& geometry) {
    std::string out;
    put_u32(out, static_cast<std::uint32_t>(geometry.polygons.size()));
    for (const auto& polygon : geometry.polygons) {
        put_u32(out, static_cast<std::uint32_t>(polygon.size()));
        for (const auto& ring : polygon) {
            put_u32(out, static_cast<std::uint32_t>(ring.size()));
            std::int64_t x = 0;
            std::int64_t y = 0;
            for (const auto& p : ring) {
                // Rounds each point to the integer grid before taking differences, so errors do
                // not add up: 116.4 then 116.40000001 gives 11640000000, then a step of 1.
                const auto px = static_cast<std::int64_t>(std::llround(p[0] * kCoordinateScale));
                const auto py = static_cast<std::int64_t>(std::llround(p[1] * kCoordinateScale));
                put_delta(out, px - x);
                put_delta(out, py - y);
                x = px;
                y = py;
            }
        }
    }
    return out;
}

std::string gzip_bytes(std::string_view bytes) {
    z_stream z{};
    // Adding 16 to the window bits selects a gzip wrapper instead of a zlib one. No header details
    // are set, so no time or file name enters the output, and the same zlib gives the same bytes
    // for the same input.
    deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    // The whole stream is produced by one deflate call, so the buffer must hold the worst case up
    // front; it is cut to the real size afterwards.
    std::string out(deflateBound(&z, static_cast<uLong>(bytes.size())) + 32, '\0');
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Works in two passes: the first checks and encodes each feature, the second needs all regions
// present to follow parents and lay out the blob. The first bad feature ends the build without any
// files.
Result<BoundaryLibraryFiles> build_boundary_library(const json::Value& regions, const json::Value& manifest_base) {
    const json::Value* features = regions.is_object() ? regions.find("features") : nullptr;
    if (!features || !features->is_array()) return fail("INPUT_INVALID", "区域数据必须是 FeatureCollection");

    struct Entry {
        Region region;
        std::string payload;
    };
    // Sorted by id, so the index and blob do not depend on the order of the input features. The
    // order is textual: "10" comes before "2".
    std::map<std::string, Entry> by_id;
    std::uint64_t max_vertices = 0;
    std::uint64_t max_parts = 0;
    for (const json::Value& feature : features->as_array()) {
        const json::Value* props = feature.is_object() ? feature.find("properties") : nullptr;
        // Reads a property as text whether it was given as a string or a number, so level 1 and
        // level "1" are equal. An absent property gives an empty string.
        auto text = [&](std::string_view name) -> std::string {
            const json::Value* v = props && props->is_object() ? props->find(name) : nullptr;
            if (!v) return {};
            if (v->is_string()) return v->as_string();
            return json::to_text(*v);
        };
        Region region;
        region.id = text("id");
        region.parent = text("parent");
        region.name = text("name");
        const std::string level = text("level");
        if (region.id.empty() || region.name.empty() || (level != "0" && level != "1" && level != "2"))
            return fail("INPUT_INVALID", "区域缺少 id、name 或 level");
        // The check above leaves only one-digit levels, so the first character is the whole value.
        region.level = static_cast<std::uint8_t>(level[0] - '0');
        if (region.parent.empty()) region.parent = "0";
        auto geometry = geometry_of(feature, region.id);
        if (!geometry) return std::unexpected(geometry.error());
        std::uint64_t vertices = 0;
        for (const auto& polygon : geometry->polygons) {
            // Uses the decoder's own limits, so a region it would refuse for its counts fails
            // here, at build time.
            if (polygon.empty() || polygon.size() > kMaxPolygonRings) return std::unexpected(invalid(region.id, "的环数超出范围"));
            for (const auto& ring : polygon) {
                if (ring.size() < kMinRingPoints) return std::unexpected(invalid(region.id, "的环点数不足"));
                vertices += ring.size();
            }
        }
        if (geometry->polygons.size() > kMaxRegionPolygons || vertices > kMaxRegionPoints)
            return std::unexpected(invalid(region.id, "的几何过大"));
        max_vertices = std::max(max_vertices, vertices);
        max_parts = std::max<std::uint64_t>(max_parts, geometry->polygons.size());
        // Copied because region is moved into the entry in the next statement, while the key and
        // the error still need the id.
        const std::string id = region.id;
        if (!by_id.emplace(id, Entry{std::move(region), encode_region_payload(*geometry)}).second)
            return std::unexpected(invalid(id, "重复"));
    }

    // Paths from the level-0 ancestor down; identical payloads share one range.
    BoundaryLibraryFiles files;
    // Keyed by the full payload; the value is the offset and length of its gzip member in the
    // blob.
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> ranges;
    std::vector<Region> index;
    std::uint64_t empty = 0;
    for (auto& [id, entry] : by_id) {
        std::vector<std::string> names{entry.region.name};
        // Climbs from parent to parent until an id is not found. The cap of eight names also ends
        // the walk when parents form a loop.
        for (const Entry* at = &entry; names.size() < 8;) {
            auto up = by_id.find(at->region.parent);
            if (up == by_id.end()) break;
            // Inserting at the front puts the topmost ancestor first.
            names.insert(names.begin(), up->second.region.name);
            at = &up->second;
        }
        for (std::size_t i = 0; i < names.size(); ++i) entry.region.path += (i ? " " : "") + names[i];
        auto [range, added] = ranges.try_emplace(entry.payload);
        if (added) {
            const std::string member = gzip_bytes(entry.payload);
            // The offset is taken before the member is appended: a first member of 500 bytes gets
            // {0, 500} and the next one starts at 500.
            range->second = {files.blob.size(), member.size()};
            files.blob += member;
        }
        entry.region.offset = range->second.first;
        entry.region.length = range->second.second;
        // Four bytes are the polygon count alone, so it is zero; a polygon would add at least its
        // ring count. Regions are counted here, even though they share one range.
        if (entry.payload.size() == 4) ++empty;
        index.push_back(entry.region);
    }
    files.index = json::to_text(index);

    // Fields of the base are carried over, but the computed ones below overwrite theirs. A base
    // that is not an object is replaced by an empty one.
    json::Value manifest = manifest_base.is_object() ? manifest_base : json::Value(json::Object{});
    auto& m = manifest.as_object();
    m["emptyGeometryCount"] = empty;
    m["geometryEncoding"] = std::string(kEncoding);
    // Hashes the compressed blob, so it must come after the last member is appended.
    m["geometrySha256"] = sha256_hex(files.blob);
    m["maximumParts"] = max_parts;
    m["maximumVertices"] = max_vertices;
    m["regionCount"] = static_cast<std::uint64_t>(index.size());
    // Only a default: a value in the base is kept.
    if (!m.contains("sourceCrs")) m["sourceCrs"] = "GCJ-02";
    const std::string pretty = json::to_pretty(manifest);
    for (char c : pretty) {
        // Writes CRLF line ends. Line breaks inside JSON strings are escaped, so only the layout
        // changes.
        if (c == '\n') files.manifest += '\r';
        files.manifest += c;
    }
    return files;
}

}  // namespace tellan::online_boundary
