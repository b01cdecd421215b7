// Tool registries and the context-aware tool provider that answers the MCP
// server's tools/list and tools/call for the caller's database client.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "auth/access.hpp"
#include "auth/rate_limiter.hpp"
#include "auth/user_store.hpp"
#include "config/config.hpp"
#include "database/client.hpp"
#include "definitions/definitions.hpp"
#include "llm/llm.hpp"
#include "mcp/protocol.hpp"

namespace movrel::tools {

namespace json = tellan::json;

// Takes the request context and the call's arguments (never holding "__context").
using Handler = std::function<tellan::Result<mcp::ToolResponse>(const mcp::Context&, const json::Object&)>;

struct Tool {
    mcp::Tool Definition;
    Handler handler;
};

class Registry {
public:
    void Register(Tool tool) { tools_[tool.Definition.name] = std::move(tool); }
    bool Has(const std::string& name) const { return tools_.contains(name); }
    tellan::Result<mcp::ToolResponse> Execute(const mcp::Context& ctx, const std::string& name,
                                              const json::Value& arguments) const;
    std::vector<mcp::Tool> List() const;

private:
    std::map<std::string, Tool> tools_;
};

// The configured databases a session may reach through a connection string in
// a query's text.
using AllowedDatabases = std::function<std::vector<config::NamedDatabaseConfig>()>;

// What HTTP mode with authentication hands the provider: the user store and
// its file for the hidden sign-in tool, the login limiter, the lockout
// threshold and the access checks.
struct AuthServices {
    auth::UserStore* users = nullptr;
    std::string user_file;
    auth::RateLimiter* limiter = nullptr;
    std::int64_t lockout_threshold = 0;
    const auth::DatabaseAccessChecker* access = nullptr;
};

class ContextAwareProvider : public mcp::ToolProvider {
public:
    ContextAwareProvider(database::ClientManager& manager, bool auth_enabled, database::ClientPtr fallback_client,
                         const config::Config& cfg, AuthServices services = {},
                         mcp::ResourceProvider* resources = nullptr);

    tellan::Result<mcp::ToolResponse> Execute(const mcp::Context& ctx, const std::string& name,
                                              const json::Value& arguments) override;
    std::vector<mcp::Tool> List() override { return base_registry_.List(); }
    std::vector<mcp::Tool> ListContext(const mcp::Context& ctx) override;

    // Builds the fallback client's registry ahead of the first call.
    void RegisterTools();
    // Adds a custom tool of the definitions file (start-up only, before requests).
    tellan::Result<void> RegisterCustomTool(const definitions::ToolDefinition& def);
    std::shared_ptr<const Registry> getOrCreateRegistryForClient(const database::ClientPtr& client);

private:
    tellan::Result<database::ClientPtr> getClient(const mcp::Context& ctx);
    void registerStatelessTools(Registry& registry);
    void registerDatabaseTools(Registry& registry, const database::ClientPtr& client);
    void registerCustomTools(Registry& registry, const database::ClientPtr& client);
    std::vector<std::string> allowedPLLanguagesUnion() const;

    database::ClientManager& manager_;
    bool auth_enabled_;
    AuthServices services_;
    mcp::ResourceProvider* resources_;
    database::ClientPtr fallback_client_;
    const config::Config& cfg_;
    AllowedDatabases allowed_;
    std::shared_ptr<Registry> base_registry_ptr_;
    Registry& base_registry_;
    Registry hidden_registry_;
    std::shared_mutex mu_;
    std::map<database::Client*, std::pair<database::ClientPtr, std::shared_ptr<const Registry>>> client_registries_;
    std::vector<definitions::ToolDefinition> custom_tool_defs_;
};

// Tools bound to one client (none for the base registry).
Tool QueryDatabaseTool(database::ClientPtr client, AllowedDatabases allowed);
Tool GetSchemaInfoTool(database::ClientPtr client);
Tool CountRowsTool(database::ClientPtr client);
Tool ExecuteExplainTool(database::ClientPtr client);
// Remarks on a plan text with recommendations; empty when there is nothing to say.
std::string analyzeExplainOutput(const std::string& plan);

// Lists the resources or reads one, for clients that only call tools.
Tool ReadResourceTool(mcp::ResourceProvider* reader);

// An embedding client of the llm library and the model it uses.
struct EmbedClient {
    std::unique_ptr<llm::Client> client;
    std::string model;
};
tellan::Result<EmbedClient> newEmbedClient(const std::string& provider, const std::string& model,
                                           const std::string& voyage_key, const std::string& voyage_url,
                                           const std::string& openai_key, const std::string& openai_url,
                                           const std::string& gemini_key, const std::string& gemini_url,
                                           const std::string& ollama_url, std::int64_t per_attempt_seconds);
// Embeds a text with the configuration's embedding provider.
Tool GenerateEmbeddingTool(const config::Config& cfg);

// The databases a session may switch to and the switch (access optional).
Tool ListDatabaseConnectionsTool(database::ClientManager& manager, const auth::DatabaseAccessChecker* access);
Tool SelectDatabaseConnectionTool(const config::Config& cfg, database::ClientManager& manager,
                                  const auth::DatabaseAccessChecker* access);
// Adds host and port (5432 for 0), and the hosts of a multi-host entry.
void populateHostFields(json::Object& o, const config::NamedDatabaseConfig& db);
// Signs a user in; the hidden tool of HTTP mode with authentication.
Tool AuthenticateUserTool(const AuthServices& services);

// The argument when it is a string of at least one byte, else a ready tool error.
std::optional<std::string> StringArg(const json::Object& args, const char* name);

}  // namespace movrel::tools
