// The tellan-terrain scheme: the layer documents and quantized-mesh tiles of open terrain
// sessions, with the ownership check before and after each fetch and one credential refresh
// when the upstream service answers 401. Without a session every well-formed request is 404.
#pragma once

#include <string_view>

#include "tellan/shell/scheme.hpp"
#include "terrain_protocol/terrain_sessions.hpp"

namespace tellan::terrain_protocol {

// True for a UUID in one of the accepted forms: 32 hexadecimal digits, the hyphenated 36,
// the hyphenated form in braces, or "urn:uuid:" and the hyphenated form.
bool terrain_session_id_form(std::string_view text);

// Answers one request; every failure is a bare status. Blocks while it fetches upstream.
// No sessions, or no services (a build without 3D-data connections), finds no session.
shell::SchemeResponse terrain_scheme_handle(const shell::SchemeRequest& request, const TerrainSessions* sessions,
                                            const TerrainServices* services);

}  // namespace tellan::terrain_protocol
