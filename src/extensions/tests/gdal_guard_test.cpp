/*
 * Checks the rules applied to calls of the local GDAL tools before they run.
 * gdal_tool_arguments_check judges the tool name, the paths and the workspace permission, and for
 * reprojections also the stated methodology. gdal_methodology_check judges that methodology alone
 * and turns it into justification entries. The schema functions are the other side of the same
 * rules: they tell the caller which tools are open and that a reprojection has to bring a
 * methodology.
 */
#include <gtest/gtest.h>

#include "extensions/gdal_guard.hpp"
#include "extensions/mcp_calls.hpp"
#include "extensions_fixture.hpp"

namespace tellan::extensions {
namespace {

// Builds one complete justification, as used for both crs and resampling. The confidence can be
// varied because the check trims it and then compares it exactly.
json::Value section(std::string confidence = "high") {
    return json::object({{"confidence", std::move(confidence)},
                         {"intent", "keep areas"},
                         {"rationale", "equal-area target"},
                         {"tradeoffs", "shapes bend"}});
}

class GdalGuard : public ::testing::Test, protected testing::StoreFolder {
protected:
    void SetUp() override {
        // The folder is made canonical before it is used, because paths are compared after links
        // are resolved. With a temporary folder behind a symbolic link, files inside the workspace
        // would otherwise seem to lie outside.
        ws.folder = fs::canonical(dir) / "ws";
        ws.permission = WorkspacePermission::fullAccess;
        fs::create_directories(ws.folder / "sub");
        std::ofstream(ws.folder / "in.tif") << "x";
        std::ofstream(dir / "outside.tif") << "x";
        // Lies in the workspace by name but leads to a file outside it, so a check of the path
        // text alone would let it through.
        fs::create_symlink(dir / "outside.tif", ws.folder / "escape.tif");
        // The target is missing, so a test for existence that follows links would report this name
        // as free.
        fs::create_symlink(dir / "missing.tif", ws.folder / "dangling.tif");
    }
    // A passed check gives a default CommandError, so accepted and refused calls can be compared
    // in the same way.
    CommandError refusal(const std::string& tool, json::Value arguments) {
        auto checked = gdal_tool_arguments_check(tool, arguments, ws);
        return checked ? CommandError() : checked.error();
    }
    McpWorkspace ws;
};

TEST_F(GdalGuard, PathsStayInTheWorkspaceAndWritingNeedsFullAccess) {
    const std::string outside = "GDAL 文件路径超出当前对话工作区";
    struct Case {
        std::string tool;
        json::Value arguments;
        CommandError expected;
    };
    // An empty expectation means the call is accepted. Relative and absolute paths both work, and
    // tool names are case-sensitive. The dangling link counts as an existing output, since writing
    // to it would create a file outside the workspace. An output folder has to exist already. A
    // null mask is treated as absent, while a number is refused.
    const std::vector<Case> cases{
        {"raster_info", json::object({{"uri", "in.tif"}}), {}},
        {"raster_info", json::object({{"uri", (ws.folder / "in.tif").string()}}), {}},
        {"Raster_info", json::object({{"uri", "in.tif"}}), {"MCP_TOOL_NOT_ALLOWED", "本机 GDAL 尚未开放此工具"}},
        {"raster_calc", json::object({{"uri", "in.tif"}}), {"MCP_TOOL_NOT_ALLOWED", "本机 GDAL 尚未开放此工具"}},
        {"raster_info", json::object({}), {"INVALID_MCP_ARGUMENTS", "GDAL 工具需要输入文件 uri"}},
        {"raster_info", json::object({{"uri", ""}}), {"MCP_PATH_DENIED", "GDAL 只允许当前工作区中的本机文件"}},
        {"raster_info", json::object({{"uri", "https://x/in.tif"}}), {"MCP_PATH_DENIED", "GDAL 只允许当前工作区中的本机文件"}},
        {"raster_info", json::object({{"uri", "sub"}}), {"MCP_PATH_DENIED", "输入必须是当前工作区中的文件"}},
        {"raster_info", json::object({{"uri", "../outside.tif"}}), {"MCP_PATH_DENIED", outside}},
        {"raster_info", json::object({{"uri", "escape.tif"}}), {"MCP_PATH_DENIED", outside}},
        {"raster_info", json::object({{"uri", "nope.tif"}}), {"MCP_INPUT_MISSING", "输入文件不存在或无法读取"}},
        {"raster_convert", json::object({{"uri", "in.tif"}, {"output", "out.tif"}}), {}},
        {"raster_convert", json::object({{"uri", "in.tif"}, {"output", "sub/out.tif"}}), {}},
        {"raster_convert", json::object({{"uri", "in.tif"}}), {"INVALID_MCP_ARGUMENTS", "GDAL 处理需要输出文件 output"}},
        {"raster_convert", json::object({{"uri", "in.tif"}, {"output", "in.tif"}}),
         {"MCP_OUTPUT_EXISTS", "输出文件已存在，请选择新文件名"}},
        {"raster_convert", json::object({{"uri", "in.tif"}, {"output", "dangling.tif"}}),
         {"MCP_OUTPUT_EXISTS", "输出文件已存在，请选择新文件名"}},
        {"raster_convert", json::object({{"uri", "in.tif"}, {"output", "new/out.tif"}}),
         {"MCP_PATH_DENIED", "输出目录必须已存在于当前工作区"}},
        {"raster_convert", json::object({{"uri", "in.tif"}, {"output", "../out.tif"}}), {"MCP_PATH_DENIED", outside}},
        {"vector_clip", json::object({{"uri", "in.tif"}, {"output", "c.tif"}, {"mask", nullptr}}), {}},
        {"vector_clip", json::object({{"uri", "in.tif"}, {"output", "c.tif"}, {"mask", 3}}),
         {"INVALID_MCP_ARGUMENTS", "裁剪蒙版 mask 必须是工作区内的文件路径"}},
        {"vector_clip", json::object({{"uri", "in.tif"}, {"output", "c.tif"}, {"mask", "gone.shp"}}),
         {"MCP_INPUT_MISSING", "输入文件不存在或无法读取"}},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal(c.tool, c.arguments), c.expected) << c.tool << " " << json::to_text(c.arguments);

    // With confirmation required, reading is still allowed but converting is not.
    ws.permission = WorkspacePermission::confirmEach;
    EXPECT_EQ(refusal("raster_info", json::object({{"uri", "in.tif"}})), CommandError());
    // The output is missing here too, yet the answer is about approval, so the permission is
    // checked before the output.
    EXPECT_EQ(refusal("raster_convert", json::object({{"uri", "in.tif"}})).code, "MCP_APPROVAL_REQUIRED");
    // The uri is checked before the permission.
    EXPECT_EQ(refusal("raster_convert", json::object({})).code, "INVALID_MCP_ARGUMENTS");
}

TEST_F(GdalGuard, ReprojectionsNeedAStatedMethodology) {
    // Both justifications are given although a vector has no resampling, which shows that the
    // extra one is ignored: one entry comes back, not two.
    auto vector = json::object({{"uri", "in.tif"}, {"output", "v.gpkg"}, {"dst_crs", "EPSG:3857"},
                                {"methodology", json::object({{"crs", section()}, {"resampling", section()}})}});
    auto entries = gdal_methodology_check("vector_reproject", vector).value();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["domain"], json::Value("crs_datum"));
    EXPECT_EQ(entries[0]["prompt_args"], json::object({{"dst_crs", "EPSG:3857"}}));
    // The section names no alternatives, and the entry carries an empty array in their place.
    EXPECT_EQ(entries[0]["justification"]["alternatives"], json::Value(json::Array{}));
    EXPECT_EQ(entries[0]["justification"]["choice"]["method"], json::Value("EPSG:3857"));
    EXPECT_EQ(refusal("vector_reproject", vector), CommandError());

    auto raster = vector;
    raster["resampling"] = "bilinear";
    // Blanks around the confidence are trimmed, so the entry holds "high".
    raster["methodology"]["crs"] = section("  high  ");
    auto both = gdal_methodology_check("raster_reproject", raster).value();
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0]["justification"]["confidence"], json::Value("high"));
    EXPECT_EQ(both[1]["prompt_args"], json::object({{"method", "bilinear"}}));

    const CommandError target("INVALID_MCP_ARGUMENTS", "重投影目标坐标系须使用 EPSG:代码");
    // These fail in turn for lower case, a blank, two digits, seven digits and a code of nothing
    // but zeros.
    for (const char* crs : {"epsg:3857", "EPSG: 3857", "EPSG:38", "EPSG:3857000", "EPSG:000"}) {
        auto bad = vector;
        bad["dst_crs"] = crs;
        EXPECT_EQ(gdal_methodology_check("vector_reproject", bad).error(), target) << crs;
    }
    auto src = vector;
    // A null source system counts as not given and passes, while "4326" without its prefix is
    // refused.
    src["src_crs"] = nullptr;
    EXPECT_TRUE(gdal_methodology_check("vector_reproject", src));
    src["src_crs"] = "4326";
    EXPECT_EQ(gdal_methodology_check("vector_reproject", src).error().message, "源坐标系须使用 EPSG:代码");
    auto no_method = raster;
    no_method.as_object().erase("resampling");
    EXPECT_EQ(gdal_methodology_check("raster_reproject", no_method).error().message, "栅格重采样方法无效");

    auto long_intent = vector;
    std::string intent;
    // The character takes three bytes in UTF-8, so 600 of them are 1800 bytes. That this passes
    // and 601 characters fail shows that the limit counts characters, not bytes.
    for (int i = 0; i < 600; ++i) intent += "保";
    long_intent["methodology"]["crs"]["intent"] = intent;
    EXPECT_TRUE(gdal_methodology_check("vector_reproject", long_intent));
    long_intent["methodology"]["crs"]["intent"] = intent + "保";
    EXPECT_EQ(gdal_methodology_check("vector_reproject", long_intent).error().message,
              "重投影需要说明选择依据、目标和已知取舍");
    // An ideographic space and an ordinary one. Both are trimmed, so the intent counts as empty.
    long_intent["methodology"]["crs"]["intent"] = "\u3000 ";
    EXPECT_EQ(gdal_methodology_check("vector_reproject", long_intent).error().code, "GDAL_METHODOLOGY_REQUIRED");
    auto capital = vector;
    // Trimming does not extend to case: "High" is refused where "  high  " passed.
    capital["methodology"]["crs"] = section("High");
    EXPECT_EQ(gdal_methodology_check("vector_reproject", capital).error().message,
              "方法说明的 confidence 必须为 low、medium 或 high");
    auto missing = vector;
    missing.as_object().erase("methodology");
    EXPECT_EQ(refusal("vector_reproject", missing),
              CommandError("GDAL_METHODOLOGY_REQUIRED", "重投影需要 AI 提供坐标系及重采样方法的选择依据"));

    // A justification folder that is a file is refused; missing ones pass.
    std::ofstream(ws.folder / ".preflight") << "x";
    // The same arguments were accepted above, so the refusal comes from the file now standing at
    // .preflight.
    EXPECT_EQ(refusal("vector_reproject", vector),
              CommandError("MCP_PATH_DENIED", "GDAL 方法说明目录必须位于当前工作区"));
}

// The schema must ask for what the check demands, so the extension differs by tool: a raster needs
// crs and resampling, a vector crs alone, and other tools keep their schema unchanged.
TEST(GdalMethodologySchema, OnlyTheReprojectionToolsAreExtended) {
    auto schema = json::object({{"properties", json::object({{"output", json::object({{"type", "string"}})},
                                                             {"resampling", json::object({{"type", "string"}})}})},
                                {"required", json::array({"uri"})},
                                {"type", "object"}});
    auto raster = gdal_methodology_schema("raster_reproject", schema);
    // The new requirement is added after the existing ones, so uri is still required.
    EXPECT_EQ(raster["required"], json::array({"uri", "methodology"}));
    EXPECT_EQ(raster["properties"]["methodology"]["required"], json::array({"crs", "resampling"}));
    EXPECT_EQ(raster["properties"]["resampling"]["enum"].as_array().size(), 8u);
    EXPECT_TRUE(raster["properties"]["output"]["description"].is_string());
    auto vector = gdal_methodology_schema("vector_reproject", schema);
    EXPECT_EQ(vector["properties"]["methodology"]["required"], json::array({"crs"}));
    // The list of allowed methods is added for rasters, and the vector tool keeps the property as
    // it was.
    EXPECT_EQ(vector["properties"]["resampling"], json::object({{"type", "string"}}));
    EXPECT_EQ(gdal_methodology_schema("raster_info", schema), schema);
    // A schema without a list of required fields does not get one.
    auto bare = schema;
    bare.as_object().erase("required");
    EXPECT_EQ(gdal_methodology_schema("vector_reproject", bare).find("required"), nullptr);

    // The listing offers only the ten open tools of the local GDAL server, extended.
    json::Array listed{json::object({{"name", "raster_calc"}, {"inputSchema", schema}}),
                       json::object({{"name", "raster_reproject"}, {"inputSchema", schema}}),
                       json::object({{"name", "raster_info"}})};
    auto descriptors = mcp_tool_descriptor(listed, records::ConnectorTransport::gdalStdio, {});
    // raster_calc is not open and is left out, so the reprojection moves up to index 0.
    ASSERT_EQ(descriptors.size(), 2u);
    EXPECT_EQ(descriptors[0]["inputSchema"], raster);
    // The listed tool had neither description nor schema. The descriptor fills in null and a bare
    // object schema, so both keys are present.
    EXPECT_EQ(descriptors[1], json::object({{"description", json::Value()},
                                            {"inputSchema", json::object({{"type", "object"}})},
                                            {"name", "raster_info"}}));
}

}  // namespace
}  // namespace tellan::extensions
