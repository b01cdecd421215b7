// Numeric raster export download.
#include "raster_exports/raster_export_download.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "raster_exports/raster_export_plan.hpp"
#include "raster_exports/raster_processing.hpp"
#include "raster_exports/raster_snapshot.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/records/output_manifest.hpp"

namespace tellan::raster_exports {

namespace stdfs = std::filesystem;

namespace {

using namespace std::chrono_literals;
using Failed = std::unexpected<std::string>;

// A cancel does not signal the condition variable, so this interval bounds how long a waiting
// fetch takes to notice one: about 50 ms.
constexpr auto kCancelPoll = 50ms;
constexpr std::string_view kChanged = "RASTER_SOURCE_CHANGED：";

Failed failed(std::string_view text) { return Failed(std::string(text)); }

// Looks at the entry itself and does not follow links, so a dangling symlink still counts as
// present. A status that cannot be read for some other reason counts as absent.
bool present(const stdfs::path& path) {
    std::error_code ec;
    return stdfs::symlink_status(path, ec).type() != stdfs::file_type::not_found && !ec;
}

std::optional<stdfs::path> resolved_path(const stdfs::path& path) {
    // canonical needs every part of the path to exist and follows all links, so a missing folder
    // or a dangling link gives none here.
    std::error_code ec;
    auto out = stdfs::canonical(path, ec);
    if (ec) return std::nullopt;
    return out;
}

// The value when it is an integer within the signed 64-bit range.
std::optional<std::int64_t> integer_member(const json::Value& object, const std::string& key) {
    const json::Value* v = object.find(key);
    if (!v) return std::nullopt;
    if (v->kind() == json::Kind::signed_integer) return v->as_i64();
    // A larger unsigned value would turn negative in the cast: 9223372036854775808 gives none, not
    // the lowest signed number.
    if (v->kind() == json::Kind::unsigned_integer && v->as_u64() <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(v->as_u64());
    return std::nullopt;
}

// The guarded fetch raced against the cancel flag; a cancel leaves the transfer to end by
// itself, its answer dropped.
std::expected<http::FetchedSource, std::string> fetch_raced(const http::Url& url, std::size_t cap,
                                                            const http::GuardedFetchOptions& options,
                                                            const std::atomic<bool>& cancel) {
    // State shared by the waiting caller and the worker thread; result is written and read only
    // under mutex, and stays empty until the transfer has ended, well or badly.
    struct Shared {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<Result<http::FetchedSource>> result;
    };
    // Shared ownership lets the detached thread finish after a cancelled caller has returned. For
    // the same reason the thread takes copies of the address, cap and options; capturing
    // references to them would leave it reading dead objects.
    auto shared = std::make_shared<Shared>();
    std::thread([shared, url, cap, options] {
        auto result = http::fetch_source_guarded(url, cap, options);
        std::lock_guard lock(shared->mutex);
        shared->result = std::move(result);
        shared->done.notify_all();
    }).detach();
    std::unique_lock lock(shared->mutex);
    // The result is tested before the cancel flag, so a transfer that has already ended wins over
    // a cancel arriving at the same time. The caller tests the flag again before it commits the
    // output.
    while (!shared->result) {
        if (cancel.load()) return failed(kCancelled);
        // The wait releases the mutex so that the worker can store its answer. A timeout or a
        // spurious wake-up only leads to another pass of the loop.
        shared->done.wait_for(lock, kCancelPoll);
    }
    if (!*shared->result) return failed(shared->result->error().message);
    return std::move(**shared->result);
}

// Takes its own copy of the address and replaces the whole query, so one validated source can
// serve several requests without their parameters mixing.
http::Url with_query(http::Url url, const http::FormPairs& pairs) {
    url.query = http::form_encode(pairs);
    return url;
}

// The live service must still describe the snapshot's source and item.
std::expected<void, std::string> recheck_source(const records::RasterSpec& spec, const http::Url& source,
                                                const RasterServices& services) {
    // The caller must have checked that prepared is set; it is dereferenced here without a test.
    const records::RasterSnapshot& snapshot = *spec.prepared;
    auto metadata = raster_service_fetch_json(with_query(source, {{"f", "json"}}), services.fetch);
    if (!metadata) return failed(metadata.error().message);
    const std::uint64_t code = service_grid_code(*metadata);
    const json::Value* px = metadata->find("pixelSizeX");
    const json::Value* py = metadata->find("pixelSizeY");
    if (!px || !px->is_number() || !py || !py->is_number())
        return failed(std::string(kChanged) + "原生像元大小已变化");
    const json::Value revision =
        raster_revision_object(spec.sourceUrl, *metadata, spec.rasterFunction, code, px->to_f64(), py->to_f64());
    // The revision object is rebuilt from the live metadata in the way the digest expects, then
    // compared by digest with the one in the snapshot. A difference in any input it covers ends
    // the task instead of exporting from a changed grid.
    if (raster_json_digest(revision) != snapshot.sourceRevision)
        return failed(std::string(kChanged) + "服务的数值函数或网格已变化，请核对并生成新的确认计划");
    auto fields = catalogue_fields(*metadata);
    if (!fields) return failed(std::string(kChanged) + "目录时间字段已变化，不能确认原数据项");

    http::Url query = source;
    query.path += "/query";
    // Asks for the one locked item and just the three fields compared below, without geometry,
    // which keeps the answer small.
    auto catalogue = raster_service_fetch_json(
        with_query(query, {{"f", "json"},
                           {"objectIds", std::to_string(snapshot.itemId)},
                           {"outFields", fields->objectId + "," + fields->startTime + "," + fields->endTime},
                           {"returnGeometry", "false"}}),
        services.fetch);
    if (!catalogue) return failed(catalogue.error().message);
    const json::Value* features = catalogue->find("features");
    if (!features || !features->is_array() || features->as_array().empty())
        return failed(std::string(kChanged) + "原目录数据项已不可用");
    const json::Value* found = features->as_array().front().find("attributes");
    const json::Value attributes = found ? *found : json::Value();
    // The comparison is between optionals. A missing or non-integer item id never matches, because
    // the snapshot side always holds a value. A time absent on both sides does match, while a
    // snapshot start of 1577836800000 against a null start is a change.
    if (integer_member(attributes, fields->objectId) != std::optional<std::int64_t>(snapshot.itemId) ||
        integer_member(attributes, fields->startTime) != snapshot.startTime ||
        integer_member(attributes, fields->endTime) != snapshot.endTime)
        return failed(std::string(kChanged) + "原目录项时期已变化，未替换为另一份数据");
    return {};
}

http::FormPairs export_parameters(const records::RasterSpec& spec) {
    const records::RasterSnapshot& s = *spec.prepared;
    // The service parameters take the bare code, so "EPSG:4490" is sent as "4490".
    std::string crs = s.sourceCrs;
    while (crs.starts_with("EPSG:")) crs.erase(0, 5);
    const auto& b = s.sourceBounds;
    // Box and image share one reference system, and the size is the snapshot's own width and
    // height, so the request stays on the grid that was planned. Nearest neighbour keeps cell
    // values from being blended, and the aspect ratio switch stops the service from widening the
    // box. The mosaic rule locks the answer to the snapshot's item.
    http::FormPairs pairs = {
        {"f", "image"},
        {"format", "tiff"},
        {"pixelType", s.pixelType},
        {"bbox", b[0] + "," + b[1] + "," + b[2] + "," + b[3]},
        {"bboxSR", crs},
        {"imageSR", crs},
        {"size", std::to_string(s.width) + "," + std::to_string(s.height)},
        {"renderingRule", json::to_text(json::object({{"rasterFunction", spec.rasterFunction}}))},
        {"mosaicRule", "{\"lockRasterIds\":[" + std::to_string(s.itemId) + "],\"mosaicMethod\":\"esriMosaicLockRaster\"}"},
        {"interpolation", "RSP_NearestNeighbor"},
        {"adjustAspectRatio", "false"},
    };
    // With no bands chosen the parameter is left out altogether. Bands 0, 2 and 5 become "0,2,5".
    if (!spec.bandIds.empty()) {
        std::string ids;
        for (auto id : spec.bandIds) ids += (ids.empty() ? "" : ",") + std::to_string(id);
        pairs.emplace_back("bandIds", ids);
    }
    return pairs;
}

}  // namespace

// Works in a staging folder beside the output: take or fetch input.tif, process it, write the
// manifest, verify the folder, then rename it to the output path. The output name therefore
// appears only once everything has passed. An error return does not delete the staging folder, so
// a later call with the same plan hash and output path finds the download again. Progress is
// reported on the calling thread.
std::expected<json::Value, std::string> raster_export_download(const RasterDownload& run, const RasterServices& services,
                                                               const Clock& clock) {
    // Gives the cancel reference something to bind to when the caller passes no flag.
    static const std::atomic<bool> never{false};
    const std::atomic<bool>& cancel = run.cancel ? *run.cancel : never;
    const records::RasterSpec& spec = run.spec;
    auto report = [&](std::string_view phase, std::uint64_t completed, std::uint64_t bytes) {
        if (run.progress) run.progress(records::DataProgress{std::string(phase), completed, 1, bytes, 0, 0});
    };

    if (!spec.prepared) return failed("原始栅格计划缺少经过核实的数据快照，请重新检查计划");
    const records::RasterSnapshot& snapshot = *spec.prepared;
    const std::string fingerprint = records::raster_spec_fingerprint(spec);
    const stdfs::path parent = run.output_dir.parent_path();
    // The root directory is its own parent, and a path ending in a slash, such as "/work/out/",
    // has no file name. Neither can name a folder to be created.
    if (parent.empty() || parent == run.output_dir || !run.output_dir.has_filename()) return failed("成果目录无效");
    // Kept as the reference value: the parent is resolved again before the download is saved and
    // before the final move, and must still be this folder.
    auto canonical_parent = resolved_path(parent);
    if (!canonical_parent) return failed("工作区不可用");
    if (present(run.output_dir)) return failed("成果目录已存在，未覆盖原文件");
    auto staging = raster_staging_dir(run.output_dir, run.plan_hash);
    if (!staging) return failed(staging.error());
    // An existing staging folder is accepted, which is how an interrupted task resumes. mkdir
    // creates a single level, so the parent must already exist.
    if (!present(*staging) && ::mkdir(staging->c_str(), 0755) != 0) return failed("原始栅格暂存目录无法创建");
    auto resolved = resolved_path(*staging);
    if (!resolved) return failed("原始栅格暂存目录无效");
    // If the staging name is a link to a folder elsewhere, it resolves under a different parent
    // and the run stops before anything is written through it.
    if (resolved->parent_path() != *canonical_parent) return failed("暂存目录已离开工作区");
    auto canonical_staging = resolved_path(*staging);
    if (!canonical_staging) return failed("暂存目录不可用");
    const stdfs::path input = *canonical_staging / "input.tif";
    const stdfs::path receipt = *canonical_staging / "download.json";
    // The same containment test for the two cached files. One that does not exist yet is skipped,
    // but a link that leads out of the staging folder, or leads nowhere, ends the run.
    for (const auto& file : {input, receipt}) {
        if (!present(file)) continue;
        auto real = resolved_path(file);
        if (!real) return failed("栅格缓存路径不可读");
        if (real->parent_path() != *canonical_staging) return failed("栅格缓存已移出本次任务目录，未读取或覆盖");
    }

    // An earlier verified download of this very task is used again without asking the service.
    bool reused = false;
    std::uint64_t bytes = 0;
    // A receipt that is missing, unreadable or not JSON is no error; it only means that the input
    // has to be downloaded.
    if (auto text = fs::read_file(receipt)) {
        if (auto stored = json::parse(*text)) {
            const json::Value* hash = stored->find("planHash");
            const json::Value* print = stored->find("sourceFingerprint");
            const json::Value* sha = stored->find("sha256");
            std::error_code ec;
            // The receipt must belong to this plan and this exact spec, and the input must be a
            // regular file itself, not a link to one.
            if (hash && hash->is_string() && hash->as_string() == run.plan_hash && print && print->is_string() &&
                print->as_string() == fingerprint && stdfs::is_regular_file(stdfs::symlink_status(input, ec))) {
                auto body = fs::read_file(input);
                if (!body) return failed("原始栅格缓存无法读取");
                // The file is hashed again on every reuse, so a truncated or edited input is not
                // taken on the strength of its receipt. A mismatch falls through to the download.
                if (sha && sha->is_string() && sha256_hex(*body) == sha->as_string()) {
                    reused = true;
                    bytes = body->size();
                }
            }
        }
    }

    if (!reused) {
        if (present(input)) {
            // An input that could not be matched to a receipt is renamed, not overwritten. The
            // random part keeps earlier files set aside from colliding, and a failed rename stops
            // the run with the old file in place.
            const stdfs::path aside = *canonical_staging / ("input-unverified-" + random_uuid_v4() + ".tif");
            std::error_code ec;
            stdfs::rename(input, aside, ec);
            if (ec) return failed("未核实的旧输入已保留，请先检查缓存状态");
        }
        auto source = http::validate_source_url(spec.sourceUrl);
        if (!source) return failed("原始栅格地址无效");
        // Runs before the transfer, so a changed service costs two small requests and not an image
        // of up to 128 MiB.
        if (auto same = recheck_source(spec, *source, services); !same) return Failed(same.error());

        report("downloading", 0, 0);
        http::Url image = *source;
        // Relies on the planned address having no trailing slash: ".../ImageServer" becomes
        // ".../ImageServer/exportImage".
        image.path += "/exportImage";
        auto answer = fetch_raced(with_query(image, export_parameters(spec)), kImageCap, services.fetch, cancel);
        if (!answer) return Failed(answer.error());
        const std::string& body = answer->body;
        // A TIFF opens with its byte order mark, "II" for little-endian or "MM" for big-endian.
        // This catches a JSON or HTML error page that was sent with status 200.
        if (answer->status != 200 || body.size() < 2 || !(body.starts_with("II") || body.starts_with("MM")))
            return failed("RASTER_EXPORT_INVALID：提供方未返回原始 TIFF；请核对数值函数、数据项和授权");
        bytes = body.size();

        // The transfer can take long, so both folders are resolved again before saving. If either
        // now leads somewhere else, the image is dropped.
        const auto again = resolved_path(*staging);
        const stdfs::path parent_now = run.output_dir.parent_path();
        if (parent_now.empty()) return failed("工作区无效");
        const auto parent_again = resolved_path(parent_now);
        if (!again) return failed("暂存目录不可用");
        if (!parent_again) return failed("工作区不可用");
        if (*again != *canonical_staging || *parent_again != *canonical_parent)
            return failed("工作区或暂存目录已变化，未保存到其他位置");
        // The image goes first and the receipt second. If the run stops between the two, no
        // receipt vouches for the new file, and the next run sets it aside and downloads again.
        if (!fs::atomic_write(input, body, 0644)) return failed("原始栅格暂存失败");
        const json::Value stored = json::object({{"bytes", std::uint64_t{body.size()}},
                                                 {"planHash", run.plan_hash},
                                                 {"sha256", sha256_hex(body)},
                                                 {"sourceFingerprint", fingerprint}});
        if (!fs::atomic_write(receipt, json::to_text(stored), 0644)) return failed("栅格下载回执保存失败");
    }

    report("processing", 1, bytes);
    auto processed = raster_process_input({*canonical_staging, *canonical_parent, &spec}, cancel, services.runtime);
    if (!processed) return Failed(processed.error());
    json::Value manifest = std::move(*processed);
    auto& m = manifest.as_object();
    // insert_or_assign lets these task values replace members of the same name that processing may
    // have returned.
    m.insert_or_assign("schemaVersion", 1);
    m.insert_or_assign("kind", "raster");
    m.insert_or_assign("planHash", run.plan_hash);
    m.insert_or_assign("sourceFingerprint", fingerprint);
    m.insert_or_assign("sourceFunction", spec.rasterFunction);
    m.insert_or_assign("sourceUrl", spec.sourceUrl);
    m.insert_or_assign("sourceItemId", json::Value::integer(snapshot.itemId));
    // A time missing from the snapshot is written as JSON null, so both keys are present in every
    // manifest.
    auto time = [](const std::optional<std::int64_t>& t) { return t ? json::Value::integer(*t) : json::Value(); };
    m.insert_or_assign("sourceTime", json::object({{"end", time(snapshot.endTime)},
                                                   {"meaning", "provider catalog interval, not an asserted capture instant"},
                                                   {"start", time(snapshot.startTime)}}));
    m.insert_or_assign("reusedInput", reused);
    m.insert_or_assign("createdAt", format_rfc3339(clock(), UtcOffset::plus_zero));
    m.insert_or_assign("failures", json::Value(json::Array{}));
    m.insert_or_assign("complete", true);
    // Written before the verification, which is given the staging folder and not the manifest held
    // in memory.
    if (!fs::atomic_write(*canonical_staging / "manifest.json", json::to_pretty(manifest), 0644))
        return failed("原始栅格清单无法保存");

    report("verifying", 1, bytes);
    if (auto verified = records::raster_output_verify(*canonical_staging, spec, run.plan_hash); !verified)
        return Failed(verified.error());

    // The last point at which a cancel is honoured; once the folder has been moved the task counts
    // as completed.
    if (cancel.load()) return failed(kCancelled);
    if (present(run.output_dir)) return failed("工作区或成果目录已变化");
    const stdfs::path parent_now = run.output_dir.parent_path();
    if (parent_now.empty()) return failed("成果目录无效");
    const auto parent_again = resolved_path(parent_now);
    if (!parent_again) return failed("工作区不可用");
    if (*parent_again != *canonical_parent) return failed("工作区或成果目录已变化");
    // A folder created at the output path meanwhile is never replaced.
    const stdfs::path target = *canonical_parent / run.output_dir.filename();
    // The kernel checks the target and moves the folder in one step, which closes the gap after
    // the test above. Plain rename would replace an empty directory at the target; with
    // RENAME_NOREPLACE it fails with EEXIST.
    if (::renameat2(AT_FDCWD, canonical_staging->c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0)
        return failed(errno == EEXIST || errno == ENOTEMPTY ? "工作区或成果目录已变化" : "原始栅格成果提交失败");
    report("completed", 1, bytes);
    return manifest;
}

}  // namespace tellan::raster_exports
