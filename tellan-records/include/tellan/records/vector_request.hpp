// The vector download request (vector tiles or OpenStreetMap features), as it stands
// flattened inside a vector download spec.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tellan/base/json/record.hpp"
#include "tellan/records/boundary.hpp"

namespace tellan::records {

// The Overpass API interpreter used when an OSM source names none.
inline constexpr std::string_view kDefaultOverpassEndpoint = "https://maps.mail.ru/osm/tools/overpass/api/interpreter";

// The two schemes count tile rows from opposite ends: xyz from the north, tms from the south. At
// zoom 3 there are 8 rows, so xyz row 2 is tms row 7 - 2 = 5.
enum class VectorTileScheme { xyz, tms };
constexpr auto json_enum(json::tag<VectorTileScheme>) {
    // Each enumerator is paired with its text explicitly, so reordering the enum leaves the JSON
    // unchanged, while a new enumerator needs a pair here as well.
    return json::enumeration<VectorTileScheme>("TileScheme",
                                               {{VectorTileScheme::xyz, "xyz"}, {VectorTileScheme::tms, "tms"}});
}

enum class VectorOutputFormat { pbf, mbtiles, geojson, gpkg };
constexpr auto json_enum(json::tag<VectorOutputFormat>) {
    return json::enumeration<VectorOutputFormat>("OutputFormat", {{VectorOutputFormat::pbf, "pbf"},
                                                                  {VectorOutputFormat::mbtiles, "mbtiles"},
                                                                  {VectorOutputFormat::geojson, "geojson"},
                                                                  {VectorOutputFormat::gpkg, "gpkg"}});
}

struct OsmTag {
    std::string key;
    // None and an empty string are different states: a tag with just a key does not equal one with
    // the same key and the value "".
    std::optional<std::string> value;
    friend bool operator==(const OsmTag&, const OsmTag&) = default;
};
constexpr auto json_record(json::tag<OsmTag>) {
    using namespace json::decl;
    return record<OsmTag>("OsmTag", rejecting, field("key", &OsmTag::key), field("value", &OsmTag::value).defaulted());
}

struct MvtSource {
    std::string id;
    std::string name;
    std::string urlTemplate;
    VectorTileScheme scheme = VectorTileScheme::xyz;
    std::vector<std::string> layers;
    std::string attribution;
    friend bool operator==(const MvtSource&, const MvtSource&) = default;
};
constexpr auto json_record(json::tag<MvtSource>) {
    using namespace json::decl;
    // The defaulted() fields fall back to the member initialisers: xyz for the scheme, no layers
    // and an empty attribution. Changing an initialiser therefore changes how shorter requests are
    // read.
    return record<MvtSource>("Mvt", rejecting, field("id", &MvtSource::id), field("name", &MvtSource::name),
                             field("urlTemplate", &MvtSource::urlTemplate),
                             field("scheme", &MvtSource::scheme).defaulted(),
                             field("layers", &MvtSource::layers).defaulted(),
                             field("attribution", &MvtSource::attribution).defaulted());
}

struct OsmSource {
    std::string id;
    std::string name;
    // Braces are needed because std::string's constructor from a string_view is explicit; writing
    // it with = would not compile.
    std::string endpoint{kDefaultOverpassEndpoint};
    std::vector<OsmTag> tags;
    friend bool operator==(const OsmSource&, const OsmSource&) = default;
};
constexpr auto json_record(json::tag<OsmSource>) {
    using namespace json::decl;
    return record<OsmSource>("Osm", rejecting, field("id", &OsmSource::id), field("name", &OsmSource::name),
                             field("endpoint", &OsmSource::endpoint).defaulted(),
                             field("tags", &OsmSource::tags).defaulted());
}

// Chosen by its member `type`: "mvt" or "osm".
struct VectorSource : std::variant<MvtSource, OsmSource> {
    using variant::variant;
};
constexpr auto json_tagged(json::tag<VectorSource>) {
    // The names pair with the variant's alternatives by position: "mvt" with MvtSource, "osm" with
    // OsmSource. Reordering one list without the other would read a source as the wrong type.
    return json::tagged<VectorSource>("Source", "type", {"mvt", "osm"});
}

struct VectorRequest {
    std::optional<std::string> targetCrs;
    // A default-built request holds an empty MvtSource, the variant's first alternative. Equality
    // goes through the base variant, so sources of different kinds are unequal whatever their
    // fields.
    VectorSource source;
    Bounds bounds{};
    std::optional<core::BoundaryGeometry> boundary;
    // The type admits 0 to 255, in whatever order and with repeats; it sets no zoom limit itself.
    std::vector<std::uint8_t> zoomLevels;
    std::vector<VectorOutputFormat> outputs;
    bool allowPartial = false;
    friend bool operator==(const VectorRequest&, const VectorRequest&) = default;
};
constexpr auto json_record(json::tag<VectorRequest>) {
    using namespace json::decl;
    // targetCrs and boundary are left out when they hold nothing. As zoomLevels is defaulted, a
    // request that omits it reads the same as one with an empty list, so code using it must handle
    // empty.
    return record<VectorRequest>("Request", rejecting, field("targetCrs", &VectorRequest::targetCrs).skip_if_none(),
                                 field("source", &VectorRequest::source), field("bounds", &VectorRequest::bounds),
                                 field("boundary", &VectorRequest::boundary).skip_if_none(),
                                 field("zoomLevels", &VectorRequest::zoomLevels).defaulted(),
                                 field("outputs", &VectorRequest::outputs),
                                 field("allowPartial", &VectorRequest::allowPartial).defaulted());
}

}  // namespace tellan::records
