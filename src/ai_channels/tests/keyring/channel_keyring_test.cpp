// Channel keys in a real gnome-keyring: stored under the service and the folder-bound user
// name, found by secret-tool, and gone after the channel is removed.
#include <gtest/gtest.h>

#include "ai_channels/tests/channel_fixture.hpp"
#include <set>

#include "tellan/base/process/child.hpp"

namespace tellan::ai_channels {
namespace {

// A failed run and a missing key both give an empty string. The empty result after removal
// therefore means something only because the same lookup found the keys earlier.
std::string secret_tool_lookup(const std::string& user) {
    process::Launch launch;
    launch.argv = {"secret-tool", "lookup", "target", std::string(kKeyService), "user", user};
    launch.keep_env = {"DBUS_SESSION_BUS_ADDRESS", "HOME", "XDG_RUNTIME_DIR"};
    launch.out = process::Stream::Pipe;
    auto outcome = process::run(launch, std::chrono::seconds(20));
    return outcome ? outcome->out : std::string();
}

TEST(ChannelKeyring, KeysLiveInTheSecretServiceUntilTheChannelIsRemoved) {
    testing::ChannelHarness h;
    h.channels().keys = std::shared_ptr<platform::CredentialStore>(platform::make_secret_service_store());
    auto first = h.save("Mine", "keyring-key-1");
    const std::string id = first["id"].as_string();
    // Passing the first save's id updates that channel instead of adding another, which leaves two
    // credential versions, each with its own reference.
    h.save("Mine", "keyring-key-2", "", "http://127.0.0.1:9/v1", "chatCompletions", id);
    auto refs = h.column("SELECT reference FROM credential_versions");
    ASSERT_EQ(refs.size(), 2u);
    const std::string prefix = sha256_hex(h.channels().folder.string()) + ":";
    // The query has no ORDER BY, so a set compares the keys without relying on row order.
    std::set<std::string> found;
    for (const auto& ref : refs) found.insert(secret_tool_lookup(prefix + ref));
    EXPECT_EQ(found, (std::set<std::string>{"keyring-key-1", "keyring-key-2"}));

    ASSERT_TRUE(h.call("ai_channel_remove", "{\"channelId\":\"" + id + "\"}").ok);
    // The references were read before the removal, so the replaced key is checked as well as the
    // current one.
    for (const auto& ref : refs) EXPECT_EQ(secret_tool_lookup(prefix + ref), "");
}

}  // namespace
}  // namespace tellan::ai_channels
