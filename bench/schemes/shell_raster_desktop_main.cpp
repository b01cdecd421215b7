// The desktop program with one GeoTIFF (TELLAN_BENCH_RASTER) registered for the raster scheme
// under the id "bench", so that a page of the real window reads it as a job's raster is read.
// Only bench/schemes/shell_run.sh builds and starts it.
#include <cstdlib>
#include <string>

#include "app/managed_state.hpp"
#include "desktop_program.hpp"
#include "raster_protocol/raster_files.hpp"

int main(int argc, char** argv) {
    tellan::app::SetupSteps steps = tellan::desktop_setup_steps();
    steps.managed_state.push_back({"bench raster", [](tellan::app::ManagedState& state, const tellan::app::AppState&)
                                                       -> std::expected<void, std::string> {
        // The background runtime serves no schemes and has no registry.
        auto files = state.shared<tellan::raster_protocol::RasterFiles>();
        if (!files) return {};
        const char* file = std::getenv("TELLAN_BENCH_RASTER");
        if (!file) return std::unexpected(std::string("TELLAN_BENCH_RASTER must be set"));
        return files->register_file("bench", file);
    }});
    return tellan::run_desktop_program(argc, argv, steps);
}
