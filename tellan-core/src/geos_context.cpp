// GEOS through its reentrant C API; every geometry is owned by one RAII holder.
#include "geos_context.hpp"

#include <geos_c.h>

#include <memory>

namespace tellan::core {

namespace {

// A failed call already says so through its result; GEOS's own text is not needed.
void ignore_message(const char*, ...) {}

}  // namespace

GeosContext::GeosContext() : handle_(GEOS_init_r()) {
    GEOSContext_setErrorHandler_r(handle_, ignore_message);
    GEOSContext_setNoticeHandler_r(handle_, ignore_message);
}

GeosContext::~GeosContext() { GEOS_finish_r(handle_); }

std::optional<std::string> GeosContext::polygon_validity_problem(const Polygon& polygon) {
    auto destroy = [this](GEOSGeometry* g) { GEOSGeom_destroy_r(handle_, g); };
    using Geometry = std::unique_ptr<GEOSGeometry, decltype(destroy)>;

    auto make_ring = [&](const Ring& ring) -> GEOSGeometry* {
        GEOSCoordSequence* seq = GEOSCoordSeq_copyFromBuffer_r(handle_, ring.front().data(),
                                                               static_cast<unsigned>(ring.size()), 0, 0);
        if (!seq) return nullptr;
        return GEOSGeom_createLinearRing_r(handle_, seq);  // takes the sequence, also on failure
    };

    Geometry shell(make_ring(polygon.front()), destroy);
    if (!shell) return std::string("Invalid ring");
    std::vector<Geometry> holes;
    for (std::size_t i = 1; i < polygon.size(); ++i) {
        holes.emplace_back(make_ring(polygon[i]), destroy);
        if (!holes.back()) return std::string("Invalid ring");
    }
    std::vector<GEOSGeometry*> hole_pointers;
    for (auto& hole : holes) hole_pointers.push_back(hole.get());
    GEOSGeometry* raw = GEOSGeom_createPolygon_r(handle_, shell.get(), hole_pointers.data(),
                                                 static_cast<unsigned>(hole_pointers.size()));
    if (!raw) return std::string("Invalid polygon");
    // The polygon now owns the rings.
    (void)shell.release();
    for (auto& hole : holes) (void)hole.release();
    Geometry geometry(raw, destroy);

    char valid = GEOSisValid_r(handle_, geometry.get());
    if (valid == 1) return std::nullopt;
    char* reason = GEOSisValidReason_r(handle_, geometry.get());
    std::string text = reason ? reason : "Invalid geometry";
    if (reason) GEOSFree_r(handle_, reason);
    return text;
}

}  // namespace tellan::core
