// The GTK shell itself, on a real display (under Xvfb when there is none): a page of the
// app's origin calls through the bridge, receives channel messages and events, and is
// held to the permission check; window operations work from any thread.
#include "tellan/shell/shell.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <latch>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/record.hpp"
#include "virtual_display.hpp"

namespace tellan::shell {
namespace {

// The same page serves the tests here, and each test answers /test.js with its own script. The
// script is a file of its own because a policy of default-src 'self' would block it inline.
constexpr std::string_view kPage = R"(<!doctype html><html><head><title>shell test</title></head>
<body><script src="/test.js"></script></body></html>)";

// Collects what the page saw in `out` and hands it over with "finish", the call that ends the
// loop. `until` gives up after 200 rounds of 10 ms, so a lost message shows as a wrong value in
// the results instead of a hang. The close request comes before "finish", which proves that the
// page lives on after it.
constexpr std::string_view kScript = R"JS((async () => {
  const ipc = window.__TELLAN_IPC__;
  const until = async (check) => { for (let i = 0; i < 200 && !check(); i++) await new Promise((r) => setTimeout(r, 10)); };
  const out = { present: window.__TELLAN_DESKTOP__ === true };
  out.echo = await ipc.invoke("echo", { a: [1, "x"] });
  const got = [];
  const channel = new ipc.Channel();
  channel.onmessage = (m) => got.push(m);
  out.streamed = await ipc.invoke("stream", { events: channel });
  await until(() => got.length === 4);
  out.channel = got;
  const events = [];
  const handler = ipc.transformCallback((e) => events.push(e));
  const eventId = await ipc.invoke("plugin:event|listen", { event: "tellan:test", target: { kind: "Any" }, handler });
  await ipc.invoke("emit", { n: 1 });
  await until(() => events.length === 1);
  await ipc.invoke("plugin:event|unlisten", { event: "tellan:test", eventId });
  await ipc.invoke("emit", { n: 2 });
  await new Promise((r) => setTimeout(r, 200));
  out.events = events.map((e) => ({ event: e.event, payload: e.payload, sameId: e.id === eventId }));
  out.raw = await ipc.invoke("raw", new Uint8Array([0, 1, 2]));
  const settle = async (cmd, args) => { try { return { ok: true, value: await ipc.invoke(cmd, args) }; } catch (e) { return { ok: false, value: e }; } };
  out.refused = await settle("plugin:window|maximize", { label: "main" });
  out.unsupported = await settle("plugin:menu|popup", {});
  out.badArgs = await settle("plugin:window|minimize", {});
  out.maximized = await settle("plugin:window|is_maximized", { label: "main" });
  // Large calls go as POST bodies to the app's origin and are read off the shell's thread;
  // window operations still run on it.
  const filler = "x".repeat(200000);
  out.largeEcho = await ipc.invoke("echo", { filler, tail: 1 });
  out.largeMaximized = await settle("plugin:window|is_maximized", { label: "main", filler });
  out.largeRefused = await settle("plugin:window|maximize", { label: "main", filler });
  out.largeRaw = await ipc.invoke("raw", new Uint8Array(100000).map((_, i) => i % 251));
  out.largeUnknown = await settle("nothing", { filler });
  out.tooLarge = await settle("echo", { filler: filler.repeat(3) });
  // Requests for the call path that are not the bridge's own are refused.
  const direct = async (init) => {
    try {
      const r = await fetch("/__tellan_ipc__/echo", init);
      return { status: r.status, text: await r.text() };
    } catch (e) { return { failed: String(e) }; }
  };
  out.get = await direct({});
  out.unmarked = await direct({ method: "POST", body: "{}" });
  // The call path of another scheme is that scheme's own address.
  try {
    const r = await fetch("tellan-data://localhost/__tellan_ipc__/echo", { method: "POST", headers: { "Tellan-IPC": "json" }, body: "{}" });
    out.otherScheme = { status: r.status, text: await r.text() };
  } catch (e) { out.otherScheme = { failed: String(e) }; }
  out.closed = await settle("plugin:window|close", { label: "main" });
  await ipc.invoke("finish", out);
})();)JS";

// The fetch starts first and the close follows 300 ms later, while the handler for /large.bin is
// still in its 1500 ms sleep.
constexpr std::string_view kCloseScript = R"JS(fetch("/large.bin");
setTimeout(() => window.__TELLAN_IPC__.invoke("plugin:window|close", { label: "main" }), 300);)JS";

// The same timing against a registered scheme. The catch keeps a failed fetch from becoming an
// unhandled rejection when the window goes away.
constexpr std::string_view kCloseDuringSchemeScript = R"JS(fetch("tellan-slow://localhost/x").catch(() => {});
setTimeout(() => window.__TELLAN_IPC__.invoke("plugin:window|close", { label: "main" }), 300);)JS";

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Takes the full name of the calling test, so the string in each test has to change together with
// the test's name.
int run_on_virtual_display(const char* filter) {
    return testing::run_on_virtual_display(TELLAN_VIRTUAL_DISPLAY, filter);
}

// One run of the page covers the bridge from end to end. The handlers record what reaches them,
// the script records what it gets back, and both are compared after the loop has ended, when the
// page can no longer change them.
TEST(ShellOnDisplay, CarriesCallsChannelsAndEventsUnderThePermissionCheck) {
    if (!std::getenv("DISPLAY")) {
        EXPECT_EQ(run_on_virtual_display("ShellOnDisplay.CarriesCallsChannelsAndEventsUnderThePermissionCheck"), 0);
        return;
    }
    // The process id keeps the data folders of test processes running at the same time apart.
    auto folder = std::filesystem::temp_directory_path() / ("tellan-shell-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);

    ShellOptions options;
    options.application_name = "shell test";
    // Starts hidden, so that the show() made from another thread in `setup` has something to do.
    options.windows.push_back(WindowOptions{.label = "main", .url = "index.html", .title = "shell test",
                                            .width = 640, .height = 480, .visible = false, .decorations = false});
    options.data_folder = folder;
    // 524288 bytes. The script's calls of about 200,000 bytes fit, while the echo with three times
    // the filler, 600,000 bytes, does not.
    options.call_limit = 512 * 1024;

    // The handlers have to exist before the shell does, so they capture this variable by reference
    // and read it when they are called. It must be set before run().
    Shell* shell = nullptr;
    json::Value results;
    std::vector<std::string> checked;
    std::set<std::string> invoked_by;  // window/web view of every call handed on
    int close_requests = 0;
    bool set_up = false;
    // Atomic because the detached thread started in `setup` writes it while this thread runs the
    // loop.
    std::atomic<bool> shown_elsewhere{false};

    ShellHandlers handlers;
    // Any path but /test.js gets the page, so index.html needs no case of its own.
    handlers.serve_asset = [](std::string_view path) -> std::optional<ServedAsset> {
        if (path == "/test.js") return ServedAsset{bytes(kScript), "text/javascript", std::nullopt};
        // The program's policy: calls and the data schemes are reached as 'self' and by scheme.
        return ServedAsset{bytes(kPage), "text/html",
                           "default-src 'self'; connect-src 'self' ipc: tellan-raster: tellan-data: tellan-terrain:"};
    };
    // The call is noted before it is judged, so refused calls appear in `checked` too. A returned
    // text refuses the call and reaches the page as the rejected value; nullopt lets it through.
    handlers.check_call = [&checked](std::string_view call, const CallSource& source) -> std::optional<std::string> {
        checked.push_back(std::string(call) + "@" + source.window + "@" + source.page_url);
        if (call == "plugin:window|maximize") return "Command plugin:window|maximize not allowed by ACL";
        return std::nullopt;
    };
    handlers.invoke = [&](ProgramCall call, CallAnswer answer) {
        invoked_by.insert(call.source.window + "/" + call.source.webview);
        // Null when the page sent raw bytes. The commands that use `args` without a test are
        // called with JSON arguments by the script.
        const json::Value* args = std::get_if<json::Value>(&call.payload);
        if (call.command == "echo") return answer({true, json::to_text(*args)});
        if (call.command == "stream") {
            // The page's Channel object arrives among the arguments as a JSON value from which
            // channel_id reads the number to send to. Arguments without a channel are answered as
            // an error.
            auto channel = channel_id((*args)["events"]);
            if (!channel) return answer({false, R"("no channel")"});
            // From another thread, as a streaming command would.
            std::thread([shell, channel, webview = call.source.webview, page = call.source.page, answer] {
                // The third is not UTF-8: its byte arrives as U+FFFD, nothing is lost.
                for (int i = 1; i <= 4; ++i)
                    shell->send_channel(webview, page, *channel,
                                        "{\"i\":" + std::to_string(i) + (i == 3 ? ",\"s\":\"\xff\"}" : "}"));
                // Answers are JSON text, so a string brings its own quotes. Without them the page
                // could not read it as a value.
                answer({true, "\"sent\""});
            }).detach();
            return;
        }
        if (call.command == "emit") {
            shell->emit("tellan:test", json::to_text(*args));
            return answer({true, "null"});
        }
        if (call.command == "raw") {
            auto* raw = std::get_if<RawPayload>(&call.payload);
            if (!raw) return answer({true, "null"});
            std::uint64_t sum = 0;
            // Counts the bytes that hold their own index modulo 251, the pattern the script sends.
            // For 0, 1, 2 the sum is 3, and for the large call it is 100000; a lost or swapped
            // piece would lower it.
            for (std::size_t i = 0; i < raw->bytes.size(); ++i) sum += raw->bytes[i] == i % 251 ? 1 : 0;
            return answer({true, fmt::format(R"({{"size":{},"inOrder":{}}})", raw->bytes.size(), sum)});
        }
        if (call.command == "finish") {
            // The results are copied out and the call answered before exit() ends the loop.
            results = *args;
            answer({true, "null"});
            shell->exit(7);
            return;
        }
        // The error is a JSON object, so the page's catch receives an object and not a text. This
        // is what `largeUnknown` expects.
        answer({false, R"({"code":"COMMAND_NOT_FOUND","message":"?"})"});
    };
    handlers.window_event = [&](ShellWindow&, WindowEvent event) {
        // False leaves the other events to the shell. Returning true for a close request keeps the
        // window, without which the script could not go on to "finish".
        if (event != WindowEvent::close_requested) return false;
        ++close_requests;
        return true;  // kept open, as while a tray exists
    };
    handlers.setup = [&]() -> ShellResult<void> {
        // Setup returns without waiting for its thread. Waiting here would hold up the shell's
        // thread, on which that thread's window operations have to run.
        set_up = true;
        // Window operations from another thread are carried out on the shell's thread.
        std::thread([shell, &shown_elsewhere] {
            auto main = shell->windows().window("main");
            // True only when the window was found, both operations succeeded and an unknown label
            // gave no window. The first failure stops the chain and leaves false.
            shown_elsewhere = main && main->show() && main->set_focus() && !shell->windows().window("nothing");
        }).detach();
        return {};
    };

    // The handlers refer to variables of this frame. `created` is declared after them, so the
    // shell is destroyed before they are.
    auto created = Shell::create(std::move(options), std::move(handlers));
    ASSERT_TRUE(created) << created.error();
    shell = created->get();
    // Registered before run(), so the scheme is known when the page fetches from it. The
    // Access-Control-Allow-Origin header lets the page read an answer from another origin; without
    // it the fetch would fail and `otherScheme` would hold no status.
    shell->register_scheme("tellan-data", threaded_scheme_handler([](const SchemeRequest&) {
        SchemeResponse response;
        response.status = 404;
        response.body = bytes("no such data");
        response.headers.emplace_back("Access-Control-Allow-Origin", "tellan://localhost");
        return response;
    }));
    // Seven comes from the "finish" handler, so any other way out of the loop fails here.
    EXPECT_EQ(shell->run(), 7);

    std::filesystem::remove_all(folder);

    EXPECT_TRUE(set_up);
    EXPECT_TRUE(shown_elsewhere);
    // The checks below look up members by name, so the test stops here if no object came.
    ASSERT_TRUE(results.is_object()) << "the page did not finish";
    EXPECT_TRUE(results["present"].as_bool());
    EXPECT_EQ(results["echo"], json::parse(R"({"a":[1,"x"]})").value());
    EXPECT_EQ(results["streamed"].as_string(), "sent");
    EXPECT_EQ(results["channel"], json::parse(R"([{"i":1},{"i":2},{"i":3,"s":"\ufffd"},{"i":4}])").value());
    // Only the event sent while listening arrives.
    EXPECT_EQ(results["events"], json::parse(R"([{"event":"tellan:test","payload":{"n":1},"sameId":true}])").value());
    EXPECT_EQ(results["raw"], json::parse(R"({"size":3,"inOrder":3})").value());
    EXPECT_EQ(results["refused"], json::parse(R"({"ok":false,"value":"Command plugin:window|maximize not allowed by ACL"})").value());
    // The shell gives this answer itself: the handler above would have said COMMAND_NOT_FOUND.
    EXPECT_EQ(results["unsupported"],
              json::parse(R"({"ok":false,"value":"Shell operation plugin:menu|popup is not available"})").value());
    // The call lacks its label. The refusal is what counts, so its wording is left open.
    EXPECT_FALSE(results["badArgs"]["ok"].as_bool());
    EXPECT_EQ(results["maximized"], json::parse(R"({"ok":true,"value":false})").value());
    EXPECT_EQ(results["largeEcho"]["filler"].as_string(), std::string(200000, 'x'));
    EXPECT_EQ(results["largeEcho"]["tail"].as_u64(), 1u);
    // Compared with the answers to the small calls, so that both roads must give the same result.
    EXPECT_EQ(results["largeMaximized"], results["maximized"]);
    EXPECT_EQ(results["largeRefused"], results["refused"]);
    EXPECT_EQ(results["largeRaw"], json::parse(R"({"size":100000,"inOrder":100000})").value());
    EXPECT_EQ(results["largeUnknown"],
              json::parse(R"({"ok":false,"value":{"code":"COMMAND_NOT_FOUND","message":"?"}})").value());
    EXPECT_EQ(results["tooLarge"], json::parse(R"({"ok":false,"value":"bridge message is larger than 524288 bytes"})").value());
    // The method is judged before the header: a GET without the header gets 405, while a POST
    // without it gets 403.
    EXPECT_EQ(results["get"], json::parse(R"({"status":405,"text":"bridge calls are taken only as POST"})").value());
    EXPECT_EQ(results["unmarked"],
              json::parse(R"({"status":403,"text":"not a bridge call: the Tellan-IPC header is missing"})").value());
    // The text comes from the handler registered above, which shows that the request was not taken
    // for a bridge call.
    EXPECT_EQ(results["otherScheme"], json::parse(R"({"status":404,"text":"no such data"})").value());
    EXPECT_EQ(results["closed"], json::parse(R"({"ok":true,"value":null})").value());
    EXPECT_EQ(close_requests, 1);

    // Every call passed the check, named by the calling window and page, on either road.
    ASSERT_FALSE(checked.empty());
    EXPECT_EQ(checked.front(), "echo@main@tellan://localhost/index.html");
    // Two, for the small and the large echo. The echo over the limit and the direct requests to
    // the same path are missing from the list, so they were refused before the check.
    EXPECT_EQ(std::count(checked.begin(), checked.end(), "echo@main@tellan://localhost/index.html"), 2);
    EXPECT_EQ(std::count(checked.begin(), checked.end(), "raw@main@tellan://localhost/index.html"), 2);
    EXPECT_EQ(invoked_by, (std::set<std::string>{"main/main"}));
}

// The asset handler is still busy when its window closes, and it reads data of this frame. run()
// must therefore not return until the answer is made, or the handler would read a string that no
// longer exists.
TEST(ShellOnDisplay, ClosingTheWindowWhileAnAssetIsServedWaitsForTheAnswer) {
    if (!std::getenv("DISPLAY")) {
        EXPECT_EQ(run_on_virtual_display("ShellOnDisplay.ClosingTheWindowWhileAnAssetIsServedWaitsForTheAnswer"), 0);
        return;
    }
    auto folder = std::filesystem::temp_directory_path() / ("tellan-shell-close-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    ShellOptions options;
    // There is no window_event handler in this test, so the close request is not held back and
    // ends the loop.
    options.windows.push_back(WindowOptions{.label = "main", .url = "index.html", .title = "close test",
                                            .width = 320, .height = 240, .decorations = false});
    options.data_folder = folder;

    // The large answer is made from this frame's data, as the program's handlers read the
    // asset table of the frame that runs the shell.
    const std::string large(32 << 20, 'x');
    std::atomic<bool> answered{false};
    Shell* shell = nullptr;
    ShellHandlers handlers;
    handlers.serve_asset = [&](std::string_view path) -> std::optional<ServedAsset> {
        if (path == "/test.js") return ServedAsset{bytes(kCloseScript), "text/javascript", std::nullopt};
        if (path != "/large.bin") return ServedAsset{bytes(kPage), "text/html", "default-src 'self'"};
        // The page closes its window while this answer is still being made.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        ServedAsset asset{bytes(large), "application/octet-stream", std::nullopt};
        // Set after the copy, so true means that `large` is no longer being read.
        answered = true;
        return asset;
    };
    handlers.check_call = [](std::string_view, const CallSource&) -> std::optional<std::string> { return std::nullopt; };
    // The page's close call does not come here, since window operations are carried out by the
    // shell.
    handlers.invoke = [](ProgramCall, CallAnswer answer) { answer({false, "null"}); };

    auto created = Shell::create(std::move(options), std::move(handlers));
    ASSERT_TRUE(created) << created.error();
    shell = created->get();
    // Zero is the status of a loop that ended with its window, as no handler calls exit().
    EXPECT_EQ(shell->run(), 0);
    EXPECT_TRUE(answered) << "the loop ended while an answer was still being made";
    // Destroys the shell while the handlers' data and the folder still exist.
    created->reset();
    std::filesystem::remove_all(folder);
}

// The same rule for a scheme handler that runs on a thread of its own: closing the window at about
// 300 ms must not end the loop before the answer is made at about 1500 ms.
TEST(ShellOnDisplay, ClosingTheWindowWhileASchemeRequestIsServedWaitsForTheAnswer) {
    if (!std::getenv("DISPLAY")) {
        EXPECT_EQ(run_on_virtual_display("ShellOnDisplay.ClosingTheWindowWhileASchemeRequestIsServedWaitsForTheAnswer"), 0);
        return;
    }
    auto folder = std::filesystem::temp_directory_path() / ("tellan-shell-scheme-close-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    ShellOptions options;
    options.windows.push_back(WindowOptions{.label = "main", .url = "index.html", .title = "close test",
                                            .width = 320, .height = 240, .decorations = false});
    options.data_folder = folder;
    ShellHandlers handlers;
    handlers.serve_asset = [](std::string_view path) -> std::optional<ServedAsset> {
        if (path == "/test.js") return ServedAsset{bytes(kCloseDuringSchemeScript), "text/javascript", std::nullopt};
        // Sent without a policy, so the page's fetch from the tellan-slow scheme is not blocked by
        // one.
        return ServedAsset{bytes(kPage), "text/html", std::nullopt};
    };
    handlers.check_call = [](std::string_view, const CallSource&) -> std::optional<std::string> { return std::nullopt; };
    handlers.invoke = [](ProgramCall, CallAnswer answer) { answer({false, "null"}); };

    // Declared before `created`, so both flags outlive the shell whose handler thread writes them.
    std::atomic<bool> started{false}, answered{false};
    auto created = Shell::create(std::move(options), std::move(handlers));
    ASSERT_TRUE(created) << created.error();
    // The page closes its window while this handler's thread is still making the answer.
    (*created)->register_scheme("tellan-slow", threaded_scheme_handler([&](const SchemeRequest&) {
        // Tells the two failures apart: if this stays false, the request did not reach the handler
        // and the test proved nothing about waiting.
        started = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        answered = true;
        SchemeResponse response;
        response.body = bytes("late");
        return response;
    }));
    // Returns after the window is closed and the pending answer is done, which the check of
    // `answered` confirms.
    EXPECT_EQ((*created)->run(), 0);
    EXPECT_TRUE(started);
    EXPECT_TRUE(answered) << "the loop ended while a scheme answer was still being made";
    created->reset();
    std::filesystem::remove_all(folder);
}

// Runs twice, once for each load of the page. The first load starts the flood and twelve calls
// without awaiting any, hands over what it saw with "keep" and then leaves for "?again"; the
// second just calls "finish". `seenBefore` is the number of messages received when the flood's
// answer arrives. The results have to be sent before the navigation, which discards the page's
// state.
constexpr std::string_view kConcurrentScript = R"JS((async () => {
  const ipc = window.__TELLAN_IPC__;
  if (location.search === "?again") return ipc.invoke("finish", {});
  const got = [];
  let inOrder = true;
  const channel = new ipc.Channel();
  channel.onmessage = (m) => { if (m.i !== got.length) inOrder = false; got.push(m.i); };
  const settle = (p) => p.then((value) => ({ ok: true, value }), (value) => ({ ok: false, value }));
  const calls = [settle(ipc.invoke("flood", { events: channel })).then((r) => ({ ...r, seenBefore: got.length }))];
  for (let k = 0; k < 12; k++) calls.push(settle(ipc.invoke("together", { k })));
  const answers = await Promise.all(calls);
  await ipc.invoke("keep", { events: new ipc.Channel(), out: { answers, inOrder, count: got.length } });
  location.href = "/index.html?again";
})();)JS";

// Calls answered at one moment from many threads while another call floods its channel: every
// answer reaches the page, after the messages sent before it, in order; a channel of a page
// that has gone refuses what is sent.
TEST(ShellOnDisplay, ConcurrentAnswersAndAFloodedChannelAllReachThePage) {
    if (!std::getenv("DISPLAY")) {
        EXPECT_EQ(run_on_virtual_display("ShellOnDisplay.ConcurrentAnswersAndAFloodedChannelAllReachThePage"), 0);
        return;
    }
    // Must equal the number of "together" calls in the script. With fewer calls the latch would
    // not open and their threads would wait for ever.
    constexpr int kTogether = 12;
    constexpr int kFlood = 20000;
    auto folder = std::filesystem::temp_directory_path() / ("tellan-shell-concurrent-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    ShellOptions options;
    options.windows.push_back(WindowOptions{.label = "main", .url = "index.html", .title = "concurrent test",
                                            .width = 320, .height = 240, .decorations = false});
    options.data_folder = folder;

    Shell* shell = nullptr;
    json::Value results;
    // Page numbers start at 0 here so that the checks at the end can tell whether "keep" was
    // called.
    std::uint64_t kept_channel = 0, first_page = 0, second_page = 0;
    bool old_page_refused = false, new_page_taken = false;
    // Holds the answering threads back until the twelfth has arrived, then releases them at one
    // moment.
    std::latch arrived(kTogether);
    ShellHandlers handlers;
    handlers.serve_asset = [](std::string_view path) -> std::optional<ServedAsset> {
        if (path == "/test.js") return ServedAsset{bytes(kConcurrentScript), "text/javascript", std::nullopt};
        return ServedAsset{bytes(kPage), "text/html", std::nullopt};
    };
    handlers.check_call = [](std::string_view, const CallSource&) -> std::optional<std::string> { return std::nullopt; };
    handlers.invoke = [&](ProgramCall call, CallAnswer answer) {
        const json::Value* args = std::get_if<json::Value>(&call.payload);
        if (call.command == "flood") {
            auto channel = channel_id((*args)["events"]);
            // The page number is taken from the call and sent with each message, because a channel
            // belongs to the page that made it.
            std::thread([&, channel = *channel, page = call.source.page, answer] {
                int sent = 0;
                for (int i = 0; i < kFlood; ++i)
                    sent += shell->send_channel("main", page, channel, fmt::format(R"({{"i":{}}})", i)) ? 1 : 0;
                // The answer is given after the last send and carries the number of messages
                // accepted, so a refused one shows as a value below 20000.
                answer({true, std::to_string(sent)});
            }).detach();
            return;
        }
        if (call.command == "together") {
            // Each answers from its own thread once all have arrived.
            std::thread([&arrived, k = (*args)["k"].as_u64(), answer] {
                // Waiting on the call's own thread lets `invoke` return, so that the remaining
                // calls can come in and open the latch.
                arrived.arrive_and_wait();
                answer({true, std::to_string(k)});
            }).detach();
            return;
        }
        if (call.command == "keep") {
            // The page's results are kept at this point because the next load has nothing of them.
            results = (*args)["out"];
            kept_channel = channel_id((*args)["events"]).value_or(0);
            first_page = call.source.page;
            return answer({true, "null"});
        }
        if (call.command == "finish") {
            second_page = call.source.page;
            // Same channel number, two page numbers: the send for the page that has gone is
            // refused and the one for the present page is taken. The second page made no channel,
            // so it is the page number that decides.
            old_page_refused = !shell->send_channel("main", first_page, kept_channel, "{}");
            new_page_taken = shell->send_channel("main", second_page, kept_channel, "{}");
            answer({true, "null"});
            shell->exit(5);
            return;
        }
        answer({false, "null"});
    };

    auto created = Shell::create(std::move(options), std::move(handlers));
    ASSERT_TRUE(created) << created.error();
    shell = created->get();
    // Five comes from the second load's "finish", so the navigation took place as well.
    EXPECT_EQ(shell->run(), 5);
    created->reset();
    std::filesystem::remove_all(folder);

    ASSERT_TRUE(results.is_object()) << "the page did not get every answer";
    const auto& answers = results["answers"].as_array();
    // Thirteen answers: the flood first, then the twelve others in the order they were called.
    ASSERT_EQ(answers.size(), std::size_t(kTogether + 1));
    // Both numbers are 20000: every message was accepted, and the page had received them all
    // before the answer. The doubled braces are fmt's way of writing single ones.
    EXPECT_EQ(answers[0], json::parse(fmt::format(R"({{"ok":true,"value":{},"seenBefore":{}}})", kFlood, kFlood)).value());
    for (int k = 0; k < kTogether; ++k)
        EXPECT_EQ(answers[k + 1], json::parse(fmt::format(R"({{"ok":true,"value":{}}})", k)).value());
    // The script compares the number in each message with the count received so far, so a message
    // lost or out of turn makes this false.
    EXPECT_TRUE(results["inOrder"].as_bool());
    EXPECT_EQ(results["count"].as_u64(), std::uint64_t(kFlood));
    // Shows that "keep" was reached, as 0 is the value it started with.
    EXPECT_NE(first_page, 0u);
    EXPECT_NE(second_page, first_page);
    EXPECT_TRUE(old_page_refused);
    EXPECT_TRUE(new_page_taken);
}

}  // namespace
}  // namespace tellan::shell
