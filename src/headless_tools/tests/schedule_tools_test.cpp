// The agent's imagery schedule tools: a schedule made from the conversation's own plan under
// the call's key, and the listing of schedules with their runs.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "headless_fixture.hpp"
#include "imagery_plan_fixture.hpp"
#include "tellan/base/json/record.hpp"

namespace tellan::headless_tools {
namespace {

using testing::shown;

// Plans imagery first, then creates a schedule from that plan through the tools and reads it back
// from the listing. The fixture adds a set of imagery plans to the headless harness, opened on the
// same ledger and conversation that the tools use, so a plan made by plan_imagery belongs to the
// conversation that schedules it. Creation must follow planning, because the schedule tool takes
// the plan's id.
class ScheduleTools : public testing::HeadlessTest {
protected:
    void SetUp() override {
        HeadlessTest::SetUp();
        plans_.emplace(harness_.app().ledger_path, conversation_);
    }
    // Gives the new plan's id. A failure is recorded with EXPECT, since ASSERT cannot be used in a
    // function that returns a value, and the id is then empty.
    std::string plan() {
        const auto made = run_json(
            "plan_imagery", fmt::format(R"({{"sourceId":"{}","zoom":10,"bounds":[116.0,39.8,116.3,40.0],)"
                                        R"("outputFormats":["mbtiles"],"exportOptions":{{"targetCrs":"EPSG:3857"}}}})",
                                        plans_->source().id));
        EXPECT_TRUE(made) << shown(made);
        return made ? (*made)["planId"].as_string() : "";
    }
    // Optional because it needs the ledger path and the conversation, which are taken after
    // HeadlessTest::SetUp has run.
    std::optional<app::testing::ImageryPlans> plans_;
};

TEST_F(ScheduleTools, CreatesUnderTheCallsKeyAndListsWithRuns) {
    const std::string plan_id = plan();
    // Computed once and reused, so that the repeated calls below carry the same time to the
    // letter.
    const std::string next = format_rfc3339(UtcTime::now().plus_seconds(3600));
    // The name has spaces around it on purpose; the answer must hold it trimmed.
    const std::string args = fmt::format(R"({{"planId":"{}","name":" Nightly ","nextRunAt":"{}","repeatSeconds":3600}})",
                                         plan_id, next);
    const auto made = run_json("schedules_create", args);
    ASSERT_TRUE(made) << shown(made);
    EXPECT_EQ((*made)["name"].as_string(), "Nightly");
    // The arguments give no retry count, so 2 is the default.
    EXPECT_EQ((*made)["maxRetries"].as_u64(), 2u);
    EXPECT_EQ((*made)["templatePlanId"].as_string(), plan_id);
    // The zoom level comes from the plan, which was made with zoom 10, not from this call.
    EXPECT_EQ(json::to_text((*made)["zoomLevels"]), "[10]");
    // The same call again is the same schedule; another interval under that key is refused.
    EXPECT_EQ(shown(run_json("schedules_create", args)), shown(made));
    // The trimmed name, plan and time equal those of the stored schedule, so the interval, 7200
    // instead of 3600, is what conflicts.
    const auto other = run_json(
        "schedules_create",
        fmt::format(R"({{"planId":"{}","name":"Nightly","nextRunAt":"{}","repeatSeconds":7200}})", plan_id, next));
    EXPECT_EQ(shown(other), "IDEMPOTENCY_CONFLICT 同一标识对应了不同的定时任务");

    const auto listed = run_json("schedules_list", "{}");
    ASSERT_TRUE(listed) << shown(listed);
    // The listing must hold exactly the schedule returned above. This also shows that neither the
    // repeat nor the refused call added a second one, and that creation alone records no run.
    EXPECT_EQ(json::to_text(*listed), json::to_text(json::Value(json::Object{
                                          {"runs", json::Value(json::Array{})},
                                          {"schedules", json::Value(json::Array{*made})}})));

    // The first 14 characters are the error code; the message after it is left open.
    EXPECT_EQ(shown(run_json("schedules_create", R"({"planId":"tool-none","name":"x","nextRunAt":"2030-01-01T00:00:00Z"})"))
                  .substr(0, 14),
              "PLAN_NOT_OWNED");
    EXPECT_EQ(shown(run_json("schedules_create", fmt::format(R"({{"planId":"{}","name":"x","nextRunAt":"soon"}})", plan_id))),
              "TOOL_INPUT_INVALID 参数 nextRunAt 无效");
}

}  // namespace
}  // namespace tellan::headless_tools
