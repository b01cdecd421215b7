// The speech runtime (whisper-cli of whisper.cpp in the `audio-runtime` component), the
// built-in model catalogue, the `audio-models` folder, model checks, and the process-wide
// download slot and transcription registry.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tellan/base/command_error.hpp"
#include "tellan/records/update_records.hpp"

namespace tellan::audio_inputs {

extern const std::string_view kSpeechManifest;
extern const std::string_view kSpeechCatalogue;
extern const std::string_view kEngineVersion;

inline constexpr std::string_view kRuntimeComponent = "audio-runtime";
inline constexpr std::string_view kModelsFolder = "audio-models";
inline constexpr std::string_view kEngineProgram = "whisper-cli";

// What identifies a verified file without reading it again.
struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t mtime_ns = 0;
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

struct VerifiedRuntime {
    std::filesystem::path folder;
    std::map<std::string, FileStamp> files;
};

// Where this process looks for the runtime, the catalogue text and the model host; the
// program fills it at start-up, tests replace it.
struct SpeechSetup {
    std::filesystem::path data_dir;
    // Asked at each verification, so a runtime installed later is found.
    std::function<std::vector<std::filesystem::path>()> runtime_candidates;
    std::string catalogue{kSpeechCatalogue};
    // Base address of the model files, ending in "/".
    std::string model_host = "https://huggingface.co/ggerganov/whisper.cpp/resolve/";
    // The proxy the network settings give for an address (none: direct), or their error.
    std::function<std::expected<std::optional<std::string>, std::string>(std::string_view)> proxy_for_url;
    // Test seam for a loopback fixture; no user setting reaches it.
    std::string extra_ca_file;
    struct Cell {
        std::mutex mutex;
        std::optional<VerifiedRuntime> runtime;
    };
    std::shared_ptr<Cell> verified = std::make_shared<Cell>();
};

// The candidates of this process: the `audio-runtime` component as the runtime-component
// service resolves it, or nothing.
std::vector<std::filesystem::path> speech_runtime_candidates();

// The verified runtime folder. A folder verified earlier is used again while each of its
// files keeps its inode, size and modification time; otherwise it is verified afresh.
Result<VerifiedRuntime> verify_speech_runtime(const SpeechSetup& setup);
// `whisper-cli` of a verified runtime, opened for execution: the descriptor refers to the
// very file that was verified (else AUDIO_RUNTIME_INVALID).
Result<int> open_speech_engine(const VerifiedRuntime& runtime);

Result<records::RuntimeLock> speech_model_catalogue(const SpeechSetup& setup);
Result<records::SpeechModelFile> find_speech_model(const SpeechSetup& setup, std::string_view id);
Result<void> check_speech_language(std::string_view code);
Result<std::filesystem::path> audio_models_dir(const SpeechSetup& setup);
Result<std::filesystem::path> ensure_speech_model(const SpeechSetup& setup, std::string_view id);
Result<std::string> speech_file_sha256(const std::filesystem::path& path, FileStamp* stamp = nullptr);

// The one running model download.
struct DownloadSnapshot {
    std::string model_id;
    std::uint64_t downloaded = 0;
    std::uint64_t total = 0;
};
Result<std::shared_ptr<std::atomic<bool>>> claim_model_download(std::string_view model_id, std::uint64_t total);
void report_download_progress(std::uint64_t downloaded);
void release_model_download(std::string_view model_id);
Result<void> cancel_model_download();
Result<std::optional<DownloadSnapshot>> model_download_snapshot();
Result<void> ensure_no_model_download();

// Transcription requests by their request key.
inline constexpr std::size_t kMaxCancelRecords = 256;
inline constexpr std::chrono::seconds kCancelRecordLife{600};
Result<std::shared_ptr<std::atomic<bool>>> register_transcription(std::string_view key, std::string_view owner,
                                                                  std::string_view conversation_id);
Result<void> record_transcription_cancel(std::string_view key, std::string_view owner, std::string_view conversation_id);
void finish_transcription(std::string_view key);
Result<void> ensure_no_transcription_running();
// Test seam: the number of entries and whether `key` has one that is running.
std::size_t transcription_entries();
// Test seam: ages every entry by `by`.
void age_transcription_entries(std::chrono::seconds by);

}  // namespace tellan::audio_inputs
