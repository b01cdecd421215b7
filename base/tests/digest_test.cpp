// SHA-256 against published vectors, streamed and whole; UUID v4 form.
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tellan/base/digest.hpp"

namespace {

using tellan::random_uuid_v4;
using tellan::Sha256;
using tellan::sha256_hex;

struct Vector {
    std::string input;
    std::string digest;
};

const Vector kVectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

// Three routes must agree on a vector: the one-call hex, the raw bytes turned to hex by the other
// overload, and a stream.
TEST(Sha256, PublishedVectorsWholeAndStreamed) {
    for (const auto& v : kVectors) {
        EXPECT_EQ(sha256_hex(v.input), v.digest) << v.input.size() << " bytes";
        EXPECT_EQ(tellan::sha256_hex(tellan::sha256_bytes(v.input)), v.digest) << v.input.size() << " bytes";
        // Uneven pieces, including empty ones, give the same digest.
        Sha256 streamed;
        std::size_t at = 0;
        // Piece sizes run 0, 1, 3, 7, 15 and so on. For "abc" the pieces are "", "a" and "bc":
        // `substr` shortens the last, `at` becomes 4, and the loop ends before a start past the
        // end could make `substr` throw. The empty input skips the loop and is hashed by the empty
        // update below alone.
        for (std::size_t piece = 0; at < v.input.size(); piece = piece * 2 + 1) {
            streamed.update(std::string_view(v.input).substr(at, piece));
            at += piece;
        }
        streamed.update("");
        EXPECT_EQ(streamed.hex(), v.digest) << v.input.size() << " bytes";
    }
}

// Texts of the given lengths, each of its own random bytes, hashed together and checked
// against OpenSSL's one-call digest of each.
void expect_each_as_openssl(const std::vector<std::size_t>& lengths, std::uint32_t seed) {
    // A fixed seed gives the same texts on each run, so a failure can be repeated.
    std::mt19937 random(seed);
    std::vector<std::string> texts;
    for (std::size_t n : lengths) {
        std::string t(n, '\0');
        for (char& c : t) c = static_cast<char>(random());
        texts.push_back(std::move(t));
    }
    // Taken only once `texts` is full: a later `push_back` could move the strings and leave the
    // views dangling.
    const std::vector<std::string_view> views(texts.begin(), texts.end());
    std::vector<std::array<unsigned char, 32>> got(texts.size());
    // Writes one 32-byte digest per text, in the order of the texts, so `got` has to be sized
    // beforehand.
    tellan::sha256_each(views, got.data());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        std::array<unsigned char, 32> want{};
        SHA256(reinterpret_cast<const unsigned char*>(texts[i].data()), texts[i].size(), want.data());
        EXPECT_EQ(sha256_hex(got[i]), sha256_hex(want)) << "text " << i << " of " << texts.size() << ", "
                                                         << texts[i].size() << " bytes";
    }
}

// Lengths at the block and padding edges: the end mark and the length fit in the last block
// up to 55 bytes of it, and need a block more from 56.
const std::size_t kEdgeLengths[] = {0, 1, 55, 56, 63, 64, 65, 119, 120, 127, 128, 1000, 1 << 20};

TEST(Sha256Each, SameLengthInEveryLane) {
    for (std::size_t n : kEdgeLengths) {
        SCOPED_TRACE(n);
        // The sixteen texts share a length but are filled separately, so lanes that mixed up their
        // data would show wrong digests.
        expect_each_as_openssl(std::vector<std::size_t>(16, n), static_cast<std::uint32_t>(n));
    }
}

TEST(Sha256Each, MixedLengthsFinishingApart) {
    std::vector<std::size_t> edges(std::begin(kEdgeLengths), std::end(kEdgeLengths));
    struct Case {
        const char* name;
        std::vector<std::size_t> lengths;
    };
    // A text of 64 bytes takes two blocks with its padding and the one of 1 << 20 takes 16385, so
    // it runs on long after the other nineteen are done.
    std::vector<std::size_t> one_long(20, 64);
    one_long[3] = 1 << 20;
    std::vector<std::size_t> shuffled;
    for (int round = 0; round < 5; ++round) shuffled.insert(shuffled.end(), edges.begin(), edges.end());
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
    std::vector<std::size_t> ragged;
    // The lengths jump about below 20011: 19540 at i = 20, then 506 at i = 21.
    for (std::size_t i = 0; i < 53; ++i) ragged.push_back(i * 977 % 20011);
    const Case cases[] = {
        {"nothing", {}},
        {"fewer than the lanes worth using", {5, 119, 64}},
        {"eight, the fewest side by side, then handed over", {0, 1, 55, 56, 64, 65, 120, 1 << 20}},
        {"each edge once", edges},
        {"the edges five times shuffled", shuffled},
        {"one long text among short ones", one_long},
        {"ragged lengths, more texts than lanes", ragged},
        {"seventeen: one lane taken twice", std::vector<std::size_t>(17, 4096)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_each_as_openssl(c.lengths, static_cast<std::uint32_t>(c.lengths.size()));
    }
}

TEST(RandomUuid, VersionFourFormAndDistinct) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        const std::string id = random_uuid_v4();
        // Ends the test on a wrong size, as the fixed positions below could otherwise index past
        // the end.
        ASSERT_EQ(id.size(), 36u) << id;
        for (std::size_t k = 0; k < id.size(); ++k) {
            if (k == 8 || k == 13 || k == 18 || k == 23) EXPECT_EQ(id[k], '-') << id;
            else EXPECT_NE(std::string_view("0123456789abcdef").find(id[k]), std::string_view::npos) << id;
        }
        EXPECT_EQ(id[14], '4') << id;
        // The variant sets the top two bits of this digit to 10, which leaves 8, 9, a or b.
        EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
        seen.insert(id);
    }
    // The set drops duplicates, so a repeated id would leave fewer than 64.
    EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
