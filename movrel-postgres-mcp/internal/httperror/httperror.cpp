// The shared JSON error body.
#include "httperror/httperror.hpp"

#include "jsontext/jsontext.hpp"

namespace movrel::httperror {

void Write(web::ResponseWriter& w, int status, std::string_view message) {
    std::string body = "{\"error\":";
    jsontext::AppendString(body, message, true);
    body += "}\n";
    web::WriteJSON(w, status, body);
}

}  // namespace movrel::httperror
