// Transcription of an audio attachment by whisper-cli, one process at a time, and its cancel.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "audio_inputs/speech_runtime.hpp"
#include "tellan/records/attachment_records.hpp"
#include "tellan/base/command_error.hpp"

namespace tellan::audio_inputs {

inline constexpr std::size_t kMaxBase64Chars = 44739250;
inline constexpr std::size_t kMaxAudioBytes = 33554432;
inline constexpr double kMaxSeconds = 600.0;
inline constexpr std::size_t kMaxTranscriptBytes = 1048576;

struct AudioRequest {
    std::string conversation_id;
    std::string request_id;
    std::string name;
    std::string base64;
    std::string wav_base64;
};

// The recording's duration in seconds, when the bytes are the transcription WAV (16 kHz mono
// 16-bit PCM with the canonical 44-byte header).
std::optional<double> transcription_wav_seconds(std::string_view wav);

using CurrentUser = std::function<Result<std::string>()>;

Result<records::DocumentAttachment> add_audio_attachment(const SpeechSetup& setup, const CurrentUser& current_user,
                                                         const AudioRequest& request);
Result<void> cancel_audio_transcription(const CurrentUser& current_user, std::string_view conversation_id,
                                        std::string_view request_id);

}  // namespace tellan::audio_inputs
