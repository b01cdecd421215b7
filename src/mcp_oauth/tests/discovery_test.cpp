// Metadata discovery takes only metadata that names this server and the issuer it was looked
// up for.
#include <gtest/gtest.h>

#include <thread>

#include "helpers/route_server.hpp"
#include "mcp_oauth/oauth_flow.hpp"
#include "tellan/base/json/record.hpp"

namespace tellan::mcp_oauth {
namespace {

// An MCP server whose 401 names its resource metadata, and the authorization server beside it;
// the members the metadata documents give are the case's.
class Discovery : public ::testing::Test {
protected:
    // The handlers capture this and run on the server thread. They build origin() anew for each
    // request, because port_ is still 0 while the routes are being registered.
    void SetUp() override {
        server_.Get("/mcp", [this](const ::tellan::testing::Request&, ::tellan::testing::Response& res) {
            res.status = 401;
            res.set_header("WWW-Authenticate",
                           "Bearer resource_metadata=\"" + origin() + "/.well-known/oauth-protected-resource/mcp\"");
        });
        server_.Get("/.well-known/oauth-protected-resource/mcp",
                    [this](const ::tellan::testing::Request&, ::tellan::testing::Response& res) {
                        json::Object m{{"authorization_servers", json::array({origin() + "/"})}};
                        // A member left unset is omitted from the document altogether, which is
                        // how the "no resource" and "no issuer" cases are made.
                        if (resource) m["resource"] = *resource;
                        res.set_content(json::to_text(json::Value(std::move(m))), "application/json");
                    });
        server_.Get("/.well-known/oauth-authorization-server",
                    [this](const ::tellan::testing::Request&, ::tellan::testing::Response& res) {
                        json::Object m{{"authorization_endpoint", origin() + "/authorize"},
                                       {"token_endpoint", origin() + "/token"}};
                        if (issuer) m["issuer"] = *issuer;
                        res.set_content(json::to_text(json::Value(std::move(m))), "application/json");
                    });
        // Binding comes before the thread starts, so the port is known, and origin() usable, as
        // soon as SetUp returns.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    void TearDown() override {
        // The stop has to come first: it ends the listen loop, and without that the join would
        // wait forever.
        server_.stop();
        thread_.join();
    }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // Set by the test between discoveries and read by the handlers on the server thread without a
    // lock, so they must not change while a discover() is running.
    std::optional<std::string> resource, issuer;
    ::tellan::testing::RouteServer server_;
    int port_ = 0;
    std::thread thread_;
};

TEST_F(Discovery, MetadataMustNameThisServerAndItsIssuer) {
    struct Case {
        const char* name;
        std::optional<std::string> resource;
        std::optional<std::string> issuer;
        bool found;
    };
    const std::string o = origin();
    const Case cases[] = {
        {"both name what they were looked up for", o + "/mcp", o + "/", true},
        {"the issuer written without its empty path", o + "/mcp", o, true},
        {"the resource of another server", "http://127.0.0.1:1/mcp", o + "/", false},
        {"the resource of another path", o + "/other", o + "/", false},
        {"no resource", std::nullopt, o + "/", false},
        {"another issuer", o + "/mcp", "https://as.example/", false},
        {"no issuer", o + "/mcp", std::nullopt, false},
    };
    auto client = std::make_shared<GuardedOAuthClient>(GuardedOAuthClient::Options{});
    for (const auto& c : cases) {
        resource = c.resource;
        issuer = c.issuer;
        // Flow and credentials are new for each case, so nothing found in one case can carry over
        // to the next; only the client is shared.
        OAuthFlow flow(o + "/mcp", client, std::make_shared<MemoryCredentials>());
        auto found = flow.discover();
        ASSERT_EQ(found.has_value(), c.found) << c.name;
        if (!c.found) continue;
        EXPECT_FALSE(flow.derived()) << c.name;
        // The issuer is kept as the document spells it. In the second case the server list names
        // the origin with a trailing slash, the metadata gives it without one, and the form
        // without it is expected back.
        EXPECT_EQ(flow.issuer(), c.issuer) << c.name;
        EXPECT_EQ(flow.resource(), o + "/mcp") << c.name;
    }
}

}  // namespace
}  // namespace tellan::mcp_oauth
