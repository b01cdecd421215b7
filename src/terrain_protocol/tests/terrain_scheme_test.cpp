// The tellan-terrain scheme before terrain sessions exist: origins, methods, address checks.
#include "terrain_protocol/terrain_scheme.hpp"

#include <gtest/gtest.h>

#include "raster_protocol/tests/scheme_test_support.hpp"

namespace tellan::terrain_protocol {
namespace {

using scheme_testing::header_of;

// Runs the handler against an empty session store, so a request that passes the origin, method and
// address checks can only end in 404. A 404 in the table therefore means the address was accepted.
TEST(TerrainScheme, ChecksOriginMethodAndAddressThenFindsNoSession) {
    const std::string id = "0b7c1e4a-5a57-4c55-9d2a-3c1f0e6b8a11";
    struct Case {
        std::string method, uri, path;
        std::optional<std::string> origin;
        int status;
    };
    // An empty uri is built from the path further down; the one explicit uri ends in a bare "?",
    // which gives 400 although its path is well formed. Dropping the id's first digit leaves 35
    // characters and gives 400, while the braced, urn:uuid and 32-digit upper-case spellings get
    // as far as the lookup.
    const Case cases[] = {
        {"GET", "", "/" + id + "/root/layer.json", "http://evil.example", 403},
        {"GET", "", "/" + id + "/root/layer.json", "", 403},
        {"OPTIONS", "", "/anything", std::nullopt, 204},
        {"HEAD", "", "/" + id + "/root/layer.json", std::nullopt, 405},
        {"GET", "tellan-terrain://localhost/" + id + "/root/layer.json?", "/" + id + "/root/layer.json", std::nullopt, 400},
        {"GET", "", "/" + id + "/root/layer%2Ejson", std::nullopt, 400},
        {"GET", "", "/not-a-uuid/root/layer.json", std::nullopt, 400},
        {"GET", "", "/" + id.substr(1) + "/root/layer.json", std::nullopt, 400},
        {"GET", "", "///" + id + "/root/layer.json", std::nullopt, 404},
        {"GET", "", "/{" + id + "}/root/0/0/0.terrain", std::nullopt, 404},
        {"GET", "", "/urn:uuid:" + id + "/root/layer.json", std::nullopt, 404},
        {"GET", "", "/0B7C1E4A5A574C559D2A3C1F0E6B8A11/root/layer.json", std::nullopt, 404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        shell::Headers headers;
        // An empty origin is still sent as a header and refused with 403; only nullopt leaves the
        // header out.
        if (c.origin) headers.emplace_back("origin", *c.origin);
        shell::SchemeRequest request{"tellan-terrain", c.uri.empty() ? "tellan-terrain://localhost" + c.path : c.uri, c.path,
                                     c.method, headers};
        const TerrainSessions none;
        const TerrainServices services;
        auto response = terrain_scheme_handle(request, &none, &services);
        EXPECT_EQ(response.status, c.status);
        EXPECT_TRUE(response.body.empty() && !response.file);
        EXPECT_EQ(header_of(response, "cache-control"), "private, no-store");
        EXPECT_EQ(header_of(response, "x-content-type-options"), "nosniff");
        // A refused origin gets no allow-origin header, while the 400, 404 and 405 answers still
        // carry it.
        EXPECT_EQ(header_of(response, "access-control-allow-origin"), c.status == 403 ? "<none>" : "http://tellan.localhost");
        if (c.status != 403) EXPECT_EQ(header_of(response, "access-control-allow-methods"), "GET, OPTIONS");
    }
}

}  // namespace
}  // namespace tellan::terrain_protocol
