// The client against a command server in this process: the token read once per published
// endpoint, and a refused token read again.
#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "app/managed_state.hpp"
#include "background_runtime/client.hpp"
#include "background_runtime/server.hpp"
#include "fixture.hpp"

namespace tellan::background_runtime {
namespace {

// A credential store that counts its reads.
class CountingStore final : public platform::CredentialStore {
public:
    platform::CredentialResult<std::string> read(std::string_view s, std::string_view u) override {
        ++reads;
        return inner.read(s, u);
    }
    platform::CredentialResult<void> write(std::string_view s, std::string_view u, std::string_view v) override {
        return inner.write(s, u, v);
    }
    platform::CredentialResult<void> remove(std::string_view s, std::string_view u) override { return inner.remove(s, u); }
    platform::MemoryCredentialStore inner;
    int reads = 0;
};

TEST(ClientToken, ReadOncePerPublishedEndpointAndAgainAfterARefusal) {
    auto dir = testing::fresh_dir("client-token");
    app::ManagedState state;
    state.manage(std::make_shared<app::AppState>());
    auto store = std::make_shared<CountingStore>();
    auto server = CommandServer::start(state, {dir, TokenVault(dir, store), {}});
    ASSERT_TRUE(server) << server.error();

    ClientOptions options;
    options.store = store;
    BackgroundClient client(dir, options);
    const json::Value none{json::Object{}};
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.request("runtime_status", none, kProbeLimit));
    EXPECT_EQ(store->reads, 1);

    // A wrong token under the same endpoint: refused, forgotten, and read again next time.
    std::string right = store->inner.read(kCredentialService, credential_user(dir)).value();
    ASSERT_TRUE(store->inner.write(kCredentialService, credential_user(dir), std::string(64, '0')));
    BackgroundClient other(dir, options);
    EXPECT_EQ(other.request("runtime_status", none, kProbeLimit).error().find("code")->as_string(), "BACKGROUND_AUTH");
    ASSERT_TRUE(store->inner.write(kCredentialService, credential_user(dir), right));
    EXPECT_TRUE(other.request("runtime_status", none, kProbeLimit));
    EXPECT_EQ(store->reads, 3);
    (*server)->stop();

    // A new runtime publishes new endpoint bytes: its token is read, not the cached one.
    auto next = CommandServer::start(state, {dir, TokenVault(dir, store), {}});
    ASSERT_TRUE(next) << next.error();
    EXPECT_TRUE(client.request("runtime_status", none, kProbeLimit));
    EXPECT_EQ(store->reads, 4);
}

}  // namespace
}  // namespace tellan::background_runtime
