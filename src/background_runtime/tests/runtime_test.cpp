// The desktop client against real background runtimes: launch, routed calls, refusals,
// stop, kill -9, rival runtimes, foreign builds and failed starts.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>

#include <sqlite3.h>
#include <thread>

#include "background_runtime/client.hpp"
#include "app/account.hpp"
#include "app/app_state.hpp"
#include "app/call_router.hpp"
#include "app/command_table.hpp"
#include "app/managed_state.hpp"
#include "app/tests/app_fixture.hpp"
#include "app/workspace_settings.hpp"
#include "background_runtime/launch.hpp"
#include "background_runtime/server.hpp"
#include "background_runtime/setup.hpp"
#include "cache_tree_fixture.hpp"
#include "fixture.hpp"
#include "helpers/resident_memory.hpp"
#include "helpers/process_state.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/base/json/reader.hpp"

namespace tellan::background_runtime {
namespace {

using namespace std::chrono_literals;

// Drives the desktop's client against runtime processes that are really launched, mostly from the
// test program named here and in some tests from the desktop program. A client finds a runtime
// through the endpoint file in the data folder, shows it the stored token, and launches a program
// when a call needs one and none is running. The tests then stop, kill or replace that process and
// look at the error codes, the process ids and the files left behind. Each test of the fixture has
// its own data folder, and the teardown kills the process that the folder's endpoint names.
const std::filesystem::path kProgram = TELLAN_AGENT_TEST_ACCOUNT;

// Shortens an outcome for comparison: "ok" for a value, otherwise the error's code. An error
// without a text code comes out as its whole JSON, so a failing test still shows what arrived.
template <class T>
std::string code_of(const std::expected<T, json::Value>& outcome) {
    if (outcome) return "ok";
    const json::Value* code = outcome.error().find("code");
    return code && code->is_string() ? code->as_string() : json::to_text(outcome.error());
}

// Tells whether the process ended within the limit. A signal or a stop request can return before
// the process has gone, so tests wait here before they rely on its absence.
bool gone(std::uint32_t pid, std::chrono::milliseconds within = 5s) {
    return tellan::testing::process_ends_within(static_cast<pid_t>(pid), within);
}

// Waits, without a limit of its own, until the process ends.
bool ended(std::uint32_t pid) {
    // A pidfd stands for the process itself and becomes readable when it ends, so no polling by
    // process id is needed.
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    // ESRCH means that no such process is left, which counts as ended; another failure to open it
    // does not.
    if (fd < 0) return errno == ESRCH;
    pollfd ready{fd, POLLIN, 0};
    int n;
    // A signal can interrupt the wait, which says nothing about the process, so the wait starts
    // again.
    while ((n = ::poll(&ready, 1, -1)) < 0 && errno == EINTR) {
    }
    ::close(fd);
    // One ready descriptor means that the process ended; a failed poll leaves -1 and reports
    // false.
    return n == 1;
}

// Gives each test a folder of its own and clients for it. Since runtimes belong to a folder, tests
// do not meet each other's processes.
class RealRuntime : public ::testing::Test {
protected:
    void SetUp() override { dir_ = testing::fresh_dir(::testing::UnitTest::GetInstance()->current_test_info()->name()); }
    void TearDown() override {
        // Whatever runtime a test left behind goes with it.
        if (auto endpoint = BackgroundClient(dir_).endpoint()) ::kill(static_cast<pid_t>(endpoint->pid), SIGKILL);
    }

    // Makes a client that launches `program` and expects that program's fingerprint. Passing
    // another build gives a client that regards the usual runtime as foreign.
    BackgroundClient client(std::filesystem::path program = kProgram) const {
        ClientOptions options;
        // Has to come before the move below, after which `program` no longer holds the path.
        options.fingerprint = fingerprint_of(program);
        options.executable = std::move(program);
        return BackgroundClient(dir_, std::move(options));
    }
    // Use it on a status that succeeded: it reads the value and its "pid" member without checking
    // either.
    std::uint32_t pid_of(const Outcome& status) const { return static_cast<std::uint32_t>(status->find("pid")->as_u64()); }

    std::filesystem::path dir_;
};

TEST_F(RealRuntime, LaunchedOnDemandServesRoutedCallsAndStopsOnRequest) {
    BackgroundClient c = client();
    // No runtime ever ran in this folder, so there is no endpoint file. Observing reports that and
    // launches nothing, while ensure() below does launch.
    EXPECT_EQ(code_of(c.observe()), "BACKGROUND_OFFLINE");

    Outcome status = c.ensure();
    ASSERT_TRUE(status) << json::to_text(status.error());
    EXPECT_EQ(status->find("fingerprint")->as_string(), fingerprint_of(kProgram));
    EXPECT_EQ(json::to_text(*status->find("running")), "true");
    EXPECT_EQ(json::to_text(*status->find("windowRequired")), "false");
    std::uint32_t first = pid_of(status);

    EXPECT_EQ(json::to_text(c.call("jobs_list", json::Value(json::Object{})).value()), "[]");
    // An unknown plan or job is a successful call with a null result, whereas an unknown
    // background command or receipt below is an error with its own code.
    EXPECT_EQ(json::to_text(c.call("jobs_for_plan", json::parse(R"({"planId":"none"})").value()).value()), "null");
    // The arguments are decoded before the command runs, so the empty object fails on the first
    // key of the row.
    EXPECT_EQ(json::to_text(c.call("jobs_start", json::Value(json::Object{})).error()),
              R"({"code":"BACKGROUND_INPUT","message":"后台参数 planId 无效"})");
    auto page = c.call("background_command_list", json::parse(R"({"conversationId":"conversation-1"})").value());
    ASSERT_TRUE(page) << json::to_text(page.error());
    EXPECT_EQ(json::to_text(*page), R"({"commands":[],"nextOffset":null,"total":0})");
    EXPECT_EQ(json::to_text(c.call("background_command_get",
                                   json::parse(R"({"conversationId":"conversation-1","commandId":"c"})").value())
                                .error()),
              R"({"code":"COMMAND_NOT_FOUND","message":"此会话中不存在该后台命令"})");
    EXPECT_EQ(json::to_text(c.call("jobs_get", json::parse(R"({"jobId":"j"})").value()).value()), "null");
    EXPECT_EQ(json::to_text(c.call("billing_run_snapshot", json::parse(R"({"runId":"r"})").value()).error()),
              R"({"code":"RECEIPT_NOT_FOUND","message":"执行凭据不存在或属于其他账号"})");
    // A name outside the routed set is refused as such, even though the arguments are well formed.
    EXPECT_EQ(json::to_text(c.call("approvals_grant", json::Value(json::Object{})).error()),
              R"({"code":"BACKGROUND_COMMAND","message":"此操作不属于后台任务"})");
    // Sends the request with arguments that are not an object. The fault lies in the request and
    // not in one key, so the message names none.
    EXPECT_EQ(json::to_text(c.request("runtime_status", json::parse("[]").value(), 2s).error()),
              R"({"code":"BACKGROUND_INPUT","message":"后台参数无效"})");
    // The same runtime answered every call.
    EXPECT_EQ(pid_of(c.observe()), first);

    EXPECT_EQ(json::to_text(c.stop_requested().value()), R"({"stopped":true})");
    EXPECT_TRUE(gone(first));
    // The endpoint file stays behind naming the dead process; a stopped client launches nothing.
    EXPECT_EQ(c.endpoint()->pid, first);
    EXPECT_TRUE(c.stopped());
    // A requested stop is remembered: an ordinary call is refused instead of launching the runtime
    // again. Only start_requested() below lifts it in this test.
    EXPECT_EQ(code_of(c.call("jobs_list", json::Value(json::Object{}))), "BACKGROUND_STOPPED");
    // The router answers through a callback, which may come on another thread; the future waits
    // for it.
    std::promise<app::InvokeReply> reply;
    auto answered = reply.get_future();
    call_router(c).background_commands({"background_status", json::Value(json::Object{}), "main"},
                                       app::Responder([&reply](app::InvokeReply r) { reply.set_value(std::move(r)); }));
    // For the status command a stopped runtime is no error. The router answers with a record that
    // says so, and the window need not treat it as a failure.
    EXPECT_EQ(answered.get().json, R"({"activeDownloads":0,"running":false,"windowRequired":false})");

    Outcome again = c.start_requested();
    ASSERT_TRUE(again) << json::to_text(again.error());
    EXPECT_NE(pid_of(again), first);
    EXPECT_FALSE(c.stopped());
}

// The shipped program's runtime ends once it answered a stop, whatever it started meanwhile.
TEST_F(RealRuntime, TheShippedProgramsRuntimeEndsAfterItsStop) {
    // Launches the desktop program itself rather than the test program the other tests mostly use.
    BackgroundClient c = client(TELLAN_AGENT_DESKTOP);
    Outcome status = c.ensure();
    ASSERT_TRUE(status) << json::to_text(status.error());
    const std::uint32_t pid = pid_of(status);
    ASSERT_EQ(json::to_text(c.stop_requested().value()), R"({"stopped":true})");
    // Waits for as long as it takes, so a slow machine cannot fail the test; a runtime that stays
    // up would hang it instead.
    EXPECT_TRUE(ended(pid));
}

// A quit with the runtime killed by kill -9: its endpoint file stays, its lock is free, and
// the quit proceeds as when no runtime ever ran; a live holder of the lock still refuses it.
TEST_F(RealRuntime, AQuitAfterTheRuntimeWasKilledProceeds) {
    BackgroundClient c = client();
    Outcome started = c.start_requested();
    ASSERT_TRUE(started) << json::to_text(started.error());
    const std::uint32_t pid = pid_of(started);
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    ASSERT_TRUE(gone(pid));
    // A killed process cannot remove its endpoint file, so the file alone does not prove that a
    // runtime is alive.
    ASSERT_TRUE(c.endpoint());

    // A flock belongs to the open file, so a lock taken through this descriptor also holds against
    // other opens of the file in this same process.
    const int holder = ::open((dir_ / kLockFile).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    // Does not wait: success shows that the kernel freed the runtime's lock when the process died.
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    QuitHold held(client());
    auto refused = held.guard();
    ASSERT_FALSE(refused);
    // The endpoint does not answer but somebody holds the lock, so the quit cannot tell whether
    // work is still going on.
    EXPECT_EQ(refused.error().code, "BACKGROUND_UNCERTAIN");
    ::close(holder);

    // The descriptor was closed just above, which gave up the lock, so the same leftover endpoint
    // no longer stands in the way.
    QuitHold hold(client());
    EXPECT_TRUE(hold.guard());
    hold.stop();
}

// The data-download rows run the same bodies as the desktop's commands.
TEST_F(RealRuntime, ServesTheDataDownloadBodies) {
    // The runtime's default workspace folder is made under this home.
    std::filesystem::create_directories(dir_ / "home");
    const char* old_home = std::getenv("HOME");
    // Copies the value, because setenv may invalidate the text that getenv returned.
    std::string saved = old_home ? old_home : "";
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    BackgroundClient c = client();
    // The first call launches the runtime, which inherits the environment of that moment. HOME
    // must therefore be set before it and can be put back right after, while later calls reach the
    // same process.
    auto list = c.call("data_download_list", json::parse(R"({"conversationId":"conv-runtime-1"})").value());
    if (old_home) ::setenv("HOME", saved.c_str(), 1);
    else ::unsetenv("HOME");
    ASSERT_TRUE(list) << json::to_text(list.error());
    EXPECT_EQ(json::to_text(*list), "[]");
    EXPECT_EQ(json::to_text(c.call("data_download_get", json::parse(R"({"conversationId":"conv-runtime-1","taskId":"t"})").value())
                                .error()),
              R"({"code":"DATA_TASK_NOT_FOUND","message":"当前对话没有此数据任务"})");
    // The arguments decode and the refusal comes from the command's body, which does not offer
    // this kind of download; a decoding fault would give BACKGROUND_INPUT.
    EXPECT_EQ(json::to_text(c.call("data_download_plan",
                                   json::parse(R"({"conversationId":"conv-runtime-1","title":"Roads","idempotencyKey":"k",)"
                                               R"("request":{"kind":"vector","spec":{"source":{"type":"osm","id":"o",)"
                                               R"("name":"O"},"bounds":[0,0,1,1],"outputs":["geojson"],)"
                                               R"("targetCrs":"EPSG:4326"}}})")
                                       .value())
                                .error()),
              R"({"code":"DATA_KIND_UNAVAILABLE","message":"当前版本尚未提供此类数据下载"})");
    // Task "t" does not exist, as the lookup above showed, and yet the answer is about approval:
    // the confirmation is checked before the task is looked up.
    EXPECT_EQ(json::to_text(c.call("data_download_start",
                                   json::parse(R"({"conversationId":"conv-runtime-1","taskId":"t","planHash":"h",)"
                                               R"("confirmed":false})")
                                       .value())
                                .error()),
              R"({"code":"APPROVAL_REQUIRED","message":"请在任务卡片确认下载计划"})");
}

// The cache rows run the cache bodies in the runtime: a relocation started there is
// followed there until it has completed.
TEST_F(RealRuntime, ServesTheCacheCommands) {
    // Resolves links first, since the paths the runtime reports are compared as text below.
    const auto root = std::filesystem::canonical(dir_);
    core::testing::make_plan_cache(root / "tile-cache" / "0f8fad5b-d9cb-469f-a165-70867728950e",
                                   core::testing::three_tiles(), std::nullopt);
    core::testing::make_shared_cache(root / "tile-cache" / "shared" / std::string(64, 'b'), core::testing::three_tiles());
    BackgroundClient c = client();
    auto call = [&](std::string_view command, std::string_view args) {
        return c.call(command, json::parse(args).value());
    };

    auto inventory = call("cache_inventory", "{}");
    ASSERT_TRUE(inventory) << json::to_text(inventory.error());
    EXPECT_EQ(inventory->find("directory")->as_string(), (root / "tile-cache").string());
    EXPECT_EQ(json::to_text(*inventory->find("activeJobs")), "[]");
    EXPECT_EQ(json::to_text(*inventory->find("operation")), "null");
    EXPECT_EQ(inventory->find("inventory")->find("jobCaches")->as_array().size(), 1u);
    EXPECT_EQ(inventory->find("inventory")->find("sharedCaches")->as_array().size(), 1u);

    // The key is the one the error must name. The cases cover a missing key, an action in the
    // wrong case, and values of the wrong kind, null included.
    const struct {
        std::string_view command, args, key;
    } refused[] = {
        {"cache_maintenance_start", "{}", "action"},
        {"cache_maintenance_start", R"({"action":"Verify"})", "action"},
        {"cache_maintenance_start", R"({"action":"verify","jobIds":5})", "jobIds"},
        {"cache_maintenance_status", "{}", "operationId"},
        {"cache_maintenance_cancel", R"({"operationId":1})", "operationId"},
        {"cache_relocation_preflight", "{}", "targetPath"},
        {"cache_relocation_start", R"({"targetPath":null})", "targetPath"},
    };
    for (const auto& r : refused)
        EXPECT_EQ(json::to_text(call(r.command, r.args).error()),
                  R"({"code":"BACKGROUND_INPUT","message":"后台参数 )" + std::string(r.key) + R"( 无效"})")
            << r.command << " " << r.args;
    EXPECT_EQ(json::to_text(call("cache_maintenance_status", R"({"operationId":"none"})").error()),
              R"({"code":"CACHE_OPERATION_MISSING","message":"未找到缓存维护记录"})");

    const auto target = (root / "moved").string();
    const std::string target_args = R"({"targetPath":")" + target + R"("})";
    auto preflight = call("cache_relocation_preflight", target_args);
    ASSERT_TRUE(preflight) << json::to_text(preflight.error());
    // No blockers means that the relocation to this folder may start; the file count below is what
    // it would move.
    EXPECT_EQ(json::to_text(*preflight->find("blockers")), "[]");
    EXPECT_EQ(preflight->find("fileCount")->as_u64(), 8u);  // two stores and six tiles

    auto started = call("cache_relocation_start", target_args);
    ASSERT_TRUE(started) << json::to_text(started.error());
    // Starting returns the operation's id as plain text at once, and the work goes on in the
    // runtime, so the rest of the test asks by id.
    const std::string id_args = R"({"operationId":")" + started->as_string() + R"("})";
    Outcome record = call("cache_maintenance_status", id_args);
    // Waits at most 6000 times 20 ms, about two minutes, and also stops when a status call fails,
    // so that the check below can report the error.
    for (int i = 0; i < 6000 && record && record->find("state")->as_string() == "running"; ++i) {
        std::this_thread::sleep_for(20ms);
        record = call("cache_maintenance_status", id_args);
    }
    ASSERT_TRUE(record) << json::to_text(record.error());
    EXPECT_EQ(record->find("state")->as_string(), "completed") << json::to_text(*record);
    EXPECT_EQ(record->find("action")->as_string(), "relocate");
    EXPECT_EQ(record->find("targetPath")->as_string(), target);
    EXPECT_EQ(record->find("progress")->find("phase")->as_string(), "completed");
    // The runtime uses the new folder from now on, without a restart.
    EXPECT_EQ(call("cache_inventory", "{}")->find("directory")->as_string(), target);
    EXPECT_EQ(json::to_text(*c.observe()->find("maintenanceActive")), "false");
    // Cancelling an operation that has already ended is accepted and gives null, so a late click
    // is not an error.
    EXPECT_EQ(json::to_text(call("cache_maintenance_cancel", id_args).value()), "null");
}

TEST_F(RealRuntime, RefusesEveryRequestOutsideTheProtocol) {
    BackgroundClient c = client();
    ASSERT_TRUE(c.ensure());
    Endpoint endpoint = c.endpoint().value();
    // Reads the token from the home the runtime uses in this session, the Secret Service or the
    // file.
    std::string token =
        TokenVault(dir_, TokenVault::session_store()).load().value();
    std::string port = std::to_string(endpoint.port);
    std::string url = "http://127.0.0.1:" + port + "/rpc";
    std::string bearer = "Authorization: Bearer " + token;
    std::string status_body = R"({"command":"runtime_status","args":{}})";
    std::string wrong = token;
    // Changes one digit in the middle to another hex digit, so length and alphabet stay right and
    // just the comparison can refuse it.
    wrong[10] = wrong[10] == 'a' ? 'b' : 'a';
    // The same token with its first digit written as a percent escape.
    char escape[4];
    // The buffer fits "%", two hex digits and the closing zero. A first digit of "a" becomes
    // "%61", which a server that decoded the header would accept.
    std::snprintf(escape, sizeof escape, "%%%02X", static_cast<unsigned char>(token[0]));
    std::string encoded = escape + token.substr(1);
    // Bodies of spaces test the size limit alone: one exactly at it, the next one byte over.
    std::string exact(kMaxBody, ' ');
    std::string over(kMaxBody + 1, ' ');

    struct Case {
        std::string name;
        std::string method;
        std::string url;
        std::vector<std::string> headers;
        // Points at one of the strings above, which must outlive the table; null sends no body.
        const std::string* body;
        bool chunked;
        long status;
        // Empty where the envelope must say that the call succeeded.
        std::string code;
    };
    // The order of the checks shows in the statuses. A GET with a wrong token gets 403 and with
    // the right one 404, so the token is checked before the route. A declared length over the
    // limit gets 413, but a chunked body has no declared length and gets 400. A body of exactly
    // the limit is read whole and then fails as a request, which is a 200 with an error envelope.
    const Case cases[] = {
        {"accepted", "POST", url, {bearer}, &status_body, false, 200, ""},
        {"origin", "POST", url, {bearer, "Origin: http://127.0.0.1:" + port}, &status_body, false, 403, "BACKGROUND_AUTH"},
        // libcurl sends a header listed as "Name;" with an empty value.
        {"empty origin", "POST", url, {bearer, "Origin;"}, &status_body, false, 403, "BACKGROUND_AUTH"},
        {"percent-encoded token", "POST", url, {"Authorization: Bearer " + encoded}, &status_body, false, 403, "BACKGROUND_AUTH"},
        {"head over its bound", "POST", url, {bearer, "X-Fill: " + std::string(70000, 'f')}, &status_body, false, 431, "BACKGROUND_INPUT"},
        {"other token", "POST", url, {"Authorization: Bearer " + wrong}, &status_body, false, 403, "BACKGROUND_AUTH"},
        {"short token", "POST", url, {bearer.substr(0, bearer.size() - 1)}, &status_body, false, 403, "BACKGROUND_AUTH"},
        {"lower-case scheme", "POST", url, {"Authorization: bearer " + token}, &status_body, false, 403, "BACKGROUND_AUTH"},
        {"no token", "POST", url, {}, &status_body, false, 403, "BACKGROUND_AUTH"},
        {"other host", "POST", url, {bearer, "Host: localhost:" + port}, &status_body, false, 403, "BACKGROUND_AUTH"},
        {"wrong token before route", "GET", url, {"Authorization: Bearer " + wrong}, nullptr, false, 403, "BACKGROUND_AUTH"},
        {"GET", "GET", url, {bearer}, nullptr, false, 404, "BACKGROUND_ROUTE"},
        {"trailing slash", "POST", url + "/", {bearer}, &status_body, false, 404, "BACKGROUND_ROUTE"},
        {"query", "POST", url + "?a=1", {bearer}, &status_body, false, 404, "BACKGROUND_ROUTE"},
        {"declared over the limit", "POST", url, {bearer}, &over, false, 413, "BACKGROUND_INPUT"},
        {"chunked over the limit", "POST", url, {bearer}, &over, true, 400, "BACKGROUND_INPUT"},
        {"whole limit read", "POST", url, {bearer}, &exact, false, 200, "BACKGROUND_INPUT"},
    };
    for (const auto& c : cases) {
        auto reply = testing::raw_request(c.url, c.method, c.headers, c.body, c.chunked);
        ASSERT_TRUE(reply.sent) << c.name;
        EXPECT_EQ(reply.status, c.status) << c.name;
        auto envelope = json::parse(reply.body);
        // Refusals carry a JSON envelope too, so a client reads errors in one way whatever the
        // status.
        ASSERT_TRUE(envelope) << c.name << ": " << reply.body;
        if (c.code.empty()) {
            EXPECT_EQ(json::to_text(*envelope->find("ok")), "true") << c.name;
        } else {
            EXPECT_EQ(envelope->find("error")->find("code")->as_string(), c.code) << c.name;
        }
    }
    // Heads no client library writes: two Host lines, a bad length, a bad chunk size.
    const std::string start = "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n" + bearer + "\r\n";
    // "4O" ends in the letter O, "-1" is a negative chunk size, and the last head gives both a
    // length and chunked coding, which leaves the end of the body open to two readings.
    const struct {
        std::string name;
        std::string text;
    } heads[] = {
        {"two hosts", start + "Host: 127.0.0.1:" + port + "\r\nContent-Length: " + std::to_string(status_body.size()) +
                          "\r\n\r\n" + status_body},
        {"bad length", start + "Content-Length: 4O\r\n\r\n" + status_body},
        {"bad chunk size", start + "Transfer-Encoding: chunked\r\n\r\n-1\r\n" + status_body + "\r\n0\r\n\r\n"},
        {"length and chunked", start + "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
    };
    for (const auto& h : heads) {
        // Reads until the server closes, so this also needs the runtime to close the connection
        // after such a head instead of waiting for more.
        auto reply = testing::raw_exchange(endpoint.port, h.text);
        ASSERT_TRUE(reply.sent) << h.name;
        EXPECT_EQ(reply.status, 400) << h.name;
        auto envelope = json::parse(reply.body);
        ASSERT_TRUE(envelope) << h.name << ": " << reply.body;
        EXPECT_EQ(envelope->find("error")->find("code")->as_string(), "BACKGROUND_INPUT") << h.name;
    }

    // Only the loopback address the endpoint names listens.
    for (std::string other : {"http://127.0.0.2:" + port + "/rpc", "http://[::1]:" + port + "/rpc"})
        EXPECT_FALSE(testing::raw_request(other, "POST", {bearer}, &status_body).sent) << other;

    // The token file, where no Secret Service serves, is the owner's alone.
    if (std::filesystem::exists(dir_ / kTokenFile)) {
        struct stat st {};
        ASSERT_EQ(::stat((dir_ / kTokenFile).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    // The runtime is still serving after every refusal.
    EXPECT_TRUE(c.observe());
}

// A thousand connections dribbling a head (or, with the token, a body) one byte at a time
// take no command thread: the desktop's calls are answered meanwhile, the runtime's memory
// stays flat and every slow connection is closed at its deadline.
TEST_F(RealRuntime, SlowConnectionsNeitherStarveCallsNorOutliveTheirDeadline) {
    BackgroundClient c = client();
    Outcome status = c.ensure();
    ASSERT_TRUE(status) << json::to_text(status.error());
    const std::uint32_t pid = pid_of(status);
    Endpoint endpoint = c.endpoint().value();
    std::string token = TokenVault(dir_, TokenVault::session_store()).load().value();
    std::string host = "Host: 127.0.0.1:" + std::to_string(endpoint.port) + "\r\n";
    // The first case never finishes its head. The second sends a complete head with the right
    // token and then announces a body of 1000000 bytes that will not arrive in time.
    const struct {
        std::string name;
        std::string start;
    } cases[] = {
        {"head", "POST /rpc HTTP/1.1\r\n"},
        {"body", "POST /rpc HTTP/1.1\r\n" + host + "Authorization: Bearer " + token + "\r\nContent-Length: 1000000\r\n\r\n"},
    };
    for (const auto& k : cases) {
        // Measured anew for each case before its connections open, so what the first case left in
        // memory does not count against the second.
        std::size_t idle = tellan::testing::resident_bytes(static_cast<pid_t>(pid));
        tellan::testing::Dribblers slow(endpoint.port, 1000, k.start, 1s);
        ASSERT_EQ(slow.opened(), 1000u) << k.name;
        int answered = 0;
        // Fifty calls with pauses of 20 ms take at least a second, during which the slow
        // connections are still open.
        for (int i = 0; i < 50; ++i) {
            if (c.call("jobs_list", json::Value(json::Object{}))) ++answered;
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_EQ(answered, 50) << k.name;
        // Allows 64 MiB for 1000 connections, about 67 KB each, so a large buffer set aside for
        // each one would fail.
        EXPECT_LT(tellan::testing::resident_bytes(static_cast<pid_t>(pid)), idle + (64u << 20)) << k.name;
        // Counts those closed by the runtime: the token in the second case buys no exemption from
        // a deadline.
        EXPECT_EQ(slow.closed_within(15s), 1000u) << k.name;
        EXPECT_EQ(pid_of(c.observe()), pid) << k.name;
    }
}

// An unset variable means the default, but an empty one is an error. The number must fill the
// whole text, so a leading space or trailing letter is refused, and a number too large to hold is
// refused rather than lowered to a maximum.
TEST(ConnectionCap, TheSettingIsAWholeNumberOfAtLeastOne) {
    const struct {
        const char* value;
        std::optional<std::size_t> cap;
    } cases[] = {
        {nullptr, kDefaultMaxUnauthenticated}, {"1", 1}, {"64", 64}, {"100000", 100000},
        {"", std::nullopt}, {"0", std::nullopt}, {"-3", std::nullopt}, {"12x", std::nullopt},
        {" 5", std::nullopt}, {"99999999999999999999999", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(max_unauthenticated_setting(c.value), c.cap) << (c.value ? c.value : "unset");
}

// The cap set in the runtime's environment is the one its server applies: past it a
// connection without the token is closed at once, not at the head deadline.
TEST_F(RealRuntime, TheConnectionCapComesFromTheEnvironment) {
    ::setenv(kMaxUnauthenticatedVariable, "3", 1);
    BackgroundClient c = client();
    // The launch happens here and the runtime inherits the variable, which therefore has to be set
    // before this line and can go right after it.
    Outcome status = c.ensure();
    ::unsetenv(kMaxUnauthenticatedVariable);
    ASSERT_TRUE(status) << json::to_text(status.error());
    Endpoint endpoint = c.endpoint().value();
    // These three fill the cap and stay open because they never finish their heads.
    tellan::testing::Dribblers held(endpoint.port, 3, "POST /rpc HTTP/1.1\r\n", 1s);
    ASSERT_EQ(held.opened(), 3u);
    tellan::testing::Dribblers over(endpoint.port, 2, "POST /rpc HTTP/1.1\r\n", 1s);
    // Past the cap they are closed at once; the held ones' head deadline is 5 s away, so a
    // loaded machine gets most of that to do it.
    EXPECT_EQ(over.closed_within(4s), 2u) << "the connections past the cap";
    // A limit of zero looks at the present moment: the cap closes newcomers and leaves the
    // connections already held alone.
    EXPECT_EQ(held.closed_within(0ms), 0u) << "the ones within it wait for their deadline";
}

// Thirty-two desktop clients call at once for a while: every call is answered, so no probe
// fails, no second runtime is launched and no call reads as uncertain.
TEST_F(RealRuntime, ProbesUnderLoadFindTheSameRuntime) {
    BackgroundClient c = client();
    Outcome status = c.ensure();
    ASSERT_TRUE(status) << json::to_text(status.error());
    const std::uint32_t pid = pid_of(status);
    std::atomic<int> failed{0}, calls{0};
    // Tells the threads to finish; each one completes the call it is in before it looks again.
    std::atomic<bool> going{true};
    std::vector<std::thread> clients;
    for (int i = 0; i < 32; ++i)
        clients.emplace_back([&, i] {
            // Every thread has a client of its own, like separate desktops, so the load falls on
            // the runtime and not on one shared client.
            BackgroundClient mine = client();
            while (going) {
                // Odd threads probe with ensure(), which would launch a second runtime if a probe
                // failed; even ones make a routed call.
                Outcome out = i % 2 ? mine.ensure() : mine.call("jobs_list", json::Value(json::Object{}));
                ++calls;
                // Only the status from ensure() has a pid, so the test of `i % 2` must come first
                // to keep pid_of away from a job list.
                if (!out || (i % 2 && pid_of(out) != pid)) ++failed;
            }
        });
    std::this_thread::sleep_for(30s);
    going = false;
    // The counters are final once all threads have joined, so they are read after this.
    for (auto& t : clients) t.join();
    EXPECT_EQ(failed.load(), 0) << "of " << calls.load();
    // Guards against an empty success: more calls than threads means that the load really
    // repeated.
    EXPECT_GT(calls.load(), 32);
    EXPECT_EQ(c.endpoint()->pid, pid);
}

// Starts of the process are serialised; a call to a runtime that answers is not held
// behind one: here a start in another folder waits for a program that never gets ready.
TEST_F(RealRuntime, ACallIsAnsweredWhileAnotherFolderWaitsForItsStart) {
    BackgroundClient running = client();
    ASSERT_TRUE(running.ensure());

    auto other = testing::fresh_dir("never-ready");
    auto marker = other / "started";
    auto program = other / "never-ready";
    // The script writes its process id to a temporary name and then renames it, so the marker
    // appears with its content complete. The exec keeps the same process id for sleep, and the
    // kill below therefore hits the program that the client waits for.
    std::ofstream(program) << "#!/bin/sh\necho $$ > '" << marker.string() << ".tmp'\nmv '" << marker.string()
                           << ".tmp' '" << marker.string() << "'\nexec sleep 60\n";
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    ClientOptions options;
    options.fingerprint = fingerprint_of(program);
    options.executable = program;
    BackgroundClient waiting(other, std::move(options));
    std::atomic<bool> ended{false};
    // ensure() blocks until the program is ready or has ended, so it runs on its own thread.
    auto start = std::async(std::launch::async, [&] {
        Outcome out = waiting.ensure();
        ended = true;
        return out;
    });
    // Waits up to 500 times 20 ms, ten seconds, until the program runs. Without this the call
    // below could be made before the other start had begun and would prove nothing.
    for (int i = 0; i < 500 && !std::filesystem::exists(marker); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(std::filesystem::exists(marker)) << "the waiting start never launched its program";

    Outcome answered = running.call("jobs_list", json::Value(json::Object{}));
    EXPECT_TRUE(answered) << json::to_text(answered.error());
    // Read after the answer arrived: the other start must still be pending, or the two were not
    // shown to overlap.
    EXPECT_FALSE(ended.load()) << "the call waited for the other start to end";

    pid_t pid = 0;
    std::ifstream(marker) >> pid;
    ASSERT_GT(pid, 0);
    ::kill(pid, SIGKILL);
    // The kill ends the wait, and a program that ended before it was ready is reported as a failed
    // start.
    Outcome failed = start.get();
    EXPECT_EQ(code_of(failed), "BACKGROUND_START");
}

TEST_F(RealRuntime, KillNineLeavesAStaleEndpointAndTheNextCallLaunchesAgain) {
    BackgroundClient c = client();
    Outcome status = c.ensure();
    ASSERT_TRUE(status);
    std::uint32_t first = pid_of(status);
    ASSERT_EQ(::kill(static_cast<pid_t>(first), SIGKILL), 0);
    ASSERT_TRUE(gone(first));

    // Observing launches nothing. An endpoint that names a dead process gives "uncertain" and not
    // "offline", since work may have been cut off.
    EXPECT_EQ(code_of(c.observe()), "BACKGROUND_UNCERTAIN");
    // An ordinary call is allowed to launch, and the killed runtime does not count as a requested
    // stop, so this one is answered by a new process.
    EXPECT_EQ(json::to_text(c.call("jobs_list", json::Value(json::Object{})).value()), "[]");
    Outcome next = c.observe();
    ASSERT_TRUE(next);
    EXPECT_NE(pid_of(next), first);
    // The new runtime has replaced the leftover endpoint file with its own.
    EXPECT_EQ(c.endpoint()->pid, pid_of(next));
}

// A task spawned there runs in the runtime, holds it up, and after a kill -9 the next runtime
// reads it "interrupted"; it is never run again.
TEST_F(RealRuntime, AgentTasksRunThereAndAKillLeavesThemInterrupted) {
    // The conversation's default workspace folder is made under this home.
    std::filesystem::create_directories(dir_ / "home");
    // Set before the first call, which launches the runtime; the restarted runtime further down
    // inherits it too.
    app::testing::EnvVar home("HOME", (dir_ / "home").string());
    BackgroundClient c = client();
    auto spawned = c.call("agent_tasks_spawn", json::parse(R"({"conversationId":"conv-runtime-1","idempotencyKey":"k1",)"
                                                           R"("draft":{"name":"Summary","prompt":"Summarise"}})")
                                                   .value());
    ASSERT_TRUE(spawned) << json::to_text(spawned.error());
    EXPECT_EQ(spawned->find("status")->as_string(), "queued");
    // The draft did not say so: a task is read-only by default.
    EXPECT_TRUE(spawned->find("readOnly")->as_bool());
    const std::string task = spawned->find("id")->as_string();
    const json::Value get = json::parse(R"({"conversationId":"conv-runtime-1","taskId":")" + task + R"("})").value();

    Outcome status = c.observe();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->find("activeAiTurns")->as_u64(), 1u);
    // A running task makes the runtime refuse the stop, so quitting cannot cut the task off
    // unnoticed.
    EXPECT_EQ(code_of(c.stop_requested()), "BACKGROUND_BUSY");
    const std::string run = spawned->find("runId")->as_string();
    const json::Value snapshot = json::parse(R"({"runId":")" + run + R"("})").value();
    // The turn has opened its receipt run once it is running.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    // The reply to the spawn may come before the turn starts, so this polls for the receipt for up
    // to ten seconds. Running out of time is not checked here; the checks below then fail.
    while (!c.call("billing_run_snapshot", snapshot) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    const json::Value running = c.call("agent_tasks_get", get).value();
    EXPECT_EQ(running.find("task")->find("status")->as_string(), "running") << json::to_text(running);
    auto opened = c.call("billing_run_snapshot", snapshot);
    ASSERT_TRUE(opened) << json::to_text(opened.error());
    EXPECT_EQ(opened->find("status")->as_string(), "running");

    ASSERT_EQ(::kill(static_cast<pid_t>(pid_of(status)), SIGKILL), 0);
    ASSERT_TRUE(gone(pid_of(status)));
    EXPECT_EQ(code_of(c.observe()), "BACKGROUND_UNCERTAIN");
    // This call launches the next runtime, which has to settle what the killed one left before it
    // answers.
    auto after = c.call("agent_tasks_get", get);
    ASSERT_TRUE(after) << json::to_text(after.error());
    const json::Value& record = *after->find("task");
    EXPECT_EQ(record.find("status")->as_string(), "interrupted");
    EXPECT_EQ(record.find("error")->as_string(), "后台意外退出；结果记录已保留，未自动重跑");
    // No turn is active, so the interrupted task was not taken up again.
    EXPECT_EQ(c.observe()->find("activeAiTurns")->as_u64(), 0u);
    auto receipt = c.call("billing_run_snapshot", snapshot);
    ASSERT_TRUE(receipt) << json::to_text(receipt.error());
    EXPECT_EQ(receipt->find("status")->as_string(), "interrupted");
    // The receipt is closed with an end time even though the process that opened it could not do
    // so.
    EXPECT_FALSE(receipt->find("finishedAt")->is_null());
    auto runs = c.call("billing_runs_list", json::parse(R"({"conversationId":null,"offset":null})").value());
    ASSERT_TRUE(runs) << json::to_text(runs.error());
    // Still one run after the restart; running the task again would have added another. Null
    // arguments count as absent here.
    EXPECT_EQ(runs->find("runs")->as_array().size(), 1u);
    auto list = c.call("agent_tasks_list", json::parse(R"({"conversationId":"conv-runtime-1"})").value());
    ASSERT_TRUE(list);
    EXPECT_EQ(list->find("tasks")->as_array().size(), 1u);
}

TEST_F(RealRuntime, ARuntimeDyingMidCommandEndsTheCallUncertainOnceAndNothingIsResent) {
    // The conversation's workspace, bound for the account the test program signs in.
    const auto workspace = dir_.parent_path() / (dir_.filename().string() + "-workspace");
    std::filesystem::create_directories(workspace);
    {
        // This state lives only inside the block, so the settings are saved and the state is gone
        // before the runtime starts.
        app::ManagedState state;
        auto app = std::make_shared<app::AppState>();
        app->data_dir = dir_;
        state.manage(app);
        state.emplace<app::AccountSource>(
            app::AccountSource{[]() -> Result<std::string> { return std::string("test-account"); }});
        ASSERT_TRUE(app::save_workspace_settings(*app, state, "conversation-1", workspace.string(),
                                                 WorkspacePermission::confirmEach));
    }
    BackgroundClient c = client();
    Outcome status = c.ensure();
    ASSERT_TRUE(status);
    std::uint32_t first = pid_of(status);

    // The test holds the ledger's write lock so that the routed command waits inside the runtime.
    sqlite3* ledger = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ / "agent-tasks.sqlite").c_str(), &ledger), SQLITE_OK);
    // BEGIN IMMEDIATE takes SQLite's write lock at once, without writing anything, and other
    // connections that want to write must wait.
    ASSERT_EQ(sqlite3_exec(ledger, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr), SQLITE_OK);
    const json::Value prepare = json::parse(R"({"conversationId":"conversation-1","idempotencyKey":"key-1",)"
                                            R"("draft":{"title":"Wait","command":["true"]}})")
                                    .value();
    auto pending = std::async(std::launch::async, [&] { return c.call("background_command_prepare", prepare); });
    std::this_thread::sleep_for(500ms);
    // Makes sure that the command is still waiting inside the runtime. If it had already finished,
    // the kill would not interrupt it.
    ASSERT_EQ(pending.wait_for(0ms), std::future_status::timeout) << "the command did not wait for the ledger";
    ASSERT_EQ(::kill(static_cast<pid_t>(first), SIGKILL), 0);
    Outcome lost = pending.get();
    // Gives the lock back before the next runtime needs the ledger.
    sqlite3_exec(ledger, "ROLLBACK;", nullptr, nullptr, nullptr);
    sqlite3_close(ledger);

    // The client cannot know whether the command took effect before the connection broke, so it
    // reports uncertainty and asks the user to check instead of trying again.
    EXPECT_EQ(json::to_text(lost.error()),
              R"({"code":"BACKGROUND_UNCERTAIN","message":"后台连接已中断，请重新打开应用核对任务状态后继续"})");
    EXPECT_TRUE(gone(first));
    // The next call starts a new runtime; the lost one was not sent again on the way.
    auto listed = c.call("background_command_list", json::parse(R"({"conversationId":"conversation-1"})").value());
    ASSERT_TRUE(listed) << json::to_text(listed.error());
    // Nothing was recorded: the killed runtime was still waiting for the lock, and neither the
    // client nor the new runtime repeated the command.
    EXPECT_EQ(listed->find("total")->as_u64(), 0u);
    EXPECT_NE(c.endpoint()->pid, first);
}

TEST_F(RealRuntime, OneFolderHasOneRuntime) {
    // Both processes are launched directly, so no client keeps the starts apart and the lock in
    // the folder has to decide.
    auto a = RuntimeLaunch::start(kProgram, dir_);
    auto b = RuntimeLaunch::start(kProgram, dir_);
    ASSERT_TRUE(a && b);
    // The one that lost the lock ends at once with a failed start-up.
    std::optional<int> a_code, b_code;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    // exited() stays empty while a process runs, so the loop ends with the first exit or after ten
    // seconds.
    while (!a_code && !b_code && std::chrono::steady_clock::now() < deadline) {
        a_code = a->exited();
        b_code = b->exited();
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(a_code || b_code);
    // Takes the code of whichever process ended: 1 is the failed start-up, and -1 would mean that
    // neither ended.
    EXPECT_EQ(a_code.value_or(b_code.value_or(-1)), 1);
    // Leaves time for a wrong second exit to show before the survivor is checked.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(a_code && b->exited());

    // The client accepts the survivor rather than launching a third.
    BackgroundClient c = client();
    Outcome status = c.ensure();
    ASSERT_TRUE(status);
    // The status comes from the process that the endpoint file names, so the loser did not
    // overwrite the survivor's endpoint.
    EXPECT_EQ(pid_of(status), c.endpoint()->pid);
    std::ifstream log(dir_ / kLogFile);
    std::string text((std::istreambuf_iterator<char>(log)), {});
    EXPECT_NE(text.find("Could not start Tellan background runtime"), std::string::npos) << text;
}

// The desktop passes its test switch to the runtimes it launches; the runtime takes the test
// channels only when the window tests' variable is set too, as the window does. Catalogues
// that cannot be read show which channels a runtime took: it says it ignored them.
TEST_F(RealRuntime, TakesTheTestChannelsOnlyWithTheSwitchAndTheVariable) {
    const std::filesystem::path desktop = TELLAN_AGENT_DESKTOP;
    std::filesystem::create_directories(dir_ / "home");
    app::testing::EnvVar home("HOME", (dir_ / "home").string());
    // These files do not exist, so a runtime that takes the channel leaves a line in its log, and
    // one that does not stays silent.
    app::testing::EnvVar gis("TELLAN_TEST_GIS_CATALOG", (dir_ / "missing-gis.json").string());
    app::testing::EnvVar speech("TELLAN_TEST_SPEECH_CATALOG", (dir_ / "missing-speech.json").string());
    app::testing::EnvVar host("TELLAN_TEST_SPEECH_MODEL_HOST", "https://127.0.0.1:9");
    // The channels are taken in the first case alone; the others lack the variable, have it set to
    // "0", or lack the switch.
    struct Case {
        std::optional<std::string> variable;
        std::vector<std::string> arguments;
        bool taken;
    } cases[] = {
        {"1", {"--test-automation"}, true},
        {std::nullopt, {"--test-automation"}, false},
        {"0", {"--test-automation"}, false},
        {"1", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variable.value_or("<unset>") + (c.arguments.empty() ? " / no switch" : " / switch"));
        app::testing::EnvVar variable("TELLAN_AGENT_WINDOW_TESTS", c.variable);
        // Starts each case with no log, or lines of the case before would count for this one.
        std::filesystem::remove(dir_ / kLogFile);
        ClientOptions options;
        options.fingerprint = fingerprint_of(desktop);
        options.executable = desktop;
        options.runtime_arguments = c.arguments;
        BackgroundClient runtime(dir_, std::move(options));
        Outcome status = runtime.ensure();
        ASSERT_TRUE(status) << json::to_text(status.error());
        const std::uint32_t pid = pid_of(status);
        // Linux lists a process's arguments here, each closed by a zero byte. It is read before
        // the stop, while the process still exists.
        std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
        std::string args((std::istreambuf_iterator<char>(cmdline)), {});
        // The zero bytes are added as single characters, since a zero inside a string literal
        // would end it early.
        std::string expected = desktop.string() + '\0' + "--background-runtime" + '\0';
        for (const auto& a : c.arguments) expected += a + '\0';
        EXPECT_EQ(args, expected);
        ASSERT_TRUE(runtime.stop_requested());
        // Waits for the end, so the log is complete when it is read and the next case launches a
        // process of its own.
        EXPECT_TRUE(gone(pid));

        std::ifstream log(dir_ / kLogFile);
        std::string text((std::istreambuf_iterator<char>(log)), {});
        EXPECT_EQ(text.find("Tellan test GIS catalogue ignored") != std::string::npos, c.taken) << text;
        EXPECT_EQ(text.find("Tellan test speech catalogue ignored") != std::string::npos, c.taken) << text;
    }
}

TEST_F(RealRuntime, ARuntimeOfAnotherBuildIsReplacedWhenIdle) {
    // The same program linked again: another build with its own fingerprint.
    auto foreign = dir_ / "foreign-build";
    ASSERT_TRUE(testing::write_other_build(kProgram, foreign));
    // Without different fingerprints the second client would simply accept the first runtime and
    // the test would show nothing.
    ASSERT_NE(fingerprint_of(foreign), fingerprint_of(kProgram));

    // This client expects the foreign build's fingerprint, so it accepts the runtime it launched.
    Outcome old = client(foreign).ensure();
    ASSERT_TRUE(old) << json::to_text(old.error());
    // Same folder, other expected fingerprint: the client finds an idle runtime of another build,
    // ends it and launches its own program.
    Outcome current = client().ensure();
    ASSERT_TRUE(current) << json::to_text(current.error());
    EXPECT_TRUE(gone(pid_of(old)));
    EXPECT_NE(pid_of(current), pid_of(old));
    EXPECT_EQ(current->find("fingerprint")->as_string(), fingerprint_of(kProgram));
}

TEST_F(RealRuntime, AFailedStartIsRememberedUntilAnExplicitStart) {
    BackgroundClient missing = client(dir_ / "no-such-program");
    Outcome first = missing.ensure();
    ASSERT_FALSE(first);
    // The start failed at the launch itself; osCode 2 is ENOENT, no such file.
    EXPECT_EQ(json::to_text(first.error()),
              R"({"code":"BACKGROUND_START","diagnostic":{"osCode":2,"recovery":"explicit-background-start","stage":"spawn"},)"
              R"("message":"无法启动下载后台，请点击“恢复后台”后继续原任务"})");
    // Every later call, through any copy, gets the same error without a new launch.
    std::filesystem::remove(dir_ / kLogFile);
    // Copies share the remembered failure, so the copy gets the very same error text.
    BackgroundClient copy = missing;
    EXPECT_EQ(json::to_text(copy.call("jobs_list", json::Value(json::Object{})).error()), json::to_text(first.error()));
    // A launch attempt creates the log, as the explicit start below shows, so its absence after
    // the removal proves that none was made.
    EXPECT_FALSE(std::filesystem::exists(dir_ / kLogFile));
    // An explicit start tries again.
    EXPECT_EQ(json::to_text(missing.start_requested().error()), json::to_text(first.error()));
    EXPECT_TRUE(std::filesystem::exists(dir_ / kLogFile));

    // /bin/false launches but exits with 1 at once, which is reported as another stage with an
    // exit code instead of a system error. A separately made client does not inherit the failure
    // remembered by the first.
    Outcome early = client("/bin/false").ensure();
    ASSERT_FALSE(early);
    EXPECT_EQ(json::to_text(*early.error().find("diagnostic")),
              R"({"exitCode":1,"recovery":"explicit-background-start","stage":"early-exit"})");
}

TEST_F(RealRuntime, MaintenanceHoldsTheRuntimeDownAndRestoresIt) {
    BackgroundClient c = client();
    Outcome status = c.ensure();
    ASSERT_TRUE(status);
    {
        // The hold lasts until the end of the block, where its destructor releases it.
        auto held = c.begin_maintenance();
        ASSERT_TRUE(held) << json::to_text(held.error());
        // A runtime was running when the hold began, so the hold owes it a restart.
        EXPECT_TRUE(held->restart());
        EXPECT_TRUE(gone(pid_of(status)));
        // A second hold is refused as well, so two maintenance runs cannot overlap, and the
        // ordinary call and the stop below are refused for the same reason.
        EXPECT_EQ(code_of(c.begin_maintenance()), "BACKGROUND_MAINTENANCE");
        EXPECT_EQ(code_of(c.call("jobs_list", json::Value(json::Object{}))), "BACKGROUND_MAINTENANCE");
        EXPECT_EQ(code_of(c.stop_requested()), "BACKGROUND_MAINTENANCE");
    }
    // Released: the runtime it stopped runs again.
    Outcome restored = c.observe();
    ASSERT_TRUE(restored);
    EXPECT_NE(pid_of(restored), pid_of(status));

    // The quit keeps it stopped.
    {
        auto held = c.begin_maintenance();
        ASSERT_TRUE(held);
        // Cancels the restart that the release would otherwise make, and the client then counts as
        // stopped, just as after a requested stop.
        held->keep_stopped();
    }
    EXPECT_TRUE(gone(pid_of(restored)));
    EXPECT_TRUE(c.stopped());
    // While stopped nothing is sent and nothing will be restarted.
    auto idle = c.begin_maintenance();
    ASSERT_TRUE(idle);
    // Maintenance can begin while nothing runs, but then the release must not launch a runtime
    // that the user had stopped.
    EXPECT_FALSE(idle->restart());
}

}  // namespace
}  // namespace tellan::background_runtime
