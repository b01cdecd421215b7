/*
 * Checks how WFS documents are turned into JSON records and how discovery uses them. The parser
 * tests hand XML text straight to the functions and compare JSON text or exact errors, so key
 * order, number format and message wording are fixed here too. The discovery test instead opens an
 * address on a loopback service and then inspects the requests it recorded. The 2.0.0 capabilities
 * text serves both, so a change to it affects the parser's expected text and the discovery
 * results.
 */
#include <gtest/gtest.h>

#include "loopback_service.hpp"
#include "online_inputs/discovery.hpp"
#include "online_inputs/wfs_documents.hpp"
#include "tellan/base/json/record.hpp"

namespace tellan::online_inputs {
namespace {

using testing::LoopbackService;
using testing::Reply;
using testing::SeenRequest;
using testing::url;

// For ms:roads the first of the two boxes counts. ms:Exception has a corner with three numbers and
// so gets null bounds, and the entry without a name yields no layer. A layer called Exception must
// not make the document look like a service error.
const char* kCapabilities20 = R"(<?xml version="1.0" encoding="UTF-8"?>
<wfs:WFS_Capabilities version="2.0.0" xmlns:wfs="http://www.opengis.net/wfs/2.0" xmlns:ows="http://www.opengis.net/ows/1.1" xmlns:xlink="http://www.w3.org/1999/xlink">
 <ows:OperationsMetadata>
  <ows:Operation name="GetFeature">
   <ows:DCP><ows:HTTP><ows:Get xlink:href="/cgi-bin/mapserv?map=roads&amp;"/></ows:HTTP></ows:DCP>
   <ows:Parameter name="outputFormat"><ows:AllowedValues><ows:Value>geojson</ows:Value><ows:Value>application/gml+xml; version=3.2</ows:Value><ows:Value>GML2</ows:Value></ows:AllowedValues></ows:Parameter>
  </ows:Operation>
 </ows:OperationsMetadata>
 <wfs:FeatureTypeList>
  <wfs:FeatureType><wfs:Name>ms:roads</wfs:Name><wfs:Title>Roads</wfs:Title><wfs:DefaultCRS>urn:ogc:def:crs:EPSG::4326</wfs:DefaultCRS><wfs:OtherCRS>urn:ogc:def:crs:EPSG::3857</wfs:OtherCRS>
   <ows:WGS84BoundingBox><ows:LowerCorner>116 39.5</ows:LowerCorner><ows:UpperCorner>117 40.25</ows:UpperCorner></ows:WGS84BoundingBox>
   <ows:WGS84BoundingBox><ows:LowerCorner>0 0</ows:LowerCorner><ows:UpperCorner>1 1</ows:UpperCorner></ows:WGS84BoundingBox></wfs:FeatureType>
  <wfs:FeatureType><wfs:Name>ms:Exception</wfs:Name><ows:WGS84BoundingBox><ows:LowerCorner>1 2 3</ows:LowerCorner><ows:UpperCorner>4 5</ows:UpperCorner></ows:WGS84BoundingBox></wfs:FeatureType>
  <wfs:FeatureType><wfs:Title>no name</wfs:Title></wfs:FeatureType>
 </wfs:FeatureTypeList>
</wfs:WFS_Capabilities>)";

// Has no version attribute and is read as 1.0.0. The output formats are the element names inside
// ResultFormat. Each operation carries its own address, so /other from GetCapabilities must not
// end up as the query address.
const char* kCapabilities10 = R"(<WFS_Capabilities xmlns="http://www.opengis.net/wfs">
 <Capability><Request>
  <GetCapabilities><DCPType><HTTP><Get onlineResource="/other"/></HTTP></DCPType></GetCapabilities>
  <DescribeFeatureType><DCPType><HTTP><Get onlineResource="describe?"/></HTTP></DCPType></DescribeFeatureType>
  <GetFeature><ResultFormat><GML2/><GML3/></ResultFormat><DCPType><HTTP><Get onlineResource="/wfs/features?"/></HTTP></DCPType></GetFeature>
 </Request></Capability>
 <FeatureTypeList><FeatureType><Name>lakes</Name><SRS>EPSG:4326</SRS><LatLongBoundingBox minx="1" miny="2" maxx="3" maxy="4"/></FeatureType></FeatureTypeList>
</WFS_Capabilities>)";

TEST(WfsDocuments, ReadsCapabilities) {
    // Relative endpoints resolve against this address: "/wfs/features?" replaces the whole path,
    // while "describe?" replaces only the last segment and gives /wfs/describe?. The 2.0.0
    // document lists no DescribeFeatureType operation, so its describeUrl is this address
    // unchanged. An absolute endpoint with another port or scheme is refused.
    const auto address = url("http://127.0.0.1:8080/wfs/service?map=x");
    struct Case {
        std::string body;
        std::string expected;  // the document, or "CODE: message"
    } cases[] = {
        {kCapabilities20,
         R"({"kind":"wfs","layers":[{"bounds":[116.0,39.5,117.0,40.25],"crs":["urn:ogc:def:crs:EPSG::3857","urn:ogc:def:crs:EPSG::4326"],)"
         R"("defaultCrs":"urn:ogc:def:crs:EPSG::4326","describeUrl":"http://127.0.0.1:8080/wfs/service?map=x","geometryType":"FeatureCollection",)"
         R"("name":"ms:roads","queryUrl":"http://127.0.0.1:8080/cgi-bin/mapserv?map=roads&","title":"Roads"},)"
         R"({"bounds":null,"crs":[],"defaultCrs":null,"describeUrl":"http://127.0.0.1:8080/wfs/service?map=x","geometryType":"FeatureCollection",)"
         R"("name":"ms:Exception","queryUrl":"http://127.0.0.1:8080/cgi-bin/mapserv?map=roads&","title":"ms:Exception"}],)"
         R"("outputFormats":["GML2","application/gml+xml; version=3.2","geojson"],"supportsStandardPaging":true,"version":"2.0.0"})"},
        // Endpoints keep their empty query, as the URL rules read "features?".
        {kCapabilities10,
         R"({"kind":"wfs","layers":[{"bounds":[1.0,2.0,3.0,4.0],"crs":["EPSG:4326"],"defaultCrs":"EPSG:4326",)"
         R"("describeUrl":"http://127.0.0.1:8080/wfs/describe?","geometryType":"FeatureCollection","name":"lakes",)"
         R"("queryUrl":"http://127.0.0.1:8080/wfs/features?","title":"lakes"}],"outputFormats":["GML2","GML3"],)"
         R"("supportsStandardPaging":false,"version":"1.0.0"})"},
        {R"(<WFS_Capabilities version="2.0"/>)", "INPUT_FORMAT_UNSUPPORTED: 此 WFS 协议版本尚不支持"},
        {R"(<WFS_Capabilities version="1.1.0"><Operation name="GetFeature"><Get onlineResource="http://127.0.0.1:8081/x"/></Operation></WFS_Capabilities>)",
         "INPUT_REDIRECT: WFS 操作指向其他地址，请为该地址另建连接"},
        {R"(<WFS_Capabilities version="1.1.0"><Operation name="GetFeature"><Get xmlns:x="http://www.w3.org/1999/xlink" x:href="https://127.0.0.1:8080/x"/></Operation></WFS_Capabilities>)",
         "INPUT_REDIRECT: WFS 操作指向其他地址，请为该地址另建连接"},
        {R"(<ows:ExceptionReport xmlns:ows="http://www.opengis.net/ows/1.1"><ows:Exception exceptionCode="x"/></ows:ExceptionReport>)",
         "INPUT_NETWORK_FAILED: WFS 服务拒绝查询，请检查图层、条件或认证"},
        {R"(<ServiceExceptionReport><ServiceException>bad</ServiceException></ServiceExceptionReport>)",
         "INPUT_NETWORK_FAILED: WFS 服务拒绝查询，请检查图层、条件或认证"},
        {R"(<!DOCTYPE a [<!ENTITY e "x">]><WFS_Capabilities/>)", "INPUT_FORMAT_UNSUPPORTED: WFS XML 无效或包含外部实体声明"},
        {"<WFS_Capabilities>", "INPUT_FORMAT_UNSUPPORTED: WFS XML 无效或包含外部实体声明"},
        {"<a>\xff</a>", "INPUT_FORMAT_UNSUPPORTED: WFS XML 不是有效 UTF-8"},
        {"<Capabilities/>", "INPUT_FORMAT_UNSUPPORTED: 服务没有返回 WFS 能力目录"},
    };
    for (const auto& c : cases) {
        auto r = parse_wfs_capabilities(c.body, address);
        // Both outcomes become one string, so a case that should fail but parses shows the JSON it
        // produced.
        std::string got = r ? json::to_text(*r) : r.error().code + ": " + r.error().message;
        EXPECT_EQ(got, c.expected) << c.body.substr(0, 80);
    }
}

TEST(WfsDocuments, KeepsTheNodeLimit) {
    auto document = [](std::size_t elements) {
        std::string body = "<WFS_Capabilities>";
        for (std::size_t i = 0; i < elements; ++i) body += "<a/>";
        return body + "</WFS_Capabilities>";
    };
    // The root counts as a node too: the limit minus one children plus the root is exactly the
    // limit and passes, and one child more is refused.
    EXPECT_TRUE(check_wfs_xml(document(kMaxWfsNodes - 1)));
    auto over = check_wfs_xml(document(kMaxWfsNodes));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message, "WFS XML 无效或包含外部实体声明");
    // A property named Exception below the root is data, not a service exception.
    EXPECT_TRUE(check_wfs_xml("<wfs:FeatureCollection xmlns:wfs=\"http://www.opengis.net/wfs/2.0\"><wfs:member>"
                              "<ms:roads xmlns:ms=\"http://mapserver.gis.umn.edu/mapserver\"><ms:Exception>1</ms:Exception>"
                              "</ms:roads></wfs:member></wfs:FeatureCollection>"));
}

TEST(WfsDocuments, ReadsTheLayerStructure) {
    // Only named elements inside the complexType become fields, so the top-level roads element and
    // the ref are left out. OBJECTID is nullable through minOccurs="0" despite nillable="false",
    // and geom through nillable alone. A missing type is reported as null.
    const char* schema = R"(<schema xmlns="http://www.w3.org/2001/XMLSchema"><element name="roads" type="ms:roadsType"/>
<complexType name="roadsType"><complexContent><extension><sequence>
<element name="OBJECTID" type="int" minOccurs="0" nillable="false"/><element name="name" type="string" minOccurs="1"/>
<element name="geom" nillable="true"/><element ref="gml:x"/></sequence></extension></complexContent></complexType></schema>)";
    auto fields = parse_wfs_schema(schema);
    ASSERT_TRUE(fields) << fields.error();
    EXPECT_EQ(json::to_text(*fields), R"([{"name":"OBJECTID","nullable":true,"type":"int"},{"name":"name","nullable":false,"type":"string"},)"
                                      R"({"name":"geom","nullable":true,"type":null}])");
    EXPECT_EQ(parse_wfs_schema("<other/>").error(), CommandError("INPUT_FORMAT_UNSUPPORTED", "WFS 没有返回图层结构"));
}

TEST(WfsDocuments, DiscoveryDescribesOneNamedLayer) {
    // Every request other than GetCapabilities gets the schema, so the recorded requests, not the
    // replies, show what was really asked.
    LoopbackService service([](const SeenRequest& r) {
        if (r.param("request") == "GetCapabilities") {
            std::string body = kCapabilities20;
            return Reply{200, body, "text/xml"};
        }
        return Reply{200, R"(<schema><complexType><sequence><element name="OBJECTID" type="int"/></sequence></complexType></schema>)",
                     "text/xml"};
    });
    // The address is a complete GetFeature request. Discovery takes the layer name from typeName,
    // drops the parameters that belong to that request and keeps unrelated ones such as key.
    auto client = open_online_address(service.base() + "/wfs?typeName=ms:roads&request=GetFeature&count=5&key=s");
    ASSERT_TRUE(client);
    auto r = discover_online_service(*client);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["selectedLayer"], json::Value("ms:roads"));
    EXPECT_EQ(json::to_text((*r)["fields"]), R"([{"name":"OBJECTID","nullable":false,"type":"int"}])");
    // The trailing "&" of the advertised address, which the parser keeps in the first test, is
    // gone here.
    EXPECT_EQ((*r)["layers"].as_array().front()["queryUrl"], json::Value(service.base() + "/cgi-bin/mapserv?map=roads"));
    auto seen = service.requests();
    // The size is asserted first because the indexes below would otherwise run past the end.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].param("request"), "GetCapabilities");
    EXPECT_EQ(seen[0].params.count("count"), 0u);
    EXPECT_EQ(seen[0].params.count("typeName"), 0u);
    EXPECT_EQ(seen[0].param("key"), "s");
    // With no DescribeFeatureType endpoint in the catalogue, the request goes to the opened path.
    // The address said typeName, but the 2.0.0 request says typeNames.
    EXPECT_EQ(seen[1].path, "/wfs");
    EXPECT_EQ(seen[1].param("typeNames"), "ms:roads");
    EXPECT_EQ(seen[1].param("request"), "DescribeFeatureType");

    // Two names select no single layer, so discovery returns the catalogue without fields and does
    // not complain that a and b are absent from it. A single unknown name is an error instead.
    auto two = open_online_address(service.base() + "/wfs?typeNames=a,b");
    auto all = discover_online_service(*two);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->find("fields"), nullptr);
    auto missing = open_online_address(service.base() + "/wfs?typeNames=ms:lakes");
    EXPECT_EQ(discover_online_service(*missing).error(), CommandError("INPUT_LAYER_NOT_FOUND", "WFS 目录中没有此图层"));
}

TEST(WfsDocuments, ShortEpsgLabelsTakeTheAskedLongName) {
    // The label is replaced within the source text, so everything around it must survive,
    // including the spaces around the equals sign and the single quotes in the second element of
    // the first case.
    const std::string point = R"(<gml:Point srsName="EPSG:4326"><gml:pos>40 116</gml:pos></gml:Point>)";
    // A label changes only when the asked name is a long form of the same code: asking for 3857
    // leaves a 4326 label alone, and 43260 is not taken for 4326. An asked name holding a quote is
    // not inserted, as it could end the attribute early.
    const struct {
        const char* asked;
        std::string member;
        std::string expected;
    } cases[] = {
        {"urn:ogc:def:crs:EPSG::4326", point + "<x srsName = 'EPSG:4326'/>",
         R"(<gml:Point srsName="urn:ogc:def:crs:EPSG::4326"><gml:pos>40 116</gml:pos></gml:Point><x srsName = 'urn:ogc:def:crs:EPSG::4326'/>)"},
        {"urn:x-ogc:def:crs:EPSG:4326", point, R"(<gml:Point srsName="urn:x-ogc:def:crs:EPSG:4326"><gml:pos>40 116</gml:pos></gml:Point>)"},
        {"http://www.opengis.net/def/crs/EPSG/0/4326", point,
         R"(<gml:Point srsName="http://www.opengis.net/def/crs/EPSG/0/4326"><gml:pos>40 116</gml:pos></gml:Point>)"},
        // Another code, a short name asked, a label already long, a property text, an odd name.
        {"urn:ogc:def:crs:EPSG::3857", point, point},
        {"EPSG:4326", point, point},
        {"urn:ogc:def:crs:EPSG::4326", R"(<p srsName="EPSG:43260"/><q>srsName="EPSG:4326</q>)",
         R"(<p srsName="EPSG:43260"/><q>srsName="EPSG:4326</q>)"},
        {"urn:ogc:def:crs:EPSG:'x:4326", point, point},
    };
    for (const auto& c : cases) EXPECT_EQ(with_asked_crs_labels(c.member, c.asked), c.expected) << c.asked;
}

}  // namespace
}  // namespace tellan::online_inputs
