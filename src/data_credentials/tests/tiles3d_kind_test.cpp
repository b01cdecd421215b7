// The 3D Tiles kind of the data downloads: request checks, connection binding, the run over
// HTTPS with a saved connection, and the output check.
#include <gtest/gtest.h>

#include <filesystem>

#include "data_credentials/tiles3d_kind.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/sqlite/database.hpp"
#include "tiles3d_fixtures.hpp"

namespace tellan::data_credentials {
namespace {

namespace stdfs = std::filesystem;
using tiles3d::testing::TilesetServer;

// Gives each fixture its own temporary folder. The path is built by the member initialiser, before
// the constructor body creates the directory, and the random id keeps parallel test runs apart.
// The destructor deletes the folder with everything in it, so the ledger, cache and bundle of a
// test go together.
struct KindFolder {
    stdfs::path path = stdfs::temp_directory_path() / ("tiles3d-kind-" + random_uuid_v4());
    KindFolder() { stdfs::create_directories(path); }
    ~KindFolder() { stdfs::remove_all(path); }
};

// Leaves the connection id and revision unset, so the request takes the path where the address
// itself identifies the source.
records::DataRequest tiles_request(std::string url, std::optional<records::Bounds> bounds = std::nullopt) {
    records::Tiles3dSpec spec;
    spec.tilesetUrl = std::move(url);
    spec.bounds = bounds;
    return records::DataRequest(spec);
}

TEST(Tiles3dKind, RequestChecks) {
    // Empty services are enough here: these checks judge the request by itself, with no credential
    // store or server behind them.
    auto engine = tiles3d_kind_engine({});
    // The spec's fields are given in order: address, bounds, boundary, connection id, connection
    // revision. Each case spoils one thing. Bounds 10,50,10,60 have west equal to east, so the
    // rectangle has no width; bounds 0,0,2,2 disagree with a polygon that spans 0 to 1; "c" is a
    // connection id without its revision.
    struct Case {
        records::Tiles3dSpec spec;
        std::string code;
        std::string message;
    } cases[] = {
        {{"nonsense", {}, {}, {}, {}}, "DATA_PLAN_INVALID", "3D Tiles 地址无效"},
        {{"http://a.example/t.json", {}, {}, {}, {}}, "DATA_PLAN_INVALID", "3D Tiles 需要不含账号密码的 HTTPS 地址"},
        {{"https://u:p@a.example/t.json", {}, {}, {}, {}}, "DATA_PLAN_INVALID", "3D Tiles 需要不含账号密码的 HTTPS 地址"},
        {{"https://a.example/t.json?access_token=x", {}, {}, {}, {}}, "DATA_CREDENTIAL_REQUIRED",
         "请在三维数据连接中填写凭证，并使用连接创建任务"},
        {{"https://a.example/t.json", records::Bounds{10, 50, 10, 60}, {}, {}, {}}, "DATA_PLAN_INVALID",
         "Bounds must be a nonempty WGS84 rectangle; west > east denotes the antimeridian"},
        {{"https://a.example/t.json", records::Bounds{0, 0, 2, 2},
          core::BoundaryGeometry{{{{{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0, 0}}}}}, {}, {}},
         "DATA_PLAN_INVALID", "三维下载范围与多边形边界不匹配"},
        {{"https://a.example/t.json", {}, {}, "c", {}}, "DATA_PLAN_INVALID", "三维连接与版本不匹配"},
    };
    // The assertion stops the test before error() is read from a result that succeeded, and the
    // expected message shows which case it was.
    for (const auto& c : cases) {
        auto r = engine.validate(records::DataRequest(c.spec));
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error().code, c.code);
        EXPECT_EQ(r.error().message, c.message);
    }
    // With a boundary and no bounds, validation derives the bounds from the ring: its corners run
    // from 0 to 1 on both axes, which gives 0,0,1,1.
    records::Tiles3dSpec boxed{"https://a.example/t.json", {}, core::BoundaryGeometry{{{{{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0, 0}}}}}, {}, {}};
    auto ok = engine.validate(records::DataRequest(boxed));
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(std::get<records::Tiles3dSpec>(ok->request).bounds, (records::Bounds{0, 0, 1, 1}));
    EXPECT_EQ(ok->total, 0u);
}

TEST(Tiles3dKind, FingerprintsFollowTheConnectionOrTheNormalisedAddress) {
    // Both spellings must hash alike: scheme and host are lower-cased, 443 is dropped as the
    // default HTTPS port, and the "./" segment is resolved away.
    EXPECT_EQ(*export_request_fingerprint({"HTTPS://A.example:443/./t.json", {}, {}, {}, {}}),
              *export_request_fingerprint({"https://a.example/t.json", {}, {}, {}, {}}));
    // Once a connection is named, the address plays no part, as "x" is not even a valid one. A new
    // revision therefore means a new fingerprint.
    EXPECT_EQ(*export_request_fingerprint({"x", {}, {}, "id", "rev"}), sha256_hex("tiles3d:id:rev"));
    // A relative address without a connection cannot be normalised, so the result is an error and
    // not a hash of the raw text.
    EXPECT_EQ(export_request_fingerprint({"tileset.json", {}, {}, {}, {}}).error().code, "DATA_STORAGE_ERROR");
}

// Member order matters: folder comes first because the ledger path is built from it, and it is
// destroyed last, after the server and the credential store.
class Tiles3dKindRun : public ::testing::Test {
protected:
    KindFolder folder;
    std::shared_ptr<platform::MemoryCredentialStore> credentials = std::make_shared<platform::MemoryCredentialStore>();
    TilesetServer server{"tiles.example"};
    // Holds a plain pointer to the credential store, which the shared pointer above keeps alive
    // for as long as the fixture.
    Tiles3dServices services;
    stdfs::path ledger = folder.path / "agent-tasks.sqlite";

    // The CA file lets HTTPS accept the test server's certificate, while resolve and connect_to
    // lead the name tiles.example to that server.
    Tiles3dKindRun() {
        services.credentials = credentials.get();
        services.extra_ca_file = server.ca_file();
        services.resolve = {server.resolve()};
        services.connect_to = {server.connect_to()};
        const std::string model =
            tiles3d::testing::glb2(R"({"asset":{"version":"2.0"},"buffers":[{"byteLength":4}]})", "abcd");
        // The relative uri "m.glb" resolves against the tileset's own address, hence the
        // /set/m.glb entry below. One tile with one content file makes a full run exactly two
        // requests.
        server.set("/set/tileset.json",
                   R"({"asset":{"version":"1.0"},"geometricError":1,"root":{"boundingVolume":{"box":[0,0,0,1,0,0,0,1,0,0,0,1]},"geometricError":0,"content":{"uri":"m.glb"}}})");
        server.set("/set/m.glb", model);
    }
    Tiles3dStore store() { return {ledger, credentials.get()}; }
    // Uses the ledger and the account "alice" that run() also uses; a connection saved under
    // another owner would not be found.
    data_jobs::DataRequester requester() { return {ledger, "alice", "conv", {}}; }
    // Every task shares one id and one output folder, so a test that runs twice has to clear the
    // folder in between.
    records::DataDownloadTask task_for(records::DataRequest request) {
        records::DataDownloadTask task;
        task.id = "t1";
        task.kind = "tiles3d";
        task.request = std::move(request);
        task.outputDir = (folder.path / "out" / "bundle").string();
        return task;
    }
    // Builds a fresh engine for each call, so state passes between runs through the ledger, the
    // credentials and the folders. A failure comes back as plain text, without the code that
    // prepare and validate give.
    std::expected<json::Value, std::string> run(const records::DataDownloadTask& task) {
        data_jobs::DataRun r{task, "alice", ledger, folder.path / "cache", std::nullopt,
                             std::make_shared<std::atomic<bool>>(false), {}};
        return tiles3d_kind_engine(services).run(r);
    }
};

TEST_F(Tiles3dKindRun, ASavedConnectionIsBoundDownloadedAndInspected) {
    // Preparing records which header the connection requires; its value follows in the save below.
    // The revision to plan with is the one that save returns.
    auto c = prepare_tiles3d_connection(store(), "alice",
                                        {"City", "direct", server.url("/set/tileset.json"), {}, {"Authorization"}, {}});
    ASSERT_TRUE(c) << c.error().message;
    auto saved = save_tiles3d_connection(store(), "alice", c->id, {{}, std::map<std::string, std::string>{{"Authorization", "Bearer k"}}, {}, {}});
    ASSERT_TRUE(saved) << saved.error().message;

    auto engine = tiles3d_kind_engine(services);
    // The connection id alone is enough for planning: prepare fills in the saved address and the
    // current revision.
    records::Tiles3dSpec spec;
    spec.connectionId = c->id;
    auto prepared = engine.prepare(requester(), records::DataRequest(spec));
    ASSERT_TRUE(prepared) << prepared.error().message;
    // Refers into the prepared request, so that must stay alive and unchanged until the
    // fingerprint check below.
    const auto& bound = std::get<records::Tiles3dSpec>(*prepared);
    EXPECT_EQ(bound.tilesetUrl, server.url("/set/tileset.json"));
    EXPECT_EQ(bound.connectionRevision, saved->revision);
    ASSERT_TRUE(engine.validate(*prepared));

    auto task = task_for(*prepared);
    auto manifest = run(task);
    ASSERT_TRUE(manifest) << manifest.error();
    EXPECT_EQ((*manifest)["sourceFingerprint"].as_string(), *export_request_fingerprint(bound));
    // The connection's header went with every request to the tileset's origin.
    EXPECT_EQ(server.authorized(),
              (std::vector<std::string>{"/set/tileset.json Bearer k", "/set/m.glb Bearer k"}));
    // Inspection works from the task and its output folder, and must arrive at the very manifest
    // the run returned.
    auto inspected = engine.inspect(task);
    ASSERT_TRUE(inspected) << inspected.error().message;
    EXPECT_EQ(*inspected, *manifest);

    // The same output against another request does not match.
    auto other = task;
    // The connection and revision stay the same; a difference in bounds is enough to break the
    // match.
    std::get<records::Tiles3dSpec>(other.request).bounds = records::Bounds{0, 0, 1, 1};
    EXPECT_EQ(engine.inspect(other).error().message, "三维成果与此下载计划不匹配");

    // A connection changed since the plan stops the run.
    ASSERT_TRUE(save_tiles3d_connection(store(), "alice", c->id, {{}, std::map<std::string, std::string>{{"Authorization", "Bearer k2"}}, {}, {}}));
    // Clears the first bundle so that the next error comes from the revision: the task still
    // carries the planned one, while the second save has moved the connection on.
    stdfs::remove_all(task.outputDir);
    EXPECT_EQ(run(task).error(), "连接配置已更新，请重新生成下载计划");
    // Without a revision prepare takes the current one, as above; with an outdated one it refuses
    // instead of silently updating the plan.
    spec.connectionRevision = saved->revision;
    EXPECT_EQ(engine.prepare(requester(), records::DataRequest(spec)).error().code, "DATA_CONNECTION_CHANGED");
}

TEST_F(Tiles3dKindRun, ABundleWithoutAConnectionPassesItsInspection) {
    auto engine = tiles3d_kind_engine(services);
    auto task = task_for(tiles_request(server.url("/set/tileset.json")));
    auto manifest = run(task);
    ASSERT_TRUE(manifest) << manifest.error();
    auto inspected = engine.inspect(task);
    ASSERT_TRUE(inspected) << inspected.error().message;
    // A damaged bundle is reported with the verifier's message.
    std::filesystem::remove(stdfs::path(task.outputDir) / "tileset.json");
    // The manifest alone does not satisfy inspection: the resources must still be on disk.
    EXPECT_EQ(engine.inspect(task).error().message, "Missing bundle resource: tileset.json");
}

TEST_F(Tiles3dKindRun, AStoredConnectionWithoutAddressIsRefused) {
    // The table and row are written by hand to get a "direct" connection whose address is null. No
    // store call has run in this test yet, so the table has to be created first.
    auto db = sqlite::Database::open(ledger).value();
    ASSERT_TRUE(db.exec("CREATE TABLE IF NOT EXISTS tiles3d_connections(id TEXT PRIMARY KEY, owner_id TEXT NOT NULL, "
                        "profile_json TEXT NOT NULL, secret_ref TEXT)"));
    ASSERT_TRUE(db.exec(R"(INSERT INTO tiles3d_connections VALUES('c1','alice','{"id":"c1","revision":"r","name":"n","kind":"direct","tilesetUrl":null,"assetId":7,"requiredHeaders":[],"requiredQuery":[],"credentialReady":true}',NULL))"));
    records::Tiles3dSpec spec;
    spec.connectionId = "c1";
    auto prepared = tiles3d_kind_engine(services).prepare(requester(), records::DataRequest(spec));
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().code, "DATA_CONNECTION_INVALID");
    // Matches the stored revision, so the run gets past the revision check and fails on the
    // missing address. It shows that the run checks for itself and does not rely on prepare.
    spec.connectionRevision = "r";
    EXPECT_EQ(run(task_for(records::DataRequest(spec))).error(), "三维连接缺少 tileset 地址");
}

}  // namespace
}  // namespace tellan::data_credentials
