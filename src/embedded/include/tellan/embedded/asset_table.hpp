// The embedded front end: every file of the front-end build, Brotli-compressed and keyed by
// the path under which it is served, with a perfect-hash index generated at build time and
// the digest lists of the content security policy. Immutable; read from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tellan::embedded {

// Generated data: one compressed range of the blob per served path.
struct StoredAsset {
    std::string_view path;
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
};

struct Displacement {
    std::uint32_t d1 = 0;
    std::uint32_t d2 = 0;
};

struct PageDigests {
    std::string_view path;
    std::span<const std::string_view> digests;
};

struct AssetTableData {
    const unsigned char* blob = nullptr;
    std::span<const StoredAsset> assets;        // in index order
    std::span<const Displacement> asset_index;
    std::uint64_t hash_key = 0;
    std::span<const std::string_view> script_digests;  // ascending
    std::span<const PageDigests> pages;         // in index order, same hash key
    std::span<const Displacement> page_index;
};

struct AssetEntry {
    std::string_view path;
    std::span<const std::uint8_t> data;  // one complete Brotli stream
};

// A small value of references to static data: copying it copies no file.
class AssetTable {
public:
    explicit AssetTable(AssetTableData data) : data_(data) {}

    // Exact, byte-for-byte lookup of a served path; a view of the static range.
    std::optional<std::span<const std::uint8_t>> find_asset(std::string_view path) const;
    // The decompressed file; none when absent or when the stream does not decompress cleanly.
    std::optional<std::vector<std::uint8_t>> read_asset(std::string_view path) const;
    // What the policy of the page at `path` must allow: the script digests, then the page's own.
    std::vector<std::string_view> page_digests(std::string_view path) const;
    std::vector<AssetEntry> entries() const;
    std::span<const std::string_view> script_digests() const { return data_.script_digests; }
    std::size_t size() const { return data_.assets.size(); }

private:
    AssetTableData data_;
};

// The front end compiled into this program.
AssetTable embedded_asset_table();

// The asset-table lookup hash; the build-time generator computes the same values.
struct PhfHash {
    std::uint32_t g = 0, f1 = 0, f2 = 0;
};
PhfHash phf_hash(std::string_view key, std::uint64_t hash_key);

// Brotli decompression of one complete stream; none when it is damaged or truncated.
std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> stream);

// How the shell answers a request of the main window for a path under the app's origin.
struct ServedAsset {
    std::vector<std::uint8_t> body;
    std::string content_type;
    std::optional<std::string> policy;  // the Content-Security-Policy of an HTML document
};

// Every request gets a body: a path that is not in the table gets the entry document.
// Nothing only when the table lacks the entry document itself.
std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path,
                                       std::string_view policy);

// The served type, from the leading bytes of the body or else the path's extension.
std::string_view content_type_for(std::string_view path, std::span<const std::uint8_t> body);

// Percent-decoding of a request path; invalid UTF-8 becomes U+FFFD.
std::string decode_request_path(std::string_view path);

}  // namespace tellan::embedded
