// The routed set, the argument decoders of every row and the result encoding.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "app/command_vocabulary.hpp"
#include "background_runtime/routed_commands.hpp"
#include "tellan/base/json/reader.hpp"

namespace tellan::background_runtime {
namespace {

// Checks the table of routed commands, the decoders of their arguments and the encoder of their
// results, without a running runtime. The tests follow the path of a call: the name is matched,
// the row's arguments are decoded in order up to the first fault, and the outcome becomes JSON.
// The table is held against two other lists, the application's vocabulary and the keys written out
// below, so a new or renamed command has to be changed in all of them. The two small helpers build
// inputs, which must be valid JSON, and the expected error texts.
json::Value parse(std::string_view text) { return json::parse(text).value(); }

// Builds the error a decoder gives for a bad argument, with the key inside the message. Callers
// compare the whole text, so a change of code, wording or member order shows up in the tests.
std::string input_error(std::string_view key) {
    return R"({"code":"BACKGROUND_INPUT","message":"后台参数 )" + std::string(key) + R"( 无效"})";
}

TEST(RoutedSet, MembershipIsTheWholeNameExactly) {
    // The count changes with every command added or removed; the signature list below repeats it.
    EXPECT_EQ(routed_commands().size(), 58u);
    for (std::string_view name : {"jobs_get", "data_download_start_auto", "billing_run_snapshot", "cache_relocation_start",
                                  "background_command_write", "jobs_list", "jobs_events", "jobs_for_plan"})
        EXPECT_TRUE(routes(name)) << name;
    // The first five are near misses: another case, one letter short, one letter too many, a
    // trailing space and the empty name. The rest are whole names that the table does not route.
    for (std::string_view name : {"Jobs_get", "jobs_ge", "jobs_gets", "jobs_get ", "", "data_download_preview",
                                  "codex_turn", "mcp_call", "runtime_status", "runtime_stop", "background_status",
                                  "approvals_grant", "plans_create"})
        EXPECT_FALSE(routes(name)) << name;
}

// The runtime serves exactly the names the vocabulary routes, route-only names included.
TEST(RoutedSet, IsTheVocabularysRoutedSet) {
    // Sets compare names regardless of order. They also drop duplicates, so a row entered twice is
    // caught by the count in the test above, not here.
    std::set<std::string_view> vocabulary, rows;
    for (const auto& entry : app::command_vocabulary())
        if (entry.routed) vocabulary.insert(entry.name);
    for (const auto& row : routed_commands()) rows.insert(row.name);
    EXPECT_EQ(rows, vocabulary);
}

// The web view calls these names with these keys; a renamed key would break it silently.
TEST(RoutedSet, EveryRowReadsTheKeysTheWebViewSends) {
    // Each signature lists a command's keys in decoding order, separated by one space, with "?"
    // after a key that may be left out. A command without arguments has an empty signature.
    const std::map<std::string_view, std::string_view> signatures = {
        {"billing_runs_list", "conversationId? offset?"},
        {"billing_run_snapshot", "runId"},
        {"agent_tasks_spawn", "conversationId idempotencyKey draft"},
        {"agent_tasks_list", "conversationId"},
        {"agent_tasks_get", "conversationId taskId"},
        {"agent_tasks_read_file", "conversationId taskId path"},
        {"agent_tasks_cancel", "conversationId taskId"},
        {"background_command_prepare", "conversationId idempotencyKey draft"},
        {"background_command_list", "conversationId offset?"},
        {"background_command_get", "conversationId commandId"},
        {"background_command_start", "conversationId commandId planHash confirmed"},
        {"background_command_stop", "conversationId commandId expectedStatus?"},
        {"background_command_write", "conversationId commandId input? closeStdin"},
        {"ai_schedules_create", "conversationId name prompt nextRunAt repeatSeconds? executionId history?"},
        {"ai_schedules_list", "conversationId"},
        {"ai_schedules_set_enabled", "scheduleId enabled nextRunAt?"},
        {"ai_schedules_run_events", "runId"},
        {"ai_schedules_cancel_run", "runId"},
        {"ai_schedules_retry_run", "runId"},
        {"jobs_start", "planId planHash approvalId idempotencyKey conversationId"},
        {"jobs_start_auto", "planId conversationId idempotencyKey"},
        {"jobs_resume", "jobId"},
        {"jobs_pause", "jobId"},
        {"jobs_cancel", "jobId"},
        {"jobs_get", "jobId"},
        {"jobs_for_plan", "planId"},
        {"jobs_list", ""},
        {"jobs_active", ""},
        {"jobs_events", "jobId afterSeq"},
        {"artifacts_inspect", "jobId"},
        {"imagery_tasks_list", "conversationId"},
        {"imagery_tasks_cleanup", "conversationId planIds action"},
        {"data_download_plan", "conversationId title idempotencyKey request"},
        {"data_download_list", "conversationId"},
        {"data_download_get", "conversationId taskId"},
        {"data_download_start", "conversationId taskId planHash confirmed expectedStatus?"},
        {"data_download_start_auto", "conversationId taskId planHash expectedStatus?"},
        {"data_download_cancel", "conversationId taskId expectedStatus?"},
        {"data_download_discard", "conversationId taskId"},
        {"data_download_cleanup", "conversationId taskId action"},
        {"data_download_inspect", "conversationId taskId"},
        {"schedules_create", "conversationId planId name nextRunAt repeatSeconds? maxRetries? executionId"},
        {"schedules_list", "conversationId"},
        {"schedules_set_enabled", "scheduleId enabled nextRunAt?"},
        {"schedules_runs", "conversationId"},
        {"schedules_cancel_run", "runId"},
        {"data_schedules_create", "conversationId taskId name nextRunAt repeatSeconds? executionId"},
        {"data_schedules_list", "conversationId"},
        {"data_schedules_set_enabled", "scheduleId enabled nextRunAt?"},
        {"data_schedules_runs", "conversationId"},
        {"data_schedules_cancel_run", "runId"},
        {"cache_inventory", ""},
        {"cache_maintenance_start", "action jobIds?"},
        {"cache_maintenance_status", "operationId"},
        {"cache_maintenance_cancel", "operationId"},
        {"cache_relocation_preflight", "targetPath"},
        {"cache_relocation_start", "targetPath"},
        {"native_tool_run", "conversationId tool arguments? executionKey"},
    };
    // A map drops a repeated name, so this also shows that no command was entered twice above.
    // With equal counts, finding every row's name below leaves no signature without a row.
    ASSERT_EQ(signatures.size(), 58u);
    for (const auto& row : routed_commands()) {
        auto it = signatures.find(row.name);
        // Stops the test before the iterator is used, since a row without a signature would give
        // the end iterator.
        ASSERT_NE(it, signatures.end()) << row.name;
        // Optional keys are found by decoding an empty object: they alone come out as none.
        std::string keys;
        for (const auto& spec : row.args) {
            // With no members to read, a decoder can succeed just when its type accepts absence,
            // so the table needs no separate flag for it.
            bool optional = arg(parse("{}"), spec).has_value();
            // For billing_runs_list this builds "conversationId?" and then adds " offset?"; the
            // space goes in only when something stands before it.
            keys += (keys.empty() ? "" : " ") + std::string(spec.key) + (optional ? "?" : "");
        }
        // Compares order as well as names, because decoding stops at the first bad key and so the
        // order decides which key an error names.
        EXPECT_EQ(keys, it->second) << row.name;
    }
}

// One row per type: what each decoder takes and what it refuses.
TEST(RoutedArguments, EachTypeTakesItsOwnJsonKindOnly) {
    struct Case {
        ArgType type;
        std::string_view value;  // the member's JSON, or empty for an absent member
        bool accepted;
    };
    // The numeric cases sit on the edges: 18446744073709551615 is the largest 64-bit value,
    // 4294967295 the largest for 32 bits and 255 for 8 bits, and one more than the last two is
    // refused rather than cut down. Numbers written as 5.0 or 5e0 are refused even though they are
    // whole. Optional types take both null and an absent member, while the required ones refuse
    // absence. Lists are refused whole when a single element has the wrong kind.
    const Case cases[] = {
        {ArgType::text, R"("")", true},
        {ArgType::text, R"("plan-1")", true},
        {ArgType::text, "7", false},
        {ArgType::text, "null", false},
        {ArgType::text, "", false},
        {ArgType::optional_text, "", true},
        {ArgType::optional_text, "null", true},
        {ArgType::optional_text, "1", false},
        {ArgType::boolean, "true", true},
        {ArgType::boolean, R"("true")", false},
        {ArgType::boolean, "", false},
        {ArgType::u64, "0", true},
        {ArgType::u64, "18446744073709551615", true},
        {ArgType::u64, "-1", false},
        {ArgType::u64, R"("3")", false},
        {ArgType::u64, "5.0", false},
        {ArgType::u64, "5e0", false},
        {ArgType::optional_u32, "4294967295", true},
        {ArgType::optional_u32, "4294967296", false},
        {ArgType::optional_u32, "-1", false},
        {ArgType::optional_u32, "1.5", false},
        {ArgType::optional_u32, R"("60")", false},
        {ArgType::optional_u32, "null", true},
        {ArgType::optional_u32, "", true},
        {ArgType::optional_u8, "255", true},
        {ArgType::optional_u8, "256", false},
        {ArgType::date_time, R"("2026-03-01T08:00:00+08:00")", true},
        {ArgType::date_time, R"("2026-03-01 08:00:00Z")", true},
        {ArgType::date_time, R"("2026-03-01")", false},
        {ArgType::date_time, "null", false},
        {ArgType::optional_date_time, "null", true},
        {ArgType::optional_date_time, "", true},
        {ArgType::optional_date_time, R"("tomorrow")", false},
        {ArgType::text_list, "[]", true},
        {ArgType::text_list, R"(["a","b"])", true},
        {ArgType::text_list, R"(["a",1])", false},
        {ArgType::text_list, "", false},
        {ArgType::optional_text_list, "null", true},
        {ArgType::optional_text_list, R"(["a",2])", false},
        {ArgType::optional_json, R"({"any":[1]})", true},
        {ArgType::optional_json, "", true},
        {ArgType::maintenance_action, R"("verify")", true},
        {ArgType::maintenance_action, R"("migrate")", true},
        {ArgType::maintenance_action, R"("Verify")", false},
        {ArgType::data_request, R"({"kind":"tiles3d","spec":{"tilesetUrl":"https://x/tileset.json"}})", true},
        {ArgType::data_request, R"({"kind":"shapefile","spec":{}})", false},
        {ArgType::agent_task_draft, R"({"name":"n","prompt":"p"})", true},
        {ArgType::agent_task_draft, R"({"name":"n","prompt":"p","extra":1})", false},
        {ArgType::command_draft, R"({"title":"t","command":["ls","-l"],"timeoutMs":null})", true},
        {ArgType::command_draft, R"({"title":"t","command":"ls -l"})", false},
        {ArgType::command_draft, "", false},
    };
    for (const auto& c : cases) {
        // An empty value leaves the member out, giving {}; the value 7 gives {"key":7}. That keeps
        // absence apart from an explicit null.
        std::string args = c.value.empty() ? "{}" : R"({"key":)" + std::string(c.value) + "}";
        // Decodes through a spec made on the spot, so a type is tested without depending on any
        // row of the table.
        auto decoded = arg(parse(args), {"key", c.type});
        EXPECT_EQ(decoded.has_value(), c.accepted) << static_cast<int>(c.type) << " " << args;
        if (!decoded) {
            // A refusal names the key and not the expected type, so one text fits all the refused
            // cases.
            EXPECT_EQ(json::to_text(decoded.error()), input_error("key"));
        }
    }
}

TEST(RoutedArguments, DecodedValuesKeepTheirMeaning) {
    auto at = arg(parse(R"({"nextRunAt":"2026-03-01T08:00:00+08:00"})"), {"nextRunAt", ArgType::date_time});
    ASSERT_TRUE(at);
    // The offset is eight hours ahead of UTC, so 08:00 there is midnight UTC on the same day. The
    // decoder keeps the instant and drops the offset.
    EXPECT_EQ(format_rfc3339(std::get<UtcTime>(*at)), "2026-03-01T00:00:00Z");

    auto none = arg(parse(R"({"repeatSeconds":null})"), {"repeatSeconds", ArgType::optional_u32});
    ASSERT_TRUE(none);
    // A null still yields the variant's 32-bit optional, only empty. Code that reads the argument
    // can therefore ask for the same alternative whether or not a number was sent.
    EXPECT_FALSE(std::get<std::optional<std::uint32_t>>(*none).has_value());

    auto draft = arg(parse(R"({"draft":{"name":"n","prompt":"p"}})"), {"draft", ArgType::agent_task_draft});
    ASSERT_TRUE(draft);
    // The draft left these two members out: a task is read-only and has no input files unless the
    // caller says otherwise.
    EXPECT_TRUE(std::get<records::AgentTaskDraft>(*draft).readOnly);
    EXPECT_TRUE(std::get<records::AgentTaskDraft>(*draft).inputFiles.empty());
}

TEST(RoutedArguments, RowsDecodeInOrderAndStopAtTheFirstFault) {
    // The lookup gives a pointer, used here without a check because the name is known to be in the
    // table.
    const RoutedCommand& jobs_start = *routed_command("jobs_start");
    struct Case {
        std::string_view args;
        std::string_view failing;  // empty: decodes
    };
    // The fourth case lacks planId and planHash, and the error names planId, the earlier one in
    // the row. In the seventh an unknown member is ignored, unlike in the request around the
    // arguments, where an extra member is refused. An array has no members at all, so it fails on
    // the first key.
    const Case cases[] = {
        {R"({"planHash":"h","approvalId":"a","idempotencyKey":"k"})", "planId"},
        {R"({"planId":null,"planHash":"h","approvalId":"a","idempotencyKey":"k"})", "planId"},
        {R"({"planId":7,"planHash":"h","approvalId":"a","idempotencyKey":"k"})", "planId"},
        {R"({"approvalId":"a","idempotencyKey":"k"})", "planId"},
        {R"({"planId":"p","planHash":"h","approvalId":"a"})", "idempotencyKey"},
        {R"({"planId":"p","planHash":"h","approvalId":"a","idempotencyKey":"k"})", "conversationId"},
        {R"({"planId":"p","planHash":"h","approvalId":"a","idempotencyKey":"k","conversationId":"c","other":1})", ""},
        {R"([1,2])", "planId"},
    };
    for (const auto& c : cases) {
        auto decoded = decode_args(jobs_start, parse(c.args));
        if (c.failing.empty()) {
            ASSERT_TRUE(decoded) << c.args;
            // Results are placed by row order, not by the order in the JSON: planId is 0, planHash
            // 1, approvalId 2 and idempotencyKey 3.
            EXPECT_EQ(std::get<std::string>((*decoded)[3]), "k");
        } else {
            ASSERT_FALSE(decoded) << c.args;
            EXPECT_EQ(json::to_text(decoded.error()), input_error(c.failing)) << c.args;
        }
    }
    auto billing = decode_args(*routed_command("billing_runs_list"), parse("{}"));
    ASSERT_TRUE(billing);
    // Left-out optional arguments still take their places in the result, so index 1 is the offset
    // even though nothing was sent.
    EXPECT_FALSE(std::get<std::optional<std::string>>((*billing)[0]));
    EXPECT_FALSE(std::get<std::optional<std::uint32_t>>((*billing)[1]));
}

TEST(RoutedResults, EncodeKeepsErrorsAndValues) {
    EXPECT_EQ(json::to_text(encode(json::Value()).value()), "null");
    EXPECT_EQ(json::to_text(encode(json::Value("op-1")).value()), R"("op-1")");
    // An error passes through as the error side of the outcome with its code and message kept, so
    // it cannot be mistaken for a result.
    auto failed = encode(std::unexpected(CommandError("JOB_NOT_FOUND", "任务不存在")));
    ASSERT_FALSE(failed);
    EXPECT_EQ(json::to_text(failed.error()), R"({"code":"JOB_NOT_FOUND","message":"任务不存在"})");
}

}  // namespace
}  // namespace tellan::background_runtime
