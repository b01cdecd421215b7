// The speech preferences (`settings.json` in `audio-models`), the settings view and the
// settings and model commands.
#pragma once

#include <string>
#include <string_view>

#include "audio_inputs/speech_runtime.hpp"
#include "tellan/base/command_error.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/base/json/value.hpp"

namespace tellan::audio_inputs {

// The initial values are what a user without a saved file gets. `model` is a catalogue id, not a
// file name.
struct Preferences {
    std::string model = "base";
    std::string language = "auto";
    friend bool operator==(const Preferences&, const Preferences&) = default;
};
// Unknown keys are skipped, but both fields must be present. The order here is also the order of
// the array form: `["tiny","ja"]` gives model tiny and language ja.
constexpr auto json_record(json::tag<Preferences>) {
    using namespace json::decl;
    return record<Preferences>("Preferences", skipping, field("model", &Preferences::model),
                               field("language", &Preferences::language));
}

// The limit is inclusive: 4096 bytes are accepted, 4097 refused.
inline constexpr std::size_t kMaxSettingsBytes = 4096;

Result<Preferences> load_speech_preferences(const SpeechSetup& setup);
Result<json::Value> speech_settings_view(const SpeechSetup& setup);

// Needs an installed model that passes its check.
Result<json::Value> set_speech_settings(const SpeechSetup& setup, std::string_view model, std::string_view language);
Result<json::Value> remove_speech_model(const SpeechSetup& setup, std::string_view model_id);

}  // namespace tellan::audio_inputs
