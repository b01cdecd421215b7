// SQL Server and Oracle connections through the commands and the real DBHub child code, with
// DBHub replaced by its replaying stand-in (no such servers here). A process of its own: the
// DBHub runtime a process verifies first is the one it keeps.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "sql_connections/sql_store.hpp"
#include "sql_fixture.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/base/json/record.hpp"

namespace tellan::sql_connections {
namespace {

namespace fsys = std::filesystem;

constexpr std::string_view kPassword = "Pw: @/ok 1";

// A DBHub runtime folder whose entry script is the stand-in, with the program's TLS loader
// beside it.
struct ReplayRuntime {
    ReplayRuntime() {
        const fsys::path dist = dir / "node_modules/@bytebase/dbhub/dist";
        fsys::create_directories(dist);
        EXPECT_TRUE(fs::atomic_write(dir / "dbhub.toml", sql_mcp::kDbhubToml));
        fsys::copy_file(fsys::path(TELLAN_SQL_MCP_TEST_DIR) / "fake_dbhub.js", dir / sql_mcp::kDbhubEntry);
        fsys::copy_file(TELLAN_SQL_TLS_LOADER, dist / "tellan-tls.mjs");
        std::string files = R"({"dbhub.toml":")" + sha256_hex(sql_mcp::kDbhubToml) + "\"";
        for (const auto& rel : {std::string(sql_mcp::kDbhubEntry), std::string("node_modules/@bytebase/dbhub/dist/tellan-tls.mjs")})
            files += R"(,")" + rel + R"(":")" + sha256_hex(fs::read_file(dir / rel).value()) + "\"";
        manifest = R"({"dbhubVersion":"1.4.0","files":)" + files + "}}";
        EXPECT_TRUE(fs::atomic_write(dir / "manifest.json", manifest));
    }
    ~ReplayRuntime() { fsys::remove_all(dir); }
    // One per process: the first verified runtime is the one the process keeps.
    static ReplayRuntime& shared() {
        static ReplayRuntime runtime;
        return runtime;
    }
    // What the stand-in received at each start, oldest first.
    std::vector<json::Value> seen() const {
        std::vector<json::Value> out;
        auto text = fs::read_file(dist() / "seen.jsonl");
        for (std::size_t start = 0; text && start < text->size();) {
            auto end = text->find('\n', start);
            out.push_back(json::parse(std::string_view(*text).substr(start, end - start)).value());
            start = end + 1;
        }
        return out;
    }
    fsys::path dist() const { return dir / "node_modules/@bytebase/dbhub/dist"; }
    fsys::path dir = fsys::temp_directory_path() / ("tellan-dbhub-replay-" + random_uuid_v4());
    std::string manifest;
};

// The first file under the folder that holds the text, or an empty path.
fsys::path file_holding(const fsys::path& folder, std::string_view text) {
    std::error_code ec;
    for (auto it = fsys::recursive_directory_iterator(folder, ec); !ec && it != fsys::recursive_directory_iterator(); it.increment(ec))
        if (it->is_regular_file(ec))
            if (auto bytes = fs::read_file(it->path()); bytes && bytes->find(text) != std::string::npos) return it->path();
    return {};
}

class SqlReplay : public testing::SqlCommandsTest {
protected:
    SqlReplay()
        : SqlCommandsTest("replay-user", SqlRuntimeSource{{ReplayRuntime::shared().dir}, sha256_hex(ReplayRuntime::shared().manifest),
                                                          fsys::path(TELLAN_CODEX_RUNTIME_NODE)}) {
        std::string make = "cd '" + workspace_.string() +
                           "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout k.pem "
                           "-out ca.pem -subj /CN=replay-ca -days 2 2>/dev/null";
        EXPECT_EQ(std::system(make.c_str()), 0);
        ca_ = fs::read_file(workspace_ / "ca.pem").value();
        fsys::remove(workspace_ / "k.pem");
    }
    std::string with_conversation(std::string_view key, const std::string& value) {
        return R"({"conversationId":")" + conversation_ + R"(",")" + std::string(key) + R"(":)" + value + "}";
    }

    ReplayRuntime& runtime_ = ReplayRuntime::shared();
    std::string ca_;
};

TEST_F(SqlReplay, SavedConnectionsGoTheWholeRoad) {
    struct Case {
        std::string label, kind, host, user, sslMode;
        bool with_ca = false;
        std::string auth_mode = "password", domain;
        // What DBHub receives.
        std::string dsn_host, sslmode_word, authentication;
        std::uint64_t port;
        std::string schema, row_key;
    };
    const Case cases[] = {
        {"sqlserver, TLS off", "sqlserver", "db1.corp.example", "reader", "disable", false, "password", "",
         "db1.corp.example", "disable", "password", 1433, "dbo", "name"},
        {"sqlserver, TLS required", "sqlserver", "db1.corp.example", "reader", "require", false, "password", "",
         "db1.corp.example", "require", "password", 1433, "dbo", "name"},
        {"sqlserver, verified with a CA", "sqlserver", "db1.corp.example", "reader", "verify-full", true, "password", "",
         "db1.corp.example", "require", "password", 1433, "dbo", "name"},
        {"sqlserver, Windows domain", "sqlserver", "db1.corp.example", "reader", "require", false, "windowsDomain",
         " CORP.example ", "db1.corp.example", "require", "ntlm:CORP.example", 1433, "dbo", "name"},
        {"oracle, TLS required", "oracle", "ora.corp.example", "scott", "require", false, "password", "",
         "ora.corp.example", "require", "password", 1521, "SCOTT", "NAME"},
        {"oracle, verified with a CA", "oracle", "ora.corp.example", "scott", "verify-full", true, "password", "",
         "ora.corp.example", "require", "password", 1521, "SCOTT", "NAME"},
        {"oracle, TLS off", "oracle", "ora.corp.example", "scott", "disable", false, "password", "",
         "ora.corp.example", "disable", "password", 1521, "SCOTT", "NAME"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        json::Object draft{{"name", c.label}, {"kind", c.kind},        {"host", c.host},
                           {"database", "gis"}, {"user", c.user},      {"password", std::string(kPassword)},
                           {"sslMode", c.sslMode}, {"authMode", c.auth_mode}};
        if (c.with_ca) draft.emplace("sslRootCert", ca_);
        if (!c.domain.empty()) draft.emplace("domain", c.domain);
        const std::size_t starts = runtime_.seen().size();

        // Saving tests the connection with one search and keeps it.
        auto saved = call("sql_connection_save", with_conversation("draft", json::to_text(json::Value(draft))));
        ASSERT_TRUE(saved.find("connection")) << json::to_text(saved);
        EXPECT_EQ(saved["connection"]["port"].as_u64(), c.port);
        EXPECT_EQ(saved["catalog"]["results"].as_array()[0]["schema"].as_string(), c.schema);
        EXPECT_EQ(saved["mcp"]["toolCalls"].as_u64(), 1u);
        std::string id = saved["connection"]["id"].as_string();

        // Connecting from a connection file in the workspace saves a second one.
        json::Object file = draft;
        file.erase("name");
        ASSERT_TRUE(fs::atomic_write(workspace_ / "conn.json", json::to_text(json::Value(file))));
        auto connected = call("sql_connection_connect", with_conversation("request", R"({"credentialFile":"conn.json"})"));
        ASSERT_TRUE(connected.find("connection")) << json::to_text(connected);
        EXPECT_EQ(connected["connection"]["name"].as_string(), "gis");
        EXPECT_NE(connected["connection"]["id"].as_string(), id);
        fsys::remove(workspace_ / "conn.json");

        auto search = call("sql_objects_search", R"({"connectionId":")" + id + R"(","request":{"objectType":"table","pattern":"par%"}})");
        ASSERT_TRUE(search.find("result")) << json::to_text(search);
        EXPECT_EQ(search["result"]["count"].as_u64(), 1u);
        EXPECT_EQ(json::to_text(search["result"]["results"]), R"([{"name":")" + std::string(c.kind == "oracle" ? "PARCELS" : "parcels") +
                                                                  R"(","schema":")" + c.schema + R"("}])");

        auto rows = call("sql_query", R"({"connectionId":")" + id + R"(","sql":" SELECT id, name, area FROM items "})");
        ASSERT_TRUE(rows.find("result")) << json::to_text(rows);
        const auto& statement = rows["result"]["statements"].as_array()[0];
        EXPECT_EQ(statement["count"].as_u64(), 2u);
        EXPECT_EQ(statement["rows"].as_array()[1][c.row_key].as_string(), "b");
        EXPECT_TRUE(rows["readOnly"].as_bool());
        EXPECT_TRUE(rows["untrustedContent"].as_bool());

        auto write = call("sql_query", R"({"connectionId":")" + id + R"(","sql":"DELETE FROM items"})", false);
        EXPECT_EQ(write["code"].as_string(), "INPUT_READ_ONLY");
        EXPECT_EQ(write["message"].as_string(), "当前数据连接用于读取，不执行写入 SQL");

        // Five starts, each with the DSN in its environment only and the finer settings in
        // the TLS session file.
        auto seen = runtime_.seen();
        ASSERT_EQ(seen.size(), starts + 5);
        for (std::size_t i = starts; i < seen.size(); ++i) {
            const auto& s = seen[i];
            EXPECT_EQ(s["kind"].as_string(), c.kind);
            EXPECT_EQ(s["host"].as_string(), c.dsn_host);
            EXPECT_EQ(s["port"].as_u64(), c.port);
            EXPECT_EQ(s["user"].as_string(), c.user);
            EXPECT_EQ(s["database"].as_string(), "gis");
            EXPECT_EQ(s["sslmode"].as_string(), c.sslmode_word);
            EXPECT_EQ(s["authentication"].as_string(), c.authentication);
            EXPECT_EQ(s["passwordSha256"].as_string(), sha256_hex(kPassword));
            EXPECT_EQ(s["tls"]["mode"].as_string(), c.sslMode);
            EXPECT_EQ(s["tls"]["ca"].as_bool(), c.with_ca);
            EXPECT_EQ(s["tlsVerifies"].as_bool(), c.sslMode == "verify-full");
            std::string argv = json::to_text(s["argv"]);
            EXPECT_EQ(argv.find(c.host), std::string::npos) << argv;
            EXPECT_EQ(argv.find("Pw:"), std::string::npos) << argv;
        }
    }
    // The password is in the credential store only: not in the saved records, the session
    // folders, the runtime folder or anything else the program wrote.
    EXPECT_EQ(file_holding(harness_.app().data_dir, kPassword), fsys::path());
    EXPECT_EQ(file_holding(harness_.app().data_dir, "Pw%3A"), fsys::path());
    EXPECT_EQ(file_holding(runtime_.dir, kPassword), fsys::path());
    EXPECT_EQ(file_holding(runtime_.dir, "Pw%3A"), fsys::path());
    EXPECT_EQ(credentials_->size(), 2 * std::size(cases));
}

TEST_F(SqlReplay, ServerFailuresBecomeTheirCodes) {
    struct Case {
        std::string kind, host, password;
        std::string code, message;
        bool asks_again;  // the answer carries the form to fill in again
    };
    const std::string auth = "数据库需要有效的认证信息，请在本机输入密码";
    const std::string tls = "数据库加密连接失败，请检查连接方式和证书";
    const std::string read = "数据库读取失败，请检查地址、数据库、表和账号权限";
    const Case cases[] = {
        {"sqlserver", "db1", "wrong", "INPUT_AUTH_REQUIRED", auth, true},
        {"oracle", "ora", "wrong", "INPUT_AUTH_REQUIRED", auth, true},
        {"sqlserver", "tls-refused", std::string(kPassword), "INPUT_TLS_FAILED", tls, true},
        {"oracle", "tls-refused", std::string(kPassword), "INPUT_TLS_FAILED", tls, true},
        {"sqlserver", "unreachable", std::string(kPassword), "INPUT_READ_FAILED", read, false},
        {"oracle", "unreachable", std::string(kPassword), "INPUT_READ_FAILED", read, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind + " " + c.host + " " + c.password);
        json::Object draft{{"name", "n"},       {"kind", c.kind}, {"host", c.host},          {"database", "gis"},
                           {"user", "reader"}, {"password", c.password}, {"sslMode", "require"}};
        auto answer = call("sql_connection_save", with_conversation("draft", json::to_text(json::Value(draft))));
        EXPECT_EQ(answer["error"]["code"].as_string(), c.code) << json::to_text(answer);
        EXPECT_EQ(answer["error"]["message"].as_string(), c.message);
        EXPECT_EQ(answer["authentication"].is_object(), c.asks_again);
        if (c.asks_again) {
            EXPECT_EQ(answer["authentication"]["host"].as_string(), c.host);
            EXPECT_EQ(answer["authentication"].find("password"), nullptr);
        }
    }
    // Nothing failed is kept, the passwords of the failed tests neither.
    EXPECT_TRUE(load_sql_connections(folder()).value().empty());
    EXPECT_EQ(credentials_->size(), 0u);
}

}  // namespace
}  // namespace tellan::sql_connections
