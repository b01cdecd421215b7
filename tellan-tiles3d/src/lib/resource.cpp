// Address checks, resource keys and reference registration of the bundle download.
#include "tellan/tiles3d/resource.hpp"

#include <algorithm>
#include <cstring>
#include <set>

#include "tellan/base/digest.hpp"
#include "tellan/base/http/url.hpp"

namespace tellan::tiles3d {
namespace {

// Turns the references found in a document into checked addresses, local asset names and queued
// downloads. root_request makes the starting request, and register_resource_reference resolves
// each reference against the current one, refuses cycles and queues what is new. Files are named
// by resource_key, so the same resource asked for twice is one file. The queue and the set of
// queued paths live in the ReferenceContext that the caller passes to each call.
// resolve_implicit_resource_url only works out an address and queues nothing.
constexpr std::string_view kAddressRule = "3D Tiles resources require HTTP(S) without URL user information";

bool allowed_address(const http::Url& url) {
    return (url.scheme == "http" || url.scheme == "https") && !url.host.empty() && url.username.empty() &&
           !url.password;
}

bool same_origin(const http::Url& a, const http::Url& b) {
    // Ports are compared with defaults filled in, so an https address without a port equals one
    // with :443.
    return a.scheme == b.scheme && a.host == b.host && a.port_or_default() == b.port_or_default();
}

// Appends the pairs of `sources` whose names `url` lacks, the first occurrence of a name winning.
void carry_query_pairs(http::Url& url, const std::vector<const http::Url*>& sources) {
    std::set<std::string> names;
    for (auto& [name, value] : http::form_decode(url.query.value_or(""))) names.insert(name);
    http::FormPairs appended;
    for (const http::Url* source : sources) {
        // Pairs from another origin are skipped, so that query values meant for one server are not
        // sent to another.
        if (!source || !same_origin(*source, url)) continue;
        for (auto& [name, value] : http::form_decode(source->query.value_or("")))
            if (names.insert(name).second) appended.emplace_back(name, value);
    }
    // Leaves the query exactly as it was; an absent one does not become an empty one.
    if (appended.empty()) return;
    std::string query = url.query.value_or("");
    if (!query.empty()) query += '&';
    url.query = query + http::form_encode(appended);
}

std::string extension_of(std::string_view path, ResourceKind kind) {
    const auto dot = path.rfind('.');
    const auto slash = path.rfind('/');
    // A dot before the last slash belongs to a directory: "/v1.2/tile" has no extension and falls
    // through to the default.
    if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
        std::string ext(path.substr(dot + 1));
        // The extension becomes part of a file name, so only 1 to 10 ASCII letters and digits are
        // accepted. "Tile.B3DM" gives "b3dm".
        const bool plain = !ext.empty() && ext.size() <= 10 &&
                           std::all_of(ext.begin(), ext.end(), [](char c) {
                               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
                           });
        if (plain) {
            for (auto& c : ext)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            return ext;
        }
    }
    return kind == ResourceKind::Tileset ? "json" : "bin";
}

}  // namespace

std::expected<void, std::string> check_download_options(const DownloadOptions& o) {
    // Zero is refused for the size and subtree limits; it does not mean unlimited.
    if (o.concurrency < 1 || o.concurrency > 64 || o.max_retries > 10 || o.max_subtree_resources == 0 ||
        o.max_resource_bytes == 0 || o.max_total_bytes == 0)
        return std::unexpected("Invalid download limits");
    return {};
}

ResourceRequest root_request(const std::string& root_url) {
    ResourceRequest root;
    root.url = root_url;
    root.asset_path = "tileset.json";
    root.kind = ResourceKind::Tileset;
    // The root's own key starts the chain, so a reference leading back to the same address and
    // transform is found to be a cycle.
    root.ancestors = {resource_key(root_url, kIdentity, ResourceKind::Tileset)};
    return root;
}

std::expected<void, std::string> validate_resource_url(std::string_view text) {
    auto url = http::parse_url(text);
    if (!url || !allowed_address(*url)) return std::unexpected(std::string(kAddressRule));
    return {};
}

std::string resource_key(std::string_view url, const WorldTransform& transform, ResourceKind kind) {
    Sha256 hash;
    hash.update(url);
    // A tile's key depends on its placement, so one address under two transforms gives two files.
    // Auxiliary resources leave the transform out and share one file wherever they are used.
    if (kind != ResourceKind::Auxiliary) {
        // The transform's 16 doubles in little-endian order (the host order here).
        static_assert(std::endian::native == std::endian::little);
        char bytes[sizeof(double) * 16];
        std::memcpy(bytes, transform.data(), sizeof bytes);
        hash.update(std::string_view(bytes, sizeof bytes));
    }
    return hash.hex();
}

std::expected<std::string, std::string> register_resource_reference(ReferenceContext& context,
                                                                     std::string_view reference,
                                                                     const WorldTransform& transform,
                                                                     ResourceKind kind) {
    // A data URI carries its own content, so it is returned unchanged and nothing is queued.
    if (reference.starts_with("data:")) return std::string(reference);
    auto resolved = http::resolve_reference(context.current.url, reference);
    if (!resolved) return std::unexpected("Invalid resource URI");
    std::string text, extension;
    if (!context.carry_query && http::plain_http_url(*resolved)) {
        // Read and written again, it would come back as it is.
        text = std::move(*resolved);
        extension = extension_of(std::string_view(text).substr(text.find('/', text.find("//") + 2)), kind);
    } else {
        auto url = http::parse_url(*resolved);
        if (!url || !allowed_address(*url)) return std::unexpected(std::string(kAddressRule));
        if (context.carry_query) {
            auto root = http::parse_url(context.root_url);
            auto document = http::parse_url(context.current.url);
            // The document comes before the root, so its value wins when both have the same name.
            // A document address that does not parse is passed as null and skipped.
            if (root && same_origin(*url, *root))
                carry_query_pairs(*url, {document ? &*document : nullptr, &*root});
        }
        // A fragment is not sent to the server, and keeping it would give one resource several
        // keys.
        url->fragment.reset();
        text = http::url_serialize(*url);
        extension = extension_of(url->path, kind);
    }
    const std::string key = resource_key(text, transform, kind);
    // Only the chain from the root to this document is searched, so two separate branches may use
    // the same resource without an error.
    if (std::find(context.current.ancestors.begin(), context.current.ancestors.end(), key) !=
        context.current.ancestors.end())
        return std::unexpected("Cyclic external 3D Tiles reference");
    const std::string local = key + "." + extension;
    const std::string asset_path = "assets/" + local;
    // A path queued before is not queued again, but the caller still gets its local name below.
    if (context.queued_paths.insert(asset_path)) {
        ResourceRequest request;
        request.url = text;
        request.asset_path = asset_path;
        request.ancestors = context.current.ancestors;
        request.ancestors.push_back(key);
        request.transform = transform;
        request.depth = context.current.depth + 1;
        request.kind = kind;
        context.queue.push_back(std::move(request));
        // The callback runs after the push, so on cancellation the new request is already in the
        // queue.
        if (context.on_queued && !context.on_queued()) return std::unexpected("3D Tiles download cancelled");
    }
    // The root document sits beside the assets directory and the others inside it, so the root
    // needs the "assets/" prefix and the rest refer to their neighbour by bare name.
    return context.current.asset_path == "tileset.json" ? asset_path : local;
}

std::expected<std::string, std::string> resolve_implicit_resource_url(const DownloadOptions& options,
                                                                      std::string_view base_url,
                                                                      std::string_view root_url,
                                                                      std::string_view address) {
    auto resolved = http::resolve_reference(base_url, address);
    if (!resolved) return std::unexpected("Invalid implicit resource URI");
    auto url = http::parse_url(*resolved);
    if (!url || !allowed_address(*url)) return std::unexpected(std::string(kAddressRule));
    if (options.carry_query) {
        auto root = http::parse_url(root_url);
        // No origin test is needed here, because carry_query_pairs skips a root of another origin
        // itself.
        if (root) carry_query_pairs(*url, {&*root});
    }
    return http::url_serialize(*url);
}

}  // namespace tellan::tiles3d
