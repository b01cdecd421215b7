// The updater facility's download and minisign check, through libcurl and OpenSSL 3.
#include "tellan/platform/updater.hpp"

#include <openssl/evp.h>

#include <memory>

#include "tellan/base/base64.hpp"
#include "tellan/base/http/client.hpp"

namespace tellan::platform {
namespace {

constexpr std::size_t kKeyIdBytes = 8;
// Two algorithm letters, the key id, then the raw Ed25519 key: 2 + 8 + 32 = 42 bytes. A signature
// has the same head before its 64 bytes, 74 in all.
constexpr std::size_t kPublicKeyBytes = 2 + kKeyIdBytes + 32;
constexpr std::size_t kSignatureBytes = 2 + kKeyIdBytes + 64;
constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// The views point into the caller's text, which must outlive them. A final newline adds no empty
// line, but blank lines in between are kept; a carriage return before the newline is dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// The decoded text of a Base64 file whose first line is an untrusted comment; the lines after it.
std::optional<std::vector<std::string>> comment_file(std::string_view encoded) {
    auto text = base64::decode(encoded);
    if (!text) return std::nullopt;
    auto lines = lines_of(*text);
    // Two lines are the minimum, so a result has at least one element and callers may read index 0
    // without a check.
    if (lines.size() < 2 || !lines[0].starts_with(kUntrusted)) return std::nullopt;
    // Copies the lines, since the views refer to the decoded text that goes away on return.
    return std::vector<std::string>(lines.begin() + 1, lines.end());
}

// Ed25519 does its own hashing, so no digest is named and the message is verified in one call. A
// key that OpenSSL refuses leaves pkey null and counts as a failed check.
bool ed25519_verify(std::string_view key, std::string_view message, std::string_view signature) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()), key.size()),
        EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

std::optional<std::string> blake2b512(std::string_view body) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(body.data(), body.size(), digest, &length, EVP_blake2b512(), nullptr) != 1) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(digest), length);
}

}  // namespace

// Checks run in a fixed order, each with its own failure: the key, the form of the signature, the
// key id, the body, then the trusted comment. The comment is returned only once its own signature
// has been verified, so callers may rely on its text.
std::expected<std::string, SignatureFailure> minisign_verify(std::string_view body, std::string_view signature,
                                                             std::string_view public_key) {
    auto key_lines = comment_file(public_key);
    auto key = key_lines ? base64::decode((*key_lines)[0]) : std::nullopt;
    if (!key || key->size() != kPublicKeyBytes || key->compare(0, 2, "Ed") != 0)
        return std::unexpected(SignatureFailure::key);
    const std::string_view key_id = std::string_view(*key).substr(2, kKeyIdBytes);
    const std::string_view raw_key = std::string_view(*key).substr(2 + kKeyIdBytes);

    auto sig_lines = comment_file(signature);
    // After the untrusted comment come the signature, the trusted comment and the global
    // signature, at index 0, 1 and 2.
    if (!sig_lines || sig_lines->size() < 3 || !(*sig_lines)[1].starts_with(kTrusted))
        return std::unexpected(SignatureFailure::signature);
    auto sig = base64::decode((*sig_lines)[0]);
    auto global = base64::decode((*sig_lines)[2]);
    if (!sig || sig->size() != kSignatureBytes || !global || global->size() != 64)
        return std::unexpected(SignatureFailure::signature);
    const std::string_view algorithm = std::string_view(*sig).substr(0, 2);
    if (algorithm != "Ed" && algorithm != "ED") return std::unexpected(SignatureFailure::signature);
    // Compared before any cryptography, so a signature made with another key is told apart from an
    // altered body.
    if (std::string_view(*sig).substr(2, kKeyIdBytes) != key_id) return std::unexpected(SignatureFailure::key_id);
    const std::string_view raw_sig = std::string_view(*sig).substr(2 + kKeyIdBytes);

    // "ED" signs the 64-byte BLAKE2b hash of the body, "Ed" the body itself. Mixing them up would
    // make genuine signatures fail.
    if (algorithm == "ED") {
        auto prehash = blake2b512(body);
        if (!prehash || !ed25519_verify(raw_key, *prehash, raw_sig)) return std::unexpected(SignatureFailure::body);
    } else if (!ed25519_verify(raw_key, body, raw_sig)) {
        return std::unexpected(SignatureFailure::body);
    }
    const std::string trusted = (*sig_lines)[1].substr(kTrusted.size());
    // The global signature covers the 64 raw signature bytes followed by the comment text without
    // its prefix. That ties the comment to this one signature, so it can't be moved to another.
    if (!ed25519_verify(raw_key, std::string(raw_sig) + trusted, *global))
        return std::unexpected(SignatureFailure::trusted_comment);
    return trusted;
}

// Keeps the whole body in memory and returns it only after its signature has been verified. The
// callbacks run earlier, so neither means that the update is genuine.
std::expected<std::string, DownloadFailure> update_download(const UpdateDescriptor& descriptor,
                                                            const std::function<void(std::size_t)>& on_chunk,
                                                            const std::function<void()>& on_end) {
    http::ClientOptions options;
    options.timeout = descriptor.timeout;
    options.headers = descriptor.headers;
    options.proxy = descriptor.proxy;
    options.follow_redirects = true;
    options.https_redirects_only = true;
    options.extra_ca_file = descriptor.extra_ca_file;
    auto client = http::Client::create(std::move(options));
    if (!client) return std::unexpected(DownloadFailure::request);

    std::string body;
    bool too_large = false;
    // Stays 0 if no response head arrives, and the failure is then reported as request, not
    // status.
    long status = 0;
    http::StreamReceiver receiver;
    receiver.head = [&](long code, const http::StreamReceiver::Headers&) {
        status = code;
        return code >= 200 && code < 300;
    };
    receiver.body = [&](std::string_view bytes) {
        // Compares the chunk with the room left instead of adding sizes, which could overflow.
        // With a limit of 100 and 90 bytes held, a chunk of 20 exceeds the 10 left and stops the
        // transfer before it is stored. The min keeps the subtraction from wrapping below zero.
        if (descriptor.max_bytes && bytes.size() > *descriptor.max_bytes - std::min<std::uint64_t>(body.size(), *descriptor.max_bytes)) {
            too_large = true;
            return false;
        }
        body.append(bytes);
        if (on_chunk) on_chunk(bytes.size());
        return true;
    };
    auto end = client->stream("GET", descriptor.url, nullptr, receiver);
    // The specific causes are tested before the general one, so an oversized body or a bad status
    // isn't reported as a mere request failure.
    if (too_large) return std::unexpected(DownloadFailure::too_large);
    if (status != 0 && (status < 200 || status >= 300)) return std::unexpected(DownloadFailure::status);
    if (end.error || end.stopped) return std::unexpected(DownloadFailure::request);
    if (on_end) on_end();
    if (!minisign_verify(body, descriptor.signature, descriptor.public_key)) return std::unexpected(DownloadFailure::signature);
    return body;
}

}  // namespace tellan::platform
