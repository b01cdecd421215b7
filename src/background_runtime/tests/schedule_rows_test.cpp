// The plan- and data-schedule rows of the routed set reach their bodies.
#include <gtest/gtest.h>

#include "app/account.hpp"
#include "app/app_state.hpp"
#include "app/managed_state.hpp"
#include "background_runtime/server.hpp"
#include "fixture.hpp"
#include "tellan/base/json/reader.hpp"

namespace tellan::background_runtime {
namespace {

const Endpoint kScheduleEndpoint{4000, 77, 1, std::string(64, 'f')};

// The ledger path is in a fresh folder, so no schedule or run exists in it. The two list commands
// must answer an empty array, and the four changes must answer the not-found error of their own
// domain. Such an error can stand as proof that a row is routed, because its code and message come
// from the command's body.
TEST(ScheduleRows, RoutedScheduleRowsRunTheirBodies) {
    app::ManagedState state;
    auto app = std::make_shared<app::AppState>();
    app->ledger_path = testing::fresh_dir("schedule-rows") / "agent-tasks.sqlite";
    state.manage(app);
    state.emplace<app::AccountSource>(app::AccountSource{[]() -> Result<std::string> { return std::string("u"); }});
    struct Case {
        const char* command;
        const char* args;
        std::string answer;
    };
    const Case cases[] = {
        {"schedules_list", R"({"conversationId":"conv-0001"})", "[]"},
        {"schedules_runs", R"({"conversationId":"conv-0001"})", "[]"},
        {"schedules_set_enabled", R"({"scheduleId":"s","enabled":false})",
         R"({"code":"SCHEDULE_NOT_FOUND","message":"Schedule was not found"})"},
        {"schedules_cancel_run", R"({"runId":"r"})",
         R"({"code":"SCHEDULE_NOT_FOUND","message":"运行记录不存在或已经结束"})"},
        {"data_schedules_set_enabled", R"({"scheduleId":"s","enabled":true,"nextRunAt":null})",
         R"({"code":"DATA_SCHEDULE_NOT_FOUND","message":"当前账号没有此定时任务"})"},
        {"data_schedules_cancel_run", R"({"runId":"r"})",
         R"({"code":"DATA_SCHEDULE_NOT_FOUND","message":"当前账号没有此运行记录"})"},
    };
    for (const auto& c : cases) {
        auto outcome = dispatch(state, kScheduleEndpoint, c.command, json::parse(c.args).value());
        // Success and failure go through one comparison: a value is printed as JSON and an error
        // as its code and message object. An unexpected error therefore shows its full text in the
        // test output, next to the command's name.
        EXPECT_EQ(outcome ? json::to_text(*outcome) : json::to_text(outcome.error()), c.answer) << c.command;
    }
}

}  // namespace
}  // namespace tellan::background_runtime
