// The agent runtime's execution records as the program sets them up: a tool reply's receipt
// and the workspace checks of a workflow.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "app/account.hpp"
#include "app/app_state.hpp"
#include "app/managed_state.hpp"
#include "app/startup.hpp"
#include "app/workspace_settings.hpp"
#include "codex_runtime/codex_state.hpp"
#include "codex_runtime/control.hpp"
#include "codex_runtime/embedded_data.hpp"
#include "codex_runtime/turn.hpp"
#include "codex_stream/run_stream.hpp"
#include "desktop_program.hpp"
#include "execution_receipts/receipt_store.hpp"
#include "mcp_credentials/connector_store.hpp"
#include "runtime_components/gis_python.hpp"
#include "tellan/base/json/reader.hpp"

namespace tellan {
namespace execution_records_test {

namespace stdfs = std::filesystem;

// Builds a signed-in program state in a private directory and runs the three set-up steps the
// tests depend on, in a fixed order. The tests then call what those steps left in the state: the
// delivery of tool replies, the workflow verifier and the saver of embedded results. Each test
// reads the outcome back from the receipts database, the verifier's answer or the extension store.
// Owner, conversation and run ids must agree between what a test registers and what it later asks
// for.
struct RecordsWorld {
    RecordsWorld() {
        // The process id keeps test processes that run at the same time apart. Leftovers under a
        // reused id are removed before the directories are made again.
        dir = stdfs::read_symlink("/proc/self/exe").parent_path() / "execution-records-data" /
              std::to_string(::getpid());
        stdfs::remove_all(dir);
        stdfs::create_directories(dir / "data");
        stdfs::create_directories(dir / "ws");
        app = std::make_shared<app::AppState>();
        app->data_dir = dir / "data";
        state.manage(app);
        state.emplace<app::AccountSource>(app::AccountSource{[]() -> Result<std::string> { return "user-1"; }});
        auto steps = desktop_setup_steps();
        for (const char* name : {"CodexState", "execution records", "embedded results"}) {
            auto step = std::find_if(steps.managed_state.begin(), steps.managed_state.end(),
                                     [&](const app::SetupStep& s) { return s.name == name; });
            EXPECT_NE(step, steps.managed_state.end()) << name;
            // The fatal ASSERT macros cannot be used in a constructor, so a missing step is
            // recorded as a failure and this test keeps the end iterator from being dereferenced.
            if (step != steps.managed_state.end()) {
                EXPECT_TRUE(step->run(state, *app)) << name;
            }
        }
    }
    ~RecordsWorld() {
        // The error_code overload reports a failed removal through its argument instead of
        // throwing, since an exception leaving a destructor would end the process.
        std::error_code ec;
        stdfs::remove_all(dir, ec);
    }

    stdfs::path dir;
    app::ManagedState state;
    std::shared_ptr<app::AppState> app;
};

TEST(ExecutionRecords, AToolReplyWritesTheLinksOfItsReceiptOnce) {
    RecordsWorld world;
    auto& codex = world.state.get<codex_runtime::CodexState>();
    const std::string owner = "user-1", run = "run-1";
    int fds[2];
    // Nobody reads this pipe, so the non-blocking flag makes a write to a full pipe fail instead
    // of hanging the test. The read end stays open until the test's end, because writing to a pipe
    // without a reader raises SIGPIPE.
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    auto writer = std::make_shared<codex_runtime::HostWriter>(fds[1]);
    {
        std::lock_guard lock(codex.live_runs->mutex);
        // The reply is delivered by owner and run id, so the run has to be listed here under the
        // same ids first. The third field joins owner and conversation, here
        // "user-1:conversation-1".
        codex.live_runs->runs[run] = codex_runtime::LiveRun{owner, "conversation-1", owner + ":conversation-1", writer,
                                                            std::make_shared<std::atomic<bool>>(false)};
    }
    ASSERT_TRUE(codex_stream::run_stream_begin(*codex.run_streams, owner, run, "conversation-1", nullptr));
    // The host asked for a tool that starts an imagery job, and one that creates nothing.
    for (const char* line : {R"({"type":"tool","tool":"jobs_start","requestId":"tool-1"})",
                             R"({"type":"tool","tool":"read_file","requestId":"tool-2"})"})
        ASSERT_TRUE(execution_receipts::record_receipt_tool_requests(codex.receipts_path, owner, run,
                                                                     json::parse(line).value()));

    // Both replies have the same shape and carry a jobId, so only the tool recorded for each
    // request id can tell them apart. tool-1 was jobs_start and yields the link
    // "imagery-job:job-9"; tool-2 was read_file, so its job-x must leave no link.
    for (const char* reply : {R"({"type":"response","requestId":"tool-1","value":{"result":{"jobId":"job-9"}}})",
                              R"({"type":"response","requestId":"tool-2","value":{"result":{"jobId":"job-x"}}})"}) {
        auto delivered = codex_runtime::codex_command_deliver(codex, owner, run, json::parse(reply).value());
        ASSERT_TRUE(delivered) << delivered.error().code;
    }

    // Opening the store from its path checks what was written to the database, not what the
    // runtime holds in memory.
    auto db = execution_receipts::receipts_store_open(codex.receipts_path);
    ASSERT_TRUE(db);
    auto links = db->prepare("SELECT kind||':'||reference FROM ai_receipt_links WHERE owner=?1 AND run_id=?2");
    ASSERT_TRUE(links);
    links->bind(1, owner).bind(2, run);
    std::vector<std::string> found;
    while (links->step().value_or(false)) found.push_back(links->column_text(0));
    // Comparing the whole list also catches a duplicate link or one made from job-x, which a
    // search for the expected entry would miss.
    EXPECT_EQ(found, std::vector<std::string>{"imagery-job:job-9"});
    auto replied = db->prepare("SELECT request_id FROM ai_receipt_tools WHERE replied=1");
    ASSERT_TRUE(replied);
    std::vector<std::string> marked;
    while (replied->step().value_or(false)) marked.push_back(replied->column_text(0));
    // A request without a row and a row not marked as replied look the same to this query; the
    // test only requires that tool-2 is not marked.
    EXPECT_EQ(marked, std::vector<std::string>{"tool-1"});
    ::close(fds[0]);
}

TEST(ExecutionRecords, AWorkflowFileCheckRunsOnTheConversationsWorkspace) {
    RecordsWorld world;
    // The set-up steps have already run in the constructor, so the verifier can see this runtime
    // only if it looks it up when called.
    world.state.emplace<runtime_components::GisRuntime>(runtime_components::GisRuntime{"/usr/bin/python3"});
    // The checks below name files by relative path, and this saved folder is what "a.txt" is
    // resolved against for conversation-1.
    ASSERT_TRUE(app::save_workspace_settings(*world.app, world.state, "conversation-1", (world.dir / "ws").string(),
                                             WorkspacePermission::fullAccess));
    std::ofstream(world.dir / "ws" / "a.txt") << "abc";
    const auto* checks = world.state.try_get<codex_runtime::WorkflowChecks>();
    ASSERT_TRUE(checks && checks->verify);
    std::atomic<bool> stop{false};
    struct Case {
        const char* owner;
        const char* check;
        const char* expected;
    };
    // The first and last cases differ only in the owner, so the error in the last one comes from
    // the account and not from the file or the conversation. A missing file is an ordinary
    // negative answer, not an error.
    const Case cases[] = {
        {"user-1", R"({"kind":"file","path":"a.txt"})", R"("verified":true)"},
        {"user-1", R"({"kind":"file","path":"missing.txt"})", R"("verified":false)"},
        // Another account's turn gets no answer about this workspace.
        {"user-2", R"({"kind":"file","path":"a.txt"})", R"("error":"WORKFLOW_VERIFICATION_UNAVAILABLE")"},
    };
    for (const auto& c : cases) {
        // Answers and errors have different fields, so the test searches the JSON text for the one
        // part that decides each case.
        const std::string answer = json::to_text(checks->verify(json::parse(c.check).value(), c.owner, "conversation-1", stop));
        EXPECT_NE(answer.find(c.expected), std::string::npos) << c.check << " " << answer;
    }
}

TEST(ExecutionRecords, AHostsInlineMapResultJoinsTheMcpCallRecords) {
    RecordsWorld world;
    const auto* results = world.state.try_get<codex_runtime::EmbeddedResults>();
    ASSERT_TRUE(results && results->save);
    json::Array line;
    for (int i = 0; i < 64; ++i) line.push_back(json::array({i, i}));
    const json::Value heavy = json::object({{"type", "LineString"}, {"coordinates", json::Value(std::move(line))}});
    // The same call, with the same execution id, is made before and after the store exists, so the
    // store is the only thing that changes between the two results.
    auto save = [&] {
        return results->save("user-1", "conversation-1", "builtin-cesium-mcp", "draw_line", json::Value(json::Object{}),
                             "codex:conversation-1:call_1", heavy);
    };
    // Without the extension store nothing is kept, and the host hears why.
    EXPECT_FALSE(save());
    auto& store = world.state.emplace<mcp_credentials::ExtensionState>();
    // The path must be set before the second save, as the record is then loaded back through this
    // same store.
    store.file = world.dir / "agent-extensions.json";
    auto saved = save();
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ((*saved)["bulkData"], json::Value(true));
    const auto kept = mcp_credentials::extension_store_load(store).value();
    ASSERT_EQ(kept.mcpCalls.size(), 1u);
    // The record keeps the execution id the caller passed in, so a stored result can be matched to
    // the call that made it.
    EXPECT_EQ(kept.mcpCalls[0].executionId, "codex:conversation-1:call_1");
    EXPECT_EQ(kept.mcpCalls[0].owner, std::optional<std::string>("user-1"));
}

}  // namespace execution_records_test
}  // namespace tellan
