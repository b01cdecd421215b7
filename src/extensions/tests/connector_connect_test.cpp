/*
 * Connects stored connectors to real peers: child processes over stdio, an HTTP MCP server and an
 * OAuth server. A test stores a draft through mcp_add, then passes the stored record, a workspace
 * and a user id to connector_connect, which gives back a session or a CommandError. The fixture's
 * context carries what varies between tests, such as the proxy lookup, the network seams and the
 * OAuth parts. The OAuth tests call use_oauth before sign_in, because signing in works through the
 * context that use_oauth fills. The stdio tests need node and the peer packages on the machine.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "extensions/connector_commands.hpp"
#include "extensions/connector_connect.hpp"
#include "extensions_fixture.hpp"
#include "https_fixture.hpp"
#include "mcp_oauth/oauth_state.hpp"
#include "mcp_oauth/vault.hpp"
#include "mcp_peers.hpp"  // server-everything under TELLAN_MCP_PEERS
#include "oauth_fixture.hpp"
#include "tellan/base/http/url.hpp"

namespace tellan::extensions {
namespace {

using namespace std::chrono_literals;

// context holds plain pointers to state and oauth, which are members of the same fixture and so
// live as long as the test that uses them.
class ConnectorConnect : public ::testing::Test, protected testing::StoreFolder {
protected:
    // The store folder already exists, made by the StoreFolder constructor. The workspace lies
    // inside it and is deleted with it, and "sub" is there for tests that set a relative working
    // folder.
    void SetUp() override {
        context.state = &state;
        workspace = dir / "workspace";
        fs::create_directories(workspace / "sub");
    }
    // connector_connect takes the stored record and the view holds JSON, so the record is looked
    // up again by id. Failures are thrown because the googletest ASSERT macros cannot be used in a
    // function that returns a value.
    records::Connector added(const ConnectorDraft& draft, const std::string& user = "alice") {
        auto view = mcp_add(state, as(user), draft);
        if (!view) throw std::runtime_error(view.error().message);
        std::string id = view->connectors.back()["id"].as_string();
        for (const auto& c : load().connectors)
            if (c.id == id) return c;
        throw std::runtime_error("not stored");
    }
    // Both environment values are kept as secrets. HOME also exists in a usual parent environment,
    // so it shows which of the two values the child receives.
    ConnectorDraft everything(std::optional<records::McpServerSettings> runtime = std::nullopt) {
        ConnectorDraft d{"Everything", ""};
        d.command = "node";
        d.args = std::vector<std::string>{mcp::testing::everything_script(), "stdio"};
        d.env = std::map<std::string, std::string>{{"CONNECTOR_SECRET_ENV", "from-secret"}, {"HOME", "/secret-home"}};
        d.runtime = runtime;
        return d;
    }
    // The startup limit is a parameter so that a test of a silent program can fail in half a
    // second and not wait for the default.
    ConnectorDraft program(std::string command, std::vector<std::string> args, double startup) {
        ConnectorDraft d{"Program", ""};
        d.command = std::move(command);
        d.args = std::move(args);
        d.runtime = records::McpServerSettings{.startupTimeoutSec = startup};
        return d;
    }
    // The sign-in context of OAuth connections.
    void use_oauth() {
        oauth.oauth = std::make_shared<mcp_oauth::OAuthState>();
        // The deleter does nothing because state is a member of the fixture. An owning pointer
        // would try to free it a second time.
        oauth.extensions = std::shared_ptr<ExtensionState>(&state, [](auto*) {});
        oauth.signed_in_user_id = [] { return Result<std::string>("alice"); };
        oauth.client = std::make_shared<mcp_oauth::GuardedOAuthClient>(mcp_oauth::GuardedOAuthClient::Options{});
        context.oauth = &oauth;
    }
    // A browser sign-in of the connector, saved on the sign-in's own thread.
    void sign_in(const records::Connector& connector) {
        // The start command gives an address, and browse plays the user's browser on it. The
        // result is saved on another thread, so it has to be waited for.
        auto started = mcp_oauth::mcp_oauth_start(oauth, {connector.id});
        ASSERT_TRUE(started) << started.error();
        mcp_oauth::testing::browse((*started)["authorizationUrl"].as_string());
        // Polls up to 500 times with 20 ms between, about ten seconds. contains comes before at
        // because a plain HTTP connector has no settings entry until the sign-in is saved, and at
        // throws on a missing key.
        for (int i = 0; i < 500 && !(load().connectorSettings.contains(connector.id) &&
                                     load().connectorSettings.at(connector.id).oauth);
             ++i)
            std::this_thread::sleep_for(20ms);
        ASSERT_TRUE(load().connectorSettings.at(connector.id).oauth);
    }
    ConnectContext context;
    mcp_oauth::McpOAuthContext oauth;
    fs::path workspace;
};

// The child's environment is built from the connector's secrets and the variables it names, not
// copied whole from this process. The server's get-env tool reports what really arrived.
TEST_F(ConnectorConnect, AStdioChildGetsOnlyItsEnvironmentInItsFolder) {
    ::setenv("CONNECTOR_PASSED_VAR", "passed", 1);
    ::setenv("HTTP_PROXY", "http://proxy.invalid:1", 1);
    records::McpServerSettings runtime;
    // One of these is set in this process and the other is not. The set one is passed on, and the
    // unset one must be absent from the child, not present and empty.
    runtime.envVars = {"CONNECTOR_PASSED_VAR", "CONNECTOR_UNSET_VAR"};
    // A relative folder is taken from the workspace, so the child runs in workspace/sub.
    runtime.cwd = "sub";
    auto connector = added(everything(runtime));
    // The result is checked after HTTP_PROXY has been unset again. A failing ASSERT returns from
    // the test at once and would leave the variable set for the tests that follow.
    auto session = connector_connect(context, connector, workspace, "alice");
    ::unsetenv("HTTP_PROXY");
    ASSERT_TRUE(session) << session.error();
    auto tools = (*session)->list_tools(10s);
    ASSERT_TRUE(tools);
    EXPECT_FALSE(tools->empty());
    auto result = (*session)->call_tool("get-env", json::object({}), 10s);
    ASSERT_TRUE(result);
    // The tool answers with text that is itself JSON, so it is parsed once more to compare single
    // variables.
    auto env = json::from_text<json::Value>((*result)["content"].as_array()[0]["text"].as_string()).value();
    EXPECT_EQ(env["CONNECTOR_SECRET_ENV"], json::Value("from-secret"));
    EXPECT_EQ(env["CONNECTOR_PASSED_VAR"], json::Value("passed"));
    EXPECT_EQ(env["HOME"], json::Value("/secret-home"));
    // HTTP_PROXY was set in this process but is not named in envVars, so it stays out of the
    // child.
    EXPECT_EQ(env.find("HTTP_PROXY"), nullptr);
    EXPECT_EQ(env.find("CONNECTOR_UNSET_VAR"), nullptr);

    // server-filesystem takes "." against its own working folder and names the folder it got.
    ConnectorDraft files{"Files", ""};
    files.command = "node";
    files.args = std::vector<std::string>{
        mcp::testing::peers_dir() + "/node_modules/@modelcontextprotocol/server-filesystem/dist/index.js", "."};
    files.runtime = records::McpServerSettings{.cwd = "sub"};
    auto files_session = connector_connect(context, added(files), workspace, "alice");
    ASSERT_TRUE(files_session) << files_session.error();
    auto allowed = (*files_session)->call_tool("list_allowed_directories", json::object({}), 10s);
    ASSERT_TRUE(allowed);
    // The expected path is made canonical because the temporary folder may itself be reached
    // through a symbolic link.
    EXPECT_EQ((*allowed)["content"].as_array()[0]["text"].as_string(),
              "Allowed directories:\n" + fs::canonical(workspace / "sub").string());
}

TEST_F(ConnectorConnect, EntryRefusalsComeBeforeAnyChildStarts) {
    auto connector = added(everything());
    EXPECT_EQ(connector_connect(context, connector, workspace, "bob").error(),
              CommandError("MCP_NOT_FOUND", "未找到当前账号的 MCP 连接器"));
    // A local program needs a workspace to run in, so a missing one is refused, whereas the HTTP
    // test below connects without one.
    EXPECT_EQ(connector_connect(context, connector, std::nullopt, "alice").error(),
              CommandError("MCP_WORKSPACE_REQUIRED", "请先选择工作区对话"));
    records::McpServerSettings missing;
    missing.cwd = "nowhere";
    EXPECT_EQ(connector_connect(context, added(everything(missing)), workspace, "alice").error().code, "MCP_WORKDIR_MISSING");

    // A stdio connector without its settings entry has no program to start.
    auto store = load();
    // The owner is stored in the same entry, so without it the connector no longer belongs to
    // anyone. The call therefore passes the owner check and stops at the missing program.
    store.connectorSettings.erase(connector.id);
    write_text(records::write_extension_store_text(store));
    EXPECT_EQ(connector_connect(context, connector, workspace, "alice").error(),
              CommandError("MCP_CREDENTIAL_FAILED", "本机 MCP 启动配置缺失，请重新添加"));
}

TEST_F(ConnectorConnect, AChildThatNeverAnswersOrEndsFailsWithinItsLimit) {
    // sleep writes nothing for 30 seconds, so the limit of 0.5 seconds ends the attempt with the
    // timeout error.
    auto silent = added(program("sleep", {"30"}, 0.5));
    EXPECT_EQ(connector_connect(context, silent, workspace, "alice").error(),
              CommandError("MCP_CONNECT_TIMEOUT", "本机 MCP 启动超时"));
    // true exits at once. The limit of ten seconds leaves room to notice the exit, which must be
    // reported as a failed handshake and not as a timeout.
    auto quitter = added(program("true", {}, 10));
    EXPECT_EQ(connector_connect(context, quitter, workspace, "alice").error(),
              CommandError("MCP_PROCESS_FAILED", "本机 MCP 握手失败，请检查程序是否提供 stdio MCP"));
    // A limit in the settings takes the place of the default: 2.5 seconds become 2500 ms, while
    // empty settings give the HTTP default of 35 s.
    EXPECT_EQ(startup_time_limit({.startupTimeoutSec = 2.5}, kStdioStartup), 2500ms);
    EXPECT_EQ(startup_time_limit({}, kHttpStartup), 35s);
}

TEST_F(ConnectorConnect, AStreamableHttpServerIsReachedAndAnOAuthConnectorNeedsItsTokens) {
    auto peer = mcp::testing::HttpPeer::start();
    auto connector = added({"Everything over HTTP", peer.url()});
    // A shared HTTP connector needs neither a workspace nor a signed-in user.
    auto session = connector_connect(context, connector, std::nullopt, std::nullopt);
    ASSERT_TRUE(session) << session.error();
    EXPECT_TRUE((*session)->list_tools(10s));

    // A proxy lookup that fails must stop the connection, not let it go out directly. The caller
    // gets a fixed message without the lookup's own text.
    context.proxy_for = [](const std::string&) -> std::expected<std::optional<std::string>, std::string> {
        return std::unexpected(std::string("corrupt settings"));
    };
    EXPECT_EQ(connector_connect(context, connector, std::nullopt, std::nullopt).error(),
              CommandError("MCP_PROXY_INVALID", "MCP 代理配置无效"));
    // Removed again so that the next refusal comes from the missing tokens and not from the proxy.
    context.proxy_for = nullptr;

    auto store = load();
    // A plain connector has no settings entry, so the square brackets create one here. It is
    // marked as signed in while the vault stays empty, and its owner is alice, so the call below
    // has to be made as her.
    store.connectorSettings[connector.id].owner = "alice";
    store.connectorSettings[connector.id].oauth = true;
    write_text(records::write_extension_store_text(store));
    ASSERT_TRUE(mcp_credentials::mcp_secret_save(state, connector.id, {}));
    EXPECT_EQ(connector_connect(context, connector, std::nullopt, "alice").error(),
              CommandError("MCP_AUTH_REQUIRED", "此 MCP 需要浏览器授权"));
}

TEST_F(ConnectorConnect, ARedirectingServerIsNotFollowed) {
    // Status 307 keeps the method and body, so a client that followed it would post the message
    // again and the count would pass one.
    int posts = 0;
    testing::HttpsService service({"mcp.test"}, [&](const http::ServerRequest& r) {
        if (r.method == "POST") ++posts;
        http::ServerResponse moved;
        moved.status = 307;
        moved.headers = {{"Location", "https://mcp.test/elsewhere"}};
        return moved;
    });
    // The seams lead the made-up host name to the local service and make its certificate
    // acceptable, so they must be set before connecting.
    context.seams.extra_ca_file = service.ca_file();
    context.seams.connect_to = service.connect_to();
    auto connector = added({"Moved", "https://mcp.test/mcp"});
    EXPECT_EQ(connector_connect(context, connector, std::nullopt, std::nullopt).error(),
              CommandError("MCP_CONNECT_FAILED", "无法连接 MCP 服务，请检查地址、认证与网络"));
    EXPECT_EQ(posts, 1);
    // The redirect points to the same host, so following it would show here as a second entry,
    // mcp.test/elsewhere.
    EXPECT_EQ(service.seen(), std::vector<std::string>{"mcp.test/mcp"});
}

TEST_F(ConnectorConnect, ASignedInConnectorConnectsWithItsTokensAndRefreshesExpiredOnes) {
    auto server = mcp_oauth::testing::OAuthServer::start();
    auto connector = added({"OAuth", server.origin() + "/mcp"});
    use_oauth();
    // Nothing marks this connector as an OAuth one before the sign-in, so the server's refusal
    // appears as a general connection failure and not as MCP_AUTH_REQUIRED.
    EXPECT_EQ(connector_connect(context, connector, std::nullopt, "alice").error().code, "MCP_CONNECT_FAILED");
    sign_in(connector);

    // Opens a new session on each call, so the saved tokens are looked at again each time. Errors
    // come back as text, which makes them visible in a failed check.
    auto whoami = [&] {
        auto session = connector_connect(context, connector, std::nullopt, "alice");
        if (!session) return session.error().code;
        auto answer = (*session)->call_tool("whoami", json::object({}), 10s);
        return answer ? (*answer)["content"].as_array()[0]["text"].as_string() : std::string("call failed");
    };
    // Googletest evaluates the part after << when the check fails, so a passing run connects once
    // here and the refresh count below is not disturbed.
    EXPECT_TRUE(whoami().starts_with("client ")) << whoami();
    EXPECT_EQ(server.log()["refreshed"], json::Value(0));

    // Tokens received long ago are refreshed before the connection and saved again.
    mcp_oauth::OAuthVault vault{state.file, connector.id, state.credentials};
    auto saved = mcp_oauth::oauth_vault_read(vault).value().value();
    // A receipt time of 1 lies so far back that the tokens count as expired, without the test
    // having to wait.
    saved.credentials.token_received_at = 1;
    ASSERT_TRUE(mcp_oauth::oauth_vault_write(vault, saved));
    EXPECT_TRUE(whoami().starts_with("client ")) << whoami();
    EXPECT_EQ(server.log()["refreshed"], json::Value(1));
    EXPECT_NE(mcp_oauth::oauth_vault_read(vault).value()->credentials.token_received_at, 1);
}

TEST_F(ConnectorConnect, AnOAuthSessionAsksForItsTokenAtEveryRequest) {
    auto server = mcp_oauth::testing::OAuthServer::start();
    auto connector = added({"OAuth", server.origin() + "/mcp"});
    use_oauth();
    sign_in(connector);
    mcp_oauth::OAuthVault vault{state.file, connector.id, state.credentials};
    // Reads the vault anew on each call, so a token saved by a refresh is seen at once.
    auto access = [&] { return mcp_oauth::oauth_vault_read(vault).value()->credentials.token_response->find("access_token")->as_string(); };

    auto session = connector_connect(context, connector, std::nullopt, "alice");
    ASSERT_TRUE(session) << session.error();
    // Uses the one session opened above, unlike the helper of the same name in the previous test.
    // A token replaced half-way has to reach a connection that is already open.
    auto whoami = [&] {
        auto answer = (*session)->call_tool("whoami", json::object({}), 10s);
        return answer ? (*answer)["content"].as_array()[0]["text"].as_string() : "call failed: " + answer.error().message;
    };
    EXPECT_TRUE(whoami().starts_with("client ")) << whoami();

    // The server forgets the token mid-session: the next request is refused once, the token
    // refreshed and saved, and the request sent again with it.
    const std::string before = access();
    const std::string client_id = mcp_oauth::oauth_vault_read(vault).value()->credentials.client_id;
    // The token is revoked through a separate client, so the session has no sign of it until its
    // next request is refused.
    auto http = http::Client::create({.headers = {"Content-Type: application/x-www-form-urlencoded"}}).value();
    std::string form = http::form_encode({{"token", before}, {"client_id", client_id}});
    ASSERT_EQ(http.request("POST", server.origin() + "/revoke", &form)->status, 200);
    EXPECT_TRUE(whoami().starts_with("client ")) << whoami();
    EXPECT_EQ(server.log()["refreshed"], json::Value(1));
    EXPECT_NE(access(), before);
    // Ends the open session before the vault is edited, so what follows concerns new connections.
    session->reset();

    // A refresh token refused as invalid_grant goes with its record: the user is asked to sign
    // in again, and the next connection asks the server for nothing.
    auto saved = mcp_oauth::oauth_vault_read(vault).value().value();
    // Two edits work together: the old receipt time forces a refresh at the next connection, and
    // the unknown refresh token makes the server refuse it.
    saved.credentials.token_received_at = 1;
    (*saved.credentials.token_response)["refresh_token"] = "rt-unknown";
    ASSERT_TRUE(mcp_oauth::oauth_vault_write(vault, saved));
    const CommandError again("MCP_AUTH_REQUIRED", "此 MCP 需要浏览器授权");
    EXPECT_EQ(connector_connect(context, connector, std::nullopt, "alice").error(), again);
    EXPECT_FALSE(mcp_oauth::oauth_vault_read(vault).value());
    EXPECT_EQ(connector_connect(context, connector, std::nullopt, "alice").error(), again);
    // The count stays at one after two attempts, because the second found the vault empty and
    // stopped before asking the server.
    EXPECT_EQ(server.log()["refusedRefreshes"], json::Value(1));
}

}  // namespace
}  // namespace tellan::extensions
