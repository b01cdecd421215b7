// The API document: its paths and operations, the text that -openapi prints
// and the route serves, the validator's verdict, and the routes' own answers
// checked against the document's schemas.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include "helpers/route_server.hpp"
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "child_process.hpp"
#include "jsontext/jsontext.hpp"
#include "openapi/openapi.hpp"
#include "rest_server.hpp"
#include "tellan/base/json/reader.hpp"

namespace movrel::testing {
namespace {

namespace json = tellan::json;

// Checks the API document in three ways: as the value BuildSpec returns, as text printed by the
// server binary, and against live replies. A small scanner checks the key order of the printed
// text, and a Node script judges the document and, if given, a list of bodies paired with schema
// names. The server fixture extends a configuration file and points it at a fake model service, so
// that service must already have its port when the file is written. Replies are collected first
// and judged together in one validator run. Tests that need the validator are skipped when its
// package is not installed.
const std::string kValidator = PGMCP_E2E_DIR "/../openapi/validate.mjs";

bool validator_installed() {
    return std::filesystem::exists(PGMCP_E2E_DIR "/../openapi/node_modules/@apidevtools/swagger-parser");
}

// Runs the validator on a document text and, when given, on a list of
// {"schema", "body"} checks; its output and whether it accepted.
ChildResult validate(const std::string& dir, const std::string& document, const std::string& checks = "") {
    // The temporary stream closes at the end of the statement, so the file is complete before node
    // opens it. The name is fixed, and a later call in the same directory overwrites the document.
    std::ofstream(dir + "/doc.json") << document;
    std::vector<std::string> argv = {"node", kValidator, dir + "/doc.json"};
    // The second file is named on the command line only when there are checks, so one left by an
    // earlier call is not picked up.
    if (!checks.empty()) {
        std::ofstream(dir + "/checks.json") << checks;
        argv.push_back(dir + "/checks.json");
    }
    return RunChild(argv, EnvWith({}));
}

// Keys of each object in an indented text, in the order written, that do not
// follow their predecessor in ascending byte order.
std::vector<std::string> keys_out_of_order(const std::string& text) {
    // Group 1 is the indent and group 2 the key, in which escaped quotes are allowed. The colon
    // and space after the closing quote keep plain strings in arrays from being taken for keys.
    static const std::regex key_line(R"re(^( *)"((?:[^"\\]|\\.)*)": )re");
    std::vector<std::string> wrong;
    std::map<std::size_t, std::string> last;  // indent -> last key of the object open there
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        // A last line without a newline is still examined.
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        // The indent stands for nesting, so no JSON parsing is needed. In the sample test the line
        // "  }," at indent 2 drops the "b" noted at indent 4 but keeps "a" at indent 2, which the
        // next key at that level is compared with. An empty line counts as indent 0.
        auto indent = line.find_first_not_of(' ');
        // A line at a smaller indent closes or opens something: deeper objects end.
        last.erase(last.upper_bound(indent == std::string::npos ? 0 : indent), last.end());
        std::smatch m;
        if (!std::regex_search(line, m, key_line)) continue;
        auto depth = m[1].length();
        auto key = m[2].str();
        // Written as "not less", so a repeated key is reported as well as one out of order.
        if (auto it = last.find(depth); it != last.end() && !(it->second < key)) wrong.push_back(it->second + " / " + key);
        // Stored even when the key was wrong, so the next comparison is with its direct neighbour
        // and not with the largest key so far.
        last[depth] = key;
    }
    return wrong;
}

TEST(OpenAPIDocument, PathsAndOperations) {
    auto doc = openapi::BuildSpec();
    // Two builds must be equal, as the flag and the route are expected to give the same document.
    EXPECT_EQ(doc, openapi::BuildSpec());
    EXPECT_EQ(doc["openapi"].as_string(), "3.0.3");
    EXPECT_EQ(doc.find("servers"), nullptr);
    // No requirement is set for the whole document; protected operations state their own, which
    // the table below checks one by one.
    EXPECT_EQ(doc.find("security"), nullptr);
    // An exact count, to be changed together with the schemas.
    EXPECT_EQ(doc["components"]["schemas"].as_object().size(), 29u);

    // One row for each operation. The protect flag stands for three things that go together: a
    // security entry, a 401 response and a 403 response.
    struct Case {
        const char *path, *method, *id, *tag;
        bool protect;
    } cases[] = {
        {"/health", "get", "getHealth", "Health", false},
        {"/mcp/v1", "post", "postMCP", "MCP", true},
        {"/api/databases", "get", "listDatabases", "Databases", true},
        {"/api/databases/select", "post", "selectDatabase", "Databases", true},
        {"/api/user/info", "get", "getUserInfo", "User", false},
        {"/api/chat/compact", "post", "compactChat", "Chat", true},
        {"/api/llm/v1/providers", "get", "listLLMProviders", "LLM Proxy", true},
        {"/api/llm/v1/models", "get", "listLLMModels", "LLM Proxy", true},
        {"/api/llm/v1/chat", "post", "llmChat", "LLM Proxy", true},
        {"/api/llm/v1/chat/stream", "post", "llmChatStream", "LLM Proxy", true},
        {"/api/llm/v1/health", "get", "llmHealth", "LLM Proxy", true},
        {"/api/conversations", "get", "listConversations", "Conversations", true},
        {"/api/conversations", "post", "createConversation", "Conversations", true},
        {"/api/conversations", "delete", "deleteAllConversations", "Conversations", true},
        {"/api/conversations/{id}", "get", "getConversation", "Conversations", true},
        {"/api/conversations/{id}", "put", "updateConversation", "Conversations", true},
        {"/api/conversations/{id}", "patch", "renameConversation", "Conversations", true},
        {"/api/conversations/{id}", "delete", "deleteConversation", "Conversations", true},
        {"/api/openapi.json", "get", "getOpenAPISpec", "OpenAPI", false},
    };
    // A set, because a path with several methods has several rows: the 19 rows name 14 paths.
    std::set<std::string> paths;
    for (const auto& c : cases) paths.insert(c.path);
    const auto& doc_paths = doc["paths"].as_object();
    std::set<std::string> written;
    std::size_t operations = 0;
    for (const auto& [path, item] : doc_paths) {
        written.insert(path);
        for (const auto& [method, op] : item.as_object()) {
            // Parameters shared by a whole path sit beside its methods and must not be counted as
            // an operation.
            if (method == "parameters") continue;
            ++operations;
            // The id is declared once at path level, so the operations below it must not declare
            // it again.
            if (path == "/api/conversations/{id}") {
                EXPECT_EQ(op.find("parameters"), nullptr) << method;
            }
        }
    }
    EXPECT_EQ(written, paths);
    // Each row is looked up below, so an equal count also rules out operations that the table does
    // not list.
    EXPECT_EQ(operations, std::size(cases));
    std::set<std::string> tags_used;
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.method, c.path));
        const auto* op = doc["paths"][c.path].find(c.method);
        // Stops here if the operation is absent, since the pointer is dereferenced next.
        ASSERT_NE(op, nullptr);
        EXPECT_EQ((*op)["operationId"].as_string(), c.id);
        EXPECT_EQ((*op)["tags"], json::array({c.tag}));
        const auto& responses = (*op)["responses"];
        EXPECT_EQ(op->find("security") != nullptr, c.protect);
        EXPECT_EQ(responses.find("401") != nullptr, c.protect);
        EXPECT_EQ(responses.find("403") != nullptr, c.protect);
        // Creating a conversation is documented with 201 in place of 200.
        EXPECT_EQ(responses.find(c.id == std::string("createConversation") ? "201" : "200") != nullptr, true);
        tags_used.insert(c.tag);
    }
    // Tags in the listed order, each used.
    std::vector<std::string> tag_order;
    for (const auto& t : doc["tags"].as_array()) tag_order.push_back(t["name"].as_string());
    EXPECT_EQ(tag_order, (std::vector<std::string>{"Health", "MCP", "Databases", "User", "Chat", "LLM Proxy",
                                                   "Conversations", "OpenAPI"}));
    // Compares both ways: a declared tag that no operation uses fails, and so does a used tag that
    // is not declared.
    EXPECT_EQ(std::set<std::string>(tag_order.begin(), tag_order.end()), tags_used);
    EXPECT_EQ(doc["paths"]["/api/conversations/{id}"]["parameters"].as_array().at(0)["in"].as_string(), "path");

    // What compaction sends, where its record and the original schema differ.
    const auto& compact = doc["components"]["schemas"]["CompactRequest"]["properties"];
    EXPECT_EQ(compact["keep_anchors"]["default"], json::Value(false));
    EXPECT_EQ(compact["max_tokens"]["default"], json::Value(100000));
    EXPECT_EQ(doc["components"]["schemas"]["CompactResponse"]["required"],
              json::array({"messages", "token_estimate", "compaction_info"}));
}

// Tests the checker itself, because an empty result from it proves something only if it can find
// disorder. "z" before "b" in one object is reported, while "y" and "x" are in separate array
// elements and are not compared.
TEST(OpenAPIDocument, KeyOrderCheckFindsDisorder) {
    EXPECT_TRUE(keys_out_of_order("{\n  \"a\": {\n    \"z\": 1,\n    \"b\": 2\n  },\n  \"b\": [\n    {\n      \"y\": 1\n"
                                  "    },\n    {\n      \"x\": 1\n    }\n  ]\n}")
                    == std::vector<std::string>{"z / b"});
}

// A loopback Ollama: one chat answer and one model.
class Ollama {
public:
    Ollama() {
        svr_.Post("/api/chat", [](const ::tellan::testing::Request&, ::tellan::testing::Response& res) {
            res.set_content(R"({"message":{"role":"assistant","content":"Two tables."},"done":true,)"
                            R"("prompt_eval_count":3,"eval_count":2})",
                            "application/json");
        });
        svr_.Get("/api/tags", [](const ::tellan::testing::Request&, ::tellan::testing::Response& res) {
            res.set_content(R"({"models":[{"name":"m1"}]})", "application/json");
        });
        // The port is bound in the constructor, before the serving thread starts, so port() is
        // valid as soon as the object exists.
        port_ = svr_.bind_to_any_port("127.0.0.1");
        // The thread keeps a pointer to this object, which therefore has to stay in place until
        // the destructor has joined it.
        thread_ = std::thread([this] { svr_.listen_after_bind(); });
    }
    ~Ollama() {
        // Stopping comes first; the join would otherwise wait for a listen call that does not
        // return.
        svr_.stop();
        thread_.join();
    }
    int port() const { return port_; }

private:
    ::tellan::testing::RouteServer svr_;
    std::thread thread_;
    int port_ = 0;
};

// Runs the server with one more database and a local model service. The service is a member, so it
// is already listening when SetUp writes its port into the configuration.
class OpenAPIServer : public RestServerTest {
protected:
    // The base runs first because the text is appended to its file. The added entry begins as an
    // indented list item, so it continues the database list and works only while that list is the
    // last thing in the file.
    void SetUp() override {
        RestServerTest::SetUp();
        // The databases are never connected: the routes under test only list them.
        std::ofstream(config_, std::ios::app)
            << "  - name: spread\n    database: none\n    user: nobody\n    target_session_attrs: read-write\n"
               "    hosts: [{host: 127.0.0.1, port: 0}, {host: \"::1\", port: 6432}]\n"
            << fmt::format("llm:\n  enabled: true\n  provider: ollama\n  ollama_url: http://127.0.0.1:{}\n",
                           ollama_.port());
    }

    Reply get(const std::string& method, const std::string& path, const std::string& bearer = "",
              const std::string& body = "") {
        // HEAD takes its own path: curl writes the headers to a file and prints just the status
        // code. The bearer and body arguments are not used for it, and the returned body is empty.
        if (method != "HEAD") return curl(method, path, bearer, body);
        auto r = RunChild({"curl", "-s", "-I", "-o", "/dev/null", "-D", dir_ + "/head", "-w", "%{http_code}",
                           fmt::format("http://127.0.0.1:{}{}", port_, path)},
                          EnvWith({}));
        // If curl prints nothing the status becomes 0, which matches no expected value.
        return {std::atoi(r.out.c_str()), ReadAll(dir_ + "/head"), ""};
    }

    Ollama ollama_;

    // The session token of a user signed in through the MCP sign-in tool.
    std::string sign_in(const std::string& name, const std::string& password) {
        // The doubled braces are format escapes for single ones. Name and password are inserted as
        // they are, so they must not contain characters that JSON would need escaped.
        auto r = get("POST", "/mcp/v1", "",
                     fmt::format(R"({{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{{"name":"authenticate_user",)"
                                 R"("arguments":{{"username":"{}","password":"{}"}}}}}})",
                                 name, password));
        auto reply = json::parse(r.body);
        // Unreadable replies give an empty token, which the caller has to check for.
        if (!reply) return {};
        // The tool's text is itself a JSON document inside the JSON-RPC answer, so it takes a
        // second parse to reach the token.
        auto inner = json::parse((*reply)["result"]["content"].as_array().at(0)["text"].as_string());
        return inner ? (*inner)["session_token"].as_string() : std::string();
    }

};

TEST_F(OpenAPIServer, FlagAndRouteServeOneValidDocument) {
    if (!validator_installed()) GTEST_SKIP() << "npm validator not installed (scripts/setup)";
    // This output is the reference for the rest of the test: the other runs and the route are
    // compared with it.
    auto printed = RunChild({PGMCP_SERVER_BINARY, "-openapi"}, EnvWith({}));
    ASSERT_EQ(printed.exit_code, 0) << printed.err;
    EXPECT_EQ(printed.err, "");
    ASSERT_TRUE(printed.out.ends_with("}\n"));
    // Other flags change nothing, a missing configuration included.
    for (auto extra : {std::vector<std::string>{"-tls"}, {"-config", dir_ + "/missing.yaml", "-http"}}) {
        std::vector<std::string> argv = {PGMCP_SERVER_BINARY, "-openapi"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        auto again = RunChild(argv, EnvWith({}));
        EXPECT_EQ(again.exit_code, 0) << again.err;
        EXPECT_EQ(again.out, printed.out);
    }
    EXPECT_EQ(keys_out_of_order(printed.out), std::vector<std::string>{});
    // The printed text holds these characters in escaped form; the next check finds one such
    // place.
    EXPECT_EQ(printed.out.find_first_of("<>&"), std::string::npos);
    EXPECT_NE(printed.out.find(R"(=?base64?\u003cvalue\u003e?=)"), std::string::npos);

    auto verdict = validate(dir_, printed.out);
    EXPECT_EQ(verdict.exit_code, 0) << verdict.out << verdict.err;
    // The validator does refuse a dangling reference.
    auto broken = printed.out;
    // 35 is the length of the reference being replaced: 21 for "#/components/schemas/" and 14 for
    // the name. Just the first occurrence changes, so the schema keeps its name and one reference
    // points nowhere.
    broken.replace(broken.find("#/components/schemas/HealthResponse"), 35, "#/components/schemas/HealthResponsX");
    EXPECT_NE(validate(dir_, broken).exit_code, 0);

    // A write that fails.
    auto full = RunChild({"sh", "-c", std::string(PGMCP_SERVER_BINARY) + " -openapi >/dev/full"}, EnvWith({}));
    // /dev/full accepts the open and fails the write for lack of space. The shell passes on the
    // binary's exit code.
    EXPECT_EQ(full.exit_code, 1);
    EXPECT_TRUE(full.err.starts_with("ERROR: Failed to encode OpenAPI spec: ")) << full.err;

    // The route, without a token although authentication is on.
    auto server = start();
    auto served = get("GET", "/api/openapi.json");
    EXPECT_EQ(served.status, 200);
    // The flag ends its output with a newline that the route's body does not have; the rest is the
    // same byte for byte.
    EXPECT_EQ(served.body + "\n", printed.out);
    EXPECT_NE(served.headers.find("Content-Type: application/json\r\n"), std::string::npos) << served.headers;
    EXPECT_NE(served.headers.find("Cache-Control: public, max-age=3600\r\n"), std::string::npos) << served.headers;
    // A query string makes no difference to the document.
    EXPECT_EQ(get("GET", "/api/openapi.json?x=1").body, served.body);
    // HEAD is refused along with the writing methods, although the route answers GET, and Allow
    // names GET alone.
    for (const char* method : {"POST", "HEAD", "PUT", "DELETE"}) {
        auto refused = get(method, "/api/openapi.json");
        EXPECT_EQ(refused.status, 405) << method;
        EXPECT_NE(refused.headers.find("Allow: GET\r\n"), std::string::npos) << method << refused.headers;
        // A reply to HEAD has no body to compare.
        if (std::string(method) != "HEAD") {
            EXPECT_EQ(refused.body, "{\"error\":\"Method not allowed\"}\n") << method;
        }
    }
    EXPECT_EQ(server->Stop(SIGTERM), 0) << server->Err();
}

// Each answer of a running server matches the schema the document gives it,
// with no member the document leaves out.
TEST_F(OpenAPIServer, RouteAnswersMatchTheirSchemas) {
    if (!validator_installed()) GTEST_SKIP() << "npm validator not installed (scripts/setup)";
    // The account is added by a separate run of the binary that ends before the server is started;
    // the sign-in below depends on it.
    auto user = RunChild({PGMCP_SERVER_BINARY, "-config", config_, "-add-user", "-username", "ann", "-password",
                          "ann-pw-123"},
                         EnvWith({}));
    ASSERT_EQ(user.exit_code, 0) << user.err;
    auto api_token = add_token();

    auto server = start();
    auto session = sign_in("ann", "ann-pw-123");
    ASSERT_FALSE(session.empty());

    // Holds both forms of content, a plain string and a list of blocks, and sets isError and
    // activity so that these members appear in the replies searched later.
    auto made = get("POST", "/api/conversations", session,
                    R"({"provider":"ollama","messages":[{"role":"user","content":"Which tables?"},)"
                    R"({"role":"assistant","content":[{"type":"text","text":"Two."}],"timestamp":"2026-01-02T03:04:05Z",)"
                    R"("provider":"ollama","model":"m","activity":[{"kind":"tool","name":"query_database"}],"isError":true}]})");
    ASSERT_EQ(made.status, 201) << made.body;
    auto id = (*json::parse(made.body))["id"].as_string();
    // Taken now, because the requests in the table below empty the conversation and finally delete
    // it. The summaries checked at the end come from this copy.
    auto listed = json::parse(get("GET", "/api/conversations", session).body);
    ASSERT_TRUE(listed);

    // Fifteen messages over a small budget are summarised; a short list comes back as it is.
    std::string long_chat = R"({"max_tokens":50,"messages":[)";
    // Indexes 0 to 14 give fifteen messages that begin with the user and alternate roles. The
    // first has no comma before it.
    for (int i = 0; i < 15; ++i) {
        long_chat += fmt::format(R"({}{{"role":"{}","content":"Please look at the orders table and count rows {}"}})",
                                 i ? "," : "", i % 2 ? "assistant" : "user", i);
    }
    long_chat += "]}";

    // The requests are sent while the table is being filled, and a braced list is evaluated from
    // top to bottom. The order of rows therefore matters: the conversation is read, replaced and
    // renamed before the last row deletes it.
    struct Case {
        const char* schema;
        int status;
        Reply reply;
    } cases[] = {
        {"HealthResponse", 200, get("GET", "/health")},
        {"UserInfoResponse", 200, get("GET", "/api/user/info")},
        {"UserInfoResponse", 200, get("GET", "/api/user/info", session)},
        {"UserInfoResponse", 200, get("GET", "/api/user/info", api_token)},
        {"ErrorResponse", 401, get("GET", "/api/databases")},
        {"ListDatabasesResponse", 200, get("GET", "/api/databases", session)},
        {"SelectDatabaseResponse", 200, get("POST", "/api/databases/select", api_token, R"({"name":"main"})")},
        {"SelectDatabaseResponse", 400, get("POST", "/api/databases/select", api_token, R"({"name":""})")},
        {"SelectDatabaseResponse", 404, get("POST", "/api/databases/select", api_token, R"({"name":"nope"})")},
        {"ProvidersResponse", 200, get("GET", "/api/llm/v1/providers", api_token)},
        {"ModelsResponse", 200, get("GET", "/api/llm/v1/models?provider=ollama", api_token)},
        {"LLMChatResponse", 200,
         get("POST", "/api/llm/v1/chat", api_token,
             R"({"messages":[{"role":"user","content":[{"type":"text","text":"Which tables?"}]}]})")},
        {"Conversation", 201, made},
        {"Conversation", 200, get("GET", "/api/conversations/" + id, session)},
        {"Conversation", 200, get("PUT", "/api/conversations/" + id, session, R"({"messages":[]})")},
        {"SuccessResponse", 200, get("PATCH", "/api/conversations/" + id, session, R"({"title":"T"})")},
        {"JSONRPCResponse", 200, get("POST", "/mcp/v1", api_token, R"({"jsonrpc":"2.0","id":7,"method":"ping"})")},
        {"JSONRPCResponse", 200, get("POST", "/mcp/v1", api_token, R"({"jsonrpc":"2.0","id":"x","method":"nope"})")},
        {"CompactResponse", 200, get("POST", "/api/chat/compact", api_token, long_chat)},
        {"CompactResponse", 200,
         get("POST", "/api/chat/compact", api_token,
             R"({"keep_anchors":true,"messages":[{"role":"user","content":[{"type":"text","text":"hi"}],)"
             R"("cache_control":{"type":"ephemeral"}}]})")},
        {"ErrorResponse", 400, get("POST", "/api/chat/compact", api_token, R"({"messages":[]})")},
        {"DeleteAllResponse", 200, get("DELETE", "/api/conversations?all=true", session)},
    };
    json::Array checks;
    for (const auto& c : cases) {
        // A wrong status is noted and the loop goes on, but a body that is not JSON ends the test,
        // as it could not be given to the validator.
        EXPECT_EQ(c.reply.status, c.status) << c.schema << ": " << c.reply.body;
        auto body = json::parse(c.reply.body);
        ASSERT_TRUE(body) << c.schema << ": " << c.reply.body;
        checks.push_back(json::object({{"schema", c.schema}, {"body", *body}}));
    }
    // The list reply is checked element by element, each against the summary schema.
    for (const auto& summary : (*listed)["conversations"].as_array()) {
        checks.push_back(json::object({{"schema", "ConversationSummary"}, {"body", summary}}));
    }
    // The answers do hold the members that the original schemas lacked or required.
    auto all = jsontext::Encode(json::Value(checks));
    // Optional members could be absent from the replies and the schemas would still match. Finding
    // them in the encoded text shows that the validator had them to judge.
    for (const char* member : {"\"hosts\"", "\"target_session_attrs\"", "\"display_name\"", "\"isError\"",
                               "\"activity\"", "\"summary\"", "\"cache_control\""}) {
        EXPECT_NE(all.find(member), std::string::npos) << member;
    }
    auto printed = RunChild({PGMCP_SERVER_BINARY, "-openapi"}, EnvWith({}));
    // One run judges the document and the collected bodies together, so on a failure its output is
    // the place to see which body was refused.
    auto verdict = validate(dir_, printed.out, all);
    EXPECT_EQ(verdict.exit_code, 0) << verdict.out << verdict.err;
    // A member the document does not name is found.
    checks.push_back(json::object({{"schema", "SuccessResponse"}, {"body", json::object({{"success", true}, {"x", 1}})}}));
    // Repeats the accepted run with one more entry, a success body with an extra "x". The refusal
    // must come from that entry, which shows that the acceptance above covers unnamed members too.
    EXPECT_NE(validate(dir_, printed.out, jsontext::Encode(json::Value(checks))).exit_code, 0);
    EXPECT_EQ(server->Stop(SIGTERM), 0) << server->Err();
}

}  // namespace
}  // namespace movrel::testing
