// The proxy behind the HTTP server of base: a request becomes the proxy's Request, and an
// event stream is written as it is produced, each event sent on its own.
#include "llm/proxy/proxy.hpp"
#include "tellan/base/http/server.hpp"
#include "tellan/base/http/url.hpp"

namespace llm::proxy {
void Proxy::ServeHTTP(tellan::http::ServerRequest& in, tellan::http::Reply& out, const std::string& path,
                      const Context& ctx) const {
    auto req = std::make_shared<Request>();
    req->Method = in.method;
    req->Path = path;
    if (auto q = in.target.find('?'); q != std::string::npos)
        for (auto& [k, v] : tellan::http::form_decode(std::string_view(in.target).substr(q + 1)))
            req->Query.emplace(std::move(k), std::move(v));
    for (const auto& [k, v] : in.headers) req->Header.Add(k, v);
    req->Body = std::move(in.body);
    auto [call, cancel] = WithCancel(ctx);
    req->Ctx = call;
    Answer ans = Serve(*req);
    out.response.status = ans.Status;
    bool typed = false;
    for (const auto& [k, v] : ans.Header.items) {
        typed = typed || httpclient::CanonicalHeaderKey(k) == "Content-Type";
        out.response.headers.emplace_back(k, v);
    }
    if (!typed) out.response.headers.emplace_back("Content-Type", "text/plain");
    if (!ans.Stream) {
        cancel();
        out.response.body = std::move(ans.Body);
        return;
    }
    out.stream = [req, stream = std::move(ans.Stream), cancel](tellan::http::ResponseStream& sink) {
        stream([&](std::string_view event) {
            if (sink.write(event)) return true;
            cancel();  // the client has gone: end the provider call
            return false;
        });
        cancel();
    };
}

}  // namespace llm::proxy
