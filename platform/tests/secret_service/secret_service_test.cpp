// The Secret Service store against a real gnome-keyring (run through run-under-keyring).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "credential_store_contract.hpp"
#include "tellan/platform/credential_store.hpp"

namespace tellan::platform {
namespace {

TEST(SecretServiceStore, KeepsTheStoreContract) {
    auto store = make_secret_service_store();
    testing::expect_store_contract(*store, "Tellan-test-service");
}

TEST(SecretServiceStore, ItemsOutliveTheStoreObject) {
    ASSERT_TRUE(make_secret_service_store()->write("Tellan-test-service", "kept", "v1"));
    auto store = make_secret_service_store();
    EXPECT_EQ(store->read("Tellan-test-service", "kept").value_or("?"), "v1");
    ASSERT_TRUE(store->remove("Tellan-test-service", "kept"));
}

// Run in a process of its own: the first calls of a process, made at one moment from many
// threads (as the program's commands do), all answer.
TEST(SecretServiceFirstUse, ReadsFromManyThreadsAtOnceAllAnswer) {
    auto store = make_secret_service_store();
    auto at_once = [&](const std::string& user, const std::string& expected) {
        std::vector<std::string> answers(12);
        std::vector<std::thread> threads;
        for (auto& answer : answers)
            threads.emplace_back([&] {
                auto read = store->read("Tellan-test-service", user);
                answer = read ? *read : read.error().kind == CredentialError::Kind::NoEntry ? "none" : read.error().message;
            });
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(answers, std::vector<std::string>(answers.size(), expected)) << user;
    };
    at_once("nobody", "none");
    ASSERT_TRUE(store->write("Tellan-test-service", "shared", "token"));
    for (int round = 0; round < 20; ++round) at_once("shared", "token");
    ASSERT_TRUE(store->remove("Tellan-test-service", "shared"));
}

// Run in a process of its own (libsecret keeps its first connection), with no bus to reach.
TEST(SecretServiceWithoutBus, IsUnavailableNotMissing) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tellan-test-bus", 1);
    ::unsetenv("DISPLAY");
    auto store = make_secret_service_store();
    auto result = store->read("Tellan-test-service", "nobody");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, CredentialError::Kind::Unavailable);
}

}  // namespace
}  // namespace tellan::platform
