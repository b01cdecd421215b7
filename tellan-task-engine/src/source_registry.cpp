// Registration, lookup and listing of imagery sources, and the overlay checks.
#include "tellan/task_engine/source_registry.hpp"

#include <unordered_set>

#include "record_rows.hpp"

namespace tellan::task_engine {
namespace {

// Stores each imagery source as one JSON body holding its endpoint and a descriptor derived from
// it, and checks a task's annotation overlays against those rows. Registration validates and
// fingerprints the endpoint first, then compares and writes inside an immediate transaction. The
// fingerprint becomes the descriptor's configRevision, and overlay references must carry the same
// value, so a task planned against an edited configuration is refused. Listing hands out
// descriptors only, while the overlay check returns full endpoints.
constexpr std::string_view kSelectSource = "SELECT body FROM sources WHERE source_id=?1";
// Serves both new and edited sources. Without replace_existing, an existing row has already led to
// a return before this runs, so only an explicit edit overwrites one.
constexpr std::string_view kUpsertSource =
    "INSERT INTO sources(source_id, body) VALUES (?1, ?2)\nON CONFLICT(source_id) DO UPDATE SET body=excluded.body";
constexpr std::string_view kListSources = "SELECT body FROM sources ORDER BY source_id";

// Compares plain ASCII ranges, so the result does not depend on the locale and letters outside
// ASCII are refused.
bool valid_source_id(std::string_view id) {
    if (id.size() > kMaxSourceIdBytes) return false;
    for (char c : id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

SourceDescriptor descriptor_for(const HttpSource& endpoint, std::uint8_t min_zoom, std::uint8_t max_zoom,
                                std::string config_revision) {
    SourceDescriptor d;
    d.id = endpoint.id;
    d.displayName = endpoint.name;
    d.attribution = endpoint.attribution;
    d.license = endpoint.license;
    d.bulkDownloadAllowed = true;
    d.scheme = endpoint.scheme;
    d.tileSize = endpoint.tileSize;
    d.minZoom = min_zoom;
    d.maxZoom = max_zoom;
    d.configRevision = std::move(config_revision);
    // Only the version of the credentials is copied, so a listing can show that they changed
    // without carrying the authentication data.
    if (endpoint.authentication) d.credentialRefVersion = endpoint.authentication->version;
    d.elevationEncoding = endpoint.elevationEncoding;
    return d;
}

}  // namespace

// With replace_existing off, registering the same source again is harmless: the stored descriptor
// comes back and nothing is written, so the first configured_at stays. Different parameters under
// the same ID give SOURCE_EXISTS.
Result<SourceDescriptor> ledger_source_register(Ledger& ledger, HttpSource endpoint, std::uint8_t min_zoom,
                                                std::uint8_t max_zoom, bool replace_existing, UtcTime configured_at,
                                                const SourceEndpointChecks& checks) {
    if (auto r = checks.validate(endpoint); !r) return std::unexpected(r.error());
    if (!valid_source_id(endpoint.id) || min_zoom > max_zoom || max_zoom > 22 ||
        endpoint.minIntervalMs > kMaxSourceIntervalMs)
        return fail("INVALID_SOURCE", "Invalid source ID, zoom range, or request interval");
    // The fingerprint is computed before the write lock is taken.
    SourceDescriptor descriptor = descriptor_for(endpoint, min_zoom, max_zoom, checks.fingerprint(endpoint));

    // The lock covers lookup and write together, so two registrations of one new ID cannot both
    // find it free.
    auto guard = ledger_begin_immediate(ledger);
    if (!guard) return std::unexpected(guard.error());
    if (!replace_existing) {
        auto stored = rows::query_body<RegisteredSource>(ledger, kSelectSource, endpoint.id);
        if (!stored) return std::unexpected(stored.error());
        if (*stored) {
            // Comparing the JSON forms covers every serialized endpoint field without listing
            // them. The zoom range is compared separately because it is stored in the descriptor.
            const bool same = json::to_value((*stored)->endpoint) == json::to_value(endpoint) &&
                              (*stored)->descriptor.minZoom == min_zoom && (*stored)->descriptor.maxZoom == max_zoom;
            if (!same)
                return fail("SOURCE_EXISTS",
                            "Source ID already has different parameters; use a new ID or explicitly edit it");
            return std::move((*stored)->descriptor);
        }
    }
    // The descriptor is copied because it is also the return value; the endpoint is moved, so from
    // here on its ID must be read from body.
    const RegisteredSource body{descriptor, std::move(endpoint), configured_at};
    if (auto r = rows::write(ledger, kUpsertSource, body.endpoint.id, json::to_text(body)); !r)
        return std::unexpected(r.error());
    if (auto r = commit_or_rollback(*guard); !r) return std::unexpected(r.error());
    return descriptor;
}

Result<std::optional<RegisteredSource>> ledger_source_get(Ledger& ledger, std::string_view source_id) {
    return rows::query_body<RegisteredSource>(ledger, kSelectSource, source_id);
}

// One body that cannot be decoded fails the whole listing, since reading ends at the first error.
Result<std::vector<SourceDescriptor>> ledger_sources_list(Ledger& ledger) {
    auto sources = rows::query_bodies<RegisteredSource>(ledger, kListSources);
    if (!sources) return std::unexpected(sources.error());
    std::vector<SourceDescriptor> out;
    out.reserve(sources->size());
    for (auto& s : *sources) out.push_back(std::move(s.descriptor));
    return out;
}

// Returns the endpoints in the order of the references, or none if the task has no export options.
// The first reference that fails ends the check with its error.
Result<std::vector<HttpSource>> ledger_check_overlay_sources(Ledger& ledger, const TaskSpec& spec,
                                                             const RegisteredSource& base) {
    if (!spec.exportOptions) return std::vector<HttpSource>{};
    const auto& refs = spec.exportOptions->overlaySources;
    if (refs.size() > kMaxOverlaySources) return fail("INVALID_OVERLAY", "At most four annotation sources are supported");
    std::vector<HttpSource> endpoints;
    // The views point into the reference list of spec, which outlives this set.
    std::unordered_set<std::string_view> seen;
    for (const auto& ref : refs) {
        if (ref.sourceId == base.descriptor.id || !seen.insert(ref.sourceId).second)
            return fail("INVALID_OVERLAY", "Repeated or self overlay");
        auto source = ledger_source_get(ledger, ref.sourceId);
        if (!source) return std::unexpected(source.error());
        if (!*source) return fail("SOURCE_NOT_FOUND", "Annotation source is no longer configured");
        const SourceDescriptor& d = (*source)->descriptor;
        if (ref.configRevision != d.configRevision) return fail("PLAN_STALE", "Annotation configuration has changed");
        // Each requested level must be covered: a source for 0 to 18 fails a task with levels 17,
        // 18 and 19. The overlay must also share the base's tile size.
        const bool zooms_fit = std::ranges::all_of(spec.zoomLevels, [&](std::uint8_t z) {
            return z >= d.minZoom && z <= d.maxZoom;
        });
        if (d.tileSize != base.descriptor.tileSize || !zooms_fit)
            return fail("INVALID_OVERLAY", "Annotation pixel size or zoom range is incompatible");
        endpoints.push_back(std::move((*source)->endpoint));
    }
    return endpoints;
}

}  // namespace tellan::task_engine
