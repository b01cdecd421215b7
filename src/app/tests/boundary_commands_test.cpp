/*
 * Sends the boundary commands through the dispatcher and checks the JSON replies. A range is saved
 * first, and the ID in that reply is what the get and combine calls use. The account source reads
 * the fixture's user name at the time of each call, so a test switches account or signs out by
 * assigning that member.
 */
#include <gtest/gtest.h>

#include "app/account.hpp"
#include "app/boundary_commands.hpp"
#include "app_fixture.hpp"
#include "tellan/task_engine/boundary_store.hpp"

namespace tellan::app {
namespace {

using testing::Rejected;

// The ring is closed, its fifth point repeating the first. Its extent is 1, 1 to 2, 2 and it is a
// single polygon.
constexpr std::string_view kSquare = R"({"polygons":[[[[1,1],[2,1],[2,2],[1,2],[1,1]]]]})";

class BoundaryCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        add_boundary_commands(harness_.table());
        harness_.state().emplace<AccountSource>(AccountSource{[this]() -> Result<std::string> {
            if (user_.empty()) return fail("AUTH_REQUIRED", "请先登录 Tellan");
            return user_;
        }});
    }
    // The import claims bounds of 0 to 9 and seven polygons, which kSquare contradicts, so a test
    // can see which source was used. The name goes into the JSON as it is and must not need
    // escaping. Doubled braces are literal ones for the formatter.
    InvokeReply save(std::string_view name, std::string_view conversation = "conv-0001") {
        return harness_.call_json("boundaries_save",
                                  fmt::format(R"({{"conversationId":"{}","boundary":{{"name":"{}","bounds":[0,0,9,9],)"
                                              R"("polygonCount":7,"geometry":{},"source":"x"}}}})",
                                              conversation, name, kSquare));
    }
    static task_engine::StoredBoundary stored(const InvokeReply& reply) {
        EXPECT_TRUE(reply.ok) << reply.json;
        return json::from_text<task_engine::StoredBoundary>(reply.json).value();
    }

    testing::AppHarness harness_;
    std::string user_ = "user-boundaries";
};

TEST_F(BoundaryCommandsTest, SavedRangesThroughTheDispatcher) {
    auto saved = stored(save("Park"));
    // The extent and count come from the geometry, not from the import.
    EXPECT_EQ(saved.summary.bounds, (std::array<double, 4>{1, 1, 2, 2}));
    EXPECT_EQ(saved.summary.polygonCount, 1u);
    // Saving the same range again gives back an equal record, ID included.
    EXPECT_EQ(stored(save("Park")), saved);

    auto got = harness_.call_json(
        "boundaries_get", fmt::format(R"({{"conversationId":"conv-0001","boundaryId":"{}"}})", saved.summary.boundaryId));
    EXPECT_EQ(stored(got), saved);

    auto list = harness_.call_json("boundaries_list", R"({"conversationId":"conv-0001"})");
    ASSERT_TRUE(list.ok) << list.json;
    // One entry although the range was saved twice, and it carries the summary without the
    // geometry.
    EXPECT_EQ(list.json, "[" + json::to_text(saved.summary) + "]");

    auto combined = harness_.call_json(
        "boundaries_combine",
        fmt::format(R"({{"conversationId":"conv-0001","boundaryIds":["{0}","{0}"]}})", saved.summary.boundaryId));
    // The same ID given twice is kept once in the list of inputs.
    EXPECT_EQ(stored(combined).summary.inputIds, std::vector{saved.summary.boundaryId});
    EXPECT_TRUE(Rejected(harness_.call_json("boundaries_combine",
                                            R"({"conversationId":"conv-0001","boundaryIds":[],"name":"x"})"),
                         "INVALID_BOUNDARY_SELECTION", "Choose at least one saved range"));

    // Another account does not see the range.
    user_ = "user-other";
    EXPECT_TRUE(Rejected(harness_.call_json("boundaries_get",
                                            fmt::format(R"({{"conversationId":"conv-0001","boundaryId":"{}"}})",
                                                        saved.summary.boundaryId)),
                         "BOUNDARY_NOT_IN_CONVERSATION", "当前会话没有这个范围，请先查询或导入范围"));
    // The conversation ID is unchanged, so the account alone hides the range. A get is refused,
    // while a list succeeds and is empty.
    auto other_list = harness_.call_json("boundaries_list", R"({"conversationId":"conv-0001"})");
    EXPECT_TRUE(other_list.ok && other_list.json == "[]") << other_list.json;

    // An empty name makes the account source fail, and its code and message reach the caller
    // unchanged.
    user_.clear();
    EXPECT_TRUE(Rejected(harness_.call_json("boundaries_list", R"({"conversationId":"conv-0001"})"), "AUTH_REQUIRED",
                         "请先登录 Tellan"));
}

TEST_F(BoundaryCommandsTest, ArgumentsAreReadBeforeTheBodyRuns) {
    // The boundary lacks its geometry and other members, so reading fails and the reply names the
    // command.
    auto reply = harness_.call_json("boundaries_save", R"({"conversationId":"conv-0001","boundary":{"name":"x"}})");
    EXPECT_FALSE(reply.ok);
    EXPECT_NE(reply.json.find("boundaries_save"), std::string::npos) << reply.json;
    // A name of one space can be read as text, so this refusal comes from the command's body,
    // which counts blank as empty.
    EXPECT_TRUE(Rejected(save(" "), "INVALID_BOUNDARY", "A conversation ID and a nonempty range name are required"));
}

}  // namespace
}  // namespace tellan::app
