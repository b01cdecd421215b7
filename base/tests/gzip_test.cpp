// gzip members written and read back, the output cap, and the faults of broken streams.
#include <gtest/gtest.h>

#include <string>

#include "tellan/base/gzip.hpp"

namespace {

namespace gzip = tellan::gzip;

// Bytes that deflate poorly, so a stream spans many inflate steps.
std::string scattered(std::size_t n) {
    std::string out(n, '\0');
    std::uint32_t x = 2463534242u;
    for (auto& c : out) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        c = static_cast<char>(x);
    }
    return out;
}

TEST(Gzip, MembersReadBackWithinTheCap) {
    for (const std::string& bytes : {std::string(), std::string("abc"), scattered(300'000), std::string(1 << 20, 'z')}) {
        const std::string member = gzip::member(bytes);
        EXPECT_TRUE(gzip::starts_stream(member));
        EXPECT_EQ(gzip::inflate(member, bytes.size() + 1).value(), bytes) << bytes.size();
        // Reading stops at the cap.
        if (!bytes.empty()) EXPECT_EQ(gzip::inflate(member, bytes.size() - 1).value(), bytes.substr(0, bytes.size() - 1));
    }
    EXPECT_FALSE(gzip::starts_stream(std::string("\x1f", 1)));
    EXPECT_FALSE(gzip::starts_stream("{}"));
}

TEST(Gzip, BrokenStreamsAreFaults) {
    const std::string member = gzip::member(scattered(100'000));
    std::string checksum = member;
    checksum[checksum.size() - 8] ^= 1;
    struct Case {
        const char* name;
        std::string bytes;
        gzip::Fault fault;
    } cases[] = {
        {"cut inside the data", member.substr(0, member.size() / 2), gzip::Fault::Truncated},
        {"cut inside the trailer", member.substr(0, member.size() - 3), gzip::Fault::Truncated},
        {"checksum", checksum, gzip::Fault::Corrupt},
        {"no gzip header", "plain text", gzip::Fault::Corrupt},
        {"empty", "", gzip::Fault::Truncated},
    };
    for (const auto& c : cases) {
        auto inflated = gzip::inflate(c.bytes, 1 << 20);
        ASSERT_FALSE(inflated) << c.name;
        EXPECT_EQ(inflated.error(), c.fault) << c.name;
    }
}

}  // namespace
