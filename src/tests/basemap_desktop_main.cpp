// The desktop program with the basemap's tile service at a loopback address, for the window
// tests and the front end's benchmark. Only they build and start it.
#include <cstdlib>
#include <string>

#include "app/basemap_tiles.hpp"
#include "app/managed_state.hpp"
#include "desktop_program.hpp"

int main(int argc, char** argv) {
    tellan::app::SetupSteps steps = tellan::desktop_setup_steps();
    steps.managed_state.push_back({"basemap fixture", [](tellan::app::ManagedState& state, const tellan::app::AppState&)
                                                          -> std::expected<void, std::string> {
        const char* origin = std::getenv("TELLAN_TEST_BASEMAP_ORIGIN");
        if (!origin) return std::unexpected(std::string("TELLAN_TEST_BASEMAP_ORIGIN must be set"));
        // The basemap is the desktop process's own; its background runtime has none.
        if (auto* tiles = state.try_get<tellan::app::BasemapTiles>()) tiles->service = origin;
        return {};
    }});
    return tellan::run_desktop_program(argc, argv, steps);
}
