// The connector catalogue and its enabling check.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string_view>
#include <utility>

#include "app/command_vocabulary.hpp"
#include "app/tests/app_fixture.hpp"
#include "app/tests/vocabulary_check.hpp"
#include "mcp_credentials/connector_store.hpp"
#include "source_creator/source_creator_catalog.hpp"
#include "tellan/base/json/record.hpp"

namespace tellan::source_creator {
namespace {

namespace stdfs = std::filesystem;

// Pins the connector catalogue that the agent is shown, the switch that hides it, and the
// parameters of the commands that serve it. The catalogue is a fixed value, so its names, order,
// texts and argument schemas are compared directly, partly as serialised text. The switch is read
// from a store file, which the tests write into a temporary folder before asking for the tools. A
// change to a tool therefore has to be made both in the catalogue and in the expectations here.
TEST(SourceCreatorCatalog, ElevenToolsInOrderWithClosedSchemas) {
    const json::Value catalog = source_creator_catalog();
    // Every tool's description, exactly.
    static const std::pair<std::string_view, std::string_view> kDescriptions[] = {
        {"source_presets",
         "列出影像、底图、Terrarium 高程、天地图认证连接及MVT矢量预设。栅格presets需source_configure后规划；保留coordinateSystem和subdomains。vectorPresets直接用data_download_plan kind=mvt与urlTemplate作为sourceUrl，不登记为影像。OpenFreeMap实时解析官方TileJSON，失败不会返回过期地址。"},
        {"search_sources",
         "搜索在线 ArcGIS 影像服务目录，返回候选服务链接与描述。只读。"},
        {"inspect_source",
         "读取公开 HTTPS 服务元数据，支持 MapServer、ImageServer、XYZ/TMS、WMTS GetCapabilities XML 及文档。WMTS 用 query 过滤图层、offset/limit 翻页；返回提供方实际 ResourceURL、矩阵标识、格式与时间域。time 只用于已确认的时间选择。不要猜 .png/.lerc/.mvt 扩展或矩阵名。sampleZ/X/Y 可检查一张真实瓦片。返回客户端数值/渲染能力，不保存配置。"},
        {"lookup_boundary",
         "查询中国省、市、区县行政边界，例如北京、天津、海淀区，可按六位区划代码查询，同名区域用 parent 指定所属省市。使用本机随应用提供的 AreaCity 2026-04-03 边界库，无需网络；将 GCJ-02 转为 WGS84，自动附到当前对话影像计划用于裁剪。返回数据版本，不能称为实时最新；不要求用户提供工作区 GeoJSON。"},
        {"lookup_boundaries",
         "一次查询多个中国行政区名称或编码。每个成功范围独立保存并返回 boundaryId，不覆盖之前的范围。用 plan_imagery_batch 按区下载或合并裁剪；同名区县可用 parent。返回实际缺失或歧义，不猜测。"},
        {"lookup_neighbors",
         "依据 AreaCity 2026-04-03 实际边界查询同层级相邻行政区。只有共享边界线段才算相邻，点接触或包围盒相交不算。返回名称、编码和来源，不附加几何。随后用 lookup_boundaries 查询目标及相邻区域编码，再规划。"},
        {"wayback_versions",
         "查询 Esri Wayback 历史影像版本，按发布日期倒序，支持日期范围和分页。返回可用 source_configure 登记的参数。releaseDate 是地图发布日期，拍摄日期须查 wayback_metadata。"},
        {"wayback_metadata",
         "读取一个真实 Wayback 版本在指定范围和级别下的影像拍摄日期、提供方、分辨率和覆盖面。返回覆盖率和缺失元数据区域；空结果不代表没有影像。"},
        {"wayback_changes",
         "比较两个 Wayback 版本的区域拍摄元数据，扣除相同拍摄日期、提供方和分辨率的覆盖面，生成可用于增量下载的裁剪范围。更新范围自动保存到对话并返回 boundaryId；按新版 source 配置并用普通 plan_imagery 下载，支持批量和定时。元数据缺失部分保守保留，并明确标为未知；这不是像素变化检测。"},
        {"google_history_dates",
         "查询 Google Earth 谷歌历史影像在指定位置的真实历史目录日期。返回 catalogId、日期与点位范围；点位目录不能证明整个区域有覆盖，目录日期也不是全部像素的实际拍摄日期。先查此工具，再用 google_history_source 固定日期图源。"},
        {"google_history_source",
         "用真实 Google Earth 历史目录 catalogId 和 YYYY-MM-DD 固定版本图源。按该日期或更早的可用影像逐块选取，不能保证整区同日拍摄。返回 source_configure 参数；登记后用现有 plan_imagery、确认和 jobs_start 下载，保留裁剪、导出、进度、重试与成果核验。无需 Google API Key，不是普通 HTTP XYZ 模板。"},
    };
    // Stops on a different count first, because the loop indexes both lists by the same position.
    ASSERT_EQ(catalog["tools"].as_array().size(), std::size(kDescriptions));
    for (std::size_t i = 0; i < std::size(kDescriptions); ++i) {
        const auto& tool = catalog["tools"].as_array()[i];
        EXPECT_EQ(tool["name"].as_string(), kDescriptions[i].first);
        EXPECT_EQ(tool["description"].as_string(), kDescriptions[i].second) << kDescriptions[i].first;
    }
    const std::string text = json::to_text(catalog);
    // The connector's id, kind and display name come before the tools in the serialised text, so
    // the start of the text pins all three at once.
    EXPECT_TRUE(text.starts_with(R"({"connectorId":"builtin-source-creator","kind":"builtin","name":"图源接入工具","tools":[)"));
    std::vector<std::string> names;
    for (const auto& tool : catalog["tools"].as_array()) {
        names.push_back(tool["name"].as_string());
        const auto& schema = tool["inputSchema"];
        EXPECT_EQ(schema["type"], json::Value("object"));
        // A schema with `additionalProperties` false rejects arguments it does not list, so a
        // misspelt parameter is an error and is not silently ignored. `properties` must be an
        // object for each tool, even one that takes no arguments.
        EXPECT_EQ(schema["additionalProperties"], json::Value(false));
        EXPECT_TRUE(schema["properties"].is_object());
        // "required" is left out when nothing is required, and names only listed parameters.
        if (const auto* required = schema.find("required")) {
            ASSERT_FALSE(required->as_array().empty());
            for (const auto& name : required->as_array())
                EXPECT_TRUE(schema["properties"].find(name.as_string())) << tool["name"].as_string();
        }
        EXPECT_FALSE(tool["description"].as_string().empty());
    }
    // Compares the names as one list, so a failure prints both orders in full. Adding or moving a
    // tool means changing this list as well as the table of descriptions.
    EXPECT_EQ(names, (std::vector<std::string>{"source_presets", "search_sources", "inspect_source", "lookup_boundary",
                                               "lookup_boundaries", "lookup_neighbors", "wayback_versions",
                                               "wayback_metadata", "wayback_changes", "google_history_dates",
                                               "google_history_source"}));
    // Latitude bounds are decimals, every other bound an integer.
    EXPECT_NE(text.find(R"("latitude":{"maximum":85.05112878,"minimum":-85.05112878,"type":"number"})"), std::string::npos);
    // The comparison is on text, so number format counts: the bound must be written `180`, not
    // `180.0`. The latitude bound above, 85.05112878, is where the square Web Mercator map ends.
    EXPECT_NE(text.find(R"("longitude":{"maximum":180,"minimum":-180,"type":"number"})"), std::string::npos);
    // The required names keep the order in which they were declared; sorted names would put
    // `bounds` first.
    EXPECT_NE(text.find(R"("required":["fromReleaseId","toReleaseId","bounds","zoom"])"), std::string::npos);
}

// A temporary folder for one extension store. `state` points to the file from the start, but the
// file exists only after `write`, so a fresh object stands for an installation with no store yet.
struct StoreFolder {
    // The random suffix keeps separate objects and test runs out of each other's folders.
    stdfs::path dir = stdfs::temp_directory_path() / ("source-creator-" + std::to_string(std::random_device{}()));
    mcp_credentials::ExtensionState state;
    StoreFolder() {
        stdfs::create_directories(dir);
        state.file = dir / "agent-extensions.json";
    }
    // Runs on an early return too, so a failed assertion leaves no folder behind.
    ~StoreFolder() { stdfs::remove_all(dir); }
    // The stream is a temporary that closes at the end of the statement, so the text is on disk
    // before the store is read. A second call replaces the file's content.
    void write(const std::string& text) { std::ofstream(state.file) << text; }
};

// The tools follow the skill stored under the connector's id, and a store that was never written
// counts as enabled.
TEST(SourceCreatorCatalog, EnablingFollowsTheStoresSkill) {
    // Builds one stored skill that differs only in its `enabled` flag, so nothing else can explain
    // a different outcome.
    auto skill = [](bool enabled) {
        return std::string(R"({"id":"builtin-source-creator","name":"s","description":"d","content":"c","enabled":)") +
               (enabled ? "true" : "false") + "}";
    };
    // The last case has two entries under the same id, the first off and the second on. It expects
    // the tools, so a search that stopped at the first match would fail here.
    struct Case {
        const char* name;
        std::string store;  // empty: no file
        std::string error;  // empty: enabled
    } cases[] = {
        {"no store yet", "", ""},
        {"enabled", R"({"skills":[)" + skill(true) + R"(],"connectors":[]})", ""},
        {"switched off", R"({"skills":[)" + skill(false) + R"(],"connectors":[]})", "SKILL_NOT_ENABLED 图源 Creator 未启用"},
        {"one entry of two on", R"({"skills":[)" + skill(false) + "," + skill(true) + R"(],"connectors":[]})", ""},
    };
    for (const auto& c : cases) {
        // A new folder for each case, so the first one really finds no file.
        StoreFolder folder;
        if (!c.store.empty()) folder.write(c.store);
        auto tools = source_creator_tools(folder.state);
        if (c.error.empty()) {
            ASSERT_TRUE(tools) << c.name << ": " << tools.error().message;
            // Enabling is all or nothing: the answer is the complete catalogue, not a filtered
            // one.
            EXPECT_EQ(*tools, source_creator_catalog());
        } else {
            ASSERT_FALSE(tools) << c.name;
            // Code and message are joined with a space to compare both in one step, in the form
            // the table uses.
            EXPECT_EQ(tools.error().code + " " + tools.error().message, c.error) << c.name;
        }
    }
    // A file that cannot be parsed is neither the default nor a switched-off skill. It must give
    // an error of its own, or a user would be told to enable something that is already on.
    StoreFolder damaged;
    damaged.write("{not json");
    auto tools = source_creator_tools(damaged.state);
    ASSERT_FALSE(tools);
    EXPECT_NE(tools.error().code, "SKILL_NOT_ENABLED");
}

// Registers the commands in an empty table and holds their parameters against the application's
// vocabulary, so the two declarations cannot drift apart unnoticed.
TEST(SourceCreatorCatalog, CommandsFollowTheirRows) {
    app::CommandTable table;
    add_source_creator_commands(table);
    for (const char* name : {"source_creator_tools", "sources_model_catalog"}) {
        const auto* row = app::vocabulary_entry(name);
        // Both pointers are asserted before the last line dereferences them; a name absent from
        // either side ends the test with that name in the message.
        ASSERT_NE(row, nullptr) << name;
        ASSERT_NE(table.find(name), nullptr) << name;
        EXPECT_TRUE(app::testing::MatchesRow(table.find(name)->params, *app::vocabulary_params(*row))) << name;
    }
}

}  // namespace
}  // namespace tellan::source_creator
