// The saved 3D data connections through their commands, their credentials and the
// connection test against loopback services.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "app/account.hpp"
#include "app/command_vocabulary.hpp"
#include "app/tests/app_fixture.hpp"
#include "app/tests/vocabulary_check.hpp"
#include "data_credentials/terrain_services.hpp"
#include "data_credentials/tests/earlier_address.hpp"
#include "data_credentials/tiles3d_commands.hpp"
#include "helpers/stand_in_proxy.hpp"
#include "helpers/two_tls_hosts.hpp"
#include "services/service_state.hpp"
#include "tellan/base/command_error_json.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/base/gzip.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/tiles3d/ion.hpp"
#include "tiles3d_fixtures.hpp"

namespace tellan::data_credentials {
namespace {

using app::testing::Rejected;
using tiles3d::testing::TilesetServer;

class Tiles3dConnections : public ::testing::Test {
protected:
    Tiles3dConnections() {
        add_tiles3d_commands(harness_.table());
        add_terrain_commands(harness_.table());
        harness_.state().manage<services::ServiceState>(std::make_shared<services::ServiceState>(
            harness_.app().data_dir / "agent-services.json", credentials_, services::BrowserOpener{}));
        harness_.state().emplace<app::AccountSource>(app::AccountSource{[this]() -> Result<std::string> {
            if (owner_.empty()) return fail("AUTH_REQUIRED", "请先登录 Tellan");
            return owner_;
        }});
    }
    ~Tiles3dConnections() override {
        for (const auto& c : list()) remove(c.id);
    }

    app::InvokeReply prepare(const std::string& draft) {
        return harness_.call_json("tiles3d_connection_prepare", R"({"draft":)" + draft + "}");
    }
    Tiles3dConnection prepared(const std::string& draft) {
        auto reply = prepare(draft);
        EXPECT_TRUE(reply.ok) << reply.json;
        return json::from_text<Tiles3dConnection>(reply.json).value_or(Tiles3dConnection{});
    }
    static Tiles3dConnection connection_of(const app::InvokeReply& reply) {
        auto read = json::from_text<Tiles3dConnection>(reply.json);
        if (!reply.ok || !read) ADD_FAILURE() << "not a connection: " << reply.json;
        return read.value_or(Tiles3dConnection{});
    }
    app::InvokeReply save(const std::string& id, const std::string& rest = "") {
        return harness_.call_json("tiles3d_connection_save", R"({"connectionId":")" + id + "\"" + rest + "}");
    }
    std::vector<Tiles3dConnection> list() {
        auto reply = harness_.call("tiles3d_connections_list");
        if (!reply.ok) return {};
        return json::from_text<std::vector<Tiles3dConnection>>(reply.json).value_or(std::vector<Tiles3dConnection>{});
    }
    app::InvokeReply remove(const std::string& id) {
        return harness_.call_json("tiles3d_connection_remove", R"({"connectionId":")" + id + R"("})");
    }
    app::InvokeReply test(const std::string& id) {
        return harness_.call_json("tiles3d_connection_test", R"({"connectionId":")" + id + R"("})");
    }
    // The answer, or the refusal as "CODE message".
    static std::string outcome(const app::InvokeReply& reply) {
        if (reply.ok) return reply.json;
        auto error = json::from_text<CommandError>(reply.json);
        return error ? error->code + " " + error->message : reply.json;
    }
    Tiles3dStore store() { return {harness_.app().ledger_path, credentials_.get()}; }
    void reach(const TilesetServer& server) {
        auto& services = harness_.state().emplace<Tiles3dServices>();
        services.extra_ca_file = server.ca_file();
        services.resolve.push_back(server.resolve());
        services.connect_to.push_back(server.connect_to());
    }
    void reach(const tellan::testing::TwoTlsHosts& hosts) {
        auto& services = harness_.state().emplace<Tiles3dServices>();
        services.extra_ca_file = hosts.ca_file();
        services.connect_to = hosts.connect_to();
    }

    app::testing::AppHarness harness_;
    std::shared_ptr<platform::MemoryCredentialStore> credentials_ = std::make_shared<platform::MemoryCredentialStore>();
    std::string owner_ = "alice";
};

TEST_F(Tiles3dConnections, CommandsFollowTheirRows) {
    for (std::string name : {"tiles3d_connection_prepare", "tiles3d_connection_save", "tiles3d_connection_remove",
                             "tiles3d_connections_list", "tiles3d_connection_test", "ion_terrain_open",
                             "ion_terrain_status", "ion_terrain_close"}) {
        const auto* row = app::vocabulary_entry(name);
        ASSERT_NE(row, nullptr) << name;
        ASSERT_NE(harness_.table().find(name), nullptr) << name;
        EXPECT_TRUE(app::testing::MatchesRow(harness_.table().find(name)->params, *app::vocabulary_params(*row))) << name;
    }
}

TEST_F(Tiles3dConnections, PrepareChecksTheDraft) {
    struct Case {
        std::string draft;
        std::string message;
    } cases[] = {
        {R"({"name":"  ","kind":"direct","tilesetUrl":"https://a/t.json","assetId":null,"requiredHeaders":[],"requiredQuery":[]})", "请输入连接名称"},
        {R"({"name":"n","kind":"ftp","tilesetUrl":"https://a/t.json","assetId":null,"requiredHeaders":[],"requiredQuery":[]})", "请选择三维连接类型"},
        {R"({"name":"n","kind":"direct","tilesetUrl":"not a url","assetId":null,"requiredHeaders":[],"requiredQuery":[]})", "请输入有效的三维服务地址"},
        {R"({"name":"n","kind":"direct","tilesetUrl":"http://a/t.json","assetId":null,"requiredHeaders":[],"requiredQuery":[]})", "请输入 HTTPS 地址；Key、Token 和认证信息请填入凭证字段"},
        {R"({"name":"n","kind":"direct","tilesetUrl":"https://a/t.json?token=x","assetId":null,"requiredHeaders":[],"requiredQuery":[]})", "请输入 HTTPS 地址；Key、Token 和认证信息请填入凭证字段"},
        {R"({"name":"n","kind":"cesiumIon","tilesetUrl":null,"assetId":null,"requiredHeaders":[],"requiredQuery":[]})", "请输入 Cesium Ion Asset ID"},
        {R"({"name":"n","kind":"cesiumIon","tilesetUrl":null,"assetId":7,"requiredHeaders":["authorization"],"requiredQuery":[]})", "Cesium Ion 的认证头由 Access Token 自动生成"},
        {R"({"name":"n","kind":"direct","tilesetUrl":"https://a/t.json","assetId":null,"requiredHeaders":[],"requiredQuery":["key"]})", "此服务不支持查询凭证"},
        {R"({"name":"n","kind":"mvt","tilesetUrl":"https://a/{z}/{x}/{y}.pbf","assetId":null,"requiredHeaders":[],"requiredQuery":["a=b"]})", "查询参数名称无效"},
    };
    for (const auto& c : cases) EXPECT_TRUE(Rejected(prepare(c.draft), "DATA_CONNECTION_INVALID", c.message)) << c.draft;
    std::string many = "[";
    for (int i = 0; i < 33; ++i) many += (i ? ",\"H" : "\"H") + std::to_string(i) + "\"";
    EXPECT_TRUE(Rejected(prepare(R"({"name":"n","kind":"direct","tilesetUrl":"https://a/t.json","assetId":null,"requiredHeaders":)" +
                                 many + R"(],"requiredQuery":[]})"),
                         "DATA_CONNECTION_INVALID", "最多可配置 32 个请求头"));
    // A draft never carries a secret.
    EXPECT_FALSE(prepare(R"({"name":"n","kind":"direct","tilesetUrl":"https://a/t.json","assetId":null,"requiredHeaders":[],"requiredQuery":[],"token":"x"})").ok);
    // The array form reads like the object form.
    auto c = prepared(R"(["City","direct","https://a/t.json",null,[],[]])");
    EXPECT_EQ(c.name, "City");
    EXPECT_TRUE(c.credentialReady);
    owner_.clear();
    EXPECT_TRUE(Rejected(prepare(R"(["City","direct","https://a/t.json",null,[],[]])"), "AUTH_REQUIRED", "请先登录 Tellan"));
    owner_ = "alice";
}

TEST_F(Tiles3dConnections, SecretsLiveInTheCredentialStoreAndChangeTheRevision) {
    auto c = prepared(R"({"name":"Ion","kind":"cesiumIon","tilesetUrl":null,"assetId":42,"requiredHeaders":["X-Key"],"requiredQuery":[]})");
    EXPECT_FALSE(c.credentialReady);
    EXPECT_TRUE(Rejected(save(c.id, R"(,"token":"t1")"), "DATA_CREDENTIAL_REQUIRED", "请填写 Access Token 和连接要求的请求头"));
    struct Case {
        std::string rest;
        std::string message;
    } refusals[] = {
        {R"(,"token":"t","headers":{"X-Key":"a\nb"})", "请求头内容不能包含换行"},
        {R"(,"token":"t","headers":{"X-Key":"v","Authorization":"Bearer x"})", "Cesium Ion 的认证头由 Access Token 自动生成"},
        {R"(,"token":"t","headers":{"X-Key":"v"},"query":{"k":"v"})", "查询凭证仅适用于 MVT 服务"},
        {R"(,"token":"t","headers":{"X-Key":")" + std::string(9000, 'v') + R"("})", "请求头内容过长"},
    };
    for (const auto& r : refusals) EXPECT_TRUE(Rejected(save(c.id, r.rest), "DATA_CONNECTION_INVALID", r.message)) << r.rest;
    EXPECT_FALSE(save(c.id, R"(,"headers":{"X-Key":1})").ok);

    auto reply = save(c.id, R"(,"token":"t1","headers":{"X-Key":"k1"})");
    ASSERT_TRUE(reply.ok) << reply.json;
    auto saved = connection_of(reply);
    EXPECT_TRUE(saved.credentialReady);
    EXPECT_NE(saved.revision, c.revision);
    // The ledger holds the profile only.
    auto ledger = tellan::fs::read_file(harness_.app().ledger_path).value_or("");
    ASSERT_FALSE(ledger.empty());
    EXPECT_EQ(ledger.find("k1"), std::string::npos);
    EXPECT_EQ(ledger.find("\"t1\""), std::string::npos);

    // Saving the same secret again changes nothing; a new one replaces the old entry.
    auto same = connection_of(save(c.id));
    EXPECT_EQ(same.revision, saved.revision);
    auto resolved = data_connection_credentials(store(), "alice", c.id, saved.revision);
    ASSERT_TRUE(resolved) << resolved.error().message;
    EXPECT_EQ(resolved->secrets.token, "t1");
    EXPECT_EQ(resolved->secrets.headers->at("X-Key"), "k1");
    auto changed = connection_of(save(c.id, R"(,"token":"t2")"));
    EXPECT_NE(changed.revision, saved.revision);
    EXPECT_EQ(credentials_->size(), 1u);

    EXPECT_EQ(data_connection_credentials(store(), "alice", c.id, saved.revision).error().code, "DATA_CONNECTION_CHANGED");
    EXPECT_EQ(data_connection_credentials(store(), "bob", c.id, changed.revision).error().code, "DATA_CONNECTION_NOT_FOUND");
    EXPECT_EQ(data_connection_credentials(store(), "alice", c.id, changed.revision)->secrets.token, "t2");

    EXPECT_TRUE(Rejected(save(c.id, R"(,"removeHeaders":["X-Key"])"), "DATA_CREDENTIAL_REQUIRED",
                         "请填写 Access Token 和连接要求的请求头"));
    ASSERT_TRUE(remove(c.id).ok);
    EXPECT_EQ(credentials_->size(), 0u);
    EXPECT_TRUE(Rejected(remove(c.id), "DATA_CONNECTION_NOT_FOUND", "三维连接不存在或不属于当前账号"));
}

// A desktop step whose save was refused is offered again (after a page reload) and saved: the
// step's one connection takes the new draft and keeps the secrets stored for it. Other steps,
// other owners and drafts with no step each get a connection of their own.
TEST_F(Tiles3dConnections, AStepPreparedAgainKeepsItsOneConnection) {
    const std::string draft = R"({"draft":["City","direct","https://a/t.json",null,["X-Key"],[]],"stepId":"c1:r1:call-7"})";
    auto first = connection_of(harness_.call_json("tiles3d_connection_prepare", draft));
    EXPECT_TRUE(Rejected(save(first.id), "DATA_CREDENTIAL_REQUIRED", "请填写 Access Token 和连接要求的请求头"));
    auto again = connection_of(harness_.call_json(
        "tiles3d_connection_prepare", R"({"draft":["City 3D","direct","https://a/t2.json",null,["X-Key"],[]],"stepId":"c1:r1:call-7"})"));
    EXPECT_EQ(again.id, first.id);
    EXPECT_NE(again.revision, first.revision);
    EXPECT_EQ(again.tilesetUrl, "https://a/t2.json");
    ASSERT_TRUE(save(again.id, R"(,"headers":{"X-Key":"k1"})").ok);
    // Offered once more, the secrets saved for the step still complete it.
    auto saved = connection_of(harness_.call_json("tiles3d_connection_prepare", draft));
    EXPECT_EQ(saved.id, first.id);
    EXPECT_TRUE(saved.credentialReady);
    ASSERT_EQ(list().size(), 1u);
    EXPECT_EQ(list()[0].name, "City");

    auto other = connection_of(harness_.call_json(
        "tiles3d_connection_prepare", R"({"draft":["City","direct","https://a/t.json",null,[],[]],"stepId":"c1:r1:call-8"})"));
    auto plain = prepared(R"(["City","direct","https://a/t.json",null,[],[]])");
    auto plain_again = prepared(R"(["City","direct","https://a/t.json",null,[],[]])");
    owner_ = "bob";
    auto theirs = connection_of(harness_.call_json("tiles3d_connection_prepare", draft));
    ASSERT_TRUE(remove(theirs.id).ok);
    owner_ = "alice";
    EXPECT_EQ((std::set<std::string>{first.id, other.id, plain.id, plain_again.id, theirs.id}).size(), 5u);
    EXPECT_EQ(list().size(), 4u);
    for (const char* step : {R"("")", R"("a\nb")"})
        EXPECT_TRUE(Rejected(harness_.call_json("tiles3d_connection_prepare",
                                                R"({"draft":["City","direct","https://a/t.json",null,[],[]],"stepId":)" +
                                                    std::string(step) + "}"),
                             "DATA_CONNECTION_INVALID", "桌面步骤标识无效"))
            << step;
}

// A step's connection prepared again with another address keeps the secret saved for it only
// while the secret would go to the same origin; otherwise the secret is dropped, from the
// credential store too, and the user is asked for it again. A draft that is refused changes
// nothing.
TEST_F(Tiles3dConnections, AStepsSecretStaysWithItsAddress) {
    struct Case {
        const char* name;
        const char* draft;  // the draft prepared again under the same step
        bool kept;
        bool refused = false;
    };
    const Case cases[] = {
        {"another path", R"(["City","direct","https://tiles.example/b/t2.json",null,["X-Key"],[]])", true},
        {"the same origin spelled otherwise", R"(["City","direct","https://TILES.example:443/t.json",null,["X-Key"],[]])", true},
        {"another host", R"(["City","direct","https://other.example/a/t.json",null,["X-Key"],[]])", false},
        {"a subdomain", R"(["City","direct","https://cdn.tiles.example/a/t.json",null,["X-Key"],[]])", false},
        {"another port", R"(["City","direct","https://tiles.example:8443/a/t.json",null,["X-Key"],[]])", false},
        {"an ion asset", R"(["City","cesiumIon",null,7,["X-Key"],[]])", false},
        {"another scheme, refused before anything changes", R"(["City","direct","http://tiles.example/a/t.json",null,["X-Key"],[]])", true, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string step = R"(,"stepId":"c1:r1:call-)" + std::to_string(++n) + "\"}";
        auto first = connection_of(harness_.call_json(
            "tiles3d_connection_prepare", R"({"draft":["City","direct","https://tiles.example/a/t.json",null,["X-Key"],[]])" + step));
        ASSERT_TRUE(save(first.id, R"(,"headers":{"X-Key":"k1"})").ok);
        const auto secrets = credentials_->size();
        auto reply = harness_.call_json("tiles3d_connection_prepare", std::string(R"({"draft":)") + c.draft + step);
        if (c.refused) {
            EXPECT_TRUE(Rejected(reply, "DATA_CONNECTION_INVALID", "请输入 HTTPS 地址；Key、Token 和认证信息请填入凭证字段"));
        } else {
            auto again = connection_of(reply);
            EXPECT_EQ(again.id, first.id);
            EXPECT_EQ(again.credentialReady, c.kept);
        }
        EXPECT_EQ(credentials_->size(), c.kept ? secrets : secrets - 1);
        const auto now = load_tiles3d_connection(store(), owner_, first.id).value();
        if (c.kept) {
            auto resolved = data_connection_credentials(store(), owner_, first.id, now.revision);
            ASSERT_TRUE(resolved) << resolved.error().message;
            EXPECT_EQ(resolved->secrets.headers->at("X-Key"), "k1");
        } else {
            EXPECT_TRUE(Rejected(save(first.id), "DATA_CREDENTIAL_REQUIRED", "请填写 Access Token 和连接要求的请求头"));
            EXPECT_TRUE(save(first.id, now.kind == "cesiumIon" ? R"(,"token":"t2","headers":{"X-Key":"k2"})"
                                                                : R"(,"headers":{"X-Key":"k2"})")
                            .ok);
        }
    }
}

// The URL reader takes a backslash for a slash and drops tabs and line ends; libcurl and
// most other readers do neither, and find another host in such an address. It is refused as
// typed, for a new connection of either kind and for a step's connection prepared again, which
// keeps its address and its secret. A backslash in the path, where both read one host, is not.
TEST_F(Tiles3dConnections, AnAddressTwoReadersReadApartIsRefused) {
    auto draft = [](const std::string& kind, const std::string& address) {
        return json::array({"City", kind, address, nullptr, json::array({"X-Api-Key"}), json::array({})});
    };
    auto prepare_step = [&](json::Value d) {
        return harness_.call("tiles3d_connection_prepare", json::object({{"draft", std::move(d)}, {"stepId", "c1:r1:call-1"}}));
    };
    const std::string address = "https://tiles.example.com/a/tileset.json";
    auto first = connection_of(prepare_step(draft("direct", address)));
    ASSERT_TRUE(save(first.id, R"(,"headers":{"X-Api-Key":"saved-secret"})").ok);
    const auto saved = load_tiles3d_connection(store(), owner_, first.id).value();

    for (const std::string typed : {
             "https://tiles.example.com\\@other.example/a/tileset.json",
             "https://tiles.example.com:443\\@other.example/a/tileset.json",
             "https://tiles.example.com\\\\@other.example/a/tileset.json",
             "https:\\\\other.example/a/tileset.json",
             "https:/\\other.example/a/tileset.json",
             "https://tiles.example.com\\?@other.example/a/tileset.json",
             "https://tiles.example.com\t/a/tileset.json",
             "https://tiles.example.com/a/\ttileset.json",
             "https://tiles.example.com/a/tileset.json\n?x=1",
             "https://tiles.example.com\r\n/a/tileset.json",
             "https://tiles.example.com/a/\x7ftileset.json",
         }) {
        SCOPED_TRACE(typed);
        for (const char* kind : {"direct", "mvt"})
            EXPECT_TRUE(Rejected(harness_.call("tiles3d_connection_prepare", json::object({{"draft", draft(kind, typed)}})),
                                 "DATA_CONNECTION_INVALID", "请输入有效的三维服务地址"))
                << kind;
        EXPECT_TRUE(Rejected(prepare_step(draft("direct", typed)), "DATA_CONNECTION_INVALID", "请输入有效的三维服务地址"));
    }
    ASSERT_EQ(list().size(), 1u);
    const auto now = load_tiles3d_connection(store(), owner_, first.id).value();
    EXPECT_EQ(now.tilesetUrl, address);
    EXPECT_EQ(now.revision, saved.revision);
    EXPECT_EQ(data_connection_credentials(store(), owner_, first.id, now.revision)->secrets.headers->at("X-Api-Key"),
              "saved-secret");

    // White space around the address is no part of it; a backslash in the path is a slash to both.
    EXPECT_EQ(connection_of(prepare_step(draft("direct", " " + address + "\n"))).tilesetUrl, address);
    EXPECT_EQ(connection_of(harness_.call("tiles3d_connection_prepare",
                                          json::object({{"draft", draft("direct", "https://tiles.example.com/a\\t.json")}})))
                  .tilesetUrl,
              "https://tiles.example.com/a\\t.json");
}

// A connection an earlier version stored with a backslash in its authority: the URL reader
// reads the user's host there, and the connection test sends the saved key to that host alone,
// for a tileset and for a vector tile template with or without query credentials. The other
// host hears nothing, and no one hears the text before the "@" as a user name.
TEST_F(Tiles3dConnections, ATestSendsTheSavedKeyToTheHostTheReaderReadsOnly) {
    tellan::testing::TwoTlsHosts hosts("tiles.example.com", "other.example", R"({"asset":{"version":"1.1"},"root":{}})");
    reach(hosts);
    struct Case {
        const char* kind;
        std::string stored;
        const char* query;  // the query credentials saved, or none
        std::string heard;  // the target the user's host hears
        std::string result;
    } cases[] = {
        {"direct", "https://tiles.example.com\\@other.example/a/tileset.json", nullptr, "/@other.example/a/tileset.json",
         R"({"connected":true,"version":"1.1"})"},
        {"mvt", "https://tiles.example.com\\@other.example/{z}/{x}/{y}.pbf", nullptr, "/@other.example/0/0/0.pbf",
         R"({"connected":true,"sourceUrl":"https://tiles.example.com\\@other.example/{z}/{x}/{y}.pbf","version":"MVT"})"},
        {"mvt", "https://tiles.example.com\\@other.example/{z}/{x}/{y}.pbf", "k", "/@other.example/0/0/0.pbf?k=query-secret",
         R"({"connected":true,"sourceUrl":"https://tiles.example.com\\@other.example/{z}/{x}/{y}.pbf","version":"MVT"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        const std::string query = c.query ? R"([")" + std::string(c.query) + R"("])" : "[]";
        auto connection = prepared(R"(["City",")" + std::string(c.kind) +
                                   R"(","https://tiles.example.com/a/tileset.json",null,["X-Api-Key"],)" + query + "]");
        ASSERT_TRUE(save(connection.id, R"(,"headers":{"X-Api-Key":"saved-secret"})" +
                                            std::string(c.query ? R"(,"query":{"k":"query-secret"})" : ""))
                        .ok);
        ASSERT_TRUE(testing::store_earlier_address(store(), owner_, connection.id, c.stored));
        const auto before = hosts.heard(0).all().size();
        EXPECT_EQ(outcome(test(connection.id)), c.result);
        const auto heard = hosts.heard(0).all();
        EXPECT_EQ(heard.size(), before + 1);
        if (heard.size() == before) continue;
        EXPECT_EQ(heard.back().target, c.heard);
        EXPECT_EQ(heard.back().get_header_value("X-Api-Key"), "saved-secret");
        EXPECT_FALSE(heard.back().has_header("Authorization"));
    }
    EXPECT_EQ(hosts.heard(1).carrying("secret"), 0u);
    EXPECT_TRUE(hosts.heard(1).all().empty());
}

// Over plain HTTP, which only an ion endpoint can name, the connection's headers go only to a
// host reached directly on this machine, a manual proxy set: a name that begins with "127."
// is a name like any other, and loopback elsewhere in 127/8 would go by the proxy. The proxy
// hears nothing.
TEST_F(Tiles3dConnections, HeadersGoOverPlainHttpOnlyDirectlyToThisMachine) {
    tellan::testing::StandInProxy proxy;
    app::testing::ManualProxySetting manual(proxy.url());
    TilesetServer ion;
    TilesetServer assets;
    const std::string port = std::to_string(assets.port());
    auto& services = harness_.state().emplace<Tiles3dServices>();
    services.ion_api_origin = ion.url("");
    services.resolve = {"127.assets.example:" + port + ":127.0.0.1"};
    assets.set("/ion/tileset.json", R"({"asset":{"version":"1.0"},"root":{}})");
    const std::string refused = "DATA_CONNECTION_INVALID 请输入 HTTPS 地址；Key、Token 和认证信息请填入凭证字段";
    const std::string connected = R"({"connected":true,"version":"1.0"})";
    const struct {
        const char* host;
        std::string result;
    } cases[] = {
        {"127.assets.example", refused},
        {"127.45.6.7", refused},
        {"127.0.0.1", connected},
        {"localhost", connected},
    };
    std::uint64_t asset = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        ion.set("/v1/assets/" + std::to_string(++asset) + "/endpoint",
                R"({"type":"3DTILES","url":"http://)" + std::string(c.host) + ":" + port +
                    R"(/ion/","accessToken":"asset-token"})");
        auto connection = prepared(R"(["ion","cesiumIon",null,)" + std::to_string(asset) + R"(,[],[]])");
        ASSERT_TRUE(save(connection.id, R"(,"token":"user-token")").ok);
        EXPECT_EQ(outcome(test(connection.id)), c.result);
    }
    EXPECT_EQ(assets.authorized(), std::vector<std::string>(2, "/ion/tileset.json Bearer asset-token"));
    EXPECT_EQ(proxy.heard(), std::vector<std::string>{});
}

TEST_F(Tiles3dConnections, ListIsPerOwnerNewestFirst) {
    auto a = prepared(R"(["A","direct","https://a/t.json",null,[],[]])");
    auto b = prepared(R"(["B","mvt","https://a/{z}/{x}/{y}.pbf",null,[],["key"]])");
    EXPECT_FALSE(b.credentialReady);
    auto mine = list();
    ASSERT_EQ(mine.size(), 2u);
    EXPECT_EQ(mine[0].id, b.id);
    EXPECT_EQ(mine[1].id, a.id);
    owner_ = "bob";
    EXPECT_TRUE(list().empty());
    EXPECT_TRUE(Rejected(remove(a.id), "DATA_CONNECTION_NOT_FOUND", "三维连接不存在或不属于当前账号"));
    owner_ = "alice";
}

TEST_F(Tiles3dConnections, ConnectionTestMakesTheFirstRequest) {
    TilesetServer server("tiles.example");
    reach(server);
    server.set("/t.json", R"({"asset":{"version":"1.1"},"root":{}})");
    server.set("/moved.json", {{301, "", {{"Location", "/t.json"}}}});
    server.set("/number.json", R"({"asset":{"version":1.0},"root":{}})");
    server.set("/text.json", "not json");
    server.set("/0/0/0.pbf", "x");
    // A host that sends the document gzip-compressed, asked or not; one whose stream is cut
    // short; one that inflates past the limit.
    const std::string document = R"({"asset":{"version":"1.1"},"root":{}})";
    server.set("/gzip.json", document);
    server.compress("/gzip.json", true);
    const std::string coded = gzip::member(document);
    server.set("/cut.json", {{200, coded.substr(0, coded.size() - 4), {{"Content-Encoding", "gzip"}}}});
    server.set("/bomb.json", document + std::string(16'777'217 - document.size(), ' '));
    server.compress("/bomb.json", true);
    // Every member is read, under the same limit: a body of several is the document they make;
    // one with a member cut after the whole document, or past the limit in its second, is refused.
    server.set("/members.json", document);
    server.compress("/members.json", true, 3);
    server.set("/cut-second.json", {{200, coded + coded.substr(0, coded.size() - 4), {{"Content-Encoding", "gzip"}}}});
    server.set("/second-past.json",
               {{200, gzip::member(document + std::string(16'777'216 - document.size(), ' ')) + gzip::member(" "), {}}});
    // After a member comes another or the end: bytes that begin none leave no document.
    server.set("/between.json", {{200, coded + "XY" + gzip::member(" "), {{"Content-Encoding", "gzip"}}}});
    server.set("/damaged-second.json",
               {{200, coded + "\x1e" + gzip::member(" ").substr(1), {{"Content-Encoding", "gzip"}}}});
    struct Case {
        std::string draft;
        std::string result;  // or the error as "CODE message"
    } cases[] = {
        {R"(["ok","direct","https://tiles.example/t.json",null,["X-Key"],[]])", R"({"connected":true,"version":"1.1"})"},
        {R"(["moved","direct","https://tiles.example/moved.json",null,["X-Key"],[]])", "DATA_CONNECTION_FAILED 三维服务返回 HTTP 301"},
        {R"(["number","direct","https://tiles.example/number.json",null,["X-Key"],[]])", "DATA_CONNECTION_INVALID 该地址不是 3D Tiles 根节点"},
        {R"(["text","direct","https://tiles.example/text.json",null,["X-Key"],[]])", "DATA_CONNECTION_INVALID 服务未返回有效的 tileset JSON"},
        {R"(["gzip","direct","https://tiles.example/gzip.json",null,["X-Key"],[]])", R"({"connected":true,"version":"1.1"})"},
        {R"(["cut","direct","https://tiles.example/cut.json",null,["X-Key"],[]])", "DATA_CONNECTION_INVALID 服务未返回有效的 tileset JSON"},
        {R"(["bomb","direct","https://tiles.example/bomb.json",null,["X-Key"],[]])",
         "DATA_CONNECTION_INVALID 根 tileset 解压后超过允许的大小，请通过下载任务检查"},
        {R"(["members","direct","https://tiles.example/members.json",null,["X-Key"],[]])", R"({"connected":true,"version":"1.1"})"},
        {R"(["cut second","direct","https://tiles.example/cut-second.json",null,["X-Key"],[]])",
         "DATA_CONNECTION_INVALID 服务未返回有效的 tileset JSON"},
        {R"(["between","direct","https://tiles.example/between.json",null,["X-Key"],[]])",
         "DATA_CONNECTION_INVALID 服务未返回有效的 tileset JSON"},
        {R"(["damaged second","direct","https://tiles.example/damaged-second.json",null,["X-Key"],[]])",
         "DATA_CONNECTION_INVALID 服务未返回有效的 tileset JSON"},
        {R"(["second past","direct","https://tiles.example/second-past.json",null,["X-Key"],[]])",
         "DATA_CONNECTION_INVALID 根 tileset 解压后超过允许的大小，请通过下载任务检查"},
        {R"(["mvt","mvt","https://tiles.example/{z}/{x}/{y}.pbf",null,["X-Key"],[]])",
         R"({"connected":true,"sourceUrl":"https://tiles.example/{z}/{x}/{y}.pbf","version":"MVT"})"},
        // Templates a saved connection may hold but the vector download refuses: not connected.
        {R"(["mvt fragment","mvt","https://tiles.example/{z}/{x}/{y}.pbf#layer",null,["X-Key"],[]])",
         "DATA_CONNECTION_INVALID Source URLs must not contain credentials or a fragment"},
        {R"(["mvt key","mvt","https://tiles.example/{z}/{x}/{y}.pbf?ak=1",null,["X-Key"],[]])",
         "DATA_CONNECTION_INVALID Pass source credentials in runtime NetworkOptions, not the persisted URL"},
    };
    for (const auto& c : cases) {
        auto connection = prepared(c.draft);
        ASSERT_TRUE(save(connection.id, R"(,"headers":{"X-Key":"secret"})").ok);
        EXPECT_EQ(outcome(test(connection.id)), c.result)
            << c.draft;
    }
    for (const auto& entry : server.seen()) EXPECT_NE(entry.find("/"), std::string::npos);
    EXPECT_EQ(server.count("/0/0/0.pbf"), 1u);
    // A connection whose credential is not ready is refused before any request.
    auto unready = prepared(R"(["u","direct","https://tiles.example/t.json",null,["X-Key"],[]])");
    EXPECT_TRUE(Rejected(test(unready.id), "DATA_CREDENTIAL_REQUIRED", "请在三维数据连接中填写此连接的凭证"));
}

TEST_F(Tiles3dConnections, IonConnectionsResolveThroughTheEndpoint) {
    TilesetServer ion("api.cesium.com");
    TilesetServer assets("assets.example");
    auto& services = harness_.state().emplace<Tiles3dServices>();
    services.extra_ca_file = ion.ca_file();
    services.resolve = {ion.resolve(), assets.resolve()};
    services.connect_to = {ion.connect_to(), assets.connect_to()};
    // One CA file for both: the assets server reuses the ion certificate's trust through its own file.
    ASSERT_TRUE(std::filesystem::exists(assets.ca_file()));
    std::string bundle = tellan::fs::read_file(ion.ca_file()).value_or("") + tellan::fs::read_file(assets.ca_file()).value_or("");
    const auto ca = std::filesystem::path(ion.ca_file()).parent_path() / "both.pem";
    ASSERT_TRUE(tellan::fs::atomic_write(ca, bundle, 0600));
    services.extra_ca_file = ca.string();

    ion.set("/v1/assets/42/endpoint",
            R"({"type":"3DTILES","url":"https://assets.example/ion/","accessToken":"asset-token","attributions":[{"html":"a"}]})");
    ion.set("/v1/assets/43/endpoint", R"({"type":"TERRAIN","url":"https://assets.example/t/"})");
    ion.set("/v1/assets/44/endpoint", R"({"type":"3DTILES","url":"http://assets.example/ion/"})");
    assets.set("/ion/tileset.json", R"({"asset":{"version":"1.0"},"root":{}})");
    struct Case {
        std::uint64_t asset;
        std::string result;
    } cases[] = {
        {42, R"({"connected":true,"version":"1.0"})"},
        {43, "DATA_CONNECTION_FAILED This Cesium Ion asset is not a 3D Tiles dataset"},
        {44, "DATA_CONNECTION_FAILED Cesium Ion returned an insecure endpoint"},
        {45, "DATA_CONNECTION_FAILED Cesium Ion returned HTTP 404"},
    };
    for (const auto& c : cases) {
        auto connection = prepared(R"(["ion","cesiumIon",null,)" + std::to_string(c.asset) + R"(,[],[]])");
        ASSERT_TRUE(save(connection.id, R"(,"token":"user-token")").ok);
        EXPECT_EQ(outcome(test(connection.id)), c.result)
            << c.asset;
    }
    // The user's token reaches the REST API only; the tileset server gets the asset's token.
    for (const auto& seen : ion.authorized()) EXPECT_TRUE(seen.ends_with("Bearer user-token")) << seen;
    ASSERT_EQ(assets.authorized().size(), 1u);
    EXPECT_EQ(assets.authorized()[0], "/ion/tileset.json Bearer asset-token");
}

// The desktop's terrain wiring: sessions open through a saved ion connection, its endpoint
// and the asset's layer document, all on loopback stand-ins for ion and its asset server.
TEST_F(Tiles3dConnections, IonTerrainSessionsOpenThroughTheSavedConnection) {
    TilesetServer ion("api.cesium.com");
    TilesetServer assets("assets.cesium.com");
    TilesetServer inside("inside.example");
    const auto ca = std::filesystem::path(ion.ca_file()).parent_path() / "all.pem";
    std::string trusted;
    for (const auto* server : {&ion, &assets, &inside}) trusted += tellan::fs::read_file(server->ca_file()).value_or("");
    ASSERT_TRUE(tellan::fs::atomic_write(ca, trusted, 0600));
    Tiles3dServices services;
    services.credentials = credentials_.get();
    services.extra_ca_file = ca.string();
    services.resolve = {ion.resolve()};
    services.connect_to = {ion.connect_to(), assets.connect_to(), inside.connect_to()};
    services.lookup = [](const std::string& host) -> std::expected<std::vector<std::string>, std::string> {
        if (host == "assets.cesium.com") return std::vector<std::string>{"203.0.113.10"};
        return std::vector<std::string>{"10.0.0.1"};
    };
    harness_.state().manage(std::make_shared<terrain_protocol::TerrainSessions>());
    harness_.state().manage(
        std::make_shared<terrain_protocol::TerrainServices>(make_terrain_services(harness_.state(), services)));

    ion.set("/v1/assets/7/endpoint",
            R"({"type":"TERRAIN","url":"https://assets.cesium.com/7/","accessToken":"asset-token","attributions":[{"html":"a"}]})");
    ion.set("/v1/assets/8/endpoint", R"({"type":"3DTILES","url":"https://assets.cesium.com/8/"})");
    ion.set("/v1/assets/9/endpoint", R"({"type":"TERRAIN","url":"https://assets.cesium.com/9/"})");
    ion.set("/v1/assets/10/endpoint", R"({"type":"TERRAIN","url":"https://inside.example/10/"})");
    assets.set("/7/layer.json", R"({"format":"quantized-mesh-1.0","version":"1.2.0","tiles":["{z}/{x}/{y}.terrain"]})");
    assets.set("/9/layer.json", {{404, "", {}}});
    inside.set("/10/layer.json", R"({"format":"quantized-mesh-1.0","tiles":[]})");

    auto ionConnection = prepared(R"(["ion","cesiumIon",null,7,[],[]])");
    ASSERT_TRUE(save(ionConnection.id, R"(,"token":"user-token")").ok);
    auto direct = prepared(R"(["direct","direct","https://assets.cesium.com/t.json",null,[],[]])");
    auto open = [&](const std::string& id, std::optional<std::uint64_t> asset) {
        return harness_.call_json("ion_terrain_open", R"({"conversationId":"0d5f4b5e-2a6c-4c8e-9b1a-3f2e1d0c9b8a","connectionId":")" + id +
                                                          R"(","assetId":)" + (asset ? std::to_string(*asset) : "null") + "}");
    };
    auto opened = open(ionConnection.id, std::nullopt);
    ASSERT_TRUE(opened.ok) << opened.json;
    auto answer = json::parse(opened.json).value();
    const std::string session = answer["sessionId"].as_string();
    EXPECT_EQ(answer["resourcePath"].as_string(), session + "/root/");
    EXPECT_EQ(answer["connectionId"].as_string(), ionConnection.id);
    EXPECT_EQ(answer["assetId"].as_u64(), 7u);
    // The user's token reaches the REST API only; the layer document gets the asset's token.
    EXPECT_EQ(ion.authorized(), (std::vector<std::string>{"/v1/assets/7/endpoint Bearer user-token"}));
    EXPECT_EQ(assets.authorized(), (std::vector<std::string>{"/7/layer.json Bearer asset-token"}));

    auto status = harness_.call_json("ion_terrain_status", R"({"sessionId":")" + session + R"("})");
    ASSERT_TRUE(status.ok) << status.json;
    EXPECT_EQ(json::parse(status.json).value()["assetId"].as_u64(), 7u);
    owner_ = "bob";
    EXPECT_FALSE(harness_.call_json("ion_terrain_status", R"({"sessionId":")" + session + R"("})").ok);
    owner_ = "alice";
    EXPECT_TRUE(app::testing::Resolved(harness_.call_json("ion_terrain_close", R"({"sessionId":")" + session + R"("})"), "null"));
    EXPECT_TRUE(Rejected(harness_.call_json("ion_terrain_status", R"({"sessionId":")" + session + R"("})"),
                         "TERRAIN_SESSION_CHANGED", "地形会话已关闭"));

    struct Case {
        std::string connection;
        std::optional<std::uint64_t> asset;
        std::string result;
    };
    for (const auto& c : std::vector<Case>{
             {direct.id, std::nullopt, "DATA_CONNECTION_INVALID 请使用已保存的 Cesium Ion 连接加载 Ion 地形"},
             {ionConnection.id, 8, "TERRAIN_CONNECTION This Cesium Ion asset is not a terrain dataset"},
             {ionConnection.id, 9, "TERRAIN_CONNECTION Ion 地形服务返回 HTTP 404"},
             {ionConnection.id, 11, "TERRAIN_CONNECTION Cesium Ion returned HTTP 404"},
             {"missing", std::nullopt, "DATA_CONNECTION_NOT_FOUND 三维连接不存在或不属于当前账号"},
         })
        EXPECT_EQ(outcome(open(c.connection, c.asset)), c.result) << c.connection << " " << c.asset.value_or(0);
    // A layer address whose name is not public is never requested.
    EXPECT_EQ(outcome(open(ionConnection.id, 10)), "TERRAIN_CONNECTION 无法读取 Ion 地形元数据");
    EXPECT_EQ(inside.seen().size(), 0u);
    owner_.clear();
    EXPECT_EQ(outcome(open(ionConnection.id, std::nullopt)), "AUTH_REQUIRED 请先登录 Tellan");
    owner_ = "alice";
}

TEST(IonEndpoint, InputChecksComeBeforeAnyRequest) {
    for (const auto& token : {std::string(""), std::string("   "), std::string(8193, 't'), std::string("a\nb")}) {
        tiles3d::IonRequest request{"https://api.cesium.com", token, "3DTILES", 1, std::nullopt, {}, {}, {}};
        EXPECT_EQ(tiles3d::request_ion_endpoint(request).error(), "Cesium Ion requires a valid asset ID and access token");
    }
    tiles3d::IonRequest zero{"https://api.cesium.com", "t", "3DTILES", 0, std::nullopt, {}, {}, {}};
    EXPECT_EQ(tiles3d::request_ion_endpoint(zero).error(), "Cesium Ion requires a valid asset ID and access token");
    // The client is built before the request is checked: an unusable proxy is named first.
    zero.proxy = "not a proxy";
    EXPECT_EQ(tiles3d::request_ion_endpoint(zero).error(), "Invalid proxy");
    // Control characters are characters: U+0085 and U+009F are refused, bytes that make no
    // character are not (an origin that does not parse then stops it before any request).
    struct Case {
        std::string token;
        std::string error;
    };
    for (const auto& c : std::vector<Case>{
             {"a\xc2\x85" "b", "Cesium Ion requires a valid asset ID and access token"},
             {"a\xc2\x9f", "Cesium Ion requires a valid asset ID and access token"},
             {"a\x7f", "Cesium Ion requires a valid asset ID and access token"},
             {"a\xc2" "A", "Invalid Cesium Ion endpoint"},
             {"a\xc2\xa0" "b", "Invalid Cesium Ion endpoint"},
         }) {
        tiles3d::IonRequest request{"bad origin", c.token, "3DTILES", 1, std::nullopt, {}, {}, {}};
        EXPECT_EQ(tiles3d::request_ion_endpoint(request).error(), c.error) << c.token;
    }
}

}  // namespace
}  // namespace tellan::data_credentials
