// The tellan-raster scheme: origins, methods, ranges, streamed answers and containment.
#include "raster_protocol/raster_scheme.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "raster_protocol/web_view_origin.hpp"
#include "scheme_test_support.hpp"

namespace tellan::raster_protocol {
namespace {

using scheme_testing::body_of;
using scheme_testing::header_of;
using scheme_testing::request;

// Sends built requests to raster_request_handle and checks the status, headers and body of its
// answers. SetUp registers a 1000 byte file as r1 and an empty file, both in a temporary folder,
// and tests add or replace files as they need. get covers GET requests, while the method table
// calls the handler directly. Bodies are read through body_of, which streams the answer, so the
// file region is tested along with the headers.
class RasterScheme : public ::testing::Test {
protected:
    void SetUp() override {
        // The byte pattern repeats only after 251 bytes, so a range served a few bytes off gives a
        // different body.
        content = scheme_testing::sample_bytes(1000);
        ASSERT_TRUE(files.register_file("r1", folder.write("dem.tif", content)));
        ASSERT_TRUE(files.register_file("empty", folder.write("empty.tif", "")));
    }
    shell::SchemeResponse get(std::string path, shell::Headers headers = {}) {
        return raster_request_handle(request("GET", std::move(path), std::move(headers)), &files);
    }

    scheme_testing::TempFolder folder;
    RasterFiles files;
    std::string content;
};

TEST_F(RasterScheme, AllowsTheFiveOriginsAndRefusesOthersWithoutHeaders) {
    struct Case {
        std::optional<std::string> origin;
        std::string answered;  // empty: refused
    };
    // Matching is exact: upper case letters, a trailing slash or one more port digit each lead to
    // refusal. The string with the control byte has an explicit length of 24, the 23 characters of
    // the origin and that byte.
    const Case cases[] = {
        {std::nullopt, "http://tellan.localhost"},
        {"tellan://localhost", "tellan://localhost"},
        {"http://tellan.localhost", "http://tellan.localhost"},
        {"https://tellan.localhost", "https://tellan.localhost"},
        {"http://localhost:1420", "http://localhost:1420"},
        {"http://127.0.0.1:1420", "http://127.0.0.1:1420"},
        {std::string("http://tellan.localhost\x01", 24), "http://tellan.localhost"},  // not visible: the default
        {"http://evil.example", ""},
        {"TELLAN://localhost", ""},
        {"tellan://localhost/", ""},
        {"http://localhost:14200", ""},
        {"null", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        shell::Headers headers;
        // An absent origin sends no header and gets the default, while an empty one sends a header
        // with an empty value, which is refused.
        if (c.origin) headers.emplace_back("Origin", *c.origin);
        auto response = get("/r1", headers);
        SCOPED_TRACE(c.origin.value_or("<absent>"));
        if (c.answered.empty()) {
            EXPECT_EQ(response.status, 403);
            // The refusal must not carry even the cross-origin headers, so the page's script
            // cannot read it.
            EXPECT_TRUE(response.headers.empty());
            EXPECT_EQ(body_of(response), "");
        } else {
            EXPECT_EQ(response.status, 200);
            EXPECT_EQ(header_of(response, "access-control-allow-origin"), c.answered);
        }
    }
}

TEST_F(RasterScheme, AnswersMethodsPathsAndRangesByTheirRules) {
    struct Case {
        std::string method, path;
        std::optional<std::string> range;
        int status;
        std::string content_range;
        std::string body;
    };
    const std::string all = content;
    // OPTIONS succeeds on an unregistered path because the method is answered before the missing
    // file. "bytes=990-" runs to the last byte and gives 10 bytes, while "bytes=1000-" starts just
    // past the end and gets 416 with the size.
    const Case cases[] = {
        {"OPTIONS", "/anything", std::nullopt, 204, "<none>", ""},
        {"HEAD", "/r1", std::nullopt, 405, "<none>", ""},
        {"POST", "/r1", std::nullopt, 405, "<none>", ""},
        {"GET", "/nope", std::nullopt, 404, "<none>", ""},
        {"GET", "/r1/", std::nullopt, 404, "<none>", ""},
        {"GET", "///r1", std::nullopt, 200, "<none>", all},
        {"GET", "/r1?x=1", std::nullopt, 404, "<none>", ""},
        {"GET", "/r1", "bytes=0-0", 206, "bytes 0-0/1000", all.substr(0, 1)},
        {"GET", "/r1", "bytes=0-999999", 206, "bytes 0-999/1000", all},
        {"GET", "/r1", "bytes=990-", 206, "bytes 990-999/1000", all.substr(990)},
        {"GET", "/r1", "bytes=1000-", 416, "bytes */1000", ""},
        {"GET", "/r1", "bytes=-500", 416, "bytes */1000", ""},
        {"GET", "/r1", "bytes=5-4", 416, "bytes */1000", ""},
        {"GET", "/r1", "bytes=0-1,5-6", 416, "bytes */1000", ""},
        {"GET", "/r1", "Bytes=0-1", 416, "bytes */1000", ""},
        {"GET", "/r1", "bytes=\x80-1", 200, "<none>", all},  // not visible ASCII: no range
        {"GET", "/empty", std::nullopt, 200, "<none>", ""},
        {"GET", "/empty", "bytes=0-", 416, "bytes */0", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path + " " + c.range.value_or("-"));
        shell::Headers headers;
        if (c.range) headers.emplace_back("Range", *c.range);
        // Calls the handler itself because get fixes the method to GET.
        auto response = raster_request_handle(request(c.method, c.path, headers), &files);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(header_of(response, "Content-Range"), c.content_range);
        EXPECT_EQ(body_of(response), c.body);
        // No case sends an Origin, so the default is echoed, and it must be there on the 4xx
        // answers as well.
        EXPECT_EQ(header_of(response, "access-control-allow-origin"), "http://tellan.localhost");
        if (c.status == 200 || c.status == 206) {
            EXPECT_EQ(header_of(response, "Content-Type"), "image/tiff");
            // The length is that of the part sent, not of the file: "bytes=0-0" gives 1 and the
            // empty file gives 0.
            EXPECT_EQ(header_of(response, "Content-Length"), std::to_string(c.body.size()));
            EXPECT_EQ(header_of(response, "Accept-Ranges"), "bytes");
        }
    }
}

TEST_F(RasterScheme, StreamsTheFileInsteadOfHoldingIt) {
    // Both ends count, so 100 to 899 is 800 bytes from offset 100.
    auto response = get("/r1", {{"Range", "bytes=100-899"}});
    ASSERT_EQ(response.status, 206);
    // The content must travel only as a file region; a copy in body would mean that the file was
    // read into memory.
    EXPECT_TRUE(response.body.empty());
    ASSERT_TRUE(response.file);
    EXPECT_EQ(response.file->offset, 100u);
    EXPECT_EQ(response.file->length, 800u);
    EXPECT_EQ(body_of(response), content.substr(100, 800));
}

TEST_F(RasterScheme, ServesOnlyTheRegisteredFile) {
    auto outside = folder.write("outside/secret.tif", "secret");
    // All four are registered as regular files first and changed at the path afterwards, so the
    // registry still holds the identity of the original.
    ASSERT_TRUE(files.register_file("swap-link", folder.write("a.tif", "aaaa")));
    ASSERT_TRUE(files.register_file("swap-fifo", folder.write("b.tif", "bbbb")));
    ASSERT_TRUE(files.register_file("swap-file", folder.write("c.tif", "cccc")));
    ASSERT_TRUE(files.register_file("gone", folder.write("d.tif", "dddd")));

    std::filesystem::remove(folder.path() / "a.tif");
    std::filesystem::create_symlink(outside, folder.path() / "a.tif");
    std::filesystem::remove(folder.path() / "b.tif");
    // This FIFO has no writer, so a blocking open for reading would hang the test; the
    // non-blocking open gets as far as the file type check.
    ASSERT_EQ(::mkfifo((folder.path() / "b.tif").c_str(), 0600), 0);
    // The new file is written while c.tif still exists, so the two cannot share an inode number.
    // Deleting first could let the number be reused, and the swap would go unnoticed.
    std::filesystem::rename(folder.write("c.new", "other"), folder.path() / "c.tif");
    // The id stays registered, so the request fails at the open with 500 and not at the lookup
    // with 404.
    std::filesystem::remove(folder.path() / "d.tif");

    struct Case {
        std::string path;
        int status;
    };
    // The first four paths are looked up as plain ids, with neither dots nor percent signs
    // interpreted, and match none. The swapped files are found by id but refused for what now lies
    // at their path.
    const Case cases[] = {
        {"/../outside/secret.tif", 404}, {"/%2e%2e/outside/secret.tif", 404}, {"/r1%2F..%2Fdem.tif", 404},
        {"/r1//", 404},                  {"/swap-link", 403},                 {"/swap-fifo", 403},
        {"/swap-file", 403},             {"/gone", 500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto response = get(c.path);
        EXPECT_EQ(response.status, c.status);
        EXPECT_FALSE(response.file);
        EXPECT_EQ(body_of(response), "");
    }

    // A FIFO, a folder and a missing file are never registered.
    ASSERT_EQ(::mkfifo((folder.path() / "pipe").c_str(), 0600), 0);
    // The FIFO and the folder fail the regular file check; the missing path already fails when it
    // is resolved.
    EXPECT_FALSE(files.register_file("x", folder.path() / "pipe"));
    EXPECT_FALSE(files.register_file("x", folder.path()));
    EXPECT_FALSE(files.register_file("x", folder.path() / "missing.tif"));
    // None of the three failed attempts may leave an entry under "x".
    EXPECT_EQ(get("/x").status, 404);
}

TEST_F(RasterScheme, RegisteringAgainUnderAnIdTakesTheNewFile) {
    // SetUp already registered r1 with 1000 bytes, so a body of "xyz" shows that the entry was
    // replaced.
    ASSERT_TRUE(files.register_file("r1", folder.write("other.tif", "xyz")));
    EXPECT_EQ(body_of(get("/r1")), "xyz");
    // path keeps the name as it was given; the resolved one is held apart in canonical.
    EXPECT_EQ(files.find("r1")->path, folder.path() / "other.tif");
}

}  // namespace
}  // namespace tellan::raster_protocol
