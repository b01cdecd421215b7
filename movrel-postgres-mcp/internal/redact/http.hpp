// The masking response writer: every piece of an answer passes through the key
// mask before it reaches the client.
#pragma once

#include "web/web.hpp"

namespace movrel::redact {

// Wraps each answer's writer so that registered keys and key patterns never
// leave in a body; Content-Length is dropped since masking changes lengths.
web::Handler Handler(web::Handler next);

}  // namespace movrel::redact
