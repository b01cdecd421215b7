// What every credential store must do, run against the in-memory twin and the Secret Service.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tellan/platform/credential_store.hpp"

namespace tellan::platform::testing {

inline void expect_store_contract(CredentialStore& store, const std::string& service) {
    using Kind = CredentialError::Kind;
    const std::string other_service = service + "-other";

    auto missing = store.read(service, "alice");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, Kind::NoEntry);
    ASSERT_FALSE(store.remove(service, "alice"));
    EXPECT_EQ(store.remove(service, "alice").error().kind, Kind::NoEntry);

    ASSERT_TRUE(store.write(service, "alice", "first secret"));
    ASSERT_TRUE(store.write(service, "bob", "bob's"));
    ASSERT_TRUE(store.write(other_service, "alice", "other"));
    EXPECT_EQ(store.read(service, "alice").value_or("?"), "first secret");

    // A second write replaces the secret of the same service and user only.
    ASSERT_TRUE(store.write(service, "alice", "second"));
    EXPECT_EQ(store.read(service, "alice").value_or("?"), "second");
    EXPECT_EQ(store.read(service, "bob").value_or("?"), "bob's");
    EXPECT_EQ(store.read(other_service, "alice").value_or("?"), "other");

    // Secrets keep every byte, multi-byte text and long values included.
    const std::string unusual = std::string("k\xc3\xa9y ") + std::string(5000, 'x') + "\t=\n";
    ASSERT_TRUE(store.write(service, "carol:0123456789abcdef", unusual));
    EXPECT_EQ(store.read(service, "carol:0123456789abcdef").value_or("?"), unusual);

    ASSERT_TRUE(store.remove(service, "alice"));
    EXPECT_EQ(store.read(service, "alice").error().kind, Kind::NoEntry);
    EXPECT_EQ(store.read(other_service, "alice").value_or("?"), "other");

    for (const char* user : {"bob", "carol:0123456789abcdef"}) ASSERT_TRUE(store.remove(service, user));
    ASSERT_TRUE(store.remove(other_service, "alice"));
}

}  // namespace tellan::platform::testing
