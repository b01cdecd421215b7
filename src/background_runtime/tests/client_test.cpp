// The client against a command server in this process: the token read once per published
// endpoint, and a refused token read again.
#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "app/managed_state.hpp"
#include "background_runtime/client.hpp"
#include "background_runtime/server.hpp"
#include "background_runtime/setup.hpp"
#include "fixture.hpp"

namespace tellan::background_runtime {
namespace {

TEST(ClientToken, ReadOncePerPublishedEndpointAndAgainAfterARefusal) {
    auto dir = testing::fresh_dir("client-token");
    app::ManagedState state;
    state.manage(std::make_shared<app::AppState>());
    auto store = std::make_shared<platform::MemoryCredentialStore>();
    auto server = CommandServer::start(state, {dir, TokenVault(dir, store), {}});
    ASSERT_TRUE(server) << server.error();

    ClientOptions options;
    options.store = store;
    BackgroundClient client(dir, options);
    const json::Value none{json::Object{}};
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.request("runtime_status", none, kProbeLimit));
    EXPECT_EQ(store->reads(), 1u);

    // A wrong token under the same endpoint: refused, forgotten, and read again next time.
    std::string right = store->read(kCredentialService, credential_user(dir)).value();
    const auto before = store->reads();
    ASSERT_TRUE(store->write(kCredentialService, credential_user(dir), std::string(64, '0')));
    BackgroundClient other(dir, options);
    EXPECT_EQ(other.request("runtime_status", none, kProbeLimit).error().find("code")->as_string(), "BACKGROUND_AUTH");
    ASSERT_TRUE(store->write(kCredentialService, credential_user(dir), right));
    EXPECT_TRUE(other.request("runtime_status", none, kProbeLimit));
    EXPECT_EQ(store->reads() - before, 2u);
    (*server)->stop();

    // A new runtime publishes new endpoint bytes: its token is read, not the cached one.
    auto next = CommandServer::start(state, {dir, TokenVault(dir, store), {}});
    ASSERT_TRUE(next) << next.error();
    EXPECT_TRUE(client.request("runtime_status", none, kProbeLimit));
    EXPECT_EQ(store->reads() - before, 3u);
}

// With no runtime there the quit still holds the maintenance, through its stop, until it
// releases it after the exit request; nothing is started then.
TEST(QuitHold, KeepsTheMaintenanceUntilReleased) {
    auto dir = testing::fresh_dir("quit-hold");
    ClientOptions options;
    options.store = std::make_shared<platform::MemoryCredentialStore>();
    BackgroundClient client(dir, options);
    QuitHold hold(client);
    ASSERT_TRUE(hold.guard());
    hold.stop();
    auto during = client.begin_maintenance();
    ASSERT_FALSE(during);
    EXPECT_EQ(during.error().find("code")->as_string(), "BACKGROUND_MAINTENANCE");
    hold.release();
    auto after = client.begin_maintenance();
    ASSERT_TRUE(after) << json::to_text(after.error());
    EXPECT_FALSE(after->restart());
    EXPECT_FALSE(std::filesystem::exists(dir / kEndpointFile));
}

}  // namespace
}  // namespace tellan::background_runtime
