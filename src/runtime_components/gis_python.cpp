// The Python runtime's launch.
#include "runtime_components/gis_python.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>

#include "gis_components/gis_catalog.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/base/text.hpp"

namespace tellan::runtime_components {
namespace {

namespace stdfs = std::filesystem;

// Consulted only when the catalogue names no components: with no catalogue to look a name up in,
// this list is what rejects an unknown one.
constexpr std::array<std::string_view, 3> kComponents = {"gis-common", "gis-raster", "gis-vector"};
constexpr std::string_view kRuntimeName = "python-runtime";

// Reads the link /proc/self/exe, so the result depends neither on the working directory nor on how
// the program was called. On failure the caller has one candidate folder fewer.
std::optional<stdfs::path> executable_dir() {
    std::error_code ec;
    auto exe = stdfs::read_symlink("/proc/self/exe", ec);
    if (ec || !exe.has_parent_path()) return std::nullopt;
    return exe.parent_path();
}

// The program text is a single argument after -c, so no shell sees it and it needs no quoting.
// Because -I makes Python ignore its PYTHON* variables, import folders can't be passed through
// PYTHONPATH; gis_python_program writes them into the program instead.
process::Launch isolated_launch(const stdfs::path& python, std::string program) {
    process::Launch launch;
    launch.argv = {python.string(), "-X", "utf8", "-I", "-c", std::move(program)};
    launch.keep_env = {"HOME", "TMPDIR", "LANG"};
    launch.env = {{"PATH", "/usr/bin:/bin"}};
    return launch;
}

Result<process::Launch> interpreter_launch(const stdfs::path& python, std::string program) {
    // Checked before the launch is built, so a missing or non-executable interpreter is reported
    // as INPUT_RUNTIME_MISSING here and not as a failed start later.
    if (::access(python.c_str(), X_OK) != 0) return fail("INPUT_RUNTIME_MISSING", std::string(kRuntimeMissing));
    return isolated_launch(python, std::move(program));
}

records::Catalog gis_catalog(const GisRuntime& runtime) {
    return runtime.components ? runtime.components->catalog : gis_components::load_gis_catalog();
}

}  // namespace

std::optional<stdfs::path> find_python_runtime_dir(std::vector<stdfs::path> candidates) {
    for (auto& candidate : candidates) {
        std::error_code ec;
        // With an error code passed, a candidate that does not exist or can't be read counts as a
        // mismatch and the search goes on. The check follows links, so bin/python3 may be a link
        // to a regular file.
        if (stdfs::is_regular_file(candidate / "bin" / "python3", ec) && stdfs::is_regular_file(candidate / "pyvenv.cfg", ec) &&
            stdfs::is_regular_file(candidate / "manifest.json", ec))
            return std::move(candidate);
    }
    return std::nullopt;
}

std::optional<stdfs::path> python_runtime_dir(const ComponentFolders& folders, const std::optional<stdfs::path>& exe_dir,
                                              ComponentDirCache& cache) {
    std::vector<stdfs::path> candidates;
    // The component is looked up only when a resource folder is known. It is pushed first because
    // find_python_runtime_dir takes the first match, so it wins over the folder beside the
    // executable.
    if (folders.resource_dir)
        if (auto verified = find_runtime_component(folders, kRuntimeName, cache))
            candidates.push_back(std::move(*verified));
    if (exe_dir) candidates.push_back(*exe_dir / kRuntimeName);
    return find_python_runtime_dir(std::move(candidates));
}

Result<process::Launch> python_runtime_command(const GisRuntime& runtime, std::string program) {
    if (!runtime.python.empty()) return interpreter_launch(runtime.python, std::move(program));
    auto dir = python_runtime_dir(component_folders(), executable_dir());
    if (!dir) return fail("INPUT_RUNTIME_MISSING", std::string(kRuntimeMissing));
    return isolated_launch(*dir / "bin" / "python3", std::move(program));
}

// Follows the same order of choice as gis_python_command: set interpreter, system Python, runtime
// folder. Change the two together, or this answer will no longer fit what a script start does.
bool gis_python_available(const GisRuntime& runtime) {
    if (!runtime.python.empty()) return ::access(runtime.python.c_str(), X_OK) == 0;
    if (gis_catalog(runtime).components.empty()) return ::access(std::string(kSystemPython).c_str(), X_OK) == 0;
    return python_runtime_dir(component_folders(), executable_dir()).has_value();
}

Result<std::string> gis_python_program(const std::vector<stdfs::path>& dirs, std::string_view program) {
    json::Array folders;
    for (const auto& dir : dirs) {
        // A Linux path can hold any bytes, but the folder list is written as JSON text, which has
        // to be UTF-8.
        if (!text::valid_utf8(dir.native())) return fail("GIS_STORAGE", "无法准备 GIS 搜索路径");
        folders.push_back(json::Value(dir.string()));
    }
    return "import sys; sys.dont_write_bytecode=True; sys.path[:0]=" + json::to_text(json::Value(std::move(folders))) +
           "\n" + std::string(program);
}

Result<process::Launch> gis_python_command(const GisRuntime& runtime, std::string program,
                                           std::initializer_list<std::string_view> components) {
    // A set interpreter bypasses the catalogue: component names are not checked and no folders are
    // put on the search path.
    if (!runtime.python.empty()) return interpreter_launch(runtime.python, std::move(program));
    const auto catalog = gis_catalog(runtime);
    if (catalog.components.empty()) {
        // The names have no effect on the system launch, but a misspelt one still fails here, as
        // GIS_SKILL_UNKNOWN.
        for (auto component : components)
            if (std::find(kComponents.begin(), kComponents.end(), component) == kComponents.end())
                return fail("GIS_SKILL_UNKNOWN", "GIS 依赖无效");
        return interpreter_launch(stdfs::path(std::string(kSystemPython)), std::move(program));
    }
    const std::vector<std::string> ids(components.begin(), components.end());
    auto dirs = runtime.components ? gis_components::resolve_gis_component_dirs(ids, runtime.components->root, catalog)
                                   : gis_components::resolve_gis_component_dirs(ids);
    if (!dirs) return std::unexpected(dirs.error());
    auto code = gis_python_program(*dirs, program);
    if (!code) return std::unexpected(code.error());
    // runtime.python is empty at this point, so this call goes on to search for the runtime
    // folder.
    return python_runtime_command(runtime, std::move(*code));
}

}  // namespace tellan::runtime_components
