// The injected bridge (run under Node against a stand-in page) and the messages it exchanges.
#include "tellan/shell/bridge.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "tellan/base/json/reader.hpp"

namespace tellan::shell {
namespace {

constexpr std::string_view kOrigin = "tellan://localhost";

// Runs the bridge in a page of `page_origin` and gives what the harness reports.
json::Value run_bridge(std::string_view page_origin) {
    // The process id keeps test processes running side by side out of each other's folder. Runs
    // within one process reuse the same path, which works because each call removes the folder
    // before it returns.
    auto folder = std::filesystem::temp_directory_path() / ("tellan-bridge-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    auto script = folder / "bridge.js";
    // The stream is a temporary, destroyed at the end of this statement, so the script is flushed
    // and closed before node opens it.
    std::ofstream(script) << bridge_script(kOrigin);
    // The single quotes make the shell pass the origin as one word, so an origin given here must
    // not contain a single quote itself.
    std::string command = "node " TELLAN_SHELL_TESTS_DIR "/bridge_harness.js " + script.string() + " '" +
                          std::string(page_origin) + "'";
    std::string output;
    // Without a pipe the output stays empty, and only the parse check below can report that.
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        std::array<char, 4096> buffer;
        while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) output.append(buffer.data(), n);
        // pclose waits for node to end and returns its status. EXPECT is used because gtest's
        // ASSERT macros return without a value and so do not compile in a function that returns
        // one.
        EXPECT_EQ(::pclose(pipe), 0) << output;
    }
    std::filesystem::remove_all(folder);
    auto value = json::parse(output);
    EXPECT_TRUE(value.has_value()) << output;
    // When parsing failed, the EXPECT above has already failed the test, so the default value
    // cannot let a caller that expects false flags pass unnoticed.
    return value ? *value : json::Value();
}

TEST(BridgeScript, InstallsInTheAppOriginAndCarriesCallsBothWays) {
    json::Value out = run_bridge(kOrigin);
    ASSERT_TRUE(out["installed"].as_bool());
    EXPECT_TRUE(out["present"].as_bool());
    EXPECT_EQ(out["resolved"], json::parse(R"({"ipcContract":1})").value());
    EXPECT_EQ(out["rejected"], json::parse(R"({"code":"X_FAILED","message":"no"})").value());
    EXPECT_EQ(out["refused"].as_string(), "Command plugin:window|maximize not allowed by ACL");

    const json::Array& posted = out["posted"].as_array();
    // The exact count must hold before the indexing below, so a mismatch ends the test here.
    ASSERT_EQ(posted.size(), 6u);
    EXPECT_EQ(posted[0], json::parse(R"({"cmd":"desktop_runtime_capabilities","args":{}})").value());
    EXPECT_EQ(posted[1], json::parse(R"({"cmd":"failing","args":{"a":1}})").value());
    // A channel travels as its marker; the shell finds the page callback through it.
    const json::Value& marker = posted[3]["args"]["events"];
    // The id is not fixed by the test; the marker only has to be one that channel_id can read.
    ASSERT_TRUE(channel_id(marker).has_value()) << marker.as_string();
    EXPECT_EQ(posted[4], json::parse(R"({"cmd":"after_slow","args":{}})").value());
    // Raw bytes travel as base64 under "raw" in place of "args": "AAEC" is 0, 1, 2 and "/w==" is
    // 255.
    EXPECT_EQ(posted[5], json::parse(R"({"cmd":"raw_bytes","raw":"AAEC/w=="})").value());

    // Large calls go as POST bodies to the app's own origin; the reply header tells resolve
    // from reject, and a refused request rejects with its reason.
    EXPECT_EQ(out["big"], json::parse(R"({"ok":true,"value":5})").value());
    EXPECT_EQ(out["bigBytes"], json::parse(R"({"ok":true,"value":100000})").value());
    EXPECT_EQ(out["bigFailing"], json::parse(R"({"ok":false,"value":{"code":"X_FAILED"}})").value());
    EXPECT_EQ(out["bigRefused"], json::parse(R"({"ok":false,"value":"too large"})").value());
    const json::Array& fetched = out["fetched"].as_array();
    ASSERT_EQ(fetched.size(), 4u);
    // The command is one escaped path segment, with ":" as %3A and "|" as %7C; read_call_request
    // undoes this escaping on the shell's side.
    EXPECT_EQ(fetched[0]["url"].as_string(), "tellan://localhost/__tellan_ipc__/plugin%3Awindow%7Cis_maximized");
    EXPECT_EQ(fetched[0]["method"].as_string(), "POST");
    EXPECT_EQ(fetched[0]["headers"], json::parse(R"({"Tellan-IPC":"json"})").value());
    EXPECT_EQ(fetched[1]["headers"], json::parse(R"({"Tellan-IPC":"bytes"})").value());
    // The body holds the bytes themselves: as base64 the same 100000 bytes would take 133336
    // characters.
    EXPECT_EQ(fetched[1]["size"].as_u64(), 100000u);

    // Channel messages arrive in order; a once-callback fires once.
    EXPECT_EQ(out["received"], json::parse(R"([{"n":1},{"n":2},{"once":3},{"n":5,"s":"a\"b\u2028"},[6],7,8,9])").value());
    EXPECT_EQ(out["heldBack"], json::Value(1));
    EXPECT_EQ(out["ordered"], json::parse("[0,1,2,3,4]").value());
    // The slash and question mark of "a b/c?d" are escaped too, so the name stays a single path
    // segment and starts no query.
    EXPECT_EQ(out["url"].as_string(), "tellan-raster://localhost/a%20b%2Fc%3Fd");
    EXPECT_TRUE(out["frozen"].as_bool());
    EXPECT_FALSE(out["replaceable"].as_bool());
}

TEST(BridgeScript, StaysOutOfPagesOfOtherOrigins) {
    // The first two share the app's host but not its scheme, and the last begins with the whole of
    // kOrigin, so only a comparison of the complete origin keeps it out.
    for (std::string_view origin : {"tellan-data://localhost", "tellan-raster://localhost", "https://example.org",
                                    "tellan://localhost.evil"}) {
        json::Value out = run_bridge(origin);
        EXPECT_FALSE(out["installed"].as_bool()) << origin;
        EXPECT_FALSE(out["present"].as_bool()) << origin;
    }
}

TEST(BridgeMessage, ReadsCommandsArgumentsAndRawBytes) {
    auto plain = parse_bridge_message(R"({"cmd":"network_get","args":{"x":[1,2]}})");
    // gtest evaluates the streamed part only when the check fails, so error() is not called on a
    // message that parsed.
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(plain->command, "network_get");
    EXPECT_EQ(std::get<json::Value>(plain->payload), json::parse(R"({"x":[1,2]})").value());

    auto bare = parse_bridge_message(R"({"cmd":"desktop_quit"})");
    ASSERT_TRUE(bare);
    // Missing "args" gives an empty object, not null, so a command sees the same payload as with
    // "args":{}.
    EXPECT_EQ(std::get<json::Value>(bare->payload), json::Value(json::Object{}));

    struct RawCase {
        std::string_view base64;
        std::vector<std::uint8_t> bytes;
    };
    // The cases cover each padding length: two signs for one byte, one for two bytes, none for
    // three. In "/w==" the values 63 and 48 give the bits 111111 110000, whose first eight make
    // 255.
    for (const RawCase& c : {RawCase{"", {}}, RawCase{"AA==", {0}}, RawCase{"AAE=", {0, 1}}, RawCase{"AAEC", {0, 1, 2}},
                             RawCase{"/w==", {255}}}) {
        auto raw = parse_bridge_message(std::string(R"({"cmd":"audio","raw":")") + std::string(c.base64) + "\"}");
        ASSERT_TRUE(raw) << c.base64 << ": " << raw.error();
        EXPECT_EQ(std::get<RawPayload>(raw->payload).bytes, c.bytes) << c.base64;
    }
}

TEST(BridgeMessage, RefusesMalformedMessages) {
    // The raw cases fail for different reasons: a length that is not a multiple of four, padding
    // in the middle, characters outside the alphabet, and a value that is not a string.
    for (std::string_view text : {"", "[]", "{}", R"({"cmd":""})", R"({"cmd":7})", R"({"cmd":"x","raw":"AA="})",
                                  R"({"cmd":"x","raw":"A=AA"})", R"({"cmd":"x","raw":"$$$$"})", R"({"cmd":"x","raw":1})"})
        EXPECT_FALSE(parse_bridge_message(text)) << text;
}

TEST(BridgeCallRequest, TakesOnlyMarkedPostsOfTheAppsOwnPages) {
    struct Case {
        CallRequest request;
        int status;  // 0: taken
    };
    const std::string_view page = "tellan://localhost/index.html";
    // Each refused row changes one field of the first, accepted row. A wrong method gives 405; a
    // wrong marker or a URL outside the app's origin, even an empty one, gives 403. The second row
    // shows that the two URLs need only share the origin, not the path.
    for (const Case& c : {
             Case{{"POST", "json", page, page}, 0},
             Case{{"POST", "bytes", "tellan://localhost/", page}, 0},
             Case{{"GET", "json", page, page}, 405},
             Case{{"OPTIONS", "json", page, page}, 405},
             Case{{"POST", "", page, page}, 403},
             Case{{"POST", "text", page, page}, 403},
             Case{{"POST", "json", "", page}, 403},
             Case{{"POST", "json", "tellan-data://localhost/a", page}, 403},
             Case{{"POST", "json", "tellan://localhost.evil/x", page}, 403},
             Case{{"POST", "json", page, "tellan-raster://localhost/a"}, 403},
             Case{{"POST", "json", page, ""}, 403},
         }) {
        auto refusal = call_request_refusal(c.request, kOrigin);
        std::string label = std::string(c.request.method) + " " + std::string(c.request.marker) + " " +
                            std::string(c.request.referer) + " " + std::string(c.request.page_url);
        EXPECT_EQ(refusal ? refusal->status : 0, c.status) << label;
        // True only for a refusal without a reason, so accepted rows pass and every refusal must
        // explain itself.
        EXPECT_EQ(refusal && refusal->reason.empty(), false) << label;
    }
}

TEST(BridgeCallRequest, ReadsTheCommandFromThePathAndThePayloadFromTheBody) {
    auto body = [](std::string_view text) { return std::vector<std::uint8_t>(text.begin(), text.end()); };
    // A json call names its command twice, escaped in the path and plain in the body, and the two
    // must agree; the "echo" path with "other" in the body is refused below.
    auto json_call = read_call_request("/__tellan_ipc__/plugin%3Awindow%7Cclose", "json",
                                       body(R"({"cmd":"plugin:window|close","args":{"label":"main"}})"));
    ASSERT_TRUE(json_call) << json_call.error();
    EXPECT_EQ(json_call->command, "plugin:window|close");
    EXPECT_EQ(std::get<json::Value>(json_call->payload), json::parse(R"({"label":"main"})").value());

    // The marker decides how the body is read, not its content: a 0, a 255 and a lone brace come
    // through unchanged, and the command comes from the path alone.
    auto bytes_call = read_call_request("/__tellan_ipc__/audio_chunk", "bytes", {0, 255, '{'});
    ASSERT_TRUE(bytes_call) << bytes_call.error();
    EXPECT_EQ(std::get<RawPayload>(bytes_call->payload).bytes, (std::vector<std::uint8_t>{0, 255, '{'}));

    // In order: no command in the path, an escape cut short, an escape that is not hexadecimal, a
    // command that differs from the body's, JSON that breaks off, and an empty body.
    for (auto [path, text] : {std::pair<std::string_view, std::string_view>{"/__tellan_ipc__/", R"({"cmd":""})"},
                              {"/__tellan_ipc__/a%2", R"({"cmd":"a"})"},
                              {"/__tellan_ipc__/a%zz", R"({"cmd":"a"})"},
                              {"/__tellan_ipc__/echo", R"({"cmd":"other","args":{}})"},
                              {"/__tellan_ipc__/echo", R"({"cmd":"echo","args":)"},
                              {"/__tellan_ipc__/echo", ""}})
        EXPECT_FALSE(read_call_request(path, "json", body(text))) << path << " " << text;
}

TEST(BridgeTexts, RepliesDeliveriesAndChannelMarkers) {
    // The value is inserted as it stands, so callers must pass finished JSON; a string needs its
    // own quotes, as "no" has in the next check.
    EXPECT_EQ(bridge_reply(true, R"({"a":1})"), R"({"ok":true,"value":{"a":1}})");
    EXPECT_EQ(bridge_reply(false, R"("no")"), R"({"ok":false,"value":"no"})");
    EXPECT_EQ(bridge_delivery(12, "null"), R"(window["__TELLAN_IPC_DELIVER__"](12, null);)");
    // A batch's entries: the id, then the payload as it is.
    EXPECT_EQ(bridge_batch_entry(3, R"({"t":"a\"b\n"})") + "," + bridge_batch_entry(4, "[1,2]"), R"(3,{"t":"a\"b\n"},4,[1,2])");

    EXPECT_EQ(channel_id(json::Value("__CHANNEL__:42")), 42u);
    // An id needs at least one digit and nothing but digits after the prefix, which is
    // case-sensitive; a bare number is no marker.
    for (const json::Value& v : {json::Value("__CHANNEL__:"), json::Value("__CHANNEL__:4x"), json::Value("__channel__:4"),
                                 json::Value("__CHANNEL__:-1"), json::Value(42)})
        EXPECT_FALSE(channel_id(v).has_value());
}

}  // namespace
}  // namespace tellan::shell
