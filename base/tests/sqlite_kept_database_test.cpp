// Kept connections: reuse, read-only uses apart, a use left in a transaction, files replaced or removed under them,
// the set-up and the idle cap per file, and two processes writing one file through them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "helpers/both_processes.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/sqlite/kept_database.hpp"

namespace tellan::sqlite {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kSetup = "PRAGMA journal_mode=WAL;CREATE TABLE IF NOT EXISTS t(v TEXT);";

class KeptDatabaseTest : public ::testing::Test {
protected:
    KeptDatabaseTest() { stdfs::create_directories(dir); }
    ~KeptDatabaseTest() override {
        kept_databases_close_idle();
        std::error_code ec;
        stdfs::remove_all(dir, ec);
    }
    KeptDatabase use() { return kept_database_open(path, options).value(); }
    std::vector<std::string> values(Database& db) {
        auto st = db.prepare("SELECT v FROM t ORDER BY rowid").value();
        std::vector<std::string> out;
        while (st.step().value()) out.push_back(st.column_text(0));
        return out;
    }
    // A database made beside the store by another connection, holding `value`.
    stdfs::path made_beside(const std::string& value) {
        const stdfs::path other = dir / "other.sqlite";
        auto db = Database::open(other).value();
        EXPECT_TRUE(db.exec("CREATE TABLE t(v TEXT);INSERT INTO t VALUES('" + value + "')"));
        return other;
    }
    stdfs::path dir = stdfs::temp_directory_path() / ("tellan-kept-" + random_uuid_v4());
    stdfs::path path = dir / "store.sqlite";
    KeptOptions options{
        .open = {.busy_timeout_ms = 10'000},
        .setup = [](Database& db, bool) { return db.exec(kSetup); },
    };
};

TEST_F(KeptDatabaseTest, AConnectionServesTheNextUseUnlessItIsHeldOrLeftInATransaction) {
    {
        auto a = use();
        auto b = use();  // a is held: another connection
        EXPECT_NE(b.handle(), a.handle());
    }
    auto again = use();
    sqlite3* reused = again.handle();
    {
        auto held = use();
        EXPECT_NE(held.handle(), reused);
    }
    // Left inside a transaction, a connection is closed (rolled back), not handed on.
    ASSERT_TRUE(again.exec("BEGIN IMMEDIATE;INSERT INTO t VALUES('lost')"));
    { KeptDatabase dropped = std::move(again); }
    auto next = use();
    EXPECT_NE(next.handle(), reused);
    EXPECT_FALSE(next.in_transaction());
    EXPECT_TRUE(values(next).empty());
    ASSERT_TRUE(next.exec("INSERT INTO t VALUES('kept')"));  // the write lock was released
}

TEST_F(KeptDatabaseTest, AReusedConnectionIsTheLastOneGivenBack) {
    sqlite3* given = nullptr;
    {
        auto a = use();
        given = a.handle();
    }
    EXPECT_EQ(use().handle(), given);
}

// Read-only uses are kept apart from writable ones: a writer never gets a read-only
// connection, and a reader sees what was written since its connection was given back.
TEST_F(KeptDatabaseTest, ReadOnlyConnectionsAreKeptApart) {
    KeptOptions reading;
    reading.open.read_only = true;
    reading.open.create = false;
    EXPECT_FALSE(kept_database_open(dir / "missing.sqlite", reading)) << "a reader creates nothing";
    { ASSERT_TRUE(use().exec("INSERT INTO t VALUES('first')")); }
    sqlite3* reader = nullptr;
    {
        auto db = kept_database_open(path, reading).value();
        reader = db.handle();
        EXPECT_EQ(values(db), std::vector<std::string>{"first"});
        EXPECT_FALSE(db.exec("INSERT INTO t VALUES('refused')"));
    }
    {
        auto db = use();
        EXPECT_NE(db.handle(), reader);
        ASSERT_TRUE(db.exec("INSERT INTO t VALUES('second')"));
    }
    auto again = kept_database_open(path, reading).value();
    EXPECT_EQ(again.handle(), reader);
    EXPECT_EQ(values(again), (std::vector<std::string>{"first", "second"}));
}

TEST_F(KeptDatabaseTest, AFileReplacedOrRemovedUnderItsConnectionsIsOpenedAnew) {
    {
        auto db = use();
        ASSERT_TRUE(db.exec("INSERT INTO t VALUES('old')"));
    }
    // A restore renames another file into place, and the journal files of the one it replaces
    // go (SQLite would read the new file through the old log).
    for (const char* suffix : {"-wal", "-shm"}) stdfs::remove(path.string() + suffix);
    stdfs::rename(made_beside("restored"), path);
    {
        auto db = use();
        EXPECT_EQ(values(db), std::vector<std::string>{"restored"});
        ASSERT_TRUE(db.exec("INSERT INTO t VALUES('after')"));
    }
    {
        auto plain = Database::open(path).value();
        EXPECT_EQ(values(plain), (std::vector<std::string>{"restored", "after"}));
    }
    // Removed with its log: the next use creates the file again and writes into it.
    for (const char* suffix : {"", "-wal", "-shm"}) stdfs::remove(path.string() + suffix);
    {
        auto db = use();
        EXPECT_TRUE(values(db).empty());
        ASSERT_TRUE(db.exec("INSERT INTO t VALUES('fresh')"));
    }
    auto plain = Database::open(path).value();
    EXPECT_EQ(values(plain), std::vector<std::string>{"fresh"});
}

// The set-up runs on each new connection, told whether the process keeps the file yet; an
// idle one is taken without it, and a failed set-up fails the open.
TEST_F(KeptDatabaseTest, TheSetUpRunsOncePerNewConnection) {
    std::vector<bool> firsts;
    bool refuse = false;
    options.setup = [&](Database& db, bool first) -> Expected<void> {
        firsts.push_back(first);
        if (refuse) return std::unexpected(Error{1, "refused"});
        return db.exec(kSetup);
    };
    {
        auto a = use();
        EXPECT_FALSE(a.reused());
        auto b = use();
    }
    auto taken = use();
    EXPECT_TRUE(taken.reused());
    auto fresh = kept_database_open(path, options, false).value();  // an idle one is left
    EXPECT_FALSE(fresh.reused());
    EXPECT_EQ(firsts, (std::vector<bool>{true, false, false}));
    refuse = true;
    auto refused = kept_database_open(path, options, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "refused");
}

// Beyond the cap a connection given back is closed; a discarded one is never given back.
TEST_F(KeptDatabaseTest, AFileKeepsAtMostItsCapOfIdleConnections) {
    options.max_idle = 2;
    std::vector<sqlite3*> handles;
    {
        std::vector<KeptDatabase> held;
        for (int i = 0; i < 3; ++i) held.push_back(use());
        for (auto& db : held) handles.push_back(db.handle());
    }
    // The first two given back are kept (the last of them is taken first), the third closed.
    std::vector<KeptDatabase> again;
    for (int i = 0; i < 3; ++i) again.push_back(use());
    EXPECT_EQ(again[0].handle(), handles[1]);
    EXPECT_EQ(again[1].handle(), handles[0]);
    EXPECT_FALSE(again[2].reused());
    sqlite3* discarded = again[0].handle();
    again[0].discard();
    again.clear();
    for (int i = 0; i < 2; ++i) EXPECT_NE(use().handle(), discarded);
}

// Two processes write one file at once, each through its kept connections (the child of
// fork() leaves the ones it inherited alone): every write of both lands.
TEST_F(KeptDatabaseTest, TwoProcessesWriteOneFileAtOnce) {
    { auto seed = use(); }  // kept by this process
    constexpr int kRows = 300;
    auto write_rows = [&](const std::string& prefix) {
        for (int i = 0; i < kRows; ++i) {
            auto db = kept_database_open(path, options);
            if (!db) return false;
            auto st = db->cached("INSERT INTO t VALUES (?1)");
            if (!st || !st->bind(1, prefix + std::to_string(i)).run()) return false;
        }
        return true;
    };
    const auto both = tellan::testing::run_in_both_processes(write_rows);
    EXPECT_EQ(both.child_exit, 0);
    EXPECT_TRUE(both.parent);
    {
        auto reader = use();
        EXPECT_EQ(values(reader).size(), 2u * kRows);
    }
    kept_databases_close_idle();
    // The last connection closed folded the log back: no write-ahead log is left.
    EXPECT_FALSE(stdfs::exists(path.string() + "-wal"));
}

}  // namespace
}  // namespace tellan::sqlite
