// Strict MVT 2.1 decoding on protozero: any fault rejects the whole tile, and a protobuf
// fault names the message and the field where it occurred.
#include "tellan/vector/mvt.hpp"

#include <protozero/exception.hpp>
#include <protozero/pbf_reader.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <cstring>
#include <optional>

#include "tellan/base/gzip.hpp"

namespace tellan::vector {
namespace {

// Turns the bytes of one vector tile into GeoJSON features in longitude and latitude.
// decode_mvt_tile unpacks the bytes, then works in two stages: the read_ functions copy the
// protobuf messages into RawLayer, RawFeature and TileValue, and after that decode_commands,
// assemble and value_json build geometry and properties. Reading must finish first, because a
// feature's tags index key and value lists that may come later in the layer. Protobuf faults
// travel as ProtoFault exceptions and become ordinary errors in decode_mvt_tile; the second stage
// returns its errors directly.
constexpr std::size_t kMaxNesting = 100;

// A protobuf fault with where it happened ("Layer.values: truncated value").
struct ProtoFault {
    std::string text;
};

// Takes the sequence length from the lead byte and gathers the code point from the bytes that
// follow. E2 82 AC starts with 2, grows to 0x82 and ends as 0x20AC, which is valid. An empty
// string is valid too.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    while (i < s.size()) {
        unsigned char c = p[i];
        std::size_t len;
        std::uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2, cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3, cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4, cp = c & 0x07;
        } else {
            return false;
        }
        // A sequence cut off by the end of the string fails here, before its missing bytes could
        // be read.
        if (i + len > s.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        // Refuses code points written with more bytes than they need, such as C0 80 for zero,
        // values above 0x10FFFF, and the surrogate range: ED A0 80 decodes to 0xD800.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

// One optional per scalar type instead of a variant, so that value_json() can tell a message with
// no value or with several from one that has exactly one.
struct TileValue {
    std::optional<std::string> string_value;
    std::optional<float> float_value;
    std::optional<double> double_value;
    std::optional<std::int64_t> int_value;
    std::optional<std::uint64_t> uint_value;
    std::optional<std::int64_t> sint_value;
    std::optional<bool> bool_value;
};

// A feature as read, with tags and geometry still encoded. `too_many` marks a geometry list cut at
// the limit; decode_mvt_tile() must test it before decoding, because the list is then incomplete.
struct RawFeature {
    std::optional<std::uint64_t> id;
    std::vector<std::uint32_t> tags;
    std::optional<std::int64_t> kind;
    std::vector<std::uint32_t> geometry;
    bool too_many = false;
};

// A layer as read. Feature tags are indexes into `keys` and `values`, so the order of both lists
// matters. A missing version stays 0, which decode_mvt_tile() refuses, while a missing extent is
// allowed.
struct RawLayer {
    std::string name;
    std::vector<RawFeature> features;
    std::vector<std::string> keys;
    std::vector<TileValue> values;
    std::optional<std::uint32_t> extent;
    std::uint32_t version = 0;
};

std::string wire_name(protozero::pbf_wire_type t) {
    switch (t) {
        case protozero::pbf_wire_type::varint: return "varint";
        case protozero::pbf_wire_type::fixed64: return "fixed64";
        case protozero::pbf_wire_type::length_delimited: return "length-delimited";
        case protozero::pbf_wire_type::fixed32: return "fixed32";
        default: return "unknown";
    }
}

// Reads one field under a context label; protozero's exceptions become faults.
template <class F>
void guarded(std::string_view where, F&& f) {
    // The specific handlers stand before the one for protozero::exception, their base, which would
    // otherwise catch their cases and lose the fixed wording. A ProtoFault already has its label
    // and passes unchanged.
    try {
        f();
    } catch (const ProtoFault&) {
        throw;
    } catch (const protozero::end_of_buffer_exception&) {
        throw ProtoFault{std::string(where) + ": truncated value"};
    } catch (const protozero::unknown_pbf_wire_type_exception&) {
        throw ProtoFault{std::string(where) + ": bad wire type"};
    } catch (const protozero::varint_too_long_exception&) {
        throw ProtoFault{std::string(where) + ": varint too long"};
    } catch (const protozero::invalid_tag_exception&) {
        throw ProtoFault{std::string(where) + ": bad key"};
    } catch (const protozero::exception& e) {
        throw ProtoFault{std::string(where) + ": " + e.what()};
    }
}

// Must run before the matching getter: protozero's getters take the wire type for granted and
// would read the bytes of another type as if they fitted.
void expect_type(protozero::pbf_reader& r, protozero::pbf_wire_type want, std::string_view where) {
    if (r.wire_type() != want)
        throw ProtoFault{std::string(where) + ": wire type " + wire_name(r.wire_type()) + " where " + wire_name(want) +
                         " is expected"};
}

// Copies the bytes out, so the text does not depend on the tile buffer, and accepts them only as
// valid UTF-8.
std::string read_text(protozero::pbf_reader& r, std::string_view where) {
    expect_type(r, protozero::pbf_wire_type::length_delimited, where);
    std::string out;
    guarded(where, [&] {
        auto v = r.get_view();
        out.assign(v.data(), v.size());
    });
    if (!valid_utf8(out)) throw ProtoFault{std::string(where) + ": string is not valid UTF-8"};
    return out;
}

// Each field of a message, with the message's name for faults.
template <class OnField>
void each_field(protozero::pbf_reader r, std::string_view message, OnField&& on_field) {
    for (;;) {
        bool more = false;
        guarded(message, [&] { more = r.next(); });
        if (!more) return;
        on_field(r);
    }
}

template <class T>
std::vector<T> packed(protozero::pbf_reader& r, std::string_view where, std::size_t limit, bool& over) {
    expect_type(r, protozero::pbf_wire_type::length_delimited, where);
    std::vector<T> out;
    guarded(where, [&] {
        auto range = r.get_packed_uint32();
        for (auto v : range) {
            if (out.size() >= limit) {
                over = true;
                return;
            }
            out.push_back(v);
        }
    });
    return out;
}

// Fills the member that belongs to each field number and skips unknown ones. If two different
// fields are present both are kept, and value_json() refuses the value later.
TileValue read_value(protozero::pbf_reader message) {
    TileValue v;
    each_field(message, "TileValue", [&](protozero::pbf_reader& r) {
        using W = protozero::pbf_wire_type;
        switch (r.tag()) {
            case 1: v.string_value = read_text(r, "TileValue.string_value"); break;
            case 2:
                expect_type(r, W::fixed32, "TileValue.float_value");
                guarded("TileValue.float_value", [&] { v.float_value = r.get_float(); });
                break;
            case 3:
                expect_type(r, W::fixed64, "TileValue.double_value");
                guarded("TileValue.double_value", [&] { v.double_value = r.get_double(); });
                break;
            case 4:
                expect_type(r, W::varint, "TileValue.int_value");
                guarded("TileValue.int_value", [&] { v.int_value = r.get_int64(); });
                break;
            case 5:
                expect_type(r, W::varint, "TileValue.uint_value");
                guarded("TileValue.uint_value", [&] { v.uint_value = r.get_uint64(); });
                break;
            case 6:
                expect_type(r, W::varint, "TileValue.sint_value");
                guarded("TileValue.sint_value", [&] { v.sint_value = r.get_sint64(); });
                break;
            case 7:
                expect_type(r, W::varint, "TileValue.bool_value");
                guarded("TileValue.bool_value", [&] { v.bool_value = r.get_bool(); });
                break;
            default: guarded("TileValue", [&] { r.skip(); });
        }
    });
    return v;
}

RawFeature read_feature(protozero::pbf_reader message) {
    RawFeature f;
    each_field(message, "Feature", [&](protozero::pbf_reader& r) {
        using W = protozero::pbf_wire_type;
        switch (r.tag()) {
            case 1:
                expect_type(r, W::varint, "Feature.id");
                guarded("Feature.id", [&] { f.id = r.get_uint64(); });
                break;
            case 2: {
                bool over = false;
                // Tags have no limit of their own, so `over` stays false and is not looked at.
                f.tags = packed<std::uint32_t>(r, "Feature.tags", std::numeric_limits<std::size_t>::max(), over);
                break;
            }
            case 3:
                expect_type(r, W::varint, "Feature.kind");
                guarded("Feature.kind", [&] { f.kind = r.get_enum(); });
                break;
            // An oversized geometry is noted rather than thrown, so that decode_mvt_tile() can
            // still skip a feature of unknown type without an error.
            case 4: f.geometry = packed<std::uint32_t>(r, "Feature.geometry", kMaxGeometryIntegers, f.too_many); break;
            default: guarded("Feature", [&] { r.skip(); });
        }
    });
    return f;
}

// The returned reader is a view into the same buffer, not a copy, so the unpacked tile must stay
// alive while it is in use.
protozero::pbf_reader sub_message(protozero::pbf_reader& r, std::string_view where) {
    expect_type(r, protozero::pbf_wire_type::length_delimited, where);
    protozero::pbf_reader out;
    guarded(where, [&] { out = r.get_message(); });
    return out;
}

// Fields may arrive in any order, so nothing is resolved or judged here; version, name and extent
// are tested by decode_mvt_tile() after the whole layer has been read.
RawLayer read_layer(protozero::pbf_reader message) {
    RawLayer layer;
    each_field(message, "Layer", [&](protozero::pbf_reader& r) {
        using W = protozero::pbf_wire_type;
        switch (r.tag()) {
            case 1: layer.name = read_text(r, "Layer.name"); break;
            case 2: layer.features.push_back(read_feature(sub_message(r, "Layer.features"))); break;
            case 3: layer.keys.push_back(read_text(r, "Layer.keys")); break;
            case 4: layer.values.push_back(read_value(sub_message(r, "Layer.values"))); break;
            case 5:
                expect_type(r, W::varint, "Layer.extent");
                guarded("Layer.extent", [&] { layer.extent = r.get_uint32(); });
                break;
            case 15:
                expect_type(r, W::varint, "Layer.version");
                guarded("Layer.version", [&] { layer.version = r.get_uint32(); });
                break;
            default: guarded("Layer", [&] { r.skip(); });
        }
    });
    return layer;
}

using Part = std::vector<std::array<std::int64_t, 2>>;

// Replays the command list with a moving cursor. A command holds its id in the low three bits and
// its count above them. [9, 4, 6, 18, 10, 0, 0, 10] reads as move, 1 pair, to (2,3), then line, 2
// pairs, to (7,3) and (7,8). A following 15 is a close and adds (2,3) again. For `kind`, 1 is
// points, 2 lines and 3 polygons. An empty list gives no parts.
VResult<std::vector<Part>> decode_commands(const std::vector<std::uint32_t>& g, std::int64_t kind) {
    std::vector<Part> parts;
    std::int64_t cx = 0, cy = 0;
    std::size_t k = 0;
    constexpr std::int64_t kLimit = 2'147'483'647;
    while (k < g.size()) {
        const std::uint32_t c = g[k];
        // Below 8 the bits above the id are zero, so the command would repeat zero times.
        if (c < 8) return invalid_data("MVT command count is zero");
        const std::uint32_t id = c & 7, count = c >> 3;
        ++k;
        if (id == 7) {
            // A close needs a polygon, a count of one and a ring to act on.
            if (kind != 3 || count != 1 || parts.empty())
                return invalid_data("Unsupported or misplaced MVT geometry command");
            auto& last = parts.back();
            // Three open corners are the least a ring can have. A last point equal to the first
            // means that the ring is already closed, so a second close fails here as well.
            if (last.size() < 3 || last.back() == last.front()) return invalid_data("Invalid MVT polygon close command");
            // The cursor is left alone: the next move is relative to the last corner drawn, not to
            // the point repeated here.
            last.push_back(last.front());
            continue;
        }
        if (id != 1 && id != 2) return invalid_data("Unsupported or misplaced MVT geometry command");
        // `k` already stands behind the command, so this compares the numbers left with two per
        // repetition. It must come before the loop, which reads g[k] and g[k + 1] unchecked.
        if (g.size() - k < 2ull * count) return invalid_data("Invalid MVT move/line command");
        if (id == 2 && (parts.empty() || kind == 1)) return invalid_data("Invalid MVT move/line command");
        // Only point features may move several times in one command; each of those moves starts a
        // part of its own.
        if (id == 1 && count != 1 && kind != 1) return invalid_data("Invalid MVT move/line command");
        for (std::uint32_t i = 0; i < count; ++i) {
            auto zig = [](std::uint32_t v) {
                // Undoes the zigzag encoding, in which the lowest bit carries the sign: 4 becomes
                // 2 and 3 becomes -2.
                return static_cast<std::int64_t>(static_cast<std::int32_t>((v >> 1) ^ (~(v & 1) + 1)));
            };
            cx += zig(g[k]), cy += zig(g[k + 1]);
            k += 2;
            // Tested after each step, so the 64-bit cursor never gets near overflow, and the area
            // sum in assemble() can count on bounded coordinates.
            if (cx > kLimit || cx < -kLimit || cy > kLimit || cy < -kLimit)
                return invalid_data("MVT coordinate exceeds supported range");
            if (id == 1) parts.push_back({{cx, cy}});
            else parts.back().push_back({cx, cy});
        }
    }
    return parts;
}

json::Value position(const std::array<std::int64_t, 2>& p, std::uint8_t z, std::uint32_t x, std::uint32_t y,
                     std::uint32_t extent) {
    auto [lon, lat] = tile_point_to_lon_lat(static_cast<double>(p[0]), static_cast<double>(p[1]), z, x, y, extent);
    return json::Value(json::Array{json::Value(lon), json::Value(lat)});
}

// Converts a line or a ring point by point. `reverse` is set for polygon rings, whose winding must
// be turned round for GeoJSON.
json::Value ring_positions(const Part& part, std::uint8_t z, std::uint32_t x, std::uint32_t y, std::uint32_t extent,
                           bool reverse) {
    json::Array out;
    out.reserve(part.size());
    for (const auto& p : part) out.push_back(position(p, z, x, y, extent));
    if (reverse) std::reverse(out.begin(), out.end());
    return json::Value(std::move(out));
}

// The assembled geometry, none when the feature is skipped.
VResult<std::optional<json::Value>> assemble(const std::vector<Part>& parts, std::int64_t kind, std::uint8_t z,
                                             std::uint32_t x, std::uint32_t y, std::uint32_t extent) {
    if (kind == 1) {
        if (parts.size() == 1) return geojson_geometry("Point", position(parts[0][0], z, x, y, extent));
        json::Array points;
        // Each point lies in a part of its own, because decode_commands() refuses line commands
        // for this kind.
        for (const auto& p : parts) points.push_back(position(p[0], z, x, y, extent));
        return geojson_geometry("MultiPoint", json::Value(std::move(points)));
    }
    if (kind == 2) {
        for (const auto& p : parts)
            if (p.size() < 2) return invalid_data("MVT line needs two positions");
        if (parts.size() == 1) return geojson_geometry("LineString", ring_positions(parts[0], z, x, y, extent, false));
        json::Array lines;
        for (const auto& p : parts) lines.push_back(ring_positions(p, z, x, y, extent, false));
        return geojson_geometry("MultiLineString", json::Value(std::move(lines)));
    }
    json::Array polygons;
    for (const auto& ring : parts) {
        if (ring.size() < 4 || ring.front() != ring.back()) return invalid_data("MVT polygon is not closed");
        // Twice the signed area of the ring in tile units. Coordinates reach about 2^31, so one
        // product reaches about 2^62 and a sum of several could overflow 64 bits.
        __int128 area = 0;
        for (std::size_t i = 0; i + 1 < ring.size(); ++i)
            area += static_cast<__int128>(ring[i][0]) * ring[i + 1][1] - static_cast<__int128>(ring[i + 1][0]) * ring[i][1];
        // A ring without area has no winding, so it can be neither exterior nor hole and is
        // dropped.
        if (area == 0) continue;
        // In tile units y grows downward, so an exterior ring with positive area runs clockwise on
        // the map. Reversing it gives the counterclockwise exterior that GeoJSON expects, and
        // clockwise holes.
        auto positions = ring_positions(ring, z, x, y, extent, true);
        // (0,0), (10,0), (10,10), (0,10), (0,0) sums to 200 and starts a new polygon. The same
        // square walked the other way gives -200 and becomes a hole in the latest polygon.
        if (area > 0) {
            polygons.push_back(json::Value(json::Array{std::move(positions)}));
        } else {
            if (polygons.empty()) return invalid_data("MVT interior ring precedes exterior");
            polygons.back().as_array().push_back(std::move(positions));
        }
    }
    // With each ring dropped there is nothing to draw, and the empty optional makes
    // decode_mvt_tile() skip the feature without an error.
    if (polygons.empty()) return std::optional<json::Value>{};
    if (polygons.size() == 1) return geojson_geometry("Polygon", std::move(polygons[0]));
    return geojson_geometry("MultiPolygon", json::Value(std::move(polygons)));
}

// Converts a value that holds exactly one scalar; none or several is an error. NaN and infinity
// are refused because JSON cannot express them.
VResult<json::Value> value_json(const TileValue& v) {
    int present = v.string_value.has_value() + v.float_value.has_value() + v.double_value.has_value() +
                  v.int_value.has_value() + v.uint_value.has_value() + v.sint_value.has_value() +
                  v.bool_value.has_value();
    if (present != 1) return invalid_data("MVT value must contain one scalar");
    if (v.string_value) return json::Value(*v.string_value);
    if (v.float_value) {
        if (!std::isfinite(*v.float_value)) return invalid_data("Non-finite MVT value");
        return json::Value(static_cast<double>(*v.float_value));
    }
    if (v.double_value) {
        if (!std::isfinite(*v.double_value)) return invalid_data("Non-finite MVT value");
        return json::Value(*v.double_value);
    }
    if (v.int_value) return json::Value::integer(*v.int_value);
    if (v.sint_value) return json::Value::integer(*v.sint_value);
    // Stays unsigned on the way, since values above the signed 64-bit maximum would turn negative.
    if (v.uint_value) return json::Value(static_cast<unsigned long long>(*v.uint_value));
    return json::Value(*v.bool_value);
}

}  // namespace

// Inverse Web Mercator. The point's fraction of the tile is added to the tile number and divided
// by the 2^z tiles of a side. At z=1, x=1, y=0, the point px=0, py=extent gives (0+1)/2*360-180 =
// 0 and latitude 0. Points beyond the tile's edge work too and land in the neighbouring tile.
// `extent` must not be zero.
std::pair<double, double> tile_point_to_lon_lat(double px, double py, std::uint8_t z, std::uint32_t x, std::uint32_t y,
                                                std::uint32_t extent) {
    const double n = std::ldexp(1.0, z);
    const double lon = ((px / extent) + x) / n * 360.0 - 180.0;
    const double lat = std::atan(std::sinh((1.0 - 2.0 * ((py / extent) + y) / n) * M_PI)) * 57.29577951308232;
    return {lon, lat};
}

// Returns the plain tile whether or not it came gzipped, and holds both forms to the same size
// limit.
VResult<std::string> unpack_tile_bytes(std::string_view bytes) {
    if (gzip::starts_stream(bytes)) {
        // One byte past the limit tells a tile over it from one that fills it.
        auto inflated = gzip::inflate(bytes, kMaxDecodedTileBytes + 1);
        if (!inflated) {
            switch (inflated.error()) {
                case gzip::Fault::Unopened: return io_error("gzip stream could not be opened");
                case gzip::Fault::Truncated: return io_error("gzip stream ends early");
                case gzip::Fault::Corrupt: break;
            }
            return io_error("gzip stream is corrupt");
        }
        if (inflated->size() > kMaxDecodedTileBytes) return invalid_data("Decoded MVT exceeds 64 MiB");
        return std::move(*inflated);
    }
    if (bytes.size() > kMaxDecodedTileBytes) return invalid_data("Decoded MVT exceeds 64 MiB");
    return std::string(bytes);
}

json::Value geojson_geometry(std::string_view type, json::Value coordinates) {
    json::Object g;
    g.emplace("coordinates", std::move(coordinates));
    g.emplace("type", json::Value(type));
    return json::Value(std::move(g));
}

// Decodes a whole tile or returns an error; no partial list comes back. Features without a known
// type or a drawable geometry are left out and do not count as errors.
VResult<std::vector<json::Value>> decode_mvt_tile(std::string_view bytes, std::uint8_t z, std::uint32_t x,
                                                  std::uint32_t y) {
    // The zoom test comes first and keeps the shift below 32 bits. At zoom 3, x and y may run from
    // 0 to 7.
    if (z > 22 || x >= (1u << z) || y >= (1u << z)) return invalid_data("MVT tile address is outside its zoom level");
    auto data = unpack_tile_bytes(bytes);
    if (!data) return std::unexpected(data.error());
    std::vector<RawLayer> layers;
    try {
        // The readers point into `data`, which lives to the end of this function, while the raw
        // layers hold copies.
        each_field(protozero::pbf_reader(*data), "Tile", [&](protozero::pbf_reader& r) {
            if (r.tag() == 3) layers.push_back(read_layer(sub_message(r, "Tile.layers")));
            else guarded("Tile", [&] { r.skip(); });
        });
    } catch (const ProtoFault& fault) {
        return invalid_data("Invalid MVT protobuf: " + fault.text);
    }
    (void)kMaxNesting;  // MVT messages nest three deep; the reader never recurses further
    const std::string tile = std::to_string(z) + "/" + std::to_string(x) + "/" + std::to_string(y);
    std::vector<json::Value> out;
    for (const auto& layer : layers) {
        if ((layer.version != 1 && layer.version != 2) || layer.name.empty() || (layer.extent && *layer.extent == 0))
            return invalid_data("MVT layer version, name or extent is invalid");
        // 4096 is the format's default extent for a layer that states none.
        const std::uint32_t extent = layer.extent.value_or(4096);
        for (std::size_t position_in_layer = 0; position_in_layer < layer.features.size(); ++position_in_layer) {
            const auto& f = layer.features[position_in_layer];
            // A missing or zero type means unknown, and such a feature is skipped before its
            // geometry and tags are examined.
            if (!f.kind || *f.kind == 0) continue;
            if (*f.kind < 0 || *f.kind > 3) return invalid_data("Unknown MVT geometry type");
            if (f.too_many) return invalid_data("MVT geometry exceeds vertex limit");
            auto parts = decode_commands(f.geometry, *f.kind);
            if (!parts) return std::unexpected(parts.error());
            if (parts->empty()) continue;
            auto geometry = assemble(*parts, *f.kind, z, x, y, extent);
            if (!geometry) return std::unexpected(geometry.error());
            if (!*geometry) continue;
            // Tags come in pairs of key index and value index, so an odd count would make the loop
            // below read past the end.
            if (f.tags.size() % 2) return invalid_data("MVT feature has unpaired tags");
            json::Object properties;
            for (std::size_t i = 0; i < f.tags.size(); i += 2) {
                // Both indexes come from the tile itself and must be tested before they are used
                // on the layer's lists.
                if (f.tags[i] >= layer.keys.size()) return invalid_data("MVT key index out of range");
                if (f.tags[i + 1] >= layer.values.size()) return invalid_data("MVT value index out of range");
                auto value = value_json(layer.values[f.tags[i + 1]]);
                if (!value) return std::unexpected(value.error());
                // When a key occurs twice in one feature, the later value wins.
                properties.insert_or_assign(layer.keys[f.tags[i]], std::move(*value));
            }
            // Set after the feature's own tags, so source properties with these names are replaced
            // and later steps, such as the layer filter in package_vector_tiles(), can rely on
            // them.
            properties.insert_or_assign("_sourceLayer", json::Value(layer.name));
            properties.insert_or_assign("_tile", json::Value(tile));
            std::string id_part;
            if (f.id) {
                id_part = std::to_string(*f.id);
                properties.insert_or_assign("_sourceId", json::Value(id_part));
            } else {
                // Without an id, a source property that happens to be called _sourceId must not
                // pass for one.
                properties.erase("_sourceId");
                // The index counts skipped features too, so it is the feature's true place in the
                // layer. The "i" keeps it apart from real ids: 3/5/2/roads/4 has id 4, while
                // 3/5/2/roads/i4 is the fifth feature and has none.
                id_part = "i" + std::to_string(position_in_layer);
            }
            json::Object feature;
            feature.emplace("geometry", std::move(**geometry));
            feature.emplace("id", json::Value(tile + "/" + layer.name + "/" + id_part));
            feature.emplace("properties", json::Value(std::move(properties)));
            feature.emplace("type", json::Value("Feature"));
            out.push_back(json::Value(std::move(feature)));
        }
    }
    return out;
}

}  // namespace tellan::vector
