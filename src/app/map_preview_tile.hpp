// map_preview_tile: one tile of an imagery source for the map view, from a saved source, a
// description passed with the call (with a one-off credential) or a plain tile address.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "command_table.hpp"
#include "source_auth/source_credentials.hpp"
#include "tellan/base/http/guarded_fetch.hpp"
#include "tellan/core/imagery/job_control.hpp"
#include "tellan/core/imagery_request.hpp"

namespace tellan::app {

inline constexpr std::size_t kPreviewAddressBodyCap = 1'048'576;
// How long a preview of a source may take from its request; then it ends with TIMEOUT.
inline constexpr std::chrono::seconds kMapPreviewTimeLimit{90};

// Test seam for loopback fixtures: name resolution and an extra CA for source tiles, the
// guarded fetch's seam for plain addresses. No user setting reaches it.
struct MapPreviewSeam {
    std::vector<std::string> resolve;
    std::string extra_ca_file;
    http::GuardedFetchOptions address_fetch;
};

// The tile of a source description, with the credential passed or stored for it; every wait
// on the source ends with TIMEOUT "Job deadline exceeded before publication" once `control`'s
// limit has passed.
Result<std::string> map_preview_description_tile(const ManagedState& state, core::HttpSource source,
                                                 const std::optional<source_auth::CredentialInput>& credential,
                                                 std::uint8_t z, std::uint32_t x, std::uint32_t y,
                                                 const core::JobControl& control);

void add_map_preview_commands(CommandTable& table);

}  // namespace tellan::app
