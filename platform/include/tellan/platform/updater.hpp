// The application updater facility: downloads of a signed update file and the check of
// its minisign signature (Ed25519 over the body, or over its BLAKE2b-512 for prehashed
// signatures, and the global signature over the trusted comment) with the updater's key.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tellan::platform {

// Why a minisign check failed; callers report their own code and message.
enum class SignatureFailure { key, signature, key_id, body, trusted_comment };

// Checks `signature` (Base64 of a minisign signature file) over `body` with `public_key`
// (Base64 of a minisign public-key file); gives the signed trusted comment.
std::expected<std::string, SignatureFailure> minisign_verify(std::string_view body, std::string_view signature,
                                                             std::string_view public_key);

// One file to fetch: the update descriptor of the updater.
struct UpdateDescriptor {
    std::string version;
    std::string url;
    std::string signature;   // Base64 of the minisign signature file of the whole body
    std::string public_key;  // Base64 of the updater's minisign public-key file
    std::vector<std::string> headers;  // "Name: value"
    std::chrono::milliseconds timeout{0};  // whole request; zero: none
    std::optional<std::string> proxy;      // none: a direct connection, proxy variables ignored
    // The body is refused as soon as it grows past this many bytes.
    std::optional<std::uint64_t> max_bytes;
    // Test seam, never filled from user settings: a CA to trust besides the system's.
    std::string extra_ca_file;
};

enum class DownloadFailure { request, status, too_large, signature };

// GET with the descriptor's headers, time limit and proxy; redirects are followed to https
// addresses only. `on_chunk` sees each received piece's length, `on_end` the complete body
// before its signature is checked.
std::expected<std::string, DownloadFailure> update_download(const UpdateDescriptor& descriptor,
                                                            const std::function<void(std::size_t)>& on_chunk,
                                                            const std::function<void()>& on_end);

}  // namespace tellan::platform
