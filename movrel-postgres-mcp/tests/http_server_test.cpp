// The server program in HTTP mode as a child process: HTTPS with a chain file,
// API tokens and user sessions made by its own commands, curl and openssl as
// clients, the file watchers, the hang-up reload and a clean stop.
#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <span>
#include <thread>


#include "child_process.hpp"
#include "helpers/loopback_socket.hpp"
#include "helpers/resident_memory.hpp"
#include "pg_fixture.hpp"
#include "tellan/base/json/reader.hpp"


namespace movrel::testing {
namespace {

namespace json = tellan::json;
using namespace std::chrono_literals;



class HTTPServer : public PgFixture {
protected:
    void SetUp() override {
        PgFixture::SetUp();
        dir_ = (std::filesystem::temp_directory_path() / fmt::format("pgmcp-http-{}", ::getpid())).string();
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        make_certificates();
        port_ = FreeLoopbackPort();
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    void make_certificates() {
        auto script = fmt::format(R"(set -e; cd {}
ec="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
openssl req -x509 $ec -keyout ca.key -out ca.crt -days 2 -subj /CN=pgmcp-test-ca 2>/dev/null
openssl req $ec -keyout int.key -out int.csr -subj /CN=pgmcp-test-intermediate 2>/dev/null
printf 'basicConstraints=critical,CA:true\nkeyUsage=critical,keyCertSign,cRLSign\n' > int.ext
openssl x509 -req -in int.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out int.crt -days 2 -extfile int.ext 2>/dev/null
openssl req $ec -keyout leaf.key -out leaf.csr -subj /CN=localhost 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' > leaf.ext
openssl x509 -req -in leaf.csr -CA int.crt -CAkey int.key -CAcreateserial -out leaf.crt -days 2 -extfile leaf.ext 2>/dev/null
cat int.key int.crt > chain.pem
)",
                                  dir_);
        auto r = RunChild({"/bin/sh", "-c", script}, EnvWith({}));
        ASSERT_EQ(r.exit_code, 0) << r.err;
    }

    std::string config_text(bool both, bool broken = false) {
        auto entry = [&](const std::string& name) {
            return fmt::format("  - {{name: {}, host: 127.0.0.1, port: {}, database: pgmcp_it, user: writer, "
                               "password: {}, sslmode: disable}}\n",
                               name, Server().port(), kWriterPassword);
        };
        std::string text = fmt::format("http:\n  auth:\n    token_file: {0}/tokens.yaml\n    user_file: {0}/users.yaml\n"
                                       "    max_failed_attempts_before_lockout: 3\ntrace_file: {0}/trace.jsonl\n"
                                       "databases:\n",
                                       dir_);
        text += entry("default");
        if (both) text += entry("second");
        if (broken) text += "  - [unclosed\n";
        return text;
    }
    std::string write_config(bool both, bool broken = false) {
        auto path = dir_ + "/config.yaml";
        std::ofstream(path) << config_text(both, broken);
        return path;
    }

    Reply curl(const std::string& method, const std::string& path, const std::string& bearer = "",
               const std::string& body = "", std::vector<std::string> extra = {}) {
        std::vector<std::string> argv = {"curl", "-s", "-D", dir_ + "/headers.txt", "-o", dir_ + "/body.txt",
                                         "-w", "%{http_code}", "--cacert", dir_ + "/ca.crt", "-X", method};
        if (!bearer.empty()) argv.insert(argv.end(), {"-H", "Authorization: Bearer " + bearer});
        if (!body.empty()) argv.insert(argv.end(), {"--data-binary", body});
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back(fmt::format("https://127.0.0.1:{}{}", port_, path));
        auto r = RunChild(argv, EnvWith({}));
        return {std::atoi(r.out.c_str()), ReadAll(dir_ + "/headers.txt"), ReadAll(dir_ + "/body.txt")};
    }

    std::string mcp_call(const std::string& tool, const std::string& arguments) {
        return fmt::format(R"({{"jsonrpc":"2.0","id":7,"method":"tools/call","params":{{"name":"{}","arguments":{}}}}})",
                           tool, arguments);
    }

    std::vector<std::string> server_argv(const std::string& config) {
        return {PGMCP_SERVER_BINARY, "-http", "-tls", "-addr", fmt::format("127.0.0.1:{}", port_), "-cert",
                dir_ + "/leaf.crt", "-key", dir_ + "/leaf.key", "-chain", dir_ + "/chain.pem", "-config", config,
                "-debug"};
    }

    std::string add_token(const std::string& config, const std::string& database) {
        auto r = RunChild({PGMCP_SERVER_BINARY, "-config", config, "-add-token", "-token-note", "ci",
                           "-token-expiry", "30d", "-token-database", database},
                          EnvWith({}));
        EXPECT_EQ(r.exit_code, 0) << r.err;
        auto at = r.out.find("Token: ");
        if (at == std::string::npos) return {};
        return r.out.substr(at + 7, 44);
    }

    std::string dir_;
    int port_ = 0;
};

TEST_F(HTTPServer, TokensSessionsTLSAndReload) {
    auto config = write_config(true);
    auto token = add_token(config, "default");
    ASSERT_EQ(token.size(), 44u);
    auto user = RunChild({PGMCP_SERVER_BINARY, "-config", config, "-add-user", "-username", "alice", "-password",
                          "alice-pw-123", "-user-note", "ops"},
                         EnvWith({}));
    ASSERT_EQ(user.exit_code, 0) << user.err;
    EXPECT_NE(user.out.find("User created successfully!"), std::string::npos);

    ServerProcess server(server_argv(config), dir_ + "/server.err");
    ASSERT_TRUE(server.WaitFor("Debug logging: ENABLED\n")) << server.Err();
    std::this_thread::sleep_for(200ms);
    auto banner = server.Err();
    EXPECT_NE(banner.find("Loaded 1 API token(s) from " + dir_ + "/tokens.yaml\nWatching"), std::string::npos) << banner;
    EXPECT_NE(banner.find("Account lockout enabled: 3 failed attempts before lockout\n"), std::string::npos);
    EXPECT_NE(banner.find("(per-session connections)"), std::string::npos);
    EXPECT_NE(banner.find(fmt::format("Starting MCP server in HTTPS mode on 127.0.0.1:{}\n", port_)), std::string::npos);

    // What the front answers before any handler.
    struct Case {
        std::string method, path, bearer, body;
        int status;
        std::string body_part;
    } cases[] = {
        {"GET", "/health", "", "", 200, R"({"status":"ok","server":"movrel-postgres-mcp","version":"1.1.0"})"},
        {"POST", "/mcp/v1", "", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", 401, "Missing Authorization header"},
        {"GET", "/api/databases", "wrong-token", "", 401, "Invalid or unknown token"},
        {"GET", "/nowhere", "", "", 401, "Missing Authorization header"},
        {"GET", "/nowhere", token, "", 404, R"({"error":"Not found"})"},
        {"GET", "/mcp/v1", token, "", 405, R"({"error":"Method not allowed"})"},
        {"POST", "/api/databases", token, "", 405, "Method not allowed"},
        {"POST", "/mcp/v1", token, "{broken", 200, R"("error":{"code":-32700,"message":"Parse error")"},
        {"POST", "/mcp/v1", token, R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 202, ""},
        {"POST", "/api/databases/select", token, R"({"name":"second"})", 403, "API token is bound to a different database"},
        {"POST", "/api/databases/select", token, R"({"name":"nope"})", 404, "Database not found"},
    };
    for (const auto& c : cases) {
        auto r = curl(c.method, c.path, c.bearer, c.body);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << ": " << r.body;
        EXPECT_NE(r.body.find(c.body_part), std::string::npos) << c.path << ": " << r.body;
        EXPECT_NE(r.headers.find("Strict-Transport-Security: max-age=63072000; includeSubDomains"), std::string::npos);
        EXPECT_NE(r.headers.find("X-Frame-Options: DENY"), std::string::npos);
        EXPECT_EQ(r.headers.find("Link:") != std::string::npos, c.path.starts_with("/api/")) << c.path;
    }
    auto forbidden = curl("POST", "/mcp/v1", token, "{}", {"-H", "Origin: http://evil.example"});
    EXPECT_EQ(forbidden.status, 403);
    EXPECT_EQ(forbidden.body,
              "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32600,\"message\":\"Origin \\\"http://evil.example\\\" "
              "is not permitted\"}}\n");

    // A body one byte over 10 MiB is too large.
    {
        std::ofstream(dir_ + "/big.json") << std::string(10 * 1024 * 1024 + 1, ' ');
        auto r = curl("POST", "/mcp/v1", token, "@" + dir_ + "/big.json");
        EXPECT_EQ(r.status, 413);
        EXPECT_EQ(r.body, "{\"error\":\"Request body too large\"}\n");
    }

    // The API token reaches its database.
    auto query = curl("POST", "/mcp/v1", token, mcp_call("query_database", R"({"query":"SELECT name FROM items WHERE id = 7"})"));
    EXPECT_EQ(query.status, 200);
    EXPECT_NE(query.body.find(R"(item 7)"), std::string::npos) << query.body;
    auto listed = curl("GET", "/api/databases", token);
    EXPECT_EQ(listed.body.find("\"second\""), std::string::npos) << listed.body;
    EXPECT_NE(listed.body.find(R"("current":"default")"), std::string::npos) << listed.body;

    // Sign-in without a token, then the session.
    auto login = [&](const std::string& password) {
        return curl("POST", "/mcp/v1", "",
                    mcp_call("authenticate_user", fmt::format(R"({{"username":"alice","password":"{}"}})", password)));
    };
    auto signed_in = login("alice-pw-123");
    ASSERT_EQ(signed_in.status, 200) << signed_in.body;
    auto reply = json::parse(signed_in.body);
    ASSERT_TRUE(reply) << signed_in.body;
    auto inner = json::parse((*reply)["result"]["content"].as_array().at(0)["text"].as_string());
    ASSERT_TRUE(inner);
    auto session = (*inner)["session_token"].as_string();
    ASSERT_EQ(session.size(), 44u);
    auto info = curl("GET", "/api/user/info", session);
    EXPECT_EQ(info.body, "{\"authenticated\":true,\"username\":\"alice\"}\n");
    auto both = curl("GET", "/api/databases", session);
    EXPECT_NE(both.body.find("\"second\""), std::string::npos) << both.body;
    auto select = curl("POST", "/api/databases/select", session, R"({"name":"second","x":1})");
    EXPECT_EQ(select.body, "{\"success\":true,\"current\":\"second\",\"message\":\"Database selected successfully\"}\n");
    auto tools = curl("POST", "/mcp/v1", session, R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
    EXPECT_NE(tools.body.find("query_database"), std::string::npos);
    EXPECT_EQ(tools.body.find("authenticate_user"), std::string::npos);
    auto wrong = login("not-it");
    EXPECT_NE(wrong.body.find("authentication failed: invalid username or password"), std::string::npos) << wrong.body;

    // A token added by the command while the server runs is accepted at once.
    auto later = add_token(config, "second");
    ASSERT_TRUE(server.WaitFor("[AUTH] Reloaded " + dir_ + "/tokens.yaml")) << server.Err();
    auto on_second = curl("POST", "/mcp/v1", later, R"({"jsonrpc":"2.0","id":3,"method":"movrel/listDatabases"})");
    EXPECT_NE(on_second.body.find(R"("current":"second")"), std::string::npos) << on_second.body;

    // TLS 1.2 at least, and the intermediate served behind the leaf.
    auto old_tls = RunChild({"curl", "-s", "-o", "/dev/null", "--tlsv1.1", "--tls-max", "1.1", "--ciphers",
                             "DEFAULT@SECLEVEL=0", "--cacert", dir_ + "/ca.crt",
                             fmt::format("https://127.0.0.1:{}/health", port_)},
                            EnvWith({}));
    EXPECT_NE(old_tls.exit_code, 0);
    auto chain = RunChild({"/bin/sh", "-c",
                           fmt::format("openssl s_client -connect 127.0.0.1:{} -showcerts </dev/null 2>/dev/null", port_)},
                          EnvWith({}));
    auto leaf_at = chain.out.find("0 s:CN = localhost");
    auto int_at = chain.out.find("1 s:CN = pgmcp-test-intermediate");
    EXPECT_NE(leaf_at, std::string::npos) << chain.out;
    EXPECT_NE(int_at, std::string::npos);
    EXPECT_LT(leaf_at, int_at);

    // A broken edit changes nothing; removing a database closes its sessions.
    std::ofstream(config) << config_text(true, true);
    server.Signal(SIGHUP);
    ASSERT_TRUE(server.WaitFor("ERROR: Failed to reload config: failed to load configuration: ")) << server.Err();
    EXPECT_NE(curl("GET", "/api/databases", session).body.find("\"second\""), std::string::npos);
    std::ofstream(config) << config_text(false);
    server.Signal(SIGHUP);
    ASSERT_TRUE(server.WaitFor("  Database count changed: 2 -> 1\n")) << server.Err();
    EXPECT_EQ(curl("GET", "/api/databases", session).body.find("\"second\""), std::string::npos);

    EXPECT_EQ(server.Stop(SIGTERM), 0);
    auto trace = ReadAll(dir_ + "/trace.jsonl");
    EXPECT_NE(trace.find(R"("type":"http_request","name":"POST /mcp/v1")"), std::string::npos);
    EXPECT_NE(trace.find(R"("metadata":{"status_code":200})"), std::string::npos);
    EXPECT_NE(trace.find(R"("password":"[REDACTED]")"), std::string::npos);
    EXPECT_NE(trace.find(R"("type":"config_reload")"), std::string::npos);
    for (const auto& where : {server.Err(), server.Out(), trace, ReadAll(dir_ + "/tokens.yaml"),
                              ReadAll(dir_ + "/users.yaml")}) {
        for (const auto& secret : {token, later, session, std::string("alice-pw-123"), std::string(kWriterPassword)}) {
            EXPECT_EQ(where.find(secret), std::string::npos) << secret << " in:\n" << where.substr(0, 2000);
        }
    }
}

TEST_F(HTTPServer, NodeClientOverStreamableHTTP) {
    if (!std::filesystem::exists(PGMCP_E2E_DIR "/node_modules/@modelcontextprotocol/sdk")) {
        GTEST_FAIL() << "npm packages missing: run scripts/setup";
    }
    auto config = write_config(false);
    auto token = add_token(config, "default");
    ASSERT_TRUE(RunChild({PGMCP_SERVER_BINARY, "-config", config, "-add-user", "-username", "bob", "-password", "bob-pw-456"},
                         EnvWith({}))
                    .exit_code == 0);
    ServerProcess server(server_argv(config), dir_ + "/server.err");
    ASSERT_TRUE(server.WaitFor("Debug logging: ENABLED\n")) << server.Err();
    std::this_thread::sleep_for(200ms);
    auto r = RunChild({"node", PGMCP_E2E_DIR "/http_client.mjs", fmt::format("https://127.0.0.1:{}/mcp/v1", port_)},
                      EnvWith({"PGMCP_TOKEN=" + token, "PGMCP_USER=bob", "PGMCP_PASSWORD=bob-pw-456",
                               "NODE_EXTRA_CA_CERTS=" + dir_ + "/ca.crt"}));
    ASSERT_EQ(r.exit_code, 0) << r.err << "\n" << server.Err();
    auto v = json::parse(r.out);
    ASSERT_TRUE(v) << r.out;
    EXPECT_EQ((*v)["server"]["name"].as_string(), "movrel-postgres-mcp");
    EXPECT_EQ((*v)["tools"], json::array({"count_rows", "execute_explain", "generate_embedding", "get_schema_info", "query_database", "read_resource", "similarity_search"}));
    EXPECT_TRUE((*v)["count"].as_string().ends_with("Count: 10")) << r.out;
    EXPECT_TRUE((*v)["session_count"].as_string().ends_with("Count: 10")) << r.out;
    EXPECT_EQ(server.Stop(SIGINT), 0);
}

// Plain HTTP under attack: a thousand connections dribbling a head (and, separately, a
// body) one byte a second take no request thread, so /health answers throughout; every
// slow connection is closed at its deadline (10 s for a head, 60 s for a body) and the
// memory stays flat. A head that never ends gets 431.
TEST_F(HTTPServer, SlowAndOversizedRequestsWhileHealthAnswers) {
    auto config = write_config(false);
    ServerProcess server({PGMCP_SERVER_BINARY, "-http", "-addr", fmt::format("127.0.0.1:{}", port_), "-config", config,
                          "-debug"},
                         dir_ + "/server.err");
    ASSERT_TRUE(server.WaitFor("Debug logging: ENABLED\n")) << server.Err();
    auto health = [&] {
        auto r = RunChild({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "5",
                           fmt::format("http://127.0.0.1:{}/health", port_)},
                          EnvWith({}));
        return std::atoi(r.out.c_str());
    };
    for (int i = 0; i < 100 && health() != 200; ++i) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(health(), 200);
    const std::size_t idle = tellan::testing::resident_bytes(server.pid());
    const auto port = static_cast<std::uint16_t>(port_);

    const struct {
        std::string name;
        std::string start;
    } cases[] = {
        {"head", "GET /health HTTP/1.1\r\n"},
        {"body", fmt::format("POST /mcp/v1 HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
                             "Content-Length: 1000000\r\n\r\n",
                             port_)},
    };
    for (const auto& c : cases) {
        tellan::testing::Dribblers slow(port, 1000, c.start, 1s);
        ASSERT_EQ(slow.opened(), 1000u) << c.name;
        int answered = 0;
        for (int i = 0; i < 20; ++i) answered += health() == 200;
        EXPECT_EQ(answered, 20) << c.name;
        EXPECT_LT(tellan::testing::resident_bytes(server.pid()), idle + (64u << 20)) << c.name;
        EXPECT_EQ(slow.closed_within(75s), 1000u) << c.name;
    }

    // 400 MiB of header lines: refused at 1 MiB, and the server grows by no more than that.
    int fd = tellan::testing::connect_loopback(port);
    ASSERT_GE(fd, 0);
    std::atomic<std::size_t> sent{0};
    std::thread sender([&] {
        std::string block;
        while (block.size() < (1u << 20)) block += "X-Fill: " + std::string(1000, 'a') + "\r\n";
        if (!tellan::testing::send_all(fd, fmt::format("GET /health HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n", port_)))
            return;
        while (sent < (400u << 20) && tellan::testing::send_all(fd, block)) sent += block.size();
    });
    std::string reply = tellan::testing::read_to_end(fd);
    ::shutdown(fd, SHUT_RDWR);
    sender.join();
    ::close(fd);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 431 ")) << reply.substr(0, 200);
    EXPECT_LT(sent.load(), 400u << 20);
    EXPECT_LT(tellan::testing::resident_bytes(server.pid()), idle + (64u << 20));
    EXPECT_EQ(health(), 200);
    EXPECT_EQ(server.Stop(SIGINT), 0);
}

// Framings the server must refuse, each with its status; header values reach the routes
// as sent (a percent-escaped token is not the token).
TEST_F(HTTPServer, MalformedFramingsGetTheirStatus) {
    auto config = write_config(false);
    auto token = add_token(config, "default");
    ASSERT_EQ(token.size(), 44u);
    ServerProcess server({PGMCP_SERVER_BINARY, "-http", "-addr", fmt::format("127.0.0.1:{}", port_), "-config", config,
                          "-debug"},
                         dir_ + "/server.err");
    ASSERT_TRUE(server.WaitFor("Debug logging: ENABLED\n")) << server.Err();
    const auto port = static_cast<std::uint16_t>(port_);
    for (int i = 0; i < 100; ++i) {
        int fd = tellan::testing::connect_loopback(port);
        if (fd >= 0) {
            ::close(fd);
            break;
        }
        std::this_thread::sleep_for(50ms);
    }
    const std::string host = fmt::format("Host: 127.0.0.1:{}\r\n", port_);
    const std::string call = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
    std::string escaped = token;
    escaped.replace(0, 1, fmt::format("%{:02X}", static_cast<unsigned char>(token[0])));
    const struct {
        std::string name;
        std::string text;
        int status;
    } cases[] = {
        {"health", "GET /health HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n", 200},
        {"token", "POST /mcp/v1 HTTP/1.1\r\n" + host + "Authorization: Bearer " + token +
                      "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\n"
                      "Connection: close\r\nContent-Length: " + std::to_string(call.size()) + "\r\n\r\n" + call,
         200},
        {"percent-escaped token", "POST /mcp/v1 HTTP/1.1\r\n" + host + "Authorization: Bearer " + escaped +
                                      "\r\nConnection: close\r\nContent-Length: " + std::to_string(call.size()) +
                                      "\r\n\r\n" + call,
         401},
        {"two hosts", "GET /health HTTP/1.1\r\n" + host + host + "\r\n", 400},
        {"bad length", "POST /mcp/v1 HTTP/1.1\r\n" + host + "Content-Length: 1e3\r\n\r\n", 400},
        {"bad chunk size", "POST /mcp/v1 HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\nxyz\r\n", 400},
        {"length and chunked",
         "POST /mcp/v1 HTTP/1.1\r\n" + host + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
        {"no host", "GET /health HTTP/1.1\r\n\r\n", 400},
    };
    for (const auto& c : cases) {
        int fd = tellan::testing::connect_loopback(port);
        ASSERT_GE(fd, 0);
        tellan::testing::send_all(fd, c.text);
        std::string reply = tellan::testing::read_to_end(fd);
        ::close(fd);
        EXPECT_TRUE(reply.starts_with(fmt::format("HTTP/1.1 {} ", c.status))) << c.name << "\n" << reply.substr(0, 300);
    }
    EXPECT_EQ(server.Stop(SIGINT), 0);
}

// The cap on connections without a credential comes from the configuration: with three
// silent connections open, a fourth is refused at once, while the three are still served.
TEST_F(HTTPServer, TheUnauthenticatedCapIsConfigured) {
    auto path = dir_ + "/capped.yaml";
    std::string text = config_text(false);
    text.replace(text.find("http:\n"), 6, "http:\n  max_unauthenticated: 3\n");
    std::ofstream(path) << text;
    ServerProcess server({PGMCP_SERVER_BINARY, "-http", "-addr", fmt::format("127.0.0.1:{}", port_), "-config", path,
                          "-debug"},
                         dir_ + "/server.err");
    ASSERT_TRUE(server.WaitFor("Debug logging: ENABLED\n")) << server.Err();
    const auto port = static_cast<std::uint16_t>(port_);
    const std::string health = fmt::format("GET /health HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", port_);
    auto exchange = [&](int fd) {
        tellan::testing::send_all(fd, health);
        std::string reply = tellan::testing::read_to_end(fd);
        ::close(fd);
        return reply.substr(0, 12);
    };
    // The first silent connection is also the wait for the listener: a probe served and closed
    // before it could still be counted when the next connections arrive.
    int silent[3];
    silent[0] = -1;
    for (int i = 0; i < 100 && silent[0] < 0; ++i)
        if ((silent[0] = tellan::testing::connect_loopback(port)) < 0) std::this_thread::sleep_for(50ms);
    ASSERT_GE(silent[0], 0);
    for (int& fd : std::span(silent).subspan(1)) ASSERT_GE(fd = tellan::testing::connect_loopback(port), 0);
    int fourth = tellan::testing::connect_loopback(port);
    ASSERT_GE(fourth, 0);
    EXPECT_EQ(exchange(fourth), "HTTP/1.1 503");
    for (int fd : silent) EXPECT_EQ(exchange(fd), "HTTP/1.1 200");
    EXPECT_EQ(server.Stop(SIGINT), 0);
}

}  // namespace
}  // namespace movrel::testing
