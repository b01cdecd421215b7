#include "data_inputs/normaliser.hpp"

#include <algorithm>
#include <cctype>

#include "export_crs/script_run.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/record.hpp"

namespace tellan::data_inputs {

namespace {

using End = export_crs::ScriptRun::End;

constexpr std::string_view kIndexAddress = "https://pypi.org/simple/";

bool json_extension(std::string_view path) {
    auto slash = path.find_last_of('/');
    auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return false;
    std::string ext(name.substr(dot + 1));
    std::ranges::transform(ext, ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext == "json" || ext == "geojson";
}

}  // namespace

bool plain_geojson_request(const json::Value& request) {
    const json::Value* paths = request.find("paths");
    if (!paths || !paths->is_array()) return false;
    for (const auto& p : paths->as_array())
        if (!p.is_string() || !json_extension(p.as_string())) return false;
    const json::Value* crs = request.find("sourceCrs");
    return !crs || !crs->is_string() || crs->as_string() == "EPSG:4326" || crs->as_string() == "OGC:CRS84";
}

Result<json::Value> run_data_input_normaliser(const NormaliserRuntime& runtime, const json::Value& request,
                                              const std::atomic<bool>* cancel) {
    auto launch = plain_geojson_request(request)
                      ? runtime_components::python_runtime_command(runtime.python, std::string(kNormaliserScript))
                      : runtime_components::gis_python_command(runtime.python, std::string(kNormaliserScript),
                                                               {"gis-common", "gis-vector"});
    if (!launch) return std::unexpected(launch.error());
    // Archive and driver bombs meet these before the deadline does.
    launch->argv.insert(launch->argv.begin(), {std::string(kLimitRunner), "--as=" + std::to_string(kNormaliserMemoryBytes),
                                               "--cpu=" + std::to_string(kNormaliserCpuSeconds) + ":" +
                                                   std::to_string(kNormaliserCpuSeconds + 5),
                                               "--fsize=" + std::to_string(kNormaliserFileBytes), "--"});
    // The launch keeps no proxy variable of ours; only the configured proxy reaches the child.
    if (runtime.proxy_for) {
        auto proxy = runtime.proxy_for(kIndexAddress);
        if (!proxy) return fail("INPUT_NETWORK_FAILED", proxy.error());
        if (*proxy) {
            launch->env.emplace_back("HTTP_PROXY", **proxy);
            launch->env.emplace_back("HTTPS_PROXY", **proxy);
        }
    }
    auto run = export_crs::run_script(std::move(*launch), json::to_text(request),
                                      {runtime.deadline, std::chrono::milliseconds(50), kNormaliserOutputCap, cancel});
    switch (run.end) {
        case End::start_failed: return fail("INPUT_RUNTIME_MISSING", "无法启动内置数据运行环境，请修复应用");
        case End::write_failed: return fail("INPUT_READ_FAILED", "数据读取进程已退出");
        case End::collect_failed: return fail("INPUT_READ_FAILED", "数据读取进程失败");
        case End::timed_out: return fail("INPUT_TIMEOUT", "读取超过 180 秒，请检查网络或缩小数据范围");
        case End::cancelled:
        case End::paused: return fail("CANCELLED", "数据读取已取消");
        case End::exited: break;
    }
    if (!run.exit.ok() || run.over_cap) return fail("INPUT_READ_FAILED", "数据读取进程失败或结果过大");
    auto answer = json::parse(run.out);
    if (!answer || !answer->is_object()) return fail("INPUT_READ_FAILED", "数据读取返回无效结果");
    return std::move(*answer);
}

}  // namespace tellan::data_inputs
