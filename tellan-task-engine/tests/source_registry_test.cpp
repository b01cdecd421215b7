// The source registry and the overlay checks.
#include <gtest/gtest.h>

#include "engine_sources.hpp"
#include "temp_ledger.hpp"

using tellan::CommandError;

namespace engine_test {
namespace {

// Shared by tests that differ only in which parameter changed, so a change to the ID, zoom range,
// endpoint or authentication check must keep reporting this one error.
const CommandError kExists("SOURCE_EXISTS", "Source ID already has different parameters; use a new ID or explicitly edit it");
const CommandError kInvalid("INVALID_SOURCE", "Invalid source ID, zoom range, or request interval");

// Each test gets its own ledger on disk, and `reg` and `body_of` work on that same ledger: one
// goes through the registry, the other reads the stored row directly. Comparing the two shows
// whether a call wrote anything.
class SourceRegistryTest : public TempLedgerTest {
protected:
    void SetUp() override {
        TempLedgerTest::SetUp();
        // The base set-up must run first because `open` uses the path it builds. That is also why
        // the ledger is an optional, filled here and not in the constructor.
        ledger_.emplace(open());
    }
    Ledger& ledger() { return *ledger_; }
    // The defaults describe a plain first registration at a fixed time, so a test names only what
    // it varies.
    tellan::Result<SourceDescriptor> reg(const HttpSource& s, std::uint8_t min_zoom = 0, std::uint8_t max_zoom = 19,
                                         bool replace = false, std::int64_t at = 1'700'000'000) {
        return ledger_source_register(ledger(), s, min_zoom, max_zoom, replace, UtcTime::from_unix(at), checks());
    }
    // A row that does not exist reads as an empty string.
    std::string body_of(std::string_view id) {
        return ledger_query_one(ledger(), "SELECT body FROM sources WHERE source_id=?1",
                                [](auto& s) { return s.column_text(0); }, id)
            .value()
            .value_or("");
    }
    std::optional<Ledger> ledger_;
};

TEST_F(SourceRegistryTest, RepeatReturnsStoredDescriptorAndWritesNothing) {
    auto first = reg(endpoint("a")).value();
    EXPECT_TRUE(first.bulkDownloadAllowed);
    EXPECT_EQ(first.displayName, "Source a");
    EXPECT_EQ(first.configRevision, checks().fingerprint(endpoint("a")));
    EXPECT_FALSE(first.credentialRefVersion);
    const std::string body = body_of("a");
    // The later time makes a rewrite visible: had the repeat stored the row again, its body would
    // carry 1'800'000'000 and differ from the copy taken before.
    EXPECT_EQ(reg(endpoint("a"), 0, 19, false, 1'800'000'000).value(), first);
    EXPECT_EQ(body_of("a"), body);  // configuredAt untouched
    // An empty subdomain list is the same as none.
    auto with_empty = endpoint("a");
    with_empty.subdomains = {};
    EXPECT_TRUE(reg(with_empty));
}

TEST_F(SourceRegistryTest, DifferentParametersNeedReplacement) {
    ASSERT_TRUE(reg(endpoint("a"), 0, 18));
    // Only the top zoom differs, 19 against the stored 18, so the zoom range counts as part of the
    // parameters.
    EXPECT_EQ(reg(endpoint("a"), 0, 19).error(), kExists);
    struct Case {
        const char* name;
        void (*edit)(HttpSource&);
    };
    // Each edit is applied to a fresh copy and registered with the stored zooms 0 to 18, leaving
    // the edit as the only possible cause of the refusal. The template is compared as text, so
    // capitals in the host name are enough.
    const Case changes[] = {
        {"name", [](HttpSource& s) { s.name = "Other"; }},
        {"template case", [](HttpSource& s) { s.urlTemplate = "https://TILES.example/a/{z}/{x}/{y}.png"; }},
        {"subdomain", [](HttpSource& s) { s.subdomains = {"a"}; }},
        {"authentication",
         [](HttpSource& s) { s.authentication = SourceAuthentication{{}, "token", "ref", "v1", "https://tiles.example"}; }},
    };
    for (const auto& c : changes) {
        SCOPED_TRACE(c.name);
        auto changed = endpoint("a");
        c.edit(changed);
        EXPECT_EQ(reg(changed, 0, 18).error(), kExists);
    }
    auto replaced = endpoint("a");
    replaced.authentication = SourceAuthentication{{}, "token", "ref", "v2", "https://tiles.example"};
    auto d = reg(replaced, 3, 19, true, 1'800'000'000).value();
    EXPECT_EQ(d.credentialRefVersion, "v2");
    EXPECT_EQ(registered(ledger(), "a").descriptor, d);
    // A replacement takes the new time, unlike a repeat, which keeps the old one.
    EXPECT_EQ(registered(ledger(), "a").configuredAt, UtcTime::from_unix(1'800'000'000));
    // Replacing where nothing is stored is a plain insert.
    EXPECT_TRUE(reg(endpoint("b"), 0, 19, true));
}

TEST_F(SourceRegistryTest, IdentifierZoomAndIntervalRules) {
    EXPECT_TRUE(reg(endpoint(std::string(160, 'x'))));
    // One character over the limit of 160, then a dot, a space and a non-ASCII letter.
    for (std::string id : {std::string(161, 'x'), std::string("a.b"), std::string("a b"), std::string("é")})
        EXPECT_EQ(reg(endpoint(id)).error(), kInvalid) << id;
    EXPECT_TRUE(reg(endpoint("z22"), 0, 22));
    EXPECT_EQ(reg(endpoint("z23"), 0, 23).error(), kInvalid);
    // Both ends of the range are inclusive, so a single level is valid.
    EXPECT_TRUE(reg(endpoint("same"), 7, 7));
    EXPECT_EQ(reg(endpoint("inverted"), 8, 7).error(), kInvalid);
    auto slow = endpoint("slow");
    slow.minIntervalMs = 60000;
    EXPECT_TRUE(reg(slow));
    // A new ID is needed, since "slow" is now stored and a second registration under it would also
    // differ from that row.
    slow.id = "slower";
    slow.minIntervalMs = 60001;
    EXPECT_EQ(reg(slow).error(), kInvalid);
    // The endpoint rules come first and their error passes unchanged.
    auto nameless = endpoint("x.y");
    // Both the ID and the name are now bad, so the message tells which check ran first.
    nameless.name = "";
    EXPECT_EQ(reg(nameless).error(), CommandError("INVALID_SOURCE", "Source metadata or XYZ template is incomplete"));
}

TEST_F(SourceRegistryTest, ListsInByteOrder) {
    EXPECT_TRUE(ledger_sources_list(ledger()).value().empty());
    // Registered out of order on purpose. By byte value "Z" sorts before "a", a prefix before its
    // extensions, and "-" before "_".
    for (auto id : {"a_1", "a", "Z", "a-1"}) ASSERT_TRUE(reg(endpoint(id)));
    std::vector<std::string> ids;
    const auto listed = ledger_sources_list(ledger()).value();
    for (const auto& d : listed) ids.push_back(d.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"Z", "a", "a-1", "a_1"}));
    // An unknown ID is a successful lookup with no result, not an error.
    EXPECT_FALSE(ledger_source_get(ledger(), "missing").value());
}

TEST_F(SourceRegistryTest, DamagedBodyBlocksUntilReplaced) {
    ASSERT_TRUE(reg(endpoint("a")));
    // Still valid JSON, but the descriptor is a number. The 1 is the fifteenth character of the
    // body, which gives the column in the message below.
    ASSERT_TRUE(ledger().db.exec("UPDATE sources SET body='{\"descriptor\":1}' WHERE source_id='a'"));
    for (auto error : {ledger_source_get(ledger(), "a").error(), ledger_sources_list(ledger()).error(),
                       reg(endpoint("a")).error()})
        EXPECT_EQ(error.code, "STORAGE_ERROR");
    EXPECT_EQ(ledger_source_get(ledger(), "a").error().message,
              "invalid type: integer `1`, expected struct SourceDescriptor at line 1 column 15");
    // Replacing works without a readable old body, so it is the way out of a damaged row.
    EXPECT_TRUE(reg(endpoint("a"), 0, 19, true));
    EXPECT_TRUE(ledger_source_get(ledger(), "a").value());
    EXPECT_FALSE(ledger().db.in_transaction());
}

// Adds a base source and overlay candidates to the registry fixture. "big" and "shallow" each
// differ from the others in one respect, so each can trigger the incompatibility error for its own
// reason.
class OverlayCheckTest : public SourceRegistryTest {
protected:
    void SetUp() override {
        SourceRegistryTest::SetUp();
        register_source(ledger(), endpoint("base"));
        for (auto id : {"o1", "o2", "o3", "o4"}) register_source(ledger(), endpoint(id));
        register_source(ledger(), endpoint("big", 512));
        register_source(ledger(), endpoint("shallow"), 0, 16);
    }
    // Pins each overlay to the revision stored at the moment of the call. An ID the ledger lacks
    // gets a 64-character filler, so a test can still name it.
    TaskSpec with_overlays(std::vector<std::string> ids) {
        TaskSpec spec = spec_for("base");
        spec.exportOptions = ExportOptions{};
        for (auto& id : ids) {
            auto s = ledger_source_get(ledger(), id).value();
            spec.exportOptions->overlaySources.push_back({id, s ? s->descriptor.configRevision : std::string(64, 'a')});
        }
        return spec;
    }
    tellan::Result<std::vector<HttpSource>> check(const TaskSpec& spec) {
        return ledger_check_overlay_sources(ledger(), spec, registered(ledger(), "base"));
    }
};

TEST_F(OverlayCheckTest, AcceptsUpToFourInOrder) {
    EXPECT_TRUE(check(spec_for("base")).value().empty());
    // The requested order matches neither the registration order nor the ID order, so the first
    // and last results show that the request decides.
    auto endpoints = check(with_overlays({"o3", "o1", "o4", "o2"})).value();
    ASSERT_EQ(endpoints.size(), 4u);
    EXPECT_EQ(endpoints[0].id, "o3");
    EXPECT_EQ(endpoints[3].id, "o2");
}

TEST_F(OverlayCheckTest, Refusals) {
    const CommandError repeated("INVALID_OVERLAY", "Repeated or self overlay");
    const CommandError incompatible("INVALID_OVERLAY", "Annotation pixel size or zoom range is incompatible");
    // Five are refused before any source is read, even unregistered ones.
    EXPECT_EQ(check(with_overlays({"o1", "o2", "o3", "o4", "nowhere"})).error(),
              CommandError("INVALID_OVERLAY", "At most four annotation sources are supported"));
    EXPECT_EQ(check(with_overlays({"base"})).error(), repeated);
    EXPECT_EQ(check(with_overlays({"o1", "o1"})).error(), repeated);
    EXPECT_EQ(check(with_overlays({"big"})).error(), incompatible);
    auto deep = with_overlays({"shallow"});
    // "shallow" ends at zoom 16, so level 16 alone passes, while adding 17 fails: one uncovered
    // level is enough to refuse.
    deep.zoomLevels = {16};
    EXPECT_TRUE(check(deep));
    deep.zoomLevels = {16, 17};
    EXPECT_EQ(check(deep).error(), incompatible);
    EXPECT_EQ(check(with_overlays({"nowhere"})).error(),
              CommandError("SOURCE_NOT_FOUND", "Annotation source is no longer configured"));
    // Must be built before the source is replaced, so that it holds the old revision. Built
    // afterwards, it would pick up the new one and match.
    auto stale = with_overlays({"o1"});
    auto moved = endpoint("o1");
    moved.urlTemplate = "https://elsewhere.example/{z}/{x}/{y}.png";
    register_source(ledger(), moved, 0, 19, true);
    EXPECT_EQ(check(stale).error(), CommandError("PLAN_STALE", "Annotation configuration has changed"));
}

}  // namespace
}  // namespace engine_test
