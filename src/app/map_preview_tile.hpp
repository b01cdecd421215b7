// map_preview_tile: one tile of an imagery source for the map view, from a saved source, a
// description passed with the call (with a one-off credential) or a plain tile address.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "command_table.hpp"
#include "tellan/base/http/guarded_fetch.hpp"

namespace tellan::app {

inline constexpr std::size_t kPreviewAddressBodyCap = 1'048'576;

// Test seam for loopback fixtures: name resolution and an extra CA for source tiles, the
// guarded fetch's seam for plain addresses. No user setting reaches it.
struct MapPreviewSeam {
    std::vector<std::string> resolve;
    std::string extra_ca_file;
    http::GuardedFetchOptions address_fetch;
};

void add_map_preview_commands(CommandTable& table);

}  // namespace tellan::app
