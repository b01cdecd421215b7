// Plans gone from the ledger, found and restored from real upgrade backups (written by the
// backup procedure, ledger copies made with VACUUM INTO), then damaged in the ways a backup
// can be: a byte, the digest's case, the database's pages, a copy reached through ".." or a link.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include <fmt/format.h>

#include "app/account.hpp"
#include "app/command_vocabulary.hpp"
#include "app/tests/app_fixture.hpp"
#include "app/tests/imagery_plan_fixture.hpp"
#include "app/tests/vocabulary_check.hpp"
#include "desktop_backups/local_backup.hpp"
#include "history_recovery/history_restore.hpp"
#include "imagery_recovery/recovery_plan.hpp"
#include "tellan/task_engine/plan_owner.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/writer.hpp"

namespace tellan::history_recovery {
namespace {

namespace engine = task_engine;
namespace fs = std::filesystem;
using app::testing::Rejected;

// The text the collision test expects for a plan whose rows would not go into the ledger, as
// distinct from the two texts for a copy that fails its checks.
const std::string kGeneric(kStorageFailed);

// Fixture for a plan's trip out of the ledger and back. A test calls plan(), then backup(), then
// forget(), and asks through recoverable(), call() or answer(). The order matters: a backup made
// after forget() holds no rows of the plan. history() taken before the loss is what a restored
// plan is compared with.
class History : public ::testing::Test {
protected:
    // The owner and recovery tables are made here because forget() and history() name them in
    // plain SQL, which fails on a missing table even when the test puts no row there.
    History() {
        add_history_commands(harness_.table());
        // The lambda reads user_ at each call, not once, so a test changes the account, or signs
        // out by emptying it, with a plain assignment between two commands.
        harness_.state().emplace<app::AccountSource>(app::AccountSource{[this]() -> Result<std::string> {
            if (user_.empty()) return fail("AUTH_REQUIRED", "请先登录 Tellan");
            return user_;
        }});
        // Leftovers would upset both counts and scans: snapshots() counts what lies in the second
        // folder, and an old backup in the first could offer a plan the test expects to be gone.
        // Removing a folder that does not exist is no error.
        fs::remove_all(backups());
        fs::remove_all(data() / "history-recovery-backups");
        auto ledger = engine::ledger_open(harness_.app().ledger_path).value();
        EXPECT_TRUE(engine::ensure_plan_owner_table(ledger));
        EXPECT_TRUE(imagery_recovery::ensure_recovery_table(ledger));
    }

    fs::path data() { return harness_.app().data_dir; }
    fs::path backups() { return data() / "upgrade-backups"; }

    // A plan of the conversation whose job ended in `state`; the conversation works in its folder.
    std::string plan(const std::string& key, engine::JobState state = engine::JobState::completed) {
        auto approved = plans_.approved(key, "alice", conv_);
        // Every call binds the conversation again, so workspace_ is the folder of the latest plan.
        // A plan whose recorded workspace is another folder is not recoverable.
        workspace_ = approved.workspace;
        auto bound = harness_.call_json("workspace_set", fmt::format(R"({{"conversationId":"{}","directory":"{}","permission":"confirmEach"}})",
                                                                     conv_, workspace_.string()));
        EXPECT_TRUE(bound.ok) << bound.json;
        auto job = plans_.job(approved, "alice", conv_);
        // The job goes through downloading before its end state, and the job_events rows it has by
        // then are part of what history() compares after a restore.
        plans_.set_state(job.jobId, engine::JobState::downloading);
        plans_.set_state(job.jobId, state);
        return approved.plan.planId;
    }
    void set_state(const std::string& plan_id, engine::JobState state) {
        // The job id is looked up in the ledger, so this works only before forget(); with no jobs
        // row left, at(0) throws.
        plans_.set_state(column(fmt::format("SELECT job_id FROM jobs WHERE plan_id='{}'", plan_id)).at(0), state);
    }
    // An upgrade backup of the data folder as the update writes it, under the given name.
    fs::path backup(const std::string& name) {
        const json::Value ui = json::object({{"schemaVersion", json::Value(std::uint64_t{1})}, {"entries", json::Value(json::Array{})}});
        auto made = desktop_backups::create_local_backup(data(), "0.2.16", ui);
        EXPECT_TRUE(made) << (made ? "" : made.error().message);
        const fs::path folder = backups() / name;
        // The backup procedure picks its own folder name, so the folder is renamed afterwards. The
        // name carries meaning for the scan: dated names give the newest-first order, and one
        // starting with a dot is passed over, which is how ".template" can lie beside the real
        // cases.
        fs::rename(made->find("path")->as_string(), folder);
        return folder;
    }
    void exec(const std::string& sql) {
        // Each call opens its own connection and drops it on return, so the commands under test do
        // not meet a connection held by the fixture.
        auto ledger = engine::ledger_open(harness_.app().ledger_path).value();
        ASSERT_TRUE(ledger.db.exec(sql)) << sql;
    }
    // The plan's planning history gone from the ledger.
    void forget(const std::string& id) {
        // job_events goes first because its rows are found through jobs; with the jobs rows gone
        // the subquery would match nothing and the events would stay behind. history() joins the
        // same way and would not show such strays.
        exec(fmt::format("DELETE FROM job_events WHERE job_id IN (SELECT job_id FROM jobs WHERE plan_id='{0}');"
                         "DELETE FROM jobs WHERE plan_id='{0}'; DELETE FROM approvals WHERE plan_id='{0}';"
                         "DELETE FROM imagery_plan_owners WHERE plan_id='{0}'; DELETE FROM plan_visibility WHERE plan_id='{0}';"
                         "DELETE FROM imagery_recoveries WHERE plan_id='{0}'; DELETE FROM plans WHERE plan_id='{0}';",
                         id));
    }
    // Gives each result row as one string with "|" between columns: the values a and b become
    // "a|b|" and then "a|b" once the last bar is cut. A one-column query therefore yields the bare
    // value, which set_state() relies on.
    std::vector<std::string> column(const std::string& sql) {
        auto ledger = engine::ledger_open(harness_.app().ledger_path).value();
        auto statement = ledger.db.prepare(sql).value();
        std::vector<std::string> out;
        while (statement.step().value()) {
            std::string row;
            for (int i = 0; i < statement.column_count(); ++i) row += statement.column_text(i) + "|";
            out.push_back(row.substr(0, row.size() - 1));
        }
        return out;
    }
    // Every row of the plan's history, table by table.
    std::vector<std::string> history(const std::string& id) {
        // An empty result means that nothing of the plan is left in these tables. Rows are sorted
        // and carry their table's name, so two results can be compared as whole lists whatever
        // order the rows were inserted in.
        std::vector<std::string> out;
        for (std::string table : {"plans", "approvals", "jobs", "imagery_plan_owners", "plan_visibility", "imagery_recoveries"})
            for (auto& row : column(fmt::format("SELECT * FROM {} WHERE plan_id='{}' ORDER BY 1", table, id)))
                out.push_back(table + ": " + row);
        // Events carry a job id and not a plan id, so they are reached through jobs, in the order
        // of their seq.
        for (auto& row : column(fmt::format("SELECT e.* FROM job_events e JOIN jobs j USING(job_id) WHERE j.plan_id='{}' "
                                            "ORDER BY e.seq", id)))
            out.push_back("job_events: " + row);
        return out;
    }

    // Parses the file afresh each time and returns a separate value: edits reach the disk only
    // through write_manifest().
    json::Value manifest(const fs::path& folder) { return json::parse(tellan::fs::read_file(folder / "manifest.json").value()).value(); }
    void write_manifest(const fs::path& folder, const json::Value& m) {
        ASSERT_TRUE(tellan::fs::atomic_write(folder / "manifest.json", json::to_pretty(m)));
    }
    // The reference points into `m`, so `m` must outlive it and its "records" must not be replaced
    // while the reference is in use. That is why callers keep the manifest in a local variable.
    json::Value& ledger_record(json::Value& m) {
        for (auto& r : m.find("records")->as_array())
            if (r.find("path")->as_string() == "agent-tasks.sqlite") return r;
        throw std::logic_error("no ledger record");
    }
    fs::path ledger_copy(const fs::path& folder) {
        auto m = manifest(folder);
        return folder / ledger_record(m).find("file")->as_string();
    }
    // The manifest made to describe the copy as it now is.
    void reseal(const fs::path& folder) {
        // Size and digest are read from the copy as it lies on disk, so this has to run after the
        // last change and after every stream or database handle on the copy is closed. A resealed
        // copy passes the comparison with its manifest, which lets a test reach the checks behind
        // it.
        auto m = manifest(folder);
        auto& record = ledger_record(m);
        const auto copy = folder / record.find("file")->as_string();
        record["bytes"] = static_cast<std::uint64_t>(fs::file_size(copy));
        record["sha256"] = desktop_backups::file_sha256_hex(copy).value();
        write_manifest(folder, m);
    }

    // Returns the raw reply, refusals included; answer() is for calls that have to succeed and
    // hands back the parsed value.
    app::InvokeReply call(std::string_view command, const std::vector<std::string>& ids) {
        return harness_.call(command, json::object({{"conversationId", json::Value(conv_)}, {"planIds", json::to_value(ids)}}));
    }
    json::Value answer(std::string_view command, const std::vector<std::string>& ids) {
        auto reply = call(command, ids);
        EXPECT_TRUE(reply.ok) << reply.json;
        return json::parse(reply.json).value();
    }
    // Keeps the order of the answer, so comparisons also check which backup was looked at first.
    std::vector<std::string> recoverable(const std::vector<std::string>& ids) {
        auto a = answer("imagery_history_inspect", ids);
        return json::from_value<std::vector<std::string>>(*a.find("recoverablePlanIds")).value();
    }
    std::size_t snapshots() {
        const auto folder = data() / "history-recovery-backups";
        // directory_iterator throws on a missing folder, and the folder may not be there until a
        // first snapshot is taken, so its absence counts as zero.
        if (!fs::exists(folder)) return 0;
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
    }

    // Members are initialised in the order written: plans_ takes the ledger path from harness_,
    // which therefore has to stand before it.
    app::testing::AppHarness harness_;
    // Named after the running test, so settings stored for one test's conversation do not bind the
    // workspace of another's. TheCallsChecksComeFirst depends on starting with no binding.
    const std::string conv_ = std::string("conv-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::string user_ = "alice";
    fs::path workspace_;
    app::testing::ImageryPlans plans_{harness_.app().ledger_path,
                                      ::testing::UnitTest::GetInstance()->current_test_info()->name()};
};

TEST_F(History, CommandsFollowTheirRows) {
    for (std::string name : {"imagery_history_inspect", "imagery_history_restore"}) {
        // The registered parameters are compared with the vocabulary's row for the command, so a
        // change to one side alone fails here.
        const auto* row = app::vocabulary_entry(name);
        ASSERT_NE(row, nullptr);
        ASSERT_TRUE(app::vocabulary_params(*row)) << name;
        EXPECT_TRUE(app::testing::MatchesRow(harness_.table().find(name)->params, *app::vocabulary_params(*row))) << name;
    }
}

TEST_F(History, APlanGoneFromTheLedgerComesBackWhole) {
    const auto done = plan("done");
    const auto older = plan("older");
    // Both marks are written by hand so that these two tables have a row to lose and regain. The
    // recovery value keeps its inner quotes because it is stored as JSON text.
    exec(fmt::format("INSERT INTO plan_visibility VALUES('{}','discarded','2025-01-01T00:00:00Z');"
                     "INSERT INTO imagery_recoveries VALUES('{}','job-before','\"retryMissing\"')",
                     done, done));
    // Taken while both jobs are completed. The state of `older` is changed further down, so
    // before_older matches only the first backup.
    const auto before_done = history(done);
    const auto before_older = history(older);
    // One row in each of the six tables makes 6, so 8 asks for at least two job events as well.
    ASSERT_GE(before_done.size(), 8u) << "plan, approval, job, owner, marks and the job's events";
    // The older backup has `older` finished; in the newer one it still downloads and `done`
    // is finished. A folder name with a space, "#", "?" and "%" goes into the attached address.
    backup("20250101-000000-old");
    set_state(older, engine::JobState::downloading);
    backup("20250102-000000 new #1?%");
    forget(done);
    forget(older);
    // Planned after both backups and still in the ledger, so it must turn up neither as restored
    // nor as not found.
    const std::string kept = plan("kept");

    // One present plan, two missing ones asked for out of backup order, a duplicate and an unknown
    // id. `done` comes first in the answers though `older` was asked for before it, since the
    // newer backup supplies `done`.
    const std::vector<std::string> ids{kept, older, done, done, "never-there"};
    EXPECT_EQ(recoverable(ids), (std::vector<std::string>{done, older})) << "newest backup first, each once";
    auto restored = answer("imagery_history_restore", ids);
    EXPECT_EQ(json::to_text(*restored.find("restored")), json::to_text(json::to_value(std::vector{done, older})));
    // An empty list here, whereas the second call below has no "rejected" key at all: the field is
    // optional and is left out when it is none.
    EXPECT_EQ(json::to_text(*restored.find("rejected")), "[]");
    EXPECT_EQ(json::to_text(*restored.find("notFound")), R"(["never-there"])");
    const fs::path snapshot = restored.find("snapshotPath")->as_string();
    EXPECT_EQ(snapshot.parent_path(), data() / "history-recovery-backups");
    // "before-" and ".sqlite" are 14 characters, so the whole name has 14 + 36 = 50.
    EXPECT_EQ(snapshot.filename().string().size(), std::string("before-.sqlite").size() + 36);
    EXPECT_TRUE(fs::is_regular_file(snapshot));
    EXPECT_EQ(history(done), before_done);
    EXPECT_EQ(history(older), before_older) << "the older copy, where its job had finished";

    // Everything is there now: nothing to do, no second snapshot.
    auto again = call("imagery_history_restore", ids);
    EXPECT_TRUE(app::testing::Resolved(again, R"({"restored":[],"notFound":["never-there"],"snapshotPath":null})"));
    EXPECT_EQ(snapshots(), 1u);
}

TEST_F(History, DamagedCopiesAreRejectedAndLeaveNoRows) {
    const auto id = plan("damaged");
    // The dotted name keeps the template out of the scan, so only the copy made for each case can
    // supply the plan.
    const fs::path folder = backup(".template");
    forget(id);
    const std::string kVerify = "备份校验失败，未使用这份备份。";
    struct Case {
        std::string name;
        std::function<void(const fs::path& folder)> damage;
        std::string rejection;  // empty: restored
    };
    // The complement differs from the byte whatever it was, and the length stays the same, so only
    // the digest can give the change away. The seekp after the read is needed: a file stream must
    // be repositioned between reading and writing.
    const auto flip_byte = [this](const fs::path& f) {
        std::fstream copy(ledger_copy(f), std::ios::in | std::ios::out | std::ios::binary);
        copy.seekg(200);
        const char was = static_cast<char>(copy.get());
        copy.seekp(200);
        copy.put(static_cast<char>(~was));
    };
    const Case cases[] = {
        {"a byte changed", flip_byte, kVerify},
        {"a byte added", [this](const fs::path& f) { std::ofstream(ledger_copy(f), std::ios::app | std::ios::binary) << 'x'; },
         kVerify},
        {"the digest in capitals",
         [this](const fs::path& f) {
             auto m = manifest(f);
             // Hex digits mean the same in either case, so the restore has to accept this digest;
             // its empty rejection says so.
             auto& digest = ledger_record(m)["sha256"].as_string();
             std::ranges::transform(digest, digest.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
             write_manifest(f, m);
         },
         ""},
        {"a copy from before visibility and recovery marks",
         [this](const fs::path& f) {
             {
                 // The inner block closes the database before reseal() hashes it, and
                 // journal_mode=DELETE has the changes written to the main file, the one the
                 // manifest describes, and not left in a separate write-ahead log.
                 auto db = sqlite::Database::open(ledger_copy(f)).value();
                 ASSERT_TRUE(db.exec("PRAGMA journal_mode=DELETE; DROP TABLE plan_visibility; DROP TABLE imagery_recoveries"));
             }
             reseal(f);
         },
         ""},
        {"pages damaged, manifest matching",
         [this](const fs::path& f) {
             // The damage is made to a table of its own, leaving the plan's rows readable, and the
             // manifest is then made to match. The rejection can therefore come only from a check
             // of the whole database, not from the digest or from a failed read of the plan.
             const auto copy = ledger_copy(f);
             std::int64_t page = 0, root = 0;
             {
                 auto db = sqlite::Database::open(copy).value();
                 // 400 rows of 200 bytes are 80,000 bytes, more than SQLite's largest page of
                 // 65,536, so the table has to spread over several pages below its root.
                 ASSERT_TRUE(db.exec("PRAGMA journal_mode=DELETE; CREATE TABLE filler(x); WITH RECURSIVE n(i) AS "
                                     "(SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<400) INSERT INTO filler "
                                     "SELECT randomblob(200) FROM n"));
                 auto size = db.prepare("PRAGMA page_size").value();
                 ASSERT_TRUE(size.step().value());
                 page = size.column_int64(0);
                 auto where = db.prepare("SELECT rootpage FROM sqlite_master WHERE name='filler'").value();
                 ASSERT_TRUE(where.step().value());
                 root = where.column_int64(0);
             }
             std::fstream bytes(copy, std::ios::in | std::ios::out | std::ios::binary);
             // SQLite numbers pages from 1: with pages of 4096 bytes, root page 3 starts at byte
             // 8192. The first byte of such a page gives its b-tree type, and 0 is not a valid
             // type.
             bytes.seekp((root - 1) * page);
             bytes.put('\0');
             // Closing flushes the byte; otherwise reseal() could hash the file as it was before.
             bytes.close();
             reseal(f);
         },
         "备份数据库损坏，未使用这份备份。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh copy of the template, so damage does not add up from one
        // case to the next.
        fs::remove_all(backups() / "20250101-000000-case");
        fs::copy(folder, backups() / "20250101-000000-case", fs::copy_options::recursive);
        c.damage(backups() / "20250101-000000-case");
        // The count is compared before and after because a snapshot is taken for every case, also
        // when the copy is then rejected and nothing is restored.
        const std::size_t snapshots_before = snapshots();
        EXPECT_EQ(recoverable({id}), std::vector<std::string>{id}) << "the scan reads no copy";
        auto restored = answer("imagery_history_restore", {id});
        EXPECT_EQ(snapshots(), snapshots_before + 1);
        if (c.rejection.empty()) {
            EXPECT_EQ(json::to_text(*restored.find("restored")), json::to_text(json::to_value(std::vector{id})));
            EXPECT_FALSE(history(id).empty());
            // A restored plan is back in the ledger and would no longer count as missing, so it is
            // removed again for the next case.
            forget(id);
            continue;
        }
        EXPECT_EQ(json::to_text(*restored.find("restored")), "[]");
        EXPECT_EQ(json::to_text(*restored.find("rejected")),
                  fmt::format(R"([{{"code":"HISTORY_RECOVERY","message":"{}","planId":"{}"}}])", c.rejection, id));
        // A rejected plan is listed here too: no backup supplied it, so it is both rejected and
        // not found.
        EXPECT_EQ(json::to_text(*restored.find("notFound")), json::to_text(json::to_value(std::vector{id})));
        EXPECT_TRUE(history(id).empty());
    }
}

TEST_F(History, ACollidingPlanIsRolledBackAloneAndOthersAreRestored) {
    // Both plans lie in the same backup and `clash` is asked for first, so the test shows that a
    // failed plan does not take the other one down with it.
    const auto clash = plan("clash");
    const auto fine = plan("fine");
    backup("20250101-000000-both");
    const auto before = history(fine);
    forget(clash);
    forget(fine);
    // A new job takes the idempotency key the backup's job of `clash` used.
    const auto other = plan("other");
    exec(fmt::format("UPDATE jobs SET idempotency_key='key-{}' WHERE plan_id='{}'", clash, other));

    auto restored = call("imagery_history_restore", {clash, fine});
    // The snapshot's name differs from run to run, so it is read from the reply and put into the
    // expected text.
    const std::string snapshot = json::parse(restored.json).value().find("snapshotPath")->as_string();
    EXPECT_TRUE(app::testing::Resolved(
        restored, fmt::format(R"({{"restored":["{}"],"rejected":[{{"planId":"{}","code":"HISTORY_RECOVERY","message":"{}"}}],)"
                              R"("notFound":["{}"],"snapshotPath":"{}"}})",
                              fine, clash, kGeneric, clash, snapshot)));
    EXPECT_TRUE(history(clash).empty()) << "neither its plan nor its approval stays";
    EXPECT_EQ(history(fine), before);
}

// The scan's rules, each applied to a copy of one good backup.
TEST_F(History, BackupScanRules) {
    const auto id = plan("scan");
    const fs::path good = backup(".template");
    forget(id);
    fs::create_directories(backups() / ".stash");
    // A genuine ledger copy that lies outside every backup folder. The cases that point to it
    // therefore fail because of where the file is, not because it is missing or unreadable.
    const fs::path outside = backups() / ".stash" / "ledger.sqlite";
    fs::copy_file(ledger_copy(good), outside);

    using Edit = std::function<void(const fs::path& folder, json::Value& manifest, json::Value& record)>;
    // Makes an edit that sets one field of the ledger's record; key and value are captured by copy
    // because the edit runs long after this call has returned.
    const auto set = [](std::string key, json::Value v) -> Edit {
        return [key, v](const fs::path&, json::Value&, json::Value& r) { r[key] = v; };
    };
    // Resizing to 63 drops the last digit and to 65 adds one, with 'a' a valid digit so that only
    // the length is wrong. At 64 the length does not change and nothing is filled in, so the first
    // digit is overwritten instead, which is how the 'g' gets in.
    const auto digest_length = [](std::size_t n, char fill) -> Edit {
        return [n, fill](const fs::path&, json::Value&, json::Value& r) {
            std::string d = r.find("sha256")->as_string();
            d.resize(n, fill);
            if (n == 64) d[0] = fill;
            r["sha256"] = json::Value(d);
        };
    };
    // One departure from the good backup and whether the scan still offers the plan. `folder`
    // changes the name the copy is given, and `manifest_bytes` pads the manifest to an exact size.
    struct Case {
        std::string name;
        Edit edit;
        bool recoverable;
        std::string folder = "20250101-000000-case";
        std::optional<std::size_t> manifest_bytes;
    };
    const Case cases[] = {
        {"as written", {}, true},
        {"a backup still being written", {}, false, ".20250101-000000-case.partial"},
        {"schemaVersion 1.0", [](auto&, json::Value& m, auto&) { m["schemaVersion"] = json::Value(std::string("@1.0@")); }, false},
        {"schemaVersion \"1\"", [](auto&, json::Value& m, auto&) { m["schemaVersion"] = json::Value(std::string("1")); }, false},
        {"records not an array", [](auto&, json::Value& m, auto&) { m["records"] = json::object({}); }, false},
        {"kind other than sqlite", set("kind", json::Value("record")), false},
        {"bytes negative", set("bytes", json::Value(std::int64_t{-1})), false},
        {"bytes as text", set("bytes", json::Value("1")), false},
        {"file through ..", set("file", json::Value("../.stash/ledger.sqlite")), false},
        {"file by an absolute path", set("file", json::Value(outside.string())), false},
        {"file through a link out of the backup",
         [&](const fs::path& f, auto&, json::Value& r) {
             // The path as written stays inside the backup and only its target leaves it, so
             // comparing the text of the path is not enough: the link has to be resolved. The
             // later case with a link to the backup's own copy must pass.
             fs::create_symlink(outside, f / "records" / "link.sqlite");
             r["file"] = json::Value(std::string("records/link.sqlite"));
         },
         false},
        {".. that stays inside the backup",
         [](auto&, auto&, json::Value& r) { r["file"] = json::Value("records/../" + r.find("file")->as_string()); }, true},
        {"a link that stays inside the backup",
         [](const fs::path& f, auto&, json::Value& r) {
             fs::create_symlink(f / r.find("file")->as_string(), f / "records" / "link.sqlite");
             r["file"] = json::Value(std::string("records/link.sqlite"));
         },
         true},
        {"digest of 63", digest_length(63, 'a'), false},
        {"digest of 65", digest_length(65, 'a'), false},
        {"digest with a g", digest_length(64, 'g'), false},
        {"digest in capitals",
         [](auto&, auto&, json::Value& r) {
             auto& d = r["sha256"].as_string();
             std::ranges::transform(d, d.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
         },
         true},
        {"manifest of exactly 16 MiB", {}, true, "20250101-000000-case", kMaxManifestBytes},
        {"manifest one byte over", {}, false, "20250101-000000-case", kMaxManifestBytes + 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& entry : fs::directory_iterator(backups()))
            if (entry.path() != good && entry.path().filename() != ".stash") fs::remove_all(entry.path());
        const fs::path folder = backups() / c.folder;
        fs::copy(good, folder, fs::copy_options::recursive);
        auto m = manifest(folder);
        // The record is looked up before the edit runs, while "records" is still an array; the
        // edit that replaces the array leaves its record argument alone. The case with no edit
        // holds an empty function, which would throw if called.
        if (c.edit) c.edit(folder, m, ledger_record(m));
        std::string text = json::to_pretty(m);
        // "@x@" stands for the raw JSON x (a number as written).
        for (std::size_t at; (at = text.find("\"@")) != std::string::npos;) {
            // For "@1.0@" with its quotes, `at` is 0 and `end` is 5: the 7 characters are replaced
            // by the 3 from position 2, leaving the bare number 1.0.
            const std::size_t end = text.find("@\"", at + 2);
            text.replace(at, end + 2 - at, text.substr(at + 2, end - at - 2));
        }
        // Spaces after the closing brace are valid JSON, so the two size cases differ from the
        // good manifest in length alone: the limit itself passes, one byte more does not.
        if (c.manifest_bytes) text.resize(*c.manifest_bytes, ' ');
        ASSERT_TRUE(tellan::fs::atomic_write(folder / "manifest.json", text));
        EXPECT_EQ(recoverable({id}), c.recoverable ? std::vector<std::string>{id} : std::vector<std::string>{});
    }
}

TEST_F(History, OnlyTheCallersFinishedPlansInTheirWorkspaceAreRecoverable) {
    const auto paused = plan("paused", engine::JobState::paused);
    const auto partial = plan("partial", engine::JobState::partial);
    const auto moved = plan("moved");
    const auto mine = plan("mine");
    // `moved` claims another folder as its workspace in the copy.
    exec(fmt::format("UPDATE imagery_plan_owners SET workspace='{}' WHERE plan_id='{}'", data().string(), moved));
    // The workspace was changed before this backup, so the copy carries it. All four plans share
    // one backup, and each of the first three fails a single condition: its state is paused or
    // partial, or its workspace is another folder.
    backup("20250101-000000-all");
    for (const auto& id : {paused, partial, moved, mine}) forget(id);
    EXPECT_EQ(recoverable({paused, partial, moved, mine}), std::vector<std::string>{mine});
    // The same plan was recoverable one line earlier, so the account is the only thing that
    // differs.
    user_ = "bob";
    EXPECT_TRUE(recoverable({mine}).empty()) << "another account";
}

TEST_F(History, TheCallsChecksComeFirst) {
    // One id over the limit while signed out: the limit's message has to win, which shows that the
    // count is checked before the account. The empty list further down passes the count and so
    // meets the account check.
    const std::vector<std::string> many(1001, "plan");
    user_.clear();
    EXPECT_TRUE(Rejected(call("imagery_history_inspect", many), "HISTORY_RECOVERY", "每次最多检查 1000 项任务。"));
    EXPECT_TRUE(Rejected(call("imagery_history_restore", many), "HISTORY_RECOVERY", "每次最多恢复 1000 项任务。"));
    EXPECT_TRUE(Rejected(call("imagery_history_restore", {}), "AUTH_REQUIRED", "请先登录 Tellan"));
    user_ = "alice";
    // Exactly the limit, which is still allowed. With no binding the inspection answers with nulls
    // and an empty list, while the restore is refused.
    const std::vector<std::string> thousand(1000, "plan");

    // No settings file for the conversation.
    EXPECT_TRUE(app::testing::Resolved(
        call("imagery_history_inspect", thousand),
        fmt::format(R"({{"workspaceBound":false,"workspaceDirectory":null,"workspaceAvailable":false,"databasePath":"{0}",)"
                    R"("actualDatabasePath":"{0}","dataDirectoryRedirected":false,"recoverablePlanIds":[]}})",
                    harness_.app().ledger_path.string())));
    EXPECT_TRUE(Rejected(call("imagery_history_restore", {"plan"}), "WORKSPACE_NOT_BOUND", "请先恢复原工作区。"));

    // A settings file whose folder is gone.
    const auto id = plan("gone");
    backup("20250101-000000-gone");
    forget(id);
    // The settings still name the folder, so it is bound but not available. Inspection then offers
    // nothing although the backup holds the plan, and the restore gives a different refusal from
    // the one for a missing binding.
    fs::rename(workspace_, workspace_.string() + "-away");
    auto inspected = answer("imagery_history_inspect", {id});
    EXPECT_TRUE(inspected.find("workspaceBound")->as_bool());
    EXPECT_EQ(inspected.find("workspaceDirectory")->as_string(), workspace_.string());
    EXPECT_FALSE(inspected.find("workspaceAvailable")->as_bool());
    EXPECT_EQ(json::to_text(*inspected.find("recoverablePlanIds")), "[]");
    EXPECT_TRUE(Rejected(call("imagery_history_restore", {id}), "HISTORY_RECOVERY", "请先连接原工作区所在磁盘。"));
    // None of the refusals above may leave a snapshot, so the checks have to come before it is
    // taken.
    EXPECT_EQ(snapshots(), 0u);
    fs::rename(workspace_.string() + "-away", workspace_);
}

// A data folder moved elsewhere and linked from its place: the ledger is answered under the
// folder as named, its real place beside it, and the two differ; backups are still found.
TEST_F(History, ALinkedDataFolderAnswersTheLedgerAsNamed) {
    const auto id = plan("linked");
    backup("20250101-000000-linked");
    forget(id);
    // Resolved through any links, because the address is compared as text and the path to the
    // test's data folder may contain links of its own.
    const fs::path ledger = fs::canonical(harness_.app().ledger_path);
    auto direct = answer("imagery_history_inspect", {id});
    EXPECT_EQ(direct.find("databasePath")->as_string(), ledger.string());
    EXPECT_FALSE(direct.find("dataDirectoryRedirected")->as_bool());

    const fs::path link = data().parent_path() / ("linked-" + conv_);
    // create_symlink throws if the name is taken, so a link left by a broken-off run is removed
    // first; removing a missing one does nothing.
    fs::remove(link);
    fs::create_symlink(data(), link);
    // Has to be set before the second harness is built, which takes its data folder from this
    // variable. Being declared first, it also outlasts that harness.
    app::testing::EnvVar named(app::kDataDirVariable, link.string());
    app::testing::AppHarness linked;
    add_history_commands(linked.table());
    linked.state().emplace<app::AccountSource>(app::AccountSource{[]() -> Result<std::string> { return std::string("alice"); }});
    EXPECT_EQ(linked.app().ledger_path, harness_.app().ledger_path) << "the guard and the stores keep the folder it names";
    auto reply = linked.call("imagery_history_inspect",
                             json::object({{"conversationId", json::Value(conv_)}, {"planIds", json::to_value(std::vector{id})}}));
    ASSERT_TRUE(reply.ok) << reply.json;
    auto inspected = json::parse(reply.json).value();
    EXPECT_EQ(inspected.find("databasePath")->as_string(), (link / "agent-tasks.sqlite").string());
    EXPECT_EQ(inspected.find("actualDatabasePath")->as_string(), ledger.string());
    EXPECT_TRUE(inspected.find("dataDirectoryRedirected")->as_bool());
    EXPECT_EQ(json::to_text(*inspected.find("recoverablePlanIds")), json::to_text(json::to_value(std::vector{id})));
    // Removes the link itself and not the data folder it points to.
    fs::remove(link);
}

TEST(HistoryPaths, FileAddressesAndDisplayForms) {
    // Slashes stay, while "?" and "#" are encoded because they would otherwise end the path, and
    // "%" because it would be read as an escape. Characters outside ASCII go byte by byte: 中 is E4
    // B8 AD in UTF-8.
    EXPECT_EQ(readonly_file_uri("/data/a b/c?d#e%f/中.sqlite"),
              "file:///data/a%20b/c%3Fd%23e%25f/%E4%B8%AD.sqlite?mode=ro");
    EXPECT_EQ(readonly_file_uri("relative/ledger.sqlite"), std::nullopt);
    EXPECT_EQ(display_path("\\\\?\\\\\\?\\C:\\data\\agent-tasks.sqlite"), "C:/data/agent-tasks.sqlite");
    // The byte FF cannot occur in UTF-8, so it is shown as the replacement character U+FFFD, whose
    // bytes are EF BF BD.
    EXPECT_EQ(display_path(std::string("/data/\xff.sqlite")), "/data/\xEF\xBF\xBD.sqlite");
}

}  // namespace
}  // namespace tellan::history_recovery
