// How the window shell checks page calls and what it registers for the program.
#include <gtest/gtest.h>

#include "app/capabilities.hpp"
#include "app/command_params.hpp"
#include "app/command_table.hpp"
#include "app/command_vocabulary.hpp"
#include "app/managed_state.hpp"
#include "desktop_shell/desktop_tray.hpp"
#include "desktop_shell/desktop_window.hpp"
#include "desktop_shell/quit.hpp"
#include "desktop_shell/startup_window.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/shell/shell.hpp"

namespace tellan::desktop_shell {
namespace {

// Checks the window shell's entry points by calling them directly, with no window shell running:
// which page calls are admitted, what register_desktop_shell puts into the managed state and the
// command table, how a streaming command finds its channel, and when test automation is allowed.
// The registration tests each start from an empty state and table, and register before they look
// anything up.
shell::CallSource from(std::string window, std::string page) { return {window, window, std::move(page)}; }

TEST(PageCallCheck, OnlyTheAppsOwnPagesReachTheProgram) {
    struct Case {
        const char* call;
        shell::CallSource source;
        bool admitted;
    };
    const std::string app_page = "tellan://localhost/index.html";
    for (const Case& c : {
             Case{"desktop_runtime_capabilities", from("main", app_page), true},
             Case{"desktop_boot_ready", from("other", app_page), true},
             Case{"plugin:window|start_dragging", from("main", app_page), true},
             Case{"plugin:dialog|open", from("main", app_page), true},
             Case{"plugin:window|start_dragging", from("Main", app_page), false},
             Case{"plugin:window|start_dragging", from("main2", app_page), false},
             Case{"plugin:window|maximize", from("main", app_page), false},
             Case{"plugin:opener|open_url", from("main", app_page), false},
             // Pages under the data schemes show what came from outside: they drive nothing.
             Case{"desktop_runtime_capabilities", from("main", "tellan-data://localhost/tok/index.html"), false},
             Case{"desktop_quit", from("main", "tellan-raster://localhost/abc"), false},
             Case{"plugin:window|close", from("main", "tellan-terrain://localhost/s/root/"), false},
             Case{"desktop_runtime_capabilities", from("main", "https://example.org/"), false},
             Case{"desktop_runtime_capabilities", from("main", "tellan://localhost.example.org/"), false},
         }) {
        auto refusal = check_page_call(c.call, c.source);
        // An empty result means admitted, hence the negation.
        EXPECT_EQ(!refusal.has_value(), c.admitted) << c.call << " from " << c.source.window << " " << c.source.page_url;
        if (refusal) EXPECT_EQ(*refusal, std::string("Command ") + c.call + " not allowed by ACL");
    }
}

TEST(DesktopShellRegistration, RegistersItsStateAndCommands) {
    app::ManagedState state;
    app::CommandTable table;
    register_desktop_shell(state, table);
    // Each command takes what its vocabulary row gives, and is one the dispatcher handles itself.
    for (const char* command : {"desktop_boot_ready", "desktop_tray_locale_set", "desktop_quit"}) {
        SCOPED_TRACE(command);
        const auto* entry = table.find(command);
        // Ends the whole test, since the pointer is dereferenced below.
        ASSERT_NE(entry, nullptr);
        const auto* row = app::vocabulary_entry(command);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(entry->kind, app::CommandKind::inline_command);
        EXPECT_EQ(row->kind, app::CommandKind::inline_command);
        // The parameters are stated in the vocabulary and in the table; a change to one without
        // the other fails here.
        EXPECT_EQ(app::vocabulary_params(*row), entry->params);
    }
    EXPECT_NE(state.try_get<app::ChannelSink>(), nullptr);
    EXPECT_NE(state.try_get<StartupWindow>(), nullptr);
    EXPECT_NE(state.try_get<QuitSteps>(), nullptr);
    EXPECT_NE(state.try_get<SchemeHandlers>(), nullptr);
    // The holder is registered, but its pointer stays null until a shell runs.
    EXPECT_EQ(state.get<DesktopWindows>().shell.load(), nullptr);

    // desktop_runtime_capabilities reads the tray flag through the program's own seam.
    auto& presence = state.get<app::TrayPresence>();
    EXPECT_FALSE(presence.present());
    // Changed after presence was fetched, so presence has to read the live flag and not a copy
    // taken at registration.
    state.get<DesktopTray>().tray_present = true;
    EXPECT_TRUE(presence.present());

    int destroyed = 0;
    state.get<WindowDestroyedHooks>().add([&] { ++destroyed; });
    state.get<WindowDestroyedHooks>().run();
    EXPECT_EQ(destroyed, 1);

    auto& schemes = state.get<SchemeHandlers>();
    // Each scheme has a handler straight after registration, before any is set.
    for (const char* served : {"tellan-raster", "tellan-data", "tellan-terrain"}) EXPECT_NE(schemes.get(served), nullptr);
    EXPECT_EQ(schemes.get("tellan-other"), nullptr);
    auto handler = shell::unavailable_scheme_handler("tellan-raster");
    // Replaces the handler that registration put there.
    schemes.set("tellan-raster", handler);
    EXPECT_EQ(schemes.get("tellan-raster"), handler);
}

TEST(DesktopShellRegistration, StreamingCommandsFindTheirChannel) {
    app::ManagedState state;
    app::CommandTable table;
    register_desktop_shell(state, table);
    // The argument text must be valid JSON, as value() is taken unchecked.
    auto call = [](const char* args) {
        return app::InvokeCall{"codex_turn", json::parse(args).value(), "main"};
    };
    auto channel = call_channel(state, call(R"({"events":"__CHANNEL__:12"})"), "events");
    ASSERT_TRUE(channel.has_value());
    EXPECT_FALSE((*channel)(R"({"type":"stage"})"));  // no window shell runs: dropped, and said so
    // The channel is looked up by argument name, so a good value under "events" does not serve
    // "onProgress".
    EXPECT_FALSE(call_channel(state, call(R"({"events":"__CHANNEL__:12"})"), "onProgress"));
    // A bare number is not a channel, even though 12 is the id accepted above.
    EXPECT_FALSE(call_channel(state, call(R"({"events":12})"), "events"));
    // A raw byte body has no named arguments to search.
    EXPECT_FALSE(call_channel(state, app::InvokeCall{"audio", app::RawBytes{{1, 2}}, "main"}, "events"));
    // Has no expectation: the call just has to return with no shell running.
    emit_event(state, "tellan:mcp-requests-changed", "null");
}

// WebDriver is allowed only with both the switch and the window tests' variable.
TEST(TestAutomation, NeedsTheSwitchAndTheVariable) {
    const char* with[] = {"tellan-agent-desktop", "--test-automation"};
    const char* without[] = {"tellan-agent-desktop", "--background-runtime"};
    // The switch stands in the program name's place here, where it does not count.
    const char* as_program[] = {"--test-automation"};
    // The runtime a desktop under automation launches.
    const char* runtime[] = {"tellan-agent-desktop", "--background-runtime", "--test-automation"};
    // The value must be exactly "1": "true", "0", an empty string and an unset variable all
    // refuse, even with the switch present.
    struct Case {
        std::span<const char* const> args;
        const char* value;
        bool allowed;
    } cases[] = {
        {with, "1", true},   {with, nullptr, false}, {with, "", false}, {with, "true", false},
        {without, "1", false}, {as_program, "1", false}, {runtime, "1", true}, {runtime, nullptr, false},
        {runtime, "0", false},
    };
    for (const auto& c : cases) {
        // A null value is replaced, as a string cannot be built from a null pointer.
        SCOPED_TRACE(std::string(c.args.back()) + " / " + (c.value ? c.value : "<unset>"));
        EXPECT_EQ(test_automation_requested(c.args, c.value), c.allowed);
    }
}

}  // namespace
}  // namespace tellan::desktop_shell
