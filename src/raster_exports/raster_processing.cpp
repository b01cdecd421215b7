// Running the raster processing script.
#include "raster_exports/raster_processing.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include "export_crs/script_run.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/base/text.hpp"

namespace tellan::raster_exports {

// Sends one processing request as JSON to a Python script in the GIS runtime and turns the way the
// child ended into a JSON object or an error text. The script's output is parsed as the answer,
// while its standard error is held apart for diagnosis. Launch, transport, timeout and cancel
// failures return at once; a bad exit also leaves a diagnostic file in the staging folder. The
// output is parsed only after a good exit.
extern const std::string_view kRasterProcessingScript;

namespace {

using namespace std::chrono_literals;
using End = export_crs::ScriptRun::End;

// Counted in characters; ErrorCapture::text gathers roughly four bytes for each, the most that
// UTF-8 needs.
constexpr std::size_t kDiagnosticChars = 4000;
constexpr std::size_t kErrorChars = 500;

// Standard error goes to an anonymous file, read back only when the run fails.
class ErrorCapture {
public:
    ErrorCapture() : fd_(::memfd_create("raster-processing-stderr", MFD_CLOEXEC)) {}
    ~ErrorCapture() {
        if (fd_ >= 0) ::close(fd_);
    }
    int fd() const { return fd_; }
    // pread carries its own offset, so it does not matter where the child's writes left the file
    // position. The size is tested before each append: with full reads the text stops at 16384
    // bytes, the first multiple of 4096 past 16000.
    std::string text() const {
        std::string out;
        if (fd_ < 0) return out;
        char buffer[4096];
        off_t at = 0;
        for (ssize_t n; (n = ::pread(fd_, buffer, sizeof buffer, at)) > 0 && out.size() < kDiagnosticChars * 4; at += n)
            out.append(buffer, static_cast<std::size_t>(n));
        return out;
    }

private:
    int fd_;
};

}  // namespace

std::expected<json::Value, std::string> raster_process_input(const ProcessingRequest& request,
                                                             const std::atomic<bool>& cancel,
                                                             const runtime_components::GisRuntime& runtime,
                                                             std::chrono::milliseconds limit) {
    auto failed = [](std::string_view text) { return std::unexpected(std::string(text)); };
    // Both pointers are followed unchecked, so the spec must be set and already prepared.
    const records::RasterSpec& spec = *request.spec;
    const records::RasterSnapshot& snapshot = *spec.prepared;

    auto launch = runtime_components::gis_python_command(runtime, std::string(kRasterProcessingScript),
                                                         {"gis-common", "gis-raster"});
    if (!launch) return failed(launch.error().message);
    ErrorCapture errors;
    launch->err_fd = errors.fd();

    // An empty list means all source bands: with three of them it expects 3, while the list {0, 2}
    // expects 2.
    const std::uint64_t bands = spec.bandIds.empty() ? snapshot.sourceBandCount : spec.bandIds.size();
    const json::Value body = json::object({
        {"boundary", spec.boundary ? json::to_value(*spec.boundary) : json::Value()},
        {"directory", request.staging.string()},
        {"expectedBands", bands},
        {"expectedHeight", std::uint64_t{snapshot.height}},
        {"expectedParent", request.expected_parent.string()},
        {"expectedWidth", std::uint64_t{snapshot.width}},
        {"inputPath", (request.staging / "input.tif").string()},
        {"pixelType", snapshot.pixelType},
        {"sourceCrs", snapshot.sourceCrs},
        {"targetCrs", spec.targetCrs.value_or("")},
    });
    auto run = export_crs::run_script(std::move(*launch), json::to_text(body), {limit, 50ms, kProcessingAnswerCap, &cancel});
    switch (run.end) {
        case End::start_failed: return failed("无法启动内置原始栅格处理组件");
        case End::write_failed: return failed("原始栅格处理连接中断");
        // A paused run returns the same text as a cancelled one, so the caller cannot tell them
        // apart.
        case End::cancelled:
        case End::paused: return failed(kCancelled);
        case End::timed_out: return failed("原始栅格处理未及时完成");
        case End::collect_failed: return failed("原始栅格处理进程失败");
        case End::exited: break;
    }
    // Output over the cap fails even with exit code 0, because it may be incomplete.
    if (!run.exit.ok() || run.over_cap) {
        // Invalid bytes are replaced before the cut, as JSON text must be valid UTF-8.
        const std::string detail(text::first_chars(text::replace_invalid_utf8(errors.text()), kDiagnosticChars));
        // Best effort: if this file cannot be written, the error returned stays the same.
        const json::Value diagnostic = json::object(
            {{"detail", detail}, {"exitCode", json::Value::integer(run.exit.code)}, {"type", "worker_exit"}});
        (void)fs::atomic_write(request.staging / "processing-diagnostic.json", json::to_text(diagnostic), 0644);
        return failed("原始下载已保留，栅格处理组件未通过；请打开任务诊断，修复后重试原任务，无需重新下载");
    }
    auto answer = json::parse(run.out);
    if (!answer || !(answer->is_object() || answer->is_null())) return failed("原始栅格处理记录无效");
    // A null answer becomes an empty object, so success always yields an object.
    if (answer->is_null()) return json::Value(json::Object{});
    if (const json::Value* error = answer->find("error"); error && error->is_string())
        return failed(std::string(text::first_chars(error->as_string(), kErrorChars)));
    return std::move(*answer);
}

}  // namespace tellan::raster_exports
