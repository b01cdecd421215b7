// Online output verification on real output folders: the feature files and the preview are
// written by ogr2ogr, counted with ogrinfo and hashed with sha256sum, then the manifest, the
// plan and the files are spoiled one way at a time. Also the output check by request kind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "data_jobs/data_kinds.hpp"
#include "data_jobs/online_output_verify.hpp"
#include "online_output_fixture.hpp"
#include "tellan/base/fs/regular_file.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/record.hpp"

namespace tellan::data_jobs {
namespace {

namespace fs = std::filesystem;
using records::OnlineSpec;
using testing::write_text;

// Checks the online output verification, and the inspection that picks a check by request kind, on
// real folders. The suite makes one good folder; each case copies it into a Scene, changes one
// thing in the manifest, spec, plan hash or files, and has verify write the manifest last and run
// the check. Since a scene starts out valid, the message that comes back belongs to the change
// made. Cases that alter the spec also renew the fingerprint, unless the mismatch is what they
// test.
constexpr int kFeatures = 4000;  // features.geojson spans several read pieces
// Fewer than kFeatures, so the preview made for the suite is a truncated one.
constexpr int kPreviewFeatures = 500;

// One output folder and the manifest, spec and plan hash that describe it.
struct Scene {
    fs::path dir;
    json::Value manifest;
    OnlineSpec spec;
    // Must equal the hash given to make_online_output; a case changes it to stand for another
    // plan.
    std::string plan_hash = "plan-1";
    // Written in place of `manifest` when set; nothing is written when `write_manifest` is false.
    std::optional<std::string> manifest_text;
    bool write_manifest = true;

    // Indexes follow the order of make_online_output: 0 geojson, 1 gpkg, 2 preview. An index out
    // of range throws.
    json::Value& asset(std::size_t i) { return manifest["assets"].as_array().at(i); }
    // Call after changing spec. Without it the manifest still carries the old spec's fingerprint,
    // and the case would fail as another source before reaching the check it is about.
    void refingerprint() { manifest["sourceFingerprint"] = records::online_spec_fingerprint(spec); }
    void write() {
        // Written after the case's change, so edits of manifest, manifest_text and write_manifest
        // all take effect here.
        if (write_manifest) write_text(dir / "manifest.json", manifest_text.value_or(json::to_text(manifest)));
    }
};

class OnlineOutputVerify : public ::testing::Test {
protected:
    // The folder is made once with ogr2ogr; each scene works on a copy of it.
    static void SetUpTestSuite() {
        // The process id keeps runs at the same time apart; a folder left by an earlier process
        // with the same id is cleared first.
        root_ = fs::temp_directory_path() / ("tellan-online-verify-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        spec_.sourceUrl = "https://example.test/wfs";
        spec_.layer = "roads";
        spec_.bounds = std::array<double, 4>{116, 39, 117, 40};
        // Exactly the number of features made, so lowering it by one is enough to put the output
        // over its limit.
        spec_.maxFeatures = kFeatures;
        manifest_ = testing::make_online_output(root_ / "made", spec_, "plan-1", kFeatures, kPreviewFeatures);
        // The changed-byte case writes at one and a half pieces, which must fall past the first
        // piece and well inside the file.
        ASSERT_GT(fs::file_size(root_ / "made" / "features.geojson"), 2 * tellan::fs::RegularFile::kPiece);
    }
    static void TearDownTestSuite() { fs::remove_all(root_); }

    Scene scene(const std::string& name) {
        // Copies of the manifest and spec, so a case cannot spoil them for the next. The remaining
        // members keep their defaults.
        Scene s{root_ / "scenes" / name, manifest_, spec_};
        // A case name may hold a slash: "path sub/features.geojson" makes a scene folder named
        // features.geojson under "path sub", whose parent must exist first.
        fs::create_directories(s.dir.parent_path());
        // Names must differ between scenes, since a copy onto files already there is an error.
        fs::copy(root_ / "made", s.dir, fs::copy_options::recursive);
        return s;
    }
    static std::expected<json::Value, std::string> verify(Scene& s) {
        s.write();
        return online_output_verify(s.dir, s.spec, s.plan_hash);
    }

    // Filled once by SetUpTestSuite and shared by the tests, which work on copies.
    static inline fs::path root_;
    static inline json::Value manifest_;
    static inline OnlineSpec spec_;
};

TEST_F(OnlineOutputVerify, EveryFaultHasItsMessage) {
    using Change = std::function<void(Scene&)>;
    auto file = [](Scene& s, const char* name) { return s.dir / name; };
    auto pad_manifest = [](Scene& s, std::size_t total) {
        // Trailing spaces leave the JSON valid, so size is the one thing wrong. The total must not
        // be below the text's own length, as the unsigned subtraction would wrap.
        std::string text = json::to_text(s.manifest);
        s.manifest_text = text + std::string(total - text.size(), ' ');
    };
    struct Case {
        std::string name;
        Change change;
        std::string message;
    };
    const Case cases[] = {
        {"manifest absent", [](Scene& s) { s.write_manifest = false; }, "成果清单不存在"},
        {"manifest one byte over 1 MiB", [&](Scene& s) { pad_manifest(s, kMaxOnlineManifestBytes + 1); }, "成果清单过大"},
        // A FIFO is not waited on: it is refused at once.
        {"manifest is a FIFO",
         [](Scene& s) {
             // Writing the manifest as usual would open the FIFO for writing and block, as nothing
             // reads from it.
             s.write_manifest = false;
             ASSERT_EQ(::mkfifo((s.dir / "manifest.json").c_str(), 0600), 0);
         },
         "成果清单不可读"},
        {"manifest is a folder",
         [](Scene& s) {
             // The name is taken by a folder here, so no manifest text may be written over it.
             s.write_manifest = false;
             fs::create_directory(s.dir / "manifest.json");
         },
         "成果清单不可读"},
        {"manifest not JSON", [](Scene& s) { s.manifest_text = R"({"schemaVersion":1,)"; }, "成果清单无效"},
        {"manifest an array", [](Scene& s) { s.manifest_text = "[1]"; }, "在线成果与当前计划不匹配"},
        {"schemaVersion 1.0", [](Scene& s) { s.manifest["schemaVersion"] = 1.0; }, "在线成果与当前计划不匹配"},
        {"schemaVersion \"1\"", [](Scene& s) { s.manifest["schemaVersion"] = "1"; }, "在线成果与当前计划不匹配"},
        {"schemaVersion 2", [](Scene& s) { s.manifest["schemaVersion"] = 2; }, "在线成果与当前计划不匹配"},
        {"kind raster", [](Scene& s) { s.manifest["kind"] = "raster"; }, "在线成果与当前计划不匹配"},
        {"planHash absent", [](Scene& s) { s.manifest.as_object().erase("planHash"); }, "在线成果与当前计划不匹配"},
        {"another plan", [](Scene& s) { s.plan_hash = "plan-2"; }, "在线成果与当前计划不匹配"},
        {"another source", [](Scene& s) { s.spec.layer = "rivers"; }, "在线成果与当前计划不匹配"},
        {"more features than allowed",
         [](Scene& s) {
             // The limit becomes 3999 against 4000 features. The renewed fingerprint leaves the
             // count as the only mismatch.
             s.spec.maxFeatures -= 1;
             s.refingerprint();
         },
         "在线成果与当前计划不匹配"},
        {"negative featureCount", [](Scene& s) { s.manifest["featureCount"] = -1; }, "在线成果与当前计划不匹配"},
        {"fractional featureCount", [](Scene& s) { s.manifest["featureCount"] = 2.5; }, "在线成果与当前计划不匹配"},
        {"outputCrs other than the default", [](Scene& s) { s.manifest["outputCrs"] = "EPSG:3857"; }, "成果坐标系与计划不一致"},
        {"planned in EPSG:3857, written in EPSG:4326",
         [](Scene& s) {
             // The fingerprint fits the new plan, while outputCrs in the manifest still says
             // EPSG:4326.
             s.spec.targetCrs = "EPSG:3857";
             s.refingerprint();
         },
         "成果坐标系与计划不一致"},
        {"assets an object", [](Scene& s) { s.manifest["assets"] = json::object({}); }, "成果文件记录无效"},
        {"one output planned, three assets",
         [](Scene& s) {
             // One planned format and the preview make two assets, so the three listed are one too
             // many.
             s.spec.outputs = {"geojson"};
             s.refingerprint();
         },
         "成果文件数量与计划不一致"},
        {"path a number", [](Scene& s) { s.asset(1)["path"] = 7; }, "成果文件名无效"},
        {"kind absent", [](Scene& s) { s.asset(0).as_object().erase("kind"); }, "成果格式无效"},
        {"kind csv", [](Scene& s) { s.asset(0)["kind"] = "csv"; }, "成果格式无效"},
        {"path ./features.geojson", [](Scene& s) { s.asset(0)["path"] = "./features.geojson"; }, "成果文件路径无效"},
        {"path sub/features.geojson", [](Scene& s) { s.asset(0)["path"] = "sub/features.geojson"; }, "成果文件路径无效"},
        {"path with a backslash", [](Scene& s) { s.asset(0)["path"] = "sub\\features.geojson"; }, "成果文件路径无效"},
        {"path C:features.gpkg", [](Scene& s) { s.asset(1)["path"] = "C:features.gpkg"; }, "成果文件路径无效"},
        {"path ..", [](Scene& s) { s.asset(1)["path"] = ".."; }, "成果文件路径无效"},
        {"path in upper case", [](Scene& s) { s.asset(0)["path"] = "FEATURES.GEOJSON"; }, "成果文件路径无效"},
        {"geojson kind under the preview's name", [](Scene& s) { s.asset(0)["path"] = "preview.geojson"; }, "成果文件路径无效"},
        // The repeated kind is found before the missing format.
        {"geojson listed twice", [](Scene& s) { s.asset(1) = s.asset(0); }, "成果文件路径无效"},
        {"file absent", [&](Scene& s) { fs::remove(file(s, "features.gpkg")); }, "成果文件不存在"},
        {"broken link",
         [&](Scene& s) {
             // The link stays in the folder under the listed name, but its target does not exist;
             // the answer is the same as for an absent file.
             fs::remove(file(s, "features.gpkg"));
             fs::create_symlink("gone.gpkg", file(s, "features.gpkg"));
         },
         "成果文件不存在"},
        {"link to a file outside the folder",
         [&](Scene& s) {
             // The file is moved next to the scene folder and reached through the link. Its size
             // and digest still fit the manifest, so only its place can be the reason for the
             // refusal.
             const fs::path outside = s.dir.parent_path() / (s.dir.filename().string() + "-outside.gpkg");
             fs::rename(file(s, "features.gpkg"), outside);
             fs::create_symlink(outside, file(s, "features.gpkg"));
         },
         "成果文件已移出目录"},
        {"asset is a FIFO",
         [&](Scene& s) {
             // The listed name now leads to something that is not a regular file, which must be
             // told apart from an absent one.
             fs::remove(file(s, "features.geojson"));
             ASSERT_EQ(::mkfifo(file(s, "features.geojson").c_str(), 0600), 0);
         },
         "成果文件不可读"},
        {"asset is a folder",
         [&](Scene& s) {
             fs::remove(file(s, "preview.geojson"));
             fs::create_directory(file(s, "preview.geojson"));
         },
         "成果文件不可读"},
        {"file grew", [&](Scene& s) { std::ofstream(file(s, "features.gpkg"), std::ios::app) << 'x'; }, "成果文件大小变化"},
        {"size recorded one too large",
         [](Scene& s) { s.asset(2)["size"] = s.asset(2)["size"].as_u64() + 1; },
         "成果文件大小变化"},
        {"size as text", [](Scene& s) { s.asset(2)["size"] = std::to_string(s.asset(2)["size"].as_u64()); }, "成果文件大小变化"},
        // Refused from its length alone: the sparse file is never read.
        {"file over 256 MiB",
         [&](Scene& s) {
             // Growing the file this way stores no data. The recorded size is set to the same
             // number, so the two agree and the limit alone refuses it.
             fs::resize_file(file(s, "preview.geojson"), kMaxOnlineAssetBytes + 1);
             s.asset(2)["size"] = kMaxOnlineAssetBytes + 1;
         },
         "成果文件大小变化"},
        {"byte changed, length kept",
         [&](Scene& s) {
             // Opened for reading and writing both, because output mode alone would empty the
             // file.
             std::fstream f(file(s, "features.geojson"), std::ios::in | std::ios::out | std::ios::binary);
             // One and a half pieces in, so the change lies in the second piece and is found only
             // if hashing goes on past the first.
             f.seekp(static_cast<std::streamoff>(3 * tellan::fs::RegularFile::kPiece / 2));
             f.put('#');
         },
         "成果文件校验失败"},
        {"digest in upper case",
         [](Scene& s) {
             std::string sha = s.asset(0)["sha256"].as_string();
             // The cast to unsigned char is needed because toupper is undefined for negative
             // values. The digest still names the same bytes, so the refusal shows that its case
             // matters.
             for (char& c : sha) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             s.asset(0)["sha256"] = sha;
         },
         "成果文件校验失败"},
        {"digest absent", [](Scene& s) { s.asset(0).as_object().erase("sha256"); }, "成果文件校验失败"},
        {"gpkg planned, geojson delivered",
         [](Scene& s) {
             // Taking out the gpkg asset leaves geojson and preview: two assets, as one planned
             // format requires. The count passes and the missing format is what is found.
             s.spec.outputs = {"gpkg"};
             s.refingerprint();
             s.manifest["assets"].as_array().erase(s.manifest["assets"].as_array().begin() + 1);
         },
         "计划要求的成果文件缺失"},
        {"no preview",
         [](Scene& s) {
             // The preview is dropped and both formats stay, which is again two assets, so the
             // count cannot be what refuses it.
             s.spec.outputs = {"geojson"};
             s.refingerprint();
             s.manifest["assets"].as_array().pop_back();
         },
         "计划要求的成果文件缺失"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scene s = scene(c.name);
        c.change(s);
        auto verified = verify(s);
        // The streamed text is built only when the assertion fails, that is when verified does
        // hold a value to print.
        ASSERT_FALSE(verified) << json::to_text(*verified);
        EXPECT_EQ(verified.error(), c.message);
    }
}

TEST_F(OnlineOutputVerify, APassingFolderGivesTheManifestAsWritten) {
    struct Case {
        std::string name;
        std::function<void(Scene&)> change;
    };
    const Case cases[] = {
        {"as made", [](Scene&) {}},
        {"manifest of exactly 1 MiB",
         [](Scene& s) {
             // Padded to exactly the limit, which still passes; the fault case with one byte more
             // does not. Newlines after the value are valid JSON.
             std::string text = json::to_text(s.manifest);
             s.manifest_text = text + std::string(kMaxOnlineManifestBytes - text.size(), '\n');
         }},
        {"files the manifest does not list", [](Scene& s) { write_text(s.dir / "notes.txt", "kept aside"); }},
        {"a link to a file in the same folder",
         [](Scene& s) {
             // The link's target is relative and stays within the folder, unlike the fault case
             // whose target lies outside.
             fs::rename(s.dir / "features.gpkg", s.dir / "stored.gpkg");
             fs::create_symlink("stored.gpkg", s.dir / "features.gpkg");
         }},
        {"one format planned",
         [](Scene& s) {
             // The plan and the list shrink together: one format and the preview remain, which is
             // the number the plan calls for.
             s.spec.outputs = {"geojson"};
             s.refingerprint();
             s.manifest["assets"].as_array().erase(s.manifest["assets"].as_array().begin() + 1);
         }},
        {"fewer features than allowed",
         [](Scene& s) {
             // The limit is 4001 for 4000 features; together with the scene as made, this shows
             // the limit is an upper bound that may be reached.
             s.spec.maxFeatures += 1;
             s.refingerprint();
         }},
        {"planned in EPSG:3857",
         [](Scene& s) {
             // Plan, fingerprint and manifest all name the same system. The files are those of the
             // other scenes, so the pass rests on these fields.
             s.spec.targetCrs = "EPSG:3857";
             s.refingerprint();
             s.manifest["outputCrs"] = "EPSG:3857";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The prefix keeps these folders apart from those of the fault cases, which lie under the
        // same root.
        Scene s = scene("pass " + c.name);
        c.change(s);
        auto verified = verify(s);
        ASSERT_TRUE(verified) << verified.error();
        // Compared with the text that was written, parsed again, so that a field lost or changed
        // on the way would show.
        EXPECT_EQ(*verified, json::parse(s.manifest_text.value_or(json::to_text(s.manifest))).value());
        EXPECT_EQ(verified->find("previewFeatureCount")->as_u64(), kPreviewFeatures);
        EXPECT_EQ(verified->find("assets")->as_array().front().find("mediaType")->as_string(), "application/octet-stream");
    }
}

// Inspection by kind: the online and raster checks need no engine; vector and 3D Tiles wait
// for their owners' checks; a check registered with a kind's engine is used first.
TEST_F(OnlineOutputVerify, InspectionByKind) {
    Scene online = scene("inspect online");
    // The inspection reads the folder directly and does not go through verify, so the manifest has
    // to be written here.
    online.write();
    auto task_of = [](std::string_view request, const fs::path& dir, std::string plan_hash) {
        records::DataDownloadTask task;
        task.request = records::read_data_request(json::parse(request).value()).value();
        // The kind is derived from the parsed request, so the two cannot disagree.
        task.kind = std::string(records::data_request_kind(task.request));
        task.outputDir = dir.string();
        task.planHash = std::move(plan_hash);
        return task;
    };
    records::DataDownloadTask online_task =
        task_of(R"({"kind":"online","spec":)" + json::to_text(online.spec) + "}", online.dir, "plan-1");
    const std::string unavailable(kKindUnavailable);
    struct Case {
        std::string name;
        records::DataDownloadTask task;
        std::string code;  // empty: passes
        std::string message;
    };
    // The same folder and request under another plan hash: the inspection must hold the manifest
    // against the task's own hash.
    records::DataDownloadTask replanned = online_task;
    replanned.planHash = "plan-2";
    // An existing folder without a manifest, shared by the cases that are expected to fail.
    const fs::path empty = root_ / "scenes" / "inspect empty";
    fs::create_directories(empty);
    const Case cases[] = {
        {"online output that passes", online_task, "", ""},
        {"online output of another plan", replanned, "DATA_INSPECTION_FAILED", "在线成果与当前计划不匹配"},
        {"raster folder without manifest",
         task_of(R"({"kind":"raster","spec":{"sourceUrl":"https://example.test/ImageServer","bounds":[1,2,3,4],)"
                 R"("targetCrs":"EPSG:3857","rasterFunction":"Elevation"}})",
                 empty, "plan-1"),
         "DATA_INSPECTION_FAILED", "原始栅格成果清单不存在"},
        {"vector", task_of(R"({"kind":"vector","spec":{"source":{"type":"osm","id":"o","name":"O"},"bounds":[0,0,1,1],)"
                           R"("outputs":["geojson"],"targetCrs":"EPSG:4326"}})",
                           empty, "plan-1"),
         "VECTOR_DATA_ERROR", (empty / "manifest.json").string() + ": cannot be opened"},
        {"tiles3d", task_of(R"({"kind":"tiles3d","spec":{"tilesetUrl":"https://example.test/tileset.json"}})", empty, "plan-1"),
         "DATA_KIND_UNAVAILABLE", unavailable},
    };
    // The same cases run against different registries and must give the same results; registered
    // only labels the trace.
    auto check_all = [&](const DataKinds& kinds, std::string_view registered) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name + " " + std::string(registered));
            auto inspected = inspect_task_output(kinds, c.task);
            // An empty code marks a case that passes. The feature count shows that the manifest
            // itself came back.
            if (c.code.empty()) {
                ASSERT_TRUE(inspected) << inspected.error().code << " " << inspected.error().message;
                EXPECT_EQ(inspected->find("featureCount")->as_u64(), kFeatures);
                continue;
            }
            ASSERT_FALSE(inspected);
            EXPECT_EQ(inspected.error().code, c.code);
            EXPECT_EQ(inspected.error().message, c.message);
        }
    };
    check_all(DataKinds{}, "without engines");
    // An online engine that runs downloads but brings no check of its own.
    DataKinds kinds;
    // Its inspect member is left unset, so the online cases must come out as they did with no
    // engine at all.
    DataKindEngine runs_only;
    runs_only.validate = [](const records::DataRequest& r) -> Result<ValidatedDataRequest> { return ValidatedDataRequest{r, 1}; };
    runs_only.run = [](const DataRun&) -> std::expected<json::Value, std::string> { return json::Value(nullptr); };
    kinds.add("online", runs_only);
    check_all(kinds, "with an online engine");

    // The owner's check answers for its kind.
    DataKindEngine vector_check;
    // Answers with a value the built-in check would not give, so its use can be recognized.
    vector_check.inspect = [](const records::DataDownloadTask& task) -> Result<json::Value> {
        return json::object({{"checked", task.outputDir}});
    };
    kinds.add("vector", vector_check);
    // Index 3 is the vector case, so the order of the table matters. The task that was refused
    // above now gets the registered check's answer.
    auto inspected = inspect_task_output(kinds, cases[3].task);
    ASSERT_TRUE(inspected);
    EXPECT_EQ(inspected->find("checked")->as_string(), empty.string());
}

}  // namespace
}  // namespace tellan::data_jobs
