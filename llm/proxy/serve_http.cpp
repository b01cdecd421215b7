// The proxy behind cpp-httplib: a request becomes the proxy's Request, and an event
// stream is written from the server's content provider, each event sent on its own.
#include <httplib.h>

#include "llm/proxy/proxy.hpp"

namespace llm::proxy {

void Proxy::ServeHTTP(const httplib::Request& in, httplib::Response& out, const std::string& path,
                      const Context& ctx) const {
    auto req = std::make_shared<Request>();
    req->Method = in.method;
    req->Path = path;
    for (const auto& [k, v] : in.params) req->Query.emplace(k, v);
    for (const auto& [k, v] : in.headers) req->Header.Add(k, v);
    req->Body = in.body;
    auto [call, cancel] = WithCancel(ctx);
    req->Ctx = call;
    Answer ans = Serve(*req);
    out.status = ans.Status;
    std::string type = "text/plain";
    for (const auto& [k, v] : ans.Header.items) {
        if (httpclient::CanonicalHeaderKey(k) == "Content-Type") type = v;
        else out.set_header(k, v);
    }
    if (!ans.Stream) {
        cancel();
        out.set_content(ans.Body, type);
        return;
    }
    auto stream = std::move(ans.Stream);
    out.set_chunked_content_provider(
        type,
        [req, stream, cancel](std::size_t, httplib::DataSink& sink) {
            stream([&](std::string_view event) {
                if (sink.write(event.data(), event.size())) return true;
                cancel();  // the client has gone: end the provider call
                return false;
            });
            sink.done();
            return true;
        },
        [cancel](bool) { cancel(); });
}

}  // namespace llm::proxy
