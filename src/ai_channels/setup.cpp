/*
 * Queues the AI channels' part of program start: one managed-state step builds the `AiChannels`
 * store and the generation reader, and one command step fills the table. Both users of the store
 * share a single `AiChannels`, so folder and key store must be set before it is managed.
 */
#include "ai_channels/setup.hpp"

#include "ai_channels/channel_commands.hpp"
#include "ai_channels/channel_generation.hpp"
#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "app/managed_state.hpp"
#include "services/hosted_generation.hpp"
#include "sponsored_channels/sponsor_catalogue.hpp"

namespace tellan::ai_channels {

void add_setup_steps(app::SetupSteps& steps) {
    steps.managed_state.push_back(
        {"AiChannels", [](app::ManagedState& state, const app::AppState& app) -> std::expected<void, std::string> {
             // Keys live in the Secret Service only: without it, key operations fail with
             // AI_KEY_STORAGE rather than fall back to a file.
             auto channels = std::make_shared<AiChannels>();
             channels->folder = app.data_dir / "ai-channels";
             channels->keys = std::shared_ptr<platform::CredentialStore>(platform::make_session_store());
             state.manage<AiChannels>(channels);
             install_generation_records(state, channels);
             return {};
         }});
    steps.commands.push_back(add_ai_channel_commands);
}

void install_generation_records(app::ManagedState& state, std::shared_ptr<AiChannels> channels) {
    state.manage<services::GenerationRecords>(std::make_shared<services::GenerationRecords>(
        services::GenerationRecords{[channels](const std::string& owner, const std::string& id) {
            return agent_generation_read(*channels, owner, id);
        }}));
}

void add_ai_channel_commands(app::CommandTable& table) {
    add_channel_commands(table);
    sponsored_channels::add_sponsor_commands(table);
}

}  // namespace tellan::ai_channels
