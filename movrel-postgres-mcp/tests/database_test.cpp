// Client manager bookkeeping, connection-string masking and matching, and the
// connection directives found in query texts.
#include <gtest/gtest.h>

#include "database/client.hpp"

namespace movrel::database {
namespace {

config::NamedDatabaseConfig entry(const std::string& name, const std::string& db, std::int64_t port = 5432) {
    config::NamedDatabaseConfig c;
    c.name = name;
    c.host = "db.example";
    c.port = port;
    c.database = db;
    c.user = "u";
    c.password = "pw";
    return c;
}

TEST(ClientManagerBook, DefaultsCurrentDatabaseAndValidation) {
    ClientManager m({entry("b", "x"), entry("a", "y")});
    EXPECT_EQ(m.GetDefaultDatabaseName(), "b");
    EXPECT_EQ(m.GetCurrentDatabase("k"), "b");
    auto configs = m.GetDatabaseConfigs();
    ASSERT_EQ(configs.size(), 2u);
    EXPECT_EQ(configs[0].name, "a");
    EXPECT_EQ(m.SetCurrentDatabase("", "a").error().message, "token hash is required");
    EXPECT_EQ(m.SetCurrentDatabase("k", "zz").error().message, "database 'zz' not configured");
    ASSERT_TRUE(m.SetCurrentDatabase("k", "a"));
    EXPECT_EQ(m.GetCurrentDatabase("k"), "a");
    EXPECT_EQ(m.SetClientForDatabase("", "", nullptr).error().message, "key is required");
    EXPECT_EQ(m.SetClientForDatabase("k", "", nullptr).error().message, "database name is required");
    EXPECT_EQ(m.SetClientForDatabase("k", "a", nullptr).error().message, "client cannot be nil");
    EXPECT_EQ(m.GetClientForDatabase("", "a").error().message, "token hash is required for authenticated requests");
    EXPECT_EQ(m.GetClientForDatabase("k", "zz").error().message, "database 'zz' not configured");
}

TEST(ClientManagerBook, ReloadClosesRemovedAndChangedClients) {
    ClientManager m({entry("a", "x"), entry("b", "y"), entry("c", "z")});
    auto ca = std::make_shared<Client>("postgres://u@h/x", entry("a", "x"));
    auto cb = std::make_shared<Client>("postgres://u@h/y", entry("b", "y"));
    auto cc = std::make_shared<Client>("postgres://u@h/z", entry("c", "z"));
    ASSERT_TRUE(m.SetClientForDatabase("k", "a", ca));
    ASSERT_TRUE(m.SetClientForDatabase("k", "b", cb));
    ASSERT_TRUE(m.SetClientForDatabase("k", "c", cc));
    ASSERT_TRUE(m.SetCurrentDatabase("k", "a"));
    auto b2 = entry("b", "y");
    b2.available_to_users = {"someone"};  // access lists do not count as a change
    auto c2 = entry("c", "z");
    c2.metadata_ttl = "1m";
    m.UpdateDatabaseConfigs({c2, b2});
    EXPECT_TRUE(ca->IsClosed());
    EXPECT_FALSE(cb->IsClosed());
    EXPECT_TRUE(cc->IsClosed());
    EXPECT_EQ(m.GetCurrentDatabase("k"), "c");
    EXPECT_EQ(m.GetDefaultDatabaseName(), "c");
    EXPECT_TRUE(m.IsConnected("k", "b"));
    m.RemoveClients({"k", "unknown"});
    EXPECT_TRUE(cb->IsClosed());
    EXPECT_FALSE(m.IsConnected("k", "b"));
    m.UpdateDatabaseConfigs({});
    EXPECT_EQ(m.GetDefaultDatabaseName(), "");
}

TEST(ConnectionStrings, MaskingAndClientFacts) {
    EXPECT_EQ(SanitizeConnStr("postgres://u:p%40ss@h:5432/db?sslmode=disable"), "postgres://u:***@h:5432/db?sslmode=disable");
    EXPECT_EQ(SanitizeConnStr("postgres://u@h/db"), "postgres://u@h/db");
    EXPECT_EQ(SanitizeConnStr("postgres://h/db"), "postgres://h/db");
    EXPECT_EQ(SanitizeConnStr("host=h password=secret user=u"), "host=h password=*** user=u");
    EXPECT_EQ(SanitizeConnStr("postgres://u@h/db?password=secret&sslmode=x"), "postgres://u@h/db?password=***&sslmode=x");
    Client bare;
    EXPECT_EQ(bare.ConfiguredHost(), "unix socket");
    EXPECT_EQ(bare.ConfiguredPort(), 0);
    EXPECT_FALSE(bare.AllowWrites());
    auto multi = entry("m", "d");
    multi.host.clear();
    multi.hosts = {{"h1", 0}, {"h2", 6000}};
    Client c("postgres://u:pw@h1/d", multi);
    EXPECT_EQ(c.ConfiguredHost(), "h1");
    EXPECT_EQ(c.ConfiguredPort(), 5432);
    EXPECT_EQ(c.DisplayName(), "m");
    EXPECT_EQ(Client("postgres://u:pw@h/d", std::nullopt).DisplayName(), "postgres://u:***@h/d");
}

TEST(ConnectionStrings, DirectivesInQueryTexts) {
    struct Case {
        std::string query;
        std::string conn;
        std::string cleaned;
        bool set_default;
    } cases[] = {
        {"Switch To postgres://u@h/db please", "postgres://u@h/db", "", true},
        {"use database now", "", "use database now", true},
        {"SELECT 1 FROM postgresql://u@h/db", "postgresql://u@h/db", "SELECT 1", false},
        {"db postgres://u@h/db SELECT 2", "postgres://u@h/db", "SELECT 2", false},
        {"SELECT 3", "", "SELECT 3", false},
    };
    for (const auto& c : cases) {
        auto r = ParseQueryForConnection(c.query);
        EXPECT_EQ(r.ConnectionString, c.conn) << c.query;
        EXPECT_EQ(r.CleanedQuery, c.cleaned) << c.query;
        EXPECT_EQ(r.SetAsDefault, c.set_default) << c.query;
    }
}

TEST(ConnectionStrings, OnlyConfiguredDatabasesMatch) {
    std::vector<config::NamedDatabaseConfig> allowed = {entry("a", "x"), entry("b", "y", 6000)};
    struct Case {
        std::string conn;
        std::string match;  // empty: refused
    } cases[] = {
        {"postgres://u:other@db.example/x", "a"},
        {"postgresql://u@db.example:6000/y?sslmode=require", "b"},
        {"postgres://u@db.example:6000/x", ""},
        {"postgres://admin@db.example/x", ""},
        {"postgres://u@elsewhere/x", ""},
        {"postgres://u@db.example/x?hostaddr=10.0.0.1", ""},
        {"postgres://u@db.example/x?options=-c%20default_transaction_read_only%3Doff", ""},
        {"postgres://u@db.example/x?service=evil", ""},
        {"not a url", ""},
    };
    for (const auto& c : cases) {
        auto m = MatchConfiguredDatabase(c.conn, allowed);
        EXPECT_EQ(m ? m->name : "", c.match) << c.conn;
    }
}

}  // namespace
}  // namespace movrel::database
