// SHA-256 of many texts at once: on a processor with AVX-512, sixteen texts side by side, one
// in each 32-bit lane of the registers; elsewhere one by one through OpenSSL.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <immintrin.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "tellan/base/digest.hpp"

namespace tellan {
namespace {

constexpr std::size_t kLanes = 16;
// With fewer lanes busy than this and no text left to start, the rest are finished one by one.
constexpr std::size_t kFewestLanes = kSha256EachFewest;

constexpr std::uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
constexpr std::uint32_t kStart[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                     0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

#define TELLAN_AVX512 __attribute__((target("avx512f,avx512bw")))

// Row i of the sixteen becomes column i: word j of row i ends as word i of row j.
TELLAN_AVX512 [[gnu::always_inline]] inline void transpose_rows(__m512i r[16]) {
    __m512i t[16], u[16];
#pragma GCC unroll 16
    for (int i = 0; i < 16; i += 2) {
        t[i] = _mm512_unpacklo_epi32(r[i], r[i + 1]);
        t[i + 1] = _mm512_unpackhi_epi32(r[i], r[i + 1]);
    }
#pragma GCC unroll 16
    for (int g = 0; g < 16; g += 4) {
        u[g] = _mm512_unpacklo_epi64(t[g], t[g + 2]);
        u[g + 1] = _mm512_unpackhi_epi64(t[g], t[g + 2]);
        u[g + 2] = _mm512_unpacklo_epi64(t[g + 1], t[g + 3]);
        u[g + 3] = _mm512_unpackhi_epi64(t[g + 1], t[g + 3]);
    }
    // u[4g + m] holds, in its 128-bit part k, word 4k + m of rows 4g to 4g + 3.
#pragma GCC unroll 4
    for (int m = 0; m < 4; ++m) {
        const __m512i v0 = _mm512_shuffle_i32x4(u[m], u[4 + m], 0x44);
        const __m512i v1 = _mm512_shuffle_i32x4(u[m], u[4 + m], 0xee);
        const __m512i v2 = _mm512_shuffle_i32x4(u[8 + m], u[12 + m], 0x44);
        const __m512i v3 = _mm512_shuffle_i32x4(u[8 + m], u[12 + m], 0xee);
        r[m] = _mm512_shuffle_i32x4(v0, v2, 0x88);
        r[4 + m] = _mm512_shuffle_i32x4(v0, v2, 0xdd);
        r[8 + m] = _mm512_shuffle_i32x4(v1, v3, 0x88);
        r[12 + m] = _mm512_shuffle_i32x4(v1, v3, 0xdd);
    }
}

// `blocks` 64-byte blocks of each lane into its state (`state[i]` word i of the sixteen);
// lane l reads from `at[l]` on, moving `step[l]` bytes a block.
TELLAN_AVX512 void compress_blocks(std::uint32_t state[8][kLanes], const unsigned char* at[kLanes],
                            const std::size_t step[kLanes], std::size_t blocks) {
    const __m512i big_endian =
        _mm512_broadcast_i32x4(_mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3));
    for (std::size_t b = 0; b < blocks; ++b) {
        // The state stays in memory between blocks: the registers hold the block's words
        // and the working variables.
        __m512i w[16];
#pragma GCC unroll 16
        for (std::size_t l = 0; l < kLanes; ++l) {
            w[l] = _mm512_shuffle_epi8(_mm512_loadu_si512(at[l]), big_endian);
            at[l] += step[l];
        }
        transpose_rows(w);
        __m512i a = _mm512_load_si512(state[0]), bb = _mm512_load_si512(state[1]), c = _mm512_load_si512(state[2]),
                d = _mm512_load_si512(state[3]), e = _mm512_load_si512(state[4]), f = _mm512_load_si512(state[5]),
                g = _mm512_load_si512(state[6]), h = _mm512_load_si512(state[7]);
#pragma GCC unroll 64
        for (int t = 0; t < 64; ++t) {
            if (t >= 16) {
                const __m512i w15 = w[(t - 15) & 15], w2 = w[(t - 2) & 15];
                const __m512i s0 = _mm512_ternarylogic_epi32(_mm512_ror_epi32(w15, 7), _mm512_ror_epi32(w15, 18),
                                                             _mm512_srli_epi32(w15, 3), 0x96);
                const __m512i s1 = _mm512_ternarylogic_epi32(_mm512_ror_epi32(w2, 17), _mm512_ror_epi32(w2, 19),
                                                             _mm512_srli_epi32(w2, 10), 0x96);
                w[t & 15] = _mm512_add_epi32(_mm512_add_epi32(w[t & 15], s0), _mm512_add_epi32(w[(t - 7) & 15], s1));
            }
            const __m512i sum1 =
                _mm512_ternarylogic_epi32(_mm512_ror_epi32(e, 6), _mm512_ror_epi32(e, 11), _mm512_ror_epi32(e, 25), 0x96);
            const __m512i choice = _mm512_ternarylogic_epi32(e, f, g, 0xca);
            const __m512i t1 = _mm512_add_epi32(_mm512_add_epi32(h, sum1),
                                                _mm512_add_epi32(choice, _mm512_add_epi32(w[t & 15], _mm512_set1_epi32(
                                                                                          static_cast<int>(kRound[t])))));
            const __m512i sum0 =
                _mm512_ternarylogic_epi32(_mm512_ror_epi32(a, 2), _mm512_ror_epi32(a, 13), _mm512_ror_epi32(a, 22), 0x96);
            const __m512i t2 = _mm512_add_epi32(sum0, _mm512_ternarylogic_epi32(a, bb, c, 0xe8));
            h = g;
            g = f;
            f = e;
            e = _mm512_add_epi32(d, t1);
            d = c;
            c = bb;
            bb = a;
            a = _mm512_add_epi32(t1, t2);
        }
        const __m512i end[8] = {a, bb, c, d, e, f, g, h};
        for (int i = 0; i < 8; ++i) _mm512_store_si512(state[i], _mm512_add_epi32(_mm512_load_si512(state[i]), end[i]));
    }
}

bool have_lanes() {
    static const bool have = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
    return have;
}

// One text under way in a lane: its whole blocks, then its last one or two blocks (what is
// left of it, the end mark and its length in bits).
struct Lane {
    std::size_t text = 0;
    bool busy = false;
    const unsigned char* at = nullptr;
    std::size_t whole = 0;  // whole blocks of the text still to take
    std::size_t last = 0;   // blocks of `tail` still to take
    std::size_t done = 0;   // blocks taken
    alignas(64) unsigned char tail[128];

    void start(std::size_t index, std::string_view bytes) {
        text = index;
        busy = true;
        at = reinterpret_cast<const unsigned char*>(bytes.data());
        whole = bytes.size() / 64;
        done = 0;
        const std::size_t rest = bytes.size() % 64;
        last = rest + 9 <= 64 ? 1 : 2;
        std::memset(tail, 0, sizeof tail);
        if (rest) std::memcpy(tail, at + whole * 64, rest);
        tail[rest] = 0x80;
        const std::uint64_t bits = static_cast<std::uint64_t>(bytes.size()) * 8;
        for (int i = 0; i < 8; ++i) tail[last * 64 - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
        if (whole == 0) at = tail;
    }
    std::size_t ahead() const { return whole ? whole : last; }
};

void digest_of(const std::uint32_t state[8][kLanes], std::size_t lane, unsigned char* out) {
    for (int i = 0; i < 8; ++i) {
        const std::uint32_t v = state[i][lane];
        out[4 * i] = static_cast<unsigned char>(v >> 24);
        out[4 * i + 1] = static_cast<unsigned char>(v >> 16);
        out[4 * i + 2] = static_cast<unsigned char>(v >> 8);
        out[4 * i + 3] = static_cast<unsigned char>(v);
    }
}

// The text of a lane still in its whole blocks finished through OpenSSL from the lane's state.
void finish_alone(const std::uint32_t state[8][kLanes], std::size_t lane, const Lane& l, std::string_view bytes,
                  unsigned char* out) {
    SHA256_CTX sha;
    SHA256_Init(&sha);
    for (int i = 0; i < 8; ++i) sha.h[i] = state[i][lane];
    const std::uint64_t bits = static_cast<std::uint64_t>(l.done) * 512;
    sha.Nl = static_cast<SHA_LONG>(bits);
    sha.Nh = static_cast<SHA_LONG>(bits >> 32);
    SHA256_Update(&sha, bytes.data() + l.done * 64, bytes.size() - l.done * 64);
    SHA256_Final(out, &sha);
}

void hash_in_lanes(std::span<const std::string_view> texts, std::array<unsigned char, 32>* out) {
    alignas(64) std::uint32_t state[8][kLanes];
    Lane lanes[kLanes];
    static const unsigned char idle[64] = {};
    std::size_t next = 0;
    auto begin = [&](std::size_t l) {
        if (next == texts.size()) {
            lanes[l].busy = false;
            return;
        }
        lanes[l].start(next, texts[next]);
        for (int i = 0; i < 8; ++i) state[i][l] = kStart[i];
        ++next;
    };
    for (std::size_t l = 0; l < kLanes; ++l) begin(l);
    const unsigned char* at[kLanes];
    std::size_t step[kLanes];
    for (;;) {
        std::size_t busy = 0;
        for (const Lane& l : lanes) busy += l.busy;
        if (next == texts.size() && busy < kFewestLanes) {
            for (std::size_t l = 0; l < kLanes; ++l)
                if (lanes[l].busy && lanes[l].whole) {
                    finish_alone(state, l, lanes[l], texts[lanes[l].text], out[lanes[l].text].data());
                    lanes[l].busy = false;
                    --busy;
                }
        }
        if (busy == 0) return;
        std::size_t blocks = SIZE_MAX;
        for (std::size_t l = 0; l < kLanes; ++l) {
            if (lanes[l].busy) {
                blocks = std::min(blocks, lanes[l].ahead());
                at[l] = lanes[l].at;
                step[l] = 64;
            } else {
                at[l] = idle;
                step[l] = 0;
            }
        }
        compress_blocks(state, at, step, blocks);
        for (std::size_t l = 0; l < kLanes; ++l) {
            Lane& lane = lanes[l];
            if (!lane.busy) continue;
            lane.done += blocks;
            if (lane.whole) {
                lane.whole -= blocks;
                lane.at = lane.whole ? at[l] : lane.tail;
            } else if ((lane.last -= blocks) != 0) {
                lane.at = at[l];
            } else {
                digest_of(state, l, out[lane.text].data());
                begin(l);
            }
        }
    }
}

#undef TELLAN_AVX512

}  // namespace

void sha256_each(std::span<const std::string_view> texts, std::array<unsigned char, 32>* out) {
    if (texts.size() >= kFewestLanes && have_lanes()) return hash_in_lanes(texts, out);
    for (std::size_t i = 0; i < texts.size(); ++i) out[i] = sha256_bytes(texts[i]);
}

}  // namespace tellan
