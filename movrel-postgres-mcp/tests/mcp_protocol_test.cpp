// The MCP server's answers to single lines, the standard-input loop, the trace
// file and the built-in prompts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "logging/logging.hpp"
#include "mcp/server.hpp"
#include "prompts/registry.hpp"
#include "tellan/base/json/reader.hpp"
#include "tracing/tracer.hpp"

namespace movrel::mcp {
namespace {

// Feeds request lines to a Server wired to in-process fakes and compares the answers, mostly byte
// for byte, so member order and escaping count as part of the contract. The fixture hands the
// fakes to the server before a test body runs, and what a fake returns or refuses decides which
// result or error the server writes. The input loop is run over real pipes with helper threads,
// where closing the write ends is what lets both sides finish. Tracing keeps process-wide state,
// so its test must initialise, log, close and only then read the file. The logging and prompt
// tests call their functions directly, without the server.
class FakeTools : public ToolProvider {
public:
    tellan::Result<ToolResponse> Execute(const Context&, const std::string& name, const json::Value& args) override {
        last_args = args;
        // This failure comes back as JSON-RPC error -32603 with "exploded" in its data, and the
        // code "X" does not show in the answer. Other names succeed and echo themselves, which is
        // how a call to "x" gives "ran x".
        if (name == "boom") return tellan::fail("X", "exploded");
        return NewToolSuccess("ran " + name);
    }
    // Empty, unlike ListContext, so the query_database entry in the tools/list answer can only
    // have come from the context-aware listing.
    std::vector<Tool> List() override { return {}; }
    std::vector<Tool> ListContext(const Context&) override {
        Tool t;
        t.name = "query_database";
        t.description = "a <b> & c";
        t.inputSchema.required = {"query"};
        t.annotations = ToolAnnotations{};
        // One hint is set and the others stay unset; the expected answer holds just readOnlyHint,
        // so unset hints are left out and not written as false or null.
        t.annotations->readOnlyHint = true;
        return {t};
    }
    json::Value last_args;
};

class FakeResources : public ResourceProvider {
public:
    std::vector<Resource> List() override { return {}; }
    tellan::Result<ResourceContent> Read(const Context&, const std::string&) override {
        // The server turns this one error into two codes: -32002 for a plain request, -32602 for a
        // request carrying the modern _meta. The URI goes into data in both cases.
        return std::unexpected(ErrResourceNotFound);
    }
};

class FakeDatabases : public DatabaseProvider {
public:
    tellan::Result<std::pair<std::vector<DatabaseInfo>, std::string>> ListDatabases(const Context&) override {
        // Filled by position: name, host, port, database, user, sslmode and allow_writes, as the
        // movrel/listDatabases answer shows. Reordering the fields of DatabaseInfo would shift
        // these values. The second half of the pair is reported as "current".
        return std::make_pair(std::vector<DatabaseInfo>{{"a", "h", 5432, "d", "u", "", false}}, std::string("a"));
    }
    // Refuses whatever it is given. The server reports that as an ordinary result with success
    // false, not as a JSON-RPC error. An empty name is answered with "database name is required"
    // instead, a text that does not come from here.
    tellan::Result<void> SelectDatabase(const Context&, const std::string& name) override {
        return tellan::fail("X", "database '" + name + "' not found");
    }
};

// The server is given pointers to the other members, so they are declared before it: members are
// destroyed in reverse order, and the server goes first.
struct ServerFixture : ::testing::Test {
    FakeTools tools;
    FakeResources resources;
    FakeDatabases databases;
    prompts::Registry prompt_registry;
    Server server{&tools};
    void SetUp() override {
        server.SetResourceProvider(&resources);
        server.SetDatabaseProvider(&databases);
        // The single registered prompt, which is why the error for an unknown name lists just
        // diagnose-query-issue.
        prompt_registry.Register(prompts::DiagnoseQueryIssue());
        server.SetPromptProvider(&prompt_registry);
    }
    // Turns "no reply" into a marker that cannot be mistaken for a JSON answer, so silence can
    // stand in the same table as real answers.
    std::string Answer(std::string_view line) { return server.HandleLine(line).value_or("<none>"); }
};

// A bare member without enclosing braces, to be spliced into params. The caller writes what comes
// before it, with a comma if needed, and then "}}" to close params and the request. Both keys are
// needed: with the version alone the server answers -32602.
constexpr const char* kModernMeta =
    R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}})";

// An absent id means a notification and gets no reply, while an explicit null id is answered. For
// the id rounding, 9007199254740993 is 2^53 + 1, which a double cannot hold, so it comes back as
// 9007199254740992. The later rows add the modern _meta, which changes error codes, wraps results
// with serverInfo and resultType, and makes initialize an unknown method.
TEST_F(ServerFixture, EnvelopeAndErrors) {
    struct Case {
        std::string line;
        std::string answer;
    } cases[] = {
        {"", "<none>"},
        {R"({"jsonrpc":"2.0","method":"ping"})", "<none>"},
        {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", R"({"jsonrpc":"2.0","id":null,"result":{}})"},
        {R"({"jsonrpc":"2.0","id":1.0,"method":"ping"})", R"({"jsonrpc":"2.0","id":1,"result":{}})"},
        // Ids are double-precision numbers, echoed in the shortest form that reads back.
        {R"({"jsonrpc":"2.0","id":12345678901234567890,"method":"ping"})",
         R"({"jsonrpc":"2.0","id":12345678901234567000,"result":{}})"},
        {R"({"jsonrpc":"2.0","id":-18446744073709551615,"method":"ping"})",
         R"({"jsonrpc":"2.0","id":-18446744073709552000,"result":{}})"},
        {R"({"jsonrpc":"2.0","id":9007199254740993,"method":"ping"})", R"({"jsonrpc":"2.0","id":9007199254740992,"result":{}})"},
        {R"({"jsonrpc":"2.0","id":1e21,"method":"ping"})", R"({"jsonrpc":"2.0","id":1e+21,"result":{}})"},
        {R"({"jsonrpc":"2.0","id":"x","method":"nope"})",
         R"({"jsonrpc":"2.0","id":"x","error":{"code":-32601,"message":"Method not found"}})"},
        {R"({"jsonrpc":"2.0","id":2,"method":"movrel/selectDatabase","params":{"name":""}})",
         R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"Invalid params","data":"database name is required"}})"},
        {R"({"jsonrpc":"2.0","id":3,"method":"movrel/selectDatabase","params":{"name":"zz"}})",
         R"({"jsonrpc":"2.0","id":3,"result":{"success":false,"error":"database 'zz' not found"}})"},
        {R"({"jsonrpc":"2.0","id":4,"method":"resources/read","params":{"uri":"pg://x"}})",
         R"({"jsonrpc":"2.0","id":4,"error":{"code":-32002,"message":"Resource not found","data":"pg://x"}})"},
        {std::string(R"({"jsonrpc":"2.0","id":5,"method":"resources/read","params":{"uri":"pg://x",)") + kModernMeta + "}}",
         R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":"Resource not found","data":"pg://x"}})"},
        {R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"boom"}})",
         R"({"jsonrpc":"2.0","id":6,"error":{"code":-32603,"message":"Tool execution error","data":"exploded"}})"},
        {R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":5}})",
         R"({"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"Invalid params","data":"json: cannot unmarshal number into Go struct field ToolCallParams.name of type string"}})"},
        {R"({"jsonrpc":"2.0","id":8,"method":"ping","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2025-11-25","io.modelcontextprotocol/clientCapabilities":{}}}})",
         R"({"jsonrpc":"2.0","id":8,"error":{"code":-32022,"message":"Unsupported protocol version","data":{"supported":["2026-07-28"],"requested":"2025-11-25"}}})"},
        {R"({"jsonrpc":"2.0","id":9,"method":"ping","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})",
         R"({"jsonrpc":"2.0","id":9,"error":{"code":-32602,"message":"Invalid params","data":"io.modelcontextprotocol/clientCapabilities is required in _meta for a modern request"}})"},
        {std::string(R"({"jsonrpc":"2.0","id":10,"method":"ping","params":{)") + kModernMeta + "}}",
         R"({"jsonrpc":"2.0","id":10,"result":{"_meta":{"io.modelcontextprotocol/serverInfo":{"name":"movrel-postgres-mcp","version":"1.1.0"}},"resultType":"complete"}})"},
        {std::string(R"({"jsonrpc":"2.0","id":11,"method":"initialize","params":{)") + kModernMeta + "}}",
         R"({"jsonrpc":"2.0","id":11,"error":{"code":-32601,"message":"Method not found"}})"},
    };
    for (const auto& c : cases) EXPECT_EQ(Answer(c.line), c.answer) << c.line;
    // A line of blanks is a parse error, although the empty line above gets no reply. The last
    // entry has a usable id of 1, yet the answer carries null, because a request that fails to
    // parse gives no id to echo. Only the prefix is compared, leaving the parser's detail open.
    for (auto bad : {"   ", "[1]", "{\"jsonrpc\":2,\"id\":1}"}) {
        auto answer = Answer(bad);
        EXPECT_TRUE(answer.starts_with(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error","data":)"))
            << bad << " -> " << answer;
    }
}

TEST_F(ServerFixture, InitializeNegotiatesVersions) {
    EXPECT_EQ(NegotiateProtocolVersion(""), "2025-11-25");
    EXPECT_EQ(NegotiateProtocolVersion("2024-11-05"), "2024-11-05");
    // A date between two known versions falls back to the earlier one: 2025-07-01 lies after
    // 2025-06-18 and before 2025-11-25, so the former is chosen.
    EXPECT_EQ(NegotiateProtocolVersion("2025-07-01"), "2025-06-18");
    // Nothing known is as old as this, so the oldest supported version is offered rather than an
    // error.
    EXPECT_EQ(NegotiateProtocolVersion("2024-01-01"), "2024-11-05");
    // The version that the modern _meta names is not handed out by the handshake; the result stops
    // at 2025-11-25.
    EXPECT_EQ(NegotiateProtocolVersion("2026-07-28"), "2025-11-25");
    // Without params the request behaves like an empty version string. The comparison ends at the
    // first words of the instructions, so the rest of that text can change freely.
    auto answer = Answer(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})");
    EXPECT_TRUE(answer.starts_with(
        R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-11-25","capabilities":{"extensions":{},"prompts":{},"resources":{},"tools":{}},"serverInfo":{"name":"movrel-postgres-mcp","version":"1.1.0"},"instructions":"For PostgreSQL)"))
        << answer;
}

TEST_F(ServerFixture, ListingsAndModernCacheHints) {
    // The plain form: no _meta, resultType or cache members, and an empty properties object still
    // written as {}.
    EXPECT_EQ(Answer(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"),
              R"({"jsonrpc":"2.0","id":1,"result":{"tools":[{"name":"query_database","description":"a \u003cb\u003e \u0026 c","inputSchema":{"type":"object","properties":{},"required":["query"]},"annotations":{"readOnlyHint":true}}]}})");
    auto modern = Answer(std::string(R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{)") + kModernMeta + "}}");
    EXPECT_NE(modern.find(R"("cacheScope":"public")"), std::string::npos);
    // 86400000 milliseconds is 24 * 60 * 60 * 1000, one day.
    EXPECT_NE(modern.find(R"("ttlMs":86400000)"), std::string::npos);
    // The exact match also shows that a tool call, unlike the listing, carries no cacheScope or
    // ttlMs in its modern answer.
    auto call = Answer(std::string(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"x",)") + kModernMeta + "}}");
    EXPECT_EQ(call, R"({"jsonrpc":"2.0","id":3,"result":{"_meta":{"io.modelcontextprotocol/serverInfo":{"name":"movrel-postgres-mcp","version":"1.1.0"}},"content":[{"text":"ran x","type":"text"}],"resultType":"complete"}})");
    EXPECT_EQ(Answer(R"({"jsonrpc":"2.0","id":4,"method":"movrel/listDatabases"})"),
              R"({"jsonrpc":"2.0","id":4,"result":{"databases":[{"name":"a","host":"h","port":5432,"database":"d","user":"u","sslmode":"","allow_writes":false}],"current":"a"}})");
    // No arguments are sent, so the description is built from the prompt's default issue text.
    auto prompt = Answer(R"({"jsonrpc":"2.0","id":5,"method":"prompts/get","params":{"name":"diagnose-query-issue"}})");
    EXPECT_NE(prompt.find(R"("description":"Diagnosing issue: query not working as expected")"), std::string::npos);
    auto missing = Answer(R"({"jsonrpc":"2.0","id":6,"method":"prompts/get","params":{"name":"nope"}})");
    // The quotes around the name are part of the message and therefore appear escaped inside the
    // JSON string.
    EXPECT_NE(missing.find(R"("data":"prompt \"nope\" not found. Available prompts: [diagnose-query-issue]")"),
              std::string::npos)
        << missing;
}

TEST_F(ServerFixture, StandardInputLoopServesUntilEnd) {
    int in[2], out[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    // The first request ends in CR LF, an empty line follows, and the second request has no
    // terminator until the next append supplies it. Two adjacent answers later show that the CR is
    // dropped and the empty line is passed over in silence.
    std::string input = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\r\n\n{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\"}";
    std::string big(1048575, ' ');  // a line that just fits with its terminator
    input += "\n" + big + "\n";
    // The input is larger than a pipe normally buffers, so writing it from the test thread could
    // block before anything reads. Closing the write end gives the loop its end of input; without
    // it Run would keep waiting.
    std::thread writer([&] {
        (void)::write(in[1], input.data(), input.size());
        ::close(in[1]);
    });
    tellan::Result<void> result;
    // Closing out[1] after Run returns ends the read loop below, which would otherwise block for
    // more output. The result is read by the test only after the join, so the two threads do not
    // race on it.
    std::thread runner([&] {
        result = server.Run(in[0], out[1]);
        ::close(out[1]);
    });
    std::string got;
    char buf[4096];
    // Drains the output before the joins, so the server cannot get stuck writing to a full pipe
    // while the test waits for it.
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    writer.join();
    runner.join();
    ::close(in[0]);
    ::close(out[0]);
    EXPECT_TRUE(result);
    // Each answer is 36 characters and a newline, so the first two take 74 bytes.
    EXPECT_EQ(got.substr(0, 74), "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}\n");
    EXPECT_NE(got.find("Parse error"), std::string::npos);  // the blank line of 1 MiB was read and answered

    ASSERT_EQ(::pipe(in), 0);
    // One byte more than the blank line above and no newline: 1048576 bytes fill the limit with no
    // terminator found. That ends the loop with an error, where a malformed line that fits is
    // merely answered.
    std::string too_long(1048576, 'x');
    std::thread writer2([&] {
        (void)::write(in[1], too_long.data(), too_long.size());
        ::close(in[1]);
    });
    auto r = server.Run(in[0], ::open("/dev/null", O_WRONLY | O_CLOEXEC));
    writer2.join();
    ::close(in[0]);
    // Must stop the test on success, since reading the error of a successful result is undefined.
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("scanner error: "));
}

TEST(Tracing, EntriesAreSanitisedAndAppended) {
    // The process id keeps test processes running at the same time from sharing one trace file.
    auto path = std::filesystem::temp_directory_path() / ("pgmcp-trace-" + std::to_string(::getpid()) + ".jsonl");
    // Content from before, to show that Initialize appends. The temporary stream closes at the end
    // of the statement, so the line is on disk before tracing opens the file.
    std::ofstream(path) << "earlier\n";
    ASSERT_TRUE(tracing::Initialize(path.string(), false));
    // This path could not be opened, yet the call succeeds and the entries still reach the first
    // file.
    EXPECT_TRUE(tracing::Initialize("/nonexistent/x", false));  // later calls do nothing
    tracing::LogSessionStart("stdio-1");
    // Three kinds of input at once: a secret key in mixed case, one inside a nested object, and a
    // password within a URL under an ordinary key. The first two lose the whole value, while the
    // URL loses just its password part.
    tracing::LogToolCall("s", "", "7", "query_database",
                         json::object({{"Password", "p"}, {"nested", json::object({{"api_key", "k"}})},
                                       {"query", "use database postgres://u:secret@h/db <&>"}}));
    tracing::LogToolCall("s", "", "8", "t", std::nullopt);
    // The duration comes in nanoseconds and is cut to whole milliseconds: 1999999 / 1000000 gives
    // 1, not 2.
    tracing::LogToolResult("s", "", "8", "t", json::Value("r"), "", 1999999);
    // Affects the calls that follow, not entries already logged. The next result has its error
    // text "bad" replaced by a fixed sentence, and "r" does not appear either.
    tracing::SetMetadataOnly(true);
    tracing::LogToolResult("s", "", "9", "t", json::Value("r"), "bad", 0);
    // The file is read next, so tracing has to be closed first for the entries to be complete
    // there.
    ASSERT_TRUE(tracing::Close());
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    // Removed before the assertions, so a failing one leaves no file behind.
    std::filesystem::remove(path);
    // The earlier line plus five logged calls; neither Initialize call adds an entry. The fixed
    // indexes below rely on this count.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "earlier");
    // Entries begin with a time that differs on each run, so the comparison starts at the session
    // id. The "<&>" in the query stays unescaped here, unlike in server answers and log lines, and
    // the empty second argument leaves no member.
    auto strip_time = [](const std::string& l) { return l.substr(l.find(",\"session_id\"")); };
    EXPECT_EQ(strip_time(lines[1]), R"(,"session_id":"stdio-1","type":"session_start"})");
    EXPECT_EQ(strip_time(lines[2]),
              R"(,"session_id":"s","type":"tool_call","name":"query_database","parameters":{"Password":"[REDACTED]","nested":{"api_key":"[REDACTED]"},"query":"use database postgres://u:***@h/db <&>"},"request_id":"7"})");
    EXPECT_EQ(strip_time(lines[3]), R"(,"session_id":"s","type":"tool_call","name":"t","parameters":null,"request_id":"8"})");
    EXPECT_EQ(strip_time(lines[4]), R"(,"session_id":"s","type":"tool_result","name":"t","result":"r","duration_ms":1,"request_id":"8"})");
    EXPECT_EQ(strip_time(lines[5]),
              R"x(,"session_id":"s","type":"tool_result","name":"t","error":"error (detail omitted in metadata-only trace mode)","duration_ms":0,"request_id":"9"})x");
    auto id = tracing::GenerateSessionID();
    // Six characters of "stdio-" and sixteen after them.
    EXPECT_EQ(id.size(), 22u);
    EXPECT_TRUE(id.starts_with("stdio-"));
    EXPECT_EQ(tracing::GenerateRequestID().size(), 32u);
}

TEST(Logging, LinesAndLevels) {
    EXPECT_EQ(logging::LevelFromText("INFO"), logging::LogLevel::Info);
    EXPECT_EQ(logging::LevelFromText("Warning"), logging::LogLevel::Warn);
    // Case is ignored and "Warning" is accepted for Warn, but blanks are not trimmed. Text that is
    // not recognised becomes Error.
    EXPECT_EQ(logging::LevelFromText(" info"), logging::LogLevel::Error);
    // The list is read as key and value in turn. The number 7 becomes the key "7", which sorts
    // before "a", and the last key is dropped because no value follows it.
    auto line = logging::FormatLine(logging::LogLevel::Info, "evt", {"a", 1, 7, "<x>", "dropped"});
    EXPECT_EQ(line.substr(line.find("\",\"level\"")), "\",\"level\":\"INFO\",\"message\":\"evt\",\"fields\":{\"7\":\"\\u003cx\\u003e\",\"a\":1}}\n");
    auto bare = logging::FormatLine(logging::LogLevel::Warn, "evt", {});
    // With no pairs the member is left out altogether, not written as an empty object.
    EXPECT_EQ(bare.find("fields"), std::string::npos);
}

TEST(BuiltinPrompts, ArgumentsAndDefaults) {
    auto semantic = prompts::SetupSemanticSearch().Handler({{"query_text", "say \"hi\""}});
    EXPECT_EQ(semantic.description, R"(Semantic search setup and execution for: "say \"hi\"")");
    // Refers into semantic, so that result has to outlive the checks on the text.
    const auto& text = semantic.messages.at(0).content.text;
    EXPECT_NE(text.find(R"(query_text="say \"hi\"", output_format="summary")"), std::string::npos);
    EXPECT_EQ(semantic.messages[0].role, "user");
    auto placeholder = prompts::SetupSemanticSearch().Handler({});
    EXPECT_EQ(placeholder.description, "Semantic search setup and execution for: \"[your search query]\"");
    // None of these spellings counts as true: they select the minimal design, and the exact
    // lower-case "true" below selects the full one.
    for (const char* flag : {"True", "1", "yes"}) {
        auto design = prompts::DesignSchema().Handler({{"full_featured", flag}});
        EXPECT_NE(design.messages[0].content.text.find("ABSOLUTE MINIMUM"), std::string::npos) << flag;
    }
    auto full = prompts::DesignSchema().Handler({{"full_featured", "true"}, {"use_case", "oltp"}});
    EXPECT_NE(full.messages[0].content.text.find("production-ready"), std::string::npos);
    EXPECT_NE(full.messages[0].content.text.find("<normalization_guidance use_case=\"oltp\">"), std::string::npos);
    EXPECT_EQ(prompts::DesignSchema().Handler({}).description,
              "Database schema design for: [describe your data requirements] (use case: general)");
    // An argument the prompt does not define is ignored, so the text equals that of a call with
    // none.
    EXPECT_EQ(prompts::ExploreDatabase().Handler({{"x", "y"}}).messages[0].content.text,
              prompts::ExploreDatabase().Handler({}).messages[0].content.text);
    EXPECT_TRUE(prompts::ExploreDatabase().Definition.arguments.empty());
}

TEST(TemplatePrompts, FillAndReplace) {
    struct Case {
        std::string name, text;
        prompts::Arguments args;
        std::string want;
    };
    // Replacement needs the exact "{{name}}" form and does not look at inserted text again. In the
    // last case "{{t}}" is replaced by the value "{{t}}", which stays as it is instead of being
    // expanded without end.
    const std::vector<Case> cases = {
        {"no arguments leave placeholders", "Show {{table}} in {{schema}}", {}, "Show {{table}} in {{schema}}"},
        {"values go in verbatim", "T={{t}};T={{t}}", {{"t", "a\"b{c}\nd"}}, "T=a\"b{c}\nd;T=a\"b{c}\nd"},
        {"blanks and unknown names stay", "{{ t }} {{u}} {{t}}", {{"t", "x"}, {"v", "y"}}, "{{ t }} {{u}} x"},
        {"a value holding its own placeholder", "{{t}}!", {{"t", "{{t}}"}}, "{{t}}!"},
    };
    for (const auto& c : cases) EXPECT_EQ(prompts::interpolateTemplate(c.text, c.args), c.want) << c.name;

    prompts::Registry reg;
    EXPECT_EQ(reg.Execute("x", {}).error().message, "prompt \"x\" not found. Available prompts: []");
    reg.Register(prompts::DiagnoseQueryIssue());
    reg.Register(prompts::ExploreDatabase());
    // Reuses a name already registered, so it replaces the first prompt. Content is filled by
    // position: type, text, data, media type and URI. The three messages put the same placeholder
    // into different content types to show which of them get filled.
    reg.RegisterStatic("diagnose-query-issue", "Mine", {{"q", "the query", true, "string"}},
                       {{"user", {"text", "Why is {{q}} slow?", "", "", ""}},
                        {"assistant", {"image", "{{q}}", "AAAA", "image/png", ""}},
                        {"system", {"resource", "see {{q}}", "", "", "pg://system_info"}}});
    auto listed = reg.List();
    // Three registrations but two names, so the later one took the place of the earlier instead of
    // being added beside it.
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].name, "diagnose-query-issue");
    EXPECT_EQ(listed[0].description, "Mine");
    ASSERT_EQ(listed[0].arguments.size(), 1u);
    EXPECT_TRUE(listed[0].arguments[0].required);
    EXPECT_EQ(listed[0].arguments[0].type, "string");
    EXPECT_EQ(listed[1].name, "explore-database");

    auto r = reg.Execute("diagnose-query-issue", {{"q", "SELECT 1"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->description, "Mine");
    ASSERT_EQ(r->messages.size(), 3u);
    EXPECT_EQ(r->messages[0].role, "user");
    EXPECT_EQ(r->messages[0].content.text, "Why is SELECT 1 slow?");
    // Only text content is filled; other kinds keep their text and drop data, type and URI.
    EXPECT_EQ(r->messages[1].content.type, "image");
    EXPECT_EQ(r->messages[1].content.text, "{{q}}");
    EXPECT_EQ(r->messages[2].content.type, "resource");
    EXPECT_EQ(r->messages[2].content.text, "see {{q}}");
    // Lookup is case-sensitive, and the message lists the registered names separated by a space.
    EXPECT_EQ(reg.Execute("Diagnose-Query-Issue", {}).error().message,
              "prompt \"Diagnose-Query-Issue\" not found. Available prompts: [diagnose-query-issue explore-database]");
}

}  // namespace
}  // namespace movrel::mcp
