// SHA-256 through OpenSSL's digest interface.
#include "digest.hpp"

#include <openssl/evp.h>

#include <new>

namespace tellan::records {

// Computes SHA-256 over bytes fed in pieces, holding the OpenSSL context behind a private type so
// the header needs no OpenSSL include. The constructor starts the digest, update adds bytes, and
// hex finishes it, so hex comes last and once.
struct Sha256::Context {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : ctx_(std::make_unique<Context>()) {
    // On a throw, the already built ctx_ still frees the context.
    if (!ctx_->md || EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) { EVP_DigestUpdate(ctx_->md, bytes.data(), bytes.size()); }

std::string Sha256::hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx_->md, digest, &length);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // High half first, so byte 0x0a becomes "0a".
        out += kDigits[digest[i] >> 4];
        out += kDigits[digest[i] & 0x0f];
    }
    return out;
}

}  // namespace tellan::records
