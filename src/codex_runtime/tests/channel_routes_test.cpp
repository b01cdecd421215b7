// The agent runtime's routes over the user's own channels: a personal selection serves the
// turn, anything else leaves it to the gateway, and a fork carries the selection over.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "ai_channels/routes.hpp"
#include "ai_channels/tests/channel_fixture.hpp"
#include "codex_runtime/channel_routes.hpp"
#include "codex_runtime/turn.hpp"

namespace tellan::codex_runtime {
namespace {

TEST(ChannelRoutes, APersonalSelectionServesTheTurnAndAForkCarriesItOver) {
    ai_channels::testing::ChannelHarness h;
    install_channel_routes(h.state());
    const auto& routes = h.state().get<ModelRoutes>();
    const std::string conversation = "6f0c4b1e-0a51-4a0e-9d5c-5a7f6b0e9a11";
    const std::string fork = "0d6a9a52-3c1e-4f7b-8d2a-1b9e4c7f5a30";

    // Nothing selected: the hosted route, which the gateway serves.
    auto hosted = routes.resolve("user-1", conversation);
    ASSERT_TRUE(hosted) << hosted.error();
    EXPECT_FALSE(*hosted);

    auto view = h.save("Mine", "sk-personal", ai_channels::testing::model_json("m1", 64000, 8192));
    const std::string id = view["id"].as_string();
    h.ok("ai_model_select",
         fmt::format(R"({{"conversationId":"{}","channelId":"{}","modelId":"m1"}})", conversation, id));

    auto personal = routes.resolve("user-1", conversation);
    ASSERT_TRUE(personal) << personal.error();
    ASSERT_TRUE(*personal);
    EXPECT_EQ((*personal)->owner, "user-1");
    EXPECT_EQ((*personal)->billing_scope, "personal");
    EXPECT_TRUE((*personal)->generate);
    const json::Value& caps = (*personal)->capabilities;
    EXPECT_EQ(caps["channelId"], json::Value(id));
    EXPECT_EQ(caps["model"], json::Value("m1"));
    EXPECT_EQ(caps["contextWindow"], json::Value(64000));
    EXPECT_EQ(caps["billingScope"], json::Value("personal"));

    // Another account's conversation of the same id has no selection of its own.
    h.sign_in("user-2");
    auto other = routes.resolve("user-2", conversation);
    ASSERT_TRUE(other) << other.error();
    EXPECT_FALSE(*other);
    h.sign_in("user-1");

    ASSERT_TRUE(routes.copy_selection("user-1", conversation, fork));
    auto forked = routes.resolve("user-1", fork);
    ASSERT_TRUE(forked) << forked.error();
    ASSERT_TRUE(*forked);
    EXPECT_EQ((*forked)->capabilities, caps);
}

TEST(ChannelRoutes, WithoutTheChannelStoreEveryTurnIsHosted) {
    app::ManagedState state;
    install_channel_routes(state);
    const auto& routes = state.get<ModelRoutes>();
    auto resolved = routes.resolve("user-1", "6f0c4b1e-0a51-4a0e-9d5c-5a7f6b0e9a11");
    ASSERT_TRUE(resolved);
    EXPECT_FALSE(*resolved);
    EXPECT_TRUE(routes.copy_selection("user-1", "a", "b"));
}

}  // namespace
}  // namespace tellan::codex_runtime
