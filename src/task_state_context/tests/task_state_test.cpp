// The task-state block: what the builder reads from a real ledger (golden objects), and how
// the block is rendered, stripped and inserted into messages and request bodies.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "data_jobs/data_task_store.hpp"
#include "task_state_context/task_state.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/task_engine/ledger.hpp"
#include "tellan/task_engine/plan_owner.hpp"

namespace tellan::task_state_context {
namespace {

namespace fs = std::filesystem;

// Checks two things: the state object built from a real SQLite ledger file, and the text functions
// that render, strip and insert its block. The TaskState tests work on a ledger in a directory of
// their own: the tables must be made first, then rows go in as raw SQL, and build() reads them
// back as owner alice in conversation c1. The TaskStateBlock tests use in-memory JSON and need no
// ledger. A fixed clock keeps the read time constant, so that whole results can be compared as
// text.
const Clock kClock = [] { return UtcTime::from_unix(1'700'000'000, 123'000'000); };
// The fixed clock in text form: 1'700'000'000 seconds after the epoch is 22:13:20 UTC on that day,
// and 123'000'000 nanoseconds give the .123.
constexpr std::string_view kReadAt = "2023-11-14T22:13:20.123+00:00";
// Must equal the builder's text byte for byte. It is spliced unescaped into the expected JSON, so
// it can hold no quote, backslash or line break.
constexpr std::string_view kPolicy =
    "The data field is an independent fresh vector/online/3D ledger snapshot. pending means the proposal exists and "
    "awaits native confirmation; do not rebuild it just because imagery counts or archived lists omit it. Reuse its "
    "taskId and planHash. Unknown/unavailable does not mean absent. Source/request changes require a new proposal and "
    "native approval, never reuse an old approval.";

// Gives each test a fresh ledger path and helpers that write rows directly, so that a test can set
// up states without running a plan or a download.
class TaskState : public ::testing::Test {
protected:
    // Only the path of the ledger is set here, and the file stays absent until a test opens it.
    // SectionsFailOnTheirOwnAndNothingIsCreated depends on that.
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // Process id and test name together keep tests that run at the same time in separate
        // directories.
        dir_ = fs::temp_directory_path() / ("tellan-task-state-" + std::to_string(::getpid()) + "-" + info->name());
        // A process id can come round again, so leftovers of a run that never reached TearDown are
        // cleared first.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        ledger_ = dir_ / task_engine::kLedgerFileName;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The ledger with every table of the program.
    void full_ledger() {
        // Three steps fill the same file: the task engine's tables, the plan owner table through
        // the same handle, then the data task tables. The row helpers need these tables to exist.
        auto ledger = task_engine::ledger_open(ledger_).value();
        ASSERT_TRUE(task_engine::ensure_plan_owner_table(ledger));
        ASSERT_TRUE(data_jobs::data_ledger_open(ledger_));
    }
    void sql(const std::string& statements) {
        auto db = sqlite::Database::open(ledger_).value();
        ASSERT_TRUE(db.exec("PRAGMA foreign_keys=OFF;" + statements)) << statements;
    }
    // Adds just the ownership row, which is enough for the plan to be listed. `bound_at` decides
    // its place in the list, newest first. Values are pasted between single quotes, so no argument
    // may contain one.
    void plan(const std::string& id, const std::string& bound_at, const std::string& owner = "alice",
              const std::string& conversation = "c1") {
        sql("INSERT INTO imagery_plan_owners VALUES('" + id + "','" + owner + "','" + conversation + "','/w','" +
            bound_at + "')");
    }
    // There is no column list, so the values must follow the column order of the jobs table. The
    // prefixes a- and k- derive further distinct values from the job id, which keeps several jobs
    // of one plan apart.
    void job(const std::string& id, const std::string& plan, const std::string& state, const std::string& created) {
        sql("INSERT INTO jobs VALUES('" + id + "','" + plan + "','a-" + id + "','h','k-" + id + "','" + state + "',1,'" +
            created + "')");
    }
    // The conversation is always c1, and `created` fills both time columns. The plan hash is
    // "hash-" plus the id, so an expected t-done comes with hash-t-done.
    void data_task(const std::string& id, const std::string& status, const std::string& created,
                   const std::string& owner = "alice") {
        sql("INSERT INTO data_download_tasks(id,owner_id,conversation_id,idempotency_key,kind,title,plan_hash,"
            "request_json,output_dir,workspace_root,status,progress_json,created_at,updated_at) VALUES('" +
            id + "','" + owner + "','c1','k-" + id + "','vector','t','hash-" + id + "','{}','/o','/w','" + status +
            "','{}','" + created + "','" + created + "')");
    }
    // With the default limit nothing is cut, so `omitted` is 0 unless a test passes a smaller
    // limit.
    std::string build(std::uint64_t limit = kNoLimit) {
        return json::to_text(task_state_context_build(ledger_, "alice", "c1", limit, kClock));
    }

    fs::path dir_;
    fs::path ledger_;
};

// Having no rows differs from being unreadable: both sections stay available with zero totals and
// empty lists. The expected text names its keys in alphabetical order, as the written JSON does.
TEST_F(TaskState, AnEmptyConversationHasEmptyAvailableSections) {
    full_ledger();
    EXPECT_EQ(build(), std::string(R"({"available":true,"conversationId":"c1","counts":{},)") +
                           R"("data":{"available":true,"counts":{},"omitted":0,"taskCount":0,"tasks":[]},)" +
                           R"("dataPolicy":")" + std::string(kPolicy) +
                           R"(","omitted":0,"planCount":0,"readAt":")" + std::string(kReadAt) + R"(","tasks":[]})");
}

// One plan for each way a state is chosen. A visibility mark wins over any job, then the latest
// job counts, then an approval without a job, and a plan with none of these is not_started. The
// plans are bound from second 06 down to 01, so the expected list has the order in which they are
// written here.
TEST_F(TaskState, EachPlanReportsItsMarkOrLatestJobOrApproval) {
    full_ledger();
    plan("p-discarded", "2024-01-01T00:00:06+00:00");
    // The job is completed, yet the plan must report discarded; the job id is still given.
    job("j-done", "p-discarded", "completed", "2024-01-01T00:00:00Z");
    sql("INSERT INTO plan_visibility VALUES('p-discarded','discarded','2024-01-02T00:00:00Z')");
    plan("p-two-jobs", "2024-01-01T00:00:05+00:00");
    // The newer job is inserted first, so picking the last inserted row would wrongly give
    // completed instead of failed.
    job("j-newer", "p-two-jobs", "failed", "2024-01-03T00:00:00Z");
    job("j-older", "p-two-jobs", "completed", "2024-01-02T00:00:00Z");
    plan("p-same-time", "2024-01-01T00:00:04+00:00");
    // Both jobs have the same creation time. The expected winner is j-second, which was inserted
    // later and also has the greater id.
    job("j-first", "p-same-time", "queued", "2024-01-02T00:00:00Z");
    job("j-second", "p-same-time", "paused", "2024-01-02T00:00:00Z");
    plan("p-approved", "2024-01-01T00:00:03+00:00");
    sql("INSERT INTO approvals VALUES('a-1','p-approved','h','alice','ui','2024-01-01T00:00:00Z')");
    plan("p-bare", "2024-01-01T00:00:02+00:00");
    plan("p-odd", "2024-01-01T00:00:01+00:00");
    // A job state that the builder does not pass on, here interrupted, comes out as unknown
    // instead of under its own name.
    job("j-odd", "p-odd", "interrupted", "2024-01-02T00:00:00Z");
    // These two are bound last, at second 09, so they would head the list if the conversation or
    // owner filter let them through.
    plan("p-other-conversation", "2024-01-01T00:00:09+00:00", "alice", "c2");
    plan("p-other-owner", "2024-01-01T00:00:09+00:00", "bob");

    auto state = json::parse(build()).value();
    EXPECT_EQ(json::to_text(*state.find("tasks")),
              R"([{"jobId":"j-done","planId":"p-discarded","state":"discarded"},)"
              R"({"jobId":"j-newer","planId":"p-two-jobs","state":"failed"},)"
              R"({"jobId":"j-second","planId":"p-same-time","state":"paused"},)"
              R"({"jobId":null,"planId":"p-approved","state":"approved_not_started"},)"
              R"({"jobId":null,"planId":"p-bare","state":"not_started"},)"
              R"({"jobId":"j-odd","planId":"p-odd","state":"unknown"}])");
    EXPECT_EQ(json::to_text(*state.find("counts")),
              R"({"approved_not_started":1,"discarded":1,"failed":1,"not_started":1,"paused":1,"unknown":1})");
    // Eight plans were written; the one of conversation c2 and the one of bob do not count.
    EXPECT_EQ(state.find("planCount")->as_u64(), 6u);
}

// Forty plans and forty data tasks meet a limit of 32, so each section has to cut its list and
// still count everything.
TEST_F(TaskState, ListsAreCappedWhileCountsCoverEveryRow) {
    full_ledger();
    for (int i = 0; i < 40; ++i) {
        // Two plans per second: ties fall to the plan id.
        const std::string second = std::to_string(10 + i / 2);
        // For i = 38 and 39 the second is 10 + 19 = 29, which gives p-a29 and p-b29, the newest
        // pair.
        plan("p-" + std::string(i % 2 ? "b" : "a") + second, "2024-01-01T00:00:" + second + "+00:00");
        data_task("t-" + std::to_string(100 + i), "pending", "2024-01-01T00:00:" + std::to_string(10 + i) + "Z");
    }
    auto state = json::parse(build(32)).value();
    const auto& tasks = state.find("tasks")->as_array();
    ASSERT_EQ(tasks.size(), 32u);
    // Newest first, but ascending by id within the same second: p-a29 comes before p-b29 although
    // it was inserted earlier.
    EXPECT_EQ(tasks[0].find("planId")->as_string(), "p-a29");
    EXPECT_EQ(tasks[1].find("planId")->as_string(), "p-b29");
    // 40 plans less the 32 listed leaves 8.
    EXPECT_EQ(state.find("omitted")->as_u64(), 8u);
    // All forty are counted, including the eight that the list leaves out.
    EXPECT_EQ(json::to_text(*state.find("counts")), R"({"not_started":40})");
    const auto& data = *state.find("data");
    EXPECT_EQ(data.find("tasks")->as_array().size(), 32u);
    // Data tasks have a second each, 10 to 49, so the newest is the one from i = 39, which is
    // t-139.
    EXPECT_EQ(data.find("tasks")->as_array()[0].find("taskId")->as_string(), "t-139");
    EXPECT_EQ(data.find("omitted")->as_u64(), 8u);
    EXPECT_EQ(data.find("taskCount")->as_u64(), 40u);
}

// The status column is passed on as it stands, except that a row in data_task_visibility turns it
// into cleaned. Such a task stays in the list and in taskCount.
TEST_F(TaskState, DataTasksKeepTheirStatusUnlessCleanedUp) {
    full_ledger();
    data_task("t-done", "completed", "2024-01-01T00:00:03Z");
    data_task("t-gone", "discarded", "2024-01-01T00:00:02Z");
    data_task("t-hidden", "completed", "2024-01-01T00:00:01Z");
    // This is the newest row, so it would come first if tasks of other owners were not filtered
    // out.
    data_task("t-bob", "pending", "2024-01-01T00:00:04Z", "bob");
    // t-hidden keeps completed in its own row; the mark alone makes it cleaned.
    sql("INSERT INTO data_task_visibility VALUES('t-hidden','2024-01-02T00:00:00Z')");
    EXPECT_EQ(json::to_text(*json::parse(build()).value().find("data")),
              R"({"available":true,"counts":{"cleaned":1,"completed":1,"discarded":1},"omitted":0,"taskCount":3,)"
              R"("tasks":[{"kind":"vector","planHash":"hash-t-done","state":"completed","taskId":"t-done"},)"
              R"({"kind":"vector","planHash":"hash-t-gone","state":"discarded","taskId":"t-gone"},)"
              R"({"kind":"vector","planHash":"hash-t-hidden","state":"cleaned","taskId":"t-hidden"}]})");
}

// Plans and data tasks are read as separate sections, and the failure of one must not hide the
// other. The steps go from no file, to a file with only the engine's tables, to one with only the
// data tables.
TEST_F(TaskState, SectionsFailOnTheirOwnAndNothingIsCreated) {
    // An unavailable data section keeps an empty task list and gives a reason saying that the
    // ledger cannot be read for now, which does not mean that no tasks exist.
    const std::string data_unavailable =
        R"("data":{"available":false,"reason":"本机数据任务账本暂不可读；不代表任务不存在","tasks":[]},)";
    // When the plan section fails, counts, planCount, omitted and tasks are left out, so a reader
    // cannot take a failed read for zero plans. The data section, the policy and the read time
    // remain.
    EXPECT_EQ(build(), std::string(R"({"available":false,"conversationId":"c1",)") + data_unavailable +
                           R"("dataPolicy":")" + std::string(kPolicy) + R"(","error":"TASK_STATE_UNAVAILABLE",)" +
                           R"("readAt":")" + std::string(kReadAt) + R"("})");
    // SQLite creates a missing file when opened in its usual mode, so this shows that a read
    // leaves the disk as it was.
    EXPECT_FALSE(fs::exists(ledger_));

    // The task engine's tables without the owner table, and without the data tables.
    task_engine::ledger_open(ledger_).value();
    // Tables of the engine alone are not enough: without the owner table no plan can be tied to
    // this conversation, so the section reports itself unavailable.
    auto state = json::parse(build()).value();
    EXPECT_FALSE(state.find("available")->as_bool());
    EXPECT_FALSE(state.find("data")->find("available")->as_bool());
    // Only the data tables.
    fs::remove(ledger_);
    // The old file was removed first because its engine tables would otherwise still be there.
    // Opening the data ledger creates the file anew.
    ASSERT_TRUE(data_jobs::data_ledger_open(ledger_));
    state = json::parse(build()).value();
    EXPECT_FALSE(state.find("available")->as_bool());
    EXPECT_TRUE(state.find("data")->find("available")->as_bool());
}

TEST(TaskStateBlock, RendersFourLinesWithoutTheReadTime) {
    // The plan id mixes Chinese characters with a quote: the characters must come out as they are,
    // the quote escaped. readAt is present in the input so that its absence from the block proves
    // something.
    auto state = json::parse(R"({"available":true,"readAt":"x","tasks":[{"planId":"计划\"1"}]})").value();
    const std::string block = task_state_block_render(state);
    EXPECT_TRUE(block.starts_with("[Tellan live imagery task state]\nThese freshly read local imagery task records "));
    EXPECT_TRUE(block.ends_with(
        "fresh file verification.\n{\"available\":true,\"tasks\":[{\"planId\":\"计划\\\"1\"}]}\n"
        "[/Tellan live imagery task state]\n"))
        << block;
    // One line break for each of the four lines, the last included, so text put after a block
    // starts on a line of its own.
    EXPECT_EQ(std::count(block.begin(), block.end(), '\n'), 4);
}

// Removal ends with the closing marker itself, so the line break after it stays: "a" + block + "b"
// becomes "a", a line break, then "b". An opening marker that is never closed is ordinary text and
// stays, even after a block that was removed.
TEST(TaskStateBlock, StrippingRemovesEveryClosedBlock) {
    const std::string block = task_state_block_render(json::Value(json::Object{}));
    const struct {
        std::string text;
        std::string expected;
    } cases[] = {
        {"a" + block + "b" + block + "c", "a\nb\nc"},
        {"no block", "no block"},
        {"a[Tellan live imagery task state] unclosed", "a[Tellan live imagery task state] unclosed"},
        {"x" + block + "[Tellan live imagery task state] tail", "x\n[Tellan live imagery task state] tail"},
    };
    for (const auto& c : cases) EXPECT_EQ(task_state_blocks_strip(c.text), c.expected) << c.text;
}

TEST(TaskStateBlock, TheLastUserMessageCarriesTheBlock) {
    const json::Value state(json::Object{{"available", json::Value(true)}});
    const std::string block = task_state_block_render(state);
    auto messages = json::parse(R"([{"role":"user","content":"first"},{"role":"assistant","content":"a"},)"
                                R"({"role":"user","content":"old"},{"role":"assistant","content":"b"}])")
                        .value();
    // This message already carries a block, as it would when an earlier result is sent again.
    messages.as_array()[2].as_object()["content"] = json::Value(block + "ask");
    auto inserted = task_state_insert_into_messages(messages, state);
    // Stripping the old block leaves its line break before "ask", and the new block goes in front
    // of that. The message ends up with one block, not two.
    EXPECT_EQ(inserted.as_array()[2].find("content")->as_string(), block + "\nask");
    EXPECT_EQ(inserted.as_array()[0].find("content")->as_string(), "first");

    // Parts instead of text: no block, and no earlier message gets one either.
    auto parts = json::parse(R"([{"role":"user","content":"first"},{"role":"user","content":[{"text":"x"}]}])").value();
    // The last user message decides alone. Its content is a list, so the whole value comes back
    // unchanged instead of the block falling back to "first".
    EXPECT_EQ(task_state_insert_into_messages(parts, state), parts);
    // A value that is not a list of messages is returned as it came.
    EXPECT_EQ(task_state_insert_into_messages(json::Value("text"), state), json::Value("text"));
}

TEST(TaskStateBlock, ARequestBodyEndsWithOneFreshBlock) {
    const json::Value state(json::Object{{"available", json::Value(false)}});
    const std::string block = task_state_block_render(state);
    const std::string old = task_state_block_render(json::Value(json::Object{}));

    // Old blocks sit in three places: at the end of the instructions, as the whole content of a
    // developer message, and after other text in a developer message.
    json::Value body(json::Object{
        {"instructions", json::Value("Be brief." + old + " \n\t")},
        {"input", json::Value(json::Array{
                      json::Value(json::Object{{"role", json::Value("developer")}, {"content", json::Value(old)}}),
                      json::Value(json::Object{{"role", json::Value("developer")},
                                               {"content", json::Value("see " + old)}}),
                      json::Value(json::Object{{"role", json::Value("user")}, {"content", json::Value("hi")}})})}});
    auto out = task_state_insert_into_request(body, state);
    // Stripping leaves a line break, then the blank, line break and tab that followed the old
    // block; the trailing white space is trimmed too.
    EXPECT_EQ(out.find("instructions")->as_string(), "Be brief.");
    const auto& input = out.find("input")->as_array();
    // Three messages came in, the one holding nothing but an old block was dropped, and the fresh
    // one was added.
    ASSERT_EQ(input.size(), 3u);
    // A developer message with text of its own is kept whole, with the block inside it.
    EXPECT_EQ(input[0].find("content")->as_string(), "see " + old);
    // The fresh block comes after the user message too, so it is the last thing in the list.
    EXPECT_EQ(json::to_text(input[2]),
              json::to_text(json::Value(json::Object{{"content", json::Value(block)}, {"role", json::Value("developer")}})));

    // Input that is not a list keeps its value; the block closes the instructions.
    auto text_input = task_state_insert_into_request(
        json::Value(json::Object{{"instructions", json::Value("Rules")}, {"input", json::Value("hello")}}), state);
    // The block is joined to the existing instructions by one line break.
    EXPECT_EQ(text_input.find("instructions")->as_string(), "Rules\n" + block);
    EXPECT_EQ(text_input.find("input")->as_string(), "hello");
    auto bare = task_state_insert_into_request(json::Value(json::Object{}), state);
    // Missing instructions count as empty text, and the joining line break is still written, so
    // the result starts with it.
    EXPECT_EQ(bare.find("instructions")->as_string(), "\n" + block);
    EXPECT_TRUE(bare.find("input")->is_null());
}

}  // namespace
}  // namespace tellan::task_state_context
