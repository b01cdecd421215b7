// Browser sign-in against the SDK-based OAuth fixture, with the Secret Service when the tests
// run on a session bus (scripts/test-services) and the in-memory store otherwise.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <fstream>
#include <future>

#include "app/account.hpp"
#include "app_fixture.hpp"
#include "extension_fixture.hpp"
#include "mcp_oauth/commands.hpp"
#include "mcp_client/client.hpp"
#include "mcp_oauth/callback.hpp"
#include "mcp_oauth/sign_in.hpp"
#include "mcp_peers.hpp"
#include "oauth_fixture.hpp"
#include "tellan/base/http/client.hpp"
#include "tellan/base/http/url.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/record.hpp"

#if !defined(TELLAN_MCP_PEERS) || !defined(TELLAN_MCP_OAUTH_DISCONNECT_HELPER)
#error "the tests need the folder of the MCP peers and the disconnect helper"
#endif

namespace tellan::mcp_oauth {
namespace {

using testing::browse;
using testing::OAuthServer;

using namespace std::chrono_literals;
using records::ConnectorTransport;

// Runs the sign-in commands from start to disconnect against an OAuth server fixture, for a
// connector "web" used by "alice". start() files a sign-in and returns its authorizationUrl;
// browse() or a curl script follows that address to the local callback, and settled() polls the
// record until it has ended. The tests then compare three places that must agree: the credential
// vault, the connector's settings and the server's own log. Derived fixtures change the server
// through server_env(), which is read once in SetUp.
class SignIn : public ::testing::Test, protected mcp_credentials::testing::ExtensionFixture {
protected:
    void SetUp() override {
        // A session store replaces the store already in state only when one can be made; otherwise
        // the existing one stays in use.
        if (auto session = platform::make_session_store()) state.credentials = std::shared_ptr<platform::CredentialStore>(std::move(session));
        context.oauth = std::make_shared<OAuthState>();
        // The deleter does nothing because state belongs to the fixture; the shared pointer only
        // lends it to the context.
        context.extensions = std::shared_ptr<mcp_credentials::ExtensionState>(&state, [](auto*) {});
        // The commands ask for the user through this callback, possibly from another thread, so a
        // test can switch accounts midway by changing user under the mutex.
        context.signed_in_user_id = [this]() -> Result<std::string> {
            std::lock_guard lock(user_mutex);
            return user;
        };
        context.client = std::make_shared<GuardedOAuthClient>(GuardedOAuthClient::Options{});
        // The virtual server_env() is called here and not in a constructor, where a derived
        // fixture's override would not be reached yet. The connector follows because its address
        // needs the server's origin.
        fx.emplace(OAuthServer::start(server_env()));
        connector("web", fx->origin() + "/mcp", ConnectorTransport::http, "alice", records::ConnectorSecret{});
    }
    // A session store can outlive the test process, so the entry is cleared for the next test. The
    // cancel flags end sign-ins that would otherwise go on waiting for a browser.
    void TearDown() override {
        (void)oauth_vault_clear(vault());
        for (auto& [id, r] : context.oauth->records) r.cancel_flag->store(true);
    }
    virtual std::vector<std::pair<std::string, std::string>> server_env() { return {}; }

    OAuthVault vault() { return OAuthVault{state.file, "web", state.credentials}; }

    // Throws on failure because a helper that returns a value cannot use ASSERT. Tests that expect
    // an error call mcp_oauth_start directly. The answer is added to outputs, where later checks
    // search for tokens and secrets.
    json::Value start(StartArguments args = {"web"}) {
        auto r = mcp_oauth_start(context, args);
        if (!r) throw std::runtime_error(r.error().code + " " + r.error().message);
        outputs += json::to_text(*r);
        return *r;
    }
    // The record's state once it has left "waiting" (or the limit passed).
    json::Value settled(const std::string& id) {
        json::Value view;
        // Polls for up to 400 × 25 ms, about ten seconds. "saving" counts as unfinished too. When
        // time runs out the last view is returned, so the caller's comparison fails and shows the
        // state instead of hanging.
        for (int i = 0; i < 400; ++i) {
            view = oauth_status(*context.oauth, "alice", id).value();
            if (view.find("state")->as_string() != "waiting" && view.find("state")->as_string() != "saving") break;
            std::this_thread::sleep_for(25ms);
        }
        outputs += json::to_text(view);
        return view;
    }
    // Needs a stored record with a token response; it reads through both without checking.
    std::string access_token() {
        auto saved = oauth_vault_read(vault()).value();
        return saved->credentials.token_response->find("access_token")->as_string();
    }

    McpOAuthContext context;
    std::optional<OAuthServer> fx;
    std::mutex user_mutex;
    std::string user = "alice";
    std::string outputs;  // everything the commands answered
};

// Follows one sign-in through its whole life: browser step, storage, use, refresh and disconnect,
// then searches for tokens left outside the credential store.
TEST_F(SignIn, BrowserSignInStoresTokensOnlyInTheKeyringAndDisconnectRevokesThem) {
    auto reply = start();
    const std::string id = reply.find("authorizationId")->as_string();
    EXPECT_EQ(reply.find("state")->as_string(), "waiting");
    EXPECT_EQ(reply.find("connectorId")->as_string(), "web");
    EXPECT_EQ(oauth_pending_latest(*context.oauth, "alice", "web").find("authorizationId")->as_string(), id);

    // The system browser is a curl script, as a user's browser follows the redirects.
    const fs::path browser = dir / "browser";
    // curl -L follows the redirects from the authorization page to the local callback, and its
    // output is discarded. The script must be made executable before oauth_open can launch it
    // through BROWSER.
    std::ofstream(browser) << "#!/bin/sh\nexec curl -sS -L --max-redirs 5 -o /dev/null \"$1\"\n";
    fs::permissions(browser, fs::perms::owner_all);
    ::setenv("BROWSER", browser.c_str(), 1);
    ASSERT_TRUE(oauth_open(*context.oauth, "alice", id));
    auto view = settled(id);
    // The whole text is compared, so an extra field in the answer, such as a token, would fail the
    // test.
    EXPECT_EQ(json::to_text(view), R"({"authorizationId":")" + id +
                                       R"(","connectorId":"web","message":"授权已保存","state":"authorized"})");
    // An authorized record is no longer pending, though oauth_status can still find it by its id.
    EXPECT_TRUE(oauth_pending_latest(*context.oauth, "alice", "web").is_null());

    auto saved = oauth_vault_read(vault()).value();
    ASSERT_TRUE(saved);
    EXPECT_FALSE(saved->client);  // registered without a secret: the bare form
    EXPECT_EQ(saved->credentials.issuer, fx->origin() + "/");
    const auto meta = load().connectorSettings.at("web");
    EXPECT_TRUE(meta.oauth);
    EXPECT_EQ(meta.headerNames, (std::vector<std::string>{"Authorization (OAuth)"}));

    // The token opens the protected server.
    const std::string token = access_token();
    auto transport = mcp::http_transport({fx->origin() + "/mcp", {"Authorization: Bearer " + token}, {}});
    auto client = mcp::Client::connect(std::move(*transport), {});
    ASSERT_TRUE(client) << client.error().message;
    auto who = (*client)->call_tool("whoami", json::Value(), 10s);
    ASSERT_TRUE(who);
    // The server names the client it sees behind the token, which ties the token to the stored
    // client_id.
    EXPECT_NE(json::to_text(*who).find("client " + saved->credentials.client_id), std::string::npos);
    (*client)->close();

    // A refresh through the guarded client replaces the stored tokens.
    OAuthFlow flow(fx->origin() + "/mcp", context.client, std::make_shared<MemoryCredentials>());
    ASSERT_TRUE(flow.discover());
    auto refreshed = flow.refresh(saved->credentials, std::nullopt);
    ASSERT_TRUE(refreshed) << refreshed.error();
    // The flow was given memory credentials of its own, so the refreshed tokens are put into the
    // vault explicitly here.
    ASSERT_TRUE(oauth_vault_save(vault(), *refreshed));
    EXPECT_NE(access_token(), token);
    EXPECT_EQ(fx->log().find("refreshed")->as_u64(), 1u);
    // Read before the disconnect, which empties the vault, so that the revoked token can be
    // compared with it.
    const std::string refresh_token = refreshed->token_response->find("refresh_token")->as_string();

    auto out = mcp_oauth_disconnect(context, "web");
    ASSERT_TRUE(out) << out.error();
    outputs += json::to_text(*out);
    EXPECT_EQ(json::to_text(*out),
              R"({"disconnected":true,"message":"已断开本机授权，服务端令牌撤销请求已确认","revocation":"revoked"})");
    auto revoked = fx->log().find("revoked")->as_array();
    // Two requests, the refresh token first. It is the token saved by the refresh, which shows
    // that the disconnect read the current record.
    ASSERT_EQ(revoked.size(), 2u);
    EXPECT_EQ(revoked[0].find("token")->as_string(), refresh_token);
    EXPECT_EQ(revoked[0].find("hint")->as_string(), "refresh_token");
    EXPECT_EQ(revoked[1].find("hint")->as_string(), "access_token");
    EXPECT_FALSE(oauth_vault_read(vault()).value());
    EXPECT_FALSE(load().connectorSettings.at("web").oauth);
    // Disconnecting removes the credentials but does not rewrite the history of the finished
    // sign-in.
    EXPECT_EQ(oauth_status(*context.oauth, "alice", id)->find("state")->as_string(), "authorized");

    // No token of the sign-in was written anywhere but the credential store.
    const json::Value log = fx->log();
    // The server's log lists the tokens to look for. Each is searched for in the collected command
    // answers and in every regular file below dir, read as binary so that nothing is altered.
    for (const auto& t : log.find("tokens")->as_array()) {
        EXPECT_EQ(outputs.find(t.as_string()), std::string::npos);
        for (const auto& f : fs::recursive_directory_iterator(dir)) {
            if (!f.is_regular_file()) continue;
            std::ifstream in(f.path(), std::ios::binary);
            std::string all((std::istreambuf_iterator<char>(in)), {});
            EXPECT_EQ(all.find(t.as_string()), std::string::npos) << f.path();
        }
    }
}

// Covers the four answers for a connection: an error with nothing stored, the stored token while
// it is valid, a refreshed one after expiry, and an error when the client identity does not fit.
TEST_F(SignIn, ConnectionTokenIsRefreshedOnceItHasExpired) {
    EXPECT_EQ(oauth_connection_token(context, vault(), fx->origin() + "/mcp").error(), oauth_connect_error());
    auto reply = start();
    browse(reply.find("authorizationUrl")->as_string());
    ASSERT_EQ(settled(reply.find("authorizationId")->as_string()).find("state")->as_string(), "authorized");
    const std::string first = access_token();
    EXPECT_EQ(oauth_connection_token(context, vault(), fx->origin() + "/mcp").value(), first);
    // A valid token is handed out from the vault without a request to the token endpoint.
    EXPECT_EQ(fx->log().find("refreshed")->as_u64(), 0u);

    // Moves the time of receipt back by 3600 seconds, the token's full lifetime, so the next
    // request for it finds it expired without any waiting.
    auto saved = oauth_vault_read(vault()).value().value();
    *saved.credentials.token_received_at -= 3600;  // issued an hour ago for an hour
    ASSERT_TRUE(oauth_vault_write(vault(), saved));
    auto token = oauth_connection_token(context, vault(), fx->origin() + "/mcp");
    ASSERT_TRUE(token) << token.error();
    EXPECT_NE(*token, first);
    // The refreshed token is also in the vault, so the next connection does not have to refresh
    // again.
    EXPECT_EQ(access_token(), *token);
    EXPECT_EQ(fx->log().find("refreshed")->as_u64(), 1u);
    auto transport = mcp::http_transport({fx->origin() + "/mcp", {"Authorization: Bearer " + *token}, {}});
    auto client = mcp::Client::connect(std::move(*transport), {});
    ASSERT_TRUE(client) << client.error().message;

    // A client identity that no longer belongs to the tokens is not used.
    saved = oauth_vault_read(vault()).value().value();
    // The issuer still matches and the tokens were refreshed a moment ago; only the client id
    // differs from the one in the credentials. That is enough for the record to be refused.
    saved.client = ClientIdentity{"someone-else", "s", "http://127.0.0.1:1/callback", saved.credentials.issuer};
    ASSERT_TRUE(oauth_vault_write(vault(), saved));
    EXPECT_EQ(oauth_connection_token(context, vault(), fx->origin() + "/mcp").error(), oauth_connect_error());
}

// Anyone on the machine can call the local callback, so a bad request must neither complete the
// sign-in nor end it. Only a request with the right state decides it.
TEST_F(SignIn, BadCallbacksAreRefusedAndTheSignInWaitsOn) {
    auto reply = start();
    const std::string id = reply.find("authorizationId")->as_string();
    auto address = http::parse_url(reply.find("authorizationUrl")->as_string()).value();
    std::string state, redirect;
    // The state and the callback address are taken from the authorization address, as the
    // authorization server would take them; form_decode undoes their escaping.
    for (const auto& [k, v] : http::form_decode(*address.query)) {
        if (k == "state") state = v;
        if (k == "redirect_uri") redirect = v;
    }
    EXPECT_TRUE(redirect.starts_with("http://127.0.0.1:"));
    // Wrong or repeated state, a POST, a Host of localhost: 400 each, the record waits on.
    auto c = http::Client::create({}).value();
    EXPECT_EQ(c.get(redirect + "?code=x&state=wrong")->status, 400);
    // Both copies hold the correct state, so it is the repetition alone that is refused.
    EXPECT_EQ(c.get(redirect + "?code=x&state=" + state + "&state=" + state)->status, 400);
    std::string body;
    // Code parameter and state are as in a good callback; only the method is wrong.
    EXPECT_EQ(c.request("POST", redirect + "?code=x&state=" + state, &body)->status, 400);
    http::ClientOptions host_options;
    host_options.headers = {"Host: localhost"};
    auto localhost = http::Client::create(host_options).value();
    EXPECT_EQ(localhost.get(redirect + "?code=x&state=" + state)->status, 400);
    // Cuts the address before "/callback" to reach another path on the same listener. Browsers ask
    // for such an icon unprompted, so it must not disturb the sign-in.
    auto favicon = c.get(redirect.substr(0, redirect.find("/callback")) + "/favicon.ico");
    EXPECT_EQ(favicon->status, 400);
    EXPECT_EQ(favicon->body, kInvalidCallbackPage);
    EXPECT_EQ(*favicon->header("cache-control"), "no-store");
    EXPECT_EQ(oauth_status(*context.oauth, "alice", id)->find("state")->as_string(), "waiting");

    // A refusal with the right state is a valid callback: it gets status 200 and a page saying
    // nothing was saved, and it ends the record.
    auto denied = c.get(redirect + "?error=access_denied&state=" + state);
    EXPECT_EQ(denied->status, 200);
    EXPECT_EQ(denied->body, kNotSavedPage);
    auto view = settled(id);
    EXPECT_EQ(view.find("state")->as_string(), "failed");
    EXPECT_EQ(view.find("message")->as_string(), "浏览器授权未获批准");
    EXPECT_FALSE(oauth_vault_read(vault()).value());
}

// One connector has at most one sign-in waiting. The second start must be refused before it
// registers a client, or each impatient click would leave a registration on the server.
TEST_F(SignIn, RefusedStartRegistersNoClientAndEndedSignInsBlockNoOne) {
    start();
    // Taken after the first start, so an equal count later shows that the refused start did not
    // register.
    const auto registered = fx->log().find("registrations")->as_u64();
    auto refused = mcp_oauth_start(context, {"web"});
    EXPECT_EQ(refused.error(), CommandError("MCP_AUTH_BUSY", "此连接器已有待完成的授权"));
    EXPECT_EQ(fx->log().find("registrations")->as_u64(), registered);
    // Seventeen quick cancel-and-retry rounds: ended sign-ins do not count toward the limit.
    for (int i = 0; i < 17; ++i) {
        // Each round cancels the sign-in that is still pending and starts again at once. A
        // cancelled record must therefore neither keep the connector busy nor use up a place.
        auto pending = oauth_pending_latest(*context.oauth, "alice", "web");
        ASSERT_TRUE(oauth_cancel(*context.oauth, "alice", pending.find("authorizationId")->as_string()));
        auto next = mcp_oauth_start(context, {"web"});
        ASSERT_TRUE(next) << i << ": " << next.error();
    }
}

// Each bad argument must be refused with its own message, without a client registration or a
// record left behind.
TEST_F(SignIn, StartArgumentsAreCheckedBeforeAnythingHappens) {
    struct Case {
        StartArguments args;
        const char* message;
    };
    // One byte over: scopes of 200 bytes are accepted at the end of this test.
    const std::string long_scope(201, 's');
    // The arguments are connector id, client id, scopes, client secret and callback port, with {}
    // leaving one unset. 21 scopes are refused where 20 are accepted. A scope may not contain a
    // space, a tab or the wide space U+3000. The secret with a NUL is built with length 3, since
    // the literal alone would end after "a".
    const Case cases[] = {
        {{"web", {}, std::vector<std::string>(21, "s")}, "授权范围格式无效"},
        {{"web", {}, std::vector<std::string>{""}}, "授权范围格式无效"},
        {{"web", {}, std::vector<std::string>{long_scope}}, "授权范围格式无效"},
        {{"web", {}, std::vector<std::string>{"a b"}}, "授权范围格式无效"},
        {{"web", {}, std::vector<std::string>{"a\tb"}}, "授权范围格式无效"},
        {{"web", {}, std::vector<std::string>{"a\u3000b"}}, "授权范围格式无效"},
        {{"web", std::string()}, "客户端 ID 无效"},
        {{"web", std::string(2049, 'c')}, "客户端 ID 无效"},
        {{"web", std::string("c"), {}, std::string(8193, 's')}, "客户端密钥格式无效"},
        {{"web", std::string("c"), {}, std::string("a\0b", 3)}, "客户端密钥格式无效"},
        {{"web", {}, {}, std::string("secret")}, "填写客户端密钥时，请同时提供客户端 ID"},
        {{"web", {}, {}, {}, std::uint16_t(0)}, "本机回调端口必须为 1 到 65535"},
    };
    for (const auto& c : cases) {
        auto r = mcp_oauth_start(context, c.args);
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error(), CommandError("MCP_AUTH_INVALID", c.message));
    }
    EXPECT_EQ(fx->log().find("registrations")->as_u64(), 0u);
    // A port in use: nothing is filed.
    auto held = CallbackServer::bind(0).value();
    // The port is held by another listener, so binding fails. The empty records afterwards matter
    // because a leftover one would make the next start answer that the connector is busy.
    auto busy = mcp_oauth_start(context, {"web", {}, {}, {}, held.port()});
    EXPECT_EQ(busy.error(), CommandError("MCP_AUTH_CALLBACK", "无法准备本机授权回调，请检查端口是否被占用"));
    EXPECT_TRUE(context.oauth->records.empty());
    // Twenty scopes of 200 bytes and an empty secret without client id are accepted.
    auto ok = mcp_oauth_start(context, {"web", {}, std::vector<std::string>(20, std::string(200, 's')), std::string()});
    EXPECT_TRUE(ok) << ok.error();
}

// Shows the two ways a sign-in ends without a browser: the time limit and a cancel.
TEST_F(SignIn, UnansweredSignInTimesOutAndACancelStopsTheListener) {
    // Short enough for the sign-in to expire while settled() polls.
    context.listener_limit = 300ms;
    auto first = start();
    auto view = settled(first.find("authorizationId")->as_string());
    EXPECT_EQ(view.find("state")->as_string(), "failed");
    EXPECT_EQ(view.find("message")->as_string(), "授权超时，请重新发起");

    // Now far longer than the test runs, so only the cancel can end the second sign-in.
    context.listener_limit = 300s;
    auto second = start();
    const std::string id = second.find("authorizationId")->as_string();
    auto redirect = http::parse_url(second.find("authorizationUrl")->as_string()).value();
    ASSERT_TRUE(oauth_cancel(*context.oauth, "alice", id));
    EXPECT_EQ(settled(id).find("state")->as_string(), "cancelled");
    // The listener has ended: the browser finds nobody listening.
    std::string callback;
    for (const auto& [k, v] : http::form_decode(*redirect.query))
        if (k == "redirect_uri") callback = v;
    // The record turns to cancelled before the listener has necessarily closed, so the port is
    // tried for up to 50 × 20 ms, one second. Any HTTP answer, even a 400, means that it is still
    // listening; only a failed request ends the loop.
    for (int i = 0; i < 50; ++i) {
        if (!http::Client::create({}).value().get(callback + "?code=x&state=y")) break;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_FALSE(http::Client::create({}).value().get(callback + "?code=x&state=y"));
}

// The tokens belong to the account that started the sign-in. If another account is active when the
// browser returns, storing them would attach one user's authorization to another.
TEST_F(SignIn, AccountSwitchDuringTheBrowserStepSavesNothing) {
    auto reply = start();
    {
        std::lock_guard lock(user_mutex);
        // alice started the sign-in, so the callback now meets a different user.
        user = "bob";
    }
    browse(reply.find("authorizationUrl")->as_string());
    {
        std::lock_guard lock(user_mutex);
        // Switching back after the browser step does not rescue the sign-in; it has already
        // failed.
        user = "alice";
    }
    auto view = settled(reply.find("authorizationId")->as_string());
    EXPECT_EQ(view.find("state")->as_string(), "failed");
    EXPECT_EQ(view.find("message")->as_string(), "账号已切换，授权未保存");
    EXPECT_FALSE(oauth_vault_read(vault()).value());
}

// A disconnect must succeed locally even when there is nothing to revoke or the record cannot be
// read.
TEST_F(SignIn, DisconnectWithoutOrWithUnreadableCredentials) {
    auto none = mcp_oauth_disconnect(context, "web");
    ASSERT_TRUE(none);
    EXPECT_EQ(json::to_text(*none), R"({"disconnected":true,"message":"本机授权已移除","revocation":"noCredentials"})");
    // Written straight to the store, past the vault's own functions, because those would not
    // produce a record that is not JSON.
    ASSERT_TRUE(state.credentials->write(kOAuthService, mcp_credentials::connector_entry_user(state.file, "web"), "{oops"));
    auto unreadable = mcp_oauth_disconnect(context, "web");
    ASSERT_TRUE(unreadable);
    // Without readable tokens no revocation can be sent, so the answer is unavailable, yet the
    // damaged entry is still removed.
    EXPECT_EQ(unreadable->find("revocation")->as_string(), "unavailable");
    EXPECT_FALSE(oauth_vault_read(vault()).value());
    EXPECT_TRUE(fx->log().find("revoked")->as_array().empty());
}

// The disconnect has to cope with settings that change while it waits for the lock: it reports the
// missing connector but still cleans up the tokens.
TEST_F(SignIn, ConnectorRemovedDuringDisconnectStillHasItsTokensRevoked) {
    auto reply = start();
    browse(reply.find("authorizationUrl")->as_string());
    ASSERT_EQ(settled(reply.find("authorizationId")->as_string()).find("state")->as_string(), "authorized");
    // Another process holds the connector's lock while it removes the connector.
    auto held = oauth_vault_lock(vault());
    ASSERT_TRUE(held);
    auto disconnect = std::async(std::launch::async, [&] { return mcp_oauth_disconnect(context, "web"); });
    // A timeout here shows that the disconnect is blocked on the held lock, so the removal below
    // happens while it waits.
    EXPECT_EQ(disconnect.wait_for(300ms), std::future_status::timeout);
    auto store = load();
    store.connectors.clear();
    save(store);
    // Assigning an error destroys the lock object and so releases it, which lets the waiting
    // disconnect go on.
    held = std::unexpected(std::string("released"));
    auto out = disconnect.get();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code, "MCP_NOT_FOUND");
    // Both tokens were revoked although the command itself answered with an error.
    EXPECT_EQ(fx->log().find("revoked")->as_array().size(), 2u);
    EXPECT_FALSE(oauth_vault_read(vault()).value());
}

// Races a completing sign-in against a disconnect in a second process. Either may win, but the
// connector's oauth mark and the vault must end up telling the same story.
TEST_F(SignIn, CompletionAndADisconnectInAnotherProcessLeaveAConsistentConnector) {
    // The in-memory store is private to one process, so the helper could not see these
    // credentials.
    if (!platform::make_session_store()) GTEST_SKIP() << "two processes share credentials only on a Secret Service";
    auto first = start();
    browse(first.find("authorizationUrl")->as_string());
    ASSERT_EQ(settled(first.find("authorizationId")->as_string()).find("state")->as_string(), "authorized");
    for (int round = 0; round < 3; ++round) {
        auto again = start();
        // The browser step runs on its own thread so that the callback and the helper's disconnect
        // can overlap.
        auto browser = std::async(std::launch::async, [&] { return browse(again.find("authorizationUrl")->as_string()); });
        process::Launch l;
        l.argv = {TELLAN_MCP_OAUTH_DISCONNECT_HELPER, state.file.string(), "web", "alice"};
        // The bus address and the runtime folder let the helper reach the same Secret Service as
        // this process.
        l.keep_env = {"PATH", "HOME", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"};
        l.out = process::Stream::Pipe;
        auto helper = process::run(l, 60s);
        browser.get();
        auto view = settled(again.find("authorizationId")->as_string());
        ASSERT_TRUE(helper);
        EXPECT_TRUE(helper->exit.ok()) << helper->out;
        // The sign-in counts as authorized in both orders, even if the disconnect removes its
        // result right afterwards.
        EXPECT_EQ(view.find("state")->as_string(), "authorized") << json::to_text(view);
        // Whichever came second decided: the mark and the stored record agree.
        const bool stored = oauth_vault_read(vault()).value().has_value();
        // If the sign-in finished last both are true, and if the disconnect did both are false. A
        // mark without tokens, or tokens without a mark, would be a torn update.
        EXPECT_EQ(load().connectorSettings.at("web").oauth, stored) << round;
    }
}

// Repeats the main path through the command table, which checks argument names, JSON answers and
// error codes as a caller of the commands sees them.
TEST_F(SignIn, SignsInAndOutByCommandName) {
    app::testing::AppHarness harness;
    add_oauth_commands(harness.table());
    harness.state().manage<OAuthState>(context.oauth);
    // The context is copied, but the copy shares the same OAuthState, so the commands and the
    // fixture see the same records.
    harness.state().manage<McpOAuthContext>(std::make_shared<McpOAuthContext>(context));
    harness.state().manage<app::AccountSource>(
        std::make_shared<app::AccountSource>(app::AccountSource{[]() -> Result<std::string> { return "alice"; }}));
    auto started = harness.call_json("mcp_oauth_start", R"({"id":"web"})");
    ASSERT_TRUE(started.ok) << started.json;
    auto reply = json::parse(started.json).value();
    const std::string id = reply.find("authorizationId")->as_string();
    auto pending = harness.call_json("mcp_oauth_pending", R"({"id":"web"})");
    EXPECT_NE(pending.json.find("\"waiting\""), std::string::npos);
    browse(reply.find("authorizationUrl")->as_string());
    std::string status;
    // Polls by command name for up to 200 × 25 ms, five seconds, and stops as soon as the text
    // contains "authorized".
    for (int i = 0; i < 200 && status.find("authorized") == std::string::npos; ++i) {
        status = harness.call_json("mcp_oauth_status", R"({"authorizationId":")" + id + R"("})").json;
        std::this_thread::sleep_for(25ms);
    }
    EXPECT_EQ(status, R"({"authorizationId":")" + id + R"(","connectorId":"web","message":"授权已保存","state":"authorized"})");
    // The record still exists but has ended, so there is no page left to open. An unknown id gets
    // the same code with a different message, as the last check shows.
    EXPECT_TRUE(app::testing::Rejected(harness.call_json("mcp_oauth_open", R"({"authorizationId":")" + id + R"("})"),
                                       "MCP_AUTH_NOT_FOUND", "授权已结束，请重新发起"));
    auto out = harness.call_json("mcp_oauth_disconnect", R"({"id":"web"})");
    EXPECT_TRUE(app::testing::Resolved(
        out, R"({"disconnected":true,"message":"已断开本机授权，服务端令牌撤销请求已确认","revocation":"revoked"})"));
    EXPECT_TRUE(app::testing::Rejected(harness.call_json("mcp_oauth_status", R"({"authorizationId":"nope"})"),
                                       "MCP_AUTH_NOT_FOUND", "未找到此授权"));
}

// A sign-in writes the credentials and also updates the connector's settings. When the second step
// fails the first must be undone, or tokens would stay behind that the settings know nothing of.
TEST_F(SignIn, FailedConnectorUpdateUndoesTheCredentialWrite) {
    auto first = start();
    browse(first.find("authorizationUrl")->as_string());
    ASSERT_EQ(settled(first.find("authorizationId")->as_string()).find("state")->as_string(), "authorized");
    // The complete earlier record, kept for comparison after the failed attempt.
    const auto older = oauth_vault_read(vault()).value();

    // The extension store stays locked: the older record is written back.
    state.lock_wait = 200ms;
    {
        auto held = mcp_credentials::FileLock::acquire(dir / "agent-extensions.lock", 1s);
        ASSERT_TRUE(held);
        auto again = start();
        browse(again.find("authorizationUrl")->as_string());
        auto view = settled(again.find("authorizationId")->as_string());
        EXPECT_EQ(view.find("state")->as_string(), "failed");
        EXPECT_EQ(view.find("message")->as_string(), "扩展设置暂时不可写");
    }
    // Equality with the whole older record shows that the new tokens were taken out again and the
    // earlier ones restored, not merely deleted.
    EXPECT_EQ(oauth_vault_read(vault()).value(), older);

    // The connector is gone by the time of the update: nothing stays stored.
    auto third = start();
    // The connector is removed after the start was accepted, so the failure comes only when the
    // result is about to be recorded.
    auto store = load();
    store.connectors.clear();
    save(store);
    browse(third.find("authorizationUrl")->as_string());
    auto view = settled(third.find("authorizationId")->as_string());
    EXPECT_EQ(view.find("state")->as_string(), "failed");
    // With no connector left, restoring the older record would be wrong too, so the vault must be
    // empty.
    EXPECT_FALSE(oauth_vault_read(vault()).value());
}

// A client registered beforehand must be used as it is, and its secret kept with the tokens, since
// a later refresh or revocation has to authenticate with it.
TEST_F(SignIn, PreRegisteredClientWithASecretIsStoredWithItsIdentity) {
    // The port is picked first because the redirect address must be registered before the callback
    // listener exists; start() is then told to listen on that same port.
    const int port = mcp::testing::free_port();
    const std::string redirect = "http://127.0.0.1:" + std::to_string(port) + "/callback";
    auto c = http::Client::create({}).value();
    std::string body = R"({"client_name":"pre","redirect_uris":[")" + redirect +
                       R"("],"token_endpoint_auth_method":"client_secret_post"})";
    http::ClientOptions json_options;
    json_options.headers = {"Content-Type: application/json"};
    auto registered = http::Client::create(json_options).value().request("POST", fx->origin() + "/register", &body);
    ASSERT_TRUE(registered && registered->status == 201) << (registered ? registered->body : registered.error());
    auto info = json::parse(registered->body).value();
    const std::string client_id = info.find("client_id")->as_string();
    const std::string secret = info.find("client_secret")->as_string();

    auto reply = start({"web", client_id, {}, secret, static_cast<std::uint16_t>(port)});
    browse(reply.find("authorizationUrl")->as_string());
    ASSERT_EQ(settled(reply.find("authorizationId")->as_string()).find("state")->as_string(), "authorized");
    auto saved = oauth_vault_read(vault()).value();
    ASSERT_TRUE(saved && saved->client);
    // The identity also keeps the redirect address and the issuer, which tie the secret to this
    // registration and this server.
    EXPECT_EQ(*saved->client, (ClientIdentity{client_id, secret, redirect, fx->origin() + "/"}));
    EXPECT_EQ(saved->credentials.client_id, client_id);
    EXPECT_EQ(fx->log().find("registrations")->as_u64(), 1u);  // only the test's own
    // The secret was passed in as an argument, but none of the collected answers repeats it.
    EXPECT_EQ(outputs.find(secret), std::string::npos);
}

class RefusedCode : public SignIn {
protected:
    // SetUp passes this to the server, which then refuses the authorization codes it is given.
    std::vector<std::pair<std::string, std::string>> server_env() override { return {{"REFUSE_CODES", "1"}}; }
};

// The browser step succeeds and only the exchange of the code fails, so neither the vault nor the
// connector's mark may change.
TEST_F(RefusedCode, TokenEndpointRefusalStoresNothing) {
    auto reply = start();
    const std::string page = browse(reply.find("authorizationUrl")->as_string());
    // The page already reports the failure, so the browser is answered only after the exchange has
    // been tried.
    EXPECT_EQ(page, kNotSavedPage);
    auto view = settled(reply.find("authorizationId")->as_string());
    EXPECT_EQ(view.find("state")->as_string(), "failed");
    EXPECT_EQ(view.find("message")->as_string(), "MCP 授权未完成或已失效，请在连接器中重新授权");
    EXPECT_FALSE(oauth_vault_read(vault()).value());
    EXPECT_FALSE(load().connectorSettings.at("web").oauth);
}

class SlowRevocation : public SignIn {
protected:
    // Makes the server hold a revocation for three seconds, well past the limit the test sets.
    std::vector<std::pair<std::string, std::string>> server_env() override { return {{"REVOKE_DELAY_MS", "3000"}}; }
};

TEST_F(SlowRevocation, AnswersUnavailableAtTheLimit) {
    // The disconnect may spend half a second on revocation before it gives up on the server.
    context.revoke_limit = 500ms;
    auto reply = start();
    browse(reply.find("authorizationUrl")->as_string());
    ASSERT_EQ(settled(reply.find("authorizationId")->as_string()).find("state")->as_string(), "authorized");
    auto t0 = std::chrono::steady_clock::now();
    auto out = mcp_oauth_disconnect(context, "web");
    ASSERT_TRUE(out);
    // Less than the server's 3000 ms delay, so a disconnect that waited for the answer would fail
    // here, with two seconds to spare above the limit for slow machines.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms);
    EXPECT_EQ(out->find("revocation")->as_string(), "unavailable");
    // Local removal does not depend on the server: the tokens are gone even though their
    // revocation was not confirmed.
    EXPECT_FALSE(oauth_vault_read(vault()).value());
}

class SlowRefresh : public SignIn {
protected:
    // Keeps a refresh open for 1.5 seconds, long enough for a disconnect to begin in the middle of
    // it.
    std::vector<std::pair<std::string, std::string>> server_env() override { return {{"REFRESH_DELAY_MS", "1500"}}; }
};

// A refresh that saved its tokens after the disconnect had cleared the vault would bring the
// authorization back. The two must therefore run one after the other.
TEST_F(SlowRefresh, ADisconnectDuringARefreshLeavesNoTokensBehind) {
    auto reply = start();
    browse(reply.find("authorizationUrl")->as_string());
    ASSERT_EQ(settled(reply.find("authorizationId")->as_string()).find("state")->as_string(), "authorized");
    // The record is aged by an hour again so that the request for a connection token has to
    // refresh.
    auto saved = oauth_vault_read(vault()).value().value();
    *saved.credentials.token_received_at -= 3600;
    ASSERT_TRUE(oauth_vault_write(vault(), saved));

    auto refreshed = std::async(std::launch::async, [&] { return oauth_connection_token(context, vault(), fx->origin() + "/mcp"); });
    // Waits up to 500 × 10 ms, five seconds, until the server reports a refresh under way.
    // Disconnecting earlier could win the race and leave nothing to refresh.
    for (int i = 0; i < 500 && fx->log().find("refreshing")->as_u64() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(fx->log().find("refreshing")->as_u64(), 1u);
    // The disconnect waits for the refresh, then removes and revokes what it saved.
    auto out = mcp_oauth_disconnect(context, "web");
    ASSERT_TRUE(out) << out.error();
    auto token = refreshed.get();
    // The refresh is not aborted; its caller still receives a token, even though that token is
    // revoked by then.
    ASSERT_TRUE(token) << token.error();
    EXPECT_FALSE(oauth_vault_read(vault()).value());
    EXPECT_EQ(out->find("revocation")->as_string(), "revoked");
    auto revoked = fx->log().find("revoked")->as_array();
    ASSERT_EQ(revoked.size(), 2u);
    // The revoked access token is the one the refresh returned, so the disconnect read the vault
    // after the refresh had saved it.
    EXPECT_EQ(revoked[1].find("token")->as_string(), *token);
}

}  // namespace
}  // namespace tellan::mcp_oauth
