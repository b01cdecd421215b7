// A speech set-up in a scratch folder: a copy of the built runtime, generated models in the
// catalogue (their digests pinned for the test) and transcription WAV files.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "audio_inputs/speech_runtime.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/fs/atomic_write.hpp"

namespace tellan::audio_inputs::testing {

namespace stdfs = std::filesystem;

// The bytes of a model written by tests/make_model.py ("silent" or "word").
inline std::string generated_model(const stdfs::path& scratch, std::string_view mode) {
    // Test processes run side by side and share the file: each writes its own copy and renames
    // it into place, so no reader sees a model half written.
    const auto path = scratch / fmt::format("model-{}.bin", mode);
    if (!stdfs::exists(path)) {
        const auto own = scratch / fmt::format("model-{}.{}-{}.tmp", mode, ::getpid(), random_uuid_v4());
        const auto command = fmt::format("python3 '{}' '{}' {}", TELLAN_MODEL_MAKER, own.string(), mode);
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        std::error_code ec;
        stdfs::rename(own, path, ec);
        EXPECT_FALSE(ec) << ec.message();
    }
    return fs::read_file(path).value_or("");
}

// A transcription WAV of `samples` 16-bit samples of a tone.
inline std::string transcription_wav(std::size_t samples) {
    std::string data(samples * 2, '\0');
    for (std::size_t i = 0; i < samples; ++i) {
        const auto v = static_cast<std::int16_t>((i % 40 < 20) ? 6000 : -6000);
        data[2 * i] = static_cast<char>(v & 0xff);
        data[2 * i + 1] = static_cast<char>((v >> 8) & 0xff);
    }
    auto u32 = [](std::uint32_t v) {
        return std::string{static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff),
                           static_cast<char>((v >> 16) & 0xff), static_cast<char>((v >> 24) & 0xff)};
    };
    auto u16 = [](std::uint16_t v) { return std::string{static_cast<char>(v & 0xff), static_cast<char>(v >> 8)}; };
    return "RIFF" + u32(static_cast<std::uint32_t>(36 + data.size())) + "WAVE" + "fmt " + u32(16) + u16(1) + u16(1) +
           u32(16000) + u32(32000) + u16(2) + u16(16) + "data" + u32(static_cast<std::uint32_t>(data.size())) + data;
}

class SpeechFolder : public ::testing::Test {
protected:
    SpeechFolder() {
        root = stdfs::path(TELLAN_AUDIO_RUNTIME_DIR).parent_path() / "audio-tests" /
               fmt::format("{}-{}", ::getpid(), random_uuid_v4());
        stdfs::create_directories(root / "data");
        stdfs::copy(TELLAN_AUDIO_RUNTIME_DIR, root / "runtime", stdfs::copy_options::recursive);
        silent = generated_model(root.parent_path(), "silent");
        word = generated_model(root.parent_path(), "word");
        setup.data_dir = root / "data";
        setup.runtime_candidates = [dir = root / "runtime"] { return std::vector<stdfs::path>{dir}; };
        setup.catalogue = catalogue_text(sha256_hex(silent), silent.size(), sha256_hex(word), word.size());
    }
    ~SpeechFolder() override {
        std::error_code ec;
        stdfs::remove_all(root, ec);
    }
    static std::string catalogue_text(const std::string& base_sha, std::size_t base_bytes, const std::string& tiny_sha,
                                      std::size_t tiny_bytes) {
        return fmt::format(R"({{"modelRevision":"{}","models":[{{"id":"base","filename":"ggml-base.bin","sha256":"{}","bytes":{}}},)"
                           R"({{"id":"tiny","filename":"ggml-tiny.bin","sha256":"{}","bytes":{}}}]}})",
                           std::string(40, 'a'), base_sha, base_bytes, tiny_sha, tiny_bytes);
    }
    stdfs::path models() const { return root / "data" / "audio-models"; }
    void install(std::string_view filename, const std::string& bytes) {
        stdfs::create_directories(models());
        ASSERT_TRUE(fs::atomic_write(models() / filename, bytes));
    }

    stdfs::path root;
    std::string silent, word;
    SpeechSetup setup;
};

}  // namespace tellan::audio_inputs::testing
