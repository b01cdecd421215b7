// Locating the runtime, the runtime files and fingerprint, thread lookup and fork copies,
// the launch's checks, the context limits and the finish of a run's stream.
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "codex_runtime/codex_locate.hpp"
#include "codex_runtime/runtime_files.hpp"
#include "codex_runtime/threads.hpp"
#include "codex_runtime/transcript.hpp"
#include "codex_runtime/turn.hpp"
#include "context_settings/context_settings.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/base/sqlite/database.hpp"
#include "planning_requirements/planning_requirements.hpp"
#include "turn_world.hpp"

namespace tellan::codex_runtime::testing {
namespace {

// Replaces what the file held. The stream is a temporary, so it is flushed and closed before the
// next statement reads the file.
void write(const stdfs::path& path, const std::string& text) {
    stdfs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

TEST(RuntimeLocation, TheInstallFolderGivesTheRequiredVersionElseTheHighestByNumber) {
    struct Case {
        std::vector<std::string> versions;  // folders holding codex
        std::string picked;
    };
    // 0.10.0 beats 0.9.0 because the parts compare as numbers, not as text. 0.159.2 wins over the
    // higher 0.160.0 because it is the required version. In the third case 1.10 beats 1.2 and
    // "beta" is not picked. With no version there is no pick.
    const Case cases[] = {
        {{"0.9.0", "0.10.0"}, "0.10.0"},
        {{"0.160.0", "0.159.2", "0.99.9"}, "0.159.2"},
        {{"1.2", "1.10", "beta"}, "1.10"},
        {{}, ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each case has its own folder, so versions from an earlier case cannot be picked.
        const auto dir = fresh_dir("install-" + std::to_string(++n));
        for (const auto& v : c.versions) write(dir / v / "codex", "x");
        // As the highest number it would win in the first, third and fourth cases if a folder
        // counted as a program.
        stdfs::create_directories(dir / "9.9.9" / "codex");  // a folder named codex is passed over
        auto picked = codex_install_pick(dir);
        if (c.picked.empty()) EXPECT_FALSE(picked);
        else EXPECT_EQ(picked, dir / c.picked / "codex");
    }
}

TEST(RuntimeLocation, TheResourceFolderCountsOnlyWhenCompleteAndItsPinnedManifestHolds) {
    const auto resources = fresh_dir("resources");
    const auto folder = resources / "codex-runtime";
    // Each program's text is known, so its digest can be worked out below without reading the
    // file.
    for (const char* name : {"codex", "codex-code-mode-host", "node"}) write(folder / name, std::string("program ") + name);
    stdfs::create_directories(folder / "codex-resources");
    stdfs::create_directories(folder / "codex-path");
    // The manifest's text, written into the folder; what a build would pin is its digest.
    auto manifest = [&](const std::string& codex_digest) {
        // The digest for codex is a parameter, so the manifest can be made to agree or disagree
        // with the program on disk. The other two digests always match.
        const std::string text = "{\"version\":\"0.159.2\",\"files\":{\"codex\":\"" + codex_digest +
                                 "\",\"codex-code-mode-host\":\"" + sha256_hex("program codex-code-mode-host") +
                                 "\",\"node\":\"" + sha256_hex("program node") + "\"}}";
        write(folder / "manifest.json", text);
        return sha256_hex(text);
    };
    ScopedEnv exe("TELLAN_CODEX_EXE", std::nullopt);
    ScopedEnv node("TELLAN_CODEX_NODE", "/opt/node");
    // Points the data folder at a path that does not exist, so an engine installed on the machine
    // cannot change the result.
    ScopedEnv data("XDG_DATA_HOME", (resources / "nowhere").string());

    const auto pinned = manifest(sha256_hex("program codex"));
    ASSERT_EQ(resource_codex_runtime_dir(resources, pinned), folder);
    // Another manifest, however consistent with the files, is not the pinned one.
    write(folder / "codex", "program codex, changed");
    // This manifest matches the changed program, so the folder holds under the new digest. Under
    // the old one it is refused, because the manifest's own text has changed.
    const auto rewritten = manifest(sha256_hex("program codex, changed"));
    EXPECT_EQ(resource_codex_runtime_dir(resources, rewritten), folder);
    EXPECT_FALSE(resource_codex_runtime_dir(resources, pinned));
    // A changed program no longer matches the pinned manifest's digest.
    EXPECT_FALSE(resource_codex_runtime_dir(resources, rewritten.substr(0, 63) + (rewritten.back() == '0' ? "1" : "0")));
    // Puts the first manifest back, so its digest is the pinned one again, while codex still has
    // the changed text. The refusal therefore comes from the program's digest and not from the
    // manifest's.
    manifest(sha256_hex("program codex"));
    EXPECT_FALSE(resource_codex_runtime_dir(resources, pinned));

    // The lookup itself takes the build's pinned digest, which no test folder matches.
    auto none = codex_node_locate(resources);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), CommandError("CODEX_UNAVAILABLE", "未找到配套 Codex 引擎"));

    // Without the manifest the variables decide, for tests and development.
    stdfs::remove(folder / "manifest.json");
    ScopedEnv configured("TELLAN_CODEX_EXE", (folder / "codex").string());
    auto paths = codex_node_locate(resources);
    ASSERT_TRUE(paths);
    EXPECT_EQ(paths->codex, folder / "codex");
    // The variable gives the node path even though the folder has a node file of its own.
    EXPECT_EQ(paths->node, "/opt/node");
}

TEST(RuntimeLocation, TheBuildsRuntimeFolderHoldsTheManifestItPins) {
    const auto resources = stdfs::path(TELLAN_TEST_RESOURCE_DIR);
    // A build without the engine has nothing to compare, so the test is skipped and does not fail.
    if (!stdfs::exists(resources / "codex-runtime" / "manifest.json")) GTEST_SKIP() << "this build has no Codex engine";
    // Called without a digest, the check uses the one pinned in the build, so the manifest and the
    // pin must be updated together.
    EXPECT_EQ(resource_codex_runtime_dir(resources), resources / "codex-runtime");
    auto paths = codex_node_locate(resources);
    ASSERT_TRUE(paths) << paths.error().message;
    EXPECT_EQ(paths->codex, resources / "codex-runtime" / "codex");
    EXPECT_EQ(paths->node, resources / "codex-runtime" / "node");
}

TEST(RuntimeFiles, AreWrittenWholeAndTheFingerprintFollowsCapabilitiesAndHooks) {
    const auto home = fresh_dir("files");
    const json::Value caps = json::object({{"model", "m1"}, {"contextWindow", 128000}});
    auto files = write_runtime_files(home, false, caps, nullptr);
    ASSERT_TRUE(files) << files.error();
    // The length of a SHA-256 digest in hex.
    EXPECT_EQ(files->fingerprint.size(), 64u);
    for (const auto& [name, text] : embedded_host_files())
        if (name.ends_with(".mjs")) {
            EXPECT_EQ(*tellan::fs::read_file(home / std::string(name)), text) << name;
        }
    EXPECT_EQ(*tellan::fs::read_file(files->tools_file), tool_catalogue());
    // The fingerprint can be worked out without writing files, and both ways must agree; otherwise
    // a comparison of the two would report a change where there is none.
    EXPECT_EQ(host_fingerprint(false, caps, nullptr), files->fingerprint);
    EXPECT_NE(host_fingerprint(false, json::object({{"model", "m2"}, {"contextWindow", 128000}}), nullptr),
              files->fingerprint);
    // An empty list of hooks is not the same as no hooks: null and [] give different fingerprints.
    EXPECT_NE(host_fingerprint(false, caps, json::array({})), files->fingerprint);
    // The first argument counts as well; it is also what selects the worker's tool list further
    // down.
    EXPECT_NE(host_fingerprint(true, caps, nullptr), files->fingerprint);

    // Written again, a file that still holds its text is left in place; one that was changed
    // gets its text back.
    const auto inode = [&](const char* name) {
        // A file replaced through a rename gets a new inode, so an unchanged number shows that the
        // file was not replaced. Comparing the text alone could not tell the two apart.
        struct stat info{};
        return ::stat((home / name).c_str(), &info) == 0 ? info.st_ino : 0;
    };
    const auto kept = inode("codex-host.mjs");
    write(home / "runtime-policy.mjs", "changed");
    ASSERT_TRUE(write_runtime_files(home, false, caps, nullptr));
    EXPECT_EQ(inode("codex-host.mjs"), kept);
    EXPECT_EQ(*tellan::fs::read_file(home / "runtime-policy.mjs"), embedded_host_file("runtime-policy.mjs"));

    // The same home is used again, so tools_file must now lead to the worker's shorter list and
    // not to the full catalogue written before.
    auto worker = write_runtime_files(home, true, caps, nullptr);
    ASSERT_TRUE(worker);
    EXPECT_EQ(*tellan::fs::read_file(worker->tools_file), worker_tool_catalogue());
    auto parsed = json::parse(worker_tool_catalogue());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->as_array().size(), 3u);

    // A home that cannot take files fails at the first one, with that file's message.
    write(home / "not-a-folder", "x");
    // The home is a plain file here, so nothing can be created below it.
    auto refused = write_runtime_files(home / "not-a-folder", false, caps, nullptr);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), CommandError("CODEX_STORAGE_ERROR", "无法准备执行策略运行环境"));
}

TEST(RuntimeFiles, TheProjectionBulkDataOutputAndLogModulesAreWrittenAndFingerprinted) {
    const json::Value caps = json::object({{"model", "m1"}});
    // Each module has its own message, so a failed write tells which part of the runtime could not
    // be prepared.
    const std::pair<const char*, const char*> modules[] = {
        {"rtk-output.mjs", "无法准备命令输出精简环境"},
        {"codex-bulk-data.mjs", "无法准备本机几何数据传递环境"},
        {"model-input-context.mjs", "无法准备按需模型上下文"},
        {"codex-log-memory.mjs", "无法准备 Codex 日志的内存存放"},
    };
    // The variant takes a function that looks up a file's text. With the embedded lookup it must
    // equal the plain fingerprint, or the comparisons below would prove nothing.
    const std::string base = host_fingerprint_over(embedded_host_file, false, caps, nullptr);
    EXPECT_EQ(base, host_fingerprint(false, caps, nullptr));
    for (const auto& [name, message] : modules) {
        // Guards the checks that follow: a misspelt name with an empty text could otherwise pass
        // for a module.
        ASSERT_FALSE(embedded_host_file(name).empty()) << name;
        const auto home = fresh_dir(std::string("module-") + name);
        ASSERT_TRUE(write_runtime_files(home, false, caps, nullptr));
        EXPECT_EQ(*tellan::fs::read_file(home / name), embedded_host_file(name)) << name;

        // A changed text of the module changes the fingerprint.
        const std::string changed = std::string(embedded_host_file(name)) + "\n// changed";
        // Swaps the text of one module and passes the others through. The returned view points
        // into "changed", which lives until the end of this round of the loop.
        auto edited = [&](std::string_view file) { return file == name ? std::string_view(changed) : embedded_host_file(file); };
        EXPECT_NE(host_fingerprint_over(edited, false, caps, nullptr), base) << name;

        // A home where the module cannot be written fails with that module's message.
        const auto blocked = fresh_dir(std::string("blocked-") + name);
        // A folder that is not empty stands under the module's name, so no file can be renamed
        // over it and a plain remove fails too.
        stdfs::create_directories(blocked / name / "occupied");
        auto refused = write_runtime_files(blocked, false, caps, nullptr);
        ASSERT_FALSE(refused) << name;
        // The files before this one are written normally, so the message must belong to the
        // blocked module and not to the first file.
        EXPECT_EQ(refused.error(), CommandError("CODEX_STORAGE_ERROR", message));
    }
}

// Used both as the id in the index files and as part of the rollout's file name, which is how the
// search links the two.
constexpr const char* kThread = "01a2887d-d7be-7e31-a2e5-f1e93aa0c513";

TEST(Threads, LookupPrefersTheConversationHomeAndTrustsOnlyPathsInsideTheAccountHome) {
    const auto account = fresh_dir("lookup");
    const auto conversation = conversation_home(account, "c1");
    // One folder below "sessions", so the search has to go down into subfolders.
    const auto rollout = conversation / "sessions" / "2026" / (std::string("rollout-") + kThread + ".jsonl");
    write(rollout, "{}\n");
    // This file exists and has the right name, so its place outside the account is the one thing
    // that speaks against it.
    const auto outside = fresh_dir("outside") / (std::string("rollout-") + kThread + ".jsonl");
    write(outside, "{}\n");

    struct Case {
        // An empty string in either index means that the file is not written at all.
        std::string conversation_index;
        std::string account_index;
        std::optional<std::string> id;
        bool found_path;
    };
    const std::string thread = kThread;
    // In the second case the outside path is dropped and the search finds the real rollout. In the
    // third a readable entry with a bad id ends the lookup, and the account's good entry is not
    // used. In the fourth the conversation's index cannot be parsed, so the account's entry
    // supplies the id but no path. In the last there is no index and no record.
    const Case cases[] = {
        {"{\"c1\":\"" + thread + "\"}", "", thread, true},  // a bare id finds its rollout by search
        {"{\"c1\":{\"id\":\"" + thread + "\",\"path\":\"" + outside.string() + "\"}}", "", thread, true},
        {"{\"c1\":{\"id\":\"not-a-uuid\"}}", "{\"c1\":\"" + thread + "\"}", std::nullopt, false},
        {"{broken", "{\"c1\":\"" + thread + "\"}", thread, false},
        {"", "", std::nullopt, false},
    };
    for (const auto& c : cases) {
        // Both index files go first, because a case with an empty string would otherwise read the
        // one left by the case before.
        stdfs::remove(conversation / "tellan-threads.json");
        stdfs::remove(account / "tellan-threads.json");
        if (!c.conversation_index.empty()) write(conversation / "tellan-threads.json", c.conversation_index);
        if (!c.account_index.empty()) write(account / "tellan-threads.json", c.account_index);
        auto record = thread_lookup(account, "c1");
        ASSERT_EQ(record.has_value(), c.id.has_value()) << c.conversation_index;
        if (!record) continue;
        EXPECT_EQ(record->id, *c.id);
        // The outside path is never taken; the search inside the conversation home is.
        if (c.found_path) EXPECT_EQ(record->path, stdfs::canonical(rollout)) << c.conversation_index;
        else EXPECT_FALSE(record->path) << c.conversation_index;
    }
    // A fixed prefix and 16 characters, so the folder name has the same length whatever the
    // conversation id is.
    EXPECT_EQ(conversation_home(account, "c1").filename().string().size(), std::string("conversation-").size() + 16);
    EXPECT_EQ(sqlite_home(account, "u:c").filename().string().size(), 32u);
    // Two users must not share a home, or one could reach the other's threads.
    EXPECT_NE(account_home(account, "u1"), account_home(account, "u2"));
}

TEST(Threads, AForkChecksTheSourceFirstAndLeavesNothingWhenItFails) {
    const auto root = fresh_dir("fork");
    const auto source_db = root / "db" / "source";
    // Not created here, so its existence after a call shows whether a copy was left behind.
    const auto target_db = root / "db" / "target";
    const auto target_home = root / "target-home";
    stdfs::create_directories(source_db);
    stdfs::create_directories(root / "memory");
    {
        // The inner block closes the databases before the fork reads their files. The row's '/old'
        // path is there to be replaced by the fork.
        auto db = sqlite::Database::open(source_db / "state.sqlite");
        ASSERT_TRUE(db->exec("CREATE TABLE threads (id TEXT, rollout_path TEXT); INSERT INTO threads VALUES ('" +
                             std::string(kThread) + "', '/old')"));
        // A log database that is a real file, so it must be left out because of its name and not
        // because it is a link.
        ASSERT_TRUE(sqlite::Database::open(source_db / "logs_1.sqlite"));
        // The log database is a link into memory; a link named as a state database leads out too.
        ASSERT_TRUE(sqlite::Database::open(root / "memory" / "logs_2.sqlite"));
        ASSERT_TRUE(sqlite::Database::open(root / "memory" / "elsewhere.sqlite"));
    }
    stdfs::create_symlink(root / "memory" / "logs_2.sqlite", source_db / "logs_2.sqlite");
    // The name is not that of a log, so here it is the link alone that must keep it from being
    // copied.
    stdfs::create_symlink(root / "memory" / "elsewhere.sqlite", source_db / "goals_1.sqlite");
    // No source thread: nothing is copied.
    auto missing = fork_thread_copy(std::nullopt, source_db, target_home, target_db);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), CommandError("CODEX_THREAD_NOT_FOUND", "原会话还没有可分支的引擎记录"));
    EXPECT_FALSE(stdfs::exists(target_db));

    // A source whose history file is gone fails before any copy as well.
    ThreadRecord source{kThread, root / "gone.jsonl"};
    // The record names a history file that was never written, so the id alone is not enough for a
    // fork.
    EXPECT_FALSE(fork_thread_copy(source, source_db, target_home, target_db));
    EXPECT_FALSE(stdfs::exists(target_db));

    // A rollout that is already in the target fails after the databases were copied: they go again.
    source.path = root / "src" / (std::string("rollout-") + kThread + ".jsonl");
    write(*source.path, "{}\n");
    // Has the name the fork would use but other contents, so that an overwrite would show.
    write(target_home / "sessions" / source.path->filename(), "theirs\n");
    auto conflict = fork_thread_copy(source, source_db, target_home, target_db);
    ASSERT_FALSE(conflict);
    EXPECT_EQ(conflict.error().code, "CODEX_FORK_CONFLICT");
    EXPECT_FALSE(stdfs::exists(target_db));
    // Undoing the fork must remove what it copied and leave the file that was there before.
    EXPECT_EQ(*tellan::fs::read_file(target_home / "sessions" / source.path->filename()), "theirs\n");

    // With the conflict gone the same target works, which also shows that the failed try left
    // nothing in the way.
    stdfs::remove(target_home / "sessions" / source.path->filename());
    auto forked = fork_thread_copy(source, source_db, target_home, target_db);
    ASSERT_TRUE(forked) << forked.error();
    // The rollout lands directly in the target's "sessions" folder, and the record carries its
    // resolved path.
    EXPECT_EQ(forked->path, stdfs::canonical(target_home / "sessions" / source.path->filename()));
    std::set<std::string> copied;
    for (const auto& entry : stdfs::directory_iterator(target_db)) copied.insert(entry.path().filename().string());
    // Four databases were in the source. logs_1, logs_2 and goals_1 stay behind, so one is copied.
    EXPECT_EQ(copied, std::set<std::string>{"state.sqlite"}) << "no log and nothing behind a link";
    auto db = sqlite::Database::open(target_db / "state.sqlite");
    auto row = db->prepare("SELECT rollout_path FROM threads");
    ASSERT_TRUE(*row->step());
    // The copied row must point to the new rollout. Were '/old' kept, the fork would still refer
    // to the source's history.
    EXPECT_EQ(row->column_text(0), forked->path->string());
}

TEST(TurnChecks, RunIdsInputsAndContextLimits) {
    // Four spellings pass: with hyphens, 32 plain digits in either case, braces around the
    // hyphenated form, and a lower-case "urn:uuid:" before it.
    for (const char* id : {"7f0e8a52-1c1d-4f7e-9a0b-3c2d1e0f9a11", "7F0E8A521C1D4F7E9A0B3C2D1E0F9A11",
                           "{7f0e8a52-1c1d-4f7e-9a0b-3c2d1e0f9a11}", "urn:uuid:7f0e8a52-1c1d-4f7e-9a0b-3c2d1e0f9a11"})
        EXPECT_TRUE(run_id_valid(id)) << id;
    // Braces and prefix need the hyphenated form and cannot be combined, and the prefix must be
    // lower case. The third id is one digit short.
    for (const char* id : {"", "run-1", "7f0e8a52-1c1d-4f7e-9a0b-3c2d1e0f9a1", "URN:uuid:7f0e8a52-1c1d-4f7e-9a0b-3c2d1e0f9a11",
                           "urn:uuid:7f0e8a521c1d4f7e9a0b3c2d1e0f9a11", "{7f0e8a521c1d4f7e9a0b3c2d1e0f9a11}",
                           "urn:uuid:{7f0e8a52-1c1d-4f7e-9a0b-3c2d1e0f9a11}"})
        EXPECT_FALSE(run_id_valid(id)) << id;
    // The limit is inclusive: 60,000 passes and 60,001 does not.
    EXPECT_TRUE(turn_input_valid(std::string(60'000, 'a')));
    EXPECT_FALSE(turn_input_valid(std::string(60'001, 'a')));
    // Text made up of white space counts as no input.
    EXPECT_FALSE(turn_input_valid(" \n\t "));

    using context_settings::context_window_resolve;
    using Preferences = context_settings::StoredPreferences;
    // The wish for 200,000 is cut to the model's 128,000, while the requested value is kept beside
    // it. The compaction limit follows the reduced window: 90% of 128,000 is 115,200, not 180,000.
    auto limited = context_window_resolve(json::object({{"contextWindow", 128000}}), Preferences{200000, 90});
    ASSERT_TRUE(limited);
    EXPECT_EQ((*limited)["contextWindow"].as_u64(), 128000u);
    EXPECT_EQ((*limited)["requestedContextWindow"].as_u64(), 200000u);
    EXPECT_EQ((*limited)["autoCompactTokenLimit"].as_u64(), 115200u);
    struct Refused {
        json::Value caps;
        std::optional<std::uint32_t> window;
        std::uint8_t percent;
        std::string message;
    };
    // 15,999 is one below the smallest budget and 96 one above the highest percentage. A window of
    // 12.5 is treated like a missing one. In the last case the output takes 14,976 of 16,000 and
    // leaves 1,024, which is too little.
    const Refused refused[] = {
        {json::object({{"contextWindow", 128000}}), 15999, 90, "上下文预算需为 16,000–4,000,000 Token，压缩阈值需为 50–95%。"},
        {json::object({{"contextWindow", 128000}}), std::nullopt, 96, "上下文预算需为 16,000–4,000,000 Token，压缩阈值需为 50–95%。"},
        {json::object({{"contextWindow", 12.5}}), std::nullopt, 90, "模型没有返回可用的上下文上限。"},
        {json::object({}), std::nullopt, 90, "模型没有返回可用的上下文上限。"},
        {json::object({{"contextWindow", 16000}, {"maxOutputTokens", 14976}}), std::nullopt, 90,
         "上下文预算过小，需为模型输出和请求结构留出空间。"},
    };
    for (const auto& r : refused) {
        auto out = context_window_resolve(r.caps, Preferences{r.window, r.percent});
        ASSERT_FALSE(out) << json::to_text(r.caps);
        EXPECT_EQ(out.error(), CommandError("CONTEXT_SETTINGS", r.message));
    }
}

TEST(RunStreamFinish, IsTriedAgainAndNeverLeavesTheRunLive) {
    const auto dir = fresh_dir("finish");
    codex_stream::RunStreamStore store(dir / "run-streams.sqlite");
    // The run must begin while the store still works, since the test is about a run that is
    // already live.
    ASSERT_TRUE(codex_stream::run_stream_begin(store, "u1", "r1", "c1", nullptr));
    ASSERT_TRUE(store.live("u1", "r1"));
    // The store's file turns into a folder: every finish fails, each retry after its wait.
    stdfs::remove_all(dir);
    stdfs::create_directories(dir / "run-streams.sqlite");
    std::vector<std::chrono::milliseconds> waits;
    // The wait is passed in as a function, so the test records the pauses and does not sleep
    // through them.
    auto finished = finish_run_stream(store, "u1", "r1", json::object({{"status", "completed"}}),
                                      [&](std::chrono::milliseconds wait) { waits.push_back(wait); });
    EXPECT_FALSE(finished);
    // Four pauses, each twice the one before, add up to 7.5 seconds before the finish gives up.
    EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(500), std::chrono::seconds(1),
                                                             std::chrono::seconds(2), std::chrono::seconds(4)}));
    // The run is taken off the live list even though its end could not be stored; otherwise it
    // would look as if it were still running.
    EXPECT_FALSE(store.live("u1", "r1"));
}

}  // namespace
}  // namespace tellan::codex_runtime::testing

namespace tellan::codex_runtime::testing {
namespace {

TEST(ToolCatalogue, HoldsTheSeventySixToolsInTheirFixedForm) {
    const std::string_view text = tool_catalogue();
    // The exact opening fixes the indent and the order of the keys, so a catalogue with the same
    // content in another layout fails.
    ASSERT_TRUE(text.starts_with("[\n  {\n    \"type\": \"function\",\n    \"function\": {\n      \"name\": "));
    ASSERT_TRUE(text.ends_with("\n]\n"));
    EXPECT_EQ(text.find('\r'), std::string_view::npos);
    auto parsed = json::parse(text);
    ASSERT_TRUE(parsed);
    const auto& tools = parsed->as_array();
    ASSERT_EQ(tools.size(), 76u);
    std::set<std::string> names;
    // A missing "required" and an empty one are counted apart, since both forms occur and each has
    // to stay as it is.
    int without_arguments = 0, with_required = 0, empty_required = 0;
    std::vector<std::string> typographic;
    for (const auto& tool : tools) {
        // Just "type" and "function"; a further key at this level stops the test.
        ASSERT_EQ(tool.as_object().size(), 2u);
        EXPECT_EQ(tool["type"].as_string(), "function");
        const auto& function = tool["function"];
        const std::string& name = function["name"].as_string();
        // The insert reports false for a name already in the set, which catches duplicates.
        EXPECT_TRUE(names.insert(name).second) << name;
        EXPECT_GE(name.size(), 8u) << name;
        EXPECT_LE(name.size(), 27u) << name;
        const std::string& description = function["description"].as_string();
        EXPECT_GE(description.size(), 44u) << name;
        // Collects the tools whose description has the curly apostrophe. A change to or from the
        // straight one alters the text, although it is hard to see when reading.
        if (description.find("\u2019") != std::string::npos) typographic.push_back(name);
        const auto& parameters = function["parameters"];
        EXPECT_EQ(parameters["type"].as_string(), "object") << name;
        EXPECT_EQ(parameters["additionalProperties"], json::Value(false)) << name;
        if (parameters["properties"].as_object().empty()) ++without_arguments;
        // 55 of the 76 tools have the key, so 21 lack it; five of the 55 hold an empty list, which
        // leaves 50 that name an argument.
        if (const json::Value* required = parameters.find("required")) {
            ++with_required;
            if (required->as_array().empty()) ++empty_required;
        }
    }
    EXPECT_EQ(without_arguments, 19);
    EXPECT_EQ(with_required, 55);
    EXPECT_EQ(empty_required, 5);
    // The names were collected in catalogue order, so they are sorted before the comparison.
    std::sort(typographic.begin(), typographic.end());
    EXPECT_EQ(typographic, (std::vector<std::string>{"data_download_list", "data_schedules_list", "imagery_tasks_list",
                                                     "schedules_list"}));
    // The first and last names pin the two ends of the list, because the order is part of the
    // fixed form.
    EXPECT_EQ(tools.front()["function"]["name"].as_string(), "attachment_list");
    EXPECT_EQ(tools.back()["function"]["name"].as_string(), "plan_imagery_batch");

    // The worker list: compact entries on their own lines, CRLF line ends.
    EXPECT_TRUE(worker_tool_catalogue().starts_with("[\r\n  {\"type\":\"function\""));
    EXPECT_TRUE(worker_tool_catalogue().ends_with("}\r\n]\r\n"));
}

}  // namespace
}  // namespace tellan::codex_runtime::testing

namespace tellan::codex_runtime {
namespace quit_hold_test {

TEST(QuitHold, RefusesDuringATurnAndKeepsTurnsOutUntilReleased) {
    // The path does not exist, since the test needs the busy state and no files.
    auto state = std::make_shared<CodexState>(std::filesystem::path("/nonexistent/codex-runtime"));
    CodexQuitHold hold(state);
    EXPECT_FALSE(agent_runtime_busy(*state));
    {
        // The admission lasts as long as this variable, so the end of the block ends the turn and
        // lets the hold be taken.
        auto turn = admit_conversation(state->busy, "u:c", true, "busy");
        ASSERT_TRUE(turn);
        EXPECT_TRUE(agent_runtime_busy(*state));
        EXPECT_EQ(hold.take().error().code, "CODEX_BUSY");
    }
    ASSERT_TRUE(hold.take());
    // The hold itself counts as busy, although no turn is running.
    EXPECT_TRUE(agent_runtime_busy(*state));
    auto refused = admit_conversation(state->busy, "u:c", true, "busy");
    ASSERT_FALSE(refused);
    // The message is the one about the update, not the "busy" passed in for a conversation that is
    // already occupied.
    EXPECT_EQ(refused.error(), CommandError("CODEX_BUSY", "应用正在准备更新，请稍后发送。"));
    // A backup or update asking meanwhile is refused too.
    EXPECT_FALSE(codex_state_quit_guard(*state));
    hold.release();
    EXPECT_FALSE(agent_runtime_busy(*state));
    // The same conversation that was refused under the hold gets in once it is released.
    EXPECT_TRUE(admit_conversation(state->busy, "u:c", true, "busy"));
}

}  // namespace quit_hold_test
}  // namespace tellan::codex_runtime

namespace tellan::codex_runtime::testing {
namespace transcript_test {

TEST(TranscriptReplace, ThePendingFileTakesTheTranscriptsPlaceOrNothingChanges) {
    const auto folder = fresh_dir("transcript");
    // Both file names are built from the id, which is why the function needs just the folder and
    // the id to find the destination.
    const std::string id = "6f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f";
    const auto pending = folder / (id + ".text.pending");
    const auto transcript = folder / (id + ".text");
    // The marker tells a missing file from an empty one.
    auto read = [](const std::filesystem::path& p) { return tellan::fs::read_file(p).value_or("<none>"); };

    // No transcript yet: the rename makes it.
    write(pending, "first");
    // A false result means success here: the function returns the error, if there was one.
    EXPECT_FALSE(audio_transcript_replace(pending, folder, id));
    EXPECT_EQ(read(transcript), "first");
    EXPECT_FALSE(std::filesystem::exists(pending));
    // An existing transcript is replaced whole.
    write(pending, "corrected");
    EXPECT_FALSE(audio_transcript_replace(pending, folder, id));
    EXPECT_EQ(read(transcript), "corrected");
    // The pending file is gone: the error, and the transcript keeps its text.
    EXPECT_TRUE(audio_transcript_replace(pending, folder, id));
    // A failed call must not remove the old transcript first, or both texts would be lost.
    EXPECT_EQ(read(transcript), "corrected");
    // The destination cannot be replaced (a folder in its place): the pending file stays.
    std::filesystem::remove(transcript);
    // The inner folder keeps the destination from being empty, and so from being replaced by a
    // rename.
    std::filesystem::create_directories(transcript / "held");
    write(pending, "again");
    EXPECT_TRUE(audio_transcript_replace(pending, folder, id));
    // The new text survives the failure, so the replacement can be tried again.
    EXPECT_EQ(read(pending), "again");
}

}  // namespace transcript_test

namespace policy_facts_test {

TEST(PolicyFacts, TheTurnsFactsComeFromTheirSources) {
    World world("facts");
    std::atomic<bool> stop{false};
    // Nothing installed: the runtime offline, no revision, readiness unavailable.
    json::Value bare = turn_policy_facts(world.state, "user-1", kConversation, false, stop);
    // The whole text is compared, so an added field or another order of the keys would fail too.
    EXPECT_EQ(json::to_text(bare["backgroundRuntime"]), R"({"error":"BACKGROUND_OFFLINE","running":false})");
    EXPECT_TRUE(bare["connectionsRevision"].is_null());
    EXPECT_EQ(json::to_text(bare["sourceReadiness"]), R"({"available":false,"plans":{},"sources":{}})");
    // Without a stored choice the permission is the one that asks each time.
    EXPECT_EQ(bare["permission"].as_string(), "confirmEach");
    const json::Value& capacity = bare["storageCapacity"];
    // The volume is identified by a digest of the workspace path, not by the path itself.
    EXPECT_EQ(capacity["identity"].as_string(), sha256_hex(world.workspace.string()));
    EXPECT_TRUE(capacity["availableBytes"].is_integer()) << "the free bytes of the workspace's volume";

    json::Value seen_task_state;
    PolicyFactSources sources;
    // Asked when the facts are read, answered when they are put together.
    int asked = 0, answered = 0;
    // The source works in two steps: the first call starts the question and returns a function,
    // and calling that function gives the answer. The two counters show that each step ran once.
    sources.background_runtime = [&] {
        ++asked;
        return [&] {
            ++answered;
            return json::object({{"running", true}, {"activeAiTurns", 0}});
        };
    };
    // The owner is part of the answer, so the check below shows that the turn's own user was
    // passed on.
    sources.connections_revision = [](const std::string& owner) -> std::optional<std::string> { return "rev-of-" + owner; };
    sources.source_readiness = [&](const json::Value& task_state) {
        seen_task_state = task_state;
        return json::object({{"available", true}, {"plans", json::Object{}}, {"sources", json::Object{}}});
    };
    world.state.emplace<PolicyFactSources>(std::move(sources));
    json::Value facts = turn_policy_facts(world.state, "user-1", kConversation, false, stop);
    EXPECT_TRUE(facts["backgroundRuntime"]["running"].as_bool());
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(answered, 1);
    EXPECT_EQ(facts["connectionsRevision"].as_string(), "rev-of-user-1");
    EXPECT_TRUE(facts["sourceReadiness"]["available"].as_bool());
    // Both must come from one reading of the task state; otherwise readiness could describe plans
    // that the turn's facts do not show.
    EXPECT_EQ(seen_task_state, facts["imagery"]) << "the readiness is derived from the turn's task state";
    // A background run is the runtime: it asks nobody.
    EXPECT_EQ(json::to_text(turn_policy_facts(world.state, "user-1", kConversation, true, stop)["backgroundRuntime"]),
              R"({"running":true})");
    EXPECT_EQ(asked, 1) << "a background run asks nobody";
    // Another account, or a stopped turn, gets no facts.
    EXPECT_EQ(turn_policy_facts(world.state, "user-2", kConversation, false, stop)["error"].as_string(), "ACCOUNT_CHANGED");
    // The account is the right one again in the next call, so the error can come only from the
    // flag.
    stop = true;
    EXPECT_EQ(turn_policy_facts(world.state, "user-1", kConversation, false, stop)["error"].as_string(), "EXECUTION_CANCELLED");
}

TEST(PolicyFacts, PlanningOutputIsTheConversationsConfirmedConditions) {
    World world("facts-planning");
    std::atomic<bool> stop{false};
    // Reads the facts anew at each call, so every check sees what the ledger holds at that moment.
    auto planning = [&] { return turn_policy_facts(world.state, "user-1", kConversation, false, stop)["planningOutput"]; };
    // No ledger to read: unreadable.
    EXPECT_EQ(json::to_text(planning()), R"({"available":false})");
    auto db = sqlite::Database::open(world.state.get<app::AppState>().ledger_path).value();
    // Same conversation id but another user, so a lookup by conversation alone would hand over the
    // wrong request.
    ASSERT_TRUE(planning_requirements::planning_requirements_save(db, "user-2", kConversation,
                                                                  records::Conditions{"another account's request"}));
    // The ledger can be read now but has nothing for this user: available is true and the
    // conditions are null, unlike the unreadable case above.
    EXPECT_EQ(json::to_text(planning()), R"({"available":true,"conditions":null,"revision":null})");
    auto saved = planning_requirements::planning_requirements_save(db, "user-1", kConversation,
                                                                   records::Conditions{"Outline my field", "EPSG:4326"});
    ASSERT_TRUE(saved) << saved.error();
    // The saved record and the fact must be equal as a whole, including the revision.
    EXPECT_EQ(planning(), *saved);
    EXPECT_EQ(planning()["conditions"]["taskOrigin"], json::Value("Outline my field"));
}

}  // namespace policy_facts_test
}  // namespace tellan::codex_runtime::testing
