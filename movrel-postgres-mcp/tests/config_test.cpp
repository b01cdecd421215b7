// Configuration sources, database entries and the command-line flag parser.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "config/config.hpp"
#include "flags/flag_set.hpp"

namespace movrel::config {
namespace {

// Clears every variable the loader reads for the duration of a test.
class EnvGuard {
public:
    EnvGuard() {
        for (const char* v : kVars) ::unsetenv(v);
    }
    ~EnvGuard() {
        for (const char* v : kVars) ::unsetenv(v);
    }
    void Set(const char* k, const char* v) { ::setenv(k, v, 1); }

private:
    static constexpr const char* kVars[] = {
        "MOVREL_HTTP_ENABLED", "MOVREL_DB_HOST", "MOVREL_DB_PORT", "MOVREL_DB_NAME", "MOVREL_DB_USER",
        "MOVREL_DB_PASSWORD", "MOVREL_DB_SSLMODE", "MOVREL_DB_HOSTS", "MOVREL_DB_ALLOW_WRITES", "PGHOST", "PGPORT",
        "PGDATABASE", "PGUSER", "PGPASSWORD", "PGSSLMODE", "MOVREL_BUILTIN_TOOL_COUNT_ROWS",
        "MOVREL_HTTP_ALLOWED_ORIGINS", "MOVREL_HTTP_CLIENT_IP_TRUSTED_PROXIES",
        "MOVREL_AUTH_MAX_FAILED_ATTEMPTS_BEFORE_LOCKOUT", "OPENAI_API_KEY", "MOVREL_OPENAI_API_KEY",
        "MOVREL_HTTP_MAX_UNAUTHENTICATED"};
};

std::string write_temp(const std::string& name, const std::string& text) {
    auto path = std::filesystem::temp_directory_path() / ("pgmcp-config-" + std::to_string(::getpid()) + "-" + name);
    std::ofstream(path) << text;
    return path.string();
}

TEST(ConfigSources, DefaultsWithNothingGiven) {
    EnvGuard env;
    auto cfg = LoadConfig("", {});
    ASSERT_TRUE(cfg) << cfg.error().message;
    EXPECT_TRUE(cfg->http.auth.enabled);
    EXPECT_EQ(cfg->http.address, ":8080");
    EXPECT_TRUE(cfg->databases.empty());
    EXPECT_FALSE(cfg->builtins.tools.IsToolEnabled("list_database_connections"));
    EXPECT_TRUE(cfg->builtins.tools.IsToolEnabled("my_custom_tool"));
}

TEST(ConfigSources, FileThenEnvironmentThenFlags) {
    EnvGuard env;
    auto path = write_temp("order.yaml", R"(
http:
  enabled: true
  auth:
    enabled: false
    rate_limit_window_minutes: 0
    max_failed_attempts_before_lockout: -1
databases:
  - name: default
builtins:
  tools:
    count_rows: false
unknown_key: 1
)");
    env.Set("MOVREL_DB_USER", "envuser");
    env.Set("MOVREL_DB_HOST", "localhost");
    env.Set("PGHOST", "pghost");
    env.Set("MOVREL_DB_PORT", "5433abc");
    env.Set("MOVREL_DB_PASSWORD", "from-env");
    CLIFlags flags;
    flags.HTTPEnabledSet = true;  // written as false
    flags.DBPassSet = true;       // written empty
    auto cfg = LoadConfig(path, flags);
    ASSERT_TRUE(cfg) << cfg.error().message;
    EXPECT_FALSE(cfg->http.enabled);
    EXPECT_FALSE(cfg->http.auth.enabled);
    EXPECT_EQ(cfg->http.auth.rate_limit_window_minutes, 15);
    EXPECT_EQ(cfg->http.auth.max_failed_attempts_before_lockout, 0);
    ASSERT_EQ(cfg->databases.size(), 1u);
    const auto& db = cfg->databases[0];
    EXPECT_EQ(db.user, "envuser");
    EXPECT_EQ(db.host, "pghost");
    EXPECT_EQ(db.port, 5433);
    EXPECT_EQ(db.password, "");
    EXPECT_FALSE(cfg->builtins.tools.IsToolEnabled("count_rows"));
    std::filesystem::remove(path);
}

TEST(ConfigSources, UnauthenticatedCapFromFileAndEnvironment) {
    const struct {
        const char* name;
        const char* file;  // the value under http, or none
        const char* env;   // MOVREL_HTTP_MAX_UNAUTHENTICATED, or none
        std::int64_t want;  // 0: refused
    } cases[] = {
        {"default", nullptr, nullptr, 4096},
        {"file", "100", nullptr, 100},
        {"file zero keeps the default", "0", nullptr, 4096},
        {"environment over file", "100", "250", 250},
        {"environment without a number", "100", "many", 100},
        {"environment zero", nullptr, "0", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EnvGuard env;
        if (c.env) env.Set("MOVREL_HTTP_MAX_UNAUTHENTICATED", c.env);
        std::string path;
        if (c.file) path = write_temp("cap.yaml", std::string("http:\n  max_unauthenticated: ") + c.file + "\n");
        auto cfg = LoadConfig(path, {});
        if (c.want == 0) {
            ASSERT_FALSE(cfg);
            EXPECT_EQ(cfg.error().message, "invalid configuration: http.max_unauthenticated must be at least 1");
        } else {
            ASSERT_TRUE(cfg) << cfg.error().message;
            EXPECT_EQ(cfg->http.max_unauthenticated, c.want);
        }
        if (!path.empty()) std::filesystem::remove(path);
    }
}

TEST(ConfigSources, DefaultEntryOnlyWithAUser) {
    EnvGuard env;
    env.Set("MOVREL_DB_HOST", "h1");
    auto cfg = LoadConfig("", {});
    ASSERT_TRUE(cfg);
    EXPECT_TRUE(cfg->databases.empty());
    env.Set("MOVREL_DB_USER", "u");
    cfg = LoadConfig("", {});
    ASSERT_TRUE(cfg);
    ASSERT_EQ(cfg->databases.size(), 1u);
    EXPECT_EQ(cfg->databases[0].name, "default");
    EXPECT_EQ(cfg->databases[0].host, "h1");
    EXPECT_EQ(cfg->databases[0].database, "postgres");
    EXPECT_EQ(cfg->databases[0].sslmode, "prefer");
    EXPECT_EQ(cfg->databases[0].pool_max_conns, 4);
}

TEST(ConfigSources, ErrorsWrapTheirCause) {
    EnvGuard env;
    auto broken = write_temp("broken.yaml", "http: [unclosed\n");
    CLIFlags written;
    written.ConfigFileSet = true;
    auto r = LoadConfig(broken, written);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("failed to load config file " + broken + ": failed to parse YAML: "));
    EXPECT_TRUE(LoadConfig(broken, {}));  // not written: passed over

    auto dup = write_temp("dup.yaml", "databases:\n  - {name: a, user: u}\n  - {name: a, user: u}\n");
    r = LoadConfig(dup, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "invalid configuration: duplicate database name: a");

    auto nouser = write_temp("nouser.yaml", "databases:\n  - name: default\n");
    r = LoadConfig(nouser, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "invalid configuration: database 'default': user is required (set via -db-user, MOVREL_DB_USER, "
              "PGUSER env var, or config file)");

    CLIFlags hosts;
    hosts.DBHostsSet = true;
    hosts.DBHosts = "db1:x";
    r = LoadConfig("", hosts);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with(
        "applying CLI flags: invalid --db-hosts value: invalid port in host entry \"db1:x\": "));
    for (auto* p : {&broken, &dup, &nouser}) std::filesystem::remove(*p);
}

TEST(ConfigSources, EnvironmentListsAndSwitches) {
    EnvGuard env;
    env.Set("MOVREL_HTTP_ALLOWED_ORIGINS", "http://a, ");
    env.Set("MOVREL_HTTP_CLIENT_IP_TRUSTED_PROXIES", "10.0.0.1, ,");
    env.Set("MOVREL_HTTP_ENABLED", "Yes");
    env.Set("MOVREL_BUILTIN_TOOL_COUNT_ROWS", "false");
    env.Set("MOVREL_AUTH_MAX_FAILED_ATTEMPTS_BEFORE_LOCKOUT", "-1");
    auto cfg = LoadConfig("", {});
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->http.allowed_origins, (std::vector<std::string>{"http://a", ""}));
    EXPECT_EQ(cfg->http.client_ip.trusted_proxies, std::vector<std::string>{"10.0.0.1"});
    EXPECT_TRUE(cfg->http.enabled);
    EXPECT_FALSE(cfg->builtins.tools.IsToolEnabled("count_rows"));
    EXPECT_EQ(cfg->http.auth.max_failed_attempts_before_lockout, -1);
    EXPECT_FALSE(parseBoolEnv("X", " true"));
    EXPECT_FALSE(parseBoolEnv("X", "on"));
}

TEST(ConfigSources, KeyFileOnlyWhenNoVariable) {
    EnvGuard env;
    auto key = write_temp("key.txt", "sk-from-file\n");
    auto file = write_temp("keys.yaml", "embedding:\n  openai_api_key_file: " + key + "\n");
    auto cfg = LoadConfig(file, {});
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->embedding.openai_api_key, "sk-from-file");
    env.Set("OPENAI_API_KEY", "sk-from-env");
    cfg = LoadConfig(file, {});
    EXPECT_EQ(cfg->embedding.openai_api_key, "sk-from-env");
    EXPECT_EQ(*readAPIKeyFromFile("/nonexistent/key"), "");
    std::filesystem::remove(key);
    std::filesystem::remove(file);
}

TEST(DatabaseEntries, HostLists) {
    auto r = ParseHostEntries(" db1 , ,db2:5433,[::1]:6000,::1:7,[fe80::1],h:5433x");
    ASSERT_FALSE(r);  // the last item has a bad port
    r = ParseHostEntries(" db1 , ,db2:+5433,[::1]:6000,::1:7,[fe80::1]");
    ASSERT_TRUE(r) << r.error().message;
    std::vector<HostEntry> want = {{"db1", 5432}, {"db2", 5433}, {"::1", 6000}, {"::1:7", 5432}, {"fe80::1", 5432}};
    EXPECT_EQ(*r, want);
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {"[::1]:", "invalid port in host entry \"[::1]:\": parsing \"\": invalid syntax"},
        {"[::1]x", "unexpected characters after bracket in host entry \"[::1]x\""},
        {"[::1", "missing closing bracket in host entry \"[::1\""},
        {"h:0", "port 0 out of range (1-65535) in host entry \"h:0\""},
        {"h:65536", "port 65536 out of range (1-65535) in host entry \"h:65536\""},
    };
    for (const auto& c : cases) {
        auto e = ParseHostEntries(c.text);
        ASSERT_FALSE(e) << c.text;
        EXPECT_EQ(e.error().message, c.message);
    }
    EXPECT_TRUE(ParseHostEntries(" , ,")->empty());
}

TEST(DatabaseEntries, ValidationOrder) {
    NamedDatabaseConfig db;
    db.name = "x";
    db.host = "a b";
    db.hosts = {{"h", 1}};
    EXPECT_EQ(db.Validate().error().message,
              "database \"x\": cannot set both 'host' and 'hosts'; use 'hosts' for multi-host or 'host' for "
              "single-host");
    db.hosts.clear();
    EXPECT_EQ(db.Validate().error().message,
              "database \"x\": invalid hostname \"a b\": must not contain commas, whitespace, or URI-special "
              "characters");
    db.host = "db1";
    db.target_session_attrs = "primary";
    EXPECT_EQ(db.Validate().error().message,
              "database \"x\": target_session_attrs requires 'hosts' to be set for multi-host connections");
    db.host.clear();
    db.hosts = {{"h", 0}};
    db.target_session_attrs = "Primary";
    EXPECT_TRUE(db.Validate().error().message.starts_with("database \"x\": invalid target_session_attrs \"Primary\""));
    db.target_session_attrs = "primary";
    db.sslkey = "k";
    EXPECT_EQ(db.Validate().error().message, "database \"x\": 'sslcert' and 'sslkey' must be set together");
    db.sslcert = "c";
    EXPECT_TRUE(db.Validate());
}

TEST(DatabaseEntries, ConnectionStrings) {
    NamedDatabaseConfig db;
    db.user = "u";
    db.host = "db1";
    db.database = "sales";
    db.sslmode = "require";
    EXPECT_EQ(db.BuildConnectionString(), "postgres://u@db1:5432/sales?sslmode=require");
    db.password = "p@ss:w/rd";
    db.database = "my db";
    db.sslmode.clear();
    db.connect_timeout = "500ms";
    EXPECT_EQ(db.BuildConnectionString(), "postgres://u:p%40ss%3Aw%2Frd@db1:5432/my%20db?connect_timeout=0");
    NamedDatabaseConfig multi;
    multi.user = "u";
    multi.hosts = {{"db1", 5432}, {"::1", 6000}};
    multi.database = "sales";
    multi.target_session_attrs = "read-write";
    multi.connect_timeout = "10s";
    EXPECT_EQ(multi.BuildConnectionString(),
              "postgres://u@db1:5432,[::1]:6000/sales?connect_timeout=10&target_session_attrs=read-write");
    multi.connect_timeout = "10";
    multi.database.clear();
    multi.pool_max_conns = 9;
    EXPECT_EQ(multi.BuildConnectionString(), "postgres://u@db1:5432,[::1]:6000?target_session_attrs=read-write");
    EXPECT_TRUE(multi.IsAllowedForLLMSwitching());
    multi.allow_llm_switching = false;
    EXPECT_FALSE(multi.IsAllowedForLLMSwitching());
}

}  // namespace
}  // namespace movrel::config

namespace movrel::flags {
namespace {

FlagSet make() {
    FlagSet fs("prog");
    fs.Text("config", "/x/postgres-mcp.yaml", "Path to configuration file");
    fs.Bool("http", "Enable HTTP transport mode (default: stdio)");
    fs.Int("db-port", "Database port");
    fs.Text("cert", "", "Path to TLS certificate file");
    return fs;
}

TEST(FlagParser, SyntaxAndErrors) {
    struct Case {
        std::vector<std::string> args;
        ParseOutcome outcome;
        std::string error;
    } cases[] = {
        {{"--config=/a", "-http", "-db-port", "0x10"}, ParseOutcome::ok, ""},
        {{"-nope"}, ParseOutcome::error, "flag provided but not defined: -nope"},
        {{"-cert"}, ParseOutcome::error, "flag needs an argument: -cert"},
        {{"-db-port", "x"}, ParseOutcome::error, "invalid value \"x\" for flag -db-port: parse error"},
        {{"-db-port", "99999999999999999999"}, ParseOutcome::error,
         "invalid value \"99999999999999999999\" for flag -db-port: value out of range"},
        {{"-http=maybe"}, ParseOutcome::error, "invalid boolean value \"maybe\" for -http: parse error"},
        {{"---x"}, ParseOutcome::error, "bad flag syntax: ---x"},
        {{"-=x"}, ParseOutcome::error, "bad flag syntax: -=x"},
        {{"-help"}, ParseOutcome::help, ""},
        {{"-h"}, ParseOutcome::help, ""},
    };
    for (const auto& c : cases) {
        auto fs = make();
        auto r = fs.Parse(c.args);
        EXPECT_EQ(r.outcome, c.outcome) << c.args[0];
        EXPECT_EQ(r.error, c.error) << c.args[0];
    }
    auto fs = make();
    ASSERT_EQ(fs.Parse({"--config=/a", "-http=false", "-db-port", "0x10", "serve", "-http"}).outcome, ParseOutcome::ok);
    EXPECT_EQ(fs.GetText("config"), "/a");
    EXPECT_FALSE(fs.GetBool("http"));
    EXPECT_TRUE(fs.WasSet("http"));
    EXPECT_FALSE(fs.WasSet("cert"));
    EXPECT_EQ(fs.GetInt("db-port"), 16);
    EXPECT_EQ(fs.Args(), (std::vector<std::string>{"serve", "-http"}));
    auto ended = make();
    ended.Parse({"--", "-http"});
    EXPECT_EQ(ended.Args(), std::vector<std::string>{"-http"});
}

TEST(FlagParser, UsageText) {
    auto fs = make();
    EXPECT_EQ(fs.Usage(),
              "Usage of prog:\n"
              "  -cert string\n    \tPath to TLS certificate file\n"
              "  -config string\n    \tPath to configuration file (default \"/x/postgres-mcp.yaml\")\n"
              "  -db-port int\n    \tDatabase port\n"
              "  -http\n    \tEnable HTTP transport mode (default: stdio)\n");
}

}  // namespace
}  // namespace movrel::flags
