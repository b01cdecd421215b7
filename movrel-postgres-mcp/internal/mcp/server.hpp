// The MCP server: JSON-RPC 2.0 dispatch with the protocol-version rules, and
// the standard-input loop that answers one line per request.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/protocol.hpp"

namespace movrel::mcp {

inline const std::vector<std::string> kInitializeProtocolVersions = {"2024-11-05", "2025-03-26", "2025-06-18",
                                                                     "2025-11-25"};
inline const std::vector<std::string> kModernProtocolVersions = {"2026-07-28"};
inline constexpr std::int64_t kCacheTtlMs = 86400000;
extern const char* const kInstructions;

std::string NegotiateProtocolVersion(std::string_view requested);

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

private:
    struct Reply;
    Reply handle_request(const json::Value& request, const json::Value& id, const std::string& method,
                         const json::Value* params);

    ToolProvider* tools_;
    ResourceProvider* resources_ = nullptr;
    PromptProvider* prompts_ = nullptr;
    DatabaseProvider* databases_ = nullptr;
    std::string stdio_session_id_;
};

}  // namespace movrel::mcp
