// Custom URI schemes of the web view (tellan-raster, tellan-data, tellan-terrain): a request,
// its response and the pluggable handler that serves them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tellan::shell {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct SchemeRequest {
    std::string scheme;
    std::string uri;     // the whole address, e.g. "tellan-raster://localhost/abc"
    std::string path;    // the path as sent, still percent-encoded, e.g. "/abc"
    std::string method;  // "GET", "HEAD", "OPTIONS", ...
    Headers headers;

    // First header of that name (letter case ignored), or empty.
    std::string_view header(std::string_view name) const;
};

struct SchemeResponse {
    int status = 200;
    std::string content_type;
    Headers headers;
    std::vector<std::uint8_t> body;
};

// Answers one request exactly once, from any thread; later answers are ignored.
class SchemeResponder {
public:
    virtual ~SchemeResponder() = default;
    virtual void respond(SchemeResponse response) = 0;
};

class SchemeHandler {
public:
    virtual ~SchemeHandler() = default;
    // Called on the shell's thread; may answer later from another thread.
    virtual void serve(SchemeRequest request, std::shared_ptr<SchemeResponder> responder) = 0;
};

// A handler for a scheme whose serving logic is not part of this build: every request is
// answered with 501 and a plain-text reason.
std::shared_ptr<SchemeHandler> unavailable_scheme_handler(std::string scheme);

// The headers the shell adds to every answer of a data scheme: the answer may be read by
// the app's own pages only, and a document served there never runs scripts, so content
// that came from outside can never reach the program's commands.
Headers data_scheme_guard_headers(std::string_view app_origin);

// Puts the guard headers in place of any header of the same name (compared without case)
// and, unless the handler chose its own, exposes the range and policy headers to the page.
void apply_data_scheme_guard(Headers& headers, std::string_view app_origin);

}  // namespace tellan::shell
