// The vector download and export run, with the vector tile packaging.
#include "tellan/vector/run.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <cstdio>
#include <fstream>
#include <map>

#include "tellan/base/digest.hpp"
#include "tellan/base/fs/named_lock.hpp"
#include "tellan/base/fs/private_dir.hpp"
#include "tellan/base/json/writer.hpp"
#include "tellan/core/acquisition_diagnostic.hpp"
#include "tellan/vector/osm.hpp"
#include "tellan/vector/outputs.hpp"

namespace tellan::vector {
namespace fs = std::filesystem;
namespace {

// Downloads an approved vector plan into a folder that appears at its destination only when it is
// finished. run_vector_download drives the steps: it plans the request again, works in a locked
// temporary folder beside the destination, locks the tile cache folder, and hands one RunState to
// package_vector_tiles or osm_path. Both put matching features into the same sink and add assets
// and warnings to the same manifest. Then the sink is finished, the GeoPackage reprojected if
// needed, the manifest written and the folder renamed into place. On an early return, destructors
// remove the temporary folder and release the locks.
constexpr std::string_view kTileBoundaryWarning =
    "Vector tile exports preserve tile boundaries and buffered features; features split across tiles or zoom levels "
    "are not merged.";
constexpr std::string_view kOsmWarning = "OSM features keep complete geometry and may extend beyond the requested bounds.";

// The temporary folder, held by a lock on its descriptor while the run lives; removed on
// every path except publication.
class TempFolder {
public:
    // Tries up to 16 random names. A taken name, or a folder lost before it could be locked, leads
    // to another try, while any other mkdir error ends the search at once. The folder is made
    // inside `parent` so that publish() can later rename it within one directory.
    static VResult<TempFolder> create(const fs::path& parent) {
        for (int i = 0; i < 16; ++i) {
            fs::path path = parent / (std::string(kTempPrefix) + random_suffix());
            // mkdir fails on a name that exists, so success proves that this run made the folder
            // and may delete it later.
            if (::mkdir(path.c_str(), 0777) != 0) {
                if (errno == EEXIST) continue;
                return io_error(path.string() + ": " + std::strerror(errno));
            }
            // The lock belongs to this descriptor. O_NOFOLLOW refuses a symlink put in the
            // folder's place, and O_CLOEXEC keeps a started program from inheriting the descriptor
            // and the lock with it.
            const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
            if (fd < 0) continue;
            // Another run's sweep may have taken the new folder before this lock; then it is
            // gone and another name is tried.
            if (!tellan::fs::lock_if_still_named(fd, path, LOCK_EX)) {
                ::close(fd);
                continue;
            }
            TempFolder t;
            t.path_ = path;
            t.fd_ = fd;
            return t;
        }
        return io_error("could not create a temporary folder in " + parent.string());
    }
    // A moved-from path may still hold text, so it is cleared; otherwise the source's destructor
    // would delete the folder that now belongs to the new object. The descriptor becomes -1 there
    // for the same reason.
    TempFolder(TempFolder&& o) noexcept : path_(std::move(o.path_)), fd_(std::exchange(o.fd_, -1)) { o.path_.clear(); }
    TempFolder& operator=(TempFolder&&) = delete;
    // Deletes the folder while the lock is still held, then closes the descriptor, which releases
    // the lock. After publish() the path is empty and just the descriptor is closed. Removal
    // errors are dropped; a later sweep_stale_temp_folders() on the same parent can pick up what
    // remains.
    ~TempFolder() {
        if (!path_.empty()) {
            std::error_code ignored;
            fs::remove_all(path_, ignored);
        }
        if (fd_ >= 0) ::close(fd_);
    }
    const fs::path& path() const { return path_; }
    // Moves the folder to `destination`, never over anything that exists there.
    VResult<void> publish(const fs::path& destination) {
        // RENAME_NOREPLACE makes the existence test and the rename one step in the kernel. The
        // test at the start of run_vector_download() is long past by now, so a destination made in
        // between gives an error here instead of being replaced.
        if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) != 0)
            return io_error(destination.string() + ": " + std::strerror(errno));
        // An empty path tells the destructor that the folder is no longer its to delete. After a
        // failed rename the path stays set, and the folder is removed.
        path_.clear();
        return {};
    }

private:
    TempFolder() = default;
    fs::path path_;
    int fd_ = -1;
};

// The run's tile cache folder, held by a shared lock while the run lives, so that another
// run's sweep never removes it while it is still empty.
class HeldCacheFolder {
public:
    // Makes the folder and locks it, starting over up to 8 times when a step fails, and reports
    // the last failure seen. The caller must keep the result for as long as it uses the cache,
    // since destroying it releases the lock.
    static VResult<HeldCacheFolder> hold(const fs::path& path) {
        std::string failure;
        for (int i = 0; i < 8; ++i) {
            // A sweep may remove the new folder, or a parent left empty, before it is held.
            if (auto made = tellan::fs::create_private_directories(path); !made) {
                failure = made.error();
                continue;
            }
            const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
            if (fd < 0) {
                failure = std::strerror(errno);
                continue;
            }
            // LOCK_SH lets several runs hold the same cache folder at once, while an exclusive
            // lock on it cannot be had until they have let go.
            if (tellan::fs::lock_if_still_named(fd, path, LOCK_SH)) return HeldCacheFolder(fd);
            ::close(fd);
            failure = "removed while it was being made";
        }
        return io_error(path.string() + ": " + failure);
    }
    // Leaves -1 in the source so that the descriptor is closed once; a second close could hit an
    // unrelated file that was given the same number.
    HeldCacheFolder(HeldCacheFolder&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    HeldCacheFolder& operator=(HeldCacheFolder&&) = delete;
    ~HeldCacheFolder() {
        if (fd_ >= 0) ::close(fd_);
    }

private:
    explicit HeldCacheFolder(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// The state that the two source paths and the closing steps share. run_vector_download() fills it
// by position, so a field that moves here must move there too. The first three members are
// references, and what they refer to must outlive this object.
struct RunState {
    const VectorPlan& plan;
    const VectorRunOptions& options;
    const ProgressSink& sink;
    fs::path folder;
    VectorProgress progress;
    FeatureSink features;
    AreaOfInterest area;
    OutputManifest manifest;

    // Passes the progress to the sink, if one was given. Two phases also set the acquisition
    // phase, under other names; "downloading" and "completed" leave that one as it was.
    void report() {
        if (progress.phase == "reprojecting") core::acquisition_set_phase("reproject");
        else if (progress.phase == "packaging") core::acquisition_set_phase("export");
        if (sink) sink(progress);
    }
    VResult<void> check_cancel() const {
        if (options.cancel && options.cancel->load()) return cancelled();
        return {};
    }
};

// Writes one object per layer with its field types, for example
// [{"fields":{"lanes":"Number"},"id":"roads"}]. The maps are sorted by key, so layers and fields
// come out in the same order however the tiles arrived.
std::string layer_array(const std::map<std::string, std::map<std::string, std::string>>& stats) {
    std::string out;
    json::Writer w(out);
    w.begin_array();
    for (const auto& [layer, fields] : stats) {
        w.begin_object();
        w.key("fields");
        w.begin_object();
        for (const auto& [name, type] : fields) {
            w.key(name);
            w.string(type);
        }
        w.end_object();
        w.key("id");
        w.string(layer);
        w.end_object();
    }
    w.end_array();
    w.finish();
    return out;
}

// Describes the loose PBF files, with a tile template relative to the bundle folder. minzoom and
// maxzoom are the first and last entries of zoomLevels, which relies on ascending order: {4, 5, 6}
// gives 4 and 6. An empty list gives null for both.
std::string tilejson_text(const VectorPlan& plan, const records::MvtSource& source, const json::Value& layers) {
    json::Object doc;
    doc.emplace("attribution", json::Value(source.attribution));
    const auto& b = plan.request.bounds;
    doc.emplace("bounds", json::Value(json::Array{json::Value(b[0]), json::Value(b[1]), json::Value(b[2]), json::Value(b[3])}));
    doc.emplace("format", json::Value("pbf"));
    const auto& z = plan.request.zoomLevels;
    doc.emplace("maxzoom", z.empty() ? json::Value() : json::Value(static_cast<unsigned>(z.back())));
    doc.emplace("minzoom", z.empty() ? json::Value() : json::Value(static_cast<unsigned>(z.front())));
    doc.emplace("name", json::Value(source.name));
    doc.emplace("scheme", json::Value("xyz"));
    doc.emplace("tilejson", json::Value("3.0.0"));
    doc.emplace("tiles", json::Value(json::Array{json::Value("tiles/{z}/{x}/{y}.pbf")}));
    doc.emplace("vector_layers", layers);
    return json::to_pretty(json::Value(std::move(doc)));
}

// Opens the requested tile outputs, then lets vector_tile_stream() pass each download to
// `consume`, which stores the tile bytes and exports the features. The databases become manifest
// assets after the stream has ended.
VResult<void> package_vector_tiles(RunState& run, const VectorHttpClient& client, const fs::path& cache_dir) {
    using records::VectorOutputFormat;
    const auto& request = run.plan.request;
    const auto& source = std::get<records::MvtSource>(request.source);
    auto has = [&](VectorOutputFormat f) {
        return std::find(request.outputs.begin(), request.outputs.end(), f) != request.outputs.end();
    };
    // These stay empty unless the request names their output; `consume` tests them to decide where
    // a tile is written.
    std::optional<sqlite::Database> mbtiles, index;
    if (has(VectorOutputFormat::mbtiles)) {
        auto db = create_vector_mbtiles(run.folder, run.plan, source.attribution);
        if (!db) return std::unexpected(db.error());
        mbtiles.emplace(std::move(*db));
    }
    if (has(VectorOutputFormat::pbf)) {
        auto db = create_pbf_index(run.folder);
        if (!db) return std::unexpected(db.error());
        index.emplace(std::move(*db));
    }
    auto tiles = plan_vector_tiles(request);
    if (!tiles) return std::unexpected(tiles.error());
    std::map<std::string, std::map<std::string, std::string>> stats;
    auto consume = [&](TileDownload tile) -> VResult<void> {
        if (auto c = run.check_cancel(); !c) return c;
        if (!tile.outcome) {
            // A cancellation ends the stream. Other download errors are recorded and the stream
            // goes on, so the manifest collects the failures of the whole run.
            if (tile.outcome.error().kind == VectorErrorKind::Cancelled) return std::unexpected(tile.outcome.error());
            ++run.progress.failures;
            run.manifest.failures.push_back({tile.z, tile.x, tile.y, vector_error_display(tile.outcome.error())});
        } else {
            auto& t = *tile.outcome;
            run.progress.bytes += t.bytes.size();
            if (t.fromCache) ++run.progress.cacheHits;
            // Counts downloaded tiles only, while progress.completed below also counts failed
            // ones: 10 tiles with 2 failures give 8 here and 10 there. verify_vector_bundle()
            // compares this number with the rows in the tile databases.
            ++run.manifest.tileCount;
            if (mbtiles)
                if (auto r = write_mbtiles_tile(*mbtiles, tile.z, tile.x, tile.y, t.bytes); !r) return r;
            if (index)
                if (auto r = write_pbf_tile(*index, run.folder, tile.z, tile.x, tile.y, t.bytes); !r) return r;
            for (const auto& feature : t.features) {
                const json::Value* props = feature.find("properties");
                const json::Value* layer_value = props ? props->find("_sourceLayer") : nullptr;
                const std::string layer =
                    layer_value && layer_value->is_string() ? layer_value->as_string() : std::string("unknown");
                // Fields are recorded before the layer filter and the area test because tiles are
                // stored whole, so their metadata must also name layers that the feature export
                // leaves out.
                auto& fields = stats[layer];
                if (props && props->is_object())
                    for (const auto& [key, value] : props->as_object()) {
                        // Leaves out names such as _tile and _sourceLayer, which decoding adds,
                        // along with source properties that start with an underscore.
                        if (key.starts_with('_')) continue;
                        // The last value seen decides the type: a field with 5 in one feature and
                        // "5a" in a later one ends as String. What is neither boolean nor number,
                        // null included, counts as String.
                        fields[key] = value.is_bool() ? "Boolean" : value.is_number() ? "Number" : "String";
                    }
                // An empty layer list means that no filter applies.
                if (!source.layers.empty() &&
                    std::find(source.layers.begin(), source.layers.end(), layer) == source.layers.end())
                    continue;
                auto inside = feature_intersects_area(run.area, feature);
                if (!inside) return std::unexpected(inside.error());
                if (!*inside) continue;
                if (auto r = add_export_feature(run.features, feature); !r) return r;
            }
        }
        ++run.progress.completed;
        run.report();
        return {};
    };
    if (auto r = vector_tile_stream(client, source, cache_dir, *tiles, run.options.concurrency, consume); !r)
        return r;
    // Tested after the stream has ended, so the message can give the full count, such as 3 of 10.
    // Unless the request allows partial results, one failed tile is enough to end the run.
    if (!run.manifest.failures.empty() && !request.allowPartial)
        return request_failed(std::to_string(run.manifest.failures.size()) + " of " + std::to_string(run.plan.tileCount) +
                              " tiles failed; successful tiles remain cached for retry");
    // allowPartial accepts gaps, but not a result without a single tile. A plan of zero tiles
    // passes this test.
    if (run.manifest.tileCount == 0 && run.plan.tileCount != 0) return request_failed("No vector tiles were downloaded");
    const std::string layers = layer_array(stats);
    if (mbtiles) {
        // The connection is handed over to be finished before build_asset() runs, because the
        // recorded size and digest must describe the final file.
        auto db = std::move(*mbtiles);
        mbtiles.reset();
        if (auto r = finish_vector_mbtiles(std::move(db), "{\"vector_layers\":" + layers + "}"); !r) return r;
        auto asset = build_asset(run.folder, "vectors.mbtiles", "mbtiles");
        if (!asset) return std::unexpected(asset.error());
        run.manifest.assets.push_back(std::move(*asset));
    }
    if (index) {
        auto db = std::move(*index);
        index.reset();
        if (auto r = finish_pbf_index(std::move(db)); !r) return r;
        auto asset = build_asset(run.folder, "tiles-index.sqlite", "pbf-index");
        if (!asset) return std::unexpected(asset.error());
        run.manifest.assets.push_back(std::move(*asset));
        auto layer_value = json::parse(layers);
        if (auto r = write_file_atomically(run.folder / "tilejson.json", tilejson_text(run.plan, source, *layer_value)); !r)
            return r;
        auto tj = build_asset(run.folder, "tilejson.json", "tilejson");
        if (!tj) return std::unexpected(tj.error());
        run.manifest.assets.push_back(std::move(*tj));
    }
    run.manifest.warnings.emplace_back(kTileBoundaryWarning);
    return {};
}

// Sends one Overpass query for the whole request, exports the features that meet the area and
// keeps the response beside them. There are no tiles to skip, so a failed fetch ends the run.
VResult<void> osm_path(RunState& run, const VectorHttpClient& client) {
    const auto& request = run.plan.request;
    const auto& source = std::get<records::OsmSource>(request.source);
    auto query = build_overpass_query(request.bounds, source.tags, request.boundary);
    if (!query) return std::unexpected(query.error());
    auto body = fetch_vector_resource(client, "overpass", source.endpoint, *query, kOverpassByteLimit);
    if (!body) return std::unexpected(body.error());
    run.progress.bytes = body->size();
    auto result = read_overpass_response(*body);
    if (!result) return std::unexpected(result.error());
    run.manifest.dataTimestamp = result->timestamp;
    for (auto& w : result->warnings) run.manifest.warnings.push_back(std::move(w));
    for (const auto& feature : result->features) {
        if (auto c = run.check_cancel(); !c) return c;
        auto inside = feature_intersects_area(run.area, feature);
        if (!inside) return std::unexpected(inside.error());
        if (!*inside) continue;
        if (auto r = add_export_feature(run.features, feature); !r) return r;
    }
    // Saves the body as received, including features that the area test left out.
    if (auto r = write_file_atomically(run.folder / "osm-response.json", *body); !r) return r;
    auto asset = build_asset(run.folder, "osm-response.json", "osm-source");
    if (!asset) return std::unexpected(asset.error());
    run.manifest.assets.push_back(std::move(*asset));
    // An OSM run is announced as one unit of work, so this marks it done; the next report() passes
    // it on.
    run.progress.completed = 1;
    run.manifest.warnings.emplace_back(kOsmWarning);
    return {};
}

}  // namespace

// Yields cache_root/<plan hash>/<16 hex digits>. The digits come from the headers and query
// parameters, so runs that send different ones do not share cached tiles even under the same plan.
VResult<fs::path> vector_cache_folder(const VectorRunOptions& options, std::string_view plan_hash) {
    std::string key;
    {
        json::Writer w(key);
        w.begin_array();
        // Two objects in one array keep the maps apart: a header a=b gives [{"a":"b"},{}], while a
        // query parameter a=b gives [{},{"a":"b"}].
        for (const auto* map : {&options.network.headers, &options.network.queryParameters}) {
            w.begin_object();
            for (const auto& [k, v] : *map) {
                w.key(k);
                w.string(v);
            }
            w.end_object();
        }
        w.end_array();
        w.finish();
    }
    const fs::path folder = options.cache_root / std::string(plan_hash) / sha256_hex(key).substr(0, 16);
    if (auto made = tellan::fs::create_private_directories(folder); !made) return io_error(folder.string() + ": " + made.error());
    return folder;
}

// Removes folders left by runs that ended before their TempFolder could clean up. The lock attempt
// does not wait, so a folder in use is passed over, and failures are ignored because a leftover
// must not stop a new run.
void sweep_stale_temp_folders(const fs::path& parent) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(parent, ec)) {
        const auto name = entry.path().filename().string();
        std::error_code e2;
        // Symlinks are skipped here, and O_NOFOLLOW below covers an entry that is swapped for one
        // after this test.
        if (!name.starts_with(kTempPrefix) || entry.is_symlink(e2) || !entry.is_directory(e2)) continue;
        const int fd = ::open(entry.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) continue;
        // A running download holds its folder's lock; a crashed one's lock is gone.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) fs::remove_all(entry.path(), e2);
        ::close(fd);
    }
}

VResult<OutputManifest> run_vector_download(const VectorPlan& approved, const VectorRunOptions& options,
                                            const ProgressSink& progress) {
    // 1. Re-plan.
    auto plan = validate_vector_request(approved.request);
    if (!plan) return std::unexpected(plan.error());
    if (plan->planHash != approved.planHash || plan->tileCount != approved.tileCount)
        return invalid_plan("Vector plan changed after planning");
    // 2. Destination.
    std::error_code ec;
    // symlink_status() does not follow links, so a dangling symlink counts as existing too. This
    // refuses early, before any download; publish() repeats the test at the moment of the rename.
    if (fs::exists(fs::symlink_status(options.destination, ec)))
        return invalid_plan("Output directory already exists; choose a new task destination");
    const fs::path parent = options.destination.parent_path();
    // The temporary folder needs a place beside the destination, so a bare name such as "out", a
    // path ending in a slash and the root are refused.
    if (parent.empty() || !options.destination.has_filename() || options.destination == options.destination.root_path())
        return invalid_plan("Output directory needs a parent");
    fs::create_directories(parent, ec);
    if (ec) return io_error(parent.string() + ": " + ec.message());
    sweep_stale_temp_folders(parent);
    // 3. Temporary folder.
    auto temp = TempFolder::create(parent);
    if (!temp) return std::unexpected(temp.error());
    // 4. Cache folder; entries past their age are refetched anyway, so they go first.
    sweep_tile_cache(options.cache_root);
    auto cache_dir = vector_cache_folder(options, plan->planHash);
    if (!cache_dir) return std::unexpected(cache_dir.error());
    // The cache folder has no lock yet at this point. hold() makes it again if another run's sweep
    // took it, and the lock lasts until this function returns.
    auto cache_hold = HeldCacheFolder::hold(*cache_dir);
    if (!cache_hold) return std::unexpected(cache_hold.error());
    // 5. Client; 6. cancellation check.
    auto client = build_vector_http_client(options);
    if (!client) return std::unexpected(client.error());
    // A source the download may not reach ends it before any tile is asked for.
    if (options.network.publicOnly) {
        const std::string source_url = std::visit(
            [](const auto& source) {
                if constexpr (std::is_same_v<std::decay_t<decltype(source)>, records::MvtSource>) return source.urlTemplate;
                else return source.endpoint;
            },
            static_cast<const records::VectorSource::variant&>(plan->request.source));
        auto checked = check_source_url(source_url, options.network.allowLoopbackHttp);
        if (!checked) return std::unexpected(checked.error());
        if (auto reachable = client->client_for(*checked); !reachable) return std::unexpected(reachable.error());
    }
    if (options.cancel && options.cancel->load()) return cancelled();
    // 8. Outputs; 9. area of interest.
    auto features = open_feature_sink(temp->path(), plan->request.outputs);
    if (!features) return std::unexpected(features.error());
    auto area = area_of_interest(plan->request);
    if (!area) return std::unexpected(area.error());
    // Refers to the fresh plan rather than to `approved`, and takes over the sink and the area.
    RunState run{*plan, options, progress, temp->path(), {}, std::move(*features), std::move(*area), {}};
    // 7. First progress.
    const bool osm = std::holds_alternative<records::OsmSource>(plan->request.source);
    run.progress = {"downloading", 0, osm ? 1 : plan->tileCount, 0, 0, 0};
    run.report();
    // 10. Manifest opening values.
    auto& m = run.manifest;
    m.outputCrs = plan->request.targetCrs.value_or("EPSG:4326");
    m.schemaVersion = 1;
    m.planHash = plan->planHash;
    m.sourceName = std::visit([](const auto& s) { return s.name; },
                              static_cast<const records::VectorSource::variant&>(plan->request.source));
    m.bounds = plan->request.bounds;
    m.createdAt = manifest_time(std::chrono::system_clock::now());
    m.warnings.emplace_back(kOpeningWarning);
    // 11. Source.
    if (auto r = osm ? osm_path(run, *client) : package_vector_tiles(run, *client, *cache_dir); !r)
        return std::unexpected(r.error());
    // 12. Packaging.
    if (auto c = run.check_cancel(); !c) return std::unexpected(c.error());
    run.progress.phase = "packaging";
    run.report();
    // Uses up the sink, so no feature can be added after this. Its assets stay apart from m.assets
    // until the reprojection below has replaced the one it changes.
    auto summary = finish_feature_sink(std::move(run.features), run.folder);
    if (!summary) return std::unexpected(summary.error());
    // 13. Reprojection.
    if (m.outputCrs != "EPSG:4326") {
        run.progress.phase = "reprojecting";
        run.report();
        if (!options.reprojector) return invalid_plan("请先安装矢量转换技能");
        if (auto r = (*options.reprojector)(run.folder / "features.gpkg", m.outputCrs, options.cancel); !r)
            return std::unexpected(r.error());
        auto it = std::find_if(summary->assets.begin(), summary->assets.end(), [](const Asset& a) { return a.kind == "gpkg"; });
        if (it == summary->assets.end()) return invalid_data("坐标转换缺少 GeoPackage");
        // The conversion works on the file behind the recorded size and digest, so the asset is
        // built again; an outdated digest would fail verify_vector_bundle().
        auto rebuilt = build_asset(run.folder, "features.gpkg", "gpkg");
        if (!rebuilt) return std::unexpected(rebuilt.error());
        *it = std::move(*rebuilt);
    }
    // 14. Counts and preview.
    m.featureCount = summary->feature_count;
    m.previewFeatureCount = summary->preview_feature_count;
    // verify_vector_bundle() demands this same relation: 1000 of 2500 features is truncated, 800
    // of 800 is not.
    m.previewTruncated = m.previewFeatureCount < m.featureCount;
    for (auto& a : summary->assets) m.assets.push_back(std::move(a));
    if (m.previewTruncated)
        m.warnings.push_back("Preview contains the first " + std::to_string(m.previewFeatureCount) +
                             " features; exported datasets contain all " + std::to_string(m.featureCount) + " features.");
    // 15. Manifest; 16. cancellation check; 17. publication.
    if (auto r = write_file_atomically(run.folder / "manifest.json", write_manifest_text(m)); !r)
        return std::unexpected(r.error());
    // The last point at which a cancellation takes effect; after a successful publish() the run
    // counts as completed.
    if (auto c = run.check_cancel(); !c) return std::unexpected(c.error());
    if (auto r = temp->publish(options.destination); !r) return std::unexpected(r.error());
    // 18. Completed.
    run.progress.phase = "completed";
    run.report();
    return m;
}

}  // namespace tellan::vector
