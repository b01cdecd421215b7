// Data bundles: registration and its messages, the tellan-data scheme's statuses and
// ranges, and containment against paths and files changed after registration.
#include "data_asset_protocol/data_scheme.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "raster_protocol/tests/scheme_test_support.hpp"
#include "tellan/base/digest.hpp"

namespace tellan::data_asset_protocol {
namespace {

using scheme_testing::body_of;
using scheme_testing::header_of;
using scheme_testing::request;

ResourceRecord record_of(const std::string& path, const std::string& content, std::string kind = "") {
    return ResourceRecord{path, std::move(kind), sha256_hex(content), content.size()};
}

class DataScheme : public ::testing::Test {
protected:
    void SetUp() override {
        content = scheme_testing::sample_bytes(1000);
        folder.write("bundle/tileset.json", "{}");
        folder.write("bundle/tiles/0/a b%.glb", content);
        folder.write("bundle/empty.bin", "");
        auto registered = data_bundle_register(
            assets, folder.path() / "bundle", "tileset.json",
            {record_of("tileset.json", "{}", "tileset"), record_of("tiles/0/a b%.glb", content), record_of("empty.bin", "")});
        ASSERT_TRUE(registered) << registered.error();
        token = registered->token;
        EXPECT_EQ(registered->relative_url, token + "/tileset.json");
    }
    shell::SchemeResponse get(const std::string& path, shell::Headers headers = {}, std::string method = "GET") {
        return data_request_handle(request(std::move(method), "/" + token + "/" + path, std::move(headers)), &assets);
    }

    scheme_testing::TempFolder folder;
    DataAssets assets;
    std::string token, content;
};

TEST(DataBundleRegistration, FailsWithItsMessageAndRegistersNothing) {
    scheme_testing::TempFolder folder;
    auto dir = folder.path() / "b";
    folder.write("b/a.json", "{}");
    folder.write("b/b.json", "[]");
    folder.write("outside.json", "{}");
    std::filesystem::create_symlink(folder.path() / "outside.json", dir / "link.json");
    ASSERT_EQ(::mkfifo((dir / "pipe.json").c_str(), 0600), 0);
    const auto a = record_of("a.json", "{}");
    std::string upper = a.sha256;
    for (auto& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));

    struct Case {
        std::filesystem::path dir;
        std::string entry;
        std::vector<ResourceRecord> records;
        std::string message;
    };
    const Case cases[] = {
        {folder.path() / "none", "a.json", {a}, "Data bundle directory is missing"},
        {dir / "a.json", "a.json", {a}, "Invalid data bundle registration"},
        {dir, "../a.json", {a}, "Invalid data bundle registration"},
        {dir, "a.json", {}, "Invalid data bundle registration"},
        {dir, "a.json", {record_of("./a.json", "{}")}, "Invalid data bundle resource"},
        {dir, "a.json", {ResourceRecord{"a.json", "", a.sha256, kMaxResourceBytes + 1}}, "Invalid data bundle resource"},
        {dir, "a.json", {ResourceRecord{"a.json", "", a.sha256 + "0", 2}}, "Invalid data bundle resource"},
        {dir, "a.json", {record_of("c.json", "{}")}, "Data bundle resource is missing"},
        {dir, "a.json", {record_of("link.json", "{}")}, "Data bundle resource escapes its directory"},
        {dir, "a.json", {record_of("pipe.json", "")}, "Data bundle resource size mismatch"},
        {dir, "a.json", {ResourceRecord{"a.json", "", a.sha256, 3}}, "Data bundle resource size mismatch"},
        {dir, "a.json", {ResourceRecord{"a.json", "", upper, 2}}, "Data bundle resource checksum mismatch"},
        {dir, "a.json", {a, a}, "Duplicate data bundle resource"},
        {dir, "b.json", {a}, "Data bundle entrypoint is not registered"},
    };
    DataAssets assets;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto registered = data_bundle_register(assets, c.dir, c.entry, c.records);
        ASSERT_FALSE(registered);
        EXPECT_EQ(registered.error(), c.message);
    }
    auto ok = data_bundle_register(assets, dir, "b.json", {a, record_of("b.json", "[]")});
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_TRUE(assets.find(ok->token, "a.json"));
}

TEST(DataBundleRegistration, DecidesContentTypesByKindThenExtension) {
    struct Case {
        std::string kind, path, type;
    };
    const Case cases[] = {
        {"tileset", "x.bin", "application/json"},     {"json", "x", "application/json"},
        {"gltf", "m.glb", "model/gltf+json"},          {"", "m.GLB", "model/gltf-binary"},
        {"", "t/0.PBF", "application/vnd.mapbox-vector-tile"}, {"", "t.mvt", "application/vnd.mapbox-vector-tile"},
        {"geojson", "p.geojson", "application/json"},  {"", "i.jpeg", "image/jpeg"},
        {"", "i.webp", "image/webp"},                  {"", "i.ktx2", "image/ktx2"},
        {"", "png", "image/png"},                      {"Tileset", "a.txt", "application/octet-stream"},
    };
    for (const auto& c : cases) EXPECT_EQ(bundle_content_type(c.kind, c.path), c.type) << c.kind << " " << c.path;
}

TEST(DataBundleRegistration, ChecksResourcePaths) {
    for (std::string_view good : {"a", "a/b.json", "a..b/c", ".hidden/x", "%2e%2e"})
        EXPECT_TRUE(bundle_resource_path_valid(good)) << good;
    using namespace std::string_view_literals;
    for (std::string_view bad : std::initializer_list<std::string_view>{"", "/a", "a//b", "a/./b", "a/../b", "..", ".", "a/", "a#b", "c:x", "a?b", "a\\b",
                                 "a\0b"sv})
        EXPECT_FALSE(bundle_resource_path_valid(bad)) << bad;
}

TEST(DataRange, ParsesOneRangeWithTheSuffixForm) {
    using R = std::optional<std::pair<std::uint64_t, std::uint64_t>>;
    struct Case {
        std::string value;
        std::uint64_t size;
        R range;
    };
    const Case cases[] = {
        {"bytes=-100", 1000, R{{900, 999}}}, {"bytes=-5000", 1000, R{{0, 999}}}, {"bytes=-0", 1000, std::nullopt},
        {"bytes=1000-", 1000, std::nullopt}, {"bytes=0-", 1000, R{{0, 999}}},   {"bytes=5-9999", 1000, R{{5, 999}}},
        {"bytes=9-5", 1000, std::nullopt},   {"bytes=0-0", 0, std::nullopt},    {"bytes=", 10, std::nullopt},
        {"bytes=0-1,4-5", 10, std::nullopt}, {"items=0-1", 10, std::nullopt},   {"bytes=18446744073709551616-", 10, std::nullopt},
        {"bytes=-", 10, std::nullopt},       {"bytes=x-1", 10, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(data_range_parse(c.value, c.size), c.range) << c.value << " of " << c.size;
}

TEST_F(DataScheme, AnswersRequestsByTheirRules) {
    struct Case {
        std::string method, path;
        std::optional<std::string> range;
        int status;
        std::string content_range, body;
    };
    const Case cases[] = {
        {"GET", "tileset.json", std::nullopt, 200, "<none>", "{}"},
        {"GET", "tiles%2F0%2Fa%20b%25.glb", "bytes=-100", 206, "bytes 900-999/1000", content.substr(900)},
        {"GET", "tiles/0/a%20b%25.glb", "bytes=-5000", 206, "bytes 0-999/1000", content},
        {"GET", "tiles/0/a%20b%25.glb", "bytes=-0", 416, "bytes */1000", ""},
        {"GET", "tiles/0/a%20b%25.glb", "bytes=1000-", 416, "bytes */1000", ""},
        {"GET", "tiles/0/a%20b%25.glb", "bytes=\x01", 416, "bytes */1000", ""},
        {"GET", "tiles/0/a b%.glb", std::nullopt, 400, "<none>", ""},
        {"GET", "tiles/0/a%4", std::nullopt, 400, "<none>", ""},
        {"GET", "tiles/%ff.glb", std::nullopt, 400, "<none>", ""},
        {"HEAD", "tiles/0/a%20b%25.glb", "bytes=10-19", 206, "bytes 10-19/1000", ""},
        {"GET", "empty.bin", std::nullopt, 200, "<none>", ""},
        {"GET", "empty.bin", "bytes=0-", 416, "bytes */0", ""},
        {"GET", "other.json", std::nullopt, 404, "<none>", ""},
        {"PUT", "tileset.json", std::nullopt, 405, "<none>", ""},
        {"OPTIONS", "whatever", std::nullopt, 204, "<none>", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        shell::Headers headers;
        if (c.range) headers.emplace_back("Range", *c.range);
        auto response = get(c.path, headers, c.method);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(header_of(response, "Content-Range"), c.content_range);
        EXPECT_EQ(body_of(response), c.body);
        EXPECT_EQ(header_of(response, "access-control-allow-methods"), "GET, HEAD, OPTIONS");
        EXPECT_EQ(header_of(response, "cache-control"), "private, no-store");
        EXPECT_EQ(header_of(response, "x-content-type-options"), "nosniff");
    }
    auto head = get("tiles/0/a%20b%25.glb", {{"Range", "bytes=10-19"}}, "HEAD");
    EXPECT_EQ(header_of(head, "Content-Length"), "10");
    EXPECT_EQ(header_of(head, "Content-Type"), "model/gltf-binary");
    EXPECT_EQ(header_of(get("tileset.json"), "Content-Type"), "application/json");

    auto token_only = data_request_handle(request("GET", "/" + token), &assets);
    EXPECT_EQ(token_only.status, 404);
    auto refused = get("tileset.json", {{"Origin", "https://evil.example"}});
    EXPECT_EQ(refused.status, 403);
    EXPECT_TRUE(refused.headers.empty());
}

TEST_F(DataScheme, RefusesEscapesAndFilesChangedAfterRegistration) {
    auto bundle = folder.path() / "bundle";
    folder.write("secret.json", "{}");
    struct Case {
        std::string path;
        int status;
    };
    for (const Case& c : {Case{"../secret.json", 400}, Case{"%2e%2e/secret.json", 400}, Case{"%2E%2E%2Fsecret.json", 400},
                          Case{"tiles//0/a%20b%25.glb", 400}, Case{"tiles/./0/a%20b%25.glb", 400}}) {
        auto response = get(c.path);
        EXPECT_EQ(response.status, c.status) << c.path;
        EXPECT_EQ(body_of(response), "") << c.path;
    }
    EXPECT_EQ(data_request_handle(request("GET", "//" + token + "/tileset.json"), &assets).status, 200);

    // Same bytes, new time: changed.
    timespec times[2] = {{0, UTIME_OMIT}, {1'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (bundle / "tileset.json").c_str(), times, 0), 0);
    EXPECT_EQ(get("tileset.json").status, 409);

    // A folder on the way swapped for a link to a copy outside: refused, nothing read.
    std::filesystem::rename(bundle / "tiles", folder.path() / "moved");
    std::filesystem::create_symlink(folder.path() / "moved", bundle / "tiles");
    auto swapped = get("tiles/0/a%20b%25.glb");
    EXPECT_EQ(swapped.status, 403);
    EXPECT_EQ(body_of(swapped), "");

    // The file itself swapped for a link, then for a FIFO, then removed.
    std::filesystem::remove(bundle / "empty.bin");
    std::filesystem::create_symlink(folder.path() / "secret.json", bundle / "empty.bin");
    EXPECT_EQ(get("empty.bin").status, 403);
    std::filesystem::remove(bundle / "empty.bin");
    ASSERT_EQ(::mkfifo((bundle / "empty.bin").c_str(), 0600), 0);
    EXPECT_EQ(get("empty.bin").status, 409);
    std::filesystem::remove(bundle / "empty.bin");
    EXPECT_EQ(get("empty.bin").status, 404);
}

TEST_F(DataScheme, UnregisteringEndsTheBundleAndUnknownTokensChangeNothing) {
    assets.remove("not-a-token");
    EXPECT_EQ(get("tileset.json").status, 200);
    assets.remove(token);
    EXPECT_EQ(get("tileset.json").status, 404);
}

}  // namespace
}  // namespace tellan::data_asset_protocol
