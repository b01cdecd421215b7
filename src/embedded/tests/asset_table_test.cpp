/*
 * Checks the embedded front-end files from storage up to the served response. The first tests read
 * the table directly: lookup by exact path, shared ranges, decompression and script digests. The
 * ServeAsset tests then go through serve_asset, which adds path decoding, fallback to the entry
 * document, a content type and, for HTML, the policy. The remaining tests feed the helpers made-up
 * input, including damaged streams and a table whose only entry cannot be decompressed. Most tests
 * share one table, built on first use.
 */
#include "tellan/embedded/asset_table.hpp"

#include <algorithm>
#include <array>
#include <set>

#include <gtest/gtest.h>

#include "tellan/embedded/csp.hpp"

namespace tellan::embedded {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A function-local static, so the table is built once and the views taken from it stay usable
// across tests.
const AssetTable& table() {
    static const AssetTable t = embedded_asset_table();
    return t;
}

// Dereferences the result unchecked, so it relies on the entry document being present and
// readable.
std::string entry_document() { return text_of(*table().read_asset("/index.html")); }

TEST(AssetTable, EveryEntryIsFoundUnderItsOwnPathAndDecompresses) {
    auto entries = table().entries();
    ASSERT_EQ(entries.size(), table().size());
    std::set<std::string_view> paths;
    for (const auto& entry : entries) {
        // Collected to prove below that no path occurs twice: a duplicate would leave the set
        // smaller than the entry list.
        paths.insert(entry.path);
        ASSERT_TRUE(entry.path.starts_with("/")) << entry.path;
        auto found = table().find_asset(entry.path);
        ASSERT_TRUE(found) << entry.path;
        // Compares addresses, not contents: the lookup has to return the stored range itself and
        // no copy.
        EXPECT_EQ(found->data(), entry.data.data()) << "a view of the static range";
        // Needed before the first byte is read below. The expected low four bits there are ((22 -
        // 17) << 1) | 1 = 11.
        ASSERT_GE(entry.data.size(), 1u);
        // window-size field of the stream header: 22 bits
        EXPECT_EQ(entry.data[0] & 0x0f, ((22 - 17) << 1) | 1) << entry.path;
        ASSERT_TRUE(table().read_asset(entry.path)) << entry.path;
    }
    EXPECT_EQ(paths.size(), entries.size());
    for (auto path : {"/index.html", "/startup-boot.js", "/tellan-symbol.png", "/tellan-agent-symbol-blue-violet.png",
                      "/tellan-agent-app.png", "/tellan-agent-app-blue-violet.png", "/tellan-agent-wordmark.png"})
        EXPECT_TRUE(paths.contains(path)) << path;
}

// Four paths hold the same picture and must point at one stored range, so the image is kept only
// once.
TEST(AssetTable, IdenticalFilesShareOneRange) {
    auto symbol = table().find_asset("/tellan-symbol.png");
    ASSERT_TRUE(symbol);
    for (auto path : {"/tellan-agent-symbol-blue-violet.png", "/tellan-agent-app.png", "/tellan-agent-app-blue-violet.png"}) {
        auto other = table().find_asset(path);
        ASSERT_TRUE(other) << path;
        EXPECT_EQ(other->data(), symbol->data()) << path;
        EXPECT_EQ(*table().read_asset(path), *table().read_asset("/tellan-symbol.png"));
    }
    std::set<const std::uint8_t*> ranges;
    for (const auto& entry : table().entries()) ranges.insert(entry.data.data());
    // Four paths on one range save three, hence the 3. An exact match also means that no other two
    // entries share a range.
    EXPECT_EQ(ranges.size(), table().entries().size() - 3);
}

TEST(AssetTable, LookupIsExact) {
    // Wrong case, a trailing slash, a missing leading slash and a shortened name all miss. Even
    // "/" misses: turning it into the entry document is the work of serve_asset, not of the table.
    for (auto path : {"/Index.html", "/index.html/", "index.html", "/index.htm", "", "/", "/assets"})
        EXPECT_FALSE(table().find_asset(path)) << path;
}

TEST(AssetTable, EntryDocumentLoadsTheStartUpScriptAfterTheScreenAndHasNoInlineScript) {
    auto html = entry_document();
    auto screen = html.find("id=\"tellan-startup-boot\"");
    auto boot = html.find("<script src=\"/startup-boot.js\"></script>");
    ASSERT_NE(screen, std::string::npos);
    ASSERT_NE(boot, std::string::npos);
    // The position of the root element must come before the start-up screen. If the element were
    // missing, find would return npos, the largest value, and this check would fail as well.
    EXPECT_LT(html.find("<div id=\"root\"></div>"), screen);
    EXPECT_LT(screen, boot);
    EXPECT_NE(html.find("<script type=\"module\" crossorigin src=\"/assets/index-"), std::string::npos);
    // every script element names its file
    std::size_t at = 0, scripts = 0;
    // Closing tags are not counted, since "</script" does not contain "<script". Each round looks
    // for src between the tag name and its '>', then goes on from there.
    while ((at = html.find("<script", at)) != std::string::npos) {
        auto end = html.find('>', at);
        EXPECT_NE(html.substr(at, end - at).find(" src="), std::string::npos);
        at = end;
        ++scripts;
    }
    // The two are the start-up script and the module bundle looked for above.
    EXPECT_EQ(scripts, 2u);
}

TEST(AssetTable, ScriptDigestsCoverEveryScriptOnce) {
    std::size_t scripts = 0;
    // The comparison yields a bool, which adds 1 for each script and 0 otherwise.
    for (const auto& entry : table().entries()) scripts += entry.path.ends_with(".js");
    auto digests = table().script_digests();
    EXPECT_EQ(digests.size(), scripts);
    EXPECT_TRUE(std::ranges::is_sorted(digests));
    // Together with the count above, this shows one distinct digest per script.
    EXPECT_EQ(std::set<std::string_view>(digests.begin(), digests.end()).size(), digests.size());
    for (auto digest : digests) {
        EXPECT_TRUE(digest.starts_with("'sha256-")) << digest;
        // The opening quote and "sha256-" take 8 characters, the Base64 form of 32 bytes takes 44
        // and the closing quote 1: 53 in all.
        EXPECT_EQ(digest.size(), 53u) << digest;
    }
    // The digest list does not depend on the page: even a path that is not in the table gets the
    // full list.
    for (auto path : {"/index.html", "/assets/other.html", "/nowhere"}) {
        auto page = table().page_digests(path);
        EXPECT_TRUE(std::ranges::equal(page, digests)) << path;
    }
}

// One request with the expected outcome. The views do not own their text, so the strings they
// point to must outlive the case.
struct ServeCase {
    std::string_view request;
    std::string_view served_as;  // the table path whose body is served
    std::string_view type;
};

TEST(ServeAsset, FallsBackToTheEntryDocumentAndTypesTheBody) {
    std::string script_path, style_path;
    for (const auto& entry : table().entries()) {
        // The bundle names carry a part that changes between builds, so they are found by prefix
        // and suffix and not written out.
        if (entry.path.starts_with("/assets/index-") && entry.path.ends_with(".js")) script_path = entry.path;
        if (entry.path.starts_with("/assets/index-") && entry.path.ends_with(".css")) style_path = entry.path;
    }
    ASSERT_FALSE(script_path.empty());
    ASSERT_FALSE(style_path.empty());
    // Unknown paths get the entry document as text/html, even "/no/such/file.js", so the type
    // follows the body served and not the name asked for. "%2D" decodes to '-', and a trailing
    // slash is dropped before the lookup.
    const ServeCase cases[] = {
        {"/", "/index.html", "text/html"},
        {"", "/index.html", "text/html"},
        {"/assets/", "/index.html", "text/html"},
        {"/Index.html", "/index.html", "text/html"},
        {"/no/such/file.js", "/index.html", "text/html"},
        {"/startup-boot.js", "/startup-boot.js", "text/javascript"},
        {"/startup%2Dboot.js", "/startup-boot.js", "text/javascript"},
        {"/tellan-symbol.png", "/tellan-symbol.png", "image/png"},
        {"/tellan-agent-wordmark.png/", "/tellan-agent-wordmark.png", "image/png"},
        {script_path, script_path, "text/javascript"},
        {style_path, style_path, "text/css"},
    };
    for (const auto& c : cases) {
        auto served = serve_asset(table(), c.request, kProductionPolicy);
        ASSERT_TRUE(served) << c.request;
        EXPECT_EQ(served->body, *table().read_asset(c.served_as)) << c.request;
        EXPECT_EQ(served->content_type, c.type) << c.request;
        // The policy comes with HTML bodies only; scripts, styles and images are served without
        // one.
        EXPECT_EQ(served->policy.has_value(), c.served_as.ends_with(".html")) << c.request;
    }
}

TEST(ServeAsset, EveryEntryIsServedWithTheTypeOfItsKind) {
    const std::pair<std::string_view, std::string_view> kinds[] = {
        {".html", "text/html"}, {".js", "text/javascript"}, {".css", "text/css"},
        {".png", "image/png"},  {".woff2", "application/font-woff"}, {".txt", "text/plain"},
        {".json", "application/json"}, {".wasm", "application/wasm"}, {".svg", "image/svg+xml"},
        {".jpg", "image/jpeg"}, {".gif", "image/gif"}, {".xml", "text/xml"},
    };
    std::size_t checked = 0;
    for (const auto& entry : table().entries()) {
        auto served = serve_asset(table(), entry.path, kProductionPolicy);
        ASSERT_TRUE(served) << entry.path;
        EXPECT_EQ(served->body, *table().read_asset(entry.path)) << entry.path;
        for (const auto& [suffix, type] : kinds) {
            // No path can match two rows: "x.json" does not end in ".js", for example. That lets
            // the counter below stand for the number of entries with a known kind.
            if (!entry.path.ends_with(suffix)) continue;
            EXPECT_EQ(served->content_type, type) << entry.path;
            ++checked;
        }
    }
    // Fails as soon as an entry has a suffix missing from the list, so a new kind of file needs a
    // row above.
    EXPECT_EQ(checked, table().size());
    for (auto licence : {"/fonts/OFL-Inter.txt", "/fonts/OFL-NotoSansSC.txt", "/fonts/OFL-RobotoMono.txt"})
        EXPECT_TRUE(table().find_asset(licence)) << licence;
}

// The globe engine's static files sit under /cesium/ for the 3D preview chunk; the main bundle
// names that chunk, never the engine.
TEST(ServeAsset, GlobeEngineFilesAreServedUnderCesium) {
    // The paths are searched for by folder and suffix because the chunk names change with their
    // content.
    std::size_t workers = 0, wasm = 0;
    std::string main_bundle, preview_chunk;
    for (const auto& entry : table().entries()) {
        if (entry.path.starts_with("/cesium/Workers/") && entry.path.ends_with(".js")) ++workers;
        if (entry.path.starts_with("/cesium/ThirdParty/") && entry.path.ends_with(".wasm")) ++wasm;
        if (entry.path.starts_with("/assets/index-") && entry.path.ends_with(".js")) main_bundle = entry.path;
        if (entry.path.starts_with("/assets/tiles3d-preview-") && entry.path.ends_with(".js")) preview_chunk = entry.path;
    }
    EXPECT_GT(workers, 0u);
    EXPECT_EQ(wasm, 4u);
    ASSERT_FALSE(main_bundle.empty());
    ASSERT_FALSE(preview_chunk.empty());
    auto bytes = table().read_asset(main_bundle);
    ASSERT_TRUE(bytes);
    const std::string_view bundle(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    // The bundle is searched for the chunk's name without the "/assets/" folder, so the check
    // holds however the bundle writes the path before it.
    EXPECT_NE(bundle.find(preview_chunk.substr(std::string_view("/assets/").size())), std::string::npos);
    // If the engine's own class name turned up here, the engine would have been drawn into the
    // main bundle.
    EXPECT_EQ(bundle.find("CesiumWidget"), std::string::npos);
    const std::pair<std::string_view, std::string_view> typed[] = {
        {"/cesium/Assets/Textures/NaturalEarthII/tilemapresource.xml", "text/xml"},
        {"/cesium/Widgets/Images/NavigationHelp/Mouse.svg", "image/svg+xml"},
        {"/cesium/ThirdParty/draco_decoder.wasm", "application/wasm"},
        {"/cesium/Assets/approximateTerrainHeights.json", "application/json"},
    };
    for (const auto& [path, type] : typed) {
        auto served = serve_asset(table(), path, kProductionPolicy);
        ASSERT_TRUE(served) << path;
        EXPECT_EQ(served->content_type, type) << path;
        EXPECT_FALSE(served->policy) << path;
    }
}

TEST(ServeAsset, EntryDocumentCarriesThePolicyWithTheScriptDigests) {
    auto served = serve_asset(table(), "/", kProductionPolicy);
    ASSERT_TRUE(served && served->policy);
    // The new directive is expected at the very end because apply_policy_digests appends one when
    // the policy has no script-src. No style-src is expected, which fits a page without style
    // digests.
    std::string expected = std::string(kProductionPolicy) + "; script-src 'self'";
    for (auto digest : table().script_digests()) expected += " " + std::string(digest);
    EXPECT_EQ(*served->policy, expected);
}

TEST(ServeAsset, PathsWithoutAnExactKeyTryTheFolderAndHtmlForms) {
    // "index" is tried as "/index", then "/index/index.html", then "/index.html"
    auto served = serve_asset(table(), "/index", kProductionPolicy);
    ASSERT_TRUE(served);
    // Only the last of the three forms exists in the table, so the entry document is what comes
    // back.
    EXPECT_EQ(text_of(served->body), entry_document());
    EXPECT_EQ(served->content_type, "text/html");
}

TEST(ContentType, SniffsBeforeTheExtension) {
    using namespace std::string_view_literals;
    // The sv suffix on the literals keeps bytes after a zero, as in the wasm and icon rows; a
    // plain char pointer would stop at the first one.
    auto bytes = [](std::string_view s) { return Bytes(s.begin(), s.end()); };
    struct Case {
        std::string_view path;
        Bytes body;
        std::string_view type;
    };
    // Both XML rows begin with the same prologue, so there the extension has to tell SVG from
    // plain XML. An unknown or missing extension gives text/html, while ".bin" gives
    // application/octet-stream. The wasm literal is split after "\x00" because the 'a' of "asm"
    // would otherwise be read as another hex digit.
    const Case cases[] = {
        {"/a.png", bytes("\x89PNG\r\n\x1a\n...."sv), "image/png"},
        {"/a.jpg", bytes("\xff\xd8\xff\xe0...."sv), "image/jpeg"},
        {"/a.gif", bytes("GIF89a...."sv), "image/gif"},
        {"/fonts/x.woff2", bytes("wOF2...."sv), "application/font-woff"},
        {"/fonts/x.woff", bytes("wOFF...."sv), "application/font-woff"},
        {"/x.wasm", bytes("\x00" "asm\x01\x00\x00\x00"sv), "application/wasm"},
        {"/tilemapresource.xml", bytes("<?xml version=\"1.0\"?><a/>"sv), "text/xml"},
        {"/Mouse.svg", bytes("<?xml version=\"1.0\"?><svg/>"sv), "image/svg+xml"},
        {"/page", bytes("<!DOCTYPE html><html></html>"sv), "text/html"},
        {"/a.js", bytes("export const a = 1;"sv), "text/javascript"},
        {"/a.mjs", bytes("export {};"sv), "text/javascript"},
        {"/a.css", bytes("body{}"sv), "text/css"},
        {"/a.json", bytes("{}"sv), "application/json"},
        {"/OFL.txt", bytes("Copyright"sv), "text/plain"},
        {"/a.csv", bytes("a,b"sv), "text/csv"},
        {"/a.ico", bytes("\x00\x00\x01\x00"sv), "image/vnd.microsoft.icon"},
        {"/a.bin", bytes("zz"sv), "application/octet-stream"},
        {"/a.unknown", bytes("zz"sv), "text/html"},
        {"/noextension", bytes("zz"sv), "text/html"},
    };
    for (const auto& c : cases) EXPECT_EQ(content_type_for(c.path, c.body), c.type) << c.path;
}

TEST(RequestPath, PercentDecodingReplacesInvalidUtf8) {
    EXPECT_EQ(decode_request_path("/fonts/Inter%2DBold.woff2"), "/fonts/Inter-Bold.woff2");
    EXPECT_EQ(decode_request_path("/%E5%9C%B0%E5%9B%BE"), "/地图");
    // Escapes that are malformed or cut short stay in the path as they are.
    EXPECT_EQ(decode_request_path("/a%ZZ%4"), "/a%ZZ%4");
    EXPECT_EQ(decode_request_path("/bad%FFbyte"), "/bad\xef\xbf\xbd" "byte");
    // Two bytes of an unfinished three-byte character give two replacement characters, one for
    // each byte.
    EXPECT_EQ(decode_request_path("/cut%E5%9C"), "/cut\xef\xbf\xbd\xef\xbf\xbd");
    // C0 AF is an overlong form of '/'. It must turn into replacement characters and never into a
    // path separator.
    EXPECT_EQ(decode_request_path("/overlong%C0%AF"), "/overlong\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(Brotli, DamagedStreamsAreRefused) {
    auto stream = table().find_asset("/index.html");
    ASSERT_TRUE(stream);
    Bytes whole(stream->begin(), stream->end());
    EXPECT_TRUE(brotli_decompress(whole));
    // Four bytes short, the stream has no proper end, and the partial output must not be returned.
    Bytes truncated(whole.begin(), whole.end() - 4);
    EXPECT_FALSE(brotli_decompress(truncated));
    Bytes trailing = whole;
    // One extra byte after a complete stream is refused too: the input must end exactly where the
    // stream does.
    trailing.push_back(0);
    EXPECT_FALSE(brotli_decompress(trailing));
    EXPECT_FALSE(brotli_decompress(Bytes{0xff, 0xff, 0xff, 0xff}));
}

TEST(AssetTable, AnUndecompressableEntryCountsAsAbsent) {
    // The same four bytes that the decompressor refuses in the test above, here stored as the
    // whole blob of a one-entry table.
    static constexpr unsigned char kBlob[] = {0xff, 0xff, 0xff, 0xff};
    static constexpr StoredAsset kAssets[] = {{"/index.html", 0, 4}};
    static constexpr Displacement kIndex[] = {{0, 0}};
    AssetTable broken(AssetTableData{kBlob, kAssets, kIndex, 7, {}, {}, {}});
    // The lookup still succeeds because it does not decompress; only reading the body fails.
    EXPECT_TRUE(broken.find_asset("/index.html"));
    EXPECT_FALSE(broken.read_asset("/index.html"));
    // There is nothing left to fall back on, since the unreadable entry is the entry document
    // itself, so the request gets no response.
    EXPECT_FALSE(serve_asset(broken, "/", kProductionPolicy));
    EXPECT_TRUE(broken.page_digests("/index.html").empty());
}

}  // namespace
}  // namespace tellan::embedded
