// The built-in GIS skills' fixed table.
#include "gis_components/gis_skill_table.hpp"

namespace tellan::gis_components {
namespace {

// Appended to the SKILL.md of every skill in the table, so an edit here changes them all. It holds
// the rules that do not depend on the skill, and its last newline ends the document.
constexpr std::string_view kClosing =
    "Find the exact connector id and the tool schemas with `extensions_list`; never invent tool names. "
    "Process with `mcp_call` and report only results that were actually returned. The GIS dependencies are "
    "installed separately and reused on this device; when a required component is missing, send the user to "
    "this skill in \"技能与连接器\". Never install packages through a shell and never switch silently to a "
    "system Python.\n";

// Builds a front matter block with name and description, then a heading and the texts. For
// gis-import it starts with the line "---" and then "name: gis-import". The summary goes in
// unquoted on one line, so it must hold no line break and nothing that YAML would read as syntax.
std::string markdown(std::string_view id, std::string_view summary, std::string_view name, std::string_view guidance) {
    std::string out = "---\nname: ";
    out.append(id).append("\ndescription: ").append(summary).append("\n---\n\n# ").append(name).append("\n\n");
    out.append(guidance).append("\n\n").append(kClosing);
    return out;
}

// The id, name and description are stored as views, so they must be string literals or live as
// long as the table; the summary and guidance are copied into the markdown. The kind is a
// component id and is always preceded by gis-common: gis-import needs gis-common and gis-vector.
// The description is the text shown in the status, while the summary goes into the SKILL.md.
GisSkill skill(std::string_view id, std::string_view name, std::string_view description, std::string_view kind,
               std::vector<std::string> tools, std::string_view summary, std::string_view guidance) {
    return {id, name, description, {"gis-common", std::string(kind)}, std::move(tools), markdown(id, summary, name, guidance)};
}

// Built on the first call and never changed afterwards. The spans and pointers handed out below
// lead into this vector, so it must stay constant once built. The order of the entries is the
// order of the status list.
const std::vector<GisSkill>& table() {
    static const std::vector<GisSkill> skills = {
        skill("gis-import", "多格式范围导入", "读取 Shapefile、GeoPackage、KML、GML、FGB、WKT，检查图层和坐标系",
              "gis-vector", {"vector_info"},
              "Import local Shapefile, GeoPackage, KML/KMZ, GML, FGB, WKT or CSV geometry as a download range.",
              "Read the path or data handle the user gives with `data_input_read`. List the layers when the choice "
              "is ambiguous. Respect a known CRS and never guess a missing one. Inspect files with `vector_info` "
              "through the matching GIS MCP connector."),
        skill("gis-vector-convert", "矢量转换", "矢量格式转换和坐标系重投影", "gis-vector",
              {"vector_info", "vector_convert", "vector_reproject"},
              "Convert vector file formats and reproject vector data in the current workspace.",
              "Inspect the source with `vector_info`, then convert or reproject with `vector_convert` or "
              "`vector_reproject` through this skill's GIS MCP connector. Inspect the source CRS and state the "
              "methodology of a reprojection. Keep the output in the current workspace and never overwrite an "
              "existing file; writing needs the workspace permission `fullAccess`."),
        skill("gis-vector-analysis", "矢量分析", "按范围裁剪、缓冲区和几何简化", "gis-vector",
              {"vector_info", "vector_clip", "vector_buffer", "vector_simplify"},
              "Clip vectors, generate buffers and simplify geometry in the current workspace.",
              "Inspect with `vector_info`, then use `vector_clip`, `vector_buffer` or `vector_simplify`. Buffer "
              "distances and simplification tolerances are in units of the source CRS, so inspect the CRS first. "
              "Respect the user's range, topology and output format; writing needs `fullAccess` and new output "
              "paths."),
        skill("gis-raster-inspect", "栅格检查", "读取影像坐标系、波段、范围和像元统计", "gis-raster",
              {"raster_info", "raster_stats"}, "Inspect geographic raster metadata, bands and pixel statistics.",
              "Use `raster_info` and `raster_stats`. Report the actual CRS, band count, nodata value and pixel "
              "statistics. Metadata does not prove the acquisition date of imagery. Statistics are computed "
              "window by window, so no raster is loaded whole."),
        skill("gis-raster-convert", "栅格转换", "栅格格式转换、压缩、COG、金字塔和重投影", "gis-raster",
              {"raster_info", "raster_convert", "raster_reproject"},
              "Convert geographic rasters, compress, build overviews, create COG and reproject.",
              "Inspect with `raster_info`, then use `raster_convert` or `raster_reproject`. Respect the actual "
              "source CRS and data type, and state the CRS and the resampling methodology of a reprojection. "
              "Writing needs `fullAccess`, a new output file and an existing folder; verify the result with "
              "`raster_info`."),
    };
    return skills;
}

}  // namespace

// A view of the static table: callers may keep it but do not own the entries.
std::span<const GisSkill> gis_skills() { return table(); }

// Also serves as the check of ids that come in from commands, since a skill outside the table ends
// here with an error. The pointer stays valid for the life of the table, so gis_skill_install can
// hold it, and a view of its id, during a long install.
Result<const GisSkill*> gis_skill_definition(std::string_view id) {
    for (const auto& skill : table())
        if (skill.id == id) return &skill;
    return fail("GIS_SKILL_UNKNOWN", "未找到此 GIS 技能");
}

}  // namespace tellan::gis_components
