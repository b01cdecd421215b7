// Record declarations: map and sequence forms, policies, member errors, enumerations, tagged forms.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "tellan/base/json/record.hpp"

namespace json = tellan::json;

namespace fixtures {

struct Artifact {
    std::string url;
    std::string signature;
    std::uint64_t bytes = 0;
    std::string sha256;
};
constexpr auto json_record(json::tag<Artifact>) {
    using namespace json::decl;
    return record<Artifact>("Artifact", rejecting, field("url", &Artifact::url),
                            field("signature", &Artifact::signature), field("bytes", &Artifact::bytes),
                            field("sha256", &Artifact::sha256));
}

struct Item {
    std::string name;
    std::uint8_t level = 0;
    std::optional<std::string> note;
    std::uint32_t count = 7;
};
constexpr auto json_record(json::tag<Item>) {
    using namespace json::decl;
    return record<Item>("Item", skipping, field("name", &Item::name), field("level", &Item::level),
                        field("note", &Item::note).skip_if_none(), field("count", &Item::count).defaulted());
}

struct Padded {
    std::uint32_t first = 1;
    std::string second;
};
constexpr auto json_record(json::tag<Padded>) {
    using namespace json::decl;
    return record<Padded>("Padded", rejecting, field("first", &Padded::first).defaulted(),
                          field("second", &Padded::second));
}

struct Single {
    std::string id;
};
constexpr auto json_record(json::tag<Single>) {
    using namespace json::decl;
    return record<Single>("Single", rejecting, field("id", &Single::id));
}

struct Pair {
    std::string id;
    std::string name;
};
constexpr auto json_record(json::tag<Pair>) {
    using namespace json::decl;
    return record<Pair>("Pair", rejecting, field("id", &Pair::id), field("name", &Pair::name));
}

// A second name read into `since`.
struct Renamed {
    std::string id;
    std::string since;
};
constexpr auto json_record(json::tag<Renamed>) {
    using namespace json::decl;
    return record<Renamed>("Renamed", rejecting, field("since", &Renamed::since).also("startedAt"),
                           field("id", &Renamed::id));
}

struct Empty {};
constexpr auto json_record(json::tag<Empty>) { return json::record<Empty>("Empty", json::decl::rejecting); }

struct Shapes {
    std::array<double, 6> transform{};
    std::tuple<std::string, std::int64_t> pair;
    std::map<std::string, std::uint16_t> sizes;
    std::vector<std::vector<double>> rings;
    double scale = 0;
    json::Value extra;
};
constexpr auto json_record(json::tag<Shapes>) {
    using namespace json::decl;
    return record<Shapes>("Shapes", rejecting, field("transform", &Shapes::transform), field("pair", &Shapes::pair),
                          field("sizes", &Shapes::sizes), field("rings", &Shapes::rings),
                          field("scale", &Shapes::scale), field("extra", &Shapes::extra).defaulted());
}

enum class Permission { confirmEach, fullAccess };
constexpr auto json_enum(json::tag<Permission>) {
    return json::enumeration<Permission>(
        "WorkspacePermission", {{Permission::confirmEach, "confirmEach"}, {Permission::fullAccess, "fullAccess"}});
}

struct Request {
    std::string targetCrs;
    std::vector<std::uint8_t> zoomLevels;
};
constexpr auto json_record(json::tag<Request>) {
    using namespace json::decl;
    return record<Request>("Request", rejecting, field("targetCrs", &Request::targetCrs),
                           field("zoomLevels", &Request::zoomLevels));
}

struct Spec {
    std::optional<std::string> connectionId;
    Request request;
};
constexpr auto json_record(json::tag<Spec>) {
    using namespace json::decl;
    return record<Spec>("VectorSpec", skipping, field("connectionId", &Spec::connectionId).skip_if_none(),
                        embed(&Spec::request));
}

struct Circle {
    double r = 0;
};
constexpr auto json_record(json::tag<Circle>) {
    using namespace json::decl;
    return record<Circle>("Circle", rejecting, field("r", &Circle::r));
}
struct Square {
    double side = 0;
};
constexpr auto json_record(json::tag<Square>) {
    using namespace json::decl;
    return record<Square>("Square", rejecting, field("side", &Square::side));
}

struct Shape : std::variant<Circle, Square> {
    using variant::variant;
};
constexpr auto json_tagged(json::tag<Shape>) { return json::tagged<Shape>("Shape", "type", {"circle", "square"}); }

struct Job : std::variant<Circle, Square> {
    using variant::variant;
};
constexpr auto json_tagged(json::tag<Job>) { return json::tagged<Job>("Job", "kind", "spec", {"circle", "square"}); }

}  // namespace fixtures

namespace fixtures {
namespace {

template <class T>
std::string text_error(std::string_view text) {
    auto r = json::from_text<T>(text);
    return r ? std::string("ok") : r.error();
}

template <class T>
std::string value_error(std::string_view text) {
    auto v = json::parse(text);
    if (!v) return "bad fixture: " + v.error();
    auto r = json::from_value<T>(*v);
    return r ? std::string("ok") : r.error();
}

TEST(JsonRecord, MapFormErrorsFromText) {
    struct Case {
        std::string_view text;
        std::string_view error;
    };
    const Case cases[] = {
        {R"({"url":"u","signature":"s","bytes":1,"sha256":"h"})", "ok"},
        {R"({"url":"u","signature":"s","bytes":1})", "missing field `sha256` at line 1 column 37"},
        {R"({"url":"u","size":1})", "unknown field `size`, expected one of `url`, `signature`, `bytes`, `sha256` at line 1 column 17"},
        {R"({"url":"u","url":"v"})", "duplicate field `url` at line 1 column 16"},
        {R"({"url":7})", "invalid type: integer `7`, expected a string at line 1 column 8"},
        {R"({"url":"u","bytes":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 21"},
        {R"({"url":"u","bytes":2.0})", "invalid type: floating point `2.0`, expected u64 at line 1 column 22"},
        {R"({"url":null})", "invalid type: null, expected a string at line 1 column 11"},
        {R"({"url":[1]})", "invalid type: sequence, expected a string at line 1 column 7"},
        {R"("x")", "invalid type: string \"x\", expected struct Artifact at line 1 column 3"},
        {R"({"url":"u", "signature":"s","bytes":1,"sha256":"h","Url":1})",
         "unknown field `Url`, expected one of `url`, `signature`, `bytes`, `sha256` at line 1 column 56"},
    };
    for (const auto& c : cases) EXPECT_EQ(text_error<Artifact>(c.text), c.error) << c.text;
}

TEST(JsonRecord, ValueFormVisitsKeysInAscendingOrder) {
    // Text reports the first wrong member of the text; a value, the first in key order.
    EXPECT_EQ(text_error<Item>(R"({"name":1,"level":"x"})"), "invalid type: integer `1`, expected a string at line 1 column 9");
    EXPECT_EQ(value_error<Item>(R"({"name":1,"level":"x"})"), "invalid type: string \"x\", expected u8");
    EXPECT_EQ(value_error<Artifact>(R"({"url":"u","signature":"s","bytes":1})"), "missing field `sha256`");
    EXPECT_EQ(value_error<Artifact>(R"({"url":"u","Url":"s"})"),
              "unknown field `Url`, expected one of `url`, `signature`, `bytes`, `sha256`");
}

TEST(JsonRecord, OptionalDefaultedAndSkippedMembers) {
    auto item = json::from_text<Item>(R"({"name":"a","level":255,"note":null,"Name":{"deep":[1,{"x":2}]}})");
    ASSERT_TRUE(item) << item.error();
    EXPECT_EQ(item->level, 255);
    EXPECT_FALSE(item->note);
    EXPECT_EQ(item->count, 7u);
    EXPECT_EQ(json::to_text(*item), R"({"name":"a","level":255,"count":7})");
    EXPECT_EQ(text_error<Item>(R"({"name":"a","level":256})"), "invalid value: integer `256`, expected u8 at line 1 column 23");
    EXPECT_EQ(text_error<Item>(R"({"name":null,"level":1})"), "invalid type: null, expected a string at line 1 column 12");
    EXPECT_EQ(text_error<Item>(R"({"name":"a","level":1,"x":[1,}]})"), "expected value at line 1 column 30");
}

TEST(JsonRecord, SequenceForm) {
    struct Case {
        std::string_view text;
        std::string_view text_error;
        std::string_view value_error;
    };
    const Case artifact_cases[] = {
        {R"(["u","s",1,"h"])", "ok", "ok"},
        {"[]", "invalid length 0, expected struct Artifact with 4 elements at line 1 column 2",
         "invalid length 0, expected struct Artifact with 4 elements"},
        {R"(["u","s",1])", "invalid length 3, expected struct Artifact with 4 elements at line 1 column 11",
         "invalid length 3, expected struct Artifact with 4 elements"},
        {R"(["u","s",1,"h",5])", "trailing characters at line 1 column 16",
         "invalid length 5, expected fewer elements in array"},
        {R"(["u","s",1,"h",])", "trailing comma at line 1 column 16",
         "bad fixture: trailing comma at line 1 column 16"},
    };
    for (const auto& c : artifact_cases) {
        EXPECT_EQ(text_error<Artifact>(c.text), c.text_error) << c.text;
        EXPECT_EQ(value_error<Artifact>(c.text), c.value_error) << c.text;
    }
    // A defaulted first member that finds no element moves the count by one.
    EXPECT_EQ(text_error<Padded>("[]"), "invalid length 1, expected struct Padded with 2 elements at line 1 column 2");
    EXPECT_EQ(value_error<Padded>("[]"), "invalid length 1, expected struct Padded with 2 elements");
    EXPECT_EQ(text_error<Single>("[]"), "invalid length 0, expected struct Single with 1 element at line 1 column 2");
}

TEST(JsonRecord, ExpectedKeyLists) {
    EXPECT_EQ(text_error<Single>(R"({"x":1})"), "unknown field `x`, expected `id` at line 1 column 4");
    EXPECT_EQ(text_error<Pair>(R"({"x":1})"), "unknown field `x`, expected `id` or `name` at line 1 column 4");
    EXPECT_EQ(text_error<Empty>(R"({"x":1})"), "unknown field `x`, there are no fields at line 1 column 4");
    EXPECT_TRUE(json::from_text<Empty>("{}"));
}

TEST(JsonRecord, AliasReadsTheSameMemberAndIsListed) {
    auto r = json::from_text<Renamed>(R"({"id":"a","startedAt":"x"})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->since, "x");
    EXPECT_EQ(json::to_text(*r), R"({"since":"x","id":"a"})");
    EXPECT_EQ(text_error<Renamed>(R"({"since":"x","startedAt":"y"})"), "duplicate field `since` at line 1 column 24");
    EXPECT_EQ(text_error<Renamed>(R"({"x":1})"), "unknown field `x`, expected one of `since`, `startedAt`, `id` at line 1 column 4");
    EXPECT_EQ(value_error<Renamed>(R"({"x":1})"), "unknown field `x`, expected one of `since`, `startedAt`, `id`");
}

TEST(JsonRecord, FixedArraysTuplesMapsAndNestedLists) {
    const std::string good =
        R"({"transform":[1,2,3,4,5,6.5],"pair":["a",-3],"sizes":{"b":2,"a":1},"rings":[[1,2.5]],"scale":3})";
    auto s = json::from_text<Shapes>(good);
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->transform[5], 6.5);
    EXPECT_EQ(std::get<1>(s->pair), -3);
    EXPECT_EQ(s->scale, 3.0);
    EXPECT_EQ(json::to_text(*s),
              R"({"transform":[1.0,2.0,3.0,4.0,5.0,6.5],"pair":["a",-3],"sizes":{"a":1,"b":2},"rings":[[1.0,2.5]],"scale":3.0,"extra":null})");
    auto v = json::to_value(*s);
    EXPECT_EQ(json::to_text(v),
              R"({"extra":null,"pair":["a",-3],"rings":[[1.0,2.5]],"scale":3.0,"sizes":{"a":1,"b":2},"transform":[1.0,2.0,3.0,4.0,5.0,6.5]})");
    auto back = json::from_value<Shapes>(v);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(json::to_text(*back), json::to_text(*s));

    const std::string tail = R"(,"pair":["a",1],"sizes":{},"rings":[],"scale":1})";
    EXPECT_EQ(text_error<Shapes>(R"({"transform":[1,2,3])" + tail),
              "invalid length 3, expected an array of length 6 at line 1 column 20");
    EXPECT_EQ(text_error<Shapes>(R"({"transform":[1,2,3,4,5,6,7])" + tail), "trailing characters at line 1 column 27");
    EXPECT_EQ(value_error<Shapes>(R"({"transform":[1,2,3,4,5,6,7])" + tail),
              "invalid length 7, expected fewer elements in array");
    EXPECT_EQ(text_error<Shapes>(R"({"transform":[1,2,3,4,5,6],"pair":["a"])"),
              "invalid length 1, expected a tuple of size 2 at line 1 column 39");
    EXPECT_EQ(text_error<Shapes>(R"({"transform":[1,2,3,4,5,6],"pair":["a",1],"sizes":[])"),
              "invalid type: sequence, expected a map at line 1 column 50");
    EXPECT_EQ(text_error<Shapes>(R"({"transform":[1,2,3,4,5,6],"pair":["a",1],"sizes":{},"rings":{})"),
              "invalid type: map, expected a sequence at line 1 column 61");
}

TEST(JsonRecord, Enumerations) {
    struct Case {
        std::string_view text;
        std::string_view text_error;
        std::string_view value_error;
    };
    const Case cases[] = {
        {R"("fullAccess")", "ok", "ok"},
        {R"({"fullAccess":null})", "ok", "ok"},
        {R"("FullAccess")", "unknown variant `FullAccess`, expected `confirmEach` or `fullAccess` at line 1 column 12",
         "unknown variant `FullAccess`, expected `confirmEach` or `fullAccess`"},
        {R"({"fullAccess":true})", "invalid type: boolean `true`, expected unit at line 1 column 18",
         "invalid type: boolean `true`, expected unit"},
        {R"({"fullAccess":null,"confirmEach":null})", "expected value at line 1 column 18",
         "invalid value: map, expected map with a single key"},
        {R"({})", "expected value at line 1 column 2",
         "invalid value: map, expected map with a single key"},
        {"1", "expected value at line 1 column 1", "invalid type: integer `1`, expected string or map"},
        {R"({"fullAccess":null)", "EOF while parsing an object at line 1 column 18", "bad fixture: EOF while parsing an object at line 1 column 18"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text_error<Permission>(c.text), c.text_error) << c.text;
        EXPECT_EQ(value_error<Permission>(c.text), c.value_error) << c.text;
    }
    EXPECT_EQ(json::to_text(Permission::confirmEach), R"("confirmEach")");
}

TEST(JsonRecord, EmbeddedRecord) {
    auto s = json::from_text<Spec>(R"({"zoomLevels":[3],"connectionId":"c1","targetCrs":"EPSG:4326","other":1})");
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->request.targetCrs, "EPSG:4326");
    EXPECT_EQ(json::to_text(*s), R"({"connectionId":"c1","targetCrs":"EPSG:4326","zoomLevels":[3]})");
    EXPECT_EQ(text_error<Spec>("[]"), "invalid type: sequence, expected struct VectorSpec at line 1 column 0");
    EXPECT_EQ(text_error<Spec>(R"({"zoomLevels":[3]})"), "missing field `targetCrs` at line 1 column 18");
    EXPECT_EQ(value_error<Spec>("[]"), "invalid type: sequence, expected struct VectorSpec");
    // Members set aside for the embedded record keep the order of the text; a repeated one is refused.
    EXPECT_EQ(text_error<Spec>(R"({"zoomLevels":"z","targetCrs":1})"),
              "invalid type: string \"z\", expected a sequence at line 1 column 32");
    EXPECT_EQ(text_error<Spec>(R"({"targetCrs":"a","zoomLevels":[],"targetCrs":"b"})"),
              "duplicate field `targetCrs` at line 1 column 49");
}

TEST(JsonRecord, InternallyTagged) {
    auto s = json::from_text<Shape>(R"({"r":2,"type":"circle"})");
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(std::get<Circle>(*s).r, 2.0);
    EXPECT_EQ(json::to_text(*s), R"({"type":"circle","r":2.0})");
    EXPECT_EQ(json::to_text(json::to_value(*s)), R"({"r":2.0,"type":"circle"})");
    EXPECT_EQ(text_error<Shape>(R"({"r":2})"), "missing field `type` at line 1 column 7");
    EXPECT_EQ(text_error<Shape>(R"({"type":"oval"})"),
              "unknown variant `oval`, expected `circle` or `square` at line 1 column 15");
    EXPECT_EQ(text_error<Shape>(R"("circle")"),
              "invalid type: string \"circle\", expected internally tagged enum Shape at line 1 column 8");
    // A repeated tag, or a repeated member of the chosen variant, is refused; other members are not.
    EXPECT_EQ(text_error<Shape>(R"({"type":"circle","r":2,"type":"circle"})"),
              "duplicate field `type` at line 1 column 29");
    EXPECT_EQ(text_error<Shape>(R"({"r":1,"type":"circle","r":2})"), "duplicate field `r` at line 1 column 29");
}

TEST(JsonRecord, AdjacentlyTagged) {
    for (std::string_view text : {R"({"kind":"square","spec":{"side":3}})", R"({"spec":{"side":3},"kind":"square"})",
                                  R"(["square",{"side":3}])"}) {
        auto j = json::from_text<Job>(text);
        ASSERT_TRUE(j) << text << ": " << j.error();
        EXPECT_EQ(std::get<Square>(*j).side, 3.0);
        EXPECT_EQ(json::to_text(*j), R"({"kind":"square","spec":{"side":3.0}})");
        auto v = json::parse(text);
        ASSERT_TRUE(v);
        EXPECT_TRUE(json::from_value<Job>(*v)) << text;
    }
    EXPECT_EQ(text_error<Job>(R"({"kind":"square","x":1})"),
              "invalid value: string \"x\", expected \"kind\" or \"spec\" at line 1 column 20");
    EXPECT_EQ(text_error<Job>(R"({"spec":{}})"), "missing field `kind` at line 1 column 11");
    EXPECT_EQ(text_error<Job>(R"({"kind":"square"})"), "missing field `spec` at line 1 column 17");
    EXPECT_EQ(text_error<Job>(R"({"kind":"square","kind":"circle"})"), "duplicate field `kind` at line 1 column 23");
    EXPECT_EQ(text_error<Job>(R"({"kind":"square","spec":{"r":1}})"),
              "unknown field `r`, expected `side` at line 1 column 28");
    EXPECT_EQ(text_error<Job>(R"([1,{}])"), "invalid type: integer `1`, expected variant identifier at line 1 column 2");
    // In the object form the tag is read like an enumeration value.
    for (std::string_view text : {R"({"kind":{"square":null},"spec":{"side":3}})", R"({"spec":{"side":3},"kind":{"square":null}})"}) {
        EXPECT_TRUE(json::from_text<Job>(text)) << text;
        auto v = json::parse(text);
        ASSERT_TRUE(v);
        EXPECT_TRUE(json::from_value<Job>(*v)) << text;
    }
    EXPECT_EQ(text_error<Job>(R"({"kind":{"square":1},"spec":{}})"), "invalid type: integer `1`, expected unit at line 1 column 19");
    EXPECT_EQ(value_error<Job>(R"({"kind":{"square":1},"spec":{}})"), "invalid type: integer `1`, expected unit");
    EXPECT_EQ(text_error<Job>(R"({"kind":1,"spec":{}})"), "expected value at line 1 column 9");
    EXPECT_EQ(value_error<Job>(R"({"kind":1,"spec":{}})"), "invalid type: integer `1`, expected string or map");
}

TEST(JsonRecord, StringsAndFloatsInErrorTexts) {
    EXPECT_EQ(text_error<Single>(R"({"id":1.5e-7})"), "invalid type: floating point `0.00000015`, expected a string at line 1 column 12");
    EXPECT_EQ(text_error<Single>(R"({"id":1e3})"), "invalid type: floating point `1000.0`, expected a string at line 1 column 9");
    // The shortest digits that read back, never the exact binary value.
    const std::pair<const char*, const char*> floats[] = {
        {"18446744073709551616", "18446744073709552000.0"},
        {"1.25e20", "125000000000000000000.0"},
        {"0.1", "0.1"},
        {"-2.5e-3", "-0.0025"},
        {"123.456", "123.456"},
        {"-0.0", "-0.0"},
    };
    for (auto [number, shown] : floats)
        EXPECT_EQ(value_error<Single>(std::string(R"({"id":)") + number + "}"),
                  std::string("invalid type: floating point `") + shown + "`, expected a string")
            << number;
    EXPECT_EQ(value_error<Single>(R"("a\"\\\t\u0000\u0001é")"),
              "invalid type: string \"a\\\"\\\\\\t\\0\\u{1}é\", expected struct Single");
}

TEST(JsonRecord, PrettyRecord) {
    Item item{"a1", 3, std::nullopt, 12};
    EXPECT_EQ(json::to_pretty(item), "{\n  \"name\": \"a1\",\n  \"level\": 3,\n  \"count\": 12\n}");
}

}  // namespace
}  // namespace fixtures
