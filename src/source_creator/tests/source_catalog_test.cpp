// The built-in presets, the agent's source catalogue and the source readiness of a turn, on a
// real ledger with an in-memory credential store.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "helpers/tls_service.hpp"
#include "source_auth_fixture.hpp"
#include "source_creator/source_catalog.hpp"
#include "source_creator/source_presets.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/task_engine/plan_store.hpp"
#include "tellan/task_engine/source_registry.hpp"

namespace tellan::source_creator {
namespace {

using namespace source_auth_test;

// Checks three layers that share the same presets: the loaded preset list, the presets tool that
// adds live vector templates to it, and the agent's catalogue that joins it with the sources saved
// in a ledger. The tool tests talk to a local TLS service whose answer is set through fixture
// members before each call. The catalogue tests save sources first and then read them back through
// `secrets_`, so the ledger and the credential store are the shared state. Members are read
// through a helper that gives null for an absent or non-text member, so dereferencing its result
// also demands that the member exists.
const std::string* text_of(const json::Value& v, std::string_view name) {
    const json::Value* m = v.find(name);
    return m && m->is_string() ? &m->as_string() : nullptr;
}

TEST(SourcePresets, RasterPresetsAreCompleteForSourceConfigure) {
    // The list comes back as a result that can fail; the asserts stop the test before the fixed
    // indexes below are used.
    auto presets = load_source_presets();
    ASSERT_TRUE(presets);
    ASSERT_EQ(presets->size(), 18u);
    // Order is part of the contract. The document's own list holds 13 entries, as checked at the
    // end, so index 13 is the first one the loader puts after them and index 17 is the last of the
    // 18.
    EXPECT_EQ(*text_of((*presets)[0], "id"), "esri-world-imagery");
    EXPECT_EQ(*text_of((*presets)[13], "id"), "tianditu-img-w");
    EXPECT_EQ(*text_of((*presets)[17], "id"), "tianditu-cta-w");

    // These ids must state `gcj02` and the other presets must state no coordinate system at all. A
    // new preset with shifted coordinates has to be added here as well as to the list.
    const std::set<std::string> gcj02 = {"google-map", "gaode-map", "gaode-satellite"};
    for (const auto& p : *presets) {
        const std::string id = *text_of(p, "id");
        for (const char* required : {"id", "name", "urlTemplate", "attribution"}) EXPECT_TRUE(text_of(p, required)) << id;
        EXPECT_EQ(*text_of(p, "scheme"), "XYZ") << id;
        EXPECT_EQ(p.find("tileSize")->as_u64(), 256u) << id;
        EXPECT_EQ(p.find("minIntervalMs")->as_u64(), 0u) << id;
        EXPECT_TRUE(p.find("minZoom") && p.find("maxZoom")) << id;
        const std::string* crs = text_of(p, "coordinateSystem");
        // Comparing two booleans checks both directions: a listed id without the member fails, and
        // so does an unlisted id that has it. The authentication members below are held to the
        // same two-way rule.
        EXPECT_EQ(crs != nullptr, gcj02.contains(id)) << id;
        if (crs) EXPECT_EQ(*crs, "gcj02");
        const bool generated = id.starts_with("tianditu-");
        EXPECT_EQ(p.find("authenticationMode") != nullptr, generated) << id;
        EXPECT_EQ(p.find("authenticationParameter") != nullptr, generated) << id;
        const std::string& url = *text_of(p, "urlTemplate");
        EXPECT_TRUE(url.starts_with("https://")) << id;
        for (const char* placeholder : {"{z}", "{x}", "{y}"}) EXPECT_NE(url.find(placeholder), std::string::npos) << id;
        // A subdomain list has a use only when the template has a place to put the value, so the
        // two must come together.
        if (p.find("subdomains")) EXPECT_NE(url.find("{s}"), std::string::npos) << id;
        if (generated) {
            // The prefix `tianditu-` is 9 characters long, so `tianditu-img-w` gives `img`. The
            // same code must then appear twice in the address, as `/img_w/wmts?` and as
            // `LAYER=img&`; a mismatch would request one layer from another layer's path.
            const std::string code = id.substr(9, 3);
            EXPECT_EQ(p.find("minZoom")->as_u64(), 1u);
            EXPECT_EQ(p.find("maxZoom")->as_u64(), 18u);
            EXPECT_EQ(*text_of(p, "authenticationMode"), "queryToken");
            EXPECT_EQ(*text_of(p, "authenticationParameter"), "tk");
            EXPECT_NE(url.find("/" + code + "_w/wmts?"), std::string::npos) << url;
            EXPECT_NE(url.find("LAYER=" + code + "&"), std::string::npos) << url;
            EXPECT_EQ(p.find("subdomains")->as_array().size(), 8u);
            EXPECT_EQ(url.find("tk="), std::string::npos) << "the key is the user's credential, never a preset's";
        }
    }
    // More fixed positions: index 12 is the last entry of the document's own list, and both
    // entries move if a preset is inserted before them.
    EXPECT_EQ(*text_of((*presets)[12], "elevationEncoding"), "terrarium");
    EXPECT_EQ(*text_of((*presets)[7], "urlTemplate"), "https://mt{s}.google.com/vt/lyrs=s&x={x}&y={y}&z={z}");

    // The document is parsed on its own here, without the loader, which is why it has 13 presets
    // where the loaded list has 18.
    auto document = json::parse(source_presets_document());
    ASSERT_TRUE(document);
    EXPECT_EQ(*text_of(*document, "version"), "1.0");
    EXPECT_EQ(document->find("presets")->as_array().size(), 13u);
    EXPECT_EQ(document->find("historicalProviders")->as_array().size(), 2u);
    EXPECT_EQ(document->find("vectorPresets")->as_array().size(), 2u);
}

// The presets tool against an HTTPS stand-in for the OpenFreeMap TileJSON service.
class SourcePresetsTool : public ::testing::Test {
protected:
    // The handler reads the delay, status and body when a request arrives, not when it is
    // registered, so a test can change them between calls without restarting the service.
    void SetUp() override {
        service_.server().Get("/planet", [this](const ::tellan::testing::Request&, ::tellan::testing::Response& res) {
            std::this_thread::sleep_for(delay_);
            res.status = status_;
            res.set_content(body_, "application/json");
        });
        service_.start();
        fetch_.lookup = [](const std::string&) -> std::expected<std::vector<std::string>, std::string> {
            return std::vector<std::string>{::tellan::testing::TlsService::kPublicAddress};
        };
        fetch_.connect_to = {service_.connect_to()};
        fetch_.extra_ca_file = service_.ca_file();
    }
    // Runs the whole tool and picks one vector preset out of its answer by id. An id that is not
    // found is recorded as a failure and gives a null value. The deadline is a parameter so that a
    // test can make the service too slow without waiting for the normal limit.
    json::Value vector_preset(std::string_view id, std::chrono::milliseconds deadline = kTileJsonDeadline) {
        auto answer = source_presets_tool(fetch_, deadline);
        EXPECT_TRUE(answer) << answer.error();
        for (const auto& p : answer->find("vectorPresets")->as_array())
            if (*text_of(p, "id") == id) return p;
        ADD_FAILURE() << "no preset " << id;
        return {};
    }

    ::tellan::testing::TlsService service_{"tiles.openfreemap.org"};
    http::GuardedFetchOptions fetch_;
    // The next answer of the handler. A test that sets only `body_` gets status 200 with no delay.
    int status_ = 200;
    std::string body_;
    std::chrono::milliseconds delay_{0};
};

// Follows one template from the service into the answer: the first entry of `tiles` becomes the
// `urlTemplate` of the first vector preset, unchanged, including its dated path segment.
TEST_F(SourcePresetsTool, TheDocumentCarriesTheFullPresetsAndResolvedVectorTemplates) {
    body_ = R"({"tilejson":"3.0.0","tiles":["https://tiles.openfreemap.org/planet/20261201_001001_pt/{z}/{x}/{y}.pbf"]})";
    auto answer = source_presets_tool(fetch_);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*text_of(*answer, "version"), "1.0");
    EXPECT_EQ(answer->find("presets")->as_array().size(), 18u) << "the loaded list, not the document's 13";
    EXPECT_EQ(answer->find("historicalProviders")->as_array().size(), 2u);
    const auto& vectors = answer->find("vectorPresets")->as_array();
    ASSERT_EQ(vectors.size(), 2u);
    // Resolving an address must not disturb the member that tells the agent which tool takes the
    // preset.
    for (const auto& p : vectors) EXPECT_EQ(*text_of(p, "tool"), "data_download_plan");
    EXPECT_EQ(*text_of(vectors[0], "discoveryStatus"), "resolved");
    EXPECT_EQ(*text_of(vectors[0], "urlTemplate"), "https://tiles.openfreemap.org/planet/20261201_001001_pt/{z}/{x}/{y}.pbf");
    EXPECT_FALSE(vectors[1].find("discoveryStatus")) << "a preset without a TileJSON address is left as it is";
    EXPECT_EQ(*text_of(vectors[1], "urlTemplate"), "https://tiles.versatiles.org/tiles/osm/{z}/{x}/{y}");
}

// Whatever is wrong with the TileJSON, the call itself still succeeds and only the preset is
// marked, so an outage of one service does not hide the other presets.
TEST_F(SourcePresetsTool, AnUnusableTileJsonMarksThePresetUnavailable) {
    struct Case {
        const char* what;
        int status;
        std::string body;
        // Zero by default, so only the slow case has to name a delay.
        std::chrono::milliseconds delay{0};
    };
    const Case cases[] = {
        {"status 204", 204, R"({"tiles":["https://t.example.com/{z}/{x}/{y}.pbf"]})"},
        {"not JSON", 200, "<html>"},
        {"no {y}", 200, R"({"tiles":["https://t.example.com/{z}/{x}.pbf"]})"},
        {"first entry not text", 200, R"({"tiles":[7,"https://t.example.com/{z}/{x}/{y}.pbf"]})"},
        {"empty tiles", 200, R"({"tiles":[]})"},
        {"template to a private address", 200, R"({"tiles":["https://10.0.0.1/{z}/{x}/{y}.pbf"]})"},
        {"past the deadline", 200, R"({"tiles":["https://t.example.com/{z}/{x}/{y}.pbf"]})", std::chrono::milliseconds(1500)},
    };
    for (const auto& c : cases) {
        status_ = c.status;
        body_ = c.body;
        delay_ = c.delay;
        // The 500 ms deadline is long enough for the immediate local answers and well short of the
        // 1500 ms delay in the last case.
        const json::Value preset = vector_preset("mvt-openfreemap", std::chrono::milliseconds(500));
        EXPECT_EQ(*text_of(preset, "discoveryStatus"), "unavailable") << c.what;
        EXPECT_EQ(*text_of(preset, "message"), kTileJsonUnavailable) << c.what;
        EXPECT_FALSE(preset.find("urlTemplate")) << c.what << ": none is invented";
        // The preset is still directed to its download tool; only the address is withheld.
        EXPECT_EQ(*text_of(preset, "tool"), "data_download_plan") << c.what;
    }
}

// Adds nothing to the fixture; it gives these tests their own suite name. The ledger path, the
// credential store and the `save`, `tiles` and `typed` helpers come from the base.
class SourceCatalog : public SourceAuthTest {};

TEST_F(SourceCatalog, EverySourceIsListedWithItsStateAndNoSecret) {
    // An empty ledger is a normal state, not an error: the source list is empty while the 18
    // presets and the fixed guidance texts are still given.
    auto empty = build_sources_model_catalog(secrets_);
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_TRUE(empty->find("sources")->as_array().empty());
    EXPECT_EQ(empty->find("availablePresets")->as_array().size(), 18u);
    EXPECT_EQ(*text_of(*empty, "catalogScope"), "registered_sources_and_map_tile_presets");
    EXPECT_EQ(*text_of(*empty, "onlineSearchScope"), "ArcGIS public image and map services");
    EXPECT_EQ(*text_of(*empty, "next"), kCatalogNext);

    // Saved in the order b, a, c but expected as a, b, c below, so the catalogue's order does not
    // follow the order of saving. The three cover no authentication, a stored token, and a header
    // that is named but has no secret yet.
    save(tiles("b-public", "public.example.com"), std::nullopt);
    save(tiles("a-keyed"), typed(AuthenticationMode::query_token, "secret-token-1", "key"));
    save(tiles("c-pending", "pending.example.com"), typed(AuthenticationMode::header_token, std::nullopt, "X-Key"));
    auto catalog = build_sources_model_catalog(secrets_);
    ASSERT_TRUE(catalog) << catalog.error();
    const auto& sources = catalog->find("sources")->as_array();
    ASSERT_EQ(sources.size(), 3u);
    // What differs between the three entries. An `error` of `nullopt` stands for a JSON null.
    struct Expected {
        std::string id, state;
        bool ready;
        std::optional<std::string> error;
    };
    const Expected expected[] = {
        {"a-keyed", "ready", true, std::nullopt},
        {"b-public", "ready", true, std::nullopt},
        {"c-pending", "missing", false, "SOURCE_CREDENTIAL_REQUIRED"},
    };
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& entry = sources[i];
        EXPECT_EQ(*text_of(entry, "id"), expected[i].id);
        EXPECT_EQ(*text_of(entry, "credentialState"), expected[i].state) << expected[i].id;
        EXPECT_EQ(entry.find("ready")->as_bool(), expected[i].ready) << expected[i].id;
        // The member must be present even when there is no error, so null and absent are told
        // apart before the value is compared.
        const json::Value* error = entry.find("errorCode");
        ASSERT_TRUE(error);
        EXPECT_EQ(error->is_null() ? std::nullopt : std::optional(error->as_string()), expected[i].error);
        EXPECT_EQ(*text_of(entry, "name"), "Keyed tiles");
        EXPECT_EQ(entry.find("maxZoom")->as_u64(), 19u);
        // 64 characters is the length of a SHA-256 digest in hexadecimal.
        EXPECT_EQ(text_of(entry, "credentialRevision")->size(), 64u);
        // The exact member count makes any new member fail here, so that exposing one more detail
        // of a source to the model is a deliberate step.
        EXPECT_EQ(entry.as_object().size(), 9u);
    }
    // Searches the whole serialised answer, so the token may not turn up under any member or
    // inside any text.
    EXPECT_EQ(json::to_text(*catalog).find("secret-token-1"), std::string::npos);

    // A ledger that cannot be opened is the catalogue's error.
    EXPECT_FALSE(build_sources_model_catalog(source_auth::SourceSecrets{dir_, &store_}));
}

// A source whose address moved under its binding (saved past the registration's check) is
// listed unavailable with the check's code; the other sources and the turn's readiness stand.
TEST_F(SourceCatalog, ASourceFailingItsBindingCheckIsUnavailableAndTheRestStay) {
    save(tiles("a-public", "public.example.com"), std::nullopt);
    // Keeps the source as `save` returned it, including the authentication that belongs to the
    // original address. Changing only the template's host then leaves that authentication tied to
    // an address the source no longer has.
    HttpSource moved = save(tiles("b-moved"), typed(AuthenticationMode::query_token, "secret-token-2", "key"));
    moved.urlTemplate = "https://other.example.com/{z}/{x}/{y}.png";
    {
        // The inner block ends the life of this ledger handle before the readiness and catalogue
        // calls below use the same path.
        auto ledger = task_engine::ledger_open(secrets_.ledger_path);
        ASSERT_TRUE(ledger);
        // A copy of the normal checks with `validate` replaced by one that accepts any source.
        // Without it the registration would refuse the moved address and the state under test
        // could not be set up.
        task_engine::SourceEndpointChecks unchecked = source_auth::imagery_endpoint_checks();
        unchecked.validate = [](const HttpSource&) -> Result<void> { return {}; };
        ASSERT_TRUE(task_engine::ledger_source_register(*ledger, moved, 0, 19, true, UtcTime::now(), unchecked));
    }
    ASSERT_TRUE(Fails(source_auth::check_sources_readiness(secrets_, "b-moved"), "INVALID_SOURCE_AUTH"))
        << "the single source's readiness still reports the check";

    // The same source that fails a single check must not fail the list: the call succeeds, and
    // `a-public` keeps its ready state beside the unavailable entry.
    auto catalog = build_sources_model_catalog(secrets_);
    ASSERT_TRUE(catalog) << catalog.error();
    const auto& sources = catalog->find("sources")->as_array();
    ASSERT_EQ(sources.size(), 2u);
    EXPECT_TRUE(sources[0].find("ready")->as_bool());
    EXPECT_EQ(*text_of(sources[1], "id"), "b-moved");
    EXPECT_EQ(*text_of(sources[1], "credentialState"), "unavailable");
    EXPECT_FALSE(sources[1].find("ready")->as_bool());
    EXPECT_EQ(*text_of(sources[1], "errorCode"), "INVALID_SOURCE_AUTH");
    // The revision of an unavailable source is a digest of its authentication version followed by
    // `:unavailable`. It can be recomputed here without the secret and changes when that version
    // changes.
    EXPECT_EQ(*text_of(sources[1], "credentialRevision"),
              sha256_hex(moved.authentication->version + ":unavailable"));
    EXPECT_EQ(json::to_text(*catalog).find("secret-token-2"), std::string::npos);

    // With no tasks there are no plans to join, yet the statuses still list both saved sources.
    // Readiness covers the whole ledger, not just the sources a turn uses.
    const json::Value readiness = collect_task_source_credentials(secrets_, json::parse(R"({"tasks":[]})").value());
    EXPECT_TRUE(readiness.find("available")->as_bool());
    const auto& statuses = readiness.find("sources")->as_object();
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(*text_of(statuses.at("a-public"), "state"), "ready");
    // Compared as complete text to pin the shape: five members, with the digest under `revision`
    // here, where the catalogue calls it `credentialRevision`.
    EXPECT_EQ(json::to_text(statuses.at("b-moved")),
              R"({"errorCode":"INVALID_SOURCE_AUTH","ready":false,"revision":")" +
                  sha256_hex(moved.authentication->version + ":unavailable") +
                  R"(","sourceId":"b-moved","state":"unavailable"})");
}

TEST_F(SourceCatalog, TurnReadinessJoinsPlansToTheirSources) {
    // Two sources will be used by one plan; the third belongs to none and must still be reported.
    save(tiles("base", "base.example.com"), std::nullopt);
    save(tiles("labels", "labels.example.com"), std::nullopt);
    save(tiles("unused", "unused.example.com"), std::nullopt);
    auto ledger = task_engine::ledger_open(secrets_.ledger_path);
    ASSERT_TRUE(ledger);
    // The first `value()` unwraps the ledger call and the second the source found under the id;
    // either one throws and fails the test if there is nothing to unwrap.
    auto base_source = task_engine::ledger_source_get(*ledger, "base").value().value();
    auto labels = task_engine::ledger_source_get(*ledger, "labels").value().value();
    task_engine::TaskSpec spec;
    spec.sourceId = "base";
    spec.bounds = {116.3, 39.9, 116.4, 40.0};
    spec.zoomLevels = {10};
    spec.outputFormats = {task_engine::OutputFormat::geotiff};
    spec.outputDirectory = (dir_ / "out").string();
    spec.limits = {1'000'000, std::uint64_t{1} << 40};
    spec.exportOptions.emplace();
    // The overlay is tied to the configuration revision just read from the ledger. It is what
    // makes `labels` part of the plan, since `sourceId` names only `base`.
    spec.exportOptions->overlaySources = {{"labels", labels.descriptor.configRevision}};
    auto plan = task_engine::ledger_save_tool_plan(*ledger, "call_catalog_0001", spec, base_source, UtcTime::now());
    ASSERT_TRUE(plan) << plan.error();

    // Five tasks, one usable plan: its id appears twice, and the others have a numeric id, no plan
    // id, and an id the ledger does not know. The odd ones are passed over without an error and
    // the duplicate collapses, leaving one entry.
    auto state = json::parse(R"({"tasks":[{"planId":")" + plan->planId +
                             R"("},{"planId":7},{"taskId":"data-1"},{"planId":"no-such-plan"},{"planId":")" +
                             plan->planId + R"("}]})")
                     .value();
    const json::Value readiness = collect_task_source_credentials(secrets_, state);
    EXPECT_TRUE(readiness.find("available")->as_bool());
    const auto& plans = readiness.find("plans")->as_object();
    ASSERT_EQ(plans.size(), 1u);
    // The plan's own source comes first and its overlay after it.
    EXPECT_EQ(json::to_text(plans.at(plan->planId)), R"(["base","labels"])");
    const auto& sources = readiness.find("sources")->as_object();
    ASSERT_EQ(sources.size(), 3u);
    EXPECT_EQ(*text_of(sources.at("unused"), "state"), "ready");
    EXPECT_EQ(sources.at("base").as_object().size(), 5u);

    // `tasks` is an object here, not a list. It counts as having no tasks, so the answer stays
    // available with empty plans and all three sources.
    const json::Value no_tasks = collect_task_source_credentials(secrets_, json::parse(R"({"tasks":{}})").value());
    EXPECT_TRUE(no_tasks.find("available")->as_bool());
    EXPECT_TRUE(no_tasks.find("plans")->as_object().empty());
    EXPECT_EQ(no_tasks.find("sources")->as_object().size(), 3u);

    // Any failure gives nothing at all.
    const source_auth::SourceSecrets broken{dir_, &store_};
    // The folder itself is given where the ledger's file path belongs, so opening fails. The state
    // is the one that produced a full answer above, which shows that no partial plans or sources
    // are returned with `available` false.
    const json::Value unavailable = collect_task_source_credentials(broken, state);
    EXPECT_EQ(json::to_text(unavailable), R"({"available":false,"plans":{},"sources":{}})");
}

}  // namespace
}  // namespace tellan::source_creator
