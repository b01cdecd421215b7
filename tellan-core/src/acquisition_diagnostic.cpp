// Acquisition diagnostic records, their construction from addresses, and the cell bound
// to a running download.
#include "tellan/core/acquisition_diagnostic.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "tellan/base/digest.hpp"

namespace tellan::core {

namespace {

// Keeps a per-download record of the sources contacted, the answers they gave and the failure that
// ended the run, with addresses reduced to labels and fingerprints. A cell is bound to a thread by
// DiagnosticBinding, and the free functions pass phases, requests and failed tries to whichever
// cell is bound there. Each request goes through observe, which finds or adds its source and notes
// the status and error under the cell's lock. When the run fails, data_failure_classify takes the
// closing message and either keeps the recorded cause or replaces it with one derived from the
// message and the phase. It therefore depends on the phase and the rejections having been recorded
// before it runs.
constexpr std::size_t kMaxErrorCodeLength = 96;
// Bounds the memory spent on sources beyond the listed ones; the reported count stops growing here
// too.
constexpr std::size_t kMaxAdditionalSources = 65535;

// Handles ASCII by hand, so the result does not depend on the locale and the bytes of UTF-8 text
// pass through unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
    return out;
}

// Accepts 1 to 96 characters of A-Z, 0-9 and underscore. Free text, which could carry an address,
// fails on its first lower-case letter or space.
bool valid_error_code(std::string_view code) {
    if (code.empty() || code.size() > kMaxErrorCodeLength) return false;
    return std::all_of(code.begin(), code.end(),
                       [](char c) { return (c >= 'A' && c <= 'Z') || ascii_digit(c) || c == '_'; });
}

// A fully qualified name may end in a dot, which would defeat the suffix rules of provider_of; a
// host made of dots alone becomes empty.
std::string host_without_trailing_dots(std::string_view host) {
    while (host.ends_with('.')) host.remove_suffix(1);
    return lower(host);
}

// Expects a host already in lower case and without trailing dots, as host_without_trailing_dots
// returns it, because the comparison is exact.
std::string provider_of(const std::string& host) {
    // A suffix includes its leading dot, so a bare domain never matches one, and no host
    // shorter than nine characters matches at all.
    struct Rule {
        std::string_view text;
        bool exact;
        std::string_view provider;
    };
    static constexpr std::array<Rule, 9> kRules{{
        {".autonavi.com", false, "amap"},
        {".amap.com", false, "amap"},
        {"tianditu.gov.cn", true, "tianditu"},
        {".tianditu.gov.cn", false, "tianditu"},
        {".arcgisonline.com", false, "esri"},
        {".arcgis.com", false, "esri"},
        {".google.com", false, "google"},
        {".google.cn", false, "google"},
        {".openstreetmap.org", false, "osm"},
    }};
    for (const auto& rule : kRules) {
        if (rule.exact ? host == rule.text : host.ends_with(rule.text)) return std::string(rule.provider);
    }
    return "custom";
}

// Expects a lower-case path without its query. The first match wins, so a path holding both
// "mapserver/tile" and "wmts" is an arcgis-tile.
std::string endpoint_of(const std::string& provider, const std::string& path) {
    if (provider == "amap" && path.ends_with("/appmaptile")) return "amap-app";
    if (path.ends_with("/exportimage")) return "arcgis-image";
    if (path.find("mapserver/tile") != std::string::npos) return "arcgis-tile";
    if (path.find("wmts") != std::string::npos) return "wmts";
    return "xyz-or-other";
}

// The path as a URL serialises it: bytes outside the path set percent-encoded.
std::string serialise_path(std::string_view path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : path) {
        // Plain char may be signed; without the cast a byte of 0x80 or more could turn negative
        // and index kHex out of range.
        auto c = static_cast<unsigned char>(ch);
        // "%" is not in the set, so escapes already in the path are not encoded twice. A
        // template's "{z}" becomes "%7Bz%7D".
        bool encode = c <= 0x20 || c >= 0x7F || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' ||
                      c == '`' || c == '{' || c == '}';
        if (encode) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        } else {
            out += ch;
        }
    }
    return out;
}

// ":port" unless the port is absent or the scheme's default, which URLs do not serialise.
std::string port_suffix(const http::Url& url) {
    if (!url.port) return {};
    // With the port removed, port_or_default yields the scheme's own default to compare with: 443
    // on https gives nothing, 8443 gives ":8443".
    http::Url bare = url;
    bare.port.reset();
    if (bare.port_or_default() == url.port) return {};
    return ":" + std::to_string(*url.port);
}

// The URL without user name, password, query and fragment.
std::string serialise_bare(const http::Url& url) {
    std::string out = url.scheme + ":";
    if (url.special() || !url.host.empty()) out += "//" + url.host + port_suffix(url);
    return out + serialise_path(url.path);
}

std::string origin_of(const http::Url& url) {
    static constexpr std::array<std::string_view, 5> kTupleOrigins{"http", "https", "ws", "wss", "ftp"};
    // Schemes outside the list have an opaque origin, which the URL standard serialises as "null".
    if (std::find(kTupleOrigins.begin(), kTupleOrigins.end(), url.scheme) == kTupleOrigins.end()) return "null";
    return url.scheme + "://" + url.host + port_suffix(url);
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = ascii_lower(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Decodes form encoding: "a+b%20c" becomes "a b c". A "%" without two hex digits after it is kept
// literally instead of being refused.
std::string form_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// The query's form-encoded pairs, names in lower case, the last of a repeated name winning.
std::map<std::string, std::string> query_pairs(const std::optional<std::string>& query) {
    // The map sorts by name, so the order of parameters in the address affects neither the options
    // nor the fingerprint made from them.
    std::map<std::string, std::string> pairs;
    if (!query) return pairs;
    std::string_view rest = *query;
    while (!rest.empty()) {
        std::size_t amp = rest.find('&');
        // When there is no "&", amp is npos and substr takes all that is left; the next line then
        // empties rest and ends the loop.
        std::string_view pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
        if (pair.empty()) continue;
        std::size_t eq = pair.find('=');
        // A pair without "=" is all name and gets an empty value. Names are folded after decoding,
        // so "Style=6&style=7" ends as style with "7".
        std::string name = lower(form_decode(pair.substr(0, eq)));
        std::string value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
        pairs[name] = std::move(value);
    }
    return pairs;
}

// An allow-list: a parameter not named here is dropped, and a named one is kept only in a form
// that cannot carry free text. Keys and tokens in the query thus stay out of the record.
std::map<std::string, std::string> safe_options(const std::map<std::string, std::string>& pairs) {
    std::map<std::string, std::string> options;
    for (const auto& [name, value] : pairs) {
        if (name == "style" || name == "scale" || name == "size") {
            // An empty value passes, since all_of holds for no characters.
            if (value.size() <= 8 && std::all_of(value.begin(), value.end(), ascii_digit)) options[name] = value;
        } else if (name == "lang") {
            if (value == "en" || value == "zh_cn" || value == "zh_en") options[name] = value;
        } else if (name == "x" || name == "y" || name == "z") {
            // Records whether the parameter is bound to its own placeholder, not its value: x={x}
            // gives x_binding "x", while x=5 or x={y} gives "literal-or-other".
            options[name + "_binding"] = value == "{" + name + "}" ? name : "literal-or-other";
        }
    }
    return options;
}

// Writes the options for hashing. Nothing is escaped because safe_options lets through only digits
// and fixed words. Spacing and order are part of the fingerprint, so they must stay as they are.
std::string options_text(const std::map<std::string, std::string>& options) {
    std::string out = "{";
    bool first = true;
    for (const auto& [name, value] : options) {
        if (!first) out += ", ";
        first = false;
        out += "\"" + name + "\": \"" + value + "\"";
    }
    return out + "}";
}

// Looks at names alone, which query_pairs has lower-cased, so "Token=" counts even with an empty
// value.
bool has_credential_query(const http::Url& url) {
    static constexpr std::array<std::string_view, 5> kNames{"key", "token", "api_key", "signature", "access_token"};
    for (const auto& [name, value] : query_pairs(url.query)) {
        if (std::find(kNames.begin(), kNames.end(), name) != kNames.end()) return true;
    }
    return false;
}

// The "3D Tiles server returned HTTP <n>" status, n an optional "+" and digits within 16 bits.
std::optional<std::uint16_t> tiles3d_http_status(std::string_view failure) {
    constexpr std::string_view kPrefix = "3D Tiles server returned HTTP ";
    if (!failure.starts_with(kPrefix)) return std::nullopt;
    std::string_view number = failure.substr(kPrefix.size());
    // from_chars does not accept a leading "+", so one is removed first; the digit check then
    // refuses a second sign.
    if (number.starts_with('+')) number.remove_prefix(1);
    if (number.empty() || !std::all_of(number.begin(), number.end(), ascii_digit)) return std::nullopt;
    std::uint16_t value = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    // A number beyond 16 bits, such as 65536, makes from_chars report an error and counts as no
    // status.
    if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
    return value;
}

// Each thread has its own slot, so a cell bound on one thread is not seen by its workers until
// they make a binding themselves.
thread_local SharedDiagnostic t_current_diagnostic;

}  // namespace

std::string write_acquisition_diagnostic_text(const AcquisitionDiagnostic& diagnostic) {
    return json::to_text(diagnostic);
}

json::Value write_acquisition_diagnostic_value(const AcquisitionDiagnostic& diagnostic) {
    return json::to_value(diagnostic);
}

std::expected<AcquisitionDiagnostic, std::string> read_acquisition_diagnostic(std::string_view text) {
    return json::from_text<AcquisitionDiagnostic>(text);
}

// Edits the JSON form in place and passes over members that are missing or of another type, so it
// can be run on a value that is not a complete diagnostic.
void drop_diagnostic_addresses(json::Value& diagnostic) {
    if (json::Value* sources = diagnostic.find("sources"); sources && sources->is_array())
        for (auto& source : sources->as_array())
            if (source.is_object()) source.as_object().erase("address");
    if (json::Value* attempt = diagnostic.find("last_attempt"); attempt && attempt->is_object())
        attempt->as_object().erase("address");
}

// Replaces code, source and status together, so nothing of an earlier failure stays beside the new
// one. An unacceptable code becomes "UNKNOWN" and an index outside the list becomes none;
// last_attempt is left alone.
void set_failure(AcquisitionDiagnostic& diagnostic, std::string_view error_code,
                 std::optional<std::uint64_t> source_index, std::optional<std::uint16_t> http_status) {
    diagnostic.error_code = valid_error_code(error_code) ? std::string(error_code) : "UNKNOWN";
    diagnostic.failed_source.reset();
    if (source_index && *source_index < diagnostic.sources.size()) diagnostic.failed_source = source_index;
    diagnostic.error_http_status = http_status;
}

std::optional<std::uint16_t> diagnostic_http_status(std::string_view text) {
    std::string upper(text);
    std::transform(upper.begin(), upper.end(), upper.begin(), ascii_upper);
    // Tries the prefixes in this order, each at its first occurrence, and moves on when no status
    // follows. In "http status 500" the text after "HTTP " is not a number, so "STATUS " supplies
    // 500.
    for (std::string_view prefix : {"HTTP ", "HTTP/1.1 ", "HTTP/2 ", "STATUS "}) {
        std::size_t at = upper.find(prefix);
        if (at == std::string::npos) continue;
        std::size_t start = at + prefix.size();
        if (upper.size() < start + 3) continue;
        if (!ascii_digit(upper[start]) || !ascii_digit(upper[start + 1]) || !ascii_digit(upper[start + 2])) continue;
        int value = (upper[start] - '0') * 100 + (upper[start + 1] - '0') * 10 + (upper[start + 2] - '0');
        if (value >= 100 && value <= 599) return static_cast<std::uint16_t>(value);
    }
    return std::nullopt;
}

std::string diagnostic_volume_label(std::string_view path) {
    // The extended-length prefix must go first, as it begins with two backslashes itself and a
    // local drive behind it would be labelled "network". An extended network path then starts with
    // "UNC\".
    if (path.starts_with("\\\\?\\")) path.remove_prefix(4);
    if (path.size() < 2) return "filesystem";
    char first = path[0];
    if (((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z')) && path[1] == ':') {
        return std::string(path.substr(0, 2));
    }
    if (path.starts_with("\\\\") || path.starts_with("UNC\\")) return "network";
    return "filesystem";
}

std::string diagnostic_host_label(std::string_view host) {
    std::string text(host);
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        // s_addr is in network byte order, so b[0] is the first number of the address on any
        // machine.
        auto b = reinterpret_cast<const unsigned char*>(&v4.s_addr);
        if (b[0] == 127) return "loopback";
        // The mask covers 172.16 to 172.31: 20 & 0xF0 is 16 and matches, 32 & 0xF0 is 32 and does
        // not.
        if (b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168) ||
            (b[0] == 169 && b[1] == 254)) {
            return "private";
        }
    }
    // URLs write IPv6 hosts in brackets, which inet_pton does not accept. The stripped form serves
    // the loopback test alone; other hosts are returned with their brackets.
    std::string bare = text.size() > 2 && text.front() == '[' && text.back() == ']' ? text.substr(1, text.size() - 2) : text;
    in6_addr v6{};
    if (inet_pton(AF_INET6, bare.c_str(), &v6) == 1 && std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0) {
        return "loopback";
    }
    return host_without_trailing_dots(host);
}

SourceDiagnostic source_diagnostic_build(std::string_view role, std::string_view address,
                                         bool authentication_configured) {
    SourceDiagnostic source;
    source.role = role == "overlay" ? "overlay" : "base";
    source.authentication_configured = authentication_configured;

    // Subdomain placeholders are filled so that the template can be parsed as an address: "t{s}"
    // becomes "t1". The search resumes one character on, just past the inserted "1".
    std::string substituted(address);
    for (std::size_t at = substituted.find("{s}"); at != std::string::npos; at = substituted.find("{s}", at + 1)) {
        substituted.replace(at, 3, "1");
    }
    auto url = http::parse_url(substituted);
    if (!url) {
        source.provider = "unknown";
        source.endpoint = "unknown";
        // Addresses that cannot be parsed share this one fingerprint, so nothing of their text is
        // recorded.
        source.fingerprint = sha256_hex("invalid-source");
        return source;
    }
    source.provider = provider_of(host_without_trailing_dots(url->host));
    source.endpoint = endpoint_of(source.provider, lower(serialise_path(url->path)));
    if (address.find("{s}") == std::string_view::npos) source.host = diagnostic_host_label(url->host);
    source.options = safe_options(query_pairs(url->query));
    // Covers the bare address, the role and the kept options. Two addresses differing only in user
    // name, password or a dropped parameter share a fingerprint.
    source.fingerprint =
        sha256_hex(serialise_bare(*url) + "|" + std::string(role) + "|" + options_text(source.options));
    return source;
}

void DiagnosticCell::record_url(std::string_view endpoint, const http::Url& request, bool authentication_configured,
                                bool response_received, std::uint16_t status,
                                std::optional<std::string_view> error_code) {
    // observe does not lock by itself, so its callers hold the mutex across the call.
    std::lock_guard lock(mutex_);
    observe(endpoint, request, authentication_configured, response_received, status, error_code);
}

void DiagnosticCell::record_failed_try(std::string_view endpoint, const http::Url& request,
                                       bool authentication_configured, bool response_received, std::uint16_t status,
                                       std::string_view error_code, const RequestTry& tried) {
    std::lock_guard lock(mutex_);
    // Must run before the attempt is filled in: it stores the checked error code and status that
    // are copied from diagnostic_ below.
    const auto observed = observe(endpoint, request, authentication_configured, response_received, status, error_code);
    // The try the failure ended on, as an imagery tile's is kept; a cause only where no
    // answer came.
    AttemptDiagnostic attempt;
    attempt.source = observed.value_or(0);
    attempt.host = diagnostic_host_label(request.host);
    attempt.error_code = diagnostic_.error_code.value_or("UNKNOWN");
    if (attempt.error_code == "SOURCE_NETWORK") attempt.cause = tried.cause;
    attempt.http_status = diagnostic_.error_http_status;
    attempt.attempt = tried.attempt;
    attempt.attempts = tried.attempts;
    diagnostic_.last_attempt = std::move(attempt);
}

std::optional<std::size_t> DiagnosticCell::observe(std::string_view endpoint, const http::Url& request,
                                                   bool authentication_configured, bool response_received,
                                                   std::uint16_t status, std::optional<std::string_view> error_code) {
    // A status counts only when an answer came and it lies within 100 to 599; otherwise neither
    // the source nor the failure gets one.
    const bool valid_status = response_received && status >= 100 && status <= 599;
    // The request's query has to be examined here because origin_of drops it from the address the
    // source is built from.
    bool authenticated = authentication_configured || has_credential_query(request);
    // Only the origin is used, so requests for different paths on one server fall into one entry,
    // told apart further by the caller's endpoint alone.
    SourceDiagnostic built = source_diagnostic_build("base", origin_of(request), authenticated);
    built.endpoint = std::string(endpoint);

    auto& sources = diagnostic_.sources;
    std::optional<std::size_t> observed;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        if (sources[i].endpoint == built.endpoint && sources[i].fingerprint == built.fingerprint) {
            observed = i;
            break;
        }
    }
    if (!observed && sources.size() < kMaxListedSources) {
        sources.push_back(std::move(built));
        observed = sources.size() - 1;
    } else if (!observed) {
        // With the list full, the source is only counted and observed stays empty, so a failure on
        // it is recorded without a failed source.
        if (additional_.size() < kMaxAdditionalSources) additional_.emplace(built.endpoint, built.fingerprint);
        diagnostic_.additional_sources = static_cast<std::uint32_t>(additional_.size());
    }
    if (observed) {
        SourceDiagnostic& source = sources[*observed];
        // Set but not cleared, so a later request without credentials does not undo it.
        if (authenticated) source.authentication_configured = true;
        // Without a valid answer, the host, status and count from earlier answers stay as they
        // were.
        if (valid_status && !request.host.empty()) {
            source.host = diagnostic_host_label(request.host);
            source.http_status = status;
            source.observed_responses = std::min(source.observed_responses + 1, kMaxExactCount);
            // Kept through later successes; data_failure_classify uses it to find which source
            // refused.
            if (status >= 400) source.last_rejection_status = status;
        }
    }
    // A request without an error code leaves an earlier failure in place.
    if (error_code)
        set_failure(diagnostic_, *error_code, observed, valid_status ? std::optional<std::uint16_t>(status) : std::nullopt);
    return observed;
}

// Saves the cell bound before, so bindings nest. They must end in reverse order and on the thread
// that made them, or the wrong cell is restored.
DiagnosticBinding::DiagnosticBinding(SharedDiagnostic cell) : previous_(std::move(t_current_diagnostic)) {
    t_current_diagnostic = std::move(cell);
}

DiagnosticBinding::~DiagnosticBinding() { t_current_diagnostic = std::move(previous_); }

SharedDiagnostic current_diagnostic() { return t_current_diagnostic; }

// Does nothing when no cell is bound, so code shared with other callers can report its phase
// unconditionally.
void acquisition_set_phase(std::string_view phase) {
    if (auto cell = t_current_diagnostic) cell->update([&](AcquisitionDiagnostic& d) { d.phase = phase; });
}

void source_diagnostic_from_url(std::string_view endpoint, const http::Url& request, bool authentication_configured,
                                bool response_received, std::uint16_t status,
                                std::optional<std::string_view> error_code) {
    if (auto cell = t_current_diagnostic)
        cell->record_url(endpoint, request, authentication_configured, response_received, status, error_code);
}

void source_diagnostic_failed_try(std::string_view endpoint, const http::Url& request, bool authentication_configured,
                                  bool response_received, std::uint16_t status, std::string_view error_code,
                                  const RequestTry& tried) {
    if (auto cell = t_current_diagnostic)
        cell->record_failed_try(endpoint, request, authentication_configured, response_received, status, error_code,
                                tried);
}

// Decides whether the closing message repeats a cause already recorded in detail. If it does, the
// record stays, with its source and status; if not, a more general code replaces it.
void data_failure_classify(AcquisitionDiagnostic& diagnostic, std::string_view failure) {
    if (diagnostic.error_code == kPrivateAddressFailure) return;
    const std::string& phase = diagnostic.phase;
    if (phase == "prepare" || phase == "base_download") {
        // A vector run that ends on its failed tiles names no status: the tiles' recorded
        // refusal is its cause, as a network error recorded for them is.
        const bool tiles_failed = failure == "Vector request failed: No vector tiles were downloaded" ||
                                  (failure.starts_with("Vector request failed: ") &&
                                   failure.ends_with(" tiles failed; successful tiles remain cached for retry"));
        // The first test keeps a missing status from equalling a message that has none. A recorded
        // 403 survives a message naming HTTP 403, but not one naming HTTP 500.
        bool same_status = diagnostic.error_http_status &&
                           (diagnostic_http_status(failure) == diagnostic.error_http_status || tiles_failed);
        // A recorded network error is kept only if the message also speaks of a failed request,
        // connection or read; a later failure of another kind replaces it.
        bool network = diagnostic.error_code == "SOURCE_NETWORK" &&
                       (failure.find("request failed") != std::string_view::npos ||
                        failure.find("connection failed") != std::string_view::npos ||
                        failure.find("Failed to read 3D Tiles response") != std::string_view::npos);
        if (same_status || network) return;
    }
    if (phase == "base_download") {
        if (auto status = tiles3d_http_status(failure)) {
            std::optional<std::uint64_t> index;
            std::size_t matches = 0;
            for (std::size_t i = 0; i < diagnostic.sources.size(); ++i) {
                if (diagnostic.sources[i].last_rejection_status == status) {
                    // Remembers the first match while counting them all. If two sources last
                    // refused with 404, the failure becomes SOURCE_HTTP with 404 and no source
                    // named, as either could be the cause.
                    if (matches++ == 0) index = i;
                }
            }
            if (matches > 0) {
                set_failure(diagnostic, "SOURCE_HTTP", matches == 1 ? index : std::nullopt, status);
                return;
            }
        }
    }
    // The fallback for base_download and for phases not named below. It clears the failed source
    // and status, which belong to a cause the message did not confirm.
    std::string_view code = "DATA_SOURCE_FAILED";
    if (phase == "verify") code = "DATA_VERIFICATION_FAILED";
    else if (phase == "export" || phase == "reproject") code = "DATA_PROCESSING_FAILED";
    else if (phase == "prepare") code = "DATA_PREPARATION_FAILED";
    set_failure(diagnostic, code, std::nullopt, std::nullopt);
}

}  // namespace tellan::core
