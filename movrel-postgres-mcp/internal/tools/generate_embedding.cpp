// generate_embedding and the embedding clients of the search tools, over the llm library.
#include <fmt/format.h>

#include "jsontext/jsontext.hpp"
#include "textfmt/textfmt.hpp"
#include "tools/registry.hpp"

namespace movrel::tools {

// Turns a text into an embedding vector through the configured provider. newEmbedClient looks the
// provider up in a fixed table, checks its key, fills in a default model and returns the client
// together with the model name in use. The handler from GenerateEmbeddingTool first checks the
// settings and the text, then builds a new client for the call, requests the vector and prints it
// as JSON under a short header. A failure at one of these steps comes back as a tool error.
tellan::Result<EmbedClient> newEmbedClient(const std::string& provider, const std::string& model,
                                           const std::string& voyage_key, const std::string& voyage_url,
                                           const std::string& openai_key, const std::string& openai_url,
                                           const std::string& gemini_key, const std::string& gemini_url,
                                           const std::string& ollama_url, std::int64_t per_attempt_seconds) {
    struct Kind {
        const char* name;
        // Null marks a provider that needs no key, here ollama, and makes both the key check and
        // the APIKey assignment skip it. The pointers refer to the function's parameters, so they
        // hold only during the call.
        const std::string* key;
        const char* key_name;
        const char* default_model;
        std::string url;
    };
    // Only ollama gets a fallback URL here; for the others an empty URL is passed on as it is.
    const Kind kinds[] = {
        {"openai", &openai_key, "OpenAI", "text-embedding-3-small", openai_url},
        {"voyage", &voyage_key, "Voyage AI", "voyage-3-lite", voyage_url},
        {"gemini", &gemini_key, "Gemini", "gemini-embedding-001", gemini_url},
        {"ollama", nullptr, "", "nomic-embed-text", ollama_url.empty() ? "http://localhost:11434" : ollama_url},
    };
    // " OpenAI " becomes "openai". The names in the table are lower case, so the exact comparison
    // below relies on this step.
    const std::string name = textfmt::ToLower(textfmt::TrimSpace(provider));
    const Kind* kind = nullptr;
    for (const auto& k : kinds)
        if (name == k.name) kind = &k;
    if (kind == nullptr)
        return tellan::fail("EMBEDDING", fmt::format("unsupported embedding provider: {} (supported: voyage, openai, gemini, ollama)", name));
    if (kind->key != nullptr && kind->key->empty())
        return tellan::fail("EMBEDDING", fmt::format("missing {} API key for embedding provider '{}'", kind->key_name, name));
    llm::Options o;
    if (kind->key != nullptr) o.APIKey = *kind->key;
    // The resolved name is stored in o and returned from there, so the caller can report the model
    // in use even when the setting is empty.
    o.Model = model.empty() ? kind->default_model : model;
    o.BaseURL = kind->url;
    o.PerAttemptTimeout = std::chrono::seconds(per_attempt_seconds);
    auto client = llm::NewClient(name, o);
    if (!client) return tellan::fail("EMBEDDING", fmt::format("create {} embedding client: {}", name, client.error().Text()));
    return EmbedClient{std::move(*client), o.Model};
}

Tool GenerateEmbeddingTool(const config::Config& cfg) {
    mcp::Tool def;
    def.name = "generate_embedding";
    def.description =
        "Generate embedding vector from text using the configured provider (OpenAI, Anthropic Voyage, or Ollama). "
        "Use this tool instead of calling embedding APIs directly \xE2\x80\x94 it handles provider configuration and "
        "returns vectors ready for storage or semantic search operations.";
    def.inputSchema.properties = json::object(
        {{"text", json::object({{"type", "string"}, {"description", "The text to generate an embedding for (must be non-empty)"}})}});
    def.inputSchema.required = {"text"};
    // cfg is captured by reference: it has to outlive the tool, and its settings are read afresh
    // at each call.
    Handler handler = [&cfg](const mcp::Context&, const json::Object& args) -> tellan::Result<mcp::ToolResponse> {
        const auto& e = cfg.embedding;
        if (!e.enabled) {
            return mcp::NewToolError(
                "Embedding generation is not enabled. Please enable it in the server configuration "
                "(MOVREL_EMBEDDING_ENABLED=true) and configure a provider (Anthropic or Ollama).");
        }
        auto raw = StringArg(args, "text");
        if (!raw) return mcp::NewToolError("Missing or invalid 'text' parameter");
        std::string text(textfmt::TrimSpace(*raw));
        if (text.empty()) return mcp::NewToolError("'text' parameter cannot be empty or whitespace-only");
        auto client = newEmbedClient(e.provider, e.model, e.voyage_api_key, e.voyage_base_url, e.openai_api_key,
                                     e.openai_base_url, e.gemini_api_key, e.gemini_base_url, e.ollama_url,
                                     e.per_attempt_timeout);
        if (!client) return mcp::NewToolError("Failed to initialize embedding provider: " + client.error().message);
        // The outer client is the result that holds an EmbedClient; the inner one is the member
        // that makes the request.
        auto vec = client->client->Embed(llm::Context::Background(), text);
        if (!vec) return mcp::NewToolError("Failed to generate embedding: " + vec.error().Text());
        if (vec->empty()) return mcp::NewToolError("Received empty embedding vector from provider");
        // The numbers are copied, so vec still has its size for the message below after the array
        // is moved away.
        json::Array numbers(vec->begin(), vec->end());
        std::string array = jsontext::EncodeIndent(json::Value(std::move(numbers)));
        return mcp::NewToolSuccess(fmt::format(
            "Embedding Generated Successfully\n{}\n\nProvider: {}\nModel: {}\nDimensions: {}\nText Length: {} characters\n"
            "\nText:\n{}\n\nEmbedding Vector ({} dimensions):\n{}",
            std::string(50, '='), e.provider, client->model, vec->size(), text.size(), text, vec->size(), array));
    };
    return {std::move(def), std::move(handler)};
}

}  // namespace movrel::tools
