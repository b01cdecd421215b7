#include "extensions/connector_connect.hpp"

#include "extensions/connector_checks.hpp"
#include "extensions/gis_adapter.hpp"
#include "extensions/plugin_package/package_files.hpp"
#include "mcp_oauth/oauth_state.hpp"
#include "mcp_process/stdio_child.hpp"
#include "mcp_runtime_config/runtime_config.hpp"

namespace tellan::extensions {
namespace {

using records::ConnectorSecret;

struct PathErrors {
    CommandError timeout;
    CommandError failure;
};

Result<std::unique_ptr<mcp::Client>> handshake(const ConnectContext& context, std::unique_ptr<mcp::Transport> transport,
                                               std::chrono::milliseconds limit, const PathErrors& errors) {
    mcp::ClientOptions options;
    options.handler = context.handler;
    options.startup_timeout = limit;
    auto client = mcp::Client::connect(std::move(transport), std::move(options));
    if (client) return std::move(*client);
    if (client.error().kind == mcp::Failure::Kind::timeout) return std::unexpected(errors.timeout);
    return std::unexpected(errors.failure);
}

Result<std::unique_ptr<mcp::Client>> connect_stdio(const ConnectContext& context,
                                                   const std::optional<records::ConnectorMetadata>& entry,
                                                   const ConnectorSecret& secret,
                                                   const records::McpServerSettings& runtime,
                                                   const std::optional<std::filesystem::path>& workspace) {
    if (!workspace) return fail("MCP_WORKSPACE_REQUIRED", "请先选择工作区对话");
    if (!entry || !entry->command) return fail("MCP_CREDENTIAL_FAILED", "本机 MCP 启动配置缺失，请重新添加");
    if (auto checked = mcp_settings_check(entry->command, secret); !checked) return std::unexpected(checked.error());
    auto launch = mcp_process::mcp_stdio_launch(*entry->command, secret.args, runtime, secret,
                                                context.state->agent_runtime_dir, *workspace);
    if (!launch) return std::unexpected(launch.error());
    auto transport = mcp_process::mcp_child_spawn(std::move(*launch));
    if (!transport) return fail("MCP_PROCESS_FAILED", "无法启动本机 MCP，请检查程序与参数");
    return handshake(context, std::move(*transport), startup_time_limit(runtime, kStdioStartup),
                     {CommandError("MCP_CONNECT_TIMEOUT", "本机 MCP 启动超时"),
                      CommandError("MCP_PROCESS_FAILED", "本机 MCP 握手失败，请检查程序是否提供 stdio MCP")});
}

Result<std::unique_ptr<mcp::Client>> connect_http(const ConnectContext& context, const records::Connector& connector,
                                                  const ConnectorSecret& secret,
                                                  const records::McpServerSettings& runtime, bool oauth) {
    const CommandError build_failed = oauth ? CommandError("MCP_CONNECT_FAILED", "MCP 网络连接无法准备")
                                            : CommandError("MCP_CONNECT_FAILED", "无法创建 MCP 网络连接");
    // Every request of an OAuth connection asks for the token of the moment, and for a new one
    // once the server refused it; the first is asked for here, before anything is sent.
    std::function<std::expected<std::string, std::string>(const std::optional<std::string>&)> bearer;
    if (oauth) {
        mcp_oauth::OAuthVault vault{context.state->file, connector.id, context.state->credentials};
        vault.lock_wait = context.state->lock_wait;
        auto saved = mcp_oauth::oauth_vault_read(vault);
        if (!saved) return std::unexpected(mcp_oauth::oauth_connect_error());
        if (!*saved) return fail("MCP_AUTH_REQUIRED", "此 MCP 需要浏览器授权");
        if (!context.oauth) return std::unexpected(mcp_oauth::oauth_connect_error());
        if (auto token = mcp_oauth::oauth_connection_token(*context.oauth, vault, connector.url); !token)
            return std::unexpected(token.error());
        bearer = [oauth_context = *context.oauth, vault, url = connector.url](const std::optional<std::string>& refused)
            -> std::expected<std::string, std::string> {
            auto token = mcp_oauth::oauth_connection_token(oauth_context, vault, url, refused);
            if (!token) return std::unexpected(token.error().message);
            return *token;
        };
    }
    auto proxy = context.proxy_for ? context.proxy_for(connector.url)
                                   : std::expected<std::optional<std::string>, std::string>(std::nullopt);
    if (!proxy) return fail("MCP_PROXY_INVALID", "MCP 代理配置无效");
    auto headers = mcp_runtime_config::mcp_env_references_resolve(runtime, secret);
    if (!headers) return std::unexpected(headers.error());
    auto address = http_mcp_settings_check(connector.url, secret);
    if (!address) return std::unexpected(address.error());

    mcp::HttpTransportOptions options;
    options.url = http::url_serialize(*address);
    options.client = context.seams;
    options.client.follow_redirects = false;
    options.client.connect_timeout = std::chrono::seconds(20);
    options.client.timeout = std::chrono::milliseconds(0);
    if (*proxy) {
        std::string p = **proxy;
        if (p.find("://") == std::string::npos) p = "http://" + p;
        if (!http::parse_url(p)) return fail("MCP_PROXY_INVALID", "MCP 代理配置无效");
        options.client.proxy = p;
    }
    for (const auto& [name, value] : *headers)
        if (!(bearer && ascii_iequals(name, "authorization"))) options.headers.push_back(name + ": " + value);
    options.bearer = std::move(bearer);
    auto transport = mcp::http_transport(std::move(options));
    if (!transport) return std::unexpected(build_failed);
    if (oauth)
        return handshake(context, std::move(*transport), startup_time_limit(runtime, kOAuthStartup),
                         {CommandError("MCP_CONNECT_TIMEOUT", "MCP 授权连接超时"),
                          CommandError("MCP_AUTH_REQUIRED", "MCP 授权失效或连接失败，请检查服务状态或重新授权")});
    return handshake(context, std::move(*transport), startup_time_limit(runtime, kHttpStartup),
                     {CommandError("MCP_CONNECT_TIMEOUT", "MCP 连接超时"),
                      CommandError("MCP_CONNECT_FAILED", "无法连接 MCP 服务，请检查地址、认证与网络")});
}

}  // namespace

std::chrono::milliseconds startup_time_limit(const records::McpServerSettings& settings, std::chrono::seconds fallback) {
    if (settings.startupTimeoutSec)
        if (auto limit = mcp_runtime_config::mcp_timeout_secs_parse(*settings.startupTimeoutSec))
            return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(*limit), std::chrono::milliseconds(1));
    return fallback;
}

Result<std::unique_ptr<mcp::Client>> connector_connect(const ConnectContext& context,
                                                       const records::Connector& connector,
                                                       const std::optional<std::filesystem::path>& workspace,
                                                       const std::optional<std::string>& account) {
    auto store = mcp_credentials::extension_store_load(*context.state);
    if (!store) return std::unexpected(store.error());
    std::optional<records::ConnectorMetadata> entry;
    if (auto found = store->connectorSettings.find(connector.id); found != store->connectorSettings.end())
        entry = found->second;
    const bool oauth = entry && entry->oauth;
    const records::McpServerSettings runtime = entry ? entry->runtime : records::McpServerSettings{};
    if (auto parsed = mcp_runtime_config::mcp_runtime_config_parse(runtime,
                                                                   connector.transport == records::ConnectorTransport::stdio);
        !parsed)
        return std::unexpected(parsed.error());
    ConnectorSecret secret;
    if (entry) {
        if (!account || *account != entry->owner) return fail("MCP_NOT_FOUND", "未找到当前账号的 MCP 连接器");
        if (connector.transport != records::ConnectorTransport::gdalStdio) {
            auto loaded = mcp_credentials::mcp_secret_load(*context.state, connector.id);
            if (!loaded) return std::unexpected(loaded.error());
            secret = std::move(*loaded);
        }
    }
    if (oauth || connector.transport == records::ConnectorTransport::http)
        return connect_http(context, connector, secret, runtime, oauth);
    if (connector.transport == records::ConnectorTransport::gdalStdio) {
        if (!workspace) return fail("MCP_WORKSPACE_REQUIRED", "请先选择工作区对话");
        auto proxy = context.proxy_for ? context.proxy_for(std::string(kPythonIndex))
                                       : std::expected<std::optional<std::string>, std::string>(std::nullopt);
        auto launch = gis_adapter_launch(context.gis_runtime, connector.url, *workspace, proxy ? *proxy : std::nullopt);
        if (!launch) return std::unexpected(launch.error());
        if (!proxy) return fail("MCP_PROXY_INVALID", "无法读取 GDAL 依赖下载的代理设置");
        auto transport = mcp_process::mcp_child_spawn(std::move(*launch));
        if (!transport) return fail("GDAL_MCP_UNAVAILABLE", "无法启动内置 GDAL MCP，请修复应用运行环境");
        return handshake(context, std::move(*transport), kGisStartup,
                         {CommandError("GDAL_MCP_TIMEOUT", "GDAL MCP 启动超时"),
                          CommandError("GDAL_MCP_UNAVAILABLE", "内置 GDAL MCP 启动失败，请检查运行环境")});
    }
    // A plug-in's server runs from its installed files: they must still be the ones installed.
    if (auto verified = plugins::plugin_connector_verify(*context.state, store->plugins, connector.id); !verified)
        return std::unexpected(verified.error());
    return connect_stdio(context, entry, secret, runtime, workspace);
}

}  // namespace tellan::extensions
