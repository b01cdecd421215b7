/*
 * Checks who may call what: the built-in grants, the decision for single calls, and the matching
 * rules beneath them. Most cases go through check_call, which uses the fixed table of the main
 * window. That table has no deny entries, no remote entries and no check on own commands, so a
 * separate test builds its own authority to reach those branches. The last test covers the glob
 * matcher by itself.
 */
#include "tellan/embedded/command_authority.hpp"

#include <set>

#include <gtest/gtest.h>

namespace tellan::embedded {
namespace {

// Counts as local, as its text goes on with '/' straight after the app origin.
constexpr std::string_view kPage = "tellan://localhost/index.html";

TEST(CommandAuthority, TableHoldsTheMainWindowGrants) {
    auto authority = build_command_authority();
    const auto& table = authority.allow_table();
    ASSERT_EQ(table.size(), 99u);
    std::map<std::string, int> per_module;
    for (const auto& [key, entries] : table) {
        ASSERT_TRUE(key.starts_with("plugin:")) << key;
        // Takes the module name between the prefix and the bar. The prefix has 7 characters, so in
        // "plugin:menu|popup" the bar is at 11 and 11 - 7 = 4 characters give "menu".
        per_module[key.substr(7, key.find('|') - 7)]++;
        ASSERT_EQ(entries.size(), 1u) << key;
        // Compares whole entries: local, no URL pattern, window "main" only, no web-view pattern
        // and no scope.
        EXPECT_EQ(entries[0], (AllowedOperation{true, "", {"main"}, {}, std::nullopt})) << key;
    }
    // The counts add up to the 99 entries asserted above. An operation moved to another module
    // would keep the total but fail here.
    EXPECT_EQ(per_module, (std::map<std::string, int>{{"app", 8}, {"dialog", 3}, {"event", 4},
                                                      {"image", 5}, {"menu", 22}, {"path", 8},
                                                      {"resources", 1}, {"tray", 12},
                                                      {"webview", 4}, {"window", 32}}));
    EXPECT_TRUE(authority.deny_table().empty());
    EXPECT_FALSE(authority.checks_own_commands());
}

// One call with its expected answer; the window text serves as both window and web-view label.
struct CallCase {
    std::string_view call;
    std::string_view window;
    std::string_view page;
    bool admitted;
};

TEST(CommandAuthority, DecidesCalls) {
    const CallCase cases[] = {
        {"plugin:menu|popup", "main", kPage, true},
        {"plugin:window|start_dragging", "main", kPage, true},
        {"plugin:dialog|message", "main", kPage, true},
        {"plugin:window|minimize", "main", kPage, true},
        {"plugin:window|toggle_maximize", "main", kPage, true},
        {"plugin:window|close", "main", kPage, true},
        // other windows, including near misses of the label
        {"plugin:menu|popup", "Main", kPage, false},
        {"plugin:window|start_dragging", "main2", kPage, false},
        {"plugin:dialog|message", "settings", kPage, false},
        // window and application operations outside the grant
        {"plugin:window|maximize", "main", kPage, false},
        {"plugin:window|unmaximize", "main", kPage, false},
        {"plugin:window|show", "main", kPage, false},
        {"plugin:window|set_title", "main", kPage, false},
        {"plugin:window|set_size", "main", kPage, false},
        {"plugin:app|exit", "main", kPage, false},
        {"plugin:app|app_hide", "main", kPage, false},
        {"plugin:app|app_show", "main", kPage, false},
        {"plugin:app|set_app_theme", "main", kPage, false},
        // plug-ins without grants
        {"plugin:autostart|enable", "main", kPage, false},
        {"plugin:opener|open_url", "main", kPage, false},
        {"plugin:updater|check", "main", kPage, false},
        // the program's own commands: any window of the app's own pages
        {"desktop_runtime_capabilities", "main", kPage, true},
        {"desktop_boot_ready", "other", "tellan://localhost/", true},
        {"auth_status", "main", "tellan://localhost", true},
        // pages that are not the app's own never get anything
        {"desktop_runtime_capabilities", "main", "https://example.com/", false},
        {"plugin:window|minimize", "main", "https://example.com/", false},
        {"desktop_runtime_capabilities", "main", "tellan-data://localhost/tok/index.html", false},
        {"plugin:window|close", "main", "tellan-raster://localhost/r1", false},
        {"jobs_list", "main", "tellan-terrain://localhost/s1/root/", false},
        {"auth_status", "main", "tellan://localhost.example.com/", false},
        {"auth_status", "main", "tellan://localhost@example.com/", false},
        // the channel-data fetch needs no grant, but only the app's own pages may use it
        {kChannelFetchCall, "main", kPage, true},
        {kChannelFetchCall, "other", kPage, true},
        {kChannelFetchCall, "main", "tellan-data://localhost/x", false},
    };
    for (const auto& c : cases) {
        // Passing the same label twice hides nothing here, since the built-in entries have no
        // web-view patterns.
        auto decision = check_call(c.call, c.window, c.window, c.page);
        EXPECT_EQ(decision.admitted, c.admitted) << c.call << " from " << c.window << " at " << c.page;
        if (c.admitted) {
            EXPECT_TRUE(decision.refusal.empty());
        } else {
            // The refusal text is compared in full, so its wording cannot change without a failure
            // here.
            EXPECT_EQ(decision.refusal, "Command " + std::string(c.call) + " not allowed by ACL");
        }
    }
}

TEST(CommandAuthority, ReportsKindAndAdmittingEntries) {
    auto shell = check_call("plugin:window|minimize", "main", "main", kPage);
    EXPECT_EQ(shell.kind, CallKind::shell_operation);
    ASSERT_EQ(shell.entries.size(), 1u);
    // Shows that the decision names the entry that let the call through, not just the outcome.
    EXPECT_EQ(shell.entries[0]->window_patterns, std::vector<std::string>{"main"});

    auto own = check_call("jobs_list", "main", "main", kPage);
    EXPECT_EQ(own.kind, CallKind::program_command);
    EXPECT_TRUE(own.admitted);
    // The call was admitted before any lookup, so there is no entry to report.
    EXPECT_TRUE(own.entries.empty());
}

TEST(CommandAuthority, HonoursDenyTableRemoteEntriesAndOwnCommandFlag) {
    // The remote entry names only a window, while the local one also names a web view and carries
    // a scope, so each result below shows which of the two admitted the call.
    AllowedOperation remote{false, "https://maps.example.com/*", {"main"}, {}, std::nullopt};
    AllowedOperation local{true, "", {"main"}, {"viewer"}, 7};
    OperationTable allow{{"plugin:window|title", {remote, local}}, {"jobs_list", {local}}};
    // The pattern covers part of the site that the remote entry opens. It has no window or
    // web-view patterns and still applies, because deny entries are matched by page only.
    OperationTable deny{{"plugin:window|title", {AllowedOperation{false, "https://maps.example.com/bad*", {}, {}, {}}}}};
    // The last argument turns on the lookup of the program's own commands.
    CommandAuthority authority(allow, deny, true);

    auto remote_ok = authority.decide("plugin:window|title", "main", "w",
                                      PageOrigin::of_url("https://maps.example.com/a"));
    ASSERT_TRUE(remote_ok.admitted);
    EXPECT_FALSE(remote_ok.entries[0]->local);

    // "/bad/1" fits both the grant and the deny pattern, and the deny entry wins.
    EXPECT_FALSE(authority.decide("plugin:window|title", "main", "w",
                                  PageOrigin::of_url("https://maps.example.com/bad/1")).admitted);
    // Another host matches neither remote pattern, and the local entry does not count for a remote
    // page.
    EXPECT_FALSE(authority.decide("plugin:window|title", "main", "w",
                                  PageOrigin::of_url("https://other.example.com/")).admitted);

    // a web-view label pattern admits on its own
    auto by_webview = authority.decide("plugin:window|title", "side", "viewer", PageOrigin::of_url(kPage));
    ASSERT_TRUE(by_webview.admitted);
    // The remote entry does not fit a local page, so the local entry with scope 7 is the first and
    // only one reported.
    EXPECT_EQ(by_webview.entries[0]->scope, 7u);

    // with the flag set the program's own commands are looked up too
    EXPECT_TRUE(authority.decide("jobs_list", "main", "w", PageOrigin::of_url(kPage)).admitted);
    // No entry exists for this name, so with the flag set even the app's own page is refused.
    EXPECT_FALSE(authority.decide("jobs_get", "main", "w", PageOrigin::of_url(kPage)).admitted);
}

TEST(CommandAuthority, GlobMatchesWholeLabels) {
    EXPECT_TRUE(glob_match("main", "main"));
    EXPECT_FALSE(glob_match("main", "mainx"));
    EXPECT_FALSE(glob_match("main", "MAIN"));
    EXPECT_FALSE(glob_match("main", ""));
    EXPECT_TRUE(glob_match("main-*", "main-2"));
    // The loop does not run for an empty text; the trailing star is skipped afterwards and the
    // pattern is used up.
    EXPECT_TRUE(glob_match("*", ""));
    EXPECT_TRUE(glob_match("a*b*c", "axxbyyc"));
    // The second star grows over "yy" to the end of the text, but 'c' is still left in the
    // pattern, so the match fails.
    EXPECT_FALSE(glob_match("a*b*c", "axxbyy"));
    EXPECT_TRUE(glob_match("m?in", "main"));
}

}  // namespace
}  // namespace tellan::embedded
