// Tool registries and the context-aware provider.
#include "tools/registry.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "textfmt/textfmt.hpp"
#include "tools/custom_tool.hpp"
#include "tools/search_knowledgebase.hpp"
#include "tools/similarity_search.hpp"

namespace movrel::tools {

namespace {
// Selects which tools a caller sees and runs, and binds the database tools to that caller's
// connection. A base registry serves stateless tools and callers without a client, a hidden
// registry holds a tool that listings leave out, and further registries are built per client on
// demand and cached. A call is checked against configuration and token, then goes to the base
// registry or, through getClient, to the caller's own. The cache and the custom tool definitions
// are changed under one mutex, and adding a definition empties the cache so that later registries
// include it.
constexpr const char* kDefaultSession = "default";
}

tellan::Result<mcp::ToolResponse> Registry::Execute(const mcp::Context& ctx, const std::string& name,
                                                    const json::Value& arguments) const {
    auto it = tools_.find(name);
    if (it == tools_.end()) return mcp::NewToolError("Tool not found: " + name);
    json::Object args;
    // Arguments that are not an object are treated as empty, leaving each handler to report what
    // it lacks.
    if (arguments.is_object()) args = arguments.as_object();
    // The key is reserved for the request context, which travels separately.
    args.erase("__context");
    return it->second.handler(ctx, args);
}

std::vector<mcp::Tool> Registry::List() const {
    std::vector<mcp::Tool> out;
    for (const auto& [_, t] : tools_) out.push_back(t.Definition);
    // Sorting by name keeps the listing independent of the container's own iteration order.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return out;
}

// Missing, non-string and empty values all come back as nullopt, so callers cannot tell them apart
// and treat "" as not supplied.
std::optional<std::string> StringArg(const json::Object& args, const char* name) {
    auto it = args.find(name);
    if (it == args.end() || !it->second.is_string() || it->second.as_string().empty()) return std::nullopt;
    return it->second.as_string();
}

// Members are initialised in declaration order, so base_registry_ptr_ must be declared before
// base_registry_, which binds to the object it points to. The allowed_ callback holds the manager
// by reference and asks it for the configurations on each call, so the manager must outlive this
// provider.
ContextAwareProvider::ContextAwareProvider(database::ClientManager& manager, bool auth_enabled,
                                           database::ClientPtr fallback_client, const config::Config& cfg,
                                           AuthServices services, mcp::ResourceProvider* resources)
    : manager_(manager),
      auth_enabled_(auth_enabled),
      services_(std::move(services)),
      resources_(resources),
      fallback_client_(std::move(fallback_client)),
      cfg_(cfg),
      allowed_([&manager] { return manager.GetDatabaseConfigs(); }),
      base_registry_ptr_(std::make_shared<Registry>()),
      base_registry_(*base_registry_ptr_) {
    registerStatelessTools(base_registry_);
    // The null client still lets the database tools be defined, so they can be listed when no
    // connection can be obtained.
    registerDatabaseTools(base_registry_, nullptr);
    if (services_.users != nullptr) hidden_registry_.Register(AuthenticateUserTool(services_));
}

void ContextAwareProvider::registerStatelessTools(Registry& registry) {
    const auto& t = cfg_.builtins.tools;
    // Registered without consulting the configuration; Execute exempts the same name from its
    // enabled check, and the two must agree.
    registry.Register(ReadResourceTool(resources_));
    if (t.IsToolEnabled("generate_embedding")) registry.Register(GenerateEmbeddingTool(cfg_));
    const auto& kb = cfg_.knowledgebase;
    if (kb.enabled && !kb.database_path.empty() && t.IsToolEnabled("search_knowledgebase"))
        registry.Register(SearchKnowledgebaseTool(kb.database_path, cfg_));
    // One switch governs the registration of both connection tools, as selecting a database goes
    // with listing them.
    if (t.IsToolEnabled("list_database_connections")) {
        registry.Register(ListDatabaseConnectionsTool(manager_, services_.access));
        registry.Register(SelectDatabaseConnectionTool(cfg_, manager_, services_.access));
    }
}

void ContextAwareProvider::registerDatabaseTools(Registry& registry, const database::ClientPtr& client) {
    const auto& t = cfg_.builtins.tools;
    if (t.IsToolEnabled("query_database")) registry.Register(QueryDatabaseTool(client, allowed_));
    if (t.IsToolEnabled("get_schema_info")) registry.Register(GetSchemaInfoTool(client));
    if (t.IsToolEnabled("similarity_search")) registry.Register(SimilaritySearchTool(client, cfg_));
    if (t.IsToolEnabled("count_rows")) registry.Register(CountRowsTool(client));
    if (t.IsToolEnabled("execute_explain")) registry.Register(ExecuteExplainTool(client));
    registerCustomTools(registry, client);
}

// Lower-casing into a set removes duplicates and sorts: databases allowing {"plpgsql"} and
// {"PLpgSQL", "plperl"} give {"plperl", "plpgsql"}. With nothing configured the answer is plpgsql
// alone.
std::vector<std::string> ContextAwareProvider::allowedPLLanguagesUnion() const {
    std::set<std::string> all;
    for (const auto& db : cfg_.databases)
        for (const auto& l : db.allowed_pl_languages) all.insert(textfmt::ToLower(l));
    if (all.empty()) return {"plpgsql"};
    return {all.begin(), all.end()};
}

void ContextAwareProvider::registerCustomTools(Registry& registry, const database::ClientPtr& client) {
    if (custom_tool_defs_.empty()) return;
    std::vector<std::string> languages = {"plpgsql"};
    // Without a client the union applies, so the base registry offers a tool if at least one
    // database allows its language. With a client that database's own list decides, and plpgsql
    // stands in when the list is empty or there is no configuration.
    if (!client) languages = allowedPLLanguagesUnion();
    else if (const auto& db = client->Config(); db && !db->allowed_pl_languages.empty()) languages = db->allowed_pl_languages;
    auto executor = NewCustomToolExecutor(client, languages);
    for (const auto& def : custom_tool_defs_) {
        // Only the two procedural types carry a language to check; other definitions are
        // registered whatever the list says.
        if ((def.type == "pl-do" || def.type == "pl-func") && !executor->isLanguageAllowed(def.language)) continue;
        registry.Register(executor->CreateTool(def));
    }
}

tellan::Result<void> ContextAwareProvider::RegisterCustomTool(const definitions::ToolDefinition& def) {
    std::unique_lock lock(mu_);
    custom_tool_defs_.push_back(def);
    // Cached registries were built without this definition, so they are dropped and rebuilt on
    // next use. Callers already holding one keep it alive through their shared_ptr.
    client_registries_.clear();
    auto executor = NewCustomToolExecutor(nullptr, allowedPLLanguagesUnion());
    // Still a success: the definition stays stored, but the base registry does not offer it.
    if ((def.type == "pl-do" || def.type == "pl-func") && !executor->isLanguageAllowed(def.language)) return {};
    base_registry_.Register(executor->CreateTool(def));
    return {};
}

// Builds the fallback client's registry ahead of the first request. With authentication on,
// clients depend on the token, so nothing is prepared.
void ContextAwareProvider::RegisterTools() {
    if (!auth_enabled_ && fallback_client_) getOrCreateRegistryForClient(fallback_client_);
}

std::shared_ptr<const Registry> ContextAwareProvider::getOrCreateRegistryForClient(const database::ClientPtr& client) {
    if (!client) return base_registry_ptr_;
    {
        std::shared_lock lock(mu_);
        auto it = client_registries_.find(client.get());
        if (it != client_registries_.end() && !client->IsClosed()) return it->second.second;
    }
    std::unique_lock lock(mu_);
    // Looked up again because another thread may have added or removed the entry between the two
    // locks.
    auto it = client_registries_.find(client.get());
    if (it != client_registries_.end()) {
        if (client->IsClosed()) {
            client_registries_.erase(it);
            return base_registry_ptr_;
        }
        return it->second.second;
    }
    // Registries of clients closed since (a database switch closes the
    // session's other clients) go with them.
    std::erase_if(client_registries_, [](const auto& entry) { return entry.second.first->IsClosed(); });
    // Built while mu_ is held exclusively, so the register functions read custom_tool_defs_
    // undisturbed and must not lock mu_ themselves.
    auto registry = std::make_shared<Registry>();
    registerStatelessTools(*registry);
    registerDatabaseTools(*registry, client);
    // The entry stores the client beside the registry, which keeps it alive, so the raw address
    // used as the key cannot be reused by another client while the entry exists.
    client_registries_[client.get()] = {client, registry};
    return registry;
}

// Sessions are keyed by token hash, or by one shared name when authentication is off. In both
// cases the session's current database comes first and the configured default second.
tellan::Result<database::ClientPtr> ContextAwareProvider::getClient(const mcp::Context& ctx) {
    if (!auth_enabled_) {
        auto db = manager_.GetCurrentDatabase(kDefaultSession);
        if (db.empty()) db = manager_.GetDefaultDatabaseName();
        auto client = manager_.GetClientForDatabase(kDefaultSession, db);
        if (!client) return tellan::fail("TOOLS", "no database connection configured: " + client.error().message);
        return client;
    }
    if (ctx.token_hash.empty()) return tellan::fail("TOOLS", "no authentication token found in request context");
    auto db = manager_.GetCurrentDatabase(ctx.token_hash);
    if (db.empty()) db = manager_.GetDefaultDatabaseName();
    if (services_.access != nullptr) {
        // A current database the caller may not use gives way to the first one it may.
        auto accessible = services_.access->GetAccessibleDatabases(ctx, manager_.GetDatabaseConfigs());
        bool ok = false;
        // If the current database is "sales" and the caller may use "hr" and "ops", ok stays false
        // and "hr" is chosen. The switch holds for this lookup; nothing here stores it as the
        // session's current database.
        for (const auto& c : accessible) ok = ok || c.name == db;
        if (!ok) {
            if (accessible.empty()) return tellan::fail("TOOLS", "no accessible database for this caller");
            db = accessible.front().name;
        }
    }
    auto client = manager_.GetClientForDatabase(ctx.token_hash, db);
    if (!client) {
        return tellan::fail("TOOLS", "no database connection configured for this token: " + client.error().message);
    }
    return client;
}

std::vector<mcp::Tool> ContextAwareProvider::ListContext(const mcp::Context& ctx) {
    auto client = getClient(ctx);
    // A caller without a usable client, for example one with no token yet, still gets the base
    // listing instead of an error.
    if (!client) return base_registry_.List();
    return getOrCreateRegistryForClient(*client)->List();
}

tellan::Result<mcp::ToolResponse> ContextAwareProvider::Execute(const mcp::Context& ctx, const std::string& name,
                                                                const json::Value& arguments) {
    // Checked before the enabled and token tests, so a caller who has no token yet can still reach
    // the hidden tool.
    if (hidden_registry_.Has(name)) return hidden_registry_.Execute(ctx, name, arguments);
    if (name != "read_resource" && !cfg_.builtins.tools.IsToolEnabled(name)) {
        return mcp::NewToolError(fmt::format("Tool '{}' is not available", name));
    }
    if (auth_enabled_ && ctx.token_hash.empty()) {
        return tellan::fail("TOOLS", "no authentication token found in request context");
    }
    static const char* kStateless[] = {"read_resource", "generate_embedding", "search_knowledgebase",
                                       "list_database_connections", "select_database_connection"};
    // These run from the base registry without resolving a client, so they keep working when the
    // database connection does not. A new tool that needs no client must be added to this list as
    // well as to registerStatelessTools.
    for (const char* s : kStateless) {
        if (name == s) return base_registry_.Execute(ctx, name, arguments);
    }
    auto client = getClient(ctx);
    if (!client) {
        textfmt::WriteStderr(fmt::format("ERROR: Failed to get database client for tool '{}': {}\n", name,
                                         client.error().message));
        return mcp::NewToolError(fmt::format(
            "Failed to get database client: {}\nPlease ensure database connection is configured via environment "
            "variables or config file.",
            client.error().message));
    }
    return getOrCreateRegistryForClient(*client)->Execute(ctx, name, arguments);
}

}  // namespace movrel::tools
