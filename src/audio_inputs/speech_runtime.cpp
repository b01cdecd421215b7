/*
 * Checks the bundled transcription runtime and downloaded models against known digests, and keeps
 * the process-wide record of running work. Runtime checks are cached with file stamps, so
 * unchanged files are hashed once and later compared by metadata. One download slot and one
 * registry of transcriptions hold the cancel flags: workers claim an entry, poll its flag and give
 * the entry back, while cancel requests only set the flag. Both sit behind a lock that refuses
 * further work after an exception was thrown while it was held.
 */
#include "audio_inputs/speech_runtime.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <unordered_map>

#include "runtime_components/component_catalog.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/fs/path_checks.hpp"
#include "tellan/base/fs/regular_file.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/record.hpp"

namespace tellan::audio_inputs {
namespace {

namespace stdfs = std::filesystem;

constexpr std::array<std::string_view, 13> kLanguages = {"auto", "zh", "en", "ja", "ko", "fr", "de",
                                                         "es",   "ru", "it", "pt", "ar", "hi"};

std::unexpected<CommandError> runtime_files_invalid() { return fail("AUDIO_RUNTIME_INVALID", "内置转写文件校验失败"); }

// Identifies a file state by device, inode, size and modification time in nanoseconds: 5 seconds
// and 20 nanoseconds become 5000000020. Replacing the file or writing to it normally changes at
// least one of these.
FileStamp stamp_of(const struct stat& st) {
    return FileStamp{st.st_dev, st.st_ino, st.st_size,
                     static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// Uses lstat, so a symbolic link counts as not regular and gives no stamp, even if its target is
// the right file.
std::optional<FileStamp> stamp_at(const stdfs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return stamp_of(st);
}

// An empty optional differs from any stamp, so a file that is missing or has become a link also
// ends the cached result. Contents are not read here.
bool still_verified(const VerifiedRuntime& runtime) {
    for (const auto& [name, stamp] : runtime.files)
        if (stamp_at(runtime.folder / name) != stamp) return false;
    return true;
}

// Accepts a folder only if its manifest equals the built-in text byte for byte and each listed
// file has the listed digest. Returns the folder together with the stamps that later calls
// compare.
Result<VerifiedRuntime> verify_folder(const std::vector<stdfs::path>& candidates) {
    auto folder = runtime_components::find_dir_with_manifest(candidates);
    if (!folder) return fail("AUDIO_RUNTIME_MISSING", "内置音频转写环境缺失，请修复应用");
    auto manifest = fs::RegularFile::open(*folder / "manifest.json", fs::RegularFile::Link::refuse);
    std::string text;
    // The callback answers false once the text is longer than the expected manifest, since the
    // comparison below can no longer succeed.
    if (!manifest || !manifest->read([&](std::string_view piece) {
            text.append(piece);
            return text.size() <= kSpeechManifest.size();
        }) ||
        text != kSpeechManifest)
        return fail("AUDIO_RUNTIME_INVALID", "内置转写环境校验失败");
    // Parses the built-in text, which the file on disk has just been found equal to.
    auto parsed = json::parse(kSpeechManifest);
    const json::Value* files = parsed ? parsed->find("files") : nullptr;
    if (!files || !files->is_object()) return fail("AUDIO_RUNTIME_INVALID", "音频转写清单无效");
    std::error_code ec;
    const auto root = stdfs::canonical(*folder, ec);
    if (ec) return fail("AUDIO_RUNTIME_MISSING", "内置音频转写环境缺失，请修复应用");
    VerifiedRuntime verified{*folder, {}};
    // The object's members come in ascending byte order of their names.
    for (const auto& [name, entry] : files->as_object()) {
        if (!runtime_components::is_safe_component_path(name)) return runtime_files_invalid();
        const auto path = *folder / name;
        // A listed file must lie inside the folder and be no link: the file digested is the file run.
        std::error_code link_ec;
        const auto status = stdfs::symlink_status(path, link_ec);
        // A name that does not exist passes this test; opening it for the digest below then fails,
        // and that error is returned.
        if (stdfs::exists(status) && (!stdfs::is_regular_file(status) || !fs::canonical_within(path, root)))
            return runtime_files_invalid();
        FileStamp stamp;
        // Stamp and digest come from the same open descriptor, so the stamp recorded belongs to
        // the file that was hashed.
        auto digest = speech_file_sha256(path, &stamp);
        if (!digest) return std::unexpected(digest.error());
        const json::Value* expected = entry.find("sha256");
        if (*digest != (expected && expected->is_string() ? expected->as_string() : std::string())) return runtime_files_invalid();
        verified.files.emplace(name, stamp);
    }
    return verified;
}

// A lock that stays refused for good once an operation failed while holding it.
struct GuardedLock {
    std::mutex mutex;
    bool damaged = false;
};

// Runs body under the lock. An error that body returns leaves the lock usable; only an exception
// marks it damaged, as the guarded data may then be half changed, and later calls get the busy
// message. The mutex is not recursive, so body must not call another function that takes the same
// lock.
template <class F>
auto with_lock(GuardedLock& lock, std::string_view damaged_message, F&& body) -> decltype(body()) {
    std::lock_guard guard(lock.mutex);
    if (lock.damaged) return fail("AUDIO_BUSY", std::string(damaged_message));
    try {
        return body();
    } catch (...) {
        lock.damaged = true;
        return fail("AUDIO_BUSY", std::string(damaged_message));
    }
}

// The occupant and the cancel flag are set and cleared together, so a flag is present exactly
// while a download holds the slot.
struct DownloadSlot {
    GuardedLock lock;
    std::optional<DownloadSnapshot> occupant;
    std::shared_ptr<std::atomic<bool>> cancel;
};

DownloadSlot& download_slot() {
    static DownloadSlot slot;
    return slot;
}

// Either a running transcription, or, with running false and the flag set, a cancel that arrived
// before its transcription was registered.
struct TranscriptionEntry {
    std::string owner;
    std::string conversation_id;
    std::chrono::steady_clock::time_point created;
    std::shared_ptr<std::atomic<bool>> cancel;
    bool running = false;
};

struct Registry {
    GuardedLock lock;
    std::unordered_map<std::string, TranscriptionEntry> entries;
};

// Stays null until the registry is first needed, so functions that only look or clean up can
// return early without creating it.
std::atomic<Registry*> registry_made{nullptr};

Registry& registry() {
    static Registry* made = [] {
        // Not freed, so the registry stays valid for threads that still finish work while static
        // objects are destroyed at exit.
        auto* r = new Registry;
        registry_made.store(r);
        return r;
    }();
    return *made;
}

// Drops cancel records that no transcription came to collect. Running entries stay however old
// they are; finish_transcription removes them. Callers must hold the registry lock.
void expire_cancel_records(Registry& r) {
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(r.entries, [&](const auto& item) {
        return !item.second.running && now - item.second.created >= kCancelRecordLife;
    });
}

constexpr std::string_view kRegistryDamaged = "音频正在转写";
constexpr std::string_view kSlotDamaged = "音频模型正在处理中";
constexpr std::string_view kRemovalBusy = "请等当前转写或下载结束后再删除模型";

}  // namespace

std::vector<stdfs::path> speech_runtime_candidates() {
    std::vector<stdfs::path> out;
    if (auto component = runtime_components::find_runtime_component(kRuntimeComponent)) out.push_back(*component);
    return out;
}

// Returns the cached result while its stamps still match, and otherwise verifies the folder again.
Result<VerifiedRuntime> verify_speech_runtime(const SpeechSetup& setup) {
    {
        std::lock_guard lock(setup.verified->mutex);
        if (setup.verified->runtime && still_verified(*setup.verified->runtime)) return *setup.verified->runtime;
        setup.verified->runtime.reset();
    }
    // Hashing runs without the lock, so other callers are not held up by it. Two threads may
    // verify at the same time; the first to finish stores its result, and the second returns the
    // stored one.
    auto verified = verify_folder(setup.runtime_candidates ? setup.runtime_candidates() : std::vector<stdfs::path>{});
    if (!verified) return verified;
    std::lock_guard lock(setup.verified->mutex);
    if (!setup.verified->runtime) setup.verified->runtime = *verified;
    return *setup.verified->runtime;
}

// Opens the engine and checks the descriptor itself against the verified stamp, so a file swapped
// in after verification is refused. The caller owns the returned descriptor and has to close it.
Result<int> open_speech_engine(const VerifiedRuntime& runtime) {
    auto stamp = runtime.files.find(std::string(kEngineProgram));
    if (stamp == runtime.files.end()) return runtime_files_invalid();
    const int fd = ::open((runtime.folder / kEngineProgram).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return fail("AUDIO_RUNTIME_MISSING", "无法启动内置音频转写环境");
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || stamp_of(st) != stamp->second) {
        ::close(fd);
        return runtime_files_invalid();
    }
    return fd;
}

Result<records::RuntimeLock> speech_model_catalogue(const SpeechSetup& setup) {
    auto lock = json::from_text<records::RuntimeLock>(setup.catalogue);
    if (!lock) return fail("AUDIO_RUNTIME_INVALID", "音频转写配置无效");
    return std::move(*lock);
}

// Ids are compared exactly and the first match wins. The entry can be moved out because the parsed
// catalogue is local to this call.
Result<records::SpeechModelFile> find_speech_model(const SpeechSetup& setup, std::string_view id) {
    auto catalogue = speech_model_catalogue(setup);
    if (!catalogue) return std::unexpected(catalogue.error());
    for (auto& model : catalogue->models)
        if (model.id == id) return std::move(model);
    return fail("AUDIO_MODEL_INVALID", "未找到此音频转写模型");
}

// The comparison is exact: "en" and "auto" pass, "EN" and "en-US" do not.
Result<void> check_speech_language(std::string_view code) {
    if (std::find(kLanguages.begin(), kLanguages.end(), code) == kLanguages.end())
        return fail("AUDIO_LANGUAGE_INVALID", "转写语言无效");
    return {};
}

// Creates the folder if needed, so even a mere lookup of a model can leave an empty folder behind.
// An existing folder is not an error.
Result<stdfs::path> audio_models_dir(const SpeechSetup& setup) {
    if (setup.data_dir.empty()) return fail("AUDIO_STORAGE", "无法读取转写模型位置");
    auto dir = setup.data_dir / kModelsFolder;
    std::error_code ec;
    stdfs::create_directories(dir, ec);
    if (ec || !stdfs::is_directory(dir, ec)) return fail("AUDIO_STORAGE", "无法准备转写模型位置");
    return dir;
}

// Returns the path only after the whole file has been hashed, and does so on each call, as no
// stamp is kept for models.
Result<stdfs::path> ensure_speech_model(const SpeechSetup& setup, std::string_view id) {
    auto model = find_speech_model(setup, id);
    if (!model) return std::unexpected(model.error());
    auto dir = audio_models_dir(setup);
    if (!dir) return std::unexpected(dir.error());
    const auto path = *dir / model->filename;
    std::error_code ec;
    if (!stdfs::is_regular_file(path, ec)) return fail("AUDIO_MODEL_MISSING", "请先下载本地转写模型");
    const auto size = stdfs::file_size(path, ec);
    if (ec) return fail("AUDIO_STORAGE", "无法读取转写模型");
    // The size is compared first, which rejects a truncated file without reading it.
    if (size != model->bytes) return fail("AUDIO_MODEL_INVALID", "本地转写模型校验失败，请重新下载");
    auto digest = speech_file_sha256(path);
    if (!digest) return std::unexpected(digest.error());
    if (*digest != model->sha256) return fail("AUDIO_MODEL_INVALID", "本地转写模型校验失败，请重新下载");
    return path;
}

// Reads in blocks of 64 KiB, so memory use does not grow with the model. If stamp is given, it is
// filled even when reading fails later.
Result<std::string> speech_file_sha256(const stdfs::path& path, FileStamp* stamp) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail("AUDIO_MODEL_MISSING", "请先下载本地转写模型");
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail("AUDIO_MODEL_INVALID", "转写文件无法读取");
    }
    // Taken before the first read, so a change made during hashing shows up as a different stamp
    // at the next comparison.
    if (stamp) *stamp = stamp_of(st);
    Sha256 hash;
    std::vector<char> block(65536);
    while (true) {
        const ssize_t n = ::read(fd, block.data(), block.size());
        // A signal interrupted the read before any data came; it is simply repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return fail("AUDIO_MODEL_INVALID", "转写文件无法读取");
        }
        if (n == 0) break;
        hash.update(std::string_view(block.data(), static_cast<std::size_t>(n)));
    }
    ::close(fd);
    return hash.hex();
}

// Only one download can hold the slot, whichever model it is for. Each successful claim gets a
// fresh flag, so an earlier cancel cannot stop a new download, and the shared pointer keeps the
// flag readable after the slot is released. Each claim needs a matching release_model_download.
Result<std::shared_ptr<std::atomic<bool>>> claim_model_download(std::string_view model_id, std::uint64_t total) {
    auto& slot = download_slot();
    return with_lock(slot.lock, kSlotDamaged, [&]() -> Result<std::shared_ptr<std::atomic<bool>>> {
        if (slot.occupant) return fail("AUDIO_BUSY", "已有转写模型正在下载");
        slot.cancel = std::make_shared<std::atomic<bool>>(false);
        slot.occupant = DownloadSnapshot{std::string(model_id), 0, total};
        return slot.cancel;
    });
}

// Takes the mutex directly because there is no result to report; with a damaged lock or an empty
// slot the figure is dropped.
void report_download_progress(std::uint64_t downloaded) {
    auto& slot = download_slot();
    std::lock_guard guard(slot.lock.mutex);
    if (!slot.lock.damaged && slot.occupant) slot.occupant->downloaded = downloaded;
}

// The id must match the occupant, so a release for another model leaves the slot alone.
void release_model_download(std::string_view model_id) {
    auto& slot = download_slot();
    std::lock_guard guard(slot.lock.mutex);
    if (!slot.lock.damaged && slot.occupant && slot.occupant->model_id == model_id) {
        slot.occupant.reset();
        slot.cancel.reset();
    }
}

// Only raises the flag; the downloading thread notices it, cleans up and releases the slot itself.
// With no download in progress this succeeds and does nothing.
Result<void> cancel_model_download() {
    auto& slot = download_slot();
    return with_lock(slot.lock, kSlotDamaged, [&]() -> Result<void> {
        if (slot.cancel) slot.cancel->store(true);
        return {};
    });
}

// Hands out a copy, empty when nothing is being downloaded.
Result<std::optional<DownloadSnapshot>> model_download_snapshot() {
    auto& slot = download_slot();
    return with_lock(slot.lock, kSlotDamaged, [&]() -> Result<std::optional<DownloadSnapshot>> { return slot.occupant; });
}

Result<void> ensure_no_model_download() {
    auto& slot = download_slot();
    return with_lock(slot.lock, kSlotDamaged, [&]() -> Result<void> {
        if (slot.occupant) return fail("AUDIO_BUSY", std::string(kRemovalBusy));
        return {};
    });
}

// Enters a transcription as running and returns its cancel flag. After success the caller must
// call finish_transcription with the same key, because a running entry does not expire and would
// keep the key busy.
Result<std::shared_ptr<std::atomic<bool>>> register_transcription(std::string_view key, std::string_view owner,
                                                                  std::string_view conversation_id) {
    auto& r = registry();
    return with_lock(r.lock, kRegistryDamaged, [&]() -> Result<std::shared_ptr<std::atomic<bool>>> {
        expire_cancel_records(r);
        if (auto it = r.entries.find(std::string(key)); it != r.entries.end()) {
            const auto& entry = it->second;
            // A cancel may overtake its own request. If it was recorded for key "k" with the same
            // owner and conversation, this registration uses up the record and reports the cancel;
            // the next one for "k" starts normally. A running entry or another owner gives busy
            // instead.
            if (!entry.running && entry.owner == owner && entry.conversation_id == conversation_id && entry.cancel->load()) {
                r.entries.erase(it);
                return fail("AUDIO_CANCELLED", "音频转写已取消");
            }
            return fail("AUDIO_BUSY", "此音频请求仍在处理");
        }
        auto cancel = std::make_shared<std::atomic<bool>>(false);
        r.entries.emplace(std::string(key), TranscriptionEntry{std::string(owner), std::string(conversation_id),
                                                              std::chrono::steady_clock::now(), cancel, true});
        return cancel;
    });
}

Result<void> record_transcription_cancel(std::string_view key, std::string_view owner, std::string_view conversation_id) {
    auto& r = registry();
    return with_lock(r.lock, kRegistryDamaged, [&]() -> Result<void> {
        expire_cancel_records(r);
        if (auto it = r.entries.find(std::string(key)); it != r.entries.end()) {
            // A cancel from another owner or conversation has no effect, yet is answered with
            // success like any other.
            if (it->second.owner == owner && it->second.conversation_id == conversation_id) it->second.cancel->store(true);
            return {};
        }
        // No entry exists, so the cancel came first and is kept for register_transcription to
        // find. Only waiting records count towards the limit; running transcriptions are neither
        // counted nor evicted.
        std::size_t records = 0;
        auto oldest = r.entries.end();
        for (auto it = r.entries.begin(); it != r.entries.end(); ++it) {
            if (it->second.running) continue;
            ++records;
            if (oldest == r.entries.end() || it->second.created < oldest->second.created) oldest = it;
        }
        // Drops the longest waiting record to make room. With the limit reached, one leaves and
        // one enters, so the number stays at the limit.
        if (records >= kMaxCancelRecords) r.entries.erase(oldest);
        r.entries.emplace(std::string(key),
                          TranscriptionEntry{std::string(owner), std::string(conversation_id), std::chrono::steady_clock::now(),
                                             std::make_shared<std::atomic<bool>>(true), false});
        return {};
    });
}

// Erases by key alone, without comparing the owner. It must therefore not be called after a
// refused registration, as that would remove the entry of the transcription still running.
void finish_transcription(std::string_view key) {
    Registry* r = registry_made.load();
    if (!r) return;
    std::lock_guard guard(r->lock.mutex);
    if (!r->lock.damaged) r->entries.erase(std::string(key));
}

Result<void> ensure_no_transcription_running() {
    Registry* r = registry_made.load();
    if (!r) return {};
    // Passes the removal message for the damaged case too, so the text fits the action the user
    // tried. Waiting cancel records do not stand in the way, only running entries.
    return with_lock(r->lock, kRemovalBusy, [&]() -> Result<void> {
        for (const auto& [key, entry] : r->entries)
            if (entry.running) return fail("AUDIO_BUSY", std::string(kRemovalBusy));
        return {};
    });
}

// Counts running entries and cancel records alike, including expired ones, since nothing is swept
// here.
std::size_t transcription_entries() {
    auto& r = registry();
    std::lock_guard guard(r.lock.mutex);
    return r.entries.size();
}

// Moves the creation times back, so that cancel records reach their expiry without real waiting;
// the next register or cancel then sweeps them.
void age_transcription_entries(std::chrono::seconds by) {
    auto& r = registry();
    std::lock_guard guard(r.lock.mutex);
    for (auto& [key, entry] : r.entries) entry.created -= by;
}

}  // namespace tellan::audio_inputs
