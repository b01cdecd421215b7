// Upstream fetch of one terrain resource.
#include "terrain_protocol/terrain_fetch.hpp"

#include <array>
#include <charconv>
#include <limits>

#include "terrain_protocol/terrain_layers.hpp"

namespace tellan::terrain_protocol {
namespace {

// Turns a request for one registered resource of a session into an upstream GET.
// terrain_resource_fetch looks up the id, builds the address from the stored template, adds
// session headers only for the endpoint's own origin, pins the tested addresses and reads the body
// up to a cap. A layer document then goes through terrain_layer_rewrite, which registers the ids
// that later requests ask for. The session is shared, so each lock is held briefly and none during
// the network request.
constexpr std::string_view kTileSuffix = ".terrain";
// Compared whole and case-sensitively. No name contains a dash, which is what lets
// terrain_extensions split at dashes.
constexpr std::array<std::string_view, 4> kExtensions = {"octvertexnormals", "vertexnormals", "watermask", "metadata"};

// Digits only, one optional leading "+", within the type's range.
template <class T>
std::optional<T> unsigned_number(std::string_view text) {
    // "+5" gives 5; "++5" fails at the second sign, and "+" alone fails as empty.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    T value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const T digit = static_cast<T>(c - '0');
        // Tested before multiplying, since the product could already wrap. For 32 bits with value
        // 429496729, digit 5 passes and gives 4294967295, while digit 6 is refused.
        if (value > (std::numeric_limits<T>::max() - digit) / 10) return std::nullopt;
        value = static_cast<T>(value * 10 + digit);
    }
    return value;
}

// The search goes on behind the inserted text, so a replacement that contains `from` is not
// expanded again and the loop ends. `from` must not be empty.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The text is pasted into a header line, where a line break would start another header. A refused
// value is simply not forwarded; the fetch goes on without it.
bool forwardable_accept(std::string_view accept) {
    if (accept.size() > kTerrainAcceptCap) return false;
    // Control characters, also the C1 range written as UTF-8.
    for (std::size_t i = 0; i < accept.size(); ++i) {
        const auto b = static_cast<unsigned char>(accept[i]);
        if (b < 0x20 || b == 0x7F) return false;
        if (b == 0xC2 && i + 1 < accept.size()) {
            const auto next = static_cast<unsigned char>(accept[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return false;
        }
    }
    return true;
}

// An upstream answer counts as a request; a 200 read and accepted also as loaded.
void count(TerrainSession& session, std::uint16_t status, bool loaded) {
    // A good fetch calls this twice, first as a request and then as loaded, so `requests` minus
    // `loaded` is the number of answers that were not delivered as a 200. The status is ignored on
    // the second call.
    std::lock_guard lock(session.counters_lock);
    if (loaded) {
        ++session.counters.loaded;
    } else {
        ++session.counters.requests;
        session.counters.lastHttpStatus = status;
    }
}

}  // namespace

// "3/15/7.terrain" gives level 3, x 15, y 7, the last tile of that level, which has 16 columns and
// 8 rows. The pieces are checked from left to right, so the first bad one decides the failure.
TerrainResult<TileCoordinate> terrain_tile_coordinate(std::string_view path) {
    std::array<std::string_view, 3> parts;
    std::size_t n = 0;
    for (std::size_t start = 0;;) {
        const auto slash = path.find('/', start);
        // Checked before storing, because a fourth piece would be written past the end of the
        // array.
        if (n == parts.size()) return std::unexpected(TerrainFailure::bad_coordinate);
        parts[n++] = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    if (n != 3) return std::unexpected(TerrainFailure::bad_coordinate);
    auto level = unsigned_number<std::uint32_t>(parts[0]);
    if (!level) return std::unexpected(TerrainFailure::bad_level);
    auto x = unsigned_number<std::uint64_t>(parts[1]);
    if (!x) return std::unexpected(TerrainFailure::bad_x);
    // Must come before the suffix is cut off: for a shorter piece the subtraction of sizes would
    // wrap.
    if (!parts[2].ends_with(kTileSuffix)) return std::unexpected(TerrainFailure::bad_tile_path);
    auto y = unsigned_number<std::uint64_t>(parts[2].substr(0, parts[2].size() - kTileSuffix.size()));
    if (!y) return std::unexpected(TerrainFailure::bad_y);
    // The level is tested first, which keeps the shifts at 31 bits or less. Level 0 allows x 0 and
    // 1 and only y 0, the two root tiles.
    if (*level > kTerrainMaxLevel || *x >= (std::uint64_t{1} << (*level + 1)) || *y >= (std::uint64_t{1} << *level))
        return std::unexpected(TerrainFailure::bad_coordinate);
    return TileCoordinate{*level, *x, *y};
}

std::optional<std::string> terrain_extensions(std::string_view accept) {
    constexpr std::string_view kKey = "extensions=";
    const auto at = accept.find(kKey);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view value = accept.substr(at + kKey.size());
    // A second "extensions=" ends the value. When there is none, find gives npos and substr keeps
    // everything.
    value = value.substr(0, value.find(kKey));
    value = value.substr(0, value.find_first_of(" ,;"));
    while (value.starts_with('"')) value.remove_prefix(1);
    while (value.ends_with('"')) value.remove_suffix(1);
    if (value.empty()) return std::nullopt;
    for (std::size_t start = 0;;) {
        const auto dash = value.find('-', start);
        const auto piece = value.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start);
        // An empty piece is not in the list either, so "metadata-" and "metadata--watermask" are
        // refused.
        if (std::find(kExtensions.begin(), kExtensions.end(), piece) == kExtensions.end()) return std::nullopt;
        if (dash == std::string_view::npos) break;
        start = dash + 1;
    }
    return std::string(value);
}

// Returns an answer for any HTTP status that came back, and a failure when the request was
// refused, broke off or gave an unusable body.
TerrainResult<TerrainAnswer> terrain_resource_fetch(const std::optional<std::string>& accept, TerrainSession& session,
                                                    const std::string&, const std::string& resourceId,
                                                    const std::string& resourcePath) {
    TerrainResource resource;
    {
        std::lock_guard lock(session.registry_lock);
        auto it = session.registry.resources.find(resourceId);
        if (it == session.registry.resources.end()) return std::unexpected(TerrainFailure::no_such_resource);
        // A copy, since a rewrite or an endpoint refresh may change the registry once the lock is
        // released.
        resource = it->second;
    }

    std::string address;
    if (resource.isLayer) {
        if (resourcePath != "layer.json") return std::unexpected(TerrainFailure::bad_layer_path);
        std::lock_guard lock(session.registry_lock);
        auto cached = session.registry.layerDocuments.find(resourceId);
        // A document rewritten before is answered from the registry without an upstream request,
        // and the counters stay as they are.
        if (cached != session.registry.layerDocuments.end()) return TerrainAnswer{cached->second, true, 200};
        address = resource.url_template;
    } else {
        // Only the parsed numbers, written anew, reach the upstream address.
        auto tile = terrain_tile_coordinate(resourcePath);
        if (!tile) return std::unexpected(tile.error());
        // Writing the numbers anew also drops a plus sign and leading zeros: "+07" goes upstream
        // as 7.
        address = replace_all(resource.url_template, "{z}", std::to_string(tile->level));
        address = replace_all(std::move(address), "{x}", std::to_string(tile->x));
        address = replace_all(std::move(address), "{y}", std::to_string(tile->y));
        // Comes last because the version is text from the layer document: a "{x}" inside it is no
        // longer replaced.
        address = replace_all(std::move(address), "{version}", resource.version);
    }
    auto url = http::parse_url(address);
    if (!url || url->host.empty()) return std::unexpected(TerrainFailure::bad_resource_address);

    http::ClientOptions options = session.client;
    // Templates and parent layers may lead to other hosts. The session's headers can carry the
    // access token, so they go only to the origin of the endpoint.
    const bool same_origin = http::url_origin(*url) == http::url_origin(session.endpoint);
    if (same_origin && !resource.isLayer && accept) {
        if (auto extensions = terrain_extensions(*accept)) {
            auto pairs = http::FormPairs{{"extensions", *extensions}};
            // The template's own query stays in front: "v=1" becomes "v=1&extensions=metadata".
            url->query = url->query && !url->query->empty() ? *url->query + "&" + http::form_encode(pairs)
                                                            : http::form_encode(pairs);
        }
    }
    if (same_origin) {
        std::lock_guard lock(session.headers_lock);
        for (const auto& [name, value] : session.requestHeaders) options.headers.push_back(name + ": " + value);
    }
    // Unlike the session headers, this one goes to every origin.
    if (accept && forwardable_accept(*accept)) options.headers.push_back("Accept: " + *accept);

    // Every upstream name must resolve to public addresses only, and the connection goes to
    // the addresses tested.
    auto pinned = http::public_address_pin(*url, session.network_seam);
    if (!pinned) return std::unexpected(TerrainFailure::address_refused);
    options.connect_to = session.network_seam.connect_to;
    options.extra_ca_file = session.network_seam.extra_ca_file;
    // Has to happen before the client is created, since create takes the options over.
    http::pin_client_addresses(options, *pinned);
    auto client = http::Client::create(std::move(options));
    if (!client) return std::unexpected(TerrainFailure::request_failed);

    std::uint16_t status = 0;
    bool too_large = false;
    std::string body;
    http::StreamReceiver receiver;
    receiver.head = [&](long answered, const http::StreamReceiver::Headers&) {
        status = static_cast<std::uint16_t>(answered);
        // The body of any other status is not wanted; the status alone is passed on.
        return answered == 200;
    };
    receiver.body = [&](std::string_view bytes) {
        // Tested before appending, so `body` never grows past the cap; exactly 16'777'216 bytes
        // still pass. The flag tells this stop apart from a broken connection.
        if (body.size() + bytes.size() > kTerrainBodyCap) {
            too_large = true;
            return false;
        }
        body.append(bytes);
        return true;
    };
    const http::StreamEnd end = client->stream("GET", http::url_serialize(*url), nullptr, receiver);
    // No status means that no answer arrived, so nothing is counted.
    if (end.status == 0) return std::unexpected(TerrainFailure::request_failed);
    status = static_cast<std::uint16_t>(end.status);
    count(session, status, false);
    // Not a failure of the fetch: the caller gets the upstream status with an empty body.
    if (status != 200) return TerrainAnswer{{}, resource.isLayer, status};
    // Comes before the check of end.error, because stopping the stream from the receiver may be
    // reported as an error as well.
    if (too_large) return std::unexpected(TerrainFailure::response_too_large);
    if (end.error) return std::unexpected(TerrainFailure::response_failed);

    if (resource.isLayer) {
        // The final address serves as the base for relative references in the document.
        auto rewritten = terrain_layer_rewrite(session, resourceId, body, *url);
        if (!rewritten) return std::unexpected(rewritten.error());
        body = std::move(*rewritten);
    }
    // Reached only after a successful rewrite, so a layer document that was refused counts as a
    // request but not as loaded.
    count(session, 200, true);
    return TerrainAnswer{std::move(body), resource.isLayer, 200};
}

}  // namespace tellan::terrain_protocol
