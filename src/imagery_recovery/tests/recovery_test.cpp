// Recovery plans and claims through their commands, and the workspace rules of the owner
// binding they rely on.
#include <gtest/gtest.h>

#include <ctime>

#include <fmt/format.h>

#include "app/account.hpp"
#include "app/command_vocabulary.hpp"
#include "app/tests/app_fixture.hpp"
#include "app/tests/imagery_plan_fixture.hpp"
#include "app/tests/vocabulary_check.hpp"
#include "imagery_recovery/plan_workspace.hpp"
#include "imagery_recovery/recovery_commands.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/task_engine/plan_store.hpp"

namespace tellan::imagery_recovery {
namespace {

using app::testing::Rejected;
namespace engine = task_engine;
namespace fs = std::filesystem;

const std::string kNotOwned = "此任务未绑定到当前账号和会话，请先在原会话中恢复任务";
const std::string kJobRunning = "原任务仍在执行，请先暂停或取消后再生成恢复计划";

// Runs the recovery commands against the harness's ledger. The tests set the scene through
// `plans_` and `bind`, call the commands with JSON, then read the ledger back to see what was
// stored.
class Recovery : public ::testing::Test {
protected:
    Recovery() {
        add_imagery_recovery_commands(harness_.table());
        // The source reads `user_` at each call, so a test signs out by clearing the string.
        harness_.state().emplace<app::AccountSource>(app::AccountSource{[this]() -> Result<std::string> {
            if (user_.empty()) return fail("AUTH_REQUIRED", "请先登录 Tellan");
            return user_;
        }});
    }
    ~Recovery() override {
        auto& registry = *harness_.app().running_jobs;
        std::lock_guard lock(registry.mutex);
        registry.jobs.clear();
    }

    // Saves the conversation's workspace through the real command. The path goes into the JSON
    // unescaped, so it must hold no quote or backslash. ASSERT_TRUE leaves only this helper: after
    // a failed binding the test itself goes on.
    void bind(const fs::path& workspace, std::string_view permission = "confirmEach") {
        auto bound = harness_.call_json("workspace_set", fmt::format(R"({{"conversationId":"{}","directory":"{}","permission":"{}"}})",
                                                                     conv_, workspace.string(), permission));
        ASSERT_TRUE(bound.ok) << bound.json;
    }
    // A plan of the conversation with a job in `state`; the conversation works in its folder.
    std::pair<app::testing::ApprovedPlan, engine::Job> finished_job(engine::JobState state = engine::JobState::failed) {
        auto plan = plans_.approved("a", "alice", conv_, {116.3, 39.9, 116.4, 40.0}, {engine::OutputFormat::geotiff},
                                    engine::ExportOptions{.jpegQuality = 70});
        bind(plan.workspace);
        auto job = plans_.job(plan, "alice", conv_);
        // Changes the ledger only. The Job in the returned pair keeps the state it was created
        // with, so callers should use just its id.
        plans_.set_state(job.jobId, state);
        return {plan, job};
    }
    // Arguments are built as JSON values, not pasted into a text, so identifiers with tabs or
    // Chinese characters arrive intact. An empty `conversation` stands for the test's own.
    app::InvokeReply recover(const std::string& job_id, std::string_view mode, const std::string& execution_id,
                             const std::string& conversation = "") {
        json::Object args{{"conversationId", json::Value(conversation.empty() ? conv_ : conversation)},
                          {"jobId", json::Value(job_id)},
                          {"mode", json::Value(std::string(mode))},
                          {"executionId", json::Value(execution_id)}};
        return harness_.call("imagery_recovery_plan", json::Value(std::move(args)));
    }
    app::InvokeReply claim(const std::vector<std::string>& ids, const std::string& conversation = "") {
        return harness_.call_json("imagery_plans_claim",
                                  fmt::format(R"({{"conversationId":"{}","planIds":{}}})",
                                              conversation.empty() ? conv_ : conversation,
                                              json::to_text(json::to_value(ids))));
    }
    // Returns the first column of each row as text, so queries that need several columns join them
    // with ||.
    std::vector<std::string> column(const std::string& sql) {
        auto ledger = engine::ledger_open(harness_.app().ledger_path).value();
        auto statement = ledger.db.prepare(sql).value();
        std::vector<std::string> out;
        while (statement.step().value()) out.push_back(statement.column_text(0));
        return out;
    }
    // An unbound plan of the conversation's source, saved straight into the ledger.
    std::string loose_plan(const fs::path& output, const std::string& key) {
        auto ledger = engine::ledger_open(harness_.app().ledger_path).value();
        auto source = engine::ledger_source_get(ledger, plans_.source().id).value().value();
        engine::TaskSpec spec;
        spec.sourceId = plans_.source().id;
        spec.bounds = {117.3, 39.9, 117.4, 40.0};
        spec.zoomLevels = {10};
        spec.outputFormats = {engine::OutputFormat::geotiff};
        spec.outputDirectory = output.string();
        spec.limits = {1000, std::uint64_t{1} << 40};
        // Each call in a test passes its own `key`, which keeps the plans apart. No owner row is
        // written here, so the plan stays free to be claimed.
        return engine::ledger_save_tool_plan(ledger, "loose-plan-" + key + "-0000", spec, source, UtcTime::now())
            .value()
            .planId;
    }

    // Must stay ahead of `plans_`, whose initializer takes the ledger path from it: members are
    // built in the order of declaration.
    app::testing::AppHarness harness_;
    const std::string conv_ = std::string("conv-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::string user_ = "alice";
    app::testing::ImageryPlans plans_{harness_.app().ledger_path,
                                      ::testing::UnitTest::GetInstance()->current_test_info()->name()};
};

TEST_F(Recovery, CommandsFollowTheirRows) {
    for (std::string name : {"imagery_recovery_plan", "imagery_plans_claim"}) {
        const auto* row = app::vocabulary_entry(name);
        ASSERT_NE(row, nullptr);
        EXPECT_TRUE(app::testing::MatchesRow(harness_.table().find(name)->params, *app::vocabulary_params(*row))) << name;
    }
}

// Asks for both modes on one job with one execution id and follows each plan from the reply into
// the ledger. A repeated request must answer the first reply text for text, the time stamp in the
// folder name included.
TEST_F(Recovery, EachModeGetsItsOwnPlanOnceInANewFolder) {
    auto [plan, job] = finished_job();
    const std::time_t before = std::time(nullptr);
    auto repair = recover(job.jobId, "retryMissing", "请求 1");
    const std::time_t after = std::time(nullptr);
    ASSERT_TRUE(repair.ok) << repair.json;
    const auto answer = json::parse(repair.json).value();

    // The key hashes the five texts as a compact array, the non-ASCII text unescaped.
    const std::string key = "imagery-recovery:" + sha256_hex(fmt::format(R"(["alice","{}","{}","retryMissing","请求 1"])",
                                                                         conv_, job.jobId));
    const auto stored = json::from_value<engine::StoredPlan>(*answer.find("stored")).value();
    EXPECT_EQ(stored.planId, engine::tool_plan_id(key).value());
    const fs::path folder = stored.plan.spec.outputDirectory;
    EXPECT_EQ(folder.parent_path(), plan.workspace);
    const std::string name = folder.filename().string();
    // The sample name gives the length: 15 characters for "imagery-repair-", 16 for the stamp and
    // its dash, then 12 from the digest, 43 in all. The ASSERT guards the substr below.
    ASSERT_EQ(name.size(), std::string("imagery-repair-20250101-000000-").size() + 12) << name;
    EXPECT_TRUE(name.starts_with("imagery-repair-")) << name;
    // The last 12 hex digits of the key's digest tie the folder to the request, not just to the
    // second it was named in.
    EXPECT_TRUE(name.ends_with("-" + key.substr(key.size() - 12))) << name;
    std::tm stamp{};
    ASSERT_NE(::strptime(name.substr(15, 15).c_str(), "%Y%m%d-%H%M%S", &stamp), nullptr) << name;
    // The stamp is in UTC, hence timegm; mktime would shift it by the machine's time zone.
    const std::time_t stamped = ::timegm(&stamp);
    EXPECT_GE(stamped, before - 1);
    EXPECT_LE(stamped, after + 1);

    // Only the cache options and the folder differ from the job's request.
    engine::TaskSpec expected = plan.plan.plan.spec;
    // retryMissing turns on reuse of the verified cache. With this and the new folder written into
    // a copy of the original request, one comparison covers the remaining fields.
    expected.exportOptions->reuseVerifiedCache = true;
    expected.outputDirectory = stored.plan.spec.outputDirectory;
    EXPECT_EQ(stored.plan.spec, expected);
    EXPECT_EQ(answer.find("originalJobId")->as_string(), job.jobId);
    EXPECT_EQ(answer.find("mode")->as_string(), "retryMissing");
    EXPECT_EQ(answer.find("permission")->as_string(), "confirmEach");
    EXPECT_TRUE(answer.find("requiresPlanConfirmation")->as_bool());

    // The same five inputs answer the same plan, even once the user's workspace allows everything.
    EXPECT_EQ(recover(job.jobId, "retryMissing", "请求 1").json, repair.json);
    // Only the mode differs from the first request. It is one of the five hashed texts, so the key
    // changes and the plan id with it.
    auto cached = recover(job.jobId, "exportAvailable", "请求 1");
    ASSERT_TRUE(cached.ok) << cached.json;
    const auto cached_plan = json::from_value<engine::StoredPlan>(*json::parse(cached.json).value().find("stored")).value();
    EXPECT_NE(cached_plan.planId, stored.planId);
    EXPECT_TRUE(fs::path(cached_plan.plan.spec.outputDirectory).filename().string().starts_with("imagery-cached-"));
    EXPECT_TRUE(cached_plan.plan.spec.exportOptions->cacheOnly);
    EXPECT_FALSE(cached_plan.plan.spec.exportOptions->reuseVerifiedCache);

    // The mode is stored as JSON text, quotes included, hence the raw strings. Two rows for three
    // requests show that the repeat added none.
    EXPECT_EQ(column("SELECT mode FROM imagery_recoveries WHERE original_job_id='" + job.jobId + "' ORDER BY mode"),
              (std::vector<std::string>{R"("exportAvailable")", R"("retryMissing")"}));
    // The three columns are joined because `column` reads just the first. Two equal strings show
    // that both recovery plans were bound to the same account, conversation and workspace as the
    // job's plan.
    EXPECT_EQ(column(fmt::format("SELECT owner_id||' '||conversation_id||' '||workspace FROM imagery_plan_owners "
                                 "WHERE plan_id IN ('{}','{}')",
                                 stored.planId, cached_plan.planId)),
              std::vector<std::string>(2, "alice " + conv_ + " " + plan.workspace.string()));

    bind(plan.workspace, "fullAccess");
    auto open_access = json::parse(recover(job.jobId, "retryMissing", "请求 2").json).value();
    EXPECT_EQ(open_access.find("permission")->as_string(), "fullAccess");
    EXPECT_FALSE(open_access.find("requiresPlanConfirmation")->as_bool());
}

TEST_F(Recovery, RequestIdentifiersAreCheckedAndUsedAsGiven) {
    auto [plan, job] = finished_job();
    const std::string bad = "恢复请求标识需要 1–256 个字符";
    // A text of blanks alone counts as empty, while 256 characters pass and 257 don't. " a " and
    // "a" are both valid and come last, in this order, which the indexes below depend on.
    const std::pair<std::string, bool> cases[] = {
        {"", false}, {" \t ", false}, {std::string(256, 'a'), true}, {std::string(257, 'a'), false}, {" a ", true}, {"a", true}};
    std::vector<std::string> plan_ids;
    for (const auto& [id, accepted] : cases) {
        auto reply = recover(job.jobId, "retryMissing", id);
        if (!accepted) {
            EXPECT_TRUE(Rejected(reply, "INVALID_SPEC", bad)) << id.size();
            continue;
        }
        ASSERT_TRUE(reply.ok) << id.size() << " " << reply.json;
        plan_ids.push_back(json::parse(reply.json).value().find("stored")->find("planId")->as_string());
    }
    // The blanks around " a " are part of its key.
    ASSERT_EQ(plan_ids.size(), 3u);
    // Index 0 is the identifier of 256 characters, 1 is " a " and 2 is "a". Trimming before
    // hashing would give the last two one key and so one plan.
    EXPECT_NE(plan_ids[1], plan_ids[2]);
}

// Goes from an unknown job through a foreign conversation and a running job to a changed and a
// removed source. The job starts out paused, a state that allows recovery, so the first conflict
// can come only from the registry entry.
TEST_F(Recovery, RefusalsComeInTheirOrder) {
    auto [plan, job] = finished_job(engine::JobState::paused);
    EXPECT_TRUE(Rejected(recover("job-missing", "retryMissing", "r"), "JOB_NOT_FOUND", "原任务不存在"));
    auto elsewhere = plans_.approved("b", "alice", conv_ + "-other", {116.5, 39.9, 116.6, 40.0});
    auto elsewhere_job = plans_.job(elsewhere, "alice", conv_ + "-other");
    EXPECT_TRUE(Rejected(recover(elsewhere_job.jobId, "retryMissing", "r"), "PLAN_NOT_OWNED", kNotOwned));

    // Running here, or by its ledger state in another process.
    {
        // An entry under the job's id marks it as running in this process. The braces end the lock
        // before `recover` is called, since the command consults the same registry.
        auto& registry = *harness_.app().running_jobs;
        std::lock_guard lock(registry.mutex);
        registry.jobs.emplace(job.jobId, std::make_shared<app::JobControl>());
    }
    EXPECT_TRUE(Rejected(recover(job.jobId, "retryMissing", "r"), "JOB_STATE_CONFLICT", kJobRunning));
    {
        auto& registry = *harness_.app().running_jobs;
        std::lock_guard lock(registry.mutex);
        registry.jobs.clear();
    }
    using S = engine::JobState;
    const std::pair<S, bool> states[] = {{S::queued, false},   {S::downloading, false}, {S::processing, false},
                                         {S::verifying, false}, {S::paused, true},        {S::completed, true},
                                         {S::partial, true},    {S::failed, true},        {S::cancelled, true}};
    // The registry is empty again, so these conflicts come from the ledger state alone. The
    // request stays the same: paused creates the plan, and the later allowed states are answered
    // with it again.
    for (const auto& [state, allowed] : states) {
        plans_.set_state(job.jobId, state);
        auto reply = recover(job.jobId, "retryMissing", "r");
        if (allowed) {
            EXPECT_TRUE(reply.ok) << json::to_text(json::to_value(state)) << " " << reply.json;
        } else {
            EXPECT_TRUE(Rejected(reply, "JOB_STATE_CONFLICT", kJobRunning)) << json::to_text(json::to_value(state));
        }
    }

    // A changed source refuses even the recovery plan that exists already; a removed one is missing.
    auto changed = plans_.source();
    changed.name = "OSM v2";
    plans_.register_source(changed, true);
    EXPECT_TRUE(Rejected(recover(job.jobId, "retryMissing", "r"), "PLAN_STALE",
                         "原图源配置已变化，请重新规划，不能将不同版本瓦片混入恢复成果"));
    {
        // The row is removed directly in the ledger, and the connection closes with the block
        // before the command runs.
        auto ledger = engine::ledger_open(harness_.app().ledger_path).value();
        ASSERT_TRUE(ledger.db.exec("DELETE FROM sources WHERE source_id='" + changed.id + "'"));
    }
    EXPECT_TRUE(Rejected(recover(job.jobId, "retryMissing", "r"), "SOURCE_NOT_FOUND", "原图源已移除，请重新配置后规划"));
}

// One claim mixes the outcomes, and a refused id doesn't stop the others. The limits on the
// request as a whole follow, each with its own refusal.
TEST_F(Recovery, ClaimsBindUnboundPlansOneByOne) {
    auto mine = plans_.approved("a", "alice", conv_);
    bind(mine.workspace);
    // Another account's plan in the same folder.
    auto other = plans_.approved("b", "bob", conv_, {116.5, 39.9, 116.6, 40.0});
    // This output folder is a direct child of the workspace, so the plan can be bound; the next
    // one lies a level further down and is refused.
    const std::string loose = loose_plan(mine.workspace / "loose", "a");
    const std::string deep = loose_plan(mine.workspace / "nested" / "deep", "b");

    // `loose` is sent first and last but answered once. `mine` is bound to the caller already and
    // still counts as bound. Both answer lists keep the order of the request.
    auto reply = claim({loose, mine.plan.planId, other.plan.planId, "missing", deep, loose});
    EXPECT_TRUE(app::testing::Resolved(
        reply, fmt::format(R"({{"bound":["{}","{}"],"rejected":[)"
                           R"({{"planId":"{}","code":"PLAN_NOT_OWNED","message":"计划已属于其他账号或会话，无法重新绑定"}},)"
                           R"({{"planId":"missing","code":"PLAN_NOT_FOUND","message":"计划不存在"}},)"
                           R"({{"planId":"{}","code":"WORKSPACE_DENIED","message":"计划不属于当前会话保存的工作区"}}]}})",
                           loose, mine.plan.planId, other.plan.planId, deep)));
    EXPECT_EQ(column("SELECT owner_id||' '||conversation_id||' '||workspace FROM imagery_plan_owners WHERE plan_id='" +
                     loose + "'"),
              std::vector<std::string>{"alice " + conv_ + " " + mine.workspace.string()});
    EXPECT_EQ(column("SELECT owner_id FROM imagery_plan_owners WHERE plan_id='" + other.plan.planId + "'"),
              std::vector<std::string>{"bob"});

    // A thousand entries is the highest count allowed, and the repeats collapse into one answer.
    EXPECT_TRUE(app::testing::Resolved(claim(std::vector<std::string>(1000, mine.plan.planId)),
                                       R"({"bound":[")" + mine.plan.planId + R"("],"rejected":[]})"));
    const std::string late = loose_plan(mine.workspace / "late", "c");
    // The limit counts entries before repeats are dropped, so 1001 copies of one id are too many.
    // The query after it shows that nothing was bound.
    EXPECT_TRUE(Rejected(claim(std::vector<std::string>(1001, late)), "INVALID_SPEC", "每次最多迁移 1000 项计划"));
    EXPECT_TRUE(column("SELECT plan_id FROM imagery_plan_owners WHERE plan_id='" + late + "'").empty());
    EXPECT_TRUE(Rejected(claim({mine.plan.planId}, conv_ + "-unsaved"), "WORKSPACE_NOT_BOUND",
                         "请先恢复此历史会话保存的工作区，再迁移任务归属"));

    // An empty claim asks for nothing, not even a signed-in account.
    user_.clear();
    EXPECT_TRUE(app::testing::Resolved(claim({}, conv_ + "-unsaved"), R"({"bound":[],"rejected":[]})"));
    EXPECT_TRUE(Rejected(claim({mine.plan.planId}), "AUTH_REQUIRED", "请先登录 Tellan"));
}

TEST(PlanWorkspace, OutputsMustLieDirectlyInsideTheWorkspace) {
    const fs::path root = app::testing::test_root() / "plan-workspace";
    fs::create_directories(root / "ws" / "sub");
    fs::create_directory_symlink(root / "ws", root / "link");
    // Resolved here because the test root may itself lie behind a symbolic link, while the
    // function returns a resolved path.
    const fs::path ws = fs::canonical(root / "ws");
    struct Case {
        fs::path output;
        fs::path workspace;
        std::string code;  // empty: accepted
    };
    // The output itself may be missing, as `new` is, but its parent must be the workspace; a link
    // on either side or a trailing slash makes no difference. `ws/..` is refused though its
    // lexical parent is `ws`, because it names the folder above. Relative outputs are refused too,
    // and a missing workspace is a storage error instead of a denial.
    const Case cases[] = {
        {root / "ws" / "new", root / "ws", ""},
        {root / "ws" / "new/", root / "ws", ""},
        {root / "link" / "new", root / "ws", ""},
        {root / "ws" / "new", root / "link/", ""},
        {root / "ws" / "sub", root / "ws", ""},
        {root / "ws", root / "ws", "WORKSPACE_DENIED"},
        {root / "ws" / "..", root / "ws", "WORKSPACE_DENIED"},
        {root / "ws" / "sub" / "new", root / "ws", "WORKSPACE_DENIED"},
        {root / "ws" / "missing" / "new", root / "ws", "WORKSPACE_DENIED"},
        {"new", root / "ws", "WORKSPACE_DENIED"},
        {root / "gone" / "new", root / "gone", "STORAGE_ERROR"},
    };
    for (const auto& c : cases) {
        auto checked = ensure_plan_in_workspace(c.output, c.workspace);
        if (c.code.empty()) {
            ASSERT_TRUE(checked) << c.output << ": " << checked.error().message;
            EXPECT_EQ(*checked, ws);
        } else {
            ASSERT_FALSE(checked) << c.output;
            EXPECT_EQ(checked.error().code, c.code) << c.output;
        }
    }
    EXPECT_EQ(ensure_plan_in_workspace(root / "ws", root / "ws").error().message, "计划不属于当前会话保存的工作区");
}

// Calls the ledger functions directly with the workspace passed in, so no saved settings are
// needed. A link to the folder counts as the folder itself, both when checking and when binding.
TEST_F(Recovery, TheOwnerCheckNamesTheFolderNotItsSpelling) {
    auto plan = plans_.approved("a", "alice", conv_);
    const fs::path link = app::testing::test_root() / ("link-" + conv_);
    fs::create_directory_symlink(plan.workspace, link);
    auto ledger = engine::ledger_open(harness_.app().ledger_path).value();
    EXPECT_TRUE(imagery_plan_owner_get(ledger, "alice", conv_, link.string() + "/", plan.plan.planId));
    EXPECT_EQ(imagery_plan_owner_get(ledger, "bob", conv_, link, plan.plan.planId).error().code, "PLAN_NOT_OWNED");
    // A workspace that is gone cannot be compared at all.
    EXPECT_EQ(imagery_plan_owner_get(ledger, "alice", conv_, link / "gone", plan.plan.planId).error().code,
              "STORAGE_ERROR");
    // Binding again for the same account and conversation succeeds; the next call shows that
    // another conversation of that account can't take the plan over.
    EXPECT_TRUE(imagery_plan_owner_bind(ledger, "alice", conv_, link, plan.plan.planId));
    EXPECT_EQ(imagery_plan_owner_bind(ledger, "alice", conv_ + "-other", link, plan.plan.planId).error(),
              CommandError("PLAN_NOT_OWNED", "计划已属于其他账号或会话，无法重新绑定"));
}

}  // namespace
}  // namespace tellan::imagery_recovery
