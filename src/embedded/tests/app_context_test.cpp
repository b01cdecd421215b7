/*
 * Pins the configuration, package data, permission table and icon that the program is built with,
 * so that a changed value shows up as a failed check. The first test builds one context from the
 * embedded asset table and walks through its parts. The others cover the two parsers with input
 * they must refuse: the PNG decoder and the semantic version parser.
 */
#include "tellan/embedded/app_context.hpp"

#include <gtest/gtest.h>

namespace tellan::embedded {
namespace {

TEST(AppContext, HoldsTheCompiledInConfiguration) {
    auto assets = embedded_asset_table();
    auto context = build_app_context(assets);
    const auto& config = context.config;

    EXPECT_EQ(config.identity.product_name, "Tellan Agent");
    EXPECT_EQ(config.identity.version, "0.2.17");
    EXPECT_EQ(config.identity.identifier, "dev.tellan-agent.desktop");

    // The size is asserted, not just expected, because the next line indexes the first window.
    ASSERT_EQ(config.windows.size(), 1u);
    const auto& main = config.windows[0];
    EXPECT_EQ(main.label, "main");
    EXPECT_EQ(main.url, "index.html");
    EXPECT_EQ(main.title, "Tellan Agent");
    EXPECT_FALSE(main.visible);
    EXPECT_FALSE(main.decorations);
    EXPECT_TRUE(main.shadow);
    EXPECT_EQ(main.width, 1440);
    EXPECT_EQ(main.height, 900);
    EXPECT_EQ(main.min_width, 960);
    EXPECT_EQ(main.min_height, 660);
    // These four are optional, and none may be set: the window has no upper size limit and no
    // fixed position.
    EXPECT_FALSE(main.max_width || main.max_height || main.x || main.y);
    EXPECT_EQ(main.background_color, (Rgba{4, 10, 19, 255}));

    EXPECT_EQ(config.build.dev_url.host, "127.0.0.1");
    EXPECT_EQ(config.build.dev_url.port, 1420);
    EXPECT_EQ(config.build.frontend_dist, "../dist");

    ASSERT_EQ(config.plugins.size(), 1u);
    const auto& updater = config.plugins.at("updater");
    ASSERT_TRUE(updater.is_object());
    ASSERT_EQ(updater.as_object().size(), 4u);
    EXPECT_EQ(*updater.find("dangerousInsecureTransportProtocol"), json::Value(false));
    EXPECT_EQ(*updater.find("requireSignedVersion"), json::Value(true));
    const auto& endpoints = updater.find("endpoints")->as_array();
    ASSERT_EQ(endpoints.size(), 1u);
    EXPECT_TRUE(endpoints[0].as_string().starts_with("https://"));
    EXPECT_TRUE(endpoints[0].as_string().ends_with("/agent-updates/linux-x86_64/latest.json"));
    // Only the length of the key is pinned, not its text.
    EXPECT_EQ(updater.find("pubkey")->as_string().size(), 152u);

    EXPECT_EQ(context.package.name, "Tellan Agent");
    EXPECT_EQ(context.package.version, (SemanticVersion{0, 2, 17, "", ""}));
    EXPECT_EQ(context.package.authors, "");
    EXPECT_EQ(context.package.package_name, "tellan-agent-desktop");

    // The same count as the operation list in command_authority.cpp; adding an operation there
    // means changing it here.
    EXPECT_EQ(context.authority.allow_table().size(), 99u);
    EXPECT_EQ(context.assets.entries().size(), assets.entries().size());
    // Equal data pointers show that the context refers to the same stored bytes and has not copied
    // them.
    EXPECT_EQ(context.assets.find_asset("/index.html")->data(), assets.find_asset("/index.html")->data());
    EXPECT_FALSE(context.app_icon || context.tray_icon || context.global_scripts);

    ASSERT_TRUE(context.default_window_icon);
    EXPECT_EQ(context.default_window_icon->width, 32u);
    EXPECT_EQ(context.default_window_icon->height, 32u);
    // Four bytes per pixel, so 32 x 32 pixels take 4096 bytes.
    EXPECT_EQ(context.default_window_icon->pixels.size(), 32u * 32u * 4u);
}

TEST(AppContext, UnreadableIconIsAnError) {
    const std::uint8_t not_png[] = {1, 2, 3, 4};
    // A failed decode comes back as an empty result, not as an exception or an empty image.
    EXPECT_FALSE(decode_png_rgba(not_png));
    EXPECT_TRUE(load_default_window_icon());
}

TEST(SemanticVersion, ParsesAndRefuses) {
    EXPECT_EQ(parse_semantic_version("0.2.17"), (SemanticVersion{0, 2, 17, "", ""}));
    EXPECT_EQ(parse_semantic_version("1.0.0-rc.1+build.5"), (SemanticVersion{1, 0, 0, "rc.1", "build.5"}));
    // Each text breaks one rule: parts missing, a letter as number, a leading zero in "01.2.3",
    // nothing after '-' or '+', an empty number in "1..3", an empty identifier in "a..b".
    for (auto bad : {"", "1", "1.2", "1.2.x", "01.2.3", "1.2.3-", "1.2.3+", "1..3", "1.2.3-a..b"})
        EXPECT_FALSE(parse_semantic_version(bad)) << bad;
}

}  // namespace
}  // namespace tellan::embedded
