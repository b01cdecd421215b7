// Application updates: the check of the update channel, the download and verification of
// the signed bundle (after the runtime components of its index), and the install.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "desktop_settings/desktop_settings.hpp"
#include "tellan/base/command_error.hpp"
#include "tellan/base/json/value.hpp"
#include "tellan/records/update_records.hpp"

namespace tellan::desktop_settings {

// The proxy that the network settings give for an address (none: direct), or their error.
using ProxyFor = std::function<std::expected<std::optional<std::string>, std::string>(std::string_view url)>;
// Progress messages of the download ({"phase", ...}).
using UpdateProgress = std::function<void(const json::Value&)>;

// True for an address whose scheme is exactly https and that carries no user or password.
bool is_secure_https_url(std::string_view url);

// The trusted comment an update bundle of `version` is signed with ("tellan-agent <version>",
// as scripts/make-update-bundle writes it).
std::string update_signed_comment(std::string_view version);

// -1, 0 or 1 as semantic version `a` is older than, equal to or newer than `b`; none when
// either is not a semantic version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// "2025-06-01 8:30:00.0 +00:00:00"
std::string published_at_text(UtcTime t);

// {currentVersion, notes, publishedAt, state: "available", version}
json::Value available_update_value(const FoundUpdate& update);

// UPDATE_COMPONENT unless the index is usable for `version` (platform, the six runtimes
// once each, digests, sizes, https artifacts).
Result<void> check_component_index(const records::UpdateIndex& index, std::string_view version);

// Asks the channel for a newer release, stamps the settings file and keeps the offer.
Result<json::Value> desktop_update_check(const std::filesystem::path& data_dir, DesktopUpdates& updates,
                                         const ProxyFor& proxy_for);

// The folders the download needs besides the data folder.
struct ComponentFolders {
    std::optional<std::filesystem::path> components_root;  // none: the data folder is unknown
    std::optional<std::filesystem::path> resource_dir;
};

// Downloads the found update of `version`: the component phase, then the bundle streamed to
// `updates/`, verified and kept as `updates/<24 hex>.tar.gz`.
Result<json::Value> desktop_update_download(const std::filesystem::path& data_dir, DesktopUpdates& updates,
                                            const std::string& version, const UpdateProgress& progress,
                                            const ProxyFor& proxy_for, const ComponentFolders& folders);

}  // namespace tellan::desktop_settings
