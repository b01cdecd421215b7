// The download of one catalogue speech model into `audio-models`, streamed, checked against
// the catalogue's size and digest, and renamed into place.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "audio_inputs/speech_runtime.hpp"
#include "tellan/base/command_error.hpp"
#include "tellan/base/json/value.hpp"

namespace tellan::audio_inputs {

// Receives the progress events {phase, downloaded, total} as JSON texts; failures to deliver
// are the receiver's own.
using ProgressSink = std::function<void(std::string json)>;

// The settings view after the model was installed.
Result<json::Value> download_speech_model(const SpeechSetup& setup, std::string_view model_id, const ProgressSink& progress);

}  // namespace tellan::audio_inputs
