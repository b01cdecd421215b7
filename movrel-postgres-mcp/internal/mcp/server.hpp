// The MCP server: JSON-RPC 2.0 dispatch with the protocol-version rules, and
// the standard-input loop that answers one line per request.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/protocol.hpp"

namespace movrel::web {
class ResponseWriter;
struct Request;
}  // namespace movrel::web

namespace movrel::mcp {

inline const std::vector<std::string> kInitializeProtocolVersions = {"2024-11-05", "2025-03-26", "2025-06-18",
                                                                     "2025-11-25"};
inline const std::vector<std::string> kModernProtocolVersions = {"2026-07-28"};
inline constexpr std::int64_t kCacheTtlMs = 86400000;
extern const char* const kInstructions;

std::string NegotiateProtocolVersion(std::string_view requested);
// A request id in the default text form of trace entries and debug lines.
std::string IDText(const json::Value& id);
// The data of the "Unsupported protocol version" error: {supported, requested}.
std::string UnsupportedVersionData(std::string_view requested);

class Server {
public:
    explicit Server(ToolProvider* tools) : tools_(tools) {}

    void SetResourceProvider(ResourceProvider* p) { resources_ = p; }
    void SetPromptProvider(PromptProvider* p) { prompts_ = p; }
    void SetDatabaseProvider(DatabaseProvider* p) { databases_ = p; }

    // Serves the descriptors until end of input (no error) or a read failure
    // ("scanner error: ...").
    tellan::Result<void> Run(int in_fd = 0, int out_fd = 1);

    // The answer line (without the line feed) for one input line, or none for an
    // empty line or a notification.
    std::optional<std::string> HandleLine(std::string_view line);

    // MCP over HTTP: one POST per message on /mcp/v1, and the health answer.
    void handleHTTPRequest(web::ResponseWriter& w, web::Request& r);
    void handleHealthCheck(web::ResponseWriter& w, web::Request& r);

    // The HTTP transport's dispatch: the encoded response and its error code.
    struct HTTPAnswer {
        std::string json;
        bool is_error = false;
        int code = 0;
    };
    HTTPAnswer handleRequestHTTP(const Context& ctx, const json::Value& id, const std::string& method,
                                 const json::Value* params);

    HTTPAnswer errorAnswer(const json::Value& id, int code, std::string message, std::optional<std::string> data);

    // One message decoded as a JSON-RPC request; the error is the decoder's message.
    struct DecodedRequest {
        json::Value value;
        json::Value id;
        std::string method;
        bool has_id = false;
    };
    static tellan::Result<DecodedRequest> DecodeRequest(std::string_view text);

    void SetDebug(bool on) { debug_ = on; }

private:
    struct Reply;
    Reply handle_request(const Context& ctx, const json::Value& id, const std::string& method,
                         const json::Value* params, bool http);
    // Applies the modern merge and writes the response object.
    std::string finish(const json::Value& id, Reply& reply);

    ToolProvider* tools_;
    ResourceProvider* resources_ = nullptr;
    PromptProvider* prompts_ = nullptr;
    DatabaseProvider* databases_ = nullptr;
    std::string stdio_session_id_;
    bool debug_ = false;
};

}  // namespace movrel::mcp
