// A loopback embedding service speaking OpenAI's /v1/embeddings and Ollama's
// /api/embed. A text's vector is its bag of words hashed into kDimensions and
// scaled to length 1, so texts that share words lie near each other.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tellan/base/http/server.hpp"

namespace movrel::testing {

class EmbedServer {
public:
    static constexpr std::size_t kDimensions = 128;
    // The OpenAI endpoint answers 401 to any other bearer.
    static constexpr const char* kKey = "sk-embed-fixture-0123456789abcdef";

    EmbedServer();
    ~EmbedServer();
    EmbedServer(const EmbedServer&) = delete;
    EmbedServer& operator=(const EmbedServer&) = delete;

    // "http://127.0.0.1:<port>"
    std::string url() const;
    int requests() const { return requests_.load(); }

    static std::vector<double> Vector(std::string_view text);
    // The vector as a pgvector literal, "[x,y,...]".
    static std::string Literal(std::string_view text);
    static double Cosine(const std::vector<double>& a, const std::vector<double>& b);

private:
    std::atomic<int> requests_{0};
    std::unique_ptr<tellan::http::Server> server_;
};

}  // namespace movrel::testing
