// A sign-in whose authorization server names its endpoints with a backslash before an "@":
// the URL reader ends the host at the backslash (loopback HTTP, the first service), libcurl
// and RFC 3986 readers take the text before the "@" for a user and reach the second name.
#include <gtest/gtest.h>

#include "helpers/heard_requests.hpp"
#include "helpers/route_server.hpp"

#include <thread>

#include "mcp_oauth/sign_in.hpp"
#include "tellan/base/http/url.hpp"
#include "tellan/base/json/record.hpp"

namespace tellan::mcp_oauth {
namespace {

using namespace std::chrono_literals;

class TwoHosts : public ::testing::Test {
protected:
    void SetUp() override {
        for (int i = 0; i < 2; ++i) {
            auto handler = [this, i](const ::tellan::testing::Request& request, ::tellan::testing::Response& response) {
                heard_[i].keep(request);
                answer(request, response);
            };
            servers_[i].Get(".*", handler).Post(".*", handler);
            ports_[i] = servers_[i].bind_to_any_port("127.0.0.1");
            threads_[i] = std::thread([this, i] { servers_[i].listen_after_bind(); });
            while (!servers_[i].is_running()) std::this_thread::sleep_for(1ms);
        }
        GuardedOAuthClient::Options options;
        options.connect_to = {"other.example:" + std::to_string(ports_[1]) + ":127.0.0.1:" + std::to_string(ports_[1])};
        context_.client = std::make_shared<GuardedOAuthClient>(options);
        context_.connect_to = options.connect_to;
    }
    void TearDown() override {
        for (int i = 0; i < 2; ++i) {
            servers_[i].stop();
            threads_[i].join();
        }
    }

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(ports_[0]); }
    // An endpoint of the first service as the reader reads it, of the second as libcurl did.
    std::string tricky(const std::string& path) const {
        return origin() + "\\@other.example:" + std::to_string(ports_[1]) + path;
    }

    // Either service answers as the authorization server, by the end of the path.
    void answer(const ::tellan::testing::Request& request, ::tellan::testing::Response& response) const {
        const std::string& path = request.path;
        auto json = [&](json::Value value, int status = 200) {
            response.status = status;
            response.set_content(json::to_text(value), "application/json");
        };
        if (path.ends_with("/mcp")) {
            response.status = 401;
            response.set_header("WWW-Authenticate", "Bearer resource_metadata=\"" + tricky("/prm") + "\"");
        } else if (path.ends_with("/prm")) {
            json(json::object({{"resource", origin() + "/mcp"}, {"authorization_servers", json::array({origin() + "/"})}}));
        } else if (path.ends_with("/.well-known/oauth-authorization-server")) {
            json(json::object({{"issuer", origin() + "/"},
                               {"authorization_endpoint", tricky("/authorize")},
                               {"token_endpoint", tricky("/token")},
                               {"registration_endpoint", tricky("/register")},
                               {"revocation_endpoint", tricky("/revoke")}}));
        } else if (path.ends_with("/register")) {
            json(json::object({{"client_id", "registered"}, {"client_secret", "registration-secret"}}), 201);
        } else if (path.ends_with("/token")) {
            json(json::object(
                {{"access_token", "access-secret"}, {"token_type", "bearer"}, {"refresh_token", "refresh-secret"}}));
        } else if (!path.ends_with("/revoke")) {
            response.status = 404;
        }
    }

    ::tellan::testing::RouteServer servers_[2];
    ::tellan::testing::HeardRequests heard_[2];
    int ports_[2] = {};
    std::thread threads_[2];
    McpOAuthContext context_;
};

// Discovery, registration, the code exchange (code, verifier, client secret), a refresh and the
// revocation all pass the loopback-HTTP rule for the first service, and all reach it alone.
TEST_F(TwoHosts, EveryExchangeGoesToTheHostTheLoopbackRuleRead) {
    ASSERT_TRUE(GuardedOAuthClient::endpoint_allowed(tricky("/token")));
    const std::string redirect = "http://127.0.0.1:1/callback";
    const std::string elsewhere = "/@other.example:" + std::to_string(ports_[1]);  // a path on the first
    auto memory = std::make_shared<MemoryCredentials>();
    OAuthFlow flow(origin() + "/mcp", context_.client, memory);
    ASSERT_TRUE(flow.discover());
    auto address = flow.start({redirect, {}, "Tellan Agent", std::nullopt, std::nullopt});
    ASSERT_TRUE(address) << address.error();
    std::string state;
    for (const auto& [name, value] : http::form_decode(http::parse_url(*address)->query.value_or("")))
        if (name == "state") state = value;
    // The browser is handed the authorization address in the reader's form, the first host's.
    OAuthState pending;
    std::string opened;
    pending.open_browser = [&](const std::string& url) -> std::expected<void, std::string> {
        opened = url;
        return {};
    };
    pending.records["a"] = {"alice", "web", "", *address, std::chrono::steady_clock::now(), "waiting",
                            std::make_shared<std::atomic<bool>>(false)};
    ASSERT_TRUE(oauth_open(pending, "alice", "a"));
    EXPECT_TRUE(opened.starts_with(origin() + elsewhere + "/authorize?")) << opened;
    auto exchanged = flow.exchange(redirect + "?code=the-code&state=" + state);
    ASSERT_TRUE(exchanged) << exchanged.error();
    auto refreshed = flow.refresh(*memory->load(), "registration-secret");
    ASSERT_TRUE(refreshed) << refreshed.error();
    const SavedAuthorization saved{*refreshed, ClientIdentity{"registered", "registration-secret", redirect, origin() + "/"}};
    EXPECT_EQ(revoke_stored_tokens(context_, origin() + "/mcp", saved), RevocationOutcome::revoked);

    EXPECT_TRUE(heard_[1].all().empty()) << heard_[1].all().size() << " requests reached the second name, the first "
                                         << heard_[1].all().front().method << " " << heard_[1].all().front().path;
    std::vector<std::string> paths;
    for (const auto& request : heard_[0].all()) paths.push_back(request.method + " " + request.path);
    ASSERT_EQ(paths, (std::vector<std::string>{
                         "GET /mcp", "GET " + elsewhere + "/prm", "GET /.well-known/oauth-authorization-server",
                         "POST " + elsewhere + "/register", "POST " + elsewhere + "/token",
                         "POST " + elsewhere + "/token", "GET /mcp", "GET " + elsewhere + "/prm",
                         "GET /.well-known/oauth-authorization-server", "POST " + elsewhere + "/revoke",
                         "POST " + elsewhere + "/revoke"}));
    const auto heard = heard_[0].all();
    EXPECT_NE(heard[4].body.find("code=the-code"), std::string::npos);
    EXPECT_NE(heard[4].body.find("code_verifier="), std::string::npos);
    EXPECT_TRUE(heard[4].has_header("Authorization"));  // the client secret, in Basic
    EXPECT_EQ(heard_[0].carrying("refresh-secret"), 2u);  // the refresh and its revocation
}

}  // namespace
}  // namespace tellan::mcp_oauth
