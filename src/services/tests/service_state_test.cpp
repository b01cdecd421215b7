// Origins from the services file, the environment or the default; tokens in the store.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "services_harness.hpp"
#include "tellan/base/digest.hpp"

namespace tellan::services {
namespace {

using testing::Harness;
using testing::ScopedEnv;

// Runs one table in two ways: with a new harness for each row, then with a single ServiceState led
// through the rows in both directions. An answer held over from an earlier row would show up in
// the second part.
TEST(ServiceOrigins, ComeFromTheFileElseTheVariablesElseTheDefault) {
    struct Case {
        const char* name;
        // For these three, nullopt means no file or an unset variable, while an empty string means
        // it is there but empty. The two must stay apart, because an empty variable is an error
        // and not a reason to use the default.
        std::optional<std::string> file;
        std::optional<std::string> identity_var;
        std::optional<std::string> gateway_var;
        std::string identity;  // expected, or the error "CODE: message"
        // An empty gateway marks a row that must fail: check() branches on it and then compares
        // `identity` with the error text.
        std::string gateway;
    };
    const std::string d(kDefaultOrigin);
    const Case cases[] = {
        {"nothing set", std::nullopt, std::nullopt, std::nullopt, d, d},
        {"file wins over variables",
         R"( {"identityOrigin":"https://ID.example:443/","gatewayOrigin":"http://localhost:8080","x":1} )",
         "https://other.example", "https://other.example", "https://id.example", "http://localhost:8080"},
        {"only gateway variable", std::nullopt, std::nullopt, "https://gw.example:8443", d, "https://gw.example:8443"},
        {"empty variable is not the default", std::nullopt, "", std::nullopt,
         "INVALID_SERVICE_URL: 请输入有效的服务地址", ""},
        {"empty file", "", std::nullopt, std::nullopt, "SERVICE_NOT_CONFIGURED: 服务配置损坏", ""},
        {"file without gateway", R"({"identityOrigin":"https://a.example"})", std::nullopt, std::nullopt,
         "SERVICE_NOT_CONFIGURED: 服务配置损坏", ""},
        {"file not UTF-8", "{\"identityOrigin\":\"\xff\"}", std::nullopt, std::nullopt,
         "SERVICE_NOT_CONFIGURED: 读取服务配置失败", ""},
    };
    auto check = [](Harness& h, const Case& c) {
        // remove() accepts a path that is not there, so a row without a file starts clean even
        // when the shared harness still holds the file of the row before.
        std::filesystem::remove(h.dir / "agent-services.json");
        if (c.file) testing::write_file(h.dir / "agent-services.json", *c.file);
        // A nullopt unsets the variable, so a value from the environment of whoever runs the tests
        // cannot reach the row. Both are put back when check() returns.
        ScopedEnv id(kIdentityOriginVariable, c.identity_var), gw(kGatewayOriginVariable, c.gateway_var);
        auto config = resolve_service_config(h.state);
        if (c.gateway.empty()) {
            // A failed ASSERT leaves only this lambda, so the loops carry on with the next row.
            ASSERT_FALSE(config);
            EXPECT_EQ(config.error().code + ": " + config.error().message, c.identity);
        } else {
            ASSERT_TRUE(config) << config.error();
            EXPECT_EQ(config->identityOrigin, c.identity);
            EXPECT_EQ(config->gatewayOrigin, c.gateway);
        }
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h("origins");
        check(h, c);
    }
    // One state through every change, forth and back: each is seen at the next call.
    Harness one("origins-one");
    for (int round = 0; round < 2; ++round) {
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            // With seven rows, round 0 visits 0 to 6 and round 1 visits 6 to 0, so each change
            // between neighbours is met in both directions and the last row runs twice in a row.
            const auto& c = cases[round == 0 ? i : std::size(cases) - 1 - i];
            SCOPED_TRACE(std::string("one state: ") + c.name);
            check(one, c);
        }
    }
    // A rewrite of the same size in place is seen too.
    testing::write_file(one.dir / "agent-services.json", R"({"identityOrigin":"https://a.example","gatewayOrigin":"https://b.example"})");
    // The next text differs from this one by a single letter, b to c, so a check of the file's
    // size alone would keep the old gateway.
    EXPECT_EQ(resolve_service_config(one.state)->gatewayOrigin, "https://b.example");
    testing::write_file(one.dir / "agent-services.json", R"({"identityOrigin":"https://a.example","gatewayOrigin":"https://c.example"})");
    EXPECT_EQ(resolve_service_config(one.state)->gatewayOrigin, "https://c.example");
    Harness h("origins-dir");
    // A directory under the file's name exists but cannot be read as text. That has to be an
    // error: treating it like an absent file would quietly fall back to the default origin.
    std::filesystem::create_directory(h.dir / "agent-services.json");
    EXPECT_EQ(resolve_service_config(h.state).error(), CommandError("SERVICE_NOT_CONFIGURED", "读取服务配置失败"));
}

TEST(ServiceOrigins, NormaliseOrRefuse) {
    const std::string refused = "服务地址必须是 HTTPS，或本机回环 HTTP";
    struct Case {
        const char* text;
        // Three forms: a text starting with "http" is the expected origin, "r" stands for the long
        // shared message in `refused`, and the rest is the exact message.
        const char* result;  // normalised, or the refusal message
    };
    // The accepted rows show the rules: surrounding blanks and one closing slash go, scheme and
    // host become lower case, and a port is dropped only if it is the scheme's own (443 for HTTPS,
    // 80 for HTTP), so 444 stays. A bare "?" or "#" is enough to refuse, and a private network
    // address does not count as loopback.
    const Case cases[] = {
        {"HTTPS://Svc.Example/", "https://svc.example"},
        {" https://svc.example:443 ", "https://svc.example"},
        {"https://svc.example:444", "https://svc.example:444"},
        {"http://127.0.0.1:9", "http://127.0.0.1:9"},
        {"http://LOCALHOST", "http://localhost"},
        {"http://[::1]:80/", "http://[::1]"},
        {"http://192.168.1.2", "r"},
        {"http://svc.example", "r"},
        {"ftp://svc.example", "r"},
        {"https://svc.example/api", "r"},
        {"https://svc.example/?", "r"},
        {"https://svc.example/#", "r"},
        {"https://u@svc.example", "r"},
        {"https://u:p@svc.example", "r"},
        {"svc.example", "请输入有效的服务地址"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto out = normalize_service_origin(c.text);
        if (std::string(c.result) == "r") {
            ASSERT_FALSE(out);
            EXPECT_EQ(out.error(), CommandError("INVALID_SERVICE_URL", refused));
        } else if (std::string(c.result).starts_with("http")) {
            ASSERT_TRUE(out) << out.error();
            EXPECT_EQ(*out, c.result);
        } else {
            ASSERT_FALSE(out);
            EXPECT_EQ(out.error(), CommandError("INVALID_SERVICE_URL", c.result));
        }
    }
}

// The steps share one store and build on each other: save, read, delete, size limit, malformed
// secrets, and last a store that is switched off and stays off.
TEST(AccountTokens, StoredPerOriginAsCompactJson) {
    Harness h("tokens");
    // The expiry of 99 is long past, yet the tokens load unchanged below: loading does not judge
    // whether they are still good.
    const Tokens t{"https://a.example", std::string(43, 'a'), std::string(43, 'r'), "u1", 99};
    EXPECT_EQ(account_key(kDefaultOrigin), "tellan-oauth");
    // Only the default origin has the bare name. Others add a hash, which gives keys of one length
    // whatever the origin's text.
    EXPECT_EQ(account_key("https://a.example"), "tellan-oauth-" + sha256_hex("https://a.example"));

    ASSERT_TRUE(store_account_tokens(h.state, t));
    // Reads the store directly, past load_account_tokens, to pin the saved text itself: its field
    // names, their order and the lack of blanks.
    auto secret = h.memory->read(kCredentialService, account_key("https://a.example"));
    ASSERT_TRUE(secret);
    EXPECT_EQ(*secret, "{\"identity_origin\":\"https://a.example\",\"access_token\":\"" + t.access_token +
                           "\",\"refresh_token\":\"" + t.refresh_token + "\",\"user_id\":\"u1\",\"access_expires_at\":99}");
    EXPECT_EQ(load_account_tokens(h.state, "https://a.example").value(), t);
    // No tokens is a success holding nullopt, which callers can tell from a store that failed.
    EXPECT_EQ(load_account_tokens(h.state, "https://b.example").value(), std::nullopt) << "other origins see none";

    ASSERT_TRUE(delete_account_tokens(h.state, "https://a.example"));
    EXPECT_EQ(load_account_tokens(h.state, "https://a.example").value(), std::nullopt);
    EXPECT_TRUE(delete_account_tokens(h.state, "https://a.example")) << "deleting nothing succeeds";

    // A secret of more than 1280 UTF-16 units is refused; "登" is one unit of three bytes.
    Tokens big = t;
    big.user_id = std::string(0, ' ');
    // Measured with an empty user_id. The text is plain ASCII here, so its bytes equal its UTF-16
    // units: 198, which leaves room for 1082 characters. The filled secret has exactly 1280 units
    // but 3444 bytes, so a limit counted in bytes would refuse it.
    const std::size_t base = json::to_text(big).size();
    for (std::size_t i = 0; i < 1280 - base; ++i) big.user_id += "登";
    EXPECT_TRUE(store_account_tokens(h.state, big));
    big.user_id += "x";
    EXPECT_EQ(store_account_tokens(h.state, big).error(), CommandError("CREDENTIAL_STORE", "保存系统凭据失败"));

    // The second text is valid JSON without access_expires_at. It fails just like text that is not
    // JSON, instead of passing for a signed-out account.
    for (const char* bad : {"not json", R"({"identity_origin":"o","access_token":"a","refresh_token":"r","user_id":"u"})"}) {
        ASSERT_TRUE(h.memory->write(kCredentialService, account_key("https://a.example"), bad));
        EXPECT_EQ(load_account_tokens(h.state, "https://a.example").error(),
                  CommandError("CREDENTIAL_STORE", "系统凭据格式错误"));
    }
    h.memory->set_unavailable(true);
    EXPECT_EQ(load_account_tokens(h.state, "https://a.example").error(),
              CommandError("CREDENTIAL_STORE", "读取系统凭据失败"));
    EXPECT_EQ(store_account_tokens(h.state, t).error(), CommandError("CREDENTIAL_STORE", "保存系统凭据失败"));
    EXPECT_EQ(delete_account_tokens(h.state, "https://a.example").error(),
              CommandError("CREDENTIAL_STORE", "移除系统凭据失败"));
}

TEST(AccountLock, PrivateFolderAndHeldAcrossProcesses) {
    // The harness sets XDG_STATE_HOME before the fork, so both processes inherit it and look for
    // the lock in the same folder.
    Harness h("lock");
    int go[2], report[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(report), 0);
    // Forked before the lock is taken, so the child shares no locked descriptor with us.
    pid_t child = ::fork();
    if (child == 0) {
        // The child waits here for the parent's byte, which is written once the parent holds the
        // lock. Without it the child could get there first.
        char c;
        (void)!::read(go[0], &c, 1);
        auto taken = lock_account("https://a.example");
        c = taken ? 'y' : 'n';
        (void)!::write(report[1], &c, 1);
        ::_exit(0);
    }
    ::close(report[1]);
    auto lock = lock_account("https://a.example");
    ASSERT_TRUE(lock) << lock.error();
    auto folder = h.dir / "state" / "Tellan Agent" / "auth-locks";
    // The file is named after a hash of the account key, so the origin cannot be read from the
    // folder listing.
    EXPECT_TRUE(std::filesystem::exists(folder / (sha256_hex(account_key("https://a.example")) + ".lock")));
    EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);

    ASSERT_EQ(::write(go[1], "g", 1), 1);
    // poll() returns 0 when the 300 ms pass with nothing to read. A child that got past the lock
    // would have written its byte and made it 1.
    pollfd pfd{report[0], POLLIN, 0};
    EXPECT_EQ(::poll(&pfd, 1, 300), 0) << "the second process waits while the first holds the lock";
    { auto released = std::move(*lock); }
    // The parent has closed its own write end, so a child that died without answering ends the
    // read with 0 bytes instead of blocking it, and `c` stays 0.
    char c = 0;
    EXPECT_EQ(::read(report[0], &c, 1), 1);
    EXPECT_EQ(c, 'y');
    int status = 0;
    ::waitpid(child, &status, 0);
}

}  // namespace
}  // namespace tellan::services
