// The connector catalogue (written once as JSON text; objects come out in key order) and
// the enabling check.
#include "source_creator/source_creator_catalog.hpp"

#include <algorithm>

#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "app/source_commands.hpp"
#include "app/startup.hpp"
#include "mcp_credentials/connector_store.hpp"
#include "source_creator/source_catalog.hpp"
#include "tellan/base/json/reader.hpp"

namespace tellan::source_creator {
namespace {

// Parsed on the first call of source_creator_catalog, so broken JSON shows up at run time and not
// when compiling. connectorId repeats kSourceCreatorId by hand, and the two must stay equal. Each
// inputSchema sets additionalProperties to false, so a new argument must be declared here before a
// call that follows the schema can carry it. The limits of inspect_source are stated again in
// source_inspection.cpp: 16 subdomains of at most 32 characters, sample zoom up to 22. Change both
// together. Descriptions name other tools as next steps, so renaming a tool means searching these
// texts too.
constexpr std::string_view kCatalog = R"JSON({
"connectorId": "builtin-source-creator", "name": "图源接入工具", "kind": "builtin",
"tools": [
 {"name": "source_presets",
  "description": "列出影像、底图、Terrarium 高程、天地图认证连接及MVT矢量预设。栅格presets需source_configure后规划；保留coordinateSystem和subdomains。vectorPresets直接用data_download_plan kind=mvt与urlTemplate作为sourceUrl，不登记为影像。OpenFreeMap实时解析官方TileJSON，失败不会返回过期地址。",
  "inputSchema": {"type": "object", "properties": {}, "additionalProperties": false}},
 {"name": "search_sources",
  "description": "搜索在线 ArcGIS 影像服务目录，返回候选服务链接与描述。只读。",
  "inputSchema": {"type": "object", "properties": {"query": {"type": "string", "description": "图源名称、地区或影像用途"}},
                  "required": ["query"], "additionalProperties": false}},
 {"name": "inspect_source",
  "description": "读取公开 HTTPS 服务元数据，支持 MapServer、ImageServer、XYZ/TMS、WMTS GetCapabilities XML 及文档。WMTS 用 query 过滤图层、offset/limit 翻页；返回提供方实际 ResourceURL、矩阵标识、格式与时间域。time 只用于已确认的时间选择。不要猜 .png/.lerc/.mvt 扩展或矩阵名。sampleZ/X/Y 可检查一张真实瓦片。返回客户端数值/渲染能力，不保存配置。",
  "inputSchema": {"type": "object", "properties": {
     "url": {"type": "string"},
     "query": {"type": "string", "maxLength": 200},
     "offset": {"type": "integer", "minimum": 0},
     "limit": {"type": "integer", "minimum": 1, "maximum": 32},
     "time": {"type": "string", "maxLength": 40},
     "subdomains": {"type": "array", "maxItems": 16,
                    "items": {"type": "string", "minLength": 1, "maxLength": 32, "pattern": "^[A-Za-z0-9-]+$"}},
     "sampleZ": {"type": "integer", "minimum": 0, "maximum": 22},
     "sampleX": {"type": "integer", "minimum": 0},
     "sampleY": {"type": "integer", "minimum": 0}},
   "required": ["url"], "additionalProperties": false}},
 {"name": "lookup_boundary",
  "description": "查询中国省、市、区县行政边界，例如北京、天津、海淀区，可按六位区划代码查询，同名区域用 parent 指定所属省市。使用本机随应用提供的 AreaCity 2026-04-03 边界库，无需网络；将 GCJ-02 转为 WGS84，自动附到当前对话影像计划用于裁剪。返回数据版本，不能称为实时最新；不要求用户提供工作区 GeoJSON。",
  "inputSchema": {"type": "object", "properties": {
     "query": {"type": "string", "description": "行政区名称或六位区划代码，例如北京市或110000"},
     "parent": {"type": "string", "description": "同名区域的所属省市，例如北京市"}},
   "required": ["query"], "additionalProperties": false}},
 {"name": "lookup_boundaries",
  "description": "一次查询多个中国行政区名称或编码。每个成功范围独立保存并返回 boundaryId，不覆盖之前的范围。用 plan_imagery_batch 按区下载或合并裁剪；同名区县可用 parent。返回实际缺失或歧义，不猜测。",
  "inputSchema": {"type": "object", "properties": {
     "queries": {"type": "array", "items": {"type": "string"}, "minItems": 1, "maxItems": 32},
     "parent": {"type": "string"}},
   "required": ["queries"], "additionalProperties": false}},
 {"name": "lookup_neighbors",
  "description": "依据 AreaCity 2026-04-03 实际边界查询同层级相邻行政区。只有共享边界线段才算相邻，点接触或包围盒相交不算。返回名称、编码和来源，不附加几何。随后用 lookup_boundaries 查询目标及相邻区域编码，再规划。",
  "inputSchema": {"type": "object", "properties": {"query": {"type": "string"}, "parent": {"type": "string"}},
                  "required": ["query"], "additionalProperties": false}},
 {"name": "wayback_versions",
  "description": "查询 Esri Wayback 历史影像版本，按发布日期倒序，支持日期范围和分页。返回可用 source_configure 登记的参数。releaseDate 是地图发布日期，拍摄日期须查 wayback_metadata。",
  "inputSchema": {"type": "object", "properties": {
     "fromDate": {"type": "string"}, "toDate": {"type": "string"},
     "offset": {"type": "integer", "minimum": 0}, "limit": {"type": "integer", "minimum": 1, "maximum": 100},
     "refresh": {"type": "boolean"}},
   "additionalProperties": false}},
 {"name": "wayback_metadata",
  "description": "读取一个真实 Wayback 版本在指定范围和级别下的影像拍摄日期、提供方、分辨率和覆盖面。返回覆盖率和缺失元数据区域；空结果不代表没有影像。",
  "inputSchema": {"type": "object", "properties": {
     "releaseId": {"type": "string"},
     "bounds": {"type": "array", "items": {"type": "number"}, "minItems": 4, "maxItems": 4, "description": "WGS84 [west,south,east,north]"},
     "zoom": {"type": "integer", "minimum": 0, "maximum": 22}},
   "required": ["releaseId", "bounds", "zoom"], "additionalProperties": false}},
 {"name": "wayback_changes",
  "description": "比较两个 Wayback 版本的区域拍摄元数据，扣除相同拍摄日期、提供方和分辨率的覆盖面，生成可用于增量下载的裁剪范围。更新范围自动保存到对话并返回 boundaryId；按新版 source 配置并用普通 plan_imagery 下载，支持批量和定时。元数据缺失部分保守保留，并明确标为未知；这不是像素变化检测。",
  "inputSchema": {"type": "object", "properties": {
     "fromReleaseId": {"type": "string"}, "toReleaseId": {"type": "string"},
     "bounds": {"type": "array", "items": {"type": "number"}, "minItems": 4, "maxItems": 4, "description": "WGS84 [west,south,east,north]"},
     "zoom": {"type": "integer", "minimum": 0, "maximum": 22}},
   "required": ["fromReleaseId", "toReleaseId", "bounds", "zoom"], "additionalProperties": false}},
 {"name": "google_history_dates",
  "description": "查询 Google Earth 谷歌历史影像在指定位置的真实历史目录日期。返回 catalogId、日期与点位范围；点位目录不能证明整个区域有覆盖，目录日期也不是全部像素的实际拍摄日期。先查此工具，再用 google_history_source 固定日期图源。",
  "inputSchema": {"type": "object", "properties": {
     "longitude": {"type": "number", "minimum": -180, "maximum": 180},
     "latitude": {"type": "number", "minimum": -85.05112878, "maximum": 85.05112878},
     "zoom": {"type": "integer", "minimum": 0, "maximum": 22},
     "fromDate": {"type": "string"}, "toDate": {"type": "string"},
     "offset": {"type": "integer", "minimum": 0}, "limit": {"type": "integer", "minimum": 1, "maximum": 100}},
   "required": ["longitude", "latitude", "zoom"], "additionalProperties": false}},
 {"name": "google_history_source",
  "description": "用真实 Google Earth 历史目录 catalogId 和 YYYY-MM-DD 固定版本图源。按该日期或更早的可用影像逐块选取，不能保证整区同日拍摄。返回 source_configure 参数；登记后用现有 plan_imagery、确认和 jobs_start 下载，保留裁剪、导出、进度、重试与成果核验。无需 Google API Key，不是普通 HTTP XYZ 模板。",
  "inputSchema": {"type": "object", "properties": {
     "catalogId": {"type": "string", "minLength": 64, "maxLength": 64},
     "date": {"type": "string", "description": "YYYY-MM-DD；用户要求的截止日期，不得虚报实际拍摄日期"}},
   "required": ["catalogId", "date"], "additionalProperties": false}}
]})JSON";

// The context is unused: the answer depends only on the extension state behind the managed handle.
// With the connector switched off the caller gets an error and not an empty list.
Result<json::Value> tools_command(app::CommandContext&, app::Managed<mcp_credentials::ExtensionState> state) {
    return source_creator_tools(*state);
}

// Takes the secrets from the context's state; the unnamed managed parameter is not read.
// source_creator_enabled is not consulted, so registered sources can be listed while the connector
// is switched off.
Result<json::Value> model_catalog_command(app::CommandContext& ctx, app::Managed<app::AppState>) {
    return build_sources_model_catalog(app::source_secrets(ctx.state));
}

}  // namespace

// Does not look at the enabled state; source_creator_tools is the variant that does.
json::Value source_creator_catalog() {
    // A function-local static is initialised once even when several threads arrive together, so
    // the text is parsed a single time. value() relies on the parse having succeeded, which holds
    // as long as kCatalog is valid JSON.
    static const json::Value catalog = json::parse(kCatalog).value();
    return catalog;
}

// The store is loaded on each call and no result is remembered here, so a changed switch counts
// from the next call whose loaded store shows it.
Result<void> source_creator_enabled(const mcp_credentials::ExtensionState& state) {
    // A store that cannot be loaded is reported with its own error. Treating it as empty would
    // make it count as enabled through the rule for an absent entry below.
    auto store = mcp_credentials::extension_store_load(state);
    if (!store) return std::unexpected(store.error());
    const auto& skills = store->skills;
    // Should the id occur more than once, one enabled entry is enough.
    const bool enabled = std::any_of(skills.begin(), skills.end(),
                                     [](const records::Skill& s) { return s.id == kSourceCreatorId && s.enabled; });
    // The extension store adds the built-in skill, enabled, whenever it is absent, so a store
    // that does not list it yet counts as enabled; only a switched-off entry disables it.
    const bool listed = std::any_of(skills.begin(), skills.end(),
                                    [](const records::Skill& s) { return s.id == kSourceCreatorId; });
    // An entry that is on gives enabled = true, and no entry gives listed = false; both succeed.
    // An entry that is off gives enabled = false with listed = true and falls through to the
    // error. Testing enabled alone would refuse a store that has no entry yet.
    if (enabled || !listed) return {};
    return fail("SKILL_NOT_ENABLED", "图源 Creator 未启用");
}

// Puts the enabling check in front of the catalogue. The check's error is passed on unchanged, so
// a caller can tell a switched-off connector from a store that failed to load.
Result<json::Value> source_creator_tools(const mcp_credentials::ExtensionState& state) {
    if (auto enabled = source_creator_enabled(state); !enabled) return std::unexpected(enabled.error());
    return source_creator_catalog();
}

// The handlers are local to this file and are reached through the table only, so these two strings
// are the interface; a caller that uses a name must change along with it.
void add_source_creator_commands(app::CommandTable& table) {
    table.add("source_creator_tools", app::sync_command(&tools_command, {"state"}));
    table.add("sources_model_catalog", app::sync_command(&model_catalog_command, {"state"}));
}

// Stores only a function pointer. The commands enter the table when the collected steps are run,
// so this has to be called before that happens.
void add_source_creator_setup(app::SetupSteps& steps) { steps.commands.push_back(&add_source_creator_commands); }

}  // namespace tellan::source_creator
