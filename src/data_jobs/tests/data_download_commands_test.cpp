// The data-download commands through the dispatcher: rows, argument reading, the order of
// the workspace and account checks, and a task's road from plan to clean-up.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include "app/account.hpp"
#include "app/command_vocabulary.hpp"
#include "app/tests/app_fixture.hpp"
#include "app/tests/vocabulary_check.hpp"
#include "app/workspace_settings.hpp"
#include "data_asset_protocol/data_assets.hpp"
#include "data_jobs/data_download_commands.hpp"
#include "tellan/base/digest.hpp"
#include "data_jobs_fixture.hpp"
#include "online_output_fixture.hpp"

namespace tellan::data_jobs {
namespace {

using app::testing::AppHarness;
using app::testing::Rejected;
namespace fs = std::filesystem;

// The request text is spliced unquoted into the plan arguments. Raster is the one kind the base
// fixture registers an engine for, so this request can be planned in its tests.
constexpr std::string_view kRaster =
    R"({"kind":"raster","spec":{"sourceUrl":"https://example.test/ImageServer","bounds":[1,2,3,4],)"
    R"("targetCrs":"EPSG:3857","rasterFunction":"Elevation"}})";
// Refused as an unavailable kind under the base fixture, and accepted under DataDownloadOutputs,
// which registers an engine for it.
constexpr std::string_view kVector =
    R"({"kind":"vector","spec":{"source":{"type":"osm","id":"o","name":"O"},"bounds":[0,0,1,1],)"
    R"("outputs":["geojson"],"targetCrs":"EPSG:4326"}})";

// The commands that must ask for an account. The vocabulary test adds the preview and
// open-directory commands to a copy of this list.
const std::vector<std::string> kCommands = {"data_download_plan",   "data_download_list",
                                            "data_download_get",    "data_download_start",
                                            "data_download_start_auto", "data_download_cancel",
                                            "data_download_discard", "data_download_cleanup",
                                            "data_download_inspect"};

// Sets up a harness with the commands, an account and a raster engine, then drives the commands by
// name with JSON text, as a caller of the dispatcher would. Helpers build the arguments and unpack
// the replies.
class DataDownloadCommands : public ::testing::Test {
protected:
    // With false no account source is put in the state, which is how SignedOut gets its refusals.
    // Otherwise the account is the fixed name user-1.
    explicit DataDownloadCommands(bool signed_in = true) {
        add_data_download_commands(harness_.table());
        if (signed_in)
            harness_.state().emplace<app::AccountSource>(
                app::AccountSource{[]() -> Result<std::string> { return std::string("user-1"); }});
        data_downloads(harness_.state()).kinds.add("raster", testing::test_raster_engine());
    }

    // A conversation of its own per test, bound to a fresh workspace folder.
    std::string conversation(std::string_view permission, std::string_view suffix = "") {
        // The running test's name makes the id, for example conv-RefusalsComeInTheirOrder. A test
        // that needs several conversations has to pass a different suffix for each, or they would
        // share one id and folder.
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string id = std::string("conv-") + info->name() + std::string(suffix);
        workspace_ = app::testing::test_root() / "workspaces" / id;
        fs::create_directories(workspace_);
        // The binding goes through the real workspace command. The permission given here decides
        // whether data_download_start_auto may start a plan: fullAccess lets it, confirmEach makes
        // it refuse.
        auto bound = harness_.call_json("workspace_set", R"({"conversationId":")" + id + R"(","directory":")" +
                                                             workspace_.string() + R"(","permission":")" +
                                                             std::string(permission) + R"("})");
        EXPECT_TRUE(bound.ok) << bound.json;
        return id;
    }

    // A refused reply marks the test as failed but does not stop it: the error object is parsed
    // and returned like an answer, and the reply text is in the failure message.
    json::Value ok(const app::InvokeReply& reply) {
        EXPECT_TRUE(reply.ok) << reply.json;
        return json::parse(reply.json).value();
    }
    // The key must be present and hold text, since the result of find is used without a check.
    static std::string field(const json::Value& task, std::string_view key) { return task.find(key)->as_string(); }

    // Waits until the task's run ended in this process.
    json::Value finished(const std::string& conv, const std::string& id) {
        // The run works in the background, so the task is read again every 10 ms, for at most 60
        // seconds.
        for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
             std::chrono::steady_clock::now() < deadline;) {
            auto task = ok(harness_.call_json("data_download_get", args(conv, id)));
            if (data_downloads(harness_.state()).running.active_count() == 0 && field(task, "status") != "queued")
                return task;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Running out of time is recorded as a failure, and the caller gets an empty value instead
        // of a task.
        ADD_FAILURE() << "the run did not end";
        return {};
    }

    // The extra text is placed right after the task id, before the closing brace, so it must bring
    // its own leading comma, as in ,"action":"clean". Nothing is escaped, so ids must not contain
    // quotes.
    static std::string args(const std::string& conv, const std::string& task, std::string_view more = "") {
        return R"({"conversationId":")" + conv + R"(","taskId":")" + task + "\"" + std::string(more) + "}";
    }
    // The key is the idempotency key: the same key with the same title and request finds the first
    // task again, while a changed title is a conflict. The request is inserted as raw JSON, not as
    // a string.
    std::string plan_args(const std::string& conv, std::string_view key, std::string_view request,
                          std::string_view title = "Relief") {
        return R"({"conversationId":")" + conv + R"(","title":")" + std::string(title) + R"(","idempotencyKey":")" +
               std::string(key) + R"(","request":)" + std::string(request) + "}";
    }

    AppHarness harness_;
    // The folder of the latest conversation call; an earlier conversation's folder is no longer
    // reachable through it.
    fs::path workspace_;
};

// Carries no bounds, and the manifest used with it has null there, so its preview answers null
// bounds.
constexpr std::string_view kTiles3d = R"({"kind":"tiles3d","spec":{"tilesetUrl":"https://example.test/tileset.json"}})";
// The bounds 5 to 8 differ from those of the other requests, so the preview test can recognise
// them when they come from the request and not from the manifest.
constexpr std::string_view kOnline =
    R"({"kind":"online","spec":{"sourceUrl":"https://example.test/FeatureServer/0","onlineConnectionId":null,)"
    R"("connectionRevision":null,"layer":null,"sourceCrs":null,"targetCrs":"EPSG:4326","bounds":[5,6,7,8],"boundary":null}})";

// Accepts any request; a finished task's output gives the stored manifest while its folder exists.
DataKindEngine stored_manifest_engine() {
    // Starts from the raster engine of the fixture and replaces its output check, so planning
    // works as before while the manifest a command sees is whatever the test wrote in the ledger.
    auto engine = testing::test_raster_engine();
    engine.inspect = [](const records::DataDownloadTask& task) -> Result<json::Value> {
        // Lets a test stand for a vanished output simply by creating no folder.
        if (!fs::is_directory(task.outputDir)) return fail("DATA_INSPECTION_FAILED", "成果尚未生成");
        return task.manifest;
    };
    return engine;
}

// Finished tasks of every kind, made by planning and then writing their outcome in the ledger.
class DataDownloadOutputs : public DataDownloadCommands {
protected:
    // The base constructor has already added a raster engine. This loop adds raster once more, and
    // the tests rely on the later engine being the one used.
    DataDownloadOutputs() {
        for (auto kind : {"vector", "tiles3d", "online", "raster"})
            data_downloads(harness_.state()).kinds.add(kind, stored_manifest_engine());
        harness_.state().emplace<data_asset_protocol::DataAssets>();
        // Takes the place of a file manager: each folder to be shown is noted in opened_ and
        // reported as a success, so tests can check both the path and that nothing was opened.
        harness_.state().emplace<app::FolderOpener>(
            app::FolderOpener{[this](const fs::path& p) -> std::expected<void, std::string> {
                opened_.push_back(p);
                return {};
            }});
    }

    // What a test needs to address the task again, and the output folder as the plan named it,
    // which need not exist.
    struct Made {
        std::string conv;
        std::string id;
        fs::path output;
    };
    // Each task in a conversation and workspace of its own. `files` are written into the output
    // folder; "{sha:NAME}" in the manifest is the file's digest.
    Made task(std::string_view key, std::string_view request, std::string_view status, std::string manifest,
              const std::vector<std::pair<std::string, std::string>>& files = {}, std::string_view title = "Relief") {
        // The counter gives the second task of a test the suffix -2, and so a conversation and
        // folder apart from the first.
        const std::string conv = conversation("confirmEach", "-" + std::to_string(++made_));
        auto planned = ok(harness_.call_json("data_download_plan", plan_args(conv, key, request, title)));
        Made made{conv, field(planned, "id"), field(planned, "outputDir")};
        // Planning does not create the folder. Without files it stays missing, which the cases
        // about a vanished output depend on.
        if (!files.empty()) fs::create_directories(made.output);
        for (const auto& [name, bytes] : files) {
            std::ofstream(made.output / name, std::ios::binary) << bytes;
            const std::string mark = "{sha:" + name + "}";
            // For a file a holding x, every {sha:a} becomes the digest of x. The search starts
            // over after each replacement until no mark is left; a digest contains no mark, so the
            // loop ends.
            for (auto at = manifest.find(mark); at != std::string::npos; at = manifest.find(mark))
                manifest.replace(at, mark.size(), sha256_hex(bytes));
        }
        auto ledger = data_ledger_open(harness_.app().ledger_path).value();
        // The outcome is written past the commands, with no run at all. That allows states such as
        // downloading without a worker, and manifests that no engine would produce.
        auto set = ledger.prepare("UPDATE data_download_tasks SET status=?2,manifest_json=?3 WHERE id=?1").value();
        set.bind(1, made.id).bind(2, status).bind(3, manifest);
        EXPECT_TRUE(set.run());
        return made;
    }

    int made_ = 0;
    std::vector<fs::path> opened_;
};

// A preview answers a token, the path of the resource to open first, and the bounds, feature count
// and truncation for the map. The same token must then reach the right files through DataAssets.
TEST_F(DataDownloadOutputs, APreviewRegistersWhatTheMapShows) {
    struct Case {
        std::string name;
        std::string_view request;
        std::string manifest;
        std::vector<std::pair<std::string, std::string>> files;
        std::string entry;  // the resource opened first
        std::string tail;   // the answer after "token"
    };
    // The vector case answers 12, its preview count, and not the 40 features of the full data. The
    // tileset has neither bounds nor a count. The online manifest names no bounds, so the
    // request's 5 to 8 are expected.
    const Case cases[] = {
        {"vector", kVector,
         R"({"schemaVersion":1,"planHash":"p","sourceName":"O","bounds":[0,0,1,1],"createdAt":"t","tileCount":1,)"
         R"("featureCount":40,"previewFeatureCount":12,"previewTruncated":true,"failures":[],"warnings":[],"assets":[)"
         R"({"path":"data.geojson","kind":"geojson","size":4,"sha256":"{sha:data.geojson}"},)"
         R"({"path":"preview.geojson","kind":"preview","size":2,"sha256":"{sha:preview.geojson}"}]})",
         {{"data.geojson", "full"}, {"preview.geojson", "{}"}},
         "preview.geojson",
         R"("bounds":[0.0,0.0,1.0,1.0],"featureCount":12,"truncated":true})"},
        {"tiles3d", kTiles3d,
         R"({"schemaVersion":1,"entrypoint":"tileset.json","sourceFingerprint":"f","bounds":null,"resources":[)"
         R"({"path":"tileset.json","kind":"tileset","bytes":2,"sha256":"{sha:tileset.json}"},)"
         R"({"path":"0.b3dm","kind":"b3dm","bytes":3,"sha256":"{sha:0.b3dm}"}],"totalBytes":5,"selectedTiles":1,)"
         R"("warnings":[]})",
         {{"tileset.json", "{}"}, {"0.b3dm", "abc"}},
         "tileset.json",
         R"("bounds":null,"featureCount":null,"truncated":false})"},
        // Neither preview count nor truncation in the manifest; a size that is not a count reads as 0.
        {"online", kOnline,
         R"({"assets":[{"path":"x.gpkg","kind":"gpkg"},{"path":"p.geojson","kind":"preview",)"
         R"("sha256":"{sha:p.geojson}","size":0}]})",
         {{"p.geojson", ""}},
         "p.geojson",
         R"("bounds":[5.0,6.0,7.0,8.0],"featureCount":null,"truncated":false})"},
    };
    // The object the fixture put in the state, where the command registers its tokens; asking it
    // directly shows which files a token opens.
    auto& assets = harness_.state().get<data_asset_protocol::DataAssets>();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto made = task("key-preview-" + c.name, c.request, "completed", c.manifest, c.files);
        std::set<std::string> tokens;
        // Asked twice, because a second preview of the same task must get a token of its own; the
        // set has two members only if they differ.
        for (int call = 0; call < 2; ++call) {
            auto reply = harness_.call_json("data_download_preview", args(made.conv, made.id));
            auto answer = ok(reply);
            const std::string token = field(answer, "token");
            tokens.insert(token);
            // The whole reply text is compared, so the order of the keys and the form of the
            // numbers count too: bounds given as 0 and 1 come back as 0.0 and 1.0.
            EXPECT_EQ(reply.json, R"({"kind":")" + c.name + R"(","resourcePath":")" + token + "/" + c.entry +
                                      R"(","token":")" + token + "\"," + c.tail);
            for (const auto& [name, bytes] : c.files)
                EXPECT_EQ(assets.find(token, name).has_value(), c.name == "tiles3d" || name == c.entry) << name;
        }
        EXPECT_EQ(tokens.size(), 2u);
    }
}

// An online task's folder written by ogr2ogr, with no check registered for the kind: the
// online verification vouches for it, and stops vouching once a file changes.
TEST_F(DataDownloadOutputs, AnOnlineOutputIsInspectedAndPreviewedByItsOwnCheck) {
    auto runs_only = testing::test_raster_engine();
    // Without a check from the engine the commands must fall back on the verification of online
    // outputs, which is what this test is about.
    runs_only.inspect = nullptr;
    data_downloads(harness_.state()).kinds.add("online", runs_only);
    // The task is made before its files, because the manifest has to carry the plan hash and the
    // request of the stored task, which are known only after planning.
    auto made = task("key-online-road", kOnline, "completed", "null");
    auto stored = ok(harness_.call_json("data_download_get", args(made.conv, made.id)));
    // Read back from the stored request, so the output is made for the same spec the verification
    // will compare it with.
    auto spec = json::from_value<records::OnlineSpec>(*stored.find("request")->find("spec"));
    ASSERT_TRUE(spec) << spec.error();
    // The last number, 20, comes back below as the preview's feature count, with truncated true
    // because it is fewer than 60.
    const json::Value manifest = testing::make_online_output(made.output, *spec, field(stored, "planHash"), 60, 20);
    testing::write_text(made.output / "manifest.json", json::to_pretty(manifest));

    auto inspected = ok(harness_.call_json("data_download_inspect", args(made.conv, made.id)));
    // The ledger still holds null as manifest, so an equal answer can only have come from the
    // folder.
    EXPECT_EQ(*inspected.find("manifest"), manifest);
    auto preview = ok(harness_.call_json("data_download_preview", args(made.conv, made.id)));
    EXPECT_EQ(field(preview, "resourcePath"), field(preview, "token") + "/preview.geojson");
    EXPECT_EQ(preview.find("featureCount")->as_u64(), 20u);
    EXPECT_TRUE(preview.find("truncated")->as_bool());

    // One more byte makes the size differ from the recorded one, while manifest.json is left as it
    // was. Both commands accepted this folder a moment ago, so their refusal shows that they check
    // it anew on every call.
    std::ofstream(made.output / "features.gpkg", std::ios::app) << 'x';
    for (auto command : {"data_download_inspect", "data_download_preview"}) {
        SCOPED_TRACE(command);
        EXPECT_TRUE(Rejected(harness_.call_json(command, args(made.conv, made.id)), "DATA_INSPECTION_FAILED",
                             "成果文件大小变化"));
    }
}

// Walks through the reasons for refusing a preview: the task's state, its folder, its manifest,
// the preview entry in it, the file's digest, and a kind that has no preview to show.
TEST_F(DataDownloadOutputs, APreviewRefusesWhatItCannotShow) {
    // A readable vector manifest up to its asset list, so that a case can differ in the assets
    // alone.
    const std::string vector_head =
        R"({"schemaVersion":1,"planHash":"p","sourceName":"O","bounds":[0,0,1,1],"createdAt":"t","tileCount":1,)"
        R"("featureCount":1,"previewFeatureCount":1,"previewTruncated":false,"failures":[],"warnings":[],"assets":)";
    struct Case {
        std::string name;
        std::string_view request;
        std::string status;
        std::string manifest;
        std::vector<std::pair<std::string, std::string>> files;
        std::string code;
        // Left empty where the wording comes from the reader of the manifest; then the code alone
        // is compared.
        std::string message;
    };
    // The failed task has a file in its folder, so its status alone refuses it, while partial gets
    // past that check to the faulty path. In the digest case a holds x but is listed with the
    // digest of b, which holds y; both are one byte long, so the size cannot give it away.
    const Case cases[] = {
        {"pending", kVector, "pending", "null", {}, "DATA_TASK_STATE", "任务尚未完成，暂时没有可用成果"},
        {"failed", kVector, "failed", "null", {{"a", "x"}}, "DATA_TASK_STATE", "任务尚未完成，暂时没有可用成果"},
        {"folder gone", kVector, "completed", "{}", {}, "DATA_INSPECTION_FAILED", "成果尚未生成"},
        {"vector unreadable", kVector, "completed", R"({"assets":5})", {{"a", "x"}}, "DATA_STORAGE_ERROR", ""},
        {"vector without preview", kVector, "completed",
         vector_head + R"([{"path":"a","kind":"geojson","size":1,"sha256":"{sha:a}"}]})", {{"a", "x"}},
         "DATA_PREVIEW_MISSING", "矢量成果缺少预览"},
        {"online without preview", kOnline, "completed", R"({"assets":[{"path":"a","kind":"geojson"}]})",
         {{"a", "x"}}, "DATA_PREVIEW_MISSING", "在线矢量成果缺少预览"},
        {"online assets not a list", kOnline, "completed", R"({"assets":{"kind":"preview"}})", {{"a", "x"}},
         "DATA_PREVIEW_MISSING", "在线矢量成果缺少预览"},
        {"online path not text", kOnline, "partial", R"({"assets":[{"path":7,"kind":"preview"}]})", {{"a", "x"}},
         "DATA_PREVIEW_MISSING", "在线预览记录无效"},
        {"digest differs", kOnline, "completed",
         R"({"assets":[{"path":"a","kind":"preview","size":1,"sha256":"{sha:b}"}]})", {{"a", "x"}, {"b", "y"}},
         "DATA_PREVIEW_FAILED", "Data bundle resource checksum mismatch"},
        {"raster", kRaster, "completed", R"({"kind":"raster"})", {{"a", "x"}}, "RASTER_VIEWER_EXTERNAL",
         "原始数值栅格已交付；请从成果目录在 QGIS 等栅格软件中打开 GeoTIFF。预览图仅供展示，不替代数值文件"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto made = task("key-refuse-" + c.name, c.request, c.status, c.manifest, c.files);
        auto reply = harness_.call_json("data_download_preview", args(made.conv, made.id));
        if (c.message.empty()) {
            // Rejected needs an exact message, so this branch reads the code from the error object
            // itself.
            EXPECT_FALSE(reply.ok);
            EXPECT_EQ(json::parse(reply.json).value().find("code")->as_string(), c.code) << reply.json;
        } else {
            EXPECT_TRUE(Rejected(reply, c.code, c.message));
        }
    }
}

// A completed task shows its output folder. A raster task that stopped early shows its staging
// folder instead, if that exists. The other cases must be refused without the opener being called.
TEST_F(DataDownloadOutputs, OpenDirectoryShowsTheOutputOrTheStagingFolder) {
    auto staging_engine = stored_manifest_engine();
    staging_engine.staging_dir = [](const records::DataDownloadTask& task) -> std::expected<fs::path, std::string> {
        // The title is used as a switch, so one later task can meet an engine that cannot name its
        // staging folder.
        if (task.title == "Unnamed") return std::unexpected(std::string("工作区不可用"));
        return fs::path(task.outputDir).parent_path() / (".staging-" + task.id);
    };
    data_downloads(harness_.state()).kinds.add("raster", staging_engine);

    auto completed = task("key-open-done", kRaster, "completed", "{}", {{"a", "x"}});
    ok(harness_.call_json("data_download_open_directory", args(completed.conv, completed.id)));
    ASSERT_EQ(opened_.size(), 1u);
    // Compared in canonical form, since the opener is handed the resolved path and the test root
    // may be reached through a symlink.
    EXPECT_EQ(opened_.back(), fs::canonical(completed.output));

    for (auto status : {"failed", "cancelled", "interrupted"}) {
        SCOPED_TRACE(status);
        // No files are given, so at first neither the output nor the staging folder exists, and
        // the first call below is refused. Creating the staging folder is the one thing that
        // changes before the second call succeeds.
        auto stopped = task(std::string("key-open-") + status, kRaster, status, "null");
        const auto staging = stopped.output.parent_path() / (".staging-" + stopped.id);
        EXPECT_TRUE(Rejected(harness_.call_json("data_download_open_directory", args(stopped.conv, stopped.id)),
                             "OUTPUT_NOT_FOUND", "成果目录不存在，可能已被移动或删除"));
        fs::create_directories(staging);
        ok(harness_.call_json("data_download_open_directory", args(stopped.conv, stopped.id)));
        EXPECT_EQ(opened_.back(), fs::canonical(staging));
    }

    struct Case {
        std::string name;
        std::string_view request;
        std::string status;
        std::string code;
        std::string message;
    };
    // A failed vector task is not ready, although a failed raster task may show its staging
    // folder. A raster task still downloading has not stopped, so it is not ready either.
    const Case cases[] = {
        {"vector failed", kVector, "failed", "OUTPUT_NOT_READY", "成果尚未生成"},
        {"raster running", kRaster, "downloading", "OUTPUT_NOT_READY", "成果尚未生成"},
        {"vector completed, folder gone", kVector, "completed", "OUTPUT_NOT_FOUND", "成果目录不存在，可能已被移动或删除"},
    };
    // Taken after the successful calls, so the comparison at the end proves that none of the
    // refusals opened a folder.
    const auto before = opened_.size();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto made = task("key-open-" + c.name, c.request, c.status, "null");
        EXPECT_TRUE(Rejected(harness_.call_json("data_download_open_directory", args(made.conv, made.id)), c.code, c.message));
    }
    // The staging folder cannot be named.
    auto unnamed = task("key-open-unnamed", kRaster, "failed", "null", {}, "Unnamed");
    // The engine's own text is passed on as the message, under the code for an output that is not
    // ready.
    EXPECT_TRUE(Rejected(harness_.call_json("data_download_open_directory", args(unnamed.conv, unnamed.id)),
                         "OUTPUT_NOT_READY", "工作区不可用"));
    // A kind that keeps no staging folder cannot show one.
    data_downloads(harness_.state()).kinds.add("raster", stored_manifest_engine());
    // The same task as just before; the engine is all that differs, so the change of code comes
    // from its missing staging folder.
    EXPECT_TRUE(Rejected(harness_.call_json("data_download_open_directory", args(unnamed.conv, unnamed.id)),
                         "DATA_KIND_UNAVAILABLE", std::string(kKindUnavailable)));
    EXPECT_EQ(opened_.size(), before);
}

// The same commands and raster engine with no account source, so a refusal for want of an account
// can be told from one for an unknown kind.
class SignedOut : public DataDownloadCommands {
protected:
    SignedOut() : DataDownloadCommands(false) {}
};

// The dispatcher table and the vocabulary must agree on each command's kind and parameters, so a
// command changed in one place alone fails here.
TEST_F(DataDownloadCommands, EachCommandFollowsItsVocabularyRow) {
    // A copy, because the shared list also serves the signed-out test, which does not cover the
    // two commands added here.
    auto all = kCommands;
    // Shown by the desktop process itself, which holds the data scheme and the file manager.
    all.insert(all.end(), {"data_download_preview", "data_download_open_directory"});
    for (const auto& name : all) {
        SCOPED_TRACE(name);
        const auto* entry = harness_.table().find(name);
        // Stops the test on a missing command, as the entry is dereferenced below.
        ASSERT_NE(entry, nullptr);
        const auto* row = app::vocabulary_entry(name);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(entry->kind, row->kind);
        // Just the two commands shown by the desktop process must be marked as not routed.
        EXPECT_EQ(row->routed, name != "data_download_preview" && name != "data_download_open_directory");
        EXPECT_TRUE(app::testing::MatchesRow(entry->params, *app::vocabulary_params(*row)));
    }
}

// One task passes through its whole life, and each step builds on the state the one before left,
// so the order of the calls matters.
TEST_F(DataDownloadCommands, ATaskGoesFromPlanToCleanUp) {
    auto conv = conversation("confirmEach");
    EXPECT_EQ(harness_.call_json("data_download_list", R"({"conversationId":")" + conv + R"("})").json, "[]");

    auto task = ok(harness_.call_json("data_download_plan", plan_args(conv, "key-1", kRaster)));
    const std::string id = field(task, "id");
    EXPECT_EQ(field(task, "status"), "pending");
    // Planning again with the same key, title and request must return the first task and not make
    // a second.
    EXPECT_EQ(field(ok(harness_.call_json("data_download_plan", plan_args(conv, "key-1", kRaster))), "id"), id);
    EXPECT_TRUE(Rejected(harness_.call_json("data_download_plan", plan_args(conv, "key-1", kRaster, "Other")),
                         "IDEMPOTENCY_CONFLICT", "同一个任务标识对应了不同的请求"));

    const std::string hash = field(task, "planHash");
    // The refusal must leave the task pending, as the same plan is started with the same hash
    // further down.
    EXPECT_TRUE(Rejected(harness_.call_json("data_download_start", args(conv, id, R"(,"planHash":")" + hash +
                                                                                R"(","confirmed":false)")),
                         "APPROVAL_REQUIRED", "请在任务卡片确认下载计划"));
    // The text "true" is not accepted for the boolean, and the error has to name the argument at
    // fault.
    auto as_text = harness_.call_json("data_download_start",
                                      args(conv, id, R"(,"planHash":")" + hash + R"(","confirmed":"true")"));
    EXPECT_FALSE(as_text.ok);
    EXPECT_NE(as_text.json.find("confirmed"), std::string::npos) << as_text.json;
    // The workspace asks for a confirmation of each plan.
    EXPECT_TRUE(Rejected(harness_.call_json("data_download_start_auto", args(conv, id, R"(,"planHash":")" + hash + "\"")),
                         "APPROVAL_REQUIRED", "当前工作区要求在任务卡片确认下载计划"));

    ok(harness_.call_json("data_download_start", args(conv, id, R"(,"planHash":")" + hash + R"(","confirmed":true)")));
    auto done = finished(conv, id);
    EXPECT_EQ(field(done, "status"), "completed");
    EXPECT_TRUE(fs::is_directory(field(done, "outputDir")));
    // The run is over, so there is nothing left to cancel, and the completed task must not change
    // its state.
    EXPECT_TRUE(Rejected(harness_.call_json("data_download_cancel", args(conv, id)), "DATA_TASK_STATE", "任务已经结束"));

    // Inspection answers the manifest the output gives now and writes nothing.
    {
        // The ledger gets a manifest the engine would not give, so the two reads below show where
        // each answer comes from. The block closes this connection before the next command opens
        // its own.
        auto ledger = data_ledger_open(harness_.app().ledger_path).value();
        auto stale = ledger.prepare("UPDATE data_download_tasks SET manifest_json='{\"stale\":true}' WHERE id=?1").value();
        stale.bind(1, id);
        ASSERT_TRUE(stale.run());
    }
    EXPECT_EQ(json::to_text(*ok(harness_.call_json("data_download_inspect", args(conv, id))).find("manifest")),
              R"({"kind":"raster"})");
    // Still the planted manifest, which proves that the inspection before it did not store what it
    // found.
    EXPECT_EQ(json::to_text(*ok(harness_.call_json("data_download_get", args(conv, id))).find("manifest")),
              R"({"stale":true})");

    // The task exists here, so the refusal is about the action. With an unknown task the same
    // action is answered with DATA_TASK_NOT_FOUND instead.
    EXPECT_TRUE(Rejected(harness_.call_json("data_download_cleanup", args(conv, id, R"(,"action":"delete")")),
                         "INVALID_SPEC", "无效的任务清理操作"));
    EXPECT_TRUE(ok(harness_.call_json("data_download_cleanup", args(conv, id, R"(,"action":"clean")")))
                    .find("cleaned")
                    ->as_bool());
    // Restoring undoes the clean-up mark just set, so cleaned goes from true back to false.
    EXPECT_FALSE(ok(harness_.call_json("data_download_cleanup", args(conv, id, R"(,"action":"restore")")))
                     .find("cleaned")
                     ->as_bool());
    EXPECT_EQ(field(ok(harness_.call_json("data_download_discard", args(conv, id))), "status"), "discarded");
    // A discarded task is left out of the list, still read by id, and its files stay.
    EXPECT_EQ(harness_.call_json("data_download_list", R"({"conversationId":")" + conv + R"("})").json, "[]");
    EXPECT_EQ(field(ok(harness_.call_json("data_download_get", args(conv, id))), "status"), "discarded");
    EXPECT_TRUE(fs::is_directory(field(done, "outputDir")));
}

// Follows the inspection of one task from too early, through a finished run whose folder is then
// removed, to an engine that brings no check of its own.
TEST_F(DataDownloadCommands, InspectionNeedsAFinishedTaskAndItsKindsCheck) {
    auto conv = conversation("fullAccess");
    auto task = ok(harness_.call_json("data_download_plan", plan_args(conv, "key-inspect", kRaster)));
    const std::string id = field(task, "id");
    EXPECT_TRUE(Rejected(harness_.call_json("data_download_inspect", args(conv, id)), "DATA_TASK_STATE",
                         "任务尚未完成，暂时没有可用成果"));
    ok(harness_.call_json("data_download_start_auto", args(conv, id, R"(,"planHash":")" + field(task, "planHash") + "\"")));
    auto done = finished(conv, id);
    ASSERT_EQ(field(done, "status"), "completed");

    // The folder went away: the kind's check refuses it.
    fs::remove_all(field(done, "outputDir"));
    // The ledger still says completed, but the answer depends on the folder as it is now.
    EXPECT_TRUE(Rejected(harness_.call_json("data_download_inspect", args(conv, id)), "DATA_INSPECTION_FAILED",
                         "成果尚未生成"));
    // An engine without an output check of its own: the raster bundle check answers.
    auto unchecked = testing::test_raster_engine();
    // The folder stays missing, so the built-in raster check has no manifest to read. Its
    // different message shows that it answered and not the engine's check.
    unchecked.inspect = nullptr;
    data_downloads(harness_.state()).kinds.add("raster", unchecked);
    EXPECT_TRUE(Rejected(harness_.call_json("data_download_inspect", args(conv, id)), "DATA_INSPECTION_FAILED",
                         "原始栅格成果清单不存在"));
}

// The counterpart of the refusal in the confirmEach workspace: the plan hash is enough here, and
// no confirmed argument is sent.
TEST_F(DataDownloadCommands, AFullAccessWorkspaceStartsWithoutConfirmation) {
    auto conv = conversation("fullAccess");
    auto task = ok(harness_.call_json("data_download_plan", plan_args(conv, "key-auto", kRaster)));
    const std::string id = field(task, "id");
    ok(harness_.call_json("data_download_start_auto", args(conv, id, R"(,"planHash":")" + field(task, "planHash") + "\"")));
    EXPECT_EQ(field(finished(conv, id), "status"), "completed");
}

// Several cases hold two faults at once, so the code in the answer tells which check ran first.
TEST_F(DataDownloadCommands, RefusalsComeInTheirOrder) {
    auto conv = conversation("confirmEach");
    struct Case {
        std::string command;
        std::string args;
        std::string code;
        std::string message;
    };
    // A title of three spaces counts as empty. The clean-up case has both an unknown task and an
    // invalid action, and the task is reported, so it is looked up before the action is judged.
    const Case cases[] = {
        {"data_download_plan", plan_args(conv, "key-v", kVector), "DATA_KIND_UNAVAILABLE", std::string(kKindUnavailable)},
        {"data_download_plan", plan_args(conv, "key-b", kRaster, "   "), "DATA_PLAN_INVALID", "请输入明确的数据任务名称"},
        {"data_download_plan", plan_args(conv, "", kRaster), "DATA_PLAN_INVALID", "任务幂等标识无效"},
        {"data_download_get", args(conv, "no-such-task"), "DATA_TASK_NOT_FOUND", "当前对话没有此数据任务"},
        {"data_download_cleanup", args(conv, "no-such-task", R"(,"action":"delete")"), "DATA_TASK_NOT_FOUND",
         "当前对话没有此数据任务"},
        {"data_download_list", R"({"conversationId":"bad id"})", "WORKSPACE_INVALID", "对话标识无效"},
        // `confirmed` false is refused before the conversation is looked at.
        {"data_download_start", R"({"conversationId":"bad id","taskId":"t","planHash":"h","confirmed":false})",
         "APPROVAL_REQUIRED", "请在任务卡片确认下载计划"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " " + c.args);
        EXPECT_TRUE(Rejected(harness_.call_json(c.command, c.args), c.code, c.message));
    }
}

// The conversation used here is well formed but was not bound to a workspace, and still the answer
// is about the account, so that check comes before the binding matters.
TEST_F(SignedOut, EveryCommandNeedsTheAccountAfterAValidConversation) {
    for (const auto& name : kCommands) {
        SCOPED_TRACE(name);
        std::string payload = name == "data_download_plan"
                                  ? plan_args("conv-signed-out", "k", kRaster)
                                  : args("conv-signed-out", "t", R"(,"planHash":"h","confirmed":true,"action":"clean")");
        EXPECT_TRUE(Rejected(harness_.call_json(name, payload), "AUTH_REQUIRED", "请先登录 Tellan"));
    }
    // A malformed conversation id is reported even though nobody is signed in, which fixes the
    // order of the two checks.
    EXPECT_TRUE(Rejected(harness_.call_json("data_download_list", R"({"conversationId":"short"})"), "WORKSPACE_INVALID",
                         "对话标识无效"));
}

}  // namespace
}  // namespace tellan::data_jobs
