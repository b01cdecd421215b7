/*
 * Turns an uploaded recording and its WAV rendering into a stored attachment with a transcript, by
 * running one external engine process at a time. add_audio_attachment validates the request,
 * registers it to obtain a shared cancel flag, creates a work folder, verifies runtime and model,
 * waits for the process-wide slot, and then runs the engine on a file in that folder.
 * cancel_audio_transcription works from another thread by recording a cancel, which the add
 * notices at its next poll. Two scope guards return the slot and undo the registration and folder
 * on every way out.
 */
#include "audio_inputs/transcription.hpp"

#include <unistd.h>

#include <cmath>
#include <limits>
#include <semaphore>

#include "attachment_inputs/attachment_store.hpp"
#include "audio_inputs/speech_settings.hpp"
#include "tellan/base/base64.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/base/process/child.hpp"
#include "tellan/base/text.hpp"

namespace tellan::audio_inputs {
namespace {

namespace stdfs = std::filesystem;

// Used both for waiting on the slot and for waiting on the engine, so a cancel is noticed within
// roughly 100 ms in either place.
constexpr auto kTick = std::chrono::milliseconds(100);
// Counted from the moment the engine is being watched; time spent waiting for the slot does not
// use it up.
constexpr auto kRunLimit = std::chrono::seconds(900);
constexpr std::string_view kCancelled = "音频转写已取消";

// The function-local static is shared by all callers in the process and initialised once even when
// threads race to the first call.
std::counting_semaphore<1>& transcription_slot() {
    static std::counting_semaphore<1> slot(1);
    return slot;
}

// Gives the permit back once, when the process has ended or the command leaves.
class SlotPermit {
public:
    SlotPermit() = default;
    SlotPermit(const SlotPermit&) = delete;
    SlotPermit& operator=(const SlotPermit&) = delete;
    ~SlotPermit() { release(); }
    // Only records ownership. Call it after try_acquire_for has succeeded, or release() would
    // return a permit nobody took.
    void take() { held_ = true; }
    // May be called repeatedly: the add calls it when the engine ends and the destructor calls it
    // again. Without held_ the second call would raise the semaphore above its maximum of 1.
    void release() {
        if (held_) transcription_slot().release();
        held_ = false;
    }

private:
    bool held_ = false;
};

// Clean-up of one request: its registration, then the work folder's two files and the
// folder itself when it is empty.
class TranscriptionWorkDir {
public:
    // Build this only after registration succeeded. Built earlier, a refused duplicate would end
    // the registration of the request still running under the same id and delete its files.
    TranscriptionWorkDir(std::string key, stdfs::path dir) : key_(std::move(key)), dir_(std::move(dir)) {}
    TranscriptionWorkDir(const TranscriptionWorkDir&) = delete;
    TranscriptionWorkDir& operator=(const TranscriptionWorkDir&) = delete;
    ~TranscriptionWorkDir() {
        finish_transcription(key_);
        // The error_code overloads keep the destructor from throwing, and removing a file that was
        // never written is not an error. The folder removal is not recursive, so unexpected
        // content stays on disk.
        std::error_code ec;
        stdfs::remove(dir_ / "input.wav", ec);
        stdfs::remove(dir_ / "output.txt", ec);
        stdfs::remove(dir_, ec);
    }
    const stdfs::path& dir() const { return dir_; }

private:
    std::string key_;
    stdfs::path dir_;
};

// Little-endian read; the caller guarantees that at + 3 is inside the view. Going through unsigned
// char stops bytes above 0x7f from sign-extending: 80 3e 00 00 gives 0x3e80, which is 16000.
std::uint32_t u32_at(std::string_view b, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}
std::uint32_t u16_at(std::string_view b, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8;
}

bool accepted_extension(std::string_view name) {
    // Only the part after the last dot counts, compared exactly after ASCII lower-casing:
    // "a.b.MP3" passes, while "voice.wav " fails on its trailing space.
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return false;
    std::string ext(name.substr(dot + 1));
    for (auto& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (std::string_view ok : {"wav", "mp3", "m4a", "ogg", "aac", "flac", "webm", "opus"})
        if (ext == ok) return true;
    return false;
}

// The tool's outcome: an exit, or the error that ended the wait.
Result<process::Exit> run_engine(process::Child& child, const std::atomic<bool>& cancel) {
    const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
    while (true) {
        // The exit is looked at before the flag, so an engine that has already finished wins over
        // a simultaneous cancel; the add checks the flag again before saving.
        if (auto exit = child.wait_for(kTick)) return *exit;
        if (cancel.load()) {
            child.kill();
            return fail("AUDIO_CANCELLED", std::string(kCancelled));
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            child.kill();
            return fail("AUDIO_TIMEOUT", "音频转写超时，请拆分后添加");
        }
    }
}

}  // namespace

std::optional<double> transcription_wav_seconds(std::string_view wav) {
    // 46 bytes are the 44-byte header plus one 16-bit sample. This test must come first: it keeps
    // the fixed-offset reads below in range and makes the cast to 32 bits lossless.
    if (wav.size() < 46 || wav.size() % 2 != 0 || wav.size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    const auto length = static_cast<std::uint32_t>(wav.size());
    // Accepts just one layout: PCM, mono, 16 kHz, 16 bits, with the data chunk directly after a
    // 16-byte format chunk. For 1600 samples the size is 3244, so the RIFF field must be 3236 and
    // the data field 3200.
    if (wav.substr(0, 4) != "RIFF" || u32_at(wav, 4) != length - 8 || wav.substr(8, 4) != "WAVE" ||
        wav.substr(12, 4) != "fmt " || u32_at(wav, 16) != 16 || u16_at(wav, 20) != 1 || u16_at(wav, 22) != 1 ||
        u32_at(wav, 24) != 16000 || u32_at(wav, 28) != 32000 || u16_at(wav, 32) != 2 || u16_at(wav, 34) != 16 ||
        wav.substr(36, 4) != "data" || u32_at(wav, 40) != length - 44)
        return std::nullopt;
    // 16000 samples of 2 bytes are 32000 bytes per second, so 73600 data bytes give 2.3.
    return static_cast<double>(length - 44) / 32000.0;
}

Result<records::DocumentAttachment> add_audio_attachment(const SpeechSetup& setup, const CurrentUser& current_user,
                                                         const AudioRequest& request) {
    auto user = current_user();
    if (!user) return std::unexpected(user.error());
    // The request id becomes part of a folder name below, so something like "../x" has to be
    // stopped here.
    if (!uuid_text_valid(request.conversation_id) || !uuid_text_valid(request.request_id))
        return fail("AUDIO_INVALID", "音频请求标识无效");
    if (!accepted_extension(request.name)) return fail("AUDIO_FORMAT", "请选择 WAV、MP3、M4A、OGG、FLAC 或 WebM 音频");
    // Checked on the encoded text, so oversized input is refused before memory is spent decoding
    // it.
    if (request.base64.size() > kMaxBase64Chars || request.wav_base64.size() > kMaxBase64Chars)
        return fail("AUDIO_LIMIT", "单个音频不能超过 32 MB");
    auto file = base64::decode(request.base64);
    if (!file) return fail("AUDIO_INVALID", "音频附件数据无效");
    auto wav = base64::decode(request.wav_base64);
    if (!wav) return fail("AUDIO_INVALID", "转写音频数据无效");
    if (file->empty() || file->size() > kMaxAudioBytes) return fail("AUDIO_LIMIT", "音频为空或超过 32 MB");
    const auto seconds = transcription_wav_seconds(*wav);
    if (!seconds) return fail("AUDIO_INVALID", "音频数据无效，请重新添加文件");
    if (*seconds > kMaxSeconds) return fail("AUDIO_DURATION_LIMIT", "单个音频最长 10 分钟，请拆分后添加");

    auto cancel = register_transcription(request.request_id, *user, request.conversation_id);
    if (!cancel) return std::unexpected(cancel.error());
    auto dir = audio_models_dir(setup);
    if (!dir) {
        // The guard that ends the registration does not exist yet, so this return has to do it by
        // hand; otherwise the id would stay registered.
        finish_transcription(request.request_id);
        return std::unexpected(dir.error());
    }
    TranscriptionWorkDir work(request.request_id, *dir / ("transcribe-" + request.request_id));
    std::error_code ec;
    // An existing folder makes create_directory return false without setting ec, hence both tests.
    // Returning here still runs the guard, which clears leftovers for the next attempt.
    if (!stdfs::create_directory(work.dir(), ec) || ec) return fail("AUDIO_STORAGE", "无法准备本机音频转写");
    auto prefs = load_speech_preferences(setup);
    if (!prefs) return std::unexpected(prefs.error());

    Result<VerifiedRuntime> runtime = fail("AUDIO_RUNTIME_INVALID", "无法验证本机转写环境");
    Result<stdfs::path> model = fail("AUDIO_RUNTIME_INVALID", "无法验证本机转写环境");
    try {
        runtime = verify_speech_runtime(setup);
        // The model is checked only with a valid runtime. If the runtime fails, model keeps its
        // initial error, but the runtime's own error is returned first.
        if (runtime) model = ensure_speech_model(setup, prefs->model);
    } catch (...) {
        return fail("AUDIO_RUNTIME_INVALID", "无法验证本机转写环境");
    }
    if (!runtime) return std::unexpected(runtime.error());
    if (!model) return std::unexpected(model.error());

    // Declared after the work folder guard and therefore destroyed before it, so an early return
    // gives the slot back first.
    SlotPermit permit;
    while (true) {
        // Tested before each attempt, so a waiting request can leave without ever starting the
        // engine. A cancel that lands during the successful attempt is picked up by run_engine.
        if (cancel.value()->load()) return fail("AUDIO_CANCELLED", std::string(kCancelled));
        if (transcription_slot().try_acquire_for(kTick)) {
            permit.take();
            break;
        }
    }
    const auto input = work.dir() / "input.wav";
    if (!fs::atomic_write(input, *wav)) return fail("AUDIO_STORAGE", "无法保存本机转写音频");

    // The tool runs from the descriptor of the file that was verified.
    auto engine = open_speech_engine(*runtime);
    if (!engine) return std::unexpected(engine.error());
    process::Launch launch;
    // -of takes the path without an extension; with -otxt the tool appends ".txt", which yields
    // the output.txt read below and removed by the guard. -nt leaves timestamps out of the
    // transcript.
    launch.argv = {(runtime->folder / kEngineProgram).string(),
                   "-m", model->string(), "-f", input.string(), "-l", prefs->language,
                   "-ng", "-t", "4", "-np", "-nt", "-otxt", "-of", (work.dir() / "output").string()};
    launch.keep_env = {"TMPDIR"};
    launch.directory = runtime->folder;
    launch.die_with_owner = true;
    launch.exec_fd = *engine;
    // The descriptor is closed right after this call, before the result is examined, so a failed
    // start does not leak it.
    auto child = process::Child::start(launch);
    ::close(*engine);
    if (!child) return fail("AUDIO_RUNTIME_MISSING", "无法启动内置音频转写环境");
    auto exit = run_engine(*child, **cancel);
    // Released before the output is read, so the next waiting request need not wait for the
    // reading and saving.
    permit.release();
    if (!exit) return std::unexpected(exit.error());
    if (!exit->ok()) return fail("AUDIO_TRANSCRIPTION_FAILED", "音频转写失败，请检查文件后重试");

    const auto output = work.dir() / "output.txt";
    const auto size = stdfs::file_size(output, ec);
    // ec still holds the file_size result when it is tested first; is_regular_file then reuses it.
    // The size limit applies before the file is read into memory.
    if (ec || !stdfs::is_regular_file(output, ec) || size > kMaxTranscriptBytes)
        return fail("AUDIO_TRANSCRIPTION_FAILED", "音频转写失败，请检查文件后重试");
    auto text = fs::read_file(output);
    if (!text || !text::valid_utf8(*text)) return fail("AUDIO_TRANSCRIPTION_FAILED", "无法读取音频转写结果");
    // Catches a cancel that arrived as the engine was finishing. After this point the function no
    // longer looks at the flag and the attachment is saved.
    if (cancel.value()->load()) return fail("AUDIO_CANCELLED", std::string(kCancelled));
    const auto transcript = text::trim(*text);
    const double whole = std::ceil(*seconds);
    // Converting a double that does not fit the integer type is undefined, so huge values are
    // clamped. Ordinary ones round up: 2.3 becomes 3.
    const std::uint64_t units = whole >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                                                : static_cast<std::uint64_t>(whole);
    // The original recording is stored, not the WAV, and an empty transcript is passed on rather
    // than treated as a failure.
    return attachment_inputs::save_audio_attachment(setup.data_dir, current_user, *user, request.conversation_id,
                                                    request.name, *file, transcript, units);
}

// Returns without waiting for the engine to stop; the outcome appears as AUDIO_CANCELLED from the
// add itself.
Result<void> cancel_audio_transcription(const CurrentUser& current_user, std::string_view conversation_id,
                                        std::string_view request_id) {
    auto user = current_user();
    if (!user) return std::unexpected(user.error());
    if (!uuid_text_valid(conversation_id) || !uuid_text_valid(request_id)) return fail("AUDIO_INVALID", "音频请求标识无效");
    return record_transcription_cancel(request_id, *user, conversation_id);
}

}  // namespace tellan::audio_inputs
