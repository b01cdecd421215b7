// The WFS branch of the layer read against a scripted loopback WFS: request building per
// version, the hit count, GML pages merged from their source text, and the paging proofs.
#include <gtest/gtest.h>

#include <algorithm>

#include "loopback_service.hpp"
#include "online_inputs/layer_read.hpp"
#include "online_inputs/wfs_documents.hpp"

namespace tellan::online_inputs {
namespace {

using testing::LoopbackService;
using testing::Reply;
using testing::SeenRequest;

// Only the version attribute differs between versions, so differences in the requests come from
// the client. The endpoints are built from base because an operation address with another port or
// scheme is refused.
std::string wfs_capabilities(const std::string& version, const std::string& base) {
    return R"(<?xml version="1.0"?><wfs:WFS_Capabilities xmlns:wfs="http://www.opengis.net/wfs" xmlns:ows="http://www.opengis.net/ows" xmlns:xlink="http://www.w3.org/1999/xlink" version=")" +
           version + R"("><ows:OperationsMetadata><ows:Operation name="GetFeature"><ows:DCP><ows:HTTP><ows:Get xlink:href=")" + base +
           R"(/wfs?"/></ows:HTTP></ows:DCP><ows:Parameter name="outputFormat"><ows:Value>text/xml; subtype=gml/3.1.1</ows:Value></ows:Parameter></ows:Operation>)"
           R"(<ows:Operation name="DescribeFeatureType"><ows:DCP><ows:HTTP><ows:Get xlink:href=")" + base +
           R"(/wfs?"/></ows:HTTP></ows:DCP></ows:Operation></ows:OperationsMetadata>)"
           R"(<wfs:FeatureTypeList><wfs:FeatureType><wfs:Name>ms:roads</wfs:Name><wfs:Title>Roads</wfs:Title>)"
           R"(<wfs:DefaultSRS>urn:ogc:def:crs:EPSG::4326</wfs:DefaultSRS></wfs:FeatureType></wfs:FeatureTypeList></wfs:WFS_Capabilities>)";
}

// The geometry comes first, so the expected sort by OBJECTID is not simply a sort by the first
// field listed. The property named Exception must be read as data, not as a service error.
const char* kSchema =
    R"(<schema xmlns="http://www.w3.org/2001/XMLSchema"><complexType name="roadsType"><complexContent><extension base="gml:AbstractFeatureType"><sequence>)"
    R"(<element name="msGeometry" type="gml:GeometryPropertyType" minOccurs="0"/><element name="OBJECTID" type="int"/><element name="Exception" type="string"/>)"
    R"(</sequence></extension></complexContent></complexType></schema>)";

// One GML page of features `from`..`to` (ids roads.N); attributes on the root as given.
std::string gml_page(int from, int to, const std::string& root_attributes = "") {
    std::string members;
    // With from above to the loop adds nothing: gml_page(1, 0) is the empty collection used for
    // hit counts, and a page past the end comes out the same way. The line breaks and "&amp;" in a
    // member must pass through the merge unchanged.
    for (int i = from; i <= to; ++i)
        members += R"(<gml:featureMember>
  <ms:roads gml:id="roads.)" + std::to_string(i) + R"("><ms:OBJECTID>)" + std::to_string(i) +
                   R"(</ms:OBJECTID><ms:Exception>a &amp; b</ms:Exception><ms:msGeometry><gml:Point srsName="EPSG:4326"><gml:pos>40 116</gml:pos></gml:Point></ms:msGeometry></ms:roads>
</gml:featureMember>)";
    // root_attributes follows timeStamp directly, so a non-empty value must begin with its own
    // space.
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<wfs:FeatureCollection xmlns:wfs="http://www.opengis.net/wfs" xmlns:gml="http://www.opengis.net/gml" xmlns:ms="http://mapserver.gis.umn.edu/mapserver" timeStamp="t1")" +
           root_attributes + ">" + members + "</wfs:FeatureCollection>";
}

// Plays the service: answer() picks the reply from the request parameters and cuts pages from a
// run of numbered features. The announced totals are set apart from the real number of features,
// so a test can make the service contradict itself.
struct WfsFixture {
    std::string version = "1.1.0";
    int features = 3;
    std::optional<std::uint64_t> hits;  // none: numberMatched="unknown"
    std::optional<int> page_matched;  // numberMatched written on every page
    int page_cap = 1000;              // features a page holds at most, whatever was asked
    int short_page_at = -1;           // the page starting there holds one feature less

    Reply answer(const SeenRequest& r, const std::string& base) {
        const std::string request = r.param("request");
        if (request == "GetCapabilities") return Reply{200, wfs_capabilities(version, base), "text/xml"};
        if (request == "DescribeFeatureType") return Reply{200, kSchema, "text/xml"};
        if (r.param("resultType") == "hits")
            return Reply{200, gml_page(1, 0, hits ? " numberMatched=\"" + std::to_string(*hits) + "\"" : " numberMatched=\"unknown\""),
                         "text/xml"};
        // startIndex counts from 0 and the ids from 1: start 2 with size 2 gives last 4, so the
        // page holds roads.3 and roads.4.
        const int start = std::stoi(r.param("startIndex"));
        const int size = std::min(page_cap, std::stoi(r.param(version == "2.0.0" ? "count" : "maxFeatures")));
        // With short_page_at 3 and size 3, last is 5: the page holds roads.4 and roads.5, and
        // roads.6 is left for a later request.
        const int last = std::min(features, start + size - (start == short_page_at ? 1 : 0));
        // For a start past the end, last - start is negative; the clamp declares 0, matching the
        // empty page.
        std::string attributes = " numberReturned=\"" + std::to_string(std::max(0, last - start)) + "\"";
        if (page_matched) attributes += " numberMatched=\"" + std::to_string(*page_matched) + "\"";
        return Reply{200, gml_page(start + 1, last, attributes), "text/xml"};
    }
};

// Runs one layer read against a fresh service and hands back the result and the requests it took.
// The default query carries the user's own count and resultType, which must not leak into the page
// requests. seen is filled even when the read fails, but left untouched when the address is
// refused.
Result<OnlineLayerData> read_wfs(WfsFixture& fixture, std::vector<SeenRequest>& seen, OnlineLayerPaging paging = {},
                                 const std::string& query = "?service=WFS&count=5000&resultType=hits") {
    // The handler needs the base address, which exists only once the service has bound its port,
    // so it goes through a pointer set after construction. That must happen before the client
    // sends anything, or the handler would dereference null.
    LoopbackService* self = nullptr;
    LoopbackService service([&](const SeenRequest& r) { return fixture.answer(r, self->base()); });
    self = &service;
    auto client = open_online_address(service.base() + "/wfs" + query);
    if (!client) return std::unexpected(client.error());
    auto read = read_online_layer(*client, client->address(), std::nullopt, paging);
    seen = service.requests();
    return read;
}

TEST(WfsLayerRead, RequestsFollowTheVersion) {
    // Version 1.0.0 gets no hit count request and takes the box as west, south, east, north with
    // the short EPSG name. The later versions send the URN name, whose axis order is latitude
    // first, so 116,39.5 becomes 39.5,116.
    const struct {
        const char* version;
        const char* layer_param;
        const char* size_param;
        bool hits;
        const char* bbox;
    } cases[] = {
        {"2.0.0", "typeNames", "count", true, "39.5,116,40.25,117,urn:ogc:def:crs:EPSG::4326"},
        {"1.1.0", "typeName", "maxFeatures", true, "39.5,116,40.25,117,urn:ogc:def:crs:EPSG::4326"},
        {"1.0.0", "typeName", "maxFeatures", false, "116,39.5,117,40.25,EPSG:4326"},
    };
    for (const auto& c : cases) {
        WfsFixture fixture;
        fixture.version = c.version;
        // Also set for 1.0.0, where it is never asked for. There the second page, with one feature
        // against two asked, ends the read.
        fixture.hits = 3;
        OnlineLayerPaging paging;
        paging.bounds = std::array<double, 4>{116, 39.5, 117, 40.25};
        paging.pageSize = 2;
        std::vector<SeenRequest> seen;
        auto read = read_wfs(fixture, seen, paging);
        ASSERT_TRUE(read) << c.version << ": " << read.error();
        std::vector<SeenRequest> pages;
        bool asked_hits = false;
        for (const auto& r : seen) {
            if (r.param("resultType") == "hits") asked_hits = true;
            if (r.param("request") == "GetFeature" && r.param("resultType") != "hits") pages.push_back(r);
        }
        EXPECT_EQ(asked_hits, c.hits) << c.version;
        // Three features at two a page need the starts 0 and 2; the assert also guards the
        // indexing below.
        ASSERT_EQ(pages.size(), 2u) << c.version;
        for (const auto& p : pages) {
            EXPECT_EQ(p.param(c.layer_param), "ms:roads") << c.version;
            EXPECT_EQ(p.param(c.size_param), "2") << c.version;  // the user's 5000 is replaced
            EXPECT_EQ(p.param("bbox"), c.bbox) << c.version;
            EXPECT_EQ(p.param("sortBy"), "OBJECTID") << c.version;
            EXPECT_EQ(p.param("srsName"), "urn:ogc:def:crs:EPSG::4326");
            EXPECT_EQ(p.param("resultType"), "<none>");
        }
        // Pages asked ahead reach the service in any order.
        std::ranges::sort(pages, {}, [](const SeenRequest& r) { return r.param("startIndex"); });
        EXPECT_EQ(pages[0].param("startIndex"), "0");
        EXPECT_EQ(pages[1].param("startIndex"), "2");
        EXPECT_EQ(read->fileName, "online.gml");
        EXPECT_EQ(read->info.find("featureCount")->as_u64(), 3u);
        EXPECT_EQ(read->info.find("sourceName")->as_string(), "Roads");
    }
}

TEST(WfsLayerRead, PagesMergeIntoOneDocumentFromTheirSourceText) {
    WfsFixture fixture;
    fixture.features = 5;
    fixture.hits = std::nullopt;  // paging by full pages until a short one
    OnlineLayerPaging paging;
    paging.pageSize = 2;
    std::vector<SeenRequest> seen;
    auto read = read_wfs(fixture, seen, paging);
    ASSERT_TRUE(read) << read.error();
    const std::string& gml = read->data;
    // The root tag keeps the namespaces and timeStamp of a page but has its counts replaced: the
    // first page declared numberReturned="2", the merged document gives 5 in all three count
    // attributes.
    EXPECT_TRUE(gml.starts_with(R"(<wfs:FeatureCollection xmlns:wfs="http://www.opengis.net/wfs" xmlns:gml="http://www.opengis.net/gml" xmlns:ms="http://mapserver.gis.umn.edu/mapserver" timeStamp="t1" numberMatched="5" numberReturned="5" numberOfFeatures="5">)"))
        << gml.substr(0, 300);
    EXPECT_TRUE(gml.ends_with("</gml:featureMember></wfs:FeatureCollection>"));
    // Members exactly as the service wrote them, entity references and white space included.
    EXPECT_NE(gml.find(R"(<gml:featureMember>
  <ms:roads gml:id="roads.4"><ms:OBJECTID>4</ms:OBJECTID><ms:Exception>a &amp; b</ms:Exception>)"),
              std::string::npos);
    // The parser refuses a page whose numberReturned differs from its members, so reading the
    // merged text back also checks the rewritten counts.
    auto reread = parse_wfs_feature_page(gml);
    ASSERT_TRUE(reread) << reread.error();
    EXPECT_EQ(reread->featureCount, 5u);
    EXPECT_EQ(reread->featureIds, (std::vector<std::string>{"roads.1", "roads.2", "roads.3", "roads.4", "roads.5"}));
}

// Under a hit count, a full page has the pages after it asked ahead; a page with fewer
// features than asked moves the paging off those addresses, nothing more is asked ahead, and
// the read goes on from where the service stopped.
TEST(WfsLayerRead, PagesAskedAheadServeOnlyTheAddressesThePagingReaches) {
    // In the last case the full page at 0 has 3, 6 and 9 asked ahead. The page at 3 yields only
    // two features, so the read goes on at 5 and then at 8, which brings roads.9 and roads.10; the
    // answers for 6 and 9 go unused. In the second case the first page is already short, so
    // nothing is asked ahead and the starts step by 2.
    const struct {
        const char* what;
        int features;
        int page_cap;
        int short_page_at;
        std::vector<std::string> starts;  // every GetFeature page asked, in order of startIndex
    } cases[] = {
        {"full pages", 7, 1000, -1, {"0", "3", "6"}},
        {"pages cut to 2", 7, 2, -1, {"0", "2", "4", "6"}},
        {"one short page", 10, 1000, 3, {"0", "3", "5", "6", "8", "9"}},
    };
    for (const auto& c : cases) {
        WfsFixture fixture;
        fixture.features = c.features;
        fixture.hits = c.features;
        fixture.page_cap = c.page_cap;
        fixture.short_page_at = c.short_page_at;
        OnlineLayerPaging paging;
        paging.pageSize = 3;
        std::vector<SeenRequest> seen;
        auto read = read_wfs(fixture, seen, paging);
        ASSERT_TRUE(read) << c.what << ": " << read.error();
        auto page = parse_wfs_feature_page(read->data);
        ASSERT_TRUE(page) << c.what;
        std::vector<std::string> ids;
        for (int i = 1; i <= c.features; ++i) ids.push_back("roads." + std::to_string(i));
        // The order matters: pages asked ahead may be answered out of turn, and an unused one
        // merged by mistake would show up as repeated ids.
        EXPECT_EQ(page->featureIds, ids) << c.what;
        std::vector<std::string> starts;
        for (const auto& r : seen)
            if (r.param("request") == "GetFeature" && r.param("resultType") != "hits") starts.push_back(r.param("startIndex"));
        // Sorting as text is enough while the starts are single digits; "10" would come before
        // "3".
        std::ranges::sort(starts);
        EXPECT_EQ(starts, c.starts) << c.what;
        // The reported number covers everything sent: catalogue, schema, hit count and also the
        // pages asked ahead but not used.
        EXPECT_EQ(read->info.find("requests")->as_u64(), seen.size()) << c.what;
    }
}

TEST(WfsLayerRead, PagingProofsRefuseIncompleteReads) {
    // A hit count of 50 exceeds the limit of 10. Four announced against three held leaves an empty
    // page at start 3 with one feature still due. A hit count of 3 clashes with pages saying 4.
    // With the count unknown, a page total of 11 exceeds the limit of 3, and five features behind
    // the same limit are noticed although no total is announced.
    const struct {
        const char* what;
        int features;
        std::optional<std::uint64_t> hits;
        std::uint64_t max_features;
        std::optional<int> page_matched;
        CommandError error;
    } cases[] = {
        {"hit count above the limit", 3, 50, 10, std::nullopt, {"INPUT_TOO_LARGE", "查询要素超过当前上限，请缩小范围"}},
        {"fewer than announced", 3, 4, 10, std::nullopt, {"INPUT_PAGED_RESULT", "WFS 空页仍声明有后续要素"}},
        {"count changes between pages", 3, 3, 10, 4, {"INPUT_PAGED_RESULT", "WFS 查询期间要素数量变化"}},
        {"page announces more than the limit", 3, std::nullopt, 3, 11, {"INPUT_TOO_LARGE", "查询要素超过当前上限，请缩小范围"}},
        {"features beyond the limit", 5, std::nullopt, 3, std::nullopt, {"INPUT_TOO_LARGE", "查询要素超过当前上限，请缩小范围"}},
    };
    for (const auto& c : cases) {
        WfsFixture fixture;
        fixture.features = c.features;
        fixture.hits = c.hits;
        fixture.page_matched = c.page_matched;
        OnlineLayerPaging paging;
        paging.pageSize = 2;
        paging.maxFeatures = c.max_features;
        std::vector<SeenRequest> seen;
        auto read = read_wfs(fixture, seen, paging);
        ASSERT_FALSE(read) << c.what;
        EXPECT_EQ(read.error(), c.error) << c.what;
    }
}

TEST(WfsFeaturePage, RootAndMembers) {
    // The wfs:member counts as one feature and featureMembers as three, so four features stand
    // against a declared 3 and the page is refused.
    auto page = parse_wfs_feature_page(
        R"(<wfs:FeatureCollection xmlns:wfs="http://www.opengis.net/wfs/2.0" xmlns:gml="http://www.opengis.net/gml/3.2" xmlns:x="urn:x" x:a="1&quot;&lt;" numberMatched="+7" numberReturned="3" next="?page=2">)"
        R"(<wfs:member><wfs:FeatureCollection><wfs:member/></wfs:FeatureCollection></wfs:member>)"
        R"(<wfs:boundedBy/><wfs:featureMembers><f gml:id="a"/><f fid="b"/><f/></wfs:featureMembers></wfs:FeatureCollection>)");
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error(), (CommandError{"INPUT_PAGED_RESULT", "WFS 页内要素数量与声明不一致"}));

    // Without numberReturned there is no declared size to contradict, and four features are
    // accepted. The ">" and "'" inside the value of x:a must not end the tag or the value.
    page = parse_wfs_feature_page(
        R"(<wfs:FeatureCollection xmlns:wfs="http://www.opengis.net/wfs/2.0" xmlns:gml="http://www.opengis.net/gml/3.2" xmlns:x="urn:x" x:a="1&quot;&lt;>'" numberMatched="+7" next="?page=2">)"
        R"(<wfs:member><f gml:id="z"/></wfs:member>)"
        R"(<wfs:boundedBy/><wfs:featureMembers><f gml:id="a"/><f fid="b"/><f/></wfs:featureMembers></wfs:FeatureCollection>)");
    ASSERT_TRUE(page) << page.error();
    // openingText stops before the closing ">" and leaves out numberMatched and next, so new
    // counts can be appended for a merged document. The other attributes stay in source form,
    // references unresolved.
    EXPECT_EQ(page->openingText,
              R"(<wfs:FeatureCollection xmlns:wfs="http://www.opengis.net/wfs/2.0" xmlns:gml="http://www.opengis.net/gml/3.2" xmlns:x="urn:x" x:a="1&quot;&lt;>'")");
    EXPECT_EQ(page->closingTag, "</wfs:FeatureCollection>");
    EXPECT_EQ(page->featureCount, 4u);
    // Four features give three ids, as the last has neither gml:id nor fid; it is counted but adds
    // no placeholder.
    EXPECT_EQ(page->featureIds, (std::vector<std::string>{"z", "a", "b"}));
    // Texts are kept per container: featureMembers is one entry though it holds three features,
    // and boundedBy is left out.
    EXPECT_EQ(page->members, (std::vector<std::string>{R"(<wfs:member><f gml:id="z"/></wfs:member>)",
                                                        R"(<wfs:featureMembers><f gml:id="a"/><f fid="b"/><f/></wfs:featureMembers>)"}));
    // A leading plus sign is accepted in the count.
    EXPECT_EQ(page->numberMatched, 7u);
    EXPECT_EQ(page->next, "?page=2");

    // The first is refused for having no WFS namespace, the second for a foreign one. The hit
    // count parser below is looser and takes a collection without a namespace.
    for (const char* refused : {R"(<FeatureCollection><member/></FeatureCollection>)",
                                R"(<x:FeatureCollection xmlns:x="urn:other"/>)",
                                R"(<ows:ExceptionReport xmlns:ows="http://www.opengis.net/ows"/>)",
                                R"(<!DOCTYPE x [<!ENTITY e "x">]><FeatureCollection xmlns="http://www.opengis.net/wfs"/>)"})
        EXPECT_FALSE(parse_wfs_feature_page(refused)) << refused;
    // numberMatched takes precedence: "unknown" means no count even though numberOfFeatures says
    // 42. That attribute is used only when numberMatched is absent.
    EXPECT_EQ(parse_wfs_hit_count(R"(<FeatureCollection numberMatched="unknown" numberOfFeatures="42"/>)").value(), std::nullopt);
    EXPECT_EQ(parse_wfs_hit_count(R"(<FeatureCollection numberOfFeatures="42"/>)").value(), 42u);
}

// A page is read in one pass without a tree; the checks every WFS document passes still hold.
TEST(WfsFeaturePage, KeepsTheDocumentChecks) {
    const std::string open = R"(<wfs:FeatureCollection xmlns:wfs="http://www.opengis.net/wfs/2.0">)";
    const std::string close = "</wfs:FeatureCollection>";
    auto members = [](std::size_t n, const std::string& between) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out += "<wfs:member/>" + between;
        return out;
    };
    const CommandError invalid{"INPUT_FORMAT_UNSUPPORTED", "WFS XML 无效或包含外部实体声明"};
    // With a limit of N, the root and N - 1 members reach it exactly. N / 2 members, N / 2
    // newlines and the root make N + 1 for an even N, so white space between members uses up the
    // limit too.
    const struct {
        const char* what;
        std::string body;
        std::optional<CommandError> error;
    } cases[] = {
        {"nodes at the limit", open + members(kMaxWfsNodes - 1, "") + close, std::nullopt},
        {"one node over", open + members(kMaxWfsNodes, "") + close, invalid},
        {"text between members counts", open + members(kMaxWfsNodes / 2, "\n") + close, invalid},
        {"document type", R"(<!DOCTYPE a [<!ENTITY e "x">]>)" + open + close, invalid},
        {"not well formed", open + "<wfs:member>", invalid},
        {"not UTF-8", open + "\xff" + close, CommandError{"INPUT_FORMAT_UNSUPPORTED", "WFS XML 不是有效 UTF-8"}},
        {"exception report", R"(<ows:ExceptionReport xmlns:ows="http://www.opengis.net/ows/1.1"/>)",
         CommandError{"INPUT_NETWORK_FAILED", "WFS 服务拒绝查询，请检查图层、条件或认证"}},
        {"other root", "<a/>", CommandError{"INPUT_FORMAT_UNSUPPORTED", "WFS 没有返回要素集合"}},
    };
    for (const auto& c : cases) {
        auto page = parse_wfs_feature_page(c.body);
        if (c.error) {
            ASSERT_FALSE(page) << c.what;
            EXPECT_EQ(page.error(), *c.error) << c.what;
        } else {
            EXPECT_TRUE(page) << c.what << ": " << page.error();
        }
    }
    // Attribute values come back with their references resolved.
    auto page = parse_wfs_feature_page(
        R"(<wfs:FeatureCollection xmlns:wfs="http://www.opengis.net/wfs/2.0" next="?a=1&amp;b=&#50;&lt;"><wfs:member><f fid="x&amp;y"/></wfs:member></wfs:FeatureCollection>)");
    ASSERT_TRUE(page) << page.error();
    // "&amp;" becomes "&", "&#50;" the digit 2 and "&lt;" becomes "<". Ids are resolved the same
    // way, unlike openingText and the member texts, which keep their source form.
    EXPECT_EQ(page->next, "?a=1&b=2<");
    EXPECT_EQ(page->featureIds, std::vector<std::string>{"x&y"});
}

}  // namespace
}  // namespace tellan::online_inputs
