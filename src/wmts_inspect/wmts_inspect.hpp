// WMTS capabilities inspection for the source creator: the layers of a capabilities document,
// page by page and filtered by a query, with each linked tile matrix set judged as a native
// XYZ grid or not and the provider's tile templates turned into XYZ source candidates.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tellan/base/command_error.hpp"
#include "tellan/base/json/value.hpp"

struct _xmlNode;

namespace tellan::wmts_inspect {

inline constexpr std::size_t kMaxElementChars = 2000;

// A native Web Mercator quadtree grid whose level numbers are zoom levels.
struct WmtsMatrixGrid {
    std::uint16_t tileSize = 0;
    std::uint8_t minZoom = 0;
    std::uint8_t maxZoom = 0;
    std::string identifierPrefix;
};

struct WmtsTimeSelection {
    std::optional<std::string> time;
    bool advertised = false;
};

// The record of the document's layers for the arguments {query, offset, limit, time}.
Result<json::Value> inspect_wmts_capabilities(std::string_view document, const json::Value& arguments);

// The first direct child of that local name: its first text node, trimmed, at most 2000
// characters; "" when there is none.
std::string wmts_child_text(const _xmlNode* element, std::string_view local_name);

std::optional<WmtsMatrixGrid> wmts_native_xyz_grid(const _xmlNode* matrix_set);

std::string wmts_xyz_template(std::string templ, std::string_view layer, std::string_view style,
                              std::string_view matrix_set, const WmtsMatrixGrid& grid,
                              const std::optional<std::string>& time);

// {id, default, values, valueCount} of each Dimension child of the layer.
json::Value wmts_dimension_summary(const _xmlNode* layer);

}  // namespace tellan::wmts_inspect
