// The settings file's forms, the settings commands and the log-on entry.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "app/command_vocabulary.hpp"
#include "app/tests/app_fixture.hpp"
#include "app/tests/vocabulary_check.hpp"
#include "desktop_settings/autostart.hpp"
#include "desktop_settings/desktop_settings.hpp"
#include "desktop_settings/settings_commands.hpp"
#include "tellan/base/fs/atomic_write.hpp"

namespace tellan::desktop_settings {
namespace {

namespace stdfs = std::filesystem;
using app::testing::Rejected;
using app::testing::Resolved;

// A failed read turns into a marker text, so a comparison with the expected contents fails and
// shows it, where an empty string could pass for an empty file.
std::string slurp(const stdfs::path& p) { return fs::read_file(p).value_or("<unreadable>"); }
void put_file(const stdfs::path& p, std::string_view text) {
    stdfs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Empties and creates its folder on construction and leaves it in place afterwards, so what a
// failed test wrote can still be looked at. Two objects with the same name share one folder, and
// the later one wipes what the earlier one held.
class ScratchDir {
public:
    explicit ScratchDir(std::string_view name)
        : path_(app::testing::test_root() / "scratch" / name) {
        stdfs::remove_all(path_);
        stdfs::create_directories(path_);
    }
    const stdfs::path& path() const { return path_; }

private:
    stdfs::path path_;
};

TEST(DesktopSettingsFile, ReadsEachFormOfTheFile) {
    const std::optional<std::string> none;
    struct Case {
        const char* name;
        std::optional<std::string> text;  // none: no file
        // Where this is empty, the load has to fail with exactly that error; a fallback to the
        // defaults would not pass.
        std::optional<DesktopSettings> read;  // none: "应用设置文件不可读。"
    };
    // A missing member takes its default (checks on, no time) and an unknown one is ignored, while
    // a wrong type, a repeated member or text after the object refuses the whole file. The time is
    // kept as plain text and not parsed, so "not a time" comes back unchanged.
    const std::vector<Case> cases = {
        {"absent", none, DesktopSettings{true, std::nullopt}},
        {"empty object", "{}", DesktopSettings{true, std::nullopt}},
        {"both members, any order", R"({"lastUpdateCheck":"2026-01-02T03:04:05+00:00","automaticUpdateChecks":false})",
         DesktopSettings{false, "2026-01-02T03:04:05+00:00"}},
        {"null time, extra member, trailing blanks", "{\"lastUpdateCheck\":null,\"x\":[1]} \t\r\n",
         DesktopSettings{true, std::nullopt}},
        {"arbitrary time text", R"({"lastUpdateCheck":"not a time"})", DesktopSettings{true, "not a time"}},
        {"string for a boolean", R"({"automaticUpdateChecks":"false"})", std::nullopt},
        {"member twice", R"({"automaticUpdateChecks":true,"automaticUpdateChecks":false})", std::nullopt},
        {"empty file", "", std::nullopt},
        {"text after the object", "{} x", std::nullopt},
        {"not an object", "[]", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case, so the "absent" case and the ones after it never see the file
        // of an earlier one.
        ScratchDir dir("forms");
        if (c.text) put_file(desktop_settings_path(dir.path()), *c.text);
        auto read = load_desktop_settings(dir.path());
        if (c.read) {
            ASSERT_TRUE(read) << read.error();
            EXPECT_EQ(*read, *c.read);
        } else {
            EXPECT_EQ(read, std::unexpected(CommandError("DESKTOP_SETTINGS", "应用设置文件不可读。")));
        }
        // Reading never writes.
        EXPECT_EQ(c.text ? slurp(desktop_settings_path(dir.path())) : "", c.text.value_or(""));
        // For the "absent" case this shows that loading does not create a file holding the
        // defaults.
        EXPECT_EQ(stdfs::exists(desktop_settings_path(dir.path())), c.text.has_value());
    }
    // A file that exists but cannot be read is not the same fault as a broken one.
    ScratchDir dir("unreadable");
    // A folder at the file's path exists but cannot be read as a file. Unlike removed permission
    // bits, this also works when the tests run as root.
    stdfs::create_directories(desktop_settings_path(dir.path()));
    EXPECT_EQ(load_desktop_settings(dir.path()), std::unexpected(CommandError("DESKTOP_SETTINGS", "无法读取应用设置。")));
}

TEST(DesktopSettingsFile, AFailedRenameLeavesTheFileAndTheTemporaryBeside) {
    ScratchDir dir("rename");
    const auto file = desktop_settings_path(dir.path());
    const auto temporary = dir.path() / "desktop-settings.json.tmp";
    // A folder in the file's place cannot be renamed over.
    put_file(file / "keep", "x");
    // The new text is written to the temporary first and only then renamed, so it is the last step
    // that fails here.
    EXPECT_EQ(save_desktop_settings(dir.path(), {false, "t"}),
              std::unexpected(CommandError("DESKTOP_SETTINGS", "无法保存应用设置。")));
    // The temporary holds the complete new settings, while the folder at the final path is
    // untouched.
    EXPECT_EQ(slurp(temporary), R"({"automaticUpdateChecks":false,"lastUpdateCheck":"t"})");
    EXPECT_TRUE(stdfs::is_directory(file));

    stdfs::remove_all(file);
    // The temporary of the failed save is still there. This save has to replace its contents, and
    // the different values show that the old text was not simply renamed into place.
    ASSERT_TRUE(save_desktop_settings(dir.path(), {true, std::nullopt}));
    EXPECT_EQ(slurp(file), R"({"automaticUpdateChecks":true,"lastUpdateCheck":null})");
    EXPECT_FALSE(stdfs::exists(temporary));
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits of st_mode and leaves the permissions: read and write for
    // the owner, nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Runs the settings commands against a real settings file and a real autostart folder below the
// test root. Both are removed before each test, so every test starts from the defaults with no
// log-on entry.
class SettingsCommands : public ::testing::Test {
protected:
    SettingsCommands() : config_("XDG_CONFIG_HOME", (app::testing::test_root() / "config").string()) {
        stdfs::remove_all(app::testing::test_root() / "config");
        stdfs::remove(desktop_settings_path(harness_.app().data_dir));
        // Having a channel is what makes the view report updateConfigured as true; one test resets
        // it to see false.
        harness_.state().emplace<DesktopUpdates>().channel = UpdateChannel{"https://updates.example/latest.json", "key", {}};
        add_desktop_settings_commands(harness_.table());
    }
    stdfs::path settings_file() { return desktop_settings_path(harness_.app().data_dir); }
    // Builds the exact JSON text a command must answer, members in alphabetical order. `last` is
    // pasted in as raw JSON, so a caller passes null bare and a time with its own quotes.
    std::string view(bool checks, bool autostart, std::string_view last) {
        return std::string(R"({"automaticUpdateChecks":)") + (checks ? "true" : "false") +
               R"(,"autostart":)" + (autostart ? "true" : "false") + R"(,"development":false,"lastUpdateCheck":)" +
               std::string(last) + R"(,"updateConfigured":true,"version":"0.2.17"})";
    }
    // Declared before the harness so that XDG_CONFIG_HOME already points into the test root when
    // the harness is built, and still does while it is destroyed.
    app::testing::EnvVar config_;
    app::testing::AppHarness harness_;
};

// Compares the kind and parameters each command was registered with to its vocabulary row, so that
// a change to one without the other fails here.
TEST_F(SettingsCommands, EachCommandFollowsItsRow) {
    for (std::string_view name : {"desktop_settings_get", "desktop_update_preferences", "desktop_autostart_set",
                                  "desktop_update_check", "desktop_update_download", "desktop_update_install",
                                  "desktop_backup_create"}) {
        SCOPED_TRACE(name);
        const auto* entry = harness_.table().find(name);
        const auto* row = app::vocabulary_entry(name);
        ASSERT_TRUE(entry && row);
        EXPECT_FALSE(row->routed);
        EXPECT_EQ(entry->kind, row->kind);
        auto params = app::vocabulary_params(*row);
        ASSERT_TRUE(params);
        EXPECT_TRUE(app::testing::MatchesRow(entry->params, *params));
    }
}

TEST_F(SettingsCommands, TheViewNamesAnUpdateThisStartWentBackFromAndWhy) {
    // Every case below is given a limit of 90 seconds, but the view may show it only for `hung`,
    // the one cause it explains.
    const std::pair<UpdateFailure, std::string_view> cases[] = {
        {UpdateFailure::ended, R"("updateNotStarted":"0.3.0","updateNotStartedCause":"ended",)"},
        {UpdateFailure::hung, R"("updateNotStarted":"0.3.0","updateNotStartedCause":"hung","updateStartLimitSeconds":90,)"},
        {UpdateFailure::endedAfterWindow, R"("updateNotStarted":"0.3.0","updateNotStartedCause":"endedAfterWindow",)"},
    };
    for (const auto& [cause, members] : cases) {
        SCOPED_TRACE(members);
        harness_.state().get<DesktopUpdates>().returned = ReturnedUpdate{"0.3.0", "0.2.17", cause, 90};
        auto expected = view(true, false, "null");
        // The answer's members are in alphabetical order, so the extra ones belong between
        // updateConfigured and version. Each fragment ends with a comma to keep the joined text
        // valid JSON.
        expected.insert(expected.find(R"("version")"), members);
        EXPECT_TRUE(Resolved(harness_.call("desktop_settings_get"), expected));
    }
}

TEST_F(SettingsCommands, PreferencesKeepTheCheckTimeAndWriteOnlyTheTwoMembers) {
    EXPECT_TRUE(Resolved(harness_.call("desktop_settings_get"), view(true, false, "null")));
    // The defaults are answered without being saved; a file appears only once a preference is set.
    EXPECT_FALSE(stdfs::exists(settings_file()));

    put_file(settings_file(), R"({"extra":1,"lastUpdateCheck":"2026-12-01T00:00:00+00:00"})");
    EXPECT_TRUE(Resolved(harness_.call_json("desktop_update_preferences", R"({"automaticChecks":false})"),
                         view(false, false, R"("2026-12-01T00:00:00+00:00")")));
    // The command loads the file, changes one value and writes the whole file again: the check
    // time survives, and the unknown member is dropped.
    EXPECT_EQ(slurp(settings_file()), R"({"automaticUpdateChecks":false,"lastUpdateCheck":"2026-12-01T00:00:00+00:00"})");
    EXPECT_FALSE(harness_.call_json("desktop_update_preferences", R"({"automaticChecks":"no"})").ok);

    // Without a channel the view says so.
    harness_.state().get<DesktopUpdates>().channel.reset();
    EXPECT_TRUE(harness_.call("desktop_settings_get").json.find(R"("updateConfigured":false)") != std::string::npos);
}

// With an unreadable file, setting a preference must not start from the defaults, since saving
// those would overwrite what the user had.
TEST_F(SettingsCommands, ABrokenFileRefusesEveryCommandAndStaysAsItWas) {
    put_file(settings_file(), R"({"automaticUpdateChecks":1})");
    EXPECT_TRUE(Rejected(harness_.call("desktop_settings_get"), "DESKTOP_SETTINGS", "应用设置文件不可读。"));
    EXPECT_TRUE(Rejected(harness_.call_json("desktop_update_preferences", R"({"automaticChecks":true})"),
                         "DESKTOP_SETTINGS", "应用设置文件不可读。"));
    EXPECT_EQ(slurp(settings_file()), R"({"automaticUpdateChecks":1})");
}

TEST_F(SettingsCommands, AutostartSwitchesTheEntryForThisExecutable) {
    const auto entry = *autostart_entry_path();
    EXPECT_EQ(entry, app::testing::test_root() / "config" / "autostart" / "dev.tellan-agent.desktop.desktop");
    // Switching on twice must give the same answer and, as checked below, still a single entry.
    for (int i = 0; i < 2; ++i)
        EXPECT_TRUE(Resolved(harness_.call_json("desktop_autostart_set", R"({"enabled":true})"), view(true, true, "null")));
    const std::string text = slurp(entry);
    // The newlines on both sides make this match a whole line, not part of a longer one.
    EXPECT_NE(text.find("\nExec=" + autostart_exec_line(*running_executable()) + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nName=Tellan Agent\n"), std::string::npos);
    // The predicate accepts everything, so this counts the folder's contents: one entry, with no
    // temporary left beside it.
    EXPECT_EQ(std::ranges::count(stdfs::directory_iterator(entry.parent_path()), true,
                                 [](const auto&) { return true; }),
              1);

    // The second round switches off an entry that is already gone, which must succeed too.
    for (int i = 0; i < 2; ++i)
        EXPECT_TRUE(Resolved(harness_.call_json("desktop_autostart_set", R"({"enabled":false})"), view(true, false, "null")));
    EXPECT_FALSE(stdfs::exists(entry));

    // An entry that cannot be read fails the view.
    stdfs::create_directories(entry);
    EXPECT_TRUE(Rejected(harness_.call("desktop_settings_get"), "AUTOSTART_READ", "无法检查开机启动设置。"));
}

TEST(AutostartEntry, QuotesTheExecutableByTheDesktopEntryRules) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/opt/tellan/bin/tellan", R"("/opt/tellan/bin/tellan" --background-runtime)"},
        {"/home/a b/t", R"("/home/a b/t" --background-runtime)"},
        {R"(/q"uote/t)", R"("/q\\"uote/t" --background-runtime)"},
        {"/d$lr/`t`", R"("/d\\$lr/\\`t\\`" --background-runtime)"},
        {R"(/back\slash)", R"("/back\\\\slash" --background-runtime)"},
        {"/100%/t", R"("/100%%/t" --background-runtime)"},
        {"/new\nline", R"("/new\nline" --background-runtime)"},
    };
    for (const auto& [path, line] : cases) EXPECT_EQ(autostart_exec_line(path), line) << path;
}

TEST(AutostartEntry, IsEnabledUnlessAbsentHiddenOrSwitchedOff) {
    ScratchDir dir("enabled");
    const auto entry = dir.path() / "e.desktop";
    // Only keys in the [Desktop Entry] group count: Hidden=true under an action group or in a
    // comment leaves the entry enabled. Blanks around the equals sign are allowed.
    const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
        {std::nullopt, false},
        {"[Desktop Entry]\nExec=x\n", true},
        {"[Desktop Entry]\nHidden=true\n", false},
        {"[Desktop Entry]\nHidden = true\n", false},
        {"[Desktop Entry]\nHidden=false\n", true},
        {"[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n", false},
        {"[Desktop Entry]\nX-GNOME-Autostart-enabled=true\n", true},
        {"[Desktop Entry]\n[Desktop Action x]\nHidden=true\n", true},
        {"# Hidden=true\n[Desktop Entry]\n", true},
    };
    for (const auto& [text, enabled] : cases) {
        stdfs::remove(entry);
        if (text) put_file(entry, *text);
        EXPECT_EQ(autostart_enabled(entry), enabled) << text.value_or("<absent>");
    }
    // Without a path the state is unknown, which is an error and not "disabled".
    EXPECT_EQ(autostart_enabled(std::nullopt), std::unexpected(CommandError("AUTOSTART_READ", "无法检查开机启动设置。")));
}

TEST(AutostartEntry, RefreshRewritesOnlyAnEnabledEntry) {
    ScratchDir dir("refresh");
    const auto entry = dir.path() / "autostart" / "e.desktop";
    // No entry means log-on start is off, so the refresh succeeds without creating one.
    EXPECT_TRUE(refresh_autostart_path(entry, "/new/exe"));
    EXPECT_FALSE(stdfs::exists(entry));

    // A switched-off entry keeps even its outdated path; rewriting it would drop the Hidden line
    // and switch it on again.
    const std::string disabled = autostart_entry_text("/old/exe") + "Hidden=true\n";
    put_file(entry, disabled);
    EXPECT_TRUE(refresh_autostart_path(entry, "/new/exe"));
    EXPECT_EQ(slurp(entry), disabled);

    put_file(entry, autostart_entry_text("/old/exe"));
    EXPECT_TRUE(refresh_autostart_path(entry, "/new/exe"));
    EXPECT_EQ(slurp(entry), autostart_entry_text("/new/exe"));
    // The entry is enabled here, so there is something to rewrite, and the missing executable has
    // to be reported.
    EXPECT_EQ(refresh_autostart_path(entry, std::nullopt),
              std::unexpected(CommandError("AUTOSTART_SAVE", "无法定位后台程序。")));
}

// Runs `command` and gives its exit status and output.
std::pair<int, std::string> run_shell(const std::string& command) {
    FILE* out = ::popen((command + " 2>&1").c_str(), "r");
    if (!out) return {-1, ""};
    std::string text;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, out)) text += buffer;
    // pclose gives the wait status, not the bare exit code: 0 still means a clean exit, but an
    // exit code of 1 reads as 256 on Linux. Callers therefore compare with 0 only.
    return {::pclose(out), text};
}

// The entry passes desktop-file-validate, and a desktop's launcher starts the program of the
// entry with its exact path and argument: GLib's (as GNOME runs autostart entries) for a path
// with a blank, quotes, `$`, a backtick and a backslash, and dex for a path with blanks.
// dex 0.9 takes backslashes inside quotes literally, so it cannot start the odd path.
TEST(AutostartEntry, LaunchersRunTheEntryWithItsExactPathAndArgument) {
    ScratchDir dir("launchers");
    // The paths may hold anything but a single quote, because the commands below put the entry's
    // path between single quotes for the shell.
    const std::vector<std::pair<std::string, stdfs::path>> cases = {
        {"gio launch", dir.path() / R"(odd "name" $HOME `x` b\s dir)" / "tellan agent"},
        {"dex", dir.path() / "plain dir" / "tellan agent"},
    };
    for (const auto& [launcher, program] : cases) {
        SCOPED_TRACE(launcher);
        const auto record = program.parent_path() / "argv.txt";
        // The program records its own path and then each argument on a line of its own. It writes
        // to argv.tmp and renames that, so once argv.txt exists it is complete.
        put_file(program, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > \"$(dirname \"$0\")/argv.tmp\" && mv \"$(dirname \"$0\")/argv.tmp\" \"$(dirname \"$0\")/argv.txt\"\n");
        stdfs::permissions(program, stdfs::perms::owner_all);
        const auto entry = program.parent_path() / "autostart" / kAutostartFile;
        ASSERT_TRUE(write_autostart_entry(entry, program, "x"));
        // The output must be empty as well, so a mere warning from the validator fails the test.
        EXPECT_EQ(run_shell("desktop-file-validate '" + entry.string() + "'"), std::make_pair(0, std::string()));
        auto [status, output] = run_shell(launcher + " '" + entry.string() + "'");
        ASSERT_EQ(status, 0) << output;
        // The launcher leaves the program running on its own; its record appears by one rename.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!stdfs::exists(record) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // If the deadline passed without a record, slurp gives its marker and this comparison
        // fails. An extra or split argument would add a line and fail too.
        EXPECT_EQ(slurp(record), program.string() + "\n--background-runtime\n");
    }
}

}  // namespace
}  // namespace tellan::desktop_settings
