// SHA-256 digests (whole or streamed) and random version 4 UUIDs, through OpenSSL.
#pragma once

#include <array>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace tellan {

// Incremental SHA-256, for files read piece by piece.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::string_view bytes);
    // 64 lower-case hexadecimal digits; the hasher is spent afterwards.
    std::string hex();
    // The 32 bytes themselves; the hasher is spent afterwards.
    std::array<unsigned char, 32> bytes();

private:
    struct Context;
    std::unique_ptr<Context> ctx_;
};

// The SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);
std::array<unsigned char, 32> sha256_bytes(std::string_view bytes);
// 64 lower-case hexadecimal digits of a digest held as bytes.
std::string sha256_hex(const std::array<unsigned char, 32>& digest);

// The SHA-256 of each text into `out[i]`. Where the processor has AVX-512, sixteen texts are
// hashed side by side, which takes several times less than one after another for texts of
// like lengths; elsewhere, or for a few texts, they are hashed one by one.
void sha256_each(std::span<const std::string_view> texts, std::array<unsigned char, 32>* out);
// Fewer texts than this are hashed one by one even where the lanes are there: sixteen lanes
// go about twice as fast as one text at a time, so they pay from half of them busy.
inline constexpr std::size_t kSha256EachFewest = 8;

// A random version 4 UUID from the system's cryptographic generator, hyphenated, lower case.
std::string random_uuid_v4();

// Whether the text is a UUID in one of its standard forms: 32 hex digits, hyphenated, braced
// or with the "urn:uuid:" prefix.
bool uuid_text_valid(std::string_view id);

}  // namespace tellan
