// Installing a staged bundle into an install root, and the backup command, with the guards
// that refuse them while work could be lost.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <future>

#include "app/tests/app_fixture.hpp"
#include "helpers/command_output.hpp"
#include "cache_management/cache_operations.hpp"
#include "desktop_backups/quiet_stores.hpp"
#include "desktop_settings/settings_commands.hpp"
#include "desktop_settings/update_install.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/base/process/child.hpp"

namespace tellan::desktop_settings {
namespace {

namespace stdfs = std::filesystem;
using app::testing::Rejected;

void make_file(const stdfs::path& p, std::string_view text, bool executable = false) {
    stdfs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    if (executable) stdfs::permissions(p, stdfs::perms::owner_all);
}

// A tar.gz of `tree`, made by tar.
void make_bundle(const stdfs::path& tree, const stdfs::path& bundle) {
    ASSERT_EQ(std::system(("tar -czf '" + bundle.string() + "' -C '" + tree.string() + "' .").c_str()), 0);
}

class UpdateInstall : public ::testing::Test {
protected:
    UpdateInstall() {
        stdfs::remove_all(scratch_);
        data_ = scratch_ / "data";
        root_ = scratch_ / "install root";
        stdfs::create_directories(data_);
        make_file(root_ / "versions" / "0.2.17" / "bin" / "tellan-agent-desktop", "old", true);
        stdfs::create_directory_symlink("versions/0.2.17", root_ / "current");
        make_file(scratch_ / "tree" / "bin" / "tellan-agent-desktop", "#!/bin/sh\nexit 0\n", true);
        make_file(scratch_ / "tree" / "share" / "readme.txt", "new");
        make_bundle(scratch_ / "tree", scratch_ / "bundle.tar.gz");
        stage(scratch_ / "bundle.tar.gz");
        host_.executable = root_ / "versions" / "0.2.17" / "bin" / "tellan-agent-desktop";
        host_.start = [this](const stdfs::path& exe) -> Result<void> {
            started_.push_back(exe);
            return {};
        };
        host_.exit = [this] { ++exits_; };
        guards_ = &harness_.state().emplace<desktop_backups::StoreGuards>();
        harness_.state().emplace<DesktopUpdates>();
        add_desktop_settings_commands(harness_.table());
    }
    ~UpdateInstall() override { stdfs::remove_all(scratch_); }

    void stage(const stdfs::path& bundle) {
        StagedUpdate staged;
        staged.update.version = "0.3.0";
        staged.installer_path = bundle;
        staged.installer_sha256 = sha256_hex(fs::read_file(bundle).value());
        updates_.staged_update = staged;
    }
    desktop_backups::Answer install(std::optional<json::Value> ui = json::parse(kUi).value(), std::string version = "0.3.0") {
        return desktop_update_install(harness_.state(), data_, updates_, version, ui, data_ / "runtime-components", host_);
    }
    stdfs::path current() { return stdfs::read_symlink(root_ / "current"); }
    // A process that runs from `versions/<version>` of the root (a copy of sleep there) until it
    // is killed.
    std::expected<process::Child, std::string> running_from(const std::string& version) {
        const auto sleep = root_ / "versions" / version / "bin" / "sleep";
        if (!stdfs::exists(sleep)) stdfs::copy_file("/bin/sleep", sleep);
        process::Launch launch;
        launch.argv = {sleep.string(), "600"};
        return process::Child::start(launch);
    }
    std::size_t backups() {
        std::error_code ec;
        if (!stdfs::exists(data_ / "upgrade-backups")) return 0;
        return static_cast<std::size_t>(std::distance(stdfs::directory_iterator(data_ / "upgrade-backups"), stdfs::directory_iterator()));
    }
    static json::Value refusal(std::string_view code, std::string_view message) {
        return json::object({{"code", json::Value(code)}, {"message", json::Value(message)}});
    }

    static constexpr std::string_view kUi = R"({"entries":[["tellan.chat","hello"]],"schemaVersion":1})";
    const stdfs::path scratch_ = app::testing::test_root() / "install";
    stdfs::path data_, root_;
    app::testing::AppHarness harness_;
    desktop_backups::StoreGuards* guards_ = nullptr;
    DesktopUpdates updates_;
    InstallHost host_;
    std::vector<stdfs::path> started_;
    int exits_ = 0;
};

TEST_F(UpdateInstall, MovesTheRootToTheNewVersionAfterABackupAndStartsIt) {
    auto answer = install();
    ASSERT_TRUE(answer) << json::to_text(answer.error());
    EXPECT_EQ(json::to_text(*answer), R"({"installed":true})");
    EXPECT_EQ(current(), "versions/0.3.0");
    const auto program = root_ / "versions" / "0.3.0" / "bin" / "tellan-agent-desktop";
    EXPECT_EQ(started_, std::vector<stdfs::path>{program});
    EXPECT_EQ(exits_, 1);
    struct stat st{};
    ASSERT_EQ(::stat(program.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(fs::read_file(root_ / "current" / "share" / "readme.txt").value(), "new");
    // The old version stays beside the new one; the backup holds the page's state.
    EXPECT_TRUE(stdfs::exists(root_ / "versions" / "0.2.17" / "bin" / "tellan-agent-desktop"));
    ASSERT_EQ(backups(), 1u);
    const auto folder = stdfs::directory_iterator(data_ / "upgrade-backups")->path();
    EXPECT_EQ(fs::read_file(folder / "ui-state.json").value(), kUi);
    EXPECT_FALSE(updates_.busy.load());
}

// After an install the old version goes once the new one has started from the root; a version
// that runs (this program, the one `current` names, one a live process executes) never does.
TEST_F(UpdateInstall, TheNewVersionRemovesTheOldOnesButNeverOneThatRuns) {
    ASSERT_TRUE(install());
    const auto versions = root_ / "versions";
    const auto old_program = versions / "0.2.17" / "bin" / "tellan-agent-desktop";
    const auto new_program = versions / "0.3.0" / "bin" / "tellan-agent-desktop";
    // Still the old program, before its exit: both stay.
    EXPECT_TRUE(remove_old_versions(root_, old_program).removed.empty());
    EXPECT_TRUE(stdfs::exists(old_program));

    // An older version holding a link out of the root, a leftover of a removal cut short, and a
    // version a live process runs from.
    make_file(scratch_ / "outside" / "keep.txt", "mine");
    make_file(versions / "0.1.0" / "bin" / "tellan-agent-desktop", "older", true);
    stdfs::create_directory_symlink(scratch_ / "outside", versions / "0.1.0" / "linked");
    make_file(versions / ".removing-0123" / "bin" / "half", "half");
    stdfs::create_directories(versions / "0.2.5" / "bin");
    auto live = running_from("0.2.5");
    ASSERT_TRUE(live) << live.error();

    ASSERT_TRUE(confirm_shown(root_, new_program));
    ASSERT_TRUE(prove_version(root_, new_program));
    auto pass = remove_old_versions(root_, new_program);
    std::ranges::sort(pass.removed);
    EXPECT_EQ(pass.removed, (std::vector<std::string>{"0.1.0", "0.2.17"}));
    EXPECT_EQ(pass.in_use, std::vector<std::string>{"0.2.5"});
    std::vector<std::string> left;
    for (const auto& entry : stdfs::directory_iterator(versions)) left.push_back(entry.path().filename().string());
    std::ranges::sort(left);
    EXPECT_EQ(left, (std::vector<std::string>{"0.2.5", "0.3.0"}));
    EXPECT_EQ(fs::read_file(scratch_ / "outside" / "keep.txt").value(), "mine");
    EXPECT_EQ(fs::read_file(root_ / "current" / "share" / "readme.txt").value(), "new");

    // Once that process has ended, the next start removes its version too.
    live->kill();
    pass = remove_old_versions(root_, new_program);
    EXPECT_EQ(pass.removed, std::vector<std::string>{"0.2.5"});
    EXPECT_TRUE(pass.in_use.empty());
    EXPECT_TRUE(stdfs::exists(new_program));
}

TEST_F(UpdateInstall, RefusesBeforeAnythingChanges) {
    std::optional<cache_management::Admission> admitted;
    const std::string ready_sha = updates_.staged_update->installer_sha256;
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::function<desktop_backups::Answer()> call;
        json::Value refusal;
        std::function<void()> restore;
    };
    auto plain = [this] { return install(); };
    const std::vector<Case> cases = {
        {"busy", [this] { updates_.busy = true; }, plain, refusal("UPDATE_BUSY", "正在处理更新，请稍后重试。"),
         [this] { updates_.busy = false; }},
        {"no page state", [] {}, [this] { return install(std::nullopt); },
         refusal("UPDATE_BACKUP", "请从应用设置中安装更新，以保存完整会话记录。"), [] {}},
        {"null page state", [] {}, [this] { return install(json::Value()); },
         refusal("UPDATE_BACKUP", "请从应用设置中安装更新，以保存完整会话记录。"), [] {}},
        {"malformed page state", [] {}, [this] { return install(json::parse(R"({"entries":[]})").value()); },
         refusal("UPDATE_BACKUP", "会话备份格式不可读或过大。"), [] {}},
        {"another version", [] {}, [this] { return install(json::parse(kUi).value(), "0.3.1"); },
         refusal("UPDATE_NOT_READY", "请先下载并验证更新。"), [] {}},
        {"agent turn", [this] { guards_->agent_quit_guard = []() -> Result<std::shared_ptr<void>> { return fail("CODEX_BUSY", "busy"); }; },
         plain, refusal("UPDATE_TASKS_ACTIVE", "请等当前回复结束后再安装更新。"), [this] { guards_->agent_quit_guard = {}; }},
        {"agent task", [this] { guards_->running_agent_tasks = [] { return std::size_t{1}; }; }, plain,
         refusal("UPDATE_TASKS_ACTIVE", "请等当前回复结束后再安装更新。"), [this] { guards_->running_agent_tasks = {}; }},
        {"cache maintenance",
         [&] { admitted = cache_management::cache_operation_begin(harness_.app(), "verify", std::nullopt).value(); }, plain,
         refusal("UPDATE_TASKS_ACTIVE", "请等缓存维护结束后再安装更新。"),
         [&] { cache_management::cache_operation_finish(admitted->operationId, std::string("stopped"), true); }},
        {"changed bundle", [this] { updates_.staged_update->installer_sha256 = std::string(64, '0'); }, plain,
         refusal("UPDATE_VERIFY", "更新文件已变化，请重新下载。"), [&] { updates_.staged_update->installer_sha256 = ready_sha; }},
        {"deleted bundle", [this] { stdfs::rename(scratch_ / "bundle.tar.gz", scratch_ / "away"); }, plain,
         refusal("UPDATE_STORAGE", "更新文件不可读，请重新下载。"), [this] { stdfs::rename(scratch_ / "away", scratch_ / "bundle.tar.gz"); }},
        {"missing runtime component",
         [this] {
             records::UpdateIndex index;
             index.runtimes.push_back({"python-runtime", std::string(64, 'a'), 1, {}});
             updates_.staged_update->component_index = index;
         },
         plain, refusal("UPDATE_COMPONENT", "更新运行环境校验失败，请重新检查更新或使用完整安装包。"),
         [this] { updates_.staged_update->component_index.reset(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        EXPECT_EQ(c.call(), std::unexpected(c.refusal));
        c.restore();
        EXPECT_EQ(current(), "versions/0.2.17");
        EXPECT_EQ(backups(), 0u);
        EXPECT_TRUE(started_.empty());
        EXPECT_TRUE(updates_.staged_update);
    }
    EXPECT_FALSE(updates_.busy.load());
}

TEST_F(UpdateInstall, AnUnsafeBundleOrAProgramOutsideAnInstallRootIsNotInstalled) {
    const std::vector<std::pair<const char*, std::function<void()>>> unsafe = {
        {"link", [this] { stdfs::create_symlink("/etc/passwd", scratch_ / "tree" / "share" / "link"); }},
        {"hard link", [this] { stdfs::create_hard_link(scratch_ / "tree" / "share" / "readme.txt", scratch_ / "tree" / "share" / "again"); }},
    };
    for (const auto& [name, arrange] : unsafe) {
        SCOPED_TRACE(name);
        stdfs::remove_all(scratch_ / "tree" / "share");
        make_file(scratch_ / "tree" / "share" / "readme.txt", "new");
        arrange();
        make_bundle(scratch_ / "tree", scratch_ / "bundle.tar.gz");
        stage(scratch_ / "bundle.tar.gz");
        EXPECT_EQ(install(), std::unexpected(refusal("UPDATE_INSTALL", "无法启动更新安装，请稍后重试。")));
        EXPECT_EQ(current(), "versions/0.2.17");
        std::vector<std::string> versions;
        for (const auto& e : stdfs::directory_iterator(root_ / "versions")) versions.push_back(e.path().filename().string());
        EXPECT_EQ(versions, std::vector<std::string>{"0.2.17"});
    }
    // A program run from a build tree has no install root: the backup is made, nothing else.
    host_.executable = scratch_ / "build" / "tellan-agent-desktop";
    const auto before = backups();
    EXPECT_EQ(install(), std::unexpected(refusal("UPDATE_INSTALL", "无法启动更新安装，请稍后重试。")));
    EXPECT_EQ(backups(), before + 1);
    EXPECT_TRUE(started_.empty());
    EXPECT_EQ(exits_, 0);
}

// What would leave nothing running: a tree without the program (or with it not executable)
// is never switched to, and a new version that does not start gives the root back.
TEST_F(UpdateInstall, TheRootMovesOnlyToAProgramThatStarts) {
    const auto refused = std::unexpected(refusal("UPDATE_INSTALL", "无法启动更新安装，请稍后重试。"));
    const auto program = scratch_ / "tree" / "bin" / "tellan-agent-desktop";
    const std::vector<std::pair<const char*, std::function<void()>>> missing = {
        {"no program", [&] { stdfs::remove(program); }},
        {"not executable", [&] { make_file(program, "#!/bin/sh\n"); stdfs::permissions(program, stdfs::perms::owner_read); }},
    };
    for (const auto& [name, arrange] : missing) {
        SCOPED_TRACE(name);
        arrange();
        make_bundle(scratch_ / "tree", scratch_ / "bundle.tar.gz");
        stage(scratch_ / "bundle.tar.gz");
        EXPECT_EQ(install(), refused);
        EXPECT_EQ(current(), "versions/0.2.17");
        EXPECT_FALSE(stdfs::exists(root_ / "versions" / "0.3.0"));
    }
    EXPECT_TRUE(started_.empty());

    make_file(program, "#!/bin/sh\nexit 0\n", true);
    make_bundle(scratch_ / "tree", scratch_ / "bundle.tar.gz");
    stage(scratch_ / "bundle.tar.gz");
    host_.start = [this](const stdfs::path& exe) -> Result<void> {
        started_.push_back(exe);
        return fail("UPDATE_INSTALL", "无法启动更新安装，请稍后重试。");
    };
    EXPECT_EQ(install(), refused);
    EXPECT_EQ(started_.size(), 1u);
    EXPECT_EQ(current(), "versions/0.2.17");
    EXPECT_FALSE(stdfs::is_symlink(stdfs::symlink_status(root_ / "previous")));
    EXPECT_EQ(exits_, 0);
}

// The version an install replaced is kept, named `previous`, until the new one has proved
// itself; a start of the kept version while the new one has not goes back to it, and says why.
TEST_F(UpdateInstall, AnUpdateThatDidNotProveItselfIsGoneBackFromAtTheNextStartOfTheKeptVersion) {
    const auto versions = root_ / "versions";
    const auto old_program = versions / "0.2.17" / "bin" / "tellan-agent-desktop";
    const auto new_program = versions / "0.3.0" / "bin" / "tellan-agent-desktop";
    const auto previous = [&] { return stdfs::is_symlink(stdfs::symlink_status(root_ / "previous")); };
    struct Case {
        const char* name;
        std::function<void()> first_run;  // what the new version's first run left
        ReturnedUpdate back;
    };
    const auto record = [&](std::string_view text) { ASSERT_TRUE(fs::atomic_write(root_ / "update-failed", text)); };
    const Case cases[] = {
        {"ended before its window, no restart", [] {}, {"0.3.0", "0.2.17", UpdateFailure::ended, 0}},
        {"ended after its window, no restart", [&] { ASSERT_TRUE(confirm_shown(root_, new_program)); },
         {"0.3.0", "0.2.17", UpdateFailure::endedAfterWindow, 0}},
        {"ended by the restart at the limit", [&] { record("0.3.0\nhung\n90\n"); }, {"0.3.0", "0.2.17", UpdateFailure::hung, 90}},
        {"ended after its window, seen by the restart",
         [&] {
             ASSERT_TRUE(confirm_shown(root_, new_program));
             record("0.3.0\nended-after-window\n90\n");
         },
         {"0.3.0", "0.2.17", UpdateFailure::endedAfterWindow, 90}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stdfs::remove_all(versions / "0.3.0");
        ASSERT_TRUE(install());
        EXPECT_EQ(stdfs::read_symlink(root_ / "previous"), "versions/0.2.17");
        // The kept version is no old version to remove, the new one's window shown or not.
        EXPECT_TRUE(remove_old_versions(root_, new_program).removed.empty());
        c.first_run();
        EXPECT_TRUE(remove_old_versions(root_, new_program).removed.empty());
        EXPECT_TRUE(stdfs::exists(old_program));
        // A start of the new version itself goes back from nothing.
        EXPECT_EQ(return_to_kept_version(root_, new_program), std::nullopt);
        EXPECT_EQ(current(), "versions/0.3.0");

        auto back = return_to_kept_version(root_, old_program);
        EXPECT_EQ(back, std::optional<ReturnedUpdate>(c.back));
        EXPECT_EQ(current(), "versions/0.2.17");
        EXPECT_FALSE(previous());
        EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(root_ / "shown")));
        EXPECT_FALSE(stdfs::exists(root_ / "update-failed"));
        // Once.
        EXPECT_EQ(return_to_kept_version(root_, old_program), std::nullopt);
        // This version has shown its window now; the one that did not prove itself goes.
        EXPECT_TRUE(confirm_shown(root_, old_program));
        EXPECT_EQ(remove_old_versions(root_, old_program).removed, std::vector<std::string>{"0.3.0"});
    }
}

// While the new version runs, still starting or run by hand, a start of the kept version goes
// back only when the restart recorded that it ended (what runs from it may be its background
// runtime); a record about another version counts for nothing.
TEST_F(UpdateInstall, WhileTheUpdateRunsOnlyTheRestartsRecordGoesBack) {
    ASSERT_TRUE(install());
    const auto versions = root_ / "versions";
    const auto old_program = versions / "0.2.17" / "bin" / "tellan-agent-desktop";
    auto live = running_from("0.3.0");
    ASSERT_TRUE(live) << live.error();
    EXPECT_EQ(return_to_kept_version(root_, old_program), std::nullopt);
    for (std::string_view other : {"0.2.17\nhung\n90\n", "0.3.0\nlost\n90\n", "0.3.0\nhung\n"}) {
        ASSERT_TRUE(fs::atomic_write(root_ / "update-failed", other));
        EXPECT_EQ(return_to_kept_version(root_, old_program), std::nullopt) << other;
    }
    EXPECT_EQ(current(), "versions/0.3.0");
    ASSERT_TRUE(fs::atomic_write(root_ / "update-failed", "0.3.0\nended-after-window\n90\n"));
    EXPECT_EQ(return_to_kept_version(root_, old_program),
              std::optional(ReturnedUpdate{"0.3.0", "0.2.17", UpdateFailure::endedAfterWindow, 90}));
    EXPECT_EQ(current(), "versions/0.2.17");
    live->kill();
    (void)live->wait();
}

// The new version proves itself by a clean quit or a start after the one that showed its
// window, not by showing a window once: only then does the version it replaced go.
TEST_F(UpdateInstall, AnUpdateKeepsTheVersionItReplacedUntilItHasProvedItself) {
    ASSERT_TRUE(install());
    const auto old_program = root_ / "versions" / "0.2.17" / "bin" / "tellan-agent-desktop";
    const auto new_program = root_ / "versions" / "0.3.0" / "bin" / "tellan-agent-desktop";
    // Nothing is proved before a window was shown, nor by the version `current` does not name.
    EXPECT_FALSE(prove_version(root_, new_program));
    EXPECT_FALSE(confirm_shown(root_, old_program));
    EXPECT_TRUE(confirm_shown(root_, new_program));
    EXPECT_EQ(stdfs::read_symlink(root_ / "previous"), "versions/0.2.17");
    EXPECT_EQ(stdfs::read_symlink(root_ / "shown"), "versions/0.3.0");
    EXPECT_TRUE(remove_old_versions(root_, new_program).removed.empty());
    EXPECT_FALSE(prove_version(root_, old_program));

    EXPECT_TRUE(prove_version(root_, new_program));
    EXPECT_FALSE(stdfs::is_symlink(stdfs::symlink_status(root_ / "previous")));
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(root_ / "shown")));
    EXPECT_FALSE(prove_version(root_, new_program));
    EXPECT_EQ(return_to_kept_version(root_, old_program), std::nullopt);
    EXPECT_EQ(current(), "versions/0.3.0");
    EXPECT_TRUE(confirm_shown(root_, new_program));
    EXPECT_EQ(remove_old_versions(root_, new_program).removed, std::vector<std::string>{"0.2.17"});
}

// A start through the start script, by `current`, of an install root whose update has not
// proved itself: the kept version when nothing runs from the update (it then goes back to
// itself), the update when it showed its window before; while it is still starting, the script
// waits for the one or the other instead of starting it a second time.
TEST_F(UpdateInstall, TheStartScriptWaitsForAnUpdateThatIsStartingAndNeverStartsItTwice) {
    ASSERT_TRUE(install());
    const auto versions = root_ / "versions";
    const auto new_program = versions / "0.3.0" / "bin" / "tellan-agent-desktop";
    make_file(versions / "0.2.17" / "bin" / "tellan-agent-desktop", "#!/bin/sh\necho kept \"$@\"\n", true);
    make_file(new_program, "#!/bin/sh\necho new \"$@\"\n", true);
    const auto start = [&] {
        return std::async(std::launch::async, [this] {
            return ::tellan::testing::command_output("TELLAN_AGENT_IDENTITY_ORIGIN=http://127.0.0.1:1 '" TELLAN_START_DESKTOP "' '" +
                                                     (root_ / "current" / "bin" / "tellan-agent-desktop").string() +
                                                     "' --x 2>/dev/null");
        });
    };
    EXPECT_EQ(start().get(), "kept --x\n");

    struct Case {
        const char* name;
        std::function<void(process::Child&)> outcome;
        std::string started;
    };
    const Case cases[] = {
        {"its window is shown", [&](process::Child&) { ASSERT_TRUE(confirm_shown(root_, new_program)); }, "new --x\n"},
        {"it ends without one",
         [](process::Child& live) {
             live.kill();
             (void)live.wait();
         },
         "kept --x\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stdfs::remove(root_ / "shown");
        auto live = running_from("0.3.0");
        ASSERT_TRUE(live) << live.error();
        auto started = start();
        EXPECT_EQ(started.wait_for(std::chrono::seconds(2)), std::future_status::timeout) << started.get();
        c.outcome(*live);
        EXPECT_EQ(started.get(), c.started);
        live->kill();
        (void)live->wait();
    }
    // Shown before: the update, running or not.
    ASSERT_TRUE(confirm_shown(root_, new_program));
    EXPECT_EQ(start().get(), "new --x\n");
}

// The restart the install hands over to: the new program once this process has ended, given
// the limit to show its window, and the kept one again, with the record of why, when the new
// one ends before it has proved itself.
TEST_F(UpdateInstall, TheRestartStartsTheKeptProgramAgainWhenTheNewOneHasNotProvedItself) {
    ASSERT_TRUE(install());
    const auto versions = root_ / "versions";
    const auto kept = versions / "0.2.17" / "bin" / "tellan-agent-desktop";
    const auto program = versions / "0.3.0" / "bin" / "tellan-agent-desktop";
    const std::string ran = (scratch_ / "ran").string();
    make_file(kept, "#!/bin/sh\necho kept \"$@\" >> '" + ran + "'\n", true);
    stdfs::copy_file("/bin/sleep", versions / "0.3.0" / "bin" / "sleep");
    const std::string shown = "ln -s versions/0.3.0 '" + (root_ / "shown").string() + "'";
    const std::string quit = "rm '" + (root_ / "previous").string() + "' '" + (root_ / "shown").string() + "'";
    struct Case {
        const char* name;
        std::string new_program;  // its script
        std::string ran;          // what ran, in order
        std::string record;       // the record left for the kept version
    };
    const Case cases[] = {
        {"ends at once", "echo new \"$@\" >> '" + ran + "'; exit 3", "new --x\nkept --x\n", "0.3.0\nended\n2\n"},
        {"shows no window within the limit", "echo new \"$@\" >> '" + ran + "'; exec '" + (versions / "0.3.0" / "bin" / "sleep").string() + "' 600",
         "new --x\nkept --x\n", "0.3.0\nhung\n2\n"},
        {"crashes after its window", "echo new >> '" + ran + "'; " + shown + "; kill -SEGV $$", "new\nkept --x\n",
         "0.3.0\nended-after-window\n2\n"},
        {"shows its window, then quits", "echo new >> '" + ran + "'; " + shown + "; " + quit, "new\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stdfs::remove(scratch_ / "ran");
        stdfs::remove(root_ / "update-failed");
        stdfs::remove(root_ / "shown");
        make_file(program, "#!/bin/sh\n" + c.new_program + "\n", true);
        stdfs::remove(root_ / "previous");
        stdfs::create_directory_symlink("versions/0.2.17", root_ / "previous");
        // The installing process, which ends a little later.
        process::Launch installing;
        installing.argv = {"/bin/sleep", "0.3"};
        auto waited = process::Child::start(installing);
        ASSERT_TRUE(waited) << waited.error();
        process::Launch restart;
        restart.argv = restart_command(program, waited->pid(), kept, root_, 2, {"--x"});
        restart.keep_env = {"PATH"};
        const auto begun = std::chrono::steady_clock::now();
        auto run = process::Child::start(restart);
        ASSERT_TRUE(run) << run.error();
        (void)waited->wait();
        (void)run->wait();
        EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(20));
        EXPECT_EQ(fs::read_file(scratch_ / "ran").value_or(""), c.ran);
        EXPECT_EQ(fs::read_file(root_ / "update-failed").value_or(""), c.record);
        // What the restart started of the new version has ended.
        for (const auto& entry : stdfs::directory_iterator("/proc")) {
            std::error_code ec;
            const auto exe = stdfs::read_symlink(entry.path() / "exe", ec);
            if (!ec) EXPECT_FALSE(exe.string().starts_with((versions / "0.3.0").string())) << exe;
        }
    }
}

TEST_F(UpdateInstall, BackupCommandWritesAFolderOrRefuses) {
    auto& updates = harness_.state().get<DesktopUpdates>();
    const auto args = R"({"uiState":)" + std::string(kUi) + "}";
    auto made = harness_.call_json("desktop_backup_create", args);
    ASSERT_TRUE(made.ok) << made.json;
    const auto result = json::parse(made.json).value();
    EXPECT_TRUE(stdfs::exists(stdfs::path(result.find("path")->as_string()) / "manifest.json"));
    EXPECT_EQ(result.find("verified")->as_bool(), true);

    updates.busy = true;
    EXPECT_TRUE(Rejected(harness_.call_json("desktop_backup_create", args), "UPDATE_BUSY", "正在处理更新，请稍后重试。"));
    updates.busy = false;
    EXPECT_TRUE(Rejected(harness_.call_json("desktop_backup_create", R"({"uiState":{"schemaVersion":1}})"), "UPDATE_BACKUP",
                         "会话备份格式不可读。"));
    auto admitted = cache_management::cache_operation_begin(harness_.app(), "verify", std::nullopt);
    ASSERT_TRUE(admitted);
    EXPECT_TRUE(Rejected(harness_.call_json("desktop_backup_create", args), "UPDATE_TASKS_ACTIVE", "请等缓存维护结束后再备份记录。"));
    cache_management::cache_operation_finish(admitted->operationId, std::string("stopped"), true);
    guards_->agent_quit_guard = []() -> Result<std::shared_ptr<void>> { return fail("CODEX_BUSY", "busy"); };
    EXPECT_TRUE(Rejected(harness_.call_json("desktop_backup_create", args), "UPDATE_TASKS_ACTIVE", "请等当前回复结束后再备份记录。"));
    EXPECT_FALSE(updates.busy.load());
}

TEST_F(UpdateInstall, ABodyThatThrowsAnswersItsOwnError) {
    auto& updates = harness_.state().get<DesktopUpdates>();
    {
        std::lock_guard lock(updates.staged_lock);
        updates.staged_update = updates_.staged_update;
    }
    guards_->running_agent_tasks = []() -> std::size_t { throw std::runtime_error("lost"); };
    const std::string ui(kUi);
    EXPECT_TRUE(Rejected(harness_.call_json("desktop_backup_create", R"({"uiState":)" + ui + "}"), "UPDATE_BACKUP",
                         "本机记录备份失败。"));
    EXPECT_TRUE(Rejected(harness_.call_json("desktop_update_install", R"({"version":"0.3.0","uiState":)" + ui + "}"),
                         "UPDATE_INSTALL", "无法启动更新安装，请稍后重试。"));
    EXPECT_FALSE(updates.busy.load());
    EXPECT_EQ(current(), "versions/0.2.17");
}

}  // namespace
}  // namespace tellan::desktop_settings
