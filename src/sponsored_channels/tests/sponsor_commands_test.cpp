// The two sponsor commands against the loopback gateway: the refresh through the account's
// gateway request, and opening a cached sponsor's website.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/account.hpp"
#include "services/account.hpp"
#include "services/gateway.hpp"
#include "services/tests/services_harness.hpp"
#include "sponsored_channels/sponsor_catalogue.hpp"
#include "tellan/base/json/reader.hpp"

namespace tellan::sponsored_channels {
namespace {

// A sponsor that passes validation and has a website, which the opening test needs; doubled braces
// are fmt's escapes for literal ones.
const std::string kSponsor = fmt::format(
    R"({{"id":"s1","name":"Sponsor","description":"d","website":"https://sponsor.test/about","revision":"{}","enabled":true,)"
    R"("models":[{{"id":"m","name":"M","contextWindow":16000,"maxOutputTokens":256}}],"billingScope":"sponsored",)"
    R"("usage":{{"quotaEnforced":false,"committedTokens":0,"reservedTokens":0,"pendingReconcile":0}}}})",
    std::string(64, 'a'));

// Both commands run on one store folder inside the harness folder, so a website can be opened from
// what the refresh cached.
class SponsorCommands : public ::testing::Test {
protected:
    SponsorCommands() : s_("sponsor-commands") {
        channels_.folder = s_.h.dir / "ai-channels";
        // The source reads the harness state when asked, so it follows the signed-in user rather
        // than a fixed id.
        s_.call.registry.emplace<app::AccountSource>(
            app::AccountSource{[this]() { return services::current_user_id(s_.h.state); }});
    }
    Result<json::Value> refresh(std::optional<bool> force) {
        return ai_sponsors_refresh(s_.call.ctx, app::Managed<ai_channels::AiChannels>(channels_), s_.state(), force);
    }
    Result<json::Value> open(std::string id) {
        return ai_sponsor_open_website(s_.call.ctx, app::Managed<ai_channels::AiChannels>(channels_), s_.state(), std::move(id));
    }

    services::testing::SignedIn s_;
    ai_channels::AiChannels channels_;
};

TEST_F(SponsorCommands, RefreshAsksTheGatewayOnlyWhenStaleOrForced) {
    s_.answer("GET /api/agent/sponsors", 200, R"({"sponsors":[)" + kSponsor + "]}");
    // No copy exists yet, so even an absent `force` reaches the gateway; the later unforced call
    // is answered from the copy and leaves the count at 1.
    auto first = refresh(std::nullopt);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->find("sponsors")->as_array().size(), 1u);
    EXPECT_EQ(s_.f.last_bearer("GET /api/agent/sponsors"), services::testing::ServiceFixture::token('a', 9));
    EXPECT_EQ(refresh(false).value(), *first);
    EXPECT_EQ(s_.f.count("GET /api/agent/sponsors"), 1);

    // A gateway failure is answered as it came, and the copy stays.
    s_.answer("GET /api/agent/sponsors", 503, R"({"error":"GATEWAY_BUSY"})");
    // The expected error comes from a direct gateway request for the same path, which holds the
    // refresh to passing the error on unchanged.
    EXPECT_EQ(refresh(true).error(), services::gateway_request_json(s_.h.state, "/api/agent/sponsors").error());
    EXPECT_EQ(refresh(false).value(), *first);
}

// An id without a cached sponsor gets the same code whether nothing has been fetched yet or the
// catalogue lacks it.
TEST_F(SponsorCommands, OpensTheCachedWebsiteOnly) {
    EXPECT_EQ(open("s1").error(), CommandError("SPONSOR_WEBSITE_UNAVAILABLE", "供应方网站不可用，请刷新渠道列表"));
    s_.answer("GET /api/agent/sponsors", 200, R"({"sponsors":[)" + kSponsor + "]}");
    ASSERT_TRUE(refresh(true));
    EXPECT_EQ(open("s1").value(), json::Value(json::Object{{"opened", true}}));
    EXPECT_EQ(s_.h.opened, std::vector<std::string>{"https://sponsor.test/about"});
    EXPECT_EQ(open("s2").error().code, "SPONSOR_WEBSITE_UNAVAILABLE");
    // From here the opener fails while the website is still cached, so the code tells a browser
    // fault from a missing website.
    s_.h.on_open = [](const std::string&) -> std::expected<void, std::string> { return std::unexpected("no browser"); };
    EXPECT_EQ(open("s1").error(), CommandError("SPONSOR_BROWSER_OPEN_FAILED", "无法打开系统浏览器，请重试"));
}

}  // namespace
}  // namespace tellan::sponsored_channels
