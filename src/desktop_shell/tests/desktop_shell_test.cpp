// The tray, the main window's first show, hiding on close and the single-flight quit,
// against the in-memory windows and tray.
#include <gtest/gtest.h>

#include <thread>

#include "desktop_shell/desktop_tray.hpp"
#include "desktop_shell/quit.hpp"
#include "desktop_shell/startup_window.hpp"
#include "tellan/shell/memory_shell.hpp"

namespace tellan::desktop_shell {
namespace {

using shell::ButtonState;
using shell::MouseButton;
using shell::TrayIconEvent;
using Kind = shell::TrayIconEvent::Kind;

// Checks the tray menu, the rules for showing and hiding the main window, and the quit procedure.
// Each fixture is built anew for each test and holds its own DesktopTray, whose flags tie the
// parts together: tray_present and quitting decide about hiding, quit_busy admits one quit,
// english picks the refusal text. The in-memory tray and windows record what was done and fail a
// named step on request. QuitTest queues spawned procedures, so a quit runs only when the test
// calls it.
shell::RgbaImage icon() { return shell::RgbaImage{std::vector<std::uint8_t>(2 * 2 * 4, 255), 2, 2}; }

class TrayTest : public ::testing::Test {
protected:
    // Showing comes first and quitting second; both only count, so a test can tell which one an
    // event reached.
    TrayActions actions() {
        return {[this] { ++shows; }, [this] { ++quits; }};
    }
    DesktopTray tray;
    shell::MemoryTray host;
    int shows = 0, quits = 0;
};

TEST_F(TrayTest, BuildsTheTwoItemMenuInChinese) {
    ASSERT_TRUE(create_desktop_tray(tray, host, icon(), actions()));
    EXPECT_TRUE(tray.tray_present);
    auto spec = host.spec();
    // Stops the test here, as the lines below dereference spec.
    ASSERT_TRUE(spec);
    EXPECT_EQ(spec->id, "tellan-agent-main");
    EXPECT_EQ(spec->tooltip, "Tellan Agent");
    EXPECT_FALSE(spec->menu_on_left_click);
    EXPECT_EQ(spec->icon, icon());
    ASSERT_EQ(spec->items.size(), 2u);
    EXPECT_EQ(spec->items[0]->id(), "tellan-tray-open");
    EXPECT_EQ(spec->items[1]->id(), "tellan-tray-quit");
    // No language has been set, so these are the texts of a tray whose english flag is false.
    EXPECT_EQ(host.menu_texts(), (std::vector<std::string>{"打开 Tellan Agent", "退出 Tellan Agent"}));
    EXPECT_EQ(tray_texts(true).open, "Open Tellan Agent");
    EXPECT_EQ(tray_texts(true).quit, "Quit Tellan Agent");
}

// Each case breaks the build at a different point. Whichever it is, tray_present must stay false:
// hide_main_window_on_close would otherwise hide the window with no tray to bring it back.
TEST_F(TrayTest, AFailedBuildLeavesNoTray) {
    struct Case {
        std::string failing;
        std::optional<shell::RgbaImage> icon;
        std::string error;
    };
    // An empty `failing` injects nothing; the error then comes from the absent icon.
    for (const Case& c : {Case{"create_item", icon(), "no menu"}, Case{"build", icon(), "no tray host"},
                          Case{"", std::nullopt, "Tellan tray icon is unavailable"}}) {
        // Tray and host are new for each case, so nothing left by one failure can affect the next.
        DesktopTray fresh;
        shell::MemoryTray failing_host;
        if (!c.failing.empty()) failing_host.fail_next(c.failing, c.error);
        auto built = create_desktop_tray(fresh, failing_host, c.icon, actions());
        ASSERT_FALSE(built) << c.error;
        EXPECT_EQ(built.error(), c.error);
        EXPECT_FALSE(fresh.tray_present);
        EXPECT_FALSE(fresh.menu_items.has_value());
        EXPECT_FALSE(failing_host.built());
    }
}

TEST_F(TrayTest, LanguageChangesTheMenuAndIsKeptWithoutATray) {
    // Before the tray exists the language is only stored.
    ASSERT_TRUE(desktop_tray_locale_set(tray, "en"));
    EXPECT_TRUE(tray.english);
    ASSERT_TRUE(create_desktop_tray(tray, host, icon(), actions()));
    // Setting the language already in force succeeds too, now that there is a menu to update.
    ASSERT_TRUE(desktop_tray_locale_set(tray, "en"));
    EXPECT_EQ(host.menu_texts(), (std::vector<std::string>{"Open Tellan Agent", "Quit Tellan Agent"}));
    ASSERT_TRUE(desktop_tray_locale_set(tray, "zh-CN"));
    EXPECT_FALSE(tray.english);
    EXPECT_EQ(host.menu_texts(), (std::vector<std::string>{"打开 Tellan Agent", "退出 Tellan Agent"}));

    // The match is exact: "zh-cn" differs from the accepted "zh-CN" only in case. A refusal leaves
    // the language alone, so english stays false from the change above.
    for (std::string_view refused : {"EN", "zh", "zh-cn", "", "en-US"}) {
        auto r = desktop_tray_locale_set(tray, refused);
        ASSERT_FALSE(r) << refused;
        EXPECT_EQ(r.error(), "Unsupported tray language");
        EXPECT_FALSE(tray.english) << refused;
    }
}

TEST_F(TrayTest, ARefusedTextStopsTheChange) {
    ASSERT_TRUE(create_desktop_tray(tray, host, icon(), actions()));
    host.fail_next("set_text", "text refused");
    auto r = desktop_tray_locale_set(tray, "en");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "text refused");
    // The flag changes even though the menu text was refused, so from here the flag says English
    // while the menu is still Chinese. Code that reads the flag, such as quit_application, follows
    // the flag.
    EXPECT_TRUE(tray.english);
    // The open item failed first, so neither item changed.
    EXPECT_EQ(host.menu_texts(), (std::vector<std::string>{"打开 Tellan Agent", "退出 Tellan Agent"}));
}

TEST_F(TrayTest, MenuAndIconEvents) {
    ASSERT_TRUE(create_desktop_tray(tray, host, icon(), actions()));
    host.choose("tellan-tray-open");
    host.choose("tellan-tray-quit");
    // An id that belongs to neither item must reach neither callback, so both counters stay at 1.
    host.choose("something-else");
    EXPECT_EQ(shows, 1);
    EXPECT_EQ(quits, 1);

    struct Case {
        TrayIconEvent event;
        bool shows;
    };
    // Only the left button shows the window, on the release of a click or on a double click. The
    // press is left out, so a press and its release together give one show, not two.
    for (const Case& c : {Case{{Kind::click, MouseButton::left, ButtonState::up}, true},
                          Case{{Kind::double_click, MouseButton::left, ButtonState::up}, true},
                          Case{{Kind::click, MouseButton::left, ButtonState::down}, false},
                          Case{{Kind::click, MouseButton::right, ButtonState::up}, false},
                          Case{{Kind::double_click, MouseButton::middle, ButtonState::up}, false},
                          Case{{Kind::enter, MouseButton::left, ButtonState::up}, false},
                          Case{{Kind::move, MouseButton::left, ButtonState::up}, false},
                          Case{{Kind::leave, MouseButton::left, ButtonState::up}, false}}) {
        // The menu choice above and each earlier case leave a count behind, and the check below
        // expects exactly 0 or 1.
        shows = 0;
        host.icon_event(c.event);
        EXPECT_EQ(shows, c.shows ? 1 : 0) << int(c.event.kind) << " " << int(c.event.button);
    }
}

class MainWindowTest : public ::testing::Test {
protected:
    shell::MemoryWindowHost windows;
    // Initialised from windows, so windows must stay declared above it.
    std::shared_ptr<shell::MemoryWindow> main = windows.add("main");
    StartupWindow startup;
    DesktopTray tray;
};

// An unset flag and a null startup both end the call early. The empty call list shows that not
// even unminimize was tried, which visible() alone would not reveal.
TEST_F(MainWindowTest, NothingShowsTheWindowBeforeTheFirstLoad) {
    show_main_window(&startup, windows);
    show_main_window(nullptr, windows);
    EXPECT_TRUE(main->calls().empty());
    EXPECT_FALSE(main->visible());
}

TEST_F(MainWindowTest, FirstShowHappensOnceAndLaterShowsBringItBack) {
    auto other = windows.add("settings");
    // The label is checked before the flag is claimed. In the other order this refusal would use
    // up the first show, and the call for the main window below would give false.
    auto refused = show_startup_window(startup, *other);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Startup window is not main");

    EXPECT_EQ(show_startup_window(startup, *main), true);
    // A repeated request is a success holding false, not an error, and it touches nothing: the
    // list below still has one show and one focus.
    EXPECT_EQ(show_startup_window(startup, *main), false);
    EXPECT_EQ(main->calls(), (std::vector<std::string>{"show", "focus"}));

    // minimize() leaves no entry in calls(), while hide() does, which is why the later list goes
    // from "hide" straight to "unminimize".
    main->minimize();
    ASSERT_TRUE(main->hide());
    // A failing step does not stop the next ones.
    main->fail_next("unminimize", "cannot");
    show_main_window(&startup, windows);
    EXPECT_EQ(main->calls(), (std::vector<std::string>{"show", "focus", "hide", "unminimize", "show", "focus"}));
    EXPECT_TRUE(main->visible());
    EXPECT_TRUE(main->focused());

    // The flag is still set, so the next call gets past it and ends at the window lookup.
    windows.remove("main");
    show_main_window(&startup, windows);  // no main window: nothing happens
}

TEST_F(MainWindowTest, AFailedFirstShowCanBeTriedAgain) {
    main->fail_next("show", "display gone");
    auto failed = show_startup_window(startup, *main);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "display gone");
    // The flag is set before show() is called, so a failure has to put it back. Left set, the
    // retry below would give false, and show_main_window would act on a window that was never
    // shown.
    EXPECT_FALSE(startup.shown);
    EXPECT_EQ(show_startup_window(startup, *main), true);
}

// Both threads may find the window not yet shown, but the atomic exchange gives the old value
// false to just one of them. The rounds repeat the race with a new flag, to meet more
// interleavings.
TEST_F(MainWindowTest, PageLoadAndBootReadyRacingShowItOnce) {
    for (int round = 0; round < 50; ++round) {
        StartupWindow fresh;
        std::atomic<int> shown_now{0};
        auto show = [&] {
            // Equal to true only for a success that holds true, so neither an error nor a false is
            // counted.
            if (show_startup_window(fresh, *main) == true) ++shown_now;
        };
        std::thread page_load(show), boot_ready(show);
        page_load.join();
        boot_ready.join();
        EXPECT_EQ(shown_now, 1);
    }
}

TEST_F(MainWindowTest, CloseHidesOnlyTheMainWindowWhileATrayExists) {
    using shell::WindowEvent;
    auto other = windows.add("other");
    EXPECT_FALSE(hide_main_window_on_close(tray, *main, WindowEvent::close_requested));  // no tray: it closes
    // With a tray present, each of the next three calls fails on one condition alone: the wrong
    // window, then two events that are not close requests.
    tray.tray_present = true;
    EXPECT_FALSE(hide_main_window_on_close(tray, *other, WindowEvent::close_requested));
    EXPECT_FALSE(hide_main_window_on_close(tray, *main, WindowEvent::destroyed));
    EXPECT_FALSE(hide_main_window_on_close(tray, *main, WindowEvent::focused));
    EXPECT_TRUE(other->calls().empty());

    // Shown first, so that visible() turning false below proves the hide took place.
    ASSERT_TRUE(main->show());
    EXPECT_TRUE(hide_main_window_on_close(tray, *main, WindowEvent::close_requested));
    EXPECT_FALSE(main->visible());

    // Even with all conditions met, a hide that fails must not be reported as done.
    main->fail_next("hide", "cannot hide");
    EXPECT_FALSE(hide_main_window_on_close(tray, *main, WindowEvent::close_requested));

    // The tray is still present here, so it is quitting alone that lets the close through.
    tray.quitting = true;
    EXPECT_FALSE(hide_main_window_on_close(tray, *main, WindowEvent::close_requested));
}

class QuitTest : public ::testing::Test {
protected:
    // This exit only records its code and returns, so quit_application carries on to the releases
    // after it.
    QuitUi ui() {
        return {[this] { ++shows; }, [this](std::string title, std::string text) { boxes.push_back(title + "|" + text); },
                [this](int code) { exits.push_back(code); }};
    }
    DesktopTray tray;
    QuitSteps steps;
    int shows = 0;
    std::vector<std::string> boxes;
    std::vector<int> exits;
    std::vector<std::function<void()>> spawned;
    // Keeps the task instead of running it, which lets a test look at the state between the
    // request and the procedure.
    std::function<void(std::function<void()>)> spawn = [this](std::function<void()> task) {
        spawned.push_back(std::move(task));
    };
};

TEST_F(QuitTest, OneQuitAtATime) {
    auto procedure = [this] { quit_application(tray, steps, ui()); };
    EXPECT_TRUE(desktop_quit(tray, spawn, procedure));
    // The first procedure is queued but has not run, so quit_busy is still set and nothing more is
    // spawned.
    EXPECT_FALSE(desktop_quit(tray, spawn, procedure));
    ASSERT_EQ(spawned.size(), 1u);
    EXPECT_TRUE(tray.quit_busy);
}

TEST_F(QuitTest, AQuitThatIsLetThroughStopsAndExitsWithZero) {
    std::vector<std::string> order;
    // Added without a release, which releases() must skip rather than call.
    steps.add_guard([&]() -> Result<void> {
        order.push_back("guard");
        return {};
    });
    steps.add_stop([&] { order.push_back("stop background"); });
    steps.add_stop([&] { order.push_back("stop agent"); });
    ASSERT_TRUE(desktop_quit(tray, spawn, [this] { quit_application(tray, steps, ui()); }));
    // Runs on this thread, so its effects can be checked as soon as it returns.
    spawned.front()();
    EXPECT_EQ(order, (std::vector<std::string>{"guard", "stop background", "stop agent"}));
    EXPECT_TRUE(tray.quitting);
    EXPECT_EQ(exits, std::vector<int>{0});
    EXPECT_TRUE(boxes.empty());
}

// The guards are held until the exit has been asked for, then released the last taken first.
TEST_F(QuitTest, AQuitThatGoesAheadReleasesItsGuardsAfterTheExitRequest) {
    std::vector<std::string> order;
    // The name is captured by value, as the parameter is gone by the time the step runs; order is
    // shared by reference.
    auto step = [&](std::string name) { return [&order, name] { order.push_back(name); }; };
    auto take = [&](std::string name) {
        return [&order, name]() -> Result<void> {
            order.push_back(name);
            return {};
        };
    };
    steps.add_guard(take("take agent"), step("release agent"));
    // Has no release, so the expected order goes from "release background" to "release agent".
    steps.add_guard(take("take cache"));
    steps.add_guard(take("take background"), step("release background"));
    steps.add_stop(step("reset hosts"));
    steps.add_stop(step("keep stopped"));
    QuitUi recording = ui();
    // Notes the flag at the moment of the call, which proves that quitting is set before the exit
    // is asked for and not after.
    recording.exit = [&](int code) {
        order.push_back(std::string(tray.quitting ? "quitting, " : "") + "exit " + std::to_string(code));
    };
    ASSERT_TRUE(desktop_quit(tray, spawn, [&] { quit_application(tray, steps, recording); }));
    spawned.front()();
    EXPECT_EQ(order, (std::vector<std::string>{"take agent", "take cache", "take background", "reset hosts",
                                               "keep stopped", "quitting, exit 0", "release background",
                                               "release agent"}));
    EXPECT_TRUE(boxes.empty());
}

TEST_F(QuitTest, ALaterRefusalReleasesWhatEarlierGuardsTookInReverseOrder) {
    std::vector<std::string> order;
    steps.add_guard([&]() -> Result<void> { order.push_back("take agent"); return {}; }, [&] { order.push_back("release agent"); });
    steps.add_guard([&]() -> Result<void> { order.push_back("take cache"); return {}; }, [&] { order.push_back("release cache"); });
    // The refusing guard is number 2, so check() releases 1 and then 0. Its own release must not
    // run, and "never" would show up in order if it did.
    steps.add_guard([&]() -> Result<void> { return fail("BACKGROUND_BUSY", "downloading"); }, [&] { order.push_back("never"); });
    ASSERT_TRUE(desktop_quit(tray, spawn, [this] { quit_application(tray, steps, ui()); }));
    spawned.back()();
    EXPECT_EQ(order, (std::vector<std::string>{"take agent", "take cache", "release cache", "release agent"}));
    EXPECT_TRUE(exits.empty());
}

TEST_F(QuitTest, ARefusedQuitExplainsInTheTrayLanguageAndCanBeRetried) {
    // The guard reads this by reference, so one registered guard can refuse twice and then let the
    // quit through.
    bool busy = true;
    bool stopped = false;
    steps.add_guard([&]() -> Result<void> {
        if (busy) return fail("CODEX_BUSY", "an agent turn is running");
        return {};
    });
    steps.add_stop([&] { stopped = true; });
    auto procedure = [this] { quit_application(tray, steps, ui()); };

    ASSERT_TRUE(desktop_quit(tray, spawn, procedure));
    spawned.back()();
    // Without this the next desktop_quit would give false, and one refusal would block quitting
    // for good.
    EXPECT_FALSE(tray.quit_busy);
    EXPECT_FALSE(tray.quitting);
    EXPECT_FALSE(stopped);
    EXPECT_EQ(shows, 1);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0], std::string(kQuitDialogTitle) + "|" + std::string(kQuitRefusedChinese));

    // No tray was built, so this only stores the flag, which quit_application reads when it picks
    // the text.
    ASSERT_TRUE(desktop_tray_locale_set(tray, "en"));
    ASSERT_TRUE(desktop_quit(tray, spawn, procedure));
    // The queue keeps procedures that have already run, so the newest is at the back.
    spawned.back()();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[1], std::string(kQuitDialogTitle) + "|" + std::string(kQuitRefusedEnglish));
    EXPECT_TRUE(exits.empty());

    busy = false;
    ASSERT_TRUE(desktop_quit(tray, spawn, procedure));
    spawned.back()();
    EXPECT_TRUE(stopped);
    // One entry after three attempts: the two refusals never got as far as the exit.
    EXPECT_EQ(exits, std::vector<int>{0});
}

}  // namespace
}  // namespace tellan::desktop_shell
