/*
 * Runs data_task_finish against a real SQLite ledger that starts with one row, t1, and reads the
 * row back to see which status, error, manifest and diagnostic were stored. The fixture supplies
 * the services the function calls: an opener that can refuse a set number of times, a recorder of
 * unregistered ids and millisecond retry delays. Each test passes a callable in place of the
 * download, and its result and the acquisition state it records decide the outcome. Runs within
 * one test share the row, so a later run starts from what an earlier one left.
 */
#include "tellan/core/data_task_finish.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "tellan/base/json/reader.hpp"
#include "tellan/core/acquisition_diagnostic.hpp"

namespace tellan::core {
namespace {

namespace fs = std::filesystem;

struct Row {
    std::string status;
    // An SQL NULL arrives as nullopt, which keeps it distinct from empty text.
    std::optional<std::string> error, manifest, updated_at, diagnostic;
};

class DataTaskFinish : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps parallel test processes apart. Tests in one process reuse the path,
        // so TearDown has to delete it or the next CREATE TABLE would fail.
        dir = fs::temp_directory_path() / ("tellan-core-data-task-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        ledger = dir / "data.sqlite";
        auto db = sqlite::Database::open(ledger);
        ASSERT_TRUE(db.has_value());
        // The values 'old' and 'then' are markers: a test can tell from them whether manifest_json
        // and updated_at were overwritten.
        ASSERT_TRUE(db->exec("CREATE TABLE data_download_tasks(id TEXT PRIMARY KEY, kind TEXT, status TEXT NOT NULL,"
                             "error TEXT, manifest_json TEXT, updated_at TEXT NOT NULL, diagnostic_json TEXT);"
                             "INSERT INTO data_download_tasks VALUES('t1','vector','downloading',NULL,'old','then',NULL);")
                        .has_value());
        services.open_ledger = [this](const fs::path& path) -> Result<sqlite::Database> {
            // Refused opens are counted too, so the counter equals the number of attempts. The
            // helper row() opens the file directly and does not change it.
            ++opens;
            if (refuse_opens > 0) {
                --refuse_opens;
                return fail("DATA_STORAGE_ERROR", "unable to open database file");
            }
            auto db = sqlite::Database::open(path);
            if (!db) return fail("DATA_STORAGE_ERROR", db.error().message);
            return std::move(*db);
        };
        services.unregister = [this](const std::string& id) { unregistered.push_back(id); };
        // Two delays give three attempts: the first one and one after each delay.
        services.retry_delays = {std::chrono::milliseconds(1), std::chrono::milliseconds(1)};
    }
    void TearDown() override { fs::remove_all(dir); }

    void run(std::string kind, std::function<std::expected<json::Value, std::string>()> download,
             bool cancelled = false) {
        auto flag = std::make_shared<std::atomic<bool>>(cancelled);
        data_task_finish({"t1", std::move(kind), ledger, std::move(download), flag}, services);
    }

    Row row() {
        auto db = sqlite::Database::open(ledger);
        auto st = db->prepare("SELECT status,error,manifest_json,updated_at,diagnostic_json FROM data_download_tasks");
        // A failed step and an empty table both count as a failure here. The query has no WHERE
        // because the table never holds more than t1.
        EXPECT_TRUE(st->step().value_or(false));
        auto text = [&](int c) { return st->is_null(c) ? std::nullopt : std::optional(st->column_text(c)); };
        return {st->column_text(0), text(1), text(2), text(3), text(4)};
    }

    AcquisitionDiagnostic stored_diagnostic() {
        auto r = row();
        EXPECT_TRUE(r.diagnostic.has_value());
        auto read = read_acquisition_diagnostic(r.diagnostic.value_or(""));
        EXPECT_TRUE(read.has_value());
        return read.value_or(AcquisitionDiagnostic{});
    }

    fs::path dir, ledger;
    DataTaskServices services;
    int opens = 0, refuse_opens = 0;
    std::vector<std::string> unregistered;
};

// The parse result is dereferenced unchecked, so the text must be valid JSON.
json::Value manifest(const char* text) { return *json::parse(text); }

TEST_F(DataTaskFinish, PartialVectorKeepsTheDownloadPhase) {
    run("vector", [] {
        acquisition_set_phase("export");
        // A non-empty "failures" array turns a successful download into a partial one. The keys
        // are given out of order because the stored text is expected with "b" first.
        return manifest(R"({"failures":[{"z":1},{"z":2}],"b":1})");
    });
    Row r = row();
    EXPECT_EQ(r.status, "partial");
    EXPECT_FALSE(r.error.has_value());
    EXPECT_EQ(r.manifest, R"({"b":1,"failures":[{"z":1},{"z":2}]})");
    EXPECT_NE(r.updated_at, "then");
    // The callable moved the phase to "export", yet a partial outcome must be stored under the
    // download phase.
    EXPECT_EQ(stored_diagnostic().phase, "base_download");
    EXPECT_EQ(unregistered, std::vector<std::string>{"t1"});
}

TEST_F(DataTaskFinish, CompletedTiles3dClearsRecordedErrors) {
    run("tiles3d", [] {
        // Records a 503 before the download succeeds, so there is an error for completion to
        // clear. The source entry itself must survive, hence the count of one below.
        source_diagnostic_from_url("3d-tiles", *http::parse_url("https://a.example.com/x"), false, true, 503,
                                   "SOURCE_HTTP");
        // Here "failures" is an object, so it does not count as a list of failures and the status
        // is completed, not partial.
        return manifest(R"({"failures":{"not":"an array"}})");
    });
    EXPECT_EQ(row().status, "completed");
    auto d = stored_diagnostic();
    EXPECT_EQ(d.phase, "completed");
    EXPECT_FALSE(d.error_code || d.error_http_status || d.failed_source);
    EXPECT_EQ(d.sources.size(), 1u);
}

TEST_F(DataTaskFinish, FailuresCancellationsAndOtherKinds) {
    struct Case {
        std::string kind;
        bool cancelled;
        const char* status;
        std::optional<std::string> code;  // nullopt: no diagnostic stored
    };
    // The order matters: the vector case leaves a diagnostic in the row, so the next cases also
    // prove that a later outcome resets the column to NULL. The tiles3d callable returns the same
    // error as the others, and only the flag makes it cancelled instead of failed.
    const Case cases[] = {
        {"vector", false, "failed", "DATA_VERIFICATION_FAILED"},
        {"tiles3d", true, "cancelled", std::nullopt},
        {"online", false, "failed", std::nullopt},
        {"raster", false, "failed", std::nullopt},
    };
    for (const auto& c : cases) {
        run(c.kind,
            [] {
                acquisition_set_phase("verify");
                return std::expected<json::Value, std::string>(std::unexpected("checksum mismatch"));
            },
            c.cancelled);
        Row r = row();
        EXPECT_EQ(r.status, c.status) << c.kind;
        EXPECT_EQ(r.error, "checksum mismatch") << c.kind;
        EXPECT_EQ(r.manifest, "old") << "a failure leaves the manifest alone";
        if (c.code) {
            EXPECT_EQ(stored_diagnostic().error_code, c.code);
        } else {
            EXPECT_FALSE(r.diagnostic.has_value()) << c.kind;
        }
    }
    auto online_ok = [] { return manifest("{}"); };
    run("online", online_ok);
    EXPECT_EQ(row().status, "completed");
    EXPECT_FALSE(row().diagnostic.has_value());
}

// Only vector and 3D Tiles downloads keep a diagnostic: another kind's failure stores none,
// whatever its run recorded, an answer of its source or an address refused as private.
TEST_F(DataTaskFinish, AnotherKindsFailureStoresNoDiagnosticWhateverItsRunRecorded) {
    struct Case {
        const char* kind;
        std::optional<std::uint16_t> status;  // none: refused before any request
    };
    for (const Case& c : {Case{"online", 404}, Case{"online", std::nullopt}, Case{"raster", 500}}) {
        run(c.kind, [&c] {
            const auto url = *http::parse_url("http://127.0.0.1:18766/wfs");
            if (c.status) source_diagnostic_from_url("online-source", url, false, true, *c.status);
            else source_diagnostic_from_url("online-source", url, false, false, 0, kPrivateAddressFailure);
            return std::expected<json::Value, std::string>(std::unexpected("在线数据返回 HTTP 404"));
        });
        const Row r = row();
        EXPECT_EQ(r.status, "failed") << c.kind;
        EXPECT_EQ(r.error, "在线数据返回 HTTP 404") << c.kind;
        EXPECT_FALSE(r.diagnostic.has_value()) << c.kind << " " << r.diagnostic.value_or("");
    }
}

TEST_F(DataTaskFinish, RetriesAnOutcomeThatCannotBeRecordedAndReportsIt) {
    // The first two attempts use up the refusals and the third writes the row, which gives three
    // opens.
    refuse_opens = 2;
    run("vector", [] { return manifest("{}"); });
    EXPECT_EQ(opens, 3);
    EXPECT_EQ(row().status, "completed");

    opens = 0;
    // More refusals than attempts, so this outcome can never be written.
    refuse_opens = 100;
    ::testing::internal::CaptureStderr();
    run("vector", [] { return std::expected<json::Value, std::string>(std::unexpected("boom")); });
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(opens, 3);
    // The status is still the one from the first run; "failed" appears only on standard error.
    EXPECT_EQ(row().status, "completed") << "nothing could be written";
    EXPECT_EQ(err, "Tellan data task t1 could not record its final status \"failed\": unable to open database file\n");
    EXPECT_EQ(unregistered.size(), 2u) << "the task leaves the registry whatever happened";
}

TEST_F(DataTaskFinish, MissingRowIsNotAnError) {
    // With no row to update, the task must finish silently after a single open, without using its
    // retries.
    sqlite::Database::open(ledger)->exec("DELETE FROM data_download_tasks");
    ::testing::internal::CaptureStderr();
    run("vector", [] { return manifest("{}"); });
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(opens, 1);
}

}  // namespace
}  // namespace tellan::core
