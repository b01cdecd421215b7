// A real turn of an account whose command-output tool is installed and switched on: the host
// is handed the tool and its instructions say that outputs may be summarised.
#include "rtk_runtime/rtk_commands.hpp"
#include "tellan/base/digest.hpp"
#include "turn_world.hpp"

namespace tellan::codex_runtime::testing {
namespace turn_rtk_test {

TEST(TurnRtk, AnAccountsVerifiedToolThatIsSwitchedOnReachesTheAgentsInstructions) {
    if (sandbox_hides_build_tree())
        GTEST_SKIP() << "Codex's sandbox mounts an empty temporary folder, and this build tree lies inside it";
    World world("rtk-turn");
    // The folder cell is filled once per process: whichever folder it holds is the one used.
    rtk_runtime::set_rtk_runtime_dir(world.root / "data");
    const auto dir = rtk_runtime::rtk_runtime_dir().value();
    const std::string body = "#!/bin/sh\ncat\n";
    const std::string license = "licence\n";
    auto& setup = world.state.emplace<rtk_runtime::RtkCommandSetup>();
    setup.package = rtk_runtime::Package{"0.40.0", "https://localhost:1/none", "rtk.tar.gz", 1, std::string(64, '0'),
                                         "rtk", body.size(), sha256_hex(body), sha256_hex(license)};
    const auto install = rtk_runtime::rtk_install_dir(dir, *setup.package);
    stdfs::create_directories(install);
    std::ofstream(install / "rtk") << body;
    std::ofstream(install / "LICENSE.txt") << license;
    ASSERT_TRUE(rtk_runtime::rtk_install_verified(install, *setup.package));
    ASSERT_TRUE(rtk_runtime::save_rtk_enabled(dir, "user-1", true));

    world.gateway.script_generation(text_answer("done"));
    auto ended = world.call("codex_turn", world.turn_args(uuid(41), 1)).get();
    ASSERT_TRUE(ended.ok) << ended.json;
    // Codex's session record of the turn holds the developer instructions the host gave it.
    bool instructed = false;
    for (const auto& entry : stdfs::recursive_directory_iterator(world.root / "data" / "codex-runtime")) {
        if (!entry.is_regular_file() || !entry.path().filename().string().starts_with("rollout-")) continue;
        std::ifstream in(entry.path());
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        instructed = instructed || text.find("Successful supported command outputs may be summarized locally") != std::string::npos;
    }
    EXPECT_TRUE(instructed);
}

}  // namespace turn_rtk_test
}  // namespace tellan::codex_runtime::testing
