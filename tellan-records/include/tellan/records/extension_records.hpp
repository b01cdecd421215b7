// The extension store file agent-extensions.json and what it holds: imported skills with
// their files, MCP connectors with their non-secret settings, MCP tool call records, skill
// owners, and the installed plug-ins and marketplaces; the MCP runtime settings of a server,
// a connector's secret part and the target of a plug-in hook's MCP handler.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tellan/base/command_error.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/records/plugin_records.hpp"

namespace tellan::records {

// The runtime settings of one MCP server.
struct McpServerSettings {
    std::optional<std::string> cwd;
    std::vector<std::string> envVars;
    std::map<std::string, std::string> envHttpHeaders;
    std::optional<std::string> bearerTokenEnvVar;
    std::optional<double> startupTimeoutSec;
    std::optional<double> toolTimeoutSec;
    std::optional<std::vector<std::string>> enabledTools;
    std::vector<std::string> disabledTools;
    friend bool operator==(const McpServerSettings&, const McpServerSettings&) = default;
};
constexpr auto json_record(json::tag<McpServerSettings>) {
    using namespace json::decl;
    using S = McpServerSettings;
    // Every member may be absent, also from the end of the array form.
    return record<S>("Settings", skipping, field("cwd", &S::cwd).defaulted(), field("envVars", &S::envVars).defaulted(),
                     field("envHttpHeaders", &S::envHttpHeaders).defaulted(),
                     field("bearerTokenEnvVar", &S::bearerTokenEnvVar).defaulted(),
                     field("startupTimeoutSec", &S::startupTimeoutSec).defaulted(),
                     field("toolTimeoutSec", &S::toolTimeoutSec).defaulted(),
                     field("enabledTools", &S::enabledTools).defaulted(),
                     field("disabledTools", &S::disabledTools).defaulted());
}

// A `startupTimeoutSec` or `toolTimeoutSec` applied as a duration: MCP_CONFIG_INVALID for
// a value below zero, not a number, rounding to no time at all or past 2^64 seconds. A value
// beyond what the duration holds (about 292 years) is held at its largest.
Result<std::chrono::nanoseconds> mcp_timeout(double seconds);

// The MCP tool handler that a plug-in hook runs.
struct McpTarget {
    std::string pluginId;
    std::string sha256;
    json::usize groupIndex = 0;
    json::usize handlerIndex = 0;
    std::string connectorId;
    friend bool operator==(const McpTarget&, const McpTarget&) = default;
};
constexpr auto json_record(json::tag<McpTarget>) {
    using namespace json::decl;
    using T = McpTarget;
    return record<T>("McpTarget", rejecting, field("pluginId", &T::pluginId), field("sha256", &T::sha256),
                     field("groupIndex", &T::groupIndex), field("handlerIndex", &T::handlerIndex),
                     field("connectorId", &T::connectorId));
}

// A file's bytes, written one JSON integer per byte.
struct SkillFileBytes {
    std::string bytes;
    friend bool operator==(const SkillFileBytes&, const SkillFileBytes&) = default;
};

struct Skill {
    std::string id;
    std::string name;
    std::string description;
    std::string content;
    bool enabled = false;
    std::optional<std::string> sourceUrl;
    std::optional<std::string> contentSha256;
    std::map<std::string, SkillFileBytes> files;
    friend bool operator==(const Skill&, const Skill&) = default;
};
constexpr auto json_record(json::tag<Skill>) {
    using namespace json::decl;
    using S = Skill;
    return record<S>("Skill", skipping, field("id", &S::id), field("name", &S::name),
                     field("description", &S::description), field("content", &S::content),
                     field("enabled", &S::enabled), field("sourceUrl", &S::sourceUrl),
                     field("contentSha256", &S::contentSha256), field("files", &S::files).defaulted());
}

enum class ConnectorTransport { http, gdalStdio, stdio };
constexpr auto json_enum(json::tag<ConnectorTransport>) {
    using T = ConnectorTransport;
    return json::enumeration<T>("ConnectorTransport", {{T::http, "http"}, {T::gdalStdio, "gdalStdio"}, {T::stdio, "stdio"}});
}

struct Connector {
    std::string id;
    std::string name;
    std::string url;
    bool enabled = false;
    ConnectorTransport transport = ConnectorTransport::http;
    friend bool operator==(const Connector&, const Connector&) = default;
};
constexpr auto json_record(json::tag<Connector>) {
    using namespace json::decl;
    using C = Connector;
    return record<C>("Connector", skipping, field("id", &C::id), field("name", &C::name), field("url", &C::url),
                     field("enabled", &C::enabled), field("transport", &C::transport).defaulted());
}

struct McpCallRecord {
    std::string executionId;
    std::string fingerprint;
    std::optional<json::Value> result;
    std::optional<std::string> owner;
    std::optional<std::string> conversationId;
    friend bool operator==(const McpCallRecord&, const McpCallRecord&) = default;
};
constexpr auto json_record(json::tag<McpCallRecord>) {
    using namespace json::decl;
    using R = McpCallRecord;
    return record<R>("McpCallRecord", skipping, field("executionId", &R::executionId),
                     field("fingerprint", &R::fingerprint), field("result", &R::result),
                     field("owner", &R::owner).defaulted(), field("conversationId", &R::conversationId).defaulted());
}

// The non-secret settings of one connector: which secrets exist, not their values.
struct ConnectorMetadata {
    std::string owner;
    std::optional<std::string> command;
    std::vector<std::string> headerNames;
    std::vector<std::string> queryNames;
    std::vector<std::string> envNames;
    std::uint64_t argumentCount = 0;
    bool oauth = false;
    McpServerSettings runtime;
    friend bool operator==(const ConnectorMetadata&, const ConnectorMetadata&) = default;
};
constexpr auto json_record(json::tag<ConnectorMetadata>) {
    using namespace json::decl;
    using M = ConnectorMetadata;
    return record<M>("Metadata", skipping, field("owner", &M::owner), field("command", &M::command),
                     field("headerNames", &M::headerNames), field("queryNames", &M::queryNames).defaulted(),
                     field("envNames", &M::envNames), field("argumentCount", &M::argumentCount),
                     field("oauth", &M::oauth).defaulted(), field("runtime", &M::runtime).defaulted());
}

// The secret parts of one connector, kept in the credential store only.
struct ConnectorSecret {
    std::map<std::string, std::string> headers;
    std::map<std::string, std::string> query;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    friend bool operator==(const ConnectorSecret&, const ConnectorSecret&) = default;
};
constexpr auto json_record(json::tag<ConnectorSecret>) {
    using namespace json::decl;
    using S = ConnectorSecret;
    return record<S>("Secret", skipping, field("headers", &S::headers), field("query", &S::query).defaulted(),
                     field("args", &S::args), field("env", &S::env));
}

// The whole extension store.
struct ExtensionStore {
    std::vector<Skill> skills;
    std::vector<Connector> connectors;
    std::vector<McpCallRecord> mcpCalls;
    std::map<std::string, ConnectorMetadata> connectorSettings;
    std::map<std::string, std::string> skillOwners;
    std::vector<PluginRecord> plugins;
    std::vector<MarketplaceRecord> pluginMarketplaces;
    friend bool operator==(const ExtensionStore&, const ExtensionStore&) = default;
};
constexpr auto json_record(json::tag<ExtensionStore>) {
    using namespace json::decl;
    using S = ExtensionStore;
    return record<S>("ExtensionStore", skipping, field("skills", &S::skills), field("connectors", &S::connectors),
                     field("mcpCalls", &S::mcpCalls).defaulted(),
                     field("connectorSettings", &S::connectorSettings).defaulted(),
                     field("skillOwners", &S::skillOwners).defaulted(), field("plugins", &S::plugins).defaulted(),
                     field("pluginMarketplaces", &S::pluginMarketplaces).defaulted());
}

// The store file's text: pretty, two-space indented, no line feed after the closing brace.
std::string write_extension_store_text(const ExtensionStore& store);
std::expected<ExtensionStore, std::string> read_extension_store_text(std::string_view text);

}  // namespace tellan::records

namespace tellan::json {

// One integer per byte; reading refuses an element outside 0 to 255 as u8 does.
template <>
struct Codec<records::SkillFileBytes> {
    static std::string_view expected() { return "a sequence"; }
    static void read(TextReader& r, records::SkillFileBytes& out);
    static void read(const Value& v, records::SkillFileBytes& out);
    static void write(Writer& w, const records::SkillFileBytes& x);
    static Value to_value(const records::SkillFileBytes& x);
};

}  // namespace tellan::json
