/*
 * Sends GET requests to the origin of one service and returns the answer as bytes or as JSON.
 * open_online_address separates the sensitive query pairs from the address, the client holds them,
 * and fetch puts them back just before sending. Redirects are followed in fetch's own loop, so the
 * checks on origin, credentials and pinned addresses run again for each hop. The request and byte
 * totals belong to the client and add up over its fetches.
 */
#include "online_inputs/online_client.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "online_inputs/geojson_crs.hpp"
#include "tellan/base/http/client.hpp"
#include "tellan/base/json/reader.hpp"

namespace tellan::online_inputs {

namespace {

// Counts the first request too: five redirects can be followed, and a sixth one ends in an error.
// Other failures are not retried.
constexpr int kMaxAttempts = 6;

// Bytes from 0x80 up fail whether char is signed or not: they are either negative or above 126. An
// empty string passes.
bool visible_ascii(std::string_view s) {
    return std::ranges::all_of(s, [](char c) { return c == '\t' || (c >= 32 && c <= 126); });
}

std::string client_lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The token characters HTTP allows in a header name. Colon, space and line breaks are excluded,
// which matters because fetch joins name and value into one text line.
bool is_token_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Compares names byte for byte, and the callers ask in lower case. The pointer leads into the
// given headers, so the callers copy the value while still inside the head callback.
const std::string* header_of(const http::StreamReceiver::Headers& headers, std::string_view name) {
    for (const auto& [k, v] : headers)
        if (k == name) return &v;
    return nullptr;
}

}  // namespace

// Checks the headers and returns them under lower-case names. Exactly 20 headers or 16384 bytes of
// names and values together still pass. Names that differ only in case fall together, and the
// later one in byte order wins: "x-key" replaces "X-Key".
Result<std::map<std::string, std::string>> online_request_headers(const std::map<std::string, std::string>& headers) {
    std::size_t bytes = 0;
    for (const auto& [k, v] : headers) bytes += k.size() + v.size();
    if (headers.size() > 20 || bytes > 16384) return fail("INPUT_AUTH_INVALID", "认证请求头过多或过长");
    std::map<std::string, std::string> out;
    for (const auto& [name, value] : headers) {
        if (name.empty() || !std::ranges::all_of(name, is_token_char))
            return fail("INPUT_AUTH_INVALID", "请求头名称无效");
        std::string key = client_lower_ascii(name);
        static constexpr std::string_view kManaged[] = {"host",    "connection", "content-length", "transfer-encoding",
                                                        "upgrade", "proxy-authorization"};
        if (std::ranges::find(kManaged, key) != std::end(kManaged))
            return fail("INPUT_AUTH_INVALID", "此请求头由应用管理");
        // Stops carriage return and line feed, which would end the header line early. The test for
        // c >= 0 lets UTF-8 bytes through where char is signed and they are negative.
        if (std::ranges::any_of(value, [](char c) { return (c >= 0 && c < 32 && c != '\t') || c == 127; }))
            return fail("INPUT_AUTH_INVALID", "认证请求头内容无效");
        out[key] = value;
    }
    return out;
}

OnlineClient::OnlineClient(http::Url address, std::map<std::string, std::string> headers, SensitiveQuery query,
                           OnlineClientOptions options)
    : address_(std::move(address)), headers_(std::move(headers)), query_(std::move(query)), options_(std::move(options)) {}

// Written out because atomic counters cannot be moved. Their values are carried over, so moving a
// client does not restore its allowance; no other thread may be fetching with the source
// meanwhile.
OnlineClient::OnlineClient(OnlineClient&& other) noexcept
    : address_(std::move(other.address_)),
      headers_(std::move(other.headers_)),
      query_(std::move(other.query_)),
      options_(std::move(other.options_)),
      requests_(other.requests_.load()),
      bytes_received_(other.bytes_received_.load()) {}

OnlineClient& OnlineClient::operator=(OnlineClient&& other) noexcept {
    address_ = std::move(other.address_);
    headers_ = std::move(other.headers_);
    query_ = std::move(other.query_);
    options_ = std::move(other.options_);
    requests_ = other.requests_.load();
    bytes_received_ = other.bytes_received_.load();
    return *this;
}

Result<OnlineResponse> OnlineClient::fetch(http::Url address) {
    auto cancelled = [this] { return options_.cancel && options_.cancel->load(); };
    // Counted once for each call, not for each redirect hop. Calls that fail later, or are refused
    // here, count as well.
    if (++requests_ > kMaxOnlineRequests) return fail("INPUT_TOO_LARGE", "服务分页超过 200 次，请缩小范围");
    const std::string origin = http::url_origin(address_);
    for (int attempt = 0;; ++attempt) {
        if (attempt == kMaxAttempts) return fail("INPUT_REDIRECT", "服务跳转次数过多");
        if (cancelled()) return fail("INPUT_CANCELLED", "任务已取消");
        // Runs before the first request too, so a caller's address on another origin is refused
        // before any secret is added. Scheme and port are part of the origin, so a redirect from
        // http to https is also refused.
        if (http::url_origin(address) != origin)
            return fail("INPUT_REDIRECT", "服务跳转到其他地址，请为该地址另建连接");
        // A redirect target may lack these pairs, so they are set on every hop; setting replaces
        // an existing pair and does not duplicate it.
        for (const auto& [name, value] : query_) set_query_param(address, name, value);
        if (carries_credentials())
            if (auto ok = check_credential_transport(address); !ok) return std::unexpected(ok.error());
        auto headers = online_request_headers(headers_);
        if (!headers) return std::unexpected(headers.error());

        http::ClientOptions client_options;
        client_options.timeout = options_.timeout;
        client_options.proxy = options_.proxy;
        for (const auto& [k, v] : *headers) client_options.headers.push_back(k + ": " + v);
        // The pin is worked out for this hop's address, which is why a new HTTP client is built on
        // each pass. The guard's connection overrides and extra CA file apply only in this mode.
        if (options_.public_only) {
            auto pin = http::public_address_pin(address, options_.guard);
            if (!pin) return std::unexpected(pin.error());
            client_options.connect_to = options_.guard.connect_to;
            client_options.extra_ca_file = options_.guard.extra_ca_file;
            http::pin_client_addresses(client_options, *pin);
        }
        auto client = http::Client::create(std::move(client_options));
        if (!client) return fail("INPUT_NETWORK_FAILED", "在线数据网络初始化失败");

        // Stays 0 if the head callback never ran, which is read below as a failed connection.
        long status = 0;
        std::optional<std::string> location;
        OnlineResponse response;
        bool too_large = false;
        http::StreamReceiver receiver;
        receiver.head = [&](long s, const http::StreamReceiver::Headers& h) {
            status = s;
            // Returning false ends the transfer before the body, so bodies of redirects and error
            // answers are neither stored nor counted.
            if (s >= 300 && s < 400) {
                if (const std::string* l = header_of(h, "location")) location = *l;
                return false;
            }
            if (s < 200 || s >= 300) return false;
            if (const std::string* t = header_of(h, "content-type"); t && visible_ascii(*t)) response.contentType = *t;
            if (const std::string* c = header_of(h, "content-crs"); c && visible_ascii(*c)) response.contentCrs = *c;
            return true;
        };
        receiver.body = [&](std::string_view bytes) {
            if (cancelled()) return false;
            // fetch_add returns the old total, so the chunk is added again for the comparison:
            // with a limit of 100, an old total of 90 and a chunk of 16 give 106 and stop. A
            // refused chunk stays counted, so later fetches that receive data fail too.
            if (bytes_received_.fetch_add(bytes.size()) + bytes.size() > kMaxOnlineBytes) {
                too_large = true;
                return false;
            }
            response.body.append(bytes);
            return true;
        };
        const std::string target = http::url_serialize(address);
        http::StreamEnd end = client->stream("GET", target, nullptr, receiver);
        // The callbacks also stop the stream on cancellation, redirects, error statuses and excess
        // size. Those causes are therefore tested first, and a stop is reported as an interrupted
        // read only when none of them applies.
        if (cancelled()) return fail("INPUT_CANCELLED", "任务已取消");
        if (status == 0) return fail("INPUT_NETWORK_FAILED", "无法连接在线数据服务");
        if (status >= 300 && status < 400) {
            if (!location || !visible_ascii(*location)) return fail("INPUT_REDIRECT", "服务返回无效跳转");
            // Location may be relative, so it is resolved against the address just requested. The
            // result then has to pass parse_http_url, which turns down user information and
            // fragments.
            auto next = http::resolve_reference(target, *location);
            if (!next) return fail("INPUT_REDIRECT", "服务返回无效跳转");
            auto parsed = parse_http_url(*next);
            if (!parsed) return std::unexpected(parsed.error());
            address = std::move(*parsed);
            continue;
        }
        if (status < 200 || status >= 300)
            return fail(status == 401 || status == 403 ? "INPUT_AUTH_REQUIRED" : "INPUT_NETWORK_FAILED",
                        "在线数据返回 HTTP " + std::to_string(status));
        if (too_large) return fail("INPUT_TOO_LARGE", "在线数据合计超过 32 MiB，请缩小范围");
        if (end.error || end.stopped) return fail("INPUT_NETWORK_FAILED", "在线数据读取中断");
        return response;
    }
}

Result<json::Value> OnlineClient::fetch_json(http::Url address) {
    auto response = fetch(std::move(address));
    if (!response) return std::unexpected(response.error());
    return online_json_answer(*response);
}

// Removes one UTF-8 mark at most. The result is a view into the caller's text and must not outlive
// it.
std::string_view without_byte_order_mark(std::string_view body) {
    constexpr std::string_view kMark = "\xEF\xBB\xBF";
    if (body.starts_with(kMark)) body.remove_prefix(kMark.size());
    return body;
}

Result<json::Value> online_json_answer(const OnlineResponse& response) {
    auto document = json::parse(without_byte_order_mark(response.body));
    if (!document) return fail("INPUT_FORMAT_UNSUPPORTED", "服务未返回 JSON 数据");
    // Runs before the error test, so an answer that fails both is reported with the coordinate
    // system error.
    if (auto ok = geojson_declared_crs(*document, response.contentCrs); !ok) return std::unexpected(ok.error());
    // Some services, ArcGIS among them, report a failed query with a success status and an error
    // object, so the status alone does not prove success.
    if (document->is_object() && document->find("error"))
        return fail("INPUT_NETWORK_FAILED", "在线服务返回查询错误，请检查图层、条件或认证");
    return std::move(*document);
}

Result<OnlineClient> open_online_address(std::string_view url, OnlineClientOptions options) {
    auto parsed = parse_http_url(url);
    if (!parsed) return std::unexpected(parsed.error());
    // The client's own address is left without the sensitive pairs; fetch takes them from the
    // separate map. No request headers are set on this path.
    auto [address, query] = split_sensitive_query(*parsed);
    return OnlineClient(std::move(address), {}, std::move(query), std::move(options));
}

}  // namespace tellan::online_inputs
