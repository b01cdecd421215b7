// The resource registry over the integration database: the built-in system
// information, custom SQL and static resources, and the read_resource tool.
#include <fmt/format.h>

#include "jsontext/jsontext.hpp"
#include "pg_fixture.hpp"
#include "resources/registry.hpp"
#include "tellan/base/json/reader.hpp"

namespace movrel::testing {
namespace {

namespace json = tellan::json;

// Architecture is the text between " on " and the next comma, and the operating system is its
// third dash-separated piece, so plain "x86_64" gives no operating system. The parts are found
// together: without " on " even the compiler and "64-bit" named in the Visual C++ row stay empty,
// and "on weird", with no compiler after it, gives no architecture either. A "-bit" without digits
// counts as no bit version.
TEST(SystemInfo, VersionStrings) {
    struct Case {
        const char* full;
        const char *arch, *os, *compiler, *bits;
    } cases[] = {
        {"PostgreSQL 15.8 (Debian 15.8-0+deb12u1) on x86_64-pc-linux-gnu, compiled by gcc (Debian 12.2.0-14) 12.2.0, "
         "64-bit",
         "x86_64-pc-linux-gnu", "linux", "gcc (Debian 12.2.0-14) 12.2.0", "64-bit"},
        {"PostgreSQL 16.1 on aarch64-apple-darwin23.2.0, compiled by Apple clang version 15.0.0, 64-bit",
         "aarch64-apple-darwin23.2.0", "darwin23.2.0", "Apple clang version 15.0.0", "64-bit"},
        {"PostgreSQL 15.4, compiled by Visual C++ build 1914, 64-bit", "", "", "", ""},
        {"PostgreSQL 15 on x86_64, compiled by cc", "x86_64", "", "cc", ""},
        {"PostgreSQL 15 on sparc-sun-solaris2.11, compiled by cc,-bit", "sparc-sun-solaris2.11", "solaris2.11", "cc", ""},
        {"PostgreSQL 15 on weird", "", "", "", ""},
    };
    for (const auto& c : cases) {
        // The short version and the number are passed in beside the full text and must come back
        // as given. The rows for 16.1 and 15.4 expect "15.8" too, which shows that neither is
        // derived from the full string.
        auto s = resources::parseVersionString(c.full, "15.8", "150008");
        EXPECT_EQ(s.Architecture, c.arch) << c.full;
        EXPECT_EQ(s.OperatingSystem, c.os) << c.full;
        EXPECT_EQ(s.Compiler, c.compiler) << c.full;
        EXPECT_EQ(s.BitVersion, c.bits) << c.full;
        EXPECT_EQ(s.PostgreSQLVersion, "15.8");
        EXPECT_EQ(s.VersionNumber, "150008");
        EXPECT_EQ(s.FullVersion, c.full);
    }
    // A default-constructed value has an empty connection name, and the encoder must then leave
    // the key out instead of writing an empty string.
    resources::SystemInfo empty_name;
    EXPECT_EQ(resources::EncodeSystemInfo(empty_name).find("connection_name"), std::string::npos);
}

// Fixture that puts a resource registry beside the tool provider, both over the same manager and
// configuration, so a resource registered here can be read directly and through the read_resource
// tool.
class Resources : public PgFixture {
protected:
    void SetUp() override {
        PgFixture::SetUp();
        // The base SetUp has to run first because manager is dereferenced here. The registry comes
        // before the provider, which is handed a raw pointer to it; in the other order the
        // provider would get null.
        registry = std::make_unique<resources::ContextAwareRegistry>(*manager, false, nullptr, cfg);
        provider = std::make_unique<tools::ContextAwareProvider>(*manager, false, nullptr, cfg, tools::AuthServices{},
                                                                 registry.get());
        Use("ro");
    }
    // Reads with an empty context and returns the first content. A failed read is recorded as a
    // test failure but does not stop the test: the empty string returned then fails the caller's
    // comparison as well.
    std::string read_text(const std::string& uri) {
        auto r = registry->Read({}, uri);
        EXPECT_TRUE(r) << uri;
        return r && !r->contents.empty() ? r->contents[0].text : std::string();
    }
    std::unique_ptr<resources::ContextAwareRegistry> registry;
};

TEST_F(Resources, BuiltInCustomAndTheTool) {
    auto info = json::parse(read_text("pg://system_info"));
    // The parsed value is dereferenced from here on, so a parse failure has to end the test.
    ASSERT_TRUE(info);
    EXPECT_EQ((*info)["database"].as_string(), "pgmcp_it");
    EXPECT_EQ((*info)["user"].as_string(), "writer");
    EXPECT_EQ((*info)["connection_name"].as_string(), "ro");
    EXPECT_EQ((*info)["host"].as_string(), "127.0.0.1");
    EXPECT_EQ((*info)["port"].as_u64(), static_cast<std::uint64_t>(Server().port()));
    EXPECT_TRUE((*info)["version_number"].is_string());
    // The ro connection logs in as writer, yet reports that writes are not allowed: the flag
    // cannot be told from the user name.
    EXPECT_FALSE((*info)["allow_writes"].as_bool());
    EXPECT_EQ((*info)["operating_system"].as_string(), "linux");

    // sql_kind picks the registration method while type is the string passed to it, so a row can
    // pair a method with the wrong type. An empty error means that the registration must succeed.
    struct Registration {
        const char *uri, *type, *sql;
        std::optional<json::Value> data;
        bool sql_kind;
        std::string error;
    } registrations[] = {
        {"pg://top_items", "sql", "SELECT id, name, NULL::int AS none FROM items WHERE id <= 2 ORDER BY id", {}, true, ""},
        {"pg://t_empty", "sql", "SELECT id FROM items WHERE false", {}, true, ""},
        {"file:///notes", "static", "", json::object({{"a", json::array({1, "<b>"})}}), false, ""},
        {"pg://bad", "static", "SELECT 1", {}, true, "resource type must be 'sql', got: static"},
        {"pg://bad", "sql", "", {}, true, "SQL query is required for SQL resource"},
        {"pg://bad", "sql", "", json::object({}), false, "resource type must be 'static', got: sql"},
        {"pg://bad", "static", "", {}, false, "data is required for static resource"},
    };
    for (const auto& r : registrations) {
        auto done = r.sql_kind ? registry->RegisterSQL(r.uri, std::string(r.uri) + "-name", "d", "text/plain", r.type,
                                                       r.sql, r.data)
                               : registry->RegisterStatic(r.uri, std::string(r.uri) + "-name", "d", "application/json",
                                                          r.type, r.sql, r.data);
        EXPECT_EQ(done ? std::string() : done.error().message, r.error) << r.uri;
    }
    std::vector<std::string> uris;
    for (const auto& r : registry->List()) uris.push_back(r.uri);
    EXPECT_EQ(uris, (std::vector<std::string>{"file:///notes", "pg://system_info", "pg://t_empty", "pg://top_items"}));
    EXPECT_EQ(registry->List()[3].mimeType, "text/tab-separated-values");

    // A header line comes first, then one line per row. NULL becomes an empty field, which is why
    // each data line ends in a tab before the newline.
    EXPECT_EQ(read_text("pg://top_items"), "id\tname\tnone\n1\titem 1\t\n2\titem 2\t\n");
    // A query without rows still gives its header line, so the result is not empty text.
    EXPECT_EQ(read_text("pg://t_empty"), "id\n");
    EXPECT_EQ(read_text("file:///notes"), "{\n  \"a\": [\n    1,\n    \"\\u003cb\\u003e\"\n  ]\n}");
    // An unknown URI makes the read itself fail, unlike a switched-off built-in, which gives a
    // successful read with a message in it.
    auto missing = registry->Read({}, "pg://nothing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "resource not found");

    // text is the expected beginning of the answer, so the listing and the table need not be
    // spelled out to their ends.
    struct ToolCase {
        json::Value args;
        bool error;
        std::string text;
    } calls[] = {
        {json::object({{"list", true}, {"uri", "pg://nothing"}}), false,
         "Available Resources:\n====================\n\nURI: file:///notes\nName: file:///notes-name\nDescription: "
         "d\nMIME Type: application/json\n\nURI: pg://system_info\n"},
        {json::object({{"list", "true"}}), true, "Error: 'uri' parameter is required."},
        {json::object({{"uri", "pg://nothing"}}), true, "Resource not found: pg://nothing"},
        {json::object({{"uri", "pg://top_items"}, {"list", false}}), false, "id\tname\tnone\n1\titem 1\t\n"},
    };
    // A true list flag wins over the uri beside it, even one that does not exist. The string
    // "true" is not taken as the flag, so that call falls through to the check for a missing uri.
    for (const auto& c : calls) {
        auto r = Call("read_resource", c.args);
        EXPECT_EQ(r.isError, c.error) << r.content[0].text;
        EXPECT_TRUE(r.content[0].text.starts_with(c.text)) << r.content[0].text;
    }
}

TEST_F(Resources, SwitchedOffAndNoDatabase) {
    // The registry was built in SetUp, before this change, and must still see it. It therefore has
    // to look at the live configuration on use; a copy taken at construction would fail here.
    cfg.builtins.resources.system_info = false;
    EXPECT_TRUE(registry->List().empty());
    auto off = registry->Read({}, "pg://system_info");
    ASSERT_TRUE(off);
    EXPECT_EQ(off->contents.at(0).text, "Resource 'pg://system_info' is not available");
    // A custom resource under the built-in's URI is read even with it off.
    ASSERT_TRUE(registry->RegisterStatic("pg://system_info", "mine", "", "application/json", "static", "", json::Value(1)));
    // The custom value is the JSON number 1, which is encoded to the text "1".
    EXPECT_EQ(read_text("pg://system_info"), "1");

    // Static resources too are read only by a caller with a database client.
    config::Config none;
    // A manager without any database entries, so no client can be found for the caller.
    database::ClientManager empty({});
    resources::ContextAwareRegistry lonely(empty, false, nullptr, none);
    ASSERT_TRUE(lonely.RegisterStatic("file:///x", "x", "", "text/plain", "static", "", json::Value("y")));
    auto r = lonely.Read({}, "file:///x");
    // The missing connection is reported as content of a successful read. The result carries no
    // MIME type, although the resource was registered as text/plain, since the text is a message
    // and not the resource.
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->contents.at(0).text.starts_with("Error: no database connection configured")) << r->contents[0].text;
    EXPECT_TRUE(r->mimeType.empty());
    mcp::Context anonymous;
    // The second argument, false elsewhere in these tests, makes the registry ask for a token.
    // This manager does have databases, so the refusal comes from the context without a token and
    // not from a missing connection.
    resources::ContextAwareRegistry guarded(*manager, true, nullptr, cfg);
    ASSERT_TRUE(guarded.RegisterStatic("file:///x", "x", "", "text/plain", "static", "", json::Value("y")));
    EXPECT_EQ(guarded.Read(anonymous, "file:///x")->contents.at(0).text,
              "Error: no authentication token found in request context");
}

}  // namespace
}  // namespace movrel::testing
