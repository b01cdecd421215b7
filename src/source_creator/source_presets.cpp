/*
 * Builds the answers about ready-made map sources from one compiled-in JSON text and a small table
 * of layer codes. The table feeds the generated presets, the lookup by code and the list of WMTS
 * endpoints, so a row added there appears in each of them. The JSON text is parsed again whenever
 * its members are needed, so edits to one answer cannot reach another. source_presets_tool puts
 * the list of load_source_presets into its own parsed copy, then resolves the vector presets over
 * the network one after another. Unreadable JSON fails the call, while a failed lookup becomes a
 * status inside the answer.
 */
#include "source_creator/source_presets.hpp"

#include <cstdint>
#include <future>
#include <optional>
#include <memory>
#include <string>
#include <thread>

#include "source_creator/page_text.hpp"
#include "tellan/base/json/reader.hpp"

namespace tellan::source_creator {

// A const at namespace scope has internal linkage unless it is declared extern, so the definition
// must have external linkage under this same namespace and name.
extern const std::string_view kSourcePresets;

namespace {

struct TiandituLayer {
    std::string_view code, name;
};
// Row order is visible to callers: it is the order of both the generated presets and the
// endpoints.
constexpr TiandituLayer kTiandituLayers[] = {
    {"img", "天地图影像"}, {"cia", "天地图影像注记"}, {"vec", "天地图矢量底图"}, {"cva", "天地图矢量注记"}, {"cta", "天地图地形注记"},
};
// `{s}` stays in the template as a placeholder; the preset's `subdomains` list holds its values.
constexpr std::string_view kTiandituHost = "https://t{s}.tianditu.gov.cn";
// The first numbered tile host, where the WMTS endpoints of the search candidates live.
constexpr std::string_view kTiandituBase = "https://t0.tianditu.gov.cn";

// Overwrites these three members if the preset already has them, so values written in the document
// do not survive.
void set_fixed_members(json::Object& preset) {
    preset.insert_or_assign("scheme", json::Value("XYZ"));
    preset.insert_or_assign("tileSize", json::Value(std::uint64_t{256}));
    preset.insert_or_assign("minIntervalMs", json::Value(std::uint64_t{0}));
}

// The code appears in both the path and the LAYER parameter: "img" gives
// `/img_w/wmts?...&LAYER=img`. TILEROW takes `{y}` and TILECOL takes `{x}`; swapping them would
// fetch the wrong tiles. The token is only described, by mode and parameter name, and never
// written into the address.
json::Value layer_preset(const TiandituLayer& layer) {
    const std::string code(layer.code);
    json::Array subdomains;
    // Gives eight one-character texts, "0" to "7", not numbers.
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

// The template of the TileJSON at `address`, or nothing for any failure.
std::optional<std::string> discover_tilejson_template(const std::string& address, const http::GuardedFetchOptions& fetch,
                                                      std::chrono::milliseconds deadline) {
    // Checked before a thread is started, so a refused address costs no request.
    auto url = http::validate_source_url(address);
    if (!url) return std::nullopt;
    // A fetch past the deadline is left to finish alone; its answer is not used.
    auto promise = std::make_shared<std::promise<Result<http::FetchedSource>>>();
    auto answer = promise->get_future();
    // The thread owns copies of the address and options and a share of the promise, so it can
    // still deliver after this function has returned. If no thread can be started,
    // std::system_error counts as an ordinary failure.
    try {
        std::thread([promise, url = *url, fetch] { promise->set_value(http::fetch_source_guarded(url, kTileJsonCap, fetch)); })
            .detach();
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    if (answer.wait_for(deadline) != std::future_status::ready) return std::nullopt;
    auto fetched = answer.get();
    if (!fetched || fetched->status != 200) return std::nullopt;
    auto document = json::parse(fetched->body);
    const json::Value* tiles = document && document->is_object() ? document->find("tiles") : nullptr;
    // Only the first entry of `tiles` is used; further entries are ignored.
    if (!tiles || !tiles->is_array() || tiles->as_array().empty() || !tiles->as_array()[0].is_string()) return std::nullopt;
    const std::string& tile_template = tiles->as_array()[0].as_string();
    for (std::string_view placeholder : {"{z}", "{x}", "{y}"})
        if (tile_template.find(placeholder) == std::string::npos) return std::nullopt;
    // The address check runs on a concrete tile, 0/0/0, while the caller gets the template with
    // its placeholders intact.
    const std::string sample = replace_all(replace_all(replace_all(tile_template, "{z}", "0"), "{x}", "0"), "{y}", "0");
    if (!http::validate_source_url(sample)) return std::nullopt;
    return tile_template;
}

}  // namespace

std::optional<json::Value> tianditu_preset(std::string_view code) {
    for (const auto& layer : kTiandituLayers)
        if (layer.code == code) return layer_preset(layer);
    return std::nullopt;
}

// Uses the fixed host t0, since these are plain endpoint addresses with no `{s}` to fill in.
json::Array tianditu_wmts_candidates() {
    json::Array out;
    for (const auto& layer : kTiandituLayers)
        out.push_back(json::object({{"name", std::string(layer.name)},
                                    {"url", std::string(kTiandituBase) + "/" + std::string(layer.code) + "_w/wmts"},
                                    {"type", "WMTS"},
                                    {"authenticationMode", "queryToken"},
                                    {"authenticationParameter", "tk"}}));
    return out;
}

std::string_view source_presets_document() { return kSourcePresets; }

Result<json::Array> load_source_presets() {
    auto document = json::parse(kSourcePresets);
    const json::Value* presets = document ? document->find("presets") : nullptr;
    if (!presets || !presets->is_array()) return std::unexpected(CommandError("SOURCE_PRESETS_INVALID", "图源预设无法读取"));
    json::Array out;
    for (const auto& preset : presets->as_array()) {
        json::Value copy = preset;
        // An entry that is no object passes through unchanged instead of failing the whole list.
        if (copy.is_object()) set_fixed_members(copy.as_object());
        out.push_back(std::move(copy));
    }
    for (const auto& layer : kTiandituLayers) out.push_back(layer_preset(layer));
    return out;
}

Result<json::Value> source_presets_tool(const http::GuardedFetchOptions& fetch, std::chrono::milliseconds deadline) {
    auto document = json::parse(kSourcePresets);
    if (!document || !document->is_object()) return std::unexpected(CommandError("SOURCE_PRESETS_INVALID", "图源预设无法读取"));
    auto presets = load_source_presets();
    if (!presets) return std::unexpected(presets.error());
    auto& members = document->as_object();
    members.insert_or_assign("presets", json::Value(std::move(*presets)));
    if (auto it = members.find("vectorPresets"); it != members.end() && it->second.is_array()) {
        // The deadline applies to each preset separately and the lookups run in sequence: three
        // that time out at the default 8 seconds take about 24 seconds together.
        for (auto& preset : it->second.as_array()) {
            if (!preset.is_object()) continue;
            auto& p = preset.as_object();
            p.insert_or_assign("tool", json::Value("data_download_plan"));
            const auto address = p.find("tileJsonUrl");
            // Without a text address the preset keeps its `tool` mark but gets no
            // `discoveryStatus`.
            if (address == p.end() || !address->second.is_string()) continue;
            if (auto found = discover_tilejson_template(address->second.as_string(), fetch, deadline)) {
                p.insert_or_assign("urlTemplate", json::Value(std::move(*found)));
                p.insert_or_assign("discoveryStatus", json::Value("resolved"));
            } else {
                p.insert_or_assign("discoveryStatus", json::Value("unavailable"));
                p.insert_or_assign("message", json::Value(std::string(kTileJsonUnavailable)));
            }
        }
    }
    // Moves the value out of its wrapper; returning `*document` would copy the whole tree.
    return std::move(*document);
}

}  // namespace tellan::source_creator
