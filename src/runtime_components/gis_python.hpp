// The one way the program starts Python: the Python runtime component (a copy of Debian's
// interpreter that sees only the standard library) in isolated UTF-8 mode, with the GIS
// component folders a script imports put first on its search path.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime_components/component_catalog.hpp"
#include "tellan/base/command_error.hpp"
#include "tellan/base/process/child.hpp"
#include "tellan/records/update_records.hpp"

namespace tellan::runtime_components {

inline constexpr std::string_view kSystemPython = "/usr/bin/python3";
inline constexpr std::string_view kRuntimeMissing = "内置数据运行环境缺失，请准备开发运行环境或修复应用";

// The GIS components a script may import: a catalogue and the folder it is installed in.
struct GisComponents {
    records::Catalog catalog;
    std::filesystem::path root;
};

// Which interpreter runs the scripts. Empty `python`: the Python runtime component; tests
// put a stand-in there. No `components`: the process-wide catalogue (`load_gis_catalog`:
// the pinned one, or the window tests' in its place), installed under the process-wide
// component root.
struct GisRuntime {
    std::filesystem::path python;
    std::optional<GisComponents> components = std::nullopt;
};

// The first candidate holding the files of a Python runtime folder: `bin/python3`,
// `pyvenv.cfg` and `manifest.json`.
std::optional<std::filesystem::path> find_python_runtime_dir(std::vector<std::filesystem::path> candidates);

// The runtime folder: the verified `python-runtime` component of `folders`, else the folder
// `python-runtime` beside the executable (`exe_dir`, when known).
std::optional<std::filesystem::path> python_runtime_dir(const ComponentFolders& folders,
                                                        const std::optional<std::filesystem::path>& exe_dir,
                                                        ComponentDirCache& cache = component_dir_cache());

// The launch of `program` as "-X utf8 -I -c <program>" with an emptied environment (HOME,
// TMPDIR and LANG passed on, PATH=/usr/bin:/bin); INPUT_RUNTIME_MISSING when there is no
// runtime folder.
Result<process::Launch> python_runtime_command(const GisRuntime& runtime, std::string program);

// The same for a script importing GIS components ("gis-common", "gis-raster",
// "gis-vector"): their verified folders go first on the search path, in the order named.
// When the catalogue names no GIS components (a build that pins none, outside the window
// tests) these scripts run in Debian's python3 with its GIS packages (python3-gdal,
// -rasterio, -fiona) instead.
Result<process::Launch> gis_python_command(const GisRuntime& runtime, std::string program,
                                           std::initializer_list<std::string_view> components);

// Whether GIS scripts have an interpreter: the stand-in, Debian's python3 when the catalogue
// names no GIS components, else the Python runtime component. The components themselves are checked
// when a script starts.
bool gis_python_available(const GisRuntime& runtime);

// `program` behind the line that puts `dirs` first on Python's search path and keeps
// bytecode out of them.
Result<std::string> gis_python_program(const std::vector<std::filesystem::path>& dirs, std::string_view program);

}  // namespace tellan::runtime_components
