// us_county_boundary: argument check, the TIGERweb query through the network settings'
// proxy, and the import of the one county feature.
#include "app/county_boundary.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include <fmt/format.h>

#include "data_inputs/boundary_import.hpp"
#include "app/managed_state.hpp"
#include "app/network_commands.hpp"
#include "app/network_settings.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/text.hpp"

namespace tellan::app {
namespace {

constexpr std::chrono::seconds kLookupLimit{18};
constexpr std::string_view kUserAgent = "Tellan-Agent/0.1 (desktop boundary lookup; Census TIGERweb)";
// Applied to the whole body once read.
constexpr std::size_t kMaxBody = 8 * 1024 * 1024;
constexpr std::size_t kMaxCountyName = 80;

CommandError unavailable(std::string message) { return {"BOUNDARY_UNAVAILABLE", std::move(message)}; }

// Two ASCII digits, and 1 to 80 ASCII letters, hyphens or blanks: nothing else can reach the
// query's where text.
bool valid_query(std::string_view state_fips, std::string_view county_name) {
    // Explicit ranges keep the test to ASCII whatever the locale, unlike std::isalpha.
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    auto name_char = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == ' '; };
    // The length is tested first, so both digits exist when they are indexed.
    if (state_fips.size() != 2 || !digit(state_fips[0]) || !digit(state_fips[1])) return false;
    if (county_name.empty() || county_name.size() > kMaxCountyName) return false;
    return std::all_of(county_name.begin(), county_name.end(), name_char);
}

// Lowers only the letters of a, so b must be given in lower case: "MANHATTAN" equals "manhattan",
// but not the other way round.
bool equals_ascii_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
        if (x != b[i]) return false;
    }
    return true;
}

// Appends to out, byte by byte: a blank becomes "+", a single quote (0x27) becomes "%27" and "="
// (0x3D) becomes "%3D". Text beyond ASCII would come out as one escape per byte.
void form_encode(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    // The bytes are read as unsigned so that c >> 4 stays within 0 to 15; a negative char would
    // index outside kHex.
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
            c == '.' || c == '_') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
}


}  // namespace

std::string county_in_use(std::string_view state_fips, std::string_view county_name) {
    if (state_fips == "36" && equals_ascii_nocase(county_name, "manhattan")) return "New York";
    auto first = county_name.find_first_not_of(" \t\r\n\f\v");
    // A name of nothing but white space gives an empty string, and the length below is computed
    // only when a first character exists.
    if (first == std::string_view::npos) return {};
    auto last = county_name.find_last_not_of(" \t\r\n\f\v");
    // Both ends are inclusive, hence the + 1: in " Kings " first is 1 and last is 5, which gives
    // the 5 characters of "Kings".
    return std::string(county_name.substr(first, last - first + 1));
}

std::string county_query(std::string_view state_fips, std::string_view county) {
    // The values go between single quotes without escaping, so this relies on valid_query having
    // refused quotes beforehand. The county may match either name field.
    std::string where = fmt::format("STATE='{}' AND (BASENAME='{}' OR NAME='{}')", state_fips, county, county);
    std::string out = "where=";
    // Only the values pass through form_encode; the "&" and "=" that separate the parameters are
    // written directly, since encoding would turn them into data.
    form_encode(out, where);
    out += "&outFields=";
    form_encode(out, "GEOID,NAME,BASENAME,STATE");
    // outSR=4326 asks for longitude and latitude in degrees, the coordinates GeoJSON uses, and
    // f=geojson for the format that the import reads.
    out += "&returnGeometry=true&outSR=4326&f=geojson";
    return out;
}

Result<records::BoundaryImport> us_county_boundary(CommandContext& ctx, std::string stateFips, std::string countyName) {
    return us_county_boundary(ctx.state, stateFips, countyName);
}

Result<records::BoundaryImport> us_county_boundary(const ManagedState& state, const std::string& stateFips,
                                                   const std::string& countyName) {
    // Runs before the query text is built and before any network use; county_query depends on it.
    if (!valid_query(stateFips, countyName))
        return fail("INVALID_BOUNDARY_QUERY", "请输入美国州的两位 FIPS 编码和县名");
    std::string county = county_in_use(stateFips, countyName);

    // The census host is the network probe's; tests point it at a loopback fixture.
    static const NetworkProbe defaults;
    const NetworkProbe* configured = state.try_get<NetworkProbe>();
    const NetworkProbe& service = configured ? *configured : defaults;
    // A copy, because trailing slashes are stripped from it: kCountyQueryPath begins with its own
    // slash, and the two would otherwise double.
    std::string root = service.root;
    while (root.ends_with('/')) root.pop_back();
    std::string url = root + std::string(kCountyQueryPath) + "?" + county_query(stateFips, county);

    // The proxy is chosen for the finished URL, so this has to follow its assembly. Failures of
    // the proxy setup are reported as NETWORK_SETTINGS_ERROR, apart from those of the lookup
    // itself.
    auto proxy = network_proxy_for_url(url);
    if (!proxy) return fail("NETWORK_SETTINGS_ERROR", proxy.error());
    http::ClientOptions options;
    options.timeout = kLookupLimit;
    options.user_agent = std::string(kUserAgent);
    options.extra_ca_file = service.extra_ca_file;
    auto with_proxy = http_client_with_proxy(std::move(options), *proxy);
    if (!with_proxy) return fail("NETWORK_SETTINGS_ERROR", with_proxy.error());
    auto client = http::Client::create(std::move(*with_proxy));
    if (!client) return std::unexpected(unavailable(client.error()));

    auto response = client->get(url);
    if (!response) return std::unexpected(unavailable(response.error()));
    // Only 200 to 299 goes on to parsing; a 404, for example, is answered as "Census TIGERweb HTTP
    // 404 Not Found".
    if (response->status < 200 || response->status > 299) {
        auto phrase = http::reason_phrase(response->status);
        return std::unexpected(unavailable(fmt::format("Census TIGERweb HTTP {} {}", response->status,
                                                       phrase ? *phrase : std::string_view("<unknown status code>"))));
    }
    // Exactly 8388608 bytes still pass; one more is refused before the parser sees the text.
    if (response->body.size() > kMaxBody) return fail("BOUNDARY_TOO_LARGE", "行政边界超过本机 8 MiB 读取容量");
    auto document = json::parse(response->body);
    if (!document) return std::unexpected(unavailable("Census TIGERweb 未返回 GeoJSON"));
    const json::Value* features = document->find("features");
    // Exactly one feature is accepted. An empty list, several matches and a JSON answer without a
    // features array all end here, so no county is picked arbitrarily.
    if (!features || !features->is_array() || features->as_array().size() != 1)
        return fail("BOUNDARY_NOT_FOUND", "未找到唯一的美国县级边界，请核对州编码与县名");
    if (!text::valid_utf8(response->body)) return std::unexpected(unavailable("GeoJSON 编码无效"));

    // State 36 and county "New York" give "36-New-York.geojson" once the blanks are replaced.
    std::string file_name = std::string(stateFips) + "-" + county + ".geojson";
    std::replace(file_name.begin(), file_name.end(), ' ', '-');
    // The import gets the response text, not the parsed document, which served only to count the
    // features. Its error is passed on unchanged.
    auto boundary = data_inputs::boundary_import_from_geojson(file_name, response->body);
    if (!boundary) return std::unexpected(boundary.error());
    // Replaces the name that the import set with one for display, which keeps the county's blanks.
    boundary->name = fmt::format("{}, 州 FIPS {} · 美国人口普查局 TIGERweb 2026", county, stateFips);
    return boundary;
}

void add_county_boundary_command(CommandTable& table) {
    // Asynchronous because the lookup waits on the network: the handler returns at once and a task
    // of its own answers. Of the two overloads, only the one taking a CommandContext fits
    // async_command, and the keys follow its parameter order.
    table.add("us_county_boundary", async_command(&us_county_boundary, {"stateFips", "countyName"}));
}

}  // namespace tellan::app
