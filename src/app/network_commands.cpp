// network_get, network_set, network_test and the client builders.
#include "network_commands.hpp"

#include <chrono>

#include <fmt/format.h>

#include "app_state.hpp"
#include "managed_state.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/base/http/url.hpp"
#include "tellan/base/text.hpp"

namespace tellan::app {
namespace {

// Lets the settings screen read, save and try proxy settings, and builds HTTP clients that carry
// the proxy decided for an address. The three commands run their settings through resolve_proxy
// with the probe's root as target, so the proxy they report is the one for that service and may
// differ for another address. network_http_client decides per URL from the saved file instead.
// Only network_set writes that file, once its checks have passed; network_test tries the settings
// it is given and leaves the saved ones alone.
constexpr std::string_view kSettingsError = "NETWORK_SETTINGS_ERROR";
constexpr std::string_view kProxyUnusable = "代理地址不可用";
constexpr std::string_view kTestUserAgent = "Tellan-Agent/0.1 (network settings test)";
constexpr std::chrono::seconds kTestLimit{12};
constexpr std::chrono::seconds kClientLimit{55};

// In network_test the code tells the stages apart: settings that give no usable proxy end with
// settings_error, and failures from creating the client onwards end with test_failed.
CommandError settings_error(std::string message) { return {std::string(kSettingsError), std::move(message)}; }
CommandError test_failed(std::string message) { return {"NETWORK_TEST_FAILED", std::move(message)}; }

// A NetworkProbe managed in the state replaces the defaults as a whole, so root, document path and
// CA file belong together. The defaults are static because a reference to them is returned.
const NetworkProbe& probe(CommandContext& ctx) {
    static const NetworkProbe defaults;
    const NetworkProbe* configured = ctx.state.try_get<NetworkProbe>();
    return configured ? *configured : defaults;
}

// The document's `id` must be the non-negative integer 11.
bool is_county_layer(const json::Value& doc) {
    const json::Value* id = doc.is_object() ? doc.find("id") : nullptr;
    return id && id->kind() == json::Kind::unsigned_integer && id->as_u64() == 11;
}

std::string status_text(long status) {
    auto phrase = http::reason_phrase(status);
    return fmt::format("边界服务返回 HTTP {} {}", status, phrase ? *phrase : std::string_view("<unknown status code>"));
}

}  // namespace

std::expected<http::ClientOptions, std::string> http_client_with_proxy(http::ClientOptions options,
                                                                      const std::optional<std::string>& proxy) {
    // Assigned even when there is no proxy, so that one the caller left in the options does not
    // survive.
    options.proxy = proxy;
    if (proxy) {
        auto url = http::parse_url(*proxy);
        if (!url || (url->scheme != "http" && url->scheme != "https") || url->host.empty())
            return std::unexpected(std::string(kProxyUnusable));
    }
    return options;
}

std::expected<http::Client, std::string> http_client_build(http::ClientOptions options,
                                                           const std::optional<std::string>& proxy) {
    auto with_proxy = http_client_with_proxy(std::move(options), proxy);
    if (!with_proxy) return std::unexpected(with_proxy.error());
    auto client = http::Client::create(std::move(*with_proxy));
    if (!client) return std::unexpected(std::string(kProxyUnusable));
    return std::move(*client);
}

Result<http::Client> network_http_client(std::string_view url) {
    constexpr std::string_view kInvalid = "网络代理设置无效，请在设置中检查";
    auto proxy = network_proxy_for_url(url);
    if (!proxy) return std::unexpected(settings_error(std::string(kInvalid)));
    http::ClientOptions options;
    // The proxy was decided for this URL alone. A caller that goes on to a redirect's target has
    // to ask again for that address.
    options.follow_redirects = false;
    options.timeout = kClientLimit;
    auto client = http_client_build(std::move(options), *proxy);
    if (!client) return std::unexpected(settings_error(std::string(kInvalid)));
    return std::move(*client);
}

Result<NetworkView> network_get(CommandContext& ctx) {
    auto settings = load_network_settings();
    if (!settings) return std::unexpected(settings_error(settings.error()));
    auto decision = resolve_proxy(*settings, probe(ctx).root);
    if (!decision) return std::unexpected(settings_error(decision.error()));
    return NetworkView{*settings, decision->proxy, std::string(decision->source)};
}

Result<NetworkView> network_set(CommandContext& ctx, NetworkSettings settings) {
    if (settings.manualUrl) {
        const auto& text = *settings.manualUrl;
        if (text::trim(text).empty()) {
            settings.manualUrl.reset();
        } else {
            auto normalized = normalize_proxy_url(text);
            if (!normalized) return std::unexpected(settings_error(normalized.error()));
            settings.manualUrl = *normalized;
        }
    }
    if (settings.mode == ProxyMode::Manual && !settings.manualUrl)
        return std::unexpected(settings_error("请填写 HTTP 代理地址，例如 http://127.0.0.1:10808"));
    // Decided before the write, so settings that cannot be resolved leave the saved file as it
    // was.
    auto decision = resolve_proxy(settings, probe(ctx).root);
    if (!decision) return std::unexpected(settings_error(decision.error()));
    auto path = process_paths().network_settings.get();
    if (!path) return std::unexpected(settings_error("网络设置尚未初始化"));
    // Written through a temporary file and a rename, so a decision running meanwhile never
    // reads a half-written file.
    if (auto written = fs::atomic_write(*path, network_settings_text(settings)); !written)
        return std::unexpected(settings_error("保存网络设置失败：" + written.error()));
    return NetworkView{settings, decision->proxy, std::string(decision->source)};
}

Result<NetworkTestResult> network_test(CommandContext& ctx, NetworkSettings settings) {
    const NetworkProbe& p = probe(ctx);
    auto decision = resolve_proxy(settings, p.root);
    if (!decision) return std::unexpected(settings_error(decision.error()));

    http::ClientOptions options;
    options.timeout = kTestLimit;
    options.user_agent = std::string(kTestUserAgent);
    options.extra_ca_file = p.extra_ca_file;
    auto with_proxy = http_client_with_proxy(std::move(options), decision->proxy);
    if (!with_proxy) return std::unexpected(settings_error(with_proxy.error()));
    auto client = http::Client::create(std::move(*with_proxy));
    if (!client) return std::unexpected(test_failed(client.error()));

    // The default document path begins with a slash, so the root's trailing one is removed to
    // avoid a double slash where they join.
    std::string root = p.root;
    while (root.ends_with('/')) root.pop_back();
    auto started = std::chrono::steady_clock::now();
    // Streamed, so that the status is judged when the head arrives and a failure while the body
    // arrives is told apart from a failed request.
    std::string body;
    http::StreamReceiver receiver;
    receiver.head = [](long status, const http::StreamReceiver::Headers&) { return status >= 200 && status <= 299; };
    receiver.body = [&](std::string_view bytes) {
        body.append(bytes);
        return true;
    };
    auto end = client->stream("GET", root + p.document_path, nullptr, receiver);
    // Status 0 means that no response head arrived, so only the client's error text can explain
    // the failure.
    if (end.status == 0) return std::unexpected(test_failed(end.error.value_or("no answer")));
    // Looked at before end.error, so an answer refused by receiver.head is reported with its HTTP
    // status even if the ended transfer carries an error too.
    if (end.status < 200 || end.status > 299) return std::unexpected(test_failed(status_text(end.status)));
    if (end.error) return std::unexpected(test_failed("边界服务未返回有效 JSON"));
    auto doc = json::parse(body);
    if (!doc) return std::unexpected(test_failed("边界服务未返回有效 JSON"));
    if (!is_county_layer(*doc)) return std::unexpected(test_failed("边界服务返回内容不符合预期"));
    // The clock started just before the request: the time covers the transfer and parsing, but not
    // proxy detection or creating the client.
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    return NetworkTestResult{std::string(decision->source), decision->proxy, static_cast<std::uint64_t>(elapsed.count())};
}

void add_network_commands(CommandTable& table) {
    // The names follow the order of each handler's parameters after ctx. network_test can wait on
    // the network for up to kTestLimit, hence async.
    table.add("network_get", sync_command(&network_get, {}));
    table.add("network_set", sync_command(&network_set, {"settings"}));
    table.add("network_test", async_command(&network_test, {"settings"}));
}

}  // namespace tellan::app
