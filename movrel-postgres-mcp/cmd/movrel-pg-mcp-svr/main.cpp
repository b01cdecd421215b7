// Entry of the database server: command line, configuration, then the token
// and user commands or server start-up.
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "flags/flag_set.hpp"
#include "jsontext/jsontext.hpp"
#include "openapi/openapi.hpp"
#include "serve.hpp"
#include "tellan/base/process/open_files.hpp"
#include "textfmt/textfmt.hpp"

namespace {

using movrel::textfmt::WriteStderr;
namespace config = movrel::config;

// The names are looked up again as plain strings in visit_flags, main and the token and user
// commands, so a rename has to be made in all of them. Apart from "config", text flags default to
// empty, which several checks read as not given.
void define_flags(movrel::flags::FlagSet& fs, const std::string& default_config) {
    fs.Text("config", default_config, "Path to configuration file");
    fs.Bool("http", "Enable HTTP transport mode (default: stdio)");
    fs.Text("addr", "", "HTTP server address");
    fs.Bool("tls", "Enable TLS/HTTPS (requires -http)");
    fs.Text("cert", "", "Path to TLS certificate file");
    fs.Text("key", "", "Path to TLS key file");
    fs.Text("chain", "", "Path to TLS certificate chain file (optional)");
    fs.Bool("no-auth", "Disable API token authentication in HTTP mode");
    fs.Bool("debug", "Enable debug logging (logs HTTP requests/responses)");
    fs.Text("trace-file", "", "Path to trace output file (JSONL format)");
    fs.Bool("trace-metadata-only", "Omit parameters/results from trace entries, keeping only call metadata");
    fs.Text("token-file", "", "Path to API token file");
    fs.Bool("openapi", "Output OpenAPI specification as JSON and exit");
    fs.Text("db-host", "", "Database host");
    fs.Int("db-port", "Database port");
    fs.Text("db-name", "", "Database name");
    fs.Text("db-user", "", "Database user");
    fs.Text("db-password", "", "Database password");
    fs.Text("db-sslmode", "", "Database SSL mode (disable, require, verify-ca, verify-full)");
    fs.Text("db-sslcert", "", "Path to the client certificate file, for client certificate authentication");
    fs.Text("db-sslkey", "", "Path to the client private key file, for client certificate authentication");
    fs.Text("db-sslrootcert", "",
            "Path to the CA certificate file used to verify the server; only used when -db-sslmode is require, "
            "verify-ca, or verify-full");
    fs.Text("db-hosts", "",
            "Comma-separated host:port pairs for multi-host connections (e.g., \"host1:5432,host2:5433\")");
    fs.Text("db-target-session-attrs", "",
            "Target session attributes for multi-host (e.g., \"read-write\", \"any\", \"primary\", \"standby\")");
    fs.Bool("add-token", "Add a new API token");
    fs.Text("remove-token", "", "Remove an API token by ID or hash prefix");
    fs.Bool("list-tokens", "List all API tokens");
    fs.Text("token-note", "", "Annotation for the new token (used with -add-token)");
    fs.Text("token-expiry", "", "Token expiry duration: '30d', '1y', '2w', '12h', 'never' (used with -add-token)");
    fs.Text("token-database", "",
            "Bind token to specific database name (used with -add-token, empty = first configured database)");
    fs.Text("user-file", "", "Path to user file");
    fs.Bool("add-user", "Add a new user");
    fs.Bool("update-user", "Update an existing user");
    fs.Bool("delete-user", "Delete a user");
    fs.Bool("list-users", "List all users");
    fs.Bool("enable-user", "Enable a user account");
    fs.Bool("disable-user", "Disable a user account");
    fs.Text("username", "", "Username for user management commands");
    fs.Text("password", "", "Password for user management commands (prompted if not provided)");
    fs.Text("user-note", "", "Annotation for the new user (used with -add-user)");
}

// Writes the whole text or reports why not. A write may take only part of it, for example into a
// pipe, so the loop drops what was taken and goes on.
tellan::Result<void> write_stdout(std::string_view text) {
    while (!text.empty()) {
        auto n = ::write(1, text.data(), text.size());
        // A signal that interrupts the call before any byte was taken is no failure; the same
        // bytes are tried again.
        if (n < 0 && errno == EINTR) continue;
        // A write of zero bytes sets no errno, so it is reported as EIO; looping on it might never
        // end. As main ignores SIGPIPE, a closed pipe arrives here as an error instead of ending
        // the process.
        if (n <= 0) return std::unexpected(tellan::CommandError{"io", std::strerror(n < 0 ? errno : EIO)});
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Copies only the flags that were really given, each with a marker. The marker separates a flag
// set to empty or false from one left out, which would not be visible in the value alone.
config::CLIFlags visit_flags(const movrel::flags::FlagSet& fs) {
    config::CLIFlags f;
    auto text = [&](const char* name, std::string& value, bool& marker) {
        if (fs.WasSet(name)) {
            value = fs.GetText(name);
            marker = true;
        }
    };
    auto flag = [&](const char* name, bool& value, bool& marker) {
        if (fs.WasSet(name)) {
            value = fs.GetBool(name);
            marker = true;
        }
    };
    text("config", f.ConfigFile, f.ConfigFileSet);
    flag("http", f.HTTPEnabled, f.HTTPEnabledSet);
    text("addr", f.HTTPAddr, f.HTTPAddrSet);
    flag("tls", f.TLSEnabled, f.TLSEnabledSet);
    text("cert", f.TLSCertFile, f.TLSCertSet);
    text("key", f.TLSKeyFile, f.TLSKeySet);
    text("chain", f.TLSChainFile, f.TLSChainSet);
    // The flag is phrased the other way round from the setting: -no-auth stores AuthEnabled as
    // false and marks it as set.
    if (fs.WasSet("no-auth")) {
        f.AuthEnabled = !fs.GetBool("no-auth");
        f.AuthEnabledSet = true;
    }
    text("token-file", f.AuthTokenFile, f.AuthTokenSet);
    text("user-file", f.AuthUserFile, f.AuthUserSet);
    text("db-host", f.DBHost, f.DBHostSet);
    if (fs.WasSet("db-port")) {
        f.DBPort = fs.GetInt("db-port");
        f.DBPortSet = true;
    }
    text("db-name", f.DBName, f.DBNameSet);
    text("db-user", f.DBUser, f.DBUserSet);
    text("db-password", f.DBPassword, f.DBPassSet);
    text("db-sslmode", f.DBSSLMode, f.DBSSLSet);
    text("db-sslcert", f.DBSSLCert, f.DBSSLCertSet);
    text("db-sslkey", f.DBSSLKey, f.DBSSLKeySet);
    text("db-sslrootcert", f.DBSSLRootCert, f.DBSSLRootCertSet);
    text("db-hosts", f.DBHosts, f.DBHostsSet);
    text("db-target-session-attrs", f.DBTargetSessionAttrs, f.DBTargetSessionAttrsSet);
    text("trace-file", f.TraceFile, f.TraceFileSet);
    flag("trace-metadata-only", f.TraceMetadataOnly, f.TraceMetadataOnlySet);
    return f;
}

}  // namespace

// The checks run in a fixed order: help and flag errors, stray arguments, the OpenAPI output, the
// token and user commands, and then the server. The earlier ones return before the server
// configuration is loaded, so a broken file can't block them here. A flag error exits with 2,
// other failures in this function with 1.
int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    // Every connection, a slow one too, holds a descriptor.
    tellan::process::raise_open_file_limit();
    std::error_code ec;
    // The link gives the real path of the running program, whatever the working directory or
    // argv[0] say. The default configuration path is derived from it, and it is handed on for the
    // default token, user and data paths.
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        WriteStderr(fmt::format("ERROR: Failed to get executable path: {}\n", ec.message()));
        return 1;
    }
    auto default_config = config::GetDefaultConfigPath(exe.string());
    movrel::flags::FlagSet fs(argc > 0 ? argv[0] : "movrel-pg-mcp-svr");
    define_flags(fs, default_config);
    // Skips the program name. With argc 0 both ends are argv itself and the list is empty.
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    auto parsed = fs.Parse(args);
    if (parsed.outcome == movrel::flags::ParseOutcome::help) {
        WriteStderr(fs.Usage());
        return 0;
    }
    if (parsed.outcome == movrel::flags::ParseOutcome::error) {
        WriteStderr(parsed.error + "\n" + fs.Usage());
        return 2;
    }
    // Words left over after the flags stop the program rather than being ignored, since a mistyped
    // flag value would otherwise start the server with settings nobody asked for.
    if (!fs.Args().empty()) {
        std::string rest;
        for (const auto& a : fs.Args()) rest += (rest.empty() ? "" : " ") + a;
        WriteStderr(fmt::format("Error: unexpected arguments: {}\nRun with -help for usage information.\n", rest));
        return 1;
    }
    if (fs.GetBool("openapi")) {
        if (auto written = write_stdout(movrel::jsontext::EncodeIndent(movrel::openapi::BuildSpec()) + "\n"); !written) {
            WriteStderr(fmt::format("ERROR: Failed to encode OpenAPI spec: {}\n", written.error().message));
            return 1;
        }
        return 0;
    }
    // -remove-token counts by its text, so an empty value doesn't select a command. The list must
    // cover each command RunTokenOrUserCommand handles: there -disable-user is simply what remains
    // when no other flag matched.
    if (fs.GetBool("add-token") || !fs.GetText("remove-token").empty() || fs.GetBool("list-tokens") ||
        fs.GetBool("add-user") || fs.GetBool("update-user") || fs.GetBool("delete-user") || fs.GetBool("list-users") ||
        fs.GetBool("enable-user") || fs.GetBool("disable-user")) {
        return movrel::cmd::RunTokenOrUserCommand(fs, argc > 0 ? argv[0] : "movrel-pg-mcp-svr", exe.string());
    }
    auto flags = visit_flags(fs);
    // Looks at the command line alone: TLS flags need -http next to them even when the
    // configuration file turns HTTP on.
    if (!fs.GetBool("http") && (fs.GetBool("tls") || !fs.GetText("cert").empty() || !fs.GetText("key").empty() ||
                                !fs.GetText("chain").empty())) {
        WriteStderr("ERROR: TLS options (-tls, -cert, -key, -chain) require -http flag\n" + fs.Usage());
        return 1;
    }
    // The markers are compared, not the values, so only two flags given together clash. A host
    // from the configuration file doesn't count in this check.
    if (flags.DBHostSet && flags.DBHostsSet) {
        WriteStderr("ERROR: -db-host and -db-hosts are mutually exclusive\n" + fs.Usage());
        return 1;
    }
    std::string path = flags.ConfigFileSet ? flags.ConfigFile : default_config;
    // A missing file is no error here, unlike in the token commands: LoadConfig gets an empty path
    // and has the flags to work with.
    auto cfg = config::LoadConfig(config::ConfigFileExists(path) ? path : std::string(), flags);
    if (!cfg) {
        WriteStderr(fmt::format("ERROR: {}\n", cfg.error().message));
        return 1;
    }
    // The path goes along even if no file was there at start, because the reload reads from it
    // later.
    return movrel::cmd::RunServer({std::move(*cfg), flags, fs.GetBool("debug"), path, exe.string()});
}
