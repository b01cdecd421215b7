// SHA-256 against published vectors, streamed and whole; UUID v4 form.
#include <gtest/gtest.h>

#include <set>
#include <string>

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

TEST(Sha256, PublishedVectorsWholeAndStreamed) {
    for (const auto& v : kVectors) {
        EXPECT_EQ(sha256_hex(v.input), v.digest) << v.input.size() << " bytes";
        EXPECT_EQ(tellan::sha256_hex(tellan::sha256_bytes(v.input)), v.digest) << v.input.size() << " bytes";
        // Uneven pieces, including empty ones, give the same digest.
        Sha256 streamed;
        std::size_t at = 0;
        for (std::size_t piece = 0; at < v.input.size(); piece = piece * 2 + 1) {
            streamed.update(std::string_view(v.input).substr(at, piece));
            at += piece;
        }
        streamed.update("");
        EXPECT_EQ(streamed.hex(), v.digest) << v.input.size() << " bytes";
    }
}

TEST(RandomUuid, VersionFourFormAndDistinct) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        const std::string id = random_uuid_v4();
        ASSERT_EQ(id.size(), 36u) << id;
        for (std::size_t k = 0; k < id.size(); ++k) {
            if (k == 8 || k == 13 || k == 18 || k == 23) EXPECT_EQ(id[k], '-') << id;
            else EXPECT_NE(std::string_view("0123456789abcdef").find(id[k]), std::string_view::npos) << id;
        }
        EXPECT_EQ(id[14], '4') << id;
        EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
