// The 3D Tiles kind's engine.
#include "data_credentials/tiles3d_kind.hpp"

#include <cmath>

#include "tellan/tiles3d/ion.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/base/http/guarded_fetch.hpp"
#include "tellan/base/http/url.hpp"
#include "tellan/core/boundary.hpp"
#include "tellan/tiles3d/bundle_download.hpp"

namespace tellan::data_credentials {
namespace {

CommandError plan_invalid(std::string message) { return {"DATA_PLAN_INVALID", std::move(message)}; }

// Only the form of the address is checked here; nothing is fetched. An address whose query carries
// a token key gets its own code, DATA_CREDENTIAL_REQUIRED, because the user can cure that by
// making a saved connection.
Result<void> check_tileset_address(const std::string& text) {
    auto url = http::parse_url(text);
    if (!url) return std::unexpected(plan_invalid("3D Tiles 地址无效"));
    if (url->scheme != "https" || !url->username.empty() || url->password || url->fragment)
        return std::unexpected(plan_invalid("3D Tiles 需要不含账号密码的 HTTPS 地址"));
    if (http::query_has_token_key(url->query.value_or("")))
        return fail("DATA_CREDENTIAL_REQUIRED", "请在三维数据连接中填写凭证，并使用连接创建任务");
    return {};
}

// Checks a request and returns a normalised copy. The bounds and polygons that come out can differ
// from those that went in, and the later steps must use the returned request, since the output
// check compares them with the bundle.
Result<data_jobs::ValidatedDataRequest> validate_tiles3d(const records::DataRequest& request) {
    records::Tiles3dSpec spec = std::get<records::Tiles3dSpec>(request);
    if (auto checked = check_tileset_address(spec.tilesetUrl); !checked) return std::unexpected(checked.error());
    if (spec.bounds) {
        const auto& b = *spec.bounds;
        // Called only for its refusal of bad bounds; the area it returns is dropped.
        auto area = core::boundary_for_tiles3d(core::Extent{b[0], b[1], b[2], b[3]}, std::nullopt);
        if (!area) return std::unexpected(plan_invalid(area.error()));
    }
    if (spec.boundary) {
        // A working copy is validated and put back into the spec only after every check on it has
        // passed.
        core::Polygons polygons = spec.boundary->polygons;
        auto extent = core::validate_boundary(polygons);
        if (!extent) return std::unexpected(plan_invalid(extent.error()));
        // With a polygon present its extent is the authority, and given bounds only have to agree
        // within 0.000001 on each side. A west of 10.0000005 against a polygon west of 10 passes;
        // 10.00001 is refused.
        const records::Bounds box{extent->west, extent->south, extent->east, extent->north};
        if (spec.bounds)
            for (int i = 0; i < 4; ++i)
                if (std::fabs((*spec.bounds)[i] - box[i]) > 0.000001)
                    return std::unexpected(plan_invalid("三维下载范围与多边形边界不匹配"));
        // Takes the polygon's own extent, even when bounds were given. This removes the small
        // difference tolerated above, which matters because verify_tiles3d_output compares bounds
        // with no tolerance.
        spec.bounds = box;
        spec.boundary->polygons = std::move(polygons);
    }
    // An id and a revision come together or not at all. A request that names only the id must
    // therefore go through the engine's prepare step first, which fills in the revision.
    if (spec.connectionId.has_value() != spec.connectionRevision.has_value())
        return std::unexpected(plan_invalid("三维连接与版本不匹配"));
    return data_jobs::ValidatedDataRequest{records::DataRequest(std::move(spec)), 0};
}

}  // namespace

// For a saved connection the address plays no part: id "a" at revision "3" gives the hash of
// "tiles3d:a:3". The run and the output check both call this, so changing the text format makes
// bundles already on disk fail verification.
Result<std::string> export_request_fingerprint(const records::Tiles3dSpec& spec) {
    if (spec.connectionId && spec.connectionRevision)
        return sha256_hex("tiles3d:" + *spec.connectionId + ":" + *spec.connectionRevision);
    auto url = http::parse_url(spec.tilesetUrl);
    if (!url) return fail("DATA_STORAGE_ERROR", "relative URL without a base");
    return sha256_hex(http::url_serialize(*url));
}

// Recomputes from the task's request what the bundle should have recorded, then compares
// fingerprint, bounds and boundary. A bundle that is intact but was made for another request is
// refused as well.
Result<json::Value> verify_tiles3d_output(const records::DataDownloadTask& task) {
    const auto* spec = std::get_if<records::Tiles3dSpec>(&task.request);
    if (!spec) return fail("DATA_KIND_UNAVAILABLE", std::string(data_jobs::kKindUnavailable));
    auto bundle = tiles3d::verify_bundle(task.outputDir);
    if (!bundle) return fail("DATA_INSPECTION_FAILED", bundle.error());
    auto fingerprint = export_request_fingerprint(*spec);
    if (!fingerprint) return std::unexpected(fingerprint.error());
    // The presence test comes first so that the bundle's boundary is dereferenced only when both
    // sides have one. Two absent boundaries count as a match.
    const bool boundary_matches =
        bundle->boundary.has_value() == spec->boundary.has_value() &&
        (!spec->boundary || core::boundary_polygons_equal(bundle->boundary->polygons, spec->boundary->polygons));
    if (bundle->sourceFingerprint != *fingerprint || bundle->bounds != spec->bounds || !boundary_matches)
        return fail("DATA_INSPECTION_FAILED", "三维成果与此下载计划不匹配");
    return json::to_value(*bundle);
}

// Each callback holds its own copy of the services, so the argument may go away after this call.
// The credential store is copied only as a pointer and must outlive the engine.
data_jobs::DataKindEngine tiles3d_kind_engine(Tiles3dServices services) {
    data_jobs::DataKindEngine engine;
    engine.prepare = [services](const data_jobs::DataRequester& requester,
                                records::DataRequest request) -> Result<records::DataRequest> {
        auto& spec = std::get<records::Tiles3dSpec>(request);
        // A request with a plain address passes through untouched.
        if (!spec.connectionId) return request;
        auto connection = load_tiles3d_connection({requester.ledger_path, services.credentials}, requester.account_id,
                                                  *spec.connectionId);
        if (!connection) return std::unexpected(connection.error());
        // A revision given by the request must still be the current one; a request without a
        // revision takes the current one below.
        if (spec.connectionRevision && *spec.connectionRevision != connection->revision)
            return fail("DATA_CONNECTION_CHANGED", "三维连接已更新，请重新创建任务或定时模板");
        // Only an ion connection may stand without a tileset address: any other would
        // download the ion endpoint's answer as its tileset.
        if (connection->kind != "cesiumIon" && !connection->tilesetUrl)
            return fail("DATA_CONNECTION_INVALID", "三维连接缺少 tileset 地址");
        // Replaces whatever address the request carried, so a caller cannot pair a saved
        // connection with an address of its own. Storing the revision next to it ties the run to
        // this state of the connection.
        spec.tilesetUrl = tiles3d_connection_url(*connection, services.ion_api_origin);
        spec.connectionRevision = connection->revision;
        return request;
    };
    engine.validate = validate_tiles3d;
    // Reports the address only for a request without a saved connection; with one it answers
    // nothing. The lookup is set only when name overrides exist.
    engine.own_address = [services](const records::DataRequest& request) -> std::optional<data_jobs::OwnAddress> {
        const auto& spec = std::get<records::Tiles3dSpec>(request);
        if (spec.connectionId) return std::nullopt;
        data_jobs::OwnAddress own{spec.tilesetUrl, {}};
        if (!services.resolve.empty()) own.lookup = http::lookup_with_entries(services.resolve);
        return own;
    };
    // Works on a bound request. Errors leave here as plain text, so the codes of inner failures
    // are dropped and only their messages are kept.
    engine.run = [services](const data_jobs::DataRun& run) -> std::expected<json::Value, std::string> {
        const auto& spec = std::get<records::Tiles3dSpec>(run.task.request);
        tiles3d::Tiles3dDownloadOptions options;
        options.bounds = spec.bounds;
        options.boundary = spec.boundary;
        options.tilesetUrl = spec.tilesetUrl;
        options.output_dir = run.task.outputDir;
        options.proxy = run.proxy;
        // Filled by position, so the order must follow the members of the limits type. The two
        // large values are 256 × 1024² and 100 × 1024³. This replaces the whole object and must
        // stay ahead of the code below that sets its headers.
        options.limits = {8, 3, 100'000, 268'435'456, 107'374'182'400, {}, false};
        options.extra_ca_file = services.extra_ca_file;
        options.resolve = services.resolve;
        options.connect_to = services.connect_to;
        // A saved connection's address is the user's; the agent's own address reaches public hosts only.
        options.public_only = run.public_only && !spec.connectionId;
        if (spec.connectionId && spec.connectionRevision) {
            // Secrets are read only now and are never written into the task's request. Asking by
            // revision makes the run use the connection the request was bound to.
            auto resolved = data_connection_credentials({run.ledger_path, services.credentials}, run.account_id,
                                                        *spec.connectionId, *spec.connectionRevision);
            if (!resolved) return std::unexpected(resolved.error().message);
            const auto headers = resolved->secrets.headers.value_or(std::map<std::string, std::string>{});
            if (resolved->connection.kind == "cesiumIon") {
                tiles3d::IonRequest ion{services.ion_api_origin, resolved->secrets.token.value_or(""), "3DTILES",
                               resolved->connection.assetId.value_or(0), run.proxy, services.extra_ca_file,
                               services.resolve, services.connect_to};
                // An ion connection takes two steps: the token and asset id are exchanged for an
                // endpoint, whose address and headers then drive the download.
                auto endpoint = tiles3d::request_ion_endpoint(ion);
                if (!endpoint) return std::unexpected(endpoint.error());
                options.tilesetUrl = endpoint->url;
                options.limits.headers = endpoint->headers;
                // The connection's own headers are laid over the endpoint's and win on the same
                // name, except authorization headers, which are skipped so that they cannot
                // replace the endpoint's authorization.
                for (const auto& [name, value] : headers)
                    if (!tiles3d::is_authorization_header(name)) options.limits.headers[name] = value;
            } else {
                if (!resolved->connection.tilesetUrl) return std::unexpected("三维连接缺少 tileset 地址");
                options.tilesetUrl = *resolved->connection.tilesetUrl;
                options.limits.headers = headers;
            }
        }
        // Every bundle records its request's fingerprint, so the output check can match it.
        auto fingerprint = export_request_fingerprint(spec);
        if (!fingerprint) return std::unexpected(fingerprint.error().message);
        // Computed from the request and not from the options, whose address may by now be the one
        // ion answered with. The output check sees only the request and could not reproduce that
        // address.
        options.sourceFingerprint = *fingerprint;
        // The callback refers to the run itself, which has to stay alive for the whole download;
        // progress is optional.
        auto bundle = tiles3d::download_tiles3d_bundle(options, run.cancel.get(), [&run](const records::DataProgress& p) {
            if (run.progress) run.progress(p);
        });
        if (!bundle) return std::unexpected(bundle.error());
        // The task keeps the whole manifest, listing and all, read back from the bundle.
        auto text = tellan::fs::read_file(std::filesystem::path(run.task.outputDir) / "manifest.json");
        if (!text) return std::unexpected(text.error());
        auto manifest = tiles3d::read_bundle_manifest(*text);
        if (!manifest) return std::unexpected(manifest.error());
        return json::to_value(*manifest);
    };
    engine.inspect = verify_tiles3d_output;
    return engine;
}

}  // namespace tellan::data_credentials
