// A gzip body of several members, as concatenated .gz files make one.
#pragma once

#include <string>
#include <string_view>

#include "tellan/base/gzip.hpp"

namespace tellan::testing {

// `bytes` cut into `count` pieces as even as may be, each its own gzip member, in turn.
inline std::string gzip_members(std::string_view bytes, std::size_t count) {
    std::string out;
    for (std::size_t i = 0, at = 0; i < count; ++i) {
        const std::size_t end = bytes.size() * (i + 1) / count;
        out += gzip::member(bytes.substr(at, end - at));
        at = end;
    }
    return out;
}

}  // namespace tellan::testing
