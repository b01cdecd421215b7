// Region and release lists, tag lists, WFS field descriptions, the paging parameter filter
// and the first feature extent.
#include "tellan/records/online_service_records.hpp"

namespace tellan::records {

// Reads region, release and tag lists through the JSON codecs, and holds small rules for feature
// services: describing a field, dropping the paging parameter and finding a first extent. XML
// attributes and geometry are reached through callbacks, so this code depends on neither an XML
// reader nor a geometry library.
std::expected<std::vector<Region>, std::string> read_region_index(std::string_view text) {
    return json::from_text<std::vector<Region>>(text);
}

std::expected<std::vector<Release>, std::string> read_release_list(std::string_view text) {
    return json::from_text<std::vector<Release>>(text);
}

std::expected<std::vector<OsmTag>, std::string> read_osm_tags(const json::Value& tags) {
    return json::from_value<std::vector<OsmTag>>(tags);
}

std::optional<json::Value> wfs_field_description(
    const std::function<std::optional<std::string>(std::string_view attribute)>& attribute) {
    auto name = attribute("name");
    if (!name) return std::nullopt;
    json::Object field;
    field.emplace("name", json::Value(std::move(*name)));
    auto type = attribute("type");
    // An absent type is written as null, so the member is present in every description.
    field.emplace("type", type ? json::Value(std::move(*type)) : json::Value());
    // An absent attribute compares unequal to the text, so a field that states neither is not
    // nullable.
    const bool nullable = attribute("nillable") == "true" || attribute("minOccurs") == "0";
    field.emplace("nullable", json::Value(nullable));
    return json::Value(std::move(field));
}

bool keeps_query_parameter(std::string_view name) {
    constexpr std::string_view kPaging = "startindex";
    // Equal lengths keep the index into kPaging within range below.
    if (name.size() != kPaging.size()) return true;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        // Folding ASCII capitals makes "STARTINDEX" and "startIndex" match as well.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kPaging[i]) return true;
    }
    return false;
}

std::optional<std::array<double, 4>> first_feature_extent(
    const std::vector<json::Value>& features,
    const std::function<std::optional<std::array<double, 4>>(const json::Value& geometry)>& extent_of) {
    // Stands in for a missing geometry, so the callback receives a null value and decides what
    // that means.
    static const json::Value none;
    for (const auto& feature : features) {
        const json::Value* geometry = feature.is_object() ? feature.find("geometry") : nullptr;
        if (auto extent = extent_of(geometry ? *geometry : none)) return extent;
    }
    return std::nullopt;
}

}  // namespace tellan::records
