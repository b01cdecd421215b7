#include <gtest/gtest.h>

#include <map>

#include "tellan/platform/system_proxy.hpp"

using namespace tellan::platform;

namespace {

// Answers gsettings queries from a table, as gsettings prints them.
CommandRunner fake_gsettings(std::map<std::string, std::string> values) {
    return [values](const std::vector<std::string>& argv) -> std::optional<std::string> {
        if (argv.size() != 4 || argv[0] != "gsettings" || argv[1] != "get") return std::nullopt;
        auto it = values.find(argv[2] + " " + argv[3]);
        if (it == values.end()) return std::nullopt;
        return it->second + "\n";
    };
}

TEST(SystemProxyTest, GnomeSettingsBecomeProxyServerPieces) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> values;
        std::optional<SystemProxySetting> expected;
    };
    const std::string mode = "org.gnome.system.proxy mode";
    const Case cases[] = {
        {"no gsettings", {}, std::nullopt},
        {"mode none", {{mode, "'none'"}}, SystemProxySetting{false, ""}},
        {"mode auto is not read", {{mode, "'auto'"}}, SystemProxySetting{false, ""}},
        {"manual per protocol",
         {{mode, "'manual'"},
          {"org.gnome.system.proxy use-same-proxy", "false"},
          {"org.gnome.system.proxy.http host", "'10.0.0.1'"},
          {"org.gnome.system.proxy.http port", "8080"},
          {"org.gnome.system.proxy.https host", "'10.0.0.2'"},
          {"org.gnome.system.proxy.https port", "8443"}},
         SystemProxySetting{true, "http=10.0.0.1:8080;https=10.0.0.2:8443"}},
        {"manual, same proxy for all",
         {{mode, "'manual'"},
          {"org.gnome.system.proxy use-same-proxy", "true"},
          {"org.gnome.system.proxy.http host", "'proxy.lan'"},
          {"org.gnome.system.proxy.http port", "3128"}},
         SystemProxySetting{true, "proxy.lan:3128"}},
        {"manual, IPv6 host, https unset",
         {{mode, "'manual'"},
          {"org.gnome.system.proxy.http host", "'::1'"},
          {"org.gnome.system.proxy.http port", "3128"},
          {"org.gnome.system.proxy.https host", "''"},
          {"org.gnome.system.proxy.https port", "0"}},
         SystemProxySetting{true, "http=[::1]:3128"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = read_system_proxy(fake_gsettings(c.values));
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (got) {
            EXPECT_EQ(got->enabled, c.expected->enabled);
            EXPECT_EQ(got->server, c.expected->server);
        }
    }
}

TEST(RunCommandTest, CapturesOutputAndRefusesFailures) {
    EXPECT_EQ(run_command({"echo", "hello"}), "hello\n");
    EXPECT_EQ(run_command({"false"}), std::nullopt);
    EXPECT_EQ(run_command({"tellan-no-such-program"}), std::nullopt);
    EXPECT_EQ(run_command({}), std::nullopt);
}

}  // namespace
