// The desktop program with the census service moved to a loopback fixture whose certificate
// it trusts, for the window tests. Only tests build and start it.
#include <cstdlib>

#include "app/managed_state.hpp"
#include "app/network_commands.hpp"
#include "desktop_program.hpp"

int main(int argc, char** argv) {
    tellan::app::SetupSteps steps = tellan::desktop_setup_steps();
    steps.managed_state.push_back({"census fixture", [](tellan::app::ManagedState& state, const tellan::app::AppState&)
                                                         -> std::expected<void, std::string> {
        const char* root = std::getenv("TELLAN_TEST_CENSUS_ROOT");
        const char* ca = std::getenv("TELLAN_TEST_CENSUS_CA");
        if (!root || !ca) return std::unexpected(std::string("TELLAN_TEST_CENSUS_ROOT and TELLAN_TEST_CENSUS_CA must be set"));
        tellan::app::NetworkProbe probe;
        probe.root = root;
        probe.extra_ca_file = ca;
        state.emplace<tellan::app::NetworkProbe>(std::move(probe));
        return {};
    }});
    return tellan::run_desktop_program(argc, argv, steps);
}
