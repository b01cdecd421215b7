// The Cesium ion endpoint request and the checks of its answer.
#include <algorithm>
#include <chrono>

#include "tellan/base/http/client.hpp"
#include "tellan/base/http/url.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/base/text.hpp"
#include "tellan/core/acquisition_diagnostic.hpp"
#include "tellan/core/imagery/tile_fetch.hpp"
#include "tellan/tiles3d/ion.hpp"
#include "tellan/tiles3d/resource.hpp"

namespace tellan::tiles3d {
namespace {

// Asks Cesium ion for the endpoint of one asset and turns the answer into a URL, request headers
// and attributions. request_ion_endpoint checks the request, streams the reply into a bounded
// buffer and records a diagnostic for the outcome of the request. Only then does it parse the JSON
// through the record descriptions and check type and address. The token in the answer, not the one
// from the request, goes into the returned headers.
constexpr std::size_t kMaxTokenBytes = 8192;
// Exactly 1 MiB, counted over the body as it arrives.
constexpr std::size_t kMaxAnswerBytes = 1'048'576;

struct IonOptions {
    std::optional<std::string> url;
};
constexpr auto json_record(json::tag<IonOptions>) {
    using namespace json::decl;
    return record<IonOptions>("IonOptions", skipping, field("url", &IonOptions::url).defaulted());
}
struct IonAttribution {
    std::string html;
};
constexpr auto json_record(json::tag<IonAttribution>) {
    using namespace json::decl;
    return record<IonAttribution>("IonAttribution", skipping, field("html", &IonAttribution::html));
}
// The address may stand at the top level or inside `options`, so both are optional here and the
// choice is made after parsing. `type` is the one field not marked as defaulted.
struct IonAnswer {
    std::string type;
    std::optional<std::string> url;
    std::optional<std::string> accessToken;
    std::optional<IonOptions> options;
    std::vector<IonAttribution> attributions;
};
constexpr auto json_record(json::tag<IonAnswer>) {
    using namespace json::decl;
    return record<IonAnswer>("IonAnswer", skipping, field("type", &IonAnswer::type),
                             field("url", &IonAnswer::url).defaulted(),
                             field("accessToken", &IonAnswer::accessToken).defaulted(),
                             field("options", &IonAnswer::options).defaulted(),
                             field("attributions", &IonAnswer::attributions).defaulted());
}

// Surrounding blanks count towards the length, but a token made only of blanks is refused. Control
// characters are refused because the token is placed unescaped in a header line, where a line
// break would end the header.
bool usable_token(std::string_view token) {
    return !text::trim(token).empty() && token.size() <= kMaxTokenBytes && !text::has_control_char(token);
}

bool header_value(std::string_view v) {
    return std::none_of(v.begin(), v.end(), [](char c) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
        // refused as control characters. Tab is the one control character let through.
        auto b = static_cast<unsigned char>(c);
        return (b < 0x20 && c != '\t') || b == 0x7f;
    });
}

}  // namespace

bool is_authorization_header(std::string_view name) {
    // Checked first, because the loop reads 13 characters without looking at the length again.
    // Only ASCII letters are folded, so "AUTHORIZATION" matches whatever the locale.
    if (name.size() != 13) return false;
    constexpr std::string_view expected = "authorization";
    for (std::size_t i = 0; i < 13; ++i) {
        char c = name[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != expected[i]) return false;
    }
    return true;
}

std::expected<IonEndpoint, std::string> request_ion_endpoint(const IonRequest& request) {
    // The client comes first: a proxy it cannot use fails before the request is looked at.
    http::ClientOptions options;
    options.connect_timeout = std::chrono::seconds(15);
    options.timeout = std::chrono::seconds(30);
    options.proxy = request.proxy;
    options.headers = {"Authorization: Bearer " + request.token};
    options.extra_ca_file = request.extra_ca_file;
    options.resolve = request.resolve;
    options.connect_to = request.connect_to;
    auto client = http::Client::create(options);
    if (!client) return std::unexpected(request.proxy ? "Invalid proxy" : "Cannot initialize Cesium Ion connection");
    // The token is already in the client's headers at this point, so this check must stay ahead of
    // the stream call.
    if (request.asset_id == 0 || !usable_token(request.token))
        return std::unexpected("Cesium Ion requires a valid asset ID and access token");
    const std::string address = request.origin + "/v1/assets/" + std::to_string(request.asset_id) + "/endpoint";
    if (!http::parse_url(address)) return std::unexpected("Invalid Cesium Ion endpoint");
    std::string body;
    bool too_large = false;
    http::StreamReceiver receiver;
    // Accepts any status and headers; the status is judged once the transfer has ended.
    receiver.head = [](long, const http::StreamReceiver::Headers&) { return true; };
    receiver.body = [&](std::string_view bytes) {
        // Tested before appending, so `body` never grows past the limit, while an answer of
        // exactly the limit is accepted. The flag records that the stop was made here and not by
        // the connection.
        if (body.size() + bytes.size() > kMaxAnswerBytes) {
            too_large = true;
            return false;
        }
        body += bytes;
        return true;
    };
    auto end = client->stream("GET", address, nullptr, receiver);
    // `address` passed the same parse before the request and has not changed, so the result can be
    // dereferenced below.
    const auto endpoint_url = http::parse_url(address);
    // Status 0 is handled as no HTTP answer at all, apart from an answer with a failing status.
    if (end.status == 0) {
        // One try, its cause read from libcurl's code and text.
        core::source_diagnostic_failed_try(
            "ion-endpoint", *endpoint_url, true, false, 0, "SOURCE_NETWORK",
            core::RequestTry{core::curl_network_cause(end.curl_code, end.error.value_or(""), false)});
        return std::unexpected("Cesium Ion connection failed");
    }
    const bool answered_ok = end.status >= 200 && end.status <= 299;
    if (answered_ok)
        core::source_diagnostic_from_url("ion-endpoint", *endpoint_url, true, true, static_cast<std::uint16_t>(end.status));
    else
        core::source_diagnostic_failed_try("ion-endpoint", *endpoint_url, true, true,
                                           static_cast<std::uint16_t>(end.status), "SOURCE_HTTP", core::RequestTry{});
    // The status is judged before size and read errors, so an HTTP failure is reported as such
    // even if its body was too long or broken off. A 3xx status that arrives here is a failure
    // too.
    if (end.status < 200 || end.status > 299) return std::unexpected("Cesium Ion returned HTTP " + std::to_string(end.status));
    // Comes before the end.error test, so that a transfer stopped at the limit is reported by its
    // size and not as a read failure.
    if (too_large) return std::unexpected("Cesium Ion endpoint response is too large");
    if (end.error) return std::unexpected("Cannot read Cesium Ion endpoint");
    auto answer = json::from_text<IonAnswer>(body);
    if (!answer) return std::unexpected("Invalid Cesium Ion endpoint response");
    if (answer->type != request.expected_type)
        return std::unexpected(request.expected_type == "TERRAIN" ? "This Cesium Ion asset is not a terrain dataset"
                                                                  : "This Cesium Ion asset is not a 3D Tiles dataset");
    std::optional<std::string> target = answer->url;
    // The top-level address wins; the one in `options` is used only when the first is absent.
    if (!target && answer->options) target = answer->options->url;
    if (!target) return std::unexpected("Cesium Ion returned no tileset URL");
    auto url = http::parse_url(*target);
    if (!url) return std::unexpected("Cesium Ion returned an invalid tileset URL");
    if (auto valid = validate_resource_url(*target); !valid) return std::unexpected(valid.error());
    // An https origin must not lead to an address without encryption. With an http origin either
    // scheme is accepted.
    if (request.origin.starts_with("https:") && url->scheme != "https")
        return std::unexpected("Cesium Ion returned an insecure endpoint");
    // A lowercase copy serves only for the comparison, so the path keeps its own spelling:
    // "/a/Tileset.JSON" counts as a file and stays as it is.
    std::string lower_path = url->path;
    for (auto& c : lower_path)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // A path not ending in .json is taken as a directory. Its trailing slashes go first so that
    // none is doubled: "/assets/5/" becomes "/assets/5/tileset.json", or "/assets/5/layer.json"
    // for terrain. Only the path is edited, not the other parts of the URL.
    if (!lower_path.ends_with(".json")) {
        while (url->path.ends_with('/')) url->path.pop_back();
        url->path += request.expected_type == "TERRAIN" ? "/layer.json" : "/tileset.json";
    }
    IonEndpoint endpoint;
    endpoint.url = http::url_serialize(*url);
    if (answer->accessToken) {
        const std::string value = "Bearer " + *answer->accessToken;
        // The token comes from the reply, so it is checked before it can become a header. An
        // answer without a token leaves the endpoint without an Authorization header.
        if (!header_value(value)) return std::unexpected("Invalid Cesium Ion endpoint token");
        endpoint.headers["Authorization"] = value;
    }
    for (const auto& a : answer->attributions) endpoint.attributions.push_back(a.html);
    return endpoint;
}

}  // namespace tellan::tiles3d
