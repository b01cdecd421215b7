// The JSON error body of every HTTP answer that reports a failure:
// {"error": message} and a line feed.
#pragma once

#include <string_view>

#include "web/web.hpp"

namespace movrel::httperror {

// Sets Content-Type application/json, sends the status and writes the body.
void Write(web::ResponseWriter& w, int status, std::string_view message);

}  // namespace movrel::httperror
