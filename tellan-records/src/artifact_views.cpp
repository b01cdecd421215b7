// The raster function lookup of a map service's metadata.
#include "tellan/records/artifact_views.hpp"

namespace tellan::records {

const json::Value* find_raster_function(const json::Value& raster_function_infos, std::string_view name) {
    if (!raster_function_infos.is_array()) return nullptr;
    for (const json::Value& info : raster_function_infos.as_array()) {
        const json::Value* n = info.is_object() ? info.find("name") : nullptr;
        if (n && n->is_string() && n->as_string() == name) return &info;
    }
    return nullptr;
}

}  // namespace tellan::records
