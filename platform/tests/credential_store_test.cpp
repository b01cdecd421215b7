/*
 * Runs the shared store contract against the in-memory store, then checks its simulated outage and
 * the name rules of CredentialEntry. The tests need no Secret Service, as each makes its own
 * store.
 */
#include "credential_store_contract.hpp"

#include <gtest/gtest.h>

namespace tellan::platform {
namespace {

using Kind = CredentialError::Kind;

TEST(MemoryCredentialStore, KeepsTheStoreContract) {
    MemoryCredentialStore store;
    testing::expect_store_contract(store, "Tellan-test-service");
    // The contract removes all it wrote, so leftovers would point to a remove that missed.
    EXPECT_EQ(store.size(), 0u);
}

TEST(MemoryCredentialStore, UnavailableStoreFailsEveryCallAndKeepsItsItems) {
    MemoryCredentialStore store;
    ASSERT_TRUE(store.write("svc", "u", "s"));
    store.set_unavailable(true);
    EXPECT_EQ(store.read("svc", "u").error().kind, Kind::Unavailable);
    EXPECT_EQ(store.write("svc", "u", "t").error().kind, Kind::Unavailable);
    EXPECT_EQ(store.remove("svc", "u").error().kind, Kind::Unavailable);
    store.set_unavailable(false);
    // The old secret also proves that the write refused during the outage changed nothing.
    EXPECT_EQ(store.read("svc", "u").value_or("?"), "s");
}

TEST(CredentialEntry, NamesOneEntryAndRefusesBadNames) {
    MemoryCredentialStore store;
    auto entry = CredentialEntry::open(store, "Tellan-Agent-source-tokens", "0123:ref");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->read().error().kind, Kind::NoEntry);
    ASSERT_TRUE(entry->write("tok"));
    // Reading through the store directly shows that the entry passes both names on unchanged.
    EXPECT_EQ(store.read("Tellan-Agent-source-tokens", "0123:ref").value_or("?"), "tok");
    ASSERT_TRUE(entry->remove());
    EXPECT_EQ(entry->read().error().kind, Kind::NoEntry);

    struct Case {
        std::string service, user;
    };
    // Covers empty names, a control character, an embedded null (the explicit length 3 keeps it in
    // the string) and overlong names.
    for (const Case& c : {Case{"", "u"}, Case{"s", ""}, Case{"s\n", "u"}, Case{"s", std::string("u\0v", 3)},
                          Case{"s", std::string(514, 'u')}, Case{std::string(32768, 's'), "u"}}) {
        auto bad = CredentialEntry::open(store, c.service, c.user);
        ASSERT_FALSE(bad) << c.service.size() << "/" << c.user.size();
        EXPECT_EQ(bad.error().kind, Kind::BadName);
    }
}

}  // namespace
}  // namespace tellan::platform
