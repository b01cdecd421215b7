/*
 * Decides whether a call to a local GDAL tool may go ahead, and what a reprojection must explain
 * beforehand. gdal_tool_arguments_check is the gate: it tests the tool name, the input, the write
 * permission, the output, the clip mask and the methodology in that order, and the first failure
 * ends it. gdal_methodology_schema adds to a tool's schema the same "methodology" argument that
 * gdal_methodology_check later demands, so the two must change together. The code only inspects
 * the file system and writes nothing.
 */
#include "extensions/gdal_guard.hpp"
#include "extensions/mcp_results.hpp"

#include <algorithm>
#include <array>

#include "tellan/base/text.hpp"

namespace tellan::extensions {
namespace fs = std::filesystem;
namespace {

// A tool outside this list is refused whatever its arguments are.
constexpr auto kOpenTools = std::to_array<std::string_view>({"raster_info", "raster_stats", "raster_convert",
                                                             "raster_reproject", "vector_info", "vector_clip",
                                                             "vector_buffer", "vector_simplify", "vector_convert",
                                                             "vector_reproject"});
// The open tools that need neither an output path nor full access. An open tool missing here is
// treated as writing, so a new reading tool belongs in both lists.
constexpr auto kReadingTools = std::to_array<std::string_view>({"raster_info", "raster_stats", "vector_info"});
// Used for the schema's enum and for the check of the argument, which keeps the offered and the
// accepted methods the same.
constexpr auto kResampling = std::to_array<std::string_view>(
    {"nearest", "bilinear", "cubic", "cubic_spline", "lanczos", "average", "mode", "gauss"});
// Each level is listed, not just the deepest, so that a link at any step of the path is examined
// by itself.
constexpr auto kJustificationDirs = std::to_array<std::string_view>(
    {".preflight", ".preflight/justifications", ".preflight/justifications/crs_datum",
     ".preflight/justifications/resampling"});

constexpr std::string_view kOutsideWorkspace = "GDAL 文件路径超出当前对话工作区";
constexpr std::string_view kMethodologyMissing = "重投影需要 AI 提供坐标系及重采样方法的选择依据";

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
    return std::ranges::find(names, name) != names.end();
}

Result<void> denied(std::string_view message) { return fail("MCP_PATH_DENIED", std::string(message)); }

// The same shape serves "crs" and "resampling". The length limit and the ban on blank text are not
// part of it; methodology_text_field enforces those.
json::Value section_schema() {
    auto text = [](std::string_view description) {
        return json::object({{"description", std::string(description)}, {"type", "string"}});
    };
    return json::object(
        {{"additionalProperties", false},
         {"properties", json::object({{"confidence", json::object({{"enum", json::array({"low", "medium", "high"})},
                                                                   {"type", "string"}})},
                                      {"intent", text("Property or user goal to preserve.")},
                                      {"rationale", text("Why this exact choice fits the data and goal.")},
                                      {"tradeoffs", text("Known distortion, artifacts, or limitations.")}})},
         {"required", json::array({"intent", "rationale", "tradeoffs", "confidence"})},
         {"type", "object"}});
}

// A section that is not an object, a member that is missing or not a string, and a blank text all
// end in the same error.
Result<std::string> methodology_text_field(const json::Value& section, std::string_view key) {
    const json::Value* member = section.is_object() ? section.find(key) : nullptr;
    if (!member || !member->is_string()) return fail("GDAL_METHODOLOGY_REQUIRED", "重投影需要说明选择依据、目标和已知取舍");
    std::string_view trimmed = text::trim(member->as_string());
    // Counts characters after trimming, so 600 Chinese characters pass although they take 1800
    // bytes in UTF-8, and 601 do not.
    if (trimmed.empty() || text::char_count(trimmed) > 600)
        return fail("GDAL_METHODOLOGY_REQUIRED", "重投影需要说明选择依据、目标和已知取舍");
    return std::string(trimmed);
}

// Checks one section and turns it into a justification. The method recorded is `choice`, the value
// of the actual tool argument, so the record cannot name a different one than the call uses.
Result<json::Value> methodology_section_check(const json::Value& arguments, std::string_view name,
                                              const std::string& choice) {
    const json::Value* methodology = arguments.find("methodology");
    const json::Value* section = methodology ? methodology->find(name) : nullptr;
    if (!section) return fail("GDAL_METHODOLOGY_REQUIRED", std::string(kMethodologyMissing));
    std::array<std::string, 4> fields;
    // The order fixes the indexes used below: 0 intent, 1 rationale, 2 tradeoffs, 3 confidence.
    constexpr std::array<std::string_view, 4> keys{"intent", "rationale", "tradeoffs", "confidence"};
    for (std::size_t i = 0; i < keys.size(); ++i) {
        auto field = methodology_text_field(*section, keys[i]);
        if (!field) return std::unexpected(field.error());
        fields[i] = std::move(*field);
    }
    // Compared after trimming and with case: " high " passes, "High" does not.
    if (fields[3] != "low" && fields[3] != "medium" && fields[3] != "high")
        return fail("GDAL_METHODOLOGY_REQUIRED", "方法说明的 confidence 必须为 low、medium 或 high");
    return json::object({{"alternatives", json::Array{}},
                         {"choice", json::object({{"method", choice}, {"rationale", fields[1]}, {"tradeoffs", fields[2]}})},
                         {"confidence", fields[3]},
                         {"intent", fields[0]}});
}

}  // namespace

bool gdal_open_tool(std::string_view name) { return listed(kOpenTools, name); }
bool is_reproject_tool(std::string_view name) { return name == "raster_reproject" || name == "vector_reproject"; }

bool epsg_code_check(std::string_view text) {
    // The prefix takes five bytes, which leaves three to six digits: "EPSG:4326" has nine bytes
    // and passes, "EPSG:12" has seven and fails.
    if (text.size() < 8 || text.size() > 11 || !text.starts_with("EPSG:")) return false;
    std::string_view digits = text.substr(5);
    if (!std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) return false;
    // Refuses a code of zeros only, such as "EPSG:000".
    return std::ranges::any_of(digits, [](char c) { return c != '0'; });
}

// An input must exist as a regular file inside the workspace; an output must not exist yet, while
// its folder must. Relative paths start at the workspace, and absolute ones are held to the same
// borders.
Result<void> gdal_path_check(const fs::path& workspace, const std::string& path, bool output) {
    // A NUL byte would end the path early for system calls that take C strings, and "://" marks an
    // address rather than a file.
    if (path.empty() || path.find('\0') != std::string::npos || path.find("://") != std::string::npos)
        return denied("GDAL 只允许当前工作区中的本机文件");
    fs::path given(path);
    fs::path full = given.is_absolute() ? given : workspace / given;
    std::error_code ec;
    if (!output) {
        // Resolves links and ".." first, so a link in the workspace that points outside is judged
        // by its target.
        fs::path resolved = fs::canonical(full, ec);
        if (ec) return fail("MCP_INPUT_MISSING", "输入文件不存在或无法读取");
        if (!fs::is_regular_file(resolved, ec)) return denied("输入必须是当前工作区中的文件");
        if (!path_within(workspace, resolved)) return denied(kOutsideWorkspace);
        return {};
    }
    // Looks at the entry itself without following a link, so even a link to a missing target
    // counts as existing.
    if (fs::symlink_status(full, ec).type() != fs::file_type::not_found && !ec)
        return fail("MCP_OUTPUT_EXISTS", "输出文件已存在，请选择新文件名");
    if (!full.has_parent_path()) return denied("输出路径无效");
    fs::path name = full.filename();
    // A path ending in a slash has an empty file name and is refused here. The folder must already
    // be there, because nothing in this check creates it.
    if (name.empty() || name == "." || name == ".." || !fs::is_directory(full.parent_path(), ec))
        return denied("输出目录必须已存在于当前工作区");
    // The output does not exist, so it cannot be resolved itself; its folder is resolved instead.
    // For "link/out.tif", where the link leads outside, the folder's real place fails the next
    // test.
    fs::path parent = fs::canonical(full.parent_path(), ec);
    if (ec) return denied("无法检查输出目录");
    if (!path_within(workspace, parent)) return denied(kOutsideWorkspace);
    return {};
}

// Missing folders are fine. One that exists must resolve to a directory inside the workspace, so a
// plain file, a dangling link or a link leading outside is refused.
Result<void> gdal_justification_dirs_check(const fs::path& workspace) {
    for (std::string_view name : kJustificationDirs) {
        fs::path folder = workspace / fs::path(name);
        std::error_code ec;
        if (fs::symlink_status(folder, ec).type() == fs::file_type::not_found) continue;
        fs::path resolved = fs::canonical(folder, ec);
        if (ec) return denied("无法检查 GDAL 方法说明目录");
        if (!path_within(workspace, resolved) || !fs::is_directory(resolved, ec))
            return denied("GDAL 方法说明目录必须位于当前工作区");
    }
    return {};
}

Result<void> gdal_tool_arguments_check(const std::string& tool, const json::Value& arguments,
                                       const McpWorkspace& workspace) {
    if (!gdal_open_tool(tool)) return fail("MCP_TOOL_NOT_ALLOWED", "本机 GDAL 尚未开放此工具");
    const json::Value* uri = arguments.find("uri");
    if (!uri || !uri->is_string()) return fail("INVALID_MCP_ARGUMENTS", "GDAL 工具需要输入文件 uri");
    // The input is checked for reading and writing tools alike.
    if (auto checked = gdal_path_check(workspace.folder, uri->as_string(), false); !checked) return checked;
    if (!listed(kReadingTools, tool)) {
        // Asked before the output is looked at, so a writing call without full access gets the
        // approval error even when its output is wrong too.
        if (workspace.permission != WorkspacePermission::fullAccess)
            return fail("MCP_APPROVAL_REQUIRED", "GDAL 处理会写入工作区。请先在当前对话中确认完全访问权限");
        const json::Value* out = arguments.find("output");
        if (!out || !out->is_string()) return fail("INVALID_MCP_ARGUMENTS", "GDAL 处理需要输出文件 output");
        if (auto checked = gdal_path_check(workspace.folder, out->as_string(), true); !checked) return checked;
        // The mask is a second input file and follows the input rules. Absent or null means there
        // is none.
        if (tool == "vector_clip")
            if (const json::Value* mask = arguments.find("mask"); mask && !mask->is_null()) {
                if (!mask->is_string())
                    return fail("INVALID_MCP_ARGUMENTS", "裁剪蒙版 mask 必须是工作区内的文件路径");
                if (auto checked = gdal_path_check(workspace.folder, mask->as_string(), false); !checked)
                    return checked;
            }
    }
    // Only the verdict matters here and the entries are dropped; for tools that do not reproject,
    // the check succeeds with an empty list.
    if (auto entries = gdal_methodology_check(tool, arguments); !entries) return std::unexpected(entries.error());
    if (is_reproject_tool(tool)) return gdal_justification_dirs_check(workspace.folder);
    return {};
}

// Other tools, and a schema that is empty or not an object, come back unchanged. Apply it once per
// schema, since a second pass would add "methodology" to the required list again.
json::Value gdal_methodology_schema(const std::string& tool, json::Value schema) {
    if (!is_reproject_tool(tool) || !schema.is_object() || schema.as_object().empty()) return schema;
    const bool raster = tool == "raster_reproject";
    if (json::Value* properties = schema.find("properties"); properties && properties->is_object()) {
        // The coordinate system must be justified for both reprojections, the resampling method
        // for rasters only.
        json::Object sections{{"crs", section_schema()}};
        json::Array required{"crs"};
        if (raster) {
            sections["resampling"] = section_schema();
            required.push_back("resampling");
        }
        (*properties)["methodology"] = json::object(
            {{"additionalProperties", false},
             {"description", "AI methodological reasoning, not user approval. Inspect the source first. Respect an "
                             "explicit user CRS or method; ask only if a real concern needs resolution."},
             {"properties", json::Value(std::move(sections))},
             {"required", json::Value(std::move(required))},
             {"type", "object"}});
        // Vector reprojection skips this step, and a schema without a "resampling" property gets
        // none added.
        if (json::Value* resampling = properties->find("resampling"); raster && resampling && resampling->is_object()) {
            json::Array methods;
            for (auto m : kResampling) methods.emplace_back(m);
            (*resampling)["enum"] = json::Value(std::move(methods));
            (*resampling)["description"] = "nearest preserves original pixel values; bilinear/cubic interpolate continuous data.";
        }
        if (json::Value* out = properties->find("output"); out && out->is_object())
            (*out)["description"] = "New workspace file. Source driver is preserved: inspect with raster_info and "
                                    "match its format. For a different format use raster_convert as a separate step.";
    }
    // No required list is created when the schema has none; gdal_methodology_check still refuses a
    // reprojection without the argument.
    if (json::Value* required = schema.find("required"); required && required->is_array())
        required->as_array().emplace_back("methodology");
    return schema;
}

// Gives one entry for a vector reprojection and two for a raster one, the coordinate system first.
// An error in any part returns no entries.
Result<std::vector<json::Value>> gdal_methodology_check(const std::string& tool, const json::Value& arguments) {
    if (!is_reproject_tool(tool)) return std::vector<json::Value>{};
    const json::Value* dst = arguments.find("dst_crs");
    if (!dst || !dst->is_string() || !epsg_code_check(dst->as_string()))
        return fail("INVALID_MCP_ARGUMENTS", "重投影目标坐标系须使用 EPSG:代码");
    // The source system is optional: absent or null passes, but a given one must have the same
    // form as the target.
    if (const json::Value* src = arguments.find("src_crs");
        src && !src->is_null() && (!src->is_string() || !epsg_code_check(src->as_string())))
        return fail("INVALID_MCP_ARGUMENTS", "源坐标系须使用 EPSG:代码");
    std::vector<json::Value> entries;
    auto crs = methodology_section_check(arguments, "crs", dst->as_string());
    if (!crs) return std::unexpected(crs.error());
    entries.push_back(json::object({{"domain", "crs_datum"},
                                    {"justification", std::move(*crs)},
                                    {"prompt_args", json::object({{"dst_crs", dst->as_string()}})},
                                    {"prompt_name", "justify_crs_selection"},
                                    {"tool_name", tool}}));
    // The method is compared with the list before its section is read, so an unknown method
    // reports the argument error rather than a missing justification.
    if (tool == "raster_reproject") {
        const json::Value* method = arguments.find("resampling");
        if (!method || !method->is_string() || !listed(kResampling, method->as_string()))
            return fail("INVALID_MCP_ARGUMENTS", "栅格重采样方法无效");
        auto resampling = methodology_section_check(arguments, "resampling", method->as_string());
        if (!resampling) return std::unexpected(resampling.error());
        entries.push_back(json::object({{"domain", "resampling"},
                                        {"justification", std::move(*resampling)},
                                        {"prompt_args", json::object({{"method", method->as_string()}})},
                                        {"prompt_name", "justify_resampling_method"},
                                        {"tool_name", tool}}));
    }
    return entries;
}

}  // namespace tellan::extensions
