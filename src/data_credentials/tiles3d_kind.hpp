// The `tiles3d` kind of the data downloads: binding a saved 3D data connection, the request
// check, the bundle download and the output check, registered with the download jobs.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "data_credentials/tiles3d_connections.hpp"
#include "data_jobs/data_kinds.hpp"
#include "tellan/records/data_request.hpp"

namespace tellan::data_credentials {

inline constexpr std::string_view kIonApiOrigin = "https://api.cesium.com";

// What the engine reaches besides the request: the credential store and, in tests only,
// the network seam (extra CA, name overrides, connection moves) and the ion origin.
struct Tiles3dServices {
    platform::CredentialStore* credentials = nullptr;
    std::string ion_api_origin = std::string(kIonApiOrigin);
    std::string extra_ca_file;
    std::vector<std::string> resolve;
    std::vector<std::string> connect_to;
    // Test seam for the terrain upstream, whose names are looked up and tested public.
    std::function<std::expected<std::vector<std::string>, std::string>(const std::string& host)> lookup;
};

// The fingerprint a bundle records: of the connection and its revision when the request
// names both, else of the normalised tileset address.
Result<std::string> export_request_fingerprint(const records::Tiles3dSpec& spec);

// The verified manifest of a finished bundle that matches its request.
Result<json::Value> verify_tiles3d_output(const records::DataDownloadTask& task);

data_jobs::DataKindEngine tiles3d_kind_engine(Tiles3dServices services);

}  // namespace tellan::data_credentials
