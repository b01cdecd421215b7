// The signed-in user, the token refresh, auth_status and auth_logout.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/blocking_pool.hpp"
#include "app/managed_state.hpp"
#include "identity_fixture.hpp"
#include "services/account.hpp"
#include "services_harness.hpp"

namespace tellan::services {
namespace {

using testing::Harness;
using testing::ServiceFixture;

// The entry carries the fixture's own origin, because tokens are stored and looked up by origin.
// Its tokens use the letters 'a' and 'r' with number 0, which no refresh answer in these tests
// repeats. expires_at is an absolute time in unix seconds, not a lifetime, so the value 1 stands
// for tokens that expired long ago.
Tokens tokens_for(const ServiceFixture& f, std::uint64_t expires_at, std::string user = "user-1") {
    return Tokens{f.origin(), ServiceFixture::token('a', 0), ServiceFixture::token('r', 0), std::move(user), expires_at};
}

// The capital letters and number 1 keep these tokens apart from those of tokens_for, so finding
// token('A', 1) proves that the refresh answer was taken over. The lifetime of 3600 s lies far
// above the refresh margin, so the next call does not refresh again.
std::string refreshed_body() {
    return "{\"access_token\":\"" + ServiceFixture::token('A', 1) + "\",\"refresh_token\":\"" +
           ServiceFixture::token('R', 1) + "\",\"user_id\":\"user-1\",\"expires_in\":3600}";
}

using testing::Call;

// The user id is read from the store once while the account is unchanged, and a change made
// through another state (another data folder or process over the same store) shows at the next
// call; without the account's change mark every call reads the store.
TEST(SignedInUser, ReadOnceWhileUnchangedAndChangesSeenAtOnce) {
    ServiceFixture f;
    // The store counts its reads, and both harnesses hold the same one, so a write through `other`
    // changes what `h` would read.
    auto store = std::make_shared<platform::MemoryCredentialStore>();
    Harness h("user-cache", store);
    Harness other("user-cache-other", store);  // the same store and, through the variable, the same lock folder
    // Both states need the same origin, since the stored entry is keyed by it; with different
    // origins `other` would change a different account.
    h.point_at(f.origin());
    other.point_at(f.origin());
    ASSERT_TRUE(store_account_tokens(h.state, tokens_for(f, unix_now_secs() + 3600)));
    // Counted after the tokens are stored, so reads made while storing do not matter. The first of
    // the five calls reads the store and the other four are answered from what it kept: a
    // difference of 1.
    const auto before = store->reads();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(current_user_id(h.state).value(), "user-1");
    EXPECT_EQ(store->reads() - before, 1u);

    // These changes go around `h.state`, which can notice them only through something kept outside
    // its own memory. A deletion counts as a change too, and the signed-out answer must not be
    // kept past the next sign-in, hence user-3 after AUTH_REQUIRED.
    ASSERT_TRUE(store_account_tokens(other.state, tokens_for(f, unix_now_secs() + 3600, "user-2")));
    EXPECT_EQ(current_user_id(h.state).value(), "user-2");
    ASSERT_TRUE(delete_account_tokens(other.state, f.origin()));
    EXPECT_EQ(current_user_id(h.state).error().code, "AUTH_REQUIRED");
    ASSERT_TRUE(store_account_tokens(other.state, tokens_for(f, unix_now_secs() + 3600, "user-3")));
    EXPECT_EQ(current_user_id(h.state).value(), "user-3");
    // Its own change too, and a mark removed meanwhile.
    ASSERT_TRUE(store_account_tokens(h.state, tokens_for(f, unix_now_secs() + 3600, "user-4")));
    EXPECT_EQ(current_user_id(h.state).value(), "user-4");
    // With the mark removed, the entry is written straight to the store, so no account function
    // leaves a new mark. A mark that has gone must therefore count as a change; otherwise the kept
    // user-4 would still be answered.
    for (const auto& entry : std::filesystem::directory_iterator(*account_lock_folder()))
        if (entry.path().extension() == ".changed") std::filesystem::remove(entry.path());
    ASSERT_TRUE(store->write(kCredentialService, account_key(f.origin()),
                             json::to_text(tokens_for(f, unix_now_secs() + 3600, "user-5"))));
    EXPECT_EQ(current_user_id(h.state).value(), "user-5");

    // No lock folder to keep the mark in: every call reads the store.
    testing::write_file(h.dir / "not-a-folder", "");
    // The variable names a plain file, and no folder can be made below a file, so the lock folder
    // is unavailable from here to the end of the test.
    testing::ScopedEnv no_folder("XDG_STATE_HOME", (h.dir / "not-a-folder").string());
    const auto unmarked = store->reads();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(current_user_id(h.state).value(), "user-5");
    EXPECT_EQ(store->reads() - unmarked, 3u);
}

// One state goes through nothing stored, expired tokens, tokens without a user, another origin, a
// broken services file and an unavailable store. The steps build on each other: the tokens stored
// last are those that the later origin check still finds.
TEST(SignedInUser, NeedsTokensOfTheOriginWithAUserId) {
    ServiceFixture f;
    Harness h("user");
    h.point_at(f.origin());
    EXPECT_EQ(current_user_id(h.state).error(), CommandError("AUTH_REQUIRED", "请先登录 Tellan"));
    ASSERT_TRUE(store_account_tokens(h.state, tokens_for(f, 1)));
    EXPECT_EQ(current_user_id(h.state).value(), "user-1") << "an expired token still names the user";

    Call call;
    // The status follows the same rule as current_user_id: tokens that expired at second 1 still
    // count as connected, because expiry is a matter for the refresh and not for who is signed in.
    auto status = auth_status(call.ctx, app::Managed<ServiceState>(h.state));
    EXPECT_EQ(json::to_text(status.value()), R"({"state":"connected","userId":"user-1","error":null})");

    // Tokens without a user id are signed out for every caller alike.
    ASSERT_TRUE(store_account_tokens(h.state, tokens_for(f, 1, "")));
    EXPECT_EQ(current_user_id(h.state).error().code, "AUTH_REQUIRED");
    EXPECT_EQ(auth_status(call.ctx, app::Managed<ServiceState>(h.state))->state, "disconnected");
    // These tokens have expired as well, yet the missing user id decides: the caller gets the same
    // code as when nothing is stored.
    EXPECT_EQ(fresh_account_tokens(h.state, f.origin()).error().code, "AUTH_REQUIRED");

    // Another origin makes the account signed out without touching the entry.
    testing::write_file(h.dir / "agent-services.json",
                        R"({"identityOrigin":"http://127.0.0.1:1","gatewayOrigin":"http://127.0.0.1:1"})");
    // The services file was rewritten under a living state, so the origin has to be looked up
    // again for the call and not kept from the first one.
    EXPECT_EQ(current_user_id(h.state).error().code, "AUTH_REQUIRED");
    EXPECT_TRUE(load_account_tokens(h.state, f.origin()).value());

    // A lone brace is not valid JSON, so no origin can be read. auth_status reports this as a
    // state of its own and not as an error.
    testing::write_file(h.dir / "agent-services.json", "{");
    auto unconfigured = auth_status(call.ctx, app::Managed<ServiceState>(h.state));
    EXPECT_EQ(unconfigured->state, "unconfigured");
    h.point_at(f.origin());
    // The origin has to be valid again first, or "unconfigured" would hide the store's failure. A
    // store that cannot be reached is an error and not "disconnected", because whether somebody is
    // signed in is then unknown.
    h.memory->set_unavailable(true);
    EXPECT_EQ(auth_status(call.ctx, app::Managed<ServiceState>(h.state)).error().code, "CREDENTIAL_STORE");
}

// Each case pairs the time left on the stored tokens with one answer of the identity service, and
// checks the returned value, whether a request went out and what the store holds afterwards. Only
// a refusal with 401 or 403 removes the tokens; after the other failures they stay, so a later
// call can try again.
TEST(TokenRefresh, FollowsTheMarginAndTheIdentityAnswer) {
    struct Case {
        const char* name;
        std::int64_t expires_in_secs;  // from now
        int status;                    // fixture's refresh answer; 0: its normal answer
        std::string body;
        std::string error;  // expected code, empty for success
        // Says that a request reached the token endpoint, not that it succeeded: the 500 case has
        // it true although the call fails.
        bool refreshed;
        bool kept;  // the stored tokens are the original ones afterwards
    };
    // The margin is 30 s: 30 s left is inside it and 40 s is not. The failing cases start with 0 s
    // left, so a refresh is due and the answer alone decides. The zero lifetime case uses 43-byte
    // tokens, so its lifetime is the one thing wrong; the case before it shortens only the access
    // token, to 42.
    const Case cases[] = {
        // The clock runs on while the case is set up: the case above the margin keeps ten seconds of it.
        {"40 s left: no refresh", 40, 0, "", "", false, true},
        {"30 s left: refresh", 30, 0, "", "", true, false},
        {"401 deletes", 0, 401, "", "AUTH_EXPIRED", true, false},
        {"403 deletes", 0, 403, "", "AUTH_EXPIRED", true, false},
        {"402 keeps", 0, 402, "", "IDENTITY_UNAVAILABLE", true, true},
        {"500 keeps", 0, 500, "", "IDENTITY_UNAVAILABLE", true, true},
        {"42-byte access token", 0, 200,
         R"({"access_token":")" + std::string(42, 'a') + R"(","refresh_token":")" + std::string(43, 'r') +
             R"(","user_id":"u","expires_in":60})",
         "INVALID_TOKEN_RESPONSE", true, true},
        {"zero lifetime", 0, 200,
         R"({"access_token":")" + std::string(43, 'a') + R"(","refresh_token":")" + std::string(43, 'r') +
             R"(","user_id":"u","expires_in":0})",
         "INVALID_TOKEN_RESPONSE", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture for each case starts the request count at zero and keeps tokens of one
        // case out of the next.
        ServiceFixture f;
        // The handler holds a reference to the case, which is allowed because the array of cases
        // outlives the fixture.
        f.on("POST /api/tellan/oauth/token", [&c](const ::tellan::testing::Request& req, ::tellan::testing::Response& res) {
            if (c.status == 0) {
                EXPECT_EQ(req.get_param_value("refresh_token"), ServiceFixture::token('r', 0));
                res.set_content(refreshed_body(), "application/json");
                return;
            }
            res.status = c.status;
            res.set_content(c.body, "application/json");
        });
        Harness h("refresh");
        h.point_at(f.origin());
        const Tokens original = tokens_for(f, unix_now_secs() + c.expires_in_secs);
        ASSERT_TRUE(store_account_tokens(h.state, original));
        auto fresh = fresh_account_tokens(h.state, f.origin());
        EXPECT_EQ(f.count("POST /api/tellan/oauth/token") > 0, c.refreshed);
        auto stored = load_account_tokens(h.state, f.origin()).value();
        if (c.error.empty()) {
            ASSERT_TRUE(fresh) << fresh.error();
            ASSERT_TRUE(stored);
            // The tokens handed out must equal the stored ones. After a refresh the answer also
            // brings a new refresh token, which would be lost if it were returned without being
            // written.
            EXPECT_EQ(*stored, *fresh);
        } else {
            ASSERT_FALSE(fresh);
            EXPECT_EQ(fresh.error().code, c.error);
        }
        // A case that neither keeps the tokens nor expects an error is the successful refresh,
        // already covered by the comparison above. The remaining branch is the refused refresh,
        // which must leave no entry and no kept user id.
        if (c.kept) {
            EXPECT_EQ(stored, original);
        } else if (!c.error.empty()) {
            EXPECT_EQ(stored, std::nullopt);
            EXPECT_EQ(current_user_id(h.state).error().code, "AUTH_REQUIRED");
        }
    }
}

// Fresh tokens are read from the store once while the account is unchanged, shared with the
// user id; a change through another state shows at the next call.
TEST(TokenRefresh, FreshTokensAreReadOnceWhileUnchanged) {
    ServiceFixture f;
    auto store = std::make_shared<platform::MemoryCredentialStore>();
    Harness h("token-cache", store);
    Harness other("token-cache-other", store);
    h.point_at(f.origin());
    other.point_at(f.origin());
    const Tokens first = tokens_for(f, unix_now_secs() + 3600);
    ASSERT_TRUE(store_account_tokens(h.state, first));
    const auto before = store->reads();
    for (int i = 0; i < 5; ++i) {
        auto fresh = fresh_account_tokens(h.state, f.origin());
        ASSERT_TRUE(fresh) << fresh.error();
        EXPECT_EQ(*fresh, first);
    }
    // The user id comes from the read already made for the tokens, so five token calls and this
    // one add up to a single read.
    EXPECT_EQ(current_user_id(h.state).value(), "user-1");
    EXPECT_EQ(store->reads() - before, 1u);

    // Each field that can differ for the same origin does so, apart from the expiry, so a copy
    // that mixes old and new tokens fails the comparison.
    const Tokens second{f.origin(), ServiceFixture::token('b', 0), ServiceFixture::token('s', 0), "user-2",
                        unix_now_secs() + 3600};
    ASSERT_TRUE(store_account_tokens(other.state, second));
    auto changed = fresh_account_tokens(h.state, f.origin());
    ASSERT_TRUE(changed) << changed.error();
    EXPECT_EQ(*changed, second);
    ASSERT_TRUE(delete_account_tokens(other.state, f.origin()));
    EXPECT_EQ(fresh_account_tokens(h.state, f.origin()).error().code, "AUTH_REQUIRED");
    // Tokens inside the margin are refreshed, not taken from what was read.
    f.on("POST /api/tellan/oauth/token", [](const ::tellan::testing::Request&, ::tellan::testing::Response& res) {
        res.set_content(refreshed_body(), "application/json");
    });
    ASSERT_TRUE(store_account_tokens(other.state, tokens_for(f, unix_now_secs() + 5)));
    // Asked first on purpose: the call makes `h.state` read the tokens with 5 s left, so the next
    // call finds them already kept and has to judge their expiry itself.
    EXPECT_EQ(current_user_id(h.state).value(), "user-1");
    auto refreshed = fresh_account_tokens(h.state, f.origin());
    ASSERT_TRUE(refreshed) << refreshed.error();
    EXPECT_EQ(refreshed->access_token, ServiceFixture::token('A', 1));
    EXPECT_EQ(f.count("POST /api/tellan/oauth/token"), 1);

    // Read again once the refresh changed the account.
    const auto renewed = store->reads();
    // A failed call falls back to `first`, whose access token starts from the letter 'a', so it
    // shows as a mismatch instead of reading a value that is not there.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(fresh_account_tokens(h.state, f.origin()).value_or(first).access_token, ServiceFixture::token('A', 1));
    EXPECT_EQ(store->reads() - renewed, 1u);
}

// Four threads ask one state at the same time for tokens with 5 s left. One of them refreshes and
// the others must take its result: the answer replaces the refresh token, so a second request
// would send one that is already replaced.
TEST(TokenRefresh, ConcurrentCallersShareOneRefresh) {
    ServiceFixture f;
    f.on("POST /api/tellan/oauth/token", [](const ::tellan::testing::Request&, ::tellan::testing::Response& res) {
        res.set_content(refreshed_body(), "application/json");
    });
    Harness h("race-threads");
    h.point_at(f.origin());
    ASSERT_TRUE(store_account_tokens(h.state, tokens_for(f, unix_now_secs() + 5)));
    // Sized before the threads start and not resized later, so the references they hold stay valid
    // and each thread writes a slot of its own. The slots are read after the joins.
    std::vector<Result<Tokens>> results(4);
    std::vector<std::thread> threads;
    for (auto& r : results) threads.emplace_back([&h, &f, &r] { r = fresh_account_tokens(h.state, f.origin()); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(f.count("POST /api/tellan/oauth/token"), 1);
    for (const auto& r : results) {
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->access_token, ServiceFixture::token('A', 1));
    }
}

// Secrets in one file shared by the processes of a test, standing in for the Secret Service.
class FileStore final : public platform::CredentialStore {
public:
    explicit FileStore(std::filesystem::path file) : file_(std::move(file)) {}
    // Service and account names are ignored, since the file holds one secret, enough for a test
    // with one origin. The file is opened anew on each call, so a write by the other process is
    // seen. A file that cannot be opened reads as NoEntry, the signed-out case.
    platform::CredentialResult<std::string> read(std::string_view, std::string_view) override {
        std::ifstream in(file_);
        if (!in) return std::unexpected(platform::CredentialError{platform::CredentialError::Kind::NoEntry, ""});
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The secret goes to a neighbouring file that is then renamed over the old one, so a reader in
    // the other process finds the old or the new secret but not half of one. The temporary stream
    // is closed at the end of its statement, before the rename. Writers share the .tmp name and so
    // must not overlap.
    platform::CredentialResult<void> write(std::string_view, std::string_view, std::string_view secret) override {
        auto tmp = file_;
        tmp += ".tmp";
        std::ofstream(tmp) << secret;
        std::filesystem::rename(tmp, file_);
        return {};
    }
    // Removing a file that does not exist is no error for std::filesystem::remove, so a second
    // removal succeeds as well.
    platform::CredentialResult<void> remove(std::string_view, std::string_view) override {
        std::filesystem::remove(file_);
        return {};
    }

private:
    std::filesystem::path file_;
};

TEST(TokenRefresh, TwoProcessesRacingMakeOneRefreshRequest) {
    ServiceFixture f;
    f.on("POST /api/tellan/oauth/token", [](const ::tellan::testing::Request&, ::tellan::testing::Response& res) {
        res.set_content(refreshed_body(), "application/json");
    });
    auto dir = testing::fresh_dir("race-processes");
    auto store = std::make_shared<FileStore>(dir / "secret");
    // Each process has its own data folder: only the account lock is shared.
    Harness first("race-a", store), second("race-b", store);
    // Set before the first store and before the fork, so that parent and child find the same lock
    // folder.
    testing::ScopedEnv shared_state("XDG_STATE_HOME", (dir / "state").string());
    first.point_at(f.origin());
    second.point_at(f.origin());
    // With 2 s left both processes find a refresh due, whichever comes first.
    ASSERT_TRUE(store_account_tokens(first.state, tokens_for(f, unix_now_secs() + 2)));

    // After the fork the two states share no memory, so they can agree only through the lock and
    // the secret file. Only the forking thread goes on in the child, so the HTTP service runs in
    // the parent alone and counts the requests of both.
    pid_t child = ::fork();
    // The child reports through its exit code, because a failed expectation there would not reach
    // the parent's test result. _exit skips the destructors and exit handlers, which would
    // otherwise clean up things the parent still uses.
    if (child == 0) {
        auto fresh = fresh_account_tokens(second.state, f.origin());
        ::_exit(fresh && fresh->access_token == ServiceFixture::token('A', 1) ? 0 : 1);
    }
    auto fresh = fresh_account_tokens(first.state, f.origin());
    int status = 0;
    // The child is waited for before the parent's own result is asserted, so a failure there does
    // not leave it behind.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(fresh) << fresh.error();
    EXPECT_EQ(fresh->access_token, ServiceFixture::token('A', 1));
    // The process that gets the lock second finds the tokens the first one stored and sends
    // nothing.
    EXPECT_EQ(f.count("POST /api/tellan/oauth/token"), 1);
}

TEST(SignOut, RevokesDeletesAndStopsTheRuntimeOnlyWhenItGoesAhead) {
    ServiceFixture f;
    Harness h("logout");
    h.point_at(f.origin());
    ASSERT_TRUE(store_account_tokens(h.state, tokens_for(f, unix_now_secs() + 3600)));
    Call call;
    int stops = 0;
    // Sign-out finds this hook in the registry of the call; the counter shows whether and how
    // often it ran.
    call.registry.emplace<AgentRuntimeStop>(AgentRuntimeStop{[&stops] { ++stops; }});

    {
        // The flow is changed under its own lock, and the block releases it before auth_logout
        // looks at the flow.
        std::lock_guard lock(h.state.flow().lock);
        h.state.flow().flow.active = true;
    }
    EXPECT_EQ(auth_logout(call.ctx, app::Managed<ServiceState>(h.state)).error(),
              CommandError("AUTH_IN_PROGRESS", "请先完成当前登录流程"));
    EXPECT_EQ(stops, 0) << "a refused sign-out leaves the agent runtime running";
    EXPECT_TRUE(load_account_tokens(h.state, f.origin()).value());
    {
        std::lock_guard lock(h.state.flow().lock);
        h.state.flow().flow.active = false;
        // Left in place to tell two answers apart: sign-out itself answers with a null error,
        // while a later auth_status still reports this text.
        h.state.flow().flow.last_error = "old failure";
    }

    auto out = auth_logout(call.ctx, app::Managed<ServiceState>(h.state));
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(json::to_text(*out), R"({"state":"disconnected","userId":null,"error":null})");
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(f.count("POST /api/tellan/oauth/revoke"), 1);
    // The refresh token is the one sent for revocation.
    EXPECT_NE(f.last_body("POST /api/tellan/oauth/revoke").find("token=" + ServiceFixture::token('r', 0)),
              std::string::npos);
    EXPECT_EQ(load_account_tokens(h.state, f.origin()).value(), std::nullopt);
    EXPECT_EQ(auth_status(call.ctx, app::Managed<ServiceState>(h.state))->error, "old failure");

    // An unreachable identity service does not keep the user signed in.
    Harness off("logout-offline");
    off.point_at("http://127.0.0.1:1");
    // Expiry 0 and one-letter tokens suffice here, since sign-out does not depend on a valid
    // access token. The local entry goes even though the revocation cannot be delivered.
    ASSERT_TRUE(store_account_tokens(off.state, Tokens{"http://127.0.0.1:1", "a", "r", "u", 0}));
    EXPECT_EQ(auth_logout(call.ctx, app::Managed<ServiceState>(off.state))->state, "disconnected");
    EXPECT_EQ(load_account_tokens(off.state, "http://127.0.0.1:1").value(), std::nullopt);
}

}  // namespace
}  // namespace tellan::services
