// Saved MVT connections in vector data downloads: bound into the request at planning (the
// connection's address, name and revision), their headers and query secrets given to a run.
#pragma once

#include <string_view>

#include "data_credentials/tiles3d_connections.hpp"
#include "data_jobs/vector_kind.hpp"

namespace tellan::data_credentials {

inline constexpr std::string_view kMapboxApiHost = "api.mapbox.com";

Result<records::DataRequest> bind_vector_connection(const Tiles3dStore& store, std::string_view ion_api_origin,
                                                    const data_jobs::DataRequester& requester,
                                                    records::DataRequest request);

// The connection's headers and query moved into the run's network options; DATA_CONNECTION_INVALID
// "不是矢量服务凭证" unless it is an MVT connection.
Result<void> vector_network_options_from_connection(ResolvedConnection connection, vector::NetworkOptions& network);

// Both, for the account's ledger and the process's credential store.
data_jobs::VectorConnections vector_connections(platform::CredentialStore* credentials, std::string ion_api_origin);

}  // namespace tellan::data_credentials
