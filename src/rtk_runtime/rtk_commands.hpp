// The command-output tool's commands: status, the per-account switch, the install and its
// cancel, with the registry of running installs and their progress events.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/command_params.hpp"
#include "app/command_table.hpp"
#include "app/startup.hpp"
#include "rtk_runtime/rtk_installer.hpp"
#include "runtime_components/install_registry.hpp"
#include "tellan/base/json/value.hpp"

namespace tellan::rtk_runtime {

inline constexpr std::string_view kRtkProgressEvent = "tellan:rtk-install-progress";

// Running installs by request id; at most one per owner.
using ActiveRtkInstalls = runtime_components::InstallRegistry;
ActiveRtkInstalls& active_rtk_installs();

// The status of RTK for one account (keys in byte order). Without a pinned release,
// `supported` is false.
json::Value rtk_status_view(const std::filesystem::path& rtk_dir, const std::string& user_id);

// What an install command runs with; tests replace the release, the interpreter and the CA.
struct RtkCommandSetup {
    std::optional<Package> package = pinned_rtk_package();
    std::string license = std::string(pinned_rtk_license());
    runtime_components::GisRuntime python;
    std::string extra_ca_file;
};

// The window tests' release, its licence and CA, taken from the files they name only when the
// program runs under test automation (a normal start ignores them). In use, they replace the
// pinned release for the whole process: status, switch, install and the turn's `rtkOutput`.
struct RtkTestChannel {
    Package package;
    std::string license;
    std::string ca_file;
};
Result<std::optional<RtkTestChannel>> rtk_test_channel(bool automation, const char* release_file,
                                                       const char* license_file, const char* ca_file);
// Fixed once, at start-up; a later call is ignored.
void use_rtk_test_channel(RtkTestChannel channel);

// The turn's `rtkOutput` for the account: null when the build pins no release, the RTK folder
// is not known or its folders cannot be prepared.
json::Value rtk_output_for_turn(const app::ManagedState& state, const std::string& user_id);

Result<json::Value> rtk_status(app::CommandContext& ctx);
Result<json::Value> rtk_set_enabled(app::CommandContext& ctx, bool value);
Result<json::Value> rtk_install(app::CommandContext& ctx, std::optional<std::string> archivePath, std::string requestId);
Result<json::Value> rtk_install_cancel(app::CommandContext& ctx, std::string requestId);

void add_rtk_commands(app::CommandTable& table);
void add_rtk_setup(app::SetupSteps& steps);

// 1 to 80 bytes of ASCII letters, digits and '-'.
bool valid_request_id(std::string_view id);

}  // namespace tellan::rtk_runtime
