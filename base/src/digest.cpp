// SHA-256 through OpenSSL's own SHA-256 functions; UUIDs from OpenSSL's generator. The
// digest interface (EVP) fetches the algorithm from its provider at every start, ~0.7 us a
// hash, and its provider set-up maps ~2.5 MiB more in a process that only hashes.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "tellan/base/digest.hpp"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>

namespace tellan {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void append_hex(std::string& out, const unsigned char* bytes, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        out += kHexDigits[bytes[i] >> 4];
        out += kHexDigits[bytes[i] & 0x0f];
    }
}

}  // namespace

struct Sha256::Context {
    SHA256_CTX sha;
};

Sha256::Sha256() : ctx_(std::make_unique<Context>()) { SHA256_Init(&ctx_->sha); }

Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) { SHA256_Update(&ctx_->sha, bytes.data(), bytes.size()); }

std::string Sha256::hex() { return sha256_hex(bytes()); }

std::array<unsigned char, 32> Sha256::bytes() {
    std::array<unsigned char, 32> out{};
    SHA256_Final(out.data(), &ctx_->sha);
    return out;
}

std::string sha256_hex(std::string_view bytes) { return sha256_hex(sha256_bytes(bytes)); }

// OpenSSL 3's one-call SHA256 goes through the digest interface (a fetch, a global lock and
// some ten allocations a hash); its three calls do not.
std::array<unsigned char, 32> sha256_bytes(std::string_view bytes) {
    std::array<unsigned char, 32> out{};
    SHA256_CTX sha;
    SHA256_Init(&sha);
    SHA256_Update(&sha, bytes.data(), bytes.size());
    SHA256_Final(out.data(), &sha);
    return out;
}

std::string sha256_hex(const std::array<unsigned char, 32>& digest) {
    std::string out;
    out.reserve(64);
    append_hex(out, digest.data(), digest.size());
    return out;
}

std::string random_uuid_v4() {
    std::array<unsigned char, 16> b{};
    if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
        // The random source is the system's; a refusal here leaves no sound fallback.
        std::abort();
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        append_hex(out, &b[i], 1);
    }
    return out;
}

bool uuid_text_valid(std::string_view id) {
    auto hex = [](std::string_view s) {
        return std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
    };
    if (id.starts_with("urn:uuid:")) id.remove_prefix(9);
    else if (id.size() == 38 && id.front() == '{' && id.back() == '}') id = id.substr(1, 36);
    if (id.size() == 32) return hex(id);
    if (id.size() != 36) return false;
    for (std::size_t i : {8u, 13u, 18u, 23u})
        if (id[i] != '-') return false;
    return hex(id.substr(0, 8)) && hex(id.substr(9, 4)) && hex(id.substr(14, 4)) && hex(id.substr(19, 4)) &&
           hex(id.substr(24, 12));
}

}  // namespace tellan
