// The host line framing both ways: the writer's limit and the output reader's handling.
#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "codex_runtime/host_process.hpp"
#include "codex_runtime/line_protocol.hpp"
#include "codex_runtime/turn.hpp"
#include "helpers/process_state.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/base/process/child.hpp"
#include "turn_world.hpp"

namespace tellan::codex_runtime::testing {
namespace {

// Owns both ends until they are taken; the destructor closes what is left, so a test may hand over
// one end, both or neither.
struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
    ~Pipe() {
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    }
    // Hands the descriptor to the caller, who must see to its closing. The -1 left behind keeps
    // the destructor from closing a number that may by then belong to another file.
    int take_read() { return std::exchange(fds[0], -1); }
    int take_write() { return std::exchange(fds[1], -1); }
};

// A slot's sending end calling `f` with the value of each line handed on.
template <class F>
std::function<void(std::vector<HostLine>)> each_value(F f) {
    // `mutable` lets `f` change its own captures from line to line, as the `done` flags of later
    // tests do.
    return [f = std::move(f)](std::vector<HostLine> lines) mutable {
        for (const auto& line : lines) f(host_line_value(line));
    };
}

// The lines the reader hands on when `bytes` arrive and the writer closes.
std::vector<HostLine> read_lines(const std::string& bytes, std::size_t limit = kHostLineLimit) {
    Pipe pipe;
    MessageSlot slot;
    std::vector<HostLine> got;
    slot.send = [&got](std::vector<HostLine> lines) {
        for (auto& line : lines) got.push_back(std::move(line));
    };
    // Writing needs its own thread: `bytes` may be longer than the pipe holds, and the reader runs
    // on this one. The write's result is ignored because the reader may rightly stop before the
    // end.
    std::thread writer([fd = pipe.take_write(), &bytes] {
        (void)process::write_all(fd, bytes);
        ::close(fd);
    });
    // Starts as true, so the check after the read shows that the reader itself cleared it.
    std::atomic<bool> alive{true};
    host_output_read(pipe.take_read(), slot, limit, &alive);
    // The writer uses `bytes` by reference and must be done before this function returns.
    writer.join();
    EXPECT_FALSE(alive.load());
    EXPECT_FALSE(slot.send) << "the slot is emptied when reading stops";
    return got;
}

// What the reader hands on, as values.
std::vector<json::Value> read_all(const std::string& bytes, std::size_t limit = kHostLineLimit) {
    std::vector<json::Value> got;
    for (const auto& line : read_lines(bytes, limit)) got.push_back(host_line_value(line));
    return got;
}

TEST(HostLines, TheReaderHandsOnEachJsonLineAndEndsWithOneFailedObject) {
    struct Case {
        std::string bytes;
        std::vector<std::string> delivered;  // compact JSON of each value handed on
    };
    // Closes each delivery below, whether the output ended, broke off in mid-line or was not
    // UTF-8.
    const std::string failed = R"({"error":"Codex 进程已退出","type":"failed"})";
    // Blanks and a carriage return around a value are accepted, while empty lines, plain text and
    // a value followed by more text are dropped and reading goes on. A last line without its
    // newline is not delivered. The line with the byte 0xff stops everything: the good `{"b":1}`
    // after it is not handed on.
    const Case cases[] = {
        {"{}\n", {"{}", failed}},
        {"plain text\n{\"a\":1}\n", {R"({"a":1})", failed}},
        {"{\"a\":1}\r\n  [1,2]  \n\n{\"b\":2} trailing\n", {R"({"a":1})", "[1,2]", failed}},
        {"{\"unfinished\":", {failed}},
        {"{\"a\":\"\xff\"}\n{\"b\":1}\n", {failed}},  // a line that is not UTF-8 ends reading
    };
    for (const auto& c : cases) {
        std::vector<std::string> texts;
        for (const auto& v : read_all(c.bytes)) texts.push_back(json::to_text(v));
        EXPECT_EQ(texts, c.delivered) << c.bytes;
    }
}

// A Codex notification as the host writes it is handed on as its members' text, unparsed;
// any other line (and a notification with anything more, or not JSON) as before.
TEST(HostLines, ANotificationIsHandedOnAsItsMembersAsWritten) {
    struct Case {
        std::string line;
        std::string members;  // empty: handed on as a value
        std::optional<std::string> run;
    };
    // 125 arrays inside the `params` object and the line's own object make 127 levels, which is
    // still accepted.
    const std::string nested_126 = std::string(125, '[') + std::string(125, ']');
    const Case cases[] = {
        {R"({"type":"event","method":"item/agentMessage/delta","params":{"delta":"d\u00e9\n","n":1.50},"runId":"r1"})",
         R"("type":"event","method":"item/agentMessage/delta","params":{"delta":"d\u00e9\n","n":1.50})", "r1"},
        {R"({"type":"event","runId":"r\u0031","params":[ 1, {} ],"method":"turn/started"})",
         R"("type":"event","params":[ 1, {} ],"method":"turn/started")", "r1"},
        {R"({"type":"event","method":"m"})", R"("type":"event","method":"m")", std::nullopt},
        {R"({"type":"event","method":"m","params":{"a":)" + nested_126 + "}}",
         R"("type":"event","method":"m","params":{"a":)" + nested_126 + "}", std::nullopt},
        {R"({"type":"event","method":"m","requestId":"q"})", "", std::nullopt},
        {R"({"type":"event","method":"m","method":"n"})", "", std::nullopt},
        {R"({"type":"event","method":7,"params":{}})", "", std::nullopt},
        {R"({"type":"event","params":{}})", "", std::nullopt},
        {R"({"type":"tool","method":"m"})", "", std::nullopt},
        {R"({ "type":"event","method":"m"})", "", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = read_lines(c.line + "\n");
        // The line itself and the closing `failed` object.
        ASSERT_EQ(got.size(), 2u) << c.line;
        EXPECT_EQ(got[0].members, c.members) << c.line;
        EXPECT_EQ(got[0].run_id, c.run) << c.line;
        // Either way the line's value is the one the line holds.
        EXPECT_EQ(host_line_value(got[0]), json::parse(c.line).value()) << c.line;
    }
    // Lines that are no JSON, or nest deeper than a value may, are dropped as before.
    const std::string nested_127 = std::string(126, '[') + std::string(126, ']');
    for (const std::string& bad : {std::string(R"({"type":"event","method":"m","params":{"a":}})"),
                                   std::string(R"({"type":"event","method":"m"} x)"),
                                   R"({"type":"event","method":"m","params":{"a":)" + nested_127 + "}}"}) {
        // The ordinary parser refuses the same text, so the unparsed way must not let through what
        // a value could not hold.
        EXPECT_FALSE(json::parse(bad)) << bad;
        auto got = read_all(bad + "\n");
        ASSERT_EQ(got.size(), 1u) << bad;
        EXPECT_EQ(got[0]["type"].as_string(), "failed");
    }
}

TEST(HostLines, ALineOfTheLimitPassesAndOneByteMoreEndsReadingWithoutWaitingForItsEnd) {
    // The two quotes count towards the limit, so the line is exactly `kHostLineLimit` bytes; its
    // newline is not counted.
    const std::string exact = "\"" + std::string(kHostLineLimit - 2, 'x') + "\"";
    auto got = read_all(exact + "\n{}\n");
    // The long string, the `{}` after it, which shows that reading went on, and the closing
    // `failed`.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].as_string().size(), kHostLineLimit - 2);

    // A host that writes an endless line: reading stops one byte past the limit and the
    // writer finds the pipe closed long before it is done.
    Pipe pipe;
    MessageSlot slot;
    std::vector<json::Value> delivered;
    slot.send = each_value([&](json::Value v) { delivered.push_back(std::move(v)); });
    std::atomic<std::size_t> written{0};
    std::thread writer([fd = pipe.take_write(), &written] {
        // Blocks of 1 MiB without a newline, so the line has no end to wait for.
        const std::string block(1 << 20, 'y');
        while (written < 4 * kHostLineLimit && process::write_all(fd, block)) written += block.size();
        ::close(fd);
    });
    host_output_read(pipe.take_read(), slot);
    writer.join();
    // The writer can be ahead of the reader by what the pipe holds and the block in hand; two
    // blocks leave room for both. Without the early stop it would go on to four times the limit.
    EXPECT_LT(written.load(), kHostLineLimit + (2u << 20));
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0]["type"].as_string(), "failed");
}

TEST(HostLines, TheWriterRefusesAValueOverTheLimitAndWritesNothing) {
    Pipe pipe;
    auto writer = std::make_shared<HostWriter>(pipe.take_write());
    std::string received;
    // The line is longer than the pipe holds, so it has to be drained while it is written. The
    // read end is borrowed, not taken: `Pipe` still closes it.
    std::thread reader([fd = pipe.fds[0], &received] {
        char buffer[1 << 16];
        ssize_t n;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0) received.append(buffer, static_cast<std::size_t>(n));
    });
    // With its two quotes this is exactly the limit; `over` below is one byte longer.
    const json::Value exact(std::string(kHostLineLimit - 2, 'x'));
    EXPECT_TRUE(host_write_line(*writer, exact));
    const json::Value over(std::string(kHostLineLimit - 1, 'x'));
    auto refused = host_write_line(*writer, over);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), CommandError("CODEX_COMMAND_INVALID", "Codex 响应过大"));
    // Closing gives the reading thread its end of file; `received` may be looked at once that
    // thread is joined.
    writer->close();
    reader.join();
    // The accepted line and its newline, so not one byte of the refused value went out.
    EXPECT_EQ(received.size(), kHostLineLimit + 1);
    EXPECT_EQ(received.back(), '\n');
    // A closed writer gives an error of its own, different from the one for size.
    auto gone = host_write_line(*writer, json::object({}));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), CommandError("CODEX_PROCESS_ERROR", "Codex 进程不可用"));
}

TEST(HostLines, TheRelayTurnsStreamEventsIntoHostLinesUntilTheTurnStops) {
    Pipe pipe;
    auto writer = std::make_shared<HostWriter>(pipe.take_write());
    auto stop = std::make_shared<std::atomic<bool>>(false);
    // `held` is not set here, so each delta goes straight to the writer as a `delta` line of its
    // own, not gathered into `deltas`.
    const RelayContext relay{stop, writer, json::Value("req-1")};
    relay_stream_event(relay, "content_delta", json::object({{"text", "Hel"}}));
    // A delta without `text` is still relayed, with null in its place.
    relay_stream_event(relay, "reasoning_delta", json::object({}));
    relay_stream_event(relay, "wire", json::object({{"event", "response.created"}, {"data", json::object({{"x", 1}})}, {"other", 2}}));
    relay_stream_event(relay, "Content_Delta", json::object({{"text", "no"}}));
    relay_stream_event(relay, "generation", json::object({}));
    // The flag is looked at for each event, so the same context stops relaying from here on.
    stop->store(true);
    relay_stream_event(relay, "content_delta", json::object({{"text", "late"}}));
    writer->close();
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(pipe.fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    // Five events came before the stop and three lines come out: the name in the wrong case and
    // the `generation` record leave no line.
    EXPECT_EQ(text,
              "{\"part\":\"content\",\"requestId\":\"req-1\",\"text\":\"Hel\",\"type\":\"delta\"}\n"
              "{\"part\":\"reasoning\",\"requestId\":\"req-1\",\"text\":null,\"type\":\"delta\"}\n"
              "{\"event\":\"response.created\",\"requestId\":\"req-1\",\"type\":\"wire\",\"value\":{\"x\":1}}\n");
}

TEST(HostLines, GatheredDeltasOfOnePartInARowShareOneLineInOrder) {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    HeldLines held;
    // No writer is needed: with `held` set, the lines gather in its text.
    RelayContext relay{stop, nullptr, json::Value("req-1")};
    relay.held = &held;
    // The quote and the newline must come out escaped, or this text would break the JSON and split
    // the line in two.
    relay_stream_event(relay, "content_delta", json::object({{"text", "a\"\n"}}));
    relay_stream_event(relay, "content_delta", json::object({}));
    relay_stream_event(relay, "content_delta", json::object({{"text", "b"}}));
    // Another part ends the open line, and so does the wire event after it. The later `c`
    // therefore opens a line of its own and does not join the first, which keeps the order of
    // arrival.
    relay_stream_event(relay, "reasoning_delta", json::object({{"text", "r"}}));
    relay_stream_event(relay, "wire", json::object({{"event", "response.created"}, {"data", json::object({{"x", 1}})}}));
    relay_stream_event(relay, "content_delta", json::object({{"text", "c"}}));
    relay_stream_event(relay, "generation", json::object({}));
    held.close();
    // A second close must add nothing: the last line is already ended.
    held.close();
    EXPECT_EQ(held.text,
              "{\"type\":\"deltas\",\"requestId\":\"req-1\",\"part\":\"content\",\"texts\":[\"a\\\"\\n\",null,\"b\"]}\n"
              "{\"type\":\"deltas\",\"requestId\":\"req-1\",\"part\":\"reasoning\",\"texts\":[\"r\"]}\n"
              "{\"event\":\"response.created\",\"requestId\":\"req-1\",\"type\":\"wire\",\"value\":{\"x\":1}}\n"
              "{\"type\":\"deltas\",\"requestId\":\"req-1\",\"part\":\"content\",\"texts\":[\"c\"]}\n");
    // Takes the text apart at its newlines, `at` being the start of each line, and holds every one
    // to the declared members for its type.
    for (std::size_t at = 0, end; (end = held.text.find('\n', at)) != std::string::npos; at = end + 1) {
        auto line = json::parse(std::string_view(held.text).substr(at, end - at));
        ASSERT_TRUE(line) << at;
        EXPECT_EQ(undeclared_line_part(LineSide::program, *line), std::nullopt) << at;
    }

    // A delta that would take its line past the limit ends it and starts the next; one longer
    // than a line can be is dropped, as a single delta line would be.
    held = {};
    // Two of these fill the limit by themselves, so with the text around them they cannot share a
    // line.
    const std::string big(kHostLineLimit / 2, 'x');
    relay_stream_event(relay, "content_delta", json::object({{"text", big}}));
    relay_stream_event(relay, "content_delta", json::object({{"text", big}}));
    // This text alone is as long as a whole line may be, so nothing is left for the members around
    // it. Though dropped, it ends the open line: `z` would have fitted there and yet gets its own.
    relay_stream_event(relay, "content_delta", json::object({{"text", std::string(kHostLineLimit, 'y')}}));
    relay_stream_event(relay, "content_delta", json::object({{"text", "z"}}));
    // The stop keeps `late` out, but the line already open with `z` is still ended by the close.
    stop->store(true);
    relay_stream_event(relay, "content_delta", json::object({{"text", "late"}}));
    held.close();
    // Left without its closing `]}`, which the expectation adds for each of the two lines.
    const std::string line = "{\"type\":\"deltas\",\"requestId\":\"req-1\",\"part\":\"content\",\"texts\":[\"" + big + "\"";
    EXPECT_EQ(held.text, line + "]}\n" + line + "]}\n" +
                             "{\"type\":\"deltas\",\"requestId\":\"req-1\",\"part\":\"content\",\"texts\":[\"z\"]}\n");
}

TEST(HostLines, TheHostSeesOnlyItsAllowListAndAPathLedByNodesFolder) {
    struct PathCase {
        const char* node;
        bool isolated;
        const char* own;
        std::optional<std::string> path;  // none: the child gets no PATH
    };
    // Node's folder comes first when `node` has one, and a bare name adds nothing. Isolation
    // replaces the program's own list with `/usr/bin:/bin`, so `/home/me/bin` disappears. An unset
    // list with a bare name gives an empty PATH, which is not the same as none.
    const PathCase paths[] = {
        {"/opt/node/bin/node", false, "/usr/bin:/bin", "/opt/node/bin:/usr/bin:/bin"},
        {"node", false, "/usr/bin", "/usr/bin"},
        {"/opt/node/bin/node", true, "/home/me/bin:/usr/bin", "/opt/node/bin:/usr/bin:/bin"},
        {"node", false, nullptr, ""},
        // A folder holding the separator cannot be one entry of the list.
        {"/opt/a:b/node", false, "/usr/bin", std::nullopt},
        {"/opt/a:b/node", true, nullptr, std::nullopt},
    };
    for (const auto& c : paths)
        EXPECT_EQ(host_path_variable(c.node, c.isolated, c.own), c.path) << c.node << " " << (c.own ? c.own : "(unset)");

    // A host script that prints its environment as one line.
    const auto dir = fresh_dir("environment");
    // The stream is a temporary, so the script is written out and closed before any host starts.
    std::ofstream(dir / "env.mjs") << "process.stdout.write(JSON.stringify(process.env) + '\\n');";
    ScopedEnv proxy("https_proxy", "http://proxy.invalid:1");
    ScopedEnv token("TELLAN_CODEX_NODE", TELLAN_TEST_NODE);
    // Locale and XDG variables planted in the program's environment stay in it; the host gets the
    // program's own locale and, being a private folder of this user, the runtime folder.
    ScopedEnv lang("LANG", "xx_EVIL.UTF-8");
    ScopedEnv time("LC_TIME", "xx_EVIL.UTF-8");
    ScopedEnv planted("LC_FOO", "planted");
    ScopedEnv evil("XDG_EVIL", "/tmp/evil");
    ScopedEnv config("XDG_CONFIG_HOME", "/tmp/evil");
    const auto runtime = fresh_dir("runtime");
    // Owner-only rights are what make this folder acceptable; they are opened to everyone further
    // down to see it refused.
    stdfs::permissions(runtime, stdfs::perms::owner_all);
    ScopedEnv runtime_dir("XDG_RUNTIME_DIR", runtime.string());
    // The environment a host started with `node` sees.
    auto host_environment = [&dir](const stdfs::path& node) {
        auto host = host_process_start(HostStart{dir, dir / "env.mjs", "f", node, false, "u"});
        EXPECT_TRUE(host) << host.error();
        if (!host) return json::Value();
        std::promise<json::Value> first;
        {
            // The host is already running and its output may come in at any moment, so `send` is
            // set under the slot's mutex.
            std::lock_guard lock((*host)->slot->mutex);
            (*host)->slot->send = each_value([&first, done = false](json::Value v) mutable {
                // The reader hands on a `failed` object too when the host exits, and setting the
                // promise twice would throw.
                if (!done) first.set_value(std::move(v));
                done = true;
            });
        }
        return first.get_future().get();
    };
    auto env = host_environment(TELLAN_TEST_NODE);
    ASSERT_TRUE(env.is_object()) << json::to_text(env);
    EXPECT_EQ(env.find("https_proxy"), nullptr);
    EXPECT_EQ(env.find("TELLAN_CODEX_NODE"), nullptr);
    for (const char* name : {"LC_TIME", "LC_FOO", "XDG_EVIL", "XDG_CONFIG_HOME"})
        EXPECT_EQ(env.find(name), nullptr) << name;
    EXPECT_EQ(env["LANG"].as_string(), "C.UTF-8");
    EXPECT_EQ(env["XDG_RUNTIME_DIR"].as_string(), runtime.string());
    // Compares the beginning alone, as the rest comes from the PATH of the machine running the
    // test.
    EXPECT_TRUE(env["PATH"].as_string().starts_with(stdfs::path(TELLAN_TEST_NODE).parent_path().string()));
    // Node.js in a folder whose name holds the separator: no PATH rather than a split one.
    stdfs::create_directories(dir / "a:b");
    // The link starts a working Node.js from a folder with a colon in its name, so the PATH must
    // follow the path given, not the link's target.
    stdfs::create_symlink(TELLAN_TEST_NODE, dir / "a:b" / "node");
    auto split = host_environment(dir / "a:b" / "node");
    ASSERT_TRUE(split.is_object()) << json::to_text(split);
    EXPECT_EQ(split.find("PATH"), nullptr) << json::to_text(split["PATH"]);
    // A runtime folder others may enter is not the runtime's.
    stdfs::permissions(runtime, stdfs::perms::all);
    auto shared = host_environment(TELLAN_TEST_NODE);
    EXPECT_EQ(shared.find("XDG_RUNTIME_DIR"), nullptr);

    // A program that cannot be started is reported by the start itself, not as a later line from
    // the host.
    auto missing = host_process_start(HostStart{dir, dir / "env.mjs", "f", dir / "no-node", false, "u"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, "CODEX_NODE_UNAVAILABLE");
    EXPECT_TRUE(missing.error().message.starts_with("无法启动配套 Codex 运行环境："));
}

}  // namespace
}  // namespace tellan::codex_runtime::testing

namespace tellan::codex_runtime::testing {
namespace {

// A host whose command left the process group with setsid: stopping the host ends it too.
TEST(HostProcessTree, AStoppedHostLeavesNoDescendantEvenOneThatCalledSetsid) {
    const auto dir = fresh_dir("setsid");
    // The shell writes its pid to a temporary file and renames it, so the polling host cannot read
    // half a number. `exec` keeps that pid for the `sleep`, making it the process to watch. The
    // last interval keeps the host alive after it has reported.
    std::ofstream(dir / "daemon.mjs")
        << "import { spawn } from 'node:child_process';\n"
           "import { readFileSync } from 'node:fs';\n"
           "const file = process.cwd() + '/daemon.pid';\n"
           "spawn('setsid', ['--fork', 'sh', '-c', `echo $$ > ${file}.tmp; mv ${file}.tmp ${file}; exec sleep 1000`],\n"
           "  { stdio: 'ignore' });\n"
           "const wait = setInterval(() => {\n"
           "  try { process.stdout.write(JSON.stringify({ pid: Number(readFileSync(file, 'utf8')) }) + '\\n'); clearInterval(wait); } catch {}\n"
           "}, 50);\n"
           "setInterval(() => {}, 1000);\n";
    auto reaper = codex_reaper_locate(TELLAN_TEST_RESOURCE_DIR);
    ASSERT_TRUE(reaper);
    auto host = host_process_start(HostStart{dir, dir / "daemon.mjs", "f", TELLAN_TEST_NODE, false, "u", *reaper});
    ASSERT_TRUE(host) << host.error();
    std::promise<json::Value> first;
    {
        std::lock_guard lock((*host)->slot->mutex);
        (*host)->slot->send = each_value([&first, done = false](json::Value v) mutable {
            if (!done) first.set_value(std::move(v));
            done = true;
        });
    }
    // Waits until the host has written the pid, so the daemon exists before anything is stopped.
    const pid_t daemon = static_cast<pid_t>(first.get_future().get()["pid"].as_u64());
    // Without this check, a daemon that had already died by itself would pass for one that was
    // ended.
    ASSERT_TRUE(tellan::testing::process_running(daemon));
    // setsid forked: the sleeping process is in a session of its own.
    EXPECT_NE(::getsid(daemon), ::getsid((*host)->child->pid()));
    // Letting go of the host is what stops it; the test makes no other call for that.
    host->reset();
    // The daemon sleeps for 1000 seconds, so an end within five is not its own.
    EXPECT_TRUE(tellan::testing::process_ends_within(daemon, std::chrono::seconds(5))) << "the daemon outlived its host";
}

}  // namespace
}  // namespace tellan::codex_runtime::testing
