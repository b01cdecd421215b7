// Tile and content metadata read from a subtree's property tables, and the semantics that
// write bounding volumes, heights and geometric errors into tiles and contents.
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "implicit/json_numbers.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/text.hpp"
#include "tellan/tiles3d/implicit.hpp"
#include "tellan/tiles3d/rewrite.hpp"

namespace tellan::tiles3d {
namespace {

// Decodes rows of a subtree's binary property tables into JSON entities, then lets their semantics
// overwrite parts of a tile or content. read_metadata_entity finds the class in the context's
// schema, resolves each property's range of elements and calls decode_element for each one;
// apply_metadata_semantics later looks up the class named by that entity and scales the stored
// values. The two must run in that order on the same schema, because the first may add a class
// that the second needs. Buffer reads are bounds checked before read_le touches the bytes.
constexpr std::uint64_t kMaxArrayEntries = 1'000'000;
constexpr auto kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// How a component type is laid out in a buffer: its width in bytes and how its bits are read.
struct Component {
    std::string_view name;
    unsigned width;
    bool is_signed;
    bool is_float;
};

constexpr Component kComponents[] = {
    {"INT8", 1, true, false},   {"UINT8", 1, false, false},  {"INT16", 2, true, false},   {"UINT16", 2, false, false},
    {"INT32", 4, true, false},  {"UINT32", 4, false, false}, {"INT64", 8, true, false},   {"UINT64", 8, false, false},
    {"FLOAT32", 4, false, true}, {"FLOAT64", 8, false, true},
};

// A definition without a textual componentType is read as UINT16; an unknown name gives null,
// which the callers turn into an error.
const Component* component_of(const json::Value& definition) {
    const auto* type = definition.find("componentType");
    const std::string_view name = type && type->is_string() ? std::string_view(type->as_string()) : "UINT16";
    for (const auto& c : kComponents)
        if (c.name == name) return &c;
    return nullptr;
}

// Numbers that make up one element. Names outside the list, such as SCALAR and ENUM, count as one.
unsigned components_of(std::string_view type) {
    if (type == "VEC2") return 2;
    if (type == "VEC3") return 3;
    if (type == "VEC4" || type == "MAT2") return 4;
    if (type == "MAT3") return 9;
    if (type == "MAT4") return 16;
    return 1;
}

// Reads a little-endian integer whatever the host's byte order: the bytes 34 12 give 0x1234. The
// caller must have checked that `width` bytes exist at `at`.
std::uint64_t read_le(std::string_view bytes, std::uint64_t at, unsigned width) {
    std::uint64_t v = 0;
    for (unsigned i = width; i-- > 0;) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
    return v;
}

// `raw` holds the component's bits in its low bytes, with the rest zero.
json::Value number_value(std::uint64_t raw, const Component& c) {
    if (c.is_float) {
        double d;
        if (c.width == 4) {
            float f;
            // Narrowed first, so that the four bytes copied are the value's low ones on any host.
            const auto bits = static_cast<std::uint32_t>(raw);
            std::memcpy(&f, &bits, 4);
            d = f;
        } else {
            std::memcpy(&d, &raw, 8);
        }
        // JSON has no infinity or NaN, so such a value becomes null.
        return std::isfinite(d) ? json::Value(d) : json::Value(nullptr);
    }
    if (!c.is_signed) return json::Value(static_cast<unsigned long long>(raw));
    // Moves the sign bit to the top and shifts back arithmetically to extend it. For an INT8 of
    // 0xFE the shift is 56 and the result is -2.
    const unsigned shift = 64 - 8 * c.width;
    return json::Value::integer(static_cast<std::int64_t>(raw << shift) >> shift);
}

// The pointer refers into the subtree's views and is valid only while the subtree is. A missing
// index and one past the views give the same error, naming the member.
std::expected<const std::string*, std::string> metadata_view(const Subtree& subtree, const json::Value& property,
                                                             std::string_view member) {
    const auto index = implicit::non_negative(property.find(member));
    if (!index || *index >= subtree.views.size())
        return std::unexpected("Metadata " + std::string(member) + " view missing");
    return &subtree.views[*index];
}

// An absent type means UINT32. One that is not a string becomes empty text, which
// read_metadata_offset refuses, so a malformed type is not mistaken for the default.
std::string_view offset_type(const json::Value& property, std::string_view member) {
    const auto* type = property.find(member);
    if (!type) return "UINT32";
    return type->is_string() ? std::string_view(type->as_string()) : std::string_view();
}

// Replaces enum numbers with their names, going into arrays element by element. The first entry
// with an equal value decides; if that entry has no text name, or no entry matches, the whole
// property fails.
std::expected<json::Value, std::string> enum_value_names(const json::Value& value, const json::Value& enumeration) {
    if (value.is_array()) {
        json::Array out;
        for (const auto& element : value.as_array()) {
            auto named = enum_value_names(element, enumeration);
            if (!named) return named;
            out.push_back(std::move(*named));
        }
        return json::Value(std::move(out));
    }
    if (const auto* values = enumeration.find("values"); values && values->is_array())
        for (const auto& entry : values->as_array()) {
            const auto* v = entry.find("value");
            if (!v || !(*v == value)) continue;
            const auto* name = entry.find("name");
            if (!name || !name->is_string()) break;
            return *name;
        }
    return std::unexpected("Metadata enum value has no name");
}

// One element of a property: a string, a boolean or numbers.
std::expected<json::Value, std::string> decode_element(const Subtree& subtree, const json::Value& table_property,
                                                       const json::Value& definition, std::string_view type,
                                                       const std::string& values, std::uint64_t e) {
    if (type == "STRING") {
        // Element e spans offsets e to e + 1, so the offsets hold one more entry than there are
        // strings. With offsets 0, 3, 8, element 1 is bytes 3 to 8; equal offsets give an empty
        // string.
        auto offsets = metadata_view(subtree, table_property, "stringOffsets");
        if (!offsets) return std::unexpected(offsets.error());
        const auto kind = offset_type(table_property, "stringOffsetType");
        auto s = read_metadata_offset(**offsets, e, kind);
        if (!s) return std::unexpected(s.error());
        // Keeps e + 1 from wrapping to 0 and reading the first offset as the end.
        if (e == kMaxU64) return std::unexpected("Metadata offset overflow");
        auto t = read_metadata_offset(**offsets, e + 1, kind);
        if (!t) return std::unexpected(t.error());
        // Refuses decreasing offsets, whose length would wrap to a huge unsigned number, and ends
        // past the buffer.
        if (*t < *s || *t > values.size()) return std::unexpected("Metadata string range invalid");
        const std::string_view bytes(values.data() + *s, *t - *s);
        if (!text::valid_utf8(bytes)) return std::unexpected("Metadata string is not UTF8");
        return json::Value(bytes);
    }
    if (type == "BOOLEAN") {
        // Booleans are packed eight to a byte, lowest bit first: element 10 is bit 2 of byte 1.
        if (e / 8 >= values.size()) return std::unexpected("Metadata boolean buffer truncated");
        return json::Value(((static_cast<unsigned char>(values[e / 8]) >> (e % 8)) & 1u) != 0);
    }
    const Component* c = component_of(definition);
    if (!c) return std::unexpected("Unknown metadata numeric component type");
    const unsigned count = components_of(type);
    json::Array numbers;
    for (unsigned k = 0; k < count; ++k) {
        // Both products are tested by division before they are computed, as a wrapped position
        // could pass the bounds check below.
        if (e > (kMaxU64 - k) / count || (e * count + k) > kMaxU64 / c->width)
            return std::unexpected("Metadata index overflow");
        // For FLOAT32 VEC3 elements, e = 2 and k = 1 give 4 * (2 * 3 + 1) = byte 28.
        const std::uint64_t at = c->width * (e * count + k);
        // Written as a subtraction because at + width could overflow; the first test keeps the
        // subtraction from wrapping.
        if (at > values.size() || values.size() - at < c->width) return std::unexpected("Metadata numeric buffer truncated");
        numbers.push_back(number_value(read_le(values, at, c->width), *c));
    }
    if (count == 1) return std::move(numbers.front());
    return json::Value(std::move(numbers));
}

// Maps integers onto 0 to 1, or -1 to 1 when signed, if the definition asks for it; other values
// pass unchanged. A UINT8 of 255 becomes 1.
std::expected<double, std::string> normalize(double v, const json::Value& definition) {
    const auto* flag = definition.find("normalized");
    if (!flag || !flag->is_bool() || !flag->as_bool()) return v;
    const Component* c = component_of(definition);
    if (!c || c->is_float) return std::unexpected("Invalid normalized metadata component");
    const double bits = 8.0 * c->width;
    if (!c->is_signed) return v / (std::pow(2.0, bits) - 1);
    // The negative range has one value more than the positive: an INT8 of -128 gives -128 / 127,
    // just below -1, and is raised to -1.
    return std::max(v / (std::pow(2.0, bits - 1) - 1), -1.0);
}

// Normalizes, then multiplies by the scale and adds the offset, in that order, recursing into
// arrays. Strings, booleans and nulls come back unchanged. A missing or non-numeric scale counts
// as 1 and an offset as 0.
std::expected<json::Value, std::string> scaled(const json::Value& value, const json::Value& definition,
                                               const json::Value* offset, const json::Value* scale) {
    if (value.is_number()) {
        auto v = normalize(value.to_f64(), definition);
        if (!v) return std::unexpected(v.error());
        const double s = scale && scale->is_number() ? scale->to_f64() : 1.0;
        const double o = offset && offset->is_number() ? offset->to_f64() : 0.0;
        const double out = *v * s + o;
        if (!std::isfinite(out)) return std::unexpected("Non-finite semantic metadata value");
        return json::Value(out);
    }
    if (value.is_array()) {
        // A single number applies to every element, while an array is matched by position and
        // leaves elements past its end without one. Values 10, 20 with scale 2 and offset array
        // [1] give 21 and 40.
        auto element_of = [](const json::Value* member, std::size_t i) -> const json::Value* {
            if (!member || !member->is_array()) return member;
            return i < member->as_array().size() ? &member->as_array()[i] : nullptr;
        };
        json::Array out;
        const auto& items = value.as_array();
        for (std::size_t i = 0; i < items.size(); ++i) {
            auto element = scaled(items[i], definition, element_of(offset, i), element_of(scale, i));
            if (!element) return element;
            out.push_back(std::move(*element));
        }
        return json::Value(std::move(out));
    }
    return value;
}

}  // namespace

// Reads the offset at `index`, counted in entries rather than bytes. The unsigned type names are
// the only ones accepted, and a short buffer is an error.
std::expected<std::uint64_t, std::string> read_metadata_offset(std::string_view view, std::uint64_t index,
                                                               std::string_view type) {
    unsigned width = 0;
    if (type == "UINT8") width = 1;
    else if (type == "UINT16") width = 2;
    else if (type == "UINT32") width = 4;
    else if (type == "UINT64") width = 8;
    else return std::unexpected("Invalid metadata offset type");
    if (index > kMaxU64 / width) return std::unexpected("Metadata offset overflow");
    const std::uint64_t at = index * width;
    if (at > view.size() || view.size() - at < width) return std::unexpected("Metadata offsets truncated");
    return read_le(view, at, width);
}

// Takes offset and scale from the definition, so overrides set by a property table must already be
// in the class passed here.
std::expected<json::Value, std::string> semantic_number(const json::Value& value, const json::Value& definition) {
    return scaled(value, definition, definition.find("offset"), definition.find("scale"));
}

// Decodes one row into an entity with a class name and its properties. Values are stored unscaled,
// with enums as names; normalization, scale and offset stay in the schema. May add a class to the
// context's schema.
std::expected<json::Value, std::string> read_metadata_entity(const Subtree& subtree, std::uint64_t table_index,
                                                             std::uint64_t row, ImplicitContext& context) {
    const auto* tables = subtree.json.find("propertyTables");
    if (!tables || !tables->is_array() || table_index >= tables->as_array().size())
        return std::unexpected("Implicit metadata table missing");
    const json::Value& table = tables->as_array()[table_index];
    const auto count = implicit::non_negative(table.find("count"));
    if (!count) return std::unexpected("Metadata table count missing");
    if (row >= *count) return std::unexpected("Metadata table row out of range");
    const auto* class_name = table.find("class");
    if (!class_name || !class_name->is_string()) return std::unexpected("Metadata class missing");
    // Without a schema no class can be found, so the check on schema_class also guarantees that
    // context.schema is set for the uses further down.
    const json::Value* classes = context.schema ? context.schema->find("classes") : nullptr;
    const json::Value* schema_class = classes ? classes->find(class_name->as_string()) : nullptr;
    if (!schema_class) return std::unexpected("Implicit metadata schema class missing");
    // A table may override parts of the class. The overrides go into a copy, because other tables
    // may use the same class without them.
    json::Value class_copy = *schema_class;
    const json::Value* enums = context.schema->find("enums");
    bool changed = false;
    json::Object properties;
    if (const auto* listed = table.find("properties"); listed && listed->is_object()) {
        for (const auto& [name, table_property] : listed->as_object()) {
            json::Value* definition = class_copy.find("properties") ? class_copy.find("properties")->find(name) : nullptr;
            if (!definition) return std::unexpected("Metadata property schema missing");
            for (const char* member : {"offset", "scale"})
                if (const auto* override_value = table_property.find(member)) {
                    if (definition->is_object()) (*definition)[member] = *override_value;
                    changed = true;
                }
            // A second copy, for decoding only: the component type set below for enums must not
            // end up in the class written to the schema.
            json::Value property = *definition;
            const auto* type = property.find("type");
            const json::Value* enumeration = nullptr;
            if (type && type->is_string() && type->as_string() == "ENUM") {
                const auto* enum_name = property.find("enumType");
                enumeration = enums && enum_name && enum_name->is_string() ? enums->find(enum_name->as_string()) : nullptr;
                if (!enumeration) return std::unexpected("Metadata enum missing");
                const auto* value_type = enumeration->find("valueType");
                // An enum's width comes from the enumeration's valueType, with UINT16 as default;
                // decode_element then reads it like any other integer.
                property["componentType"] = value_type ? *value_type : json::Value("UINT16");
                // Adding a member may move the object's storage, so the earlier pointer is looked
                // up again.
                type = property.find("type");
            }
            if (!type || !type->is_string()) return std::unexpected("Metadata property type missing");
            const std::string type_name = type->as_string();
            const auto* array_flag = property.find("array");
            const bool is_array = array_flag && array_flag->is_bool() && array_flag->as_bool();
            // Range of elements making up the value: a plain property has one per row, and arrays
            // replace both numbers below.
            std::uint64_t first = row, elements = 1;
            if (is_array) {
                // Fixed length arrays lie back to back: with a count of 4, row 3 starts at element
                // 12. A count of 0 gives an empty array.
                if (const auto fixed = implicit::non_negative(property.find("count"))) {
                    if (*fixed != 0 && row > kMaxU64 / *fixed) return std::unexpected("Metadata array length overflow");
                    first = row * *fixed;
                    elements = *fixed;
                } else {
                    auto offsets = metadata_view(subtree, table_property, "arrayOffsets");
                    if (!offsets) return std::unexpected(offsets.error());
                    const auto kind = offset_type(table_property, "arrayOffsetType");
                    // Variable arrays take their bounds from neighbouring offsets: with 0, 2, 5,
                    // row 1 starts at element 2 and has 3 elements. row + 1 cannot wrap, since the
                    // row is below the table's count.
                    auto start = read_metadata_offset(**offsets, row, kind);
                    if (!start) return std::unexpected(start.error());
                    auto end = read_metadata_offset(**offsets, row + 1, kind);
                    if (!end) return std::unexpected(end.error());
                    if (*end < *start) return std::unexpected("Decreasing metadata array offsets");
                    first = *start;
                    elements = *end - *start;
                }
                // Checked before decoding, so that a bad count or offset cannot start a huge loop.
                if (elements > kMaxArrayEntries) return std::unexpected("Metadata array exceeds one million entries");
            }
            auto values = metadata_view(subtree, table_property, "values");
            if (!values) return std::unexpected(values.error());
            // Keeps first + elements, the end of the loop below, from wrapping.
            if (first > kMaxU64 - elements) return std::unexpected("Metadata array length overflow");
            json::Array decoded;
            for (std::uint64_t e = first; e < first + elements; ++e) {
                auto element = decode_element(subtree, table_property, property, type_name, **values, e);
                if (!element) return std::unexpected(element.error());
                decoded.push_back(std::move(*element));
            }
            // A property that is not an array has exactly one element, so front() exists here; an
            // empty list can only come from an array.
            json::Value value = is_array ? json::Value(std::move(decoded)) : std::move(decoded.front());
            if (enumeration) {
                auto named = enum_value_names(value, *enumeration);
                if (!named) return std::unexpected(named.error());
                value = std::move(*named);
            }
            properties[name] = std::move(value);
        }
    }
    std::string entity_class = class_name->as_string();
    // An overridden class gets a name derived from its content. compact_json orders the members by
    // key, so equal overrides hash alike and tiles with the same table share one class instead of
    // adding one each.
    if (changed) {
        entity_class = "tellan_" + entity_class + "_" + sha256_hex(compact_json(class_copy)).substr(0, 16);
        (*context.schema)["classes"][entity_class] = std::move(class_copy);
    }
    return json::object({{"class", json::Value(std::move(entity_class))}, {"properties", json::Value(std::move(properties))}});
}

// Changes `target` only, leaving the entity's stored values as they are. Having no schema, class
// definitions or properties is not an error; there is then nothing to apply.
std::expected<void, std::string> apply_metadata_semantics(json::Value& target, const json::Value& entity,
                                                          const json::Value* schema, MetadataTarget kind) {
    if (!schema) return {};
    const auto* class_name = entity.find("class");
    const auto* classes = schema->find("classes");
    const auto* schema_class = classes && class_name && class_name->is_string() ? classes->find(class_name->as_string()) : nullptr;
    const auto* definitions = schema_class ? schema_class->find("properties") : nullptr;
    const auto* values = entity.find("properties");
    if (!definitions || !definitions->is_object() || !values) return {};
    const std::string_view prefix = kind == MetadataTarget::Tile ? "TILE_" : "CONTENT_";
    for (const auto& [name, definition] : definitions->as_object()) {
        const auto* semantic = definition.find("semantic");
        const auto* stored = values->find(name);
        // Properties without a semantic, or that the table did not supply, leave the tile or
        // content as computed.
        if (!semantic || !semantic->is_string() || !stored) continue;
        json::Value value;
        const auto* no_data = definition.find("noData");
        // Compared before scaling, since noData is given in stored form. A match takes the class
        // default as written, without scale or offset, and without a default the computed value
        // stays.
        if (no_data && *no_data == *stored) {
            const auto* fallback = definition.find("default");
            if (!fallback) continue;
            value = *fallback;
        } else {
            auto number = semantic_number(*stored, definition);
            if (!number) return std::unexpected(number.error());
            value = std::move(*number);
        }
        std::string_view rest = semantic->as_string();
        // Tile semantics do not act on contents, nor content semantics on tiles.
        if (!rest.starts_with(prefix)) continue;
        rest.remove_prefix(prefix.size());
        // Heights are the last two of a region's six numbers. They replace only those entries, and
        // a target with a box, a sphere or no volume at all keeps what it has.
        auto region_height = [&](std::size_t at) {
            auto* volume = target.find("boundingVolume");
            auto* region = volume ? volume->find("region") : nullptr;
            if (region && region->is_array() && region->as_array().size() == 6) region->as_array()[at] = value;
        };
        // These three replace the whole volume, other members and extensions included, rather than
        // adding a second shape beside the subdivided one.
        if (rest == "BOUNDING_BOX")
            target["boundingVolume"] = json::object({{"box", value}});
        else if (rest == "BOUNDING_REGION")
            target["boundingVolume"] = json::object({{"region", value}});
        else if (rest == "BOUNDING_SPHERE")
            target["boundingVolume"] = json::object({{"sphere", value}});
        else if (rest == "MINIMUM_HEIGHT")
            region_height(4);
        else if (rest == "MAXIMUM_HEIGHT")
            region_height(5);
        else if (rest == "GEOMETRIC_ERROR" && kind == MetadataTarget::Tile)
            target["geometricError"] = value;
    }
    return {};
}

}  // namespace tellan::tiles3d
