// PostGIS layers through the real database server of this build against a private
// PostgreSQL 15 with PostGIS 3: listings, inspections and boundary reads, wrong passwords,
// client-certificate TLS, and the runtime checks before any start.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "database_tls/client_identity.hpp"
#include "pg_server.hpp"
#include "pg_tls.hpp"
#include "postgis_mcp/postgis_mcp.hpp"
#include "tellan/base/base64.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/record.hpp"

namespace tellan::postgis_mcp {
namespace {

namespace fsys = std::filesystem;
using movrel::testing::PgServer;

// Tests against the real server either run this folder as it stands or damage a copy of it;
// nothing here writes into the folder itself.
const fsys::path kRuntimeDir = TELLAN_MOVREL_RUNTIME_DIR;

// Works on plain text without a child process, so the form of a reply is pinned down apart from
// any database.
TEST(PostgisReplies, QueryRepliesDecodeOnlyInTheAgreedForm) {
    std::string value = base64::encode(R"({"a":[1,"é"]})");
    // Builds a reply as the server prints it: the statement, a results heading, a line with the
    // column name, then the value. The header and body vary so that a case can break one part at a
    // time.
    auto reply = [](std::string header, std::string body) {
        return "SQL Query:\nSELECT 1\n\nResults (1 rows):\n" + header + "\n" + body;
    };
    EXPECT_EQ(postgis_query_reply_decode(reply("tellan_result", value)).value(), json::parse(R"({"a":[1,"é"]})").value());
    // Blanks around the column name and a line break after the value are tolerated.
    EXPECT_EQ(postgis_query_reply_decode(reply(" tellan_result\t", value + "\n")).value()["a"].as_array().size(), 2u);
    // The statement is echoed ahead of the results and may itself hold something like a heading.
    // Here "Results (1):" lacks the word "rows" and is followed by AAAA, which decodes to three
    // zero bytes and is no JSON. Only reading on to the real heading gives 7.
    EXPECT_EQ(postgis_query_reply_decode("x\nResults (1):\ntellan_result\nAAAA\nResults (1 rows):\ntellan_result\n" +
                                         base64::encode("7"))
                  .value(),
              json::Value(std::uint64_t{7}));
    // "12" encodes to "MTI=", so stripping leaves "MTI", whose bits are complete but whose length
    // is no longer a multiple of four.
    std::string unpadded = base64::encode("12");
    while (unpadded.ends_with("=")) unpadded.pop_back();
    // The column name is case-sensitive and the Base64 must be canonical. In "Nx==" the first
    // eight bits give "7", but the last four bits of x are 0001 where zeros are required; a
    // lenient decoder would accept it as valid JSON. The last body is one character longer than
    // the padded one accepted below.
    const std::string refused[] = {
        reply("TELLAN_RESULT", value), reply("tellan_result", unpadded), reply("tellan_result", base64::encode("not json")),
        reply("tellan_result", "QQ=="  /* "A" */), "no results heading", reply("other", value),
        reply("tellan_result", "Nx==" /* "7" with stray bits */), reply("tellan_result", "ICAgIDd=" /* "    7" */),
        reply("tellan_result", std::string(8'454'145, ' ')),
    };
    for (const auto& text : refused) {
        auto r = postgis_query_reply_decode(text);
        ASSERT_FALSE(r) << text.substr(0, 80);
        // Whatever is wrong with the form, the caller sees one code and one message, so the
        // reply's content does not leak into the error.
        EXPECT_EQ(r.error(), CommandError("INPUT_READ_FAILED", "数据库 MCP 返回的格式不符合内置版本约定"));
    }
    // Exactly the length limit passes the length test (and then fails only as Base64 of blanks).
    std::string at_limit = base64::encode("1") + std::string(8'454'144 - 4, ' ');
    // The body is "MQ==" followed by 8,454,140 blanks, 8,454,144 characters together. It must
    // decode, so trailing blanks are dropped before the Base64 is judged.
    EXPECT_TRUE(postgis_query_reply_decode(reply("tellan_result", at_limit)));
}

TEST(PostgisReplies, FailureTextsAreClassified) {
    // Matching ignores case, and TLS words win over an authentication code: the third text holds
    // both "certificate" and 28p01 and must come out as a TLS failure. A text without a known
    // word, the empty one included, falls back to INPUT_READ_FAILED.
    const std::pair<std::string, std::string> cases[] = {
        {"FATAL: password authentication failed for user \"x\"", "INPUT_AUTH_REQUIRED"},
        {"SQLSTATE 28P01", "INPUT_AUTH_REQUIRED"},
        {"certificate verify failed (28p01)", "INPUT_TLS_FAILED"},
        {"sslkey missing", "INPUT_TLS_FAILED"},
        {"", "INPUT_READ_FAILED"},
        {"connection refused", "INPUT_READ_FAILED"},
    };
    for (const auto& [text, code] : cases) EXPECT_EQ(postgis_failure_classify(text).code, code) << text;
}

// A private PostGIS database with roles, layers and a TLS listener that asks for client
// certificates signed by a CA of the test.
class PostgisLayers : public ::testing::Test {
protected:
    // Runs once, before the first test of the suite. The tests only read from this database, so
    // they can share it in any order.
    static void SetUpTestSuite() {
        auto& pg = PgServer::Shared();
        tls_dir_ = fsys::temp_directory_path() / ("tellan-postgis-tls-" + std::to_string(::getpid()));
        ASSERT_TRUE(movrel::testing::EnableClientCertificateTls(pg, tls_dir_.string()))
            << fs::read_file(tls_dir_ / "certs.log").value_or("");
        // Dropping the database also removes the grants made in it; PostgreSQL would otherwise
        // refuse to drop the roles further down, since roles belong to the whole server and
        // outlive a database.
        ASSERT_TRUE(pg.Psql("postgres", "DROP DATABASE IF EXISTS layers"));
        ASSERT_TRUE(pg.Psql("postgres", "CREATE DATABASE layers"));
        // The order matters: the extension comes first because the column types need it, and the
        // grant comes last because ON ALL TABLES covers only tables that already exist. The first
        // note has 1025 characters to pass the sample text limit by one, and the two areas lie far
        // apart so that bounds can select one of them.
        ASSERT_TRUE(pg.Psql(
            "layers",
            "CREATE EXTENSION postgis;"
            "DROP ROLE IF EXISTS reader; CREATE ROLE reader LOGIN PASSWORD 'reader-pw';"
            "DROP ROLE IF EXISTS certuser; CREATE ROLE certuser LOGIN PASSWORD 'cert-pw';"
            "CREATE TABLE areas (id int, name text, note text, geom geometry(Polygon,4326));"
            "INSERT INTO areas VALUES (1,'north','" + std::string(1025, 'n') + "',ST_GeomFromText('POLYGON((116 39,117 39,117 40,116 40,116 39))',4326)),"
            "(2,'it''s','short',ST_GeomFromText('POLYGON((10 10,11 10,11 11,10 11,10 10))',4326));"
            "CREATE TABLE zones (id int, g geography(Polygon,4326));"
            "INSERT INTO zones VALUES (1, ST_GeogFromText('POLYGON((0 0,1 0,1 1,0 1,0 0))'));"
            "CREATE TABLE raw (id int, geom geometry);"
            "INSERT INTO raw VALUES (1, ST_GeomFromText('POLYGON((0 0,1 0,1 1,0 1,0 0))'));"
            "CREATE TABLE roads (id int, geom geometry(LineString,4326));"
            "INSERT INTO roads VALUES (1, ST_GeomFromText('LINESTRING(0 0,1 1)',4326));"
            "CREATE TABLE \"we\"\"ird'name\" (id int, geom geometry(Polygon,3857));"
            "INSERT INTO \"we\"\"ird'name\" VALUES (1, ST_Transform(ST_GeomFromText('POLYGON((0 0,1 0,1 1,0 1,0 0))',4326),3857));"
            "GRANT SELECT ON ALL TABLES IN SCHEMA public TO reader, certuser;"));
    }
    static void TearDownTestSuite() { fsys::remove_all(tls_dir_); }

    // TLS is off by default, so that password and layer tests do not depend on certificates; the
    // TLS test overrides the mode.
    json::Value connection(std::string user, std::string password, std::string database = "layers") {
        return json::object({{"host", "127.0.0.1"},
                             {"port", static_cast<std::uint64_t>(PgServer::Shared().port())},
                             {"database", database},
                             {"user", user},
                             {"password", password},
                             {"sslMode", "disable"}});
    }
    // The runtime is given by its folder alone, which leaves the built-in digest and the 20 second
    // handshake limit in force. Without an operation the call is a listing.
    json::Value run(const json::Value& c, LayerOperation op = {}) {
        return postgis_mcp_run(credentials_, PostgisRuntime{kRuntimeDir}, c, op);
    }
    // The members are filled by position, so this must follow the field order of LayerOperation.
    // The selection must be valid JSON for the record, as value() is taken without a check.
    static LayerOperation layer(std::string name, bool inspect = false, std::string selection = "{}") {
        return LayerOperation{name, inspect, 5, json::from_text<records::Selection>(selection).value()};
    }
    // "ok" means only that the answer has no error member; what the answer holds needs its own
    // checks.
    static std::string code_of(const json::Value& answer) {
        const json::Value* error = answer.find("error");
        return error ? (*error)["code"].as_string() : "ok";
    }

    // Static because the suite's setup and teardown, which are static too, create and remove it.
    static inline fsys::path tls_dir_;
    // GoogleTest builds a new fixture object for each test, so an identity stored by one test is
    // not there for the next.
    platform::MemoryCredentialStore credentials_;
};

TEST_F(PostgisLayers, LayersAreListedInspectedAndReadAsBoundaries) {
    auto listing = run(connection("reader", "reader-pw"));
    ASSERT_EQ(code_of(listing), "ok") << json::to_text(listing);
    EXPECT_EQ(listing["databaseType"].as_string(), "PostGIS");
    auto names = json::to_text(listing["layers"]);
    for (const char* name : {"public.areas.geom", "public.zones.g", "public.raw.geom", "public.roads.geom"})
        EXPECT_NE(names.find(name), std::string::npos) << name;
    // The extension creates this table in the same schema and the grant covers it, so it is
    // readable by the role and must be left out on purpose.
    EXPECT_EQ(json::to_text(listing["tables"]).find("spatial_ref_sys"), std::string::npos);
    EXPECT_EQ(listing["mcp"]["server"].as_string(), "movrel-postgres-mcp");
    // Pins the number of round trips to the server: two for a listing, five for the inspection
    // below. A change in the statements sent shows up here.
    EXPECT_EQ(listing["mcp"]["toolCalls"].as_u64(), 2u);
    EXPECT_EQ(listing["mcp"]["transport"].as_string(), "stdio");

    auto inspected = run(connection("reader", "reader-pw"),
                         layer("public.areas.geom", true, R"({"filters":[{"field":"name","op":"eq","value":"north"}]})"));
    ASSERT_EQ(code_of(inspected), "ok") << json::to_text(inspected);
    EXPECT_EQ(inspected["featureCount"].as_u64(), 1u);
    EXPECT_EQ(inspected["sourceCrs"].as_string(), "EPSG:4326");
    EXPECT_TRUE(inspected["filtered"].as_bool());
    const auto& record = inspected["sampleRecords"].as_array().at(0);
    // Sample records carry attributes only; the geometry column is dropped.
    EXPECT_EQ(record.find("geom"), nullptr);
    // The 1025 characters are cut to 1024 and followed by an ellipsis, U+2026, written here as its
    // three UTF-8 bytes.
    EXPECT_EQ(record["note"].as_string(), std::string(1024, 'n') + "\xE2\x80\xA6");
    EXPECT_EQ(inspected["mcp"]["toolCalls"].as_u64(), 5u);

    // The bounds enclose the square from 116,39 to 117,40 and miss the one at 10,10, so one of the
    // two rows remains.
    auto boundary = run(connection("reader", "reader-pw"), layer("public.areas.geom", false, R"({"bounds":[115,38,118,41]})"));
    ASSERT_EQ(code_of(boundary), "ok") << json::to_text(boundary);
    EXPECT_EQ(boundary["geojson"]["features"].as_array().size(), 1u);
    EXPECT_EQ(boundary["geojson"]["features"].as_array()[0]["geometry"]["type"].as_string(), "Polygon");

    struct Case {
        LayerOperation op;
        std::string code;
    };
    // With two rows, maxFeatures 1 is an error rather than a shortened result, and a selection
    // that matches nothing is an error as well. The geometry column cannot serve as a filter
    // field, even for isNull. In the last case the id column is an integer, so the server rejects
    // the text value, and its message may quote words the classifier would otherwise take for a
    // TLS or login failure.
    const Case cases[] = {
        {layer("public.zones.g"), "ok"},                        // geography, read through ::geometry
        {layer("public.we\"ird'name.geom"), "ok"},              // quoted names, transformed from 3857
        {layer("public.raw.geom"), "INPUT_CRS_REQUIRED"},       // srid 0
        {layer("public.roads.geom"), "INPUT_NOT_POLYGON"},      // lines
        {layer("public.areas"), "INPUT_NOT_POLYGON"},           // the table, not its layer
        {layer("public.nothing"), "INPUT_LAYER_NOT_FOUND"},
        {layer("public.areas.geom", false, R"({"maxFeatures":1})"), "INPUT_TOO_LARGE"},
        {layer("public.areas.geom", false, R"({"filters":[{"field":"geom","op":"isNull"}]})"), "INPUT_FILTER_INVALID"},
        // A value holding a command word stays a value: nothing matches it.
        {layer("public.areas.geom", false, R"({"filters":[{"field":"name","op":"eq","value":"x'; DISCARD ALL; --"}]})"), "INPUT_EMPTY"},
        // A statement the server refuses is a read failure, whatever words its values hold.
        {layer("public.areas.geom", false, R"({"filters":[{"field":"id","op":"eq","value":"tls-28000"}]})"), "INPUT_READ_FAILED"},
    };
    for (const auto& c : cases) {
        auto answer = run(connection("reader", "reader-pw"), c.op);
        EXPECT_EQ(code_of(answer), c.code) << c.op.layer.value_or("") << ": " << json::to_text(answer).substr(0, 300);
    }
}

TEST_F(PostgisLayers, AccountsAndTlsAreChecked) {
    EXPECT_EQ(code_of(run(connection("reader", "wrong"))), "INPUT_AUTH_REQUIRED");

    // certuser may only come over TLS with a client certificate of the test CA.
    EXPECT_NE(code_of(run(connection("certuser", "cert-pw"))), "ok");
    // The identity is stored below this folder, and the same path is later passed as tlsRoot; the
    // two must agree for the lease to find it.
    fsys::path base = tls_dir_ / "data-inputs" / std::string(64, 'd');
    fsys::create_directories(base);
    std::string id = random_uuid_v4();
    // The identity goes into the fixture's own credential store, the one run() passes on, and is
    // filed under the id that the connection names later.
    ASSERT_TRUE(database_tls::client_tls_identity_store(credentials_, base, id, fs::read_file(tls_dir_ / "client.pem").value(),
                                                        fs::read_file(tls_dir_ / "client.key").value()));
    auto tls = connection("certuser", "cert-pw");
    // as_object() gives a const view; through this reference the edits land in tls itself, so
    // later runs see the members added in between.
    auto& members = const_cast<json::Object&>(tls.as_object());
    members["sslMode"] = json::Value("verify-full");
    members["sslRootCertPath"] = json::Value((tls_dir_ / "ca.pem").string());
    // Everything but the client identity is in place here, so the success that follows is owed to
    // the certificate and not to the password or the TLS mode.
    auto without_identity = run(tls);
    EXPECT_NE(code_of(without_identity), "ok") << json::to_text(without_identity);
    // These three belong together: the flag asks for a client identity, while the root and the id
    // say where it is kept.
    members["clientCertificate"] = json::Value(true);
    members["tlsRoot"] = json::Value(base.string());
    members["id"] = json::Value(id);
    auto listing = run(tls);
    ASSERT_EQ(code_of(listing), "ok") << json::to_text(listing);
    EXPECT_NE(json::to_text(listing["layers"]).find("public.areas.geom"), std::string::npos);
    // A second child with the same identity shows that ending the first lease did not use up the
    // stored one.
    auto boundary = run(tls, layer("public.areas.geom", false, R"({"bounds":[115,38,118,41]})"));
    ASSERT_EQ(code_of(boundary), "ok") << json::to_text(boundary);
    EXPECT_EQ(boundary["geojson"]["features"].as_array().size(), 1u);
    // The lease folder went with the child.
    for (const auto& entry : fsys::directory_iterator(base / "certificates"))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".tls-session-")) << entry.path();
}

TEST_F(PostgisLayers, VisibleTableCountsAreBounded) {
    auto& pg = PgServer::Shared();
    // 200 tables is the last count accepted. One more refuses the whole listing instead of cutting
    // it short.
    for (int count : {200, 201}) {
        std::string db = "many" + std::to_string(count);
        ASSERT_TRUE(pg.Psql("postgres", "DROP DATABASE IF EXISTS " + db));
        ASSERT_TRUE(pg.Psql("postgres", "CREATE DATABASE " + db));
        // The role was created by the suite's setup and is valid across the server; only its table
        // grants have to be made again in this database.
        ASSERT_TRUE(pg.Psql(db, "DO $$BEGIN FOR i IN 1.." + std::to_string(count) +
                                    " LOOP EXECUTE format('CREATE TABLE t%s (id int)', i); END LOOP; END$$;"
                                    "GRANT SELECT ON ALL TABLES IN SCHEMA public TO reader"));
        auto answer = run(connection("reader", "reader-pw", db));
        if (count == 200) {
            ASSERT_EQ(code_of(answer), "ok") << json::to_text(answer).substr(0, 300);
            EXPECT_EQ(answer["tables"].as_array().size(), 200u);
            // The extension was not created here, so a database without PostGIS still lists its
            // tables but is reported under the plain name.
            EXPECT_EQ(answer["databaseType"].as_string(), "PostgreSQL");
        } else {
            EXPECT_EQ(code_of(answer), "INPUT_TOO_LARGE");
        }
    }
}

TEST(PostgisRuntimeChecks, ARuntimeThatDiffersStartsNothing) {
    fsys::path dir = fsys::temp_directory_path() / ("tellan-movrel-" + random_uuid_v4());
    // The checks below damage the files, so they work on a copy. The untouched copy must verify
    // first, or the later failures would prove nothing.
    fsys::copy(kRuntimeDir, dir, fsys::copy_options::recursive);
    EXPECT_TRUE(postgis_runtime_verify(PostgisRuntime{dir}));
    auto message = [&] {
        auto r = postgis_runtime_verify(PostgisRuntime{dir});
        return r ? std::string("ok") : r.error().message;
    };
    std::string config = fs::read_file(dir / "postgres-mcp.yaml").value();
    std::string lf = config;
    // The configuration is compared byte for byte: the same text with its carriage returns removed
    // is refused. This step relies on the shipped file containing them.
    std::erase(lf, '\r');
    ASSERT_TRUE(fs::atomic_write(dir / "postgres-mcp.yaml", lf));
    EXPECT_EQ(message(), "内置数据库运行环境校验失败，请重新准备运行环境");
    ASSERT_TRUE(fs::atomic_write(dir / "postgres-mcp.yaml", config + "\r\n"));
    EXPECT_EQ(message(), "内置数据库运行环境校验失败，请重新准备运行环境");
    // The configuration is put back so that the next failure can come only from the executable.
    ASSERT_TRUE(fs::atomic_write(dir / "postgres-mcp.yaml", config));
    {
        // Opening for both input and output keeps the content, so one byte is replaced in place
        // and the size stays the same; only the digest can tell. The closing brace ends the stream
        // and flushes the byte before the next check.
        std::fstream exe(dir / "movrel-pg-mcp-svr", std::ios::in | std::ios::out | std::ios::binary);
        exe.seekp(100);
        exe.put('\x7f');
    }
    EXPECT_EQ(message(), "内置数据库运行环境校验失败，请重新准备运行环境");
    fsys::remove(dir / "movrel-pg-mcp-svr");
    // A folder under the executable's name counts as missing, not as altered, and so gets the
    // other message.
    fsys::create_directory(dir / "movrel-pg-mcp-svr");
    EXPECT_EQ(message(), "内置数据库运行环境缺失，请重新准备开发运行环境或修复应用");
    platform::MemoryCredentialStore credentials;
    // The connection is an empty object: the runtime is checked before its fields matter, and the
    // error takes the place of a result.
    auto answer = postgis_mcp_run(credentials, PostgisRuntime{dir}, json::Object{}, {});
    EXPECT_EQ(json::to_text(answer),
              R"({"error":{"code":"INPUT_RUNTIME_MISSING","message":"内置数据库运行环境缺失，请重新准备开发运行环境或修复应用"}})");
    fsys::remove_all(dir);
}

}  // namespace
}  // namespace tellan::postgis_mcp

namespace tellan::postgis_mcp {
namespace {

// Servers that fail the handshake or the identity checks end with their process gone.
TEST(PostgisRuntimeChecks, MisbehavingServersAreRefusedAndEnded) {
    namespace fsys = std::filesystem;
    fsys::path dir = fsys::temp_directory_path() / ("tellan-fake-movrel-" + random_uuid_v4());
    fsys::create_directories(dir);
    // copy_file carries the permissions over, so the copy stays executable.
    fsys::copy_file(TELLAN_FAKE_POSTGIS_SERVER, dir / "movrel-pg-mcp-svr");
    ASSERT_TRUE(fs::atomic_write(dir / "postgres-mcp.yaml", kServerConfig));
    PostgisRuntime runtime{dir, sha256_hex(fs::read_file(dir / "movrel-pg-mcp-svr").value()), std::chrono::seconds(2)};
    struct Case {
        std::string mode, code, message;
    };
    // The two silent modes differ in how they end: "hang" leaves its read loop once its input
    // closes, while "linger" ignores SIGTERM and then pauses forever, so it takes a SIGKILL.
    // "auth-exit" never answers, and its code can come only from what it wrote to stderr.
    const Case cases[] = {
        {"hang", "INPUT_TIMEOUT", "数据库连接超时，请检查地址与网络"},
        {"linger", "INPUT_TIMEOUT", "数据库连接超时，请检查地址与网络"},
        {"auth-exit", "INPUT_AUTH_REQUIRED", "数据库需要有效的认证信息，请在本机输入密码。"},
        {"version", "INPUT_RUNTIME_INVALID", "数据库 MCP 版本与内置版本不一致"},
        {"no-query", "INPUT_RUNTIME_INVALID", "数据库 MCP 缺少查询工具"},
    };
    platform::MemoryCredentialStore credentials;
    for (const auto& c : cases) {
        // The mode travels as the database name, which the child receives as MOVREL_DB_NAME.
        auto answer = postgis_mcp_run(credentials, runtime, json::object({{"database", c.mode}, {"password", "pw-" + c.mode}}), {});
        EXPECT_EQ(json::to_text(answer), json::to_text(json::object({{"error", json::object({{"code", c.code}, {"message", c.message}})}})))
            << c.mode;
        // No child of the runtime is left, and none ever showed the password on its command line.
        for (const auto& entry : fsys::directory_iterator("/proc")) {
            auto cmdline = fs::read_file(entry.path() / "cmdline");
            // Entries of /proc that are not processes have no such file and are skipped. The
            // folder name holds a random UUID, so a match can only be a child started from this
            // runtime.
            if (!cmdline || cmdline->find(dir.string()) == std::string::npos) continue;
            auto stat = fs::read_file(entry.path() / "stat").value_or("");
            // The process name stands in parentheses and may contain some itself, so the last one
            // is sought; the state letter follows after a blank. In "42 (a) b) Z" it is found at 8
            // and the state at 10.
            auto close = stat.rfind(')');
            bool zombie = close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
            EXPECT_TRUE(zombie) << c.mode << " left " << entry.path();
        }
    }
    fsys::remove_all(dir);
}

// The server is given the connection through its environment only, and nothing else of ours.
TEST(PostgisRuntimeChecks, TheConnectionReachesTheServerThroughItsEnvironmentOnly) {
    namespace fsys = std::filesystem;
    fsys::path dir = fsys::temp_directory_path() / ("tellan-fake-movrel-" + random_uuid_v4());
    fsys::create_directories(dir);
    fsys::copy_file(TELLAN_FAKE_POSTGIS_SERVER, dir / "movrel-pg-mcp-svr");
    ASSERT_TRUE(fs::atomic_write(dir / "postgres-mcp.yaml", kServerConfig));
    PostgisRuntime runtime{dir, sha256_hex(fs::read_file(dir / "movrel-pg-mcp-svr").value()), std::chrono::seconds(2)};
    ::setenv("TELLAN_POSTGIS_TEST_LEAK", "ours", 1);
    platform::MemoryCredentialStore credentials;
    auto answer = postgis_mcp_run(credentials, runtime,
                                  json::object({{"host", "db.example"}, {"port", 6543u}, {"database", "env"}, {"user", "reader"},
                                                {"password", "s3cret-pw"}, {"sslMode", "verify-full"}}),
                                  {});
    ::unsetenv("TELLAN_POSTGIS_TEST_LEAK");
    EXPECT_EQ(answer["error"]["code"].as_string(), "INPUT_RUNTIME_INVALID") << json::to_text(answer);
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    std::istringstream lines(fs::read_file(dir / "started-with").value());
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("arg ")) args.push_back(line.substr(4));
        if (!line.starts_with("env ")) continue;
        // The first equals sign ends the name, as a value may contain more of them. For "env
        // MOVREL_DB_PORT=6543" it is at 18, and taking off the prefix of 4 leaves the 14
        // characters of the name.
        const auto eq = line.find('=');
        env[line.substr(4, eq - 4)] = line.substr(eq + 1);
    }
    // Nothing in this test creates this path. Pointing the PostgreSQL variables at it keeps a
    // user's own password file or certificates from being picked up.
    const std::string none = (dir / "no-implicit-credentials").string();
    std::map<std::string, std::string> expected{
        {"MOVREL_DB_HOST", "db.example"}, {"MOVREL_DB_PORT", "6543"}, {"MOVREL_DB_NAME", "env"},
        {"MOVREL_DB_USER", "reader"}, {"MOVREL_DB_PASSWORD", "s3cret-pw"}, {"MOVREL_DB_SSLMODE", "verify-full"},
        {"MOVREL_DB_ALLOW_WRITES", "false"}, {"PGPASSFILE", none}, {"PGSSLCERT", none}, {"PGSSLKEY", none},
        {"PGSSLROOTCERT", none}};
    // The one variable taken over from the parent's environment, and only if it is set there.
    if (const char* tmp = std::getenv("TMPDIR")) expected["TMPDIR"] = tmp;
    // The whole maps are compared, so an inherited variable such as the one set above, or even
    // PATH, would fail the test.
    EXPECT_EQ(env, expected);
    // An exact match of the arguments rules out the password or another connection field on the
    // command line, where other local users could read it.
    EXPECT_EQ(args, (std::vector<std::string>{(dir / "movrel-pg-mcp-svr").string(), "-config",
                                               (dir / "postgres-mcp.yaml").string()}));
    fsys::remove_all(dir);
}

}  // namespace
}  // namespace tellan::postgis_mcp
