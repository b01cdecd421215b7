// The tray through libayatana-appindicator (StatusNotifierItem). Internal to the shell.
#pragma once

#include <filesystem>
#include <functional>

#include "tellan/shell/tray.hpp"

namespace tellan::shell {

class AyatanaTray : public TrayHost {
public:
    // Queues a task for the shell's thread; false once the shell has stopped.
    using Post = std::function<bool(std::function<void()>)>;
    AyatanaTray(std::filesystem::path icon_folder, Post post, std::function<bool()> on_shell_thread);

    ShellResult<std::shared_ptr<TrayMenuItem>> create_item(const TrayMenuItemSpec& spec) override;
    ShellResult<void> build(TraySpec spec) override;

private:
    template <class F>
    auto on_shell(F task) -> decltype(task());

    std::filesystem::path icon_folder_;
    Post post_;
    std::function<bool()> on_shell_thread_;
    bool built_ = false;
};

}  // namespace tellan::shell
