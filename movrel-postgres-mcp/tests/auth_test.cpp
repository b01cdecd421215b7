// The pieces of HTTP mode on their own: origins, client addresses, the login
// limiter, durations, modern headers, the token and user stores with their
// files, access checks, the folder watcher, the router and the masking writer.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "auth/access.hpp"
#include "auth/client_ip.hpp"
#include "auth/middleware.hpp"
#include "auth/rate_limiter.hpp"
#include "auth/token_store.hpp"
#include "auth/user_store.hpp"
#include "auth/watcher.hpp"
#include "child_process.hpp"
#include "movrel-pg-mcp-svr/commands.hpp"
#include "mcp/modern.hpp"
#include "mcp/origin.hpp"
#include "redact/http.hpp"
#include "redact/redact.hpp"
#include "tellan/base/json/reader.hpp"
#include "web/web.hpp"

namespace movrel::testing {
namespace {

namespace json = tellan::json;
using namespace std::chrono_literals;

// The process id keeps parallel runs apart and the name keeps the tests of one run apart. The
// directory is cleared first because a test that stops at a failed ASSERT never reaches its own
// remove_all, and a reused id would then find old files.
std::string temp_dir(const std::string& name) {
    auto dir = std::filesystem::temp_directory_path() / fmt::format("pgmcp-auth-{}-{}", ::getpid(), name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir.string();
}

// The stream is a temporary, so it is flushed and closed at the end of the statement and the next
// line already sees the whole text on disk. Opening truncates, so earlier content is replaced and
// not appended to.
void write_file(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

TEST(OriginPolicy, LoopbackModeAndConfiguredOrigins) {
    auto loopback = mcp::NewOriginPolicy({});
    ASSERT_TRUE(loopback);
    struct Case {
        const char* origin;
        bool allowed;
    } loop_cases[] = {
        {"", true},
        {"null", false},
        {"http://localhost:5173", true},
        {"https://127.0.0.1", true},
        {"http://[::1]:8080", true},
        {"https://LOCALHOST", true},
        {"http://127.0.0.2", false},
        {"http://localhost.example", false},
        {"http://localhost/app", false},
        {"ftp://localhost", false},
    };
    // The origin is streamed into the message, since otherwise a failing row could not be told
    // from the others.
    for (const auto& c : loop_cases) EXPECT_EQ(loopback->Allow(c.origin), c.allowed) << c.origin;
    EXPECT_EQ(loopback->Describe(), "loopback origins only (localhost, 127.0.0.1, ::1; any port)");

    auto listed = mcp::NewOriginPolicy({" https://app.example ", "http://[::1]:3000"});
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->Allow("https://APP.example:443"));
    EXPECT_FALSE(listed->Allow("http://app.example"));
    EXPECT_FALSE(listed->Allow("http://localhost:3000"));
    // The text shows the normalised entries, with the port filled in, and their order differs from
    // the order in which they were passed.
    EXPECT_EQ(listed->Describe(), "http://[::1]:3000, https://app.example:443");

    // A blank entry fails the whole policy; it is not skipped, as that could turn a list of one
    // blank entry into the empty list that means loopback mode.
    EXPECT_EQ(mcp::NewOriginPolicy({"  "}).error().message, "allowed_origins contains an empty entry");
    EXPECT_EQ(mcp::NewOriginPolicy({"https://a.example/x"}).error().message,
              "allowed_origins entry \"https://a.example/x\": must not include a path");
    // A lone trailing slash counts as no path and is dropped, whereas "/x" above is an error.
    // Scheme and host come back in lower case.
    EXPECT_EQ(mcp::normaliseOrigin("HTTPS://Example.COM/").value(), "https://example.com:443");
    EXPECT_EQ(mcp::normaliseOrigin("https://u@a.example").error().message, "must not include user information");
    EXPECT_EQ(mcp::normaliseOrigin("http://a.example?x").error().message, "must not include a query or fragment");
}

// Fills only what address resolution reads, the peer and the headers. Add keeps repeated names as
// separate fields in order, where Set would leave just the last one.
web::Request request_from(const std::string& peer, std::vector<std::pair<std::string, std::string>> headers = {}) {
    web::Request r;
    r.remote_addr = peer;
    for (auto& [k, v] : headers) r.headers.Add(k, v);
    return r;
}

TEST(ClientAddresses, TrustedProxiesAndTheHeaderWalk) {
    struct Prefix {
        const char* entry;
        const char* stored;
    } prefixes[] = {{"10.0.0.1", "10.0.0.1/32"},
                    {"192.168.0.0/16", "192.168.0.0/16"},
                    {"::ffff:172.16.0.0/108", "172.16.0.0/12"},
                    {"fe80::1%eth0", "fe80::1/128"},
                    {"10.1.2.3/8", "10.0.0.0/8"}};
    for (const auto& p : prefixes) EXPECT_EQ(auth::parseTrustedProxy(p.entry).value().String(), p.stored) << p.entry;
    // An IPv4 address has 32 bits, so a length of 33 is refused and not clamped.
    EXPECT_FALSE(auth::parseTrustedProxy("10.0.0.0/33"));
    EXPECT_EQ(auth::parseTrustedProxy(" ").error().message, "trusted proxy entry is empty");

    // The source name is accepted despite its capital and trailing blank.
    EXPECT_TRUE(auth::NewClientIPResolver("Header ", "", {"10.0.0.0/8"})->HeaderMode());
    // An empty source means socket mode, and there an unreadable proxy entry does not stop the
    // resolver from being made.
    EXPECT_FALSE(auth::NewClientIPResolver("", "", {"garbage"})->HeaderMode());
    EXPECT_EQ(auth::NewClientIPResolver("proxy", "", {}).error().message,
              "invalid client IP source \"proxy\": must be \"socket\" or \"header\"");
    // Header mode without a proxy list is a configuration error, because no peer could then be
    // entitled to supply the header.
    EXPECT_NE(auth::NewClientIPResolver("header", "", {}).error().message.find("no trusted proxies"), std::string::npos);

    auto r = auth::NewClientIPResolver("header", "X-Forwarded-For", {"10.0.0.0/8"});
    ASSERT_TRUE(r);
    struct Case {
        std::string peer;
        std::vector<std::string> values;
        std::string want;
    } cases[] = {
        {"10.0.0.5:1234", {"203.0.113.7, 10.0.0.9"}, "203.0.113.7"},
        {"10.0.0.5:1234", {"198.51.100.1, 203.0.113.7"}, "203.0.113.7"},
        {"10.0.0.5:1234", {"10.0.0.9"}, "10.0.0.5"},
        {"10.0.0.5:1234", {"nonsense, 203.0.113.7"}, "203.0.113.7"},
        {"10.0.0.5:1234", {"203.0.113.7, nonsense"}, "10.0.0.5"},
        {"203.0.113.50:9", {"198.51.100.1"}, "203.0.113.50"},
        {"10.0.0.5:1234", {"[2001:db8::1]:443"}, "2001:db8::1"},
        {"10.0.0.5:1234", {"::ffff:198.51.100.2"}, "198.51.100.2"},
        {"10.0.0.5:1234", {"198.51.100.1", "203.0.113.9, 10.0.0.7"}, "203.0.113.9"},
        {"[::ffff:10.0.0.5]:80", {}, "10.0.0.5"},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<std::string, std::string>> headers;
        for (const auto& v : c.values) headers.emplace_back("x-forwarded-for", v);
        EXPECT_EQ(r->Resolve(request_from(c.peer, headers)), c.want) << c.peer;
    }
    // A peer that does not parse as an address comes back unchanged, so the caller still has some
    // text to use as a key.
    EXPECT_EQ(auth::ExtractIPAddress(request_from("not an address")), "not an address");
}

TEST(LoginRateLimiter, SlidingWindowAndReset) {
    // The first argument is the window, the second the number of failures allowed in it. Asking
    // IsAllowed does not count as an attempt; the third recorded failure reaches the limit and
    // closes key "a", while "b" has its own count.
    auth::RateLimiter limiter(1, 3);
    EXPECT_TRUE(limiter.IsAllowed("a"));
    for (int i = 0; i < 3; ++i) limiter.RecordFailedAttempt("a");
    EXPECT_FALSE(limiter.IsAllowed("a"));
    EXPECT_TRUE(limiter.IsAllowed("b"));
    limiter.Reset("a");
    EXPECT_TRUE(limiter.IsAllowed("a"));

    // A limit of 0 does not mean unlimited. A key without any record is still let in, but its
    // first failure makes the count 1, which is over the limit.
    auth::RateLimiter none(1, 0);
    EXPECT_TRUE(none.IsAllowed("never-seen"));
    none.RecordFailedAttempt("x");
    EXPECT_FALSE(none.IsAllowed("x"));

    // A window of zero lets every attempt expire at once.
    auth::RateLimiter zero(0, 1, 5ms);
    zero.RecordFailedAttempt("k");
    EXPECT_TRUE(zero.IsAllowed("k"));
    // Stop has to be repeatable, so the second call must return without hanging or failing.
    zero.Stop();
    zero.Stop();
}

TEST(TokenCommands, ParseDuration) {
    // One hour in nanoseconds, the unit parseDuration answers in. The LL suffixes force 64-bit
    // arithmetic, since 3,600,000,000,000 does not fit in 32 bits.
    constexpr std::int64_t h = 3600LL * 1000000000LL;
    // Months count as 30 days and years as 365, so "6m" is 180 days. The fraction in "1.5d" is
    // dropped, giving one day, and a negative number passes through with its sign. Units are
    // case-sensitive: "30D" is refused. A null error marks a row that must parse.
    struct Case {
        const char* text;
        std::int64_t want;
        const char* error;
    } cases[] = {
        {"30d", 30 * 24 * h, nullptr},
        {"1y", 365 * 24 * h, nullptr},
        {"2w", 14 * 24 * h, nullptr},
        {"12h", 12 * h, nullptr},
        {"6m", 180 * 24 * h, nullptr},
        {"1.5d", 24 * h, nullptr},
        {"-5d", -5 * 24 * h, nullptr},
        {"d", 0, "invalid duration format"},
        {"xd", 0, "invalid number in duration: expected integer"},
        {"30s", 0, "invalid duration unit: s (use h, d, w, m, or y)"},
        {"30D", 0, "invalid duration unit: D (use h, d, w, m, or y)"},
    };
    // The ASSERTs come before error() and the dereference because they leave the test on the wrong
    // outcome, so neither is used on a result that does not hold it.
    for (const auto& c : cases) {
        auto d = cmd::parseDuration(c.text);
        if (c.error) {
            ASSERT_FALSE(d) << c.text;
            EXPECT_EQ(d.error().message, c.error);
        } else {
            ASSERT_TRUE(d) << c.text;
            EXPECT_EQ(*d, c.want) << c.text;
        }
    }
}

TEST(ModernHeaders, ValidationOrderAndNameDecoding) {
    // Builds request params whose _meta names the protocol version. Doubled braces are literal
    // braces to fmt, and the capabilities member is left out when caps is false, which is what one
    // of the rows needs.
    auto params = [](const std::string& version, bool caps, const std::string& extra = "") {
        auto text = fmt::format(R"({{"name":"query_database"{}, "_meta":{{"io.modelcontextprotocol/protocolVersion":"{}"{}}}}})",
                                extra, version, caps ? R"(,"io.modelcontextprotocol/clientCapabilities":{})" : "");
        return *json::parse(text);
    };
    // The rows follow the order of the checks, and most satisfy what the earlier ones tested:
    // version header, _meta in the body, equal versions, method header, name header, its encoding,
    // then its value against the body. Missing capabilities give -32602 even with matching
    // headers. Version 2025-11-25, equal on both sides, gives -32022 and not a mismatch. Code 0
    // marks the accepted request.
    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        json::Value params;
        std::string method;
        int code;
        std::string message;
    } cases[] = {
        {{}, params("2026-07-28", true), "tools/list", -32020,
         "Header mismatch: MCP-Protocol-Version header is required"},
        {{{"MCP-Protocol-Version", "2026-07-28"}}, *json::parse("{}"), "tools/list", -32602, "Invalid params"},
        {{{"MCP-Protocol-Version", "2026-07-29"}}, params("2026-07-28", true), "tools/list", -32020,
         "Header mismatch: MCP-Protocol-Version header value '2026-07-29' does not match body value '2026-07-28'"},
        {{{"MCP-Protocol-Version", "2026-07-28"}}, params("2026-07-28", true), "tools/list", -32020,
         "Header mismatch: Mcp-Method header is required"},
        {{{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "tools/call"}}, params("2026-07-28", true),
         "tools/call", -32020, "Header mismatch: Mcp-Name header is required for tools/call"},
        {{{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "tools/call"}, {"Mcp-Name", "=?base64?!!!?="}},
         params("2026-07-28", true), "tools/call", -32020, "Header mismatch: Mcp-Name header is not validly Base64-encoded"},
        {{{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "tools/call"}, {"Mcp-Name", "count_rows"}},
         params("2026-07-28", true), "tools/call", -32020,
         "Header mismatch: Mcp-Name header value 'count_rows' does not match body value 'query_database'"},
        {{{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "tools/call"}, {"Mcp-Name", "=?base64?cXVlcnlfZGF0YWJhc2U?="}},
         params("2026-07-28", false), "tools/call", -32602, "Invalid params"},
        {{{"MCP-Protocol-Version", "2025-11-25"}, {"Mcp-Method", "tools/list"}}, params("2025-11-25", true), "tools/list",
         -32022, "Unsupported protocol version"},
        {{{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "tools/call"}, {"Mcp-Name", "query_database"}},
         params("2026-07-28", true), "tools/call", 0, ""},
    };
    for (const auto& c : cases) {
        web::Headers h;
        for (const auto& [k, v] : c.headers) h.Add(k, v);
        auto err = mcp::validateModernRequestHTTP(h, c.method, &c.params);
        // An accepted request yields no error object, so the loop moves on before the dereferences
        // below.
        if (c.code == 0) {
            EXPECT_FALSE(err) << err->message;
            continue;
        }
        ASSERT_TRUE(err) << c.message;
        EXPECT_EQ(err->code, c.code);
        EXPECT_EQ(err->message, c.message);
    }
    // Only the header speaks for the version here, as the params are empty. The older 2025-06-18
    // is not modern, while a date later than the version accepted above is, so a request with it
    // goes down the modern path.
    web::Headers legacy;
    legacy.Add("MCP-Protocol-Version", "2025-06-18");
    json::Value plain = json::Object{};
    EXPECT_FALSE(mcp::isModernHTTP(legacy, &plain));
    web::Headers other;
    other.Add("mcp-protocol-version", "2030-01-01");
    EXPECT_TRUE(mcp::isModernHTTP(other, &plain));
    // Only text wrapped in "=?base64?" and "?=" is decoded; "plain" passes through as it is.
    EXPECT_EQ(mcp::decodeHeaderValue("=?base64?cGc6Ly9zeXN0ZW1faW5mbw?=").value(), "pg://system_info");
    EXPECT_EQ(mcp::decodeHeaderValue("plain").value(), "plain");
}

TEST(TokenStore, ValidationRemovalAndTheFile) {
    // The "sub" directory does not exist yet, so UpdateTokenFile has to create it along with the
    // file; the mode checks below cover both.
    auto dir = temp_dir("tokens");
    auto path = dir + "/sub/tokens.yaml";
    auto now = auth::Clock::now();
    std::string live = auth::GenerateToken().value(), old = auth::GenerateToken().value();
    // This is the shape of 32 bytes in padded URL-safe Base64: ten groups of three bytes give 40
    // characters, and the last two bytes give three more and one "=". That alphabet has no "+" or
    // "/".
    EXPECT_EQ(live.size(), 44u);
    EXPECT_EQ(live.back(), '=');
    EXPECT_EQ(live.find_first_of("+/"), std::string::npos);
    // The callback edits the store and the result is written to the file. Only hashes go in, so
    // the plain tokens exist solely in this test's variables.
    ASSERT_TRUE(auth::UpdateTokenFile(path, [&](auth::TokenStore& s) -> tellan::Result<bool> {
        EXPECT_TRUE(s.AddToken("token-1", auth::HashToken(live), "ci <bot>", std::nullopt, ""));
        // The expiry lies one second in the past, so the token is already expired when the file is
        // loaded and no waiting is needed.
        EXPECT_TRUE(s.AddToken("token-2", auth::HashToken(old), "", now - 1s, "sales"));
        // The id is taken, and a refused AddToken must leave the first token-2 in place, which the
        // "sales" check below confirms.
        EXPECT_FALSE(s.AddToken("token-2", "x", "", std::nullopt, ""));
        return true;
    }));
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask strips the file type bits from st_mode. The file is for its owner alone, and so is
    // the directory that was created for it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((dir + "/sub").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    auto store = auth::LoadTokenStore(path);
    ASSERT_TRUE(store) << store.error().message;
    // ValidateToken has three answers: true for a live token, an error for a known but expired
    // one, and false without an error for an unknown one. Callers must therefore check both the
    // result and its value.
    EXPECT_TRUE((*store)->ValidateToken(live).value());
    EXPECT_EQ((*store)->ValidateToken(old).error().message, "token has expired");
    EXPECT_FALSE((*store)->ValidateToken("unknown").value());
    // Lookup by hash does not look at the expiry, so the expired token is still found with its
    // database.
    EXPECT_EQ((*store)->GetTokenByHash(auth::HashToken(old))->Database, "sales");
    EXPECT_EQ((*store)->GetTokenByHash(auth::HashToken(live))->Annotation, "ci <bot>");
    // The raw file is read to show that the token itself was not written, and that a token without
    // expiry is stored as an explicit null.
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text.find(live), std::string::npos);
    EXPECT_NE(text.find("expires_at: null"), std::string::npos);

    // RemoveToken takes an id or the beginning of a hash. Seven characters are too few and eight
    // are enough; a text of 70 characters must also come back as not found.
    auto hash = auth::HashToken(live);
    EXPECT_EQ((*store)->RemoveToken(hash.substr(0, 7)), auth::RemoveOutcome::not_found);
    EXPECT_EQ((*store)->RemoveToken(std::string(70, 'a')), auth::RemoveOutcome::not_found);
    auto upper = hash.substr(0, 8);
    for (auto& c : upper) c = static_cast<char>(std::toupper(c));
    // Hash prefixes match by case. When the prefix holds no lower-case letter, both spellings are
    // equal and the call would really remove the token, so the check is skipped.
    if (upper != hash.substr(0, 8)) {
        EXPECT_EQ((*store)->RemoveToken(upper), auth::RemoveOutcome::not_found);
    }
    EXPECT_EQ((*store)->RemoveToken(hash.substr(0, 8)), auth::RemoveOutcome::removed);
    // The same call also accepts the id, here for the expired token. These removals touch the
    // loaded store only; the file still holds both tokens, which the clean-up below relies on.
    EXPECT_EQ((*store)->RemoveToken("token-2"), auth::RemoveOutcome::removed);

    // A prefix that fits two tokens removes neither.
    auth::TokenStore twins;
    // The two hashes share their first eight characters, "abcdef00", so the prefix is long enough
    // and still does not name one token.
    ASSERT_TRUE(twins.AddToken("a", "abcdef0011", "", std::nullopt, ""));
    ASSERT_TRUE(twins.AddToken("b", "abcdef0022", "", std::nullopt, ""));
    EXPECT_EQ(twins.RemoveToken("abcdef00"), auth::RemoveOutcome::ambiguous);
    EXPECT_EQ(twins.Count(), 2u);
    // The id is made from the seconds since the epoch. Five seconds give "token-5", and once that
    // id is taken a counter is added, giving "token-5-2".
    EXPECT_EQ(twins.NewTokenID(auth::TimePoint(std::chrono::seconds(5))), "token-5");
    ASSERT_TRUE(twins.AddToken("token-5", "h", "", std::nullopt, ""));
    EXPECT_EQ(twins.NewTokenID(auth::TimePoint(std::chrono::seconds(5))), "token-5-2");

    // Clean-up of the file as it is now keeps a token added after the server loaded it.
    auto server_copy = auth::LoadTokenStore(path).value();
    // Adds token-3 behind the back of server_copy, which was loaded before and knows only token-1
    // and token-2.
    ASSERT_TRUE(auth::UpdateTokenFile(path, [&](auth::TokenStore& s) -> tellan::Result<bool> {
        return s.AddToken("token-3", "fresh", "", std::nullopt, "").has_value();
    }));
    // The copy in memory drops token-2, its one expired entry. It is not written out, as that
    // would lose token-3.
    EXPECT_EQ(server_copy->CleanupExpiredTokens().size(), 1u);
    // The second clean-up runs on the store read afresh from the file, so token-3 is in it when it
    // is saved.
    ASSERT_TRUE(auth::UpdateTokenFile(path, [](auth::TokenStore& s) -> tellan::Result<bool> {
        return !s.CleanupExpiredTokens().empty();
    }));
    auto after = auth::LoadTokenStore(path).value();
    EXPECT_TRUE(after->GetTokenByHash("fresh"));
    EXPECT_FALSE(after->GetTokenByHash(auth::HashToken(old)));

    // A "tokens:" key without a value is a valid file with no tokens, while an unclosed bracket is
    // a parse error. The two must stay distinct, or a damaged file would look like an empty one.
    write_file(path, "tokens:\n");
    EXPECT_EQ(auth::LoadTokenStore(path).value()->Count(), 0u);
    write_file(path, "tokens: [");
    EXPECT_TRUE(auth::LoadTokenStore(path).error().message.starts_with("failed to parse token file: "));
    std::filesystem::remove_all(dir);
}

// Runs a script in the system Python, which must have the bcrypt module installed. The output
// keeps the newline that print adds. EXPECT is used because gtest's ASSERT macros return without a
// value and so do not compile in a function returning a string.
std::string py_bcrypt(const std::string& script) {
    auto r = RunChild({"/usr/bin/python3", "-c", script}, EnvWith({}));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
}

TEST(UserStore, BcryptSignInLockoutAndSessions) {
    // Our hashes check with another bcrypt, and its hashes check with ours.
    auto ours = auth::HashPassword("correct horse").value();
    // "2a" is the bcrypt variant and 12 the cost, that is 2^12 = 4096 rounds of key setup.
    EXPECT_TRUE(ours.starts_with("$2a$12$")) << ours;
    // The hash can go straight into a quoted Python literal, because bcrypt text consists of
    // letters, digits, "$", "." and "/".
    EXPECT_EQ(py_bcrypt("import bcrypt;print(bcrypt.checkpw(b'correct horse', b'" + ours + "'))"), "True\n");
    // Cost 4 means 16 rounds and keeps the test quick. It differs from our cost of 12, so
    // CheckPassword has to take the cost from the hash.
    auto theirs = py_bcrypt("import bcrypt;print(bcrypt.hashpw(b'p4ss', bcrypt.gensalt(4, prefix=b'2a')).decode())");
    // Drops the newline from print, which would otherwise be part of the hash.
    theirs.pop_back();
    EXPECT_TRUE(auth::CheckPassword(theirs, "p4ss"));
    EXPECT_FALSE(auth::CheckPassword(theirs, "p4sS"));
    // Bcrypt uses at most 72 bytes of a password. A longer one is refused instead of cut, since
    // otherwise two passwords with the same first 72 bytes would be equal; exactly 72 still works.
    EXPECT_EQ(auth::HashPassword(std::string(73, 'x')).error().message,
              "failed to hash password: bcrypt: password length exceeds 72 bytes");
    EXPECT_TRUE(auth::HashPassword(std::string(72, 'x')));

    auth::UserStore store;
    ASSERT_TRUE(store.AddUser("alice", "pw-alice", "ops"));
    EXPECT_EQ(store.AddUser("alice", "x", "").error().message, "user 'alice' already exists");
    // The password fails to hash, so bob must not be left behind half-made; the count stays at 1.
    EXPECT_FALSE(store.AddUser("bob", std::string(73, 'y'), ""));
    EXPECT_EQ(store.Count(), 1u);

    // An unknown name gets the same words as a wrong password further down, so the answer does not
    // tell which names exist.
    EXPECT_EQ(store.AuthenticateUser("nobody", "x", 3).error().message, "invalid username or password");
    auto first = store.AuthenticateUser("alice", "pw-alice", 3);
    ASSERT_TRUE(first);
    EXPECT_EQ(store.ValidateSessionToken(first->token).value(), "alice");
    // A user has one session at a time: signing in again replaces the first token, which then
    // reads as invalid.
    auto second = store.AuthenticateUser("alice", "pw-alice", 3);
    ASSERT_TRUE(second);
    EXPECT_EQ(store.ValidateSessionToken(first->token).error().message, "invalid session token");
    EXPECT_EQ(store.ValidateSessionToken(second->token).value(), "alice");
    // Disabling blocks the session but does not discard it, so the same token works again once the
    // user is enabled.
    ASSERT_TRUE(store.DisableUser("alice"));
    EXPECT_EQ(store.ValidateSessionToken(second->token).error().message, "user account is disabled");
    ASSERT_TRUE(store.EnableUser("alice"));
    EXPECT_EQ(store.ValidateSessionToken(second->token).value(), "alice");

    // With a threshold of 3 the third failure locks the account, yet still answers with the
    // general message. The lock shows on the next call, where even the right password is refused,
    // and that call leaves the count at 3.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(store.AuthenticateUser("alice", "wrong", 3).error().message, "invalid username or password");
    }
    EXPECT_EQ(store.AuthenticateUser("alice", "pw-alice", 3).error().message, "user account is disabled");
    EXPECT_EQ(store.Get("alice")->FailedAttempts, 3);

    // Threshold 0 counts without locking.
    ASSERT_TRUE(store.EnableUser("alice"));
    // Four failures, one more than the threshold that locked the account before, leave the user
    // enabled.
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(store.AuthenticateUser("alice", "wrong", 0));
    EXPECT_TRUE(store.Get("alice")->Enabled);

    // The annotation is optional: an empty string is a value and clears "ops", which makes it
    // different from passing nullopt.
    ASSERT_TRUE(store.UpdateUser("alice", "", std::string()));
    EXPECT_EQ(store.Get("alice")->Annotation, "");
    EXPECT_EQ(store.UpdateUser("carol", "", std::nullopt).error().message, "user 'carol' not found");
}

TEST(UserStore, FileReloadAndSavedSignInState) {
    auto dir = temp_dir("users");
    auto path = dir + "/users.yaml";
    ASSERT_TRUE(auth::UpdateUserFile(path, [](auth::UserStore& s) -> tellan::Result<bool> {
        // The colon and the quotes in this note have meaning in YAML, so it survives the file only
        // if it is quoted and escaped on writing.
        EXPECT_TRUE(s.AddUser("alice", "pw-a", "note: \"quoted\""));
        EXPECT_TRUE(s.AddUser("bob", "pw-b", ""));
        return true;
    }));
    // From here on the server's store in memory and the file can drift apart, and the steps below
    // depend on that.
    auto server = auth::LoadUserStore(path).value();
    EXPECT_EQ(server->Get("alice")->Annotation, "note: \"quoted\"");
    auto session = server->AuthenticateUser("alice", "pw-a", 3).value();
    // The failed attempt gives the server state about bob that is not in the file yet, so there is
    // something that could wrongly be saved later.
    ASSERT_FALSE(server->AuthenticateUser("bob", "nope", 3));

    // Meanwhile the command deletes bob; saving alice's sign-in must not bring him back.
    ASSERT_TRUE(auth::UpdateUserFile(path, [](auth::UserStore& s) -> tellan::Result<bool> {
        return s.RemoveUser("bob").has_value();
    }));
    // Saving merges one user's sign-in state into the file as it is now, not the server's whole
    // store. For bob, who is gone from the file, that succeeds and writes no entry.
    ASSERT_TRUE(server->SaveSignInState(path, "alice"));
    ASSERT_TRUE(server->SaveSignInState(path, "bob"));
    auto on_disk = auth::LoadUserStore(path).value();
    EXPECT_FALSE(on_disk->Get("bob"));
    EXPECT_TRUE(on_disk->Get("alice")->LastLogin);
    // Sessions live in memory only; the sign-in time is saved, the token is not.
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text.find(session.token), std::string::npos);

    // A reload keeps the sessions of users still present.
    ASSERT_TRUE(server->Reload());
    // The file holds no sessions, so Reload has to carry alice's over from the old store, while
    // bob, missing from the file, is dropped.
    EXPECT_EQ(server->ValidateSessionToken(session.token).value(), "alice");
    EXPECT_FALSE(server->Get("bob"));

    // A lockout is written to the file, so a restart does not unlock.
    for (int i = 0; i < 2; ++i) ASSERT_FALSE(server->AuthenticateUser("alice", "bad", 2));
    // The second failure reached the threshold of 2 and disabled the account in memory only; this
    // call puts it in the file, from which a second store is loaded to stand for the restart.
    ASSERT_TRUE(server->SaveSignInState(path, "alice"));
    auto restarted = auth::LoadUserStore(path).value();
    EXPECT_FALSE(restarted->Get("alice")->Enabled);
    EXPECT_EQ(restarted->AuthenticateUser("alice", "pw-a", 2).error().message, "user account is disabled");

    // The entry has no enabled field and loads as disabled. The message also shows that the
    // account's state is reported even though "x" is no bcrypt hash that a password could match.
    write_file(path, "users:\n  dave:\n    username: dave\n    password_hash: x\n");
    EXPECT_EQ(auth::LoadUserStore(path).value()->AuthenticateUser("dave", "x", 0).error().message,
              "user account is disabled");
    std::filesystem::remove_all(dir);
}

TEST(AccessChecker, TokensByBindingUsersByList) {
    // The second argument of each AddToken is the hash that the contexts below refer to, and the
    // last one is the bound database.
    auth::TokenStore tokens;
    ASSERT_TRUE(tokens.AddToken("t1", "bound", "", std::nullopt, "sales"));
    ASSERT_TRUE(tokens.AddToken("t2", "unbound", "", std::nullopt, ""));
    config::NamedDatabaseConfig sales, reports, team;
    sales.name = "sales";
    reports.name = "reports";
    team.name = "team";
    team.available_to_users = {"bob"};
    // "sales" is listed twice on purpose, to show how each kind of caller handles a repeated name.
    std::vector<config::NamedDatabaseConfig> all = {sales, sales, reports, team};
    // The first flag turns checking on. The callback names the default database for tokens without
    // a binding. The checker holds a pointer to the store, so the store must outlive it and later
    // removals take effect at once.
    auth::DatabaseAccessChecker checker(&tokens, true, false, [] { return std::string("reports"); });

    // Each context sets only what identifies its caller: a token hash marked as an API token, a
    // user name, or nothing at all.
    mcp::Context bound{.token_hash = "bound", .is_api_token = true};
    mcp::Context unbound{.token_hash = "unbound", .is_api_token = true};
    mcp::Context alice{.token_hash = "s", .username = "alice"};
    mcp::Context nobody;
    EXPECT_TRUE(checker.CanAccessDatabase(bound, sales));
    EXPECT_FALSE(checker.CanAccessDatabase(bound, reports));
    // For a token the binding alone decides, so a user list that names only bob does not shut it
    // out of its own database.
    auto sales_for_bob = sales;
    sales_for_bob.available_to_users = {"bob"};
    EXPECT_TRUE(checker.CanAccessDatabase(bound, sales_for_bob));
    EXPECT_FALSE(checker.CanAccessDatabase(bound, team));
    // The token gets a single entry although "sales" is listed twice.
    EXPECT_EQ(checker.GetAccessibleDatabases(bound, all).size(), 1u);
    // A token added without a database is bound to the first configured one.
    EXPECT_EQ(checker.GetBoundDatabase(unbound), "reports");
    EXPECT_FALSE(checker.CanAccessDatabase(unbound, sales));
    EXPECT_TRUE(checker.CanAccessDatabase(alice, sales));
    EXPECT_FALSE(checker.CanAccessDatabase(alice, team));
    // For a user the list is filtered entry by entry: both "sales" entries and "reports" stay, and
    // "team", reserved for bob, falls out, which leaves 3.
    EXPECT_EQ(checker.GetAccessibleDatabases(alice, all).size(), 3u);
    EXPECT_FALSE(checker.CanAccessDatabase(nobody, sales));
    EXPECT_TRUE(checker.GetAccessibleDatabases(nobody, all).empty());
    // The context still carries the old hash, but it no longer leads to a token, so the binding is
    // empty. It must not fall back to the default "reports", which is meant for existing tokens
    // without a database.
    ASSERT_EQ(tokens.RemoveToken("t1"), auth::RemoveOutcome::removed);
    EXPECT_EQ(checker.GetBoundDatabase(bound), "");
    // With the first flag off, even a caller without any identity gets all four entries.
    auth::DatabaseAccessChecker open(&tokens, false, false);
    EXPECT_TRUE(open.CanAccessDatabase(nobody, team));
    EXPECT_EQ(open.GetAccessibleDatabases(nobody, all).size(), 4u);
}

TEST(FileWatcher, ReloadsOnceWhenTheContentChanges) {
    auto dir = temp_dir("watch");
    auto path = dir + "/tokens.yaml";
    write_file(path, "a");
    // Both are atomic because the reload callback runs on another thread while this one waits and
    // reads them.
    std::atomic<int> reloads{0};
    std::atomic<bool> fail{false};
    // The count goes up before the failure is returned, so failed reloads are counted as well.
    auto w = auth::FileWatcher::New(path, [&]() -> tellan::Result<void> {
        ++reloads;
        if (fail) return tellan::fail("X", "broken");
        return {};
    });
    ASSERT_TRUE(w);
    (*w)->Start();
    // A change is awaited until its reload arrives; the watcher's settle time (100 ms) three
    // times over then shows that no second reload follows. Load only delays a reload, so a
    // reload that should not happen is still seen by a later wait overshooting its count.
    auto quiet = [] { std::this_thread::sleep_for(300ms); };
    // Waits until the count is reached, at most 20 seconds, then waits the quiet time and reads it
    // again. One reload too many therefore comes back as a higher number, not as a pass.
    auto reloaded = [&](int expected) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (reloads.load() < expected && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        quiet();
        return reloads.load();
    };
    // Five writes in quick succession must settle into one reload.
    for (int i = 0; i < 5; ++i) write_file(path, "b" + std::to_string(i));
    EXPECT_EQ(reloaded(1), 1);
    // The loop above ended with "b4", so this write raises file events without changing the
    // content.
    write_file(path, "b4");                // same bytes
    write_file(dir + "/other.txt", "x");   // another file
    quiet();
    EXPECT_EQ(reloads.load(), 1);
    // A rename puts a different file under the watched name, as programs do that replace a file in
    // one step. A watch tied to the old file would miss it.
    write_file(dir + "/next.tmp", "c");
    std::filesystem::rename(dir + "/next.tmp", path);
    EXPECT_EQ(reloaded(2), 2);
    // Removing the file must not cause a reload, which would have nothing to read.
    std::filesystem::remove(path);
    quiet();
    EXPECT_EQ(reloads.load(), 2);
    // Set before the write, so the reload caused by "d" is sure to see it.
    fail = true;
    write_file(path, "d");
    // A failed reload is not repeated by itself: the count stays at 3 until the file is touched
    // again.
    EXPECT_EQ(reloaded(3), 3);
    ::utimes(path.c_str(), nullptr);  // the digest did not advance: the same bytes retry
    EXPECT_EQ(reloaded(4), 4);
    (*w)->Stop();
    (*w)->Stop();
    // After Stop even new content goes unnoticed.
    write_file(path, "e");
    quiet();
    EXPECT_EQ(reloads.load(), 4);
    std::filesystem::remove_all(dir);
}

TEST(HTTPPieces, RouterBodiesAndTheMaskingWriter) {
    // The handlers only record their name in hit, which shows which pattern took the request.
    web::Router router;
    std::string hit;
    router.Handle("/mcp/v1", [&](web::ResponseWriter&, web::Request&) { hit = "mcp"; });
    router.Handle("/api/llm/", [&](web::ResponseWriter&, web::Request&) { hit = "llm"; });
    router.Handle("/", [&](web::ResponseWriter&, web::Request&) { hit = "root"; });
    // An exact pattern does not cover the same path with a slash added, so "/mcp/v1/" falls
    // through to "/", while "/api/llm/" takes everything below it.
    struct Case {
        const char* path;
        const char* want;
    } cases[] = {{"/mcp/v1", "mcp"}, {"/mcp/v1/", "root"}, {"/api/llm/v1/chat", "llm"}, {"/x", "root"}};
    for (const auto& c : cases) {
        web::Request r;
        r.path = c.path;
        web::BufferedResponse w;
        // Cleared for each row, so a request that reaches no handler does not pass on the previous
        // name.
        hit.clear();
        router.Serve(w, r);
        EXPECT_EQ(hit, c.want) << c.path;
    }
    // The "/" entry would take this path too, so the redirect to the subtree must come first. The
    // query has to be carried into the new location.
    web::Request r;
    r.path = "/api/llm";
    r.query = "a=1";
    web::BufferedResponse redirect;
    router.Serve(redirect, r);
    EXPECT_EQ(redirect.Status(), 301);
    EXPECT_EQ(redirect.SentHeaders().Get("location"), "/api/llm/?a=1");

    // A body is read from the connection once; the peek's limit and the handler's agree.
    int pulls = 0;
    // Offers up to 11 chunks of 1 MiB and leaves off when the sink answers false. It returns true
    // even then, because stopping early is not a failed connection; false would make the outcome
    // failed instead of too_large.
    web::Request big;
    big.body = [&](const std::function<bool(const char*, std::size_t)>& sink) {
        ++pulls;
        std::string chunk(1 << 20, 'x');
        for (int i = 0; i < 11; ++i) {
            if (!sink(chunk.data(), chunk.size())) return true;
        }
        return true;
    };
    EXPECT_EQ(big.ReadBody(auth::kMaxBodyBytes).outcome, web::Body::Outcome::too_large);
    // The second answer comes from the kept bytes. These include one byte beyond the limit, so the
    // body is still recognised as too large, and pulls stays at 1.
    EXPECT_EQ(big.ReadBody(auth::kMaxBodyBytes).outcome, web::Body::Outcome::too_large);
    EXPECT_EQ(pulls, 1);
    // A body of exactly the limit is accepted, which pins the comparison as "more than" and not
    // "at least".
    web::Request exact;
    exact.body = [](const std::function<bool(const char*, std::size_t)>& sink) {
        std::string all(auth::kMaxBodyBytes, 'y');
        sink(all.data(), all.size());
        return true;
    };
    EXPECT_EQ(exact.ReadBody(auth::kMaxBodyBytes).bytes.size(), auth::kMaxBodyBytes);

    redact::Register({"sk-live-registered-secret-0123"});
    // Masking changes the length of the body, so the handler's Content-Length must not go out; a
    // client would wait for bytes that never come or cut the text short.
    auto masked = redact::Handler([](web::ResponseWriter& w, web::Request&) {
        w.Header().Set("Content-Length", "99");
        w.WriteHeader(200);
        w.Write("key sk-live-registered-secret-0123 and Bearer abcdefgh.");
        // An empty write must pass through the masking writer without adding anything.
        w.Write("");
    });
    web::BufferedResponse w;
    web::Request any;
    masked(w, any);
    // The bearer value was not registered and is caught by its form. The full stop after it is not
    // part of the match and stays.
    EXPECT_EQ(w.BodyText(), "key [REDACTED] and [REDACTED].");
    EXPECT_FALSE(w.SentHeaders().Has("Content-Length"));

    // A streamed body runs after the handler and is masked piece by piece too.
    auto streamed = redact::Handler([](web::ResponseWriter& w, web::Request&) {
        // The function given to Stream writes to its own parameter and not to w, since it may run
        // after the handler has returned.
        w.Header().Set("Content-Type", "text/event-stream");
        w.WriteHeader(201);
        w.Stream([](web::ResponseWriter& out) {
            out.Write("data: sk-live-registered-secret-0123\n\n");
            out.Flush();
        });
    });
    web::BufferedResponse sw;
    streamed(sw, any);
    // The status arrives at once, but the buffer stays empty: the buffered writer keeps the stream
    // function until TakeStream hands it over.
    EXPECT_EQ(sw.Status(), 201);
    EXPECT_TRUE(sw.BodyText().empty());
    auto body = sw.TakeStream();
    ASSERT_TRUE(body);
    // Stands for the connection. The secret is masked although the function runs outside the
    // handler call, so the wrapper has to mask the writer it is given later; the blank line that
    // ends the event must survive.
    web::BufferedResponse sink;
    body(sink);
    EXPECT_EQ(sink.BodyText(), "data: [REDACTED]\n\n");

    using Pairs = std::multimap<std::string, std::string>;
    // A multimap keeps equal keys in insertion order, so comparing it also checks that "chat"
    // comes before "embed". In the last row a name without "=" gets an empty value, the empty
    // piece in "&&" gives no pair, and the broken escapes "%zz" and "%4" stay as they were sent.
    struct QueryCase {
        const char* query;
        Pairs want;
    } queries[] = {{"", {}},
                   {"provider=openai&metadata=true", {{"metadata", "true"}, {"provider", "openai"}}},
                   {"capability=chat&capability=embed", {{"capability", "chat"}, {"capability", "embed"}}},
                   {"a%20b=c+d&flag&&bad=%zz%4", {{"a b", "c d"}, {"bad", "%zz%4"}, {"flag", ""}}}};
    for (const auto& q : queries) EXPECT_EQ(web::ParseQuery(q.query), q.want) << q.query;
}

TEST(AuthWrapper, CredentialsAndTheLoginCall) {
    auth::TokenStore tokens;
    auto api = auth::GenerateToken().value();
    // The store gets the hash while the requests below carry the token itself, so the wrapper has
    // to hash what it receives before looking it up.
    ASSERT_TRUE(tokens.AddToken("t", auth::HashToken(api), "", std::nullopt, ""));
    auth::UserStore users;
    ASSERT_TRUE(users.AddUser("alice", "pw", ""));
    auto session = users.AuthenticateUser("alice", "pw", 0).value();
    mcp::Context seen;
    bool body_read = false;
    // The handler answers 204, a status no refusal uses, so 204 proves that the request got
    // through. It also copies the context the wrapper filled in.
    auto h = auth::AuthMiddleware(&tokens, true, &users)([&](web::ResponseWriter& w, web::Request& r) {
        seen = r.ctx;
        w.WriteHeader(204);
    });
    // Open paths match exactly, so "/health/" needs credentials. The scheme is case-sensitive, and
    // "Bearer" without a blank is a format error, whereas "Bearer " carries an empty token that is
    // merely unknown. The login call passes without a header only on /mcp/v1 and as a single
    // object; the same call inside an array is refused.
    struct Case {
        std::string method, path, authorization, body;
        int status;
        std::string error;
    } cases[] = {
        {"GET", "/health", "", "", 204, ""},
        {"GET", "/api/openapi.json", "", "", 204, ""},
        {"GET", "/health/", "", "", 401, "Missing Authorization header"},
        {"GET", "/x", "bearer " + api, "", 401, "Invalid Authorization header format. Expected: Bearer <token>"},
        {"GET", "/x", "Bearer", "", 401, "Invalid Authorization header format. Expected: Bearer <token>"},
        {"GET", "/x", "Bearer ", "", 401, "Invalid or unknown token"},
        {"GET", "/x", "Bearer " + api, "", 204, ""},
        {"GET", "/x", "Bearer " + session.token, "", 204, ""},
        {"POST", "/mcp/v1", "", R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"authenticate_user"}})",
         204, ""},
        {"POST", "/mcp/v1", "", R"([{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"authenticate_user"}}])",
         401, "Missing Authorization header"},
        // Elsewhere the login body is never read: the refusal comes from the headers.
        {"POST", "/api/databases", "", R"({"method":"tools/call","params":{"name":"authenticate_user"}})", 401,
         "Missing Authorization header"},
    };
    for (const auto& c : cases) {
        web::Request r;
        r.method = c.method;
        r.path = c.path;
        if (!c.authorization.empty()) r.headers.Add("Authorization", c.authorization);
        body_read = false;
        if (!c.body.empty()) {
            // The body text is copied into the function, while body_read is shared by reference so
            // that the check after the call can see whether the body was pulled.
            r.body = [&, body = c.body](const std::function<bool(const char*, std::size_t)>& sink) {
                body_read = true;
                sink(body.data(), body.size());
                return true;
            };
        }
        // Emptied for each row, so a refused request leaves no context of an earlier one behind.
        seen = {};
        web::BufferedResponse w;
        h(w, r);
        EXPECT_EQ(w.Status(), c.status) << c.path << " " << c.authorization;
        if (!c.error.empty()) {
            auto escaped = c.error;
            // The JSON writer escapes angle brackets, so the expected text has to be changed the
            // same way. The 7 is the length of "<token>"; messages without it are left alone.
            if (auto lt = escaped.find("<token>"); lt != std::string::npos) escaped.replace(lt, 7, "\\u003ctoken\\u003e");
            EXPECT_EQ(w.BodyText(), R"({"error":")" + escaped + "\"}\n");
        }
        if (c.path == "/api/databases") {
            EXPECT_FALSE(body_read);
        }
    }
    // The session token works like an API token at the door but must leave a different context:
    // the user's name is set, the API mark is not, and only the hash of the token is passed on in
    // token_hash.
    web::Request with_token;
    with_token.method = "GET";
    with_token.path = "/x";
    with_token.headers.Add("Authorization", "Bearer " + session.token);
    web::BufferedResponse w;
    h(w, with_token);
    EXPECT_EQ(seen.username, "alice");
    EXPECT_FALSE(seen.is_api_token);
    EXPECT_EQ(seen.token_hash, auth::HashToken(session.token));
}

}  // namespace
}  // namespace movrel::testing
