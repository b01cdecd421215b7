/*
 * Pins the rules for one MCP server entry by passing small inputs through the plug-in reader, the
 * settings check, the timeout conversion, the header rules and the environment lookup. The refusal
 * tables compare exact message text, so rewording a message breaks them. Only the environment test
 * touches process-wide state, through setenv and unsetenv, and it sets what it needs itself, so
 * the tests do not depend on their order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "mcp_runtime_config/runtime_config.hpp"
#include "tellan/base/json/reader.hpp"

namespace tellan::mcp_runtime_config {
namespace {

// Takes the value without checking, so the text must be valid JSON.
json::Value parse(std::string_view text) { return json::parse(text).value(); }

// Success becomes "", which lets one comparison cover accepted and refused entries alike.
std::string message_of(const Result<McpServerSettings>& r) { return r ? "" : r.error().message; }

TEST(PluginRuntimeRead, ReadsSnakeCaseKeysAndRefusesBadOnes) {
    struct Case {
        const char* entry;
        bool local;
        const char* error;  // empty: accepted
    };
    // Near-identical entries show which rule fires first. 1500 passes but 1500.0 is refused, so
    // the number's written form counts; 0 gets past the integer rule and fails the later timeout
    // rule, hence its different message. The bridge variable is refused in lower case too, so that
    // match ignores case.
    const Case cases[] = {
        {R"({"startup_timeout_sec":5,"startup_timeout_ms":100})", true, ""},
        {R"({"startup_timeout_ms":1500})", true, ""},
        {R"({"startup_timeout_ms":1500.0})", true, "MCP startup_timeout_ms 须为正整数"},
        {R"({"startup_timeout_ms":-1})", true, "MCP startup_timeout_ms 须为正整数"},
        {R"({"startup_timeout_ms":0})", true, "MCP 超时须为有效的正数秒"},
        {R"({"env_vars":"A"})", true, "MCP env_vars 须为数组"},
        {R"({"env_vars":[1]})", true, "MCP env_vars 须包含名称或本机来源对象"},
        {R"({"env_vars":[{"name":"A","extra":1}]})", true, "MCP 环境变量引用含未知字段"},
        {R"({"env_vars":[{"source":"local"}]})", true, "MCP 环境变量引用缺少名称"},
        {R"({"env_vars":[{"name":"A","source":"remote"}]})", true, "此桌面应用仅支持本机环境变量来源"},
        {R"({"env_vars":["tellan_codex_bridge_token"]})", true, "MCP 环境变量引用名称无效"},
        {R"({"cwd":7})", true, "MCP 运行配置类型无效"},
        {R"({"cwd":"   "})", true, "MCP 工作目录无效"},
        {R"({"cwd":"/srv"})", false, "HTTP MCP 不使用工作目录或本机环境变量列表"},
        {R"({"bearer_token_env_var":"TOKEN"})", true, "本机 MCP 不使用 HTTP 认证变量"},
        {R"({"env_http_headers":{"Mcp-Session-Id":"SID"}})", false, "此请求头由 MCP 协议管理"},
        {R"({"tool_timeout_sec":1e30})", true, "MCP 超时须为正数秒"},
        {R"({"enabled_tools":[""]})", true, "MCP 工具筛选列表无效"},
    };
    for (const auto& c : cases) {
        auto r = plugin_mcp_runtime_read(parse(c.entry), c.local);
        EXPECT_EQ(message_of(r), c.error) << c.entry;
    }
    // The two codes separate a badly typed entry from a well-formed one that asks for a source
    // other than the local one.
    EXPECT_EQ(plugin_mcp_runtime_read(parse(R"({"env_vars":[{"name":1}]})"), true).error().code, "MCP_CONFIG_INVALID");
    EXPECT_EQ(plugin_mcp_runtime_read(parse(R"({"env_vars":[{"name":"A","source":"x"}]})"), true).error().code,
              "PLUGIN_COMPONENT_UNSUPPORTED");

    // With both keys present the seconds win: the result is 5.0, not 100 ms = 0.1.
    EXPECT_EQ(plugin_mcp_runtime_read(parse(R"({"startup_timeout_sec":5,"startup_timeout_ms":100})"), true)
                  ->startupTimeoutSec,
              5.0);
    EXPECT_EQ(plugin_mcp_runtime_read(parse(R"({"startup_timeout_ms":1500})"), true)->startupTimeoutSec, 1.5);
    // Strings and objects may be mixed, and a repeated name is kept once at its first position, so
    // three items give A, B.
    auto vars = plugin_mcp_runtime_read(parse(R"({"env_vars":["A",{"name":"A"},{"name":"B","source":"local"}]})"), true);
    ASSERT_TRUE(vars);
    EXPECT_EQ(vars->envVars, (std::vector<std::string>{"A", "B"}));
    // Stored-form keys in a plug-in entry are not read.
    EXPECT_TRUE(plugin_mcp_runtime_read(parse(R"({"envVars":["A"]})"), true)->envVars.empty());
}

TEST(RuntimeConfigParse, LimitsHoldAtTheirEdges) {
    McpServerSettings s;
    // Fifty names of 256 characters sit on both limits at once. They are identical, so this check
    // does not refuse duplicates.
    s.envVars.assign(50, std::string(256, 'A'));
    EXPECT_TRUE(mcp_runtime_config_parse(s, true));
    s.envVars.push_back("B");
    EXPECT_EQ(mcp_runtime_config_parse(s, true).error().message, "MCP 环境变量引用过多");
    // Replaces the whole list, so only the length can fail here, not the count.
    s.envVars = {std::string(257, 'A')};
    EXPECT_EQ(mcp_runtime_config_parse(s, true).error().message, "MCP 环境变量引用名称无效");

    McpServerSettings h;
    // All twenty headers name the same variable, which is allowed; only the header names must
    // differ as map keys.
    for (int i = 0; i < 20; ++i) h.envHttpHeaders["X-H" + std::to_string(i)] = "V";
    EXPECT_TRUE(mcp_runtime_config_parse(h, false));
    h.envHttpHeaders["X-H20"] = "V";
    EXPECT_EQ(mcp_runtime_config_parse(h, false).error().message, "MCP 环境变量引用过多");

    McpServerSettings t;
    // Each list has its own limit of 1000, so 2000 names in total pass.
    t.enabledTools = std::vector<std::string>(1000, "tool");
    t.disabledTools = std::vector<std::string>(1000, std::string(256, 'x'));
    EXPECT_TRUE(mcp_runtime_config_parse(t, true));
    t.disabledTools.push_back("x");
    EXPECT_EQ(mcp_runtime_config_parse(t, true).error().message, "MCP 工具筛选列表无效");
}

TEST(TimeoutSecsParse, RoundsToTheNanosecond) {
    struct Case {
        double seconds;
        long long nanos;  // -1: "须为正数秒"; -2: "须为有效的正数秒"
    };
    // 0.4 ns rounds to 0 and is refused, while 0.6 ns rounds to 1. Negative zero counts as zero,
    // not as negative. 1e12 seconds is 1e21 ns, more than a signed 64-bit count holds (about
    // 9.22e18), and gets the second message, whereas 1e30, NaN and infinity get the first.
    const Case cases[] = {
        {0.0000000004, -2}, {0.0000000006, 1}, {-0.0, -2}, {0.0, -2}, {-1, -1}, {1e30, -1},
        {std::nan(""), -1}, {HUGE_VAL, -1}, {1e12, -2}, {1.5, 1500000000},
    };
    for (const auto& c : cases) {
        auto r = mcp_timeout_secs_parse(c.seconds);
        if (c.nanos >= 0) {
            ASSERT_TRUE(r) << c.seconds;
            EXPECT_EQ(r->count(), c.nanos);
        } else {
            ASSERT_FALSE(r) << c.seconds;
            EXPECT_EQ(r.error().message, c.nanos == -1 ? "MCP 超时须为正数秒" : "MCP 超时须为有效的正数秒") << c.seconds;
        }
    }
}

TEST(HeaderMapBuild, AppliesTheHeaderRules) {
    struct Case {
        std::map<std::string, std::string> headers;
        const char* error;
    };
    std::map<std::string, std::string> full;
    // Twenty headers of 16384 bytes together pass; one byte more fails.
    for (int i = 0; i < 20; ++i) full["X-Header-" + std::to_string(i + 10)] = std::string(819 - 11, 'v');
    // Adding 10 to the index keeps each name at 11 bytes; with 808 value bytes a header takes 819,
    // and twenty take 16380.
    std::size_t total = 0;
    for (auto& [k, v] : full) total += k.size() + v.size();
    // Adds the missing 16384 - 16380 = 4 bytes.
    full.begin()->second.append(16384 - total, 'v');
    // Copied after the top-up, so it still has twenty headers and only the byte limit can fail.
    auto over = full;
    over.begin()->second.push_back('v');
    // Tab is the one control byte shown to pass. X-A and x-a are separate keys in std::map, so the
    // clash reaches the function instead of vanishing in the initializer.
    const Case cases[] = {
        {full, ""},
        {over, "请求头过多或过长"},
        {{{"Bad Name", "v"}}, "请求头名称无效"},
        {{{"", "v"}}, "请求头名称无效"},
        {{{"Content-Type", "v"}}, "此请求头由 MCP 协议管理"},
        {{{"MCP-PROTOCOL-VERSION", "v"}}, "此请求头由 MCP 协议管理"},
        {{{"Authorization", "Bearer x"}}, ""},
        {{{"X-A", "a\x01"}}, "请求头内容无效"},
        {{{"X-A", "a\x7f"}}, "请求头内容无效"},
        {{{"X-A", "a\tb"}}, ""},
        {{{"X-A", "1"}, {"x-a", "2"}}, "请求头名称不能重复"},
    };
    for (const auto& c : cases) {
        auto r = mcp_header_map_build(c.headers);
        // The failure text reads the first header, so a new case needs at least one.
        EXPECT_EQ(r ? std::string() : r.error().message, c.error) << c.headers.begin()->first;
    }
    EXPECT_EQ(mcp_header_map_build({{"X-Key", "v"}})->begin()->first, "x-key");
}

TEST(EnvReferencesResolve, TakesValuesFromTheEnvironmentNow) {
    ::setenv("TELLAN_TEST_KEY", "from-env", 1);
    ::setenv("TELLAN_TEST_TOKEN", "tok", 1);
    ::setenv("TELLAN_TEST_EMPTY", "", 1);
    ::unsetenv("TELLAN_TEST_MISSING");
    ConnectorSecret secret;
    // Mixed-case stored names check that replacement works on folded names: x-key and the bearer
    // token displace the stored X-Key and Authorization, and X-Other passes through.
    secret.headers = {{"X-Key", "stored"}, {"Authorization", "Basic old"}, {"X-Other", "o"}};

    McpServerSettings s;
    s.envHttpHeaders = {{"x-key", "TELLAN_TEST_KEY"}};
    s.bearerTokenEnvVar = "TELLAN_TEST_TOKEN";
    auto headers = mcp_env_references_resolve(s, secret);
    ASSERT_TRUE(headers) << headers.error().message;
    EXPECT_EQ(*headers, (HeaderMap{{"authorization", "Bearer tok"}, {"x-key", "from-env"}, {"x-other", "o"}}));

    McpServerSettings missing;
    // The secret holds a value for X-Key, yet an unset variable is still an error; there is no
    // fallback to the stored one.
    missing.envHttpHeaders = {{"X-Key", "TELLAN_TEST_MISSING"}};
    EXPECT_EQ(mcp_env_references_resolve(missing, secret).error(),
              CommandError("MCP_ENV_REQUIRED", "MCP 需要本机环境变量 TELLAN_TEST_MISSING，请配置后重新启动应用"));
    McpServerSettings empty_header;
    // A variable that is set but empty is valid for a header and replaces "stored" with an empty
    // value.
    empty_header.envHttpHeaders = {{"X-Key", "TELLAN_TEST_EMPTY"}};
    EXPECT_EQ(mcp_env_references_resolve(empty_header, secret)->at("x-key"), "");
    McpServerSettings empty_bearer;
    // For the bearer token, empty is treated like unset.
    empty_bearer.bearerTokenEnvVar = "TELLAN_TEST_EMPTY";
    EXPECT_EQ(mcp_env_references_resolve(empty_bearer, secret).error().code, "MCP_ENV_REQUIRED");
}

}  // namespace
}  // namespace tellan::mcp_runtime_config
