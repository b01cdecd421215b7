#include "desktop_program.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "activity_telemetry/activity_consent.hpp"
#include "agent_memory/memory_commands.hpp"
#include "agent_tasks/setup.hpp"
#include "ai_schedules/setup.hpp"
#include "ai_channels/setup.hpp"
#include "attachment_inputs/attachment_commands.hpp"
#include "audio_inputs/audio_commands.hpp"
#include "app/managed_state.hpp"
#include "app/source_commands.hpp"
#include "background_runtime/client.hpp"
#include "background_runtime/server.hpp"
#include "background_runtime/setup.hpp"
#include "cache_management/cache_commands.hpp"
#include "cache_management/cache_operations.hpp"
#include "codex_runtime/channel_routes.hpp"
#include "codex_runtime/commands.hpp"
#include "codex_runtime/plugin_hook_calls.hpp"
#include "codex_runtime/embedded_data.hpp"
#include "codex_runtime/host_process.hpp"
#include "codex_runtime/turn.hpp"
#include "codex_runtime/turn_extensions.hpp"
#include "context_settings/context_settings.hpp"
#include "data_credentials/tiles3d_commands.hpp"
#include "data_jobs/data_download_commands.hpp"
#include "data_schedules/data_schedule_runner.hpp"
#include "data_schedules/data_schedule_store.hpp"
#include "desktop_backups/quiet_stores.hpp"
#include "desktop_settings/desktop_settings.hpp"
#include "desktop_settings/settings_commands.hpp"
#include "desktop_settings/update_install.hpp"
#include "download_telemetry/telemetry_consent.hpp"
#include "desktop_shell/desktop_window.hpp"
#include "desktop_shell/quit.hpp"
#include "extensions/extension_network.hpp"
#include "execution_safety/setup.hpp"
#include "extensions/extension_commands.hpp"
#include "extensions/extension_listing.hpp"
#include "extensions/mcp_call_commands.hpp"
#include "extensions/mcp_call_records.hpp"
#include "extensions/plugin_hooks/hook_commands.hpp"
#include "extensions/plugin_hooks/hook_recorded_call.hpp"
#include "extensions/plugin_hooks/runtime_skills.hpp"
#include "extensions/plugin_marketplace/marketplace_commands.hpp"
#include "extensions/plugin_package/plugin_commands.hpp"
#include "history_recovery/history_backups.hpp"
#include "imagery_partition/partition_commands.hpp"
#include "imagery_recovery/recovery_commands.hpp"
#include "imagery_task_cleanup/imagery_tasks.hpp"
#include "mcp_interaction/commands.hpp"
#include "mcp_interaction/interactions.hpp"
#include "mcp_oauth/commands.hpp"
#include "online_exports/online_kind.hpp"
#include "online_inputs/online_commands.hpp"
#include "planning_requirements/planning_requirements.hpp"
#include "data_inputs/data_commands.hpp"
#include "sql_connections/sql_commands.hpp"
#include "raster_exports/raster_kind.hpp"
#include "gis_components/gis_commands.hpp"
#include "headless_tools/window_tools.hpp"
#include "rtk_runtime/rtk_commands.hpp"
#include "schedules/plan_schedule_runner.hpp"
#include "services/setup.hpp"
#include "source_creator/source_catalog.hpp"
#include "source_creator/source_creator_catalog.hpp"
#include "workflow_verify/verify.hpp"

namespace tellan {

app::SetupSteps desktop_setup_steps() {
    app::SetupSteps steps;
    services::add_setup_steps(steps);
    ai_channels::add_setup_steps(steps);
    execution_safety::add_setup_steps(steps);
    agent_memory::add_setup_steps(steps);
    attachment_inputs::add_setup_steps(steps);
    audio_inputs::add_setup_steps(steps);
    context_settings::add_setup_steps(steps);
    steps.commands.push_back(planning_requirements::add_planning_requirements_commands);
    codex_runtime::add_setup_steps(steps);
    agent_tasks::add_setup_steps(steps);
    // The catalogue tools of a window turn that the page does not carry out itself.
    steps.commands.push_back(&headless_tools::add_window_tool_commands);
    // Workflow checks other than "native" run on the conversation's workspace.
    steps.managed_state.push_back({"execution records", [](app::ManagedState& state, const app::AppState&)
                                                            -> std::expected<void, std::string> {
        state.emplace<codex_runtime::WorkflowChecks>(codex_runtime::WorkflowChecks{
            [&state](const json::Value& check, const std::string& owner, const std::string& conversation_id,
                     const std::atomic<bool>& stop) {
                return workflow_verify::verify_workspace_artifact(state, owner, conversation_id, check, stop);
            }});
        return {};
    }});
    // The policy's facts: the background runtime's status (a window turn asks it), the
    // revision of the owner's extensions and the turn's source readiness.
    steps.managed_state.push_back({"policy facts", [](app::ManagedState& state, const app::AppState&)
                                                       -> std::expected<void, std::string> {
        codex_runtime::PolicyFactSources sources;
        sources.background_runtime = [&state]() -> std::function<json::Value()> {
            const auto* client = state.try_get<background_runtime::BackgroundClient>();
            if (!client) return [] { return json::object({{"running", false}, {"error", "BACKGROUND_OFFLINE"}}); };
            auto pending = std::make_shared<background_runtime::BackgroundClient::Pending>(client->observe_begin());
            return [pending]() -> json::Value {
                auto status = pending->finish();
                if (status) return std::move(*status);
                const json::Value* code = status.error().is_object() ? status.error().find("code") : nullptr;
                return json::object({{"running", false},
                                     {"error", code && code->is_string() ? code->as_string() : "BACKGROUND_OFFLINE"}});
            };
        };
        sources.connections_revision = [&state](const std::string& owner) -> std::optional<std::string> {
            const auto* extensions = state.try_get<mcp_credentials::ExtensionState>();
            if (!extensions) return std::nullopt;
            auto revision = extensions::extensions_revision(*extensions, owner);
            if (!revision) return std::nullopt;
            return std::move(*revision);
        };
        sources.source_readiness = [&state](const json::Value& task_state) {
            return source_creator::collect_task_source_credentials(app::source_secrets(state), task_state);
        };
        state.emplace<codex_runtime::PolicyFactSources>(std::move(sources));
        return {};
    }});
    // Each turn mirrors the account's skills into its home and hands Codex its connectors.
    steps.managed_state.push_back({"turn extensions", [](app::ManagedState& state, const app::AppState&)
                                                          -> std::expected<void, std::string> {
        state.emplace<codex_runtime::TurnExtensions>(codex_runtime::TurnExtensions{
            [&state](const std::filesystem::path& account_home, const std::string& owner) -> Result<json::Value> {
                auto* extensions = state.try_get<mcp_credentials::ExtensionState>();
                if (!extensions) return json::Value(json::Object{});
                return plugins::runtime_turn_extensions(*extensions, account_home, owner);
            }});
        return {};
    }});
    // The reviewed hooks of the owner's plug-ins reach each turn; their MCP tool calls go
    // through the recorded MCP tool call.
    steps.managed_state.push_back({"plug-in hooks", [](app::ManagedState& state, const app::AppState&)
                                                        -> std::expected<void, std::string> {
        codex_runtime::PluginHookSources sources;
        sources.groups = [&state](const std::string& owner) -> Result<json::Value> {
            auto* extensions = state.try_get<mcp_credentials::ExtensionState>();
            if (!extensions) return json::Value();
            return plugins::plugin_hook_groups(*extensions, owner);
        };
        sources.call = [&state](const codex_runtime::PluginHookCall& call) -> Result<json::Value> {
            auto* extensions = state.try_get<mcp_credentials::ExtensionState>();
            if (!extensions) return fail("PLUGIN_NOT_FOUND", "未找到当前账号的插件");
            auto env = extensions::mcp_call_env(state);
            plugins::HookRunContext context{extensions, env.account, plugins::hook_call_recorded(env), nullptr};
            if (env.interactions)
                context.requests_clear = [interactions = env.interactions](const std::string& execution_id) {
                    mcp_interaction::mcp_requests_discard_run(*interactions, execution_id);
                };
            return plugins::plugin_hook_mcp_run(
                context, plugins::HookCallInputs{call.owner, call.conversation_id, call.execution_id, call.target,
                                                 call.arguments, call.turn_stop, call.cancel, call.background});
        };
        state.emplace<codex_runtime::PluginHookSources>(std::move(sources));
        return {};
    }});
    // The host's inline map results join the MCP call records.
    steps.managed_state.push_back({"embedded results", [](app::ManagedState& state, const app::AppState&)
                                                           -> std::expected<void, std::string> {
        state.emplace<codex_runtime::EmbeddedResults>(codex_runtime::EmbeddedResults{
            [&state](const std::string& owner, const std::string& conversation_id, const std::string& connector_id,
                     const std::string& tool_name, const json::Value& arguments, const std::string& execution_id,
                     json::Value result) -> Result<json::Value> {
                auto* extensions = state.try_get<mcp_credentials::ExtensionState>();
                if (!extensions) return fail("MCP_RESULT_UNKNOWN", "本机结果记录不可用");
                return extensions::embedded_mcp_result_store(*extensions, owner, conversation_id, connector_id,
                                                             tool_name, arguments, execution_id, std::move(result));
            }});
        return {};
    }});
    // Agent turns on a personal channel are served by that channel.
    steps.managed_state.push_back({"ModelRoutes", [](app::ManagedState& state, const app::AppState&)
                                                      -> std::expected<void, std::string> {
        codex_runtime::install_channel_routes(state);
        return {};
    }});
    background_runtime::add_setup_steps(steps);
    data_jobs::add_data_download_setup(steps);
    raster_exports::add_setup_steps(steps);
    online_exports::add_online_exports_setup(steps);
    data_credentials::add_data_credentials_setup(steps);
    source_creator::add_source_creator_setup(steps);
    imagery_task_cleanup::add_imagery_task_setup(steps);
    imagery_recovery::add_imagery_recovery_setup(steps);
    imagery_partition::add_imagery_partition_setup(steps);
    history_recovery::add_history_recovery_setup(steps);
    online_inputs::add_online_inputs_setup(steps);
    sql_connections::add_sql_connections_setup(steps);
    data_inputs::add_data_inputs_setup(steps);
    cache_management::add_cache_setup(steps);
    desktop_settings::add_desktop_settings_setup(steps);
    download_telemetry::add_download_telemetry_setup(steps);
    activity_telemetry::add_activity_telemetry_setup(steps);
    // A task clean-up takes the data schedules' gate, so that it never interleaves with a tick
    // or a schedule command that is about to use the task.
    steps.managed_state.push_back({"data-schedule gate of clean-ups", [](app::ManagedState& state, const app::AppState&)
                                                                          -> std::expected<void, std::string> {
        data_jobs::data_downloads(state).schedule_gate = [] { return std::unique_lock(data_schedules::gate()); };
        return {};
    }});
    // The plan-schedule runner, then the data-schedule runner; a stop takes the data-schedule
    // gate after the plan-schedule gate and before the AI-schedule gate (the command server's
    // step put that one in already).
    steps.background.push_back({"plan and data schedule runners", [](app::ManagedState& state, const app::AppState&)
                                                                       -> std::expected<void, std::string> {
        if (auto* activity = state.try_get<background_runtime::RuntimeActivity>())
            activity->stop_gates.insert(activity->stop_gates.begin(), &data_schedules::gate());
        if (auto spawned = schedules::spawn_plan_schedule_runner(state, &background_runtime::stopping); !spawned)
            return spawned;
        return data_schedules::spawn_data_schedule_runner(state, &background_runtime::stopping);
    }});
    mcp_interaction::add_interaction_setup(steps);
    mcp_oauth::add_oauth_setup(steps);
    extensions::add_extension_setup(steps);
    plugins::add_plugin_setup(steps);
    steps.commands.push_back(&plugins::add_plugin_hook_commands);
    steps.commands.push_back(&marketplace::add_marketplace_commands);
    steps.desktop.push_back({"MCP request events", [](app::ManagedState& state, const app::AppState&)
                                                       -> std::expected<void, std::string> {
        if (auto* table = state.try_get<mcp_interaction::McpInteractions>())
            table->changed = [&state] {
                desktop_shell::emit_event(state, mcp_interaction::kRequestsChangedEvent, "null");
            };
        return {};
    }});
    rtk_runtime::add_rtk_setup(steps);
    gis_components::add_gis_setup(steps);
    // A closed window stops the data tasks and then the cache operations of this process;
    // the quit is refused while a cache operation of this process runs.
    steps.desktop.push_back({"window and quit hooks", [](app::ManagedState& state, const app::AppState&)
                                                          -> std::expected<void, std::string> {
        if (auto* hooks = state.try_get<desktop_shell::WindowDestroyedHooks>())
            hooks->add([&state] {
                data_jobs::data_downloads(state).running.cancel_all();
                cache_management::cancel_running_cache_operations();
            });
        if (auto* quit = state.try_get<desktop_shell::QuitSteps>()) {
            // The agent runtime first: a running turn refuses the quit, and no turn starts
            // while the rest is asked; then the cache operations.
            if (auto codex = state.shared<codex_runtime::CodexState>()) {
                auto hold = std::make_shared<codex_runtime::CodexQuitHold>(codex);
                quit->add_guard([hold] { return hold->take(); }, [hold] { hold->release(); });
                quit->add_stop([hold] { hold->stop(); });
            }
            quit->add_guard([] { return cache_management::ensure_idle(); });
        }
        return {};
    }});
    // A backup or an install holds the agent runtime as the quit does, ends its hosts, and
    // waits for the agent tasks the background runtime runs.
    steps.desktop.push_back({"store guards", [](app::ManagedState& state, const app::AppState&)
                                                 -> std::expected<void, std::string> {
        auto& guards = state.emplace<desktop_backups::StoreGuards>();
        if (auto codex = state.shared<codex_runtime::CodexState>()) {
            guards.agent_quit_guard = [codex]() -> Result<std::shared_ptr<void>> {
                auto guard = codex_runtime::codex_state_quit_guard(*codex);
                if (!guard) return std::unexpected(guard.error());
                return std::shared_ptr<void>(std::move(*guard));
            };
            guards.agent_reset = [codex] { codex_runtime::codex_state_reset(*codex); };
        }
        // A runtime that does not answer runs none; the maintenance then answers for it.
        guards.running_agent_tasks = [&state]() -> std::size_t {
            const auto* client = state.try_get<background_runtime::BackgroundClient>();
            if (!client || client->stopped()) return 0;
            auto status = client->observe();
            if (!status) return 0;
            const json::Value* turns = status->find("activeAiTurns");
            return turns && turns->kind() == json::Kind::unsigned_integer ? static_cast<std::size_t>(turns->as_u64()) : 0;
        };
        return {};
    }});
    // The quit holds the background runtime down once every other guard let it through.
    steps.desktop.push_back({"quit hold", [](app::ManagedState& state, const app::AppState&)
                                              -> std::expected<void, std::string> {
        auto* quit = state.try_get<desktop_shell::QuitSteps>();
        auto hold = state.shared<background_runtime::QuitHold>();
        if (!quit || !hold) return {};
        quit->add_guard([hold] { return hold->guard(); }, [hold] { hold->release(); });
        quit->add_stop([hold] { hold->stop(); });
        return {};
    }});
    // The AI-schedule worker is the last worker the runtime starts.
    ai_schedules::add_setup_steps(steps);
    return steps;
}

int run_desktop_program(int argc, char** argv, const app::SetupSteps& steps) {
    const std::span<const char* const> args(argv, static_cast<size_t>(argc));
    const bool automation =
        desktop_shell::test_automation_requested(args, std::getenv(desktop_shell::kTestAutomationVariable));
    desktop_shell::allow_test_automation(automation);
    // The runtime this process starts takes the same test channels, through the same check.
    if (automation) background_runtime::set_runtime_arguments({std::string(desktop_shell::kTestAutomationSwitch)});
    // The window tests give the program a loopback update channel; no other start can.
    const char* endpoint = std::getenv("TELLAN_TEST_UPDATE_ENDPOINT");
    const char* key = std::getenv("TELLAN_TEST_UPDATE_KEY");
    const char* ca = std::getenv("TELLAN_TEST_UPDATE_CA");
    if (automation && endpoint && key)
        desktop_settings::use_test_update_channel({endpoint, key, ca ? std::string(ca) : std::string()});
    // The programs an installed update's restart starts are driven by the tests too, and give
    // the new version the tests' start limit.
    if (automation) desktop_settings::use_restart_arguments({std::string(desktop_shell::kTestAutomationSwitch)});
    if (const char* limit = std::getenv("TELLAN_TEST_UPDATE_START_SECONDS"); automation && limit) {
        std::uint32_t seconds = 0;
        const std::string_view text(limit);
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
        if (ec == std::errc() && end == text.data() + text.size() && seconds > 0) desktop_settings::use_test_start_limit(seconds);
    }
    // And a GIS component catalogue served on loopback, under the same switch only.
    auto gis = gis_components::gis_test_channel(automation, std::getenv("TELLAN_TEST_GIS_CATALOG"), ca);
    if (!gis) std::fprintf(stderr, "Tellan test GIS catalogue ignored: %s\n", gis.error().message.c_str());
    else if (*gis) gis_components::use_gis_test_channel(std::move(**gis));
    // And an RTK release with its licence.
    auto rtk = rtk_runtime::rtk_test_channel(automation, std::getenv("TELLAN_TEST_RTK_RELEASE"),
                                             std::getenv("TELLAN_TEST_RTK_LICENSE"), ca);
    if (!rtk) std::fprintf(stderr, "Tellan test RTK release ignored: %s\n", rtk.error().message.c_str());
    else if (*rtk) rtk_runtime::use_rtk_test_channel(std::move(**rtk));
    // And a speech model catalogue and host.
    auto speech = audio_inputs::speech_test_channel(automation, std::getenv("TELLAN_TEST_SPEECH_CATALOG"),
                                                    std::getenv("TELLAN_TEST_SPEECH_MODEL_HOST"), ca);
    if (!speech) std::fprintf(stderr, "Tellan test speech catalogue ignored: %s\n", speech.error().message.c_str());
    else if (*speech) audio_inputs::use_speech_test_channel(std::move(**speech));
    // And a repository host for the plug-in marketplaces.
    const char* github_api = std::getenv("TELLAN_TEST_GITHUB_API");
    const char* github_raw = std::getenv("TELLAN_TEST_GITHUB_RAW");
    if (automation && github_api && github_raw) {
        extensions::TestRepositoryHost host{github_api, github_raw, ca ? std::string(ca) : std::string(), {}};
        const char* connect = std::getenv("TELLAN_TEST_GITHUB_CONNECT");
        for (std::string_view rest = connect ? connect : ""; !rest.empty();) {
            const auto comma = rest.find(',');
            host.connect_to.emplace_back(rest.substr(0, comma));
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        }
        extensions::use_test_repository_host(std::move(host));
    }
    // And a shorter deadline of the agent's tool calls, which a step of the user's outlasts.
    if (const char* deadline = std::getenv("TELLAN_TEST_TOOL_DEADLINE_MS"); automation && deadline) {
        long ms = 0;
        const std::string_view text(deadline);
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
        if (ec == std::errc() && end == text.data() + text.size() && ms > 0)
            codex_runtime::use_test_tool_deadline(std::chrono::milliseconds(ms));
    }
    // And a smaller bound of the turns running at once, which a few conversations waiting on
    // cards reach.
    if (const char* limit = std::getenv("TELLAN_TEST_TURN_LIMIT"); automation && limit) {
        std::size_t turns = 0;
        const std::string_view text(limit);
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), turns);
        if (ec == std::errc() && end == text.data() + text.size() && turns > 0) codex_runtime::use_test_turn_limit(turns);
    }
    const app::WindowShell shell{desktop_shell::register_desktop_shell, desktop_shell::run_desktop_window};
    return app::run(args, steps, &shell);
}

}  // namespace tellan
