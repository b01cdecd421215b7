// Preparation against the image service fixture, the service's reply classification, and the
// download to a verified output folder: reuse, a changed service, cancel and the commit.
#include <gtest/gtest.h>

#include "image_service_fixture.hpp"
#include "raster_exports/raster_export_download.hpp"
#include "raster_exports/raster_export_plan.hpp"
#include "raster_exports/raster_kind.hpp"
#include "data_jobs/data_download_plan.hpp"
#include "tellan/task_engine/ledger.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/record.hpp"

namespace tellan::raster_exports {
namespace {

namespace fs = std::filesystem;
using testing::ImageService;

// Prepares raster specs and downloads them against an ImageService fixture, inside a temporary
// folder whose ws subfolder plays the workspace. A test usually takes a spec with its snapshot
// from prepared(), passes it to download(), then compares the result with the files on disk, the
// recorded phases and the requests the service saw. Replies are changed through members of
// service_ such as metadata and catalogue; a changed reply or a set cancel flag lasts until the
// test puts it back, so the order of steps inside a test matters.
class RasterDownloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // Process id and test name make the path distinct, so tests running in parallel processes
        // do not share files. Leftovers under the same name are removed first, because an old
        // staging folder would change what a run does.
        dir_ = fs::temp_directory_path() / ("tellan-raster-download-" + std::to_string(::getpid()) + "-" + info->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "ws");
        services_ = service_.services();
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The "/?f=json" tail is there for preparation to strip: the prepared spec is expected to hold
    // the bare service address. No bands, period or snapshot are set.
    records::RasterSpec request() const {
        records::RasterSpec spec;
        spec.sourceUrl = service_.url() + "/?f=json";
        spec.bounds = {116.1, 39.85, 116.2, 39.95};
        spec.rasterFunction = "None";
        spec.targetCrs = "EPSG:3857";
        return spec;
    }
    // Uses EXPECT because a gtest ASSERT can return only from a void function. The request log is
    // cleared at the end, so a test's later counts start after preparation.
    records::RasterSpec prepared() {
        auto spec = raster_source_prepare(request(), services_);
        EXPECT_TRUE(spec) << spec.error();
        service_.forget();
        return *spec;
    }
    // Every call uses the same output path and the hash "plan-1", so a second call in one test
    // meets the staging folder the first one left. Phases are cleared per call, but cancel_ is
    // not. on_phase_ runs inside the progress callback, which lets a test change the flag or the
    // disk in the middle of a run.
    std::expected<json::Value, std::string> download(const records::RasterSpec& spec, const RasterServices& services) {
        phases_.clear();
        RasterDownload run{dir_ / "ws" / "out", "plan-1", spec, &cancel_,
                           [this](const records::DataProgress& p) {
                               phases_.push_back(p.phase);
                               if (on_phase_) on_phase_(p.phase);
                           }};
        return raster_export_download(run, services);
    }
    std::size_t exports() {
        std::size_t n = 0;
        // ends_with yields a bool, which adds 0 or 1 to the count.
        for (const auto& s : service_.seen()) n += s.path.ends_with("/exportImage");
        return n;
    }

    ImageService service_;
    RasterServices services_;
    fs::path dir_;
    // Passed to the run by address, so a value set from the progress callback is visible to the
    // run still in progress.
    std::atomic<bool> cancel_{false};
    std::vector<std::string> phases_;
    // Empty by default; download() tests it first, since calling an empty std::function throws.
    std::function<void(const std::string&)> on_phase_;
};

TEST_F(RasterDownloadTest, PreparesTheNewestPrimaryItemOfTheArea) {
    auto spec = request();
    spec.timeRange = std::array<std::string, 2>{"2024-01-01", "2024-01-31"};
    auto prepared = raster_source_prepare(spec, services_);
    ASSERT_TRUE(prepared) << prepared.error();
    EXPECT_EQ(prepared->sourceUrl, service_.url());
    const auto& s = *prepared->prepared;
    EXPECT_EQ(s.itemId, 7);
    EXPECT_EQ(s.sourceCrs, "EPSG:4326");
    // The window is 0.1 degrees wide and a cell 0.01, yet 11 columns are expected. In doubles
    // 116.2 - 116.1 comes out slightly above 0.1, so the quotient is just over 10 and the part
    // cell is rounded up.
    EXPECT_EQ(s.width, 11u);
    EXPECT_EQ(s.height, 11u);
    EXPECT_EQ(s.startTime, 1700000000000);
    EXPECT_EQ(s.endTime, 1700000000000);

    auto seen = service_.seen();
    // Metadata comes first and the catalogue query second; the indexes below rely on that order.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].param("f"), "json");
    const auto& q = seen[1];
    EXPECT_TRUE(q.path.ends_with("/ImageServer/query"));
    // Only a start-time field: it serves as both, and Category marks primary items.
    EXPECT_EQ(q.param("where"), "AcquisitionDate IS NOT NULL AND Category=1");
    EXPECT_EQ(q.param("outFields"), "OBJECTID,AcquisitionDate,AcquisitionDate");
    // Newest first, with the higher OBJECTID deciding between equal dates, so the single record
    // asked for below is the wanted item.
    EXPECT_EQ(q.param("orderByFields"), "AcquisitionDate DESC,OBJECTID DESC");
    // Compared as text, so the member order counts too: the names are sorted, with xmax before
    // xmin.
    EXPECT_EQ(q.param("geometry"), R"({"spatialReference":{"wkid":4326},"xmax":116.2,"xmin":116.1,"ymax":39.95,"ymin":39.85})");
    // The period runs from 2024-01-01 00:00:00 to 2024-01-31 23:59:59 UTC in milliseconds, so the
    // end day is included up to its last second.
    EXPECT_EQ(q.param("time"), "1704067200000,1706745599000");
    EXPECT_EQ(q.param("resultRecordCount"), "1");
}

TEST_F(RasterDownloadTest, ClassifiesTheServiceReplies) {
    struct Case {
        std::string metadata;
        std::string code;
    };
    // An error member counts even when it is null. Code 498 asks for authentication while 400 is a
    // plain rejection. Three MiB of blanks are refused for their size, not as unreadable JSON. An
    // object id field with a space in its name is refused although a start-time field is given,
    // with the same code as a service that has no time fields.
    const std::vector<Case> cases = {
        {R"({"error":null})", "RASTER_SOURCE_REJECTED"},
        {R"({"error":{"code":498,"message":"Invalid token"}})", "RASTER_AUTH_REQUIRED"},
        {R"({"error":{"code":400}})", "RASTER_SOURCE_REJECTED"},
        {"not json", "RASTER_PLAN_INVALID"},
        {std::string(3 * 1024 * 1024, ' '), "SOURCE_RESPONSE_TOO_LARGE"},
        {R"({"pixelType":"F32","objectIdField":"OBJECT ID","timeInfo":{"startTimeField":"T"}})", "RASTER_TIME_UNAVAILABLE"},
        {R"({"pixelType":"F32","objectIdField":"OBJECTID"})", "RASTER_TIME_UNAVAILABLE"},
    };
    const std::string good = service_.metadata;
    for (const auto& c : cases) {
        service_.metadata = c.metadata;
        auto r = raster_source_prepare(request(), services_);
        // Printing 40 characters of the body keeps the 3 MiB case from flooding a failure message.
        ASSERT_FALSE(r) << c.metadata.substr(0, 40);
        EXPECT_EQ(r.error().code, c.code) << c.metadata.substr(0, 40);
    }
    // The catalogue cases below need metadata that passes, or they would stop at the earlier step.
    service_.metadata = good;

    auto missing = request();
    missing.sourceUrl = "https://images.example/arcgis/rest/services/Missing/ImageServer";
    EXPECT_EQ(raster_source_prepare(missing, services_).error(),
              CommandError("RASTER_SOURCE_UNAVAILABLE", "原始栅格服务暂不可访问，请检查服务和网络后继续"));
    // An empty feature list means the area is not covered, while a feature without attributes is a
    // malformed reply; the two must keep separate codes.
    service_.catalogue = R"({"features":[]})";
    EXPECT_EQ(raster_source_prepare(request(), services_).error().code, "RASTER_OUTSIDE_COVERAGE");
    service_.catalogue = R"({"features":[{}]})";
    EXPECT_EQ(raster_source_prepare(request(), services_).error().code, "RASTER_PLAN_INVALID");
}

TEST_F(RasterDownloadTest, DownloadsProcessesAndCommitsAVerifiedFolder) {
    const auto spec = prepared();
    auto manifest = download(spec, services_);
    ASSERT_TRUE(manifest) << manifest.error();
    EXPECT_EQ(phases_, (std::vector<std::string>{"downloading", "processing", "verifying", "completed"}));
    const fs::path out = dir_ / "ws" / "out";
    EXPECT_TRUE(fs::is_directory(out));
    // After a commit no folder with the staging prefix may remain beside the output.
    for (const auto& entry : fs::directory_iterator(dir_ / "ws"))
        EXPECT_FALSE(entry.path().filename().string().starts_with(kStagingPrefix)) << entry.path();
    EXPECT_TRUE(records::raster_output_verify(out, spec, "plan-1"));
    EXPECT_FALSE((*manifest)["reusedInput"].as_bool());
    EXPECT_EQ((*manifest)["sourceItemId"].as_u64(), 7u);
    EXPECT_EQ((*manifest)["outputCrs"].as_string(), "EPSG:3857");

    // The export asked for exactly the snapshot's item, window and size.
    auto seen = service_.seen();
    // Metadata and item are read again before the export although the spec already carries a
    // snapshot; this is how a run notices that the service has changed.
    ASSERT_EQ(seen.size(), 3u);
    // The item is looked up by the snapshot's id and not by another search for the newest, so an
    // item published later cannot take its place.
    EXPECT_EQ(seen[1].param("objectIds"), "7");
    const auto& e = seen[2];
    EXPECT_EQ(e.param("bbox"), "116.100000000,39.850000000,116.200000000,39.950000000");
    EXPECT_EQ(e.param("bboxSR"), "4326");
    EXPECT_EQ(e.param("imageSR"), "4326");
    EXPECT_EQ(e.param("size"), "11,11");
    EXPECT_EQ(e.param("mosaicRule"), R"({"lockRasterIds":[7],"mosaicMethod":"esriMosaicLockRaster"})");
    EXPECT_EQ(e.param("renderingRule"), R"({"rasterFunction":"None"})");
    // "<absent>" is what the fixture reports for a parameter that was not sent; the spec selects
    // no bands.
    EXPECT_EQ(e.param("bandIds"), "<absent>");

    // GDAL reads the product in the target CRS; rasterio finds only values of the requested
    // window of the source grid (rows 5 to 14, columns 10 to 19 of row * 100 + column), from
    // its north-west corner on, as the manifest's statistics say.
    const std::string raster = (out / "raster.tif").string();
    auto info = json::parse(tellan::testing::command_output("gdalinfo -json '" + raster + "'")).value();
    EXPECT_NE(json::to_text(info["coordinateSystem"]).find("3857"), std::string::npos);
    EXPECT_EQ(info["bands"].as_array()[0]["type"].as_string(), "Float32");
    // Cells that are not finite are left out before the check. The value 510 splits into 510 //
    // 100 = 5 and 510 % 100 = 10, the first row and column of the window.
    const std::string values = tellan::testing::command_output(
        "/usr/bin/python3 -c \"import rasterio,numpy; a=rasterio.open('" + raster +
        "').read(1); v=a[numpy.isfinite(a)]; print(int(v.min()), int(v.max()), "
        "all(5 <= x // 100 <= 14 and 10 <= x % 100 <= 19 for x in v.astype(int).tolist()))\"");
    const auto& band = (*manifest)["bands"].as_array()[0];
    EXPECT_EQ(band["min"].to_f64(), 510);
    // The maximum is taken from the manifest, so file and manifest are checked against each other
    // without a fixed number here.
    EXPECT_EQ(values, "510 " + std::to_string(static_cast<int>(band["max"].to_f64())) + " True\n");
    // grep -c counts matching lines, so "1" means the preview has a single 8-bit band.
    EXPECT_EQ(tellan::testing::command_output("gdalinfo '" + (out / "preview.png").string() + "' | grep -c 'Type=Byte'"),
              "1\n");
}

TEST_F(RasterDownloadTest, ASecondRunReusesTheStoredDownload) {
    const auto spec = prepared();
    RasterServices broken = services_;
    // With no interpreter to start, the run fails after the download and before a product exists,
    // which leaves a stored input for the second run.
    broken.runtime.python = "/nonexistent/python3";
    auto first = download(spec, broken);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), "内置数据运行环境缺失，请准备开发运行环境或修复应用");
    EXPECT_EQ(exports(), 1u);
    service_.forget();

    auto second = download(spec, services_);
    ASSERT_TRUE(second) << second.error();
    // Not even the metadata is asked for again: a stored download that verifies is enough to go
    // straight to processing.
    EXPECT_TRUE(service_.seen().empty());
    EXPECT_EQ(phases_.front(), "processing");
    EXPECT_TRUE((*second)["reusedInput"].as_bool());
}

TEST_F(RasterDownloadTest, AnUnverifiedInputIsSetAsideAndFetchedAgain) {
    const auto spec = prepared();
    auto staging = raster_staging_dir(dir_ / "ws" / "out", "plan-1").value();
    // The record written below has the right plan hash and the right length, 8 bytes for
    // "II*stale", but its digest does not match. Length and plan alone must therefore not be
    // enough for reuse.
    fs::create_directories(staging);
    { std::ofstream(staging / "input.tif") << "II*stale"; }
    { std::ofstream(staging / "download.json") << R"({"bytes":8,"planHash":"plan-1","sha256":"00","sourceFingerprint":"x"})"; }
    auto manifest = download(spec, services_);
    ASSERT_TRUE(manifest) << manifest.error();
    EXPECT_EQ(exports(), 1u);
    std::size_t aside = 0;
    // The old file is looked for in the finished output folder: it is renamed, not deleted, and
    // goes along with the commit.
    for (const auto& entry : fs::directory_iterator(dir_ / "ws" / "out")) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("input-unverified-")) {
            ++aside;
            EXPECT_EQ(testing::read_file(entry.path()), "II*stale");
        }
    }
    EXPECT_EQ(aside, 1u);
}

TEST_F(RasterDownloadTest, RefusesAChangedServiceAndBadExports) {
    const auto spec = prepared();
    const std::string good = service_.metadata;
    // The searched text is exactly 17 characters long. If the fixture's metadata no longer held
    // it, replace would throw out_of_range and the test would fail instead of passing unchanged
    // metadata.
    service_.metadata.replace(service_.metadata.find("\"pixelSizeX\":0.01"), 17, "\"pixelSizeX\":0.02");
    EXPECT_EQ(download(spec, services_).error(),
              "RASTER_SOURCE_CHANGED：服务的数值函数或网格已变化，请核对并生成新的确认计划");
    service_.metadata = good;
    // The time differs by one millisecond from the snapshot's 1700000000000, which is already
    // enough to refuse the item.
    service_.catalogue = R"({"features":[{"attributes":{"OBJECTID":7,"AcquisitionDate":1700000000001}}]})";
    EXPECT_EQ(download(spec, services_).error(), "RASTER_SOURCE_CHANGED：原目录项时期已变化，未替换为另一份数据");
    // The original time is put back so that the run gets past the item check and reaches the
    // export reply.
    service_.catalogue = R"({"features":[{"attributes":{"OBJECTID":7,"AcquisitionDate":1700000000000}}]})";
    service_.export_override = R"({"error":{"code":400}})";
    EXPECT_EQ(download(spec, services_).error(), "RASTER_EXPORT_INVALID：提供方未返回原始 TIFF；请核对数值函数、数据项和授权");
    // None of the three refused runs may have created the output folder.
    EXPECT_FALSE(fs::exists(dir_ / "ws" / "out"));

    auto unprepared = spec;
    unprepared.prepared.reset();
    EXPECT_EQ(download(unprepared, services_).error(), "原始栅格计划缺少经过核实的数据快照，请重新检查计划");
}

TEST_F(RasterDownloadTest, CancelAndAnOutputFolderThatAppearsStopTheCommit) {
    const auto spec = prepared();
    on_phase_ = [this](const std::string& phase) {
        if (phase == "downloading") cancel_ = true;
    };
    EXPECT_EQ(download(spec, services_).error(), "任务已取消");
    // download() does not reset the flag, so the next run would be cancelled as well.
    cancel_ = false;

    // Someone else's folder at the output path is kept as it is; the staging folder stays.
    const fs::path out = dir_ / "ws" / "out";
    on_phase_ = [&](const std::string& phase) {
        // The folder appears at the verifying phase, after the run has started without it and
        // before the commit, so the commit itself has to notice it.
        if (phase == "verifying") {
            fs::create_directories(out);
            std::ofstream(out / "theirs.txt") << "keep";
        }
    };
    EXPECT_EQ(download(spec, services_).error(), "工作区或成果目录已变化");
    EXPECT_EQ(testing::read_file(out / "theirs.txt"), "keep");
    // The manifest in the staging folder shows that the product was finished and only the last
    // move was withheld.
    EXPECT_TRUE(fs::exists(raster_staging_dir(out, "plan-1").value() / "manifest.json"));
    // Here the folder exists before the run starts, which gives a different message from one that
    // appears during the run.
    EXPECT_EQ(download(spec, services_).error(), "成果目录已存在，未覆盖原文件");
}

TEST_F(RasterDownloadTest, AStoppedTaskShowsTheFolderItsRunKeptTheDownloadIn) {
    auto engine = raster_kind_engine(services_);
    records::DataDownloadTask task;
    task.kind = "raster";
    task.planHash = "plan-2";
    task.outputDir = (dir_ / "ws" / "out").string();
    task.request = records::DataRequest(prepared());
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    data_jobs::DataRun run{task, "alice", {}, {}, std::nullopt, cancel, [&](const records::DataProgress& p) {
                               // Cancelling at processing, not earlier, means the input and its
                               // record are already on disk.
                               if (p.phase == "processing") *cancel = true;
                               return true;
                           }};
    EXPECT_EQ(engine.run(run).error(), "任务已取消");
    ASSERT_TRUE(engine.staging_dir);
    // The folder is worked out from the task alone, without the run, and must be the one the run
    // wrote to.
    auto staging = engine.staging_dir(task);
    ASSERT_TRUE(staging) << staging.error();
    EXPECT_TRUE(fs::is_regular_file(*staging / "input.tif"));
    EXPECT_TRUE(fs::is_regular_file(*staging / "download.json"));
    // The parent is compared in canonical form because the system's temporary folder may itself be
    // reached through a link.
    EXPECT_EQ(staging->parent_path(), fs::canonical(dir_ / "ws"));
    EXPECT_FALSE(fs::exists(task.outputDir));
}

// A request is started only with the snapshot its plan verified.
TEST_F(RasterDownloadTest, ARequestWithoutItsSnapshotIsNotReady) {
    auto engine = raster_kind_engine(services_);
    ASSERT_TRUE(engine.validate);
    auto unprepared = prepared();
    unprepared.prepared.reset();
    auto refused = engine.validate(records::DataRequest(unprepared));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), CommandError("RASTER_PLAN_NOT_READY", "原始栅格尚未取得可核实的数据快照"));
    auto taken = engine.validate(records::DataRequest(prepared()));
    ASSERT_TRUE(taken) << taken.error().message;
    EXPECT_EQ(taken->total, 1u);
}

TEST_F(RasterDownloadTest, StagingLinksOutOfTheWorkspaceAreRefused) {
    const auto spec = prepared();
    const fs::path out = dir_ / "ws" / "out";
    auto staging = raster_staging_dir(out, "plan-1").value();
    fs::create_directories(dir_ / "elsewhere");
    { std::ofstream(dir_ / "elsewhere" / "input.tif") << "II*"; }
    fs::create_directory(staging);
    // First case: the staging folder is real but the input inside it links to a file outside the
    // workspace.
    fs::create_symlink(dir_ / "elsewhere" / "input.tif", staging / "input.tif");
    EXPECT_EQ(download(spec, services_).error(), "栅格缓存已移出本次任务目录，未读取或覆盖");
    // remove_all deletes the link and not its target, so the outside file is still there for the
    // second case, where the whole staging folder is a link.
    fs::remove_all(staging);
    fs::create_directory_symlink(dir_ / "elsewhere", staging);
    EXPECT_EQ(download(spec, services_).error(), "暂存目录已离开工作区");
    // Both refusals come before the first request to the service.
    EXPECT_TRUE(service_.seen().empty());
}

// A retry under the same key is judged against the stored task before the service is asked:
// with the service unreachable the task comes back, and a changed request or title is the
// raster conflict.
TEST_F(RasterDownloadTest, ARetryWithTheSameKeyNeedsNoService) {
    ASSERT_TRUE(task_engine::ledger_open(dir_ / "ledger.sqlite"));
    data_jobs::DataRequester requester{dir_ / "ledger.sqlite", "user-1", "conv-0001", {}};
    requester.workspace.directory = (dir_ / "ws").string();
    // Builds the kinds afresh on every call, so the services can differ between calls while
    // requester and ledger stay the same. What a retry knows of the first task comes from the
    // ledger.
    auto plan = [&](const RasterServices& services, std::string_view title, const records::RasterSpec& spec,
                    std::string_view key = "key-1") {
        data_jobs::DataKinds kinds;
        kinds.add("raster", raster_kind_engine(services));
        return data_jobs::data_download_plan(requester, data_jobs::DataPlanServices{kinds, {}}, title, key,
                                             records::DataRequest(spec));
    };
    auto first = plan(services_, "Elevation", request());
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_FALSE(service_.seen().empty());
    service_.forget();

    RasterServices down = services_;
    // Name lookup always fails here, so a path that tried to reach the service would end in an
    // error instead of returning the task.
    down.fetch.lookup = [](const std::string&) -> std::expected<std::vector<std::string>, std::string> {
        return std::unexpected(std::string("name resolution failed"));
    };
    // The blanks around the title do not make it a different request.
    auto again = plan(down, "  Elevation ", request());
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(again->id, first->id);

    auto moved = request();
    moved.bounds = {116.1, 39.85, 116.25, 39.95};
    // Each pair changes one thing: the first moves the east edge from 116.2 to 116.25, the second
    // changes the title.
    for (const auto& [title, spec] : {std::pair{"Elevation", moved}, std::pair{"Relief", request()}}) {
        SCOPED_TRACE(title);
        auto conflict = plan(down, title, spec);
        ASSERT_FALSE(conflict);
        EXPECT_EQ(conflict.error().code, "IDEMPOTENCY_CONFLICT");
        EXPECT_EQ(conflict.error().message, "相同任务标识对应不同的原始栅格请求");
    }
    EXPECT_TRUE(service_.seen().empty());

    // A new key still needs the service.
    auto other_key = plan(down, "Elevation", moved, "key-2");
    ASSERT_FALSE(other_key);
    // This also proves that the replaced lookup really blocks the service, so the retries above
    // succeeded without it.
    EXPECT_EQ(other_key.error().code, "SOURCE_DNS_FAILED");
}

}  // namespace
}  // namespace tellan::raster_exports
