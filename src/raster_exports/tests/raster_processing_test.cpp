// The processing script on real provider files made with GDAL, and the native side's limits
// against stand-in runtimes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "helpers/command_output.hpp"
#include "image_service_fixture.hpp"
#include "raster_exports/raster_processing.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/record.hpp"

namespace tellan::raster_exports {
namespace {

namespace fs = std::filesystem;
using tellan::testing::command_output;

// Runs raster_process_input on a staging folder and checks both the product it describes and the
// messages it returns. SetUp builds the folders and a spec that fits a 4 x 3 single-band float
// grid; provider_file then puts a GDAL-made input.tif into staging, and process passes on the
// folders, the spec and the cancel flag. Tests on real files use the default runtime, while the
// last test swaps in shell scripts through stand_in and needs no input.tif. Spec and flag belong
// to the fixture, so a change to either holds for later process calls in the same test.
class RasterProcessingTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The process id and the test name keep parallel runs apart; the remove_all that follows
        // clears what an earlier process with the same id may have left.
        root_ = fs::temp_directory_path() / ("tellan-raster-processing-" + std::to_string(::getpid()) + "-" + info->name());
        fs::remove_all(root_);
        fs::create_directories(root_ / "ws" / ".tellan-raster-0123");
        // canonical needs an existing folder, so it comes after create_directories. It resolves
        // links in the temporary path, and staging_ is then built on the resolved parent.
        parent_ = fs::canonical(root_ / "ws");
        staging_ = parent_ / ".tellan-raster-0123";
        spec_.targetCrs = "EPSG:4326";
        // The snapshot mirrors what provider_file writes by default, so the refusal cases can
        // break one property at a time.
        spec_.prepared = records::RasterSnapshot{};
        auto& s = *spec_.prepared;
        s.sourceCrs = "EPSG:4326";
        s.pixelType = "F32";
        s.sourceBandCount = 1;
        s.width = 4;
        s.height = 3;
    }
    void TearDown() override { fs::remove_all(root_); }

    // input.tif of 4 x 3 cells at 0.1 degrees from an ASCII grid, in the given GDAL type.
    void provider_file(const std::string& rows, const std::string& type = "Float32") {
        std::ofstream grid(root_ / "grid.asc");
        // With the lower left corner at 10, 20 and cells of 0.1, the grid covers 10.0 to 10.4 east
        // and 20.0 to 20.3 north. A cell of -9999 has no value.
        grid << "ncols 4\nnrows 3\nxllcorner 10.0\nyllcorner 20.0\ncellsize 0.1\nNODATA_value -9999\n" << rows;
        // Closing writes out the buffered text before gdal_translate, a separate process, reads
        // the file.
        grid.close();
        command_output("gdal_translate -q -ot " + type + " -a_srs EPSG:4326 '" + (root_ / "grid.asc").string() + "' '" +
                       (staging_ / "input.tif").string() + "'");
        // A failed ASSERT here leaves only this helper; the calling test goes on.
        ASSERT_TRUE(fs::exists(staging_ / "input.tif"));
    }
    std::expected<json::Value, std::string> process(const runtime_components::GisRuntime& runtime = {}) {
        return raster_process_input({staging_, parent_, &spec_}, cancel_, runtime);
    }
    // A stand-in interpreter: a shell script that ignores its arguments.
    runtime_components::GisRuntime stand_in(const std::string& body) {
        const fs::path script = root_ / "python3";
        // The stream is a temporary, closed at the end of this statement, so the script is
        // complete before it is made executable and run. Each call overwrites the same file, so a
        // returned runtime has to be used before the next stand_in.
        std::ofstream(script) << "#!/bin/sh\n" << body << "\n";
        ::chmod(script.c_str(), 0755);
        return {script};
    }

    // root_ holds everything and is what TearDown removes; staging_ lies inside parent_ and
    // receives the input, the products and the diagnostic.
    fs::path root_, parent_, staging_;
    records::RasterSpec spec_;
    std::atomic<bool> cancel_{false};
};

TEST_F(RasterProcessingTest, DescribesTheProductOfAFloatFile) {
    // The -9999 stands where 6 would be: of 12 cells 11 are valid and 1 is not, and the extremes
    // stay 1 and 12.
    provider_file("1 2 3 4\n5 -9999 7 8\n9 10 11 12\n");
    auto answer = process();
    ASSERT_TRUE(answer) << answer.error();
    const auto& a = *answer;
    EXPECT_EQ(a["outputCrs"].as_string(), "EPSG:4326");
    EXPECT_EQ(a["width"].as_u64(), 4u);
    EXPECT_EQ(a["height"].as_u64(), 3u);
    const auto& band = a["bands"].as_array().at(0);
    EXPECT_EQ(band["validPixels"].as_u64(), 11u);
    EXPECT_EQ(band["noDataPixels"].as_u64(), 1u);
    EXPECT_EQ(band["min"].to_f64(), 1);
    EXPECT_EQ(band["max"].to_f64(), 12);
    // SetUp gives no boundary, so the one cell counted without data is the -9999 cell itself.
    EXPECT_FALSE(band["noDataCountIncludesOutsideBoundary"].as_bool());
    EXPECT_EQ(band["dataType"].as_string(), "Float32");
    EXPECT_EQ(a["assets"].as_array().at(0)["path"].as_string(), "raster.tif");
    EXPECT_EQ(a["assets"].as_array().at(1)["path"].as_string(), "preview.png");
    EXPECT_EQ(a["assets"].as_array().at(0)["size"].as_u64(), fs::file_size(staging_ / "raster.tif"));
    // The preview is a stretch of band 1: its lowest value black, its highest white.
    EXPECT_EQ(command_output("/usr/bin/python3 -c \"import rasterio; a=rasterio.open('" + (staging_ / "preview.png").string() +
                             "').read(1); print(a.min(), a.max(), a.dtype)\""),
              "0 255 uint8\n");
}

TEST_F(RasterProcessingTest, RefusesFilesThatAreNotTheConfirmedExport) {
    struct Case {
        std::string name;
        std::string rows;
        std::string type;
        std::function<void(records::RasterSpec&)> change;
        std::string message;
    };
    const std::string grid = "1 2 3 4\n5 6 7 8\n9 10 11 12\n";
    const std::vector<Case> cases = {
        {"8-bit bands", grid, "Byte", [](records::RasterSpec&) {}, "提供方 TIFF 不是已确认的原始浮点波段，未用 RGB 代替"},
        {"other size", grid, "Float32", [](records::RasterSpec& s) { s.prepared->width = 5; },
         "提供方 TIFF 的像元尺寸与已确认的导出网格不一致"},
        {"other CRS", grid, "Float32", [](records::RasterSpec& s) { s.prepared->sourceCrs = "EPSG:3857"; },
         "提供方 TIFF 的实际源坐标系与冻结的导出请求不符"},
        {"no valid value", "-9999 -9999 -9999 -9999\n-9999 -9999 -9999 -9999\n-9999 -9999 -9999 -9999\n", "Float32",
         [](records::RasterSpec&) {}, "提供方没有返回可核实的有效数值像元"},
        {"boundary elsewhere", grid, "Float32",
         [](records::RasterSpec& s) {
             // The ring ends on its first point and spans 50 to 51 degrees both ways, far from the
             // grid at 10.0 to 10.4 east and 20.0 to 20.3 north.
             s.boundary = core::BoundaryGeometry{{{{{50, 50}, {51, 50}, {51, 51}, {50, 51}, {50, 50}}}}};
         },
         "Input shapes do not overlap raster."},
    };
    for (const auto& c : cases) {
        // Without this removal the exists check in provider_file could pass on the previous case's
        // file.
        fs::remove(staging_ / "input.tif");
        provider_file(c.rows, c.type);
        // The copy goes back right after the call, before any assertion, so a change such as width
        // 5 does not reach the next case.
        const records::RasterSpec kept = spec_;
        c.change(spec_);
        auto answer = process();
        spec_ = kept;
        ASSERT_FALSE(answer) << c.name;
        EXPECT_EQ(answer.error(), c.message) << c.name;
        // The diagnostic is not deleted between cases, but the five messages differ, so one left
        // from an earlier case would fail the comparison.
        auto diagnostic = json::parse(testing::read_file(staging_ / "processing-diagnostic.json"));
        ASSERT_TRUE(diagnostic) << c.name;
        EXPECT_EQ((*diagnostic)["detail"].as_string(), c.message) << c.name;
    }
}

// With each cell at 5 the lowest and highest values are equal and there is no spread to stretch
// over; a preview maximum of 0 shows that it is black throughout.
TEST_F(RasterProcessingTest, ConstantBandGivesABlackPreview) {
    provider_file("5 5 5 5\n5 5 5 5\n5 5 5 5\n");
    auto answer = process();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(command_output("/usr/bin/python3 -c \"import rasterio; print(rasterio.open('" +
                             (staging_ / "preview.png").string() + "').read(1).max())\""),
              "0\n");
}

TEST_F(RasterProcessingTest, TheNativeSideBoundsTheRuntime) {
    // The script's last command is echo, so it exits with 0: the refusal comes from the 1,100,000
    // bytes on standard output, not from the exit status. The diagnostic takes its detail from
    // standard error.
    EXPECT_EQ(process(stand_in("head -c 1100000 /dev/zero | tr '\\0' a; echo oops >&2")).error(),
              "原始下载已保留，栅格处理组件未通过；请打开任务诊断，修复后重试原任务，无需重新下载");
    auto diagnostic = json::parse(testing::read_file(staging_ / "processing-diagnostic.json")).value();
    EXPECT_EQ(diagnostic["type"].as_string(), "worker_exit");
    EXPECT_EQ(diagnostic["detail"].as_string(), "oops\n");
    EXPECT_EQ(diagnostic["exitCode"].as_u64(), 0u);

    // A nonzero exit with no output at all ends in the same message.
    EXPECT_EQ(process(stand_in("exit 3")).error(),
              "原始下载已保留，栅格处理组件未通过；请打开任务诊断，修复后重试原任务，无需重新下载");
    // The script's own error text reaches the caller, but 600 letters are cut to 500.
    const std::string long_error(600, 'e');
    EXPECT_EQ(process(stand_in("echo '{\"error\":\"" + long_error + "\"}'")).error(), std::string(500, 'e'));
    // An array is valid JSON but not a record, so it is refused, while null below is accepted as
    // an empty object.
    EXPECT_EQ(process(stand_in("echo '[1]'")).error(), "原始栅格处理记录无效");
    auto empty = process(stand_in("echo null"));
    ASSERT_TRUE(empty);
    EXPECT_EQ(json::to_text(*empty), "{}");

    // A cancel ends the wait and the child.
    cancel_ = true;
    // The flag is set before the call, so the 30 second sleep must not be waited out. It stays
    // set, so calls that expect another outcome belong above this one.
    EXPECT_EQ(process(stand_in("sleep 30")).error(), "任务已取消");
}

}  // namespace
}  // namespace tellan::raster_exports
