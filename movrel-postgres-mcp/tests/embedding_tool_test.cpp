// generate_embedding and the embedding client factory against loopback OpenAI and Ollama
// embedding endpoints.
#include <gtest/gtest.h>
#include "helpers/route_server.hpp"

#include <thread>

#include "tools/registry.hpp"

namespace movrel::tools {
namespace {

const std::string kKey = "sk-embed-0123456789abcdefghij";

class EmbeddingEndpoints : public ::testing::Test {
protected:
    void SetUp() override {
        svr_.Post("/v1/embeddings", [](const ::tellan::testing::Request& req, ::tellan::testing::Response& res) {
            if (req.get_header_value("Authorization") != "Bearer " + kKey) {
                res.status = 401;
                res.set_content(R"({"error":{"message":"Incorrect API key provided: )" + req.get_header_value("Authorization") + R"("}})",
                                "application/json");
                return;
            }
            res.set_content(R"({"object":"list","data":[{"object":"embedding","index":0,"embedding":[0.5,-0.25,1e-7]}],"model":"m"})",
                            "application/json");
        });
        svr_.Post("/api/embed", [this](const ::tellan::testing::Request& req, ::tellan::testing::Response& res) {
            ollama_body_ = req.body;
            res.set_content(R"({"model":"nomic-embed-text","embeddings":[[0.125,2]]})", "application/json");
        });
        // An idle kept-alive connection holds the stop this long.
        svr_.set_keep_alive_timeout(1);
        port_ = svr_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { svr_.listen_after_bind(); });
        // A stop before the server runs would be lost.
        while (!svr_.is_running()) std::this_thread::yield();
    }
    void TearDown() override {
        svr_.stop();
        thread_.join();
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

    std::string run(const config::Config& cfg, json::Object args, bool* is_error = nullptr) {
        auto tool = GenerateEmbeddingTool(cfg);
        auto r = tool.handler(mcp::Context{}, args);
        EXPECT_TRUE(r);
        if (is_error) *is_error = r->isError;
        return r->content.empty() ? "" : r->content[0].text;
    }

    ::tellan::testing::RouteServer svr_;
    int port_ = 0;
    std::thread thread_;
    std::string ollama_body_;
};

TEST_F(EmbeddingEndpoints, GeneratesAndReports) {
    config::Config cfg;
    cfg.embedding.enabled = true;
    cfg.embedding.provider = "OpenAI ";
    cfg.embedding.openai_api_key = kKey;
    cfg.embedding.openai_base_url = url("/v1");
    bool err = true;
    auto text = run(cfg, {{"text", json::Value("  hello world \n")}}, &err);
    EXPECT_FALSE(err);
    EXPECT_EQ(text,
              "Embedding Generated Successfully\n" + std::string(50, '=') +
                  "\n\nProvider: OpenAI \nModel: text-embedding-3-small\nDimensions: 3\nText Length: 11 characters\n"
                  "\nText:\nhello world\n\nEmbedding Vector (3 dimensions):\n[\n  0.5,\n  -0.25,\n  1e-7\n]");

    cfg.embedding.provider = "ollama";
    cfg.embedding.ollama_url = url("");
    text = run(cfg, {{"text", json::Value("x")}}, &err);
    EXPECT_FALSE(err) << text;
    EXPECT_NE(text.find("Model: nomic-embed-text\n"), std::string::npos) << text;
    EXPECT_NE(ollama_body_.find(R"("model":"nomic-embed-text")"), std::string::npos) << ollama_body_;

    // A provider error is reported without the key.
    cfg.embedding.provider = "openai";
    cfg.embedding.openai_api_key = kKey + "-wrong";
    text = run(cfg, {{"text", json::Value("x")}}, &err);
    EXPECT_TRUE(err);
    EXPECT_TRUE(text.starts_with("Failed to generate embedding: ")) << text;
    EXPECT_EQ(text.find(kKey), std::string::npos) << text;
}

TEST_F(EmbeddingEndpoints, RefusalsInOrder) {
    struct Case {
        std::string name;
        bool enabled;
        std::string provider;
        json::Object args;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"disabled whatever the text", false, "openai", {}, "Embedding generation is not enabled. Please enable it in the server configuration (MOVREL_EMBEDDING_ENABLED=true) and configure a provider (Anthropic or Ollama)."},
        {"no text", true, "openai", {}, "Missing or invalid 'text' parameter"},
        {"text of another type", true, "openai", {{"text", json::Value(3)}}, "Missing or invalid 'text' parameter"},
        {"blanks only", true, "openai", {{"text", json::Value(" \n\t ")}}, "'text' parameter cannot be empty or whitespace-only"},
        {"anthropic", true, "anthropic", {{"text", json::Value("x")}},
         "Failed to initialize embedding provider: unsupported embedding provider: anthropic (supported: voyage, openai, gemini, ollama)"},
        {"missing key", true, "voyage", {{"text", json::Value("x")}},
         "Failed to initialize embedding provider: missing Voyage AI API key for embedding provider 'voyage'"},
    };
    for (const auto& c : cases) {
        config::Config cfg;
        cfg.embedding.enabled = c.enabled;
        cfg.embedding.provider = c.provider;
        bool err = false;
        EXPECT_EQ(run(cfg, c.args, &err), c.want) << c.name;
        EXPECT_TRUE(err) << c.name;
    }
}

TEST(NewEmbedClient, ProvidersKeysAndModels) {
    struct Case {
        std::string provider, model, key, want_model, want_error;
    };
    const std::vector<Case> cases = {
        {" OpenAI", "", "k", "text-embedding-3-small", ""},
        {"openai", "", "", "", "missing OpenAI API key for embedding provider 'openai'"},
        {"voyage", "voyage-3", "k", "voyage-3", ""},
        {"gemini", "", "", "", "missing Gemini API key for embedding provider 'gemini'"},
        {"gemini", "", "k", "gemini-embedding-001", ""},
        {"ollama", "", "", "nomic-embed-text", ""},
        {"Cohere", "", "k", "", "unsupported embedding provider: cohere (supported: voyage, openai, gemini, ollama)"},
    };
    for (const auto& c : cases) {
        auto r = newEmbedClient(c.provider, c.model, c.key, "", c.key, "", c.key, "", "", 5);
        if (!c.want_error.empty()) {
            ASSERT_FALSE(r) << c.provider;
            EXPECT_EQ(r.error().message, c.want_error);
            continue;
        }
        ASSERT_TRUE(r) << c.provider << ": " << r.error().message;
        EXPECT_EQ(r->model, c.want_model);
        EXPECT_EQ(r->client->Model(), c.want_model);
    }
}

}  // namespace
}  // namespace movrel::tools
