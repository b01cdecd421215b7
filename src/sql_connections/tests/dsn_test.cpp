#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "sql_connections/sql_dsn.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/base/json/reader.hpp"

namespace tellan::sql_connections {
namespace {

namespace fsys = std::filesystem;

records::SqlConnection network(std::string kind, std::optional<std::string> host, std::string database,
                               std::optional<std::string> user = "reader", std::string ssl = "verify-full") {
    return records::SqlConnection{"id", "n", std::move(kind), std::move(host), 1433, std::move(database), std::move(user),
                                  std::nullopt, std::nullopt, std::move(ssl), std::nullopt, false, "password",
                                  std::nullopt};
}

TEST(SqlAuthModes, KindsAcceptTheirModesAndDomains) {
    struct Case {
        std::string kind, mode;
        std::optional<std::string> domain;
        std::variant<std::optional<std::string>, std::string> answer;  // domain, or the error code
    };
    const Case cases[] = {
        {"mysql", "password", std::nullopt, std::optional<std::string>{}},
        {"mysql", "password", " \t", std::optional<std::string>{}},
        {"mysql", "password", "CORP", std::string("INPUT_AUTH_MODE")},
        {"mysql", "windowsDomain", "CORP", std::string("INPUT_AUTH_MODE")},
        {"sqlserver", "kerberos", std::nullopt, std::string("INPUT_AUTH_MODE")},
        {"sqlserver", "windowsDomain", "  corp.example_1-x ", std::optional<std::string>("corp.example_1-x")},
        {"sqlserver", "windowsDomain", "域名", std::optional<std::string>("域名")},
        {"sqlserver", "windowsDomain", "---", std::string("INPUT_AUTH_CONFIG")},
        {"sqlserver", "windowsDomain", "", std::string("INPUT_AUTH_CONFIG")},
        {"sqlserver", "windowsDomain", std::nullopt, std::string("INPUT_AUTH_CONFIG")},
        {"sqlserver", "windowsDomain", "a b", std::string("INPUT_AUTH_CONFIG")},
        {"sqlserver", "windowsDomain", std::string(255, 'a'), std::optional<std::string>(std::string(255, 'a'))},
        {"sqlserver", "windowsDomain", std::string(256, 'a'), std::string("INPUT_AUTH_CONFIG")},
    };
    for (const auto& c : cases) {
        auto r = check_sql_auth_mode(c.kind, c.mode, c.domain);
        if (auto* domain = std::get_if<std::optional<std::string>>(&c.answer)) {
            ASSERT_TRUE(r) << c.kind << " " << c.mode << ": " << r.error();
            EXPECT_EQ(*r, *domain);
        } else {
            ASSERT_FALSE(r) << c.kind << " " << c.mode << " " << c.domain.value_or("-");
            EXPECT_EQ(r.error().code, std::get<std::string>(c.answer));
        }
    }
}

TEST(SqlDsn, NetworkKindsWriteTheirConnectionString) {
    struct Case {
        records::SqlConnection connection;
        std::string password;
        std::string dsn;  // empty: the error message below
        std::string message;
    };
    auto with_port = [](records::SqlConnection c, std::optional<std::uint16_t> port) {
        c.port = port;
        return c;
    };
    const Case cases[] = {
        {network("sqlserver", "db1", "sales"), "", "sqlserver://reader@db1:1433/sales?sslmode=require", ""},
        {network("mysql", "DB1", "sales", "re ad@er", "disable"), "p:w@rd%",
         "mysql://re%20ad%40er:p%3Aw%40rd%25@DB1:1433/sales?sslmode=disable", ""},
        {network("mysql", "db1", "my db/x", std::nullopt, "require"), "", "mysql://db1:1433/my db/x?sslmode=require", ""},
        {network("oracle", "db1:9999", "orcl"), "pw", "oracle://reader:pw@db1:1433/orcl?sslmode=require", ""},
        {network("mysql", "[::1]", "d"), "", "mysql://reader@[::1]:1433/d?sslmode=require", ""},
        {with_port(network("mysql", "h", "d"), std::nullopt), "", "mysql://reader@h/d?sslmode=require", ""},
        {network("mysql", "hóst", "d"), "", "mysql://reader@h%C3%B3st:1433/d?sslmode=require", ""},
        {network("mysql", std::nullopt, "d"), "", "", "数据库端口无效"},
        {network("mysql", "", "d"), "", "", "数据库端口无效"},
        {network("mysql", ":h", "d"), "", "", "数据库主机无效"},
        {network("mysql", "a@b", "d"), "", "", "数据库主机无效"},
        {network("mysql", "a/b", "d"), "", "", "数据库主机无效"},
        {network("mysql", "[zz]", "d"), "", "", "数据库主机无效"},
        {network("my sql", "h", "d"), "", "", "数据库类型无效"},
        {network("mysql", "h", "a#b"), "", "", "数据库名称包含连接地址保留字符"},
        {network("mysql", "h", "a?b"), "", "", "数据库名称包含连接地址保留字符"},
        {network("mysql", "h", "a\nb"), "", "", "数据库名称包含连接地址保留字符"},
    };
    for (const auto& c : cases) {
        auto r = build_sql_dsn(c.connection, c.password);
        if (!c.dsn.empty()) {
            ASSERT_TRUE(r) << c.dsn << ": " << r.error();
            EXPECT_EQ(*r, c.dsn);
        } else {
            ASSERT_FALSE(r) << c.connection.host.value_or("-") << " " << c.connection.database;
            EXPECT_EQ(r.error(), CommandError("INPUT_INVALID", c.message));
        }
    }
}

class SqliteFiles : public ::testing::Test {
protected:
    SqliteFiles() {
        fsys::create_directories(root_ / "data" / "x.db");
        fsys::create_directories(outside_);
        std::ofstream(root_ / "data" / "a.DB") << "";
        std::ofstream(root_ / "notes.csv") << "";
        std::ofstream(outside_ / "o.db") << "";
        fsys::create_symlink(outside_ / "o.db", root_ / "link.db");
    }
    ~SqliteFiles() override {
        fsys::remove_all(root_);
        fsys::remove_all(outside_);
    }
    fsys::path root_ = fsys::temp_directory_path() / ("tellan-sqlite-ws-" + random_uuid_v4());
    fsys::path outside_ = fsys::temp_directory_path() / ("tellan-sqlite-out-" + random_uuid_v4());
};

TEST_F(SqliteFiles, FilesMustLieInTheWorkspace) {
    const std::pair<std::string, std::string> refused[] = {
        {"", "数据库文件需要位于当前工作区"},
        {"./a.db", "数据库文件需要位于当前工作区"},
        {"..\\a.db", "数据库文件需要位于当前工作区"},
        {"data/../a.db", "数据库文件需要位于当前工作区"},
        {"C:a.db", "数据库文件需要位于当前工作区"},
        {"\\a.db", "数据库文件需要位于当前工作区"},
        {"/etc/passwd", "数据库文件需要位于当前工作区"},
        {"notes.csv", "请选择工作区内的 SQLite 或 GeoPackage 文件"},
        {"data/x.db", "请选择工作区内的 SQLite 或 GeoPackage 文件"},
        {"link.db", "请选择工作区内的 SQLite 或 GeoPackage 文件"},
        {"missing.db", "数据库文件不存在"},
    };
    for (const auto& [rel, message] : refused) {
        auto r = resolve_sqlite_file(root_, rel);
        ASSERT_FALSE(r) << rel;
        EXPECT_EQ(r.error().message, message) << rel;
    }
    auto canonical = fsys::canonical(root_ / "data" / "a.DB");
    for (std::string rel : {"data/a.DB", "data//a.DB", "data\\a.DB", "data/./a.DB"}) EXPECT_EQ(resolve_sqlite_file(root_, rel).value(), canonical) << rel;
    EXPECT_EQ(resolve_sqlite_file(root_ / "gone", "a.db").error().code, "WORKSPACE_READ_FAILED");

    records::SqlConnection file{"id", "n", "sqlite", std::nullopt, std::nullopt, "main", std::nullopt,
                                "data/a.DB", root_.string(), "disable", std::nullopt, false, "password", std::nullopt};
    EXPECT_EQ(build_sql_dsn(file, "").value(), "sqlite://" + canonical.string());
    fsys::remove(canonical);
    EXPECT_EQ(build_sql_dsn(file, "").error(), CommandError("INPUT_NOT_FOUND", "数据库文件不存在"));
    file.fileRoot.reset();
    EXPECT_EQ(build_sql_dsn(file, "").error(), CommandError("INPUT_INVALID", "数据库工作区缺失"));
}

// DBHub's own DSN reader takes each connection string apart as meant: hostile user names,
// passwords and database names never move the host or leak into another part.
TEST(SqlDsn, DbhubReadsHostileDsnsAsMeant) {
    fsys::path dist = fsys::path(TELLAN_DBHUB_PACKAGE_DIR) / "dist";
    ASSERT_TRUE(fsys::exists(dist / "index.js")) << dist;
    struct Case {
        records::SqlConnection connection;
        std::string password;
    };
    const Case cases[] = {
        {network("mysql", "db.internal", "evil@attacker.example:1/x"), "p@ss:w/rd"},
        {network("mariadb", "db.internal", "a/b@c", "u@attacker.example:1"), "x"},
        {network("sqlserver", "db.internal", "d", "u", "require"), "/@attacker.example?sslmode=disable#"},
        {network("oracle", "db.internal", ":@/:@", "%40", "require"), "%2F"},
    };
    fsys::path dir = fsys::temp_directory_path() / ("tellan-dbhub-dsn-" + random_uuid_v4());
    fsys::create_directories(dir);
    std::string dsns = "[";
    for (const auto& c : cases) dsns += (dsns.size() > 1 ? "," : "") + json::to_text(json::Value(build_sql_dsn(c.connection, c.password).value()));
    ASSERT_TRUE(fs::atomic_write(dir / "dsns.json", dsns + "]"));
    ASSERT_TRUE(fs::atomic_write(dir / "parse.mjs", R"(
import { readFileSync, readdirSync } from "node:fs";
const dist = process.argv[2];
let SafeURL;
for (const name of readdirSync(dist).filter((n) => n.startsWith("chunk-"))) {
  const m = await import(dist + "/" + name);
  if (m.SafeURL) SafeURL = m.SafeURL;
}
const out = JSON.parse(readFileSync(process.argv[3], "utf8")).map((dsn) => {
  const u = new SafeURL(dsn);
  return [u.hostname, u.port, u.username, u.password, u.pathname.substring(1), u.getSearchParam("sslmode")];
});
console.log(JSON.stringify(out));
)"));
    std::string cmd = "node " + (dir / "parse.mjs").string() + " " + dist.string() + " " + (dir / "dsns.json").string() +
                      " > " + (dir / "out.json").string();
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    auto parsed = json::from_text<std::vector<std::vector<std::string>>>(fs::read_file(dir / "out.json").value());
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->size(), std::size(cases));
    for (std::size_t i = 0; i < parsed->size(); ++i) {
        const auto& c = cases[i];
        std::vector<std::string> expected{"db.internal", "1433", c.connection.user.value_or(""), c.password,
                                          c.connection.database, "require"};
        EXPECT_EQ((*parsed)[i], expected) << i;
    }
    fsys::remove_all(dir);
}

}  // namespace
}  // namespace tellan::sql_connections
