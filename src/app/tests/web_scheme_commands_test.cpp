// data_asset_unregister against the desktop process's registry.
#include <gtest/gtest.h>

#include <fstream>

#include "app/web_scheme_commands.hpp"
#include "app_fixture.hpp"
#include "data_asset_protocol/data_assets.hpp"
#include "raster_protocol/raster_files.hpp"
#include "tellan/base/digest.hpp"

namespace tellan::app {
namespace {

using testing::Resolved;

// Registers a real bundle, then unregisters an unknown token, the right token and the right token
// again. The three replies are the same null, so only the registry lookups between them show what
// was removed.
TEST(DataAssetUnregister, RemovesTheBundleAndAlwaysSucceeds) {
    testing::AppHarness harness;
    auto& assets = harness.state().get<data_asset_protocol::DataAssets>();
    EXPECT_NE(harness.state().try_get<raster_protocol::RasterFiles>(), nullptr);

    auto dir = testing::test_root() / "bundle-unregister";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "preview.geojson") << "{}";
    // The row gives the file's digest and length, and they must fit what was just written: `{}` is
    // 2 bytes.
    auto registered = data_asset_protocol::data_bundle_register(
        assets, dir, "preview.geojson", {{"preview.geojson", "geojson", sha256_hex("{}"), 2}});
    ASSERT_TRUE(registered) << registered.error();

    EXPECT_TRUE(Resolved(harness.call_json("data_asset_unregister", R"({"token":"00000000-0000-4000-8000-000000000000"})"), "null"));
    // The unknown token must not have touched the registered bundle.
    EXPECT_TRUE(assets.find(registered->token, "preview.geojson"));
    EXPECT_TRUE(Resolved(harness.call_json("data_asset_unregister", "{\"token\":\"" + registered->token + "\"}"), "null"));
    EXPECT_FALSE(assets.find(registered->token, "preview.geojson"));
    EXPECT_TRUE(Resolved(harness.call_json("data_asset_unregister", "{\"token\":\"" + registered->token + "\"}"), "null"));
}

TEST(DataAssetUnregister, TheBackgroundRuntimeHasNoRegistryAndStillSucceeds) {
    // `true` builds the harness as the background runtime, whose state holds no DataAssets.
    testing::AppHarness harness(true);
    EXPECT_EQ(harness.state().try_get<data_asset_protocol::DataAssets>(), nullptr);
    // The token is not even shaped like the ones above, and the command still answers null.
    EXPECT_TRUE(Resolved(harness.call_json("data_asset_unregister", R"({"token":"abc"})"), "null"));
}

}  // namespace
}  // namespace tellan::app
