// DataAssets: the data bundles the web view may read through tellan-data. A bundle is a
// folder and the files in it that were verified (size and SHA-256) at registration.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tellan::data_asset_protocol {

// The largest resource a bundle may hold: 256 MiB.
inline constexpr std::uint64_t kMaxResourceBytes = 268'435'456;

struct ResourceRecord {
    std::string path;
    std::string kind;
    std::string sha256;
    std::uint64_t bytes = 0;
};

struct ResourceEntry {
    std::filesystem::path file;  // canonical, inside the bundle root
    std::string content_type;
    std::uint64_t size = 0;
    timespec modified{};
    dev_t device = 0;
    ino_t inode = 0;
};

struct BundleEntry {
    std::filesystem::path root;  // canonical
    std::map<std::string, ResourceEntry> resources;
};

struct RegisteredBundle {
    std::string token;
    std::string entrypoint;
    std::string relative_url;  // token "/" entrypoint, not encoded
};

class DataAssets {
public:
    void insert(std::string token, BundleEntry bundle);
    // Removing a token that is not registered changes nothing.
    void remove(const std::string& token);
    // The bundle's root and the resource, copied out.
    std::optional<std::pair<std::filesystem::path, ResourceEntry>> find(const std::string& token,
                                                                        const std::string& resource) const;

private:
    mutable std::mutex lock_;
    std::map<std::string, BundleEntry> bundles_;
};

// A relative path of plain names joined by single "/", without "#", ":", "?", "\\" or NUL.
bool bundle_resource_path_valid(std::string_view path);

// True when `file` lies inside `root`, compared component by component.
bool path_inside(const std::filesystem::path& root, const std::filesystem::path& file);

// The content type served for a resource, by its kind and then its extension.
std::string bundle_content_type(std::string_view kind, std::string_view path);

// Verifies every file of the bundle and registers it under a fresh token; the failure is
// one of the fixed registration messages, and then nothing is registered.
std::expected<RegisteredBundle, std::string> data_bundle_register(DataAssets& assets, const std::filesystem::path& directory,
                                                                  const std::string& entrypoint,
                                                                  const std::vector<ResourceRecord>& resources);

}  // namespace tellan::data_asset_protocol
