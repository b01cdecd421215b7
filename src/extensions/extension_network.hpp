// The outside services of the extensions: the HTTP client every outbound request uses
// (the network settings' proxy only, no redirects, 20 s per request, no idle connections),
// the bounded body reader, and the searches of the skill catalogue and the MCP registry.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tellan/base/command_error.hpp"
#include "tellan/base/http/client.hpp"
#include "tellan/records/extension_views.hpp"

namespace tellan::extensions {

// The addresses are build settings; the seams are filled by tests only.
struct ExtensionNetwork {
    std::string catalog_base = TELLAN_SKILL_CATALOG_URL;
    std::string registry_primary = TELLAN_MCP_REGISTRY_URL;
    std::string registry_backup = TELLAN_MCP_REGISTRY_BACKUP_URL;
    std::string github_api = TELLAN_GITHUB_API_URL;
    std::string github_raw = TELLAN_GITHUB_RAW_URL;
    std::string github_web_host = TELLAN_GITHUB_WEB_HOST;
    std::string catalog_site_host = TELLAN_SKILL_CATALOG_SITE_HOST;
    // The proxy of an address (none: direct), or the network settings' error.
    std::function<std::expected<std::optional<std::string>, std::string>(const std::string& url)> proxy_for;
    std::string extra_ca_file;
    std::vector<std::string> connect_to;
    std::vector<std::string> resolve;
    // A resolver in place of the system's for remote skill hosts; its answers are tested like real ones.
    std::function<std::expected<std::vector<std::string>, std::string>(const std::string& host)> lookup;
    std::chrono::milliseconds request_limit{20000};
    std::chrono::milliseconds registry_primary_limit{10000};
    std::chrono::milliseconds registry_backup_limit{20000};
};

// Window tests only: a repository host in place of GitHub's API and raw-file hosts, reached
// through connection redirections and trusted through an extra CA. The program sets it only
// when started with the test automation switch; the network of the desktop process takes it.
struct TestRepositoryHost {
    std::string api;
    std::string raw;
    std::string extra_ca_file;
    std::vector<std::string> connect_to;
};
void use_test_repository_host(TestRepositoryHost host);
void apply_test_repository_host(ExtensionNetwork& network);

// The client settings for a request to the service at `target`.
Result<http::ClientOptions> extension_http_client(const ExtensionNetwork& network, const std::string& target);

// The body of a 2xx answer, at most `limit` bytes; SKILL_SOURCE_UNAVAILABLE or SKILL_TOO_LARGE.
// `no_answer` is the error when no answer head arrived.
Result<std::string> read_body_limited(const http::Client& client, const std::string& url, std::size_t limit,
                                      const CommandError& no_answer);

// The query trimmed, or none when it is outside 2 to 80 bytes.
std::optional<std::string> search_query(std::string_view query);

Result<std::vector<records::CatalogSkill>> skill_catalog_search(const ExtensionNetwork& network, std::string_view query);

std::vector<records::RegistryServer> mcp_registry_presets(std::string_view trimmed_query);
std::optional<records::RegistryServer> read_registry_server_entry(const json::Value& element);
Result<std::vector<records::RegistryServer>> mcp_registry_search(const ExtensionNetwork& network, std::string_view query);

}  // namespace tellan::extensions
