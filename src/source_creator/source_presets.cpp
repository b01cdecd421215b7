#include "source_creator/source_presets.hpp"

#include <cstdint>
#include <string>

#include "tellan/base/json/reader.hpp"

namespace tellan::source_creator {

extern const std::string_view kSourcePresets;

namespace {

struct TiandituLayer {
    std::string_view code, name;
};
constexpr TiandituLayer kTiandituLayers[] = {
    {"img", "天地图影像"}, {"cia", "天地图影像注记"}, {"vec", "天地图矢量底图"}, {"cva", "天地图矢量注记"}, {"cta", "天地图地形注记"},
};
constexpr std::string_view kTiandituHost = "https://t{s}.tianditu.gov.cn";

void set_fixed_members(json::Object& preset) {
    preset.insert_or_assign("scheme", json::Value("XYZ"));
    preset.insert_or_assign("tileSize", json::Value(std::uint64_t{256}));
    preset.insert_or_assign("minIntervalMs", json::Value(std::uint64_t{0}));
}

json::Value tianditu_preset(const TiandituLayer& layer) {
    const std::string code(layer.code);
    json::Array subdomains;
    for (char s = '0'; s <= '7'; ++s) subdomains.push_back(json::Value(std::string(1, s)));
    json::Object preset{
        {"id", "tianditu-" + code + "-w"},
        {"name", std::string(layer.name)},
        {"urlTemplate", std::string(kTiandituHost) + "/" + code + "_w/wmts?SERVICE=WMTS&REQUEST=GetTile&VERSION=1.0.0&LAYER=" +
                            code + "&STYLE=default&TILEMATRIXSET=w&FORMAT=tiles&TILEMATRIX={z}&TILEROW={y}&TILECOL={x}"},
        {"subdomains", json::Value(std::move(subdomains))},
        {"attribution", "天地图"},
        {"minZoom", std::uint64_t{1}},
        {"maxZoom", std::uint64_t{18}},
        {"authenticationMode", "queryToken"},
        {"authenticationParameter", "tk"},
    };
    set_fixed_members(preset);
    return json::Value(std::move(preset));
}

}  // namespace

std::string_view source_presets_document() { return kSourcePresets; }

Result<json::Array> load_source_presets() {
    auto document = json::parse(kSourcePresets);
    const json::Value* presets = document ? document->find("presets") : nullptr;
    if (!presets || !presets->is_array()) return std::unexpected(CommandError("SOURCE_PRESETS_INVALID", "图源预设无法读取"));
    json::Array out;
    for (const auto& preset : presets->as_array()) {
        json::Value copy = preset;
        if (copy.is_object()) set_fixed_members(copy.as_object());
        out.push_back(std::move(copy));
    }
    for (const auto& layer : kTiandituLayers) out.push_back(tianditu_preset(layer));
    return out;
}

}  // namespace tellan::source_creator
