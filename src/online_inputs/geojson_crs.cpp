/*
 * Brings coordinate system names to one spelling so that a document's declaration and the response
 * header can be compared as plain text. The document is rewritten in place; the header's name
 * fills a missing declaration and vetoes a different one.
 */
#include "online_inputs/geojson_crs.hpp"

#include <algorithm>

#include "tellan/base/text.hpp"

namespace tellan::online_inputs {

namespace {

json::Value named_crs(std::string name) {
    return json::object({{"type", "name"}, {"properties", json::object({{"name", std::move(name)}})}});
}

}  // namespace

// `<urn:ogc:def:crs:EPSG::4326>` loses its brackets, is cut after the last colon and becomes
// `EPSG:4326`. A name holding EPSG without a digits-only code after the last separator, such as
// `EPSG4326`, comes back trimmed but otherwise unchanged.
std::string normalize_crs_name(std::string_view name) {
    std::string trimmed(text::trim(name));
    auto first = trimmed.find_first_not_of("<>");
    if (first == std::string::npos) trimmed.clear();
    else trimmed = trimmed.substr(first, trimmed.find_last_not_of("<>") - first + 1);
    std::string upper = trimmed;
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (upper.find("CRS84") != std::string::npos) return "OGC:CRS84";
    if (upper.find("EPSG") != std::string::npos) {
        auto cut = upper.find_last_of(":/#");
        std::string code = cut == std::string::npos ? upper : upper.substr(cut + 1);
        if (!code.empty() && std::ranges::all_of(code, [](char c) { return c >= '0' && c <= '9'; }))
            return "EPSG:" + code;
    }
    return trimmed;
}

Result<void> geojson_declared_crs(json::Value& document, const std::optional<std::string>& expected) {
    const json::Value* type = document.find("type");
    if (!type || !type->is_string() || type->as_string() != "FeatureCollection") return {};
    std::optional<std::string> declared;
    // The name is taken from `properties.name`, or from `crs` itself when that is plain text. Any
    // other form counts as undeclared and stays in the document unless the header supplies a name.
    if (const json::Value* crs = document.find("crs")) {
        const json::Value* props = crs->find("properties");
        const json::Value* name = props ? props->find("name") : nullptr;
        if (name && name->is_string()) declared = name->as_string();
        else if (crs->is_string()) declared = crs->as_string();
    }
    if (declared) {
        declared = normalize_crs_name(*declared);
        document["crs"] = named_crs(*declared);
    }
    if (!expected) return {};
    std::string wanted = normalize_crs_name(*expected);
    if (declared && *declared != wanted) return fail("INPUT_CRS_REQUIRED", "服务的坐标系声明与响应头不一致");
    document["crs"] = named_crs(std::move(wanted));
    return {};
}

}  // namespace tellan::online_inputs
