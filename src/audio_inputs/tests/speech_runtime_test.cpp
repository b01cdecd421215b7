// The speech runtime's verification, the catalogue, model checks, the download slot, the
// transcription registry and the speech preferences.
#include <gtest/gtest.h>

#include <thread>

#include "audio_inputs/speech_settings.hpp"
#include "speech_fixture.hpp"
#include "tellan/base/json/reader.hpp"

namespace tellan::audio_inputs {
namespace {

using testing::SpeechFolder;
namespace stdfs = std::filesystem;

::testing::AssertionResult Fails(const auto& result, std::string_view code, std::string_view message) {
    // Takes a result of any value type and compares both code and message, since several failures
    // share a code and differ only in their text. A mismatch prints the error that did occur.
    if (result) return ::testing::AssertionFailure() << "succeeded";
    if (result.error().code == code && result.error().message == message) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << result.error().code << " " << result.error().message;
}

// Adds nothing to the fixture; it only gives these tests their own suite name.
class SpeechRuntime : public SpeechFolder {};

TEST_F(SpeechRuntime, BuiltInCatalogueAndManifestDescribeTheBuiltRuntime) {
    // A default set-up is enough here, because its catalogue is the built-in text and no folder is
    // read.
    SpeechSetup built;
    auto lock = speech_model_catalogue(built);
    ASSERT_TRUE(lock);
    ASSERT_EQ(lock->models.size(), 2u);
    EXPECT_EQ(lock->models[0].id, "base");
    EXPECT_EQ(lock->models[0].bytes, 147951465u);
    EXPECT_EQ(lock->models[1].filename, "ggml-tiny.bin");
    EXPECT_EQ(lock->modelRevision.size(), 40u);
    // The constants must equal the files of the built runtime byte for byte, so a change to one
    // side alone fails here.
    EXPECT_EQ(fs::read_file(stdfs::path(TELLAN_AUDIO_RUNTIME_DIR) / "runtime-lock.json").value(), kSpeechCatalogue);
    EXPECT_EQ(fs::read_file(stdfs::path(TELLAN_AUDIO_RUNTIME_DIR) / "manifest.json").value(), kSpeechManifest);
    EXPECT_TRUE(Fails(find_speech_model(built, "Base"), "AUDIO_MODEL_INVALID", "未找到此音频转写模型"));
    // The same set-up answered from a good catalogue above; the error now shows that the text is
    // parsed again and no earlier result is reused.
    built.catalogue = "{";
    EXPECT_TRUE(Fails(find_speech_model(built, "base"), "AUDIO_RUNTIME_INVALID", "音频转写配置无效"));
    for (std::string_view code : {"auto", "zh", "en", "ja", "ko", "fr", "de", "es", "ru", "it", "pt", "ar", "hi"})
        EXPECT_TRUE(check_speech_language(code)) << code;
    // Codes match exactly: upper case, a region suffix, a leading space or an empty text is
    // refused, as is a language outside the list.
    for (std::string_view code : {"ZH", "", "zh-CN", "nl", " en"})
        EXPECT_TRUE(Fails(check_speech_language(code), "AUDIO_LANGUAGE_INVALID", "转写语言无效")) << code;
}

TEST_F(SpeechRuntime, RuntimeIsVerifiedFileByFileAndAgainWhenAFileChanges) {
    // This also fills the shared cell of `setup`, so the later calls test whether a remembered
    // folder is still accepted.
    auto verified = verify_speech_runtime(setup);
    ASSERT_TRUE(verified) << verified.error().message;
    EXPECT_EQ(verified->folder, root / "runtime");
    EXPECT_EQ(verified->files.size(), 3u);
    // The caller owns the descriptor and has to close it.
    auto fd = open_speech_engine(*verified);
    ASSERT_TRUE(fd);
    ::close(*fd);

    // The engine replaced after the first verification is noticed before it could run.
    const auto engine = root / "runtime" / "whisper-cli";
    auto bytes = fs::read_file(engine).value();
    // One flipped bit keeps the size, so the size alone would not show the change.
    bytes[bytes.size() / 2] ^= 1;
    // Mode 0755 keeps the file executable, which leaves the content as the reason for the refusal.
    ASSERT_TRUE(fs::atomic_write(engine, bytes, 0755));
    // `verified` is the older result, so this checks the opening itself; the next line checks that
    // the remembered folder is not used again.
    EXPECT_TRUE(Fails(open_speech_engine(*verified), "AUDIO_RUNTIME_INVALID", "内置转写文件校验失败"));
    EXPECT_TRUE(Fails(verify_speech_runtime(setup), "AUDIO_RUNTIME_INVALID", "内置转写文件校验失败"));
    stdfs::remove(engine);
    // A missing engine has a different code from a changed one.
    EXPECT_TRUE(Fails(verify_speech_runtime(setup), "AUDIO_MODEL_MISSING", "请先下载本地转写模型"));
    // Restoring the original bytes is enough, so an earlier failure is not remembered.
    stdfs::copy_file(stdfs::path(TELLAN_AUDIO_RUNTIME_DIR) / "whisper-cli", engine);
    EXPECT_TRUE(verify_speech_runtime(setup));
}

TEST_F(SpeechRuntime, ManifestMustBeTheBuiltInText) {
    const auto manifest = root / "runtime" / "manifest.json";
    // The text is compared whole: one extra newline is enough for a refusal, even though the JSON
    // means the same.
    ASSERT_TRUE(fs::atomic_write(manifest, std::string(kSpeechManifest) + "\n"));
    EXPECT_TRUE(Fails(verify_speech_runtime(setup), "AUDIO_RUNTIME_INVALID", "内置转写环境校验失败"));
    // With no manifest the folder does not count as a runtime, so the error is "missing" and not
    // "invalid".
    stdfs::remove(manifest);
    EXPECT_TRUE(Fails(verify_speech_runtime(setup), "AUDIO_RUNTIME_MISSING", "内置音频转写环境缺失，请修复应用"));
    SpeechSetup none = setup;
    // Copies of a set-up share one cell through its pointer. A new one keeps a remembered runtime
    // from this test out of the case without candidates.
    none.verified = std::make_shared<SpeechSetup::Cell>();
    none.runtime_candidates = [] { return std::vector<stdfs::path>{}; };
    EXPECT_TRUE(Fails(verify_speech_runtime(none), "AUDIO_RUNTIME_MISSING", "内置音频转写环境缺失，请修复应用"));
}

TEST_F(SpeechRuntime, ALinkedRuntimeFileIsRefused) {
    // The link leads to the unchanged licence text, so reading through it would give the right
    // bytes. The refusal is for the link itself.
    const auto license = root / "runtime" / "LICENSE-whisper.txt";
    stdfs::rename(license, root / "LICENSE-whisper.txt");
    stdfs::create_symlink(root / "LICENSE-whisper.txt", license);
    EXPECT_TRUE(Fails(verify_speech_runtime(setup), "AUDIO_RUNTIME_INVALID", "内置转写文件校验失败"));
}

TEST_F(SpeechRuntime, InstalledModelIsCheckedBySizeThenDigest) {
    EXPECT_TRUE(Fails(ensure_speech_model(setup, "base"), "AUDIO_MODEL_MISSING", "请先下载本地转写模型"));
    // A directory under the model's name counts as a missing model, not as a damaged one.
    stdfs::create_directories(models() / "ggml-base.bin");
    EXPECT_TRUE(Fails(ensure_speech_model(setup, "base"), "AUDIO_MODEL_MISSING", "请先下载本地转写模型"));
    // The empty directory has to go before install() can rename a file to that name.
    stdfs::remove(models() / "ggml-base.bin");
    // One byte short: a wrong size.
    install("ggml-base.bin", silent.substr(1));
    EXPECT_TRUE(Fails(ensure_speech_model(setup, "base"), "AUDIO_MODEL_INVALID", "本地转写模型校验失败，请重新下载"));
    auto flipped = silent;
    // Right size but a changed last byte, so the digest has to catch it. Both failures give the
    // user the same message.
    flipped.back() ^= 1;
    install("ggml-base.bin", flipped);
    EXPECT_TRUE(Fails(ensure_speech_model(setup, "base"), "AUDIO_MODEL_INVALID", "本地转写模型校验失败，请重新下载"));
    install("ggml-base.bin", silent);
    EXPECT_EQ(ensure_speech_model(setup, "base").value(), models() / "ggml-base.bin");
    // The fixture's catalogue has only "base" and "tiny".
    EXPECT_TRUE(Fails(ensure_speech_model(setup, "small"), "AUDIO_MODEL_INVALID", "未找到此音频转写模型"));
}

TEST(DownloadSlot, OneDownloadAtATimeWithItsProgressAndCancel) {
    // A cancel with an empty slot succeeds and claims nothing.
    EXPECT_TRUE(cancel_model_download());
    EXPECT_FALSE(model_download_snapshot().value());
    auto cancel = claim_model_download("base", 100);
    ASSERT_TRUE(cancel);
    EXPECT_TRUE(Fails(claim_model_download("tiny", 5), "AUDIO_BUSY", "已有转写模型正在下载"));
    EXPECT_TRUE(Fails(ensure_no_model_download(), "AUDIO_BUSY", "请等当前转写或下载结束后再删除模型"));
    report_download_progress(40);
    auto snapshot = model_download_snapshot().value();
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->model_id, "base");
    EXPECT_EQ(snapshot->downloaded, 40u);
    EXPECT_EQ(snapshot->total, 100u);
    // A release counts only for the model that holds the slot; the wrong id leaves it taken.
    release_model_download("tiny");
    EXPECT_TRUE(model_download_snapshot().value());
    EXPECT_TRUE(cancel_model_download());
    // The claimer and the slot share this flag, which is how a cancel reaches a running download.
    EXPECT_TRUE(cancel.value()->load());
    release_model_download("base");
    // A late report after the release must not bring the slot back.
    report_download_progress(90);
    EXPECT_FALSE(model_download_snapshot().value());
    EXPECT_TRUE(ensure_no_model_download());
}

TEST(TranscriptionRegistry, CancelRecordsRunningEntriesAndTheirLimits) {
    const std::string key = random_uuid_v4(), other = random_uuid_v4();
    // The registry belongs to the whole process, so the count is compared with its starting value
    // and not with zero.
    const std::size_t before = transcription_entries();
    // A cancel that arrives first is consumed by its own registration only.
    ASSERT_TRUE(record_transcription_cancel(key, "u", "c1"));
    // Another conversation using the same key is told the request is busy, and the cancel record
    // stays for its own conversation.
    EXPECT_TRUE(Fails(register_transcription(key, "u", "c2"), "AUDIO_BUSY", "此音频请求仍在处理"));
    // This registration uses up the record, which is why the same call succeeds on the next line.
    EXPECT_TRUE(Fails(register_transcription(key, "u", "c1"), "AUDIO_CANCELLED", "音频转写已取消"));
    auto running = register_transcription(key, "u", "c1");
    ASSERT_TRUE(running);
    EXPECT_TRUE(Fails(register_transcription(key, "u", "c1"), "AUDIO_BUSY", "此音频请求仍在处理"));
    EXPECT_TRUE(Fails(ensure_no_transcription_running(), "AUDIO_BUSY", "请等当前转写或下载结束后再删除模型"));
    // Another owner's or conversation's cancel leaves it alone.
    EXPECT_TRUE(record_transcription_cancel(key, "v", "c1"));
    EXPECT_TRUE(record_transcription_cancel(key, "u", "c2"));
    EXPECT_FALSE(running.value()->load());
    EXPECT_TRUE(record_transcription_cancel(key, "u", "c1"));
    // The matching cancel sets the flag that the registration handed out.
    EXPECT_TRUE(running.value()->load());
    finish_transcription(key);
    EXPECT_TRUE(ensure_no_transcription_running());
    EXPECT_EQ(transcription_entries(), before);

    // At most 256 cancel records; the oldest goes first, and each lives 600 seconds.
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < kMaxCancelRecords; ++i) {
        keys.push_back(random_uuid_v4());
        ASSERT_TRUE(record_transcription_cancel(keys.back(), "u", "c"));
        // At this point the first record is the only one of the loop, so it alone becomes a second
        // older. That makes it clearly the oldest, however close together the others are made.
        if (i == 0) age_transcription_entries(std::chrono::seconds(1));
    }
    EXPECT_EQ(transcription_entries(), kMaxCancelRecords);
    // Record 257 pushes out the first one, and the count stays at 256.
    ASSERT_TRUE(record_transcription_cancel(other, "u", "c"));
    EXPECT_EQ(transcription_entries(), kMaxCancelRecords);
    EXPECT_TRUE(register_transcription(keys.front(), "u", "c"));  // its record was dropped
    finish_transcription(keys.front());
    // Ages every record to the full 600 seconds, the point at which it no longer counts.
    age_transcription_entries(kCancelRecordLife);
    EXPECT_TRUE(register_transcription(other, "u", "c"));  // expired, so no longer a cancel
    // The expired records are gone too, and only the running entry is left.
    EXPECT_EQ(transcription_entries(), 1u);
    finish_transcription(other);
}

class SpeechSettings : public SpeechFolder {
protected:
    // Writes the raw text past the save command, so a test can store content that the command
    // would refuse.
    void write_settings(const std::string& text) {
        stdfs::create_directories(models());
        ASSERT_TRUE(fs::atomic_write(models() / "settings.json", text));
    }
};

TEST_F(SpeechSettings, ViewShowsDefaultsAvailabilityAndTheRunningDownload) {
    // Only "tiny" is installed, so the list must show one model of each kind.
    install("ggml-tiny.bin", word);
    auto view = speech_settings_view(setup);
    ASSERT_TRUE(view);
    // Compares the whole text, which fixes the order of the keys and the null for no download.
    EXPECT_EQ(json::to_text(*view),
              fmt::format(R"({{"downloading":null,"engine":"whisper.cpp","engineVersion":"1.9.1","language":"auto",)"
                          R"("localOnly":true,"model":"base","models":[{{"available":false,"bytes":{},"id":"base"}},)"
                          R"({{"available":true,"bytes":{},"id":"tiny"}}]}})",
                          silent.size(), word.size()));
    // Claims the slot by hand, with no transfer behind it. The 7 in the view comes from this
    // claim, not from the size in the catalogue.
    ASSERT_TRUE(claim_model_download("base", 7));
    report_download_progress(3);
    EXPECT_EQ(json::to_text((*speech_settings_view(setup))["downloading"]), R"({"downloaded":3,"id":"base","total":7})");
    EXPECT_TRUE(Fails(remove_speech_model(setup, "tiny"), "AUDIO_BUSY", "请等当前转写或下载结束后再删除模型"));
    // The slot outlives the test, so a claim left here would make later tests in this process
    // busy.
    release_model_download("base");
}

TEST_F(SpeechSettings, StoredPreferencesAreReadLenientlyAndChecked) {
    // An empty `code` marks a text that must be accepted.
    struct Case {
        std::string text;
        std::string code;
        std::string language;
    };
    const std::string valid = R"({"model":"tiny","language":"zh"})";
    // `valid` has 32 bytes: 4064 spaces bring it to the limit of 4096 and pass, one more is
    // refused. An array and an unknown key are accepted; a repeated key, a missing field, a third
    // array element and text after the end are not. The last two cases parse, then fail the model
    // or language check with its own code.
    const std::vector<Case> cases = {
        {valid, "", "zh"},
        {R"(["tiny","ja"])", "", "ja"},
        {R"({"model":"tiny","extra":[1],"language":"en"})", "", "en"},
        {valid + std::string(kMaxSettingsBytes - valid.size(), ' '), "", "zh"},
        {valid + std::string(kMaxSettingsBytes - valid.size() + 1, ' '), "AUDIO_CONFIG_INVALID", ""},
        {R"({"model":"tiny","model":"base","language":"zh"})", "AUDIO_CONFIG_INVALID", ""},
        {R"({"model":"tiny"})", "AUDIO_CONFIG_INVALID", ""},
        {R"(["tiny","zh","x"])", "AUDIO_CONFIG_INVALID", ""},
        {valid + " x", "AUDIO_CONFIG_INVALID", ""},
        {R"({"model":"large","language":"zh"})", "AUDIO_MODEL_INVALID", ""},
        {R"({"model":"tiny","language":"ZH"})", "AUDIO_LANGUAGE_INVALID", ""},
    };
    for (const auto& c : cases) {
        // Cut to 60 characters so that the padded cases do not flood the output.
        SCOPED_TRACE(c.text.substr(0, 60));
        write_settings(c.text);
        auto prefs = load_speech_preferences(setup);
        if (c.code.empty()) {
            ASSERT_TRUE(prefs) << prefs.error().message;
            EXPECT_EQ(prefs->language, c.language);
        } else {
            ASSERT_FALSE(prefs);
            EXPECT_EQ(prefs.error().code, c.code);
        }
    }
    // A corrupt file stays until a save replaces it.
    EXPECT_FALSE(speech_settings_view(setup));
    install("ggml-tiny.bin", word);
    // A save does not load the old preferences first, so the file left by the last case cannot
    // block it.
    auto saved = set_speech_settings(setup, "tiny", "fr");
    ASSERT_TRUE(saved) << saved.error().message;
    EXPECT_EQ((*saved)["language"].as_string(), "fr");
    // The stored form is compact, with the fields in the order of the record.
    EXPECT_EQ(fs::read_file(models() / "settings.json").value(), R"({"model":"tiny","language":"fr"})");
}

TEST_F(SpeechSettings, SavingNeedsAValidLanguageAndAnInstalledModel) {
    // Both arguments are wrong, and the language is the one reported because it is checked first.
    EXPECT_TRUE(Fails(set_speech_settings(setup, "large", "xx"), "AUDIO_LANGUAGE_INVALID", "转写语言无效"));
    EXPECT_TRUE(Fails(set_speech_settings(setup, "base", "en"), "AUDIO_MODEL_MISSING", "请先下载本地转写模型"));
    // A refused save must not create the file.
    EXPECT_FALSE(stdfs::exists(models() / "settings.json"));
    auto damaged = silent;
    // The size still fits, so the view would list this model as available; the save reads its
    // digest and refuses.
    damaged[100] ^= 1;
    install("ggml-base.bin", damaged);
    EXPECT_TRUE(Fails(set_speech_settings(setup, "base", "en"), "AUDIO_MODEL_INVALID", "本地转写模型校验失败，请重新下载"));
    install("ggml-base.bin", silent);
    EXPECT_TRUE(set_speech_settings(setup, "base", "en"));
}

TEST_F(SpeechSettings, ConcurrentSavesAlwaysLeaveOneWholeFile) {
    install("ggml-base.bin", silent);
    install("ggml-tiny.bin", word);
    // The savers run on their own threads and report through this flag, which is read after all of
    // them have been joined.
    std::atomic<bool> failed{false};
    std::vector<std::thread> savers;
    // Odd threads save base with de, even ones tiny with ko. A pair such as base with ko could
    // therefore come only from two saves that got mixed.
    for (int t = 0; t < 4; ++t)
        savers.emplace_back([&, t] {
            // Each save also reads the file back for its view while other threads replace it, so a
            // half-written file would show up as a failure here.
            for (int i = 0; i < 10; ++i)
                if (!set_speech_settings(setup, t % 2 ? "base" : "tiny", t % 2 ? "de" : "ko")) failed = true;
        });
    for (auto& saver : savers) saver.join();
    EXPECT_FALSE(failed);
    auto prefs = load_speech_preferences(setup).value();
    EXPECT_TRUE((prefs == Preferences{"base", "de"}) || (prefs == Preferences{"tiny", "ko"}));
    // No temporary file may remain. `settings.lock` does stay, and passes because its name has no
    // leading dot.
    for (const auto& entry : stdfs::directory_iterator(models()))
        EXPECT_TRUE(entry.path().extension() != ".pending" && !entry.path().filename().string().starts_with(".settings"))
            << entry.path();
}

TEST_F(SpeechSettings, RemovingAModelKeepsThePreferences) {
    install("ggml-base.bin", silent);
    ASSERT_TRUE(set_speech_settings(setup, "base", "it"));
    auto view = remove_speech_model(setup, "base");
    ASSERT_TRUE(view);
    EXPECT_FALSE(stdfs::exists(models() / "ggml-base.bin"));
    // The preference goes on naming the removed model, and the view marks that model as
    // unavailable.
    EXPECT_EQ((*view)["model"].as_string(), "base");
    EXPECT_FALSE((*view)["models"].as_array()[0]["available"].as_bool());
    // Removing a model that is already gone succeeds, but an id outside the catalogue is an error.
    EXPECT_TRUE(remove_speech_model(setup, "base"));
    EXPECT_TRUE(Fails(remove_speech_model(setup, "Base"), "AUDIO_MODEL_INVALID", "未找到此音频转写模型"));
}

}  // namespace
}  // namespace tellan::audio_inputs
