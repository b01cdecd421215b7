// The desktop program with the basemap's tile service at a loopback address, for the front
// end's benchmark. Only the benchmark builds and starts it.
#include <cstdlib>
#include <string>

#include "app/basemap_tiles.hpp"
#include "app/managed_state.hpp"
#include "desktop_program.hpp"

int main(int argc, char** argv) {
    tellan::app::SetupSteps steps = tellan::desktop_setup_steps();
    steps.managed_state.push_back({"basemap fixture", [](tellan::app::ManagedState& state, const tellan::app::AppState&)
                                                          -> std::expected<void, std::string> {
        const char* origin = std::getenv("TELLAN_BENCH_BASEMAP_ORIGIN");
        if (!origin) return std::unexpected(std::string("TELLAN_BENCH_BASEMAP_ORIGIN must be set"));
        state.get<tellan::app::BasemapTiles>().service = origin;
        return {};
    }});
    return tellan::run_desktop_program(argc, argv, steps);
}
