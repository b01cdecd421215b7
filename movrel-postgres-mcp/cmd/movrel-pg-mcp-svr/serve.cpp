// Start-up: databases, providers and prompts, then serving over standard input
// and output or over HTTP with the stores, the clean-up and the reload.
#include "serve.hpp"

#include <fmt/format.h>
#include <signal.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "api/databases.hpp"
#include "auth/access.hpp"
#include "auth/client_ip.hpp"
#include "auth/middleware.hpp"
#include "auth/rate_limiter.hpp"
#include "auth/token_store.hpp"
#include "auth/user_store.hpp"
#include "compactor/http_handler.hpp"
#include "config/reload.hpp"
#include "conversations/handler.hpp"
#include "database/client.hpp"
#include "database/http_provider.hpp"
#include "httperror/httperror.hpp"
#include "mcp/http_server.hpp"
#include "mcp/server.hpp"
#include "openapi/openapi.hpp"
#include "definitions/definitions.hpp"
#include "prompts/registry.hpp"
#include "llm_mount.hpp"
#include "redact/http.hpp"
#include "redact/redact.hpp"
#include "resources/registry.hpp"
#include "textfmt/textfmt.hpp"
#include "tools/registry.hpp"
#include "tracing/tracer.hpp"

namespace movrel::cmd {
namespace {

using textfmt::WriteStderr;

// Clients are registered under this key and the stdio database provider is given the same one;
// with two different keys it would not find them.
constexpr const char* kSessionKey = "default";
constexpr auto kTokenCleanupEvery = std::chrono::seconds(300);
// Bounds how long one clean-up round waits for the connections of expired tokens to close.
constexpr auto kClientRemovalWait = std::chrono::seconds(30);

// Ends the process at once, without destructors or exit handlers. That makes it usable while
// threads still run, where destroying a joinable std::thread would call terminate, but nothing
// opened before it is closed in order.
[[noreturn]] void fatal(const std::string& message) {
    WriteStderr(message);
    std::_Exit(1);
}

bool file_exists(const std::string& path) {
    // With the error code a path that can't be examined counts as missing instead of throwing.
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

// A stop flag with a wait that ends early when it is raised.
class StopSignal {
public:
    void Raise() {
        {
            // The flag changes under the lock, so a waiter can't check it, miss the change and
            // then sleep through the notification.
            std::lock_guard lock(mu_);
            raised_ = true;
        }
        cv_.notify_all();
    }
    // True when raised before the time ran out.
    template <class D>
    bool WaitFor(D d) {
        // The condition covers early wake-ups, and a flag raised before the wait began returns
        // true at once.
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, d, [this] { return raised_; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool raised_ = false;
};

// The REST routes beside MCP.
tellan::Result<void> setupCustomHandlers(web::Router& router, const config::Config& cfg, auth::TokenStore* tokens,
                                         auth::UserStore* users, bool auth_enabled, database::ClientManager& manager,
                                         conversations::Store* chats) {
    // Wraps a route so that it needs a bearer token. With authentication off the handler comes
    // back unwrapped. Otherwise the token is tried as an API token first and then as a user
    // session; a store that is null is skipped, and with neither store each request gets 401.
    auto require = [tokens, users, auth_enabled](web::Handler h) -> web::Handler {
        if (!auth_enabled) return h;
        return [tokens, users, h = std::move(h)](web::ResponseWriter& w, web::Request& r) {
            auto header = r.headers.Get("Authorization");
            if (header.empty()) return httperror::Write(w, 401, "Missing Authorization header");
            if (!header.starts_with("Bearer ")) return httperror::Write(w, 401, "Invalid Authorization header format");
            // "Bearer " is seven characters, the rest is the token.
            auto token = header.substr(7);
            bool ok = false;
            if (tokens != nullptr) {
                auto v = tokens->ValidateToken(token);
                // A failed check and a plain "not valid" are treated alike: both go on to the
                // session check.
                ok = v && *v;
            }
            if (!ok && users != nullptr) ok = users->ValidateSessionToken(token).has_value();
            if (!ok) return httperror::Write(w, 401, "Invalid or expired token");
            h(w, r);
        };
    };
    // Not wrapped in require: it tells a caller whether it is logged in, so each branch answers
    // 200 and puts the outcome in the body. Only user sessions count; an API token is reported as
    // an invalid session.
    router.Handle("/api/user/info", [users](web::ResponseWriter& w, web::Request& r) {
        jsontext::Out out;
        out.BeginObject();
        auto header = r.headers.Get("Authorization");
        if (header.empty()) {
            out.Key("authenticated");
            out.Bool(false);
        } else if (!header.starts_with("Bearer ")) {
            out.Key("authenticated");
            out.Bool(false);
            out.Member("error", "Invalid Authorization header format");
        } else if (users == nullptr) {
            out.Key("authenticated");
            out.Bool(false);
        } else if (auto name = users->ValidateSessionToken(header.substr(7)); !name) {
            out.Key("authenticated");
            out.Bool(false);
            out.Member("error", "Invalid or expired session");
        } else {
            out.Key("authenticated");
            out.Bool(true);
            out.Member("username", *name);
        }
        out.EndObject();
        web::WriteJSON(w, 200, out.Take() + "\n");
    });
    if (cfg.llm.enabled) {
        // The error goes back to the listener's SetupHandlers call, so an llm section without a
        // provider is reported rather than leaving the route out.
        auto proxy = NewLLMProxy(cfg.llm);
        if (!proxy) return std::unexpected(proxy.error());
        // The token check is the outermost layer: a request without a valid token reaches neither
        // the redaction nor the proxy.
        router.Handle("/api/llm/", require(redact::Handler(LLMProxyHandler(std::move(*proxy)))));
    }
    // The default database is asked for through a function when needed, so a change made by a
    // reload is seen. The manager is held by reference and must outlive the routes.
    auto access = std::make_shared<auth::DatabaseAccessChecker>(tokens, auth_enabled, false,
                                                                [&manager] { return manager.GetDefaultDatabaseName(); });
    auto handler = std::make_shared<api::DatabaseHandler>(manager, access.get(), false, auth_enabled);
    // The handler has only a raw pointer to the access checker, so the route captures both; access
    // looks unused in the body but keeps that pointer valid.
    router.Handle("/api/databases", require([handler, access](web::ResponseWriter& w, web::Request& r) {
                      handler->HandleListDatabases(w, r);
                  }));
    router.Handle("/api/databases/select", require([handler, access](web::ResponseWriter& w, web::Request& r) {
                      handler->HandleSelectDatabase(w, r);
                  }));
    router.Handle("/api/chat/compact", require(compactor::HandleCompact));
    // Built once; every answer sends the same bytes.
    auto document = std::make_shared<const std::string>(jsontext::EncodeIndent(openapi::BuildSpec()));
    // Served without a token even when authentication is on. Methods other than GET, HEAD among
    // them, get 405.
    router.Handle("/api/openapi.json", [document](web::ResponseWriter& w, web::Request& r) {
        if (r.method != "GET") {
            w.Header().Set("Allow", "GET");
            return httperror::Write(w, 405, "Method not allowed");
        }
        w.Header().Set("Cache-Control", "public, max-age=3600");
        web::WriteJSON(w, 200, *document);
    });
    // Needs both stores. RunServer opens the conversation store only with authentication active,
    // so without it these routes don't exist.
    if (chats != nullptr && users != nullptr) {
        // Each route keeps the handler alive.
        auto routes = std::make_shared<conversations::Handler>(*chats, *users);
        // RegisterRoutes passes each handler through this function, which adds the token check.
        routes->RegisterRoutes(router, [require, routes](web::Handler h) {
            return require([routes, h = std::move(h)](web::ResponseWriter& w, web::Request& r) { h(w, r); });
        });
        WriteStderr("Conversation history: ENABLED\n");
    }
    return {};
}

// A store file that is missing starts an empty store that is not watched; one
// that does not load stops start-up.
template <class Store>
std::unique_ptr<Store> open_store(const std::string& path, tellan::Result<std::unique_ptr<Store>> (*load)(const std::string&),
                                  const char* noun, const char* Noun, const char* counted) {
    // noun and Noun are the same word in lower and upper case, for the middle and the start of a
    // message.
    if (!file_exists(path)) {
        WriteStderr(fmt::format("{} file not found, initialized empty {} store\n", Noun, noun));
        return std::make_unique<Store>();
    }
    auto loaded = load(path);
    if (!loaded) fatal(fmt::format("ERROR: Failed to load {} file: {}\n", noun, loaded.error().message));
    WriteStderr(fmt::format("Loaded {} {} from {}\n", (*loaded)->Count(), counted, path));
    // A failed watch is only a warning: the store works with what was loaded, but later edits to
    // the file need a restart.
    if (auto w = (*loaded)->StartWatching(); !w) {
        WriteStderr(fmt::format("WARNING: Failed to start watching {} file: {}\n         {} changes will require server "
                                "restart\n",
                                noun, w.error().message, Noun));
    } else {
        WriteStderr(fmt::format("Watching {} for changes\n", path));
    }
    return std::move(*loaded);
}

}  // namespace

// Objects here are wired together by raw pointers and references to locals, so the order of
// declaration matters: what others point to comes first and is destroyed last. args is held by
// value, which keeps cfg valid, and changes to it stay in this call.
int RunServer(StartArgs args) {
    config::Config& cfg = args.cfg;
    const bool http_mode = cfg.http.enabled;
    // False in stdio mode even when the configuration enables authentication; the stores, the
    // limiter and the access checker are then not made.
    const bool auth_active = http_mode && cfg.http.auth.enabled;

    // The HTTP server stops on these; blocked before any thread starts so that
    // one thread takes them with sigwait.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    // Threads inherit the mask, which is why it is set this early. In stdio mode nothing is
    // blocked and the signals keep their usual effect.
    if (http_mode) {
        sigaddset(&stop_signals, SIGHUP);
        sigaddset(&stop_signals, SIGTERM);
        sigaddset(&stop_signals, SIGINT);
        pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    }

    // Done before tracing opens and before the providers are built, so the keys are known to the
    // redaction by the time anything could carry them.
    redact::Register({cfg.llm.anthropic_api_key, cfg.llm.openai_api_key, cfg.llm.gemini_api_key,
                      cfg.embedding.voyage_api_key, cfg.embedding.openai_api_key, cfg.embedding.gemini_api_key,
                      cfg.knowledgebase.embedding_voyage_api_key, cfg.knowledgebase.embedding_openai_api_key,
                      cfg.knowledgebase.embedding_gemini_api_key});

    if (http_mode) {
        // The default is written back into cfg, so that the store, the clean-up and the reload all
        // work with the same path.
        if (cfg.http.auth.token_file.empty()) cfg.http.auth.token_file = auth::GetDefaultTokenPath(args.executable);
        if (cfg.http.tls.enabled) {
            // Checked here so that a wrong path stops start-up with its name in the message,
            // before databases are contacted.
            if (!file_exists(cfg.http.tls.cert_file)) fatal(fmt::format("ERROR: Certificate file not found: {}\n", cfg.http.tls.cert_file));
            if (!file_exists(cfg.http.tls.key_file)) fatal(fmt::format("ERROR: Key file not found: {}\n", cfg.http.tls.key_file));
            if (!cfg.http.tls.chain_file.empty() && !file_exists(cfg.http.tls.chain_file)) {
                fatal(fmt::format("ERROR: Chain file not found: {}\n", cfg.http.tls.chain_file));
            }
        }
    }

    // Remembers whether the trace was really opened. A failure there is only a warning, and the
    // closing steps must not close what never opened.
    bool tracing_open = false;
    if (!cfg.trace_file.empty()) {
        if (auto r = tracing::Initialize(cfg.trace_file, cfg.IsTraceMetadataOnly()); !r) {
            WriteStderr(fmt::format("WARNING: Failed to initialize tracing: {}\n", r.error().message));
        } else {
            tracing_open = true;
            WriteStderr(cfg.IsTraceMetadataOnly() ? fmt::format("Tracing: ENABLED ({}, metadata-only)\n", cfg.trace_file)
                                                  : fmt::format("Tracing: ENABLED ({})\n", cfg.trace_file));
        }
    }

    // These stay null without authentication. They are handed on as raw pointers, and the routes
    // test for null before using them.
    std::unique_ptr<auth::TokenStore> tokens;
    std::unique_ptr<auth::UserStore> users;
    std::unique_ptr<auth::RateLimiter> limiter;
    std::string user_file;
    if (auth_active) {
        tokens = open_store<auth::TokenStore>(cfg.http.auth.token_file, auth::LoadTokenStore, "token", "Token",
                                              "API token(s)");
        user_file = cfg.http.auth.user_file.empty() ? auth::GetDefaultUserPath(args.executable) : cfg.http.auth.user_file;
        users = open_store<auth::UserStore>(user_file, auth::LoadUserStore, "user", "User", "user(s)");
        const auto& a = cfg.http.auth;
        limiter = std::make_unique<auth::RateLimiter>(a.rate_limit_window_minutes, a.rate_limit_max_attempts);
        WriteStderr(fmt::format("Rate limiting enabled: {} attempts per {} minutes per IP\n", a.rate_limit_max_attempts,
                                a.rate_limit_window_minutes));
        if (a.max_failed_attempts_before_lockout > 0) {
            WriteStderr(fmt::format("Account lockout enabled: {} failed attempts before lockout\n",
                                    a.max_failed_attempts_before_lockout));
        }
    }

    database::ClientManager manager(cfg.databases);
    database::ClientPtr fallback;
    // The first database decides whether any is configured: an empty list, or a first entry
    // without a user, leads to an unconnected client.
    if (!cfg.databases.empty() && !cfg.databases.front().user.empty()) {
        const auto& first = cfg.databases.front();
        if (auth_active) {
            // With authentication this client is only built, not connected, as connections are
            // made per session. A database that is down therefore doesn't show at start-up.
            fallback = std::make_shared<database::Client>(first.BuildConnectionString(), first);
            WriteStderr(fmt::format("Database configured: {}@{}:{}/{} (per-session connections)\n", first.user,
                                    first.host, first.port, first.database));
        } else {
            // Without authentication each database with a user is connected now and registered
            // under the shared session key. One that fails at any of the three steps is closed and
            // skipped, so a single unreachable database doesn't keep the server from starting.
            for (const auto& db : cfg.databases) {
                if (db.user.empty()) continue;
                auto where = fmt::format("{}@{}:{}/{}", db.user, db.host, db.port, db.database);
                auto client = std::make_shared<database::Client>(db.BuildConnectionString(), db);
                if (auto r = client->Connect(); !r) {
                    WriteStderr(fmt::format("WARNING: Failed to connect to database '{}' ({}): {}\n", db.name, where,
                                            r.error().message));
                    client->Close();
                    continue;
                }
                if (auto r = client->LoadMetadata(); !r) {
                    WriteStderr(fmt::format("WARNING: Failed to load metadata for database '{}' ({}): {}\n", db.name,
                                            where, r.error().message));
                    client->Close();
                    continue;
                }
                if (auto r = manager.SetClientForDatabase(kSessionKey, db.name, client); !r) {
                    WriteStderr(fmt::format("WARNING: Failed to register client for database '{}': {}\n", db.name,
                                            r.error().message));
                    client->Close();
                    continue;
                }
                WriteStderr(fmt::format("Connected to database: {}\n", where));
                // The first database that passed all steps becomes the fallback; later ones are
                // registered but don't replace it.
                if (!fallback) fallback = client;
            }
            // An unconnected client takes the place, so that the tool provider gets a non-null
            // fallback on every path.
            if (!fallback) {
                fallback = std::make_shared<database::Client>();
                WriteStderr(
                    "WARNING: No databases are currently reachable; the server will retry connections on demand\n");
            }
        }
    } else {
        fallback = std::make_shared<database::Client>();
        WriteStderr("Database: Not configured\n");
    }

    std::unique_ptr<auth::DatabaseAccessChecker> access;
    if (auth_active) {
        access = std::make_unique<auth::DatabaseAccessChecker>(tokens.get(), true, false,
                                                               [&manager] { return manager.GetDefaultDatabaseName(); });
    }
    tools::AuthServices services;
    // Left at its defaults without authentication. Otherwise it holds plain pointers to the stores
    // above, which must outlive the tool provider.
    if (auth_active) {
        services = {users.get(), user_file, limiter.get(), cfg.http.auth.max_failed_attempts_before_lockout,
                    access.get()};
    }
    resources::ContextAwareRegistry resource_registry(manager, auth_active, access.get(), cfg);
    // Takes the address of the resource registry, so the registry has to be made first.
    tools::ContextAwareProvider tool_provider(manager, auth_active, fallback, cfg, services, &resource_registry);
    tool_provider.RegisterTools();
    mcp::Server server(&tool_provider);
    server.SetResourceProvider(&resource_registry);
    std::unique_ptr<mcp::DatabaseProvider> database_provider;
    // Over HTTP the provider works with the access checker; stdio has a single caller, so it uses
    // the fixed session key.
    if (http_mode) {
        database_provider = std::make_unique<database::HTTPDatabaseProvider>(manager, auth_active, access.get());
    } else {
        database_provider = std::make_unique<database::StdioDatabaseProvider>(manager, kSessionKey);
    }
    server.SetDatabaseProvider(database_provider.get());

    prompts::Registry prompt_registry;
    for (auto make : {prompts::ExploreDatabase, prompts::SetupSemanticSearch, prompts::DiagnoseQueryIssue,
                      prompts::DesignSchema}) {
        // Each built-in prompt is built first, because its name, needed for the setting, is part
        // of the prompt itself.
        auto prompt = make();
        if (cfg.builtins.prompts.IsPromptEnabled(prompt.Definition.name)) prompt_registry.Register(std::move(prompt));
    }
    server.SetPromptProvider(&prompt_registry);

    // Custom definitions come after the built-in prompts, tools and resources. A file that doesn't
    // load, or a resource or tool that can't be registered, stops start-up rather than leaving it
    // out.
    if (!cfg.custom_definitions_path.empty()) {
        WriteStderr(fmt::format("Loading custom definitions from: {}\n", cfg.custom_definitions_path));
        auto defs = definitions::LoadDefinitions(cfg.custom_definitions_path);
        if (!defs) fatal(fmt::format("ERROR: Failed to load custom definitions: {}\n", defs.error().message));
        for (const auto& p : defs->prompts) {
            prompt_registry.RegisterStatic(p.name, p.description, p.arguments, p.messages);
            WriteStderr(fmt::format("Registered custom prompt: {}\n", p.name));
        }
        for (const auto& r : defs->resources) {
            // Resources of another type are passed over without an error.
            if (r.type != "sql" && r.type != "static") continue;
            auto added = r.type == "sql" ? resource_registry.RegisterSQL(r.uri, r.name, r.description, r.mimeType, r.type, r.sql, r.data)
                                         : resource_registry.RegisterStatic(r.uri, r.name, r.description, r.mimeType, r.type, r.sql, r.data);
            if (!added) fatal(fmt::format("ERROR: Failed to register resource {}: {}\n", r.uri, added.error().message));
            WriteStderr(fmt::format("Registered custom {} resource: {}\n", r.type == "sql" ? "SQL" : "static", r.uri));
        }
        for (const auto& t : defs->tools) {
            if (auto added = tool_provider.RegisterCustomTool(t); !added)
                fatal(fmt::format("ERROR: Failed to register tool {}: {}\n", t.name, added.error().message));
            WriteStderr(fmt::format("Registered custom {} tool: {}\n", t.type, t.name));
        }
        WriteStderr(fmt::format("Loaded {} custom prompt(s), {} custom resource(s), and {} custom tool(s)\n",
                                defs->prompts.size(), defs->resources.size(), defs->tools.size()));
    }

    if (!http_mode) {
        WriteStderr("Mode: STDIO\n");
        // Serves on descriptors 0 and 1 and returns when serving ends. Standard output belongs to
        // the protocol here, which is why all messages in this function go to standard error.
        auto served = server.Run(0, 1);
        if (!served) fatal(fmt::format("ERROR: {}\n", served.error().message));
        manager.CloseAll();
        if (tracing_open) (void)tracing::Close();
        return 0;
    }

    // HTTP mode.
    StopSignal stopping;
    // Stays without a thread when authentication is off, so the closing steps test joinable before
    // joining.
    std::thread cleanup;
    if (auth_active) {
        const std::string token_file = cfg.http.auth.token_file;
        // Expired tokens leave the file as it is now: tokens added meanwhile by
        // the command stay.
        auto clean_file = [token_file] {
            // Returns whether anything was removed. The file is read afresh for this rather than
            // overwritten from the store in memory, which may lack newer tokens.
            return auth::UpdateTokenFile(token_file, [](auth::TokenStore& s) -> tellan::Result<bool> {
                return !s.CleanupExpiredTokens().empty();
            });
        };
        // One pass before the server listens. No session has been served yet, so unlike in the
        // thread below there are no connections to remove.
        if (auto removed = tokens->CleanupExpiredTokens(); !removed.empty()) {
            WriteStderr(fmt::format("Removed {} expired token(s)\n", removed.size()));
            if (auto saved = clean_file(); !saved) {
                WriteStderr(fmt::format("WARNING: Failed to save cleaned token file: {}\n", saved.error().message));
            }
        }
        // Uses the flag, the store and the manager by reference, so it must be joined before any
        // of them is closed or destroyed. The wait returns false when the five minutes have passed
        // and true when stopping, which ends the loop.
        cleanup = std::thread([&stopping, &tokens, &manager, clean_file] {
            while (!stopping.WaitFor(kTokenCleanupEvery)) {
                auto removed = tokens->CleanupExpiredTokens();
                if (removed.empty()) continue;
                WriteStderr(fmt::format("Removed {} expired token(s)\n", removed.size()));
                // Shared, since the detached thread may finish after the wait below has given up;
                // its copy keeps the promise valid.
                auto done = std::make_shared<std::promise<void>>();
                auto fut = done->get_future();
                // Closing connections may block on a slow database, so it runs apart from the loop
                // and can delay a round by 30 seconds at most. The list is copied because the
                // round may end first.
                std::thread([&manager, removed, done] {
                    manager.RemoveClients(removed);
                    done->set_value();
                }).detach();
                if (fut.wait_for(kClientRemovalWait) == std::future_status::timeout) {
                    WriteStderr("WARNING: Connection cleanup timed out\n");
                }
                // The file is cleaned after a timeout as well: the tokens have expired whether or
                // not their connections closed.
                if (auto saved = clean_file(); !saved) {
                    WriteStderr(fmt::format("WARNING: Failed to save cleaned token file: {}\n", saved.error().message));
                }
            }
        });
        WriteStderr("Authentication: ENABLED\n");
    } else {
        WriteStderr("Authentication: DISABLED\n");
    }

    const auto& ip = cfg.http.client_ip;
    auto resolver = auth::NewClientIPResolver(ip.source, ip.header, ip.trusted_proxies);
    if (!resolver) fatal(fmt::format("ERROR: Invalid client IP configuration: {}\n", resolver.error().message));
    // Compared without surrounding spaces and in lower case, so " Header " counts as "header".
    if (textfmt::ToLower(textfmt::TrimSpace(ip.source)) == "header") {
        WriteStderr(fmt::format("Client addresses read from {}, trusting {} proxy entries\n", ip.header,
                                ip.trusted_proxies.size()));
    }
    // Built here to check the list early and to print it; the listener gets the plain list of
    // origins through its options.
    auto policy = mcp::NewOriginPolicy(cfg.http.allowed_origins);
    if (!policy) fatal(fmt::format("ERROR: Invalid Origin configuration: {}\n", policy.error().message));
    WriteStderr(fmt::format("Accepting browser requests from: {}\n", policy->Describe()));

    std::string banner;
    if (cfg.http.tls.enabled) {
        banner += fmt::format("Starting MCP server in HTTPS mode on {}\nCertificate: {}\nKey: {}\n", cfg.http.address,
                              cfg.http.tls.cert_file, cfg.http.tls.key_file);
        if (!cfg.http.tls.chain_file.empty()) banner += fmt::format("Chain: {}\n", cfg.http.tls.chain_file);
    } else {
        banner += fmt::format("Starting MCP server in HTTP mode on {}\n", cfg.http.address);
    }
    banner += cfg.http.auth.enabled ? "Authentication: ENABLED\n" : "Authentication: DISABLED (warning: server is not secured)\n";
    banner += cfg.llm.enabled ? fmt::format("LLM Proxy: ENABLED (provider: {}, model: {})\n", cfg.llm.provider, cfg.llm.model)
                              : "LLM Proxy: DISABLED\n";
    const auto& kb = cfg.knowledgebase;
    if (kb.enabled) {
        // Any one of the three keys counts as loaded, whichever provider is named.
        bool key = !kb.embedding_voyage_api_key.empty() || !kb.embedding_openai_api_key.empty() ||
                   !kb.embedding_gemini_api_key.empty();
        banner += fmt::format("Knowledgebase: ENABLED (provider: {}, model: {}, API key: {})\n", kb.embedding_provider,
                              kb.embedding_model, key ? "loaded" : "not set");
    } else {
        banner += "Knowledgebase: DISABLED\n";
    }
    if (args.debug) banner += "Debug logging: ENABLED\n";
    WriteStderr(banner);

    // Only the database and trace values of the command line are applied again.
    config::CLIFlags reload_flags;
    const auto& f = args.flags;
    // Each value travels with its marker, as in visit_flags. A new database or trace flag needs a
    // line here too, or a reload would fall back to the value in the file.
    reload_flags.DBHost = f.DBHost, reload_flags.DBHostSet = f.DBHostSet;
    reload_flags.DBPort = f.DBPort, reload_flags.DBPortSet = f.DBPortSet;
    reload_flags.DBName = f.DBName, reload_flags.DBNameSet = f.DBNameSet;
    reload_flags.DBUser = f.DBUser, reload_flags.DBUserSet = f.DBUserSet;
    reload_flags.DBPassword = f.DBPassword, reload_flags.DBPassSet = f.DBPassSet;
    reload_flags.DBSSLMode = f.DBSSLMode, reload_flags.DBSSLSet = f.DBSSLSet;
    reload_flags.DBSSLCert = f.DBSSLCert, reload_flags.DBSSLCertSet = f.DBSSLCertSet;
    reload_flags.DBSSLKey = f.DBSSLKey, reload_flags.DBSSLKeySet = f.DBSSLKeySet;
    reload_flags.DBSSLRootCert = f.DBSSLRootCert, reload_flags.DBSSLRootCertSet = f.DBSSLRootCertSet;
    reload_flags.DBHosts = f.DBHosts, reload_flags.DBHostsSet = f.DBHostsSet;
    reload_flags.DBTargetSessionAttrs = f.DBTargetSessionAttrs, reload_flags.DBTargetSessionAttrsSet = f.DBTargetSessionAttrsSet;
    reload_flags.TraceFile = f.TraceFile, reload_flags.TraceFileSet = f.TraceFileSet;
    reload_flags.TraceMetadataOnly = f.TraceMetadataOnly, reload_flags.TraceMetadataOnlySet = f.TraceMetadataOnlySet;
    config::ReloadableConfig reloadable(cfg, args.config_path, reload_flags);
    // Passes the new database list to the manager in use, so clients need no restart to see it.
    // The manager must outlive the reloadable configuration.
    reloadable.OnReload([&manager](const config::Config& next) { manager.UpdateDatabaseConfigs(next.databases); });
    reloadable.OnReload([](const config::Config& next) {
        // Only switches the detail of a trace that is already on; this step doesn't open a trace
        // file named by the new configuration.
        if (tracing::IsEnabled()) tracing::SetMetadataOnly(next.IsTraceMetadataOnly());
    });

    // The conversation store lives beside the executable unless a data folder is set.
    std::unique_ptr<conversations::Store> chats;
    if (auth_active && users) {
        auto folder = cfg.data_dir.empty()
                          ? (std::filesystem::path(args.executable).parent_path() / "data").string()
                          : cfg.data_dir;
        // A failure leaves the store null and the server starts without the conversation routes.
        if (auto opened = conversations::Store::NewStore(folder); !opened) {
            WriteStderr(fmt::format("WARNING: Failed to initialize conversation store: {}\n         Conversation "
                                    "history will not be available\n",
                                    opened.error().message));
        } else {
            chats = std::move(*opened);
            WriteStderr(fmt::format("Conversation store: {}\n", chats->Path()));
        }
    }

    // Declared before the thread that calls Stop on it.
    mcp::HTTPListener listener;
    // Takes the signals blocked at the top of this function. SIGHUP reloads and keeps waiting;
    // SIGTERM and SIGINT stop the listener and end the thread, which lets the join below return.
    std::thread signals([&] {
        for (;;) {
            int sig = 0;
            if (sigwait(&stop_signals, &sig) != 0) continue;
            if (sig == SIGHUP) {
                WriteStderr("Received SIGHUP, reloading configuration...\n");
                // A failed reload is reported and the server runs on. The trace entry is written
                // in both cases.
                if (auto r = reloadable.Reload(); !r) {
                    WriteStderr(fmt::format("ERROR: Failed to reload config: {}\n", r.error().message));
                }
                if (tracing::IsEnabled()) tracing::LogConfigReload({{"event", "sighup"}});
                continue;
            }
            listener.Stop();
            return;
        }
    });

    mcp::HTTPServerConfig options;
    options.Address = cfg.http.address;
    options.TLSEnabled = cfg.http.tls.enabled;
    options.CertFile = cfg.http.tls.cert_file;
    options.KeyFile = cfg.http.tls.key_file;
    options.ChainFile = cfg.http.tls.chain_file;
    options.AuthEnabled = cfg.http.auth.enabled;
    // Null without authentication. The stores, the resolver and the server stay owned by this
    // function, and the listener only borrows them while it runs.
    options.TokenStore = tokens.get();
    options.UserStore = users.get();
    options.ClientIPResolver = &*resolver;
    options.AllowedOrigins = cfg.http.allowed_origins;
    options.MaxUnauthenticated = static_cast<std::size_t>(cfg.http.max_unauthenticated);
    options.Debug = args.debug;
    // Capturing by reference works because Run is called from this scope and the locals outlive
    // it.
    options.SetupHandlers = [&](web::Router& router) {
        return setupCustomHandlers(router, cfg, tokens.get(), users.get(), cfg.http.auth.enabled, manager,
                                   chats.get());
    };
    // Blocks until the signal thread calls Stop. On failure that thread is still waiting for a
    // signal, so the process leaves through fatal instead of a join that would not return.
    auto served = listener.Run(server, options);
    if (!served) fatal(fmt::format("ERROR: {}\n", served.error().message));

    // Stopped by SIGTERM or SIGINT: the closing steps, then exit 0.
    signals.join();
    // Raised before the join; the clean-up thread could otherwise sleep for up to five minutes
    // more.
    stopping.Raise();
    if (cleanup.joinable()) cleanup.join();
    // After the clean-up thread has ended, as that one still works with the manager.
    manager.CloseAll();
    if (chats) (void)chats->Close();
    if (tokens) tokens->StopWatching();
    if (users) users->StopWatching();
    if (limiter) limiter->Stop();
    // Last, so that the steps above can still be traced.
    if (tracing_open) (void)tracing::Close();
    return 0;
}

}  // namespace movrel::cmd
