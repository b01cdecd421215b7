// Configuration loading: defaults, then the YAML file, the environment and the
// written flags, then validation.
#include "config/config.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "textfmt/textfmt.hpp"

namespace movrel::config {
namespace {

// Wraps a message as an error under the "CONFIG" code. The loader's failures in this file are
// built here or passed on from db.Validate, so callers can return the result directly from a
// function that yields tellan::Result.
std::unexpected<tellan::CommandError> fail_config(std::string message) {
    return tellan::fail("CONFIG", std::move(message));
}

// ---- YAML reading ----------------------------------------------------------

struct YamlKindError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string where(const YAML::Node& n) {
    auto m = n.Mark();
    return m.is_null() ? std::string() : fmt::format("line {}: ", m.line + 1);
}

// Gives the YAML tag used in the type error messages. Whatever is neither a map nor a sequence is
// reported as "!!str", so a number or a boolean also shows up under that tag.
const char* kind_name(const YAML::Node& n) {
    if (n.IsMap()) return "!!map";
    if (n.IsSequence()) return "!!seq";
    return "!!str";
}

// Finds a key by walking the map and comparing scalar keys. A missing key, or a parent that is
// absent or not a map, gives a null node instead of an exception. This is why parse_yaml can read
// from sections the file leaves out without testing for them first. If a key is repeated, the
// first match found is returned.
YAML::Node member(const YAML::Node& map, const char* key) {
    if (!map || !map.IsMap()) return YAML::Node();
    for (auto it = map.begin(); it != map.end(); ++it) {
        if (it->first.IsScalar() && it->first.Scalar() == key) return it->second;
    }
    return YAML::Node();
}

// A key written with no value, such as "port:", is a null node and counts as absent. The readers
// below rely on this to leave their output untouched in both cases.
bool present(const YAML::Node& n) { return n.IsDefined() && !n.IsNull(); }

// Takes the scalar's text as written, so an unquoted number works as a string: "password: 12345"
// yields "12345". A map or sequence throws YamlKindError, which loadConfigFile turns into an error
// result.
void read_text(const YAML::Node& map, const char* key, std::string& out) {
    auto n = member(map, key);
    if (!present(n)) return;
    if (!n.IsScalar()) throw YamlKindError(fmt::format("{}cannot unmarshal {} into string", where(n), kind_name(n)));
    out = n.Scalar();
}

void read_int(const YAML::Node& map, const char* key, std::int64_t& out) {
    auto n = member(map, key);
    if (!present(n)) return;
    // Decoding goes into a local first, so the caller's field is changed only after the whole
    // conversion has succeeded. A value such as "port: abc" throws with the offending text in the
    // message.
    std::int64_t v = 0;
    if (!n.IsScalar() || !YAML::convert<std::int64_t>::decode(n, v)) {
        throw YamlKindError(fmt::format("{}cannot unmarshal {} `{}` into int", where(n), kind_name(n),
                                        n.IsScalar() ? n.Scalar() : ""));
    }
    out = v;
}

// Uses yaml-cpp's own boolean rules, which take words such as "yes" and "on" besides "true". The
// environment follows the narrower set in parseBoolEnv, so "on" is true in the file but not in a
// variable.
bool decode_bool(const YAML::Node& n) {
    bool v = false;
    if (!n.IsScalar() || !YAML::convert<bool>::decode(n, v)) {
        throw YamlKindError(fmt::format("{}cannot unmarshal {} `{}` into bool", where(n), kind_name(n),
                                        n.IsScalar() ? n.Scalar() : ""));
    }
    return v;
}

void read_bool(const YAML::Node& map, const char* key, bool& out) {
    auto n = member(map, key);
    if (present(n)) out = decode_bool(n);
}

// Leaves the optional empty when the key is absent, so later stages can tell "not written" from a
// written false. The tool, resource and prompt switches depend on that difference.
void read_opt_bool(const YAML::Node& map, const char* key, std::optional<bool>& out) {
    auto n = member(map, key);
    if (present(n)) out = decode_bool(n);
}

void read_list(const YAML::Node& map, const char* key, std::vector<std::string>& out) {
    auto n = member(map, key);
    if (!present(n)) return;
    if (!n.IsSequence()) throw YamlKindError(fmt::format("{}cannot unmarshal {} into []string", where(n), kind_name(n)));
    // A written list replaces what the field held instead of adding to it. Clearing happens after
    // the kind check, so a value of the wrong kind does not wipe the field.
    out.clear();
    for (const auto& item : n) {
        // A null item keeps its place as an empty string, so a list of "a", null, "b" still has
        // three entries.
        if (item.IsNull()) { out.emplace_back(); continue; }
        if (!item.IsScalar()) throw YamlKindError(fmt::format("{}cannot unmarshal {} into string", where(item), kind_name(item)));
        out.push_back(item.Scalar());
    }
}

// Rejects a section that is present but of the wrong kind, for example "http: 5". An absent or
// null section passes, and the reads that follow on it then do nothing. Call it before reading a
// section's members, because member would quietly treat a non-map as empty.
void check_map(const YAML::Node& n, const char* what) {
    if (present(n) && !n.IsMap()) throw YamlKindError(fmt::format("{}cannot unmarshal {} into {}", where(n), kind_name(n), what));
}

// Builds one entry of the databases list. Keys left out keep the initial values of
// NamedDatabaseConfig; defaultDatabaseEntry is not consulted here. Names and users are not checked
// at this point, that is left to validateConfig once the environment and flags have been applied.
NamedDatabaseConfig read_database(const YAML::Node& n) {
    check_map(n, "config.NamedDatabaseConfig");
    NamedDatabaseConfig db;
    read_text(n, "name", db.name);
    read_text(n, "host", db.host);
    read_int(n, "port", db.port);
    read_text(n, "database", db.database);
    read_text(n, "user", db.user);
    read_text(n, "password", db.password);
    read_text(n, "sslmode", db.sslmode);
    read_text(n, "sslcert", db.sslcert);
    read_text(n, "sslkey", db.sslkey);
    read_text(n, "sslrootcert", db.sslrootcert);
    auto hosts = member(n, "hosts");
    if (present(hosts)) {
        if (!hosts.IsSequence()) throw YamlKindError(fmt::format("{}cannot unmarshal {} into []config.HostEntry", where(hosts), kind_name(hosts)));
        for (const auto& h : hosts) {
            // Each host goes through the same kind check as a section, so a plain string in the
            // list, such as "- db1", is an error. The entry has to be written as a map with host
            // and port keys.
            check_map(h, "config.HostEntry");
            HostEntry e;
            read_text(h, "host", e.host);
            read_int(h, "port", e.port);
            db.hosts.push_back(std::move(e));
        }
    }
    read_text(n, "target_session_attrs", db.target_session_attrs);
    read_list(n, "available_to_users", db.available_to_users);
    read_bool(n, "allow_writes", db.allow_writes);
    // Kept optional, unlike allow_writes, so that an unset key stays distinguishable from an
    // explicit false.
    read_opt_bool(n, "allow_llm_switching", db.allow_llm_switching);
    read_list(n, "allowed_pl_languages", db.allowed_pl_languages);
    read_int(n, "pool_max_conns", db.pool_max_conns);
    read_int(n, "pool_min_conns", db.pool_min_conns);
    read_text(n, "pool_max_conn_idle_time", db.pool_max_conn_idle_time);
    read_text(n, "pool_health_check_period", db.pool_health_check_period);
    read_text(n, "pool_max_conn_lifetime", db.pool_max_conn_lifetime);
    read_text(n, "connect_timeout", db.connect_timeout);
    read_text(n, "metadata_ttl", db.metadata_ttl);
    return db;
}

// A record with every field zero, as the file reader fills it.
Config zero_config() {
    // A default-constructed Config carries the built-in defaults, and mergeConfig reads a
    // non-empty or non-zero field as something the file wrote. The defaults are therefore removed
    // here. A new field with a non-zero default needs its own line, otherwise mergeConfig cannot
    // tell that default from a value in the file.
    Config c;
    c.http.address.clear();
    c.http.max_unauthenticated = 0;
    c.http.tls.cert_file.clear();
    c.http.tls.key_file.clear();
    c.http.auth.enabled = false;
    c.http.auth.rate_limit_window_minutes = 0;
    c.http.auth.rate_limit_max_attempts = 0;
    c.http.client_ip.source.clear();
    c.http.client_ip.header.clear();
    c.embedding = EmbeddingConfig{};
    c.embedding.provider.clear();
    c.embedding.ollama_url.clear();
    c.embedding.per_attempt_timeout = 0;
    c.llm.provider.clear();
    c.llm.model.clear();
    c.llm.ollama_url.clear();
    c.llm.max_tokens = 0;
    c.llm.per_attempt_timeout = 0;
    c.knowledgebase.embedding_provider.clear();
    c.knowledgebase.embedding_ollama_url.clear();
    c.knowledgebase.embedding_per_attempt_timeout = 0;
    return c;
}

// Turns the YAML text into a record that holds just what the file wrote, on top of zero_config.
// Each key is looked up by name and nothing scans for leftovers, so an unknown or misspelled key
// is ignored without an error. Syntax errors and wrong kinds leave as exceptions, which
// loadConfigFile catches.
ParsedFile parse_yaml(const std::string& text) {
    ParsedFile out{zero_config(), false};
    Config& c = out.config;
    YAML::Node root = YAML::Load(text);
    // An empty document, or one holding just null, is valid and gives the zero record with
    // auth_enabled_set still false.
    if (!present(root)) return out;
    check_map(root, "config.Config");

    auto http = member(root, "http");
    check_map(http, "config.HTTPConfig");
    read_bool(http, "enabled", c.http.enabled);
    read_text(http, "address", c.http.address);
    read_int(http, "max_unauthenticated", c.http.max_unauthenticated);
    auto tls = member(http, "tls");
    check_map(tls, "config.TLSConfig");
    read_bool(tls, "enabled", c.http.tls.enabled);
    read_text(tls, "cert_file", c.http.tls.cert_file);
    read_text(tls, "key_file", c.http.tls.key_file);
    read_text(tls, "chain_file", c.http.tls.chain_file);
    auto auth = member(http, "auth");
    check_map(auth, "config.AuthConfig");
    // A plain bool cannot show whether the file wrote false or nothing, so the flag records that
    // the key was there. mergeConfig needs it to let "enabled: false" switch off authentication
    // that the defaults have on.
    if (auto n = member(auth, "enabled"); present(n)) {
        c.http.auth.enabled = decode_bool(n);
        out.auth_enabled_set = true;
    }
    read_text(auth, "token_file", c.http.auth.token_file);
    read_text(auth, "user_file", c.http.auth.user_file);
    read_int(auth, "max_failed_attempts_before_lockout", c.http.auth.max_failed_attempts_before_lockout);
    read_int(auth, "rate_limit_window_minutes", c.http.auth.rate_limit_window_minutes);
    read_int(auth, "rate_limit_max_attempts", c.http.auth.rate_limit_max_attempts);
    auto cip = member(http, "client_ip");
    check_map(cip, "config.ClientIPConfig");
    read_text(cip, "source", c.http.client_ip.source);
    read_text(cip, "header", c.http.client_ip.header);
    read_list(cip, "trusted_proxies", c.http.client_ip.trusted_proxies);
    read_list(http, "allowed_origins", c.http.allowed_origins);

    auto dbs = member(root, "databases");
    if (present(dbs)) {
        if (!dbs.IsSequence()) throw YamlKindError(fmt::format("{}cannot unmarshal {} into []config.NamedDatabaseConfig", where(dbs), kind_name(dbs)));
        // The order of the list matters: the environment variables and the command line flags for
        // a database apply to the first entry.
        for (const auto& d : dbs) c.databases.push_back(read_database(d));
    }

    auto emb = member(root, "embedding");
    check_map(emb, "config.EmbeddingConfig");
    auto& e = c.embedding;
    read_bool(emb, "enabled", e.enabled);
    read_text(emb, "provider", e.provider);
    read_text(emb, "model", e.model);
    read_text(emb, "voyage_api_key", e.voyage_api_key);
    read_text(emb, "voyage_api_key_file", e.voyage_api_key_file);
    read_text(emb, "voyage_base_url", e.voyage_base_url);
    read_text(emb, "openai_api_key", e.openai_api_key);
    read_text(emb, "openai_api_key_file", e.openai_api_key_file);
    read_text(emb, "openai_base_url", e.openai_base_url);
    read_text(emb, "gemini_api_key", e.gemini_api_key);
    read_text(emb, "gemini_api_key_file", e.gemini_api_key_file);
    read_text(emb, "gemini_base_url", e.gemini_base_url);
    read_text(emb, "ollama_url", e.ollama_url);
    read_int(emb, "per_attempt_timeout", e.per_attempt_timeout);

    auto llm = member(root, "llm");
    check_map(llm, "config.LLMConfig");
    auto& l = c.llm;
    read_bool(llm, "enabled", l.enabled);
    read_text(llm, "provider", l.provider);
    read_text(llm, "model", l.model);
    read_text(llm, "anthropic_api_key", l.anthropic_api_key);
    read_text(llm, "anthropic_api_key_file", l.anthropic_api_key_file);
    read_text(llm, "anthropic_base_url", l.anthropic_base_url);
    read_text(llm, "openai_api_key", l.openai_api_key);
    read_text(llm, "openai_api_key_file", l.openai_api_key_file);
    read_text(llm, "openai_base_url", l.openai_base_url);
    read_text(llm, "ollama_url", l.ollama_url);
    read_text(llm, "gemini_api_key", l.gemini_api_key);
    read_text(llm, "gemini_api_key_file", l.gemini_api_key_file);
    read_text(llm, "gemini_base_url", l.gemini_base_url);
    read_int(llm, "max_tokens", l.max_tokens);
    read_int(llm, "per_attempt_timeout", l.per_attempt_timeout);

    auto kbn = member(root, "knowledgebase");
    check_map(kbn, "config.KnowledgebaseConfig");
    auto& k = c.knowledgebase;
    read_bool(kbn, "enabled", k.enabled);
    read_text(kbn, "database_path", k.database_path);
    read_text(kbn, "embedding_provider", k.embedding_provider);
    read_text(kbn, "embedding_model", k.embedding_model);
    read_text(kbn, "embedding_voyage_api_key", k.embedding_voyage_api_key);
    read_text(kbn, "embedding_voyage_api_key_file", k.embedding_voyage_api_key_file);
    read_text(kbn, "embedding_voyage_base_url", k.embedding_voyage_base_url);
    read_text(kbn, "embedding_openai_api_key", k.embedding_openai_api_key);
    read_text(kbn, "embedding_openai_api_key_file", k.embedding_openai_api_key_file);
    read_text(kbn, "embedding_openai_base_url", k.embedding_openai_base_url);
    read_text(kbn, "embedding_gemini_api_key", k.embedding_gemini_api_key);
    read_text(kbn, "embedding_gemini_api_key_file", k.embedding_gemini_api_key_file);
    read_text(kbn, "embedding_gemini_base_url", k.embedding_gemini_base_url);
    read_text(kbn, "embedding_ollama_url", k.embedding_ollama_url);
    read_int(kbn, "embedding_per_attempt_timeout", k.embedding_per_attempt_timeout);

    auto builtins = member(root, "builtins");
    check_map(builtins, "config.BuiltinsConfig");
    auto tools = member(builtins, "tools");
    check_map(tools, "config.ToolsConfig");
    auto& t = c.builtins.tools;
    read_opt_bool(tools, "query_database", t.query_database);
    read_opt_bool(tools, "get_schema_info", t.get_schema_info);
    read_opt_bool(tools, "similarity_search", t.similarity_search);
    read_opt_bool(tools, "execute_explain", t.execute_explain);
    read_opt_bool(tools, "generate_embedding", t.generate_embedding);
    read_opt_bool(tools, "search_knowledgebase", t.search_knowledgebase);
    read_opt_bool(tools, "count_rows", t.count_rows);
    read_opt_bool(tools, "llm_connection_selection", t.llm_connection_selection);
    auto res = member(builtins, "resources");
    check_map(res, "config.ResourcesConfig");
    read_opt_bool(res, "system_info", c.builtins.resources.system_info);
    auto prompts = member(builtins, "prompts");
    check_map(prompts, "config.PromptsConfig");
    auto& p = c.builtins.prompts;
    read_opt_bool(prompts, "explore_database", p.explore_database);
    read_opt_bool(prompts, "setup_semantic_search", p.setup_semantic_search);
    read_opt_bool(prompts, "diagnose_query_issue", p.diagnose_query_issue);
    read_opt_bool(prompts, "design_schema", p.design_schema);

    read_text(root, "custom_definitions_path", c.custom_definitions_path);
    read_text(root, "data_dir", c.data_dir);
    read_text(root, "trace_file", c.trace_file);
    read_opt_bool(root, "trace_metadata_only", c.trace_metadata_only);
    return out;
}

// ---- environment -----------------------------------------------------------

std::optional<std::string> env(const char* name) {
    // A variable that is set but empty counts as unset. As a result no variable can blank out a
    // field that the file or the defaults have filled.
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return std::nullopt;
    return std::string(v);
}

void setStringFromEnv(const char* name, std::string& field) {
    if (auto v = env(name)) field = *v;
}

void setBoolFromEnv(const char* name, bool& field) {
    if (auto v = env(name)) field = parseBoolEnv(name, *v);
}

// Unlike an absent variable, an unrecognised value does not leave the optional empty: parseBoolEnv
// returns false for it, so the field becomes an explicit false.
void setBoolPtrFromEnv(const char* name, std::optional<bool>& field) {
    if (auto v = env(name)) field = parseBoolEnv(name, *v);
}

void setIntFromEnv(const char* name, std::int64_t& field) {
    if (auto v = env(name)) {
        // When no integer can be scanned from the value, the field silently keeps what the file or
        // the defaults gave it.
        if (auto n = textfmt::ScanLeadingInt(*v)) field = *n;
    }
}

// Splits on commas, trims each item and drops the empty ones: "a, ,b" becomes "a" and "b". The
// result replaces the whole field, so a value of just "," leaves an empty list. Compare
// setAllowedOriginsFromEnv, which handles blanks differently.
void setStringSliceFromEnv(const char* name, std::vector<std::string>& field) {
    auto v = env(name);
    if (!v) return;
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= v->size()) {
        auto comma = v->find(',', start);
        auto item = textfmt::TrimSpace(std::string_view(*v).substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (!item.empty()) out.emplace_back(item);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    field = std::move(out);
}

// Splits like setStringSliceFromEnv but keeps empty items: "a,,b" gives "a", "" and "b". A value
// made up of white space alone is treated as unset and leaves the field as it was.
void setAllowedOriginsFromEnv(const char* name, std::vector<std::string>& field) {
    auto v = env(name);
    if (!v || textfmt::TrimSpace(*v).empty()) return;
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        auto comma = v->find(',', start);
        out.emplace_back(textfmt::TrimSpace(std::string_view(*v).substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    field = std::move(out);
}

// The first name wins over the second, and the field changes only if one of them is non-empty.
// Callers pass the program's own variable first and the provider's common name second.
void setKeyFromEnv(const char* first, const char* second, std::string& field) {
    if (auto v = env(first)) field = *v;
    else if (auto w = env(second)) field = *w;
}

// Acts as the last resort for a key. It does nothing if the key already has a value or no file is
// named, so it must run after setKeyFromEnv for the variables to win over the key file. A read
// error is treated like an empty file: the key stays empty and loading goes on.
void fillKeyFromFile(std::string& key, const std::string& file) {
    if (!key.empty() || file.empty()) return;
    auto r = readAPIKeyFromFile(file);
    if (r && !r->empty()) key = *r;
}

}  // namespace

// Compares the whole value without regard to case, so "YES" is true and "No" is false. Other text,
// "on" included, logs a warning with the variable's name and counts as false; it never stops the
// load.
bool parseBoolEnv(std::string_view name, std::string_view value) {
    auto v = textfmt::ToLower(value);
    if (v == "1" || v == "true" || v == "yes") return true;
    if (v == "0" || v == "false" || v == "no") return false;
    textfmt::StandardLog(fmt::format(
        "WARNING: unrecognised value {} for {}; expected true/false/1/0/yes/no \xE2\x80\x94 treating as false",
        textfmt::Quote(value), name));
    return false;
}

// The defaults live in the member initialisers of the Config types, so change them there.
// zero_config has to be kept in step with them.
Config defaultConfig() { return Config{}; }

// Serves as the starting point when a database is described by variables or flags alone. The
// values for host, port, database and sslmode are repeated as literals in
// applyEnvironmentVariables, where they mark a field as still open to the PG variables. Changing
// one here without the other would stop that variable from applying. No user is set, and
// validateConfig will insist on one.
NamedDatabaseConfig defaultDatabaseEntry() {
    NamedDatabaseConfig db;
    db.name = "default";
    db.host = "localhost";
    db.port = 5432;
    db.database = "postgres";
    db.sslmode = "prefer";
    db.pool_max_conns = 4;
    db.pool_min_conns = 0;
    db.pool_max_conn_idle_time = "30m";
    return db;
}

// Reads the whole file into memory, parses it, and turns exceptions into error results so that
// none of the YAML errors reach LoadConfig as a throw. An empty file is not an error.
tellan::Result<ParsedFile> loadConfigFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail_config(fmt::format("open {}: {}", path, std::strerror(errno)));
    std::stringstream buf;
    buf << in.rdbuf();
    if (in.bad()) return fail_config(fmt::format("read {}: {}", path, std::strerror(errno)));
    try {
        return parse_yaml(buf.str());
    } catch (const YAML::Exception& e) {
        return fail_config(fmt::format("failed to parse YAML: {}", e.what()));
    } catch (const YamlKindError& e) {
        // Reached when the YAML is well formed but a value has the wrong kind. It has its own text
        // so that the user can tell this from a syntax error.
        return fail_config(fmt::format("failed to parse YAML: yaml: unmarshal errors:\n  {}", e.what()));
    }
}

// Lays the file's record over dst, field by field, copying only values that count as written.
// Empty strings, empty lists and most zero numbers are skipped, so a file cannot blank a default:
// "allowed_origins: []" leaves dst as it was. Plain booleans can only be switched on here, apart
// from auth.enabled and the knowledge base switch; optional ones are copied whenever they are set.
void mergeConfig(Config& dst, const ParsedFile& parsed) {
    const Config& src = parsed.config;
    if (src.http.enabled) dst.http.enabled = true;
    if (!src.http.address.empty()) dst.http.address = src.http.address;
    // Zero and negative numbers from the file are dropped and the default stays, so they never
    // reach validateConfig. The same number from the environment is stored and does get rejected
    // there.
    if (src.http.max_unauthenticated > 0) dst.http.max_unauthenticated = src.http.max_unauthenticated;
    if (src.http.tls.enabled) dst.http.tls.enabled = true;
    if (!src.http.tls.cert_file.empty()) dst.http.tls.cert_file = src.http.tls.cert_file;
    if (!src.http.tls.key_file.empty()) dst.http.tls.key_file = src.http.tls.key_file;
    if (!src.http.tls.chain_file.empty()) dst.http.tls.chain_file = src.http.tls.chain_file;
    if (parsed.auth_enabled_set) dst.http.auth.enabled = src.http.auth.enabled;
    if (!src.http.auth.token_file.empty()) dst.http.auth.token_file = src.http.auth.token_file;
    if (!src.http.auth.user_file.empty()) dst.http.auth.user_file = src.http.auth.user_file;
    // Zero is let through here, unlike the rate limit fields below, so a file can set it
    // explicitly. Negative numbers are ignored.
    if (src.http.auth.max_failed_attempts_before_lockout >= 0) {
        dst.http.auth.max_failed_attempts_before_lockout = src.http.auth.max_failed_attempts_before_lockout;
    }
    if (src.http.auth.rate_limit_window_minutes > 0) dst.http.auth.rate_limit_window_minutes = src.http.auth.rate_limit_window_minutes;
    if (src.http.auth.rate_limit_max_attempts > 0) dst.http.auth.rate_limit_max_attempts = src.http.auth.rate_limit_max_attempts;
    if (!src.http.client_ip.source.empty()) dst.http.client_ip.source = src.http.client_ip.source;
    if (!src.http.client_ip.header.empty()) dst.http.client_ip.header = src.http.client_ip.header;
    if (!src.http.client_ip.trusted_proxies.empty()) dst.http.client_ip.trusted_proxies = src.http.client_ip.trusted_proxies;
    if (!src.http.allowed_origins.empty()) dst.http.allowed_origins = src.http.allowed_origins;
    // The list is replaced as a whole; entries are not matched up by name or combined.
    if (!src.databases.empty()) dst.databases = src.databases;

    auto text = [](std::string& d, const std::string& s) { if (!s.empty()) d = s; };
    auto& de = dst.embedding;
    const auto& se = src.embedding;
    if (se.enabled) de.enabled = true;
    text(de.provider, se.provider); text(de.model, se.model);
    text(de.voyage_api_key, se.voyage_api_key); text(de.voyage_api_key_file, se.voyage_api_key_file);
    text(de.voyage_base_url, se.voyage_base_url);
    text(de.openai_api_key, se.openai_api_key); text(de.openai_api_key_file, se.openai_api_key_file);
    text(de.openai_base_url, se.openai_base_url);
    text(de.gemini_api_key, se.gemini_api_key); text(de.gemini_api_key_file, se.gemini_api_key_file);
    text(de.gemini_base_url, se.gemini_base_url);
    text(de.ollama_url, se.ollama_url);
    // Tests for non-zero and not for greater than zero, so a negative timeout in the file does
    // replace the default.
    if (se.per_attempt_timeout != 0) de.per_attempt_timeout = se.per_attempt_timeout;

    auto& dl = dst.llm;
    const auto& sl = src.llm;
    if (sl.enabled) dl.enabled = true;
    text(dl.provider, sl.provider); text(dl.model, sl.model);
    text(dl.anthropic_api_key, sl.anthropic_api_key); text(dl.anthropic_api_key_file, sl.anthropic_api_key_file);
    text(dl.anthropic_base_url, sl.anthropic_base_url);
    text(dl.openai_api_key, sl.openai_api_key); text(dl.openai_api_key_file, sl.openai_api_key_file);
    text(dl.openai_base_url, sl.openai_base_url);
    text(dl.ollama_url, sl.ollama_url);
    text(dl.gemini_api_key, sl.gemini_api_key); text(dl.gemini_api_key_file, sl.gemini_api_key_file);
    text(dl.gemini_base_url, sl.gemini_base_url);
    if (sl.max_tokens != 0) dl.max_tokens = sl.max_tokens;
    if (sl.per_attempt_timeout != 0) dl.per_attempt_timeout = sl.per_attempt_timeout;

    const auto& sk = src.knowledgebase;
    // The whole section is skipped unless the file enables it or names a database path. Once
    // inside, enabled is copied even when false, so a file that gives a path without "enabled:
    // true" leaves the knowledge base off.
    if (!sk.database_path.empty() || sk.enabled) {
        auto& dk = dst.knowledgebase;
        dk.enabled = sk.enabled;
        text(dk.database_path, sk.database_path);
        text(dk.embedding_provider, sk.embedding_provider); text(dk.embedding_model, sk.embedding_model);
        text(dk.embedding_voyage_api_key, sk.embedding_voyage_api_key);
        text(dk.embedding_voyage_api_key_file, sk.embedding_voyage_api_key_file);
        text(dk.embedding_voyage_base_url, sk.embedding_voyage_base_url);
        text(dk.embedding_openai_api_key, sk.embedding_openai_api_key);
        text(dk.embedding_openai_api_key_file, sk.embedding_openai_api_key_file);
        text(dk.embedding_openai_base_url, sk.embedding_openai_base_url);
        text(dk.embedding_gemini_api_key, sk.embedding_gemini_api_key);
        text(dk.embedding_gemini_api_key_file, sk.embedding_gemini_api_key_file);
        text(dk.embedding_gemini_base_url, sk.embedding_gemini_base_url);
        text(dk.embedding_ollama_url, sk.embedding_ollama_url);
        if (sk.embedding_per_attempt_timeout != 0) dk.embedding_per_attempt_timeout = sk.embedding_per_attempt_timeout;
    }

    text(dst.custom_definitions_path, src.custom_definitions_path);
    text(dst.data_dir, src.data_dir);
    text(dst.trace_file, src.trace_file);
    if (src.trace_metadata_only) dst.trace_metadata_only = src.trace_metadata_only;
    // Copies a written false as well as a written true, which is how a file can turn off a tool
    // that would otherwise be on.
    auto opt = [](std::optional<bool>& d, const std::optional<bool>& s) { if (s) d = s; };
    auto& dt = dst.builtins.tools;
    const auto& st = src.builtins.tools;
    opt(dt.query_database, st.query_database); opt(dt.get_schema_info, st.get_schema_info);
    opt(dt.similarity_search, st.similarity_search); opt(dt.execute_explain, st.execute_explain);
    opt(dt.generate_embedding, st.generate_embedding); opt(dt.search_knowledgebase, st.search_knowledgebase);
    opt(dt.count_rows, st.count_rows); opt(dt.llm_connection_selection, st.llm_connection_selection);
    opt(dst.builtins.resources.system_info, src.builtins.resources.system_info);
    auto& dp = dst.builtins.prompts;
    const auto& sp = src.builtins.prompts;
    opt(dp.explore_database, sp.explore_database); opt(dp.setup_semantic_search, sp.setup_semantic_search);
    opt(dp.diagnose_query_issue, sp.diagnose_query_issue); opt(dp.design_schema, sp.design_schema);
}

// Runs after mergeConfig and before applyCLIFlags, so a variable beats the file and a flag beats a
// variable. It cannot fail: values that cannot be used are skipped, or logged and replaced by
// false. The order inside each block matters, above all for the database fields and the key files.
void applyEnvironmentVariables(Config& cfg) {
    auto& h = cfg.http;
    setBoolFromEnv("MOVREL_HTTP_ENABLED", h.enabled);
    setStringFromEnv("MOVREL_HTTP_ADDRESS", h.address);
    setBoolFromEnv("MOVREL_TLS_ENABLED", h.tls.enabled);
    setStringFromEnv("MOVREL_TLS_CERT_FILE", h.tls.cert_file);
    setStringFromEnv("MOVREL_TLS_KEY_FILE", h.tls.key_file);
    setStringFromEnv("MOVREL_TLS_CHAIN_FILE", h.tls.chain_file);
    setBoolFromEnv("MOVREL_AUTH_ENABLED", h.auth.enabled);
    setStringFromEnv("MOVREL_AUTH_TOKEN_FILE", h.auth.token_file);
    setStringFromEnv("MOVREL_AUTH_USER_FILE", h.auth.user_file);
    setIntFromEnv("MOVREL_AUTH_MAX_FAILED_ATTEMPTS_BEFORE_LOCKOUT", h.auth.max_failed_attempts_before_lockout);
    setIntFromEnv("MOVREL_AUTH_RATE_LIMIT_WINDOW_MINUTES", h.auth.rate_limit_window_minutes);
    setIntFromEnv("MOVREL_AUTH_RATE_LIMIT_MAX_ATTEMPTS", h.auth.rate_limit_max_attempts);
    setStringFromEnv("MOVREL_HTTP_CLIENT_IP_SOURCE", h.client_ip.source);
    setStringFromEnv("MOVREL_HTTP_CLIENT_IP_HEADER", h.client_ip.header);
    setStringSliceFromEnv("MOVREL_HTTP_CLIENT_IP_TRUSTED_PROXIES", h.client_ip.trusted_proxies);
    setAllowedOriginsFromEnv("MOVREL_HTTP_ALLOWED_ORIGINS", h.allowed_origins);
    setIntFromEnv("MOVREL_HTTP_MAX_UNAUTHENTICATED", h.max_unauthenticated);

    // Only a user variable makes an entry appear. With no databases in the file, PGHOST alone has
    // no effect, while PGUSER=app creates the default entry and the lines below then fill in the
    // rest.
    if (cfg.databases.empty() && (env("MOVREL_DB_USER") || env("PGUSER"))) cfg.databases.push_back(defaultDatabaseEntry());
    if (!cfg.databases.empty()) {
        // Only the first database can be changed through the environment; later entries keep what
        // the file gave them.
        auto& db = cfg.databases.front();
        setStringFromEnv("MOVREL_DB_HOST", db.host);
        setIntFromEnv("MOVREL_DB_PORT", db.port);
        setStringFromEnv("MOVREL_DB_NAME", db.database);
        setStringFromEnv("MOVREL_DB_USER", db.user);
        setStringFromEnv("MOVREL_DB_PASSWORD", db.password);
        setStringFromEnv("MOVREL_DB_SSLMODE", db.sslmode);
        setStringFromEnv("MOVREL_DB_SSLCERT", db.sslcert);
        setStringFromEnv("MOVREL_DB_SSLKEY", db.sslkey);
        setStringFromEnv("MOVREL_DB_SSLROOTCERT", db.sslrootcert);
        setBoolFromEnv("MOVREL_DB_ALLOW_WRITES", db.allow_writes);
        // The standard PG variables come second and apply only while a field still holds its
        // default or is empty. With PGHOST=db1 the host becomes db1, but if MOVREL_DB_HOST=db2 ran
        // first, PGHOST is ignored. A file that spells out "localhost" looks the same as the
        // default, so PGHOST replaces that too.
        if (db.host == "localhost") setStringFromEnv("PGHOST", db.host);
        if (db.port == 5432) setIntFromEnv("PGPORT", db.port);
        if (db.database == "postgres") setStringFromEnv("PGDATABASE", db.database);
        if (db.user.empty()) setStringFromEnv("PGUSER", db.user);
        if (db.password.empty()) setStringFromEnv("PGPASSWORD", db.password);
        if (db.sslmode == "prefer") setStringFromEnv("PGSSLMODE", db.sslmode);
        if (db.sslcert.empty()) setStringFromEnv("PGSSLCERT", db.sslcert);
        if (db.sslkey.empty()) setStringFromEnv("PGSSLKEY", db.sslkey);
        if (db.sslrootcert.empty()) setStringFromEnv("PGSSLROOTCERT", db.sslrootcert);
        // A valid host list takes the place of the single host, which is cleared. This has to
        // follow the PGHOST step, or that could fill the host again. An invalid list is logged and
        // the earlier settings stay, whereas the matching flag in applyCLIFlags ends the load.
        if (auto v = env("MOVREL_DB_HOSTS")) {
            auto parsed = ParseHostEntries(*v);
            if (parsed) {
                db.hosts = std::move(*parsed);
                db.host.clear();
            } else {
                textfmt::StandardLog(fmt::format("WARNING: ignoring invalid MOVREL_DB_HOSTS value {}: {}",
                                                 textfmt::Quote(*v), parsed.error().message));
            }
        }
        setStringFromEnv("MOVREL_DB_TARGET_SESSION_ATTRS", db.target_session_attrs);
    }

    auto& e = cfg.embedding;
    setBoolFromEnv("MOVREL_EMBEDDING_ENABLED", e.enabled);
    setStringFromEnv("MOVREL_EMBEDDING_PROVIDER", e.provider);
    setStringFromEnv("MOVREL_EMBEDDING_MODEL", e.model);
    // The program's own key variables are shared: the OpenAI and Gemini ones are read again for
    // the llm section below. Each key is settled in a fixed order, variable first, then a key
    // written in the file, then the key file.
    setKeyFromEnv("MOVREL_VOYAGE_API_KEY", "VOYAGE_API_KEY", e.voyage_api_key);
    setKeyFromEnv("MOVREL_OPENAI_API_KEY", "OPENAI_API_KEY", e.openai_api_key);
    setKeyFromEnv("MOVREL_GEMINI_API_KEY", "GEMINI_API_KEY", e.gemini_api_key);
    fillKeyFromFile(e.voyage_api_key, e.voyage_api_key_file);
    fillKeyFromFile(e.openai_api_key, e.openai_api_key_file);
    fillKeyFromFile(e.gemini_api_key, e.gemini_api_key_file);
    setStringFromEnv("MOVREL_OLLAMA_URL", e.ollama_url);
    setStringFromEnv("MOVREL_VOYAGE_BASE_URL", e.voyage_base_url);
    // The embedding base URLs for OpenAI and Gemini have names of their own, so they can point
    // elsewhere than the llm section. MOVREL_OLLAMA_URL, in contrast, sets both sections.
    setStringFromEnv("MOVREL_OPENAI_EMBEDDING_BASE_URL", e.openai_base_url);
    setStringFromEnv("MOVREL_GEMINI_EMBEDDING_BASE_URL", e.gemini_base_url);
    setIntFromEnv("MOVREL_EMBEDDING_PER_ATTEMPT_TIMEOUT", e.per_attempt_timeout);

    auto& l = cfg.llm;
    setBoolFromEnv("MOVREL_LLM_ENABLED", l.enabled);
    setStringFromEnv("MOVREL_LLM_PROVIDER", l.provider);
    setStringFromEnv("MOVREL_LLM_MODEL", l.model);
    setKeyFromEnv("MOVREL_ANTHROPIC_API_KEY", "ANTHROPIC_API_KEY", l.anthropic_api_key);
    setKeyFromEnv("MOVREL_OPENAI_API_KEY", "OPENAI_API_KEY", l.openai_api_key);
    setKeyFromEnv("MOVREL_GEMINI_API_KEY", "GEMINI_API_KEY", l.gemini_api_key);
    fillKeyFromFile(l.anthropic_api_key, l.anthropic_api_key_file);
    fillKeyFromFile(l.openai_api_key, l.openai_api_key_file);
    fillKeyFromFile(l.gemini_api_key, l.gemini_api_key_file);
    setStringFromEnv("MOVREL_OLLAMA_URL", l.ollama_url);
    setStringFromEnv("MOVREL_ANTHROPIC_BASE_URL", l.anthropic_base_url);
    setStringFromEnv("MOVREL_OPENAI_BASE_URL", l.openai_base_url);
    setStringFromEnv("MOVREL_GEMINI_BASE_URL", l.gemini_base_url);
    setIntFromEnv("MOVREL_LLM_MAX_TOKENS", l.max_tokens);
    setIntFromEnv("MOVREL_LLM_PER_ATTEMPT_TIMEOUT", l.per_attempt_timeout);

    auto& k = cfg.knowledgebase;
    setBoolFromEnv("MOVREL_KB_ENABLED", k.enabled);
    setStringFromEnv("MOVREL_KB_DATABASE_PATH", k.database_path);
    setStringFromEnv("MOVREL_KB_EMBEDDING_PROVIDER", k.embedding_provider);
    setStringFromEnv("MOVREL_KB_EMBEDDING_MODEL", k.embedding_model);
    // The knowledge base looks for its own prefixed key first and then falls back to the
    // provider's common name. It does not read MOVREL_VOYAGE_API_KEY and its siblings, so a key
    // set only there does not reach this section.
    setKeyFromEnv("MOVREL_KB_VOYAGE_API_KEY", "VOYAGE_API_KEY", k.embedding_voyage_api_key);
    setKeyFromEnv("MOVREL_KB_OPENAI_API_KEY", "OPENAI_API_KEY", k.embedding_openai_api_key);
    setKeyFromEnv("MOVREL_KB_GEMINI_API_KEY", "GEMINI_API_KEY", k.embedding_gemini_api_key);
    fillKeyFromFile(k.embedding_voyage_api_key, k.embedding_voyage_api_key_file);
    fillKeyFromFile(k.embedding_openai_api_key, k.embedding_openai_api_key_file);
    fillKeyFromFile(k.embedding_gemini_api_key, k.embedding_gemini_api_key_file);
    setStringFromEnv("MOVREL_KB_OLLAMA_URL", k.embedding_ollama_url);
    setStringFromEnv("MOVREL_KB_VOYAGE_BASE_URL", k.embedding_voyage_base_url);
    setStringFromEnv("MOVREL_KB_OPENAI_BASE_URL", k.embedding_openai_base_url);
    setStringFromEnv("MOVREL_KB_GEMINI_BASE_URL", k.embedding_gemini_base_url);
    setIntFromEnv("MOVREL_KB_EMBEDDING_PER_ATTEMPT_TIMEOUT", k.embedding_per_attempt_timeout);

    setStringFromEnv("MOVREL_CUSTOM_DEFINITIONS_PATH", cfg.custom_definitions_path);
    setStringFromEnv("MOVREL_DATA_DIR", cfg.data_dir);
    setStringFromEnv("MOVREL_TRACE_FILE", cfg.trace_file);
    setBoolPtrFromEnv("MOVREL_TRACE_METADATA_ONLY", cfg.trace_metadata_only);

    auto& t = cfg.builtins.tools;
    setBoolPtrFromEnv("MOVREL_BUILTIN_TOOL_QUERY_DATABASE", t.query_database);
    setBoolPtrFromEnv("MOVREL_BUILTIN_TOOL_GET_SCHEMA_INFO", t.get_schema_info);
    setBoolPtrFromEnv("MOVREL_BUILTIN_TOOL_SIMILARITY_SEARCH", t.similarity_search);
    setBoolPtrFromEnv("MOVREL_BUILTIN_TOOL_EXECUTE_EXPLAIN", t.execute_explain);
    setBoolPtrFromEnv("MOVREL_BUILTIN_TOOL_GENERATE_EMBEDDING", t.generate_embedding);
    setBoolPtrFromEnv("MOVREL_BUILTIN_TOOL_SEARCH_KNOWLEDGEBASE", t.search_knowledgebase);
    setBoolPtrFromEnv("MOVREL_BUILTIN_TOOL_COUNT_ROWS", t.count_rows);
    setBoolPtrFromEnv("MOVREL_BUILTIN_TOOL_LLM_CONNECTION_SELECTION", t.llm_connection_selection);
    setBoolPtrFromEnv("MOVREL_BUILTIN_RESOURCE_SYSTEM_INFO", cfg.builtins.resources.system_info);
    auto& p = cfg.builtins.prompts;
    setBoolPtrFromEnv("MOVREL_BUILTIN_PROMPT_EXPLORE_DATABASE", p.explore_database);
    setBoolPtrFromEnv("MOVREL_BUILTIN_PROMPT_SETUP_SEMANTIC_SEARCH", p.setup_semantic_search);
    setBoolPtrFromEnv("MOVREL_BUILTIN_PROMPT_DIAGNOSE_QUERY_ISSUE", p.diagnose_query_issue);
    setBoolPtrFromEnv("MOVREL_BUILTIN_PROMPT_DESIGN_SCHEMA", p.design_schema);
}

// Applies the flags the user actually wrote, as told by the Set members and not by the values. A
// written false or empty string therefore overrides earlier stages, which the file and the
// environment cannot do for strings. On failure cfg may already be partly changed; LoadConfig
// discards it in that case.
tellan::Result<void> applyCLIFlags(Config& cfg, const CLIFlags& f) {
    if (f.HTTPEnabledSet) cfg.http.enabled = f.HTTPEnabled;
    if (f.HTTPAddrSet) cfg.http.address = f.HTTPAddr;
    if (f.TLSEnabledSet) cfg.http.tls.enabled = f.TLSEnabled;
    if (f.TLSCertSet) cfg.http.tls.cert_file = f.TLSCertFile;
    if (f.TLSKeySet) cfg.http.tls.key_file = f.TLSKeyFile;
    if (f.TLSChainSet) cfg.http.tls.chain_file = f.TLSChainFile;
    if (f.AuthEnabledSet) cfg.http.auth.enabled = f.AuthEnabled;
    if (f.AuthTokenSet) cfg.http.auth.token_file = f.AuthTokenFile;
    if (f.AuthUserSet) cfg.http.auth.user_file = f.AuthUserFile;
    bool any_db = f.DBHostSet || f.DBPortSet || f.DBNameSet || f.DBUserSet || f.DBPassSet || f.DBSSLSet ||
                  f.DBSSLCertSet || f.DBSSLKeySet || f.DBSSLRootCertSet || f.DBHostsSet || f.DBTargetSessionAttrsSet;
    // Any of these database flags creates the default entry when there is none, whereas the
    // environment needs a user variable for that. A lone host flag thus leads to an entry without
    // a user, which validateConfig then reports by name.
    if (cfg.databases.empty() && any_db) cfg.databases.push_back(defaultDatabaseEntry());
    if (!cfg.databases.empty()) {
        auto& db = cfg.databases.front();
        if (f.DBHostSet) db.host = f.DBHost;
        if (f.DBPortSet) db.port = f.DBPort;
        if (f.DBNameSet) db.database = f.DBName;
        if (f.DBUserSet) db.user = f.DBUser;
        if (f.DBPassSet) db.password = f.DBPassword;
        if (f.DBSSLSet) db.sslmode = f.DBSSLMode;
        if (f.DBSSLCertSet) db.sslcert = f.DBSSLCert;
        if (f.DBSSLKeySet) db.sslkey = f.DBSSLKey;
        if (f.DBSSLRootCertSet) db.sslrootcert = f.DBSSLRootCert;
        // Handled after the single host flag, so if both are written the list wins and the host is
        // cleared. The list is parsed before anything is stored, which leaves db.hosts intact when
        // parsing fails.
        if (f.DBHostsSet) {
            auto parsed = ParseHostEntries(f.DBHosts);
            if (!parsed) return fail_config("invalid --db-hosts value: " + parsed.error().message);
            db.hosts = std::move(*parsed);
            db.host.clear();
        }
        if (f.DBTargetSessionAttrsSet) db.target_session_attrs = f.DBTargetSessionAttrs;
    }
    if (f.TraceFileSet) cfg.trace_file = f.TraceFile;
    if (f.TraceMetadataOnlySet) cfg.trace_metadata_only = f.TraceMetadataOnly;
    return {};
}

// Checks the finished configuration and stops at the first problem, so the user sees one message
// at a time. It must run last, because a missing user or certificate path may still come from a
// variable or a flag. An empty list of databases is accepted.
tellan::Result<void> validateConfig(const Config& cfg) {
    if (cfg.http.max_unauthenticated < 1) return fail_config("http.max_unauthenticated must be at least 1");
    // Only checks that the paths are given; the certificate and key files are not opened here.
    if (cfg.http.tls.enabled) {
        if (!cfg.http.enabled) return fail_config("TLS requires HTTP mode to be enabled");
        if (cfg.http.tls.cert_file.empty()) return fail_config("TLS certificate file is required when HTTPS is enabled");
        if (cfg.http.tls.key_file.empty()) return fail_config("TLS key file is required when HTTPS is enabled");
    }
    for (std::size_t i = 0; i < cfg.databases.size(); ++i) {
        const auto& db = cfg.databases[i];
        if (db.name.empty()) return fail_config(fmt::format("database at index {}: name is required", i));
        // Compares each name with the ones before it. With "a", "b", "a" the clash is found at
        // index 2 against index 0. The comparison is exact, so "A" and "a" are different names.
        for (std::size_t j = 0; j < i; ++j) {
            if (cfg.databases[j].name == db.name) return fail_config("duplicate database name: " + db.name);
        }
        if (db.user.empty()) {
            return fail_config(fmt::format(
                "database '{}': user is required (set via -db-user, MOVREL_DB_USER, PGUSER env var, or config file)",
                db.name));
        }
        // The entry's own checks come after name and user, so those two are reported first. The
        // error is passed on unchanged and LoadConfig puts its prefix in front.
        if (auto r = db.Validate(); !r) return r;
    }
    return {};
}

// Returns the trimmed contents of a key file. An empty path or a file that cannot be found gives
// an empty string, not an error, so callers have to test for emptiness as well as for failure, as
// fillKeyFromFile does.
tellan::Result<std::string> readAPIKeyFromFile(const std::string& path) {
    if (path.empty()) return std::string();
    std::string full = path;
    if (!path.empty() && path[0] == '~') {
        const char* home = std::getenv("HOME");
        if (home == nullptr || *home == '\0') return fail_config("failed to get home directory: $HOME is not defined");
        // The part after "~" starts with a slash, and joining an absolute path would discard the
        // home directory. relative_path removes that slash: with HOME=/home/app, "~/keys/k"
        // becomes "/home/app/keys/k".
        full = (std::filesystem::path(home) / std::filesystem::path(path.substr(1)).relative_path()).string();
    }
    struct stat st{};
    // A failed stat means "no key here" and is not reported. A file that exists but cannot be
    // opened does become an error just below.
    if (::stat(full.c_str(), &st) != 0) return std::string();
    std::ifstream in(full, std::ios::binary);
    if (!in) return fail_config(fmt::format("failed to read API key file {}: {}", full, std::strerror(errno)));
    std::stringstream buf;
    buf << in.rdbuf();
    // Trimming removes the newline that editors usually leave at the end, which would otherwise
    // become part of the key.
    return std::string(textfmt::TrimSpace(buf.str()));
}

// Runs the stages from weakest to strongest: defaults, file, environment, flags, then the checks.
// Each stage overwrites the one before, so their order is the precedence rule. For example, a port
// of 5433 in the file gives way to MOVREL_DB_PORT=5434, and a port flag beats both. An empty path
// skips the file stage.
tellan::Result<Config> LoadConfig(const std::string& path, CLIFlags flags) {
    Config cfg = defaultConfig();
    if (!path.empty()) {
        auto parsed = loadConfigFile(path);
        if (parsed) mergeConfig(cfg, *parsed);
        else if (flags.ConfigFileSet) {
            return fail_config(fmt::format("failed to load config file {}: {}", path, parsed.error().message));
        }
    }
    applyEnvironmentVariables(cfg);
    if (auto r = applyCLIFlags(cfg, flags); !r) return fail_config("applying CLI flags: " + r.error().message);
    if (auto r = validateConfig(cfg); !r) return fail_config("invalid configuration: " + r.error().message);
    return cfg;
}

// The system-wide file wins if it exists. Otherwise the result is a file next to the executable,
// and that one is returned without checking that it exists: "/opt/app/server" gives
// "/opt/app/postgres-mcp.yaml". A bare program name has no parent directory and gives a relative
// path.
std::string GetDefaultConfigPath(const std::string& executable_path) {
    if (ConfigFileExists("/etc/movrel/postgres-mcp.yaml")) return "/etc/movrel/postgres-mcp.yaml";
    return (std::filesystem::path(executable_path).parent_path() / "postgres-mcp.yaml").string();
}

bool ConfigFileExists(const std::string& path) {
    struct stat st{};
    // True for whatever stat can reach, directories included. It does not show that the file can
    // be read, so loading may still fail afterwards.
    return ::stat(path.c_str(), &st) == 0;
}

// Looks up a tool by name and treats an unset switch as on. Names not listed here also count as
// enabled, so a new tool cannot be turned off until it gets a line of its own.
bool ToolsConfig::IsToolEnabled(std::string_view name) const {
    auto on = [](const std::optional<bool>& v) { return v.value_or(true); };
    if (name == "query_database") return on(query_database);
    if (name == "get_schema_info") return on(get_schema_info);
    if (name == "similarity_search") return on(similarity_search);
    if (name == "execute_explain") return on(execute_explain);
    if (name == "generate_embedding") return on(generate_embedding);
    if (name == "search_knowledgebase") return on(search_knowledgebase);
    if (name == "count_rows") return on(count_rows);
    // Both connection tools share one switch, and this is the one that defaults to off: they
    // appear only after llm_connection_selection is explicitly set to true.
    if (name == "list_database_connections" || name == "select_database_connection") {
        return llm_connection_selection.value_or(false);
    }
    return true;
}

bool ResourcesConfig::IsResourceEnabled(std::string_view name) const {
    // Accepts the plain name as well as the resource URI, so callers can pass either. Other
    // resources are reported as enabled.
    if (name == "system_info" || name == "pg://system_info") return system_info.value_or(true);
    return true;
}

// Each prompt is known under an underscore spelling, as in the configuration keys, and a
// hyphenated one; both lead to the same switch. Unset switches and unknown names count as enabled.
bool PromptsConfig::IsPromptEnabled(std::string_view name) const {
    if (name == "explore_database" || name == "explore-database") return explore_database.value_or(true);
    if (name == "setup_semantic_search" || name == "setup-semantic-search") return setup_semantic_search.value_or(true);
    if (name == "diagnose_query_issue" || name == "diagnose-query-issue") return diagnose_query_issue.value_or(true);
    if (name == "design_schema" || name == "design-schema") return design_schema.value_or(true);
    return true;
}

}  // namespace movrel::config
