// The server's configuration tree and its loading from defaults, the YAML file,
// the environment and the command-line flags that were written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tellan/base/command_error.hpp"

namespace movrel::config {

// Holds the server's settings as a tree of value structs rooted in Config, and declares the steps
// that fill and check it. A bare value such as an empty string or port 0 can mean "not given", so
// settings where absence must differ from false use std::optional<bool>, and command-line values
// carry a separate Set flag. Database entries also know how to check themselves and turn
// themselves into a connection URL. ReloadableConfig runs the same loading again while the server
// is up.
struct HostEntry {
    std::string host;
    std::int64_t port = 0;
    // NamedDatabaseConfig's own defaulted comparison compares its hosts element by element, so it
    // needs this operator to exist.
    friend bool operator==(const HostEntry&, const HostEntry&) = default;
};

// One named database, reached either through host and port or through the hosts list, not both;
// Validate refuses an entry that sets the two together.
struct NamedDatabaseConfig {
    std::string name;
    std::string host;
    // 0 means no port was given; BuildConnectionString then writes 5432.
    std::int64_t port = 0;
    std::string database;
    std::string user;
    std::string password;
    std::string sslmode;
    std::string sslcert;
    std::string sslkey;
    std::string sslrootcert;
    // Entries appear in the connection URL in this order. A port of 0 in an entry is accepted by
    // Validate and also becomes 5432.
    std::vector<HostEntry> hosts;
    // Accepted only together with hosts, and only as one of the six words listed in
    // database_entry.cpp.
    std::string target_session_attrs;
    std::vector<std::string> available_to_users;
    bool allow_writes = false;
    // Left unset, this counts as true, so only an explicit false takes the database out of LLM
    // switching.
    std::optional<bool> allow_llm_switching;
    std::vector<std::string> allowed_pl_languages;
    std::int64_t pool_max_conns = 0;
    std::int64_t pool_min_conns = 0;
    std::string pool_max_conn_idle_time;
    std::string pool_health_check_period;
    std::string pool_max_conn_lifetime;
    // Duration text that goes into the URL as whole seconds, with any fraction cut off; text that
    // does not parse leaves the parameter out.
    std::string connect_timeout;
    std::string metadata_ttl;

    // Stops at the first broken rule and names the database in the message, so an entry with two
    // mistakes reports them one at a time.
    tellan::Result<void> Validate() const;
    // Does not call Validate, so check the entry first. The result contains the password, merely
    // percent-encoded, and must be kept out of logs.
    std::string BuildConnectionString() const;
    bool IsAllowedForLLMSwitching() const { return allow_llm_switching.value_or(true); }

    // Compares every member, password included, so a changed credential alone makes two entries
    // unequal.
    friend bool operator==(const NamedDatabaseConfig&, const NamedDatabaseConfig&) = default;
};

// The default file names are relative and so depend on the working directory of the process.
struct TLSConfig {
    bool enabled = false;
    std::string cert_file = "./server.crt";
    std::string key_file = "./server.key";
    std::string chain_file;
};

struct AuthConfig {
    // True by default, so switching HTTP on without touching this setting leaves authentication
    // on; ParsedFile needs an extra flag because of it.
    bool enabled = true;
    std::string token_file;
    std::string user_file;
    std::int64_t max_failed_attempts_before_lockout = 0;
    std::int64_t rate_limit_window_minutes = 15;
    std::int64_t rate_limit_max_attempts = 10;
};

struct ClientIPConfig {
    std::string source = "socket";
    std::string header = "X-Real-IP";
    std::vector<std::string> trusted_proxies;
};

struct HTTPConfig {
    bool enabled = false;
    std::string address = ":8080";
    TLSConfig tls;
    AuthConfig auth;
    ClientIPConfig client_ip;
    std::vector<std::string> allowed_origins;
    // Connections that have not yet passed a request with a credential; further ones are
    // refused at once.
    std::int64_t max_unauthenticated = 4096;
};

struct EmbeddingConfig {
    bool enabled = false;
    std::string provider = "ollama";
    std::string model;
    std::string voyage_api_key, voyage_api_key_file, voyage_base_url;
    std::string openai_api_key, openai_api_key_file, openai_base_url;
    std::string gemini_api_key, gemini_api_key_file, gemini_base_url;
    std::string ollama_url = "http://localhost:11434";
    std::int64_t per_attempt_timeout = 60;
};

struct LLMConfig {
    bool enabled = false;
    std::string provider = "anthropic";
    std::string model = "claude-sonnet-4-5";
    std::string anthropic_api_key, anthropic_api_key_file, anthropic_base_url;
    std::string openai_api_key, openai_api_key_file, openai_base_url;
    std::string ollama_url = "http://localhost:11434";
    std::string gemini_api_key, gemini_api_key_file, gemini_base_url;
    std::int64_t max_tokens = 4096;
    std::int64_t per_attempt_timeout = 60;
};

struct KnowledgebaseConfig {
    bool enabled = false;
    std::string database_path;
    std::string embedding_provider = "ollama";
    std::string embedding_model;
    std::string embedding_voyage_api_key, embedding_voyage_api_key_file, embedding_voyage_base_url;
    std::string embedding_openai_api_key, embedding_openai_api_key_file, embedding_openai_base_url;
    std::string embedding_gemini_api_key, embedding_gemini_api_key_file, embedding_gemini_base_url;
    std::string embedding_ollama_url = "http://localhost:11434";
    std::int64_t embedding_per_attempt_timeout = 60;
};

struct ToolsConfig {
    // Unset stays distinct from an explicit false, so merging can tell a switch that was not
    // mentioned from one that was turned off.
    std::optional<bool> query_database, get_schema_info, similarity_search, execute_explain, generate_embedding,
        search_knowledgebase, count_rows, llm_connection_selection;
    bool IsToolEnabled(std::string_view name) const;
};

struct ResourcesConfig {
    std::optional<bool> system_info;
    // Accepts "system_info" or the resource's URI "pg://system_info".
    bool IsResourceEnabled(std::string_view name) const;
};

struct PromptsConfig {
    std::optional<bool> explore_database, setup_semantic_search, diagnose_query_issue, design_schema;
    // Accepts the switch key ("design_schema") or the prompt name ("design-schema").
    bool IsPromptEnabled(std::string_view name) const;
};

struct BuiltinsConfig {
    ToolsConfig tools;
    ResourcesConfig resources;
    PromptsConfig prompts;
};

struct Config {
    HTTPConfig http;
    // Names are looked up from the front, so with duplicates the first entry is the one found.
    std::vector<NamedDatabaseConfig> databases;
    EmbeddingConfig embedding;
    LLMConfig llm;
    KnowledgebaseConfig knowledgebase;
    BuiltinsConfig builtins;
    std::string custom_definitions_path;
    std::string data_dir;
    std::string trace_file;
    std::optional<bool> trace_metadata_only;

    // Unset counts as false here, the opposite of allow_llm_switching.
    bool IsTraceMetadataOnly() const { return trace_metadata_only.value_or(false); }
    // Returns a pointer into databases, or nullptr when no name matches. It stops being valid once
    // the vector is changed or the Config is replaced, as a reload does.
    const NamedDatabaseConfig* GetDatabaseByName(std::string_view name) const;
};

// Each value is paired with a Set flag telling whether the flag was written. HTTPEnabled false
// with HTTPEnabledSet true is a request to switch HTTP off; with HTTPEnabledSet false it says
// nothing.
struct CLIFlags {
    bool ConfigFileSet = false;
    std::string ConfigFile;
    bool HTTPEnabled = false, HTTPEnabledSet = false;
    std::string HTTPAddr; bool HTTPAddrSet = false;
    bool TLSEnabled = false, TLSEnabledSet = false;
    std::string TLSCertFile; bool TLSCertSet = false;
    std::string TLSKeyFile; bool TLSKeySet = false;
    std::string TLSChainFile; bool TLSChainSet = false;
    bool AuthEnabled = false, AuthEnabledSet = false;
    std::string AuthTokenFile; bool AuthTokenSet = false;
    std::string AuthUserFile; bool AuthUserSet = false;
    std::string DBHost; bool DBHostSet = false;
    std::int64_t DBPort = 0; bool DBPortSet = false;
    std::string DBName; bool DBNameSet = false;
    std::string DBUser; bool DBUserSet = false;
    std::string DBPassword; bool DBPassSet = false;
    std::string DBSSLMode; bool DBSSLSet = false;
    std::string DBSSLCert; bool DBSSLCertSet = false;
    std::string DBSSLKey; bool DBSSLKeySet = false;
    std::string DBSSLRootCert; bool DBSSLRootCertSet = false;
    std::string DBHosts; bool DBHostsSet = false;
    std::string DBTargetSessionAttrs; bool DBTargetSessionAttrsSet = false;
    std::string TraceFile; bool TraceFileSet = false;
    bool TraceMetadataOnly = false, TraceMetadataOnlySet = false;
    std::string SecretFile; bool SecretFileSet = false;
};

// Loads, merges and validates the configuration. An empty path reads no file.
tellan::Result<Config> LoadConfig(const std::string& path, CLIFlags flags);

// "/etc/movrel/postgres-mcp.yaml" when it exists, else postgres-mcp.yaml beside
// the executable.
std::string GetDefaultConfigPath(const std::string& executable_path);

// True when the path can be examined (it exists and may be looked at).
bool ConfigFileExists(const std::string& path);

// Steps of LoadConfig, exposed for tests.
Config defaultConfig();
NamedDatabaseConfig defaultDatabaseEntry();
struct ParsedFile {
    Config config;               // a zero record filled from the file
    // Config alone cannot show whether auth.enabled was written, since false in a zero record
    // could be an explicit false or an absent key. This flag keeps the two apart for mergeConfig.
    bool auth_enabled_set = false;
};
// Reload also calls this by itself, to prove that the file reads and parses before the full load.
tellan::Result<ParsedFile> loadConfigFile(const std::string& path);
void mergeConfig(Config& dst, const ParsedFile& src);
void applyEnvironmentVariables(Config& cfg);
tellan::Result<void> applyCLIFlags(Config& cfg, const CLIFlags& flags);
tellan::Result<void> validateConfig(const Config& cfg);
tellan::Result<std::string> readAPIKeyFromFile(const std::string& path);
bool parseBoolEnv(std::string_view name, std::string_view value);

// Host lists and host names of database entries.
tellan::Result<std::vector<HostEntry>> ParseHostEntries(std::string_view text);
std::string formatHostPort(std::string_view host, std::int64_t port);
tellan::Result<void> validateHostname(std::string_view host);

}  // namespace movrel::config
