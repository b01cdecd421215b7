// The receipt store: run, request and tool writes, result bodies, the link walk and the
// single-row readers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "execution_receipts/receipt_store.hpp"
#include "helpers/both_processes.hpp"
#include "helpers/private_tree.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/base/sqlite/kept_database.hpp"

namespace tellan::execution_receipts {
namespace {

namespace stdfs = std::filesystem;

// Exercises the receipt store through its public functions and checks the outcome in the tables.
// Tests feed JSON text through parsed() to the writers, then read single columns back with SQL, so
// stored rows are compared and not only return values. A run must be begun before its requests,
// tools and replies are written, and the tests follow that order. The link walk is tested on
// values in memory, without a store. The last test has two processes write to one file and counts
// the rows afterwards.
json::Value parsed(std::string_view text) { return json::parse(text).value(); }

// Each test gets its own random directory, so tests running side by side never share a store.
class ReceiptStoreTest : public ::testing::Test {
protected:
    ~ReceiptStoreTest() override {
        std::error_code ec;
        stdfs::remove_all(dir, ec);
    }
    // Returns the first column of each row as text, with SQL NULL shown as "NULL". The statement
    // is declared after the connection and so is destroyed first, before the connection is given
    // back.
    std::vector<std::string> column(const std::string& sql) {
        auto db = receipts_store_open(path).value();
        auto st = db.prepare(sql).value();
        std::vector<std::string> out;
        while (st.step().value()) out.push_back(st.is_null(0) ? "NULL" : st.column_text(0));
        return out;
    }
    stdfs::path dir = stdfs::temp_directory_path() / ("tellan-receipts-" + random_uuid_v4());
    // The subfolder isn't created here: the first opening of the store has to make it, and the
    // first test checks its permissions.
    stdfs::path path = dir / "codex-runtime" / "execution-receipts.sqlite";
};

TEST_F(ReceiptStoreTest, RunsAndRequestsBelongToOneOwnerRunAndConversation) {
    // Must stand before the first write, because a umask acts at the moment a file or folder is
    // created.
    tellan::testing::DesktopUmask umask;
    ASSERT_TRUE(receipt_run_begin(path, "u1", "run-1", "conv-a", "/w"));
    // The agent runtime's folder, made by the first store that opens in it, and the store.
    EXPECT_EQ(tellan::testing::wider_than_private(dir / "codex-runtime"), std::vector<std::string>{});
    ASSERT_TRUE(receipt_run_begin(path, "u1", "run-1", "conv-a", "/w"));  // again: unchanged
    // The same owner and run id with another conversation is a conflict, while an identical repeat
    // is accepted.
    EXPECT_EQ(receipt_run_begin(path, "u1", "run-1", "conv-b", "/w").error(),
              CommandError("RECEIPT_CONFLICT", "执行标识已属于其他会话"));
    EXPECT_TRUE(receipt_run_begin(path, "u2", "run-1", "conv-b", "/w"));  // another owner's run
    ASSERT_TRUE(receipt_request_begin(path, "u1", "run-1", "g1"));
    // run-2 shares owner and conversation with run-1, so the conflict below can only come from g1
    // being bound to run-1.
    ASSERT_TRUE(receipt_run_begin(path, "u1", "run-2", "conv-a", "/w"));
    EXPECT_EQ(receipt_request_begin(path, "u1", "run-2", "g1").error(),
              CommandError("RECEIPT_CONFLICT", "模型请求已属于其他执行"));

    struct Case {
        const char* result;
        const char* code;  // none: recorded
    };
    // A missing or non-text generationId is invalid input. A wrong conversation, or a generation
    // that was never opened, is a conflict. Only the last case is recorded, and its row is read
    // back below.
    const Case cases[] = {
        {R"({"conversationId":"conv-a","state":"settled"})", "RECEIPT_INVALID"},
        {R"({"generationId":7,"conversationId":"conv-a"})", "RECEIPT_INVALID"},
        {R"({"generationId":"g1","conversationId":"conv-b"})", "RECEIPT_CONFLICT"},
        {R"({"generationId":"g-unopened","conversationId":"conv-a"})", "RECEIPT_CONFLICT"},
        {R"({"generationId":"g1","conversationId":"conv-a","state":{"odd":true},"result":{"usage":{"cachedInputTokens":12}}})", nullptr},
    };
    for (const auto& c : cases) {
        auto r = receipt_request_record(path, "u1", "run-1", parsed(c.result));
        // A success is turned into an empty code, so a case that should have failed shows up as a
        // mismatch and error() isn't called on a good result.
        if (c.code) EXPECT_EQ(r ? "" : r.error().code, c.code) << c.result;
        else EXPECT_TRUE(r) << c.result;
    }
    // The state column takes text only: the object {"odd":true} is stored there as "unknown",
    // while the body keeps it unchanged.
    EXPECT_EQ(column("SELECT state FROM ai_receipt_requests WHERE generation_id='g1'"), std::vector<std::string>{"unknown"});
    // The body has a fixed set of members in sorted order. Absent ones become null, except
    // billingScope, which defaults to "hosted". The 12 comes from result.usage because the
    // generation has no cachedInputTokens of its own.
    EXPECT_EQ(column("SELECT body FROM ai_receipt_requests WHERE generation_id='g1'"),
              std::vector<std::string>{
                  R"({"billingScope":"hosted","cachedInputTokens":12,"channelId":null,"channelRevision":null,"conversationId":"conv-a",)"
                  R"("createdAt":null,"errorCode":null,"generationId":"g1","inputTokens":null,"model":null,"outputTokens":null,)"
                  R"("reasoningTokens":null,"selectedModel":null,"state":{"odd":true},"updatedAt":null,"upstreamRequestId":null,"usageKnown":null})"});
    // The default applies only to an absent billingScope; an explicit null stays null.
    EXPECT_EQ(json::to_text(receipt_request_body(parsed(R"({"billingScope":null,"cachedInputTokens":3,"result":{"usage":{"cachedInputTokens":12}}})"))["billingScope"]),
              "null");
    // A value at the top level wins over the one in result.usage: 3, not 12.
    EXPECT_EQ(json::to_text(receipt_request_body(parsed(R"({"cachedInputTokens":3,"result":{"usage":{"cachedInputTokens":12}}})"))["cachedInputTokens"]),
              "3");

    ASSERT_TRUE(receipt_run_finish(path, "u1", "run-1", "completed"));
    // Finishing an unknown run succeeds and adds no row, as the next query shows.
    ASSERT_TRUE(receipt_run_finish(path, "u1", "no-such-run", "failed"));
    EXPECT_EQ(column("SELECT run_id||':'||status FROM ai_receipt_runs WHERE owner='u1' ORDER BY run_id"),
              (std::vector<std::string>{"run-1:completed", "run-2:running"}));
}

TEST_F(ReceiptStoreTest, ToolRequestsAndRepliesLeaveLinks) {
    ASSERT_TRUE(receipt_run_begin(path, "u1", "run-1", "conv-a", "/w"));
    struct Case {
        const char* event;
        const char* purpose;  // none: not recorded
    };
    // A tool counts by its own name, or through mcp_call when both connector and tool name match:
    // r3 is tracked, r4 with another connector isn't. A numeric requestId or a type other than
    // "tool" is passed over too.
    const Case cases[] = {
        {R"({"type":"tool","requestId":"r1","tool":"plan_imagery_batch"})", "imagery"},
        {R"({"type":"tool","requestId":"r2","tool":"jobs_start"})", "imagery-job"},
        {R"({"type":"tool","requestId":"r3","tool":"mcp_call","arguments":{"connectorId":"builtin-data-downloads","toolName":"data_download_start"}})", "data"},
        {R"({"type":"tool","requestId":"r4","tool":"mcp_call","arguments":{"connectorId":"other","toolName":"data_download_start"}})", nullptr},
        {R"({"type":"tool","requestId":"r5","tool":"read_layer"})", nullptr},
        {R"({"type":"tool","requestId":6,"tool":"jobs_start"})", nullptr},
        {R"({"type":"event","requestId":"r7","tool":"jobs_start"})", nullptr},
    };
    // Events that aren't tracked also return success, so the caller needn't sort them out first.
    for (const auto& c : cases) ASSERT_TRUE(record_receipt_tool_requests(path, "u1", "run-1", parsed(c.event))) << c.event;
    ASSERT_TRUE(record_receipt_tool_requests(path, "u1", "run-1", parsed(cases[0].event)));  // twice: one row
    EXPECT_EQ(column("SELECT request_id||':'||purpose FROM ai_receipt_tools ORDER BY request_id"),
              (std::vector<std::string>{"r1:imagery", "r2:imagery-job", "r3:data"}));

    // An answer with an error records nothing; the first good answer records links once.
    ASSERT_TRUE(receipt_tool_reply_record(path, "u1", "run-1", parsed(R"({"type":"response","requestId":"r1","error":"denied"})")));
    // With the replied mark still 0, the same request can take a good answer later.
    EXPECT_EQ(column("SELECT replied FROM ai_receipt_tools WHERE request_id='r1'"), std::vector<std::string>{"0"});
    // The walk finds p2, p1 and p1 again; the repeat is stored once, and px is skipped because it
    // sits under "error".
    ASSERT_TRUE(receipt_tool_reply_record(path, "u1", "run-1",
                                          parsed(R"({"type":"response","requestId":"r1","value":{"result":)"
                                                 R"({"plans":[{"planId":"p2"},{"planId":"p1"},{"planId":"p1"}],"error":{"planId":"px"}}}})")));
    // The request is already marked as replied, so this call succeeds but "late" must not become a
    // link.
    ASSERT_TRUE(receipt_tool_reply_record(path, "u1", "run-1",
                                          parsed(R"({"type":"response","requestId":"r1","value":{"result":{"planId":"late"}}})")));
    // Ordering by rowid shows the order of insertion, which is the order in the answer: p2 before
    // p1.
    EXPECT_EQ(column("SELECT kind||':'||reference FROM ai_receipt_links ORDER BY rowid"),
              (std::vector<std::string>{"imagery:p2", "imagery:p1"}));
    EXPECT_EQ(column("SELECT replied FROM ai_receipt_tools WHERE request_id='r1'"), std::vector<std::string>{"1"});
}

TEST(ReceiptLinks, WalkDepthSizeAndCount) {
    // `levels` containers wrap the object that holds the id.
    auto nested = [](int levels, std::string id) {
        json::Value v = json::object({{"planId", json::Value(std::move(id))}});
        // Wraps in an array on even steps and in an object on odd ones, so the walk is tested
        // through both. Two levels give {"inner":[{"planId":"p"}]}.
        for (int i = 0; i < levels; ++i) v = (i % 2) ? json::object({{"inner", std::move(v)}}) : json::Value(json::Array{std::move(v)});
        return v;
    };
    struct Case {
        json::Value value;
        std::size_t found;
    };
    // These pairs sit on either side of the limits. Eight wrappers put the id's object at depth 8,
    // equal to kMaxLinkDepth and still read; nine put it one too deep. An id may have 160
    // characters but not 161, an empty id is ignored, and nothing under "error" is collected.
    const Case cases[] = {
        {nested(8, "p"), 1},
        {nested(9, "p"), 0},
        {json::object({{"planId", json::Value(std::string(160, 'x'))}}), 1},
        {json::object({{"planId", json::Value(std::string(161, 'x'))}}), 0},
        {json::object({{"planId", json::Value("")}}), 0},
        {json::object({{"error", json::object({{"planId", json::Value("e")}})}}), 0},
    };
    for (const auto& c : cases) {
        std::vector<std::string> found;
        receipt_collect_links(c.value, "imagery", found);
        EXPECT_EQ(found.size(), c.found) << json::to_text(c.value);
    }
    json::Array many;
    for (int i = 0; i < 150; ++i) many.push_back(json::object({{"taskId", json::Value("t" + std::to_string(i))}}));
    std::vector<std::string> found;
    // "a" alone offers t0 to t149, more than kMaxLinks. The walk stops adding at 100, so t99 is
    // the last one kept and "b" contributes nothing.
    receipt_collect_links(json::object({{"a", json::Value(many)}, {"b", json::Value(many)}}), "data", found);
    EXPECT_EQ(found.size(), 100u);
    EXPECT_EQ(found.back(), "t99");
}

TEST_F(ReceiptStoreTest, RowReaders) {
    ASSERT_TRUE(receipt_run_begin(path, "u1", "run-1", "conv-a", "/w"));
    // This connection stays open while receipt_run_finish writes through the path, so the second
    // snapshot shows that a change made by another use of the store is visible here.
    auto db = receipts_store_open(path).value();
    auto open_run = receipt_run_snapshot_row(db, "u1", "run-1").value();
    // The reader's result has two layers: value() unwraps a possible database error, and the
    // optional inside says whether there was a row. It's checked before being dereferenced.
    ASSERT_TRUE(open_run);
    EXPECT_EQ(open_run->finishedAt, std::nullopt);
    EXPECT_EQ(open_run->conversationId, "conv-a");
    ASSERT_TRUE(receipt_run_finish(path, "u1", "run-1", "failed"));
    EXPECT_TRUE(receipt_run_snapshot_row(db, "u1", "run-1").value()->finishedAt);
    EXPECT_EQ(receipt_tool_row(db, "u1", "run-1", "none").value(), std::nullopt);
    // run-1 exists, but under u1: for another owner the row is simply absent, which isn't an
    // error.
    EXPECT_EQ(receipt_run_context_row(db, "u2", "run-1").value(), std::nullopt);
    // Replaces the text with a one-byte blob. The reader must then report an error; an empty
    // optional would still count as success and fail the check below.
    ASSERT_TRUE(db.exec("UPDATE ai_receipt_runs SET conversation=x'05'"));
    EXPECT_FALSE(receipt_run_context_row(db, "u1", "run-1"));
}

// The receipt store written by two processes at once, each through its kept connections (the
// child of fork() leaves the ones it inherited alone): every write of both lands.
TEST(KeptReceiptStore, TwoProcessesWriteOneStoreAtOnce) {
    const stdfs::path dir = stdfs::temp_directory_path() / ("tellan-kept-" + random_uuid_v4());
    const stdfs::path path = dir / "execution-receipts.sqlite";
    // Leaves a kept connection in this process before the second one starts, so the child inherits
    // it.
    ASSERT_TRUE(receipt_run_begin(path, "u1", "seed", "c", "/w"));  // kept by this process
    constexpr int kRuns = 150;
    // Reports through its return value, since a failed check inside a child process wouldn't reach
    // the parent's test. The prefix keeps run and generation ids of the two processes apart; a
    // shared generation id would be a conflict.
    auto write_runs = [&](const std::string& prefix) {
        for (int i = 0; i < kRuns; ++i) {
            const std::string run = prefix + std::to_string(i);
            // The order matters: the request needs its run, and the finish comes last. The first
            // failure ends the loop.
            if (!receipt_run_begin(path, "u1", run, "c", "/w") || !receipt_request_begin(path, "u1", run, run + "-g") ||
                !receipt_run_finish(path, "u1", run, "completed"))
                return false;
        }
        return true;
    };
    const auto both = tellan::testing::run_in_both_processes(write_runs);
    EXPECT_EQ(both.child_exit, 0);
    EXPECT_TRUE(both.parent);
    {
        // The inner block ends the use of this connection before the idle ones are closed below;
        // one still held would keep the write-ahead log in place.
        auto db = receipts_store_open(path).value();
        // The comparison yields 1 or 0, so SUM counts the completed runs. The seed run is filtered
        // out by name; it has no request, so the inner count needs no filter.
        auto st = db.prepare(
                        "SELECT COUNT(*),SUM(status='completed'),(SELECT COUNT(*) FROM ai_receipt_requests) FROM "
                        "ai_receipt_runs WHERE run_id<>'seed'")
                      .value();
        ASSERT_TRUE(st.step().value());
        // Two processes with 150 runs each make 300 runs, all completed, with one request apiece.
        // A lower count would mean a lost write.
        EXPECT_EQ(st.column_int64(0), 2 * kRuns);
        EXPECT_EQ(st.column_int64(1), 2 * kRuns);
        EXPECT_EQ(st.column_int64(2), 2 * kRuns);
    }
    sqlite::kept_databases_close_idle();
    // The last connection closed folded the log back: no write-ahead log is left.
    EXPECT_FALSE(stdfs::exists(path.string() + "-wal"));
    std::error_code ec;
    stdfs::remove_all(dir, ec);
}

}  // namespace
}  // namespace tellan::execution_receipts
