// The built-in public map sources the agent may configure without searching: raster tile
// presets (with five generated Tianditu layers), historical-imagery providers and vector-tile
// presets, compiled in as one JSON document.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "tellan/base/command_error.hpp"
#include "tellan/base/http/guarded_fetch.hpp"
#include "tellan/base/json/value.hpp"

namespace tellan::source_creator {

// The presets document as written.
std::string_view source_presets_document();

// The raster presets as the agent passes them to `source_configure`: the document's, each
// with `scheme` "XYZ", `tileSize` 256 and `minIntervalMs` 0, then the generated Tianditu
// layers img, cia, vec, cva and cta. Parsed anew on every call.
Result<json::Array> load_source_presets();

// The generated Tianditu preset of a layer code (img, cia, vec, cva, cta), else nothing.
std::optional<json::Value> tianditu_preset(std::string_view code);

// The WMTS endpoints of the five Tianditu layers in preset order, {authenticationMode,
// authenticationParameter, name, type, url}; the user's key is never part of them.
json::Array tianditu_wmts_candidates();

inline constexpr std::chrono::seconds kTileJsonDeadline{8};
inline constexpr std::size_t kTileJsonCap = 1'048'576;
inline constexpr std::string_view kTileJsonUnavailable = "官方 TileJSON 暂时不可达，请稍后重试；未返回过期版本地址";

// The source creator's `source_presets`: the document with the raster presets of
// load_source_presets, and each vector preset marked with the tool that plans its download and
// its TileJSON address resolved into a template ("resolved") or marked "unavailable" (never an
// error).
Result<json::Value> source_presets_tool(const http::GuardedFetchOptions& fetch,
                                        std::chrono::milliseconds deadline = kTileJsonDeadline);

}  // namespace tellan::source_creator
