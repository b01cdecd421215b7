// Exporting a stored vector snapshot and committing its bundle.
#include "online_exports/snapshot_export.hpp"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>

#include "data_jobs/online_output_verify.hpp"
#include "online_exports/vector_export.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/base/utc_time.hpp"

namespace tellan::online_exports {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Turns a downloaded layer into a finished output folder. The bytes are written into staging, the
// vector export reads them there and answers with a manifest, and that manifest is completed,
// saved and verified along with the outputs. Only then does one rename give staging its final
// name, so the output folder appears whole or not at all. After a failure staging stays where it
// is, for the caller that created it to remove.
constexpr std::string_view kWgs84 = "EPSG:4326";

// Anything but an unsigned integer, a missing member included, counts as 0. The results feed
// progress figures only.
std::uint64_t count_of(const json::Value* v) { return v && v->is_integer() && v->kind() == json::Kind::unsigned_integer ? v->as_u64() : 0; }

// A missing or non-boolean member means incomplete, so doubt leads to a partial delivery.
bool is_complete(const json::Value& info) {
    const json::Value* complete = info.is_object() ? info.find("complete") : nullptr;
    return complete && complete->is_bool() && complete->as_bool();
}

// An absent member becomes JSON null, so its key still appears in the result.
json::Value member_or_null(const json::Value& object, std::string_view name) {
    const json::Value* v = object.is_object() ? object.find(name) : nullptr;
    return v ? *v : json::Value();
}

records::DataProgress progress_of(std::string phase, std::uint64_t completed, std::uint64_t total, std::uint64_t bytes) {
    records::DataProgress p;
    p.phase = std::move(phase);
    p.completed = completed;
    p.total = total;
    p.bytes = bytes;
    return p;
}

// The error text is empty because each caller supplies its own message.
std::expected<void, std::string> write_file(const fs::path& path, std::string_view bytes) {
    // The x mode fails on an existing file, so nothing in staging is overwritten.
    FILE* f = std::fopen(path.c_str(), "wbx");
    if (!f) return std::unexpected(std::string());
    // The fsync puts the bytes on disk before the folder can be renamed to its final name.
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size() && std::fflush(f) == 0 &&
                         ::fsync(fileno(f)) == 0;
    // fclose comes first in the condition so that the file is closed even when the write failed.
    if (std::fclose(f) != 0 || !written) return std::unexpected(std::string());
    return {};
}

std::optional<fs::path> canonical_of(const fs::path& path) {
    std::error_code ec;
    fs::path out = fs::canonical(path, ec);
    if (ec) return std::nullopt;
    return out;
}

}  // namespace

// Unset options are passed as null. expectedFeatures takes the raw member, not count_of, so an
// unknown count stays null and does not become 0. inputPath must match the name under which
// export_local_vector_snapshot stores the bytes.
json::Value export_request(const SnapshotExport& in) {
    const records::OnlineSpec& spec = *in.spec;
    // When this flag is true, the spec's layer name is withheld from storageLayer, so the export
    // is not told to look for that layer in the file.
    const json::Value* remote = in.info.is_object() ? in.info.find("remoteLayer") : nullptr;
    const bool remote_layer = remote && remote->is_bool() && remote->as_bool();
    json::Array outputs(spec.outputs.begin(), spec.outputs.end());
    return json::object({
        {"boundary", spec.boundary ? json::to_value(*spec.boundary) : json::Value()},
        {"bounds", spec.bounds ? json::to_value(*spec.bounds) : json::Value()},
        {"directory", in.staging.string()},
        {"dissolve", spec.dissolve},
        {"expectedFeatures", member_or_null(in.info, "featureCount")},
        {"inputPath", (in.staging / ("input." + in.extension)).string()},
        {"maxFeatures", static_cast<std::uint64_t>(spec.maxFeatures)},
        {"outputs", std::move(outputs)},
        {"sourceCrs", spec.sourceCrs ? json::Value(*spec.sourceCrs) : json::Value()},
        {"storageLayer", !remote_layer && spec.layer ? json::Value(*spec.layer) : json::Value()},
        {"targetCrs", spec.targetCrs ? json::Value(*spec.targetCrs) : json::Value()},
    });
}

// Paths are resolved again right before the rename, because the export may have run for a while
// since the caller's check.
std::expected<void, std::string> commit_staging(const fs::path& staging, const fs::path& output_dir, const fs::path& root) {
    if (!output_dir.has_parent_path() || output_dir.parent_path() == output_dir) return std::unexpected("成果目录无效");
    auto parent = canonical_of(output_dir.parent_path());
    if (!parent) return std::unexpected("工作区不可用");
    if (*parent != root) return std::unexpected("工作区路径已变化");
    auto staged = canonical_of(staging);
    if (!staged) return std::unexpected("暂存目录不可用");
    if (staged->parent_path() != root) return std::unexpected("工作区路径已变化");
    // Built on the resolved parent: if /link leads to /data/work, an output of /link/out becomes
    // /data/work/out.
    const fs::path target = *parent / output_dir.filename();
    // Only a rename that refuses an existing target: a plain rename would replace an empty folder.
    if (::renameat2(AT_FDCWD, staged->c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno == EEXIST || errno == ENOTEMPTY) return std::unexpected("成果目录已存在，未覆盖原文件");
        return std::unexpected("成果目录提交失败");
    }
    return {};
}

std::expected<json::Value, std::string> export_local_vector_snapshot(SnapshotExport in,
                                                                     const ExportServices& services) {
    auto failed = [](std::string_view text) { return std::unexpected(std::string(text)); };
    const records::OnlineSpec& spec = *in.spec;
    const fs::path input = in.staging / ("input." + in.extension);
    if (!write_file(input, in.bytes)) return failed("在线数据暂存失败");
    // The size is noted before the bytes are released, as the progress reports still need it.
    const std::uint64_t bytes = in.bytes.size();
    // Swapping with a temporary really frees the memory, which clear() need not do, before the
    // export reads the file.
    std::string().swap(in.bytes);

    const std::uint64_t expected = count_of(in.info.is_object() ? in.info.find("featureCount") : nullptr);
    auto report = [&](records::DataProgress p) {
        if (in.progress) in.progress(p);
    };
    // Only the phase label depends on this: no target or EPSG:4326 shows as packaging, while
    // EPSG:3857 shows as reprojecting.
    report(progress_of(!spec.targetCrs || *spec.targetCrs == kWgs84 ? "packaging" : "reprojecting", 0, expected, bytes));

    // The time limit starts here, after the input is written; a steady clock keeps it unaffected
    // by changes to the system time.
    const VectorExportControl control{in.cancel, std::chrono::steady_clock::now() + services.time_limit};
    auto exported = export_vector_snapshot(export_request(in), control);
    switch (exported.end) {
        case VectorExportEnd::unavailable: return failed("无法启动内置数据导出运行环境");
        case VectorExportEnd::cancelled: return failed(kTaskCancelled);
        case VectorExportEnd::timed_out: return failed("数据导出超过 180 秒");
        case VectorExportEnd::answered: break;
    }
    if (!exported.result.is_object()) return failed("数据导出返回无效记录");
    // An answered export can still have failed; its own message then goes to the user.
    if (const json::Value* error = exported.result.find("error"); error && error->is_string())
        return failed(error->as_string());

    std::error_code ec;
    // The input must be gone before the commit, or the rename would deliver it with the outputs. A
    // file that has already vanished counts as a failure too.
    if (!fs::remove(input, ec) || ec) return failed("暂存数据清理失败");

    json::Value manifest = std::move(exported.result);
    // Refers into manifest, so the fields set below join those from the export and replace any of
    // the same name.
    auto& m = manifest.as_object();
    m["schemaVersion"] = std::uint64_t{1};
    m["kind"] = "online";
    m["planHash"] = in.plan_hash;
    m["sourceFingerprint"] = records::online_spec_fingerprint(spec);
    m["createdAt"] = format_rfc3339(UtcTime::now(), UtcOffset::plus_zero, UtcFraction::shortest);
    for (std::string_view name : {"protocol", "sourceLayer", "sourceName", "complete"})
        m[std::string(name)] = member_or_null(in.info, name);
    // A layer the read could not show complete (a file passed through as the service sent it)
    // is delivered, but as partial, never as a finished download.
    json::Array failures;
    if (!is_complete(in.info)) failures.push_back(json::object({{"reason", std::string(kCompletenessUnknown)}}));
    m["failures"] = std::move(failures);
    if (!write_file(in.staging / "manifest.json", json::to_pretty(manifest))) return failed("成果清单保存失败");

    report(progress_of("verifying", expected, expected, bytes));
    // Checks the files on disk, so the manifest has to be written first.
    auto verified = data_jobs::online_output_verify(in.staging, spec, in.plan_hash);
    if (!verified) return std::unexpected(verified.error());
    // The last look at the flag: a cancel raised after this point no longer stops the commit.
    if (in.cancel && in.cancel->load()) return failed(kTaskCancelled);

    if (auto committed = commit_staging(in.staging, in.output_dir, in.root); !committed)
        return std::unexpected(committed.error());

    // Taken from the export's answer, since the number of features written can differ from the
    // expected one.
    const std::uint64_t features = count_of(manifest.find("featureCount"));
    std::uint64_t total_bytes = 0;
    if (const json::Value* assets = manifest.find("assets"); assets && assets->is_array())
        for (const json::Value& a : assets->as_array()) total_bytes += count_of(a.find("size"));
    report(progress_of("completed", features, features, total_bytes));
    return manifest;
}

}  // namespace tellan::online_exports
