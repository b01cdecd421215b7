// Database connections of data inputs against a private PostgreSQL 15 with PostGIS 3 through
// the real database server of this build: drafts without secrets from the arguments, saves
// that leave nothing behind when refused, inspections and boundary reads; the commands' rows.
#include <gtest/gtest.h>

#include "app/command_vocabulary.hpp"
#include "app/tests/vocabulary_check.hpp"
#include "data_inputs/data_commands.hpp"
#include "data_inputs/data_read.hpp"
#include "data_inputs/tests/data_inputs_fixture.hpp"
#include "pg_server.hpp"
#include "pg_tls.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/platform/credential_store.hpp"

namespace tellan::data_inputs {
namespace {

using movrel::testing::PgServer;
using testing::Folders;
namespace fsys = std::filesystem;

const fsys::path kMovrelRuntime = TELLAN_MOVREL_RUNTIME_DIR;
constexpr std::string_view kReaderPassword = "reader-pw-7d1f";

class DatabaseInputs : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto& pg = PgServer::Shared();
        ASSERT_TRUE(pg.Psql("postgres", "DROP DATABASE IF EXISTS inputs"));
        ASSERT_TRUE(pg.Psql("postgres", "CREATE DATABASE inputs"));
        ASSERT_TRUE(pg.Psql("inputs", "CREATE EXTENSION postgis;"
                                      "DROP ROLE IF EXISTS reader; CREATE ROLE reader LOGIN PASSWORD '" +
                                          std::string(kReaderPassword) +
                                          "';"
                                          "CREATE TABLE parcels (id int, name text, geom geometry(Polygon,3857));"
                                          "INSERT INTO parcels VALUES (1,'a',ST_Transform(ST_GeomFromText("
                                          "'POLYGON((116 39,117 39,117 40,116 40,116 39))',4326),3857));"
                                          "GRANT SELECT ON ALL TABLES IN SCHEMA public TO reader;"));
    }

    DatabaseEnv env() {
        DatabaseEnv e;
        e.folder = f.inputs() / std::string(64, 'a');
        fsys::create_directories(e.folder);
        e.credentials = &credentials;
        e.runtime = postgis_mcp::PostgisRuntime{kMovrelRuntime};
        e.workspace_dir = [this](std::string_view) -> Result<fsys::path> { return f.workspace(); };
        return e;
    }
    json::Value request(std::string name = "gis") {
        return json::object({{"name", name},
                             {"host", "127.0.0.1"},
                             {"port", static_cast<std::uint64_t>(PgServer::Shared().port())},
                             {"database", "inputs"},
                             {"user", "reader"},
                             {"sslMode", "disable"}});
    }
    // Everything the account folder holds, as text, for the look for secrets.
    std::string stored_text() {
        std::string all;
        for (const auto& e : fsys::recursive_directory_iterator(f.inputs()))
            if (e.is_regular_file()) all += fs::read_file(e.path()).value_or("");
        return all;
    }
    std::size_t certificate_files() {
        std::size_t n = 0;
        std::error_code ec;
        for (fsys::directory_iterator it(env().folder / "certificates", ec), end; !ec && it != end; it.increment(ec)) ++n;
        return n;
    }

    Folders f;
    platform::MemoryCredentialStore credentials;
};

TEST_F(DatabaseInputs, DraftsTakeSecretsOnlyFromWorkspaceFiles) {
    auto inline_args = request();
    inline_args.as_object()["password"] = json::Value(std::string(kReaderPassword));
    inline_args.as_object()["sslClientKey"] = json::Value("-----BEGIN PRIVATE KEY-----");
    auto draft = connection_draft_from_request(env(), "c", inline_args);
    ASSERT_TRUE(draft);
    EXPECT_EQ(draft->password, "");
    EXPECT_FALSE(draft->sslClientKey);

    auto file_text = json::to_text(request("from file"));
    file_text.insert(1, R"("password":"pw-in-file",)");
    f.write(f.workspace() / "db" / "pg.json", file_text);
    f.write(f.workspace() / "array.json", "[]");
    f.write(f.workspace() / "nohost.json", R"({"database":"d","user":"u"})");
    f.write(f.workspace() / "nullport.json", R"({"host":"h","database":"d","user":"u","port":null})");
    f.write(f.workspace() / "big.json", std::string(524'289, ' '));
    f.write(f.root() / "outside.json", file_text);
    fsys::create_symlink(f.root() / "outside.json", f.workspace() / "link.json");
    auto by_file = connection_draft_from_request(env(), "c", json::object({{"credentialFile", "db/pg.json"}, {"name", "named"}}));
    ASSERT_TRUE(by_file) << by_file.error().message;
    EXPECT_EQ(by_file->password, "pw-in-file");
    EXPECT_EQ(by_file->name, "named");
    auto defaults = connection_draft_from_request(env(), "c", json::object({{"host", "h"}, {"database", "d"}, {"user", "u"}}));
    ASSERT_TRUE(defaults);
    EXPECT_EQ(std::tie(defaults->port, defaults->sslMode, defaults->name), std::make_tuple(std::uint16_t{5432}, std::string("prefer"), std::string("d")));

    const std::pair<std::string, CommandError> refused[] = {
        {"../pg.json", {"WORKSPACE_DENIED", "连接配置文件需要位于当前工作区"}},
        {"/etc/passwd", {"WORKSPACE_DENIED", "连接配置文件需要位于当前工作区"}},
        {"missing.json", {"INPUT_NOT_FOUND", "连接配置文件不存在"}},
        {"link.json", {"WORKSPACE_DENIED", "连接配置文件超出工作区或过大"}},
        {"big.json", {"WORKSPACE_DENIED", "连接配置文件超出工作区或过大"}},
        {"array.json", {"INPUT_INVALID", "连接配置需要 JSON 对象"}},
        {"nohost.json", {"INPUT_INVALID", "请提供主机、数据库和用户名等连接信息"}},
        {"nullport.json", {"INPUT_INVALID", "请提供主机、数据库和用户名等连接信息"}},
    };
    for (const auto& [rel, error] : refused) {
        auto answer = connection_draft_from_request(env(), "c", json::object({{"credentialFile", rel}}));
        ASSERT_FALSE(answer) << rel;
        EXPECT_EQ(answer.error(), error) << rel;
    }
}

TEST_F(DatabaseInputs, ConnectionsAreSavedOnlyAfterTheDatabaseAnswered) {
    auto e = env();
    // Inline arguments lose their password: the database refuses and nothing stays.
    auto inline_args = request();
    inline_args.as_object()["password"] = json::Value(std::string(kReaderPassword));
    auto refused = data_connection_connect(e, "c", inline_args);
    ASSERT_TRUE(refused) << refused.error().message;
    EXPECT_EQ((*refused)["error"]["code"].as_string(), "INPUT_AUTH_REQUIRED") << json::to_text(*refused);
    EXPECT_TRUE((*refused)["connection"].is_null());
    EXPECT_EQ((*refused)["authentication"]["database"].as_string(), "inputs");
    EXPECT_EQ(data_connections_list(e).value(), json::Value(json::Array{}));
    EXPECT_EQ(certificate_files(), 0u);

    // A CA bundle without certificates is a request for better TLS input.
    auto bad_ca = request();
    bad_ca.as_object()["sslRootCert"] = json::Value("not a certificate");
    auto tls = data_connection_connect(e, "c", bad_ca);
    ASSERT_TRUE(tls);
    EXPECT_EQ(tls->as_object().size(), 3u);
    EXPECT_EQ((*tls)["error"]["code"].as_string(), "INPUT_TLS_INVALID");

    auto long_name = data_connection_connect(e, "c", request(std::string(27 * 3, 'x') + "x"));
    EXPECT_EQ(long_name.error(), CommandError("INPUT_INVALID", "请填写完整的 PostgreSQL 连接信息"));

    auto file_text = json::to_text(request());
    file_text.insert(1, "\"password\":\"" + std::string(kReaderPassword) + "\",");
    f.write(f.workspace() / "pg.json", file_text);
    auto saved = data_connection_connect(e, "c", json::object({{"credentialFile", "pg.json"}}));
    ASSERT_TRUE(saved) << saved.error().message;
    ASSERT_TRUE((*saved)["error"].is_null()) << json::to_text(*saved);
    EXPECT_EQ((*saved)["connection"]["type"].as_string(), "PostGIS");
    EXPECT_TRUE((*saved)["connection"]["readOnly"].as_bool());
    EXPECT_NE(json::to_text((*saved)["layers"]).find("public.parcels.geom"), std::string::npos);
    const std::string id = (*saved)["connection"]["id"].as_string();
    auto listed = data_connections_list(e).value();
    ASSERT_EQ(listed.as_array().size(), 1u);
    EXPECT_EQ(listed.as_array()[0]["databaseType"].as_string(), "PostGIS");
    EXPECT_EQ(data_input_secret_entry(&credentials, e.folder, id)->read().value(), kReaderPassword);
    EXPECT_EQ(stored_text().find(kReaderPassword), std::string::npos);
    EXPECT_EQ(json::to_text(*saved).find(kReaderPassword), std::string::npos);

    auto inspected = data_layer_inspect(e, id, "public.parcels.geom", 5, {});
    ASSERT_TRUE(inspected);
    EXPECT_EQ((*inspected)["featureCount"].as_u64(), 1u) << json::to_text(*inspected);
    EXPECT_EQ(data_layer_inspect(e, "nope", "x", 5, {}).error(), CommandError("INPUT_CONNECTION_NOT_FOUND", "数据库连接不存在"));

    DataReadEnv read_env;
    read_env.database = e;
    records::InputRequest r;
    r.connectionId = id;
    r.layer = "public.parcels.geom";
    auto boundary = read_data_input(read_env, r);
    ASSERT_TRUE(boundary) << boundary.error().message;
    EXPECT_FALSE(boundary->find("handle"));
    EXPECT_FALSE(boundary->find("geojson"));
    EXPECT_EQ((*boundary)["boundary"]["name"].as_string(), "public.parcels.geom.geojson");
    EXPECT_NEAR((*boundary)["boundary"]["bounds"].as_array()[0].to_f64(), 116.0, 1e-6);
    r.layer.reset();
    auto listing = read_data_input(read_env, r);
    ASSERT_TRUE(listing);
    EXPECT_FALSE(listing->find("boundary"));
    EXPECT_TRUE(listing->find("layers"));

    ASSERT_TRUE(data_input_secret_entry(&credentials, e.folder, id)->remove());
    EXPECT_EQ(read_data_input(read_env, records::InputRequest{.connectionId = id}).error(),
              CommandError("INPUT_CREDENTIAL_FAILED", "请重新保存数据库连接密码"));
    ASSERT_TRUE(data_connection_remove(e, id));
    EXPECT_EQ(data_connections_list(e).value(), json::Value(json::Array{}));
    EXPECT_EQ(data_connection_remove(e, id).error(), CommandError("INPUT_CONNECTION_NOT_FOUND", "连接不存在"));
}

// A server that asks for a client certificate: the account's key, encrypted with a password,
// is opened by the unlock script and the connection saved once the database answered.
TEST_F(DatabaseInputs, AnEncryptedClientKeyOpensAConnectionThatNeedsACertificate) {
    auto& pg = PgServer::Shared();
    const fsys::path tls = f.root() / "tls";
    ASSERT_TRUE(movrel::testing::EnableClientCertificateTls(pg, tls.string())) << fs::read_file(tls / "certs.log").value_or("");
    ASSERT_TRUE(pg.Psql("inputs", "DROP ROLE IF EXISTS certuser; CREATE ROLE certuser LOGIN PASSWORD 'cert-pw';"
                                  "GRANT SELECT ON ALL TABLES IN SCHEMA public TO certuser;"));
    ASSERT_EQ(std::system(("openssl pkcs8 -topk8 -in '" + (tls / "client.key").string() + "' -out '" +
                           (tls / "client-enc.key").string() + "' -v2 aes-256-cbc -passout pass:key-pw-9 2>/dev/null")
                              .c_str()),
              0);
    const std::string encrypted = fs::read_file(tls / "client-enc.key").value();
    ASSERT_NE(encrypted.find("ENCRYPTED PRIVATE KEY"), std::string::npos);
    auto e = env();
    e.unlock = sql_connections::UnlockRuntime{{fsys::path(TELLAN_PYTHON_RUNTIME_DIR) / "bin" / "python3"},
                                              {TELLAN_DOCUMENT_RUNTIME_DIR}};
    auto file = [&](const std::string& key_password) {
        auto request = json::object({{"host", "127.0.0.1"}, {"port", static_cast<std::uint64_t>(pg.port())},
                                     {"database", "inputs"}, {"user", "certuser"}, {"password", "cert-pw"},
                                     {"sslMode", "verify-full"}, {"sslRootCert", fs::read_file(tls / "ca.pem").value()},
                                     {"sslClientCert", fs::read_file(tls / "client.pem").value()},
                                     {"sslClientKey", encrypted}, {"sslClientKeyPassword", key_password}});
        f.write(f.workspace() / "cert.json", json::to_text(request));
        return data_connection_connect(e, "c", json::object({{"credentialFile", "cert.json"}, {"name", "cert"}}));
    };
    auto wrong = file("not-the-password");
    ASSERT_TRUE(wrong) << wrong.error().message;
    EXPECT_EQ((*wrong)["error"]["code"].as_string(), "INPUT_TLS_KEY_PASSWORD_INCORRECT") << json::to_text(*wrong);
    EXPECT_EQ(data_connections_list(e).value(), json::Value(json::Array{}));

    auto saved = file("key-pw-9");
    ASSERT_TRUE(saved) << saved.error().message;
    ASSERT_TRUE((*saved)["error"].is_null()) << json::to_text(*saved);
    auto listed = data_connections_list(e).value();
    ASSERT_EQ(listed.as_array().size(), 1u);
    EXPECT_EQ(listed.as_array()[0]["clientCertificate"], json::Value(true)) << json::to_text(listed);
    EXPECT_NE(json::to_text((*saved)["layers"]).find("public.parcels.geom"), std::string::npos);
    // Neither the key, its password nor the account's password is kept in the clear.
    const std::string stored = stored_text();
    for (const std::string secret : {std::string("key-pw-9"), std::string("cert-pw"), encrypted.substr(40, 40)})
        EXPECT_EQ(stored.find(secret), std::string::npos) << secret;
    const std::string id = (*saved)["connection"]["id"].as_string();
    auto inspected = data_layer_inspect(e, id, "public.parcels.geom", 5, {});
    ASSERT_TRUE(inspected) << inspected.error().message;
    EXPECT_EQ((*inspected)["featureCount"].as_u64(), 1u) << json::to_text(*inspected);

    // The saved connection reads a boundary end to end over the same verified TLS, and the
    // key's session files go with the child.
    DataReadEnv read_env;
    read_env.database = e;
    records::InputRequest r;
    r.connectionId = id;
    r.layer = "public.parcels.geom";
    auto boundary = read_data_input(read_env, r);
    ASSERT_TRUE(boundary) << boundary.error().message;
    EXPECT_EQ((*boundary)["boundary"]["name"].as_string(), "public.parcels.geom.geojson") << json::to_text(*boundary);
    const auto& bounds = (*boundary)["boundary"]["bounds"].as_array();
    ASSERT_EQ(bounds.size(), 4u);
    const double expected[] = {116, 39, 117, 40};
    for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(bounds[i].to_f64(), expected[i], 1e-6) << i;
    for (const auto& entry : fsys::directory_iterator(e.folder / "certificates"))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".tls-session-")) << entry.path();
    EXPECT_EQ(stored_text().find("key-pw-9"), std::string::npos);

    // With its client identity gone, the read is refused before anything is sent.
    for (const auto& entry : fsys::directory_iterator(e.folder / "certificates")) fsys::remove_all(entry.path());
    auto refused = read_data_input(read_env, r);
    ASSERT_TRUE(refused) << refused.error().message;
    EXPECT_EQ((*refused)["error"]["code"].as_string(), "INPUT_CREDENTIAL_FAILED") << json::to_text(*refused);
    EXPECT_FALSE(refused->find("boundary"));
    ASSERT_TRUE(data_connection_remove(e, id));
}

TEST_F(DatabaseInputs, StoredListsAreCheckedWhole) {
    auto e = env();
    const std::pair<std::string, std::optional<std::string>> files[] = {
        {R"([{"id":"i","name":"n","host":"h","port":5432,"database":"d","user":"u","sslMode":"prefer","extra":1}])", std::nullopt},
        {R"([{"id":"i","name":"n","host":"h","port":5432,"database":"d","user":"u"}])", "连接配置无效"},
        {R"([{"id":"i","name":"n","host":"h","port":70000,"database":"d","user":"u","sslMode":"prefer"}])", "连接配置无效"},
        {"", "连接配置无效"},
        {"[]x", "连接配置无效"},
    };
    for (const auto& [text, error] : files) {
        f.write(e.folder / "connections.json", text);
        auto list = load_data_input_connections(e.folder);
        if (!error) {
            ASSERT_TRUE(list) << text;
            EXPECT_EQ(list->at(0).databaseType, std::nullopt);
            EXPECT_FALSE(list->at(0).clientCertificate);
        } else {
            ASSERT_FALSE(list) << text;
            EXPECT_EQ(list.error(), CommandError("INPUT_STORAGE_FAILED", *error)) << text;
        }
    }
}

TEST(DataInputCommands, CommandsFollowTheirRows) {
    app::CommandTable table;
    add_data_input_commands(table);
    for (std::string name : {"data_input_read", "boundary_inspect", "data_layer_inspect", "data_connections_list",
                             "data_connection_remove", "data_connection_save", "data_connection_connect"}) {
        const auto* row = app::vocabulary_entry(name);
        ASSERT_NE(row, nullptr) << name;
        ASSERT_NE(table.find(name), nullptr) << name;
        EXPECT_EQ(table.find(name)->kind, row->kind) << name;
        EXPECT_TRUE(app::testing::MatchesRow(table.find(name)->params, *app::vocabulary_params(*row))) << name;
    }
}

}  // namespace
}  // namespace tellan::data_inputs
