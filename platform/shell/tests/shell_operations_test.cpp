// Shell operations the page uses, their arguments, and the guard of the data schemes.
#include "tellan/shell/shell_operations.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "tellan/base/json/reader.hpp"
#include "tellan/shell/scheme.hpp"

namespace tellan::shell {
namespace {

// Tests the pure parts of the shell's page interface: call names map to operations, JSON arguments
// become typed requests or are refused, and chosen paths become the JSON answer. The rest covers
// scheme responses: the headers the guard forces onto them, the piecewise streaming of a file
// region, and the 501 given where a scheme has no serving logic. This helper takes the parsed
// value directly, so test literals must be well-formed JSON; bad arguments are bad in shape, not
// in syntax.
json::Value parse(std::string_view text) { return json::parse(text).value(); }

TEST(ShellOperations, KnowsOnlyTheOperationsThePageUses) {
    EXPECT_EQ(shell_operation("plugin:window|start_dragging"), ShellOperation::window_start_dragging);
    EXPECT_EQ(shell_operation("plugin:dialog|message"), ShellOperation::dialog_message);
    EXPECT_EQ(shell_operation("plugin:event|unlisten"), ShellOperation::event_unlisten);
    // Matching is exact: a capital letter, a missing prefix or a trailing space is enough to give
    // no operation.
    for (std::string_view call : {"plugin:window|maximize", "plugin:menu|popup", "plugin:window|Minimize",
                                  "window|minimize", "plugin:window|minimize ", "desktop_quit"})
        EXPECT_FALSE(shell_operation(call).has_value()) << call;
    EXPECT_EQ(unsupported_operation_text("plugin:menu|popup"), "Shell operation plugin:menu|popup is not available");
}

TEST(ShellOperations, ReadsWindowAndEventArguments) {
    EXPECT_EQ(read_window_label(parse(R"({"label":"main"})")).value(), "main");
    // An empty label is refused just like an absent one.
    EXPECT_FALSE(read_window_label(parse(R"({"label":""})")));
    EXPECT_FALSE(read_window_label(parse(R"({})")));

    auto listen = read_listen(parse(R"({"event":"tellan:mcp-requests-changed","target":{"kind":"Any"},"handler":7})"));
    ASSERT_TRUE(listen) << listen.error();
    EXPECT_EQ(listen->event, "tellan:mcp-requests-changed");
    EXPECT_EQ(listen->handler, 7u);
    // A negative id must be refused rather than converted, since as an unsigned number -1 would
    // wrap to a huge handler id.
    EXPECT_FALSE(read_listen(parse(R"({"event":"x","handler":-1})")));
    EXPECT_FALSE(read_listen(parse(R"({"handler":1})")));

    auto unlisten = read_unlisten(parse(R"({"event":"x","eventId":3})"));
    ASSERT_TRUE(unlisten);
    EXPECT_EQ(unlisten->event_id, 3u);
    EXPECT_FALSE(read_unlisten(parse(R"({"event":"x"})")));
}

TEST(ShellOperations, ReadsFileDialogsAndShapesTheirAnswers) {
    // The last argument selects the dialog: false reads an open dialog, true a save dialog.
    auto open = read_file_dialog(
        parse(R"({"options":{"title":"Import","multiple":true,"filters":[{"name":"ZIP","extensions":["zip"]}]}})"), false);
    ASSERT_TRUE(open) << open.error();
    EXPECT_EQ(open->title, "Import");
    EXPECT_TRUE(open->multiple);
    ASSERT_EQ(open->filters.size(), 1u);
    EXPECT_EQ(open->filters[0], (FileFilter{"ZIP", {"zip"}}));
    // With nothing chosen the answer is the default JSON value, not an empty array, even though
    // this dialog allows several files.
    EXPECT_EQ(file_dialog_answer(*open, {}), json::Value());
    EXPECT_EQ(file_dialog_answer(*open, {"/a.zip", "/b.zip"}), parse(R"(["/a.zip","/b.zip"])"));

    // A save dialog picks one file, whatever the options say.
    auto save = read_file_dialog(parse(R"({"options":{"defaultPath":"/tmp/x.csv","multiple":true,"directory":true}})"), true);
    ASSERT_TRUE(save);
    EXPECT_FALSE(save->multiple);
    EXPECT_FALSE(save->directory);
    // A single-file dialog answers with a bare string, where one with multiple set answers with an
    // array.
    EXPECT_EQ(file_dialog_answer(*save, {"/tmp/x.csv"}), json::Value("/tmp/x.csv"));

    // Leaving options out altogether is valid; options that are present but of the wrong type are
    // not.
    EXPECT_TRUE(read_file_dialog(parse(R"({})"), false));
    // Each input has one fault: options that are no object, a numeric title, a text flag, a filter
    // without extensions, and an extension that is not a string.
    for (std::string_view bad : {R"({"options":3})", R"({"options":{"title":1}})", R"({"options":{"multiple":"yes"}})",
                                 R"({"options":{"filters":[{"name":"x"}]}})", R"({"options":{"filters":[{"extensions":[1]}]}})"})
        EXPECT_FALSE(read_file_dialog(parse(bad), false)) << bad;
}

TEST(ShellOperations, ReadsMessageDialogs) {
    auto message = read_message_dialog(parse(R"({"message":"Sure?","title":"Tellan Agent","kind":"warning","okLabel":"Yes","cancelLabel":"No"})"));
    ASSERT_TRUE(message) << message.error();
    EXPECT_EQ(message->kind, "warning");
    EXPECT_EQ(message->cancel_label, "No");
    // A missing kind falls back to info, while an unknown kind is an error.
    EXPECT_EQ(read_message_dialog(parse(R"({"message":"Hi"})"))->kind, "info");
    EXPECT_FALSE(read_message_dialog(parse(R"({"message":"Hi","kind":"question"})")));
}

TEST(DataSchemeGuard, ReplacesWhatTheHandlerSetAndKeepsTheRest) {
    // The lower-case names check that the guard finds headers whatever their case; a missed match
    // would leave two conflicting policies in the response.
    Headers headers = {{"content-security-policy", "default-src *"},
                       {"x-content-type-options", "sniff"},
                       {"access-control-allow-origin", "http://localhost:1420"},
                       {"Content-Range", "bytes 0-3/10"}};
    apply_data_scheme_guard(headers);
    // The handler's origin decision stands; the policy headers are the shell's.
    Headers expected = {{"access-control-allow-origin", "http://localhost:1420"},
                        {"Content-Range", "bytes 0-3/10"},
                        {"Content-Security-Policy", "sandbox"},
                        {"X-Content-Type-Options", "nosniff"},
                        {"Access-Control-Expose-Headers", "Accept-Ranges, Content-Length, Content-Range, Content-Security-Policy"}};
    // The comparison includes order: kept headers stay in front in their original order, and the
    // guard's own follow.
    EXPECT_EQ(headers, expected);

    Headers own = {{"Access-Control-Allow-Origin", "tellan://localhost"}, {"Access-Control-Expose-Headers", "X-Tile"}};
    apply_data_scheme_guard(own);
    // An existing expose list is extended in place instead of gaining a second header, so two
    // headers plus the two policy headers make four.
    EXPECT_EQ(own[1], (std::pair<std::string, std::string>{"Access-Control-Expose-Headers", "X-Tile,content-security-policy"}));
    EXPECT_EQ(own.size(), 4u);

    // A refused origin stays refused: the guard never lets another origin read the answer.
    Headers refused;
    apply_data_scheme_guard(refused);
    EXPECT_EQ(refused, data_scheme_guard_headers());
}

TEST(SchemeBody, StreamsAFileRegionInFixedPieces) {
    char name[] = "/tmp/tellan-region-XXXXXX";
    // mkstemp writes the final name into its argument, which is why the name is a writable array.
    // The open descriptor keeps the data reachable after the unlink.
    int fd = ::mkstemp(name);
    ASSERT_GE(fd, 0);
    ::unlink(name);
    std::string content;
    // The repeating alphabet makes a wrong offset visible: byte 1000 is 'm', because 1000 % 26 is
    // 12.
    for (int i = 0; i < 200000; ++i) content.push_back(char('a' + i % 26));
    // Writing leaves the descriptor's position at 200000, so the body below can't simply be read
    // from the current position.
    ASSERT_EQ(::write(fd, content.data(), content.size()), ssize_t(content.size()));
    auto file = std::make_shared<const OpenFile>(fd);

    SchemeResponse response;
    response.file = FileRegion{file, 1000, 150000};
    std::string got;
    std::size_t largest = 0;
    EXPECT_TRUE(stream_body(response, [&](std::span<const std::uint8_t> piece) {
        largest = std::max(largest, piece.size());
        got.append(piece.begin(), piece.end());
        return true;
    }));
    EXPECT_EQ(got, content.substr(1000, 150000));
    // Equality shows both that no piece exceeds the limit and that at least one is full.
    EXPECT_EQ(largest, kRegionPiece);

    // The file shrank below the announced region: the body fails instead of ending short.
    ASSERT_EQ(::ftruncate(fd, 100000), 0);
    got.clear();
    EXPECT_FALSE(stream_body(response, [&](std::span<const std::uint8_t> piece) {
        got.append(piece.begin(), piece.end());
        return true;
    }));
    // Of the 100000 bytes left, 99000 lie past the offset of 1000. They are delivered before the
    // failure shows, so only the return value tells a cut body from a complete one.
    EXPECT_EQ(got, content.substr(1000, 99000));
}

TEST(DataSchemeGuard, SchemesWithoutServingLogicAnswer501) {
    // Keeps every response, so that a second answer to one request would be noticed.
    struct Capture : SchemeResponder {
        std::vector<SchemeResponse> responses;
        void respond(SchemeResponse r) override { responses.push_back(std::move(r)); }
    };
    auto capture = std::make_shared<Capture>();
    SchemeRequest request{"tellan-raster", "tellan-raster://localhost/abc", "/abc", "GET", {{"Range", "bytes=0-1"}}};
    // Header lookup ignores case: the request carries "Range".
    EXPECT_EQ(request.header("range"), "bytes=0-1");
    unavailable_scheme_handler("tellan-raster")->serve(request, capture);
    // Checked straight after serve, so the handler has to answer before it returns, and exactly
    // once.
    ASSERT_EQ(capture->responses.size(), 1u);
    EXPECT_EQ(capture->responses[0].status, 501);
    std::string body(capture->responses[0].body.begin(), capture->responses[0].body.end());
    EXPECT_EQ(body, "tellan-raster resources are not served by this build");
}

}  // namespace
}  // namespace tellan::shell
