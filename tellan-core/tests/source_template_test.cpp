/*
 * Checks the life of a tile source: its template is validated, turned into tile addresses, joined
 * with a token and reduced to a fingerprint. The tests build a plain source with one helper and
 * then change the few fields that matter to a case. Failures are compared by error code and often
 * by message too, because several rules share one code and only the message tells which rule
 * fired. Authentication ties the steps together: the origin stored with the token has to match
 * that of the template, and again that of the address being requested.
 */
#include <gtest/gtest.h>

#include "tellan/base/digest.hpp"
#include "tellan/base/http/url.hpp"
#include "tellan/core/imagery/source_template.hpp"

namespace tellan::core {
namespace {

// Builds a source that passes validation when the template does. The id and name are filled
// because blank metadata is refused, and the remaining fields keep their defaults, which the
// fingerprint test spells out as XYZ, 256 and 0. Templates with plain HTTP need the trusted policy
// passed in.
HttpSource xyz(std::string tpl, NetworkPolicy policy = NetworkPolicy::public_https) {
    HttpSource s;
    s.id = "src";
    s.name = "Source";
    s.urlTemplate = std::move(tpl);
    s.networkPolicy = policy;
    return s;
}

// Each refused case should break just one rule, so that the expected error does not depend on the
// order in which the rules are checked. When adding a case, keep the rest of the source valid.
TEST(SourceTemplate, ValidationRules) {
    const auto trusted = NetworkPolicy::user_trusted_http;
    // Bound to tiles.example.com, so cases that test another authentication rule use that host or
    // replace the origin. The lower-case parameter lets the KEY_1 query case show that names are
    // compared without regard to case.
    SourceAuthentication auth{AuthenticationMode::query_token, "key_1", "ref", "v1", "https://tiles.example.com"};
    struct Case {
        const char* name;
        HttpSource source;
        const char* code;  // nullptr: valid
        // With a code set, nullptr here means that only the code is compared, as for the malformed
        // history id.
        const char* message;
    };
    // Takes the source by value, so the change is made to a copy and a whole case fits in one
    // table entry.
    auto with = [](HttpSource s, auto&& change) {
        change(s);
        return s;
    };
    // Some entries sit right at a limit: 17 labels against a maximum of 16, and a label of 64
    // bytes where DNS allows 63. Others fix how text is compared: {Z} does not count as {z}, the
    // labels A and a are duplicates, and an id made of a space and U+3000 is blank.
    const Case cases[] = {
        {"public https", xyz("https://tiles.example.com/{z}/{x}/{y}.png"), nullptr, nullptr},
        {"trusted loopback http", xyz("http://127.0.0.1:8080/{z}/{x}/{y}.png", trusted), nullptr, nullptr},
        {"image server", xyz("https://maps.example.com/arcgis/rest/services/a/ImageServer/exportImage"), nullptr, nullptr},
        {"blank id", with(xyz("https://t.example.com/{z}/{x}/{y}"), [](auto& s) { s.id = " \u3000"; }), "INVALID_SOURCE",
         "Source metadata or XYZ template is incomplete"},
        {"tile size", with(xyz("https://t.example.com/{z}/{x}/{y}"), [](auto& s) { s.tileSize = 128; }), "INVALID_SOURCE",
         "Source metadata or XYZ template is incomplete"},
        {"upper placeholder", xyz("https://t.example.com/{Z}/{x}/{y}"), "INVALID_SOURCE",
         "Source metadata or XYZ template is incomplete"},
        {"extra placeholder", xyz("https://t.example.com/{z}/{x}/{y}/{r}"), "INVALID_SOURCE", "Unsupported template placeholder"},
        {"gcj02 terrarium",
         with(xyz("https://t.example.com/{z}/{x}/{y}"),
              [](auto& s) {
                  // Terrarium stores height as R*256 + G + B/256 - 32768, so channels cannot be
                  // blended one by one. Heights 255 and 256 are (128,255,0) and (129,0,0); their
                  // channel averages round to (129,128,0), which reads as 384 instead of about
                  // 255.5.
                  s.coordinateSystem = SourceCoordinateSystem::gcj02;
                  s.elevationEncoding = ElevationEncoding::terrarium;
              }),
         "SOURCE_COORDINATES_UNSUPPORTED", "Terrarium elevation cannot use colour-channel bilinear coordinate resampling"},
        {"labels without {s}", with(xyz("https://t.example.com/{z}/{x}/{y}"), [](auto& s) { s.subdomains = {"a"}; }),
         "INVALID_SOURCE_SUBDOMAINS", "{s} requires an explicit list of 1 to 16 subdomain labels"},
        {"{s} without labels", xyz("https://{s}.t.example.com/{z}/{x}/{y}"), "INVALID_SOURCE_SUBDOMAINS",
         "{s} requires an explicit list of 1 to 16 subdomain labels"},
        {"17 labels",
         with(xyz("https://{s}.t.example.com/{z}/{x}/{y}"),
              [](auto& s) {
                  // Gives a0 to a16, all distinct and well formed, so only their number is wrong.
                  for (int i = 0; i < 17; ++i) s.subdomains.push_back("a" + std::to_string(i));
              }),
         "INVALID_SOURCE_SUBDOMAINS", "{s} requires an explicit list of 1 to 16 subdomain labels"},
        {"{s} in path", with(xyz("https://t.example.com/{s}/{z}/{x}/{y}"), [](auto& s) { s.subdomains = {"a"}; }),
         "INVALID_SOURCE_SUBDOMAINS", "{s} may appear once in the URL hostname only"},
        {"{s} twice", with(xyz("https://{s}{s}.t.example.com/{z}/{x}/{y}"), [](auto& s) { s.subdomains = {"a"}; }),
         "INVALID_SOURCE_SUBDOMAINS", "{s} may appear once in the URL hostname only"},
        {"labels A a", with(xyz("https://{s}.t.example.com/{z}/{x}/{y}"), [](auto& s) { s.subdomains = {"A", "a"}; }),
         "INVALID_SOURCE_SUBDOMAINS", "Subdomains must be unique DNS labels without dots, slashes or credentials"},
        {"dotted label", with(xyz("https://{s}.t.example.com/{z}/{x}/{y}"), [](auto& s) { s.subdomains = {"a.b"}; }),
         "INVALID_SOURCE_SUBDOMAINS", "Subdomains must be unique DNS labels without dots, slashes or credentials"},
        {"hyphen label", with(xyz("https://{s}.t.example.com/{z}/{x}/{y}"), [](auto& s) { s.subdomains = {"-a"}; }),
         "INVALID_SOURCE_SUBDOMAINS", "Subdomains must be unique DNS labels without dots, slashes or credentials"},
        {"64-byte label",
         with(xyz("https://{s}.t.example.com/{z}/{x}/{y}"), [](auto& s) { s.subdomains = {std::string(64, 'a')}; }),
         "INVALID_SOURCE_SUBDOMAINS", "Subdomains must be unique DNS labels without dots, slashes or credentials"},
        {"user info", xyz("https://u:p@t.example.com/{z}/{x}/{y}"), "INVALID_SOURCE",
         "Source template must not contain embedded credentials or fragments"},
        {"fragment", xyz("https://t.example.com/{z}/{x}/{y}#f"), "INVALID_SOURCE",
         "Source template must not contain embedded credentials or fragments"},
        {"Token in query", xyz("https://t.example.com/{z}/{x}/{y}?Token=1"), "SOURCE_TOKEN_IN_URL",
         "Enter the token in the separate authentication field"},
        {"API_KEY in query", xyz("https://t.example.com/{z}/{x}/{y}?API_KEY=1"), "SOURCE_TOKEN_IN_URL",
         "Enter the token in the separate authentication field"},
        {"bound", with(xyz("https://tiles.example.com/{z}/{x}/{y}"), [&](auto& s) { s.authentication = auth; }), nullptr,
         nullptr},
        {"binding origin",
         with(xyz("https://other.example.com/{z}/{x}/{y}"), [&](auto& s) { s.authentication = auth; }),
         "INVALID_SOURCE_AUTH", "Invalid source authentication binding"},
        {"binding parameter",
         with(xyz("https://tiles.example.com/{z}/{x}/{y}"),
              [&](auto& s) {
                  s.authentication = auth;
                  // A space cannot stand in a parameter name. The origin still matches, so the
                  // name alone causes the error.
                  s.authentication->parameter = "a b";
              }),
         "INVALID_SOURCE_AUTH", "Invalid source authentication binding"},
        {"reserved header",
         with(xyz("https://tiles.example.com/{z}/{x}/{y}"),
              [&](auto& s) {
                  s.authentication = auth;
                  s.authentication->mode = AuthenticationMode::header_token;
                  // Cookie is well formed as a header name but reserved, hence a different message
                  // from the malformed name above.
                  s.authentication->parameter = "Cookie";
              }),
         "INVALID_SOURCE_AUTH", "Unsupported authentication header"},
        {"parameter in query",
         with(xyz("https://tiles.example.com/{z}/{x}/{y}?KEY_1=x"), [&](auto& s) { s.authentication = auth; }),
         "SOURCE_TOKEN_IN_URL", "Authentication parameter must be stored separately"},
        {"image server tms",
         with(xyz("https://maps.example.com/arcgis/rest/services/a/ImageServer/exportImage"),
              [](auto& s) { s.scheme = TileScheme::tms; }),
         "INVALID_SOURCE", "ArcGIS ImageServer uses XYZ tile coordinates"},
        {"tianditu latlon grid", xyz("https://t0.tianditu.gov.cn/img_c/wmts?l={z}&x={x}&y={y}"),
         "SOURCE_GRID_UNSUPPORTED", "天地图经纬度网格尚未适配，请使用图源预设中的 Web Mercator 服务"},
        {"tianditu mercator grid", xyz("https://t0.tianditu.gov.cn/img_w/wmts?l={z}&x={x}&y={y}"), nullptr, nullptr},
        {"public http", xyz("http://tiles.example.com/{z}/{x}/{y}"), "SOURCE_UNAUTHORIZED",
         "Public sources require a public HTTPS endpoint"},
        {"public localhost", xyz("https://localhost/{z}/{x}/{y}"), "SOURCE_UNAUTHORIZED",
         "Public sources require a public HTTPS endpoint"},
        {"public internal", xyz("https://tiles.corp.internal/{z}/{x}/{y}"), "SOURCE_UNAUTHORIZED",
         "Public sources require a public HTTPS endpoint"},
        {"public ipv4", xyz("https://10.1.2.3/{z}/{x}/{y}"), "SOURCE_UNAUTHORIZED",
         "Public sources require a public HTTPS endpoint"},
        {"public ipv6", xyz("https://[::1]/{z}/{x}/{y}"), "SOURCE_UNAUTHORIZED",
         "Public sources require a public HTTPS endpoint"},
        {"keyed plain http",
         with(xyz("http://tiles.example.com/{z}/{x}/{y}", trusted),
              [&](auto& s) {
                  s.authentication = auth;
                  // The origin is changed along with the template; otherwise the case would fail
                  // on the origin mismatch, which has the same code but another message.
                  s.authentication->origin = "http://tiles.example.com";
              }),
         "INVALID_SOURCE_AUTH", "Source authentication requires HTTPS or a loopback address"},
        {"keyed loopback http",
         with(xyz("http://127.0.0.1:8080/{z}/{x}/{y}", trusted),
              [&](auto& s) {
                  s.authentication = auth;
                  // The port is part of the origin, so 8080 must appear here as it does in the
                  // template.
                  s.authentication->origin = "http://127.0.0.1:8080";
              }),
         nullptr, nullptr},
        {"trusted ftp", xyz("ftp://tiles.example.com/{z}/{x}/{y}", trusted), "INVALID_SOURCE",
         "Trusted sources require HTTP or HTTPS"},
        {"history canonical",
         xyz("tellan-earth-history://" + std::string(64, 'c') + "/{z}/{x}/{y}"), nullptr, nullptr},
        {"history bad id", xyz("tellan-earth-history://abc/{z}/{x}/{y}"), "HISTORY_CONTEXT_UNAVAILABLE", nullptr},
        {"history tms",
         with(xyz("tellan-earth-history://" + std::string(64, 'c') + "/{z}/{x}/{y}"),
              [](auto& s) { s.scheme = TileScheme::tms; }),
         "INVALID_SOURCE", "Google Earth history requires its saved native snapshot and canonical WGS84/XYZ grid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto valid = validate_source(c.source);
        if (!c.code) {
            EXPECT_TRUE(valid) << valid.error();
            continue;
        }
        // ASSERT ends the test if a bad source was accepted, because there would be no error to
        // read below.
        ASSERT_FALSE(valid);
        EXPECT_EQ(valid.error().code, c.code);
        if (c.message) {
            EXPECT_EQ(valid.error().message, c.message);
        }
    }
}

TEST(SourceTemplate, AKeyGoesOverPlainHttpOnlyToThisMachine) {
    const struct {
        const char* origin;
        bool accepted;
    } hosts[] = {
        {"http://127.0.0.1:8080", true},
        {"http://127.1:8080", true},  // read as 127.0.0.1
        {"http://[::1]:8080", true},
        {"http://localhost:8080", true},
        // Loopback elsewhere, and names a resolver answers, go by the proxy or the resolver.
        {"http://127.45.6.7", false},
        {"http://127.0.0.2:8080", false},
        {"http://tiles.localhost", false},
        {"http://tiles.localhost.:8080", false},
        {"http://localhost.:8080", false},
        {"http://localhost\xe3\x80\x82:8080", false},
        {"http://127.attacker.test", false},
        {"http://127.0.0.1.attacker.test", false},
        {"http://127.0.0.1.nip.io:8080", false},
        {"http://128.0.0.1", false},
        {"http://[::2]", false},
        {"http://[::ffff:8.8.8.8]", false},
        {"http://localhost.attacker.test", false},
        {"http://tiles.example.com", false},
    };
    for (const auto mode : {AuthenticationMode::query_token, AuthenticationMode::bearer_token, AuthenticationMode::header_token}) {
        for (const auto& host : hosts) {
            SCOPED_TRACE(std::string(host.origin) + " mode " + std::to_string(static_cast<int>(mode)));
            // The trusted policy is needed because the public one refuses plain HTTP with
            // SOURCE_UNAUTHORIZED, and the authentication rule would not be what is tested.
            auto source = xyz(std::string(host.origin) + "/{z}/{x}/{y}.png", NetworkPolicy::user_trusted_http);
            source.authentication = SourceAuthentication{mode, "X-Key", "ref", "v1", ""};
            source.authentication->origin = http::url_origin(*http::parse_url(source.urlTemplate.substr(0, source.urlTemplate.find('{'))));
            auto valid = validate_source(source);
            if (host.accepted) {
                EXPECT_TRUE(valid) << valid.error();
                continue;
            }
            ASSERT_FALSE(valid);
            EXPECT_EQ(valid.error().code, "INVALID_SOURCE_AUTH");
            // The code alone would not do, since a mismatched origin gives INVALID_SOURCE_AUTH as
            // well.
            EXPECT_EQ(valid.error().message, "Source authentication requires HTTPS or a loopback address");
        }
    }
}

TEST(SourceTemplate, TileAddresses) {
    auto rotating = xyz("https://{s}.t.example.com/{z}/{x}/{y}.png");
    // Both rotating cases fit a choice by z + x + y modulo the number of labels: 1/1/0 gives 2 and
    // picks c, 0/0/0 gives 0 and picks a.
    rotating.subdomains = {"a", "b", "c"};
    auto tms = xyz("https://t.example.com/{z}/{x}/{y}.png");
    // TMS counts rows from the south, so row 0 at zoom 3 is written as 2^3 - 1 - 0 = 7. At zoom 0
    // there is a single row and nothing changes.
    tms.scheme = TileScheme::tms;
    // The query already in the template has to stay, with the export parameters added after it.
    auto server = xyz("https://m.example.com/arcgis/rest/services/a/ImageServer/exportImage?token_free=1");
    auto server512 = server;
    // The tile size shows up in the size parameter, while the bounding box follows from zoom,
    // column and row.
    server512.tileSize = 512;
    const std::string export_query = "?token_free=1&bbox=";
    struct Case {
        const HttpSource* source;
        int z, x, y;
        std::string url;
    };
    // The box is in Web Mercator metres, from -20037508.34 to 20037508.34 on each axis. At zoom 1
    // a tile covers half of that span, so column 1, row 0 is the north-east quarter, from 0,0 to
    // the positive limit. Commas are expected as %2C.
    const Case cases[] = {
        {&rotating, 1, 1, 0, "https://c.t.example.com/1/1/0.png"},
        {&rotating, 0, 0, 0, "https://a.t.example.com/0/0/0.png"},
        {&tms, 3, 2, 0, "https://t.example.com/3/2/7.png"},
        {&tms, 0, 0, 0, "https://t.example.com/0/0/0.png"},
        {&server, 0, 0, 0,
         "https://m.example.com/arcgis/rest/services/a/ImageServer/exportImage" + export_query +
             "-20037508.342789244%2C-20037508.342789244%2C20037508.342789244%2C20037508.342789244"
             "&bboxSR=3857&imageSR=3857&size=256%2C256&format=png32&f=image"},
        {&server512, 1, 1, 0,
         "https://m.example.com/arcgis/rest/services/a/ImageServer/exportImage" + export_query +
             "0%2C0%2C20037508.342789244%2C20037508.342789244&bboxSR=3857&imageSR=3857&size=512%2C512&format=png32&f=image"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto url = tile_url(*c.source, c.z, c.x, c.y);
        ASSERT_TRUE(url) << url.error();
        EXPECT_EQ(http::url_serialize(*url), c.url);
    }
    auto plain = xyz("https://t.example.com/{z}/{x}/{y}.png");
    // Zoom 22 is the highest accepted. It has 2^22 = 4194304 columns and rows, so 4194303 is the
    // last valid index and 4194304 the first refused.
    EXPECT_EQ(viewport_tile_url(plain, 23, 0, 0).error().code, "MAP_TILE_INVALID");
    EXPECT_EQ(viewport_tile_url(plain, 22, 1u << 22, 0).error().message, "Invalid viewport tile coordinate");
    EXPECT_TRUE(viewport_tile_url(plain, 22, (1u << 22) - 1, (1u << 22) - 1));
    // The refusal concerns bulk jobs and depends on the host: the a. subdomain of the OSM tile
    // service is caught, while an ordinary host passes.
    EXPECT_EQ(ensure_bulk_download_allowed(xyz("https://a.tile.openstreetmap.org/{z}/{x}/{y}.png")).error().message,
              "The OSM standard tile service does not permit bulk download jobs");
    EXPECT_TRUE(ensure_bulk_download_allowed(plain));
}

TEST(SourceTemplate, PrimaryOriginIsTheFirstAddressOrigin) {
    auto rotating = xyz("https://{s}.t.example.com:8443/{z}/{x}/{y}.png");
    // Deliberately not in alphabetical order: the primary origin uses the first label as listed,
    // b, not the smallest.
    rotating.subdomains = {"b", "a"};
    const std::pair<HttpSource, std::string> cases[] = {
        {rotating, "https://b.t.example.com:8443"},
        {xyz("https://T.Example.com:443/{z}/{x}/{y}.png"), "https://t.example.com"},
        {xyz("http://127.0.0.1:80/{z}/{x}/{y}.png", NetworkPolicy::user_trusted_http), "http://127.0.0.1"},
        {xyz("http://127.0.0.1:8080/{z}/{x}/{y}.png", NetworkPolicy::user_trusted_http), "http://127.0.0.1:8080"},
    };
    for (const auto& [source, origin] : cases) {
        auto primary = source_primary_url(source);
        ASSERT_TRUE(primary) << primary.error();
        // Origins are compared in normal form: the host in lower case, the default ports 443 and
        // 80 dropped, other ports such as 8443 kept.
        EXPECT_EQ(*primary, origin);
    }
    // A template that cannot be parsed as a URL has to come back as an error, not as some partial
    // origin.
    EXPECT_EQ(source_primary_url(xyz("not a url/{z}/{x}/{y}")).error().code, "INVALID_SOURCE");
}

TEST(SourceTemplate, AuthenticatedRequests) {
    // The query already holds a key parameter, an ordinary one and an escaped space, to show what
    // happens to each when the token is added.
    auto source = xyz("https://t.example.com/{z}/{x}/{y}.png?b=2&key=old&a=x%20y");
    source.authentication = SourceAuthentication{AuthenticationMode::query_token, "key", "ref", "v1", "https://t.example.com"};
    const auto address = http::parse_url("https://t.example.com:443/1/2/3.png?b=2&key=old&a=x%20y").value();
    auto request = authenticate_tile_request(address, source, std::string("s3cr=t"));
    ASSERT_TRUE(request) << request.error();
    // The old key is removed and the new one goes last, so the server cannot see two. Rebuilding
    // the query turns x%20y into x+y and escapes the = of the token as %3D. The default port 443
    // disappears from the address.
    EXPECT_EQ(request->url, "https://t.example.com/1/2/3.png?b=2&a=x+y&key=s3cr%3Dt");

    struct Case {
        // nullopt means that no token is saved and has its own error code; an empty string is a
        // token that is present but invalid.
        std::optional<std::string> token;
        const char* code;
        const char* message;
    };
    // A token may have up to 4096 bytes, so 4097 is the first length refused. Control characters
    // are refused too: a line break inside a header value would end that header and begin another.
    const Case cases[] = {
        {std::string(4096, 'k'), nullptr, nullptr},
        {std::string(4097, 'k'), "INVALID_SOURCE_AUTH", "Invalid token"},
        {std::string(), "INVALID_SOURCE_AUTH", "Invalid token"},
        {std::string("a\tb"), "INVALID_SOURCE_AUTH", "Invalid token"},
        {std::string("a\nb"), "INVALID_SOURCE_AUTH", "Invalid token"},
        {std::nullopt, "SOURCE_CREDENTIAL_REQUIRED", "Save the source token before requesting tiles"},
    };
    for (const auto& c : cases) {
        auto r = authenticate_tile_request(address, source, c.token);
        if (!c.code) {
            EXPECT_TRUE(r);
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, c.code);
        EXPECT_EQ(r.error().message, c.message);
    }
    auto moved = source;
    // The template moves but the stored origin does not. The request is refused although the
    // address still matches the stored origin.
    moved.urlTemplate = "https://moved.example.com/{z}/{x}/{y}.png";
    EXPECT_EQ(authenticate_tile_request(address, moved, std::string("t")).error().message, "Authentication origin changed");
    // The opposite case: source and binding agree but the address lies elsewhere. A token goes out
    // only when address, template and binding share one origin.
    auto elsewhere = http::parse_url("https://elsewhere.example.com/1/2/3.png").value();
    EXPECT_EQ(authenticate_tile_request(elsewhere, source, std::string("t")).error().message,
              "Authentication origin changed");
    auto header = source;
    header.authentication->mode = AuthenticationMode::header_token;
    header.authentication->parameter = "X-API-Key";
    EXPECT_EQ(authenticate_tile_request(address, header, std::string("t")).value().headers,
              std::vector<std::string>{"X-API-Key: t"});
    auto plain = xyz("https://t.example.com/{z}/{x}/{y}.png");
    // Without authentication there is nothing to protect, so neither a missing token nor a
    // different origin is an error.
    EXPECT_TRUE(authenticate_tile_request(elsewhere, plain, std::nullopt));
}

// The expected digests are built by hand from their JSON text. A change in field order, escaping
// or chaining therefore fails here instead of quietly giving existing sources new fingerprints.
TEST(SourceTemplate, FingerprintIsTheChainedDigest) {
    // Not a complete URL, which does no harm here: the template is hashed as text.
    HttpSource s = xyz("t/{z}/{x}/{y}");
    s.id = "a";
    const std::string base = sha256_hex(R"(["a","t/{z}/{x}/{y}","XYZ",256,"PublicHttps",0])");
    EXPECT_EQ(source_fingerprint(s), base);

    auto renamed = s;
    renamed.name = "other";
    renamed.attribution = "x";
    renamed.license = "y";
    // Setting WGS84 explicitly adds nothing to the digest, and neither do the name, attribution or
    // license changed above.
    renamed.coordinateSystem = SourceCoordinateSystem::wgs84;
    EXPECT_EQ(source_fingerprint(renamed), base);

    auto full = s;
    // The quote, the backslash and the control character must be escaped in the JSON, while é
    // stays as raw UTF-8. The slash after \x01 also ends the hex escape, which would otherwise
    // take in any hex digits that follow.
    full.urlTemplate = "https://{s}.t/é\"\\\x01/{z}/{x}/{y}";
    full.subdomains = {"b", "a"};
    full.coordinateSystem = SourceCoordinateSystem::gcj02;
    full.elevationEncoding = ElevationEncoding::terrarium;
    full.authentication = SourceAuthentication{AuthenticationMode::header_token, "X-K", "r", "v", "https://a.t"};
    std::string fp = sha256_hex("[\"a\",\"https://{s}.t/é\\\"\\\\\\u0001/{z}/{x}/{y}\",\"XYZ\",256,\"PublicHttps\",0]");
    // Each optional setting wraps the previous digest in a new array and hashes it again. The
    // order is fixed as subdomains, coordinate system, elevation, then authentication; swapping
    // two rounds gives another result.
    fp = sha256_hex("[\"" + fp + "\",[\"b\",\"a\"]]");
    fp = sha256_hex("[\"" + fp + "\",\"gcj02\"]");
    fp = sha256_hex("[\"" + fp + "\",\"terrarium\"]");
    // The binding enters through its credential reference and version, not the token, so a new
    // version changes the fingerprint without the secret being hashed.
    fp = sha256_hex("[\"" + fp +
                    R"(",{"mode":"headerToken","parameter":"X-K","credentialRef":"r","version":"v","origin":"https://a.t"}])");
    EXPECT_EQ(source_fingerprint(full), fp);

    auto reordered = full;
    // The order of labels matters, since it decides which host serves which tile.
    reordered.subdomains = {"a", "b"};
    auto slower = s;
    slower.minIntervalMs = 1;
    auto tms = s;
    tms.scheme = TileScheme::tms;
    EXPECT_NE(source_fingerprint(reordered), source_fingerprint(full));
    EXPECT_NE(source_fingerprint(slower), base);
    EXPECT_NE(source_fingerprint(tms), base);
}

// The text before the colon selects the code. EARTH_PROTOCOL without a colon is not recognised and
// gets the same general code as the unlisted EARTH_PLAN prefix.
TEST(SourceTemplate, HistoryErrorsByPrefix) {
    const std::pair<const char*, const char*> cases[] = {
        {"EARTH_NO_DATA: x", "SOURCE_TILE_MISSING"},
        {"EARTH_NETWORK: x", "SOURCE_NETWORK"},
        {"EARTH_PROTOCOL: x", "SOURCE_PROTOCOL"},
        {"EARTH_UNSUPPORTED: x", "SOURCE_PROTOCOL"},
        {"EARTH_PROTOCOL", "HISTORY_CONTEXT_UNAVAILABLE"},
        {"EARTH_PLAN: invalid", "HISTORY_CONTEXT_UNAVAILABLE"},
    };
    for (const auto& [text, code] : cases) EXPECT_EQ(history_error_to_core_error(text).code, code) << text;
}

}  // namespace
}  // namespace tellan::core
