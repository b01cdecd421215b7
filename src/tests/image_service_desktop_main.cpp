// The desktop program with a fixed signed-in account and its data downloads' sources moved to
// loopback fixtures whose certificates it trusts, for tests that run downloads in a real
// background runtime: the raster downloads' image service and the vector downloads' tile
// server, each when its variables are set. Only tests build and start it.
#include <cstdlib>

#include "app/account.hpp"
#include "app/managed_state.hpp"
#include "app/network_settings.hpp"
#include "data_jobs/data_download_commands.hpp"
#include "data_jobs/vector_kind.hpp"
#include "desktop_program.hpp"
#include "raster_exports/raster_kind.hpp"

int main(int argc, char** argv) {
    tellan::app::SetupSteps steps = tellan::desktop_setup_steps();
    steps.managed_state.push_back({"download service fixtures", [](tellan::app::ManagedState& state,
                                                                   const tellan::app::AppState&)
                                                                    -> std::expected<void, std::string> {
        const char* account = std::getenv("TELLAN_TEST_ACCOUNT");
        const char* address = std::getenv("TELLAN_TEST_IMAGE_SERVICE_ADDRESS");
        const char* connect_to = std::getenv("TELLAN_TEST_IMAGE_SERVICE_CONNECT_TO");
        const char* ca = std::getenv("TELLAN_TEST_IMAGE_SERVICE_CA");
        const char* vector_ca = std::getenv("TELLAN_TEST_VECTOR_CA");
        const bool raster = address && connect_to && ca;
        if (!account || !(raster || vector_ca))
            return std::unexpected(std::string("TELLAN_TEST_ACCOUNT and TELLAN_TEST_IMAGE_SERVICE_{ADDRESS,CONNECT_TO,CA} "
                                               "or TELLAN_TEST_VECTOR_CA must be set"));
        state.get<tellan::app::AccountSource>().signed_in_user_id = [id = std::string(account)]() -> tellan::Result<std::string> {
            return id;
        };
        auto& kinds = tellan::data_jobs::data_downloads(state).kinds;
        if (raster) {
            tellan::raster_exports::RasterServices services;
            services.fetch.proxy_for = [](const std::string& url) { return tellan::app::network_proxy_for_url(url); };
            services.fetch.lookup = [public_address = std::string(address)](const std::string&)
                -> std::expected<std::vector<std::string>, std::string> { return std::vector<std::string>{public_address}; };
            services.fetch.connect_to = {connect_to};
            services.fetch.extra_ca_file = ca;
            kinds.add("raster", tellan::raster_exports::raster_kind_engine(std::move(services)));
        }
        if (vector_ca) {
            tellan::data_jobs::VectorKindServices services;
            services.connections = [&state]() { return state.try_get<tellan::data_jobs::VectorConnections>(); };
            // A fixture host name with a public-looking address, moved to the fixture, when set.
            const char* resolve = std::getenv("TELLAN_TEST_VECTOR_RESOLVE");
            const char* connect = std::getenv("TELLAN_TEST_VECTOR_CONNECT_TO");
            services.adjust = [ca_file = std::string(vector_ca), resolve = std::string(resolve ? resolve : ""),
                               connect = std::string(connect ? connect : "")](tellan::vector::VectorRunOptions& options) {
                options.network.transport.extra_ca_file = ca_file;
                if (!resolve.empty()) options.network.transport.resolve = {resolve};
                if (!connect.empty()) options.network.transport.connect_to = {connect};
            };
            kinds.add("vector", tellan::data_jobs::vector_kind_engine(std::move(services)));
        }
        return {};
    }});
    return tellan::run_desktop_program(argc, argv, steps);
}
