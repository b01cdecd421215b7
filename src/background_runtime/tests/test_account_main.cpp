// The program with a fixed signed-in account and no window, for tests that reach routed
// command bodies in a real background runtime.
#include <span>

#include "app/account.hpp"
#include "app/managed_state.hpp"
#include "app/startup.hpp"
#include "background_runtime/setup.hpp"

int main(int argc, char** argv) {
    tellan::app::SetupSteps steps;
    steps.managed_state.push_back({"fixed account", [](tellan::app::ManagedState& state, const tellan::app::AppState&)
                                                        -> std::expected<void, std::string> {
        state.emplace<tellan::app::AccountSource>(
            tellan::app::AccountSource{[]() -> tellan::Result<std::string> { return std::string("test-account"); }});
        return {};
    }});
    tellan::background_runtime::add_setup_steps(steps);
    return tellan::app::run(std::span<const char* const>(argv, static_cast<size_t>(argc)), steps);
}
