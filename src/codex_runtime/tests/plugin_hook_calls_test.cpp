// The program's side of a plug-in hook's MCP tool call: the line's checks, the call's answer,
// its event and the stop of a background turn whose hook needs a person.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "app/managed_state.hpp"
#include "codex_runtime/plugin_hook_calls.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/record.hpp"

namespace tellan::codex_runtime::testing {
namespace plugin_hook_calls_test {

// 64 hex digits, the one length that is accepted; the refused cases below miss it by one digit
// either way or by one letter.
const std::string kCallId(64, 'a');

// The lines a writer sent, once it is closed.
struct HostEnd {
    // The thread reads from fds[0], which lines() closes; fds[1] goes to the writer and is not
    // touched here again.
    int fds[2] = {-1, -1};
    std::shared_ptr<HostWriter> writer;
    // Filled by the reader thread without a lock, so it may be read only after the join in
    // lines().
    std::string received;
    std::thread reader;
    HostEnd() {
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        writer = std::make_shared<HostWriter>(fds[1]);
        // Reading runs beside the code under test, so a long line cannot fill the pipe and block
        // the writer.
        reader = std::thread([this] {
            char buffer[4096];
            // Zero means that the write end is closed, a negative value that the read failed; both
            // end the thread.
            ssize_t n;
            while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) received.append(buffer, static_cast<std::size_t>(n));
        });
    }
    std::vector<json::Value> lines() {
        // The order matters: the reader sees the end of the pipe only after the writer is closed,
        // so joining first would wait forever. Call this once for each HostEnd, because a second
        // join would throw and a thread left unjoined ends the program.
        writer->close();
        reader.join();
        ::close(fds[0]);
        std::vector<json::Value> out;
        std::istringstream in(received);
        for (std::string line; std::getline(in, line);) out.push_back(json::parse(line).value());
        return out;
    }
};

json::Value hook_line(bool with_run_id = true) {
    json::Value line = json::object({{"type", "pluginHookMcp"},
                                     {"requestId", "req-1"},
                                     {"callId", kCallId},
                                     {"target", json::object({{"pluginId", "p"}, {"handlerIndex", 0}})},
                                     {"arguments", json::object({{"q", 1}})},
                                     {"threadId", "t"}});
    // Without the run id the key is missing altogether, which the event must report as null.
    if (with_run_id) line["hookRunId"] = "pre-tool-use:0:hooks.json:call1";
    return line;
}

TEST(PluginHookCalls, OnlyARequestIdAndA64DigitCallIdMakeAnExecutionId) {
    auto valid = plugin_hook_execution_id(hook_line(), "run-1");
    ASSERT_TRUE(valid);
    EXPECT_EQ(*valid, "hook:run-1:" + kCallId);
    // Upper-case hex digits count too.
    EXPECT_TRUE(plugin_hook_execution_id(json::object({{"requestId", "r"}, {"callId", std::string(64, 'F')}}), "x"));
    // In order: a call id one digit short, one digit long, and of the right length but with a "g";
    // then a request id that is empty, a number or missing; then no call id.
    const json::Value refused[] = {
        json::object({{"requestId", "r"}, {"callId", std::string(63, 'a')}}),
        json::object({{"requestId", "r"}, {"callId", std::string(65, 'a')}}),
        json::object({{"requestId", "r"}, {"callId", std::string(63, 'a') + "g"}}),
        json::object({{"requestId", ""}, {"callId", kCallId}}),
        json::object({{"requestId", 7}, {"callId", kCallId}}),
        json::object({{"callId", kCallId}}),
        json::object({{"requestId", "r"}}),
    };
    for (const auto& line : refused) {
        auto id = plugin_hook_execution_id(line, "run-1");
        ASSERT_FALSE(id) << json::to_text(line);
        EXPECT_EQ(id.error(), CommandError("PLUGIN_HOOK_INVALID", "插件自动化运行目标无效"));
    }
}

TEST(PluginHookCalls, TheAnswerEventAndStopFollowTheCallsOutcome) {
    struct Case {
        const char* label;
        // What the stubbed source returns, handed back unchanged for each case.
        Result<json::Value> outcome;
        bool background;
        bool with_run_id;
        // Null when the call itself came back, even if the tool reported an error in its result.
        json::Value event_error;
        bool success;
        bool interrupts;
    };
    // The call succeeds but its result says isError, so the event has success false and no error
    // code.
    const json::Value tool_error = json::object(
        {{"isError", true}, {"content", json::Value(json::Array{json::object({{"type", "text"}, {"text", "no"}})})}});
    // An interrupt needs both a background turn and one of the two codes that ask for a person.
    // The last two cases each drop one of these conditions.
    const Case cases[] = {
        {"a result", json::object({{"content", json::Value(json::Array{})}}), false, true, json::Value(), true, false},
        {"a result that is itself an error", tool_error, false, true, json::Value(), false, false},
        {"approval needed in a background turn", fail("APPROVAL_REQUIRED", "需要确认"), true, true,
         json::Value("APPROVAL_REQUIRED"), false, true},
        {"input needed in a background turn", fail("USER_INPUT_REQUIRED", "需要回答"), true, true,
         json::Value("USER_INPUT_REQUIRED"), false, true},
        {"approval needed while a person watches", fail("APPROVAL_REQUIRED", "需要确认"), false, true,
         json::Value("APPROVAL_REQUIRED"), false, false},
        {"another failure in a background turn", fail("MCP_RESULT_UNKNOWN", "未确认"), true, false,
         json::Value("MCP_RESULT_UNKNOWN"), false, false},
    };
    for (const auto& c : cases) {
        HostEnd host;
        std::vector<json::Value> events;
        std::optional<PluginHookCall> seen;
        PluginHookSources sources;
        sources.call = [&](const PluginHookCall& call) {
            seen = call;
            return c.outcome;
        };
        auto stop = std::make_shared<std::atomic<bool>>(false);
        // The call starts with an empty target and empty arguments, so the values checked in
        // "seen" can come only from the line.
        PluginHookCall call{"user-1", "conv", "hook:run-1:" + kCallId, {}, {}, c.background, stop,
                            std::make_shared<std::atomic<bool>>(false)};
        serve_plugin_hook_call(
            sources, *host.writer,
            [&](json::Value event) {
                events.push_back(std::move(event));
                return Result<void>();
            },
            hook_line(c.with_run_id), call);
        // Closes the writer, so whatever the call sent has arrived before it is counted.
        auto lines = host.lines();
        ASSERT_TRUE(seen) << c.label;
        EXPECT_EQ(seen->target, hook_line()["target"]) << c.label;
        EXPECT_EQ(seen->arguments, hook_line()["arguments"]) << c.label;
        ASSERT_EQ(events.size(), 1u) << c.label;
        EXPECT_EQ(events[0], json::object({{"type", "pluginHookMcpResult"},
                                           {"executionId", "hook:run-1:" + kCallId},
                                           {"hookRunId", c.with_run_id ? hook_line()["hookRunId"] : json::Value()},
                                           {"error", c.event_error},
                                           {"success", c.success}}))
            << c.label;
        // The response comes first and the interrupt second, so the host has its answer before the
        // turn is stopped.
        ASSERT_EQ(lines.size(), c.interrupts ? 2u : 1u) << c.label;
        EXPECT_EQ(lines[0]["type"].as_string(), "response") << c.label;
        EXPECT_EQ(lines[0]["requestId"].as_string(), "req-1") << c.label;
        // A failed call is still answered as a tool result with isError set, not as an error of
        // the request.
        EXPECT_EQ(lines[0].find("error"), nullptr) << c.label;
        if (c.outcome) {
            EXPECT_EQ(lines[0]["value"], *c.outcome) << c.label;
        } else {
            EXPECT_EQ(lines[0]["value"]["isError"], json::Value(true)) << c.label;
            // The text joins code and message, for example "APPROVAL_REQUIRED: 需要确认".
            EXPECT_EQ(lines[0]["value"]["content"].as_array().front()["text"].as_string(),
                      c.outcome.error().code + ": " + c.outcome.error().message)
                << c.label;
        }
        if (c.interrupts) EXPECT_EQ(lines[1], json::object({{"type", "interrupt"}})) << c.label;
        // The turn's stop flag is raised in the same cases that send the interrupt.
        EXPECT_EQ(stop->load(), c.interrupts) << c.label;
    }
}

TEST(PluginHookCalls, ATurnGetsTheOwnersGroupsExceptAnIsolatedWorker) {
    app::ManagedState state;
    // With no sources installed the answer is a null value, not an error.
    auto none = turn_plugin_hooks(state, "user-1", false);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->is_null());
    std::vector<std::string> asked;
    state.emplace<PluginHookSources>(PluginHookSources{[&](const std::string& owner) -> Result<json::Value> {
        asked.push_back(owner);
        if (owner == "broken") return fail("PLUGIN_CHANGED", "插件包在检查后发生变化，请重新检查");
        return json::Value(json::Array{json::object({{"pluginId", owner}})});
    }});
    auto groups = turn_plugin_hooks(state, "user-1", false);
    ASSERT_TRUE(groups);
    EXPECT_EQ(*groups, json::Value(json::Array{json::object({{"pluginId", "user-1"}})}));
    // An isolated worker gets the same null although a source is now installed.
    auto worker = turn_plugin_hooks(state, "user-1", true);
    ASSERT_TRUE(worker);
    EXPECT_TRUE(worker->is_null());
    auto broken = turn_plugin_hooks(state, "broken", false);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().code, "PLUGIN_CHANGED");
    // Three turns asked after the source was installed, yet it saw two owners: the worker's turn
    // did not reach it.
    EXPECT_EQ(asked, (std::vector<std::string>{"user-1", "broken"}));
}

}  // namespace plugin_hook_calls_test
}  // namespace tellan::codex_runtime::testing
