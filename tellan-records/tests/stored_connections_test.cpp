// Stored connection forms: byte-exact writing, reading defaults and refusals, and the secret
// query split.
#include <gtest/gtest.h>

#include "tellan/records/stored_connections.hpp"
#include "test_support.hpp"

namespace tellan::records {
namespace {

using testing::ErrorCase;
using testing::text_error;

// The record is compared with exact text in both directions, so renaming, reordering or dropping a
// member breaks this test and the reading of text already stored.
TEST(StoredConnections, SqlConnectionWritesEveryMemberAndReadsDefaults) {
    // Members not set here take the record's own defaults: the optional ones are empty,
    // clientCertificate is false and authMode is "password".
    SqlConnection c{.id = "c1", .name = "Local", .kind = "sqlite", .database = "main", .relativePath = "db/a.sqlite",
                    .sslMode = "disable"};
    // Empty optionals are written as null rather than left out, and members appear in declared
    // order.
    const std::string text =
        R"({"id":"c1","name":"Local","kind":"sqlite","host":null,"port":null,"database":"main","user":null,)"
        R"("relativePath":"db/a.sqlite","fileRoot":null,"sslMode":"disable","sslRootCert":null,)"
        R"("clientCertificate":false,"authMode":"password","domain":null})";
    EXPECT_EQ(json::to_text(c), text);
    EXPECT_EQ(json::from_text<SqlConnection>(text).value(), c);
    // Without authMode and clientCertificate, and with a key of a later version.
    auto older = json::from_text<SqlConnection>(
        R"({"id":"c1","name":"Local","kind":"sqlite","database":"main","relativePath":"db/a.sqlite",)"
        R"("sslMode":"disable","future":1})");
    ASSERT_TRUE(older) << older.error();
    // Equality with c shows that absent keys fall back to the same defaults as a fresh record and
    // that the unknown key `future` is skipped.
    EXPECT_EQ(*older, c);
    // Arrays of records, as connections.json holds them.
    EXPECT_EQ(json::from_text<std::vector<SqlConnection>>("[" + text + "," + text + "]").value().size(), 2u);

    // The column tells when the reader notices a fault. A missing member shows at the closing
    // brace (column 52), 70000 at its last digit since it exceeds the u16 limit of 65535, and a
    // duplicate key right after its name, before its value is read.
    const ErrorCase cases[] = {
        {R"({"id":"c1","name":"n","kind":"mysql","database":"d"})", "missing field `sslMode` at line 1 column 52"},
        {R"({"id":"c1","name":"n","kind":"mysql","database":"d","sslMode":"x","port":70000})",
         "invalid value: integer `70000`, expected u16 at line 1 column 78"},
        {R"({"id":"c1","id":"c2"})", "duplicate field `id` at line 1 column 15"},
    };
    for (const auto& c : cases) EXPECT_EQ(text_error<SqlConnection>(c.text), c.error) << c.text;
}

TEST(StoredConnections, DatabaseAndTilesConnectionsRequireTheirMembers) {
    const std::string db =
        R"({"id":"d","name":"GIS","host":"db","port":5432,"database":"gis","user":"u","sslMode":"require"})";
    auto read = json::from_text<DatabaseConnection>(db);
    ASSERT_TRUE(read) << read.error();
    // databaseType and clientCertificate may be absent on reading, yet the writer below puts both
    // out, as null and false.
    EXPECT_EQ(read->databaseType, std::nullopt);
    EXPECT_FALSE(read->clientCertificate);
    EXPECT_EQ(json::to_text(*read),
              R"({"id":"d","name":"GIS","host":"db","port":5432,"database":"gis","user":"u","sslMode":"require",)"
              R"("databaseType":null,"sslRootCertPath":null,"clientCertificate":false})");
    // Unlike in SqlConnection, where port may be null, a database connection without a port is
    // refused.
    EXPECT_EQ(text_error<DatabaseConnection>(
                  R"({"id":"d","name":"GIS","host":"db","database":"gis","user":"u","sslMode":"require"})"),
              "missing field `port` at line 1 column 83");

    auto tiles = json::from_text<Tiles3dConnection>(
        R"({"id":"t","revision":"r1","name":"City","kind":"direct","tilesetUrl":"https://x/tileset.json",)"
        R"("assetId":null,"requiredHeaders":["X-Key"],"credentialReady":true})");
    ASSERT_TRUE(tiles) << tiles.error();
    // An absent requiredQuery reads as an empty list and is written back as [], not null.
    EXPECT_TRUE(tiles->requiredQuery.empty());
    EXPECT_EQ(json::to_text(*tiles),
              R"({"id":"t","revision":"r1","name":"City","kind":"direct","tilesetUrl":"https://x/tileset.json",)"
              R"("assetId":null,"requiredHeaders":["X-Key"],"requiredQuery":[],"credentialReady":true})");
    // requiredHeaders has no such default. tilesetUrl and assetId are missing here too, but the
    // reader does not object to them.
    EXPECT_EQ(text_error<Tiles3dConnection>(R"({"id":"t","revision":"r","name":"n","kind":"mvt","credentialReady":false})"),
              "missing field `requiredHeaders` at line 1 column 73");
    EXPECT_EQ(json::to_text(Tiles3dSecrets{.token = "t"}), R"({"token":"t","headers":null,"query":null})");
    // As a save writes it: maps always given, their entries in ascending key order.
    const Tiles3dSecrets saved{std::nullopt, std::map<std::string, std::string>{{"B", "2"}, {"A", "1"}},
                               std::map<std::string, std::string>{}};
    // A map that is given but empty is written as {}, which stays distinct from the null of a map
    // not given. B is inserted first, but std::map puts A ahead of it.
    EXPECT_EQ(json::to_text(saved), R"({"token":null,"headers":{"A":"1","B":"2"},"query":{}})");
}

TEST(StoredConnections, SecretQueryParametersLeaveTheStoredAddress) {
    struct Case {
        std::string_view url, stored, secret;  // secret: the query object's compact text
    };
    // Names match whole and without regard to case, so Token and TK are taken out while keys and
    // tokens stay. The secret keeps the spelling of the address, and its keys sort by bytes, which
    // puts TK before api_key. When no parameter is left, the question mark goes as well.
    const Case cases[] = {
        {"https://svc.example/wfs?Token=abc&layer=roads", "https://svc.example/wfs?layer=roads", R"({"Token":"abc"})"},
        {"https://svc.example/wfs?layer=roads", "https://svc.example/wfs?layer=roads", "{}"},
        {"https://svc.example/wfs?api_key=k&TK=t", "https://svc.example/wfs", R"({"TK":"t","api_key":"k"})"},
        // Names beyond the service keys: passwords, client secrets and cloud signatures.
        {"https://svc.example/a?password=p&Passwd=q&secret=s&client_secret=c&f=json",
         "https://svc.example/a?f=json", R"({"Passwd":"q","client_secret":"c","password":"p","secret":"s"})"},
        {"https://bucket.example/o?X-Amz-Signature=sig&X-Amz-Security-Token=st&X-Amz-Date=20260101",
         "https://bucket.example/o?X-Amz-Date=20260101", R"({"X-Amz-Security-Token":"st","X-Amz-Signature":"sig"})"},
        {"https://svc.example/a?keys=1&tokens=2", "https://svc.example/a?keys=1&tokens=2", "{}"},
    };
    for (const auto& c : cases) {
        // The trace adds the address to a failure message, since the checks inside the loop do not
        // name their case.
        SCOPED_TRACE(c.url);
        auto split = split_secret_query(c.url);
        // The split is dereferenced below, so a refusal has to end the test here.
        ASSERT_TRUE(split);
        EXPECT_EQ(split->url, c.stored);
        EXPECT_EQ(json::to_text(split->secret_query), c.secret);
        const OnlineConnection stored{"id-1", "WFS", split->url, {"Authorization"}};
        EXPECT_EQ(json::to_text(stored).find("sig="), std::string::npos);
    }
    // Text that does not parse as an address gives an error instead of coming back unchanged with
    // an empty secret.
    EXPECT_FALSE(split_secret_query("not a url"));
    EXPECT_EQ(json::to_text(OnlineConnectionSecret{{{"Authorization", "Bearer x"}}, {{"Token", "abc"}}}),
              R"({"headers":{"Authorization":"Bearer x"},"query":{"Token":"abc"}})");
}

}  // namespace
}  // namespace tellan::records
