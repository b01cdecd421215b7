/*
 * Exercises the GDAL-backed GIS tools end to end, using the ogrinfo, gdalinfo and gdalwarp
 * command-line programs as an independent reference. A fixture writes a small point layer and a
 * small raster into a workspace, opens one MCP session per skill, and sends tool calls whose first
 * text item is compared as a message or parsed as JSON. Reprojection is refused until a
 * justification for its domain is stored, so those tests depend on the order of their calls. One
 * test speaks raw JSON-RPC to the adapter process, and the last fixture goes through mcp_call,
 * where refusals come back as error codes.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include "extensions/connector_connect.hpp"
#include "extensions/gis_adapter.hpp"
#include "extensions/mcp_calls.hpp"
#include "extensions_fixture.hpp"
#include "gis_components/gis_skill_table.hpp"
#include "helpers/command_output.hpp"
#include "tellan/base/json/reader.hpp"

namespace tellan::extensions {
namespace {

using namespace std::chrono_literals;

using tellan::testing::command_output;

// Files placed in workspace can be reached by the tools, while files placed directly in dir lie
// one level above it and serve as outside data or reference output.
class GisAdapter : public ::testing::Test, protected testing::StoreFolder {
protected:
    // Builds the inputs whose numbers the tests rely on: three points on a diagonal from (116, 39)
    // to (117, 40), and a grid of 4 by 3 cells.
    void SetUp() override {
        context.state = &state;
        workspace = dir / "workspace";
        fs::create_directories(workspace / "out");
        std::ofstream(workspace / "points.geojson")
            << R"({"type": "FeatureCollection", "features": [)"
               R"({"type": "Feature", "properties": {"name": "a"}, "geometry": {"type": "Point", "coordinates": [116.0, 39.0]}},)"
               R"({"type": "Feature", "properties": {"name": "b"}, "geometry": {"type": "Point", "coordinates": [116.5, 39.5]}},)"
               R"({"type": "Feature", "properties": {"name": "c"}, "geometry": {"type": "Point", "coordinates": [117.0, 40.0]}}]})";
        // The lower left corner is (116, 39) and cells are 0.5 wide, so the grid spans 116 to 118
        // and 39 to 40.5. The last cell holds the NODATA value, which leaves the valid values 1 to
        // 11.
        std::ofstream(dir / "grid.asc") << "ncols 4\nnrows 3\nxllcorner 116\nyllcorner 39\ncellsize 0.5\nNODATA_value -9999\n"
                                           "1 2 3 4\n5 6 7 8\n9 10 11 -9999\n";
        // The ASCII grid carries no coordinate system of its own, so -a_srs assigns one;
        // reprojection needs a source system to start from.
        command_output("gdal_translate -q -of GTiff -a_srs EPSG:4326 '" + (dir / "grid.asc").string() + "' '" +
                   (workspace / "grid.tif").string() + "'");
    }
    // Opens a session limited to one skill, for example with the address "gis:gis-raster-inspect".
    // A refused connection is thrown with its message, which ends the test at that point instead
    // of letting it use a session that does not exist.
    std::unique_ptr<mcp::Client> connect(const std::string& skill) {
        records::Connector connector{"gis-" + skill, skill, "gis:" + skill, true, records::ConnectorTransport::gdalStdio};
        auto session = connector_connect(context, connector, workspace, "alice");
        if (!session) throw std::runtime_error(session.error().message);
        return std::move(*session);
    }
    // The tool's text and whether it is an error.
    std::pair<std::string, bool> call(mcp::Client& client, const std::string& tool, json::Value arguments) {
        // Two kinds of failure are kept apart: a call that yields no result throws here, while a
        // tool's own refusal arrives as a normal result with isError set and is returned for the
        // test to compare.
        auto result = client.call_tool(tool, std::move(arguments), 60s);
        if (!result) throw std::runtime_error(result.error().message);
        return {(*result)["content"].as_array()[0]["text"].as_string(), (*result)["isError"].as_bool()};
    }
    // For calls that must succeed and answer with JSON. A tool error is thrown with the tool's
    // text, so the failure report shows the refusal rather than a parse problem.
    json::Value call_json(mcp::Client& client, const std::string& tool, json::Value arguments) {
        auto [text, error] = call(client, tool, std::move(arguments));
        if (error) throw std::runtime_error(text);
        return json::parse(text).value();
    }
    ConnectContext context;
    fs::path workspace;
};

// Checks that a session offers the tools of its own skill plus store_justification, and no others.
// The whole vector is compared, so the listing order matters too.
TEST_F(GisAdapter, EachSkillListsItsOwnToolsAndTheJustificationTool) {
    auto client = connect("gis-raster-inspect");
    auto tools = client->list_tools(30s).value();
    std::vector<std::string> names;
    for (const auto& t : tools) names.push_back(t["name"].as_string());
    EXPECT_EQ(names, (std::vector<std::string>{"raster_info", "raster_stats", "store_justification"}));
    // vector_info belongs to another skill. Calling it anyway gives an ordinary tool error, not a
    // failed call, which is why call() can return the message.
    EXPECT_EQ(call(*client, "vector_info", json::object({{"uri", "points.geojson"}})),
              std::pair(std::string("GIS skill is not installed or enabled"), true));
    // The component list follows from the tools of a skill: both skills need gis-common, and each
    // adds only the vector or the raster part.
    EXPECT_EQ(gis_skill_components(gis_components::gis_skill_definition("gis-import").value()->tools), (std::vector<std::string>{"gis-common", "gis-vector"}));
    EXPECT_EQ(gis_skill_components(gis_components::gis_skill_definition("gis-raster-inspect").value()->tools), (std::vector<std::string>{"gis-common", "gis-raster"}));
}

// Reads, converts and reprojects the point layer, comparing counts and geometry type with ogrinfo.
// The reprojection is sent twice to show that the stored justification is what unlocks it.
TEST_F(GisAdapter, VectorToolsAgreeWithOgrinfoAndReprojectionWaitsForAJustification) {
    auto client = connect("gis-vector-convert");
    auto info = call_json(*client, "vector_info", json::object({{"uri", "points.geojson"}}));
    EXPECT_EQ(info["feature_count"], json::Value(3));
    const std::string ogr = command_output("ogrinfo -so -al '" + (workspace / "points.geojson").string() + "'");
    EXPECT_NE(ogr.find("Feature Count: 3"), std::string::npos);
    EXPECT_NE(ogr.find("Geometry: Point"), std::string::npos);
    EXPECT_EQ(info["geometry_types"], json::array({"Point"}));

    // The output path comes back relative to the workspace, just as it was given, although ogrinfo
    // below needs the full path.
    auto converted = call_json(*client, "vector_convert", json::object({{"uri", "points.geojson"}, {"output", "out/points.gpkg"}}));
    EXPECT_EQ(converted["output"], json::Value("out/points.gpkg"));
    EXPECT_NE(command_output("ogrinfo -so -al '" + (workspace / "out/points.gpkg").string() + "'").find("Feature Count: 3"),
              std::string::npos);

    // Kept in a variable because identical arguments are sent before and after the justification;
    // nothing else about the request changes between refusal and success.
    auto reproject = json::object({{"uri", "points.geojson"}, {"output", "out/points-3857.geojson"}, {"dst_crs", "EPSG:3857"}});
    EXPECT_EQ(call(*client, "vector_reproject", reproject),
              std::pair(std::string("Epistemic preflight required for 'vector_reproject' **Domain:** crs_datum"), true));
    // The domain must be the one named in the refusal, crs_datum, and tool_name the tool that was
    // refused.
    auto stored = call_json(*client, "store_justification",
                            json::object({{"tool_name", "vector_reproject"}, {"domain", "crs_datum"}, {"prompt_name", "p"},
                                          {"prompt_args", json::object({})}, {"justification", json::object({{"why", "web map"}})}}));
    EXPECT_EQ(stored["stored"], json::Value(true));
    EXPECT_TRUE(fs::exists(workspace / ".preflight/justifications/crs_datum"));
    auto done = call_json(*client, "vector_reproject", reproject);
    // Shows that the coordinates really changed units: longitude 116 is about 12.9 million metres
    // in EPSG:3857, whereas an untouched layer would still report 116 here.
    EXPECT_GT(done["bounds"].as_array()[0].to_f64(), 1e7);
    // The call also leaves out the prompt and the justification, yet the answer is about the
    // domain.
    EXPECT_EQ(call(*client, "store_justification", json::object({{"tool_name", "x"}, {"domain", "hydrology"}})).first,
              "Unknown method domain");
}

// Tries to read and write beyond the workspace by a parent step, a symbolic link and an absolute
// path, then checks the rules for choosing an output.
TEST_F(GisAdapter, PathsStayInTheWorkspace) {
    auto client = connect("gis-vector-convert");
    // The link sits inside the workspace but leads to its parent, so a path through it contains no
    // ".." and is only recognised as outside once the link is resolved.
    fs::create_directory_symlink(dir, workspace / "escape");
    // The file has to exist: the first three cases all lead to it, so their answer must come from
    // the location check and not from a missing file.
    std::ofstream(dir / "outside.geojson") << "{}";
    const std::vector<std::pair<json::Value, std::string>> cases = {
        {json::object({{"uri", "../outside.geojson"}}), "GIS path is outside workspace"},
        {json::object({{"uri", "escape/outside.geojson"}}), "GIS path is outside workspace"},
        {json::object({{"uri", (dir / "outside.geojson").string()}}), "GIS path is outside workspace"},
        {json::object({{"uri", "missing.geojson"}}), "Input file does not exist"},
    };
    for (const auto& [args, message] : cases) EXPECT_EQ(call(*client, "vector_info", args), std::pair(message, true));
    // One name is already taken and the other lies in a directory that was not created; both get
    // the same message, so a tool neither overwrites a file nor creates parent directories.
    for (const std::string output : {"points.geojson", "nowhere/x.geojson"})
        EXPECT_EQ(call(*client, "vector_convert", json::object({{"uri", "points.geojson"}, {"output", output}})),
                  std::pair(std::string("Choose a new file in an existing workspace directory"), true));
    EXPECT_EQ(call(*client, "vector_convert", json::object({{"uri", "points.geojson"}, {"output", "escape/x.geojson"}})),
              std::pair(std::string("GIS path is outside workspace"), true));
    // This is where escape/x.geojson would have landed through the link, so the refusal must come
    // before any file is written.
    EXPECT_FALSE(fs::exists(dir / "x.geojson"));
}

// Compares raster size, compression and statistics with gdalinfo, and checks that conversions
// leave no working files behind.
TEST_F(GisAdapter, RasterToolsAgreeWithGdalinfo) {
    auto client = connect("gis-raster-convert");
    auto info = call_json(*client, "raster_info", json::object({{"uri", "grid.tif"}}));
    EXPECT_EQ(info["width"], json::Value(4));
    EXPECT_EQ(info["height"], json::Value(3));
    EXPECT_NE(command_output("gdalinfo '" + (workspace / "grid.tif").string() + "'").find("Size is 4, 3"), std::string::npos);

    auto converted = call_json(*client, "raster_convert",
                               json::object({{"uri", "grid.tif"}, {"output", "out/grid-lzw.tif"},
                                             {"options", json::object({{"compression", "lzw"}})}}));
    // The option was sent in lower case, while the answer uses the upper-case spelling that
    // gdalinfo also prints.
    EXPECT_EQ(converted["compression"], json::Value("LZW"));
    EXPECT_NE(command_output("gdalinfo '" + (workspace / "out/grid-lzw.tif").string() + "'").find("COMPRESSION=LZW"),
              std::string::npos);
    // The levels 4, 2 are each large enough but decrease, so the order alone causes the refusal.
    EXPECT_EQ(call(*client, "raster_convert", json::object({{"uri", "grid.tif"}, {"output", "out/bad.tif"},
                                                              {"options", json::object({{"overviews", json::array({4, 2})}})}})),
              std::pair(std::string("Overview levels must be an increasing list of unique integers >= 2"), true));
    // Runs after one successful and one refused conversion, so both paths must have removed or
    // renamed their temporary files by now.
    for (const auto& e : fs::directory_iterator(workspace / "out"))
        EXPECT_FALSE(e.path().filename().string().starts_with(".tellan-raster-")) << e.path();

    // raster_stats is listed by the inspect skill, so it is called through a second session on the
    // same workspace.
    auto stats_client = connect("gis-raster-inspect");
    auto stats = call_json(*stats_client, "raster_stats", json::object({{"uri", "grid.tif"}}));
    auto band = stats["bands"].as_array()[0];
    // Twelve cells less the one NODATA cell give 11. The values 1 to 11 sum to 66, so the mean is
    // 6; counting the NODATA cell would pull the minimum down to -9999.
    EXPECT_EQ(band["count"], json::Value(11));
    EXPECT_EQ(band["min"].to_f64(), 1.0);
    EXPECT_EQ(band["max"].to_f64(), 11.0);
    EXPECT_DOUBLE_EQ(band["mean"].to_f64(), 6.0);
    // gdalinfo runs after the tool, so any statistics it stores beside the raster cannot be the
    // source of the tool's answer.
    const std::string gdal = command_output("gdalinfo -stats '" + (workspace / "grid.tif").string() + "'");
    EXPECT_NE(gdal.find("Minimum=1.000, Maximum=11.000, Mean=6.000"), std::string::npos) << gdal;

    // Back on the convert session, where no justification has been stored yet. The refusal names
    // crs_datum, although a raster reprojection also involves the resampling domain.
    EXPECT_EQ(call(*client, "raster_reproject",
                   json::object({{"uri", "grid.tif"}, {"output", "out/r.tif"}, {"dst_crs", "EPSG:3857"}, {"resampling", "nearest"}})),
              std::pair(std::string("Epistemic preflight required for 'raster_reproject' **Domain:** crs_datum"), true));
}

// The lines of `text` that begin, blanks aside, with each prefix, in the order of the prefixes.
std::vector<std::string> lines_with(const std::string& text, const std::vector<std::string>& prefixes) {
    std::vector<std::string> out;
    // Each prefix searches the text again from the start, so the result follows the order of the
    // prefixes even when the text has the lines in another order.
    for (const auto& prefix : prefixes) {
        for (std::size_t start = 0, end; start < text.size(); start = end + 1) {
            end = text.find('\n', start);
            // A last line without a newline ends at the end of the text; start then becomes size +
            // 1 and the loop stops.
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(start, end - start);
            // For a line of blanks only, the search gives npos and erase clears the whole line.
            line.erase(0, line.find_first_not_of(' '));
            if (line.starts_with(prefix)) {
                out.push_back(line);
                // Only the first match counts for each prefix. A prefix without a match adds
                // nothing, so the result is then shorter than the list of prefixes.
                break;
            }
        }
    }
    return out;
}

// Runs clip, buffer and simplify from a table and checks each output file twice: against the
// tool's own answer and against what ogrinfo reads from it.
TEST_F(GisAdapter, AnalysisToolsWriteWhatOgrinfoReads) {
    // The inner vertices stray at most 0.02 from the straight line between the ends, well under
    // the 0.05 tolerance used below.
    std::ofstream(workspace / "line.geojson")
        << R"({"type": "FeatureCollection", "features": [{"type": "Feature", "properties": {"name": "road"}, )"
           R"("geometry": {"type": "LineString", "coordinates": [[116.0, 39.0], [116.25, 39.01], [116.5, 38.99], [116.75, 39.02], [117.0, 39.0]]}}]})";
    // A square reaching 0.2 to each side of (116, 39), so it covers point a and neither of the
    // others.
    std::ofstream(workspace / "mask.geojson")
        << R"({"type": "FeatureCollection", "features": [{"type": "Feature", "properties": {}, "geometry": {"type": "Polygon", )"
           R"("coordinates": [[[115.8, 38.8], [116.2, 38.8], [116.2, 39.2], [115.8, 39.2], [115.8, 38.8]]]}}]})";
    struct Row {
        std::string tool;
        json::Value arguments;
        std::int64_t features;
        // Each entry is both the prefix to look for and the complete line expected, with leading
        // blanks removed.
        std::vector<std::string> ogrinfo;  // lines of `ogrinfo -al` on the output
    };
    // Expected values follow from the inputs. The bounds start at 116.2, 39.2 and so drop point a
    // but keep b and c. A buffer of 0.1 widens the extent 116 to 117 into 115.9 to 117.1.
    // Simplifying with 0.05 leaves only the two end points, while tolerance 0 keeps all five
    // vertices.
    const std::vector<Row> rows = {
        {"vector_clip", json::object({{"uri", "points.geojson"}, {"output", "out/clip-bounds.geojson"},
                                      {"bounds", json::array({116.2, 39.2, 117.5, 40.5})}}),
         2, {"Feature Count: 2", "POINT (116.5 39.5)", "POINT (117 40)"}},
        {"vector_clip", json::object({{"uri", "points.geojson"}, {"output", "out/clip-mask.geojson"}, {"mask", "mask.geojson"}}),
         1, {"Feature Count: 1", "POINT (116 39)"}},
        {"vector_buffer", json::object({{"uri", "points.geojson"}, {"output", "out/buffer.geojson"}, {"distance", 0.1},
                                        {"resolution", 4}}),
         3, {"Feature Count: 3", "Geometry: Polygon", "Extent: (115.900000, 38.900000) - (117.100000, 40.100000)"}},
        {"vector_simplify", json::object({{"uri", "line.geojson"}, {"output", "out/simple.geojson"}, {"tolerance", 0.05}}),
         1, {"Feature Count: 1", "LINESTRING (116 39,117 39)"}},
        {"vector_simplify", json::object({{"uri", "line.geojson"}, {"output", "out/same.geojson"}, {"tolerance", 0},
                                          {"method", "douglas_peucker"}, {"preserve_topology", false}}),
         1, {"LINESTRING (116 39,116.25 39.01,116.5 38.99,116.75 39.02,117 39)"}},
    };
    auto client = connect("gis-vector-analysis");
    for (const auto& row : rows) {
        // The output path is read back from the arguments, so the table states it once and it also
        // labels any failed check.
        const std::string output = row.arguments.find("output")->as_string();
        auto result = call_json(*client, row.tool, row.arguments);
        EXPECT_EQ(result["output"], json::Value(output)) << output;
        EXPECT_EQ(result["feature_count"], json::Value(row.features)) << output;
        // The reported size must be that of the finished file, which would not match if it were
        // measured before all data was written.
        EXPECT_EQ(result["size_bytes"], json::Value(static_cast<std::uint64_t>(fs::file_size(workspace / output)))) << output;
        const std::string ogr = command_output("ogrinfo -al '" + (workspace / output).string() + "'");
        // Comparing whole lines is stricter than the prefix search: "Feature Count: 20" would be
        // found for "Feature Count: 2" but would not equal it.
        EXPECT_EQ(lines_with(ogr, row.ogrinfo), row.ogrinfo) << output << "\n" << ogr;
    }
}

// Warps the grid with the tool and with gdalwarp using equivalent options, then compares selected
// gdalinfo lines, so no expected pixel values need to be written down here.
TEST_F(GisAdapter, RasterReprojectionMatchesGdalwarp) {
    auto client = connect("gis-raster-convert");
    // Raster reprojection needs a justification for both domains. ASSERT stops the test if either
    // is not stored, since the calls below would then be refused.
    for (const std::string domain : {"crs_datum", "resampling"})
        ASSERT_EQ(call_json(*client, "store_justification",
                            json::object({{"tool_name", "raster_reproject"}, {"domain", domain}, {"prompt_name", "p"},
                                          {"prompt_args", json::object({})}, {"justification", json::object({{"why", "map"}})}}))
                      ["stored"],
                  json::Value(true));
    struct Row {
        std::string output;
        json::Value extra;              // arguments beside uri, output, dst_crs and resampling
        std::string crs, resampling;
        std::string gdalwarp;           // the same request to gdalwarp
        std::vector<std::string> lines; // lines of `gdalinfo -stats` that must agree
    };
    // Used when the tool and gdalwarp both choose the output grid themselves. The row with a fixed
    // size instead spells out "Size is 8, 6", so the requested size is itself checked.
    const std::vector<std::string> all = {"Size is", "Origin", "Pixel Size", "Minimum=", "NoData Value="};
    const std::vector<Row> rows = {
        {"out/web.tif", json::object({}), "EPSG:3857", "nearest", "-t_srs EPSG:3857 -r near", all},
        {"out/web-8x6.tif", json::object({{"width", 8}, {"height", 6}}), "EPSG:3857", "nearest",
         "-t_srs EPSG:3857 -r near -ts 8 6", {"Size is 8, 6", "Origin", "Minimum="}},
        {"out/utm.tif", json::object({{"nodata", -1}}), "EPSG:32650", "bilinear",
         "-t_srs EPSG:32650 -r bilinear -dstnodata -1", all},
    };
    for (const auto& row : rows) {
        // Starts from a copy of the row's extra arguments, for example width and height, and adds
        // the four that are common to all rows.
        json::Value arguments = row.extra;
        arguments.as_object()["uri"] = "grid.tif";
        arguments.as_object()["output"] = row.output;
        arguments.as_object()["dst_crs"] = row.crs;
        arguments.as_object()["resampling"] = row.resampling;
        auto result = call_json(*client, "raster_reproject", arguments);
        EXPECT_EQ(result["output"], json::Value(row.output));
        EXPECT_EQ(result["size_bytes"], json::Value(static_cast<std::uint64_t>(fs::file_size(workspace / row.output))));
        // The reference keeps the file name but goes into dir, outside the workspace, so it cannot
        // collide with the tool's output.
        const fs::path reference = dir / fs::path(row.output).filename();
        command_output("gdalwarp -q " + row.gdalwarp + " '" + (workspace / "grid.tif").string() + "' '" +
                       reference.string() + "'");
        const auto ours = lines_with(command_output("gdalinfo -stats '" + (workspace / row.output).string() + "'"), row.lines);
        // Without this check two reports that both lack a line, such as the one for NODATA, would
        // still compare as equal.
        EXPECT_EQ(ours.size(), row.lines.size()) << row.output;
        EXPECT_EQ(ours, lines_with(command_output("gdalinfo -stats '" + reference.string() + "'"), row.lines)) << row.output;
    }
}

// Starts the adapter process directly and writes raw lines to it, because malformed requests have
// to be sent that the client wrapper does not offer.
TEST_F(GisAdapter, ProtocolErrorsCarryTheirJsonRpcCodes) {
    auto launch = gis_adapter_launch({}, "gis:gis-import", workspace, std::nullopt).value();
    launch.in = process::Stream::Pipe;
    launch.out = process::Stream::Pipe;
    launch.keep_env.clear();
    auto child = process::Child::start(launch).value();
    // Six lines go in but five answers are expected: the notification has no id and must stay
    // unanswered. The valid request at the end shows that the process keeps serving after the
    // errors.
    const std::string lines = "not json\n[1]\n{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"nope\"}\n"
                              "{\"jsonrpc\":\"2.0\",\"id\":4,\"method\":\"tools/call\",\"params\":{}}\n"
                              "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
                              "{\"jsonrpc\":\"2.0\",\"id\":5,\"method\":\"initialize\",\"params\":{}}\n";
    // All input is written before anything is read, which works because these few lines fit into a
    // pipe's buffer.
    ASSERT_EQ(::write(child.in(), lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    // Closing the input tells the adapter that no more requests follow. The read loop below runs
    // until the output pipe closes, so it depends on the adapter ending then.
    child.close_in();
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(child.out(), buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    std::vector<json::Value> answers;
    // Splits the output at newlines, one JSON answer per line; text after the last newline would
    // not be counted.
    for (std::size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos; start = end + 1)
        answers.push_back(json::parse(out.substr(start, end - start)).value());
    ASSERT_EQ(answers.size(), 5u) << out;
    // In order: text that is not JSON, JSON that is not a request object, an unknown method, and a
    // tool call without its parameters. The answers match the input order, so position identifies
    // them even where there is no usable id.
    EXPECT_EQ(answers[0]["error"]["code"], json::Value(-32700));
    EXPECT_EQ(answers[1]["error"]["code"], json::Value(-32600));
    EXPECT_EQ(answers[2]["error"]["code"], json::Value(-32601));
    EXPECT_EQ(answers[2]["id"], json::Value(3));
    EXPECT_EQ(answers[3]["error"]["code"], json::Value(-32602));
    EXPECT_EQ(answers[4]["result"]["protocolVersion"], json::Value("2025-06-18"));
}

// Connection errors are compared by code. The same connector is used throughout, so only the
// workspace or the address explains the different answers.
TEST_F(GisAdapter, AddressesAndWorkspaceAreCheckedBeforeAnythingStarts) {
    records::Connector shared{"g", "GDAL", "", true, records::ConnectorTransport::gdalStdio};
    // The workspace is judged before the address: the same connector gets an error about its skill
    // once a workspace is supplied.
    EXPECT_EQ(connector_connect(context, shared, std::nullopt, "alice").error().code, "MCP_WORKSPACE_REQUIRED");
    EXPECT_EQ(connector_connect(context, shared, workspace, "alice").error(),
              CommandError("GIS_SKILL_NOT_INSTALLED", "GDAL 已拆分为独立技能，请在技能与连接器中安装对应功能"));
    // The right prefix with no skill name after it counts as an unknown skill, which is a
    // different error from a skill that is not installed.
    shared.url = "gis:";
    EXPECT_EQ(connector_connect(context, shared, workspace, "alice").error().code, "GIS_SKILL_UNKNOWN");
}

}  // namespace
}  // namespace tellan::extensions

namespace tellan::extensions {
namespace {

// The recorded MCP tool call on the local GDAL connector: the guard, the reflection exchange
// storing the stated methodology, and the reshaped output without local paths.
class GisToolCalls : public GisAdapter {
protected:
    // The base SetUp has to run first, because it creates the workspace directory and
    // fs::canonical fails on a path that does not exist.
    void SetUp() override {
        GisAdapter::SetUp();
        // Resolves links in the path, so the later search for the workspace path in the answer
        // looks for its resolved form.
        workspace = fs::canonical(workspace);
        (void)mcp_credentials::extension_store_transaction(state, [](records::ExtensionStore& s) -> Result<void> {
            // The id must match the one call_gdal passes.
            s.connectors.push_back({"gdal-local", "GDAL", "gis:gis-vector-convert", true, records::ConnectorTransport::gdalStdio});
            return {};
        });
        env.account = as("alice");
        env.connect = context;
        // The settings are built on each request from the fixture's current fields, so a test can
        // change permission between two calls and the next call sees it.
        env.workspace_settings = [this](const std::string&) -> Result<WorkspaceSettings> {
            return WorkspaceSettings{workspace.string(), permission, std::nullopt};
        };
    }
    // Each call gets its own execution id from the test, while connector and conversation stay the
    // same.
    Result<json::Value> call_gdal(const std::string& tool, json::Value arguments, const std::string& execution) {
        return mcp_call(env, {"gdal-local", tool, std::move(arguments), execution, "conv-gis-1", false});
    }
    McpCallEnv env;
    WorkspacePermission permission = WorkspacePermission::fullAccess;
};

// Sends one reprojection with its methodology, follows the result into the workspace and the
// justification store, then checks that two refused calls leave no record.
TEST_F(GisToolCalls, AReprojectionStoresItsMethodologyAndAnswersWithoutLocalPaths) {
    auto section = json::object({{"intent", "web map display"},
                                 {"rationale", "the map view is in web mercator"},
                                 {"tradeoffs", "areas are distorted at high latitudes"},
                                 {"confidence", "high"}});
    // No store_justification call is made by the test; the methodology travels with the request
    // under "crs". The same arguments are used again below to meet the existing output.
    auto arguments = json::object({{"uri", "points.geojson"},
                                   {"output", "out/points-3857.geojson"},
                                   {"dst_crs", "EPSG:3857"},
                                   {"methodology", json::object({{"crs", section}})}});
    auto result = call_gdal("vector_reproject", arguments, "gis-1");
    ASSERT_TRUE(result) << result.error();
    const auto& payload = (*result)["structuredContent"];
    EXPECT_EQ((*result)["isError"], json::Value(false)) << json::to_text(*result);
    EXPECT_EQ(payload["tool"], json::Value("vector_reproject"));
    EXPECT_EQ(payload["source"], json::Value("points.geojson"));
    EXPECT_EQ(payload["output"], json::Value("out/points-3857.geojson"));
    EXPECT_GT(payload["data"]["bounds"].as_array()[0].to_f64(), 1e7);
    // Searches the whole serialized answer, not just the path fields, so a local path inside a
    // message or text item would be noticed too.
    EXPECT_EQ(json::to_text(*result).find(workspace.string()), std::string::npos);
    EXPECT_TRUE(fs::exists(workspace / "out/points-3857.geojson"));
    // The stated reasoning reached the server's justification store, never the tool itself.
    ASSERT_TRUE(fs::is_directory(workspace / ".preflight/justifications/crs_datum"));
    auto stored = fs::directory_iterator(workspace / ".preflight/justifications/crs_datum")->path();
    auto entry = json::parse(::tellan::fs::read_file(stored).value()).value();
    EXPECT_EQ(entry["justification"]["intent"], json::Value("web map display"));
    // The section sent above has no "choice"; the stored entry gains one whose method is the
    // requested dst_crs.
    EXPECT_EQ(entry["justification"]["choice"]["method"], json::Value("EPSG:3857"));

    // The guard refuses before anything starts: an existing output, writing without full access.
    EXPECT_EQ(call_gdal("vector_reproject", arguments, "gis-2").error().code, "MCP_OUTPUT_EXISTS");
    permission = WorkspacePermission::confirmEach;
    // This output does not exist yet, so the refusal can only concern the permission.
    EXPECT_EQ(call_gdal("vector_convert", json::object({{"uri", "points.geojson"}, {"output", "out/p.gpkg"}}), "gis-3")
                  .error()
                  .code,
              "MCP_APPROVAL_REQUIRED");
    // Of the three calls only the first is recorded; the refused ones add nothing to the store.
    EXPECT_EQ(load().mcpCalls.size(), 1u);
}

}  // namespace
}  // namespace tellan::extensions
