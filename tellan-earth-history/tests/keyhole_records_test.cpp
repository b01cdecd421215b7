/*
 * Fixes the JSON texts of roots, date records, snapshots and frozen selections, and the rules for
 * reading them back. Writers are compared with literal texts, so member order and escaping count
 * as part of the form. Date records are built from a packed number and checked against the
 * calendar, and packing the resulting text must return the same number. Reading is tested by round
 * trips and by malformed texts whose exact error messages are expected.
 */
#include <gtest/gtest.h>

#include "tellan/earth_history/keyhole_records.hpp"

namespace tellan::earth_history {
namespace {

// Providers are given as 10 then 2 and must come out as 2 then 10; sorting the keys as text would
// put "10" first. Key bytes are written as plain numbers, and an empty key or provider map still
// appears.
TEST(KeyholeRecords, RootTextHasFixedOrderAndForms) {
    const std::string id(64, 'c');
    struct Case {
        const char* name;
        Root root;
        std::string text;
    };
    const Case cases[] = {
        {"empty key and providers", Root{id, 1, {}, {}},
         R"({"id":")" + id + R"(","epoch":1,"key":[],"providers":{}})"},
        {"providers in numeric order", Root{id, 4294967295u, {0, 7, 255}, {{10, "ten"}, {2, "two"}}},
         R"({"id":")" + id + R"(","epoch":4294967295,"key":[0,7,255],"providers":{"2":"two","10":"ten"}})"},
        {"credit escapes, UTF-8 kept", Root{id, 1003, {42}, {{5, "say \"hi\"\n© Müller"}}},
         R"({"id":")" + id + R"(","epoch":1003,"key":[42],"providers":{"5":"say \"hi\"\n© Müller"}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto text = write_root_text(c.root);
        EXPECT_EQ(text, c.text);
        // A second write must give the same text, so the output depends on the root alone.
        EXPECT_EQ(write_root_text(c.root), text);
    }
}

TEST(KeyholeRecords, DateRecordIsAppendedAsOneObject) {
    std::string out = R"({"cellPath":"0123","record":)";
    // The writer appends to what the string already holds and closes only its own object, so the
    // caller adds the outer brace.
    write_date_record_text({"2019-06-14", 1033934, 977, 12}, out);
    out += '}';
    EXPECT_EQ(out, R"({"cellPath":"0123","record":{"date":"2019-06-14","packed":1033934,"epoch":977,"provider":12}})");
}

}  // namespace
}  // namespace tellan::earth_history

namespace tellan::earth_history {
namespace {

// A packed date is year * 512 + month * 32 + day: 2019 * 512 + 6 * 32 + 14 = 1033934. A valid date
// is still refused when its epoch or provider is 0.
TEST(KeyholeRecords, DatesAreMadeOnlyOfCalendarDaysWithEpochAndProvider) {
    struct Case {
        std::uint32_t packed, epoch, provider;
        const char* date;  // nullptr: no record
    };
    const Case cases[] = {
        {1033934, 977, 12, "2019-06-14"},
        {2020 * 512 + 2 * 32 + 29, 1, 1, "2020-02-29"},
        {2019 * 512 + 2 * 32 + 29, 1, 1, nullptr},  // no 29 February in 2019
        {1900 * 512 + 2 * 32 + 29, 1, 1, nullptr},  // nor in 1900
        {2019 * 512 + 13 * 32 + 1, 1, 1, nullptr},
        {2019 * 512 + 6 * 32 + 0, 1, 1, nullptr},
        {999 * 512 + 6 * 32 + 1, 1, 1, nullptr},  // no four-digit year
        {1033934, 0, 12, nullptr},
        {1033934, 977, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.packed);
        auto record = date_record(c.packed, c.epoch, c.provider);
        if (!c.date) {
            EXPECT_FALSE(record);
            // The rest of the loop body dereferences the record, so a refused case has to leave
            // here.
            continue;
        }
        ASSERT_TRUE(record);
        EXPECT_EQ(record->date, c.date);
        EXPECT_EQ(pack_date(c.date), c.packed);
    }
    // The text form is strict: two-digit months, a four-digit year, hyphens, a real calendar day,
    // and nothing before or after.
    for (const char* text : {"2019-6-14", "2019-06-31", "19-06-14", "2019/06/14", " 2019-06-14", "2019-06-14x"})
        EXPECT_FALSE(pack_date(text)) << text;
}

TEST(KeyholeRecords, StoredRecordsReadBackAndRefuseWhatIsOutOfForm) {
    const Root root{std::string(64, 'c'), 977, {0, 7, 255}, {{2, "two"}, {10, "say \"hi\"\n"}}};
    EXPECT_EQ(read_root_text(write_root_text(root)), root);
    const Snapshot snapshot{std::string(64, 'd'), root, "2019-06-14", std::string(kSnapshotVersion)};
    EXPECT_EQ(read_snapshot_text(write_snapshot_text(snapshot)), snapshot);

    const std::vector<SelectionCell> cells{{"0213", "flatfile?db=tm&f1-0213-i.977-fc6ce", {"2019-06-14", 1033934, 977, 12}}};
    // The digest is computed from the same cells that are stored, so the expected text below takes
    // it from the struct instead of a literal.
    const FrozenSelection frozen{std::string(64, 'd'), {5, 3, 4}, cells, selection_digest(cells)};
    const std::string text = write_frozen_selection_text(frozen);
    EXPECT_EQ(text, R"({"snapshot_id":")" + std::string(64, 'd') +
                        R"(","grid":[5,3,4],"cells":[{"cellPath":"0213","path":"flatfile?db=tm&f1-0213-i.977-fc6ce",)"
                        R"("record":{"date":"2019-06-14","packed":1033934,"epoch":977,"provider":12}}],"sha256":")" +
                        frozen.sha256 + "\"}");
    EXPECT_EQ(read_frozen_selection_text(text), frozen);

    const std::string id(64, 'd');
    const std::string cell = R"({"cellPath":"0","path":"p","record":{"date":"2019-06-14","packed":1033934,"epoch":977,"provider":12}})";
    struct Case {
        const char* name;
        std::string text;
        const char* error;  // nullptr: read
    };
    // The short texts carry "s" as sha256 and are still read, so reading does not compare the
    // digest with the cells. Column 31 in the short grid case is the closing bracket of the array.
    // The last case changes the date to 06-15 while the packed number still means 06-14.
    const Case cases[] = {
        {"unknown keys skipped", R"({"snapshot_id":"x","extra":1,"grid":[1,2,3],"cells":[],"sha256":"s"})", nullptr},
        {"sequence form", R"(["x",[1,2,3],[],"s"])", nullptr},
        {"short grid", R"({"snapshot_id":"x","grid":[1,2],"cells":[],"sha256":"s"})",
         "invalid length 2, expected an array of length 3 at line 1 column 31"},
        {"date not its packed form", R"({"snapshot_id":"x","grid":[1,2,3],"cells":[)" +
                                         std::string(cell).replace(cell.find("06-14"), 5, "06-15") + R"(],"sha256":"s"})",
         "date record 2019-06-15 is out of form"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = read_frozen_selection_text(c.text);
        if (!c.error) {
            // The streamed part is evaluated only when the check fails, so error() is not called
            // on a successful read.
            EXPECT_TRUE(read) << read.error();
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error(), c.error);
        }
    }
    EXPECT_EQ(read_root_text(R"({"id":")" + id + R"(","epoch":0,"key":[],"providers":{}})").error(), "root epoch is 0");
    // A leading zero is refused, so a provider number has one spelling and "02" cannot stand
    // beside "2".
    EXPECT_EQ(read_root_text(R"({"id":")" + id + R"(","epoch":1,"key":[],"providers":{"02":"x"}})").error(),
              "provider number 02 is not a decimal number");
    // Key entries are bytes, so 255 is the largest accepted; column 93 is the last digit of 256.
    EXPECT_EQ(read_root_text(R"({"id":")" + id + R"(","epoch":1,"key":[256],"providers":{}})").error(),
              "invalid value: integer `256`, expected u8 at line 1 column 93");
}

}  // namespace
}  // namespace tellan::earth_history
