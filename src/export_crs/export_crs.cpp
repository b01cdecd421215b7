// Export CRS checks and conversions.
#include "export_crs/export_crs.hpp"

#include "export_crs/script_run.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/base/json/writer.hpp"
#include "tellan/core/crs.hpp"

namespace tellan::export_crs {

// extern makes this a declaration; a const at namespace scope is otherwise internal to its file
// and would need its value here.
extern const std::string_view kExportCrsScript;

namespace {

using namespace std::chrono_literals;
using End = ScriptRun::End;

constexpr auto kValidateLimit = 15s;
constexpr auto kValidatePoll = 20ms;
// Two hours, in the milliseconds a ScriptWatch holds: 7200 s is 7,200,000 ms. The poll below is
// also about the longest a set cancel or pause flag goes unseen.
constexpr auto kTransformLimit = std::chrono::milliseconds(7200s);
constexpr auto kTransformPoll = 100ms;

// Gives null alike for an answer that is no object, a missing key and a member of another kind, so
// callers need one test. The pointer leads into answer and must not outlive it.
const json::Value* string_member(const json::Value& answer, std::string_view key) {
    const json::Value* member = answer.is_object() ? answer.find(key) : nullptr;
    return member && member->is_string() ? member : nullptr;
}

}  // namespace

Result<std::string> export_crs_validate(std::string_view target, bool raster, const runtime_components::GisRuntime& runtime) {
    auto normalised = core::parse_output_crs(target);
    if (!normalised) return std::unexpected(normalised.error());
    // Settled before the launch is built, so a native target needs no runtime. EPSG:4326 is
    // accepted here for a vector target but goes to the script for a raster.
    if (*normalised == (raster ? "EPSG:3857" : "EPSG:4326")) return *normalised;
    auto launch = runtime_components::gis_python_command(runtime, std::string(kExportCrsScript),
                                                         {"gis-common", raster ? "gis-raster" : "gis-vector"});
    if (!launch) return std::unexpected(launch.error());
    json::Value request = json::object({{"targetCrs", *normalised}, {"validateOnly", true}, {"raster", raster}});
    auto run = run_script(std::move(*launch), json::to_text(request), {kValidateLimit, kValidatePoll, kAnswerCap});
    switch (run.end) {
        case End::start_failed: return fail("CRS_RUNTIME_FAILED", "无法核对目标坐标系");
        case End::write_failed:
        case End::collect_failed: return fail("CRS_RUNTIME_FAILED", "坐标转换进程不可用");
        case End::timed_out: return fail("CRS_RUNTIME_FAILED", "坐标系核对超时");
        // Of the remaining ends only exited can occur, as this watch carries no flags.
        default: break;
    }
    // Output cut at the cap is not the whole answer, so over_cap is refused before parsing. A
    // failed exit also ends here, so the script's error text is passed on only when it exited
    // well.
    if (!run.exit.ok() || run.over_cap) return fail("INVALID_OUTPUT_CRS", "坐标系核对失败");
    auto answer = json::parse(run.out);
    if (!answer) return fail("INVALID_OUTPUT_CRS", "无法识别此 EPSG 编号");
    if (auto* error = string_member(*answer, "error")) return fail("INVALID_OUTPUT_CRS", error->as_string());
    auto* crs = string_member(*answer, "crs");
    if (!crs || crs->as_string() != *normalised) return fail("INVALID_OUTPUT_CRS", "坐标系核对结果不一致");
    return *normalised;
}

Result<records::ProjectedRaster> export_crs_transform_raster(const std::filesystem::path& path,
                                                             const std::array<double, 4>& bounds,
                                                             const json::Value& options, const std::atomic<bool>* pause,
                                                             const std::atomic<bool>& cancel,
                                                             const runtime_components::GisRuntime& runtime) {
    auto launch = runtime_components::gis_python_command(runtime, std::string(kExportCrsScript), {"gis-common", "gis-raster"});
    if (!launch) return std::unexpected(launch.error());
    // A missing targetCrs is sent as a JSON null, which leaves the refusal to the script and its
    // own error text.
    const json::Value* target = options.is_object() ? options.find("targetCrs") : nullptr;
    json::Value request = json::object({{"path", path.string()},
                                        {"bounds", json::array({bounds[0], bounds[1], bounds[2], bounds[3]})},
                                        {"targetCrs", target ? *target : json::Value()},
                                        {"options", options}});
    // The flags go in as cancel, then pause, the reverse of this function's parameters. Both are
    // pointers to the same type, so swapping them would compile and report PAUSED for a cancel.
    auto run = run_script(std::move(*launch), json::to_text(request),
                          {kTransformLimit, kTransformPoll, kAnswerCap, &cancel, pause});
    switch (run.end) {
        case End::start_failed: return fail("CRS_RUNTIME_FAILED", "无法启动坐标转换");
        case End::write_failed: return fail("CRS_RUNTIME_FAILED", "转换进程已退出");
        case End::cancelled: return fail("CANCELLED", std::string(kStoppedMessage));
        case End::paused: return fail("PAUSED", std::string(kStoppedMessage));
        case End::timed_out: return fail("TIMEOUT", "坐标转换超时");
        case End::collect_failed: return fail("CRS_RUNTIME_FAILED", "坐标转换进程中断");
        case End::exited: break;
    }
    if (!run.exit.ok() || run.over_cap) return fail("CRS_RUNTIME_FAILED", "转换进程返回无效记录");
    auto answer = json::parse(run.out);
    if (!answer) return fail("CRS_RUNTIME_FAILED", "转换记录无效");
    // Checked before the record is read, since an error answer without a grid would otherwise be
    // reported as an incomplete record.
    if (auto* error = string_member(*answer, "error")) return fail("CRS_TRANSFORM_FAILED", error->as_string());
    auto grid = json::from_value<records::ProjectedRaster>(*answer);
    if (!grid) return fail("CRS_RUNTIME_FAILED", "转换记录缺少目标网格");
    return *grid;
}

// Returns a bare message, so the error code that comes with a failed gis_python_command is
// dropped.
std::expected<void, std::string> export_crs_transform_vector(const std::filesystem::path& path, std::string_view target,
                                                             const std::atomic<bool>& cancel,
                                                             const runtime_components::GisRuntime& runtime) {
    auto launch = runtime_components::gis_python_command(runtime, std::string(kExportCrsScript), {"gis-common", "gis-vector"});
    if (!launch) return std::unexpected(launch.error().message);
    json::Value request = json::object({{"kind", "vector"}, {"path", path.string()}, {"targetCrs", std::string(target)}});
    // A cap of 0 keeps the whole output, so over_cap cannot be set. With no pause flag the paused
    // end cannot occur either and merely shares the text for a cancel.
    auto run = run_script(std::move(*launch), json::to_text(request), {kTransformLimit, kTransformPoll, 0, &cancel});
    switch (run.end) {
        case End::start_failed: return std::unexpected(std::string("无法启动矢量坐标转换"));
        case End::write_failed: return std::unexpected(std::string("转换进程已退出"));
        case End::cancelled:
        case End::paused: return std::unexpected(std::string("任务已取消"));
        case End::timed_out: return std::unexpected(std::string("坐标转换超时"));
        case End::collect_failed: return std::unexpected(std::string("转换进程中断"));
        case End::exited: break;
    }
    auto answer = json::parse(run.out);
    if (!answer) return std::unexpected(std::string("转换记录无效"));
    auto* crs = string_member(*answer, "crs");
    // Parsing came before this look at the exit, so a script that fails can still hand over its
    // error text. target is compared as given, without normalising: epsg:3857 does not match an
    // answer of EPSG:3857.
    if (run.exit.ok() && crs && crs->as_string() == target) return {};
    if (auto* error = string_member(*answer, "error")) return std::unexpected(error->as_string());
    return std::unexpected(std::string("转换结果与计划坐标系不一致"));
}

}  // namespace tellan::export_crs
