// Imagery task and source arguments as the command wrappers read them, the imagery
// enumerations' names, and the download request argument of data_download_plan.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tellan/base/json/args.hpp"
#include "tellan/records/data_request.hpp"
#include "tellan/records/maintenance_action.hpp"
#include "tellan/task_engine/source_records.hpp"
#include "tellan/task_engine/task_spec.hpp"
#include "test_support.hpp"

namespace tellan::records {
namespace {

using testing::ErrorCase;
using testing::from_value_text;
using testing::read_argument;
using testing::text_error;
using testing::value_error;
using task_engine::TaskSpec;

// Pins down how imagery tasks, tile sources, maintenance actions and download requests are read
// from JSON, both directly and as named command arguments. Two base texts hold the smallest
// objects that still read; helpers add one member to them so that a case differs from a good input
// in a single place. Direct reads compare values or bare messages, while read_argument shows the
// whole reply a command would give. A further helper tries a type's array form at every length up
// to one surplus element.
constexpr std::string_view kSpec =
    R"({"schemaVersion":"0.1","kind":"imagery","sourceId":"s","bounds":[0,0,1,1],"zoomLevels":[],"outputFormats":[],"outputDirectory":"","limits":{"maxTiles":0,"maxDecodedRgbaBytes":0}})";

// The member goes in just before the last character, which must be the outer closing brace. The
// comma put in front of it means the base object may not be empty.
std::string spec_with(std::string_view member) {
    std::string s(kSpec);
    s.insert(s.size() - 1, "," + std::string(member));
    return s;
}

TEST(ImageryArguments, TaskSpecArgument) {
    auto spec = from_value_text<TaskSpec>(kSpec);
    EXPECT_EQ(spec.exportOptions, std::nullopt);
    // An empty exportOptions object is not the same as an absent one: the optional is then set and
    // holds options that are all at their defaults.
    auto options = from_value_text<TaskSpec>(spec_with(R"("exportOptions":{})")).exportOptions;
    ASSERT_TRUE(options);
    EXPECT_EQ(*options, task_engine::ExportOptions{});
    // Repeated formats are kept as given; the reader does not remove duplicates.
    EXPECT_EQ(from_value_text<TaskSpec>(spec_with(R"("outputFormats":["png","png"])")).outputFormats.size(), 2u);
    // Nested structs accept the array form as well, so [100,200] sets maxTiles to 100 and
    // maxDecodedRgbaBytes to 200.
    EXPECT_EQ(from_value_text<TaskSpec>(spec_with(R"("limits":[100,200])")).limits.maxDecodedRgbaBytes, 200u);

    // An enumeration value may be a string or a map with one key whose value is null, which is why
    // resampling reports wrong maps in three different ways. Members are visited in key order: aaa
    // sorts before bounds, so the unknown field is reported and the faulty bounds are not reached.
    const ErrorCase cases[] = {
        {R"("schemaVersion":"0.2")", "unknown variant `0.2`, expected `0.1`"},
        {R"("schemaVersion":"0.1 ")", "unknown variant `0.1 `, expected `0.1`"},
        {R"("kind":"Imagery")", "unknown variant `Imagery`, expected `imagery`"},
        {R"("bounds":[0,0,1])", "invalid length 3, expected an array of length 4"},
        {R"("zoomLevels":[256])", "invalid value: integer `256`, expected u8"},
        {R"("zoomLevels":[3.0])", "invalid type: floating point `3.0`, expected u8"},
        {R"("outputFormats":["GeoTIFF"])", "unknown variant `GeoTIFF`, expected one of `geotiff`, `mbtiles`, `png`, `jpeg`, `gpkg`, `tiles`"},
        {R"("exportOptions":{"resampling":null})", "invalid type: null, expected string or map"},
        {R"("exportOptions":{"resampling":{"nearest":1}})", "invalid type: integer `1`, expected unit"},
        {R"("exportOptions":{"resampling":{"nearest":null,"cubic":null}})", "invalid value: map, expected map with a single key"},
        {R"("exportOptions":{"compression":"zip"})", "unknown variant `zip`, expected one of `none`, `lzw`, `deflate`"},
        {R"("exportOptions":{"pixelValueMode":"raw"})", "unknown variant `raw`, expected `rendered` or `native`"},
        {R"("exportOptions":{"elevationEncoding":"mapbox"})", "unknown variant `mapbox`, expected `terrarium`"},
        {R"("limits":{"maxTiles":100})", "missing field `maxDecodedRgbaBytes`"},
        {R"("aaa":1,"bounds":"x")",
         "unknown field `aaa`, expected one of `schemaVersion`, `kind`, `sourceId`, `bounds`, `boundary`, `zoomLevels`, "
         "`outputFormats`, `exportOptions`, `outputDirectory`, `limits`"},
        {R"("boundary":{"polygons":[],"type":"x"})", "unknown field `type`, expected `polygons`"},
    };
    for (const auto& c : cases) {
        // A key given twice in a parsed object keeps its last value, so the case replaces the member.
        EXPECT_EQ(value_error<TaskSpec>(spec_with(c.text)), c.error) << c.text;
    }
    // Several required members are missing here, and the first in declared order is named. The
    // next check supplies schemaVersion and kind, which moves the report on to sourceId.
    EXPECT_EQ(value_error<TaskSpec>(R"({"kind":"imagery"})"), "missing field `schemaVersion`");
    EXPECT_EQ(value_error<TaskSpec>(R"({"schemaVersion":"0.1","kind":"imagery","bounds":[0,0,1,1]})"), "missing field `sourceId`");

    // The reply is itself a JSON string, hence the outer quotes and the escaped ones inside. A
    // null argument counts as present and fails on its type, while an absent key gets the separate
    // missing-key message checked further down.
    EXPECT_EQ(read_argument<TaskSpec>("plans_create", "spec", R"({"conversationId":"c","spec":null})"),
              R"("invalid args `spec` for command `plans_create`: invalid type: null, expected struct TaskSpec")");
    EXPECT_EQ(read_argument<TaskSpec>("plans_create", "spec", R"({"spec":"x"})"),
              R"("invalid args `spec` for command `plans_create`: invalid type: string \"x\", expected struct TaskSpec")");
    EXPECT_EQ(read_argument<TaskSpec>("plans_partition_create", "spec", R"({})"),
              R"("invalid args `spec` for command `plans_partition_create`: command plans_partition_create missing required key spec")");
}

// Leaves out subdomains, coordinateSystem, elevationEncoding and authentication, the four members
// a source can do without. Empty texts and a zero interval are accepted by the reader.
constexpr std::string_view kEndpoint =
    R"({"id":"a","name":"b","attribution":"","license":"","urlTemplate":"","scheme":"XYZ","tileSize":256,"networkPolicy":"PublicHttps","minIntervalMs":0})";

// Adds a member at the end of the object. Where the base already has that key, the later value
// wins, so one string can replace a good member with a faulty one.
std::string endpoint_with(std::string_view member) {
    std::string s(kEndpoint);
    s.insert(s.size() - 1, "," + std::string(member));
    return s;
}

TEST(ImageryArguments, SourceArgument) {
    auto source = from_value_text<core::HttpSource>(kEndpoint);
    EXPECT_TRUE(source.subdomains.empty());
    EXPECT_EQ(source.coordinateSystem, std::nullopt);
    EXPECT_EQ(source.authentication, std::nullopt);
    // A null is accepted for an optional member and reads as unset. The refusal table shows the
    // contrast with subdomains, a list with a default, where null is an error.
    EXPECT_EQ(from_value_text<core::HttpSource>(endpoint_with(R"("coordinateSystem":null)")).coordinateSystem, std::nullopt);
    // The map form of an enumeration value, naming the variant with a null, reads the same as the
    // plain string and here replaces the base's XYZ.
    EXPECT_EQ(from_value_text<core::HttpSource>(endpoint_with(R"("scheme":{"TMS":null})")).scheme, core::TileScheme::tms);
    // Members that are unset or empty are left out again, so the output equals the base text
    // exactly, without an empty subdomains list.
    EXPECT_EQ(json::to_text(source),
              R"({"id":"a","name":"b","attribution":"","license":"","urlTemplate":"","scheme":"XYZ","tileSize":256,"networkPolicy":"PublicHttps","minIntervalMs":0})");

    // Variant names are case-sensitive and differ in style between enumerations, as in XYZ against
    // wgs84. The tile size must fit 16 bits, so 65536 is one too many. In the last case Id sorts
    // before tileSize because capitals come first, which is why the negative size goes unreported.
    const ErrorCase cases[] = {
        {R"("scheme":"xyz")", "unknown variant `xyz`, expected `XYZ` or `TMS`"},
        {R"("networkPolicy":"publicHttps")", "unknown variant `publicHttps`, expected `PublicHttps` or `UserTrustedHttp`"},
        {R"("coordinateSystem":"WGS84")", "unknown variant `WGS84`, expected `wgs84` or `gcj02`"},
        {R"("tileSize":65536)", "invalid value: integer `65536`, expected u16"},
        {R"("tileSize":256.0)", "invalid type: floating point `256.0`, expected u16"},
        {R"("minIntervalMs":-1)", "invalid value: integer `-1`, expected u64"},
        {R"("subdomains":null)", "invalid type: null, expected a sequence"},
        {R"("authentication":{"mode":"queryToken","parameter":"key","credentialRef":"r","version":"1"})", "missing field `origin`"},
        {R"("authentication":{"mode":"bearer","parameter":"","credentialRef":"","version":"","origin":""})",
         "unknown variant `bearer`, expected one of `queryToken`, `bearerToken`, `headerToken`"},
        {R"("authentication":["queryToken","key"])", "invalid length 2, expected struct SourceAuthentication with 5 elements"},
        {R"("Id":"a","tileSize":-1)",
         "unknown field `Id`, expected one of `id`, `name`, `attribution`, `license`, `urlTemplate`, `scheme`, `tileSize`, "
         "`networkPolicy`, `minIntervalMs`, `subdomains`, `coordinateSystem`, `elevationEncoding`, `authentication`"},
    };
    for (const auto& c : cases) EXPECT_EQ(value_error<core::HttpSource>(endpoint_with(c.text)), c.error) << c.text;
    // Eight elements reach as far as networkPolicy; the ninth member, minIntervalMs, has no
    // default, so the array is refused at position 8, counting from zero.
    EXPECT_EQ(value_error<core::HttpSource>(R"(["a","b","","","","TMS",256,"UserTrustedHttp"])"),
              "invalid length 8, expected struct HttpSource with 13 elements");
    EXPECT_EQ(value_error<core::HttpSource>(R"({"id":"a","name":"b"})"), "missing field `attribution`");

    EXPECT_EQ(read_argument<core::HttpSource>("sources_save", "endpoint", R"({"endpoint":null})"),
              R"("invalid args `endpoint` for command `sources_save`: invalid type: null, expected struct HttpSource")");
    EXPECT_EQ(read_argument<core::HttpSource>("sources_save", "endpoint", R"({"minZoom":1})"),
              R"("invalid args `endpoint` for command `sources_save`: command sources_save missing required key endpoint")");
}

// The first `count` of `elements` as a JSON array.
std::string array_of(const std::vector<std::string_view>& elements, std::size_t count) {
    // The caller must keep count within the number of elements, as the loop indexes them without a
    // check. A count of zero gives "[]".
    std::string out = "[";
    for (std::size_t i = 0; i < count; ++i) out += (i ? "," : "") + std::string(elements[i]);
    return out + "]";
}

// Every length of T's array form from empty to one surplus element: "" where it reads, else
// the error; a short array is refused with the same text when it is read from stored text.
template <class T>
void expect_array_lengths(const std::vector<std::string_view>& elements, std::string_view name,
                          const std::vector<std::pair<std::size_t, std::size_t>>& refusals) {
    // The extra null makes an array one element longer than the struct, which must be refused even
    // though null would suit an optional member.
    std::vector<std::string_view> longer = elements;
    longer.push_back("null");
    // The upper bound is included so that the full surplus array is tried too. With five members
    // this gives seven rounds, from length 0 to length 6.
    for (std::size_t n = 0; n <= longer.size(); ++n) {
        const std::string text = array_of(longer, n);
        std::string expected;
        // A pair holds the array's actual length and the length the message reports, since the two
        // differ when optional members are passed over. A length without a pair leaves the
        // expected text empty, meaning the array reads.
        for (auto [length, reported] : refusals)
            if (length == n) expected = fmt::format("invalid length {}, expected struct {} with {} elements", reported, name, elements.size());
        // The surplus length has its own wording and reports the real number of elements, so it is
        // set last and needs no entry in the table.
        if (n == longer.size()) expected = fmt::format("invalid length {}, expected fewer elements in array", n);
        EXPECT_EQ(value_error<T>(text), expected) << text;
        if (n < elements.size()) {
            EXPECT_TRUE(text_error<T>(text).starts_with(expected)) << text << ": " << text_error<T>(text);
        }
    }
}

// Members that fall back to their defaults are passed over when the array ends before them,
// so the reported length is the position of the first required member without an element.
TEST(ImageryArguments, ArrayFormLengths) {
    // With four elements the array ends before boundary at position 4, which is optional, so
    // zoomLevels at position 5 is reported, giving {4, 5}. Likewise seven elements end before
    // exportOptions, and outputDirectory at position 8 is named, giving {7, 8}.
    expect_array_lengths<TaskSpec>(
        {R"("0.1")", R"("imagery")", R"("s")", "[0,0,1,1]", "null", "[]", "[]", "null", R"("")", "[0,0]"}, "TaskSpec",
        {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 5}, {5, 5}, {6, 6}, {7, 8}, {8, 8}, {9, 9}});
    // The table stops at 8 because nine elements already cover the required members; lengths 9 to
    // 13 read, with the rest at their defaults.
    expect_array_lengths<core::HttpSource>({R"("a")", R"("b")", R"("")", R"("")", R"("")", R"("TMS")", "256",
                                            R"("UserTrustedHttp")", "1000", "[]", "null", "null", "null"},
                                           "HttpSource",
                                           {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}, {7, 7}, {8, 8}});
    // Every export option has a default, so no short array is refused and the table is empty;
    // twelve elements, one more than the options, is the sole failing length.
    expect_array_lengths<task_engine::ExportOptions>(
        {"null", "null", R"("nearest")", "false", "false", R"("none")", "false", "false", "90", "[]", "null"},
        "ExportOptions", {});
    // Nothing in the authentication record has a default, so the reported length equals the actual
    // one throughout, and just the full five elements read.
    expect_array_lengths<core::SourceAuthentication>({R"("queryToken")", R"("key")", R"("r")", R"("1")", R"("o")"},
                                                     "SourceAuthentication",
                                                     {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}});

    // The shortest array that reads as a source. It checks the values as well as the acceptance,
    // so a shift in member order would show up in scheme or minIntervalMs.
    auto source = from_value_text<core::HttpSource>(R"(["a","b","","","","TMS",256,"UserTrustedHttp",1000])");
    EXPECT_EQ(source.scheme, core::TileScheme::tms);
    EXPECT_EQ(source.minIntervalMs, 1000u);
    EXPECT_TRUE(source.subdomains.empty());
    EXPECT_EQ(source.coordinateSystem, std::nullopt);
    EXPECT_EQ(source.authentication, std::nullopt);
    EXPECT_EQ(from_value_text<task_engine::ExportOptions>("[]"), task_engine::ExportOptions{});
}

TEST(ImageryArguments, MaintenanceAction) {
    EXPECT_EQ(from_value_text<MaintenanceAction>(R"("migrate")"), MaintenanceAction::migrate);
    // The single-key map form works for a top-level enumeration argument too, not just for a
    // member inside a struct.
    EXPECT_EQ(from_value_text<MaintenanceAction>(R"({"verify":null})"), MaintenanceAction::verify);
    EXPECT_EQ(value_error<MaintenanceAction>(R"("Verify")"), "unknown variant `Verify`, expected `verify` or `migrate`");
    EXPECT_EQ(json::to_text(MaintenanceAction::verify), R"("verify")");
    // A routed command answers its own coded error, never the invalid-args text.
    EXPECT_EQ(read_argument<MaintenanceAction>("cache_maintenance_start", "action", R"({"action":"purge"})", json::Args::Mode::routed),
              R"({"code":"BACKGROUND_INPUT","message":"后台参数 action 无效"})");
}

TEST(ImageryArguments, DownloadRequestArgument) {
    // An empty spec passes here although TaskSpec would refuse it for its missing members: reading
    // the request does not check what the spec contains.
    EXPECT_EQ(read_argument<DataRequest>("data_download_plan", "request", R"({"request":{"kind":"online","spec":{}}})"), "ok");
    // The request accepts no keys besides kind and spec. Its message quotes the offending key as a
    // string value, unlike the unknown-field wording of the other structs.
    EXPECT_EQ(read_argument<DataRequest>("data_download_plan", "request", R"({"request":{"kind":"online","spec":{},"title":"x"}})"),
              R"("invalid args `request` for command `data_download_plan`: invalid value: string \"title\", expected \"kind\" or \"spec\"")");
    // In routed mode a missing argument gets the same kind of coded reply as an invalid one, so
    // the caller cannot tell the two apart from the text.
    EXPECT_EQ(read_argument<DataRequest>("data_download_plan", "request", R"({"title":"t"})", json::Args::Mode::routed),
              R"({"code":"BACKGROUND_INPUT","message":"后台参数 request 无效"})");
}

}  // namespace
}  // namespace tellan::records
