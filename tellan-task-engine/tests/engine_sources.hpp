// Imagery sources for task-engine tests: endpoints, registration with stand-in endpoint
// rules, and a request over a small area.
#pragma once

#include <string>
#include <string_view>

#include "temp_ledger.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/task_engine/source_registry.hpp"

namespace engine_test {

using namespace tellan::task_engine;
using tellan::format_rfc3339;
using tellan::parse_rfc3339;
using tellan::sha256_hex;
using tellan::UtcOffset;
using tellan::UtcTime;

// The clock start and the tool call of the tests that need one.
inline const UtcTime kT0 = *parse_rfc3339("2025-03-01T08:00:00Z");
inline constexpr std::string_view kTool = "call_0123456789abcdef";

inline HttpSource endpoint(std::string id, std::uint16_t tile_size = 256) {
    HttpSource s;
    s.id = std::move(id);
    s.name = "Source " + s.id;
    s.attribution = "©";
    s.license = "licence";
    s.urlTemplate = "https://tiles.example/" + s.id + "/{z}/{x}/{y}.png";
    s.tileSize = tile_size;
    return s;
}

// Stand-ins for the imagery acquisition's rules: a blank id or name is refused; the
// fingerprint digests the technical members only.
inline SourceEndpointChecks checks() {
    return {[](const HttpSource& s) -> tellan::Result<void> {
                if (s.id.empty() || s.name.empty()) return tellan::fail("INVALID_SOURCE", "Source metadata or XYZ template is incomplete");
                return {};
            },
            [](const HttpSource& s) {
                HttpSource technical = s;
                technical.name = technical.attribution = technical.license = "";
                return sha256_hex(tellan::json::to_text(technical));
            }};
}

inline SourceDescriptor register_source(Ledger& ledger, const HttpSource& s, std::uint8_t min_zoom = 0,
                                        std::uint8_t max_zoom = 19, bool replace = false) {
    auto d = ledger_source_register(ledger, s, min_zoom, max_zoom, replace, UtcTime::from_unix(1'700'000'000), checks());
    EXPECT_TRUE(d) << (d ? "" : d.error().message);
    return d ? *d : SourceDescriptor{};
}

inline RegisteredSource registered(Ledger& ledger, std::string_view id) {
    auto s = ledger_source_get(ledger, id);
    EXPECT_TRUE(s && *s) << id;
    return s && *s ? **s : RegisteredSource{};
}

// A small request for source `id`, written to `dir`.
inline TaskSpec spec_for(std::string id, std::string dir = "/tmp/tellan-out/run") {
    TaskSpec s;
    s.sourceId = std::move(id);
    s.bounds = {116.3, 39.9, 116.4, 40.0};
    s.zoomLevels = {10};
    s.outputFormats = {OutputFormat::geotiff};
    s.outputDirectory = std::move(dir);
    s.limits = {1'000'000, std::uint64_t{1} << 40};
    return s;
}

// An open ledger with the source "osm" registered.
class SourceLedgerTest : public TempLedgerTest {
protected:
    void SetUp() override {
        TempLedgerTest::SetUp();
        ledger_.emplace(open());
        register_source(ledger(), endpoint("osm"));
        source_ = registered(ledger(), "osm");
    }
    Ledger& ledger() { return *ledger_; }

    std::optional<Ledger> ledger_;
    RegisteredSource source_;
};

}  // namespace engine_test
