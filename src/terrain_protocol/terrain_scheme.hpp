// The tellan-terrain scheme: terrain resources of open terrain sessions. Until sessions
// can be opened, every well-formed request names no session and is answered 404.
#pragma once

#include <string_view>

#include "tellan/shell/scheme.hpp"

namespace tellan::terrain_protocol {

// True for a UUID in one of the accepted forms: 32 hexadecimal digits, the hyphenated 36,
// the hyphenated form in braces, or "urn:uuid:" and the hyphenated form.
bool terrain_session_id_form(std::string_view text);

// Answers one request; every failure is a bare status.
shell::SchemeResponse terrain_scheme_handle(const shell::SchemeRequest& request);

}  // namespace tellan::terrain_protocol
