// The agent runtime's routes over the AI channels: a personal selection serves the turn, a
// sponsored one names its sponsor to the gateway, a hosted one leaves it to the gateway, and a
// fork carries the selection over.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "ai_channels/routes.hpp"
#include "ai_channels/tests/channel_fixture.hpp"
#include "codex_runtime/channel_routes.hpp"
#include "codex_runtime/turn.hpp"

namespace tellan::codex_runtime {
namespace {

// Follows one conversation from the hosted route to a personal one, then checks that the selection
// belongs to the account and can be copied to a fork.
TEST(ChannelRoutes, APersonalSelectionServesTheTurnAndAForkCarriesItOver) {
    ai_channels::testing::ChannelHarness h;
    // Must run before the next line, which reads the ModelRoutes that it installs.
    install_channel_routes(h.state());
    const auto& routes = h.state().get<ModelRoutes>();
    const std::string conversation = "6f0c4b1e-0a51-4a0e-9d5c-5a7f6b0e9a11";
    const std::string fork = "0d6a9a52-3c1e-4f7b-8d2a-1b9e4c7f5a30";

    // Nothing selected: the hosted route, which the gateway serves and the run registers.
    auto hosted = routes.resolve("user-1", conversation);
    ASSERT_TRUE(hosted) << hosted.error();
    // Two layers are checked: the result holds no error, and the optional inside it holds a route.
    ASSERT_TRUE(*hosted);
    EXPECT_EQ((*hosted)->billing_scope, "hosted");
    // A hosted route has no generate function and null capabilities; both are filled once a
    // personal channel is selected.
    EXPECT_FALSE((*hosted)->generate);
    EXPECT_TRUE((*hosted)->capabilities.is_null());
    EXPECT_EQ((*hosted)->snapshot, ai_channels::hosted_route_snapshot("user-1"));

    // The model's context window of 64000 is expected back in the route's capabilities below.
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
    // A reference into `personal`, which must stay alive and unchanged until the fork is compared
    // at the end.
    const json::Value& caps = (*personal)->capabilities;
    EXPECT_EQ(caps["channelId"], json::Value(id));
    EXPECT_EQ(caps["model"], json::Value("m1"));
    EXPECT_EQ(caps["contextWindow"], json::Value(64000));
    EXPECT_EQ(caps["billingScope"], json::Value("personal"));

    // Another account's conversation of the same id has no selection of its own.
    h.sign_in("user-2");
    auto other = routes.resolve("user-2", conversation);
    ASSERT_TRUE(other) << other.error();
    ASSERT_TRUE(*other);
    EXPECT_EQ((*other)->billing_scope, "hosted");
    // The first account signs in again before its selection is copied.
    h.sign_in("user-1");

    // The copy starts from the snapshot of the resolved route, not from the id of the first
    // conversation.
    ASSERT_TRUE(routes.copy_selection(*(*personal)->snapshot, fork));
    auto forked = routes.resolve("user-1", fork);
    ASSERT_TRUE(forked) << forked.error();
    ASSERT_TRUE(*forked);
    // Equal capabilities mean the same channel, model and context window, not merely another
    // personal route.
    EXPECT_EQ((*forked)->capabilities, caps);
}

// A bare state has no channel store, yet the routes can still be installed and asked.
TEST(ChannelRoutes, WithoutTheChannelStoreEveryTurnIsHosted) {
    app::ManagedState state;
    install_channel_routes(state);
    const auto& routes = state.get<ModelRoutes>();
    auto resolved = routes.resolve("user-1", "6f0c4b1e-0a51-4a0e-9d5c-5a7f6b0e9a11");
    ASSERT_TRUE(resolved);
    // Success with an empty optional, unlike the first test, where the store exists and a hosted
    // route is returned.
    EXPECT_FALSE(*resolved);
    // Copying a hosted selection also succeeds without a store, so a fork does not fail for want
    // of one.
    EXPECT_TRUE(routes.copy_selection(ai_channels::hosted_route_snapshot("user-1"), "b"));
}

}  // namespace
}  // namespace tellan::codex_runtime

namespace tellan::codex_runtime {
namespace {

// Its id, context window and modalities differ from the first test's model, and the expected texts
// below depend on them.
records::ChannelModel sponsored_model() {
    records::ChannelModel model;
    model.id = "sponsored-vision";
    model.name = "Sponsored vision";
    model.contextWindow = 96000;
    model.maxOutputTokens = 4096;
    model.inputModalities = {"text", "image"};
    return model;
}

// A route counts as sponsored only with all three: the "sponsored" scope, a model and a sponsor.
// Two cases each break one of these conditions, and the hosted one has none of them.
TEST(ChannelRoutes, OnlyACompleteSponsoredRouteNamesItsSponsorAndDescribesItsModel) {
    app::ManagedState state;
    const records::SponsorRoute sponsor{"sp-1", "Sponsor One", "rev-7", "responses"};
    struct Case {
        const char* name;
        records::RouteSnapshot snapshot;
        bool sponsored;
    };
    const Case cases[] = {
        {"hosted", ai_channels::hosted_route_snapshot("user-1"), false},
        {"complete sponsored", {"user-1", "sponsored", std::nullopt, sponsored_model(), sponsor}, true},
        {"sponsored without its model", {"user-1", "sponsored", std::nullopt, std::nullopt, sponsor}, false},
        {"a sponsor part on another scope", {"user-1", "hosted", std::nullopt, sponsored_model(), sponsor}, false},
    };
    // The case name is printed with a failure, since all cases share the same checks.
    for (const auto& c : cases) {
        const ModelRoute route = snapshot_model_route(state, c.snapshot);
        EXPECT_EQ(route_is_sponsored(route), c.sponsored) << c.name;
        EXPECT_FALSE(route_is_personal(route)) << c.name;
        // The snapshot is kept as given even when the route is not treated as sponsored.
        EXPECT_EQ(route.snapshot, c.snapshot) << c.name;
        if (c.sponsored) {
            // Compared as text, so the order of the keys counts too. The model id comes from the
            // model, the provider id and revision from the sponsor; the sponsor's name is not
            // sent.
            EXPECT_EQ(json::to_text(sponsor_request_part(route)),
                      R"({"modelId":"sponsored-vision","providerId":"sp-1","revision":"rev-7"})");
            EXPECT_EQ(route.capabilities["billingScope"], json::Value("sponsored"));
            // The channel id is made from the sponsor's id: "sp-1" gives "sponsor:sp-1".
            EXPECT_EQ(route.capabilities["channelId"], json::Value("sponsor:sp-1"));
            EXPECT_EQ(route.capabilities["inputModalities"], json::parse(R"(["text","image"])").value());
            // Its own description: no gateway is asked (this state has none to ask).
            auto capabilities = route_capabilities(state, route);
            ASSERT_TRUE(capabilities) << capabilities.error();
            EXPECT_EQ(*capabilities, route.capabilities);
        } else {
            EXPECT_TRUE(sponsor_request_part(route).is_null()) << c.name;
            EXPECT_TRUE(route.capabilities.is_null()) << c.name;
            // Without a description of its own the route has to ask further, and this state has no
            // sign-in. The error shows that an incomplete sponsored route is not answered from its
            // snapshot.
            EXPECT_EQ(route_capabilities(state, route).error().code, "AUTH_REQUIRED") << c.name;
        }
    }
}

}  // namespace
}  // namespace tellan::codex_runtime
