// The desktop program's entry: the desktop process, or with --background-runtime the
// background runtime.
#include <span>

#include "app/managed_state.hpp"
#include "app/startup.hpp"
#include "background_runtime/setup.hpp"
#include "data_jobs/data_download_commands.hpp"
#include "desktop_shell/desktop_window.hpp"
#include "desktop_shell/quit.hpp"
#include "imagery_task_cleanup/imagery_tasks.hpp"
#include "services/setup.hpp"

namespace {

tellan::app::SetupSteps setup_steps() {
    tellan::app::SetupSteps steps;
    tellan::services::add_setup_steps(steps);
    tellan::background_runtime::add_setup_steps(steps);
    tellan::data_jobs::add_data_download_setup(steps);
    tellan::imagery_task_cleanup::add_imagery_task_setup(steps);
    // The quit holds the background runtime down once every other guard let it through.
    steps.desktop.push_back({"quit hold", [](tellan::app::ManagedState& state, const tellan::app::AppState&)
                                              -> std::expected<void, std::string> {
        auto* quit = state.try_get<tellan::desktop_shell::QuitSteps>();
        auto hold = state.shared<tellan::background_runtime::QuitHold>();
        if (!quit || !hold) return {};
        quit->add_guard([hold] { return hold->guard(); });
        quit->add_stop([hold] { hold->stop(); });
        return {};
    }});
    return steps;
}

}  // namespace

int main(int argc, char** argv) {
    const tellan::app::WindowShell shell{tellan::desktop_shell::register_desktop_shell,
                                         tellan::desktop_shell::run_desktop_window};
    return tellan::app::run(std::span<const char* const>(argv, static_cast<size_t>(argc)), setup_steps(), &shell);
}
