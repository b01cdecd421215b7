/*
 * Pins down which connector addresses and settings are accepted, with the exact error for each
 * refusal, and how query credentials end up in the address. The first two tests run tables in
 * which an empty message means the input must pass. Nothing is contacted or started; the tests
 * only call the check functions.
 */
#include <gtest/gtest.h>

#include "extensions/connector_checks.hpp"

namespace tellan::extensions {
namespace {

using records::ConnectorSecret;

constexpr std::string_view kNotHttps = "仅支持 HTTPS 或本机 HTTP 的 MCP 地址，且地址不能包含凭证";

TEST(ConnectorAddress, OnlyHttpsOrLoopbackHttpWithoutCredentials) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://mcp.example.com/mcp", ""},
        {"http://localhost:3000/mcp", ""},
        {"http://LOCALHOST/mcp", ""},
        {"http://127.1/mcp", ""},
        {"http://[0:0:0:0:0:0:0:1]/mcp", ""},
        {"http://mcp.example.com/mcp", std::string(kNotHttps)},
        {"http://127.0.0.2/mcp", std::string(kNotHttps)},
        {"http://0.0.0.0/mcp", std::string(kNotHttps)},
        {"https://user@mcp.example.com/", std::string(kNotHttps)},
        {"https://user:pw@mcp.example.com/", std::string(kNotHttps)},
        {"https://mcp.example.com/?", std::string(kNotHttps)},
        {"https://mcp.example.com/#", std::string(kNotHttps)},
        {"file:///etc/passwd", std::string(kNotHttps)},
        {"not a url", "MCP 地址无效"},
    };
    for (const auto& [address, message] : cases) {
        auto checked = mcp_url_check(address);
        if (message.empty()) EXPECT_TRUE(checked) << address;
        else EXPECT_EQ(checked.error(), CommandError("INVALID_MCP_URL", message)) << address;
    }
}

TEST(ConnectorEntry, SecretPartsAreCheckedByTransport) {
    // Starts from an empty secret and applies one edit, so each case shows only the part under
    // test.
    auto with = [](auto edit) {
        ConnectorSecret s;
        edit(s);
        return s;
    };
    const std::string key = "Key 参数名称或内容无效", program = "请输入本机可执行程序，不要包含参数或换行",
                      args = "本机 MCP 参数过多、过长或含无效字符", env = "环境变量名称或内容无效";
    // A case without a program describes an HTTP connector; one with a program describes a local
    // process.
    struct Case {
        std::optional<std::string> program;
        ConnectorSecret secret;
        std::string message;
    };
    std::map<std::string, std::string> twelve, thirteen;
    // The first twelve keys go into one map and "k12" into the other, which the merge below brings
    // to thirteen.
    for (int i = 0; i < 13; ++i) (i < 12 ? twelve : thirteen)["k" + std::to_string(i)] = "v";
    thirteen.insert(twelve.begin(), twelve.end());
    std::vector<std::string> many_args(128, "a");
    // Many cases sit on both sides of a limit: 12 and 13 query entries, names of 80 and 81 bytes,
    // programs of 4096 and 4097, 128 and 129 arguments. For a local program, "bad name" yields the
    // header name error and "X-A" the error about HTTP credentials, so the order of the checks
    // matters too. Script endings match in either case, yet NPX.cmd is let through where run.BAT
    // is not.
    const std::vector<Case> cases = {
        {std::nullopt, with([&](auto& s) { s.query = twelve; }), ""},
        {std::nullopt, with([&](auto& s) { s.query = thirteen; }), key},
        {std::nullopt, with([](auto& s) { s.query = {{std::string(80, 'a'), "v"}}; }), ""},
        {std::nullopt, with([](auto& s) { s.query = {{std::string(81, 'a'), "v"}}; }), key},
        {std::nullopt, with([](auto& s) { s.query = {{"a.b", "v"}}; }), key},
        {std::nullopt, with([](auto& s) { s.query = {{"k", std::string(8192, 'v')}}; }), ""},
        {std::nullopt, with([](auto& s) { s.query = {{"k", ""}}; }), key},
        {std::nullopt, with([](auto& s) { s.headers = {{"Host", "x"}}; }), "此请求头由 MCP 协议管理"},
        {std::nullopt, with([](auto& s) { s.args = {"a"}; }), "HTTP MCP 不使用本机参数或环境变量"},
        {"node", with([](auto& s) { s.query = {{"k", "v"}}; }), "本机 MCP 使用环境变量认证，无需 HTTP 认证参数"},
        {"node", with([](auto& s) { s.headers = {{"X-A", "v"}}; }), "本机 MCP 使用环境变量认证，无需 HTTP 认证参数"},
        {"node", with([](auto& s) { s.headers = {{"bad name", "v"}}; }), "请求头名称无效"},
        {std::string(4096, 'a'), {}, ""},
        {std::string(4097, 'a'), {}, program},
        {"   ", {}, program},
        {"", {}, program},
        {"a\tb", {}, ""},
        {"C:\\tools\\run.BAT", {}, "请选择可执行程序；脚本请通过 node、python 等运行器及参数数组启动"},
        {"C:\\node\\NPX.cmd", {}, ""},
        {".cmd", {}, ""},
        {"node", with([&](auto& s) { s.args = many_args; }), ""},
        {"node", with([&](auto& s) { s.args = many_args; s.args.push_back("a"); }), args},
        {"node", with([](auto& s) { s.args = {std::string(8192, 'a'), "line\nfeed", ""}; }), ""},
        {"node", with([](auto& s) { s.args = {std::string(8193, 'a')}; }), args},
        {"node", with([](auto& s) { s.env = {{"A=B", "v"}}; }), env},
        {"node", with([](auto& s) { s.env = {{"A", ""}}; }), ""},
    };
    for (const auto& c : cases) {
        auto checked = mcp_settings_check(c.program, c.secret);
        std::string label = c.program.value_or("(http)").substr(0, 20);
        // The error is streamed only when the expectation fails, which is when there is an error
        // to read.
        if (c.message.empty()) EXPECT_TRUE(checked) << label << " " << checked.error();
        else EXPECT_EQ(checked.error(), CommandError("MCP_CONFIG_INVALID", c.message)) << label;
    }
    // One entry too many in the environment is reported with the argument message, not the
    // environment one.
    std::map<std::string, std::string> fifty_one;
    for (int i = 0; i < 51; ++i) fifty_one["E" + std::to_string(i)] = "v";
    EXPECT_EQ(mcp_settings_check("node", ConnectorSecret{{}, {}, {}, fifty_one}).error().message, args);
}

TEST(ConnectorEntry, QueryCredentialsAreAppendedToTheAddress) {
    ConnectorSecret secret;
    secret.query = {{"b", "x y"}, {"a", "1&2"}};
    auto url = http_mcp_settings_check("https://mcp.example.com/mcp", secret);
    ASSERT_TRUE(url);
    // The parameters come out in key order, not in the order written above. Values are
    // form-encoded: the "&" inside "1&2" becomes %26, so it cannot start a new parameter, and the
    // space becomes "+".
    EXPECT_EQ(http::url_serialize(*url), "https://mcp.example.com/mcp?a=1%262&b=x+y");
}

}  // namespace
}  // namespace tellan::extensions
