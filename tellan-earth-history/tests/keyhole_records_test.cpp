#include <gtest/gtest.h>

#include "tellan/earth_history/keyhole_records.hpp"

namespace tellan::earth_history {
namespace {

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
        EXPECT_EQ(write_root_text(c.root), text);
    }
}

TEST(KeyholeRecords, DateRecordIsAppendedAsOneObject) {
    std::string out = R"({"cellPath":"0123","record":)";
    write_date_record_text({"2019-06-14", 1033934, 977, 12}, out);
    out += '}';
    EXPECT_EQ(out, R"({"cellPath":"0123","record":{"date":"2019-06-14","packed":1033934,"epoch":977,"provider":12}})");
}

}  // namespace
}  // namespace tellan::earth_history
