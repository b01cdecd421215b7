// Requests that MCP servers address to the user: the table of those pending, the client
// handler every connection uses, the agent runtime's hooks, and the web view's commands.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "mcp_client/client.hpp"
#include "tellan/base/command_error.hpp"
#include "tellan/base/json/value.hpp"

namespace tellan::mcp_interaction {

inline constexpr std::string_view kRequestsChangedEvent = "tellan:mcp-requests-changed";

// Connection requests waiting for the user: at most this many for one call, and in all.
inline constexpr std::size_t kMaxPendingPerCall = 4;
inline constexpr std::size_t kMaxPendingRequests = 64;

// Carries one answer from the web view to the handler waiting for it.
struct AnswerSlot {
    std::mutex mutex;
    std::condition_variable_any ready;
    std::optional<json::Value> answer;
    bool dropped = false;  // the entry was removed without an answer
};

struct PendingMcpRequest {
    std::shared_ptr<AnswerSlot> connection;  // none: the agent runtime answers itself
    std::string owner;
    std::string conversation_id;
    std::string run_key;
    json::Value payload;
    bool browser_opened = false;
};

// The pending requests of the process, in memory only.
class McpInteractions {
public:
    // Tells the windows to read the list again; set by the desktop shell.
    std::function<void()> changed;
    // Opens an address in the system browser.
    std::function<std::expected<void, std::string>(const std::string& url)> open_browser;
    // How long a connection request waits for the user.
    std::chrono::milliseconds wait_limit = std::chrono::seconds(600);

    McpInteractions();

    std::mutex mutex;
    std::map<std::string, PendingMcpRequest> requests;

    void emit_changed() const {
        if (changed) changed();
    }
};

// What an interactive connection knows about its call.
struct McpInteractionContext {
    std::function<Result<std::string>()> signed_in_user_id;
    std::string owner;
    std::string conversation_id;
    std::string execution_id;
    std::string connector_name;
};

// The handler of every MCP connection of the program. Without a context it advertises no
// elicitation and refuses it, and refuses one past the caps of waiting requests; sampling is
// refused; ping and roots answer.
class ConnectorClientHandler final : public mcp::Handler {
public:
    ConnectorClientHandler(std::shared_ptr<McpInteractions> table, std::optional<McpInteractionContext> context)
        : table_(std::move(table)), context_(std::move(context)) {}

    json::Value capabilities() const override;
    std::expected<json::Value, mcp::RpcError> request(const mcp::ServerRequest& request) override;

private:
    std::expected<json::Value, mcp::RpcError> elicitation_request_handle(const mcp::ServerRequest& request);

    std::shared_ptr<McpInteractions> table_;
    std::optional<McpInteractionContext> context_;
};

// Agent runtime hooks.
void agent_elicitation_track(McpInteractions& table, const std::string& owner, const std::string& conversation_id,
                             const std::string& run_key, const json::Value& message);
Result<void> agent_elicitation_reply_check(McpInteractions& table, const std::string& owner, const std::string& run_key,
                                           const json::Value& message);
void mcp_requests_discard_run(McpInteractions& table, const std::string& run_key);

// Bodies of the web view's commands, for the signed-in account `user`.
json::Value requests_pending(McpInteractions& table, const std::string& user, const std::string& conversation_id);
Result<void> request_reply(McpInteractions& table, const std::string& user, const std::string& request_id,
                           const json::Value& value);
void requests_cancel(McpInteractions& table, const std::string& user, const std::string& conversation_id);
Result<json::Value> request_open_browser(McpInteractions& table, const std::string& user, const std::string& request_id);

}  // namespace tellan::mcp_interaction
