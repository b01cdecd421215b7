// The online kind end to end against loopback services: layers read, exported by the real
// script through Debian's GIS Python, verified, opened by GDAL; refusals and cancellation.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "data_jobs/online_output_verify.hpp"
#include "data_jobs_fixture.hpp"
#include "helpers/local_addresses.hpp"
#include "loopback_service.hpp"
#include "online_exports/online_kind.hpp"
#include "online_output_fixture.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/records/download_task.hpp"
#include "tellan/task_engine/online_request.hpp"

namespace tellan::online_exports {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using online_inputs::testing::LoopbackService;
using online_inputs::testing::Reply;
using online_inputs::testing::SeenRequest;

// Runs download tasks whole against in-process services that answer canned layers, such as the
// points built here, then checks both the returned manifest and what lies on disk. OnlineKindTest
// calls run_online_task directly in a temporary folder of its own: url_spec and run_of build the
// request and the run, while phases and leftovers show the progress reports and any staging folder
// left behind. OnlinePlannedDownload registers the online engine with the data-jobs fixture
// instead, so that planning and running are separate steps. Point 2 is road-2 with three lanes at
// (116.002, 40).
std::string point_feature(int i) {
    return R"({"type":"Feature","id":)" + std::to_string(i) + R"(,"properties":{"name":"road-)" + std::to_string(i) +
           R"(","lanes":)" + std::to_string(i % 3 + 1) + R"(},"geometry":{"type":"Point","coordinates":[)" +
           std::to_string(116.0 + i * 0.001) + ",40.0]}}";
}

// An OGC API Features collection of `count` points, all on one page.
Reply roads_page(int count) {
    std::string features;
    for (int i = 1; i <= count; ++i) features += (i > 1 ? "," : "") + point_feature(i);
    // numberMatched equals the points sent and there is no next link, so one request shows the
    // layer complete. A count of zero gives an empty features array.
    return Reply{200, R"({"type":"FeatureCollection","numberMatched":)" + std::to_string(count) + R"(,"features":[)" +
                          features + "]}"};
}

class OnlineKindTest : public ::testing::Test {
protected:
    void SetUp() override {
        workspace_ = fs::temp_directory_path() / ("tellan-online-kind-" + random_uuid_v4());
        fs::create_directories(workspace_);
    }
    void TearDown() override { fs::remove_all(workspace_); }

    records::OnlineSpec url_spec(const std::string& url, std::optional<std::string> layer = std::nullopt) {
        records::OnlineSpec spec;
        spec.sourceUrl = url;
        spec.layer = std::move(layer);
        spec.maxFeatures = 100;
        spec.outputs = {"gpkg", "geojson"};
        // Returns the validated request; one that validation refuses makes value() throw. Tests
        // that need another limit or page size change the returned copy, so that change is not
        // validated again here.
        return task_engine::online_spec_validate(spec).value();
    }

    data_jobs::DataRun run_of(const records::OnlineSpec& spec, const std::string& folder = "roads") {
        data_jobs::DataRun run;
        run.task.id = "task-1";
        run.task.kind = "online";
        run.task.request = records::DataRequest(spec);
        run.task.outputDir = workspace_ / folder;
        run.task.planHash = sha256_hex(folder);
        run.account_id = "user-1";
        run.cancel = std::make_shared<std::atomic<bool>>(false);
        run.progress = [this](const records::DataProgress& p) {
            // The lock pairs with the one in phases(), so a report may come from another thread
            // than the one that reads. The callback captures the fixture, so a run must end before
            // its test does.
            std::lock_guard lock(mutex_);
            reports_.push_back(p);
            return true;
        };
        return run;
    }

    std::vector<std::string> phases() {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& p : reports_) out.push_back(p.phase);
        return out;
    }

    // Lists staging folders still beside the output folder, told by their hidden-name prefix. An
    // empty list after a success or a refusal shows that staging was moved or removed. The prefix
    // must match the one the engine uses, or this check would pass without testing anything.
    std::vector<fs::path> leftovers() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(workspace_))
            if (e.path().filename().string().starts_with(".tellan-online-")) out.push_back(e.path());
        return out;
    }

    fs::path workspace_;
    OnlineKindServices services_;
    std::mutex mutex_;
    std::vector<records::DataProgress> reports_;
};

TEST_F(OnlineKindTest, LayerIsReadExportedVerifiedAndOpensInGdal) {
    LoopbackService service([](const SeenRequest&) { return roads_page(3); });
    const auto spec = url_spec(service.base() + "/ogc/collections/", "roads");
    auto run = run_of(spec);
    auto manifest = run_online_task(run, services_);
    ASSERT_TRUE(manifest) << manifest.error();

    EXPECT_EQ(manifest->find("kind")->as_string(), "online");
    EXPECT_EQ(manifest->find("featureCount")->as_u64(), 3u);
    EXPECT_EQ(manifest->find("protocol")->as_string(), "ogc-features");
    EXPECT_EQ(manifest->find("sourceFingerprint")->as_string(), records::online_spec_fingerprint(spec));
    EXPECT_TRUE(manifest->find("failures")->as_array().empty());
    EXPECT_TRUE(manifest->find("createdAt")->as_string().ends_with("+00:00"));
    // What was written is what the output check accepts, byte for byte of every asset.
    auto verified = data_jobs::online_output_verify(run.task.outputDir, spec, run.task.planHash);
    ASSERT_TRUE(verified) << verified.error();
    // The hashes are worked out again from the files on disk, apart from the verifier just called,
    // so an error shared by export and verification would still show.
    for (const auto& asset : manifest->find("assets")->as_array())
        EXPECT_EQ(data_jobs::testing::sha256sum(fs::path(run.task.outputDir) / asset.find("path")->as_string()),
                  asset.find("sha256")->as_string());
    EXPECT_EQ(data_jobs::testing::ogr_feature_count(fs::path(run.task.outputDir) / "features.gpkg"), 3u);
    EXPECT_EQ(data_jobs::testing::ogr_feature_count(fs::path(run.task.outputDir) / "features.geojson"), 3u);
    // The snapshot is stored for the export while the bundle is made, and must not be delivered
    // with the result.
    EXPECT_FALSE(fs::exists(fs::path(run.task.outputDir) / "input.geojson"));
    std::ifstream written(fs::path(run.task.outputDir) / "manifest.json");
    const std::string text((std::istreambuf_iterator<char>(written)), {});
    EXPECT_EQ(text, json::to_pretty(*manifest));
    // The whole list is compared, so a phase reported twice or out of order fails as well as a
    // missing one.
    EXPECT_EQ(phases(), (std::vector<std::string>{"downloading", "packaging", "verifying", "completed"}));
    EXPECT_TRUE(leftovers().empty());
}

// No service is started: the boundary travels inside the request, and boundary_snapshot turns it
// into a snapshot with a file name, bytes and info. The bundle made from it must then pass the
// same verification as a fetched layer.
TEST_F(OnlineKindTest, SavedBoundaryIsExportedWithoutAnyFetch) {
    records::StoredBoundary boundary;
    boundary.summary.boundaryId = "range-" + std::string(64, 'a');
    boundary.summary.name = "海淀";
    // Clockwise: up from (116, 40) to (116, 40.1), right to (116.1, 40.1) and back. The order
    // matters, since the last check of this test looks for it reversed in the exported file.
    boundary.geometry.polygons = {{{{116.0, 40.0}, {116.0, 40.1}, {116.1, 40.1}, {116.0, 40.0}}}};
    auto snapshot = boundary_snapshot(boundary);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->fileName, "boundary.geojson");
    // Compared as exact text: keys in sorted order, whole numbers with a decimal point, and a
    // MultiPolygon even for a single polygon. The ring is still clockwise here, which shows that
    // the turning happens later, in the export.
    EXPECT_EQ(snapshot->data,
              R"({"features":[{"geometry":{"coordinates":[[[[116.0,40.0],[116.0,40.1],[116.1,40.1],[116.0,40.0]]]],)"
              R"("type":"MultiPolygon"},"properties":{"name":"海淀","sourceBoundaryId":"range-)" +
                  std::string(64, 'a') + R"("},"type":"Feature"}],"type":"FeatureCollection"})");
    EXPECT_EQ(json::to_text(snapshot->info), R"({"complete":true,"featureCount":1,"protocol":"saved-boundary","sourceName":"海淀"})");

    records::OnlineSpec spec;
    spec.sourceBoundaryId = boundary.summary.boundaryId;
    spec.sourceBoundary = boundary;
    spec.outputs = {"geojson"};
    spec = task_engine::online_spec_validate(spec).value();
    auto run = run_of(spec, "boundary");
    auto manifest = run_online_task(run, services_);
    ASSERT_TRUE(manifest) << manifest.error();
    EXPECT_EQ(manifest->find("protocol")->as_string(), "saved-boundary");
    EXPECT_EQ(manifest->find("featureCount")->as_u64(), 1u);
    EXPECT_TRUE(data_jobs::online_output_verify(run.task.outputDir, spec, run.task.planHash));
    // The boundary was drawn clockwise and is kept so; the exported file turns it by the
    // right-hand rule, position for position reversed.
    std::ifstream exported(fs::path(run.task.outputDir) / "features.geojson");
    auto document = json::parse(std::string((std::istreambuf_iterator<char>(exported)), {}));
    ASSERT_TRUE(document);
    // Reversing a closed ring keeps the same first and last corner and swaps the middle two: (116,
    // 40.1), (116.1, 40.1) becomes (116.1, 40.1), (116, 40.1).
    EXPECT_EQ(json::to_text((*document)["features"].as_array()[0]["geometry"]),
              R"({"coordinates":[[[[116.0,40.0],[116.1,40.1],[116.0,40.1],[116.0,40.0]]]],"type":"MultiPolygon"})");
}

TEST_F(OnlineKindTest, RefusalsBeforeAnythingIsWritten) {
    LoopbackService service([](const SeenRequest& r) {
        if (r.path.ends_with(".csv")) return Reply{200, "a,b\n1,2\n", "text/csv"};
        return roads_page(2);
    });
    // An output folder that exists is never replaced, and nothing is staged or reported.
    auto run = run_of(url_spec(service.base() + "/ogc/collections/", "roads"));
    // Made before the run to stand in its way. The refusal must come ahead of the first report and
    // the first request, so no download is spent on a result that could not be delivered.
    fs::create_directories(run.task.outputDir);
    EXPECT_EQ(run_online_task(run, services_).error(), "成果目录已存在，未覆盖原文件");
    EXPECT_TRUE(phases().empty());
    EXPECT_TRUE(service.requests().empty());

    // A direct file address, so no layer is named. The service does answer 200, so the refusal is
    // about the format rather than a failed read.
    auto csv = run_of(url_spec(service.base() + "/files/roads.csv"), "csv");
    EXPECT_EQ(run_online_task(csv, services_).error(), kUnsupportedSnapshot);
    EXPECT_FALSE(fs::exists(csv.task.outputDir));

    auto cancelled = run_of(url_spec(service.base() + "/ogc/collections/", "roads"), "cancelled");
    cancelled.cancel->store(true);
    EXPECT_EQ(run_online_task(cancelled, services_).error(), "任务已取消");

    // A read that exceeds the plan's limit: the script's own message, and no staging left.
    auto spec = url_spec(service.base() + "/ogc/collections/", "roads");
    // Lowered after url_spec's validation to stay below the two features served. What is asserted
    // is that the run fails and leaves neither an output folder nor staging; the message itself is
    // not compared.
    spec.maxFeatures = 1;
    auto over = run_of(spec, "over");
    auto refused = run_online_task(over, services_);
    ASSERT_FALSE(refused);
    EXPECT_FALSE(fs::exists(over.task.outputDir));
    EXPECT_TRUE(leftovers().empty());
}

// A WFS 1.1.0 answering GML only, with a property named Exception.
Reply wfs_answer(const SeenRequest& r, const std::string& base) {
    // Answers by the request parameter: the capabilities, the schema, and for whatever else the
    // features. A request without that parameter therefore also gets the two-feature collection,
    // which lets a later test serve it as a plain GML file.
    const std::string request = r.param("request");
    if (request == "GetCapabilities")
        return Reply{200, R"(<wfs:WFS_Capabilities xmlns:wfs="http://www.opengis.net/wfs" xmlns:ows="http://www.opengis.net/ows" xmlns:xlink="http://www.w3.org/1999/xlink" version="1.1.0"><ows:OperationsMetadata><ows:Operation name="GetFeature"><ows:DCP><ows:HTTP><ows:Get xlink:href=")" +
                              base + R"(/wfs?"/></ows:HTTP></ows:DCP></ows:Operation></ows:OperationsMetadata><wfs:FeatureTypeList><wfs:FeatureType><wfs:Name>roads</wfs:Name><wfs:Title>Roads</wfs:Title><wfs:DefaultSRS>EPSG:4326</wfs:DefaultSRS></wfs:FeatureType></wfs:FeatureTypeList></wfs:WFS_Capabilities>)",
                     "text/xml"};
    if (request == "DescribeFeatureType")
        return Reply{200, R"(<schema xmlns="http://www.w3.org/2001/XMLSchema"><sequence><element name="gid" type="int"/><element name="Exception" type="string"/></sequence></schema>)",
                     "text/xml"};
    std::string members;
    // A hits query asks for the count alone. The loop bound becomes 0, so no members are written,
    // while the collection element around them still states numberOfFeatures as 2.
    const bool hits = r.param("resultType") == "hits";
    for (int i = 1; i <= (hits ? 0 : 2); ++i)
        members += R"(<gml:featureMember><ms:roads gml:id="roads.)" + std::to_string(i) + R"("><ms:gid>)" + std::to_string(i) +
                   R"(</ms:gid><ms:Exception>x</ms:Exception><ms:geom><gml:Point srsName="http://www.opengis.net/gml/srs/epsg.xml#4326"><gml:coordinates>116.)" +
                   std::to_string(i) + R"(,40</gml:coordinates></gml:Point></ms:geom></ms:roads></gml:featureMember>)";
    return Reply{200, R"(<wfs:FeatureCollection xmlns:wfs="http://www.opengis.net/wfs" xmlns:gml="http://www.opengis.net/gml" xmlns:ms="http://mapserver.gis.umn.edu/mapserver" numberOfFeatures="2">)" +
                          members + "</wfs:FeatureCollection>",
                 "text/xml"};
}

TEST_F(OnlineKindTest, WfsGmlLayerIsMergedExportedAndVerified) {
    // The handler needs the service's own address, which exists only after construction. The
    // pointer is set before the first request goes out; a request arriving earlier would
    // dereference null.
    LoopbackService* self = nullptr;
    LoopbackService service([&](const SeenRequest& r) { return wfs_answer(r, self->base()); });
    self = &service;
    const auto spec = url_spec(service.base() + "/wfs?service=WFS", "roads");
    auto run = run_of(spec, "wfs");
    auto manifest = run_online_task(run, services_);
    ASSERT_TRUE(manifest) << manifest.error();
    EXPECT_EQ(manifest->find("protocol")->as_string(), "wfs");
    EXPECT_EQ(manifest->find("featureCount")->as_u64(), 2u);
    // The title from the capabilities, Roads, not the layer name roads that the request used.
    EXPECT_EQ(manifest->find("sourceName")->as_string(), "Roads");
    const auto& fields = manifest->find("fields")->as_array();
    EXPECT_NE(std::find(fields.begin(), fields.end(), json::Value("Exception")), fields.end());
    EXPECT_TRUE(data_jobs::online_output_verify(run.task.outputDir, spec, run.task.planHash));
    EXPECT_EQ(data_jobs::testing::ogr_feature_count(fs::path(run.task.outputDir) / "features.gpkg"), 2u);
}

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Five features in pages of two: OGC API Features pages linked by `next`, and WFS 1.1.0 GML
// pages by startIndex; with `mark` every answer starts with a UTF-8 byte-order mark.
Reply paged_answer(const SeenRequest& r, const std::string& base, bool wfs, bool mark, const std::string& gml_type) {
    const std::string prefix = mark ? std::string(kByteOrderMark) : std::string();
    if (!wfs) {
        const int start = r.param("offset") == "<none>" ? 0 : std::stoi(r.param("offset"));
        std::string features;
        for (int i = start + 1; i <= std::min(start + 2, 5); ++i) features += (i > start + 1 ? "," : "") + point_feature(i);
        // Offsets run 0, 2, 4. At 2 the test is 4 < 5, so a link to 4 follows; at 4 it is 6 < 5,
        // so the last page has no link, and its loop stops at min(6, 5) = 5 with a single feature.
        std::string links = start + 2 < 5 ? R"(,"links":[{"rel":"next","href":")" + base +
                                                  "/ogc/collections/roads/items?offset=" + std::to_string(start + 2) + R"("}])"
                                            : "";
        return Reply{200, prefix + R"({"type":"FeatureCollection","numberMatched":5,"features":[)" + features + "]" +
                              links + "}",
                     "application/geo+json"};
    }
    Reply answer = wfs_answer(r, base);
    if (r.param("request") == "GetFeature" && r.param("resultType") != "hits") {
        const int start = std::stoi(r.param("startIndex"));
        std::string members;
        for (int i = start + 1; i <= std::min(start + 2, 5); ++i)
            members += R"(<gml:featureMember><ms:roads gml:id="roads.)" + std::to_string(i) + R"("><ms:gid>)" +
                       std::to_string(i) + R"(</ms:gid><ms:Exception>x</ms:Exception><ms:geom><gml:Point srsName="http://www.opengis.net/gml/srs/epsg.xml#4326"><gml:coordinates>116.)" +
                       std::to_string(i) + R"(,40</gml:coordinates></gml:Point></ms:geom></ms:roads></gml:featureMember>)";
        // Replaces the whole body, because wfs_answer's own collection states two features. This
        // total and the one for hits must both say 5, or the stated count would disagree with the
        // pages.
        answer.body = R"(<wfs:FeatureCollection xmlns:wfs="http://www.opengis.net/wfs" xmlns:gml="http://www.opengis.net/gml" xmlns:ms="http://mapserver.gis.umn.edu/mapserver" numberOfFeatures="5">)" +
                      members + "</wfs:FeatureCollection>";
    } else if (r.param("resultType") == "hits") {
        answer.body = R"(<wfs:FeatureCollection xmlns:wfs="http://www.opengis.net/wfs" numberOfFeatures="5"/>)";
    }
    // Put on last, after the bodies are final, so that capabilities, schema, count and pages carry
    // the mark alike.
    answer.body = prefix + answer.body;
    if (r.param("request") == "GetFeature") answer.content_type = gml_type;
    return answer;
}

// A layer is committed as complete only when its read showed it complete: pages behind a
// byte-order mark are still read whole, and a file passed through as the service sent it is
// delivered as partial.
TEST_F(OnlineKindTest, OnlyALayerShownCompleteIsCommittedAsComplete) {
    struct Case {
        const char* name;
        bool wfs;
        bool mark;
        std::string gml_type;
        std::string path;  // of the data address
        std::uint64_t features;
        // What the read can show, not what is true of the data: the file case holds its two
        // features in full and is still expected as not shown complete.
        bool complete;
    };
    const Case cases[] = {
        {"OGC API pages behind a mark", false, true, "", "/ogc/collections/", 5, true},
        {"WFS GML pages behind a mark", true, true, "text/xml; subtype=gml/3.1.1", "/wfs?service=WFS", 5, true},
        {"a GML file passed through", false, false, "", "/files/roads.gml", 2, false},
    };
    int folder = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackService* self = nullptr;
        LoopbackService service([&](const SeenRequest& r) {
            if (r.path == "/files/roads.gml") {
                Reply file = wfs_answer(r, self->base());
                file.content_type = "application/octet-stream";
                return file;
            }
            return paged_answer(r, self->base(), c.wfs, c.mark, c.gml_type);
        });
        self = &service;
        auto spec = url_spec(service.base() + c.path, c.path.starts_with("/files") ? std::nullopt
                                                                                    : std::optional<std::string>("roads"));
        // Splits five features into pages of 2, 2 and 1, to match the two per page that
        // paged_answer sends whatever size is asked for.
        spec.pageSize = 2;
        auto run = run_of(spec, "layer-" + std::to_string(++folder));
        auto manifest = run_online_task(run, services_);
        ASSERT_TRUE(manifest) << manifest.error();
        EXPECT_EQ(manifest->find("featureCount")->as_u64(), c.features);
        EXPECT_EQ(data_jobs::testing::ogr_feature_count(fs::path(run.task.outputDir) / "features.gpkg"), c.features);
        const json::Value& failures = *manifest->find("failures");
        if (c.complete) {
            EXPECT_EQ(*manifest->find("complete"), json::Value(true));
            EXPECT_TRUE(failures.as_array().empty());
            EXPECT_EQ(records::outcome_status_label(*manifest), "completed");
        } else {
            // Null, not false: completeness is unknown rather than disproved. The run still
            // succeeds, and its label is partial, with the single failure giving the user the
            // reason.
            EXPECT_TRUE(manifest->find("complete")->is_null());
            ASSERT_EQ(failures.as_array().size(), 1u);
            EXPECT_EQ(*failures.as_array().front().find("reason"), json::Value(std::string(kCompletenessUnknown)));
            EXPECT_EQ(records::outcome_status_label(*manifest), "partial");
        }
        EXPECT_TRUE(data_jobs::online_output_verify(run.task.outputDir, spec, run.task.planHash));
    }
}

// A layer the agent planned is read from public hosts only: every name is looked up when a
// request goes out and each address it gives is tested, in every spelling of a local host,
// a name that answers loopback, and a redirect to one. What the user typed may name the
// local service.
TEST_F(OnlineKindTest, ALayerTheAgentPlannedIsReadFromPublicHostsOnly) {
    constexpr std::string_view kRefused = "图源检查不会访问本机或内网地址";
    LoopbackService* self = nullptr;
    LoopbackService service([&](const SeenRequest& r) {
        if (r.path.starts_with("/moved"))
            return Reply{302, "", "text/plain", {{"Location", self->base() + "/ogc/collections/roads/items"}}};
        return roads_page(2);
    });
    self = &service;
    const std::string port = std::to_string(service.port());
    int folder = 0;
    auto agent_run = [&](const std::string& url) {
        auto run = run_of(url_spec(url, "roads"), "agent-" + std::to_string(++folder));
        run.public_only = true;
        return run;
    };
    for (const auto& spelling : tellan::testing::kLocalSpellings) {
        SCOPED_TRACE(spelling.name);
        auto run = agent_run(tellan::testing::local_origin(spelling, "http", service.port()) + "/ogc/collections/");
        auto outcome = run_online_task(run, services_);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), kRefused);
        EXPECT_FALSE(fs::exists(run.task.outputDir));
    }
    EXPECT_TRUE(service.requests().empty());
    EXPECT_TRUE(leftovers().empty());

    // Through the look-up seam: a name that answers loopback, and a public one that redirects
    // to the loopback service; the public one itself is read.
    services_.client.guard.lookup = [](const std::string& host) -> std::expected<std::vector<std::string>, std::string> {
        if (host == "data.example") return std::vector<std::string>{"203.0.113.10"};
        return std::vector<std::string>{"127.0.0.1"};
    };
    services_.client.guard.connect_to = {"data.example:" + port + ":127.0.0.1:" + port,
                                         "evil.example:" + port + ":127.0.0.1:" + port};
    auto named = agent_run("http://evil.example:" + port + "/ogc/collections/");
    EXPECT_EQ(run_online_task(named, services_).error(), kRefused);
    auto redirected = agent_run("http://data.example:" + port + "/moved/collections/");
    // A different message from the refusal above: the redirect is turned down for leading to
    // another address, and the user is told to add a connection for it.
    EXPECT_EQ(run_online_task(redirected, services_).error(), "服务跳转到其他地址，请为该地址另建连接");
    // Taken after the redirect test, whose first request did reach the service. The public read
    // must add exactly one, as its two features come on one page.
    const auto asked = service.requests().size();
    auto public_run = agent_run("http://data.example:" + port + "/ogc/collections/");
    auto manifest = run_online_task(public_run, services_);
    ASSERT_TRUE(manifest) << manifest.error();
    EXPECT_EQ(manifest->find("featureCount")->as_u64(), 2u);
    EXPECT_EQ(service.requests().size(), asked + 1);

    // The same local spellings typed by the user reach the service.
    for (const char* host : {"127.0.0.1.", "[::ffff:127.0.0.1]"}) {
        SCOPED_TRACE(host);
        auto typed = run_of(url_spec(std::string("http://") + host + ":" + port + "/ogc/collections/", "roads"),
                            "typed-" + std::to_string(++folder));
        auto read = run_online_task(typed, services_);
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(read->find("featureCount")->as_u64(), 2u);
    }
}

// An address the agent gave is tested again when its read goes out, since a name may resolve
// elsewhere by then: a name that was public when planned and reaches this machine when run
// fails the run before any request, and the failure the Downloads row reads names that cause.
class OnlinePlannedDownload : public data_jobs::testing::DataJobsTest {};

TEST_F(OnlinePlannedDownload, TheRunStillRefusesTheAgentsLocalAddressAndNamesWhy) {
    LoopbackService service([](const SeenRequest&) { return roads_page(2); });
    const std::string port = std::to_string(service.port());
    // Shared with the lookup, so the test can change what the name resolves to after planning; the
    // copy of services given to the engine refers to the same string.
    auto resolves_to = std::make_shared<std::string>("203.0.113.10");
    OnlineKindServices services;
    services.client.guard.lookup = [resolves_to](const std::string&) -> std::expected<std::vector<std::string>, std::string> {
        return std::vector<std::string>{*resolves_to};
    };
    // Would carry the request to the loopback service if the guard let it out, so the empty
    // request list at the end shows that the refusal came first.
    services.client.guard.connect_to = {"data.example:" + port + ":127.0.0.1:" + port};
    kinds_.add("online", online_kind_engine(services));
    records::OnlineSpec spec;
    spec.sourceUrl = "http://data.example:" + port + "/ogc/collections/";
    spec.layer = "roads";
    spec.maxFeatures = 100;
    spec.outputs = {"geojson"};
    spec.targetCrs = "EPSG:4326";
    auto task = plan("Roads", "codex:run-1:call-1", records::DataRequest(spec));
    ASSERT_TRUE(task) << task.error().message;

    *resolves_to = "127.0.0.1";
    auto ended = run_automatically(*task);
    // The call itself succeeds; the refusal shows in the ended task's status and error.
    ASSERT_TRUE(ended) << ended.error().message;
    EXPECT_EQ(ended->status, "failed");
    // The task's own text names the cause; an online task keeps no diagnostic.
    EXPECT_EQ(ended->error, "图源检查不会访问本机或内网地址");
    EXPECT_FALSE(ended->diagnostic.has_value());
    EXPECT_TRUE(service.requests().empty());
}

// The agent's own address on this machine is refused when planned, spelt as a name of it too
// ("localhost." with the dot of a full name, in any case), which the resolver need not answer.
TEST_F(OnlinePlannedDownload, AnAgentsAddressOnThisMachineIsRefusedWhenPlanned) {
    OnlineKindServices services;
    // Answers a public address for any host, so the refusals below must come from the spelling of
    // the address and not from a lookup.
    services.client.guard.lookup = [](const std::string&) -> std::expected<std::vector<std::string>, std::string> {
        return std::vector<std::string>{"203.0.113.10"};
    };
    kinds_.add("online", online_kind_engine(services));
    const auto spec = [](const std::string& url) {
        records::OnlineSpec online;
        online.sourceUrl = url;
        online.layer = "roads";
        online.maxFeatures = 100;
        online.outputs = {"geojson"};
        online.targetCrs = "EPSG:4326";
        return records::DataRequest(online);
    };
    int n = 0;
    for (const char* url : {"http://127.0.0.1:9/ogc/collections/", "http://localhost.:9/ogc/collections/",
                            "http://LOCALHOST./ogc/collections/", "https://data.localhost./ogc/collections/"}) {
        SCOPED_TRACE(url);
        auto task = plan("Roads", "codex:run-1:call-" + std::to_string(n++), spec(url));
        // A task that was planned after all becomes an empty CommandError, so the comparison fails
        // and shows both sides instead of reading an error that is not there.
        EXPECT_EQ(task ? CommandError{} : task.error(), CommandError("DATA_PRIVATE_ADDRESS", std::string(data_jobs::kPrivateAddress)));
    }
    // Names of elsewhere, and the addresses a fake-IP proxy answers with, are planned.
    for (const char* url : {"https://data.example/ogc/collections/", "https://198.19.0.1/ogc/collections/"}) {
        SCOPED_TRACE(url);
        auto task = plan("Roads", "codex:run-1:call-" + std::to_string(n++), spec(url));
        EXPECT_TRUE(task) << task.error().message;
    }
}

TEST_F(OnlineKindTest, MixedCaseExtensionIsAccepted) {
    LoopbackService service([](const SeenRequest&) { return roads_page(2); });
    // This address ends in a file name and is given without a layer. The ending keeps its
    // capitals, so matching it as written against geojson would refuse it.
    auto run = run_of(url_spec(service.base() + "/files/Roads.GeoJSON"), "mixed");
    auto manifest = run_online_task(run, services_);
    ASSERT_TRUE(manifest) << manifest.error();
    EXPECT_EQ(manifest->find("featureCount")->as_u64(), 2u);
}

TEST_F(OnlineKindTest, CancelDuringTheReadStopsPromptlyAndARerunCompletes) {
    // The handler refers to these three, so they are declared before the service and outlive it.
    // stall holds the answer back, stalled says a request is in hand, answered says the answer was
    // let go.
    std::atomic<bool> stall{true};
    std::atomic<bool> stalled{false};
    std::atomic<bool> answered{false};
    LoopbackService service([&](const SeenRequest&) {
        // At most 500 waits of 10 ms, about five seconds, so a run that ignored the cancel would
        // end in a failed check rather than hang.
        for (int i = 0; stall.load() && i < 500; ++i) {
            stalled.store(true);
            std::this_thread::sleep_for(10ms);
        }
        answered.store(true);
        return roads_page(2);
    });
    const auto spec = url_spec(service.base() + "/ogc/collections/", "roads");
    auto run = run_of(spec);
    std::thread canceller([&] {
        while (!stalled.load()) std::this_thread::sleep_for(5ms);
        // Set once the service has the request, so the cancel lands in mid-read and not before it.
        run.cancel->store(true);
    });
    auto outcome = run_online_task(run, services_);
    canceller.join();
    EXPECT_EQ(outcome.error(), "任务已取消");
    EXPECT_FALSE(answered.load());  // the service still holds its answer; the run did not wait for it
    EXPECT_FALSE(fs::exists(run.task.outputDir));
    EXPECT_TRUE(leftovers().empty());

    stall.store(false);
    // A new run, because the first one's cancel flag stays set. It uses the same folder, which
    // would be refused if the cancelled run had left one there.
    auto again = run_of(spec);
    auto manifest = run_online_task(again, services_);
    ASSERT_TRUE(manifest) << manifest.error();
    EXPECT_TRUE(data_jobs::online_output_verify(again.task.outputDir, spec, again.task.planHash));
}

}  // namespace
}  // namespace tellan::online_exports
