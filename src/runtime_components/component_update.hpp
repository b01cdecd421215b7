// Signed component updates: each artifact of the component update index is downloaded
// through the updater facility (minisign with the updater's key, then exact size and
// SHA-256), and the runtime components are brought up to the index one by one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "tellan/base/command_error.hpp"
#include "tellan/base/json/value.hpp"
#include "tellan/platform/updater.hpp"
#include "tellan/records/update_records.hpp"

namespace tellan::runtime_components {

// The update flow's code for failed component checks and file steps.
inline constexpr std::string_view kComponentCode = "UPDATE_COMPONENT";
inline constexpr std::size_t kMaxIndexBytes = 1'000'000;

// Given an address, the proxy to use (none: a direct connection) or an error.
using ProxyResolver = std::function<Result<std::optional<std::string>>(const std::string& url)>;
// Progress messages of the update command ({"phase", "downloaded"}).
using ProgressSink = std::function<void(const json::Value&)>;

// UPDATE_COMPONENT with the component check's message.
CommandError component_check_error();

// The available descriptor with the artifact's address and signature, a 600 s limit and
// the resolver's proxy (none: direct). UPDATE_COMPONENTS for an address that is not https
// or carries a user or password; UPDATE_NETWORK for a proxy that is not a URL.
Result<platform::UpdateDescriptor> artifact_update_descriptor(const platform::UpdateDescriptor& available,
                                                              const records::Artifact& artifact,
                                                              const ProxyResolver& resolver);

// Downloads one artifact, counting its bytes on from `count`; stops as soon as the body
// passes the artifact's `bytes`. UPDATE_VERIFY for a failed request or signature,
// UPDATE_COMPONENT for another size or digest.
Result<std::string> download_update_artifact(const platform::UpdateDescriptor& available,
                                             const records::Artifact& artifact, const ProgressSink& progress,
                                             const ProxyResolver& resolver, std::uint64_t& count);

struct ComponentCount {
    std::uint64_t bytes = 0;
    std::uint32_t reused = 0;
};

// Installs each runtime of the index in order: reused when its installed or resource copy
// matches, else downloaded, unpacked and committed.
Result<ComponentCount> update_runtime_components(const platform::UpdateDescriptor& available,
                                                 const records::UpdateIndex& index,
                                                 const std::filesystem::path& components_root,
                                                 const std::filesystem::path& resource_dir, const ProgressSink& progress,
                                                 const ProxyResolver& resolver, std::uint64_t start);

struct ComponentPhase {
    platform::UpdateDescriptor installer;  // the descriptor the installer is downloaded with
    std::optional<records::UpdateIndex> index;
    ComponentCount count;
};

// The component phase of an application update: the `componentUpdate` member of the raw
// update manifest names the signed index; with schema 1 it is validated and applied.
Result<ComponentPhase> component_update_phase(const platform::UpdateDescriptor& available,
                                              const json::Value& update_manifest,
                                              const std::filesystem::path& components_root,
                                              const std::filesystem::path& resource_dir, const ProgressSink& progress,
                                              const ProxyResolver& resolver);

}  // namespace tellan::runtime_components
