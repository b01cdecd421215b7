// A reentrant GEOS context for one operation, and the polygon checks built on it.
#pragma once

#include <optional>
#include <string>

#include "tellan/core/boundary.hpp"

struct GEOSContextHandle_HS;

namespace tellan::core {

class GeosContext {
public:
    GeosContext();
    ~GeosContext();
    GeosContext(const GeosContext&) = delete;
    GeosContext& operator=(const GeosContext&) = delete;

    // GEOS's description of why the polygon (first ring the shell, the rest holes) is not
    // a valid geometry, or nothing when it is.
    std::optional<std::string> polygon_validity_problem(const Polygon& polygon);

private:
    GEOSContextHandle_HS* handle_;
};

}  // namespace tellan::core
