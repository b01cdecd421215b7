// Recordings transcribed by the real whisper-cli on generated models: the road to the stored
// attachment, the input checks, cancellation before and while running, damaged models and
// runtimes, and the clean-up after every outcome.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "attachment_inputs/attachment_store.hpp"
#include "audio_inputs/speech_settings.hpp"
#include "audio_inputs/transcription.hpp"
#include "speech_fixture.hpp"
#include "tellan/base/base64.hpp"

namespace tellan::audio_inputs {
namespace {

namespace stdfs = std::filesystem;

// Drives add_audio_attachment and cancel_audio_transcription through a fixture that installs a
// small generated model and signs in a random user. Each request gets its own request id, which
// names both its registration and its work folder, so a test can watch the folder to learn how far
// an add running on another thread has come. The synchronous tests compare error codes and
// messages. The concurrent ones start a long recording with std::async, wait for its files to
// appear, then cancel. After most outcomes expect_cleaned confirms that the same id could be used
// again.
class Transcription : public testing::SpeechFolder {
protected:
    Transcription() { install("ggml-base.bin", silent); }

    AudioRequest request(std::size_t samples, std::string name = "voice.wav") const {
        const auto wav = testing::transcription_wav(samples);
        // The stored recording and the WAV to transcribe are independent inputs. The recording is
        // only decoded, size-checked and saved, so plain text is enough here, while the WAV must
        // pass the strict header check.
        return {conversation, random_uuid_v4(), std::move(name), base64::encode("recording bytes"), base64::encode(wav)};
    }
    Result<records::DocumentAttachment> add(const AudioRequest& r) { return add_audio_attachment(setup, user, r); }
    // The tiny slot holds the model whose transcript repeats a word.
    void use_model(std::string_view id) {
        // The file name is fixed whatever id is passed, so an id other than "tiny" would select a
        // slot this helper has not filled.
        install("ggml-tiny.bin", word);
        // A failed ASSERT in a helper only leaves the helper; the calling test carries on with the
        // earlier preferences.
        ASSERT_TRUE(set_speech_settings(setup, id, "auto")) << id;
    }
    // The work folder of a request has gone and the request no longer blocks model removal.
    void expect_cleaned(const AudioRequest& r) {
        EXPECT_FALSE(stdfs::exists(models() / ("transcribe-" + r.request_id)));
        EXPECT_TRUE(ensure_no_transcription_running());
    }

    const std::string owner = "user-" + random_uuid_v4();
    const std::string conversation = random_uuid_v4();
    // Captures the fixture and reads owner at call time, so the callable must not outlive the test
    // object.
    CurrentUser user = [this]() -> Result<std::string> { return owner; };
};

TEST_F(Transcription, RecordingBecomesAnAudioAttachmentWithItsTranscript) {
    // 2.3 seconds count as 3; the silent model's empty transcript is marked as no speech.
    auto r = request(36800);
    auto silent_one = add(r);
    ASSERT_TRUE(silent_one) << silent_one.error().code << " " << silent_one.error().message;
    EXPECT_EQ(silent_one->kind, "audio");
    EXPECT_EQ(silent_one->units, 3u);
    EXPECT_EQ(silent_one->unitLabel, "seconds");
    EXPECT_EQ(silent_one->characters, 0u);
    EXPECT_EQ(silent_one->warnings, std::vector<std::string>{"AUDIO_NO_SPEECH"});
    expect_cleaned(r);

    use_model("tiny");
    // The upper-case extension exercises the case folding, and exactly 16000 samples check that a
    // whole second is not rounded up to 2.
    auto spoken = add(request(16000, "Interview.MP3"));
    ASSERT_TRUE(spoken) << spoken.error().message;
    EXPECT_EQ(spoken->units, 1u);
    EXPECT_TRUE(spoken->warnings.empty());
    auto draft = attachment_inputs::audio_attachment_draft(setup.data_dir, owner, conversation, spoken->id);
    ASSERT_TRUE(draft);
    const auto text = json::to_text(*draft);
    EXPECT_NE(text.find("tellan tellan"), std::string::npos) << text;
    // A recording without speech is still a stored attachment, so its draft must load as well.
    EXPECT_TRUE(attachment_inputs::audio_attachment_draft(setup.data_dir, owner, conversation, silent_one->id));
}

TEST_F(Transcription, InputsAreCheckedBeforeAnythingRuns) {
    struct Case {
        std::string name;
        std::function<void(AudioRequest&)> change;
        std::string code, message;
    };
    // Overwrites a single header byte and leaves the length alone, so a rejection can only come
    // from the field at that offset: 22 is the channel count, 25 the second byte of the sample
    // rate, 34 the bits per sample.
    auto wav_with = [](std::size_t at, char byte) {
        return [at, byte](AudioRequest& r) {
            auto wav = base64::decode(r.wav_base64).value();
            wav[at] = byte;
            r.wav_base64 = base64::encode(wav);
        };
    };
    // Each case breaks one thing in an otherwise valid request. The messages matter as much as the
    // codes, because several checks share AUDIO_INVALID and only the text tells which one
    // answered.
    const std::vector<Case> cases = {
        {"no dot", [](AudioRequest& r) { r.name = "voice"; }, "AUDIO_FORMAT", "请选择 WAV、MP3、M4A、OGG、FLAC 或 WebM 音频"},
        {"aiff", [](AudioRequest& r) { r.name = "voice.aiff"; }, "AUDIO_FORMAT", "请选择 WAV、MP3、M4A、OGG、FLAC 或 WebM 音频"},
        {"blank", [](AudioRequest& r) { r.name = "voice.wav "; }, "AUDIO_FORMAT", "请选择 WAV、MP3、M4A、OGG、FLAC 或 WebM 音频"},
        {"conversation", [](AudioRequest& r) { r.conversation_id = "nope"; }, "AUDIO_INVALID", "音频请求标识无效"},
        {"request", [](AudioRequest& r) { r.request_id = "../x"; }, "AUDIO_INVALID", "音频请求标识无效"},
        {"base64 size", [](AudioRequest& r) { r.base64 = std::string(kMaxBase64Chars + 1, 'A'); }, "AUDIO_LIMIT",
         "单个音频不能超过 32 MB"},
        {"base64", [](AudioRequest& r) { r.base64 = "data:;base64,AAAA"; }, "AUDIO_INVALID", "音频附件数据无效"},
        {"wav base64", [](AudioRequest& r) { r.wav_base64 += "\n"; }, "AUDIO_INVALID", "转写音频数据无效"},
        {"empty file", [](AudioRequest& r) { r.base64 = ""; }, "AUDIO_LIMIT", "音频为空或超过 32 MB"},
        {"no samples", [](AudioRequest& r) { r.wav_base64 = base64::encode(testing::transcription_wav(0)); }, "AUDIO_INVALID",
         "音频数据无效，请重新添加文件"},
        {"odd length",
         [](AudioRequest& r) {
             // One extra byte makes the size odd, which cannot hold whole 16-bit samples; the size
             // fields in the header no longer match either.
             auto wav = base64::decode(r.wav_base64).value() + "x";
             r.wav_base64 = base64::encode(wav);
         },
         "AUDIO_INVALID", "音频数据无效，请重新添加文件"},
        {"stereo", wav_with(22, 2), "AUDIO_INVALID", "音频数据无效，请重新添加文件"},
        {"44.1 kHz", wav_with(25, static_cast<char>(0xac)), "AUDIO_INVALID", "音频数据无效，请重新添加文件"},
        {"8-bit", wav_with(34, 8), "AUDIO_INVALID", "音频数据无效，请重新添加文件"},
        {"600 s and a sample",
         [](AudioRequest& r) { r.wav_base64 = base64::encode(testing::transcription_wav(600 * 16000 + 1)); },
         "AUDIO_DURATION_LIMIT", "单个音频最长 10 分钟，请拆分后添加"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh request per case keeps one change from leaking into the next.
        auto r = request(1600);
        c.change(r);
        auto added = add(r);
        ASSERT_FALSE(added);
        EXPECT_EQ(added.error().code, c.code);
        EXPECT_EQ(added.error().message, c.message);
    }
    EXPECT_FALSE(stdfs::exists(models() / "transcribe-"));
    // The longest accepted recording is exactly 600 seconds: 9600000 samples of 2 bytes plus the
    // 44-byte header make 19200044 bytes. The last case above is one sample longer and is refused.
    EXPECT_EQ(transcription_wav_seconds(testing::transcription_wav(600 * 16000)), 600.0);
    EXPECT_EQ(testing::transcription_wav(600 * 16000).size(), 19200044u);
    // The request itself is valid, so the error can only come from the user lookup, which runs
    // before the other checks.
    auto signed_out = add_audio_attachment(setup, [] { return Result<std::string>(fail("AUTH_REQUIRED", "请先登录 Tellan")); },
                                           request(1600));
    EXPECT_EQ(signed_out.error().code, "AUTH_REQUIRED");
}

TEST_F(Transcription, ACancelThatArrivesFirstStopsTheAddOnce) {
    auto r = request(1600);
    // No add is registered under this id yet, so the cancel has to be remembered until one
    // arrives.
    ASSERT_TRUE(cancel_audio_transcription(user, r.conversation_id, r.request_id));
    auto cancelled = add(r);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().code, "AUDIO_CANCELLED");
    EXPECT_FALSE(stdfs::exists(models() / ("transcribe-" + r.request_id)));
    // The first add used up the remembered cancel; the same id now runs to the end.
    EXPECT_TRUE(add(r));
    expect_cleaned(r);
    // A malformed conversation id is refused before any cancel is recorded.
    EXPECT_EQ(cancel_audio_transcription(user, "x", r.request_id).error().message, "音频请求标识无效");
}

TEST_F(Transcription, CancelWhileRunningKillsTheEngineAndLeavesNothing) {
    use_model("tiny");
    // Ten minutes of audio keep the engine busy long enough for the checks below to run while it
    // works.
    auto r = request(600 * 16000);
    auto running = std::async(std::launch::async, [&] { return add(r); });
    const auto input = models() / ("transcribe-" + r.request_id) / "input.wav";
    // The engine starts right after its input is written.
    while (!stdfs::exists(input) && running.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    }
    ASSERT_TRUE(stdfs::exists(input));
    // Same id at once: refused; another conversation's cancel changes nothing.
    auto twin = r;
    EXPECT_EQ(add(twin).error().message, "此音频请求仍在处理");
    EXPECT_EQ(remove_speech_model(setup, "tiny").error().message, "请等当前转写或下载结束后再删除模型");
    // This call succeeds although it cancels nothing, so success does not tell the caller that a
    // transcription was stopped.
    ASSERT_TRUE(cancel_audio_transcription(user, random_uuid_v4(), r.request_id));
    ASSERT_TRUE(cancel_audio_transcription(user, r.conversation_id, r.request_id));
    auto outcome = running.get();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, "AUDIO_CANCELLED");
    expect_cleaned(r);
    // The cancelled add returned before reaching the attachment store.
    EXPECT_FALSE(stdfs::exists(setup.data_dir / "chat-attachments"));
}

TEST_F(Transcription, AWaitingAddIsCancelledWithoutStartingTheEngine) {
    use_model("tiny");
    auto first = request(600 * 16000);
    auto running = std::async(std::launch::async, [&] { return add(first); });
    // The input is written only after the slot is taken, so once it exists the first add holds the
    // slot and the second cannot start its engine.
    while (!stdfs::exists(models() / ("transcribe-" + first.request_id) / "input.wav") &&
           running.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    }
    auto second = request(1600);
    auto waiting = std::async(std::launch::async, [&] { return add(second); });
    // The work folder is created after registration and before the wait for the slot. Seeing it
    // proves that the cancel below meets a live registration, whether the second add is still
    // verifying its model or already waiting.
    while (!stdfs::exists(models() / ("transcribe-" + second.request_id)) &&
           waiting.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    }
    ASSERT_TRUE(cancel_audio_transcription(user, second.conversation_id, second.request_id));
    auto outcome = waiting.get();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, "AUDIO_CANCELLED");
    EXPECT_FALSE(stdfs::exists(models() / ("transcribe-" + second.request_id)));
    // Without this cancel the test would sit through the whole first transcription. The expected
    // code also shows that cancelling the second request left the first one running.
    ASSERT_TRUE(cancel_audio_transcription(user, first.conversation_id, first.request_id));
    EXPECT_EQ(running.get().error().code, "AUDIO_CANCELLED");
    expect_cleaned(first);
}

TEST_F(Transcription, DamagedModelsRuntimesAndLeftoversFailCleanly) {
    auto damaged = silent;
    // Flipping one bit keeps the size unchanged, so only the content check can notice the damage.
    damaged[damaged.size() / 2] ^= 1;
    install("ggml-base.bin", damaged);
    auto r = request(1600);
    EXPECT_EQ(add(r).error().message, "本地转写模型校验失败，请重新下载");
    expect_cleaned(r);

    // A model that passes the catalogue check but is no model: the engine fails.
    install("ggml-base.bin", std::string(silent.size(), 'x'));
    // The catalogue now carries the digest and size of the filler bytes, which lets the file
    // through verification and moves the failure to the engine's exit status.
    setup.catalogue = catalogue_text(sha256_hex(std::string(silent.size(), 'x')), silent.size(), sha256_hex(word), word.size());
    auto broken = add(r);
    EXPECT_EQ(broken.error().code, "AUDIO_TRANSCRIPTION_FAILED");
    EXPECT_EQ(broken.error().message, "音频转写失败，请检查文件后重试");
    expect_cleaned(r);

    install("ggml-base.bin", silent);
    setup.catalogue = catalogue_text(sha256_hex(silent), silent.size(), sha256_hex(word), word.size());
    // Model and catalogue are restored first, so the lock file is the only thing wrong.
    ASSERT_TRUE(fs::atomic_write(root / "runtime" / "runtime-lock.json", "{}"));
    EXPECT_EQ(add(r).error().message, "内置转写文件校验失败");
    // The "{}" file is still in place, and copy_file would report an error without
    // overwrite_existing.
    stdfs::copy_file(stdfs::path(TELLAN_AUDIO_RUNTIME_DIR) / "runtime-lock.json", root / "runtime" / "runtime-lock.json",
                     stdfs::copy_options::overwrite_existing);

    // A work folder left from a crash fails the first add and is removed by its clean-up.
    stdfs::create_directories(models() / ("transcribe-" + r.request_id));
    ASSERT_TRUE(fs::atomic_write(models() / ("transcribe-" + r.request_id) / "input.wav", "old"));
    // create_directory returns false for a folder that already exists. The clean-up object was
    // built just before that call, so its destructor removes the old input and the folder, and the
    // next add succeeds.
    EXPECT_EQ(add(r).error().message, "无法准备本机音频转写");
    expect_cleaned(r);
    EXPECT_TRUE(add(r));
}

}  // namespace
}  // namespace tellan::audio_inputs
