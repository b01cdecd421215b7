/*
 * Checks the reading of a plug-in folder from manifest to finished package: skills, MCP servers,
 * hooks, registered apps, resources and digests. The fixture writes a small package for each case
 * and passes it to plugin_package_read, so every rule is tested through the whole reader and a
 * package must be valid in its other parts for the intended error to appear. Rule tables pair an
 * input with its exact error, or with nullopt where reading must succeed. Checks after the tables
 * cover order, default locations and values that fall back instead of failing.
 */
#include <gtest/gtest.h>

#include "extensions/plugin_hooks/hooks_file.hpp"
#include "extensions/plugin_package/plugin_package.hpp"
#include "plugin_fixture.hpp"  // server-everything under TELLAN_MCP_PEERS
#include "tellan/base/digest.hpp"
#include "tellan/base/json/reader.hpp"

namespace tellan::plugins {
namespace {

using testing::skill_text;
using testing::write_package;
using Files = std::map<std::string, std::string>;

// The helpers fill in whatever a package needs beyond the part under test, so a case can be one
// string. All of them end in read(), which makes a new folder per call and reads it for the owner
// "alice".
class PackageRead : public ::testing::Test, protected extensions::testing::StoreFolder {
protected:
    Result<PluginPackage> read(const Files& files) {
        return plugin_package_read(write_package(dir / ("pkg" + std::to_string(++count)), files), "alice");
    }
    // A codex-format package with one skill plus the given files.
    Result<PluginPackage> codex(const std::string& manifest, Files extra = {}) {
        // The manifest goes in last and replaces any entry of that path in extra, which is taken
        // by value and so can be changed here.
        extra[".codex-plugin/plugin.json"] = manifest;
        // Without a component the reader answers PLUGIN_EMPTY, which would hide the result a
        // manifest case is after. A test that supplies this path itself keeps its own text.
        if (!extra.contains("skills/s/SKILL.md")) extra["skills/s/SKILL.md"] = skill_text("s");
        return read(extra);
    }
    // A portable package whose mcp.json holds this one server.
    Result<PluginPackage> server(const std::string& entry) {
        // The entry is spliced in as raw JSON, so a case can pass something that is not an object,
        // such as 5.
        return read({{"plugin.json", R"({"name":"p"})"}, {"mcp.json", R"({"mcpServers":{"srv":)" + entry + "}}"}});
    }
    // A portable package with this hooks file and a declared server "srv".
    Result<PluginPackage> hooks(const std::string& hooks_json) {
        // The server gives mcp_tool handlers a valid name to refer to, and keeps the package from
        // being empty when the hooks file declares no handler.
        return read({{"plugin.json", R"({"name":"p"})"}, {"hooks/hooks.json", hooks_json},
                     {"mcp.json", R"({"mcpServers":{"srv":{"type":"http","url":"https://x.test/mcp"}}})"}});
    }
    int count = 0;
};

// One package with every kind of component, checked field by field. The second read at the end
// separates what depends on the content from what is made anew for each read.
TEST_F(PackageRead, ReadsThePortableFormatWhole) {
    auto package = read(testing::roads_package());
    ASSERT_TRUE(package) << package.error();
    const auto& r = package->record;
    EXPECT_EQ(r.format, "agentPlugins");
    EXPECT_EQ(r.name, "roads");
    EXPECT_EQ(r.displayName, "Roads");
    EXPECT_EQ(r.version, "1.2.0");
    EXPECT_EQ(r.owner, "alice");
    EXPECT_TRUE(uuid_text_valid(r.id));
    EXPECT_TRUE(r.installedAt.ends_with("+00:00"));
    ASSERT_EQ(package->skills.size(), 1u);
    const auto& skill = package->skills[0];
    // A skill takes the plug-in's name as a prefix: "trace" in plug-in "roads" becomes
    // "roads-trace", and the front matter in the content is rewritten to match.
    EXPECT_EQ(skill.name, "roads-trace");
    EXPECT_TRUE(skill.content.starts_with("---\nname: roads-trace\ndescription: Does trace.\n---\n# trace\n"))
        << skill.content;
    EXPECT_EQ(skill.sourceUrl, "plugin:roads/skills/trace");
    // The digest is of SKILL.md as it lies in the package, before the name in its front matter is
    // replaced, so it differs from a digest of skill.content.
    EXPECT_EQ(skill.contentSha256, sha256_hex(skill_text("trace")));
    EXPECT_EQ(skill.files.size(), 1u);
    ASSERT_EQ(package->servers.size(), 2u);
    EXPECT_EQ(package->servers[0].name, "everything");
    EXPECT_EQ(package->servers[0].connectorName, "Roads · everything");
    EXPECT_EQ(package->servers[0].secret.env.at("ROADS_TOKEN"), "s3cret");
    EXPECT_FALSE(package->servers[1].enabled);
    ASSERT_EQ(r.hooks.size(), 2u);
    EXPECT_EQ(r.hooks[0].event, "PreToolUse");
    EXPECT_EQ(r.hooks[0].matcher, "shell");
    EXPECT_EQ(r.hooks[1].event, "Stop");
    ASSERT_EQ(r.registeredApps.size(), 1u);
    EXPECT_EQ(r.registeredApps[0].category, "maps");
    std::vector<std::string> resources;
    for (const auto& [path, _] : package->resources) resources.push_back(path);
    // The manifest and the server and app configuration are not among the resources, while the
    // hooks file is.
    EXPECT_EQ(resources, (std::vector<std::string>{"hooks/hooks.json", "skills/trace/SKILL.md",
                                                   "skills/trace/notes.txt", "start.mjs"}));
    // The recorded digests cover the filtered resources, the same set that is later compared with
    // the installed folder.
    EXPECT_EQ(r.resourceSha256, package_file_digests(package->resources));

    auto again = read(testing::roads_package());
    ASSERT_TRUE(again);
    // The package digest depends on the files alone, so equal packages agree from different
    // folders; the id is new for each read.
    EXPECT_EQ(again->record.sha256, r.sha256);
    EXPECT_NE(again->record.id, r.id);
}

TEST_F(PackageRead, ManifestRules) {
    const CommandError bad_name("PLUGIN_INVALID", "插件名称须为小写字母、数字及单连字符，长度不超过 40");
    const CommandError too_long("PLUGIN_INVALID", "插件名称、描述或版本过长");
    struct Case {
        std::string manifest;
        std::optional<CommandError> error;
    };
    const std::string forty(40, 'a');
    // Lengths are tried on both sides of the limit: 40 and 41 for the name, 64 and 65 for the
    // version, 1024 and 1025 for the description. The description uses a three-byte character, so
    // 1024 of them are 3072 bytes and pass only because characters are counted. A control
    // character in the version gives the same error as excess length. A null hooks value is
    // refused, not taken as absent.
    const std::vector<Case> cases{
        {R"({"name":"a"})", std::nullopt},
        {R"({"name":"a-b-c"})", std::nullopt},
        {R"({"name":")" + forty + R"("})", std::nullopt},
        {R"({"name":")" + forty + R"(a"})", bad_name},
        {R"({"name":""})", bad_name},
        {R"({"name":"-a"})", bad_name},
        {R"({"name":"a-"})", bad_name},
        {R"({"name":"a--b"})", bad_name},
        {R"({"name":"Ab"})", bad_name},
        {R"({"name":"a_b"})", bad_name},
        {R"({"name":"路"})", bad_name},
        {R"({"name":3})", bad_name},
        {R"({"name":"a","version":")" + std::string(64, 'v') + R"("})", std::nullopt},
        {R"({"name":"a","version":")" + std::string(65, 'v') + R"("})", too_long},
        {R"({"name":"a","version":"1\t2"})", too_long},
        {R"({"name":"a","description":")" + [] { std::string s; for (int i = 0; i < 1024; ++i) s += "路"; return s; }() + R"("})", std::nullopt},
        {R"({"name":"a","description":")" + [] { std::string s; for (int i = 0; i < 1025; ++i) s += "路"; return s; }() + R"("})", too_long},
        {R"({"name":"a","skills":"skills/"})", CommandError("PLUGIN_PATH_INVALID", "插件引用路径须以 ./ 开头")},
        {R"({"name":"a","skills":"./../x"})", CommandError("PLUGIN_PATH_INVALID", "插件引用路径必须位于包内")},
        {R"({"name":"a","skills":7})", CommandError("PLUGIN_INVALID", "插件 skills 须为包内路径或路径数组")},
        {R"({"name":"a","mcpServers":"./none.json"})", CommandError("PLUGIN_INVALID", "缺少插件清单或引用的配置文件")},
        {R"({"name":"a","mcpServers":3})", CommandError("PLUGIN_INVALID", "插件 mcpServers 须为包内路径或服务配置对象")},
        {R"({"name":"a","apps":{}})", CommandError("PLUGIN_INVALID", "插件 apps 须为包内配置文件路径")},
        {R"({"name":"a","hooks":null})", CommandError("PLUGIN_HOOK_INVALID", "自动化配置须为对象或包内文件路径")},
        {R"({"name":"a")", CommandError("PLUGIN_INVALID", "插件配置必须是有效 JSON")},
    };
    // The streamed package.error() is evaluated only if the expectation fails, so a successful
    // result is never asked for its error.
    for (const auto& c : cases) {
        auto package = codex(c.manifest);
        if (c.error) EXPECT_EQ(package.error(), *c.error) << c.manifest;
        else EXPECT_TRUE(package) << c.manifest << " " << package.error();
    }
    auto shown = codex(R"({"name":"a","interface":{"displayName":"  Road Kit  "}})");
    // A display name keeps its surrounding spaces; one made of spaces alone gives way to the
    // plug-in name.
    EXPECT_EQ(shown->record.displayName, "  Road Kit  ");
    EXPECT_EQ(codex(R"({"name":"a","interface":{"displayName":"   "}})")->record.displayName, "a");
    // A version of the wrong type falls back to the "not marked" text, unlike a name of the wrong
    // type, which refuses the package.
    EXPECT_EQ(codex(R"({"name":"a","version":2})")->record.version, "未标注");
}

TEST_F(PackageRead, FolderAndEmptinessFailures) {
    // The failures follow how far reading gets: no folder, a file in place of a folder, a folder
    // without a manifest, then a manifest with nothing to install.
    EXPECT_EQ(plugin_package_read(dir / "missing", "alice").error(),
              CommandError("PLUGIN_READ_FAILED", "请选择包含 plugin.json 的插件文件夹"));
    write_package(dir / "file-pkg", {{"f", "x"}});
    EXPECT_EQ(plugin_package_read(dir / "file-pkg" / "f", "alice").error(), CommandError("PLUGIN_INVALID", "请选择插件文件夹"));
    EXPECT_EQ(read({{"readme", "x"}}).error(), CommandError("PLUGIN_INVALID", "缺少插件清单或引用的配置文件"));
    EXPECT_EQ(read({{"plugin.json", R"({"name":"a"})"}}).error(),
              CommandError("PLUGIN_EMPTY", "插件没有可接入的 Skill、MCP、自动化或应用声明"));
    // The hook names server "x", which the package does not declare, so the reference is refused
    // even though the hook itself is well formed.
    EXPECT_EQ(read({{"plugin.json", R"({"name":"a"})"}, {"hooks/hooks.json",
                    R"({"hooks":{"Stop":[{"hooks":[{"type":"mcp_tool","server":"x","tool":"t"}]}]}})"}}).error(),
              CommandError("PLUGIN_HOOK_INVALID", "MCP 自动化须引用本插件声明的工具服务"));
}

TEST_F(PackageRead, SkillRootsAndNames) {
    // The root file wins; its Codex section comes from .codex-plugin when extensions has none.
    auto both = read({{"plugin.json", R"({"name":"outer","extensions":{"com.openai":"x"}})"},
                      {".codex-plugin/plugin.json", R"({"name":"inner","interface":{"displayName":"Inner"},"skills":"./other"})"},
                      {"skills/s/SKILL.md", skill_text("s")}, {"other/t/SKILL.md", skill_text("t")}});
    ASSERT_TRUE(both) << both.error();
    EXPECT_EQ(both->record.name, "outer");
    EXPECT_EQ(both->record.displayName, "Inner");
    // Only the display name came from the inner manifest. Had its skills path been followed,
    // other/t would have been read; instead the default skills folder was, and the prefix is the
    // outer name.
    ASSERT_EQ(both->skills.size(), 1u);
    EXPECT_EQ(both->skills[0].name, "outer-s");

    // Both spellings mean the same root, which is read once; reading it twice would fail on
    // duplicate names. Naming a root also replaces the default one, so the invalid
    // skills/s/SKILL.md and the SKILL.md at the package root are left alone.
    auto nested = codex(R"({"name":"a","skills":["./k/","./k"]})",
                        {{"skills/s/SKILL.md", "not read"}, {"k/s/SKILL.md", skill_text("s")}, {"k/s/t/SKILL.md", skill_text("t")},
                         {"SKILL.md", "root"}});
    ASSERT_TRUE(nested) << nested.error();
    ASSERT_EQ(nested->skills.size(), 2u);
    // A nested skill is counted twice over: as a skill of its own and as a file of the skill
    // folder around it, with a path relative to that folder.
    EXPECT_TRUE(nested->skills[0].files.contains("t/SKILL.md"));
    // Two different roots each hold a skill "s"; both would become "a-s", and the clash refuses
    // the package.
    EXPECT_EQ(codex(R"({"name":"a","skills":["./k","./m"]})", {{"k/s/SKILL.md", skill_text("s")}, {"m/s/SKILL.md", skill_text("s")}})
                  .error(),
              CommandError("PLUGIN_INVALID", "插件技能名称重复或加前缀后超过 64 字符"));
    // The name in the front matter must agree with the folder name: "other" lies in folder "s".
    EXPECT_EQ(codex(R"({"name":"a"})", {{"skills/s/SKILL.md", skill_text("other")}}).error().code, "INVALID_SKILL");

    // The joined name has 40 + 1 + 30 = 71 characters, over the limit of 64. It is cut to 53, then
    // a hyphen and ten hex digits of the full name's digest follow: 53 + 1 + 10 = 64. The digest
    // keeps apart long names that share their first 53 characters.
    const std::string joined = std::string(40, 'p') + "-" + std::string(30, 's');
    EXPECT_EQ(prefixed_skill_name(std::string(40, 'p'), std::string(30, 's')),
              joined.substr(0, 53) + "-" + sha256_hex(joined).substr(0, 10));
    // 31 + 1 + 32 is exactly 64, the longest joined name that fits.
    EXPECT_EQ(prefixed_skill_name(std::string(31, 'p'), std::string(32, 's')).size(), 64u);
    // Here the cut falls directly after the joining hyphen, with the skill name's own hyphen next
    // in the joined text.
    EXPECT_EQ(prefixed_skill_name(std::string(52, 'p'), "-" + std::string(20, 's')).substr(0, 53), std::string(52, 'p') + "-");
}

TEST_F(PackageRead, ServerRules) {
    const std::string unsupported = "仅支持 stdio 和 Streamable HTTP MCP";
    struct Case {
        std::string entry;
        std::optional<CommandError> error;
    };
    // These go through the portable format, where type is required and matched by exact case. An
    // empty url on a stdio server counts as absent, while a real one is refused. A null headers
    // value makes the reader look at http_headers, whose number value then fails. Plain http is
    // refused for a host that is not local. A quoted "false" for enabled is an error and is not
    // read as true or false.
    const std::vector<Case> cases{
        {R"({"type":"stdio","command":"node","args":["a"]})", std::nullopt},
        {R"({"type":"streamable-http","url":"https://x.test/mcp"})", std::nullopt},
        {R"({"type":"stdio","command":"node","url":""})", std::nullopt},
        {R"({"command":"node"})", CommandError("PLUGIN_INVALID", "可移植 mcp.json 须声明 type")},
        {R"({"type":"Stdio","command":"node"})", CommandError("PLUGIN_COMPONENT_UNSUPPORTED", unsupported)},
        {R"({"type":"http","command":"node"})", CommandError("PLUGIN_COMPONENT_UNSUPPORTED", unsupported)},
        {R"({"type":"stdio","command":"node","extra":1})", CommandError("PLUGIN_COMPONENT_UNSUPPORTED", "MCP 配置含尚未支持的字段")},
        {R"({"type":"stdio","command":3})", CommandError("PLUGIN_INVALID", "MCP command 须为字符串")},
        {R"({"type":"stdio","command":"node","args":"a"})", CommandError("PLUGIN_INVALID", "MCP args 须为字符串数组")},
        {R"({"type":"stdio","command":"node","env":{"A":1}})", CommandError("PLUGIN_INVALID", "MCP env 须为字符串对象")},
        {R"({"type":"http","url":"https://x.test","headers":null,"http_headers":{"A":2}})",
         CommandError("PLUGIN_INVALID", "MCP headers 须为字符串对象")},
        {R"({"type":"stdio","command":"node","url":"https://x.test"})", CommandError("PLUGIN_INVALID", "stdio MCP 不使用服务网址")},
        {R"({"type":"http","url":"http://x.test/mcp"})",
         CommandError("INVALID_MCP_URL", "仅支持 HTTPS 或本机 HTTP 的 MCP 地址，且地址不能包含凭证")},
        {R"({"type":"stdio","command":"node","enabled":"false"})", CommandError("PLUGIN_INVALID", "MCP enabled 须为布尔值")},
        {R"(5)", CommandError("PLUGIN_INVALID", "MCP 服务配置须为对象")},
    };
    for (const auto& c : cases) {
        auto package = server(c.entry);
        if (c.error) EXPECT_EQ(package.error(), *c.error) << c.entry;
        else EXPECT_TRUE(package) << c.entry << " " << package.error();
    }
    // With headers null, the values under http_headers are the ones that reach the server's secret
    // part.
    auto headers = server(R"({"type":"http","url":"https://x.test","headers":null,"http_headers":{"A":"2"}})");
    EXPECT_EQ(headers->servers[0].secret.headers, (std::map<std::string, std::string>{{"A", "2"}}));
    // A null enabled counts as absent, and an absent one means enabled.
    EXPECT_TRUE(server(R"({"type":"stdio","command":"node","enabled":null})")->servers[0].enabled);

    std::string map;
    // Makes 21 entries, s100 down to s80, one more than allowed. They carry no type, which the
    // codex format accepts.
    for (int i = 0; i < 21; ++i) map += std::string(i ? "," : "") + "\"s" + std::to_string(100 - i) + R"(":{"command":"node"})";
    auto twenty_one = codex(R"({"name":"a","mcpServers":{)" + map + "}}");
    EXPECT_EQ(twenty_one.error(), CommandError("PLUGIN_TOO_LARGE", "每个插件最多包含 20 个 MCP 服务"));
    // The trailing slash in the path is tolerated. The file holds the server map directly, without
    // an mcpServers key around it.
    auto sorted = codex(R"({"name":"a","mcpServers":"./conf/m.json/"})",
                        {{"conf/m.json", R"({"zeta":{"command":"node"},"alpha":{"command":"node"}})"}});
    ASSERT_TRUE(sorted) << sorted.error();
    // Servers come out in name order, not in the order of the file.
    EXPECT_EQ(sorted->servers[0].name, "alpha");
    // A configuration file the manifest points to is left out of the resources wherever it lies,
    // since its env or headers may hold secrets.
    EXPECT_FALSE(sorted->resources.contains("conf/m.json"));
    // Once the mcpServers key is there it must hold an object; null does not turn the file into a
    // bare server map.
    EXPECT_EQ(codex(R"({"name":"a"})", {{".mcp.json", R"({"mcpServers":null})"}}).error(),
              CommandError("PLUGIN_INVALID", "MCP 配置缺少 mcpServers 对象"));
}

TEST_F(PackageRead, HookRules) {
    // Wraps one handler in one matcher group under one event, the smallest complete hooks file.
    auto of = [](const std::string& event, const std::string& handler) {
        return R"({"hooks":{")" + event + R"(":[{"hooks":[)" + handler + "]}]}}";
    };
    const std::string unsupported_kind = "当前插件自动化支持 command 和 mcp_tool；prompt 和 agent Handler 尚未接入";
    struct Case {
        std::string file;
        std::optional<CommandError> error;
    };
    // Null is not treated alike everywhere: a null timeout counts as absent, a null async is an
    // error, and a null inside input is refused at any depth because TOML has none.
    // 9223372036854775808 is 2^63, one more than a signed 64-bit integer holds, and gets the same
    // error. A command may contain a newline, a tool name may not. Server names are compared by
    // exact case, so "SRV" does not match "srv". A handler without a type is answered like one of
    // an unsupported type.
    const std::vector<Case> cases{
        {of("Stop", R"({"type":"command","command":"a\nb","timeout":0,"async":true})"), std::nullopt},
        {of("Stop", R"({"type":"command","command":"x","timeout":null})"), std::nullopt},
        {of("Stop", R"({"type":"command","command":"   "})"), hook_invalid_error("自动化命令不能为空或包含无效字符")},
        {of("Stop", R"({"type":"command","command":"x","async":null})"), hook_invalid_error("自动化 async 须为布尔值")},
        {of("Stop", R"({"type":"command","command":"x","timeout":1.5})"), hook_invalid_error("自动化时间和内容限制须为非负整数")},
        {of("Stop", R"({"type":"command","command":"x","timeout":-1})"), hook_invalid_error("自动化时间和内容限制须为非负整数")},
        {of("Stop", R"({"type":"command","command":"x","shell":"sh"})"), hook_invalid_error("自动化命令包含尚未支持的字段")},
        {of("Stop", R"({"type":"prompt","prompt":"x"})"), CommandError("PLUGIN_COMPONENT_UNSUPPORTED", unsupported_kind)},
        {of("Stop", R"({})"), CommandError("PLUGIN_COMPONENT_UNSUPPORTED", unsupported_kind)},
        {of("SessionEnd", R"({"type":"mcp_tool","server":"srv","tool":"t","x":1})"),
         CommandError("PLUGIN_COMPONENT_UNSUPPORTED", "配套 Codex 引擎暂不支持 SessionEnd 的 MCP 自动化")},
        {of("Stop", R"({"type":"mcp_tool","server":"srv","tool":"t","input":{"a":[1,"b",true]}})"), std::nullopt},
        {of("Stop", R"({"type":"mcp_tool","server":"srv","tool":"t","input":{"a":{"b":null}}})"),
         hook_invalid_error("MCP 自动化 input 须为兼容 TOML 的对象，不能包含 null")},
        {of("Stop", R"({"type":"mcp_tool","server":"srv","tool":"t","input":{"a":9223372036854775808}})"),
         hook_invalid_error("MCP 自动化 input 须为兼容 TOML 的对象，不能包含 null")},
        {of("Stop", R"({"type":"mcp_tool","server":"srv","tool":"t\nx"})"), hook_invalid_error("MCP 自动化须填写有效的服务和工具名称")},
        {of("Stop", R"({"type":"mcp_tool","server":"SRV","tool":"t"})"), hook_invalid_error("MCP 自动化须引用本插件声明的工具服务")},
        {of("Stop", R"({"type":"mcp_tool","server":"srv","tool":"t","statusMessage":3})"),
         hook_invalid_error("自动化命令和提示文字须为字符串")},
        {of("Later", R"({"type":"command","command":"x"})"), hook_invalid_error("自动化事件不属于当前 Codex 引擎支持的生命周期")},
        {R"({"hooks":{"Stop":{}}})", hook_invalid_error("自动化事件须包含匹配组数组")},
        {R"({"hooks":{"Stop":[{"matcher":3,"hooks":[]}]}})", hook_invalid_error("自动化 matcher 须为字符串")},
        {R"({"hooks":{"Stop":[{"hooks":[],"x":1}]}})", hook_invalid_error("自动化匹配组包含尚未支持的字段")},
        {R"({"hooks":{"Stop":[{}]}})", hook_invalid_error("自动化匹配组缺少 hooks 数组")},
        {R"({"hooks":{},"other":1})", hook_invalid_error("自动化配置包含尚未支持的字段")},
        {R"({"description":"d"})", hook_invalid_error("自动化配置缺少 hooks 对象")},
    };
    for (const auto& c : cases) {
        auto package = hooks(c.file);
        if (c.error) EXPECT_EQ(package.error(), *c.error) << c.file;
        else EXPECT_TRUE(package) << c.file << " " << package.error();
    }
    // Sources in order: a file first, then an inline object; an empty array reads nothing.
    auto ordered = read({{"plugin.json", R"({"name":"p","extensions":{"com.openai":{"hooks":["./h.json",
                           {"hooks":{"Interrupt":[{"matcher":null,"hooks":[{"type":"command","command":"i"}]}]}}]}}})"},
                         {"h.json", of("Stop", R"({"type":"command","command":"s"})")},
                         {"hooks/hooks.json", "not read"}});
    // The default hooks/hooks.json is not valid JSON, so success proves that listing sources
    // replaces it.
    ASSERT_TRUE(ordered) << ordered.error();
    ASSERT_EQ(ordered->record.hooks.size(), 2u);
    EXPECT_EQ(ordered->record.hooks[0].event, "Stop");
    // A null matcher is the same as no matcher.
    EXPECT_EQ(ordered->record.hooks[1].matcher, std::nullopt);
    // An empty list also switches off the default file. The skill is needed because a package
    // without any component is refused.
    auto none = read({{"plugin.json", R"({"name":"p","extensions":{"com.openai":{"hooks":[]}}})"},
                      {"hooks/hooks.json", "not read"}, {"skills/s/SKILL.md", skill_text("s")}});
    ASSERT_TRUE(none) << none.error();
    EXPECT_TRUE(none->record.hooks.empty());
}

TEST_F(PackageRead, AppRules) {
    auto apps = [&](const std::string& file) {
        // There is no other component, so each success also shows that a declared app alone is
        // enough to keep a package from being empty.
        return read({{"plugin.json", R"({"name":"p"})"}, {".app.json", file}});
    };
    // Builds an apps file with n valid entries, a0, a1 and so on.
    auto many = [](int n) {
        std::string m;
        for (int i = 0; i < n; ++i) m += std::string(i ? "," : "") + "\"a" + std::to_string(i) + R"(":{"id":"x"})";
        return R"({"apps":{)" + m + "}}";
    };
    EXPECT_TRUE(apps(many(20)));
    // substr(9) drops the opening {"apps":{ of the generated text so that an invalid entry, "a":5,
    // can be put in front. The count error wins, so the number of entries is checked before any of
    // them is read.
    EXPECT_EQ(apps(R"({"apps":{)" + std::string("\"a\":5,") + many(21).substr(9)).error(),
              CommandError("PLUGIN_TOO_LARGE", "每个插件最多包含 20 个注册应用声明"));
    const CommandError bad("PLUGIN_INVALID", "注册应用声明缺少有效名称或 ID");
    // A name must not be blank, contain a control character or run to 81 characters; an id may
    // have 512 characters but not 513.
    EXPECT_EQ(apps(R"({"apps":{"   ":{"id":"x"}}})").error(), bad);
    EXPECT_EQ(apps(R"({"apps":{"a\tb":{"id":"x"}}})").error(), bad);
    EXPECT_EQ(apps(R"({"apps":{")" + std::string(81, 'n') + R"(":{"id":"x"}}})").error(), bad);
    EXPECT_TRUE(apps(R"({"apps":{"a":{"id":")" + std::string(512, 'i') + R"("}}})"));
    EXPECT_EQ(apps(R"({"apps":{"a":{"id":")" + std::string(513, 'i') + R"("}}})").error(), bad);
    EXPECT_EQ(apps(R"({"apps":{"a":{"id":"x","category":"a\nb"}}})").error(),
              CommandError("PLUGIN_INVALID", "注册应用 category 须为有效文本"));
    EXPECT_EQ(apps(R"([])").error(), CommandError("PLUGIN_INVALID", "注册应用配置缺少 apps 对象"));
    // A blank category is dropped, while one with a control character is an error. The
    // declarations are sorted by name, so alpha comes before zeta.
    auto read_apps = apps(R"({"apps":{"zeta":{"id":"z","category":"   "},"alpha":{"id":"a"}}})");
    ASSERT_TRUE(read_apps) << read_apps.error();
    EXPECT_EQ(read_apps->record.registeredApps,
              (std::vector<records::Declaration>{{"alpha", "a", std::nullopt}, {"zeta", "z", std::nullopt}}));
    auto preview = plugin_preview_json(*read_apps);
    // The preview lists a registered app as a declaration only: its route is shown as unavailable.
    EXPECT_EQ(preview["registeredApps"].as_array()[0]["route"], json::Value("unavailable"));
    EXPECT_EQ(preview["registeredApps"].as_array()[0]["registeredAccountRouteAvailable"], json::Value(false));
}

}  // namespace
}  // namespace tellan::plugins
