/*
 * Drives the saved-connection commands through the application's command table and checks what
 * they leave on disk and in the credential store. A draft sent as JSON is split on saving: names
 * and the cleaned address go to the connection record, secret values to the credential store.
 * Opening a connection joins the two again for one account, and may insist on a known revision.
 * The fixture's `store()` reads the same folder and credentials that the commands write, so tests
 * can check one side against the other.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "app/account.hpp"
#include "app/command_vocabulary.hpp"
#include "app/tests/app_fixture.hpp"
#include "app/tests/vocabulary_check.hpp"
#include "helpers/private_tree.hpp"
#include "helpers/stand_in_proxy.hpp"
#include "loopback_service.hpp"
#include "online_inputs/online_commands.hpp"
#include "online_inputs/saved_connections.hpp"
#include "services/service_state.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/base/json/reader.hpp"

namespace tellan::online_inputs {
namespace {

using testing::LoopbackService;
using testing::Reply;
using testing::SeenRequest;

// Holds an application harness, a credential store in memory and the name of the signed-in
// account. Tests change the last two while running to imitate a broken store or another user.
class OnlineConnections : public ::testing::Test {
protected:
    OnlineConnections() {
        add_online_commands(harness_.table());
        // The service state receives the same store object that the fixture keeps, so a test can
        // count the entries the commands wrote or make the store fail under them.
        harness_.state().manage<services::ServiceState>(std::make_shared<services::ServiceState>(
            harness_.app().data_dir / "agent-services.json", credentials_, services::BrowserOpener{}));
        // The lambda reads `owner_` at each call. Assigning another name switches the account for
        // the next command, and an empty name acts as signed out.
        harness_.state().emplace<app::AccountSource>(app::AccountSource{[this]() -> Result<std::string> {
            if (owner_.empty()) return fail("AUTH_REQUIRED", "请先登录 Tellan");
            return owner_;
        }});
    }
    // Removes the saved connections from the data folder. The overload with an error code is
    // needed because an exception leaving a destructor would end the test program.
    ~OnlineConnections() override {
        std::error_code ec;
        std::filesystem::remove_all(harness_.app().data_dir / "online-inputs", ec);
    }

    // The draft is inserted as raw JSON, so it must be a complete object.
    app::InvokeReply save(const std::string& draft) { return harness_.call_json("online_connection_save", R"({"draft":)" + draft + "}"); }
    // A refused call still yields an empty list, but the EXPECT has failed by then, so a test that
    // expects no connections can't pass by accident.
    std::vector<Connection> list() {
        auto reply = harness_.call("online_connections_list");
        EXPECT_TRUE(reply.ok) << reply.json;
        return json::from_text<std::vector<Connection>>(reply.json).value_or(std::vector<Connection>{});
    }
    app::InvokeReply remove(const std::string& id) {
        return harness_.call_json("online_connection_remove", R"({"connectionId":")" + id + R"("})");
    }
    // Builds a new store on each call. It receives a bare pointer to the credentials, so it must
    // not outlive the fixture.
    ConnectionStore store() { return {harness_.app().data_dir, credentials_.get()}; }

    app::testing::AppHarness harness_;
    // Declared after `harness_` and therefore destroyed before it. Shared ownership keeps the
    // store alive for the service state inside the harness.
    std::shared_ptr<platform::MemoryCredentialStore> credentials_ = std::make_shared<platform::MemoryCredentialStore>();
    std::string owner_ = "alice";
};

// Compares the parameters each command registered with its row in the vocabulary, so changing one
// without the other fails here. The null check has to come first because the row is dereferenced
// next.
TEST_F(OnlineConnections, CommandsFollowTheirRows) {
    for (std::string name : {"online_connection_save", "online_connections_list", "online_connection_remove",
                             "online_services_discover"}) {
        const auto* row = app::vocabulary_entry(name);
        ASSERT_NE(row, nullptr);
        EXPECT_TRUE(app::testing::MatchesRow(harness_.table().find(name)->params, *app::vocabulary_params(*row))) << name;
    }
}

TEST_F(OnlineConnections, KeepSecretsInTheCredentialStoreAndSendThem) {
    // Must exist before the first save, since a umask affects only files created after it is set.
    // The permission check further down depends on it.
    tellan::testing::DesktopUmask umask;
    LoopbackService service([](const SeenRequest&) { return Reply{200, "{}"}; });
    auto reply = save(R"({"name":"  Roads  ","url":")" + service.base() +
                      R"(/q?token=t1&layer=2","headers":{"X-Key":"k1","Authorization":"Bearer b"}})");
    ASSERT_TRUE(reply.ok) << reply.json;
    auto saved = json::from_text<Connection>(reply.json).value();
    // The saved form shows how the draft was split: the name is trimmed, `token` has left the
    // address while `layer` stays, and the headers are listed by name only, sorted, although the
    // draft gave X-Key first.
    EXPECT_EQ(saved.name, "Roads");
    EXPECT_EQ(saved.url, service.base() + "/q?layer=2");
    EXPECT_EQ(saved.headerNames, (std::vector<std::string>{"Authorization", "X-Key"}));
    EXPECT_EQ(list(), std::vector<Connection>{saved});
    // Searches the raw file for the secret values, since a listing that hides them wouldn't prove
    // that they are absent from disk.
    auto file = tellan::fs::read_file(online_inputs_dir(harness_.app().data_dir, "alice").value() / "connections.json").value();
    EXPECT_EQ(file.find("t1"), std::string::npos);
    EXPECT_EQ(file.find("k1"), std::string::npos);
    EXPECT_EQ(tellan::testing::wider_than_private(harness_.app().data_dir / "online-inputs"), std::vector<std::string>{});

    // Pins the revision that was just read. Opening with it succeeds as long as the connection is
    // unchanged.
    auto revision = online_connection_revision(store(), "alice", saved.id).value().second;
    auto client = open_online_connection(store(), "alice", saved.id, revision);
    ASSERT_TRUE(client) << client.error();
    // The fetch uses the cleaned address, so the token and header seen by the service must have
    // come back from the credential store.
    ASSERT_TRUE(client->fetch(client->address()));
    auto seen = service.requests().back();
    EXPECT_EQ(seen.param("token"), "t1");
    EXPECT_EQ(seen.param("layer"), "2");
    EXPECT_EQ(seen.headers["x-key"], "k1");

    // A revision that doesn't match is reported as a change. The next call passes no revision, so
    // only the account can be the reason that "bob" finds nothing.
    EXPECT_EQ(open_online_connection(store(), "alice", saved.id, "0000").error(),
              CommandError("INPUT_CONNECTION_CHANGED", "在线连接发生变化，请重新创建任务"));
    EXPECT_EQ(open_online_connection(store(), "bob", saved.id, std::nullopt).error(),
              CommandError("INPUT_CONNECTION_NOT_FOUND", "在线连接不存在"));

    // Removal has to clear both the record and its credential. Removing an unknown id also
    // succeeds, so repeating a removal is harmless.
    ASSERT_TRUE(remove(saved.id).ok);
    EXPECT_TRUE(list().empty());
    EXPECT_EQ(credentials_->size(), 0u);
    EXPECT_TRUE(remove("no-such-id").ok);
}

TEST_F(OnlineConnections, RefusesBadDrafts) {
    std::string headers21;
    // Builds the names X-0 to X-20. They all differ, so it is the number of headers that is
    // refused and not a repeated name.
    for (int i = 0; i < 21; ++i) headers21 += (i ? "," : "") + std::string(R"("X-)") + std::to_string(i) + R"(":"v")";
    // The first name is 81 letters long. The sequence `\n` sits in a raw string and is therefore a
    // JSON escape: the header value holds a real line break once parsed, and is refused, while the
    // tab in the accepted draft below is allowed.
    struct Case {
        std::string draft;
        const char* code;
        const char* message;
    } cases[] = {
        {R"({"name":")" + std::string(27 * 3, 'a') + R"(","url":"https://h/"})", "INPUT_INVALID", "请输入在线连接名称"},
        {R"({"name":"   ","url":"https://h/"})", "INPUT_INVALID", "请输入在线连接名称"},
        {R"({"name":"a","url":"https://u:p@h/"})", "INPUT_URL_INVALID", "请输入不含用户密码或片段的 HTTP / HTTPS 数据网址"},
        {R"({"name":"a","url":"http://data.example/q?key=1"})", "INPUT_AUTH_INVALID", "认证信息只能通过 HTTPS 发送"},
        {R"({"name":"a","url":"http://data.example/q","headers":{"X-Key":"1"}})", "INPUT_AUTH_INVALID", "认证信息只能通过 HTTPS 发送"},
        {R"({"name":"a","url":"https://h/","headers":{"Host":"x"}})", "INPUT_AUTH_INVALID", "此请求头由应用管理"},
        {R"({"name":"a","url":"https://h/","headers":{"Proxy-Authorization":"x"}})", "INPUT_AUTH_INVALID", "此请求头由应用管理"},
        {R"({"name":"a","url":"https://h/","headers":{"X Key":"x"}})", "INPUT_AUTH_INVALID", "请求头名称无效"},
        {R"({"name":"a","url":"https://h/","headers":{"X-Key":"a\nb"}})", "INPUT_AUTH_INVALID", "认证请求头内容无效"},
        {R"({"name":"a","url":"https://h/","headers":{)" + headers21 + "}}", "INPUT_AUTH_INVALID", "认证请求头过多或过长"},
    };
    for (const auto& c : cases) EXPECT_TRUE(app::testing::Rejected(save(c.draft), c.code, c.message)) << c.draft;
    // A refused draft must leave nothing behind, neither a record nor a credential.
    EXPECT_TRUE(list().empty());
    EXPECT_EQ(credentials_->size(), 0u);
    // Plain http to loopback may carry credentials; 26 three-byte characters fit the name.
    std::string name;
    // Makes 78 bytes in UTF-8, against the 81 refused above.
    for (int i = 0; i < 26; ++i) name += "路";
    EXPECT_TRUE(save(R"({"name":")" + name + R"(","url":"http://127.0.0.1:9/q?key=1","headers":{"X-Key":"a\tb"}})").ok);

    owner_.clear();
    EXPECT_TRUE(app::testing::Rejected(harness_.call("online_connections_list"), "AUTH_REQUIRED", "请先登录 Tellan"));
}

// With a manual proxy set, a connection's headers and query key go over plain HTTP only to a
// host reached directly on this machine: elsewhere in 127/8, and at names a resolver would
// answer, saving and reading are refused and the proxy hears nothing. At 127.0.0.1 the
// service itself hears them.
TEST_F(OnlineConnections, CredentialsOverPlainHttpGoOnlyDirectlyToThisMachine) {
    tellan::testing::StandInProxy proxy;
    // The proxy setting has to be in place before the first command and stay for the whole test,
    // or an empty proxy log would prove nothing.
    app::testing::ManualProxySetting manual(proxy.url());
    LoopbackService service([](const SeenRequest&) { return Reply{200, "{}"}; });
    const std::string port = std::to_string(service.port());
    const CommandError refused("INPUT_AUTH_INVALID", "认证信息只能通过 HTTPS 发送");
    using app::testing::refusal_of;
    for (const auto& c : app::testing::kPlainHttpHosts) {
        SCOPED_TRACE(c.host);
        const std::string url = "http://" + std::string(c.host) + ":" + port + "/q";
        auto saved = save(R"({"name":"a","url":")" + url + R"(?key=query-secret","headers":{"X-Key":"header-secret"}})");
        // An empty CommandError means that the save was accepted.
        EXPECT_EQ(refusal_of(saved), c.direct ? CommandError{} : refused) << saved.json;
        auto typed = harness_.call_json("online_services_discover", R"({"url":")" + url + R"(?key=query-secret"})");
        // For a direct host the outcome isn't asserted here; the request log after the loop shows
        // what arrived.
        if (!c.direct) {
            EXPECT_EQ(refusal_of(typed), refused) << typed.json;
        }
        // A refused save has no id, so there is nothing to read through a connection.
        if (!saved.ok) continue;
        const auto id = json::from_text<Connection>(saved.json).value().id;
        harness_.call_json("online_services_discover", R"({"connectionId":")" + id + R"("})");
    }
    EXPECT_EQ(proxy.heard(), std::vector<std::string>{});
    // The typed address and the saved connection, read at 127.0.0.1 with what they carry.
    const auto seen = service.requests();
    // The order follows the loop: first the typed address, then the saved connection. Only the
    // second can carry the header, because the typed form has no place for one.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].param("key"), "query-secret");
    EXPECT_EQ(seen[1].param("key"), "query-secret");
    const auto header = seen[1].headers.find("x-key");
    // The request is const, so `[]` isn't available. The text "none" makes a missing header
    // readable in the failure message.
    EXPECT_EQ(header == seen[1].headers.end() ? "none" : header->second, "header-secret");
}

TEST_F(OnlineConnections, ACredentialLeftByAFailedDeletionGoesWithTheNextChange) {
    auto first = json::from_text<Connection>(save(R"({"name":"a","url":"https://h/?tk=1"})").json).value();
    // With the store unavailable, removal still reports success and the record goes, but the
    // credential can't be deleted and stays as the single entry counted below.
    credentials_->set_unavailable(true);
    ASSERT_TRUE(remove(first.id).ok);
    credentials_->set_unavailable(false);
    EXPECT_TRUE(list().empty());
    EXPECT_EQ(credentials_->size(), 1u);
    // This address holds no secret, yet the new connection has a credential entry too. The count
    // is therefore 1 both before and after, and only reading under the first connection's key
    // shows that the old entry went.
    ASSERT_TRUE(save(R"({"name":"b","url":"https://h/"})").ok);
    EXPECT_EQ(credentials_->size(), 1u);  // only the new connection's
    EXPECT_FALSE(platform::CredentialEntry::open(*credentials_, std::string(kOnlineCredentialService),
                                                 online_owner_key("alice") + ":" + first.id)
                     ->read());
}

TEST_F(OnlineConnections, DownloadSpecsFollowTheirSource) {
    auto saved = json::from_text<Connection>(save(R"({"name":"a","url":"https://h/"})").json).value();
    task_engine::OnlineSpec spec;
    spec.onlineConnectionId = saved.id;
    // The check also writes to the spec: the first call fills in the missing revision, and the
    // second compares against it.
    ASSERT_TRUE(check_online_connection_unchanged(spec, store(), "alice"));
    ASSERT_TRUE(spec.connectionRevision);
    EXPECT_TRUE(check_online_connection_unchanged(spec, store(), "alice"));
    ASSERT_TRUE(remove(saved.id).ok);
    EXPECT_EQ(check_online_connection_unchanged(spec, store(), "alice").error().code, "INPUT_CONNECTION_NOT_FOUND");
    // A revision that doesn't match must be refused and left as it was. Replacing it with the
    // current one would let a changed connection pass the next check.
    spec.connectionRevision = "0000";
    auto other = json::from_text<Connection>(save(R"({"name":"b","url":"https://h/"})").json).value();
    spec.onlineConnectionId = other.id;
    EXPECT_EQ(check_online_connection_unchanged(spec, store(), "alice").error(),
              CommandError("INPUT_CONNECTION_CHANGED", "在线连接发生变化，请重新创建任务"));
    EXPECT_EQ(spec.connectionRevision, "0000");

    // The connection id is still set, so the spec now names two sources and is refused for that.
    spec.sourceUrl = "https://h/";
    EXPECT_EQ(check_online_connection_unchanged(spec, store(), "alice").error(),
              CommandError("DATA_PLAN_INVALID", "请选择在线连接或公开数据网址之一"));
    task_engine::OnlineSpec address;
    // A public address is normalized in place: scheme and host become lower case, and port 443 is
    // dropped because it is the default for HTTPS.
    address.sourceUrl = "HTTPS://Data.Example:443/q";
    ASSERT_TRUE(check_online_connection_unchanged(address, store(), "alice"));
    EXPECT_EQ(address.sourceUrl, "https://data.example/q");
    // The parameter's name is enough to refuse the address, even with an empty value.
    address.sourceUrl = "https://data.example/q?Token=";
    EXPECT_EQ(check_online_connection_unchanged(address, store(), "alice").error().code, "INPUT_CREDENTIAL_REQUIRED");
}

TEST_F(OnlineConnections, AccountsSeeOnlyTheirOwn) {
    ASSERT_TRUE(save(R"({"name":"a","url":"https://h/"})").ok);
    // The same name and address may be saved twice. Each save makes its own connection, so the id
    // and not the name identifies it.
    ASSERT_TRUE(save(R"({"name":"a","url":"https://h/"})").ok);
    auto mine = list();
    ASSERT_EQ(mine.size(), 2u);
    EXPECT_NE(mine[0].id, mine[1].id);
    owner_ = "bob";
    EXPECT_TRUE(list().empty());
}

}  // namespace
}  // namespace tellan::online_inputs
