// The loopback embedding service of the tests.
#include "embed_server.hpp"

#include <fmt/format.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "tellan/base/json/reader.hpp"

namespace movrel::testing {
namespace {

namespace json = tellan::json;

// The texts of a request: "input" (OpenAI and Ollama), a text or a list of texts.
std::vector<std::string> inputs(const std::string& body) {
    std::vector<std::string> out;
    auto v = json::parse(body);
    if (!v || !v->is_object()) return out;
    const auto& in = (*v)["input"];
    if (in.is_string()) out.push_back(in.as_string());
    if (in.is_array())
        for (const auto& e : in.as_array())
            if (e.is_string()) out.push_back(e.as_string());
    return out;
}

std::string numbers(const std::vector<double>& v) {
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) out += fmt::format("{}{:.9g}", i ? "," : "", v[i]);
    return out + "]";
}

}  // namespace

std::vector<double> EmbedServer::Vector(std::string_view text) {
    std::vector<double> v(kDimensions, 0.0);
    std::uint32_t hash = 2166136261u;
    bool inWord = false;
    auto endWord = [&] {
        if (inWord) v[hash % kDimensions] += 1;
        hash = 2166136261u;
        inWord = false;
    };
    for (unsigned char c : text) {
        if (std::isalnum(c)) {
            hash = (hash ^ static_cast<unsigned char>(std::tolower(c))) * 16777619u;
            inWord = true;
        } else {
            endWord();
        }
    }
    endWord();
    double norm = 0;
    for (double x : v) norm += x * x;
    if (norm == 0) {
        v[0] = 1;
        return v;
    }
    for (double& x : v) x /= std::sqrt(norm);
    return v;
}

std::string EmbedServer::Literal(std::string_view text) { return numbers(Vector(text)); }

double EmbedServer::Cosine(const std::vector<double>& a, const std::vector<double>& b) {
    double dot = 0, na = 0, nb = 0;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        dot += a[i] * b[i];
        na += a[i] * a[i];
        nb += b[i] * b[i];
    }
    return dot / std::sqrt(na * nb);
}

EmbedServer::EmbedServer() {
    tellan::http::ServerOptions options;
    options.handler = [this](tellan::http::ServerRequest& req, tellan::http::Reply& reply) {
        auto& res = reply.response;
        res.headers = {{"Content-Type", "application/json"}};
        std::string data;
        if (req.method == "POST" && req.target == "/v1/embeddings") {
            ++requests_;
            const std::string* auth = req.header("Authorization");
            if (!auth || *auth != std::string("Bearer ") + kKey) {
                res.status = 401;
                res.body = R"({"error":{"message":"Incorrect API key provided"}})";
                return;
            }
            auto texts = inputs(req.body);
            for (std::size_t i = 0; i < texts.size(); ++i)
                data += fmt::format(R"({}{{"object":"embedding","index":{},"embedding":{}}})", i ? "," : "", i,
                                    numbers(Vector(texts[i])));
            res.body = fmt::format(R"({{"object":"list","data":[{}],"model":"fixture"}})", data);
        } else if (req.method == "POST" && req.target == "/api/embed") {
            ++requests_;
            for (const auto& t : inputs(req.body)) data += (data.empty() ? "" : ",") + numbers(Vector(t));
            res.body = fmt::format(R"({{"model":"fixture","embeddings":[{}]}})", data);
        } else {
            res.status = 404;
            res.body = "{}";
        }
    };
    auto server = tellan::http::Server::start(std::move(options));
    if (!server) throw std::runtime_error(server.error().message);
    server_ = std::move(*server);
}

EmbedServer::~EmbedServer() = default;

std::string EmbedServer::url() const { return fmt::format("http://127.0.0.1:{}", server_->port()); }

}  // namespace movrel::testing
