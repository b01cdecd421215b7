// Reading the non-negative integers of subtree and tileset JSON.
#pragma once

#include <cstdint>
#include <optional>

#include "tellan/base/json/value.hpp"

namespace tellan::tiles3d::implicit {

// The value when it is an integer of at least 0 (floats such as 2.0 are not integers here).
inline std::optional<std::uint64_t> non_negative(const json::Value* value) {
    if (!value || value->kind() != json::Kind::unsigned_integer) return std::nullopt;
    return value->as_u64();
}

}  // namespace tellan::tiles3d::implicit
