// The GIS Python runtime: the system's Python 3 with the GIS libraries the program's
// scripts import (rasterio over GDAL, pyproj, numpy, fiona), installed as system packages.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

#include "tellan/base/command_error.hpp"
#include "tellan/base/process/child.hpp"

namespace tellan::runtime_components {

inline constexpr std::string_view kSystemPython = "/usr/bin/python3";
inline constexpr std::string_view kRuntimeMissing = "内置数据运行环境缺失，请准备开发运行环境或修复应用";

// Which interpreter runs the scripts; tests point it elsewhere.
struct GisRuntime {
    std::filesystem::path python{std::string(kSystemPython)};
};

// The launch of `program` in isolated UTF-8 mode ("-X utf8 -I -c") with a cleared
// environment; INPUT_RUNTIME_MISSING when the interpreter is not there.
Result<process::Launch> python_runtime_command(const GisRuntime& runtime, std::string program);

// The same for a script that needs GIS components ("gis-common", "gis-raster",
// "gis-vector"); the system packages supply them all, so no search path is added.
Result<process::Launch> gis_python_command(const GisRuntime& runtime, std::string program,
                                           std::initializer_list<std::string_view> components);

}  // namespace tellan::runtime_components
