// The online service tools: saved connections shown by id and name only, and discovery that
// refuses an address the agent chose when it leads to this machine.
#include <gtest/gtest.h>

#include "headless_fixture.hpp"
#include "online_inputs/saved_connections.hpp"
#include "services/service_state.hpp"
#include "tellan/platform/credential_store.hpp"

namespace tellan::headless_tools {
namespace {

using testing::shown;

// Fixture that gives the harness a service state over an in-memory credential store, which the
// test shares to save connections directly.
class OnlineTools : public testing::HeadlessTest {
protected:
    void SetUp() override {
        HeadlessTest::SetUp();
        harness_.state().manage<services::ServiceState>(std::make_shared<services::ServiceState>(
            harness_.app().data_dir / "agent-services.json", credentials_, services::BrowserOpener{}));
    }
    void TearDown() override {
        HeadlessTest::TearDown();
        // Saved connections lie under the data folder, so they are removed lest a later test list
        // them. Where no connection was saved, remove_all finds nothing and does no harm.
        std::filesystem::remove_all(harness_.app().data_dir / "online-inputs");
    }

    std::shared_ptr<platform::MemoryCredentialStore> credentials_ = std::make_shared<platform::MemoryCredentialStore>();
};

TEST_F(OnlineTools, ConnectionsAreListedWithoutAddressOrSecrets) {
    // An unknown argument is let through here, and an empty store gives an empty list rather than
    // an error.
    EXPECT_EQ(shown(run_json("online_connections_list", R"({"ignored":1})")), R"({"connections":[]})");
    secret("s3cret");
    secret("k3y-value");
    // Built on the harness's data folder, so the tool finds what is saved here. The store gets a
    // plain pointer; credentials_ keeps the object alive.
    const online_inputs::ConnectionStore store{harness_.app().data_dir, credentials_.get()};
    auto saved = online_inputs::online_connection_save(
        store, "alice",
        online_inputs::OnlineConnectionInput{"Parcels", "https://gis.example.org/arcgis/rest/services/Parcels/FeatureServer?token=s3cret",
                                             {{"X-Api-Key", "k3y-value"}}});
    ASSERT_TRUE(saved) << saved.error().message;
    // An exact match on the whole answer rules out the address, its token and the header value all
    // at once.
    EXPECT_EQ(shown(run_json("online_connections_list", "{}")),
              R"({"connections":[{"id":")" + saved->id + R"(","name":"Parcels"}]})");
}

TEST_F(OnlineTools, DiscoveryRefusesWhatTheAgentCannotReach) {
    // A missing address is answered by the discovery rules, while one of the wrong type is refused
    // earlier as a bad parameter.
    EXPECT_EQ(shown(run_json("online_services_discover", "{}")), "INPUT_INVALID 请选择数据网址或已保存的在线连接");
    EXPECT_EQ(shown(run_json("online_services_discover", R"({"url":5})")), "TOOL_INPUT_INVALID 参数 url 无效");
    // An address on this machine is refused before anything is fetched.
    EXPECT_EQ(run_json("online_services_discover", R"({"url":"http://127.0.0.1:9/arcgis/rest/services"})").error().code,
              "SOURCE_PRIVATE_ADDRESS");
}

}  // namespace
}  // namespace tellan::headless_tools
