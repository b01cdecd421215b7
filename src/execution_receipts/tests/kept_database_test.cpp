// Kept connections: reuse, a use left in a transaction, files replaced or removed under them,
// and two processes writing one store through them.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "execution_receipts/kept_database.hpp"
#include "execution_receipts/receipt_store.hpp"
#include "tellan/base/digest.hpp"

namespace tellan::execution_receipts {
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
    KeptDatabase use() {
        sqlite::OpenOptions options;
        options.busy_timeout_ms = 10'000;
        return kept_database_open(path, options, kSetup).value();
    }
    std::vector<std::string> values(sqlite::Database& db) {
        auto st = db.prepare("SELECT v FROM t ORDER BY rowid").value();
        std::vector<std::string> out;
        while (st.step().value()) out.push_back(st.column_text(0));
        return out;
    }
    // A database made beside the store by another connection, holding `value`.
    stdfs::path made_beside(const std::string& value) {
        const stdfs::path other = dir / "other.sqlite";
        auto db = sqlite::Database::open(other).value();
        EXPECT_TRUE(db.exec("CREATE TABLE t(v TEXT);INSERT INTO t VALUES('" + value + "')"));
        return other;
    }
    stdfs::path dir = stdfs::temp_directory_path() / ("tellan-kept-" + random_uuid_v4());
    stdfs::path path = dir / "store.sqlite";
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
        auto plain = sqlite::Database::open(path).value();
        EXPECT_EQ(values(plain), (std::vector<std::string>{"restored", "after"}));
    }
    // Removed with its log: the next use creates the file again and writes into it.
    for (const char* suffix : {"", "-wal", "-shm"}) stdfs::remove(path.string() + suffix);
    {
        auto db = use();
        EXPECT_TRUE(values(db).empty());
        ASSERT_TRUE(db.exec("INSERT INTO t VALUES('fresh')"));
    }
    auto plain = sqlite::Database::open(path).value();
    EXPECT_EQ(values(plain), std::vector<std::string>{"fresh"});
}

// The receipt store written by two processes at once, each through its kept connections (the
// child of fork() leaves the ones it inherited alone): every write of both lands.
TEST(KeptReceiptStore, TwoProcessesWriteOneStoreAtOnce) {
    const stdfs::path dir = stdfs::temp_directory_path() / ("tellan-kept-" + random_uuid_v4());
    const stdfs::path path = dir / "execution-receipts.sqlite";
    ASSERT_TRUE(receipt_run_begin(path, "u1", "seed", "c", "/w"));  // kept by this process
    constexpr int kRuns = 150;
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    auto write_runs = [&](const std::string& prefix) {
        for (int i = 0; i < kRuns; ++i) {
            const std::string run = prefix + std::to_string(i);
            if (!receipt_run_begin(path, "u1", run, "c", "/w") || !receipt_request_begin(path, "u1", run, run + "-g") ||
                !receipt_run_finish(path, "u1", run, "completed"))
                return false;
        }
        return true;
    };
    if (child == 0) {
        close(go[1]);
        char byte;
        (void)!read(go[0], &byte, 1);
        std::exit(write_runs("child-") ? 0 : 1);  // exit handlers close the child's own connections
    }
    close(go[0]);
    (void)!write(go[1], "x", 1);
    const bool mine = write_runs("parent-");
    close(go[1]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(mine);
    {
        auto db = receipts_store_open(path).value();
        auto st = db.prepare(
                        "SELECT COUNT(*),SUM(status='completed'),(SELECT COUNT(*) FROM ai_receipt_requests) FROM "
                        "ai_receipt_runs WHERE run_id<>'seed'")
                      .value();
        ASSERT_TRUE(st.step().value());
        EXPECT_EQ(st.column_int64(0), 2 * kRuns);
        EXPECT_EQ(st.column_int64(1), 2 * kRuns);
        EXPECT_EQ(st.column_int64(2), 2 * kRuns);
    }
    kept_databases_close_idle();
    // The last connection closed folded the log back: no write-ahead log is left.
    EXPECT_FALSE(stdfs::exists(path.string() + "-wal"));
    std::error_code ec;
    stdfs::remove_all(dir, ec);
}

}  // namespace
}  // namespace tellan::execution_receipts
