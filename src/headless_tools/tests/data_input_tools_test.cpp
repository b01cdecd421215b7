// The data input tools through the executor: a workspace GeoJSON read into a boundary, the
// agent's view of saved connections, and addresses the agent chose kept to public hosts.
#include <gtest/gtest.h>

#include "headless_fixture.hpp"
#include "runtime_components/gis_python.hpp"
#include "services/service_state.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/platform/credential_store.hpp"

namespace tellan::headless_tools {
namespace data_input_tools_test {

using testing::shown;

class DataInputTools : public testing::HeadlessTest {
protected:
    void SetUp() override {
        HeadlessTest::SetUp();
        harness_.state().manage<services::ServiceState>(std::make_shared<services::ServiceState>(
            harness_.app().data_dir / "agent-services.json", credentials_, services::BrowserOpener{}));
        harness_.state().emplace<runtime_components::GisRuntime>(runtime_components::GisRuntime{"/usr/bin/python3"});
    }
    std::shared_ptr<platform::MemoryCredentialStore> credentials_ = std::make_shared<platform::MemoryCredentialStore>();
};

TEST_F(DataInputTools, WorkspaceFilesConnectionsAndAddresses) {
    ASSERT_TRUE(fs::atomic_write(
        workspace_ / "zone.geojson",
        R"({"type":"Polygon","coordinates":[[[116,39],[117,39],[117,40],[116,40],[116,39]]]})"));
    auto read = run_json("data_input_read", R"({"relativePath":"zone.geojson"})");
    ASSERT_TRUE(read) << shown(read);
    EXPECT_EQ((*read)["boundary"]["name"].as_string(), "zone.geojson");
    EXPECT_EQ((*read)["boundary"]["bounds"].as_array()[2].to_f64(), 117.0);

    EXPECT_EQ(shown(run_json("data_connections_list", "{}")), R"({"connections":[]})");
    auto inspected = run_json("data_layer_inspect", R"({"connectionId":"nope","layer":"public.a.geom"})");
    ASSERT_FALSE(inspected);
    EXPECT_EQ(inspected.error().code, "INPUT_CONNECTION_NOT_FOUND");
    auto bad = run_json("data_layer_inspect", R"({"connectionId":"nope","layer":"x","limit":"five"})");
    ASSERT_FALSE(bad);

    // An address on this machine is refused before any request, and nothing is staged.
    auto local = run_json("data_input_read", R"({"url":"http://127.0.0.1:9/zone.geojson"})");
    ASSERT_FALSE(local) << shown(local);
    std::size_t staged = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(harness_.app().data_dir / "data-inputs"))
        staged += e.path().filename() == "input-manifest.json";
    EXPECT_EQ(staged, 1u);
}

}  // namespace data_input_tools_test
}  // namespace tellan::headless_tools
