/*
 * Pins down the policy text that apply_policy_digests builds from a policy, a list of script
 * digests and a list of style digests, and how the two policy constants relate. Whole strings are
 * compared, so directive order, spacing and separators count as part of the result.
 */
#include "tellan/embedded/csp.hpp"

#include <array>

#include <gtest/gtest.h>

namespace tellan::embedded {
namespace {

constexpr std::array<std::string_view, 2> kScripts = {"'sha256-AAA='", "'sha256-BBB='"};

TEST(Policy, AddsScriptSourceWithSelfAndTheDigestsInOrder) {
    auto policy = apply_policy_digests(kProductionPolicy, kScripts, {});
    EXPECT_EQ(policy,
              "default-src 'self'; img-src 'self' data: blob: https: http:; style-src 'self' 'unsafe-inline'; "
              "connect-src 'self' ipc: tellan-raster: tellan-data: tellan-terrain:; worker-src 'self' blob:; "
              "script-src 'self' 'sha256-AAA=' 'sha256-BBB='");
}

TEST(Policy, KeepsAnExistingSelfAndAppendsToExistingDirectives) {
    constexpr std::array<std::string_view, 1> styles = {"'sha256-CCC='"};
    EXPECT_EQ(apply_policy_digests("script-src 'self' blob:;  img-src *", kScripts, styles),
              "script-src 'self' blob: 'sha256-AAA=' 'sha256-BBB='; img-src *; style-src 'self' 'sha256-CCC='");
    // A directive that lacks 'self' gains it after its existing sources and before the digests.
    EXPECT_EQ(apply_policy_digests("script-src blob:", kScripts, {}),
              "script-src blob: 'self' 'sha256-AAA=' 'sha256-BBB='");
}

TEST(Policy, EmptyListsLeaveThePolicyAsConfigured) {
    EXPECT_EQ(apply_policy_digests(kProductionPolicy, {}, {}), kProductionPolicy);
    // Even with nothing to add the text is normalised: runs of spaces shrink to one and empty
    // directives disappear.
    EXPECT_EQ(apply_policy_digests(" a  b ;; c ", {}, {}), "a b; c");
}

TEST(Policy, DevelopmentDiffersOnlyByTheDevServerSocket) {
    std::string production(kProductionPolicy);
    // The insertion point is just past the last connect source, so the socket address lands inside
    // connect-src.
    auto at = production.find("tellan-terrain:") + std::string_view("tellan-terrain:").size();
    production.insert(at, " ws://127.0.0.1:1420");
    EXPECT_EQ(production, kDevelopmentPolicy);
}

TEST(Policy, ConnectSourcesAreTheAppsOwn) {
    std::string_view policy = kProductionPolicy;
    auto start = policy.find("connect-src");
    auto connect = policy.substr(start, policy.find(';', start) - start);
    EXPECT_EQ(connect, "connect-src 'self' ipc: tellan-raster: tellan-data: tellan-terrain:");
}

}  // namespace
}  // namespace tellan::embedded
