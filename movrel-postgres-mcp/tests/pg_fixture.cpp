// Builds the integration database once per test process.
#include "pg_fixture.hpp"

#include <fmt/format.h>

namespace movrel::testing {

namespace {

// Psql sends this whole text as one -c string while connected as the superuser, so the leading SET
// ROLE is what makes writer the owner of every table, function and view here. The items have ids 1
// to 150, with id 42 named "item 42"; add_item uses 1000 and p_add 1001, so neither collides with
// a seeded row. The doubled quote makes a table whose name itself holds a double quote, for
// testing identifier quoting.
constexpr const char* kSchema = R"SQL(
SET ROLE writer;
CREATE TABLE items (id int PRIMARY KEY, name text);
COMMENT ON TABLE items IS 'Things for sale';
INSERT INTO items SELECT g, 'item ' || g FROM generate_series(1, 150) g;
CREATE SEQUENCE items_seq;
CREATE TABLE customers (id int GENERATED ALWAYS AS IDENTITY PRIMARY KEY, email text UNIQUE NOT NULL);
CREATE TABLE orders (id int PRIMARY KEY, customer_id int REFERENCES customers(id), status text DEFAULT 'new');
COMMENT ON COLUMN orders.status IS 'Order state';
CREATE TABLE "we""ird" (x int);
CREATE FUNCTION add_item() RETURNS int LANGUAGE sql VOLATILE AS 'INSERT INTO items VALUES (1000, ''f'') RETURNING id';
CREATE PROCEDURE p_add() LANGUAGE plpgsql AS $$ BEGIN INSERT INTO items VALUES (1001, 'p'); COMMIT; END $$;
CREATE VIEW item_names AS SELECT name FROM items;
SELECT lo_from_bytea(4242, 'original contents');
)SQL";

}  // namespace

PgServer& PgFixture::Server() {
    // A function-local static runs the lambda once, on the first successful call; later calls only
    // read the reference. It refers to the object inside PgServer::Shared, so it stays valid after
    // the lambda returns.
    static PgServer& server = [] () -> PgServer& {
        auto& pg = PgServer::Shared();
        std::string out;
        // The order matters: the role must exist before it can own a database, and a database
        // before anything connects to it. Each CREATE DATABASE has its own call because PostgreSQL
        // refuses it inside a transaction, which a multi-statement string would be. The chain
        // stops at the first failure, so out holds that step's message for the exception.
        if (!pg.Psql("postgres", fmt::format("CREATE ROLE writer LOGIN PASSWORD '{}'", kWriterPassword), &out) ||
            !pg.Psql("postgres", "CREATE DATABASE pgmcp_it OWNER writer", &out) ||
            !pg.Psql("postgres", "CREATE DATABASE pgmcp_many OWNER writer", &out) ||
            !pg.Psql("pgmcp_it", "CREATE EXTENSION dblink", &out) || !pg.Psql("pgmcp_it", kSchema, &out)) {
            throw std::runtime_error("database set-up failed: " + out);
        }
        // Eleven tables over two schemas: t1 to t7 in public and s1 to s4 in sales.
        std::string many = "SET ROLE writer; CREATE SCHEMA sales;";
        for (int i = 1; i <= 7; ++i) many += fmt::format("CREATE TABLE public.t{} (id int);", i);
        for (int i = 1; i <= 4; ++i) many += fmt::format("CREATE TABLE sales.s{} (id int);", i);
        if (!pg.Psql("pgmcp_many", many, &out)) throw std::runtime_error("database set-up failed: " + out);
        return pg;
    }();
    return server;
}

config::NamedDatabaseConfig PgFixture::Entry(const std::string& name, const std::string& database, bool writes) {
    config::NamedDatabaseConfig db;
    db.name = name;
    db.host = "127.0.0.1";
    db.port = Server().port();
    db.database = database;
    db.user = "writer";
    db.password = kWriterPassword;
    db.sslmode = "disable";
    db.allow_writes = writes;
    db.connect_timeout = "5s";
    return db;
}

std::string PgFixture::Url(const std::string& database) {
    return fmt::format("postgres://writer:{}@127.0.0.1:{}/{}", kWriterPassword, Server().port(), database);
}

// Runs before each test. The manager and provider are new each time, but the databases live as
// long as the process, so rows one test commits are seen by the next. The manager comes first
// because the provider is built from it.
void PgFixture::SetUp() {
    Server();
    cfg.databases = {Entry("ro", "pgmcp_it", false), Entry("rw", "pgmcp_it", true), Entry("many", "pgmcp_many", false)};
    manager = std::make_unique<database::ClientManager>(cfg.databases);
    provider = std::make_unique<tools::ContextAwareProvider>(*manager, false, nullptr, cfg);
}

// Uses EXPECT rather than ASSERT because gtest's fatal checks need a void function. A failed
// Execute is recorded and replaced by an error response, so the caller still gets a value to
// inspect. Each successful response is also searched for the writer's password.
mcp::ToolResponse PgFixture::Call(const std::string& tool, const tellan::json::Value& args) {
    auto r = provider->Execute({}, tool, args);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    if (!r) return mcp::NewToolError("error value");
    EXPECT_EQ(r->content.size(), 1u);
    EXPECT_EQ(r->content[0].text.find(kWriterPassword), std::string::npos) << "password leaked: " << r->content[0].text;
    return *r;
}

// Goes through psql as the superuser, not through the tool under test, so it gives an independent
// view of the data. On failure the returned text is psql's error output.
std::string PgFixture::Scalar(const std::string& database, const std::string& sql) {
    std::string out;
    EXPECT_TRUE(Server().Psql(database, sql, &out)) << out;
    return out;
}

}  // namespace movrel::testing
