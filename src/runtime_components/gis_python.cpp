// The GIS Python runtime's launch.
#include "runtime_components/gis_python.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>

namespace tellan::runtime_components {
namespace {

constexpr std::array<std::string_view, 3> kComponents = {"gis-common", "gis-raster", "gis-vector"};

}  // namespace

Result<process::Launch> python_runtime_command(const GisRuntime& runtime, std::string program) {
    if (::access(runtime.python.c_str(), X_OK) != 0) return fail("INPUT_RUNTIME_MISSING", std::string(kRuntimeMissing));
    process::Launch launch;
    launch.argv = {runtime.python.string(), "-X", "utf8", "-I", "-c", std::move(program)};
    launch.keep_env = {"TMPDIR"};
    launch.env = {{"PATH", "/usr/bin:/bin"}};
    return launch;
}

Result<process::Launch> gis_python_command(const GisRuntime& runtime, std::string program,
                                           std::initializer_list<std::string_view> components) {
    for (auto component : components)
        if (std::find(kComponents.begin(), kComponents.end(), component) == kComponents.end())
            return fail("GIS_STORAGE", "无法准备 GIS 搜索路径");
    return python_runtime_command(runtime, std::move(program));
}

}  // namespace tellan::runtime_components
