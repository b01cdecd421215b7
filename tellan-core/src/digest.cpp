// Digests through OpenSSL; times from the system clock.
#include "digest.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <openssl/sha.h>

#include <chrono>

namespace tellan::core {

std::string sha256_hex(std::string_view bytes) {
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
    std::string out;
    out.reserve(2 * SHA256_DIGEST_LENGTH);
    for (unsigned char b : md) fmt::format_to(std::back_inserter(out), "{:02x}", b);
    return out;
}

std::string utc_now_rfc3339() {
    auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    auto seconds = std::chrono::floor<std::chrono::seconds>(now);
    auto micros = (now - seconds).count();
    std::string text = fmt::format("{:%Y-%m-%dT%H:%M:%S}", seconds);
    if (micros != 0) text += fmt::format(".{:06}", micros);
    return text + "Z";
}

}  // namespace tellan::core
