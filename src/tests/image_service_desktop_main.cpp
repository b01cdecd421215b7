// The desktop program with a fixed signed-in account and the raster downloads' image service
// moved to a loopback fixture whose certificate it trusts, for tests that run downloads in a
// real background runtime. Only tests build and start it.
#include <cstdlib>

#include "app/account.hpp"
#include "app/managed_state.hpp"
#include "app/network_settings.hpp"
#include "data_jobs/data_download_commands.hpp"
#include "desktop_program.hpp"
#include "raster_exports/raster_kind.hpp"

int main(int argc, char** argv) {
    tellan::app::SetupSteps steps = tellan::desktop_setup_steps();
    steps.managed_state.push_back({"image service fixture", [](tellan::app::ManagedState& state,
                                                               const tellan::app::AppState&)
                                                                -> std::expected<void, std::string> {
        const char* account = std::getenv("TELLAN_TEST_ACCOUNT");
        const char* address = std::getenv("TELLAN_TEST_IMAGE_SERVICE_ADDRESS");
        const char* connect_to = std::getenv("TELLAN_TEST_IMAGE_SERVICE_CONNECT_TO");
        const char* ca = std::getenv("TELLAN_TEST_IMAGE_SERVICE_CA");
        if (!account || !address || !connect_to || !ca)
            return std::unexpected(std::string("TELLAN_TEST_ACCOUNT and TELLAN_TEST_IMAGE_SERVICE_{ADDRESS,CONNECT_TO,CA} "
                                               "must be set"));
        state.get<tellan::app::AccountSource>().signed_in_user_id = [id = std::string(account)]() -> tellan::Result<std::string> {
            return id;
        };
        tellan::raster_exports::RasterServices services;
        services.fetch.proxy_for = [](const std::string& url) { return tellan::app::network_proxy_for_url(url); };
        services.fetch.lookup = [public_address = std::string(address)](const std::string&)
            -> std::expected<std::vector<std::string>, std::string> { return std::vector<std::string>{public_address}; };
        services.fetch.connect_to = {connect_to};
        services.fetch.extra_ca_file = ca;
        tellan::data_jobs::data_downloads(state).kinds.add("raster",
                                                           tellan::raster_exports::raster_kind_engine(std::move(services)));
        return {};
    }});
    return tellan::run_desktop_program(argc, argv, steps);
}
