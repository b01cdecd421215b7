// The speech commands of the web view and their set-up.
#pragma once

#include <optional>
#include <string>

#include "app/startup.hpp"
#include "tellan/base/command_error.hpp"

namespace tellan::app {
class CommandTable;
}

namespace tellan::audio_inputs {

void add_audio_commands(app::CommandTable& table);
void add_setup_steps(app::SetupSteps& steps);

// A model catalogue and host on loopback for the window tests: only under test automation,
// with an https host ending in "/". Fixed once, at start-up.
struct SpeechTestChannel {
    std::string catalogue;
    std::string model_host;
    std::string ca_file;
};
Result<std::optional<SpeechTestChannel>> speech_test_channel(bool automation, const char* catalogue_file,
                                                             const char* model_host, const char* ca_file);
void use_speech_test_channel(SpeechTestChannel channel);

}  // namespace tellan::audio_inputs
