// The turn of a polygon's rings, and GeoJSON polygons written by the right-hand rule that
// RFC 7946 asks of writers: exterior rings counter-clockwise, holes clockwise.
#pragma once

#include <span>

#include "tellan/base/json/value.hpp"
#include "tellan/core/boundary.hpp"

namespace tellan::core {

//! The shoelace sum of a ring, x_i * y_(i+1) - x_(i+1) * y_i over its consecutive positions
//! (with x the longitude), closed when its last position is not its first: twice its signed
//! area, positive when the ring turns counter-clockwise. It is summed with the positions taken
//! relative to the first, so the turn of a ring a few centimetres wide is still right.
double ring_shoelace(std::span<const Position> ring);

//! Reverses `ring` unless it already turns the way asked: counter-clockwise needs a positive
//! shoelace sum, clockwise one that is not positive.
void orient_ring(Ring& ring, bool counter_clockwise);

//! Turns the rings of every Polygon and MultiPolygon in a GeoJSON value (a geometry, a
//! Feature, a FeatureCollection, a GeometryCollection) by the right-hand rule: the first ring
//! of each polygon counter-clockwise, the others clockwise. A ring is only ever reversed, so
//! its positions keep their values and its closing position stays last; a ring of no area,
//! or one whose positions are not all numbers, is left as it is, and so is everything else.
void orient_geojson_rings(json::Value& value);

}  // namespace tellan::core
