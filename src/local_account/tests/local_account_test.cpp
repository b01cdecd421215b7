// The local account service as the desktop program meets it: its own sign-in flow, token
// refresh and sign-out, the gateway calls of the account pages and the agent, against the
// service on loopback; and what the service refuses (other users, other sites, other names,
// malformed sign-in requests), and how it keeps its folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "local_account/local_account_service.hpp"
#include "local_account/sign_in_grants.hpp"
#include "services/account.hpp"
#include "services/account_profile/account_profile.hpp"
#include "services/gateway.hpp"
#include "services/gateway_commands.hpp"
#include "services/sign_in.hpp"
#include "services/uploads.hpp"
#include "services_harness.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/base/http/client.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/base/process/child.hpp"

namespace tellan::local_account {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using services::testing::Browser;
using services::testing::Call;
using services::testing::Harness;

// A fresh folder for a test, below the build's temporary folder.
stdfs::path test_folder(const std::string& name) {
    // The process id keeps test runs side by side out of each other's folders. The folder is
    // removed but not made again, so a test that needs it beforehand creates it itself.
    auto dir = stdfs::temp_directory_path() / ("tellan-local-account-" + std::to_string(::getpid())) / name;
    stdfs::remove_all(dir);
    return dir;
}

std::unique_ptr<LocalAccountService> serve(const stdfs::path& dir) {
    // The opened folder is moved into the service, which holds it from then on; a test that wants
    // to open the folder again resets the service first.
    auto folder = AccountFolder::open(dir);
    EXPECT_TRUE(folder) << folder.error();
    auto service = LocalAccountService::start(std::move(*folder));
    EXPECT_TRUE(service) << service.error();
    return std::move(*service);
}

// Reads the id from the account file on disk, not from the running service, so tests can compare
// what was stored with what the program was told.
std::string user_of(const stdfs::path& dir) { return json::from_text<Account>(fs::read_file(dir / kAccountFile).value())->userId; }

// One request as a program or a browser sends it; the headers are "Name: value" lines.
http::Response ask(const std::string& method, const std::string& url, std::vector<std::string> headers = {},
                   const std::string& body = "") {
    auto client = http::Client::create({.timeout = 10s, .headers = std::move(headers)}).value();
    // A GET is sent without a body, whatever was passed; any other method sends the body even when
    // it is empty. A failed transfer is recorded as a test failure and gives back a default
    // response, so the caller's own checks still run.
    auto answer = client.request(method, url, method == "GET" ? nullptr : &body);
    EXPECT_TRUE(answer) << url << ": " << answer.error();
    return answer.value_or(http::Response{});
}

std::string error_code(const http::Response& answer) {
    auto body = json::parse(answer.body);
    // Takes both shapes of an error: {"error":{"code":"X"}} and {"error":"X"} each give X.
    // Anything else gives the whole body, so a failed comparison prints what the service really
    // said.
    const json::Value* error = body && body->is_object() ? body->find("error") : nullptr;
    if (error && error->is_object()) error = error->find("code");
    return error && error->is_string() ? error->as_string() : answer.body;
}

// The program signed in to the service through its own flow.
struct SignedIn {
    // The harness must point at the service and have its browser hook before begin_sign_in, which
    // is what opens the URL. The hook captures this, so the object has to stay where it was built.
    explicit SignedIn(const std::string& name) : dir(test_folder(name)), service(serve(dir)), h(name) {
        h.point_at(service->origin());
        h.on_open = [this](const std::string& url) { return browser.open(url); };
        auto begun = services::begin_sign_in(h.state, false, services::kCallbackWait);
        EXPECT_TRUE(begun) << begun.error();
        page = browser.pages.at(0).get();
        // The page can arrive before the flow is marked as ended, so this polls up to 200 times 20
        // ms, about 4 seconds. Running out of time is not reported here; the checks of the test
        // itself would show it.
        for (int i = 0; i < 200 && flow_active(); ++i) std::this_thread::sleep_for(20ms);
    }
    bool flow_active() {
        // The lock is held for the one read only, so the flow can take it and finish between two
        // polls.
        std::lock_guard lock(h.state.flow().lock);
        return h.state.flow().flow.active;
    }
    // The tokens as the program stored them for this origin. The two unwraps stand for two
    // failures: the load going wrong, and nothing being stored.
    services::Tokens tokens() { return services::load_account_tokens(h.state, service->origin()).value().value(); }

    // Members are built in this order and destroyed in reverse: the folder's path must be set
    // before serve uses it, and the service outlives the harness and browser that talk to it.
    stdfs::path dir;
    std::unique_ptr<LocalAccountService> service;
    Harness h;
    Browser browser;
    std::string page;
};

TEST(LocalAccount, SignsTheProgramInWithOneVisitAndAnswersItsAccountCalls) {
    SignedIn s("sign-in");
    EXPECT_TRUE(s.page.starts_with("200 ")) << s.page;
    EXPECT_NE(s.page.find("Tellan 授权成功"), std::string::npos);
    {
        std::lock_guard lock(s.h.state.flow().lock);
        EXPECT_EQ(s.h.state.flow().flow.last_error, std::nullopt);
    }
    const std::string user = user_of(s.dir);
    EXPECT_TRUE(user.starts_with("local-")) << user;
    // The id that the program learned while signing in must be the one in the account file.
    EXPECT_EQ(services::current_user_id(s.h.state).value(), user);

    // The folder holds the key and numbers, never a token.
    const auto tokens = s.tokens();
    for (const auto& entry : stdfs::directory_iterator(s.dir)) {
        // An entry that cannot be read makes value() throw and fails the test, so no file is
        // passed over unsearched.
        const std::string text = fs::read_file(entry.path()).value();
        for (const auto& secret : {tokens.access_token, tokens.refresh_token})
            EXPECT_EQ(text.find(secret), std::string::npos) << entry.path();
    }

    // The program's own requests: what a local service offers, and what it says it does not.
    struct Case {
        std::string path;
        std::string expected;  // the answer's text, or the error's code and message
    };
    const std::vector<Case> cases = {
        {"/api/agent/usage",
         R"({"committedTokens":0,"hostedModels":false,"limitTokens":0,"quotaEnforced":true,"remainingTokens":0,"reservedTokens":0})"},
        {"/api/agent/capabilities", "GATEWAY_ERROR 模型请求失败，请稍后重试"},
        {"/api/agent/messages?clientVersion=0.2.17", R"({"messages":[]})"},
        {"/v1/payments/history/usage?limit=50", R"({"nextCursor":null,"records":[]})"},
        {"/v1/payments/status", "PAYMENT_UNAVAILABLE 当前服务尚未开放支付，现有测试模式不受影响"},
        {"/api/agent/generations/abcdefgh", "GENERATION_NOT_FOUND 模型请求尚未到达服务端，可用原请求编号重试"},
    };
    for (const auto& c : cases) {
        auto got = services::gateway_request_json(s.h.state, c.path);
        // Success and error are both turned into one string, so a case that expects an error also
        // fails if the request succeeds, and the other way round.
        EXPECT_EQ(got ? json::to_text(*got) : services::testing::coded(got.error()), c.expected) << c.path;
    }
    // Asking for a generation, with ids and an empty message list, meets the same error code as
    // the capabilities query above: no hosted models are on offer.
    auto hosted = services::gateway_request_json(
        s.h.state, "/api/agent/generations", json::object({{"generationId", "g1"}, {"conversationId", "c1"}, {"messages", json::Array{}}}));
    EXPECT_EQ(hosted.error().code, "GATEWAY_ERROR");
    EXPECT_EQ(json::to_text(services::sponsor_catalogue_fetch(s.h.state).value()), R"({"sponsors":[]})");

    Call call;
    auto snapshot = services::agent_payment_snapshot(call.ctx, app::Managed<services::ServiceState>(s.h.state));
    // The payment status was refused above, yet the snapshot as a whole must succeed, with payment
    // unavailable and a null wallet in place of an error.
    ASSERT_TRUE(snapshot) << services::testing::coded(snapshot.error());
    EXPECT_EQ((*snapshot)["status"]["available"], json::Value(false));
    EXPECT_EQ((*snapshot)["status"]["billingMode"], json::Value("token-quota"));
    EXPECT_TRUE((*snapshot)["wallet"].is_null());

    // One event carries a diagnostic and the other has only its kind; both must be counted, hence
    // 2.
    auto events = json::parse(R"([{"kind":"download","reason":"provider","diagnostic":{"sources":[]}},{"kind":"download"}])").value();
    auto receipt = services::upload_download_events(s.h.state, user, events);
    ASSERT_TRUE(receipt) << services::testing::coded(receipt.error());
    EXPECT_EQ((*receipt)["accepted"], json::Value(2));
    EXPECT_EQ((*receipt)["download_detail_version"], json::Value(0));

    // This call is given the origin, token and user id directly. An empty email and a missing
    // avatar are a valid profile here, not a failure.
    auto profile = services::fetch_account_profile(s.service->origin(), tokens.access_token, user);
    ASSERT_TRUE(profile) << services::testing::coded(profile.error());
    EXPECT_EQ(profile->email, "");
    EXPECT_FALSE(profile->avatarDataUrl);
}

TEST(LocalAccount, TokensRefreshOutliveARestartAndEndAtSignOut) {
    SignedIn s("tokens");
    const auto first = s.tokens();
    // Due: the program refreshes before its next request, once.
    auto due = first;
    // Only the program's own copy is changed: it now expires in 10 seconds, near enough for
    // fresh_account_tokens to renew it, while the service still holds the original expiry.
    due.access_expires_at = services::unix_now_secs() + 10;
    ASSERT_TRUE(services::store_account_tokens(s.h.state, due));
    auto fresh = services::fresh_account_tokens(s.h.state, s.service->origin());
    ASSERT_TRUE(fresh) << services::testing::coded(fresh.error());
    EXPECT_NE(fresh->access_token, first.access_token);
    EXPECT_NE(fresh->refresh_token, first.refresh_token);
    const std::string token_url = s.service->origin() + "/api/tellan/oauth/token";
    // Sends the refresh straight to the service, past the program's token store, so that tokens
    // the program has already replaced can be tried.
    const auto refresh_with = [&](const std::string& token) {
        return ask("POST", token_url, {"Content-Type: application/x-www-form-urlencoded"},
                   http::form_encode({{"grant_type", "refresh_token"}, {"client_id", "tellan-agent-desktop"}, {"refresh_token", token}}))
            .status;
    };
    EXPECT_EQ(refresh_with(first.refresh_token), 400) << "a spent refresh token";
    const auto usage = [&](const std::string& access) {
        return ask("GET", s.service->origin() + "/api/agent/usage", {"Authorization: Bearer " + access}).status;
    };
    // A refresh also ends the access token before it, although that token's time at the service
    // had not run out.
    EXPECT_EQ(usage(first.access_token), 401);

    // The same folder started again keeps its port, account and sign-in.
    const std::string origin = s.service->origin();
    // The reset must come first: in a plain assignment serve would run while the old service was
    // still alive and holding its port and folder.
    s.service.reset();
    s.service = serve(s.dir);
    EXPECT_EQ(s.service->origin(), origin);
    // No new sign-in happens in between, so this passes only if the restarted service accepts the
    // token that the program already holds.
    EXPECT_TRUE(services::gateway_request_json(s.h.state, "/api/agent/usage"));

    Call call;
    auto out = services::auth_logout(call.ctx, app::Managed<services::ServiceState>(s.h.state));
    ASSERT_TRUE(out) << services::testing::coded(out.error());
    // The test kept its own copy of the tokens, so these two checks show that the service itself
    // ended them and that the program did not merely forget them.
    EXPECT_EQ(usage(fresh->access_token), 401);
    EXPECT_EQ(refresh_with(fresh->refresh_token), 400);
}

TEST(LocalAccount, AnswersOnlyItsOwnUserOnItsOwnLoopbackName) {
    const auto dir = test_folder("loopback");
    auto service = serve(dir);
    const std::string port = std::to_string(service->port());
    const std::string probe = "/api/tellan/oauth/authorize";
    // Without a query the authorisation path answers this error, which serves as a sign of life
    // for the checks that follow.
    EXPECT_EQ(error_code(ask("GET", service->origin() + probe)), "INVALID_OAUTH_REQUEST");

    // Bound to 127.0.0.1 alone: the rest of the loopback network meets a closed port.
    auto client = http::Client::create({.timeout = 5s}).value();
    // The request itself has to fail. An HTTP answer of any status, even a refusal, would mean
    // that something listens on this address.
    EXPECT_FALSE(client.get("http://127.0.0.2:" + port + probe)) << "answered on 127.0.0.2";
    // A name made to resolve here (DNS rebinding) is not this service's.
    for (const std::string& host : std::vector<std::string>{"evil.example:" + port, "localhost:" + port, "127.0.0.1"}) {
        auto answer = ask("GET", service->origin() + probe, {"Host: " + host});
        EXPECT_EQ(answer.status, 421) << host;
        EXPECT_EQ(error_code(answer), "MISDIRECTED_REQUEST") << host;
    }

    // Another user of the machine reaches the port, and is refused.
    if (::geteuid() != 0) GTEST_SKIP() << "another user's request needs root to make";
    process::Launch launch;
    // setpriv switches to user and group 65534 and drops root's other groups before curl runs. The
    // -w format adds a space and the status after the body, so one string shows both, ending in "
    // 403".
    launch.argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "curl", "-s", "-w", " %{http_code}",
                   service->origin() + probe};
    launch.out = process::Stream::Pipe;
    auto other = process::run(launch, 20s);
    ASSERT_TRUE(other) << other.error();
    EXPECT_EQ(other->out, R"({"error":{"code":"FOREIGN_USER"}} 403)");
}

TEST(LocalAccount, RefusesOtherSitesAndRequestsNotOfTheProgram) {
    const auto dir = test_folder("refusals");
    auto service = serve(dir);
    const std::string origin = service->origin();
    // The callback is only read from the Location header and passed back in the exchange, so
    // nothing needs to listen on port 4567.
    const std::string redirect = "http://127.0.0.1:4567/oauth/callback";
    const std::string verifier(96, 'v');
    const auto query = [&](std::vector<std::pair<std::string, std::string>> changes) {
        http::FormPairs pairs = {{"response_type", "code"},         {"client_id", "tellan-agent-desktop"},
                                 {"redirect_uri", redirect},       {"scope", "tellan:agent"},
                                 {"code_challenge", s256_challenge(verifier)}, {"code_challenge_method", "S256"},
                                 {"state", "s1"}};
        // Changes overwrite pairs that are already in the list; a name not in it is ignored. The
        // "no state" case therefore sends an empty state and does not leave the parameter out.
        for (const auto& [name, value] : changes)
            for (auto& pair : pairs)
                if (pair.first == name) pair.second = value;
        return origin + "/api/tellan/oauth/authorize?" + http::form_encode(pairs);
    };

    struct Case {
        std::string name;
        std::string url;
        std::vector<std::string> headers;
        int status;
    };
    // The two accepted cases are the measure for the rest: the 403 rows send the same query and
    // differ in one header, the 400 rows differ in one parameter, so each refusal can be put down
    // to that one change.
    const std::vector<Case> cases = {
        {"the program's request", query({}), {}, 302},
        {"opened by the program from the page of its own origin", query({}), {"Origin: " + origin, "Sec-Fetch-Site: same-origin"}, 302},
        {"another site's script", query({}), {"Origin: https://evil.example"}, 403},
        {"another site's link", query({}), {"Sec-Fetch-Site: cross-site"}, 403},
        {"a sibling site's link", query({}), {"Sec-Fetch-Site: same-site"}, 403},
        {"another program", query({{"client_id", "other-app"}}), {}, 400},
        {"a redirect off the machine", query({{"redirect_uri", "http://192.168.1.2:4567/oauth/callback"}}), {}, 400},
        {"a redirect by name", query({{"redirect_uri", "http://localhost:4567/oauth/callback"}}), {}, 400},
        {"a redirect elsewhere on loopback", query({{"redirect_uri", "http://127.0.0.1:4567/other"}}), {}, 400},
        {"a redirect without a port", query({{"redirect_uri", "http://127.0.0.1/oauth/callback"}}), {}, 400},
        {"a plain challenge", query({{"code_challenge_method", "plain"}}), {}, 400},
        {"another scope", query({{"scope", "admin"}}), {}, 400},
        {"no state", query({{"state", ""}}), {}, 400},
    };
    for (const auto& c : cases) {
        auto answer = ask("GET", c.url, c.headers);
        EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.body;
        // A refusal must not carry a Location header, or the browser would be sent on to a
        // redirect address that the service had just turned down.
        EXPECT_EQ(answer.header("location") != nullptr, c.status == 302) << c.name;
    }
    // The token form from another site's page is refused before it is read.
    auto foreign = ask("POST", origin + "/api/tellan/oauth/token",
                       {"Origin: https://evil.example", "Content-Type: application/x-www-form-urlencoded"}, "grant_type=refresh_token");
    // The form also lacks a client id and a token. An error about the form would therefore show
    // that the origin was not checked first.
    EXPECT_EQ(error_code(foreign), "FOREIGN_ORIGIN");

    // A code goes back only to its callback, once, and only with the verifier of its challenge.
    const auto code_of = [&] {
        // Each call asks for a new code, so the attempts below do not spend one another's.
        auto granted = ask("GET", query({}));
        auto back = http::parse_url(*granted.header("location")).value();
        EXPECT_EQ(back.scheme + "://" + back.host + ":" + std::to_string(*back.port) + back.path, redirect);
        auto pairs = http::form_decode(back.query.value_or(""));
        // The pairs are read by position: authorization_redirect writes the code first and the
        // state second.
        EXPECT_EQ(pairs.at(1), (std::pair<std::string, std::string>{"state", "s1"}));
        return pairs.at(0).second;
    };
    const auto exchange = [&](const std::string& code, const std::string& with, const std::string& to) {
        return ask("POST", origin + "/api/tellan/oauth/token", {"Content-Type: application/x-www-form-urlencoded"},
                   http::form_encode({{"grant_type", "authorization_code"}, {"client_id", "tellan-agent-desktop"},
                                      {"redirect_uri", to}, {"code", code}, {"code_verifier", with}}))
            .status;
    };
    // The wrong verifier already spends the code, because redeem erases the grant before it
    // compares. The right verifier is then refused with the same code, so nobody gets a second
    // guess.
    const std::string wrong = code_of();
    EXPECT_EQ(exchange(wrong, std::string(96, 'w'), redirect), 400) << "another verifier";
    EXPECT_EQ(exchange(wrong, verifier, redirect), 400) << "a code already tried";
    // Only the port differs, 4568 for 4567, and verifier and code are good: the redirect must
    // match the one in the request exactly.
    EXPECT_EQ(exchange(code_of(), verifier, "http://127.0.0.1:4568/oauth/callback"), 400) << "another callback";
    const std::string good = code_of();
    EXPECT_EQ(exchange(good, verifier, redirect), 200);
    EXPECT_EQ(exchange(good, verifier, redirect), 400) << "a code used";
}

TEST(LocalAccount, KeepsItsFolderPrivateAndNeverRemakesItsAccount) {
    const auto dir = test_folder("private");
    stdfs::create_directories(dir);
    // The folder starts as 0744 and the session file below as 0604, so the strict modes expected
    // later can come only from the service tightening what it finds.
    stdfs::permissions(dir, stdfs::perms::owner_all | stdfs::perms::group_read | stdfs::perms::others_read);
    // A session left from before, without a key or an account beside it. Its generation of 4 is
    // the floor for the check further down.
    std::ofstream(dir / kSessionFile) << R"({"generation":4,"accessExpiresAt":0,"signedIn":false})";
    stdfs::permissions(dir / kSessionFile, stdfs::perms::owner_read | stdfs::perms::owner_write | stdfs::perms::others_read);
    auto service = serve(dir);
    const auto mode = [](const stdfs::path& path) {
        // lstat looks at the entry itself and does not follow a link. The mask drops the file
        // type: a regular file's 0100600 becomes 0600.
        struct stat st{};
        EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    };
    EXPECT_EQ(mode(dir), 0700u);
    for (const char* name : {kKeyFile, kAccountFile, kSessionFile, kServiceFile}) EXPECT_EQ(mode(dir / name), 0600u) << name;
    EXPECT_EQ(fs::read_file(dir / kKeyFile)->size(), 32u);
    const std::string user = user_of(dir);
    const std::string key = fs::read_file(dir / kKeyFile).value();
    const auto generation = json::from_text<Session>(fs::read_file(dir / kSessionFile).value())->generation;
    EXPECT_GT(generation, 4u) << "the generation went back";
    service.reset();

    // A start after a damaged key makes a new key and signs out; the account stays.
    std::ofstream(dir / kKeyFile, std::ios::trunc) << "short";
    auto again = AccountFolder::open(dir);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->account().userId, user);
    EXPECT_NE(again->key(), key);
    EXPECT_FALSE(again->session().signedIn);
    // The generation must rise again when the key is replaced, not start over.
    EXPECT_GT(again->session().generation, generation);

    // What the folder holds for the account is never made anew: a start is refused instead.
    struct Case {
        std::string name;
        // Run in the loop right before the folder is opened, so the damage adds up in the listed
        // order; the second case first removes the broken file that the first one left.
        std::function<void()> damage;
    };
    const std::vector<Case> refused = {
        {"an account file that cannot be read", [&] { std::ofstream(dir / kAccountFile, std::ios::trunc) << "{"; }},
        {"a link in the account file's place", [&] {
             stdfs::remove(dir / kAccountFile);
             stdfs::create_symlink("/etc/hostname", dir / kAccountFile);
         }},
    };
    for (const auto& c : refused) {
        c.damage();
        auto opened = AccountFolder::open(dir);
        EXPECT_FALSE(opened) << c.name;
    }
    if (::geteuid() != 0) GTEST_SKIP() << "a folder of another user needs root to make";
    const auto other = test_folder("another-user");
    stdfs::create_directories(other);
    // Root could still read and write this folder, so the refusal has to come from a check of the
    // owner and not from a failed file access.
    ASSERT_EQ(::chown(other.c_str(), 65534, 65534), 0);
    auto foreign = AccountFolder::open(other);
    ASSERT_FALSE(foreign);
    EXPECT_NE(foreign.error().find("belongs to another user"), std::string::npos) << foreign.error();
}

// The program itself, as scripts/run starts it.
struct Started {
    process::Child child;
    std::string origin;
};

Started start_program(const stdfs::path& dir) {
    process::Launch launch;
    launch.argv = {TELLAN_LOCAL_ACCOUNT, "--data-dir", dir.string()};
    // The program prints its ready line on standard output, which is read below; its error output
    // goes straight to the test's own.
    launch.out = process::Stream::Pipe;
    launch.err = process::Stream::Inherit;
    auto child = process::Child::start(launch);
    EXPECT_TRUE(child) << child.error();
    // Read one byte at a time, so nothing after the first newline is taken from the pipe. If the
    // program ends early, read stops returning 1, the loop ends and the incomplete line fails the
    // JSON check.
    std::string line;
    char c;
    while (line.find('\n') == std::string::npos && ::read(child->out(), &c, 1) == 1) line += c;
    auto ready = json::parse(line);
    EXPECT_TRUE(ready && ready->is_object()) << line;
    return {std::move(*child), ready && ready->is_object() ? (*ready)["origin"].as_string() : ""};
}

TEST(LocalAccountProgram, OneStartServesAFolderAndTheNextTakesOverWhenItEnds) {
    const auto dir = test_folder("program");
    auto first = start_program(dir);
    ASSERT_TRUE(first.origin.starts_with("http://127.0.0.1:")) << first.origin;
    const std::string probe = first.origin + "/api/tellan/oauth/authorize";
    // 400 is the healthy answer here, since the probe has no query.
    EXPECT_EQ(ask("GET", probe).status, 400);

    // A second start names the origin that serves the folder and waits.
    auto second = start_program(dir);
    EXPECT_EQ(second.origin, first.origin);
    // A false result means that the program was still running after 200 ms: it waits and does not
    // exit because the folder is taken.
    EXPECT_FALSE(second.child.wait_for(200ms));
    EXPECT_TRUE(first.child.stop(5s).ok());
    // A client of its own instead of ask, which would record a failure for each connection refused
    // while the second program takes over.
    auto client = http::Client::create({.timeout = 2s}).value();
    bool served = false;
    // Up to 100 tries with 50 ms between them, about 5 seconds of waiting besides the requests.
    // The probe keeps the first program's URL, so the successor must answer on the same port.
    for (int i = 0; i < 100 && !served; ++i) {
        auto answer = client.get(probe);
        served = answer && answer->status == 400;
        if (!served) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(served) << "the second start did not take the folder over";
    EXPECT_TRUE(second.child.stop(5s).ok());
}

}  // namespace
}  // namespace tellan::local_account
