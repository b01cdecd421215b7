// The provider-neutral client model: chat, streamed chat, embeddings, reranking and model
// lists; the Client interface every provider implements; the provider registry; client
// options with their defaults; and the provider error with its five failure kinds.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "llm/context.hpp"
#include "llm/error.hpp"
#include "llm/internal/httpclient/httpclient.hpp"

namespace llm {


using Role = std::string;
inline constexpr const char* RoleUser = "user";
inline constexpr const char* RoleAssistant = "assistant";
inline constexpr const char* RoleSystem = "system";
inline constexpr const char* RoleTool = "tool";

using ContentBlockType = std::string;
inline constexpr const char* ContentText = "text";
inline constexpr const char* ContentImage = "image";
inline constexpr const char* ContentDocument = "document";
inline constexpr const char* ContentToolUse = "tool_use";
inline constexpr const char* ContentToolResult = "tool_result";

using StopReason = std::string;
inline constexpr const char* StopEndTurn = "end_turn";
inline constexpr const char* StopToolUse = "tool_use";
inline constexpr const char* StopMaxTokens = "max_tokens";
inline constexpr const char* StopStopSequence = "stop_sequence";
inline constexpr const char* StopContentFilter = "content_filter";

using StreamChunkType = std::string;
inline constexpr const char* ChunkText = "text";
inline constexpr const char* ChunkToolUseStart = "tool_use_start";
inline constexpr const char* ChunkToolUseDelta = "tool_use_delta";
inline constexpr const char* ChunkDone = "done";

using ToolChoiceMode = std::string;
using ResponseFormatType = std::string;
using ToolDescriptionMode = std::string;
using ModelCapability = std::string;
using MultimodalContentType = std::string;

// Raw bytes; written in JSON as padded standard Base64.
using Bytes = std::string;

struct ImageContent {
    std::string URL;
    Bytes Data;
    std::string MediaType;
};

struct DocumentContent {
    std::string URL;
    Bytes Data;
    std::string MediaType;
    std::string Filename;
};

struct CacheControl {
    std::string Type;
};

struct ToolUse {
    std::string ID;
    std::string Name;
    std::string Input;  // raw JSON
    std::string Signature;
};

struct ContentBlock {
    ContentBlockType Type;
    std::string Text;
    std::optional<ImageContent> Image;
    std::optional<DocumentContent> Document;
    std::optional<::llm::ToolUse> ToolUse;
    std::string ToolUseID;
    bool IsError = false;
    std::optional<::llm::CacheControl> CacheControl;
};

struct Message {
    ::llm::Role Role;
    std::vector<ContentBlock> Content;
};

struct Tool {
    std::string Name;
    std::string Description;
    std::string CompactDescription;
    std::string InputSchema;  // raw JSON; empty for none
};

struct ToolChoice {
    ToolChoiceMode Mode;
    std::string Name;
};

struct ResponseFormat {
    ResponseFormatType Type;
    std::string JSONSchema;  // raw JSON; empty for none
};

class ProviderExtension {
public:
    virtual ~ProviderExtension() = default;
    virtual std::string ProviderName() const = 0;
};
using Extensions = std::vector<std::shared_ptr<const ProviderExtension>>;

struct ChatRequest {
    std::vector<Message> Messages;
    std::vector<Tool> Tools;
    std::string SystemPrompt;
    std::optional<int> MaxTokens;
    std::optional<double> Temperature;
    ::llm::Extensions Extensions;
    std::optional<::llm::ResponseFormat> ResponseFormat;
    std::optional<::llm::ToolChoice> ToolChoice;
    std::vector<std::string> StopSequences;
    ToolDescriptionMode ToolDescriptions;

    // True for "compact", false for "full", otherwise whether the base URL is local.
    bool UseCompactDescriptions(const std::string& baseURL) const;
};

std::string EffectiveToolDescription(const Tool& tool, bool compact);

// The first extension of the request named `provider` whose dynamic type is T.
template <class T>
std::optional<T> FindExtension(const ChatRequest& req, const std::string& provider) {
    for (const auto& e : req.Extensions) {
        if (!e || e->ProviderName() != provider) continue;
        if (auto* t = dynamic_cast<const T*>(e.get())) return *t;
    }
    return std::nullopt;
}

struct TokenUsage {
    std::int64_t PromptTokens = 0;
    std::int64_t CompletionTokens = 0;
    std::int64_t TotalTokens = 0;
    std::int64_t CacheCreationInputTokens = 0;
    std::int64_t CacheReadInputTokens = 0;

    void Add(const TokenUsage& o);
    // Share of the prompt read from the cache, in percent of all prompt-side tokens.
    double CacheSavingsPercent() const;
    friend bool operator==(const TokenUsage&, const TokenUsage&) = default;
};

struct ChatResponse {
    std::vector<ContentBlock> Content;
    ::llm::StopReason StopReason;
    TokenUsage Usage;
};

struct StreamChunk {
    StreamChunkType Type;
    std::string Text;
    std::optional<::llm::ToolUse> ToolUse;
    std::string Partial;
    std::optional<TokenUsage> Usage;
};

struct ModelInfo {
    std::string ID;
    std::int64_t ContextWindow = 0;
    std::int64_t MaxOutput = 0;
    std::int64_t Dimensions = 0;
    std::vector<ModelCapability> Capabilities;
    bool Deprecated = false;
};

struct ListModelsConfig {
    std::vector<ModelCapability> Capabilities;
};
using ListModelsOption = std::function<void(ListModelsConfig&)>;
using ListModelsOptions = std::vector<ListModelsOption>;

ListModelsOption WithCapabilities(std::vector<ModelCapability> caps);
std::vector<ModelInfo> FilterModelInfos(std::vector<ModelInfo> models, const ListModelsOptions& options);

struct RerankRequest {
    std::string Query;
    std::vector<std::string> Documents;
    std::optional<int> TopK;
    ::llm::Extensions Extensions;
};

struct RerankResult {
    std::int64_t Index = 0;
    double RelevanceScore = 0;
    std::string Document;
};

struct RerankResponse {
    std::vector<RerankResult> Results;
    TokenUsage Usage;
};

struct MultimodalContent {
    MultimodalContentType Type;
    std::string Text;
    std::string ImageURL;
    Bytes ImageData;
    std::string MIMEType;
};

struct MultimodalInput {
    std::vector<MultimodalContent> Content;
};

struct MultimodalEmbedRequest {
    std::vector<MultimodalInput> Inputs;
    ::llm::Extensions Extensions;
};

using Embedding = std::vector<double>;

struct RetryConfig {
    int MaxRetries = 0;
    Duration InitialBackoff{0};
    Duration MaxBackoff{0};
    bool Disabled = false;
};

using RetryEvent = httpclient::RetryEvent;

struct Options {
    std::string APIKey;
    std::string APIKeyFile;
    std::string Model;
    std::string BaseURL;
    std::map<std::string, std::string> CustomHeaders;
    std::shared_ptr<httpclient::Client> HTTPClient;
    std::optional<int> MaxTokens;
    std::optional<double> Temperature;
    Duration RequestTimeout{0};
    Duration PerAttemptTimeout{0};
    RetryConfig Retry;
    std::function<void(const RetryEvent&)> OnRetry;
    ::llm::Extensions Extensions;

    Options WithDefaults() const;
};

// The failure kinds a ProviderError carries as its cause.
extern const Error ErrNotSupported;
extern const Error ErrAuthenticationFailed;
extern const Error ErrRateLimitExceeded;
extern const Error ErrInvalidRequest;
extern const Error ErrProviderError;

class ProviderError : public ErrorImpl {
public:
    Error Err;
    int StatusCode = 0;
    std::string Message;
    std::string Provider;

    std::string Text() const override;
    Error Unwrap() const override { return Err; }
};

Error NewProviderError(Error kind, int status, std::string message, std::string provider);

// The stream of one streamed chat. The producer task alone writes to it; the consumer
// reads with Recv until it gives EOF_ or another error, or hands the whole stream to
// Each. Dropping the stream cancels the producer and waits for it.
class Stream {
public:
    struct State;
    Stream(Stream&&) noexcept;
    Stream& operator=(Stream&&) noexcept;
    ~Stream();

    // The next chunk; or the producer's error after every chunk queued before it; or EOF_.
    Result<StreamChunk> Recv();
    // Hands every chunk, in order, to `fn` as soon as it is made; `fn` answers false to
    // stop the producer. Returns what Recv would have returned after the last chunk:
    // EOF_ at the clean end, the producer's error, or Canceled when `fn` stopped it.
    // A stream started under WithDeferredStream runs its producer on the calling task,
    // with no queue between it and `fn`: one task switch less per chunk.
    Error Each(const std::function<bool(StreamChunk&)>& fn);

private:
    friend class StreamWriter;
    friend Stream StartStream(const Context&, std::function<void(const Context&, class StreamWriter&)>);
    Stream() = default;
    std::shared_ptr<State> state_;
};

// The producer's side of a stream.
class StreamWriter {
public:
    // Blocks while 64 chunks wait; false when the consumer is gone (the producer then stops).
    bool Send(StreamChunk chunk);
    // Queues the error that ends the stream.
    void Fail(Error err);

private:
    friend Stream StartStream(const Context&, std::function<void(const Context&, StreamWriter&)>);
    friend class Stream;
    friend struct Stream::State;
    explicit StreamWriter(std::shared_ptr<Stream::State> s) : s_(std::move(s)) {}
    std::shared_ptr<Stream::State> s_;
};

inline constexpr std::size_t StreamCapacity = 64;

// Streams started under the returned context wait for their consumer: Each runs the
// producer on the consumer's task, the first Recv starts the producer task.
Context WithDeferredStream(const Context& ctx);

// Starts the producer task on a context derived from `ctx`; the stream closes when it returns.
Stream StartStream(const Context& ctx, std::function<void(const Context&, StreamWriter&)> producer);

class Client {
public:
    virtual ~Client() = default;
    virtual Result<ChatResponse> Chat(const Context& ctx, const ChatRequest& req) = 0;
    virtual Result<Stream> ChatStream(const Context& ctx, const ChatRequest& req) = 0;
    virtual Result<Embedding> Embed(const Context& ctx, const std::string& text) = 0;
    virtual Result<std::vector<Embedding>> EmbedBatch(const Context& ctx, const std::vector<std::string>& texts) = 0;
    virtual Result<std::vector<Embedding>> EmbedMultimodal(const Context& ctx, const MultimodalEmbedRequest& req) = 0;
    virtual Result<std::vector<std::string>> ListModels(const Context& ctx, const ListModelsOptions& opts = {});
    virtual Result<std::vector<ModelInfo>> ListModelsWithMetadata(const Context& ctx,
                                                                  const ListModelsOptions& opts = {}) = 0;
    virtual std::string Model() const = 0;
    virtual Error Ping(const Context& ctx) = 0;
    virtual std::string Provider() const = 0;
    virtual Result<RerankResponse> Rerank(const Context& ctx, const RerankRequest& req) = 0;
    virtual void ResetUsage() = 0;
    virtual TokenUsage Usage() const = 0;
};

using ProviderConstructor = std::function<Result<std::unique_ptr<Client>>(const Options&)>;

void RegisterProvider(const std::string& name, ProviderConstructor ctor);
Result<std::unique_ptr<Client>> NewClient(const std::string& name, const Options& options);

// Registers the built-in providers; the registry calls it once, when first used.
void RegisterBuiltinProviders(const std::function<void(const std::string&, ProviderConstructor)>& add);

}  // namespace llm
