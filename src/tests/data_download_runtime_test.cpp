// Raster downloads run by a real background runtime (the program's build that reaches the
// loopback image service) while another process of the program opens the same ledger: the
// run keeps its task, a kill -9 of the runtime leaves the task to the next open, and a cancel
// from the other process stops the runtime's run.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "app/tests/app_fixture.hpp"
#include "background_runtime/client.hpp"
#include "data_jobs/data_task_commands.hpp"
#include "data_jobs/data_task_store.hpp"
#include "data_jobs/running_data_tasks.hpp"
#include "app/account.hpp"
#include "app/workspace_settings.hpp"
#include "image_service_fixture.hpp"
#include "helpers/process_state.hpp"
#include "tellan/core/imagery/source_template.hpp"
#include "tellan/task_engine/plan_commands.hpp"
#include "tellan/task_engine/source_registry.hpp"
#include "tile_server_fixture.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/base/sqlite/database.hpp"
#include "tellan/base/utc_time.hpp"
#include "tellan/task_engine/ledger.hpp"

namespace tellan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using background_runtime::BackgroundClient;
using background_runtime::Outcome;

const fs::path kProgram = TELLAN_AGENT_IMAGE_SERVICE_TEST;
constexpr const char* kAccount = "account-runtime-downloads";
constexpr const char* kConversation = "conv-runtime-downloads";

// Launched runtimes inherit what it sets.
using app::testing::EnvVar;

// Holds the fixture's image answers while closed: a download stays in its transfer.
class Gate {
public:
    void close() {
        std::lock_guard lock(mutex_);
        open_ = false;
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    void pass() {
        std::unique_lock lock(mutex_);
        ++held_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
        --held_;
    }
    bool holds_one(std::chrono::milliseconds within) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, within, [this] { return held_ > 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = true;
    int held_ = 0;
};

// What `body` writes, run in a child process of its own: a process other than the runtime
// whose first open of the ledger is its own, as the desktop process's is.
std::string in_other_process(const std::function<std::string()>& body) {
    int out[2];
    if (::pipe(out) != 0) return "pipe failed";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(out[0]);
        const std::string text = body();
        for (std::size_t sent = 0; sent < text.size();) {
            const ssize_t n = ::write(out[1], text.data() + sent, text.size() - sent);
            if (n <= 0) ::_exit(2);
            sent += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(out[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : "the other process failed: " + text;
}

bool gone(pid_t pid, std::chrono::seconds within) { return tellan::testing::process_ends_within(pid, within); }

// Writes the time that libfaketime gives the runtime, in whole seconds of UTC.
void write_fake_clock(const fs::path& file, std::int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    std::ofstream(file, std::ios::trunc) << text << "\n";
}

class RuntimeDownloads : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // Beside the test program, in the build tree.
        dir_ = fs::read_symlink("/proc/self/exe").parent_path() / "runtime-download-data" /
               (std::to_string(::getpid()) + "-" + info->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "home");
        service_.on_export = [this] { gate_.pass(); };
        const auto services = service_.services();
        for (const char* proxy : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"})
            env_.push_back(std::make_unique<EnvVar>(proxy, std::nullopt));
        // The runtime's default workspace folder is made under this home.
        env_.push_back(std::make_unique<EnvVar>("HOME", (dir_ / "home").string()));
        env_.push_back(std::make_unique<EnvVar>("TELLAN_TEST_ACCOUNT", kAccount));
        env_.push_back(std::make_unique<EnvVar>("TELLAN_TEST_IMAGE_SERVICE_ADDRESS",
                                                std::string(tellan::testing::TlsService::kPublicAddress)));
        env_.push_back(std::make_unique<EnvVar>("TELLAN_TEST_IMAGE_SERVICE_CONNECT_TO", services.fetch.connect_to.at(0)));
        env_.push_back(std::make_unique<EnvVar>("TELLAN_TEST_IMAGE_SERVICE_CA", services.fetch.extra_ca_file));
    }
    void TearDown() override {
        if (auto endpoint = client().endpoint()) {
            ::kill(static_cast<pid_t>(endpoint->pid), SIGKILL);
            gone(static_cast<pid_t>(endpoint->pid), 10s);
        }
        gate_.open();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    BackgroundClient client() const {
        background_runtime::ClientOptions options;
        options.fingerprint = background_runtime::fingerprint_of(kProgram);
        options.executable = kProgram;
        return BackgroundClient(dir_, std::move(options));
    }
    fs::path ledger() const { return dir_ / task_engine::kLedgerFileName; }
    pid_t runtime_pid() const {
        auto status = client().observe();
        EXPECT_TRUE(status) << json::to_text(status.error());
        return status ? static_cast<pid_t>(status->find("pid")->as_u64()) : -1;
    }

    // A routed call that must succeed.
    json::Value call(std::string_view command, const std::string& args) {
        Outcome reply = client().call(command, json::parse(args).value());
        EXPECT_TRUE(reply) << command << ": " << json::to_text(reply.error());
        return reply ? *reply : json::Value();
    }
    static std::string task_args(const std::string& id, std::string_view more = "") {
        return std::string(R"({"conversationId":")") + kConversation + R"(","taskId":")" + id + "\"" + std::string(more) +
               "}";
    }
    // A raster download of the fixture's grid from `west` on (another area per task, so that
    // none reuses another's output), planned and started in the runtime while the gate holds
    // its image; gives the task once the runtime waits for the image.
    json::Value started_held(std::string_view title, std::string_view west = "116.1", std::string_view east = "116.2") {
        const std::string request = R"({"kind":"raster","spec":{"sourceUrl":")" + service_.url() + R"(","bounds":[)" +
                                    std::string(west) + ",39.85," + std::string(east) +
                                    R"(,39.95],"targetCrs":"EPSG:3857","rasterFunction":"None"}})";
        json::Value planned =
            call("data_download_plan", std::string(R"({"conversationId":")") + kConversation + R"(","title":")" +
                                           std::string(title) + R"(","idempotencyKey":"key-)" + std::string(title) +
                                           R"(","request":)" + request + "}");
        const std::string id = planned["id"].as_string();
        gate_.close();
        json::Value started = call("data_download_start",
                                   task_args(id, R"(,"planHash":")" + planned["planHash"].as_string() +
                                                     R"(","confirmed":true)"));
        EXPECT_EQ(started["status"].as_string(), "queued");
        EXPECT_TRUE(gate_.holds_one(60s)) << "the runtime never asked for the image";
        // Its progress write may land just after the request on a loaded machine.
        return until(id, [](const json::Value& t) { return t["status"].as_string() != "queued"; });
    }
    json::Value task(const std::string& id) { return call("data_download_get", task_args(id)); }
    // Runtimes launched from here on read their time from `file`.
    void use_fake_clock(const fs::path& library, const fs::path& file) {
        env_.push_back(std::make_unique<EnvVar>("TZ", "UTC"));
        env_.push_back(std::make_unique<EnvVar>("FAKETIME_TIMESTAMP_FILE", file.string()));
        env_.push_back(std::make_unique<EnvVar>("FAKETIME_NO_CACHE", "1"));
        env_.push_back(std::make_unique<EnvVar>("FAKETIME_DONT_FAKE_MONOTONIC", "1"));
        env_.push_back(std::make_unique<EnvVar>("LD_PRELOAD", library.string()));
    }
    // Polls the task through the runtime until `done` holds for it.
    json::Value until(const std::string& id, const std::function<bool(const json::Value&)>& done,
                      std::chrono::seconds within = 60s) {
        json::Value last;
        for (auto deadline = std::chrono::steady_clock::now() + within; std::chrono::steady_clock::now() < deadline;) {
            last = task(id);
            if (done(last)) return last;
            std::this_thread::sleep_for(50ms);
        }
        ADD_FAILURE() << "the task did not reach the awaited state: " << json::to_text(last);
        return last;
    }
    // The row as stored, read without any process's open of the data tasks.
    std::string stored_status(const std::string& id) {
        auto db = sqlite::Database::open(ledger()).value();
        auto statement = db.prepare("SELECT status FROM data_download_tasks WHERE id=?1").value();
        statement.bind(1, id);
        return statement.step().value() ? statement.column_text(0) : "<none>";
    }

    Gate gate_;  // outlives the service, whose handlers may wait on it
    raster_exports::testing::ImageService service_;
    fs::path dir_;
    std::vector<std::unique_ptr<EnvVar>> env_;
};

TEST_F(RuntimeDownloads, ARunningTaskOutlivesAnotherProcessOpeningTheLedgerButNotItsRunner) {
    const json::Value running = started_held("First");
    const std::string id = running["id"].as_string();
    ASSERT_EQ(running["status"].as_string(), "downloading");
    EXPECT_EQ(running["progress"]["phase"].as_string(), "downloading");

    // Another process's first open, which sweeps tasks whose runner is gone, leaves it running.
    const std::string seen = in_other_process([&] {
        auto db = data_jobs::data_ledger_open(ledger());
        if (!db) return "open failed: " + db.error().message;
        auto task = data_jobs::data_task_get(*db, kAccount, kConversation, id);
        return task ? json::to_text(*task) : "read failed: " + task.error().message;
    });
    auto after_open = json::parse(seen);
    ASSERT_TRUE(after_open) << seen;
    EXPECT_EQ((*after_open)["status"].as_string(), "downloading");
    EXPECT_EQ(json::to_text((*after_open)["error"]), "null");

    // Its progress moves on to the end: the runtime's writes still find the row active.
    gate_.open();
    json::Value done = until(id, [](const json::Value& t) {
        const auto status = t["status"].as_string();
        return status != "downloading" && status != "verifying";
    });
    EXPECT_EQ(done["status"].as_string(), "completed") << json::to_text(done);
    EXPECT_EQ(done["progress"]["phase"].as_string(), "completed");
    EXPECT_GT(done["progress"]["bytes"].as_u64(), 0u);
    EXPECT_GT(done["updatedAt"].as_string(), running["updatedAt"].as_string());
    EXPECT_TRUE(fs::is_regular_file(fs::path(done["outputDir"].as_string()) / "raster.tif"));

    // A second task, and its runner killed outright while it downloads.
    const json::Value victim = started_held("Second", "116.2", "116.3");
    const std::string victim_id = victim["id"].as_string();
    ASSERT_EQ(victim["status"].as_string(), "downloading");
    const pid_t runner = runtime_pid();
    ASSERT_GT(runner, 0);
    ASSERT_EQ(::kill(runner, SIGKILL), 0);
    ASSERT_TRUE(gone(runner, 10s));
    gate_.open();
    // Nothing wrote the row since: the kill left it as it was.
    EXPECT_EQ(stored_status(victim_id), "downloading");

    // The next open, by the runtime the next call launches, finds the lease free and marks it.
    json::Value interrupted = task(victim_id);
    EXPECT_NE(runtime_pid(), runner);
    EXPECT_EQ(interrupted["status"].as_string(), "interrupted");
    EXPECT_EQ(interrupted["error"].as_string(), data_jobs::kInterruptedError);
    EXPECT_EQ(interrupted["progress"]["phase"].as_string(), "downloading");
    // The finished task is not touched.
    EXPECT_EQ(task(id)["status"].as_string(), "completed");
}

TEST_F(RuntimeDownloads, ACancelFromAnotherProcessStopsTheRuntimesRun) {
    const json::Value running = started_held("Cancelled");
    const std::string id = running["id"].as_string();
    ASSERT_EQ(running["status"].as_string(), "downloading");
    const pid_t runner = runtime_pid();

    // The other process does not run the task: it asks the runner to stop.
    const std::string answered = in_other_process([&] {
        data_jobs::RunningDataTasks none;
        data_jobs::DataRequester requester{ledger(), kAccount, kConversation, {}};
        auto task = data_jobs::data_task_cancel(requester, none, id);
        return task ? json::to_text(*task) : "cancel failed: " + task.error().code + " " + task.error().message;
    });
    auto cancelling = json::parse(answered);
    ASSERT_TRUE(cancelling) << answered;
    EXPECT_EQ((*cancelling)["status"].as_string(), "cancelling");
    EXPECT_EQ(task(id)["status"].as_string(), "cancelling");

    // The runner reads it at its next report once the image arrives, and ends the task itself.
    gate_.open();
    json::Value ended = until(id, [](const json::Value& t) { return t["status"].as_string() != "cancelling"; });
    EXPECT_EQ(ended["status"].as_string(), "cancelled") << json::to_text(ended);
    EXPECT_FALSE(fs::exists(ended["outputDir"].as_string()));
    // The runtime that ran it is still the one serving.
    EXPECT_EQ(runtime_pid(), runner);
}

// A data schedule made from a finished raster task runs in the runtime's own runner: its run
// plans a fresh task of the same request, waits for the start, and follows it to the end.
TEST_F(RuntimeDownloads, ADataScheduleDueNowRunsItsOwnDownload) {
    const json::Value held = started_held("Template");
    gate_.open();
    const std::string template_id = held["id"].as_string();
    const json::Value finished = until(template_id, [](const json::Value& t) { return t["status"].as_string() == "completed"; });
    ASSERT_EQ(finished["status"].as_string(), "completed");

    const json::Value schedule = call(
        "data_schedules_create",
        std::string(R"({"conversationId":")") + kConversation + R"(","taskId":")" + template_id +
            R"(","name":"Nightly raster","nextRunAt":")" + format_rfc3339(UtcTime::now()) + R"(","executionId":"exec-1"})");
    EXPECT_EQ(json::to_text(schedule["appMustBeRunning"]), "false");
    EXPECT_EQ(json::to_text(schedule["repeatSeconds"]), "null");

    const std::string runs_args = std::string(R"({"conversationId":")") + kConversation + R"("})";
    auto run_until = [&](std::string_view state) {
        json::Value runs;
        for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
            runs = call("data_schedules_runs", runs_args);
            if (runs.is_array() && runs.as_array().size() == 1 && runs.as_array()[0]["state"].as_string() == state)
                return runs.as_array()[0];
            std::this_thread::sleep_for(100ms);
        }
        ADD_FAILURE() << "no run reached " << state << ": " << json::to_text(runs);
        return json::Value();
    };
    // The default workspace asks for each start: the run waits with its planned task.
    const json::Value waiting = run_until("waiting_confirmation");
    ASSERT_TRUE(waiting["taskId"].is_string());
    const std::string task_id = waiting["taskId"].as_string();
    EXPECT_NE(task_id, template_id);
    const json::Value planned = task(task_id);
    EXPECT_EQ(planned["title"].as_string(), "Nightly raster");
    EXPECT_EQ(planned["status"].as_string(), "pending");
    EXPECT_NE(planned["outputDir"].as_string(), finished["outputDir"].as_string());
    EXPECT_EQ(json::to_text(call("data_schedules_list", runs_args).as_array().at(0)["enabled"]), "false");

    call("data_download_start",
         task_args(task_id, R"(,"planHash":")" + planned["planHash"].as_string() + R"(","confirmed":true)"));
    const json::Value done = run_until("succeeded");
    EXPECT_EQ(done["taskId"].as_string(), task_id);
    EXPECT_TRUE(fs::is_regular_file(fs::path(task(task_id)["outputDir"].as_string()) / "raster.tif"));
}

// Under a clock the test moves (libfaketime in the runtime, reading a file): a runtime killed
// while a scheduled run downloads leaves that slot to end as failed and never run again; the
// slot that falls due while it still lives is skipped, and the next one gets its own run.
TEST_F(RuntimeDownloads, AKilledRunsSlotNeverRunsAgainAndTheNextSlotRuns) {
    const fs::path libfaketime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";
    if (!fs::exists(libfaketime)) GTEST_SKIP() << "libfaketime is not installed";
    const fs::path clock_file = dir_ / "faketime";
    const std::int64_t t0 = UtcTime::now().seconds;
    auto set_clock = [&](std::int64_t seconds) { write_fake_clock(clock_file, seconds); };
    set_clock(t0);
    use_fake_clock(libfaketime, clock_file);

    const json::Value held = started_held("Template");
    gate_.open();
    const std::string template_id = held["id"].as_string();
    ASSERT_EQ(until(template_id, [](const json::Value& t) { return t["status"].as_string() == "completed"; })["status"]
                  .as_string(),
              "completed");
    call("data_schedules_create", std::string(R"({"conversationId":")") + kConversation + R"(","taskId":")" +
                                      template_id + R"(","name":"Every minute","nextRunAt":")" +
                                      format_rfc3339(UtcTime::from_unix(t0)) +
                                      R"(","repeatSeconds":60,"executionId":"exec-1"})");
    const std::string runs_args = std::string(R"({"conversationId":")") + kConversation + R"("})";
    auto runs_until = [&](const std::function<bool(const json::Array&)>& done) {
        json::Value runs;
        for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
            runs = call("data_schedules_runs", runs_args);
            if (runs.is_array() && done(runs.as_array())) return runs.as_array();
            std::this_thread::sleep_for(100ms);
        }
        ADD_FAILURE() << "the runs did not reach the awaited states: " << json::to_text(runs);
        return runs.is_array() ? runs.as_array() : json::Array{};
    };
    auto first = runs_until([](const json::Array& r) {
        return r.size() == 1 && r[0]["state"].as_string() == "waiting_confirmation";
    });
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0]["scheduledAt"].as_string(), format_rfc3339(UtcTime::from_unix(t0)));
    const std::string task_id = first[0]["taskId"].as_string();

    // The run's download is held mid-transfer, and its runtime killed outright.
    const json::Value planned = task(task_id);
    gate_.close();
    call("data_download_start",
         task_args(task_id, R"(,"planHash":")" + planned["planHash"].as_string() + R"(","confirmed":true)"));
    ASSERT_TRUE(gate_.holds_one(60s)) << "the runtime never asked for the image";
    const pid_t runner = runtime_pid();
    ASSERT_EQ(::kill(runner, SIGKILL), 0);
    ASSERT_TRUE(gone(runner, 10s));
    gate_.open();

    // A minute and a second later the next runtime finds the task interrupted and ends that
    // run; the slot that came while it still lived gets none.
    set_clock(t0 + 61);
    auto ended = runs_until([](const json::Array& r) { return r.size() == 1 && r[0]["state"].as_string() == "failed"; });
    EXPECT_NE(runtime_pid(), runner);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0]["error"].as_string(), data_jobs::kInterruptedError);

    // The next slot runs with a task of its own.
    set_clock(t0 + 121);
    auto after = runs_until([](const json::Array& r) {
        return r.size() == 2 && r[0]["state"].as_string() == "waiting_confirmation";
    });
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[1]["id"], first[0]["id"]);
    EXPECT_EQ(after[1]["state"].as_string(), "failed");
    EXPECT_EQ(after[0]["scheduledAt"].as_string(), format_rfc3339(UtcTime::from_unix(t0 + 120)));
    EXPECT_NE(after[0]["taskId"], first[0]["taskId"]);

    // Later ticks at the same time add nothing: neither slot runs twice.
    const auto before = call("data_schedules_runs", runs_args);
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    EXPECT_EQ(call("data_schedules_runs", runs_args).as_array().size(), before.as_array().size());
}

// An imagery plan schedule under the same clock: the killed runtime's job is resumed by the
// next runtime once its lease has run out and the run ends once; the slot that fell due
// meanwhile waits for it and then gets one run, however many slots have passed.
TEST_F(RuntimeDownloads, AnImageryRunSurvivesAKillWithoutRepeatingItsSlot) {
    const fs::path libfaketime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";
    if (!fs::exists(libfaketime)) GTEST_SKIP() << "libfaketime is not installed";
    const fs::path clock_file = dir_ / "faketime";
    const std::int64_t t0 = UtcTime::now().seconds;
    write_fake_clock(clock_file, t0);
    use_fake_clock(libfaketime, clock_file);

    // Tiles held at the gate while it is closed.
    core::testing::TileServer tiles;
    const auto png = core::testing::test_image(core::testing::TestFormat::png, 256);
    for (int x = 836; x <= 851; ++x)
        for (int y = 383; y <= 398; ++y)
            tiles.on(fmt::format("/10/{}/{}.png", x, y),
                     [this, png](const ::tellan::testing::Request&, ::tellan::testing::Response& res) {
                         gate_.pass();
                         res.set_content(png, "image/png");
                     });
    namespace engine = task_engine;
    engine::HttpSource source;
    source.id = "loopback-tiles";
    source.name = "Loopback tiles";
    source.attribution = "fixture";
    source.urlTemplate = tiles.url("/{z}/{x}/{y}.png");
    source.networkPolicy = core::NetworkPolicy::user_trusted_http;
    const fs::path workspace = dir_ / "imagery-workspace";
    fs::create_directories(workspace);
    const std::string conversation = "conv-runtime-imagery";
    std::string plan_id;
    {
        auto ledger = engine::ledger_open(this->ledger()).value();
        ASSERT_TRUE(engine::ledger_source_register(
            ledger, source, 0, 19, false, UtcTime::now(),
            engine::SourceEndpointChecks{[](const engine::HttpSource& s) -> Result<void> {
                                             if (auto ok = core::validate_source(s); !ok)
                                                 return std::unexpected(ok.error().command_error());
                                             return {};
                                         },
                                         [](const engine::HttpSource& s) { return core::source_fingerprint(s); }}));
        engine::TaskSpec spec;
        spec.sourceId = source.id;
        spec.bounds = {116.3, 39.9, 116.4, 40.0};
        spec.zoomLevels = {10};
        spec.outputFormats = {engine::OutputFormat::mbtiles};
        spec.outputDirectory = (fs::canonical(workspace) / "template").string();
        spec.limits = {1000, std::uint64_t{1} << 40};
        const engine::PlanRequester requester{this->ledger(), kAccount, conversation,
                                              WorkspaceSettings{fs::canonical(workspace).string(), {}, "EPSG:3857"}};
        engine::PlanCreationServices services{[](const engine::HttpSource&) -> Result<void> { return {}; },
                                              [](std::string_view) -> Result<void> { return {}; }};
        auto plan = engine::plans_create(requester, spec, "call_runtime_imagery_template_0123456789ab", services);
        ASSERT_TRUE(plan) << plan.error();
        plan_id = plan->planId;
    }
    {
        // The conversation's workspace grants full access, as the account's settings file says.
        app::ManagedState settings_state;
        auto app_state = std::make_shared<app::AppState>();
        app_state->ledger_path = ledger();
        app_state->data_dir = dir_;
        settings_state.manage(app_state);
        settings_state.emplace<app::AccountSource>(
            app::AccountSource{[]() -> Result<std::string> { return std::string(kAccount); }});
        ASSERT_TRUE(app::save_workspace_settings(*app_state, settings_state, conversation,
                                                 fs::canonical(workspace).string(), WorkspacePermission::fullAccess));
    }

    gate_.close();
    call("schedules_create", fmt::format(R"({{"conversationId":"{}","planId":"{}","name":"Every minute",)"
                                         R"("nextRunAt":"{}","repeatSeconds":60,"executionId":"exec-1"}})",
                                         conversation, plan_id, format_rfc3339(UtcTime::from_unix(t0))));
    const std::string runs_args = fmt::format(R"({{"conversationId":"{}"}})", conversation);
    auto runs_until = [&](const std::function<bool(const json::Array&)>& done) {
        json::Value runs;
        for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
            runs = call("schedules_runs", runs_args);
            if (runs.is_array() && done(runs.as_array())) return runs.as_array();
            std::this_thread::sleep_for(100ms);
        }
        ADD_FAILURE() << "the runs did not reach the awaited states: " << json::to_text(runs);
        return runs.is_array() ? runs.as_array() : json::Array{};
    };
    // The runner plans the run and starts its job, which waits for its first tile.
    ASSERT_TRUE(gate_.holds_one(60s)) << "the run's job never asked for a tile";
    auto first = runs_until([](const json::Array& r) { return r.size() == 1 && r[0]["jobId"].is_string(); });
    ASSERT_EQ(first.size(), 1u);
    const json::Value job_id = first[0]["jobId"];
    const pid_t runner = runtime_pid();
    ASSERT_EQ(::kill(runner, SIGKILL), 0);
    ASSERT_TRUE(gone(runner, 10s));
    gate_.open();

    // Past the dead worker's lease, the next runtime resumes the same job to its end.
    write_fake_clock(clock_file, t0 + 61);
    auto resumed = runs_until([](const json::Array& r) { return r.size() == 1 && r[0]["state"].as_string() == "succeeded"; });
    EXPECT_NE(runtime_pid(), runner);
    ASSERT_EQ(resumed.size(), 1u);
    EXPECT_EQ(resumed[0]["jobId"], job_id);
    EXPECT_EQ(resumed[0]["runId"], first[0]["runId"]);

    write_fake_clock(clock_file, t0 + 181);
    auto after = runs_until([](const json::Array& r) { return r.size() == 2 && r[0]["state"].as_string() == "succeeded"; });
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0]["scheduledAt"].as_string(), format_rfc3339(UtcTime::from_unix(t0 + 60)));
    EXPECT_NE(after[0]["jobId"], job_id);
    EXPECT_EQ(after[1]["runId"], first[0]["runId"]);
    const auto listed = call("schedules_list", runs_args);
    EXPECT_EQ(listed.as_array().at(0)["nextRunAt"].as_string(), format_rfc3339(UtcTime::from_unix(t0 + 240)));
}

}  // namespace
}  // namespace tellan
