// Layer documents of terrain sessions: checks, registration, rewriting, endpoint refresh.
#include "terrain_protocol/terrain_layers.hpp"

#include <algorithm>

#include "tellan/base/digest.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/record.hpp"

namespace tellan::terrain_protocol {
namespace {

// Replaces the tile and parent addresses in a layer document by relative paths with random ids,
// and keeps the real addresses under those ids in the session's registry for later fetches.
// terrain_layer_rewrite resolves each address through terrain_reference_resolve, which carries the
// query of the document's address along within one origin. When the endpoint is renewed,
// terrain_endpoint_refresh exchanges those query pairs in the registered addresses, and the
// session's headers with them. Locks are taken in the order endpoint, registry, headers; another
// order could deadlock.
std::string layers_replace_all(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Placeholders such as {z} and {version} keep their braces in a written address.
std::string with_braces(const http::Url& url) {
    // A stored template is later searched for "{z}" as plain text; left as "%7Bz%7D" it would
    // never be filled in.
    return layers_replace_all(layers_replace_all(http::url_serialize(url), "%7B", "{"), "%7D", "}");
}

// Compares effective ports, so an https address without a port equals one that names 443.
bool same_origin(const http::Url& a, const http::Url& b) {
    return a.scheme == b.scheme && a.host == b.host && a.port_or_default() == b.port_or_default();
}

bool has_name(const http::FormPairs& pairs, const std::string& name) {
    return std::any_of(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == name; });
}

}  // namespace

// With the base query "a=1&b=2", a reference on the same origin with "b=3" ends up with "b=3&a=1":
// its own value wins and missing names are added.
TerrainResult<std::string> terrain_reference_resolve(const http::Url& base, std::string_view reference) {
    const std::string base_text = http::url_serialize(base);
    auto joined = http::resolve_reference(base_text, reference);
    if (!joined) return std::unexpected(TerrainFailure::invalid_reference);
    auto url = http::parse_url(*joined);
    // User names, passwords and fragments are refused, as is an address without a host.
    if (!url || !url->username.empty() || url->password || url->fragment || url->host.empty())
        return std::unexpected(TerrainFailure::invalid_reference);
    // Plain http is accepted only from a document that itself came over http, so an https layer
    // cannot lead to unencrypted tiles.
    if (url->scheme != "https" && !(base.scheme == "http" && url->scheme == "http"))
        return std::unexpected(TerrainFailure::invalid_reference);
    // The base query may hold access parameters, so another origin does not receive it.
    if (same_origin(base, *url) && base.query) {
        const auto own = http::form_decode(url->query.value_or(""));
        auto pairs = own;
        // Looks in `own`, not in the growing list, so a name that the base repeats is carried over
        // each time.
        for (const auto& pair : http::form_decode(*base.query))
            if (!has_name(own, pair.first)) pairs.push_back(pair);
        // With nothing added the query keeps its original spelling; encoding it again could change
        // it.
        if (pairs.size() != own.size()) url->query = http::form_encode(pairs);
    }
    return with_braces(*url);
}

// Checks the document, registers its addresses, writes the new text and caches it under
// `resourceId`. The registry lock is held from the size check to the caching, so two rewrites
// cannot both pass the limit on the same free places.
TerrainResult<std::string> terrain_layer_rewrite(TerrainSession& session, const std::string& resourceId,
                                                 std::string_view document, const http::Url& documentAddress) {
    auto parsed = json::parse(document);
    if (!parsed) return std::unexpected(TerrainFailure::invalid_layer);
    json::Value layer = std::move(*parsed);
    const json::Value* format = layer.find("format");
    if (!layer.is_object() || !format || !format->is_string() ||
        (format->as_string() != "heightmap-1.0" && format->as_string() != "quantized-mesh-1.0"))
        return std::unexpected(TerrainFailure::unsupported_format);
    const json::Value* version_value = layer.find("version");
    // A version that is missing or not text counts as empty, and "{version}" in a template is then
    // replaced by nothing.
    const std::string version = version_value && version_value->is_string() ? version_value->as_string() : "";
    json::Value* tiles = layer.find("tiles");
    if (!tiles || !tiles->is_array()) return std::unexpected(TerrainFailure::no_tile_templates);
    auto& templates = tiles->as_array();
    if (templates.empty() || templates.size() > kTerrainMaxTemplates)
        return std::unexpected(TerrainFailure::invalid_tile_templates);

    std::string written;
    {
        std::lock_guard registry(session.registry_lock);
        auto& resources = session.registry.resources;
        // Tested before anything is registered. The >= keeps one place free for the parent: at
        // most the limit less one is used once the templates are in.
        if (resources.size() + templates.size() >= kTerrainMaxResources)
            return std::unexpected(TerrainFailure::nesting_too_large);
        for (auto& element : templates) {
            if (!element.is_string()) return std::unexpected(TerrainFailure::invalid_template);
            auto address = terrain_reference_resolve(documentAddress, element.as_string());
            if (!address) return std::unexpected(address.error());
            const std::string id = random_uuid_v4();
            resources[id] = TerrainResource{std::move(*address), version, false};
            // Here the braces are meant for the web view, which fills in its numbers; the result
            // has the "level/x/y.terrain" form that terrain_tile_coordinate reads.
            element = json::Value("../" + id + "/{z}/{x}/{y}.terrain");
        }
        if (json::Value* parent = layer.find("parentUrl"); parent && parent->is_string()) {
            auto address = terrain_reference_resolve(documentAddress, parent->as_string());
            if (!address) return std::unexpected(address.error());
            auto parent_url = http::parse_url(*address);
            if (!parent_url) return std::unexpected(TerrainFailure::invalid_parent);
            // Resolved like any relative reference, so the slash matters: from "base/" this gives
            // "base/layer.json", while from "base" the last segment is replaced.
            auto document_url = terrain_reference_resolve(*parent_url, "layer.json");
            if (!document_url) return std::unexpected(document_url.error());
            const std::string id = random_uuid_v4();
            // Registered as a layer, so its own document is fetched and rewritten when asked for.
            // Its version is empty here because only that document states it.
            resources[id] = TerrainResource{std::move(*document_url), "", true};
            *parent = json::Value("../" + id + "/");
        }
        // The session's texts replace the attribution of the document; without any, the document
        // keeps its own.
        if (!session.attributions.empty()) {
            std::string joined;
            for (const auto& text : session.attributions) joined += (joined.empty() ? "" : " ") + text;
            layer["attribution"] = json::Value(std::move(joined));
        }
        // Written before the check below, so that the text searched is exactly the text returned,
        // attribution included.
        written = json::to_text(layer);

        // No header value (the access token above all) may reach the web view.
        {
            std::lock_guard headers(session.headers_lock);
            for (const auto& [name, value] : session.requestHeaders) {
                std::string_view secret = value;
                // The token could appear without its scheme word, so only the part after "Bearer "
                // is searched for.
                if (secret.starts_with("Bearer ")) secret.remove_prefix(7);
                // Values under 9 bytes are skipped, as a short one could occur in the document by
                // chance and block it.
                if (secret.size() >= 9 && written.find(secret) != std::string::npos)
                    return std::unexpected(TerrainFailure::credential_in_document);
            }
        }
        // Cached only once the check has passed. Later requests get the same text with the same
        // ids instead of using up new places in the registry.
        session.registry.layerDocuments[resourceId] = written;
    }
    return written;
}

// Cached layer documents need no change, since they name ids and not addresses. Only the addresses
// behind the ids are updated.
TerrainResult<void> terrain_endpoint_refresh(TerrainSession& session, const IonEndpoint& endpoint) {
    auto fresh = http::parse_url(endpoint.url);
    if (!fresh) return std::unexpected(TerrainFailure::invalid_endpoint);
    // Only the query and the headers may differ from the endpoint the session began with; another
    // origin or path is refused before anything changes.
    if (http::url_origin(*fresh) != http::url_origin(session.endpoint) || fresh->path != session.endpoint.path)
        return std::unexpected(TerrainFailure::endpoint_moved);

    // Held to the end, so refreshes run one after the other and each removes the pairs that the
    // one before it put in.
    std::lock_guard current(session.endpoint_lock);
    const auto old_pairs = http::form_decode(session.currentEndpoint.query.value_or(""));
    const auto new_pairs = http::form_decode(fresh->query.value_or(""));
    {
        std::lock_guard registry(session.registry_lock);
        for (auto& [id, resource] : session.registry.resources) {
            auto url = http::parse_url(resource.url_template);
            if (!url) return std::unexpected(TerrainFailure::bad_resource_address);
            // Addresses on other origins never received the endpoint's query, so they stay as they
            // are.
            if (http::url_origin(*url) != http::url_origin(*fresh)) continue;
            auto pairs = http::form_decode(url->query.value_or(""));
            // Removes a pair only when name and value both match. With old "a=1" and new "a=9",
            // "v=5&a=1" shrinks to "v=5" and ends as "v=5&a=9"; a template's own "a=2" would stay
            // and keep the new value out.
            std::erase_if(pairs, [&](const auto& pair) {
                return std::find(old_pairs.begin(), old_pairs.end(), pair) != old_pairs.end();
            });
            // Names are tested against this copy, so a name repeated in the new query is added
            // each time.
            const auto remaining = pairs;
            for (const auto& pair : new_pairs)
                if (!has_name(remaining, pair.first)) pairs.push_back(pair);
            // Drops the query altogether, so no bare "?" is left at the end of the address.
            if (pairs.empty()) url->query.reset();
            else url->query = http::form_encode(pairs);
            resource.url_template = with_braces(*url);
        }
        std::lock_guard headers(session.headers_lock);
        // Replaced as a whole: a header that the new endpoint no longer names is gone.
        session.requestHeaders = HeaderMap(endpoint.headers.begin(), endpoint.headers.end());
    }
    // Comes last because the old query is needed above to find the outdated pairs, and an earlier
    // return keeps the old endpoint.
    session.currentEndpoint = std::move(*fresh);
    return {};
}

}  // namespace tellan::terrain_protocol
