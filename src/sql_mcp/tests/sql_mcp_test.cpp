/*
 * Checks the DBHub integration from error texts up to a running child process. The pure parts,
 * error classification and the capped standard-error collector, are driven by tables of cases. The
 * runtime tests build a small folder with a matching manifest, then damage one thing at a time and
 * expect a particular message. The child tests start a replaying script from such a folder, where
 * the connection string selects how the server behaves and the SQL text selects how it replies.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "mariadb_server.hpp"
#include "sql_mcp/child_stderr.hpp"
#include "sql_mcp/sql_mcp.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/record.hpp"

namespace tellan::sql_mcp {
namespace {

namespace fsys = std::filesystem;

const fsys::path kNode = TELLAN_CODEX_RUNTIME_NODE;

// A DBHub runtime folder in a temporary place: the configuration and the replaying stand-in
// as the entry script.
struct RuntimeFolder {
    // The manifest is computed from the files just placed here, so a fresh folder verifies. Its
    // text is also kept in a member, because tests need its digest and restore it after damaging
    // the copy on disk.
    RuntimeFolder() {
        fsys::create_directories(dir);
        EXPECT_TRUE(fs::atomic_write(dir / "dbhub.toml", kDbhubToml));
        fsys::create_directories(dir / "node_modules/@bytebase/dbhub/dist");
        fsys::copy_file(fsys::path(TELLAN_SQL_MCP_TEST_DIR) / "fake_dbhub.js", dir / kDbhubEntry);
        manifest = R"({"dbhubVersion":"1.4.0","files":{"dbhub.toml":")" + sha256_hex(kDbhubToml) + R"(",")" +
                   std::string(kDbhubEntry) + R"(":")" + sha256_hex(fs::read_file(dir / kDbhubEntry).value()) + R"("}})";
        EXPECT_TRUE(fs::atomic_write(dir / "manifest.json", manifest));
    }
    ~RuntimeFolder() { fsys::remove_all(dir); }
    // The random part keeps the folders of tests running side by side apart, and also lets a test
    // find its child process by this path.
    fsys::path dir = fsys::temp_directory_path() / ("tellan-dbhub-" + random_uuid_v4());
    std::string manifest;
};

SqlMcpLaunch launch_of(const RuntimeFolder& runtime, std::string dsn) {
    return SqlMcpLaunch{kNode, runtime.dir, std::move(dsn), std::nullopt, std::nullopt, std::chrono::seconds(25)};
}

// The table fixes which clue wins. The code READONLY_VIOLATION decides whatever the text says, a
// TLS word beats a timeout ("SSL connection timed out" is INPUT_TLS_FAILED), letter case is
// ignored, and an unmatched or empty text falls back to INPUT_READ_FAILED. With EXECUTION_ERROR or
// SEARCH_ERROR, words such as ssl, tls or password in the text no longer count as connection
// trouble.
TEST(SqlMcpErrors, FailureTextsAreClassified) {
    struct Case {
        std::string text;
        std::optional<std::string> code;
        std::string answer;
    };
    const Case cases[] = {
        {"anything", "READONLY_VIOLATION", "INPUT_READ_ONLY"},
        {"Login failed for user 'sa'", std::nullopt, "INPUT_AUTH_REQUIRED"},
        {"ORA-01017: invalid username/password", std::nullopt, "INPUT_AUTH_REQUIRED"},
        {"Access denied for user", std::nullopt, "INPUT_AUTH_REQUIRED"},
        {"ELOGIN", std::nullopt, "INPUT_AUTH_REQUIRED"},
        {"SSL connection timed out", std::nullopt, "INPUT_TLS_FAILED"},
        {"self-signed CERTIFICATE in chain", std::nullopt, "INPUT_TLS_FAILED"},
        {"Connection TIMEOUT", std::nullopt, "INPUT_TIMEOUT"},
        // A statement past the server's own limit (MariaDB, MySQL); a killed one is no timeout.
        {"(conn:39, no: 1969, SQLState: 70100) Query execution was interrupted (max_statement_time exceeded)", "EXECUTION_ERROR", "INPUT_TIMEOUT"},
        {"Query execution was interrupted, maximum statement execution time exceeded", "EXECUTION_ERROR", "INPUT_TIMEOUT"},
        {"(conn:39, no: 1317, SQLState: 70100) Query execution was interrupted", "EXECUTION_ERROR", "INPUT_READ_FAILED"},
        {"connection refused", std::nullopt, "INPUT_READ_FAILED"},
        // DBHub's own account of a connection that failed during a call.
        {"Authentication failed for source 'default'. Verify the credentials/access for this source are valid, then retry.",
         "AUTH_FAILED", "INPUT_AUTH_REQUIRED"},
        // A statement the database refused: the names it echoes are the query's, not the connection's.
        {"(conn:7, no: 1054, SQLState: 42S22) Unknown column 'ssl_cipher' in 'SELECT'\nsql: SELECT ssl_cipher FROM items",
         "EXECUTION_ERROR", "INPUT_READ_FAILED"},
        {"(conn:5, no: 1146, SQLState: 42S02) Table 'shop.user_passwords' doesn't exist", "EXECUTION_ERROR", "INPUT_READ_FAILED"},
        {"Invalid object name 'tls_log'.", "SEARCH_ERROR", "INPUT_READ_FAILED"},
        {"Timeout: Request failed to complete in 20000ms", "EXECUTION_ERROR", "INPUT_TIMEOUT"},
        {"", std::nullopt, "INPUT_READ_FAILED"},
    };
    for (const auto& c : cases) EXPECT_EQ(sql_mcp_error_classify(c.text, c.code).code, c.answer) << c.text;
}

TEST(SqlMcpErrors, StandardErrorKeepsItsFirst64KiB) {
    struct Case {
        std::string written;
        std::string kept;
    };
    // The string is two bytes over the cap, so only the first byte of the last character is kept.
    // That lone byte turns into the three-byte replacement character, and the expected text ends
    // up two bytes longer than the cap: the cap counts bytes read, not bytes returned.
    std::string cut = std::string(kStderrKeptBytes - 1, 'a') + "\xE4\xB8\xAD";  // a three-byte character cut by the cap
    const Case cases[] = {
        {"", ""},
        {std::string(kStderrKeptBytes, 'b'), std::string(kStderrKeptBytes, 'b')},
        {std::string(kStderrKeptBytes, 'c') + std::string(300'000, 'd'), std::string(kStderrKeptBytes, 'c')},
        {cut, std::string(kStderrKeptBytes - 1, 'a') + "\xEF\xBF\xBD"},
        {"ok \xB2\xBB\xC4 end", "ok \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD end"},
    };
    // In the last row each of the three invalid bytes becomes its own replacement character, while
    // the valid text around them stays.
    for (const auto& c : cases) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        ChildStderr collector(fds[0]);
        // Writing needs its own thread because a pipe holds a limited amount, and the row with
        // 300,000 surplus bytes would block a writer nobody reads from. Closing the write end
        // gives the collector its end of input.
        std::thread writer([&] {
            (void)process::write_all(fds[1], c.written);
            ::close(fds[1]);
        });
        std::string text = collector.text_within(std::chrono::seconds(10));
        // This returns only once the writer is done, so a collector that stopped reading at the
        // cap while holding its end open would hang the test here.
        writer.join();
        EXPECT_EQ(text.size(), c.kept.size());
        // Compared as a boolean so that a mismatch does not print two strings of 64 KiB; the size
        // check above gives the useful numbers.
        EXPECT_TRUE(text == c.kept);
    }
}

TEST(SqlMcpRuntime, FoldersAreVerifiedAgainstTheProgramsCopy) {
    RuntimeFolder runtime;
    EXPECT_TRUE(sql_mcp_runtime_verify(runtime.dir, sha256_hex(runtime.manifest)));
    // The argument is the manifest whose digest is expected, which may differ from the one on
    // disk. Success is turned into "ok" so that both outcomes compare as strings.
    auto code_of = [&](std::string_view manifest) {
        auto r = sql_mcp_runtime_verify(runtime.dir, sha256_hex(manifest));
        return r ? std::string("ok") : r.error().message;
    };
    // One added newline leaves the JSON's meaning alone but changes its digest, so the manifest is
    // checked byte for byte.
    ASSERT_TRUE(fs::atomic_write(runtime.dir / "manifest.json", runtime.manifest + "\n"));
    EXPECT_EQ(code_of(runtime.manifest), "内置数据库 MCP 校验失败");
    ASSERT_TRUE(fs::atomic_write(runtime.dir / "manifest.json", runtime.manifest));
    // A changed configuration gives the same message as a changed manifest, not the per-file
    // message seen further down.
    ASSERT_TRUE(fs::atomic_write(runtime.dir / "dbhub.toml", std::string("[[sources]]\n")));
    EXPECT_EQ(code_of(runtime.manifest), "内置数据库 MCP 校验失败");
    // The configuration has to be put back, or the cases below would stop at the failure just
    // tested.
    ASSERT_TRUE(fs::atomic_write(runtime.dir / "dbhub.toml", kDbhubToml));

    // Writes a manifest and expects that manifest's own digest, so the digest check passes and the
    // list of files alone decides the answer.
    auto with_files = [&](const std::string& files) {
        std::string manifest = R"({"files":)" + files + "}";
        EXPECT_TRUE(fs::atomic_write(runtime.dir / "manifest.json", manifest));
        return code_of(manifest);
    };
    std::string toml_digest = sha256_hex(kDbhubToml);
    EXPECT_EQ(with_files(R"({"dbhub.toml":")" + toml_digest + R"("})"), "ok");
    // Before each start the verified files are compared cheaply: the same bytes in another
    // file are caught too.
    EXPECT_TRUE(sql_mcp_runtime_recheck(runtime.dir));
    ASSERT_TRUE(fs::atomic_write(runtime.dir / "dbhub.toml", kDbhubToml));
    EXPECT_EQ(sql_mcp_runtime_recheck(runtime.dir).error().message, "内置数据库 MCP 文件校验失败");
    // Starting a session runs the same comparison, so the replaced file is refused here with the
    // recheck's message.
    auto refused = sql_mcp_run(SqlMcpLaunch{kNode, runtime.dir, "fake://normal"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "内置数据库 MCP 文件校验失败");
    // The list must be an object. The next two cases show that a parent step and a name with a
    // colon are refused as paths, with a different message from the one for a file that is not
    // there.
    EXPECT_EQ(with_files("[]"), "数据库 MCP 清单无效");
    EXPECT_EQ(with_files(R"({"../x":"0"})"), "数据库 MCP 清单路径无效");
    EXPECT_EQ(with_files(R"({"C:x":"0"})"), "数据库 MCP 清单路径无效");
    EXPECT_EQ(with_files(R"({"node_modules/missing.js":"0"})"), "内置数据库 MCP 文件缺失");
    EXPECT_EQ(with_files(R"({"dbhub.toml":")" + std::string(64, '0') + R"("})"), "内置数据库 MCP 文件校验失败");
    // A digest that is not a string is answered like one that does not match.
    EXPECT_EQ(with_files(R"({"dbhub.toml":7})"), "内置数据库 MCP 文件校验失败");
    // The right bytes through a link that leaves the folder are refused; inside it they pass.
    const fsys::path outside = runtime.dir.string() + "-outside";
    // This folder lies beside the runtime folder, not in it, so the fixture's destructor will not
    // delete it and the test has to.
    fsys::create_directories(outside);
    ASSERT_TRUE(fs::atomic_write(outside / "x.js", "x"));
    fsys::create_directory_symlink(outside, runtime.dir / "linked");
    EXPECT_EQ(with_files(R"({"linked/x.js":")" + sha256_hex("x") + R"("})"), "内置数据库 MCP 文件校验失败");
    fsys::create_directory_symlink(runtime.dir / "node_modules", runtime.dir / "inner");
    EXPECT_EQ(with_files(R"({"inner/@bytebase/dbhub/dist/index.js":")" +
                         sha256_hex(fs::read_file(runtime.dir / kDbhubEntry).value()) + R"("})"),
              "ok");
    fsys::remove_all(outside);

    // Verified once, the folder is answered without being read again.
    std::string manifest = R"({"files":{"dbhub.toml":")" + toml_digest + R"("}})";
    ASSERT_TRUE(fs::atomic_write(runtime.dir / "manifest.json", manifest));
    // The first candidate does not exist and is passed over; the second one verifies and is
    // returned.
    EXPECT_EQ(sql_mcp_runtime_prepare({runtime.dir / "none", runtime.dir}, sha256_hex(manifest)).value(), runtime.dir);
    fsys::remove(runtime.dir / "dbhub.toml");
    // With no candidates given and a listed file gone, the folder can only come from the answer
    // remembered for this manifest digest.
    EXPECT_EQ(sql_mcp_runtime_prepare({}, sha256_hex(manifest)).value(), runtime.dir);
}

// The runtime this build assembled beside the program verifies against the pinned digest.
TEST(SqlMcpRuntime, TheShippedRuntimeVerifies) {
    ASSERT_FALSE(kDbhubManifestSha256.empty());
    auto verified = sql_mcp_runtime_verify(TELLAN_DBHUB_RUNTIME_DIR, kDbhubManifestSha256);
    EXPECT_TRUE(verified) << verified.error();
}

TEST(SqlMcpChild, RepliesAndFailuresOfTheServerBecomeCodedAnswers) {
    RuntimeFolder runtime;
    struct StartCase {
        std::string mode;
        std::string code, message;
    };
    const StartCase starts[] = {
        {"exit-auth", "INPUT_AUTH_REQUIRED", "数据库需要有效的认证信息，请在本机输入密码"},
        {"exit-silent", "INPUT_READ_FAILED", "数据库读取失败，请检查地址、数据库、表和账号权限"},
        // The DSN's "sslmode" in DBHub's list of sources is not the failure.
        {"exit-unreachable", "INPUT_READ_FAILED", "数据库读取失败，请检查地址、数据库、表和账号权限"},
        {"exit-noisy", "INPUT_READ_FAILED", "数据库读取失败，请检查地址、数据库、表和账号权限"},
        {"version", "INPUT_RUNTIME_INVALID", "数据库 MCP 版本不匹配"},
        {"no-search", "INPUT_RUNTIME_INVALID", "数据库 MCP 缺少所需工具"},
        {"hang", "INPUT_TIMEOUT", "数据库连接超时"},
    };
    for (const auto& c : starts) {
        auto launch = launch_of(runtime, "fake://" + c.mode);
        // Two seconds keep the "hang" case short, and every other case must fail for its own
        // reason within the same time.
        launch.handshake_limit = std::chrono::seconds(2);
        auto session = sql_mcp_run(std::move(launch));
        ASSERT_FALSE(session) << c.mode;
        EXPECT_EQ(session.error(), CommandError(c.code, c.message)) << c.mode;
    }

    // One session serves all the calls below, so their order matters to the call count and to the
    // timeout that follows it.
    auto session = sql_mcp_run(launch_of(runtime, "fake://normal"));
    ASSERT_TRUE(session) << session.error();
    auto call = [&](const std::string& sql) {
        return sql_mcp_call_tool(*session, "execute_sql", json::object({{"sql", sql}}), std::chrono::seconds(5));
    };
    EXPECT_EQ(call("rows").value(), json::parse(R"({"rows":[{"a":1}],"count":1})").value());
    // The limit covers more than the string itself: the reply that just fits carries a string 26
    // bytes shorter than kReplyMaxBytes.
    EXPECT_EQ(call("exactly-limit").value().as_string().size(), kReplyMaxBytes - 26);
    EXPECT_EQ(call("over-limit").error().code, "INPUT_TOO_LARGE");
    EXPECT_EQ(call("error-flag").error().code, "INPUT_READ_FAILED");
    // A reply without data is a success holding null, not an error.
    EXPECT_TRUE(call("no-data").value().is_null());
    EXPECT_EQ(call("array").error(), CommandError("INPUT_READ_FAILED", "数据库读取失败，请检查地址、数据库、表和账号权限"));
    EXPECT_EQ(call("not-json").error(), CommandError("INPUT_READ_FAILED", "数据库 MCP 返回无效 JSON"));
    EXPECT_EQ(call("split").value(), json::Value(std::uint64_t{7}));
    EXPECT_EQ(call("read-only").error().code, "INPUT_READ_ONLY");
    EXPECT_EQ(call("tls").error().code, "INPUT_TLS_FAILED");
    // Ten calls have been made by now, and those that ended in an error count as well.
    EXPECT_EQ(session->tool_calls, 10u);
    // This call uses up its full five seconds, and it comes after the count so that it does not
    // alter the number.
    EXPECT_EQ(call("unanswered").error(), CommandError("INPUT_TIMEOUT", "数据库查询超时，请缩小查询"));
    // An unknown tool name and arguments that are not an object are still told apart by their own
    // messages after the timed-out call.
    EXPECT_EQ(sql_mcp_call_tool(*session, "drop_table", json::Object{}).error().message, "数据库工具名称无效");
    EXPECT_EQ(sql_mcp_call_tool(*session, "execute_sql", json::Value("x")).error().message, "数据库参数无效");
}

// The child sees the connection string and nothing of this process's environment, and the
// string is not on its command line.
TEST(SqlMcpChild, TheConnectionStringTravelsOnlyInTheEnvironment) {
    RuntimeFolder runtime;
    ::setenv("PGPASSWORD", "outer-secret", 1);
    // The variable is set only around the start of the child, which is when an inherited
    // environment would be copied.
    auto session = sql_mcp_run(launch_of(runtime, "fake://env"));
    ::unsetenv("PGPASSWORD");
    ASSERT_TRUE(session) << session.error();
    auto pids = std::string();
    // The child is found by the runtime folder's unique path among its arguments. Entries of /proc
    // without a readable cmdline are skipped.
    for (const auto& entry : fsys::directory_iterator("/proc")) {
        auto cmdline = fs::read_file(entry.path() / "cmdline");
        if (cmdline && cmdline->find(runtime.dir.string()) != std::string::npos) {
            EXPECT_EQ(cmdline->find("fake://env"), std::string::npos);
            pids += entry.path().filename().string();
        }
    }
    // Without a match the check inside the loop would never have run, and the test would prove
    // nothing.
    EXPECT_FALSE(pids.empty());
    // Closing the client first lets the child finish, so its standard error, where it reports its
    // environment as JSON, can be read to the end.
    session->client->close();
    auto env = json::parse(session->stderr_text->text_within(std::chrono::seconds(5)));
    ASSERT_TRUE(env && env->is_object());
    EXPECT_EQ((*env)["TELLAN_DBHUB_DSN"].as_string(), "fake://env");
    EXPECT_EQ(env->find("PGPASSWORD"), nullptr);
    EXPECT_EQ(env->find("PATH"), nullptr);
}

}  // namespace
}  // namespace tellan::sql_mcp
