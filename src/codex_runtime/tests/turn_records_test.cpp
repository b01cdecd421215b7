// Real turns and what they read and write beside the run: the account's memories and context
// preferences, the execution receipts, the conversation's spending and its review, and a
// background wait on a job the model started.
#include <fstream>
#include <future>
#include <thread>

#include "agent_memory/memory_commands.hpp"
#include "ai_channels/routes.hpp"
#include "codex_runtime/channel_routes.hpp"
#include "codex_runtime/control.hpp"
#include "codex_runtime/plugin_hook_calls.hpp"
#include "codex_runtime/turn.hpp"
#include "codex_runtime/turn_extensions.hpp"
#include "context_settings/context_settings.hpp"
#include "execution_safety/spending.hpp"
#include "imagery_plan_fixture.hpp"
#include "services/hosted_generation.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/base/sqlite/database.hpp"
#include "turn_world.hpp"

namespace tellan::codex_runtime::testing {
namespace turn_records_test {

// To be used in the test body itself, since the skip works by returning from the enclosing
// function.
#define SKIP_WHERE_THE_SANDBOX_HIDES_THE_BUILD_TREE()                                                       \
    if (sandbox_hides_build_tree())                                                                         \
    GTEST_SKIP() << "Codex's sandbox mounts an empty temporary folder, and this build tree lies inside it"

// The object check comes before the lookup, so events of another shape count as no match.
bool of_type(const json::Value& event, std::string_view type) {
    const json::Value* t = event.is_object() ? event.find("type") : nullptr;
    return t && t->is_string() && t->as_string() == type;
}

// Read in binary so the bytes arrive unchanged; a file that can't be opened gives an empty string.
std::string read_file(const stdfs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Every config.toml the turns wrote under the agent runtime folder.
std::vector<std::string> configs(World& world) {
    // The order of a directory walk isn't fixed, so a caller should check the number of files
    // before relying on a position.
    std::vector<std::string> out;
    for (const auto& entry : stdfs::recursive_directory_iterator(world.codex->folder))
        if (entry.path().filename() == "config.toml") out.push_back(read_file(entry.path()));
    return out;
}

// Rows of one query on a store, each row's columns joined by "|".
std::vector<std::string> rows(const stdfs::path& store, const std::string& sql) {
    // A store or query that fails is reported as a test failure and then gives no rows. EXPECT is
    // used because ASSERT needs a function that returns nothing.
    auto db = sqlite::Database::open(store);
    EXPECT_TRUE(db);
    std::vector<std::string> out;
    if (!db) return out;
    auto st = db->prepare(sql);
    EXPECT_TRUE(st) << sql;
    if (!st) return out;
    for (;;) {
        // An error while stepping ends the loop like the last row does, so a broken read shows up
        // as missing rows in the caller's comparison.
        auto row = st->step();
        if (!row || !*row) break;
        std::string line;
        for (int i = 0; i < st->column_count(); ++i) {
            if (i) line += "|";
            line += st->is_null(i) ? "NULL" : st->column_text(i);
        }
        out.push_back(line);
    }
    return out;
}

// Waits for the page's execution review of the run on `channel` and gives it.
json::Value review_shown(World& world, std::uint32_t channel) {
    EXPECT_TRUE(world.pages.wait_for(channel, [](const json::Value& e) { return of_type(e, "request"); }));
    json::Value review;
    // The last request on the channel wins. If none came, the review stays null and the method
    // check below fails.
    for (const auto& e : world.pages.events(channel))
        if (of_type(e, "request")) review = e;
    // Approvals of commands are events of type "request" too, so the method is what tells a review
    // apart.
    EXPECT_EQ(review["method"], json::Value("tellan/executionReview"));
    return review;
}

// The user's answer to a review, as the page sends it.
app::InvokeReply review_answer(World& world, const std::string& run, const json::Value& review, json::Value value) {
    // The answer finds its question by run id and request id, so the review's own id is sent back.
    // The reply says whether the answer was taken; the turn itself goes on and is collected
    // separately.
    return world
        .call("codex_command", json::object({{"runId", run},
                                             {"command", json::object({{"type", "response"},
                                                                       {"requestId", review["requestId"]},
                                                                       {"value", std::move(value)}})}}))
        .get();
}

// A generation that answers `content` and is settled at `charge` units.
std::vector<StreamEvent> charged_answer(const std::string& content, const std::string& charge,
                                        const std::string& tool_calls = "[]") {
    // The billing is added to the finished record. The charge is text in units of which 1,000,000
    // make one credit, so "1500000" shows up as 1.5 credits in the receipts test.
    json::Value record = json::parse(generation_record(content, tool_calls)).value();
    record["billing"] = json::object({{"state", "settled"}, {"chargeNanoCny", charge}});
    return {{"generation", json::to_text(record), 0}};
}

TEST(TurnContext, TheAccountsMemoriesAndContextPreferencesReachTheTurn) {
    SKIP_WHERE_THE_SANDBOX_HIDES_THE_BUILD_TREE();
    World world("memory-context");
    auto store = agent_memory::memory_store_context(world.state, kConversation);
    ASSERT_TRUE(store) << store.error();
    // The last field switches a memory on or off. Each text carries a mark of its own, so a plain
    // search of the model request tells which of them got in.
    ASSERT_TRUE(agent_memory::memory_save(
        *store, records::MemoryDraft{std::nullopt, std::nullopt, "workspace", "Units", "Answer in metres memo-7781", true}));
    ASSERT_TRUE(agent_memory::memory_save(
        *store, records::MemoryDraft{std::nullopt, std::nullopt, "account", "Old", "switched off memo-4410", false}));
    // The settings are checked against the account signed in to the world and the capabilities the
    // gateway gives the turn, so both sides judge the same model.
    const context_settings::ContextSources sources{
        [&] { return services::current_user_id(*world.services); },
        [&](const std::string&, const std::string&) -> Result<json::Value> {
            return json::parse(world.gateway.capabilities).value();
        }};
    auto saved = context_settings::context_settings_update(*world.channels, sources, kConversation, "user-1",
                                                           records::ContextPreferences{64000, 80, std::nullopt},
                                                           std::nullopt);
    ASSERT_TRUE(saved) << saved.error();

    auto reply = world.call("codex_turn", world.turn_args(uuid(60), 1)).get();
    ASSERT_TRUE(reply.ok) << reply.json;
    const auto bodies = world.gateway.bodies("POST /api/agent/codex/generations/stream");
    // With exactly one request, the two searches below cover everything the model was sent.
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_NE(bodies[0].find("memo-7781"), std::string::npos) << "the enabled memory is in the instructions";
    EXPECT_EQ(bodies[0].find("memo-4410"), std::string::npos) << "a switched-off memory is not";
    // 64,000 requested of the model's 128,000; compaction at the least of 80 %, 95 % and the
    // window less the output and 1,024 tokens.
    const auto written = configs(world);
    ASSERT_EQ(written.size(), 1u);
    // The line break in the search keeps a longer number such as 640000 from matching.
    EXPECT_NE(written[0].find("model_context_window = 64000\n"), std::string::npos) << written[0];
    // 80 % of 64,000 is 51,200 and 95 % is 60,800, so the user's percentage is the one that
    // decides here.
    EXPECT_NE(written[0].find("model_auto_compact_token_limit = 51200\n"), std::string::npos) << written[0];

    // A model whose output would not fit the requested window is refused before any request.
    world.gateway.capabilities = R"({"model":"deepseek-flash","contextWindow":128000,"maxOutputTokens":63000})";
    // 63,000 tokens of output leave 1,000 of the 64,000 requested, less than the 1,024 kept for
    // the request's structure.
    auto refused = world.call("codex_turn", world.turn_args(uuid(61), 2)).get();
    EXPECT_EQ(refused.json, R"({"code":"CONTEXT_SETTINGS","message":"上下文预算过小，需为模型输出和请求结构留出空间。"})");
    // The one request is the first turn's; the refused turn added none.
    EXPECT_EQ(world.gateway.bodies("POST /api/agent/codex/generations/stream").size(), 1u);
}

TEST(TurnReceipts, ATurnIsReceiptedAndChargedAndABudgetReachedAsksTheUserFirst) {
    SKIP_WHERE_THE_SANDBOX_HIDES_THE_BUILD_TREE();
    World world("receipts");
    // This charge is the whole of the conversation's spending until the second turn's answer is
    // settled, and the figures below rest on it.
    world.gateway.script_generation(charged_answer("first", "1500000"));
    auto first = world.call("codex_turn", world.turn_args(uuid(70), 1)).get();
    ASSERT_TRUE(first.ok) << first.json;
    const stdfs::path receipts = world.codex->receipts_path;
    // The end time differs from run to run, so the query asks whether it is set, which reads as 1.
    EXPECT_EQ(rows(receipts, "SELECT conversation,workspace,status,finished_at IS NOT NULL FROM ai_receipt_runs"),
              std::vector<std::string>{std::string(kConversation) + "|" + world.workspace.string() + "|completed|1"});
    const auto requests = rows(receipts, "SELECT generation_id,state,body IS NOT NULL FROM ai_receipt_requests");
    ASSERT_EQ(requests.size(), 1u);
    // The generation id is made while the turn runs. It is cut from the row up to the first
    // separator and then used to tie the request to its cost.
    const std::string generation = requests[0].substr(0, requests[0].find('|'));
    EXPECT_EQ(requests[0], generation + "|settled|1");
    const stdfs::path channels = world.channels->folder / "channels.sqlite";
    // The charge is kept in the channels store and not with the receipts; the generation id links
    // the two.
    EXPECT_EQ(rows(channels, "SELECT generation,conversation,charge FROM execution_costs"),
              std::vector<std::string>{generation + "|" + kConversation + "|1500000"});
    const auto events = world.pages.events(1);
    // The iterator is asserted before it is read, since a missing event would leave it at the end.
    auto spending = std::find_if(events.begin(), events.end(), [](const auto& e) { return of_type(e, "spending"); });
    ASSERT_NE(spending, events.end());
    // 1,500,000 units are 1.5 credits, and the budget is null because the conversation has none
    // yet.
    EXPECT_EQ(json::to_text((*spending)["spending"]),
              R"({"budgetCredits":null,"recordedRequests":1,"spentCredits":1.5,"unknownRequests":0})");
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const auto& e) { return of_type(e, "generationResult"); }));

    // A budget of 1 credit is spent: the next model request waits for the user, who adds 2.
    ASSERT_TRUE(execution_safety::set_conversation_budget(*world.channels, "user-1", kConversation, 1u));
    world.gateway.script_generation(charged_answer("second", "10"));
    // The future isn't waited for here: the turn is held by the review and could not finish before
    // the answer below.
    auto second = world.call("codex_turn", world.turn_args(uuid(71), 2));
    const json::Value review = review_shown(world, 2);
    EXPECT_EQ(review["params"]["reason"], json::Value("budget"));
    EXPECT_EQ(json::to_text(review["params"]["spending"]),
              R"({"budgetCredits":1,"recordedRequests":1,"spentCredits":1.5,"unknownRequests":0})");
    // Still just the first turn's request. The second turn's reaches the gateway after the user's
    // answer.
    EXPECT_EQ(world.gateway.bodies("POST /api/agent/codex/generations/stream").size(), 1u) << "held, not sent";
    auto continued = review_answer(world, uuid(71), review, json::object({{"decision", "continue"}, {"additionalCredits", 2}}));
    ASSERT_TRUE(continued.ok) << continued.json;
    auto ended = second.get();
    ASSERT_TRUE(ended.ok) << ended.json;
    EXPECT_EQ(reply_value(ended)["text"].as_string(), "second");
    // The new budget is 4 credits, not the 3 that adding 2 to the old one would give; it covers
    // the 1.5 spent and the 2 added.
    EXPECT_EQ(rows(channels, "SELECT budget FROM execution_budgets"), std::vector<std::string>{"4000000"});
    // The review is kept with the id of the request that the page answered, so the decision can be
    // traced to its question.
    EXPECT_EQ(rows(channels, "SELECT run,request,reason,decision,additional FROM execution_reviews"),
              std::vector<std::string>{uuid(71) + "|" + review["requestId"].as_string() + "|budget|continue|2"});

    // With the budget back at 1 credit, a run nobody watches ends instead of asking.
    ASSERT_TRUE(execution_safety::set_conversation_budget(*world.channels, "user-1", kConversation, 1u));
    // The request is built directly to mark it as a background run, for which nobody is there to
    // answer a review.
    TurnRequest background;
    background.run_id = uuid(72);
    background.conversation_id = kConversation;
    background.input = "scheduled";
    background.background = true;
    // The call runs on this thread and comes back by itself, which shows that the run doesn't wait
    // for an answer.
    auto unattended = codex_run_turn(world.state, *world.codex, std::move(background));
    ASSERT_FALSE(unattended);
    EXPECT_EQ(unattended.error(),
              CommandError("USER_INPUT_REQUIRED", "会话预算或重复操作需要人工确认，请回到会话检查后继续。"));
    // The run had been receipted when it met the budget, so its receipt is ended as failed and not
    // left running.
    EXPECT_EQ(rows(receipts, "SELECT status FROM ai_receipt_runs WHERE run_id='" + uuid(72) + "'"),
              std::vector<std::string>{"failed"});
}

// The account's skills and its plug-in hooks are read together, before the run is receipted:
// either failing ends the turn with its error and leaves no run row.
TEST(TurnReceipts, AnExtensionsOrHooksFailureEndsTheTurnBeforeItIsReceipted) {
    // The flag picks which of the two readers fails, and the error is what that reader returns and
    // the turn must end with.
    struct Case {
        const char* name;
        bool hooks_fail;
        CommandError error;
    };
    const Case cases[] = {
        {"skills", false, {"SKILL_IMPORT_FAILED", "无法准备 Skill 运行目录"}},
        {"plug-in hooks", true, {"PLUGIN_CHANGED", "插件包在检查后发生变化，请重新检查"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World world(std::string("receipts-prepare-") + (c.hooks_fail ? "hooks" : "skills"));
        // The callbacks below hold references to this copy and to the case, so both must stay
        // alive for the whole turn.
        const CommandError error = c.error;
        // In each case the other reader succeeds with an empty result, so the error can come from
        // nowhere but the chosen one.
        world.state.emplace<TurnExtensions>(TurnExtensions{[&](const stdfs::path&, const std::string&) -> Result<json::Value> {
            if (!c.hooks_fail) return std::unexpected(error);
            return json::object({{"skillDirectories", json::Value(json::Array{})}});
        }});
        world.state.emplace<PluginHookSources>(PluginHookSources{[&](const std::string&) -> Result<json::Value> {
            if (c.hooks_fail) return std::unexpected(error);
            return json::Value(json::Array{});
        }});
        TurnRequest turn;
        turn.run_id = uuid(90);
        turn.conversation_id = kConversation;
        turn.input = "prepare";
        auto ended = codex_run_turn(world.state, *world.codex, std::move(turn));
        ASSERT_FALSE(ended);
        // The error must arrive unchanged, code and message, and not be wrapped in a general one.
        EXPECT_EQ(ended.error(), error);
        // A store file that was never made is accepted as well, since without a file there is no
        // run row.
        const stdfs::path receipts = world.codex->receipts_path;
        // The store is made with its tables when first opened.
        if (stdfs::exists(receipts))
            EXPECT_EQ(rows(receipts, "SELECT run_id,status FROM ai_receipt_runs"), std::vector<std::string>{});
        EXPECT_EQ(world.host_pid(), 0) << "no host was pooled";
    }
}

// The model starts an imagery job; the run receipts the request and the job the answer named,
// and the host hands the job to the program's background wait before the model sees it.
TEST(TurnReceipts, AStartedJobIsReceiptedAndWaitedOnBeforeTheModelSeesIt) {
    SKIP_WHERE_THE_SANDBOX_HIDES_THE_BUILD_TREE();
    World world("job-wait");
    world.bind(kConversation, WorkspacePermission::fullAccess);
    // The arguments are JSON text within the JSON of the call, which is why their quotes are
    // escaped.
    world.gateway.script_generation(
        {{"generation",
          generation_record("", R"([{"id":"call_job","function":{"name":"jobs_start","arguments":"{\"planId\":\"plan-1\"}"}}])"),
          0}});
    world.gateway.script_generation(text_answer("started"));
    std::vector<json::Value> events;
    // Guards the event list, as the turn may report its events from another thread than this one.
    std::mutex events_lock;
    TurnRequest request;
    request.run_id = uuid(80);
    request.conversation_id = kConversation;
    request.input = "download it";
    request.background = true;  // the background runtime counts as running
    // The callback works on this reference, which stays valid when the request itself is moved
    // into the turn.
    CodexState& codex = *world.codex;
    // The callback plays the page: it keeps each event and answers the tool request. Other events
    // are accepted without an answer.
    request.events = [&](json::Value event) -> Result<void> {
        {
            // The lock is let go before the answer is delivered; held longer, an event raised by
            // the delivery would wait on it for ever.
            std::lock_guard lock(events_lock);
            events.push_back(event);
        }
        if (!of_type(event, "tool")) return {};
        // The row is there before the page has answered, with replied at 0, so a request is on
        // record even if its answer never comes.
        EXPECT_EQ(rows(codex.receipts_path, "SELECT request_id,purpose,replied FROM ai_receipt_tools"),
                  std::vector<std::string>{event["requestId"].as_string() + "|imagery-job|0"});
        // The result names a job that the ledger doesn't hold, so the wait can end at once without
        // a real download.
        return codex_command_deliver(
            codex, "user-1", uuid(80),
            json::object({{"type", "response"},
                          {"requestId", event["requestId"]},
                          {"value", json::object({{"result", json::object({{"jobId", "job-404"}, {"state", "queued"}})}})}}));
    };
    auto outcome = codex_run_turn(world.state, codex, std::move(request));
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ((*outcome)["text"].as_string(), "started");
    // The same row is now marked as answered; no second one was added for the reply.
    EXPECT_EQ(rows(codex.receipts_path, "SELECT purpose,replied FROM ai_receipt_tools"),
              std::vector<std::string>{"imagery-job|1"});
    // The link is taken from the jobId in the delivered result, since the model's call named just
    // a plan.
    EXPECT_EQ(rows(codex.receipts_path, "SELECT kind,reference FROM ai_receipt_links"),
              std::vector<std::string>{"imagery-job|job-404"});
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const json::Value& e) {
        return of_type(e, "stage") && e["stage"].as_string() == "backgroundWaiting";
    }));
    // The wait's outcome for a job the ledger does not hold reached the model with the result.
    const auto bodies = world.gateway.bodies("POST /api/agent/codex/generations/stream");
    // The first request brought back the tool call and the second carries its result, so the wait
    // took place between them.
    ASSERT_EQ(bodies.size(), 2u);
    const auto outputs = call_outputs(world);
    ASSERT_EQ(outputs.size(), 1u);
    const std::string& output = outputs[0];
    // Output that isn't JSON becomes null here, so the checks below fail and print the text
    // itself.
    const json::Value seen = json::parse(output).value_or(json::Value());
    EXPECT_EQ(seen["jobId"], json::Value("job-404")) << output;
    // The wait's outcome is added beside the job's own fields: jobId is still at the top level,
    // and the error lies under backgroundResult.
    EXPECT_EQ(seen["backgroundResult"]["error"], json::Value("JOB_NOT_FOUND")) << output;
}

// A queued job of the conversation's own plan: the wait follows it in the ledger until it
// pauses, and the model sees the state it reached.
TEST(TurnReceipts, AWaitFollowsARealJobToTheStateItReaches) {
    SKIP_WHERE_THE_SANDBOX_HIDES_THE_BUILD_TREE();
    World world("job-real");
    // The plans are written to the ledger that the world's program uses, so the wait finds the job
    // there.
    app::testing::ImageryPlans plans(world.state.get<app::AppState>().ledger_path, "turn");
    const auto plan = plans.approved("k1", "user-1", kConversation, {116.3, 39.9, 116.4, 40.0},
                                     {task_engine::OutputFormat::geotiff}, std::nullopt, world.workspace);
    // The plan's folder has to become the world's before the conversation is bound, so that the
    // run works in the workspace the plan was approved for.
    world.workspace = plan.workspace;
    world.bind(kConversation, WorkspacePermission::fullAccess);
    const auto job = plans.job(plan, "user-1", kConversation);
    // The raw string is split to put in the job's id, which is known only now. The quotes around
    // the id stay escaped, as they belong to the JSON text of the arguments.
    world.gateway.script_generation(
        {{"generation",
          generation_record("", R"([{"id":"call_get","function":{"name":"jobs_get","arguments":"{\"jobId\":\")" +
                                    job.jobId + R"(\"}"}}])"),
          0}});
    world.gateway.script_generation(text_answer("paused"));
    TurnRequest request;
    request.run_id = uuid(81);
    request.conversation_id = kConversation;
    request.input = "how is it going";
    request.background = true;
    CodexState& codex = *world.codex;
    std::vector<std::string> progress;
    request.events = [&](json::Value event) -> Result<void> {
        // The wait reports as stage events whose message ends with the job's state. The fixed
        // beginning of the message keeps other stages out of the list.
        if (of_type(event, "stage") && event["message"].as_string().starts_with("本机下载与核验：")) {
            progress.push_back(event["message"].as_string());
            // The wait saw the job queued: it starts and pauses.
            if (progress.size() == 1) {
                // The state is changed from within the first report, so the wait has surely seen
                // "queued" before the job moves on. Changed earlier, the first line of progress
                // might already read "paused".
                plans.set_state(job.jobId, task_engine::JobState::downloading);
                plans.set_state(job.jobId, task_engine::JobState::paused);
            }
        }
        if (!of_type(event, "tool")) return {};
        // The page's answer says "queued" on purpose. By the time the model reads the result this
        // is out of date, which the check of the state below relies on.
        return codex_command_deliver(
            codex, "user-1", uuid(81),
            json::object({{"type", "response"},
                          {"requestId", event["requestId"]},
                          {"value", json::object({{"result", json::object({{"jobId", job.jobId}, {"state", "queued"}})}})}}));
    };
    auto outcome = codex_run_turn(world.state, codex, std::move(request));
    ASSERT_TRUE(outcome) << outcome.error();
    // Just the first and last lines are pinned: both changes are made in a row, so the wait may or
    // may not notice "downloading" between them.
    EXPECT_EQ(progress.front(), "本机下载与核验：queued");
    EXPECT_EQ(progress.back(), "本机下载与核验：paused");
    const auto bodies = world.gateway.bodies("POST /api/agent/codex/generations/stream");
    ASSERT_EQ(bodies.size(), 2u);
    const auto outputs = call_outputs(world);
    // There was one tool call, so there is one output, although the job went through several
    // states while it was waited on.
    ASSERT_EQ(outputs.size(), 1u);
    const json::Value seen = json::parse(outputs[0]).value_or(json::Value());
    // The page answered "queued" and the model sees "paused", so the wait's final state replaces
    // the one in the result.
    EXPECT_EQ(seen["state"], json::Value("paused")) << json::to_text(seen);
    // The wait's own outcome names the job too and agrees with the state at the top level.
    EXPECT_EQ(seen["backgroundResult"]["jobId"], json::Value(job.jobId));
    EXPECT_EQ(seen["backgroundResult"]["state"], json::Value("paused"));
}

// A personal channel's failed generation: its stored record is receipted and shown, and the
// turn ends with the channel's error.
TEST(TurnReceipts, AFailedPersonalGenerationIsReceiptedFromItsStoredRecord) {
    SKIP_WHERE_THE_SANDBOX_HIDES_THE_BUILD_TREE();
    World world("personal-failed");
    ModelRoute route{"user-1", "personal", json::object({{"model", "mine"}, {"contextWindow", 64000}}),
                     [](const std::string&, const std::string&, json::Value, const RelayContext&) -> Result<json::Value> {
                         return fail("PROVIDER_UNAVAILABLE", "渠道服务不可用");
                     }};
    // The lookup gives this route for whatever it is asked, so the turn's model requests go to the
    // failing callback.
    world.state.manage(std::make_shared<ModelRoutes>(ModelRoutes{
        [&](const std::string&, const std::string&) -> Result<std::optional<ModelRoute>> { return route; }, nullptr}));
    // Collects what the program asks for as "owner:id". The generation id is made during the turn,
    // and this is how the test learns it.
    std::vector<std::string> asked;
    // The stored record repeats the id it was asked for and names the run's conversation, so that
    // it belongs to the generation being receipted.
    world.state.manage(std::make_shared<services::GenerationRecords>(services::GenerationRecords{
        [&](const std::string& owner, const std::string& id) -> Result<std::optional<json::Value>> {
            asked.push_back(owner + ":" + id);
            return json::object({{"generationId", id}, {"conversationId", kConversation}, {"state", "failed"},
                                 {"errorCode", "PROVIDER_UNAVAILABLE"}});
        }}));
    auto reply = world.call("codex_turn", world.turn_args(uuid(85), 1)).get();
    EXPECT_FALSE(reply.ok);
    // The user sees the channel's own code and message, not an error about the receipt.
    EXPECT_EQ(reply.json, R"({"code":"PROVIDER_UNAVAILABLE","message":"渠道服务不可用"})");
    ASSERT_FALSE(asked.empty());
    // Cuts off the owner: "user-1:abc" leaves "abc". The assertion above makes sure that there is
    // a first entry.
    const std::string generation = asked.front().substr(std::string("user-1:").size());
    // The state comes from the stored record, since the failed call itself returned no generation.
    EXPECT_EQ(rows(world.codex->receipts_path, "SELECT generation_id,state FROM ai_receipt_requests WHERE generation_id='" +
                                                   generation + "'"),
              std::vector<std::string>{generation + "|failed"});
    const auto events = world.pages.events(1);
    // The page is shown the failed generation as well, under the same id as the receipt.
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [&](const json::Value& e) {
        return of_type(e, "generationResult") && e["generation"]["generationId"] == json::Value(generation);
    }));
    EXPECT_EQ(rows(world.codex->receipts_path, "SELECT status FROM ai_receipt_runs"), std::vector<std::string>{"failed"});
}

// The spending ledger breaks while a paid generation runs: its charge stays unknown and its
// answer still reaches the model.
TEST(TurnReceipts, AChargeThatCannotBeSettledLeavesTheAnswerAndTheCostUnknown) {
    SKIP_WHERE_THE_SANDBOX_HIDES_THE_BUILD_TREE();
    World world("settle-failed");
    // Two signals fix the order: the handler says that the request has arrived, the test breaks
    // the store, and only then may the handler answer. The cost row is therefore written to a
    // working store and its settlement meets a broken one.
    std::promise<void> arrived, broken;
    // A shared future can be copied into the handler, which a plain future can't.
    auto released = broken.get_future().share();
    world.gateway.on("POST /api/agent/codex/generations/stream",
                     [&, released](const ::tellan::testing::Request& req, ::tellan::testing::Response& res) {
                         const json::Value body = json::parse(req.body).value();
                         json::Value record = json::parse(generation_record("kept answer")).value();
                         // Both ids are taken from the request, because an answer for another
                         // generation would be refused before its charge matters.
                         record["generationId"] = body["generationId"];
                         record["conversationId"] = body["conversationId"];
                         // The answer states a settled charge of 700, so a cost that stays unknown
                         // below is due to the broken store and not to missing billing.
                         record["billing"] = json::object({{"state", "settled"}, {"chargeNanoCny", "700"}});
                         // A promise can be set once, so this handler is made for a single model
                         // request.
                         arrived.set_value();
                         released.wait();
                         res.set_content("event: generation\ndata: " + json::to_text(record) + "\n\n", "text/event-stream");
                     });
    auto turn = world.call("codex_turn", world.turn_args(uuid(86), 1));
    arrived.get_future().wait();
    const stdfs::path store = world.channels->folder / "channels.sqlite";
    // The store is moved aside, not deleted, so that the row written before the request can be
    // read afterwards.
    stdfs::rename(store, world.root / "channels.sqlite.held");
    // A directory under the store's name keeps SQLite from opening the path and also from making a
    // new, empty database there.
    stdfs::create_directories(store);
    broken.set_value();
    // The store stays broken until the turn has ended, so a later attempt to settle within the
    // turn can't succeed either.
    auto ended = turn.get();
    // The empty directory has to go first, as a file can't be renamed onto a directory.
    stdfs::remove(store);
    stdfs::rename(world.root / "channels.sqlite.held", store);
    ASSERT_TRUE(ended.ok) << ended.json;
    EXPECT_EQ(reply_value(ended)["text"], json::Value("kept answer"));
    // NULL is the unknown charge: the row from before the request is kept, and the 700 never
    // reached it.
    EXPECT_EQ(rows(store, "SELECT charge FROM execution_costs"), std::vector<std::string>{"NULL"});
    // The receipts are in a store of their own, which was not touched, so the request is settled
    // there all the same.
    EXPECT_EQ(rows(world.codex->receipts_path, "SELECT state FROM ai_receipt_requests"), std::vector<std::string>{"settled"});
}

TEST(TurnReceipts, AFailedWriteIsTriedAgainAfterEachWait) {
    int calls = 0;
    // Four waits allow five attempts, the first one coming before any wait. A millisecond each
    // keeps the test quick.
    const std::vector<std::chrono::milliseconds> waits{std::chrono::milliseconds(1), std::chrono::milliseconds(1),
                                                       std::chrono::milliseconds(1), std::chrono::milliseconds(1)};
    // Makes an operation that fails until its call number ok_at and sets the counter back to zero.
    // The number is captured by value, as the parameter is gone when the operation runs.
    auto failing_until = [&](int ok_at) {
        calls = 0;
        return [&calls, ok_at]() -> Result<void> {
            if (++calls < ok_at) return fail("RECEIPT_STORAGE", "无法保存模型执行凭据");
            return {};
        };
    };
    // A first success ends it at once: one call and no wait.
    EXPECT_TRUE(write_retried(failing_until(1), waits));
    EXPECT_EQ(calls, 1);
    // Four failures use up the four waits, and the fifth and last attempt succeeds.
    EXPECT_TRUE(write_retried(failing_until(5), waits));
    EXPECT_EQ(calls, 5);
    // The sixth call would succeed but is never made: after five attempts the last error is given
    // back as it is.
    auto last = write_retried(failing_until(6), waits);
    EXPECT_EQ(calls, 5);
    EXPECT_EQ(last, Result<void>(fail("RECEIPT_STORAGE", "无法保存模型执行凭据")));
}

}  // namespace turn_records_test
}  // namespace tellan::codex_runtime::testing

namespace tellan::codex_runtime::testing {
namespace turn_records_test {

// The same command with the same output four times over: the next model request waits for the
// user, and a "continue" sends it on with the note that the run was stalling.
TEST(TurnReview, ARunThatRepeatsItselfAsksTheUserAndContinuesWithTheNote) {
    SKIP_WHERE_THE_SANDBOX_HIDES_THE_BUILD_TREE();
    World world("repeat");
    for (int i = 1; i <= 4; ++i) {
        // The calls carry different ids, call_1 to call_4, so the command and its output are what
        // repeats.
        const std::string call = R"([{"id":"call_)" + std::to_string(i) +
                                 R"(","function":{"name":"exec_command","arguments":"{\"cmd\":\"echo same\"}"}}])";
        world.gateway.script_generation({{"generation", generation_record("", call), 0}});
    }
    // This fifth answer is scripted ahead, but it can be taken only once the user lets the held
    // request go.
    world.gateway.script_generation(text_answer("changed approach"));
    auto turn = world.call("codex_turn", world.turn_args(uuid(90), 1));
    const json::Value review = review_shown(world, 1);
    EXPECT_EQ(review["params"]["reason"], json::Value("repeat"));
    // The page is given a readable label for the tool, not its name exec_command.
    EXPECT_EQ(review["params"]["lastTool"].as_string(), "运行命令");
    // Four requests brought the four calls; the one that would carry the fourth output is being
    // held.
    EXPECT_EQ(world.gateway.bodies("POST /api/agent/codex/generations/stream").size(), 4u);
    auto answered = review_answer(world, uuid(90), review, json::object({{"decision", "continue"}}));
    ASSERT_TRUE(answered.ok) << answered.json;
    auto ended = turn.get();
    ASSERT_TRUE(ended.ok) << ended.json;
    EXPECT_EQ(reply_value(ended)["text"].as_string(), "changed approach");
    const auto bodies = world.gateway.bodies("POST /api/agent/codex/generations/stream");
    ASSERT_EQ(bodies.size(), 5u);
    // Index 4 is the fifth request, the one sent on after the review.
    const json::Value last = json::parse(bodies[4]).value();
    // The note is counted in developer messages alone, so the same words in a user message or a
    // tool output would not pass. One is expected: the note is added, and not repeated for each of
    // the calls.
    int notes = 0;
    for (const auto& item : last["request"]["input"].as_array())
        if (item.is_object() && item.find("role") && item["role"] == json::Value("developer") &&
            json::to_text(item).find("The native runtime detected stalled operations") != std::string::npos)
            ++notes;
    EXPECT_EQ(notes, 1);
    // The answer named no extra credits, so that column stays NULL, unlike in the budget review.
    EXPECT_EQ(rows(world.channels->folder / "channels.sqlite", "SELECT reason,decision,additional FROM execution_reviews"),
              std::vector<std::string>{"repeat|continue|NULL"});
}

TEST(TurnReview, AStopEndsTheRunAndTheHeldRequestIsNeverSent) {
    SKIP_WHERE_THE_SANDBOX_HIDES_THE_BUILD_TREE();
    World world("review-stop");
    // The spending is written straight into the ledger, so no earlier turn is needed. The cost is
    // recorded first and then given its charge of 3,000,000 units, which are 3 credits against a
    // budget of 2.
    ASSERT_TRUE(execution_safety::record_generation_cost(*world.channels, "user-1", kConversation, "earlier", true));
    ASSERT_TRUE(execution_safety::fill_generation_charge(*world.channels, "user-1", kConversation, "earlier", 3'000'000));
    ASSERT_TRUE(execution_safety::set_conversation_budget(*world.channels, "user-1", kConversation, 2u));
    auto turn = world.call("codex_turn", world.turn_args(uuid(91), 1));
    const json::Value review = review_shown(world, 1);
    EXPECT_EQ(json::to_text(review["params"]["spending"]),
              R"({"budgetCredits":2,"recordedRequests":1,"spentCredits":3.0,"unknownRequests":0})");
    // "null" is the reply of a command that was accepted and has nothing to give back.
    ASSERT_EQ(review_answer(world, uuid(91), review, json::object({{"decision", "stop"}})).json, "null");
    auto ended = turn.get();
    // The user's stop is no failure: the call succeeds and the status says that the run was
    // interrupted.
    ASSERT_TRUE(ended.ok) << ended.json;
    EXPECT_EQ(reply_value(ended)["status"], json::Value("interrupted"));
    // The budget was passed before the turn began, so even its first request was held, and the
    // stop dropped it.
    EXPECT_EQ(world.gateway.count("POST /api/agent/codex/generations/stream"), 0);
    EXPECT_EQ(rows(world.codex->receipts_path, "SELECT status FROM ai_receipt_runs"), std::vector<std::string>{"interrupted"});
    // The stop is recorded as a decision as well, although nothing was sent after it.
    EXPECT_EQ(rows(world.channels->folder / "channels.sqlite", "SELECT decision FROM execution_reviews"),
              std::vector<std::string>{"stop"});
}

TEST(TurnReview, AnotherAccountSigningInWhileAReviewIsOpenEndsTheRun) {
    SKIP_WHERE_THE_SANDBOX_HIDES_THE_BUILD_TREE();
    World world("review-account");
    // The cost is recorded without a charge being filled in, which makes it an unknown cost and
    // not one of zero.
    ASSERT_TRUE(execution_safety::record_generation_cost(*world.channels, "user-1", kConversation, "earlier", true));
    // Nothing is known to be spent of the 5 credits, so the budget itself isn't reached and the
    // review must come from the unknown cost.
    ASSERT_TRUE(execution_safety::set_conversation_budget(*world.channels, "user-1", kConversation, 5u));
    auto turn = world.call("codex_turn", world.turn_args(uuid(92), 1));
    const json::Value review = review_shown(world, 1);
    EXPECT_EQ(review["params"]["reason"], json::Value("unknownCost"));
    // Nobody answers the review. The change of account alone has to end the wait, or the turn's
    // future below would never be ready.
    world.sign_in("user-2");
    auto ended = turn.get();
    EXPECT_EQ(ended.json, R"({"code":"ACCOUNT_CHANGED","message":"账号已切换，执行确认已取消。"})");
    // The held request is dropped with the review, so nothing is sent under the new account.
    EXPECT_EQ(world.gateway.count("POST /api/agent/codex/generations/stream"), 0);
}

// A generation whose cost stays unknown is still the model's answer; with a budget set, the
// next request waits for the user, who may go on.
TEST(TurnReview, AnUnknownCostMidTurnIsAnsweredAndTheNextRequestIsReviewed) {
    SKIP_WHERE_THE_SANDBOX_HIDES_THE_BUILD_TREE();
    World world("unknown-cost");
    // The budget is what makes an unknown cost matter. The first request still passes, because no
    // cost has been recorded yet.
    ASSERT_TRUE(execution_safety::set_conversation_budget(*world.channels, "user-1", kConversation, 5u));
    const std::string call = R"([{"id":"call_1","function":{"name":"exec_command","arguments":"{\"cmd\":\"echo costed\"}"}}])";
    // The record is scripted without the billing that charged_answer adds, so the cost of this
    // generation stays unknown.
    world.gateway.script_generation({{"generation", generation_record("", call), 0}});
    world.gateway.script_generation(text_answer("after the review"));
    auto turn = world.call("codex_turn", world.turn_args(uuid(96), 1));
    const json::Value review = review_shown(world, 1);
    EXPECT_EQ(review["params"]["reason"], json::Value("unknownCost"));
    // The one unknown request is this turn's own first generation, not one left by an earlier
    // turn.
    EXPECT_EQ(review["params"]["spending"]["unknownRequests"], json::Value(1));
    // The first answer reached the model: its command ran before the request now held.
    EXPECT_EQ(world.gateway.bodies("POST /api/agent/codex/generations/stream").size(), 1u);
    auto answered = review_answer(world, uuid(96), review, json::object({{"decision", "continue"}}));
    ASSERT_TRUE(answered.ok) << answered.json;
    auto ended = turn.get();
    ASSERT_TRUE(ended.ok) << ended.json;
    EXPECT_EQ(reply_value(ended)["text"].as_string(), "after the review");
    // The output goes to the model with the request that was held, so it is read after the turn
    // has ended.
    const auto outputs = call_outputs(world);
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_NE(outputs[0].find("costed"), std::string::npos) << outputs[0];
    // The reason is stored as it was shown to the page, together with the user's decision.
    EXPECT_EQ(rows(world.channels->folder / "channels.sqlite", "SELECT reason,decision FROM execution_reviews"),
              std::vector<std::string>{"unknownCost|continue"});
}

// A gateway answer for another generation is neither settled nor receipted: the turn ends with
// the receipt's refusal, not with an empty answer.
TEST(TurnReceipts, AnAnswerForAnotherGenerationEndsTheTurnWithItsRefusal) {
    SKIP_WHERE_THE_SANDBOX_HIDES_THE_BUILD_TREE();
    World world("answer-elsewhere");
    // The conversation is the right one and only the generation id differs, so the refusal can
    // come from nothing else.
    world.gateway.on("POST /api/agent/codex/generations/stream",
                     [](const ::tellan::testing::Request& req, ::tellan::testing::Response& res) {
                         json::Value record = json::parse(generation_record("not yours")).value();
                         record["generationId"] = "another-generation";
                         record["conversationId"] = json::parse(req.body).value()["conversationId"];
                         res.set_content("event: generation\ndata: " + json::to_text(record) + "\n\n", "text/event-stream");
                     });
    auto ended = world.call("codex_turn", world.turn_args(uuid(97), 1)).get();
    EXPECT_EQ(ended.json, R"({"code":"RECEIPT_CONFLICT","message":"模型结果与本机执行不匹配"})");
    // The cost row of the real generation is there, but the foreign answer must not fill in its
    // charge.
    EXPECT_EQ(rows(world.channels->folder / "channels.sqlite", "SELECT charge FROM execution_costs"),
              std::vector<std::string>{"NULL"});
    // The run was receipted before the answer came, so the refusal has to end its receipt too.
    EXPECT_EQ(rows(world.codex->receipts_path, "SELECT status FROM ai_receipt_runs"), std::vector<std::string>{"failed"});
}

TEST(TurnRoutes, ASponsoredRunIsTheConversationsActiveRouteAndNamesItsSponsorToTheGateway) {
    SKIP_WHERE_THE_SANDBOX_HIDES_THE_BUILD_TREE();
    World world("sponsored-route");
    const records::RouteSnapshot sponsored = sponsored_route();
    // Holds the model request open while the test looks at the active route: the handler reports
    // its arrival and then waits until the test has looked.
    std::promise<void> arrived, looked;
    auto go_on = looked.get_future().share();
    world.gateway.on("POST /api/agent/codex/generations/stream",
                     [&, go_on](const ::tellan::testing::Request& req, ::tellan::testing::Response& res) {
                         arrived.set_value();
                         go_on.wait();
                         res.set_content("event: generation\ndata: " +
                                             services::testing::generation_record_for(generation_record("sponsored answer"), req.body) + "\n\n",
                                         "text/event-stream");
                     });
    TurnRequest request;
    request.run_id = uuid(95);
    request.conversation_id = kConversation;
    request.input = "hello";
    // The sponsored route is given with the request, so the run follows it whatever the
    // conversation has selected.
    request.route = snapshot_model_route(world.state, sponsored);
    // The turn needs a thread of its own, because this one must read the routes while the turn
    // waits for the gateway.
    auto turn = std::async(std::launch::async,
                           [&] { return codex_run_turn(world.state, *world.codex, std::move(request)); });
    arrived.get_future().wait();
    // While the run goes on, work it creates inherits its route, not the conversation's selection.
    auto active = ai_channels::active_routes_for_conversation(*world.channels, "user-1", kConversation);
    ASSERT_TRUE(active) << active.error();
    // The route read back equals the whole snapshot the run was given, not just its model.
    EXPECT_EQ(*active, sponsored);
    // This has to come before the turn's result is awaited, as the gateway answers only after it
    // and both sides would otherwise wait for ever.
    looked.set_value();
    auto ended = turn.get();
    ASSERT_TRUE(ended) << ended.error();
    EXPECT_EQ((*ended)["text"], json::Value("sponsored answer"));
    auto after = ai_channels::active_routes_for_conversation(*world.channels, "user-1", kConversation);
    ASSERT_TRUE(after) << after.error();
    // With the run over, the lookup gives the hosted route again, so the sponsored one was never
    // saved as the conversation's selection.
    EXPECT_EQ(*after, ai_channels::hosted_route_snapshot("user-1"));
    // The run's row is removed and not just passed over, so nothing is left that later work could
    // inherit.
    EXPECT_EQ(rows(world.channels->folder / "channels.sqlite", "SELECT count(*) FROM active_routes"),
              std::vector<std::string>{"0"});

    // The model the sponsor describes, with no question to the gateway; the sponsor named in
    // the request; the generation not charged to the account.
    EXPECT_EQ(world.gateway.count("GET /api/agent/capabilities"), 0);
    const auto bodies = world.gateway.bodies("POST /api/agent/codex/generations/stream");
    ASSERT_EQ(bodies.size(), 1u);
    // Compared as text, so a missing or an additional member would show as well.
    EXPECT_EQ(json::to_text(json::parse(bodies[0]).value()["sponsor"]),
              R"({"modelId":"sponsored-flash","providerId":"sp-1","revision":"rev-7"})");
    // Zero and not NULL: the cost is known to be nothing, so it doesn't count as an unknown cost
    // when a budget is checked later.
    EXPECT_EQ(rows(world.channels->folder / "channels.sqlite", "SELECT charge FROM execution_costs"),
              std::vector<std::string>{"0"});
}

}  // namespace turn_records_test
}  // namespace tellan::codex_runtime::testing
