// The desktop program with the basemap's tile service at a loopback address, for the window
// tests and the front end's benchmark; with TELLAN_TEST_TILES3D_CA also its 3D Tiles, Cesium
// ion and terrain upstreams moved to the loopback 3D fixture, whose certificate it trusts.
// Only they build and start it.
#include <cstdlib>
#include <sstream>
#include <string>

#include "app/account.hpp"
#include "app/basemap_tiles.hpp"
#include "app/managed_state.hpp"
#include "data_credentials/terrain_services.hpp"
#include "data_jobs/data_download_commands.hpp"
#include "desktop_program.hpp"

namespace {

std::vector<std::string> words(const char* text) {
    std::vector<std::string> out;
    std::istringstream in(text ? text : "");
    for (std::string word; in >> word;) out.push_back(word);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    tellan::app::SetupSteps steps = tellan::desktop_setup_steps();
    steps.managed_state.push_back({"basemap fixture", [](tellan::app::ManagedState& state, const tellan::app::AppState&)
                                                          -> std::expected<void, std::string> {
        const char* origin = std::getenv("TELLAN_TEST_BASEMAP_ORIGIN");
        if (!origin) return std::unexpected(std::string("TELLAN_TEST_BASEMAP_ORIGIN must be set"));
        // The basemap is the desktop process's own; its background runtime has none.
        if (auto* tiles = state.try_get<tellan::app::BasemapTiles>()) tiles->service = origin;

        const char* ca = std::getenv("TELLAN_TEST_TILES3D_CA");
        if (!ca) return {};
        const char* account = std::getenv("TELLAN_TEST_ACCOUNT");
        const char* ion = std::getenv("TELLAN_TEST_ION_ORIGIN");
        const char* public_address = std::getenv("TELLAN_TEST_TILES3D_PUBLIC_ADDRESS");
        const auto connect_to = words(std::getenv("TELLAN_TEST_TILES3D_CONNECT_TO"));
        if (!account || !ion || !public_address || connect_to.empty())
            return std::unexpected(std::string("TELLAN_TEST_ACCOUNT, TELLAN_TEST_ION_ORIGIN, TELLAN_TEST_TILES3D_PUBLIC_ADDRESS "
                                               "and TELLAN_TEST_TILES3D_CONNECT_TO must be set with TELLAN_TEST_TILES3D_CA"));
        // The background runtime runs the download under the same account as the window.
        state.get<tellan::app::AccountSource>().signed_in_user_id = [id = std::string(account)]() -> tellan::Result<std::string> {
            return id;
        };
        auto& services = state.get<tellan::data_credentials::Tiles3dServices>();
        services.ion_api_origin = ion;
        services.extra_ca_file = ca;
        services.connect_to = connect_to;
        for (const auto& entry : connect_to) {
            // host:443:127.0.0.1:port names the host for the downloads' own resolver too.
            const auto host = entry.substr(0, entry.find(':'));
            services.resolve.push_back(host + ":443:127.0.0.1");
        }
        // The terrain road tests its upstream names public: the fixture's names look public.
        services.lookup = [address = std::string(public_address)](const std::string&)
            -> std::expected<std::vector<std::string>, std::string> { return std::vector<std::string>{address}; };
        tellan::data_jobs::data_downloads(state).kinds.add("tiles3d", tellan::data_credentials::tiles3d_kind_engine(services));
        if (auto terrain = state.shared<tellan::terrain_protocol::TerrainServices>())
            *terrain = tellan::data_credentials::make_terrain_services(state, services);
        return {};
    }});
    return tellan::run_desktop_program(argc, argv, steps);
}
