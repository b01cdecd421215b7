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

// A stream is a series of members: each is read and the outputs joined, within the cap; zero
// bytes after the last member are padding.
TEST(Gzip, EveryMemberIsRead) {
    const std::string a = scattered(100'000);
    const std::string b = "second member";
    const std::string c(70'000, 'c');
    const std::string two = gzip::member(a) + gzip::member(b);
    struct Case {
        const char* name;
        std::string bytes;
        std::size_t cap;
        std::string inflated;
    } cases[] = {
        {"two members", two, 1 << 20, a + b},
        {"three members", two + gzip::member(c), 1 << 20, a + b + c},
        {"empty members", gzip::member("") + gzip::member(b) + gzip::member(""), 1 << 20, b},
        {"trailing zero bytes", two + std::string(512, '\0'), 1 << 20, a + b},
        {"one trailing zero byte", two + std::string(1, '\0'), 1 << 20, a + b},
        // The cap holds over the members: the second is read up to it.
        {"second member past the cap", two, a.size() + 1, a + b.substr(0, 1)},
        {"first member ends at the cap", two, a.size(), a},
        {"empty second member within the cap", gzip::member(a) + gzip::member(""), a.size() + 1, a},
    };
    for (const auto& c : cases) {
        auto inflated = gzip::inflate(c.bytes, c.cap);
        ASSERT_TRUE(inflated) << c.name;
        EXPECT_EQ(inflated->size(), c.inflated.size()) << c.name;
        EXPECT_TRUE(*inflated == c.inflated) << c.name;
    }
}

TEST(Gzip, BrokenStreamsAreFaults) {
    const std::string member = gzip::member(scattered(100'000));
    std::string checksum = member;
    checksum[checksum.size() - 8] ^= 1;
    const std::string abc = gzip::member("abc");
    const std::string zeros(4, '\0');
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
        // A member that begins after another is read as the first is.
        {"second member cut inside the data", abc + member.substr(0, member.size() / 2), gzip::Fault::Truncated},
        {"second member cut inside the header", abc + member.substr(0, 5), gzip::Fault::Truncated},
        {"second member cut after its first byte", abc + "\x1f", gzip::Fault::Truncated},
        {"second member failing its checksum", abc + checksum, gzip::Fault::Corrupt},
        {"second member of another method", abc + "\x1f\x8b\x07" + member.substr(3), gzip::Fault::Corrupt},
        {"third member cut", abc + member + member.substr(0, member.size() - 1), gzip::Fault::Truncated},
        // After a member comes another, the end or zero bytes to the end; `gzip -d` stops at
        // anything else and exits failing.
        {"trailing bytes that begin no member", abc + "\x1f\x8a and more", gzip::Fault::Corrupt},
        {"second member damaged in its first byte", abc + "\x1e" + member.substr(1), gzip::Fault::Corrupt},
        {"bytes between members", abc + "XY" + member, gzip::Fault::Corrupt},
        {"newline between members", abc + "\n" + member, gzip::Fault::Corrupt},
        {"newline after the last member", abc + member + "\n", gzip::Fault::Corrupt},
        {"zero bytes between members", abc + zeros + member, gzip::Fault::Corrupt},
        {"zero bytes then others at the end", abc + member + zeros + "XY", gzip::Fault::Corrupt},
    };
    for (const auto& c : cases) {
        auto inflated = gzip::inflate(c.bytes, 1 << 20);
        if (inflated) {
            ADD_FAILURE() << c.name << ": inflated";
            continue;
        }
        EXPECT_EQ(inflated.error(), c.fault) << c.name;
    }
}

}  // namespace
