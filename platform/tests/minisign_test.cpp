/*
 * Signs small bodies with keys from the fixture and checks what minisign_verify answers: the
 * trusted comment on success, or a specific failure kind for each sort of damage. A signature here
 * is Base64 around a whole minisign text file, whose second line is Base64 again. Damaged
 * signatures are therefore mostly made by decoding the outer layer, replacing one line and
 * encoding the text again.
 */
#include <gtest/gtest.h>

#include "minisign_fixture.hpp"
#include "tellan/base/base64.hpp"
#include "tellan/platform/updater.hpp"

namespace tellan::platform {
namespace {

using Failure = SignatureFailure;

// Replaces line `index` of the decoded signature file.
std::string with_line(const std::string& signature, std::size_t index, const std::string& line) {
    auto text = *base64::decode(signature);
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (auto end = text.find('\n'); end != std::string::npos; start = end + 1, end = text.find('\n', start))
        lines.push_back(text.substr(start, end - start));
    // at() throws when the decoded file has too few lines, so a changed fixture format stops the
    // test instead of writing out of bounds.
    lines.at(index) = line;
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return base64::encode(out);
}

TEST(Minisign, BothAlgorithmsVerify) {
    tellan::testing::MinisignKey key;
    // The explicit length of 13 keeps the NUL byte and what follows it; built from the literal
    // alone, the string would end after its first 6 characters.
    const std::string body = std::string("index \0 bytes", 13);
    for (bool legacy : {false, true}) {
        const auto signature = key.sign(body, legacy, "tellan-agent 1.2.3");
        EXPECT_EQ(minisign_verify(body, signature, key.public_key()), "tellan-agent 1.2.3") << legacy;
        EXPECT_EQ(minisign_verify(body + "x", signature, key.public_key()).error(), Failure::body) << legacy;
        EXPECT_EQ(minisign_verify(body.substr(1), signature, key.public_key()).error(), Failure::body) << legacy;
    }
}

TEST(Minisign, RefusedSignaturesAndKeys) {
    tellan::testing::MinisignKey key, other;
    const std::string body = "component archive";
    const auto signature = key.sign(body, false, "timestamp:1 file:a.tar.gz");
    const auto lines = *base64::decode(signature);
    const auto sig_line = lines.substr(lines.find('\n') + 1, lines.find('\n', lines.find('\n') + 1) - lines.find('\n') - 1);

    // The key of the wrong length holds 9 bytes and decodes at both Base64 layers, so it is the
    // length that must get it refused.
    struct Case {
        const char* what;
        std::string signature;
        std::string public_key;
        Failure failure;
    } cases[] = {
        {"another key", signature, other.public_key(), Failure::key_id},
        {"changed trusted comment", with_line(signature, 2, "trusted comment: timestamp:1 file:b.tar.gz"), key.public_key(),
         Failure::trusted_comment},
        {"signature not Base64", "not base64!", key.public_key(), Failure::signature},
        {"signature line not Base64", with_line(signature, 1, "RUR@@@@"), key.public_key(), Failure::signature},
        {"signature without trusted comment", with_line(signature, 2, "comment: x"), key.public_key(), Failure::signature},
        {"unknown algorithm", with_line(signature, 1, base64::encode("Xx" + base64::decode(sig_line)->substr(2))),
         key.public_key(), Failure::signature},
        {"key not Base64", signature, "%%%", Failure::key},
        {"key of the wrong length", signature, base64::encode("untrusted comment: k\n" + base64::encode("Ed1234567") + "\n"),
         Failure::key},
    };
    for (const auto& c : cases) {
        auto checked = minisign_verify(body, c.signature, c.public_key);
        ASSERT_FALSE(checked) << c.what;
        EXPECT_EQ(checked.error(), c.failure) << c.what;
    }
    // A signature byte changed fails the body check.
    auto raw = *base64::decode(sig_line);
    // Bytes 0 and 1 are the algorithm and bytes 2 to 9 the key id, so byte 20 lies in the
    // signature proper: the key still matches and the failure is body, not key_id.
    raw[20] ^= 1;
    EXPECT_EQ(minisign_verify(body, with_line(signature, 1, base64::encode(raw)), key.public_key()).error(), Failure::body);
}

}  // namespace
}  // namespace tellan::platform
