// The GIS skill commands: the status list, the readiness of one skill, its install with the
// registry of running installs and their progress events, and the cancel of an install.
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
#include "gis_components/gis_installer.hpp"
#include "gis_components/gis_skills.hpp"
#include "runtime_components/install_registry.hpp"

namespace tellan::gis_components {

inline constexpr std::string_view kGisProgressEvent = "tellan:gis-install-progress";

// Running installs by request id, each with its owner and cancel flag.
using ActiveGisInstalls = runtime_components::InstallRegistry;
ActiveGisInstalls& active_gis_installs();

// Replaces the process-wide root, catalogue and interpreter (tests, the window tests).
struct GisCommandSetup {
    GisInstallSetup install;
};

// The window tests' component catalogue and CA, taken from the files they name only when the
// program runs under test automation (a normal start ignores them). In use, the catalogue
// replaces the pinned one for the whole process: the installs, the status list and every
// GIS Python launch resolve against it.
struct GisTestChannel {
    records::Catalog catalog;
    std::string ca_file;
};
Result<std::optional<GisTestChannel>> gis_test_channel(bool automation, const char* catalog_file, const char* ca_file);
// Fixed once, at start-up; a later call is ignored.
void use_gis_test_channel(GisTestChannel channel);

using mcp_credentials::ExtensionState;

Result<json::Value> gis_skills_list(app::CommandContext& ctx, app::Managed<ExtensionState> extensions);
Result<json::Value> gis_install_prepare(app::CommandContext& ctx, app::Managed<ExtensionState> extensions, std::string id,
                                        std::optional<bool> requireTools);
Result<json::Value> gis_skill_install(app::CommandContext& ctx, app::Managed<ExtensionState> extensions, std::string id,
                                      std::optional<std::string> directory, std::optional<std::string> requestId);
Result<json::Value> gis_install_cancel(app::CommandContext& ctx, std::string requestId);

void add_gis_commands(app::CommandTable& table);
void add_gis_setup(app::SetupSteps& steps);

}  // namespace tellan::gis_components
