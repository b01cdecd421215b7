/*
 * Checks the skill catalogue and MCP registry searches against a local HTTPS service that plays
 * the outside hosts. Each test scripts the answers by request target or host name, builds a
 * network configuration that leads those names to the service, and then compares the results with
 * the requests the service saw. The list of seen requests matters as much as the results, since
 * several queries must be answered without going out at all. Reading a single registry entry is
 * tested directly on parsed JSON.
 */
#include <gtest/gtest.h>

#include "extensions/extension_network.hpp"
#include "https_fixture.hpp"

namespace tellan::extensions {
namespace {

using testing::json_answer;

// The extra text goes in right after the remotes, inside the server object, so it has to begin
// with a comma.
std::string server_entry(const std::string& name, const std::string& remotes, const std::string& extra = "") {
    return R"({"server": {"name": ")" + name + R"(", "remotes": )" + remotes + extra + "}}";
}

class OutsideServices : public ::testing::Test {
protected:
    // The host names are fictitious: connect_to leads them to the local service, and its CA file
    // lets the certificate check pass.
    ExtensionNetwork network_for(const testing::HttpsService& service) {
        ExtensionNetwork n;
        n.catalog_base = "https://catalog.test";
        n.registry_primary = "https://registry.test";
        // The trailing slash is deliberate: the backup request expected further down has a single
        // slash before v0.1, so the base must be joined without doubling it.
        n.registry_backup = "https://backup.test/";
        n.extra_ca_file = service.ca_file();
        n.connect_to = service.connect_to();
        // A default-constructed expected holds a value, here an empty optional, which means "no
        // proxy" and not a failure.
        n.proxy_for = [](const std::string&) { return std::expected<std::optional<std::string>, std::string>(); };
        return n;
    }
};

TEST_F(OutsideServices, CatalogueSearchSendsTheTrimmedQueryAndKeepsTwelveUsableSkills) {
    // Two entries with unusable ids come first, so a limit applied before filtering would yield
    // ten skills instead of twelve.
    std::string answer = R"({"skills": [{"id": "a/b/../x", "name": "bad"}, {"id": "a/b", "name": "two"})";
    for (int i = 0; i < 20; ++i)
        answer += R"(, {"id": "own/repo/s)" + std::to_string(i) + R"(", "name": "s)" + std::to_string(i) +
                  R"(", "installs": )" + (i == 0 ? "-1" : std::to_string(i)) + "}";
    answer += "]}";
    testing::HttpsService service({"catalog.test"}, [&](const http::ServerRequest& r) {
        // One byte over 256 KiB. The case below adds 2 + 262142 = 262144 bytes, which just fits
        // and reads as an object without skills.
        if (r.target.find("too-big") != std::string::npos) return json_answer(std::string(262145, ' '));
        if (r.target.find("exact") != std::string::npos) return json_answer("{}" + std::string(262142, ' '));
        if (r.target.find("moved") != std::string::npos) {
            // The target is on the same host, yet the search must report an error: redirects are
            // not followed.
            http::ServerResponse moved;
            moved.status = 302;
            moved.headers = {{"Location", "https://catalog.test/elsewhere"}};
            return moved;
        }
        if (r.target.find("broken") != std::string::npos) return json_answer("not json");
        return json_answer(answer);
    });
    auto network = network_for(service);
    auto found = skill_catalog_search(network, "  pdf tools ");
    ASSERT_TRUE(found) << found.error();
    ASSERT_EQ(found->size(), 12u);
    // The source is the id without its last part. The install count of -1 sent for s0 is unusable
    // and is left out, but the skill itself is kept.
    EXPECT_EQ((*found)[0], (records::CatalogSkill{"own/repo/s0", "s0", "own/repo", std::nullopt}));
    EXPECT_EQ((*found)[11].installs, 11u);
    EXPECT_EQ(service.seen().at(0), "catalog.test/api/search?q=pdf+tools&limit=12");

    // One character, only spaces, and 81 characters: queries too short or too long give an empty
    // list instead of an error, and the request count below stays at 1.
    for (const std::string& quiet : std::vector<std::string>{"a", "   ", std::string(81, 'x')}) EXPECT_TRUE(skill_catalog_search(network, quiet)->empty());
    EXPECT_EQ(service.seen().size(), 1u);
    EXPECT_TRUE(skill_catalog_search(network, "exact"));
    EXPECT_EQ(skill_catalog_search(network, "too-big").error(), CommandError("SKILL_TOO_LARGE", "远程 Skill 文件超过大小限制"));
    EXPECT_EQ(skill_catalog_search(network, "moved").error().code, "SKILL_SOURCE_UNAVAILABLE");
    EXPECT_EQ(skill_catalog_search(network, "broken").error(),
              CommandError("SKILL_CATALOG_INVALID", "Skill 网络目录返回了无效数据"));
    // Without this the request would still reach the test service and succeed, and the connection
    // failure could not be seen.
    network.connect_to.clear();
    network.resolve = {"catalog.test:443:127.0.0.1"};  // nothing listens on 443 here
    EXPECT_EQ(skill_catalog_search(network, "pdf").error(),
              CommandError("SKILL_CATALOG_UNAVAILABLE", "Skill 网络目录暂时不可用"));
}

TEST_F(OutsideServices, RegistryEntriesNeedAnOpenHttpsStreamableRemote) {
    struct Case {
        std::string element;
        std::optional<std::string> url;
    };
    // In order: an unsuitable remote is skipped for a later one, a required header rules a remote
    // out while an optional one does not, plain http fails even for localhost, the type is
    // compared with case, and an entry needs both a remote and a name.
    const std::vector<Case> cases = {
        {server_entry("a", R"([{"type": "sse", "url": "https://a.example/sse"}, {"type": "streamable-http", "url": "https://a.example/mcp"}])"), "https://a.example/mcp"},
        {server_entry("b", R"([{"type": "streamable-http", "url": "https://b.example/mcp", "headers": [{"name": "X", "isRequired": true}]}])"), std::nullopt},
        {server_entry("c", R"([{"type": "streamable-http", "url": "https://c.example/mcp", "headers": [{"name": "X", "isRequired": false}]}])"), "https://c.example/mcp"},
        {server_entry("d", R"([{"type": "streamable-http", "url": "http://localhost/mcp"}])"), std::nullopt},
        {server_entry("e", R"([{"type": "Streamable-HTTP", "url": "https://e.example/mcp"}])"), std::nullopt},
        {server_entry("f", R"([])"), std::nullopt},
        {R"({"server": {"remotes": [{"type": "streamable-http", "url": "https://g.example/mcp"}]}})", std::nullopt},
    };
    for (const auto& c : cases) {
        auto entry = read_registry_server_entry(json::parse(c.element).value());
        EXPECT_EQ(entry ? std::optional(entry->url) : std::nullopt, c.url) << c.element;
    }
    std::string long_text;
    for (int i = 0; i < 300; ++i) long_text += "图";
    auto described = read_registry_server_entry(json::parse(server_entry("h", R"([{"type": "streamable-http", "url": "https://h.example/mcp"}])",
                                                                          R"(, "description": ")" + long_text + R"(", "title": "")")).value());
    EXPECT_EQ(described->title, "");
    // Cut to 240 characters, not bytes: 图 takes three bytes in UTF-8, so 720 bytes remain of 900.
    EXPECT_EQ(described->description, long_text.substr(0, 240 * 3));
    // The name stands in only for a missing title; the empty title of "h" above was kept as given.
    EXPECT_EQ(read_registry_server_entry(json::parse(cases[0].element).value())->title, "a");
}

TEST_F(OutsideServices, PresetsAnswerWithoutARequestAndTheBackupStandsInForThePrimary) {
    int primary_status = 503;
    std::string backup_body = R"({"servers": [)" +
                              server_entry("x", R"([{"type": "streamable-http", "url": "https://x.example/mcp"}])") + "]}";
    // The handler reads the status and body by reference, so each later assignment changes what
    // the next search receives.
    testing::HttpsService service({"registry.test", "backup.test"}, [&](const http::ServerRequest& r) {
        if (r.header("host")->starts_with("registry.test")) return json_answer("{}", primary_status);
        return json_answer(backup_body, 200);
    });
    auto network = network_for(service);
    EXPECT_EQ(mcp_registry_search(network, "AMap 地图")->size(), 1u);
    EXPECT_EQ(mcp_registry_search(network, "高德")->at(0).name, "official/amap-maps");
    EXPECT_EQ(mcp_registry_search(network, "MAPBOX")->at(0).name, "official/mapbox");
    // Presets are found inside a longer query and come in their own fixed order.
    auto both = mcp_registry_search(network, "amap or mapbox").value();
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0].name, "official/amap-maps");
    // 4 + 80 + 1 = 85 characters. The length check comes before the presets, so naming one does
    // not help.
    EXPECT_TRUE(mcp_registry_search(network, "amap" + std::string(80, ' ') + "x")->empty());
    EXPECT_TRUE(service.seen().empty());

    auto found = mcp_registry_search(network, " weather ");
    ASSERT_TRUE(found) << found.error();
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ(found->at(0).source, "registry");
    // The primary is asked first, and its 503 leads to the same query at the backup.
    EXPECT_EQ(service.seen(), (std::vector<std::string>{"registry.test/v0.1/servers?search=weather&limit=12",
                                                        "backup.test/v0.1/servers?search=weather&limit=12"}));

    // An object where the array belongs makes the backup fail too, and only then does the search
    // report an error. An empty array, tested below, is a normal answer without matches.
    backup_body = R"({"servers": {}})";
    EXPECT_EQ(mcp_registry_search(network, "weather").error(),
              CommandError("REGISTRY_UNAVAILABLE",
                           "MCP Registry 主站和备用入口查询失败：返回数据格式无效。请稍后重试或选择官方服务预设。"));
    // An answer past 1 MiB is not read whole.
    backup_body = R"({"servers": [], "pad": ")" + std::string(1024 * 1024, 'x') + "\"}";
    EXPECT_EQ(mcp_registry_search(network, "weather").error().code, "REGISTRY_UNAVAILABLE");
    backup_body = R"({"servers": []})";
    EXPECT_TRUE(mcp_registry_search(network, "weather")->empty());

    // A proxy setting that cannot be read ends the search with its own error, rather than being
    // treated as "no proxy" or as a registry failure.
    network.proxy_for = [](const std::string&) -> std::expected<std::optional<std::string>, std::string> {
        return std::unexpected(std::string("unreadable"));
    };
    EXPECT_EQ(mcp_registry_search(network, "weather").error(), CommandError("MCP_PROXY_INVALID", "无法读取网络代理设置"));
}

}  // namespace
}  // namespace tellan::extensions
