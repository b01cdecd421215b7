/*
 * Loads, shows and saves the speech preferences and deletes installed model files. A load turns
 * `settings.json` into a Preferences only if the text parses and its model and language pass the
 * catalogue and language checks. The view joins that result with the size of each model file and
 * the process-wide download slot. Saving and removing both answer with a freshly built view, so
 * they also report a failure to load or list.
 */
#include "audio_inputs/speech_settings.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "tellan/base/fs/atomic_write.hpp"

namespace tellan::audio_inputs {
namespace {

namespace stdfs = std::filesystem;

// Saves of the preferences from any process of the user take this lock in turn.
class SettingsLock {
public:
    // O_NOFOLLOW refuses a symbolic link in place of the lock file. flock belongs to one opening
    // of the file, so two threads of one process, each with its own SettingsLock, exclude each
    // other too.
    explicit SettingsLock(const stdfs::path& dir)
        : fd_(::open((dir / "settings.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)) {
        // Waits for the present holder. A failed wait closes the descriptor, so held() means
        // opened and locked, not just opened.
        if (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    // Closing the descriptor drops the lock; `settings.lock` itself stays in the folder for the
    // next save.
    ~SettingsLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same descriptor twice and could end the lock while the other object
    // still counts on it.
    SettingsLock(const SettingsLock&) = delete;
    SettingsLock& operator=(const SettingsLock&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_;
};

}  // namespace

Result<Preferences> load_speech_preferences(const SpeechSetup& setup) {
    auto dir = audio_models_dir(setup);
    if (!dir) return std::unexpected(dir.error());
    const auto path = *dir / "settings.json";
    std::error_code ec;
    // With no regular file there, the defaults are returned at once, without the model and
    // language checks below.
    if (!stdfs::is_regular_file(path, ec)) return Preferences{};
    const auto size = stdfs::file_size(path, ec);
    if (ec) return fail("AUDIO_STORAGE", "无法读取转写设置");
    // Checked before reading, so an oversized file is not pulled into memory; checked again after
    // it, since the file may have grown in between.
    if (size > kMaxSettingsBytes) return fail("AUDIO_CONFIG_INVALID", "转写设置已损坏");
    auto text = fs::read_file(path);
    if (!text) return fail("AUDIO_STORAGE", "无法读取转写设置");
    if (text->size() > kMaxSettingsBytes) return fail("AUDIO_CONFIG_INVALID", "转写设置已损坏");
    auto prefs = json::from_text<Preferences>(*text);
    if (!prefs) return fail("AUDIO_CONFIG_INVALID", "转写设置已损坏");
    // The id must be in the catalogue, but the model need not be installed.
    if (auto model = find_speech_model(setup, prefs->model); !model) return std::unexpected(model.error());
    if (auto language = check_speech_language(prefs->language); !language) return std::unexpected(language.error());
    return std::move(*prefs);
}

Result<json::Value> speech_settings_view(const SpeechSetup& setup) {
    auto prefs = load_speech_preferences(setup);
    if (!prefs) return std::unexpected(prefs.error());
    auto dir = audio_models_dir(setup);
    if (!dir) return std::unexpected(dir.error());
    auto catalogue = speech_model_catalogue(setup);
    if (!catalogue) return std::unexpected(catalogue.error());
    auto download = model_download_snapshot();
    if (!download) return std::unexpected(download.error());
    json::Array models;
    for (const auto& model : catalogue->models) {
        // Availability is judged by size alone and reads no model bytes; a missing file sets `ec`
        // and shows as unavailable.
        std::error_code ec;
        const auto size = stdfs::file_size(*dir / model.filename, ec);
        models.push_back(json::object(
            {{"available", !ec && size == model.bytes}, {"bytes", model.bytes}, {"id", json::Value(model.id)}}));
    }
    // Stays null when no download is running.
    json::Value downloading;
    if (*download)
        downloading = json::object({{"downloaded", (*download)->downloaded},
                                    {"id", json::Value((*download)->model_id)},
                                    {"total", (*download)->total}});
    return json::object({{"downloading", std::move(downloading)},
                         {"engine", "whisper.cpp"},
                         {"engineVersion", json::Value(std::string(kEngineVersion))},
                         {"language", json::Value(prefs->language)},
                         {"localOnly", true},
                         {"model", json::Value(prefs->model)},
                         {"models", json::Value(std::move(models))}});
}

Result<json::Value> set_speech_settings(const SpeechSetup& setup, std::string_view model, std::string_view language) {
    // The cheap check comes first, before the model file is examined.
    if (auto checked = check_speech_language(language); !checked) return std::unexpected(checked.error());
    // Holds an error from the start, so an exception from ensure_speech_model ends as this failure
    // instead of leaving the command.
    Result<stdfs::path> installed = fail("AUDIO_MODEL_INVALID", "转写模型校验失败");
    try {
        installed = ensure_speech_model(setup, model);
    } catch (...) {
    }
    if (!installed) return std::unexpected(installed.error());
    auto dir = audio_models_dir(setup);
    if (!dir) return std::unexpected(dir.error());
    // Both fields come from the arguments, so a save needs no earlier file and can replace a
    // corrupt one.
    const std::string text = json::to_text(Preferences{std::string(model), std::string(language)});
    {
        // Each save writes its own exclusive temporary file and renames it in under the lock,
        // so two saves never mix their bytes.
        SettingsLock lock(*dir);
        if (!lock.held() || !fs::atomic_write(*dir / "settings.json", text))
            return fail("AUDIO_STORAGE", "无法保存转写设置");
    }
    return speech_settings_view(setup);
}

Result<json::Value> remove_speech_model(const SpeechSetup& setup, std::string_view model_id) {
    auto model = find_speech_model(setup, model_id);
    if (!model) return std::unexpected(model.error());
    if (auto idle = ensure_no_model_download(); !idle) return std::unexpected(idle.error());
    if (auto idle = ensure_no_transcription_running(); !idle) return std::unexpected(idle.error());
    auto dir = audio_models_dir(setup);
    if (!dir) return std::unexpected(dir.error());
    const auto path = *dir / model->filename;
    std::error_code ec;
    // Looks at the entry itself, so a symbolic link is deleted rather than its target. A model
    // that is not there counts as removed.
    const auto status = stdfs::symlink_status(path, ec);
    if (!ec && stdfs::exists(status)) {
        // The directory test is needed because remove() would delete an empty directory.
        if (stdfs::is_directory(status) || !stdfs::remove(path, ec) || ec) return fail("AUDIO_STORAGE", "无法删除此转写模型");
    }
    return speech_settings_view(setup);
}

}  // namespace tellan::audio_inputs
