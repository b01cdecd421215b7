// The manifest of an offline 3D Tiles bundle and the check that the folder is complete,
// unchanged and self-contained.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tellan/records/output_manifest.hpp"

namespace tellan::tiles3d {

using Bundle = records::Bundle;
using Asset = records::BundleAsset;
using Digest = std::array<unsigned char, 32>;

std::string write_bundle_manifest(const Bundle& bundle);
std::expected<Bundle, std::string> read_bundle_manifest(std::string_view bytes);

// The files of a bundle as a download writes them, held compactly (their paths in blocks
// of bytes, their digests as bytes) until the manifest lists them. Given a folder, every
// `kRunFiles` files are sorted and moved to a file of their own there (unnamed, gone when
// the listing is), and the manifest merges these runs, so a long listing is not held whole.
class BundleListing {
public:
    static constexpr std::size_t kRunFiles = 8192;

    BundleListing() = default;
    explicit BundleListing(int spill_folder_fd) : spill_folder_(spill_folder_fd) {}
    BundleListing(BundleListing&& other) noexcept;
    BundleListing& operator=(BundleListing&& other) noexcept;
    ~BundleListing();

    std::expected<void, std::string> add(std::string_view path, std::string_view kind, std::uint64_t bytes,
                                         const Digest& sha256);
    std::uint64_t size() const { return spilled_ + entries_.size(); }
    bool has_content() const;

    // Hands the manifest text of `head` (its own `resources` unused) listing these files in
    // path order to `sink` piece by piece: the bytes `write_bundle_manifest` gives for the
    // same bundle.
    std::expected<void, std::string> write_manifest(
        const Bundle& head, const std::function<std::expected<void, std::string>(std::string_view)>& sink);

private:
    struct Entry {
        std::uint32_t block = 0;
        std::uint32_t at = 0;
        std::uint32_t length = 0;
        std::uint8_t kind = 0;
        std::uint64_t bytes = 0;
        Digest sha256{};
    };
    struct Run {
        std::uint64_t offset = 0, length = 0;
    };
    std::string_view path_of(const Entry& e) const { return {blocks_[e.block].get() + e.at, e.length}; }
    void sort_entries();
    std::expected<void, std::string> spill();

    std::vector<std::unique_ptr<char[]>> blocks_;
    std::size_t block_room_ = 0;  // free bytes at the end of the last block
    std::size_t block_used_ = 0;
    std::deque<Entry> entries_;
    std::vector<std::string> kinds_;  // by code
    int spill_folder_ = -1;
    int spill_fd_ = -1;
    std::vector<Run> runs_;
    std::uint64_t spilled_ = 0;
};

// The bundle read from the folder's manifest when every check passes, else the first
// failure's message. Reads only.
std::expected<Bundle, std::string> verify_bundle(const std::filesystem::path& folder);

// A bundle that passed `check_bundle`: its manifest without the listing (`manifest.resources`
// is empty; the folder's manifest holds it) and the number of files listed.
struct CheckedBundle {
    Bundle manifest;
    std::uint64_t files = 0;
};

// The checks of `verify_bundle`, the manifest read piece by piece and its listing not kept.
std::expected<CheckedBundle, std::string> check_bundle(const std::filesystem::path& folder);

// The content kinds: a bundle holding none of them has no 3D content.
bool is_content_kind(std::string_view kind);

}  // namespace tellan::tiles3d
