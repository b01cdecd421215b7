/*
 * Lets a vector download use a saved MVT connection in two separate steps. Binding copies the
 * connection's id, name, address and revision into the request, without any secret. When the job
 * runs, the network step loads the connection again by id and revision and moves its headers and
 * query values into the network options. The revision stored by the first step is what the second
 * one asks for.
 */
#include "data_credentials/vector_connections.hpp"

#include "tellan/base/http/url.hpp"

namespace tellan::data_credentials {

Result<records::DataRequest> bind_vector_connection(const Tiles3dStore& store, std::string_view ion_api_origin,
                                                    const data_jobs::DataRequester& requester,
                                                    records::DataRequest request) {
    auto& spec = std::get<records::VectorSpec>(request);
    if (!spec.connectionId) return request;
    auto connection = load_tiles3d_connection(store, requester.account_id, *spec.connectionId);
    if (!connection) return std::unexpected(connection.error());
    // Saved connections of all kinds share one table, so an id may well name a 3D connection.
    if (connection->kind != "mvt") return fail("DATA_CONNECTION_INVALID", "请选择 MVT 矢量服务连接");
    if (spec.connectionRevision && *spec.connectionRevision != connection->revision)
        return fail("DATA_CONNECTION_CHANGED", "连接已更新，请重新生成计划");
    // The request's source must already be MVT; binding fills that source in and does not convert
    // another type.
    auto* mvt = std::get_if<records::MvtSource>(&spec.request.source);
    if (!mvt) return fail("DATA_CONNECTION_INVALID", "此连接仅适用于 MVT 数据");
    mvt->id = connection->id;
    mvt->name = connection->name;
    mvt->urlTemplate = tiles3d_connection_url(*connection, ion_api_origin);
    // The host must match exactly. For other hosts, or an address that does not parse, the
    // attribution stays as the request had it.
    if (auto url = http::parse_url(mvt->urlTemplate); url && url->host == kMapboxApiHost)
        mvt->attribution = "© Mapbox © OpenStreetMap";
    spec.connectionRevision = connection->revision;
    return request;
}

Result<void> vector_network_options_from_connection(ResolvedConnection connection, vector::NetworkOptions& network) {
    if (connection.connection.kind != "mvt") return fail("DATA_CONNECTION_INVALID", "不是矢量服务凭证");
    // An absent member leaves what the options already hold, while a present one replaces it
    // whole.
    if (connection.secrets.headers) network.headers = std::move(*connection.secrets.headers);
    if (connection.secrets.query) network.queryParameters = std::move(*connection.secrets.query);
    return {};
}

data_jobs::VectorConnections vector_connections(platform::CredentialStore* credentials, std::string ion_api_origin) {
    data_jobs::VectorConnections connections;
    connections.bind = [credentials, ion_api_origin](const data_jobs::DataRequester& requester,
                                                     records::DataRequest request) {
        return bind_vector_connection({requester.ledger_path, credentials}, ion_api_origin, requester, std::move(request));
    };
    connections.network = [credentials](const data_jobs::DataRun& run, const std::string& id, const std::string& revision,
                                        vector::NetworkOptions& network) -> Result<void> {
        auto resolved = data_connection_credentials({run.ledger_path, credentials}, run.account_id, id, revision);
        if (!resolved) return std::unexpected(resolved.error());
        return vector_network_options_from_connection(std::move(*resolved), network);
    };
    return connections;
}

}  // namespace tellan::data_credentials
