/*
 * Tests the stored form of data tasks by writing rows with plain SQL and reading them back through
 * the ledger's own functions. The sweep test pairs tasks with lease files, one of them locked by a
 * forked child, and checks which tasks become interrupted. Two tests build a ledger file by hand
 * and then open it with data_ledger_open, since the first open in a process repairs what it finds.
 * The last one covers decoding, access by owner and conversation, and the two list queries.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include "data_jobs/runner_lease.hpp"
#include "data_jobs_fixture.hpp"
#include <fmt/format.h>

#include <algorithm>

#include "tellan/base/json/record.hpp"

namespace tellan::data_jobs {
namespace fs = std::filesystem;
namespace {

using testing::DataJobsTest;

// Rows go in by SQL so that a test can store any status, or text that does not parse. Every row
// from this fixture belongs to user-1 and conv-0001, so lookups must name that pair.
class DataTaskStoreTest : public DataJobsTest {
protected:
    // The id is bound as ?1 and serves as the idempotency key too, so distinct ids also give
    // distinct keys. An empty manifest or diagnostic is stored as NULL, never as empty text.
    std::string insert(std::string_view id, std::string_view status, std::string_view manifest = {},
                       std::string_view diagnostic = {}) {
        auto d = db();
        auto statement = d.prepare(
                              "INSERT INTO data_download_tasks(id,owner_id,conversation_id,idempotency_key,kind,title,"
                              "plan_hash,request_json,output_dir,workspace_root,status,progress_json,manifest_json,"
                              "created_at,updated_at,diagnostic_json) VALUES(?1,'user-1','conv-0001',?1,'raster','T','h',?2,"
                              "'/w/o','/w',?3,?4,?5,'2024-01-01T00:00:00+00:00','2024-01-01T00:00:00+00:00',?6)")
                             .value();
        statement.bind(1, id).bind(2, json::to_text(raster())).bind(3, status);
        // RowsDecodeAsTasks compares these numbers field by field, so change both together.
        statement.bind(4, R"({"phase":"download","completed":1,"total":2,"bytes":3,"cacheHits":0,"failures":0})");
        if (manifest.empty()) statement.bind_null(5);
        else statement.bind(5, manifest);
        if (diagnostic.empty()) statement.bind_null(6);
        else statement.bind(6, diagnostic);
        EXPECT_TRUE(statement.run());
        return std::string(id);
    }
    // The task table as a version wrote it, with the columns given before its key.
    static std::string tasks_table(std::string_view more) {
        // The text passed in must be empty or end with a comma, because it lands directly before
        // UNIQUE. It adds its columns after approval_mode, the 18th, so diagnostic_json becomes
        // the 19th. The tests insert into this table by position, and reordering columns would
        // break them.
        return fmt::format(
            "CREATE TABLE data_download_tasks(id TEXT PRIMARY KEY,owner_id TEXT NOT NULL,conversation_id TEXT NOT NULL,"
            "idempotency_key TEXT NOT NULL,kind TEXT NOT NULL,title TEXT NOT NULL,plan_hash TEXT NOT NULL,"
            "request_json TEXT NOT NULL,output_dir TEXT NOT NULL,workspace_root TEXT NOT NULL,status TEXT NOT NULL,"
            "progress_json TEXT NOT NULL,manifest_json TEXT,error TEXT,created_at TEXT NOT NULL,updated_at TEXT NOT NULL,"
            "approved_by TEXT,approval_mode TEXT,{}UNIQUE(owner_id,conversation_id,idempotency_key));",
            more);
    }
    std::string status_of(std::string_view id) {
        auto d = db();
        return data_task_get(d, "user-1", "conv-0001", id).value().status;
    }
};

// A process that holds a lease file until it is killed, as a runner in another process would.
struct LeaseHolder {
    // Returns only once the child has reached its write after taking the lock. Without that wait a
    // sweep could run first and find the lease free.
    explicit LeaseHolder(const fs::path& lease) {
        int ready[2];
        EXPECT_EQ(::pipe(ready), 0);
        pid = ::fork();
        if (pid == 0) {
            // The child opens the file itself because a flock belongs to the open file
            // description. A descriptor opened before the fork would be shared with the parent,
            // and killing the child would not release the lock.
            const int fd = ::open(lease.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            ::flock(fd, LOCK_EX);
            (void)!::write(ready[1], "x", 1);
            // The child must not leave this loop, or it would return from the constructor and run
            // the rest of the test as a second copy.
            for (;;) ::pause();
        }
        ::close(ready[1]);
        // The parent has closed its own write end by now, so a child that dies early gives end of
        // file, a read of 0, instead of blocking here forever.
        char c;
        EXPECT_EQ(::read(ready[0], &c, 1), 1);
        ::close(ready[0]);
    }
    // Waiting for the child matters as much as the signal: once it is reaped its descriptors are
    // closed, so the next sweep finds the lock free.
    void kill() {
        // A failed fork leaves pid at -1, and signalling -1 would reach every process this user
        // may signal.
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        // Makes the destructor's later call do nothing after an explicit kill.
        pid = -1;
    }
    // Also ends the child when a failed ASSERT leaves the test early.
    ~LeaseHolder() { kill(); }
    pid_t pid = -1;
};

TEST_F(DataTaskStoreTest, SweepSparesTasksWhoseRunnerIsAlive) {
    auto d = db();
    ASSERT_TRUE(d.exec(kRunnerTable));
    LeaseHolder other(dir_ / "other.lock");
    struct Case {
        const char* id;
        const char* status;
        const char* runner;  // "other", "dead", "here" or none
        const char* after;
    } cases[] = {
        {"a", "downloading", nullptr, "interrupted"}, {"b", "queued", "dead", "interrupted"},
        {"c", "verifying", "other", "verifying"},     {"d", "cancelling", "other", "cancelling"},
        {"e", "downloading", "here", "downloading"},  {"f", "cancelling", "dead", "interrupted"},
        {"g", "pending", nullptr, "pending"},         {"h", "completed", "dead", "completed"},
        {"i", "failed", nullptr, "failed"},
    };
    for (const auto& c : cases) {
        insert(c.id, c.status);
        // No runner row at all is a case of its own, and the sweep treats an unfinished task like
        // that as orphaned.
        if (!c.runner) continue;
        const std::string_view runner = c.runner;
        // This row is written by record_task_runner itself, so the lease it names is this
        // process's own and not a path made up by the test.
        if (runner == "here") {
            ASSERT_TRUE(record_task_runner(d, requester_.ledger_path, c.id));
            continue;
        }
        // The test never creates or locks gone.lock, so it stands for a runner that has ended.
        const fs::path lease = runner == "other" ? dir_ / "other.lock" : dir_ / "gone.lock";
        ASSERT_TRUE(d.exec(fmt::format("INSERT INTO data_task_runners VALUES('{}','{}')", c.id, lease.string())));
    }
    auto swept = sweep_orphaned_data_tasks(d);
    ASSERT_TRUE(swept) << swept.error().message;
    // The three are a, b and f: unfinished, with no runner or a dead one. Task g has no runner
    // either, but pending is not a running state, so it stays.
    EXPECT_EQ(*swept, 3);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        auto task = data_task_get(d, "user-1", "conv-0001", c.id).value();
        EXPECT_EQ(task.status, c.after);
        // The sweep gives its message only to tasks it interrupts. Task i is failed yet has no
        // error, because insert leaves that column NULL.
        if (std::string_view(c.after) == "interrupted") EXPECT_EQ(task.error, "应用已关闭，任务可重新启动");
        else EXPECT_FALSE(task.error);
    }
    // Once the other runner's process is killed, its tasks are swept too.
    other.kill();
    // These two are c and d. Tasks a, b and f are already interrupted and are not counted again,
    // and e stays because its runner is this live process.
    EXPECT_EQ(sweep_orphaned_data_tasks(d).value(), 2);
    EXPECT_EQ(status_of("c"), "interrupted");
    EXPECT_EQ(status_of("e"), "downloading");
}

TEST_F(DataTaskStoreTest, FirstOpenOfAProcessSweepsAndMigrates) {
    // A ledger written by an older version, before the diagnostic column, with a task left running.
    const fs::path old_ledger = dir_ / "old.sqlite";
    {
        // Opened below the ledger layer, so that data_ledger_open further down is still the first
        // open of this path and does the repair.
        auto raw = sqlite::Database::open(old_ledger).value();
        ASSERT_TRUE(raw.exec(tasks_table("") +
                             "INSERT INTO data_download_tasks VALUES('t','u','c','k','raster','T','h','{}','/o','/w',"
                             "'downloading','{}',NULL,NULL,'x','x',NULL,NULL)"));
    }
    auto opened = data_ledger_open(old_ledger);
    ASSERT_TRUE(opened) << opened.error().message;
    // Preparing this query already shows the migration, since the table was created without
    // diagnostic_json.
    auto row = opened->prepare("SELECT status,error,updated_at,diagnostic_json FROM data_download_tasks").value();
    ASSERT_TRUE(row.step().value());
    EXPECT_EQ(row.column_text(0), "interrupted");
    EXPECT_EQ(row.column_text(1), "应用已关闭，任务可重新启动");
    // A time such as 2024-01-01T00:00:00.000Z has 24 characters, while the row was stored with
    // 'x'.
    EXPECT_EQ(row.column_text(2).size(), 24u);  // the database's own form, milliseconds and Z
    EXPECT_TRUE(row.is_null(3));
    // Later opens of the same file in this process leave running tasks alone.
    ASSERT_TRUE(opened->exec("UPDATE data_download_tasks SET status='downloading'"));
    auto second = data_ledger_open(old_ledger);
    ASSERT_TRUE(second);
    auto again = second->prepare("SELECT status FROM data_download_tasks").value();
    ASSERT_TRUE(again.step().value());
    EXPECT_EQ(again.column_text(0), "downloading");
}

// A version kept, beside each host label of a failure's diagnostic, the address its request
// asked, which the record's readers refuse. The first open writes those diagnostics again
// without it; one that does not read even so stays as it was, and its task still reads failed.
TEST_F(DataTaskStoreTest, FirstOpenDropsTheAddressesAVersionStoredInDiagnostics) {
    core::AcquisitionDiagnostic failed = core::new_acquisition_diagnostic();
    failed.phase = "base_download";
    failed.sources = {{"base", "custom", "3d-tiles", "f", "loopback", {}, false, 404, 404, 1}};
    core::set_failure(failed, "SOURCE_HTTP", 0, 404);
    failed.last_attempt = core::AttemptDiagnostic{0, "loopback", "SOURCE_HTTP", std::nullopt, 404, 4, 4, std::nullopt};
    // The text the current writer produces serves both as an untouched input and as the expected
    // result of the rewrite.
    const std::string part_form = core::write_acquisition_diagnostic_text(failed);
    const auto inserted = [](std::string text, std::string_view after, std::string_view more) {
        // The search resumes behind the inserted text, so no match is handled twice. For the host
        // label, 17 characters, and the address member, 28, a match at p continues from p + 45.
        for (auto at = text.find(after); at != std::string::npos; at = text.find(after, at + after.size() + more.size()))
            text.insert(at + after.size(), more);
        return text;
    };
    const std::string kept = inserted(part_form, R"("host":"loopback")", R"(,"address":"127.0.0.1:18766")");
    // The third case keeps an unknown member once the address is removed, so it still does not
    // read and must stay byte for byte as stored, address included.
    const struct {
        const char* id;
        std::string stored;
        std::optional<std::string> after;  // none: left as it was
    } cases[] = {
        {"kept-address", kept, part_form},
        {"part-form", part_form, part_form},
        {"unknown-member-too", inserted(kept, R"("additional_sources":0)", R"(,"extra":1)"), std::nullopt},
    };
    records::Tiles3dSpec city;
    city.tilesetUrl = "http://127.0.0.1:18766/city/tileset.json";
    const std::string request = json::to_text(records::DataRequest(city));
    const fs::path ledger = dir_ / "kept.sqlite";
    {
        auto raw = sqlite::Database::open(ledger).value();
        // The column exists from the start here, so only the stored text needs repair, not the
        // table.
        ASSERT_TRUE(raw.exec(tasks_table("diagnostic_json TEXT,")));
        for (const auto& c : cases) {
            auto insert = raw.prepare("INSERT INTO data_download_tasks VALUES(?1,'user-1','conv-0001',?1,'tiles3d','T','h',?2,"
                                      "'/o','/w','failed',?3,NULL,'3D Tiles request failed: HTTP 404','x','x',NULL,NULL,?4)")
                              .value();
            insert.bind(1, c.id).bind(2, request).bind(3,
                R"({"phase":"download","completed":1,"total":2,"bytes":3,"cacheHits":0,"failures":0})").bind(4, c.stored);
            ASSERT_TRUE(insert.run());
        }
    }
    auto opened = data_ledger_open(ledger);
    ASSERT_TRUE(opened) << opened.error().message;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        auto row = opened->prepare("SELECT diagnostic_json FROM data_download_tasks WHERE id=?1").value();
        row.bind(1, c.id);
        ASSERT_TRUE(row.step().value());
        EXPECT_EQ(row.column_text(0), c.after.value_or(c.stored));
        auto task = data_task_get(*opened, "user-1", "conv-0001", c.id);
        ASSERT_TRUE(task) << task.error().message;
        EXPECT_EQ(task->status, "failed");
        EXPECT_EQ(task->error, "3D Tiles request failed: HTTP 404");
        // A diagnostic that does not read costs the task only that field; its status and error
        // still come through.
        EXPECT_EQ(task->diagnostic.has_value(), c.after.has_value());
        if (task->diagnostic) {
            EXPECT_EQ(task->diagnostic->sources[0].host, "loopback");
            // Shows that the last attempt survived the rewrite along with the sources.
            EXPECT_EQ(task->diagnostic->last_attempt->attempt, 4u);
        }
    }
}

TEST_F(DataTaskStoreTest, RowsDecodeAsTasks) {
    insert("plain", "pending");
    insert("bad-diagnostic", "failed", {}, "not json");
    insert("bad-manifest", "completed", "{oops");
    insert("finished", "completed", R"({"b":1,"a":[]})");
    auto d = db();

    auto plain = data_task_get(d, "user-1", "conv-0001", "plain");
    ASSERT_TRUE(plain) << plain.error().message;
    const std::string text = json::to_text(*plain);
    EXPECT_NE(text.find(R"("cleaned":false,)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("manifest":null,"error":null,"createdAt")"), std::string::npos) << text;
    EXPECT_EQ(plain->progress, (records::DataProgress{"download", 1, 2, 3, 0, 0}));

    // Unreadable diagnostics are dropped quietly, whereas an unreadable manifest, checked next,
    // fails the whole read.
    EXPECT_FALSE(data_task_get(d, "user-1", "conv-0001", "bad-diagnostic").value().diagnostic);
    auto bad = data_task_get(d, "user-1", "conv-0001", "bad-manifest");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code, "DATA_STORAGE_ERROR");
    EXPECT_EQ(data_task_get(d, "user-1", "conv-0001", "finished").value().manifest.find("b")->as_u64(), 1u);

    // One half of the pair is wrong each time, and either is enough to make the task not found.
    for (auto [owner, conversation] : {std::pair{"user-2", "conv-0001"}, std::pair{"user-1", "conv-0002"}}) {
        auto other = data_task_get(d, owner, conversation, "plain");
        ASSERT_FALSE(other);
        EXPECT_EQ(other.error().code, "DATA_TASK_NOT_FOUND");
        EXPECT_EQ(other.error().message, "当前对话没有此数据任务");
    }

    // A row in this table is what turns cleaned from false to true; the task row itself is not
    // touched.
    ASSERT_TRUE(d.exec("INSERT INTO data_task_visibility VALUES('plain','t')"));
    EXPECT_TRUE(data_task_get(d, "user-1", "conv-0001", "plain").value().cleaned);
    insert("dropped", "discarded");
    auto reusable = reusable_data_tasks(d, "user-1", "conv-0001");
    // The undecodable row fails the whole list, as every reader of it does.
    ASSERT_FALSE(reusable);
    ASSERT_TRUE(d.exec("DELETE FROM data_download_tasks WHERE id='bad-manifest'"));
    std::vector<std::string> ids;
    const auto reusable_now = reusable_data_tasks(d, "user-1", "conv-0001").value();
    for (const auto& task : reusable_now) ids.push_back(task.id);
    // Sorted because the test makes no claim about the order the queries return.
    std::ranges::sort(ids);
    EXPECT_EQ(ids, (std::vector<std::string>{"bad-diagnostic", "finished"}));
    ids.clear();
    const auto listed = data_task_list(d, "user-1", "conv-0001").value();
    for (const auto& task : listed) ids.push_back(task.id);
    std::ranges::sort(ids);
    // The cleaned, pending task is still listed although it was not reusable, and the discarded
    // one appears in neither result.
    EXPECT_EQ(ids, (std::vector<std::string>{"bad-diagnostic", "finished", "plain"}));
}

}  // namespace
}  // namespace tellan::data_jobs
