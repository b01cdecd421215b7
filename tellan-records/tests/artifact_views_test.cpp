// Artifact and data asset views, and the raster function lookup.
#include <gtest/gtest.h>

#include "tellan/records/artifact_views.hpp"
#include "test_support.hpp"

namespace tellan::records {
namespace {

// Pins the exact JSON text of three view records and the rules of a by-name search. Each record is
// filled by position, so the braces follow the member order that the expected text shows.
// Whole-number bounds come out with a decimal point, and an optional member without a value is
// written as null, not left out. The search runs over a parsed array and hands back a pointer to
// the matching entry, or null.
TEST(ArtifactViews, WrittenForms) {
    RasterArtifactView raster{"res-1", "job-1", "asset-1", "Shanghai", "/w/out/image.tif", {120, 30, 121, 31},
                              "EPSG:3857", std::nullopt, 512, 256, "ab", std::nullopt};
    EXPECT_EQ(json::to_text(raster),
              R"({"resourceId":"res-1","jobId":"job-1","assetId":"asset-1","name":"Shanghai","path":"/w/out/image.tif",)"
              R"("bounds":[120.0,30.0,121.0,31.0],"crs":"EPSG:3857","crsDefinition":null,"width":512,"height":256,"sha256":"ab",)"
              R"("elevationEncoding":null})");
    raster.crsDefinition = "PROJCS[\"x\"]";
    raster.elevationEncoding = core::ElevationEncoding::terrarium;
    EXPECT_NE(json::to_text(raster).find(R"("crsDefinition":"PROJCS[\"x\"]",)"), std::string::npos);
    EXPECT_NE(json::to_text(raster).find(R"("elevationEncoding":"terrarium"})"), std::string::npos);

    DataAssetView asset{"tiles3d", "/bundle/tileset.json", "tok", std::nullopt, std::nullopt, false};
    EXPECT_EQ(json::to_text(asset),
              R"({"kind":"tiles3d","resourcePath":"/bundle/tileset.json","token":"tok","bounds":null,"featureCount":null,"truncated":false})");
    // The same record with its optional members set: 1200 prints as an integer, while the bounds 1
    // to 4 print as 1.0 to 4.0.
    asset = {"geojson", "/o/preview.geojson", "t2", Bounds{1, 2, 3, 4}, 1200, true};
    EXPECT_EQ(json::to_text(asset),
              R"({"kind":"geojson","resourcePath":"/o/preview.geojson","token":"t2","bounds":[1.0,2.0,3.0,4.0],"featureCount":1200,"truncated":true})");

    ArtifactPreviewView preview{"data:image/png;base64,iVBORw0KGgo=", {0, 0, 1, 1}, "© OSM"};
    EXPECT_EQ(json::to_text(preview),
              R"({"dataUrl":"data:image/png;base64,iVBORw0KGgo=","bounds":[0.0,0.0,1.0,1.0],"attribution":"© OSM"})");
}

TEST(ArtifactViews, RasterFunctionLookup) {
    // Entries that are not objects, have no name or have a numeric name must be passed over
    // without ending the search. Two entries match exactly, and the one with help "first" wins.
    auto infos = json::parse(
        R"([1,{"name":7},{"description":"x"},{"name":"elevation","help":"first"},{"name":"Elevation"},{"name":"elevation","help":"second"}])");
    ASSERT_TRUE(infos);
    const json::Value* found = find_raster_function(*infos, "elevation");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ((*found)["help"], json::Value("first"));
    EXPECT_EQ(find_raster_function(*infos, "ELEVATION"), nullptr);
    // A null value in place of the array gives no match, not a failure.
    EXPECT_EQ(find_raster_function(json::Value(), "elevation"), nullptr);
}

}  // namespace
}  // namespace tellan::records
