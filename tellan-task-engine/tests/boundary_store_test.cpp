/*
 * Checks how named map ranges are saved, fetched, listed and combined in a ledger database. Most
 * tests call the store functions on a ledger they open themselves. The last group goes through the
 * command functions, which take a path and open the ledger on their own. Saving comes first in
 * nearly every test, because the identifiers it returns are the input for fetching and combining.
 * Refusals are mostly compared as whole errors, so a change to a message text fails tests here as
 * well.
 */
#include <gtest/gtest.h>

#include <geos_c.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <string>
#include <thread>

#include "temp_ledger.hpp"
#include "tellan/task_engine/boundary_commands.hpp"
#include "tellan/task_engine/boundary_store.hpp"

using tellan::core::Polygon;
using tellan::core::Polygons;

namespace tellan::task_engine {
namespace {

constexpr const char* kOwner = "user-1";
constexpr const char* kConversation = "conv-0001";

// A closed square ring with its south-west corner at (x, y).
Polygon square(double x, double y, double size) {
    // The ring runs counter-clockwise and repeats its first point, because saving refuses an open
    // ring. square(10, 20, 1) gives (10,20), (11,20), (11,21), (10,21), (10,20). There is one
    // outer ring; a caller that wants a hole appends a second ring.
    return {{{x, y}, {x + size, y}, {x + size, y + size}, {x, y + size}, {x, y}}};
}

BoundaryGeometry geometry_of(Polygons polygons) { return BoundaryGeometry{std::move(polygons)}; }

std::string repeat(std::string_view unit, std::size_t count) {
    // Counts units, not bytes: repeat("界", 240) is 240 characters but 720 bytes of UTF-8. The name
    // limits below are told apart by this difference.
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += unit;
    return out;
}

class BoundaryStoreTest : public TempLedgerTest {
protected:
    // Returns the result unchecked so that refusal tests can look at the error. The last argument
    // of the store call is the list of source ranges, which is empty for a range saved directly.
    tellan::Result<StoredBoundary> save(std::string_view name, Polygons polygons, std::string_view conversation = kConversation,
                                std::string_view owner = kOwner) {
        auto ledger = open();
        return boundary_store_save(ledger, owner, conversation, name, geometry_of(std::move(polygons)), {});
    }
    // Counts the rows of all accounts and conversations. The table name goes into the SQL text
    // because a table name cannot be a bound parameter, so pass fixed names only. The first
    // value() unwraps the query result, the second the row.
    std::int64_t row_count(std::string_view table) {
        auto ledger = open();
        return ledger_query_one(ledger, fmt::format("SELECT count(*) FROM {}", table),
                                [](auto& s) { return s.column_int64(0); })
            .value()
            .value();
    }
};

}  // namespace

TEST_F(BoundaryStoreTest, SavingIsIdempotentAndTrimsTheName) {
    auto first = save("  Park  ", {square(10, 20, 1)});
    ASSERT_TRUE(first) << first.error().message;
    const auto& s = first->summary;
    EXPECT_EQ(s.name, "Park");
    // The order is west, south, east, north: a square of size 1 at (10, 20) ends at (11, 21).
    EXPECT_EQ(s.bounds, (std::array<double, 4>{10, 20, 11, 21}));
    EXPECT_EQ(s.polygonCount, 1u);
    EXPECT_TRUE(s.inputIds.empty());
    // 70 is the 6 characters of the prefix plus 64 hexadecimal digits.
    ASSERT_EQ(s.boundaryId.size(), 70u);
    EXPECT_TRUE(s.boundaryId.starts_with("range-"));
    // The search starts at index 6 because the prefix itself holds letters that are not
    // hexadecimal digits.
    EXPECT_EQ(s.boundaryId.find_first_not_of("0123456789abcdef", 6), std::string::npos);
    // The identifier can be computed again from the conversation, the trimmed name, the stored
    // geometry and the source list. The account is not among these inputs.
    EXPECT_EQ(s.boundaryId, boundary_range_id(kConversation, "Park", first->geometry, {}));

    // Coordinates that round to the same eighth decimal give the same range.
    auto again = save("Park", {{{{10.000000001, 20}, {11, 20}, {11, 21}, {10, 21}, {10.000000004, 20}}}});
    // As given, the ring's end points differ by 0.000000003. Both become 10.00000000 after
    // rounding, so the ring still counts as closed.
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(*again, *first);
    EXPECT_EQ(row_count("boundaries"), 1);

    // Another name, conversation or account is another range.
    auto renamed = save("Park 2", {square(10, 20, 1)});
    auto elsewhere = save("Park", {square(10, 20, 1)}, "conv-0002");
    auto other_owner = save("Park", {square(10, 20, 1)}, kConversation, "user-2");
    ASSERT_TRUE(renamed && elsewhere && other_owner);
    EXPECT_NE(renamed->summary.boundaryId, s.boundaryId);
    EXPECT_NE(elsewhere->summary.boundaryId, s.boundaryId);
    // The identifier is the content's; the second account gets its own view of it.
    EXPECT_EQ(other_owner->summary.boundaryId, s.boundaryId);
    // The rows are "Park", "Park 2" and "Park" in conv-0002. The second account's save has the
    // first row's identifier and adds no row to this table.
    EXPECT_EQ(row_count("boundaries"), 3);
}

TEST_F(BoundaryStoreTest, NameAndConversationRules) {
    struct Case {
        std::string name;
        std::string conversation;
        bool accepted;
    };
    // Each row breaks at most one rule. A name holds up to 240 characters, must not be blank (the
    // ideographic space U+3000 counts as blank) and must not contain control characters, U+0085
    // included. A conversation identifier has 8 to 80 characters; hyphen and underscore pass,
    // while dot, space and "ö" are refused.
    const Case cases[] = {
        {repeat("a", 240), kConversation, true},
        {repeat("a", 241), kConversation, false},
        {repeat("界", 240), kConversation, true},
        {"   ", kConversation, false},
        {"\u3000", kConversation, false},
        {"a\tb", kConversation, false},
        {"a\nb", kConversation, false},
        {"a\u0085b", kConversation, false},
        {"ok", "1234567", false},
        {"ok", "12345678", true},
        {"ok", repeat("x", 80), true},
        {"ok", repeat("x", 81), false},
        {"ok", "conv.0001", false},
        {"ok", "conv 0001", false},
        {"ok", "conv-ö001", false},
        {"ok", "conv_0001", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " / " + c.conversation);
        // The square is the same valid one for each case, so only the name or the conversation can
        // decide the outcome.
        auto r = save(c.name, {square(1, 1, 1)}, c.conversation);
        EXPECT_EQ(r.has_value(), c.accepted);
        // A bad name and a bad conversation give the same code and message, so a caller cannot
        // tell from the error which one was wrong.
        if (!r) {
            EXPECT_EQ(r.error(), tellan::CommandError("INVALID_BOUNDARY",
                                                      "A conversation ID and a nonempty range name are required"));
        }
    }
    // The ring starts at (1, 1) but ends at (1, 1.5). The refusal shares its code with the naming
    // errors and differs only in its message.
    auto bad_geometry = save("ok", {{{{1, 1}, {2, 1}, {2, 2}, {1, 1.5}}}});
    ASSERT_FALSE(bad_geometry);
    EXPECT_EQ(bad_geometry.error(), tellan::CommandError("INVALID_BOUNDARY", "Boundary rings must be closed"));
}

TEST_F(BoundaryStoreTest, RangesAreFoundOnlyThroughTheirAccountAndConversation) {
    auto a = save("A", {square(1, 1, 1)}).value();
    auto b = save("B", {square(3, 3, 1)}).value();
    save("A", {square(1, 1, 1)}).value();  // a repeat does not move A
    auto ledger = open();
    auto found = boundary_store_get(ledger, kOwner, kConversation, a.summary.boundaryId);
    // There are two levels to check: the outer result says whether the lookup worked, the inner
    // optional whether a range was found.
    ASSERT_TRUE(found && *found);
    EXPECT_EQ(**found, a);
    // Each pair changes one half of the key, the conversation or the account, and keeps the other
    // half right.
    for (auto [owner, conversation] : {std::pair{kOwner, "conv-0002"}, std::pair{"user-2", kConversation}}) {
        auto missing = boundary_store_get(ledger, owner, conversation, a.summary.boundaryId);
        // A range that is not found is a successful, empty answer in the store. Only the command
        // functions, tested further down, turn it into an error.
        ASSERT_TRUE(missing);
        EXPECT_FALSE(*missing);
    }
    auto list = boundary_store_list(ledger, kOwner, kConversation).value();
    ASSERT_EQ(list.size(), 2u);
    // The list is in the order of the first save.
    EXPECT_EQ(list[0], a.summary);
    EXPECT_EQ(list[1], b.summary);
    EXPECT_TRUE(boundary_store_list(ledger, "user-2", kConversation).value().empty());
    EXPECT_TRUE(boundary_store_list(ledger, kOwner, "unknown-conv").value().empty());
}

TEST_F(BoundaryStoreTest, UnreadableBodiesAreStorageErrors) {
    auto a = save("A", {square(1, 1, 1)}).value();
    const std::string id = a.summary.boundaryId;
    // Writes to the row directly, past the checks that saving makes. The ledger is local, so the
    // update is finished before a reader opens its own. ASSERT_TRUE leaves only the lambda: a
    // failed update marks the test as failed, but the test goes on.
    auto set_body = [&](const std::string& body) {
        auto ledger = open();
        auto stmt = ledger.db.prepare("UPDATE boundaries SET body=?1 WHERE boundary_id=?2").value();
        stmt.bind(1, body).bind(2, id);
        ASSERT_TRUE(stmt.run());
    };
    const std::string good = tellan::json::to_text(a);
    const std::string geometry = good.substr(good.find(",\"geometry\""));

    // An extra member and another member order read the same.
    set_body("{\"extra\":[1,{}]," + good.substr(1));
    {
        auto ledger = open();
        EXPECT_EQ(boundary_store_get(ledger, kOwner, kConversation, id).value().value(), a);
    }
    struct Case {
        std::string body;
        std::string message_start;
    };
    // The last body lacks nearly every member, yet the error names `geometry`, so that member is
    // missed before those of the summary.
    const Case cases[] = {
        {fmt::format(R"({{"boundaryId":"{}","name":"A","bounds":[1.0,1.0,2.0,2.0],"polygonCount":1,)"
                     R"("createdAt":"2026-01-01T00:00:00Z"{}}})",
                     id, geometry),
         "missing field `inputIds`"},
        {fmt::format(R"({{"boundaryId":"{}","name":"A","bounds":[1.0,1.0,2.0],"polygonCount":1,"inputIds":[],)"
                     R"("createdAt":"2026-01-01T00:00:00Z"{}}})",
                     id, geometry),
         "invalid length 3, expected an array of length 4"},
        {R"({"name":"A"})", "missing field `geometry`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        set_body(c.body);
        auto ledger = open();
        auto got = boundary_store_get(ledger, kOwner, kConversation, id);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().code, "STORAGE_ERROR");
        // Only the start of the message is compared, which leaves open what the parser adds after
        // it.
        EXPECT_TRUE(got.error().message.starts_with(c.message_start)) << got.error().message;
        // One unreadable row fails the whole list; it is not left out silently.
        auto list = boundary_store_list(ledger, kOwner, kConversation);
        ASSERT_FALSE(list);
        EXPECT_EQ(list.error(), got.error());
        // Combining passes the read error on unchanged instead of reporting the range as missing
        // from the conversation.
        auto combined = boundary_store_combine(ledger, kOwner, kConversation, {id}, std::nullopt);
        ASSERT_FALSE(combined);
        EXPECT_EQ(combined.error(), got.error());
    }
}

TEST_F(BoundaryStoreTest, CombiningSortsTheSelectionAndConcatenatesPolygons) {
    auto b = save("dir/b.geojson", {square(5, 5, 1)}).value();
    auto a = save("a", {square(1, 1, 1), square(3, 3, 1)}).value();
    // The order of the identifiers does not follow the order of saving, so the two ranges are
    // sorted here the way the store sorts them. The reference keeps the temporary pair alive to
    // the end of the test.
    const auto& [first, second] = a.summary.boundaryId < b.summary.boundaryId ? std::pair{a, b} : std::pair{b, a};
    auto ledger = open();
    auto combined =
        boundary_store_combine(ledger, kOwner, kConversation,
                               {second.summary.boundaryId, first.summary.boundaryId, second.summary.boundaryId},
                               std::nullopt);
    ASSERT_TRUE(combined) << combined.error().message;
    // The selection was second, first, second: it comes back sorted and with the repeat dropped.
    EXPECT_EQ(combined->summary.inputIds, (std::vector{first.summary.boundaryId, second.summary.boundaryId}));
    Polygons expected = first.geometry.polygons;
    expected.insert(expected.end(), second.geometry.polygons.begin(), second.geometry.polygons.end());
    EXPECT_TRUE(tellan::core::boundary_polygons_equal(combined->geometry.polygons, expected));
    // Two polygons from "a" and one from "b" are joined end to end, not merged into fewer.
    EXPECT_EQ(combined->summary.polygonCount, 3u);
    // Gives the expected short name for the two names used here only: the folder and the extension
    // go, so "dir/b.geojson" becomes "b".
    auto base = [](const StoredBoundary& r) { return r.summary.name == "dir/b.geojson" ? std::string("b") : r.summary.name; };
    EXPECT_EQ(combined->summary.name, base(first) + "、" + base(second));

    // The same selection in any order is the same range; the sources stay.
    auto again = boundary_store_combine(ledger, kOwner, kConversation,
                                        {first.summary.boundaryId, second.summary.boundaryId}, std::nullopt);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *combined);
    // The two sources and one combined range; the second combine added nothing.
    EXPECT_EQ(boundary_store_list(ledger, kOwner, kConversation).value().size(), 3u);

    // One source is enough, and a given name takes the place of the derived one.
    auto named = boundary_store_combine(ledger, kOwner, kConversation, {first.summary.boundaryId}, "Both");
    ASSERT_TRUE(named);
    EXPECT_EQ(named->summary.name, "Both");
    EXPECT_EQ(named->summary.inputIds, std::vector{first.summary.boundaryId});
}

TEST_F(BoundaryStoreTest, CombiningRefusals) {
    auto a = save("A", {square(1, 1, 1)}).value();
    auto other = save("O", {square(2, 2, 1)}, "conv-0002").value();
    auto ledger = open();
    struct Case {
        std::vector<std::string> ids;
        std::optional<std::string> name;
        tellan::CommandError error;
    };
    // An unknown identifier and one from another conversation get the same refusal. A missing name
    // asks for a derived one, but an empty or blank name is refused.
    const Case cases[] = {
        {{}, std::nullopt, {"INVALID_BOUNDARY_SELECTION", "Choose at least one saved range"}},
        {{a.summary.boundaryId, "range-unknown"},
         std::nullopt,
         {"BOUNDARY_NOT_IN_CONVERSATION", "A selected range is missing or belongs to another conversation"}},
        {{a.summary.boundaryId, other.summary.boundaryId},
         std::nullopt,
         {"BOUNDARY_NOT_IN_CONVERSATION", "A selected range is missing or belongs to another conversation"}},
        {{a.summary.boundaryId}, "  ", {"INVALID_BOUNDARY", "A conversation ID and a nonempty range name are required"}},
        {{a.summary.boundaryId}, "", {"INVALID_BOUNDARY", "A conversation ID and a nonempty range name are required"}},
    };
    for (const auto& c : cases) {
        auto r = boundary_store_combine(ledger, kOwner, kConversation, c.ids, c.name);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
    // Only "A" is listed, so no refused combination left a range behind in this conversation.
    EXPECT_EQ(boundary_store_list(ledger, kOwner, kConversation).value().size(), 1u);
}

TEST_F(BoundaryStoreTest, CombiningAtThePolygonLimit) {
    Polygons many;
    // Lays the squares out 64 to a row, 2 degrees apart and 1 wide, so none touch. The last one, i
    // = 1022, is in column 62 of row 15, at (-46, -30).
    for (int i = 0; i < 1023; ++i) many.push_back(square(-170 + (i % 64) * 2.0, -60 + (i / 64) * 2.0, 1));
    auto big = save("big", many).value();
    auto one = save("one", {square(150, 60, 1)}).value();
    auto two = save("two", {square(152, 60, 1)}).value();
    auto ledger = open();
    auto at_limit = boundary_store_combine(ledger, kOwner, kConversation, {big.summary.boundaryId, one.summary.boundaryId},
                                           std::nullopt);
    ASSERT_TRUE(at_limit) << at_limit.error().message;
    // 1023 + 1 is exactly the limit and passes; the third source below makes 1025 and is refused.
    EXPECT_EQ(at_limit->summary.polygonCount, 1024u);
    auto over = boundary_store_combine(ledger, kOwner, kConversation,
                                       {big.summary.boundaryId, one.summary.boundaryId, two.summary.boundaryId},
                                       std::nullopt);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), tellan::CommandError("INVALID_BOUNDARY", "Boundary polygon count is unsupported"));
}

TEST(CombinedRangeName, JoinsBaseNamesAndShortensLongOnes) {
    EXPECT_EQ(combined_range_name({"a", "b"}), "a、b");
    // Everything up to the last slash or backslash goes, then the extension, then "-AreaCity-"
    // with its eight digits. The extension is matched by case, so "Lake.JSON" stays whole.
    EXPECT_EQ(combined_range_name({"C:\\data\\Beijing-AreaCity-20240101.geojson", "x/y/Park.json", "Lake.JSON"}),
              "Beijing、Park、Lake.JSON");
    // Seven digits are not a date suffix, so only the extension is removed. "dir/" has an empty
    // base name, which leaves the separator at the end.
    EXPECT_EQ(combined_range_name({"Town-AreaCity-2024010.geojson", "dir/"}), "Town-AreaCity-2024010、");
    // 99 + 1 + 100 = 200 characters are kept whole; 201 are cut to 160.
    EXPECT_EQ(combined_range_name({repeat("界", 99), repeat("b", 100)}), repeat("界", 99) + "、" + repeat("b", 100));
    // 100 + 1 + 100 is 201 characters. The first 160 are kept, which is 100 + 1 + 59, and the
    // ending with the number of ranges is added after them.
    EXPECT_EQ(combined_range_name({repeat("界", 100), repeat("b", 100)}),
              repeat("界", 100) + "、" + repeat("b", 59) + "等 2 个范围");
    // 20 names of 10 characters with 19 separators make 219, which is over the limit.
    std::vector<std::string> twenty(20, repeat("n", 10));
    EXPECT_EQ(combined_range_name(twenty).substr(combined_range_name(twenty).size() - std::string("等 20 个范围").size()),
              "等 20 个范围");
}

// The combined range covers exactly the area of its sources, as GEOS computes it.
TEST_F(BoundaryStoreTest, CombinedAreaEqualsTheUnionOfItsSources) {
    // The second ring is a hole of area 1 in a square of area 16.
    Polygon with_hole = square(20, 20, 4);
    with_hole.push_back({{21, 21}, {22, 21}, {22, 22}, {21, 22}, {21, 21}});
    auto a = save("A", {square(0, 0, 2), with_hole}).value();
    auto b = save("B", {square(1, 1, 2)}).value();  // overlaps A's first polygon
    auto c = save("C", {square(21.25, 21.25, 0.5)}).value();  // an island in A's hole
    auto ledger = open();
    auto combined = boundary_store_combine(ledger, kOwner, kConversation,
                                           {a.summary.boundaryId, b.summary.boundaryId, c.summary.boundaryId},
                                           std::nullopt)
                        .value();

    GEOSContextHandle_t geos = GEOS_init_r();
    // The first ring becomes the shell and the rest become holes. Each GEOS create call takes
    // ownership of what it is given, sequence to ring to polygon to collection, so destroying the
    // collection frees them all. The caller owns the returned union.
    auto to_geos = [&](const Polygons& polygons) {
        std::vector<GEOSGeometry*> parts;
        for (const auto& polygon : polygons) {
            std::vector<GEOSGeometry*> rings;
            for (const auto& ring : polygon) {
                GEOSCoordSequence* seq = GEOSCoordSeq_create_r(geos, static_cast<unsigned>(ring.size()), 2);
                for (unsigned i = 0; i < ring.size(); ++i) GEOSCoordSeq_setXY_r(geos, seq, i, ring[i][0], ring[i][1]);
                rings.push_back(GEOSGeom_createLinearRing_r(geos, seq));
            }
            parts.push_back(GEOSGeom_createPolygon_r(geos, rings[0], rings.data() + 1,
                                                     static_cast<unsigned>(rings.size() - 1)));
        }
        GEOSGeometry* collection = GEOSGeom_createCollection_r(geos, GEOS_GEOMETRYCOLLECTION, parts.data(),
                                                               static_cast<unsigned>(parts.size()));
        // The union counts overlapping parts once, so the areas can be compared however the
        // polygons are split or ordered.
        GEOSGeometry* area = GEOSUnaryUnion_r(geos, collection);
        GEOSGeom_destroy_r(geos, collection);
        return area;
    };
    Polygons sources;
    for (const auto* r : {&a, &b, &c}) sources.insert(sources.end(), r->geometry.polygons.begin(), r->geometry.polygons.end());
    GEOSGeometry* expected = to_geos(sources);
    GEOSGeometry* actual = to_geos(combined.geometry.polygons);
    GEOSGeometry* difference = GEOSSymDifference_r(geos, expected, actual);
    // The start values are wrong on purpose: if GEOSArea_r fails and writes nothing, the checks
    // below fail too.
    double expected_area = 0, difference_area = 1;
    GEOSArea_r(geos, expected, &expected_area);
    GEOSArea_r(geos, difference, &difference_area);
    // 4 + 4 - 1 overlap, 16 - 1 hole, 0.25 island
    EXPECT_DOUBLE_EQ(expected_area, 22.25);
    EXPECT_EQ(difference_area, 0.0);
    // GEOSEquals_r returns 2 on an error, so the result is compared with 1 and not just tested for
    // nonzero.
    EXPECT_EQ(GEOSEquals_r(geos, expected, actual), 1);
    for (auto* g : {expected, actual, difference}) GEOSGeom_destroy_r(geos, g);
    GEOS_finish_r(geos);
}

TEST_F(BoundaryStoreTest, ConcurrentSavesOfOneRangeStoreOneRow) {
    // The processes are forked before the threads start, because a child gets only the calling
    // thread and would keep locks held by the others locked for good.
    std::vector<pid_t> children;
    for (int i = 0; i < 3; ++i) {
        pid_t pid = ::fork();
        if (pid == 0) {
            // A failed check in a child would not reach the parent's test, so the child reports
            // through its exit status. It opens its own ledger for each save and shares no
            // connection with the parent.
            bool ok = true;
            for (int k = 0; k < 20 && ok; ++k) {
                auto ledger = ledger_open(path_);
                ok = ledger && boundary_store_save(*ledger, kOwner, kConversation, "Same", geometry_of({square(1, 1, 1)}), {});
            }
            ::_exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    std::vector<std::thread> threads;
    // Atomic because three threads add to it.
    std::atomic<int> failures{0};
    for (int i = 0; i < 3; ++i)
        threads.emplace_back([&] {
            for (int k = 0; k < 20; ++k) {
                auto ledger = ledger_open(path_);
                if (!ledger || !boundary_store_save(*ledger, kOwner, kConversation, "Same", geometry_of({square(1, 1, 1)}), {}))
                    ++failures;
            }
        });
    for (auto& t : threads) t.join();
    for (pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(failures.load(), 0);
    // 3 processes and 3 threads with 20 saves each make 120 saves, which must end as one range
    // with one owner entry.
    EXPECT_EQ(row_count("boundaries"), 1);
    EXPECT_EQ(row_count("boundary_owners"), 1);
}

// Needs only the path from the base fixture, since the commands open the ledger themselves.
class BoundaryCommandsTest : public TempLedgerTest {};

TEST_F(BoundaryCommandsTest, CommandsOpenTheLedgerAndAnswerInTheirOwnWords) {
    EXPECT_TRUE(boundaries_list(path_, kOwner, kConversation).value().empty());
    auto saved = boundaries_save(path_, kOwner, kConversation, "Park", geometry_of({square(1, 1, 1)}));
    ASSERT_TRUE(saved) << saved.error().message;
    auto again = boundaries_save(path_, kOwner, kConversation, "Park", geometry_of({square(1, 1, 1)}));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->summary.boundaryId, saved->summary.boundaryId);
    EXPECT_EQ(again->summary.createdAt, saved->summary.createdAt);
    EXPECT_EQ(boundaries_get(path_, kOwner, kConversation, saved->summary.boundaryId).value(), *saved);

    // Wrong conversation, wrong account and unknown identifier all give this one answer.
    const tellan::CommandError not_here("BOUNDARY_NOT_IN_CONVERSATION", "当前会话没有这个范围，请先查询或导入范围");
    EXPECT_EQ(boundaries_get(path_, kOwner, "conv-0002", saved->summary.boundaryId).error(), not_here);
    EXPECT_EQ(boundaries_get(path_, "user-2", kConversation, saved->summary.boundaryId).error(), not_here);
    EXPECT_EQ(boundaries_get(path_, kOwner, kConversation, "range-none").error(), not_here);

    auto combined = boundaries_combine(path_, kOwner, kConversation, {saved->summary.boundaryId}, std::nullopt);
    ASSERT_TRUE(combined);
    EXPECT_EQ(combined->summary.name, "Park");
    EXPECT_EQ(boundaries_combine(path_, kOwner, kConversation, {saved->summary.boundaryId}, "").error().code,
              "INVALID_BOUNDARY");
    // "Park" and the range combined from it share name, geometry and conversation but are two
    // ranges, because the source list is part of the identifier. The refused empty name added
    // none.
    EXPECT_EQ(boundaries_list(path_, kOwner, kConversation).value().size(), 2u);
}

TEST_F(BoundaryCommandsTest, ALedgerThatCannotBeOpenedFailsEveryCommand) {
    // A folder in place of the file.
    std::filesystem::create_directories(path_);
    // The expected error is taken from ledger_open itself, so the test does not depend on the
    // wording of the message.
    auto expected = ledger_open(path_).error();
    EXPECT_EQ(boundaries_list(path_, kOwner, kConversation).error(), expected);
    // "range-x" was never saved, but the opening error comes before any lookup.
    EXPECT_EQ(boundaries_get(path_, kOwner, kConversation, "range-x").error(), expected);
    EXPECT_EQ(boundaries_save(path_, kOwner, kConversation, "P", geometry_of({square(1, 1, 1)})).error(), expected);
    EXPECT_EQ(boundaries_combine(path_, kOwner, kConversation, {"range-x"}, std::nullopt).error(), expected);
}

}  // namespace tellan::task_engine
