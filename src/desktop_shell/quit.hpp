// Leaving the program: desktop_quit starts at most one quit procedure at a time; the
// procedure asks every quit guard, then stops what must stop and exits with code 0, or
// shows the main window and explains in the tray's language why it could not quit.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "desktop_shell/desktop_tray.hpp"
#include "tellan/base/command_error.hpp"

namespace tellan::desktop_shell {

inline constexpr std::string_view kQuitDialogTitle = "Tellan Agent";
inline constexpr std::string_view kQuitRefusedEnglish =
    "Tellan Agent could not safely stop its background services. Stop active tasks or wait for them to finish, then "
    "try quitting again.";
inline constexpr std::string_view kQuitRefusedChinese =
    "暂时无法安全停止后台服务。请先停止正在运行的任务，或等待任务完成，再重试退出。";

// Managed state: the parts of quitting that other modules own. A guard refuses the quit
// with its error (the agent runtime while a turn runs, a running cache relocation, a busy
// background runtime); the stops run, in order, once every guard has let the quit through.
class QuitSteps {
public:
    // `release` undoes what a guard took: when a later guard refuses the quit, and after the
    // exit has been asked for.
    void add_guard(std::function<Result<void>()> guard, std::function<void()> release = nullptr);
    void add_stop(std::function<void()> stop);

    // The first refusal, or success.
    Result<void> check() const;
    void stop_all() const;
    // Every guard's release, the last taken first.
    std::vector<std::function<void()>> releases() const;

private:
    mutable std::mutex lock_;
    struct Guard {
        std::function<Result<void>()> check;
        std::function<void()> release;
    };
    std::vector<Guard> guards_;
    std::vector<std::function<void()>> stops_;
};

struct QuitUi {
    std::function<void()> show_main_window;
    std::function<void(std::string title, std::string text)> message_box;
    std::function<void(int code)> exit;
};

// Starts `quit_application` through `spawn` unless a quit is already running; gives
// whether it started one. Returns at once.
bool desktop_quit(DesktopTray& tray, const std::function<void(std::function<void()>)>& spawn,
                  std::function<void()> quit_application);

// The quit procedure itself; runs on a blocking task.
void quit_application(DesktopTray& tray, const QuitSteps& steps, const QuitUi& ui);

}  // namespace tellan::desktop_shell
