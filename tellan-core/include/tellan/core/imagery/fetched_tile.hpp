// A tile as the pipeline carries it: decoded pixels and the bytes the source served.
#pragma once

#include <string>

#include "tellan/core/rgba_image.hpp"

namespace tellan::core {

struct FetchedTile {
    RgbaImage image;
    std::string bytes;  // exactly as received
};

// A verified hit of a tile cache has the same two parts.
using CachedTile = FetchedTile;

}  // namespace tellan::core
