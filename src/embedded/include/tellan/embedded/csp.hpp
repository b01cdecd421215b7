// The content security policy of the front end's pages: the two configured texts and the
// per-document step that adds the script digests computed when the program was built.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace tellan::embedded {

// Shipped policy. Its connect sources are the app's own origin, the IPC channel and the
// program's three data schemes: the page reaches the network only through commands.
inline constexpr std::string_view kProductionPolicy =
    "default-src 'self'; img-src 'self' data: blob: https: http:; style-src 'self' 'unsafe-inline'; "
    "connect-src 'self' ipc: tellan-raster: tellan-data: tellan-terrain:; worker-src 'self' blob:";

// The same, plus the development server's WebSocket for a development build.
inline constexpr std::string_view kDevelopmentPolicy =
    "default-src 'self'; img-src 'self' data: blob: https: http:; style-src 'self' 'unsafe-inline'; "
    "connect-src 'self' ipc: tellan-raster: tellan-data: tellan-terrain: ws://127.0.0.1:1420; "
    "worker-src 'self' blob:";

// Adds the digests to script-src and style-src ("'self'" first when missing). A directive
// whose list is empty stays as configured. Directives keep their configured order; one
// that is added goes last.
std::string apply_policy_digests(std::string_view policy, std::span<const std::string_view> script_digests,
                                 std::span<const std::string_view> style_digests);

}  // namespace tellan::embedded
