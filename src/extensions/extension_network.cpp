/*
 * Builds the HTTP settings for the extensions' outside requests and runs the two searches that use
 * them. A search first passes its query through search_query, then takes options from
 * extension_http_client, streams the answer under a byte limit and parses the JSON only once the
 * body is complete. The catalogue search uses the shared read_body_limited; the registry search
 * has its own receiver because a failed endpoint must lead on to the next one instead of ending
 * the search. The test repository host is process-wide state that apply_test_repository_host
 * copies into a network.
 */
#include "extensions/extension_network.hpp"

#include <algorithm>

#include "extensions/connector_checks.hpp"
#include "tellan/base/http/url.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/text.hpp"

namespace tellan::extensions {
namespace {

// 256 KiB; skill_catalog_search hands it to read_body_limited, which refuses a longer answer
// rather than cutting it.
constexpr std::size_t kCatalogBody = 262144;
// The registry's answer is read to this size at most.
constexpr std::size_t kRegistryBody = 1024 * 1024;

// Changes the bytes A to Z only. The bytes of Chinese characters in UTF-8 lie outside that range
// and pass through unchanged.
std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Drops all trailing slashes of the base, since the paths given here start with one: "base//" and
// "/api/search?" give "base/api/search?".
std::string joined(std::string base, std::string_view path) {
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + std::string(path);
}

}  // namespace

namespace {
// The one slot shared by use_test_repository_host and apply_test_repository_host, created empty on
// first use.
std::optional<TestRepositoryHost>& test_repository_host() {
    static std::optional<TestRepositoryHost> host;
    return host;
}
}  // namespace

// Has to run before apply_test_repository_host to have an effect, because a network receives
// copies and does not look at this slot again.
void use_test_repository_host(TestRepositoryHost host) { test_repository_host() = std::move(host); }

void apply_test_repository_host(ExtensionNetwork& network) {
    const auto& host = test_repository_host();
    if (!host) return;
    network.github_api = host->api;
    network.github_raw = host->raw;
    network.extra_ca_file = host->extra_ca_file;
    network.connect_to = host->connect_to;
    // Remote skills pin their connections to looked-up public addresses: the two host names
    // stand for one, and connect_to then moves the connection to the host. No other name resolves.
    std::vector<std::string> names;
    // A base that does not parse adds no name, so the lookup below will refuse its host.
    for (const auto& base : {host->api, host->raw})
        if (auto url = http::parse_url(base)) names.push_back(url->host);
    // Captures the names by value: the network keeps this function after the local list is gone.
    network.lookup = [names](const std::string& name) -> std::expected<std::vector<std::string>, std::string> {
        if (std::ranges::find(names, name) == names.end()) return std::unexpected("not the test repository host");
        return std::vector<std::string>{"93.184.215.14"};
    };
}

// The proxy is decided per target, so a caller with several endpoints must ask again for each one.
// Fails with MCP_PROXY_INVALID when the proxy settings cannot be read or the address does not
// parse, and never falls back to a direct connection in those cases.
Result<http::ClientOptions> extension_http_client(const ExtensionNetwork& network, const std::string& target) {
    std::optional<std::string> proxy;
    if (network.proxy_for) {
        auto decided = network.proxy_for(target);
        if (!decided) return fail("MCP_PROXY_INVALID", "无法读取网络代理设置");
        proxy = *decided;
    }
    http::ClientOptions options;
    options.timeout = network.request_limit;
    // A redirect is handed back as its 3xx status, which both searches then treat as a failed
    // answer.
    options.follow_redirects = false;
    options.headers = {"Accept: */*"};
    if (proxy) {
        std::string p = *proxy;
        if (p.find("://") == std::string::npos) p = "http://" + p;
        if (!http::parse_url(p)) return fail("MCP_PROXY_INVALID", "MCP 代理地址无效");
        options.proxy = p;
    }
    options.extra_ca_file = network.extra_ca_file;
    options.connect_to = network.connect_to;
    options.resolve = network.resolve;
    return options;
}

// The two callbacks stop the transfer by returning false and leave the reason in a flag, which is
// read after the stream ends. A body of exactly `limit` bytes is accepted.
Result<std::string> read_body_limited(const http::Client& client, const std::string& url, std::size_t limit,
                                      const CommandError& no_answer) {
    std::string body;
    bool bad_status = false, too_large = false;
    http::StreamReceiver receiver;
    receiver.head = [&](long status, const http::StreamReceiver::Headers& headers) {
        if (status < 200 || status > 299) {
            bad_status = true;
            return false;
        }
        // A declared length over the limit ends the request before any body is read. A value that
        // is not a number is ignored here, as the count in the body callback enforces the limit
        // anyway.
        for (const auto& [name, value] : headers)
            if (name == "content-length") {
                try {
                    if (std::stoull(value) > limit) {
                        too_large = true;
                        return false;
                    }
                } catch (...) {
                }
            }
        return true;
    };
    receiver.body = [&](std::string_view piece) {
        // Tested before appending, so the buffer never grows past the limit, even when no length
        // was declared.
        if (body.size() + piece.size() > limit) {
            too_large = true;
            return false;
        }
        body.append(piece);
        return true;
    };
    auto end = client.stream("GET", url, nullptr, receiver);
    // The flags come before the stream's own result: a transfer stopped by a callback should
    // report why it was stopped, not a general read failure.
    if (bad_status) return fail("SKILL_SOURCE_UNAVAILABLE", "Skill 来源不可用或文件已删除");
    if (too_large) return fail("SKILL_TOO_LARGE", "远程 Skill 文件超过大小限制");
    if (end.status == 0) return std::unexpected(no_answer);
    if (end.error) return fail("SKILL_SOURCE_UNAVAILABLE", "读取 Skill 来源失败");
    return body;
}

// The limits count bytes, not characters. One Chinese character is three bytes in UTF-8 and
// passes; 27 of them are 81 bytes and do not.
std::optional<std::string> search_query(std::string_view query) {
    auto trimmed = text::trim(query);
    if (trimmed.size() < 2 || trimmed.size() > 80) return std::nullopt;
    return std::string(trimmed);
}

// A query outside the limits gives an empty list, not an error, and sends no request.
Result<std::vector<records::CatalogSkill>> skill_catalog_search(const ExtensionNetwork& network, std::string_view query) {
    auto q = search_query(query);
    if (!q) return std::vector<records::CatalogSkill>{};
    auto options = extension_http_client(network, network.catalog_base);
    if (!options) return std::unexpected(options.error());
    auto client = http::Client::create(*options);
    if (!client) return fail("MCP_CONNECT_FAILED", "无法初始化 MCP 网络连接");
    std::string url = joined(network.catalog_base, "/api/search?") + http::form_encode({{"q", *q}, {"limit", "12"}});
    auto body = read_body_limited(*client, url, kCatalogBody,
                                  CommandError("SKILL_CATALOG_UNAVAILABLE", "Skill 网络目录暂时不可用"));
    if (!body) return std::unexpected(body.error());
    auto answer = json::parse(*body);
    if (!answer) return fail("SKILL_CATALOG_INVALID", "Skill 网络目录返回了无效数据");
    return records::catalog_skills_from_answer(*answer);
}

// A substring is enough for a match, and a query that names both services gets both presets. The
// Chinese name is looked for in the query as given, the Latin names in its lower-case form.
std::vector<records::RegistryServer> mcp_registry_presets(std::string_view query) {
    std::vector<records::RegistryServer> out;
    const std::string lower = lower_ascii(query);
    if (query.find("高德") != std::string_view::npos || lower.find("amap") != std::string::npos)
        out.push_back({"official/amap-maps", "高德地图 MCP（官方服务预设）",
                       "高德官方 Streamable HTTP 服务，需要在本机填写 Web 服务 Key；此预设来源于高德官方文档。",
                       "https://mcp.amap.com/mcp", std::string(records::kOfficialPresetSource),
                       "https://lbs.amap.com/api/mcp-server/gettingstarted"});
    if (lower.find("mapbox") != std::string::npos)
        out.push_back({"official/mapbox", "Mapbox MCP（官方服务预设）",
                       "Mapbox 官方远程 Streamable HTTP 服务，支持地点检索、路线几何和地图工具。需要本机 Access Token "
                       "或浏览器授权；服务预设来源于 Mapbox 官方文档。",
                       "https://mcp.mapbox.com/mcp", std::string(records::kOfficialPresetSource),
                       "https://github.com/mapbox/mcp-server/blob/main/docs/hosted-mcp-guide.md"});
    return out;
}

// Gives none for an entry that cannot be offered: no remotes, no suitable remote, an address that
// fails the checks, or no name.
std::optional<records::RegistryServer> read_registry_server_entry(const json::Value& element) {
    const json::Value* server = element.find("server");
    if (!server) return std::nullopt;
    const json::Value* remotes = server->find("remotes");
    if (!remotes || !remotes->is_array() || remotes->as_array().empty()) return std::nullopt;
    const json::Value* picked = nullptr;
    // Takes the first streamable-http remote that requires no header. With an sse remote, then a
    // streamable-http one with a required header, then one without, the third is picked.
    for (const auto& remote : remotes->as_array()) {
        const json::Value* type = remote.find("type");
        if (!type || !type->is_string() || type->as_string() != "streamable-http") continue;
        const json::Value* headers = remote.find("headers");
        bool needs_header = headers && headers->is_array() &&
                            std::ranges::any_of(headers->as_array(), [](const json::Value& h) {
                                const json::Value* required = h.find("isRequired");
                                return required && required->is_bool() && required->as_bool();
                            });
        if (needs_header) continue;
        picked = &remote;
        break;
    }
    if (!picked) return std::nullopt;
    const json::Value* url = picked->find("url");
    // Only the picked remote's address is checked; if it fails, the entry is dropped without
    // trying later remotes.
    if (!url || !url->is_string() || !mcp_url_check(url->as_string())) return std::nullopt;
    auto parsed = http::parse_url(url->as_string());
    if (!parsed || parsed->scheme != "https") return std::nullopt;
    const json::Value* name = server->find("name");
    if (!name || !name->is_string()) return std::nullopt;
    const json::Value* title = server->find("title");
    const json::Value* description = server->find("description");
    records::RegistryServer out;
    out.name = name->as_string();
    // The title falls back to the name; a missing description stays empty.
    out.title = title && title->is_string() ? title->as_string() : out.name;
    if (description && description->is_string())
        out.description = std::string(text::first_chars(description->as_string(), 240));
    out.url = url->as_string();
    out.source = std::string(records::kRegistrySource);
    return out;
}

// Presets answer first and replace the registry search entirely. Otherwise the primary is asked,
// then the backup, and the first answer with a "servers" array wins, even if that array is empty.
// A failure to build the client ends the search at once.
Result<std::vector<records::RegistryServer>> mcp_registry_search(const ExtensionNetwork& network, std::string_view query) {
    auto q = search_query(query);
    if (!q) return std::vector<records::RegistryServer>{};
    if (auto presets = mcp_registry_presets(*q); !presets.empty()) return presets;
    std::string last;
    const std::pair<std::string, std::chrono::milliseconds> endpoints[] = {
        {network.registry_primary, network.registry_primary_limit},
        {network.registry_backup, network.registry_backup_limit}};
    for (const auto& [base, limit] : endpoints) {
        auto options = extension_http_client(network, base);
        if (!options) return std::unexpected(options.error());
        // Replaces the general request limit with the endpoint's own.
        options->timeout = limit;
        auto client = http::Client::create(*options);
        if (!client) return fail("MCP_CONNECT_FAILED", "无法初始化 MCP 网络连接");
        std::string url = joined(base, "/v0.1/servers?") + http::form_encode({{"search", *q}, {"limit", "12"}});
        std::string body;
        bool too_large = false;
        long status = 0;
        http::StreamReceiver receiver;
        receiver.head = [&](long s, const http::StreamReceiver::Headers&) {
            status = s;
            return s >= 200 && s <= 299;
        };
        receiver.body = [&](std::string_view piece) {
            if (body.size() + piece.size() > kRegistryBody) {
                too_large = true;
                return false;
            }
            body.append(piece);
            return true;
        };
        auto end = client->stream("GET", url, nullptr, receiver);
        // The head callback never ran, so no HTTP answer arrived and the error text is all there
        // is to go on.
        if (status == 0) {
            const std::string error = end.error.value_or("");
            // The missing first letters make the search match both "Timeout" and "timeout",
            // "Connect" and "connect". Timeouts are tested first, so "Connection timed out" is
            // reported as a timeout.
            last = error.find("imeout") != std::string::npos || error.find("timed out") != std::string::npos
                       ? "连接超时"
                   : error.find("onnect") != std::string::npos || error.find("resolve") != std::string::npos
                       ? "网络连接失败，请检查网络与代理"
                       : "网络请求失败";
            continue;
        }
        if (status < 200 || status > 299) {
            last = "HTTP " + std::to_string(status);
            continue;
        }
        std::optional<json::Value> answer;
        // An oversized or broken-off body is not parsed; it counts as an invalid format and the
        // next endpoint is tried.
        if (!too_large && !end.error)
            if (auto parsed = json::parse(body)) answer = std::move(*parsed);
        const json::Value* servers = answer ? answer->find("servers") : nullptr;
        if (!servers || !servers->is_array()) {
            last = "返回数据格式无效";
            continue;
        }
        return records::registry_servers_from_answer(*answer, read_registry_server_entry);
    }
    // Names the reason of the last endpoint tried, since each failure overwrites the one before.
    return fail("REGISTRY_UNAVAILABLE", "MCP Registry 主站和备用入口查询失败：" + last + "。请稍后重试或选择官方服务预设。");
}

}  // namespace tellan::extensions
