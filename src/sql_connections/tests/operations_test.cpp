// Saving, connecting, searching and querying through the commands, with the real DBHub on
// Node.js 24 against a SQLite file in the workspace and a private MariaDB.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "app/account.hpp"
#include "app/tests/app_fixture.hpp"
#include "app/workspace_settings.hpp"
#include "database_tls/client_identity.hpp"
#include "mariadb_server.hpp"
#include "sql_fixture.hpp"
#include "services/service_state.hpp"
#include "sql_connections/sql_commands.hpp"
#include "sql_connections/sql_operations.hpp"
#include "sql_connections/sql_store.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/record.hpp"

namespace tellan::sql_connections {
namespace {

namespace fsys = std::filesystem;


// The DBHub runtime this build ships, as the program finds it.
const SqlRuntimeSource& test_runtime() {
    static const SqlRuntimeSource source{{fsys::path(TELLAN_DBHUB_RUNTIME_DIR)}, std::string(sql_mcp::kDbhubManifestSha256),
                                         fsys::path(TELLAN_CODEX_RUNTIME_NODE)};
    return source;
}

class SqlOperations : public testing::SqlCommandsTest {
protected:
    SqlOperations() : SqlCommandsTest("sql-user", test_runtime()) {
        fsys::create_directories(workspace_ / "data");
        std::string make = "python3 -c \"import sqlite3; c = sqlite3.connect('" + (workspace_ / "data/shop.gpkg").string() +
                           "'); c.execute('CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT)'); "
                           "c.executemany('INSERT INTO items VALUES (?, ?)', [(1, 'a'), (2, 'b')]); c.commit()\"";
        EXPECT_EQ(std::system(make.c_str()), 0);
    }

    SqlEnv env() { return sql_env_of(harness_.state()).value(); }
    std::size_t saved() { return load_sql_connections(folder()).value().size(); }

    std::string draft_args(const std::string& draft) {
        return R"({"conversationId":")" + conversation_ + R"(","draft":)" + draft + "}";
    }
};


TEST_F(SqlOperations, ASqliteFileIsSavedSearchedAndQueriedReadOnly) {
    auto answer = call("sql_connection_save", draft_args(R"({"name":" 本地库 ","kind":"sqlite","relativePath":"data/shop.gpkg"})"));
    ASSERT_TRUE(answer.find("connection")) << json::to_text(answer);
    const auto& view = answer["connection"];
    EXPECT_EQ(view["name"].as_string(), "本地库");
    EXPECT_EQ(view["database"].as_string(), "data/shop.gpkg");
    EXPECT_EQ(view["port"].as_u64(), 0u);
    EXPECT_NE(json::to_text(answer["catalog"]).find("items"), std::string::npos);
    EXPECT_EQ(answer["mcp"]["toolCalls"].as_u64(), 1u);
    EXPECT_TRUE(answer["untrustedContent"].as_bool());
    std::string id = view["id"].as_string();
    EXPECT_EQ(credentials_->size(), 0u);  // a file database has no password entry
    auto stored = load_sql_connections(folder()).value();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].fileRoot.value(), fsys::canonical(workspace_).string());

    auto rows = call("sql_query", R"({"connectionId":")" + id + R"(","sql":" SELECT name FROM items ORDER BY id "})");
    EXPECT_NE(json::to_text(rows["result"]).find(R"([{"name":"a"},{"name":"b"}])"), std::string::npos) << json::to_text(rows);
    EXPECT_EQ(rows["mcp"]["toolCalls"].as_u64(), 1u);
    EXPECT_TRUE(rows["readOnly"].as_bool());
    auto write = call("sql_query", R"({"connectionId":")" + id + R"(","sql":"DELETE FROM items"})", false);
    EXPECT_EQ(write["code"].as_string(), "INPUT_READ_ONLY");
    auto search = call("sql_objects_search", R"({"connectionId":")" + id + R"(","request":{"objectType":"table","pattern":"it%"}})");
    EXPECT_NE(json::to_text(search["result"]).find("items"), std::string::npos) << json::to_text(search);

    // DBHub runs on the agent runtime's Node.js: without it nothing starts.
    harness_.state().get<SqlRuntimeSource>().node.reset();
    auto missing = call("sql_query", R"({"connectionId":")" + id + R"(","sql":"SELECT 1"})", false);
    EXPECT_EQ(missing["code"].as_string(), "INPUT_RUNTIME_MISSING") << json::to_text(missing);
    harness_.state().get<SqlRuntimeSource>().node = test_runtime().node;

    // The file goes away: opening the saved connection says so.
    fsys::remove(workspace_ / "data/shop.gpkg");
    auto gone = call("sql_query", R"({"connectionId":")" + id + R"(","sql":"SELECT 1"})", false);
    EXPECT_EQ(gone["message"].as_string(), "数据库文件不存在");
}

TEST_F(SqlOperations, AMariaDbConnectionKeepsItsPasswordOnlyAfterAPassedTest) {
    auto& server = sql_mcp::testing::MariaDbServer::shared();
    fsys::remove(fsys::current_path() / "connections.lock");
    ASSERT_TRUE(server.sql("CREATE DATABASE IF NOT EXISTS ops; CREATE TABLE IF NOT EXISTS ops.t (v INT); "
                           "DELETE FROM ops.t; INSERT INTO ops.t VALUES (41), (42); "
                           "CREATE OR REPLACE USER 'ops'@'127.0.0.1' IDENTIFIED BY 'pw: @/ok'; "
                           "GRANT SELECT ON ops.* TO 'ops'@'127.0.0.1';"));
    auto draft = [&](const std::string& password) {
        return draft_args(R"({"name":"maria","kind":"mysql","host":"127.0.0.1","port":)" + std::to_string(server.port()) +
                          R"(,"database":"ops","user":"ops","password":")" + password + R"(","sslMode":"disable"})");
    };
    auto refused = call("sql_connection_save", draft("wrong"));
    EXPECT_EQ(refused["error"]["code"].as_string(), "INPUT_AUTH_REQUIRED") << json::to_text(refused);
    EXPECT_EQ(refused["authentication"]["user"].as_string(), "ops");
    EXPECT_EQ(refused["authentication"].find("password"), nullptr);
    EXPECT_EQ(saved(), 0u);
    EXPECT_EQ(credentials_->size(), 0u);
    EXPECT_FALSE(fsys::exists(folder() / "tmp") && !fsys::is_empty(folder() / "tmp"));

    auto answer = call("sql_connection_save", draft("pw: @/ok"));
    ASSERT_TRUE(answer.find("connection")) << json::to_text(answer);
    // Neither save touched anything outside the owner folder.
    EXPECT_FALSE(fsys::exists(fsys::current_path() / "connections.lock"));
    std::string id = answer["connection"]["id"].as_string();
    EXPECT_EQ(sql_password_entry(credentials_.get(), folder(), id)->read().value(), "pw: @/ok");
    auto rows = call("sql_query", R"({"connectionId":")" + id + R"(","sql":"SELECT SUM(v) AS s FROM t"})");
    EXPECT_NE(json::to_text(rows["result"]).find(R"("s":"83")"), std::string::npos) << json::to_text(rows);
    EXPECT_TRUE(fsys::is_empty(folder() / "tmp"));  // the TLS session folder went with the child
    auto search = call("sql_objects_search",
                       R"({"connectionId":")" + id + R"(","request":{"objectType":"table","pattern":"t%"}})");
    EXPECT_NE(json::to_text(search["result"]).find(R"("t")"), std::string::npos) << json::to_text(search);
    EXPECT_TRUE(search["untrustedContent"].as_bool());

    // Without its password the connection cannot be opened.
    ASSERT_TRUE(sql_password_entry(credentials_.get(), folder(), id)->remove());
    auto lost = call("sql_query", R"({"connectionId":")" + id + R"(","sql":"SELECT 1"})", false);
    EXPECT_EQ(lost["message"].as_string(), "请重新保存数据库密码");

    // A request never carries its own password: connect clears it.
    auto connected = call("sql_connection_connect",
                          R"({"conversationId":")" + conversation_ + R"(","request":{"kind":"mysql","host":"127.0.0.1","port":)" +
                              std::to_string(server.port()) + R"(,"database":"ops","user":"ops","password":"pw: @/ok","sslMode":"disable"}})");
    EXPECT_EQ(connected["error"]["code"].as_string(), "INPUT_AUTH_REQUIRED") << json::to_text(connected);
    EXPECT_EQ(connected["authentication"]["name"].as_string(), "ops");

    // A connection file in the workspace does carry it.
    ASSERT_TRUE(fs::atomic_write(workspace_ / "maria.json", R"({"kind":"mysql","host":"127.0.0.1","port":)" +
                                                                std::to_string(server.port()) +
                                                                R"(,"database":"ops","user":"ops","password":"pw: @/ok","sslMode":"disable"})"));
    auto from_file = call("sql_connection_connect", R"({"conversationId":")" + conversation_ +
                                                        R"(","request":{"credentialFile":"maria.json"}})");
    ASSERT_TRUE(from_file.find("connection")) << json::to_text(from_file);
    EXPECT_EQ(from_file["connection"]["name"].as_string(), "ops");
}

TEST_F(SqlOperations, DraftsAreCheckedBeforeAnythingStarts) {
    std::string eighty(80 * 3, '\0');
    eighty.clear();
    for (int i = 0; i < 80; ++i) eighty += "库";
    struct Case {
        std::string draft;
        std::string code, message;
    };
    const std::string need_host = "请填写主机、数据库和用户名";
    const Case cases[] = {
        {R"({"name":")" + eighty + R"(库","kind":"sqlite","relativePath":"data/shop.gpkg"})", "INPUT_INVALID", "请填写连接名称和数据库类型"},
        {R"({"name":"  ","kind":"sqlite"})", "INPUT_INVALID", "请填写连接名称和数据库类型"},
        {R"({"name":"n","kind":"MySQL"})", "INPUT_INVALID", "请填写连接名称和数据库类型"},
        {R"({"name":"n","kind":"postgres"})", "INPUT_INVALID", "请填写连接名称和数据库类型"},
        {R"({"name":"n","kind":"mysql","authMode":"windowsDomain","domain":"CORP"})", "INPUT_AUTH_MODE", "所选数据库不支持此认证方式"},
        {R"({"name":"n","kind":"sqlserver","host":"h","user":"u","database":"d","sslMode":"verify-ca"})", "INPUT_TLS_INVALID", "此数据库加密模式暂未支持"},
        {R"({"name":"n","kind":"mysql","host":"h","user":"u","database":"d","sslMode":"REQUIRE"})", "INPUT_TLS_INVALID", "此数据库加密模式暂未支持"},
        {R"({"name":"n","kind":"mysql","host":"h","user":"u","database":"d","clientCertificate":true})", "INPUT_TLS_INVALID", "请为所选数据库配置有效的证书"},
        {R"({"name":"n","kind":"sqlserver","host":"h","user":"u","database":"d","clientCertificate":true})", "INPUT_TLS_UNSUPPORTED_IDENTITY", "所选数据库不支持客户端证书"},
        {R"({"name":"n","kind":"sqlite","sslClientBundle":"x"})", "INPUT_TLS_UNSUPPORTED_IDENTITY", "所选数据库不支持客户端证书"},
        {R"({"name":"n","kind":"mysql","host":"h","user":"u","database":"d","port":0})", "INPUT_INVALID", need_host},
        {R"({"name":"n","kind":"oracle","host":"h","database":"d"})", "INPUT_INVALID", need_host},
        {R"({"name":"n","kind":"mysql","host":")" + std::string(256, 'h') + R"(","user":"u","database":"d"})", "INPUT_INVALID", "数据库连接参数过长"},
        {R"({"name":"n","kind":"mysql","host":"h","user":")" + std::string(513, 'u') + R"(","database":"d"})", "INPUT_INVALID", "数据库连接参数过长"},
        {R"({"name":"n","kind":"mysql","host":"h","user":"u","database":")" + std::string(4097, 'd') + R"("})", "INPUT_INVALID", "数据库连接参数过长"},
        {R"({"name":"n","kind":"mysql","host":"h","user":"u","database":"d","password":")" + std::string(8193, 'p') + R"("})", "INPUT_INVALID", "数据库连接参数过长"},
        {R"({"name":"n","kind":"sqlite","relativePath":"../x.db"})", "WORKSPACE_DENIED", "数据库文件需要位于当前工作区"},
        {R"({"name":"n","kind":"sqlite","relativePath":"data/shop.gpkg","sslRootCert":"-----BEGIN CERTIFICATE-----"})", "INPUT_TLS_INVALID", "请选择有效的 CA 证书并启用加密连接"},
        {R"({"name":"n","kind":"mysql","host":"h","user":"u","database":"d","sslClientKey":"-----BEGIN ENCRYPTED PRIVATE KEY-----","sslClientCert":"c"})", "INPUT_TLS_KEY_RUNTIME", "内置私钥解析环境无法启动，请修复应用"},
    };
    for (const auto& c : cases) {
        auto error = call("sql_connection_save", draft_args(c.draft), false);
        EXPECT_EQ(error["code"].as_string(), c.code) << c.draft.substr(0, 100);
        EXPECT_EQ(error["message"].as_string(), c.message) << c.draft.substr(0, 100);
    }
    EXPECT_EQ(saved(), 0u);
    EXPECT_EQ(call("sql_connection_save", draft_args(R"({"name":"n","kind":"sqlite"})"), false)["code"].as_string(),
              "WORKSPACE_DENIED");
    auto bad_workspace = call("sql_connection_save", R"({"conversationId":"x","draft":{"name":"n","kind":"sqlite"}})", false);
    EXPECT_EQ(bad_workspace["code"].as_string(), "WORKSPACE_INVALID");

    // A domain account without its password is asked for it before any child starts.
    auto domain = call("sql_connection_save",
                       draft_args(R"({"name":"n","kind":"sqlserver","host":"db1","user":"u","database":"d","authMode":"windowsDomain","domain":" CORP "})"));
    EXPECT_EQ(domain["error"]["message"].as_string(), "请在本机填写域账号密码");
    EXPECT_EQ(domain["authentication"]["domain"].as_string(), "CORP");
    EXPECT_EQ(domain["authentication"]["port"].as_u64(), 1433u);

    auto request = call("sql_connection_connect", R"({"conversationId":")" + conversation_ + R"(","request":[1]})", false);
    EXPECT_EQ(request["message"].as_string(), "连接参数需要 JSON 对象");
    for (std::string sql : {std::string("  \n"), std::string(32'769, 'x'), std::string("SELECT 1\0", 9)}) {
        auto refused = call("sql_query", R"({"connectionId":"none","sql":)" + json::to_text(json::Value(sql)) + "}", false);
        EXPECT_EQ(refused["message"].as_string(), "SQL 为空或过长");
    }
    auto missing = call("sql_query", R"({"connectionId":"none","sql":"SELECT 1"})", false);
    EXPECT_EQ(missing["code"].as_string(), "INPUT_CONNECTION_NOT_FOUND");
}

TEST_F(SqlOperations, AFullListRefusesTheSaveAndTakesItsSecretsBack) {
    for (int i = 0; i < 200; ++i)
        ASSERT_TRUE(save_sql_connection(folder(), SqlConnection{random_uuid_v4(), "n", "sqlite", {}, 0, "d", {}, "d", {},
                                                                 "require", {}, false, "password", {}}));
    auto& server = sql_mcp::testing::MariaDbServer::shared();
    ASSERT_TRUE(server.sql("CREATE DATABASE IF NOT EXISTS full_list; "
                           "CREATE OR REPLACE USER 'full'@'127.0.0.1' IDENTIFIED BY 'pw'; "
                           "GRANT SELECT ON full_list.* TO 'full'@'127.0.0.1';"));
    auto refused = call("sql_connection_save",
                        draft_args(R"({"name":"m","kind":"mysql","host":"127.0.0.1","port":)" + std::to_string(server.port()) +
                                   R"(,"database":"full_list","user":"full","password":"pw","sslMode":"disable"})"),
                        false);
    EXPECT_EQ(refused["code"].as_string(), "INPUT_TOO_LARGE");
    EXPECT_EQ(saved(), 200u);
    EXPECT_EQ(credentials_->size(), 0u);
}

}  // namespace
}  // namespace tellan::sql_connections
