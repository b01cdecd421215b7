// Connection drafts and input files: defaults, null rules, unknown keys, array forms.
#include <gtest/gtest.h>

#include "tellan/records/connection_drafts.hpp"
#include "tellan/records/input_request.hpp"
#include "test_support.hpp"

namespace tellan::records {
namespace {

using testing::ErrorCase;
using testing::from_value_text;
using testing::value_error;

// Shows how connection drafts and input files treat members that are missing, null, unknown or of
// the wrong type. The types differ on purpose-built points: the database draft skips unknown keys
// but insists on a password, while the SQL draft refuses unknown keys and fills in a default one.
// Samples are read through a parsed value, so the expected messages carry no position.
TEST(ConnectionDrafts, DatabaseDraftSkipsUnknownKeysAndNeedsItsPassword) {
    // Holds the members without braces and without a password, so that the same text can be
    // completed in one case and left lacking in another.
    const std::string base = R"("name":"GIS","host":"db","port":5432,"database":"gis","user":"u","sslMode":"prefer")";
    auto draft = from_value_text<DatabaseDraft>("{" + base + R"(,"password":"","id":"x"})");
    // An empty password counts as given. What the reader demands is the key, not some content.
    EXPECT_EQ(draft.password, "");
    EXPECT_EQ(draft.sslClientBundle, std::nullopt);
    // 65535 is the largest u16 and must pass. Null is fine for the optional certificate, though
    // the port refuses it below.
    auto widest = from_value_text<DatabaseDraft>(R"({"name":"GIS","host":"db","port":65535,"database":"gis","user":"u",)"
                                                 R"("password":"","sslMode":"prefer","sslRootCert":null})");
    EXPECT_EQ(widest.port, 65535);
    EXPECT_EQ(widest.sslRootCert, std::nullopt);
    const std::string without_password = "{" + base + "}";
    // A bad value is reported as soon as it is read, so the port errors appear although these
    // texts also lack later members. 70000 is above 65535, and 5432.0 is refused for being written
    // as a float, whole or not.
    const ErrorCase cases[] = {
        {without_password, "missing field `password`"},
        {R"({"name":"n","host":"h","port":70000})", "invalid value: integer `70000`, expected u16"},
        {R"({"name":"n","host":"h","port":1.5})", "invalid type: floating point `1.5`, expected u16"},
        {R"({"name":"n","host":"h","port":null})", "invalid type: null, expected u16"},
        {R"({"name":"n","host":"h","port":-1})", "invalid value: integer `-1`, expected u16"},
        {R"({"name":"n","host":"h","port":5432.0})", "invalid type: floating point `5432.0`, expected u16"},
        {R"({"name":"n","host":"h","port":"5432"})", "invalid type: string \"5432\", expected u16"},
        {R"({"name":"n","host":"h","database":"d","user":"u","password":""})", "missing field `port`"},
        {R"(7)", "invalid type: integer `7`, expected struct DatabaseDraft"},
    };
    for (const auto& c : cases) EXPECT_EQ(value_error<DatabaseDraft>(c.text), c.error) << c.text;
}

TEST(ConnectionDrafts, SqlConnectionDraftDefaultsAndRefusals) {
    // Null is allowed for host and port, which are optional. The members checked first are missing
    // from the text and take their defaults.
    auto minimal = from_value_text<SqlConnectionDraft>(R"({"name":"n","kind":"sqlite","host":null,"port":null})");
    EXPECT_EQ(minimal.authMode, "password");
    EXPECT_FALSE(minimal.clientCertificate);
    EXPECT_EQ(minimal.password, "");
    EXPECT_EQ(minimal.host, std::nullopt);
    EXPECT_EQ(minimal.port, std::nullopt);
    // Members with a default may be left out but not set to null: the default does not stand in
    // for a null, and the error names the expected type.
    const ErrorCase cases[] = {
        {R"({"name":"n","kind":"sqlite","id":"x"})",
         "unknown field `id`, expected one of `name`, `kind`, `host`, `port`, `database`, `user`, `relativePath`, "
         "`sslMode`, `password`, `sslRootCert`, `sslClientCert`, `sslClientKey`, `sslClientKeyPassword`, "
         "`sslClientBundle`, `clientCertificate`, `authMode`, `domain`"},
        {R"({"name":"n","kind":"sqlite","authMode":null})", "invalid type: null, expected a string"},
        {R"({"name":"n","kind":"sqlite","password":null})", "invalid type: null, expected a string"},
        {R"({"name":"n","kind":"sqlite","clientCertificate":null})", "invalid type: null, expected a boolean"},
        {R"({"name":"n","kind":"sqlite","clientCertificate":"yes"})",
         "invalid type: string \"yes\", expected a boolean"},
        {R"({"host":"h"})", "missing field `name`"},
    };
    for (const auto& c : cases) EXPECT_EQ(value_error<SqlConnectionDraft>(c.text), c.error) << c.text;
}

TEST(ConnectionDrafts, TilesAndOnlineDraftsAndInputFiles) {
    auto tiles = from_value_text<ConnectionDraft>(R"({"name":"City","kind":"cesiumIon","assetId":null})");
    EXPECT_TRUE(tiles.requiredHeaders.empty());
    EXPECT_EQ(tiles.assetId, std::nullopt);
    // The required headers follow the same rule: a missing list becomes an empty one, as above,
    // but null is refused.
    EXPECT_EQ(value_error<ConnectionDraft>(R"({"name":"n","kind":"mvt","requiredHeaders":null})"),
              "invalid type: null, expected a sequence");
    EXPECT_EQ(value_error<ConnectionDraft>(R"({"name":"n","kind":"cesiumIon","assetId":-3})"),
              "invalid value: integer `-3`, expected u64");

    EXPECT_TRUE(from_value_text<OnlineConnectionDraft>(R"({"name":"n","url":"https://x"})").headers.empty());
    // Header values must be strings; a number is not converted.
    EXPECT_EQ(value_error<OnlineConnectionDraft>(R"({"name":"n","url":"u","headers":{"K":1}})"),
              "invalid type: integer `1`, expected a string");
    EXPECT_EQ(value_error<OnlineConnectionDraft>(R"({"name":"n","url":"u","headers":null})"),
              "invalid type: null, expected a map");

    // The parentheses around the expected record keep its comma from being taken as a macro
    // separator. The array form needs exactly two elements, and the next checks show that one and
    // three fail with different messages.
    EXPECT_EQ(from_value_text<InputFile>(R"(["a.geojson","e30="])"), (InputFile{"a.geojson", "e30="}));
    EXPECT_EQ(value_error<InputFile>(R"(["a.geojson"])"), "invalid length 1, expected struct InputFile with 2 elements");
    EXPECT_EQ(value_error<InputFile>(R"(["a","b","c"])"), "invalid length 3, expected fewer elements in array");
}

}  // namespace
}  // namespace tellan::records
