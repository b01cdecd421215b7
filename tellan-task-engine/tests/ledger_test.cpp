/*
 * Runs the SQLite-backed ledger through opening, stepwise migration, single-row queries, write
 * transactions and the reuse of connections, with real files throughout. Each test has its own
 * temporary folder, and ledger_open on a path in it returns the object whose connection the checks
 * then query. A connection may outlive the use that opened it, so tests about files and logs
 * depend on when a use ends and on when ledger_close_idle is called. What lies on disk is checked
 * through a separate plain Database connection, which migrates nothing.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "tellan/task_engine/ledger.hpp"

namespace fs = std::filesystem;
using tellan::sqlite::Database;

namespace tellan::task_engine {
namespace {

// The four tables of a first-version ledger, as an older program left them.
constexpr const char* kOldLedgerV1 =
    "CREATE TABLE plans (plan_id TEXT PRIMARY KEY, plan_hash TEXT NOT NULL, body TEXT NOT NULL);"
    "CREATE TABLE approvals (approval_id TEXT PRIMARY KEY, plan_id TEXT NOT NULL REFERENCES plans(plan_id),"
    " plan_hash TEXT NOT NULL, actor TEXT NOT NULL, confirmation_ui_version TEXT NOT NULL, approved_at TEXT NOT NULL);"
    "CREATE TABLE jobs (job_id TEXT PRIMARY KEY, plan_id TEXT NOT NULL, approval_id TEXT NOT NULL UNIQUE,"
    " plan_hash TEXT NOT NULL, idempotency_key TEXT NOT NULL UNIQUE, state TEXT NOT NULL, version INTEGER NOT NULL,"
    " created_at TEXT NOT NULL);"
    "CREATE TABLE job_events (job_id TEXT NOT NULL, seq INTEGER NOT NULL, body TEXT NOT NULL, PRIMARY KEY (job_id, seq));"
    "INSERT INTO plans VALUES ('p1', 'h1', '{}');"
    "PRAGMA user_version=1;";

// Gives each test an empty folder and a path for a ledger that does not exist yet. A test that
// needs an older file calls make_old_ledger before its first ledger_open.
class LedgerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name together keep test processes that run side by side out
        // of each other's folders.
        dir_ = fs::temp_directory_path() / ("tellan-ledger-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Process ids are reused, so a folder left by a run that died may already bear this name.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        path_ = dir_ / kLedgerFileName;
    }
    // A kept connection may still have the file open here. POSIX lets the folder go anyway, and
    // the open descriptors stay valid.
    void TearDown() override { fs::remove_all(dir_); }

    // Writes a version 1 file through the plain database class, so no migration runs on it. The
    // extra SQL runs last and can prepare a clash with a later step. A failed ASSERT returns from
    // this helper only, and the calling test goes on.
    void make_old_ledger(std::string_view extra = "") {
        auto db = Database::open(path_).value();
        ASSERT_TRUE(db.exec(kOldLedgerV1));
        if (!extra.empty()) ASSERT_TRUE(db.exec(extra));
    }
    // Directory order is unspecified, so the names are sorted. That puts pre-v2 before pre-v3 and
    // pre-v4, but a two-digit version would break it, because pre-v10 sorts before pre-v2.
    std::vector<std::string> backups() const {
        std::vector<std::string> names;
        for (auto& e : fs::directory_iterator(dir_)) {
            if (e.path().filename().string().starts_with("pre-v")) names.push_back(e.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    // SQLite adds its own indexes for text primary keys and UNIQUE columns, with names such as
    // sqlite_autoindex_plans_1. The name filter drops them, so only objects the schema names
    // itself are compared.
    static std::set<std::string> schema_names(Ledger& ledger) {
        std::set<std::string> names;
        auto stmt = ledger.db.prepare("SELECT name FROM sqlite_master WHERE type IN ('table','index') AND name NOT LIKE 'sqlite_%'").value();
        while (stmt.step().value()) names.insert(stmt.column_text(0));
        return names;
    }
    // Reads the version over a fresh connection, independent of an open ledger. A plain open
    // creates a missing file, so a wrong path gives version 0 and not an error.
    static std::int64_t version_of(const fs::path& p) { return Database::open(p).value().user_version().value(); }

    fs::path dir_, path_;
};

TEST_F(LedgerTest, NewFileReachesCurrentVersionWithoutBackups) {
    auto ledger = ledger_open(path_).value();
    // The ledger reports the resolved path, which differs from path_ where the temporary folder is
    // reached through a symbolic link.
    EXPECT_EQ(ledger.path, fs::canonical(path_));
    EXPECT_EQ(ledger.db.user_version().value(), 4);
    // The sets must be equal, so a migration that adds a table or a named index has to extend this
    // list.
    EXPECT_EQ(schema_names(ledger), (std::set<std::string>{"plans", "approvals", "jobs", "job_events", "sources",
                                                           "boundaries", "boundaries_conversation", "schedules",
                                                           "schedules_due", "schedule_runs", "plan_visibility",
                                                           "jobs_plan", "approvals_plan"}));
    // The journal mode is stored in the database file, while foreign key enforcement is a setting
    // of each connection and is off by default in stock SQLite builds. The second has to be
    // switched on at every opening.
    auto mode = ledger_query_one(ledger, "PRAGMA journal_mode", [](auto& s) { return s.column_text(0); });
    EXPECT_EQ(mode.value(), "wal");
    auto fk = ledger_query_one(ledger, "PRAGMA foreign_keys", [](auto& s) { return s.column_int64(0); });
    EXPECT_EQ(fk.value(), 1);
    // A new file has no earlier data, so passing through the versions must not leave copies
    // behind.
    EXPECT_TRUE(backups().empty());
}

TEST_F(LedgerTest, OldFileIsBackedUpBeforeEachStep) {
    make_old_ledger();
    auto ledger = ledger_open(path_).value();
    EXPECT_EQ(ledger.db.user_version().value(), 4);
    auto names = backups();
    ASSERT_EQ(names.size(), 3u);
    // A backup is named after the version about to be reached and holds the one before it: pre-v2
    // still reads as version 1.
    const std::pair<const char*, std::int64_t> expected[] = {{"pre-v2-", 1}, {"pre-v3-", 2}, {"pre-v4-", 3}};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_TRUE(names[i].starts_with(expected[i].first));
        EXPECT_TRUE(names[i].ends_with(".sqlite"));
        // Prefix and suffix are 7 characters each, so a whole name has 7 + 36 + 7 = 50. The sum
        // assumes a version of one digit.
        EXPECT_EQ(names[i].size(), std::string("pre-vN-").size() + 36 + std::string(".sqlite").size());
        // Each backup is the database as it stood before its step, data included.
        auto copy = Database::open(dir_ / names[i]).value();
        EXPECT_EQ(copy.user_version().value(), expected[i].second);
        auto plan = copy.prepare("SELECT plan_hash FROM plans WHERE plan_id = 'p1'").value();
        ASSERT_TRUE(plan.step().value());
        EXPECT_EQ(plan.column_text(0), "h1");
    }
    // Opening again changes nothing and writes no further backup.
    ASSERT_TRUE(ledger_open(path_));
    EXPECT_EQ(backups().size(), 3u);
}

TEST_F(LedgerTest, NewerFileIsRefusedUntouched) {
    { ASSERT_TRUE(Database::open(path_).value().exec("CREATE TABLE x(a); PRAGMA user_version=5;")); }
    // Taken after the connection that made the file has closed, so that a later change of the time
    // can only come from ledger_open.
    auto before = fs::last_write_time(path_);
    auto result = ledger_open(path_);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), tellan::CommandError("STORAGE_VERSION_NEWER", "A newer Tellan Agent database requires an app update"));
    EXPECT_EQ(version_of(path_), 5);
    EXPECT_EQ(fs::last_write_time(path_), before);
    auto mode = Database::open(path_).value().prepare("PRAGMA journal_mode").value();
    ASSERT_TRUE(mode.step().value());
    // WAL mode would be recorded in the file itself. Finding the default mode shows that the
    // version is checked before the journal mode is changed.
    EXPECT_EQ(mode.column_text(0), "delete");
}

TEST_F(LedgerTest, FailingStepKeepsVersionAndBackup) {
    // The step from version 1 to 2 creates a table named sources, so this one makes it fail on a
    // file that is otherwise valid.
    make_old_ledger("CREATE TABLE sources (x);");
    auto result = ledger_open(path_);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, "STORAGE_ERROR");
    EXPECT_EQ(result.error().message, "table sources already exists");
    // The version moves only when its step succeeds, so the next opening starts again from 1. The
    // single backup shows that a copy is made before the step runs and that no later step was
    // tried.
    EXPECT_EQ(version_of(path_), 1);
    EXPECT_EQ(backups().size(), 1u);
}

TEST_F(LedgerTest, UnopenablePathIsStorageError) {
    // SQLite creates a missing file but not a missing folder, and its own message is passed on
    // unchanged.
    auto result = ledger_open(dir_ / "missing-folder" / kLedgerFileName);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), tellan::CommandError("STORAGE_ERROR", "unable to open database file"));
}

TEST_F(LedgerTest, QueryOneReportsAbsentAndParameterMismatch) {
    auto ledger = ledger_open(path_).value();
    ASSERT_TRUE(ledger.db.exec("INSERT INTO plans VALUES ('p1', 'h', '{\"a\":1}')"));
    auto body = [](tellan::sqlite::Statement& s) { return s.column_text(0); };
    EXPECT_EQ(ledger_query_one(ledger, "SELECT body FROM plans WHERE plan_id = ?1", body, "p1").value(), "{\"a\":1}");
    // No matching row is a success with an empty optional inside. A caller has to tell it from a
    // failed query, which has no value at all.
    EXPECT_EQ(ledger_query_one(ledger, "SELECT body FROM plans WHERE plan_id = ?1", body, "nope").value(), std::nullopt);
    // Two values for one placeholder are refused, not cut down to the first.
    auto mismatch = ledger_query_one(ledger, "SELECT body FROM plans WHERE plan_id = ?1", body, "p1", "extra");
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().code, "STORAGE_ERROR");
    auto broken = ledger_query_one(ledger, "SELECT body FROM nowhere", body);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message, "no such table: nowhere");
}

TEST_F(LedgerTest, VisibilityStatesAreChecked) {
    auto ledger = ledger_open(path_).value();
    ASSERT_TRUE(ledger.db.exec("INSERT INTO plans VALUES ('p1', 'h', '{}')"));
    EXPECT_TRUE(ledger.db.exec("INSERT INTO plan_visibility VALUES ('p1', 'discarded', '2024-01-01T00:00:00Z')"));
    // The row inserted above is needed here. An UPDATE that matches no row never evaluates the
    // CHECK and would succeed.
    auto bad = ledger.db.exec("UPDATE plan_visibility SET state = 'hidden'");
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().message.find("CHECK constraint failed"), std::string::npos);
    auto orphan = ledger.db.exec("INSERT INTO plan_visibility VALUES ('nope', 'cleaned', 'x')");
    EXPECT_FALSE(orphan);  // foreign keys are on
}

TEST_F(LedgerTest, WriterGuardRollsBackOnEarlyReturn) {
    auto ledger = ledger_open(path_).value();
    {
        // The guard leaves its block without a commit, as it would on an early return, and its
        // destructor must undo the insert of p1.
        auto guard = ledger_begin_immediate(ledger).value();
        ASSERT_TRUE(ledger.db.exec("INSERT INTO plans VALUES ('p1', 'h', '{}')"));
    }
    EXPECT_FALSE(ledger.db.in_transaction());
    // SQLite refuses a BEGIN inside a transaction, so this second guard also depends on the first
    // having ended its own.
    auto guard = ledger_begin_immediate(ledger).value();
    ASSERT_TRUE(ledger.db.exec("INSERT INTO plans VALUES ('p2', 'h', '{}')"));
    ASSERT_TRUE(commit_or_rollback(guard));
    auto count = ledger_query_one(ledger, "SELECT count(*) FROM plans", [](auto& s) { return s.column_int64(0); });
    // Only the committed p2 counts; a total of 2 would mean that p1 survived the rollback.
    EXPECT_EQ(count.value(), 1);
}

// Two processes opening the same old ledger at the same moment must both succeed.
TEST_F(LedgerTest, TwoProcessesMigrateTheSameOldLedger) {
    // The race depends on timing, so it is repeated: five rounds migrate a version 1 file and five
    // create a new one.
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        // No SQLite connection may be carried across a fork. The helpers close theirs before
        // returning, so the parent holds none in this test when it forks.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        if (round % 2 == 0) make_old_ledger();  // odd rounds race on a new file
        // The pipe is a starting gate. A read returns only once every write end is closed, so each
        // child must close the copy it inherited or it would wait for itself forever.
        int gate[2];
        ASSERT_EQ(::pipe(gate), 0);
        std::vector<pid_t> children;
        for (int i = 0; i < 2; ++i) {
            pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            // The child leaves through _exit and uses no test assertions. A normal return would
            // run TearDown in the child and delete the folder under the other process.
            if (pid == 0) {
                ::close(gate[1]);
                char c;
                (void)::read(gate[0], &c, 1);  // released together when the pipe closes
                auto ledger = ledger_open(path_);
                if (!ledger) std::fprintf(stderr, "child: %s: %s\n", ledger.error().code.c_str(), ledger.error().message.c_str());
                ::_exit(ledger && ledger->db.user_version().value_or(0) == 4 ? 0 : 1);
            }
            children.push_back(pid);
        }
        ::close(gate[0]);
        ::close(gate[1]);
        for (pid_t pid : children) {
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            // A child killed by a signal has no exit status, so WIFEXITED has to be tested first.
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        EXPECT_EQ(version_of(path_), 4);
    }
}

// Counts the entries of the Linux /proc folder for this process. The descriptor used for the
// listing is counted too, but equally in every call, so a difference between two counts is right.
std::size_t open_descriptors() {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// A file put in place of another at the same path is a new ledger, not the kept connection's.
TEST_F(LedgerTest, FileReplacedAtTheSamePathOpensAsNewLedger) {
    {
        auto ledger = ledger_open(path_).value();
        ASSERT_TRUE(ledger.db.exec("INSERT INTO plans VALUES ('p1', 'h1', '{}');"));
    }
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The path is the same as before, so a lookup by path alone would return the connection to the
    // deleted file and count 1 row here, not 0.
    auto ledger = ledger_open(path_).value();
    EXPECT_EQ(ledger.db.user_version().value(), 4);
    auto plans = ledger_query_one(ledger, "SELECT count(*) FROM plans", [](auto& s) { return s.column_int64(0); });
    EXPECT_EQ(plans.value(), 0);
}

// The first value() unwraps the query's result, the second the optional row. A bare count(*)
// returns a row even for an empty table, so the optional is never empty.
std::int64_t plan_count(Ledger& ledger) {
    return ledger_query_one(ledger, "SELECT count(*) FROM plans", [](auto& s) { return s.column_int64(0); }).value().value();
}

// A use that ends clean gives its connection to the next; uses at the same time get their
// own; a use that leaves a transaction or a statement of its own behind does not hand it on.
TEST_F(LedgerTest, ConnectionsAreKeptAcrossUsesAndNeverShared) {
    // Kept for comparing addresses only; the use that supplied it has already ended.
    sqlite3* first = nullptr;
    { first = ledger_open(path_).value().db.handle(); }
    {
        auto again = ledger_open(path_).value();
        EXPECT_EQ(again.db.handle(), first) << "the kept connection serves the next use";
        auto beside = ledger_open(path_).value();
        EXPECT_NE(beside.db.handle(), first) << "a use running at the same time gets its own";
    }
    {
        auto open_transaction = ledger_open(path_).value();
        ASSERT_TRUE(open_transaction.db.exec("BEGIN; INSERT INTO plans VALUES ('p1', 'h', '{}');"));
    }
    // Whether this is the same connection or another is left open. It must only be outside a
    // transaction and must not see the row.
    auto after = ledger_open(path_).value();
    EXPECT_FALSE(after.db.in_transaction());
    EXPECT_EQ(plan_count(after), 0) << "a transaction left open is rolled back, not carried on";

    // Declared outside the block so that the statement outlives the use that prepared it. While it
    // lives, SQLite does not free its connection, so no new connection can turn up at the same
    // address.
    tellan::sqlite::Statement held;
    sqlite3* holder = nullptr;
    {
        auto use = ledger_open(path_).value();
        holder = use.db.handle();
        held = use.db.prepare("SELECT 1").value();
    }
    // Each use ends before the next begins, so a connection wrongly put back would have three
    // chances to appear.
    for (int i = 0; i < 3; ++i) {
        auto other = ledger_open(path_).value();
        EXPECT_NE(other.db.handle(), holder) << "a connection with a statement still held is not handed on";
    }
}

// Many threads at once: every write lands, on a few connections.
TEST_F(LedgerTest, ConcurrentUsesWriteEveryRow) {
    // Brings the file to the current version first, so the threads compete over writes and not
    // over the migration.
    ASSERT_TRUE(ledger_open(path_));
    constexpr int kThreads = 8, kEach = 50;
    std::vector<std::thread> threads;
    std::mutex lock;
    std::set<sqlite3*> connections;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                auto ledger = ledger_open(path_);
                if (!ledger) { ++failures; continue; }
                {
                    std::lock_guard hold(lock);
                    connections.insert(ledger->db.handle());
                }
                // Locals go in reverse order: the statement, then the guard, then the ledger. The
                // guard has to come after the ledger so that a rollback happens before the
                // connection is given up.
                auto guard = ledger_begin_immediate(*ledger);
                auto insert = ledger->db.cached("INSERT INTO plans VALUES (?1, 'h', '{}')");
                if (!guard || !insert) { ++failures; continue; }
                // Thread and row number make each id unique, such as p3-17, so a failure cannot
                // come from the primary key.
                insert->bind(1, fmt::format("p{}-{}", t, i));
                if (!insert->run() || !commit_or_rollback(*guard)) ++failures;
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    auto ledger = ledger_open(path_).value();
    EXPECT_EQ(plan_count(ledger), kThreads * kEach);
    // At most 8 uses run at once, so 9 leaves one to spare, while a new connection for each of the
    // 400 uses would go far beyond it.
    EXPECT_LE(connections.size(), static_cast<std::size_t>(kThreads) + 1);
}

// A copy renamed into place (a restore) is read, not the file the kept connection was on.
TEST_F(LedgerTest, ACopyRenamedIntoPlaceIsTheLedgerRead) {
    const fs::path copy = dir_ / "restored.sqlite";
    {
        auto other = ledger_open(copy).value();
        ASSERT_TRUE(other.db.exec("INSERT INTO plans VALUES ('restored', 'h', '{}')"));
    }
    // The rename below moves the main file only. A row still in the copy's log would stay behind,
    // so the connections are closed first and the log must be gone.
    ledger_close_idle();
    ASSERT_FALSE(fs::exists(fs::path(copy.string() + "-wal")));
    {
        // Leaves a connection to the old file behind, which must not serve the opening after the
        // rename.
        auto current = ledger_open(path_).value();
        EXPECT_EQ(plan_count(current), 0);
    }
    fs::rename(copy, path_);
    auto after = ledger_open(path_).value();
    EXPECT_EQ(plan_count(after), 1);
}

// Signing out removes the folder while a use of the old file still runs; that use's close
// must leave the new file's log alone, which holds its committed rows.
TEST_F(LedgerTest, ALateUseOfARemovedFileLeavesTheNewFilesLogAlone) {
    // Stays in use across the removal below, so its connection points to a file that no longer has
    // a name.
    auto old_use = ledger_open(path_).value();
    ASSERT_TRUE(old_use.db.exec("INSERT INTO plans VALUES ('old', 'h', '{}')"));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    {
        auto fresh = ledger_open(path_).value();
        EXPECT_EQ(plan_count(fresh), 0);
        ASSERT_TRUE(fresh.db.exec("INSERT INTO plans VALUES ('new', 'h', '{}')"));
    }
    // The use has ended but its connection is kept, so the log is still there and may be the only
    // place that holds the new row.
    ASSERT_TRUE(fs::exists(fs::path(path_.string() + "-wal")));
    { auto late = std::move(old_use); }
    // SQLite deletes a log by its path when the last connection to a database closes. That path
    // now belongs to the new file, so an ordinary close of the old connection could remove the
    // wrong log.
    EXPECT_TRUE(fs::exists(fs::path(path_.string() + "-wal")));
    auto reader = Database::open(path_).value();
    auto rows = reader.prepare("SELECT plan_id FROM plans");
    ASSERT_TRUE(rows) << rows.error().message;
    ASSERT_TRUE(rows->step().value()) << "the new file's committed row survives";
    EXPECT_EQ(rows->column_text(0), "new");
    EXPECT_FALSE(rows->step().value());
}

// At a stop the kept connections close and fold the log into the file: nothing is left
// only in the log.
TEST_F(LedgerTest, ClosingTheKeptConnectionsFoldsTheLogIntoTheFile) {
    {
        auto ledger = ledger_open(path_).value();
        ASSERT_TRUE(ledger.db.exec("INSERT INTO plans VALUES ('p1', 'h', '{}')"));
    }
    // Ending a use does not close its connection, so the log outlasts the block.
    ASSERT_TRUE(fs::exists(fs::path(path_.string() + "-wal")));
    ledger_close_idle();
    EXPECT_FALSE(fs::exists(fs::path(path_.string() + "-wal")));
    // Opened without leave to create or write, so a missing file would be an error and not a new
    // empty database.
    auto reader = Database::open(path_, {.create = false, .read_only = true}).value();
    auto rows = reader.prepare("SELECT count(*) FROM plans").value();
    ASSERT_TRUE(rows.step().value());
    EXPECT_EQ(rows.column_int64(0), 1);
}

TEST_F(LedgerTest, OpeningManyLedgersHoldsFewDescriptors) {
    auto open_in = [&](int i) {
        auto folder = dir_ / std::to_string(i);
        fs::create_directories(folder);
        ASSERT_TRUE(ledger_open(folder / kLedgerFileName));
    };
    // The first opening happens before the baseline, so descriptors that are opened once per
    // process do not count as growth.
    open_in(0);
    const std::size_t before = open_descriptors();
    // With three files each, 24 ledgers left open would add 72 descriptors. The limit of 16 leaves
    // room for five ledgers.
    for (int i = 1; i <= 24; ++i) open_in(i);
    // A few files stay open at most (a database, its log and its index each), however many
    // ledgers the process has opened.
    EXPECT_LE(open_descriptors(), before + 16);
}

}  // namespace
}  // namespace tellan::task_engine
