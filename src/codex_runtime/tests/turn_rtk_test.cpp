// Real turns of an account whose command-output tool is installed and switched on: the host
// is handed the tool, its instructions say that outputs may be summarised, and a known
// command's long output reaches the model as the tool's summary until the account switches
// it off.
#include "rtk_runtime/rtk_commands.hpp"
#include "tellan/base/digest.hpp"
#include "turn_world.hpp"

namespace tellan::codex_runtime::testing {
namespace turn_rtk_test {

TEST(TurnRtk, AnAccountsSwitchedOnToolIsInTheInstructionsAndSummarisesAKnownCommandsOutput) {
    if (sandbox_hides_build_tree())
        GTEST_SKIP() << "Codex's sandbox mounts an empty temporary folder, and this build tree lies inside it";
    World world("rtk-turn");
    // The folder cell is filled once per process: whichever folder it holds is the one used.
    rtk_runtime::set_rtk_runtime_dir(world.root / "data");
    const auto dir = rtk_runtime::rtk_runtime_dir().value();
    // Reads what it is given and answers a one-line summary (the tool runs without PATH).
    const std::string body = "#!/bin/sh\nwhile read -r line; do :; done\necho condensed notes\n";
    const std::string license = "licence\n";
    auto& setup = world.state.emplace<rtk_runtime::RtkCommandSetup>();
    setup.package = rtk_runtime::Package{"0.40.0", "https://localhost:1/none", "rtk.tar.gz", 1, std::string(64, '0'),
                                         "rtk", body.size(), sha256_hex(body), sha256_hex(license)};
    const auto install = rtk_runtime::rtk_install_dir(dir, *setup.package);
    stdfs::create_directories(install);
    std::ofstream(install / "rtk") << body;
    stdfs::permissions(install / "rtk", stdfs::perms::owner_all | stdfs::perms::group_read | stdfs::perms::group_exec |
                                            stdfs::perms::others_read | stdfs::perms::others_exec);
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

    std::string notes;
    for (int i = 1; i <= 40; ++i) notes += "line " + std::to_string(i) + " of the field notes\n";
    std::ofstream(world.workspace / "notes.txt") << notes;
    const auto command_output = [&](int run) {
        world.gateway.script_generation(
            {{"generation", generation_record("", calls({{"call_1", "exec_command", json::object({{"cmd", "grep -n line notes.txt"}})}})), 0}});
        world.gateway.script_generation(text_answer("done"));
        auto reply = world.call("codex_turn", world.turn_args(uuid(41 + run), static_cast<std::uint32_t>(1 + run))).get();
        EXPECT_TRUE(reply.ok) << reply.json;
        // The thread's earlier calls come first.
        const auto outputs = call_outputs(world);
        EXPECT_EQ(outputs.size(), static_cast<size_t>(run));
        return outputs.empty() ? std::string() : outputs.back();
    };
    const auto summarised = command_output(1);
    EXPECT_NE(summarised.find("[RTK summary: grep; original stdout retained in local execution history]\ncondensed notes"),
              std::string::npos) << summarised;
    EXPECT_EQ(summarised.find("40:line 40 of the field notes"), std::string::npos) << summarised;

    ASSERT_TRUE(rtk_runtime::save_rtk_enabled(dir, "user-1", false));
    const auto whole = command_output(2);
    EXPECT_EQ(whole.find("RTK summary"), std::string::npos) << whole;
    EXPECT_NE(whole.find("40:line 40 of the field notes"), std::string::npos) << whole;
}

}  // namespace turn_rtk_test
}  // namespace tellan::codex_runtime::testing
