/*
 * Checks how GNOME proxy settings become one proxy server string. Most cases hand
 * read_system_proxy a fake command runner that prints a table in the form gsettings uses, so no
 * desktop is needed. One test then reads through the real gsettings program with a memory backend,
 * and the last one covers run_command, which turns a command line into its output or nullopt.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "tellan/platform/system_proxy.hpp"

namespace tellan::platform {
namespace {

// Answers `gsettings list-recursively` from a table ("schema key" -> value as gsettings
// prints it), counting the calls; an empty table stands for a missing gsettings.
CommandRunner fake_gsettings(std::map<std::string, std::string> values, int& calls) {
    // The table is copied into the runner, but the counter is held by reference and must outlive
    // it.
    return [values, &calls](const std::vector<std::string>& argv) -> std::optional<std::string> {
        ++calls;
        // The whole command line is compared, so a reader that asked for another schema or for
        // single keys would get the same answer as with no gsettings.
        if (argv != std::vector<std::string>{"gsettings", "list-recursively", "org.gnome.system.proxy"} || values.empty())
            return std::nullopt;
        std::string out;
        for (const auto& [key, value] : values) out += key + " " + value + "\n";
        return out;
    };
}

TEST(SystemProxyTest, GnomeSettingsBecomeProxyServerPieces) {
    // An empty expected value means the settings could not be read; a setting with enabled false
    // means they were read and no manual proxy applies.
    struct Case {
        const char* name;
        std::map<std::string, std::string> values;
        std::optional<SystemProxySetting> expected;
    };
    const std::string mode = "org.gnome.system.proxy mode";
    const Case cases[] = {
        {"no gsettings", {}, std::nullopt},
        {"no proxy schema", {{"org.gnome.system.proxy.http host", "'h'"}}, std::nullopt},
        {"mode none", {{mode, "'none'"}}, SystemProxySetting{false, ""}},
        {"mode auto is not read", {{mode, "'auto'"}}, SystemProxySetting{false, ""}},
        {"manual per protocol",
         {{mode, "'manual'"},
          {"org.gnome.system.proxy use-same-proxy", "false"},
          {"org.gnome.system.proxy ignore-hosts", "['localhost', '127.0.0.0/8', '::1']"},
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
        int calls = 0;
        auto got = read_system_proxy(fake_gsettings(c.values, calls));
        // One recursive listing has to supply the mode, hosts and ports together.
        EXPECT_EQ(calls, 1);
        // This must stop the test on a mismatch, because the block below dereferences c.expected
        // whenever got has a value.
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (got) {
            EXPECT_EQ(got->enabled, c.expected->enabled);
            EXPECT_EQ(got->server, c.expected->server);
        }
    }
}

TEST(SystemProxyTest, ReadsTheRealGsettingsOutput) {
    // The memory backend holds the schema defaults: GNOME's proxy mode "none".
    const char* old = std::getenv("GSETTINGS_BACKEND");
    // Copied at once, since the setenv below may invalidate the pointer that getenv returned.
    std::string saved = old ? old : "";
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    auto got = read_system_proxy();
    // The variable is put back before the assertions: a failing ASSERT_TRUE returns from the test
    // and would leave the memory backend set for later ones.
    if (old) ::setenv("GSETTINGS_BACKEND", saved.c_str(), 1);
    else ::unsetenv("GSETTINGS_BACKEND");
    ASSERT_TRUE(got) << "gsettings or the proxy schema is missing";
    EXPECT_FALSE(got->enabled);
    EXPECT_EQ(got->server, "");
}

TEST(RunCommandTest, CapturesOutputAndRefusesFailures) {
    EXPECT_EQ(run_command({"echo", "hello"}), "hello\n");
    // Three refusals share one answer: a program that exits with a non-zero status, one that
    // cannot be found, and an empty command line.
    EXPECT_EQ(run_command({"false"}), std::nullopt);
    EXPECT_EQ(run_command({"tellan-no-such-program"}), std::nullopt);
    EXPECT_EQ(run_command({}), std::nullopt);
}

}  // namespace
}  // namespace tellan::platform
