// The history client against the globe service stand-in.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "globe_fixture.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/core/imagery/imagery_job.hpp"
#include "tellan/core/tile_grid.hpp"
#include "tellan/core/tile_image.hpp"
#include "tellan/earth_history/history_client.hpp"
#include "tellan/earth_history/history_service.hpp"
#include "tellan/earth_history/history_storage.hpp"
#include "tellan/core/imagery/history_template.hpp"
#include "tellan/earth_history/keyhole_quadtree.hpp"

namespace tellan::earth_history {
namespace {

using namespace std::chrono_literals;
using testing::GlobeFixture;
using testing::Version;

// Beijing at zoom 10: one column of level-10 cells, two rows of them.
constexpr std::uint8_t kZoom = 10;
// At zoom 10 a tile is 360/1024 = 0.3516 degrees wide, so column 843 starts at -180 + 843 *
// 0.3516, about 116.37 east.
constexpr std::uint32_t kX = 843, kY = 387;

// The limit of ten seconds keeps a request without an answer from holding up the test run.
http::Client client() {
    http::ClientOptions options;
    options.timeout = 10s;
    return http::Client::create(options).value();
}

std::string text_of(const json::Value& v) { return json::to_text(v); }

// GoogleTest builds a new fixture object for each test, so every test starts with its own globe.
// SetUp adds no versions; a test has to add those it needs before it fetches.
class HistoryClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        storage_ = use_globe(globe_);
        cells_ = tile_cells(kZoom, kX, kY);
        // Tests index paths[0] and paths[1] directly, so setup stops here if the tile does not
        // have exactly two cells.
        ASSERT_EQ(cells_.paths.size(), 2u);
    }

    // Every cell of the tile with three dated versions, the middle one of two epochs.
    void dated_tile(const TileCells& cells) {
        for (const auto& path : cells.paths) {
            globe_.add(path, {"2022-09-01", 300, 12});
            globe_.add(path, {"2015-03-01", 200, 30});
            globe_.add(path, {"2019-06-14", 250, 7});
            globe_.add(path, {"2019-06-14", 260, 12});
        }
    }

    // Runs the steps a user of the history needs, in their order: fetching the root stores it,
    // fixing the snapshot finds that stored root by its id, and the template carries the
    // snapshot's id. The checks are EXPECT, as GoogleTest's ASSERT macros work only in functions
    // returning void.
    std::string snapshot_template(const std::string& date) {
        auto root = fetch_history_root(client());
        EXPECT_TRUE(root) << root.error();
        auto snapshot = fix_history_snapshot(root->id, date);
        EXPECT_TRUE(snapshot) << snapshot.error();
        return history_template(snapshot->id);
    }

    // Every pixel whose centre lies well inside one cell has that cell's colour of `date`.
    void expect_cells_of(const std::string& png, std::uint8_t zoom, std::uint32_t x, std::uint32_t y,
                         const std::string& date) {
        // Works back from each sampled pixel to its place on the globe, asks which cell holds that
        // place, and compares the pixel with the fixture's colour for that cell and date.
        auto image = core::decode_image(png);
        ASSERT_TRUE(image) << image.error();
        ASSERT_EQ(image->width, 256u);
        const auto cells = tile_cells(zoom, x, y);
        const double n = std::pow(2.0, zoom);
        auto cell_at = [&](double px, double py) {
            // Column plus pixel fraction, as a share of the n columns. For column 843 at zoom 10,
            // px 0 gives about 116.37 and px 256 about 116.72.
            const double lon = -180 + (x + px / 256) * 360 / n;
            // The inverse Web Mercator projection. Row 387 at zoom 10 runs from about 40.18 at py
            // 0 down to about 39.91 at py 256, and the steps between are not even in latitude.
            const double lat = std::atan(std::sinh(std::numbers::pi * (1 - 2 * (y + py / 256) / n))) * 180 / std::numbers::pi;
            // The cell level comes from the tile's own cells, so the answer can be compared with
            // their paths.
            return point_cell(lon, lat, cells.level).value();
        };
        // Counts the samples really compared, since the border test below may skip many of them.
        int checked = 0;
        for (int py = 0; py < 256; py += 5)
            for (int px = 0; px < 256; px += 5) {
                // The half pixel moves from the pixel's corner to its centre.
                const auto cell = cell_at(px + 0.5, py + 0.5);
                // Looks two pixels to the upper left and two to the lower right of the centre. If
                // either lies in another cell, the pixel is near a border, where resampling may
                // have mixed two colours.
                if (cell_at(px - 1.5, py - 1.5) != cell || cell_at(px + 2.5, py + 2.5) != cell) continue;
                const auto expected = GlobeFixture::colour(cell, date);
                // Four bytes per pixel, row by row: px 5, py 10 starts at (10 * 256 + 5) * 4 =
                // 10260.
                const auto* p = &image->pixels[(py * 256 + px) * 4];
                // The extra parentheses keep the commas inside the braces from splitting the
                // macro's arguments.
                ASSERT_EQ((std::array{p[0], p[1], p[2], p[3]}), expected) << px << "," << py << " in " << cell;
                ++checked;
            }
        // A step of 5 gives 52 positions on each axis, 2704 samples in all. The floor makes the
        // test fail if the border rule skips so many that little was checked.
        EXPECT_GT(checked, 2000);
    }

    GlobeFixture globe_;
    std::filesystem::path storage_;
    TileCells cells_;
};

TEST(HistoryStorage, NothingIsStoredBeforeTheFolderIsFixed) {
    // In this style GoogleTest starts the test binary again for the child instead of only forking,
    // so a folder fixed by an earlier test is not inherited. The child reports through its exit
    // code, 0 when both calls were refused as expected.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A fresh process, since the folder, once fixed, stays fixed.
    EXPECT_EXIT(
        {
            const bool refused = history_cache_folder().error() == "EARTH_CACHE: history storage is not initialized" &&
                                 load_history_snapshot(std::string(64, 'a')).error() ==
                                     "EARTH_CACHE: history storage is not initialized";
            std::exit(refused ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// The kind is the text before the colon. Unsupported data shares the protocol code, while cache
// and plan errors share the context code. The last row begins like a network error but has no
// colon after the kind, so it falls to the context code too.
TEST(HistoryErrors, EachKindBecomesTheSourceCreatorsError) {
    const std::pair<const char*, const char*> rows[] = {
        {"EARTH_NETWORK: no answer", "SOURCE_NETWORK"},
        {"EARTH_PROTOCOL: packet truncated", "SOURCE_PROTOCOL"},
        {"EARTH_UNSUPPORTED: packet compression", "SOURCE_PROTOCOL"},
        {"EARTH_NO_DATA: no imagery on or before 2020-01-01 in cell 0", "SOURCE_TIME_UNAVAILABLE"},
        {"EARTH_ARGUMENTS: point outside the imagery grid", "INVALID_HISTORY_ARGUMENTS"},
        {"EARTH_CACHE: Keyhole root unavailable", "HISTORY_CONTEXT_UNAVAILABLE"},
        {"EARTH_PLAN: frozen tile selection changed", "HISTORY_CONTEXT_UNAVAILABLE"},
        {"EARTH_NETWORK without its colon", "HISTORY_CONTEXT_UNAVAILABLE"},
    };
    for (const auto& [error, code] : rows) EXPECT_EQ(history_error_to_source_error(error).code, code) << error;
}

TEST_F(HistoryClientTest, TheRootIsStoredUnderItsIdAndLoadedBack) {
    auto root = fetch_history_root(client());
    ASSERT_TRUE(root) << root.error();
    // The id is the SHA-256 of the answer's bytes, so the same answer leads to the same id and
    // file name.
    EXPECT_EQ(root->id, sha256_hex(GlobeFixture::root_answer(globe_.root_form())));
    EXPECT_EQ(root->epoch, GlobeFixture::kEpoch);
    const auto file = storage_ / "keyhole-v1" / ("root-" + root->id + ".json");
    // The file holds exactly the text of write_root_text, with nothing before or after it.
    EXPECT_EQ(fs::read_file(file).value(), write_root_text(*root));
    EXPECT_EQ(load_history_root(root->id), *root);

    // A well-formed id whose file holds another root's text. The file parses, but the id inside
    // differs from the one asked for.
    const std::string other(64, 'b');
    std::filesystem::copy_file(file, storage_ / "keyhole-v1" / ("root-" + other + ".json"));
    const std::string broken(64, 'c');
    // Text cut off after the first member name, so the file exists but is not valid JSON.
    ASSERT_TRUE(fs::atomic_write(storage_ / "keyhole-v1" / ("root-" + broken + ".json"), "{\"id\":"));
    struct Case {
        std::string id;
        const char* error;
    };
    // The id's form, the file's presence, its JSON and the id inside it each have their own error.
    // Upper-case hex is refused as malformed, though it has the right length.
    const Case cases[] = {
        {"abc", "EARTH_PLAN: invalid snapshot identifier"},
        {std::string(64, 'A'), "EARTH_PLAN: invalid snapshot identifier"},
        {std::string(64, 'f'), "EARTH_CACHE: Keyhole root unavailable"},
        {broken, "EARTH_CACHE: Keyhole root invalid"},
        {other, "EARTH_CACHE: Keyhole root identity"},
    };
    for (const auto& c : cases) EXPECT_EQ(load_history_root(c.id).error(), c.error) << c.id;
}

TEST_F(HistoryClientTest, ARootTheServiceCannotGiveFailsByItsKind) {
    struct Case {
        const char* name;
        std::function<void(GlobeFixture&)> fault;
        const char* error;
    };
    // A 503 counts as a network error and a 403 as a protocol error, which decides the code a
    // caller sees after the mapping.
    const Case cases[] = {
        {"service busy", [](GlobeFixture& g) { g.root_status = 503; }, "EARTH_NETWORK: globe service answered HTTP 503"},
        {"refused", [](GlobeFixture& g) { g.root_status = 403; }, "EARTH_PROTOCOL: globe service answered HTTP 403"},
        {"legacy root",
         [](GlobeFixture& g) {
             auto form = g.root_form();
             form.versioned = false;
             g.set_root_form(form);
         },
         "EARTH_PROTOCOL: legacy database version"},
        {"gone", [](GlobeFixture& g) { g.stop(); }, "EARTH_NETWORK: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case damages a globe of its own, so one fault cannot carry over into the next case.
        GlobeFixture globe;
        use_globe(globe);
        c.fault(globe);
        // Worked out after the fault, because a changed root form changes the answer and with it
        // the digest in the file name.
        const auto file = storage_ / "keyhole-v1" / ("root-" + sha256_hex(GlobeFixture::root_answer(globe.root_form())) + ".json");
        auto root = fetch_history_root(client());
        ASSERT_FALSE(root);
        // Only the beginning is compared: for the stopped globe, the rest of the message depends
        // on how the connection failed.
        EXPECT_TRUE(root.error().starts_with(c.error)) << root.error();
        EXPECT_FALSE(std::filesystem::exists(file));
    }
}

TEST_F(HistoryClientTest, DatesAreThoseOfThePointsCell) {
    // Only the northern cell of the tile has history; the point lies in it.
    globe_.add(cells_.paths[0], {"2022-09-01", 300, 12});
    globe_.add(cells_.paths[0], {"2015-03-01", 200, 30});
    globe_.add(cells_.paths[0], {"2019-06-14", 250, 7});
    globe_.add(cells_.paths[0], {"2019-06-14", 260, 12});
    globe_.add(cells_.paths[0], {"2019-02-30", 260, 12});  // no calendar day: left out
    const double longitude = 116.39, latitude = 40.1;
    // Guards the premise of the test: if the point fell in the southern cell, the expected dates
    // below would be wrong for another reason.
    ASSERT_EQ(point_cell(longitude, latitude, cells_.level), cells_.paths[0]);

    auto answer = query_history_dates(longitude, latitude, kZoom, client());
    ASSERT_TRUE(answer) << answer.error();
    const auto root_id = sha256_hex(GlobeFixture::root_answer(globe_.root_form()));
    // Five versions were added, out of order. The dates come back ascending, 2019-06-14 once
    // despite its two epochs, and without 2019-02-30.
    EXPECT_EQ(text_of((*answer)["dates"]), R"(["2015-03-01","2019-06-14","2022-09-01"])");
    EXPECT_EQ((*answer)["catalogId"].as_string(), root_id);
    EXPECT_EQ((*answer)["cellPath"].as_string(), cells_.paths[0]);
    const auto b = cell_bounds(10, 843, cells_.top_row);
    EXPECT_EQ((*answer)["cellBounds"], (json::Value(json::Array{b.west, b.south, b.east, b.north})));
    // One of the tile's two cells has dates, so 1 / 2 = 0.5. The dates belong to the point's cell,
    // but the fraction looks at the whole tile.
    EXPECT_EQ((*answer)["coverageFraction"].as_f64(), 0.5);
    EXPECT_EQ((*answer)["zoom"].as_u64(), kZoom);
    EXPECT_EQ((*answer)["scope"].as_string(), "cell");
    // The root and the three packets down to level 10, each with its digest.
    const auto& evidence = (*answer)["evidence"].as_array();
    // The order matters to the checks below: the root comes first and the packet that holds the
    // cell itself comes last.
    ASSERT_EQ(evidence.size(), 4u);
    EXPECT_EQ(evidence[0]["url"].as_string(), globe_.base() + root_request());
    // The root's digest on the wire is also its id, which ties the evidence to catalogId.
    EXPECT_EQ(evidence[0]["wireSha256"].as_string(), root_id);
    EXPECT_EQ(evidence[3]["url"].as_string(), globe_.base() + quadtree_request(packet_root(cells_.paths[0]), GlobeFixture::kEpoch));

    // South of the tile's block no cell has history.
    auto empty = query_history_dates(longitude, latitude - 0.5, kZoom, client());
    // Latitude 39.6 is below the tile's southern edge at about 39.91. A place without history is a
    // successful answer with an empty list, not an error.
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(text_of((*empty)["dates"]), "[]");
    EXPECT_EQ((*empty)["coverageFraction"].as_f64(), 0.0);

    // Web Mercator ends at about 85.05 degrees, so 85.1 lies just outside.
    EXPECT_EQ(query_history_dates(0, 85.1, 3, client()).error(), "EARTH_ARGUMENTS: point outside the imagery grid");
    // Earlier queries have read this packet already, so the error also shows that a date query
    // asks the service for it again.
    globe_.replace_packet("0", "not a packet");
    EXPECT_EQ(query_history_dates(longitude, latitude, kZoom, client()).error(), "EARTH_UNSUPPORTED: packet compression");
    // The bad packet is still in place, but the HTTP status is looked at first, so the kind
    // changes from unsupported to network.
    globe_.packet_status = 500;
    EXPECT_EQ(query_history_dates(longitude, latitude, kZoom, client()).error(),
              "EARTH_NETWORK: globe service answered HTTP 500");
}

TEST_F(HistoryClientTest, ASnapshotFixesOneRootAndOneDate) {
    auto root = fetch_history_root(client());
    ASSERT_TRUE(root) << root.error();
    auto first = fix_history_snapshot(root->id, "2020-01-01");
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->root, *root);
    EXPECT_EQ(first->requestedDate, "2020-01-01");
    EXPECT_TRUE(is_history_id(first->id));
    // The id follows from root and date alone: fixing the same pair again gives the same id, and
    // moving the date by one day gives another.
    EXPECT_EQ(fix_history_snapshot(root->id, "2020-01-01")->id, first->id);
    EXPECT_NE(fix_history_snapshot(root->id, "2020-01-02")->id, first->id);
    EXPECT_EQ(fs::read_file(storage_ / "keyhole-v1" / ("snapshot-" + first->id + ".json")).value(),
              write_snapshot_text(*first));
    EXPECT_EQ(load_history_snapshot(first->id), *first);
    // Builds a template from the id and parses it back, so the writing and reading sides must
    // agree on the form.
    EXPECT_EQ(parse_history_template(history_template(first->id))->snapshot_id, first->id);

    // A well-formed id that was not stored, so there is no root to fix.
    EXPECT_EQ(fix_history_snapshot(std::string(64, 'f'), "2020-01-01").error(), "EARTH_CACHE: Keyhole root unavailable");
    // Month 13 does not exist. The message repeats the date as it was given.
    EXPECT_EQ(fix_history_snapshot(root->id, "2020-13-01").error(), "EARTH_PLAN: invalid cut-off date 2020-13-01");
}

TEST_F(HistoryClientTest, ATileTakesEachCellsLatestVersionOnOrBeforeTheDateAndKeepsIt) {
    dated_tile(cells_);
    const auto below = tile_cells(kZoom, kX, kY + 1);
    // Added before the first fetch, because the neighbour's fetch further down reuses the packets
    // read for this tile and would not see versions added later.
    dated_tile(below);
    const auto source = snapshot_template("2020-01-01");
    const auto id = parse_history_template(source)->snapshot_id;
    auto png = history_tile_fetch(source, kZoom, kX, kY, client());
    ASSERT_TRUE(png) << png.error();
    // The cut-off 2020-01-01 rules out 2022-09-01, and of the two dates left 2019-06-14 is the
    // later.
    expect_cells_of(*png, kZoom, kX, kY, "2019-06-14");

    // Of the two versions of 2019-06-14 the later epoch is kept, with its request.
    auto frozen = load_frozen_selection(id, kZoom, kX, kY);
    // Two layers: the outer one tells whether loading worked, the inner one whether a choice was
    // stored for this tile.
    ASSERT_TRUE(frozen && *frozen);
    ASSERT_EQ((*frozen)->cells.size(), 2u);
    EXPECT_EQ((*frozen)->cells[0].cellPath, cells_.paths[0]);
    // The packed date is year * 512 + month * 32 + day: 2019 * 512 = 1033728, plus 192, plus 14,
    // gives 1033934.
    EXPECT_EQ((*frozen)->cells[0].record, (DateRecord{"2019-06-14", 1033934, 260, 12}));
    EXPECT_EQ((*frozen)->cells[0].path, imagery_request(cells_.paths[0], (*frozen)->cells[0].record));
    EXPECT_EQ((*frozen)->grid, (std::array<std::uint32_t, 3>{kZoom, kX, kY}));

    // Again, the frozen choice stands even after the catalogue gains a nearer version, and
    // no quadtree packet is asked for.
    for (const auto& path : cells_.paths) globe_.add(path, {"2019-12-31", 270, 12});
    // Counted after the first fetch. The added 2019-12-31 is still within the cut-off, so choosing
    // again would take it and change the picture.
    const int packets = globe_.packet_hits();
    auto again = history_tile_fetch(source, kZoom, kX, kY, client());
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *png);
    EXPECT_EQ(globe_.packet_hits(), packets);

    // A neighbour reads the packets already read for this tile.
    ASSERT_TRUE(history_tile_fetch(source, kZoom, kX, kY + 1, client()));
    // The call above passed a newly made client, yet the count stays the same.
    EXPECT_EQ(globe_.packet_hits(), packets);

    // A selection file changed behind the client's back is refused.
    const auto file = storage_ / "keyhole-v1" /
                      ("selection-" + id + "-" + std::to_string(kZoom) + "-" + std::to_string(kX) + "-" + std::to_string(kY) + ".json");
    auto changed = **frozen;
    // The new record is consistent in itself, its packed date matching its text. Only the stored
    // digest, still that of the old cells, gives the change away.
    changed.cells[1].record = {"2015-03-01", 2015 * 512 + 3 * 32 + 1, 200, 30};
    ASSERT_TRUE(fs::atomic_write(file, write_frozen_selection_text(changed)));
    EXPECT_EQ(history_tile_fetch(source, kZoom, kX, kY, client()).error(), "EARTH_PLAN: frozen tile selection changed");
    // Now the digest fits the cells, but the grid names row 388 in the file of row 387, so the
    // tile check has to refuse it.
    changed.sha256 = selection_digest(changed.cells);
    changed.grid[2] += 1;
    ASSERT_TRUE(fs::atomic_write(file, write_frozen_selection_text(changed)));
    EXPECT_EQ(history_tile_fetch(source, kZoom, kX, kY, client()).error(), "EARTH_PLAN: frozen tile selection changed");
}

TEST_F(HistoryClientTest, ATileWithoutAVersionOrImageryFailsAndFreezesNothing) {
    dated_tile(cells_);
    // Only the northern cell gets this version, so at 2012-01-01 one cell has a choice and the
    // other has none. One cell without a version is enough to fail the tile.
    globe_.add(cells_.paths[0], {"2010-05-05", 100, 12});
    struct Case {
        const char* name;
        std::string date;
        std::function<void()> fault;
        std::string error;
        bool frozen;  // whether the tile's choice was made before the failure
    };
    // Each case has its own date and so its own snapshot, which keeps a choice frozen by one case
    // out of the next. The faults stay in place from case to case.
    const Case cases[] = {
        {"no version of the southern cell", "2012-01-01", [] {},
         "EARTH_NO_DATA: no imagery on or before 2012-01-01 in cell " + cells_.paths[1], false},
        {"imagery gone", "2016-01-01", [&] { globe_.remove_imagery(cells_.paths[1]); },
         "EARTH_NO_DATA: imagery of cell " + cells_.paths[1] + " is missing", true},
        {"imagery service busy", "2017-01-01", [&] { globe_.imagery_status = 503; },
         "EARTH_NETWORK: globe service answered HTTP 503", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto source = snapshot_template(c.date);
        c.fault();
        auto png = history_tile_fetch(source, kZoom, kX, kY, client());
        ASSERT_FALSE(png);
        EXPECT_EQ(png.error(), c.error);
        auto frozen = load_frozen_selection(parse_history_template(source)->snapshot_id, kZoom, kX, kY);
        ASSERT_TRUE(frozen);
        // The choice is stored before imagery is fetched, so it outlives an imagery failure. With
        // a cell lacking a version there is no full choice, and nothing is stored.
        EXPECT_EQ(frozen->has_value(), c.frozen);
    }
    const auto source = snapshot_template("2020-01-01");
    // Zoom 3 has columns 0 to 7, so column 8 is the first one outside.
    EXPECT_EQ(history_tile_fetch(source, 3, 8, 0, client()).error(), "EARTH_PLAN: tile outside the grid");
    // The globe still answers imagery with 503 here, so this error comes before imagery is asked
    // for.
    EXPECT_EQ(history_tile_fetch(history_template(std::string(64, 'e')), kZoom, kX, kY, client()).error(),
              "EARTH_CACHE: history snapshot unavailable");
    EXPECT_EQ(history_tile_fetch("tellan-earth-history://abc/{z}/{x}/{y}", kZoom, kX, kY, client()).error(),
              "EARTH_PLAN: invalid snapshot identifier");
}

TEST_F(HistoryClientTest, TheSelectionRecordListsTheFrozenCellsOfADownload) {
    dated_tile(cells_);
    const auto below = tile_cells(kZoom, kX, kY + 1);
    dated_tile(below);
    const auto source = snapshot_template("2020-01-01");
    ASSERT_TRUE(history_tile_fetch(source, kZoom, kX, kY, client()));
    ASSERT_TRUE(history_tile_fetch(source, kZoom, kX, kY + 1, client()));
    // These triples are ordered x, zoom, y, unlike the frozen grid's zoom, x, y. The third tile
    // was not fetched, so it has no stored choice.
    const std::vector<std::array<std::uint32_t, 3>> tiles{{kX, kZoom, kY}, {kX, kZoom, kY + 1}, {kX + 1, kZoom, kY}};
    auto record = earth_history_select(source, tiles);
    ASSERT_TRUE(record) << record.error();
    auto snapshot = load_history_snapshot(parse_history_template(source)->snapshot_id).value();
    EXPECT_EQ((*record)["snapshotId"].as_string(), snapshot.id);
    EXPECT_EQ((*record)["catalogId"].as_string(), snapshot.root.id);
    EXPECT_EQ((*record)["requestedDate"].as_string(), "2020-01-01");
    // A tile without a frozen choice is counted, not treated as an error: 2 + 1 makes the 3 tiles
    // asked for.
    EXPECT_EQ((*record)["selectedTiles"].as_u64(), 2u);
    EXPECT_EQ((*record)["unselectedTiles"].as_u64(), 1u);
    EXPECT_EQ(text_of((*record)["dates"]), R"(["2019-06-14"])");
    // The credit text comes from the snapshot's root, looked up by the provider number of the
    // chosen versions.
    EXPECT_EQ(text_of((*record)["providers"]), R"([{"credit":"© Maxar Technologies","providerId":12}])");
    // The cells shared by the two tiles are listed once, in tile order.
    std::vector<std::string> listed;
    for (const auto& cell : (*record)["cells"].as_array()) {
        listed.push_back(cell["cellPath"].as_string());
        EXPECT_EQ(text_of(cell), R"({"cellPath":")" + listed.back() +
                                     R"(","historyDate":"2019-06-14","imageryEpoch":260,"providerId":12})");
    }
    // Starts with the first tile's cells, then adds the second tile's cells not yet listed, which
    // is the order the record must have.
    std::vector<std::string> expected = cells_.paths;
    for (const auto& path : below.paths)
        if (std::ranges::find(expected, path) == expected.end()) expected.push_back(path);
    EXPECT_EQ(listed, expected);
}

TEST_F(HistoryClientTest, AnImageryJobPublishesDatedTilesWithTheirSelection) {
    // Two tiles side by side; the eastern one has nothing before 2019.
    dated_tile(cells_);
    // With only this version, the eastern tile is empty for cut-offs before 2019-06-14 while the
    // western one still has 2015-03-01.
    const auto east = tile_cells(kZoom, kX + 1, kY);
    for (const auto& path : east.paths) globe_.add(path, {"2019-06-14", 260, 12});
    // A random name keeps the output apart from that of other runs beside the same storage.
    const auto out = storage_.parent_path() / ("history-job-" + random_uuid_v4());
    struct Run {
        std::string date;
        const char* status;  // of the bundle; nullptr: the job fails
        std::uint64_t missing;
        std::string west, east;  // the version each tile shows; empty: missing
    };
    // At 2016 only the west has a version, so one tile is missing and the bundle is partial. At
    // 2014 both lack one, since the west starts in 2015, and a job without a single tile fails.
    const Run runs[] = {
        {"2020-01-01", "complete", 0, "2019-06-14", "2019-06-14"},
        {"2016-01-01", "partial", 1, "2015-03-01", ""},
        {"2014-01-01", nullptr, 2, "", ""},
    };
    for (const auto& r : runs) {
        SCOPED_TRACE(r.date);
        const auto source_template = snapshot_template(r.date);
        // The job gets these by pointer, so they have to live until execute_imagery_job returns.
        std::atomic<bool> cancel{false}, pause{false};
        core::ImageryRun run;
        run.source.id = "history";
        run.source.name = "Google Earth history";
        run.source.attribution = "Google";
        run.source.urlTemplate = source_template;
        run.request.sourceName = run.source.name;
        const double width = 360.0 / 1024;
        // Drawing the sides in by 0.01 degrees keeps the range off the columns next to 843 and
        // 844. Latitudes 39.95 to 40.1 lie inside row 387, about 39.91 to 40.18.
        const std::array<double, 4> bounds{-180 + kX * width + 0.01, 39.95, -180 + (kX + 2) * width - 0.01, 40.1};
        run.request.tileGrids = {core::tile_range_for_bounds(bounds, kZoom, 256).value()};
        // The missing counts above assume exactly these two tiles.
        ASSERT_EQ(run.request.tileGrids[0].tileCount, 2u);
        run.request.tileFormats = {core::TileFormat::tiles};
        run.request.outputDirectory = out / r.date;
        run.request.timeLimit = 1h;
        run.request.bounds = bounds;
        run.request.maxTiles = 10;
        run.request.maxDecodedRgbaBytes = 1ull << 30;
        run.cancel = &cancel;
        run.pause = &pause;
        // Accepts each event and reports success, so event handling cannot end the job.
        run.sink = [](const core::AcquisitionEvent&) -> core::CoreResult<void> { return {}; };
        run.history = history_service();
        std::filesystem::create_directories(out);
        auto manifest = core::execute_imagery_job(run);
        if (!r.status) {
            ASSERT_FALSE(manifest);
            // The code that EARTH_NO_DATA maps to, so the job passes on why its tiles are missing.
            EXPECT_EQ(manifest.error().code, "SOURCE_TIME_UNAVAILABLE");
            continue;
        }
        ASSERT_TRUE(manifest) << manifest.error();
        EXPECT_EQ(manifest->quality.status, r.status);
        EXPECT_EQ(manifest->quality.missingTiles, r.missing);
        // The selection record is published as an asset of the bundle, after the others.
        EXPECT_EQ(manifest->assets.back().id, "google-earth-history-0");
        const auto written = json::from_text<json::Value>(
            fs::read_file(run.request.outputDirectory / "google-earth-history-0.json").value());
        const std::vector<std::array<std::uint32_t, 3>> tiles{{kX, kZoom, kY}, {kX + 1, kZoom, kY}};
        // Selecting again after the job gives the same record, because both read the choices
        // frozen during the fetches.
        EXPECT_EQ(written, earth_history_select(source_template, tiles));
        EXPECT_EQ((*written)["selectedTiles"].as_u64(), 2 - r.missing);
        const auto tile_file = [&](std::uint32_t x) {
            return run.request.outputDirectory / "tiles" / "10" / std::to_string(x) / (std::to_string(kY) + ".png");
        };
        expect_cells_of(fs::read_file(tile_file(kX)).value(), kZoom, kX, kY, r.west);
        // A missing tile leaves no file behind, not even a blank picture.
        if (r.east.empty()) EXPECT_FALSE(std::filesystem::exists(tile_file(kX + 1)));
        else expect_cells_of(fs::read_file(tile_file(kX + 1)).value(), kZoom, kX + 1, kY, r.east);
    }
    std::filesystem::remove_all(out);
}

}  // namespace
}  // namespace tellan::earth_history
