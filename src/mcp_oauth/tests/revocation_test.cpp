// Token revocation against a loopback authorization server whose metadata each case sets.
#include <gtest/gtest.h>
#include "helpers/route_server.hpp"

#include <mutex>
#include <thread>

#include "mcp_oauth/sign_in.hpp"
#include "tellan/base/base64.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/record.hpp"

namespace tellan::mcp_oauth {
namespace {

// Checks which requests revoke_stored_tokens sends, and the outcome it reports, when the stored
// credentials and the server's metadata vary. The loopback server leads the code from a 401 at
// /mcp to /prm, then to the metadata document, and records every POST to /revoke in seen_. A case
// edits metadata_, publish_ or access_status_, builds credentials with saved(), calls revoke() and
// compares the outcome with seen_. The addresses in the metadata and the credentials contain the
// bound port, so the server must be bound before either is built.
struct Seen {
    std::string body;
    std::string authorization;
};

// Holds the server and the state its handlers answer from. The handlers capture this and read the
// fields at request time, so a test changes the server's behaviour by assigning a field, without
// registering routes again.
class Revocation : public ::testing::Test {
public:
    void SetUp() override {
        server_.Get("/mcp", [this](const ::tellan::testing::Request&, ::tellan::testing::Response& res) {
            res.status = 401;
            // With publish_ false the 401 carries no pointer and the metadata route answers 404,
            // so the code under test finds no published metadata at all.
            if (publish_)
                res.set_header("WWW-Authenticate", "Bearer resource_metadata=\"" + origin() + "/prm\"");
        });
        server_.Get("/prm", [this](const ::tellan::testing::Request&, ::tellan::testing::Response& res) {
            res.set_content(R"({"resource":")" + origin() + R"(/mcp","authorization_servers":[")" + origin() + R"(/"]})",
                            "application/json");
        });
        server_.Get("/.well-known/oauth-authorization-server", [this](const ::tellan::testing::Request&, ::tellan::testing::Response& res) {
            std::lock_guard lock(m_);
            if (!publish_) {
                res.status = 404;
                return;
            }
            res.set_content(json::to_text(metadata_), "application/json");
        });
        server_.Post("/revoke", [this](const ::tellan::testing::Request& req, ::tellan::testing::Response& res) {
            std::lock_guard lock(m_);
            seen_.push_back({req.body, req.get_header_value("Authorization")});
            // Only the access token's request can be made to fail; a refresh token's request gets
            // 200. With access_status_ at 400, one of two tokens is therefore accepted and one
            // refused.
            res.status = req.body.find("token_type_hint=access_token") != std::string::npos ? access_status_ : 200;
        });
        // Redirects to the recording route, so a client that repeated its POST at the new address
        // would leave an entry in seen_.
        server_.Post("/moved", [](const ::tellan::testing::Request&, ::tellan::testing::Response& res) {
            res.status = 302;
            res.set_header("Location", "/revoke");
        });
        // Binding comes before listening so that port_ is known when reset() and the handlers
        // build addresses with origin().
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        reset();
        context_.client = std::make_shared<GuardedOAuthClient>(GuardedOAuthClient::Options{});
    }
    void TearDown() override {
        // listen_after_bind() holds the thread until the server is stopped, so joining first would
        // hang.
        server_.stop();
        thread_.join();
    }
    // Restores complete, published metadata and forgets earlier requests. It leaves access_status_
    // as it is.
    void reset() {
        std::lock_guard lock(m_);
        // The issuer ends in a slash, exactly as in the /prm answer and in saved(), so credentials
        // match this server unless a case changes them.
        metadata_ = json::object({{"issuer", origin() + "/"},
                                  {"authorization_endpoint", origin() + "/authorize"},
                                  {"token_endpoint", origin() + "/token"},
                                  {"revocation_endpoint", origin() + "/revoke"}});
        publish_ = true;
        seen_.clear();
    }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // Builds credentials that this server would have issued. A secret adds a client identity with
    // the same client id and issuer as the credentials, so the two agree until a case alters one
    // of them.
    SavedAuthorization saved(bool refresh, std::optional<std::string> secret = std::nullopt, std::string client = "cid") {
        SavedAuthorization s;
        s.credentials.client_id = client;
        json::Object token{{"access_token", "AT"}, {"token_type", "bearer"}};
        if (refresh) token["refresh_token"] = "RT";
        s.credentials.token_response = json::Value(std::move(token));
        s.credentials.issuer = origin() + "/";
        if (secret) s.client = ClientIdentity{client, *secret, "http://127.0.0.1:1/callback", origin() + "/"};
        return s;
    }
    RevocationOutcome revoke(const std::optional<SavedAuthorization>& s) {
        return revoke_stored_tokens(context_, origin() + "/mcp", s);
    }

    ::tellan::testing::RouteServer server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex m_;
    json::Value metadata_;
    bool publish_ = true;
    int access_status_ = 200;
    std::vector<Seen> seen_;
    McpOAuthContext context_;
};

// Without a refresh token there is one request; with one there are two, and the refresh token goes
// first. The client has no secret, so its id travels in the body.
TEST_F(Revocation, RefreshTokenFirstAndOneRequestPerToken) {
    EXPECT_EQ(revoke(saved(false)), RevocationOutcome::revoked);
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_[0].body, "token=AT&token_type_hint=access_token&client_id=cid");
    seen_.clear();
    access_status_ = 400;
    // The refresh token is accepted with 200 and the access token refused with 400, which makes
    // the outcome partial and not revoked.
    EXPECT_EQ(revoke(saved(true)), RevocationOutcome::partial);
    ASSERT_EQ(seen_.size(), 2u);
    EXPECT_EQ(seen_[0].body, "token=RT&token_type_hint=refresh_token&client_id=cid");
    seen_.clear();
    metadata_.as_object()["revocation_endpoint"] = origin() + "/moved";
    EXPECT_EQ(revoke(saved(false)), RevocationOutcome::unavailable);  // a 302 is not followed
    EXPECT_TRUE(seen_.empty());
}

// A stored secret goes into a Basic header when the server lists no methods and into the body when
// only client_secret_post is listed. Without a secret, the client id alone is sent in the body. A
// list with no usable method gives unsupported and no request, while a value that is not a list
// counts as no list.
TEST_F(Revocation, ClientAuthenticationFollowsTheAdvertisedMethods) {
    struct Case {
        const char* name;
        std::optional<json::Value> methods;
        std::optional<std::string> secret;
        RevocationOutcome outcome;
        // Null means that no request may arrive; the loop then checks that seen_ is empty and
        // skips the comparisons.
        const char* body;           // of the one request, when sent
        const char* authorization;  // its header
    };
    // Id and secret are form-encoded before they are joined: "a b:c" becomes a+b%3Ac and "s:t u"
    // becomes s%3At+u. The only bare colon left is the separator, so the id's own colon cannot
    // split the pair in the wrong place.
    const std::string basic = "Basic " + base64::encode("a+b%3Ac:s%3At+u");
    const Case cases[] = {
        {"secret, no list: Basic", std::nullopt, "s:t u", RevocationOutcome::revoked, "token=AT&token_type_hint=access_token",
         basic.c_str()},
        {"secret, post only", json::array({"client_secret_post"}), "s:t u", RevocationOutcome::revoked,
         "token=AT&token_type_hint=access_token&client_id=a+b%3Ac&client_secret=s%3At+u", ""},
        {"secret, other methods", json::array({"private_key_jwt"}), "s:t u", RevocationOutcome::unsupported, nullptr, nullptr},
        {"no secret, basic listed", json::array({"client_secret_basic"}), std::nullopt, RevocationOutcome::revoked,
         "token=AT&token_type_hint=access_token&client_id=a+b%3Ac", ""},
        {"no secret, none of the three", json::array({"private_key_jwt"}), std::nullopt, RevocationOutcome::unsupported,
         nullptr, nullptr},
        {"no secret, not a list", json::Value("none"), std::nullopt, RevocationOutcome::revoked,
         "token=AT&token_type_hint=access_token&client_id=a+b%3Ac", ""},
    };
    for (const auto& c : cases) {
        seen_.clear();
        // metadata_ carries over from case to case, so a case without a list must erase the entry
        // the previous one set.
        if (c.methods) metadata_.as_object()["revocation_endpoint_auth_methods_supported"] = *c.methods;
        else metadata_.as_object().erase("revocation_endpoint_auth_methods_supported");
        EXPECT_EQ(revoke(saved(false, c.secret, "a b:c")), c.outcome) << c.name;
        if (!c.body) {
            EXPECT_TRUE(seen_.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(seen_.size(), 1u) << c.name;
        EXPECT_EQ(seen_[0].body, c.body) << c.name;
        EXPECT_EQ(seen_[0].authorization, c.authorization) << c.name;
    }
}

// Every case must leave seen_ empty, whatever its outcome: a token may not reach a server whose
// identity or endpoint is in doubt.
TEST_F(Revocation, NothingIsSentUnlessTheServerIsTheOneThatIssuedTheTokens) {
    struct Case {
        const char* name;
        std::function<void(Revocation&)> setup;
        std::optional<SavedAuthorization> saved;
        RevocationOutcome outcome;
    };
    // Takes the credentials by value, edits that copy and returns it, so each case differs from
    // valid credentials in one respect.
    auto with = [](std::function<void(SavedAuthorization&)> f, SavedAuthorization s) {
        f(s);
        return std::optional<SavedAuthorization>(s);
    };
    const Case cases[] = {
        {"nothing stored", nullptr, std::nullopt, RevocationOutcome::noCredentials},
        {"no token response", nullptr, with([](auto& s) { s.credentials.token_response.reset(); }, saved(false)),
         RevocationOutcome::noCredentials},
        {"no stored issuer", nullptr, with([](auto& s) { s.credentials.issuer.reset(); }, saved(false)),
         RevocationOutcome::unavailable},
        {"client of other credentials", nullptr, with([](auto& s) { s.client->client_id = "x"; }, saved(false, "s")),
         RevocationOutcome::unavailable},
        {"another issuer", nullptr, with([](auto& s) { s.credentials.issuer = "https://elsewhere/"; }, saved(false)),
         RevocationOutcome::unavailable},
        {"no revocation endpoint", [](Revocation& r) { r.metadata_.as_object().erase("revocation_endpoint"); },
         saved(false), RevocationOutcome::unsupported},
        {"endpoint on localhost, issuer on 127.0.0.1",
         [](Revocation& r) {
             // Both names usually reach the same machine, but the host differs from the issuer's,
             // and that alone makes the endpoint unacceptable.
             r.metadata_.as_object()["revocation_endpoint"] = "http://localhost:" + std::to_string(r.port_) + "/revoke";
         },
         saved(false), RevocationOutcome::unavailable},
        {"endpoint with a fragment",
         [](Revocation& r) { r.metadata_.as_object()["revocation_endpoint"] = r.origin() + "/revoke#x"; }, saved(false),
         RevocationOutcome::unavailable},
        {"metadata derived from the address", [](Revocation& r) { r.publish_ = false; }, saved(false),
         RevocationOutcome::unavailable},
    };
    for (const auto& c : cases) {
        // Undoes the previous case's setup, such as an erased endpoint or publish_ set to false,
        // before the next one is applied.
        reset();
        // A null setup is an empty function, and calling one would throw.
        if (c.setup) c.setup(*this);
        EXPECT_EQ(revoke(c.saved), c.outcome) << c.name;
        EXPECT_TRUE(seen_.empty()) << c.name;
    }
}

}  // namespace
}  // namespace tellan::mcp_oauth
