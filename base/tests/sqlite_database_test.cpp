/*
 * Exercises the SQLite wrapper against real database files: statements and their cache, column
 * types, error text, transactions, lock waits and schema migrations. Each test gets a new file
 * holding an empty table t, and the tests build on that table, for instance to provoke a duplicate
 * key or a migration that fails. Transactions are checked from outside the guard, by asking the
 * connection whether one is still open and by counting rows.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "tellan/base/sqlite/database.hpp"

namespace fs = std::filesystem;
using tellan::sqlite::Database;
using tellan::sqlite::MigrationStep;
using tellan::sqlite::Transaction;

namespace {

class SqliteTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running at the same time out of each other's
        // directories, and the test name keeps their files apart within one.
        dir_ = fs::temp_directory_path() / ("tellan-sqlite-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        path_ = dir_ / (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".sqlite");
        // A process id can come round again, so a file left by an earlier crashed run is removed;
        // otherwise CREATE TABLE would fail.
        fs::remove(path_);
        db_ = Database::open(path_).value();
        ASSERT_TRUE(db_.exec("CREATE TABLE t(k TEXT PRIMARY KEY, v INTEGER)"));
    }
    // The files go while db_ is still open, which POSIX allows; the connection closes later, when
    // the fixture is destroyed.
    void TearDown() override { fs::remove_all(dir_); }
    std::int64_t count() {
        auto stmt = db_.cached("SELECT count(*) FROM t").value();
        EXPECT_TRUE(stmt.step().value());
        return stmt.column_int64(0);
    }
    fs::path dir_, path_;
    Database db_;
};

TEST_F(SqliteTest, CachedStatementsBindStepAndReturnToCache) {
    for (int i = 0; i < 3; ++i) {
        auto insert = db_.cached("INSERT INTO t(k, v) VALUES (?1, ?2)").value();
        // Stores key0 to key2 with 0, 10 and 20, the values read back below.
        insert.bind(1, "key" + std::to_string(i)).bind(2, i * 10);
        ASSERT_TRUE(insert.run());
    }
    // Two uses of the same text at once get two statements.
    auto a = db_.cached("SELECT v FROM t WHERE k = ?1").value();
    auto b = db_.cached("SELECT v FROM t WHERE k = ?1").value();
    a.bind(1, "key1");
    b.bind(1, "key2");
    ASSERT_TRUE(a.step().value());
    ASSERT_TRUE(b.step().value());
    EXPECT_EQ(a.column_int64(0), 10);
    EXPECT_EQ(b.column_int64(0), 20);
    // A query without a matching row is a success whose value is false, not an error, so value()
    // does not throw here.
    auto missing = db_.cached("SELECT v FROM t WHERE k = ?1").value();
    missing.bind(1, "nope");
    EXPECT_FALSE(missing.step().value());
}

TEST_F(SqliteTest, BlobsKeepEveryByteAndTheirType) {
    // The length is given because the bytes include a NUL, at which the string would otherwise end
    // after four.
    const std::string bytes("\x89PNG\0\r\n\xff", 8);
    ASSERT_TRUE(db_.exec("CREATE TABLE b(d BLOB)"));
    auto insert = db_.prepare("INSERT INTO b VALUES (?1)").value();
    ASSERT_TRUE(insert.bind_blob(1, bytes).run());
    auto read = db_.prepare("SELECT d, typeof(d), length(d) FROM b").value();
    ASSERT_TRUE(read.step().value());
    EXPECT_EQ(read.column_blob(0), bytes);
    EXPECT_EQ(read.column_text(1), "blob");
    EXPECT_EQ(read.column_int64(2), 8);
    EXPECT_EQ(read.column_type(0), tellan::sqlite::ColumnType::blob);
    EXPECT_EQ(read.column_type(1), tellan::sqlite::ColumnType::text);
    EXPECT_EQ(read.column_type(2), tellan::sqlite::ColumnType::integer);
    auto null = db_.prepare("SELECT NULL, 1.5").value();
    ASSERT_TRUE(null.step().value());
    EXPECT_EQ(null.column_type(0), tellan::sqlite::ColumnType::null);
    EXPECT_EQ(null.column_type(1), tellan::sqlite::ColumnType::real);
}

TEST_F(SqliteTest, ErrorsCarrySqliteText) {
    auto bad = db_.prepare("SELECT * FROM missing_table");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "no such table: missing_table");
    auto stmt = db_.prepare("SELECT ?1").value();
    // The statement has one parameter, so index 2 fails. bind returns no result to check here; the
    // failure comes out of the next step.
    stmt.bind(2, 5);  // out of range
    EXPECT_FALSE(stmt.step());
    // Both statements run in one call, and the second breaks the primary key on k.
    auto dup = db_.exec("INSERT INTO t VALUES ('a', 1); INSERT INTO t VALUES ('a', 2)");
    ASSERT_FALSE(dup);
    EXPECT_NE(dup.error().message.find("UNIQUE constraint failed"), std::string::npos);
}

TEST_F(SqliteTest, TransactionGuardRollsBackUnlessCommitted) {
    {
        auto tx = Transaction::begin_immediate(db_).value();
        ASSERT_TRUE(db_.exec("INSERT INTO t VALUES ('x', 1)"));
        EXPECT_TRUE(db_.in_transaction());
    }  // dropped without commit
    EXPECT_FALSE(db_.in_transaction());
    EXPECT_EQ(count(), 0);
    {
        auto tx = Transaction::begin_immediate(db_).value();
        ASSERT_TRUE(db_.exec("INSERT INTO t VALUES ('x', 1)"));
        ASSERT_TRUE(tx.commit());
    }
    EXPECT_EQ(count(), 1);
}

TEST_F(SqliteTest, FailedCommitIsRolledBack) {
    ASSERT_TRUE(db_.exec("PRAGMA foreign_keys=ON; CREATE TABLE p(id TEXT PRIMARY KEY);"
                         "CREATE TABLE c(pid TEXT REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED)"));
    auto tx = Transaction::begin_immediate(db_).value();
    ASSERT_TRUE(db_.exec("INSERT INTO c VALUES ('orphan')"));
    auto committed = tx.commit();
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().message, "FOREIGN KEY constraint failed");
    // SQLite leaves the transaction open after such a failed COMMIT. tx is still alive at this
    // point, so the rollback must have come from commit() itself and not from the destructor.
    EXPECT_FALSE(db_.in_transaction());
}

TEST_F(SqliteTest, SecondWriterWaitsForBusyTimeoutThenFails) {
    // The short timeout keeps the wait brief, as the first writer holds its lock until the test
    // ends.
    auto other = Database::open(path_, {.busy_timeout_ms = 50}).value();
    auto tx = Transaction::begin_immediate(db_).value();
    // BEGIN IMMEDIATE asks for the write lock at once, so the conflict appears here and not at a
    // later insert.
    auto second = Transaction::begin_immediate(other);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, "database is locked");
}

TEST_F(SqliteTest, MigrateAppliesStepsAndSkipsWhatIsDone) {
    // From version 0 the first step leads straight to 2, so the step from 1 no longer applies and
    // the one from 2 runs next. Running the middle step would fail, since table a exists by then.
    // The hook therefore sees 2 and 3.
    const MigrationStep steps[] = {
        {0, 2, "CREATE TABLE a(x);"},
        {1, 2, "CREATE TABLE a(x);"},
        {2, 3, "CREATE TABLE b(y);"},
    };
    std::vector<std::int64_t> before;
    auto hook = [&](const MigrationStep& s) -> tellan::sqlite::Expected<void> {
        before.push_back(s.to);
        return {};
    };
    EXPECT_EQ(tellan::sqlite::migrate(db_, 0, steps, hook).value(), 3);
    EXPECT_EQ(before, (std::vector<std::int64_t>{2, 3}));
    EXPECT_EQ(db_.user_version().value(), 3);
    // A caller holding a stale version skips the steps another connection committed.
    EXPECT_EQ(tellan::sqlite::migrate(db_, 0, steps).value(), 3);
    EXPECT_FALSE(db_.in_transaction());
}

TEST_F(SqliteTest, FailedStepKeepsVersion) {
    // SetUp has already created t, so this step must fail; the version stays at 0 and no
    // transaction is left open, which lets a later attempt start from the same state.
    const MigrationStep steps[] = {{0, 1, "CREATE TABLE t(z);"}};
    auto result = tellan::sqlite::migrate(db_, 0, steps);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "table t already exists");
    EXPECT_EQ(db_.user_version().value(), 0);
    EXPECT_FALSE(db_.in_transaction());
}

}  // namespace
