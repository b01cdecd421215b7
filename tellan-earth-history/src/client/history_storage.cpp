// The keyhole-v1 folder and its files.
#include "tellan/earth_history/history_storage.hpp"

#include <mutex>

#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/base/fs/private_dir.hpp"
#include "tellan/core/imagery/history_template.hpp"

namespace tellan::earth_history {
namespace {

constexpr std::string_view kCacheFolder = "keyhole-v1";
// The same text tile_selection gives when the cells differ, so callers see one failure for every
// unusable selection.
constexpr std::string_view kSelectionChanged = "EARTH_PLAN: frozen tile selection changed";

// Guards the folder below; take it before calling storage_folder(), which does not lock by itself.
std::mutex storage_mutex;
std::optional<std::filesystem::path>& storage_folder() {
    static std::optional<std::filesystem::path> folder;
    return folder;
}

std::expected<std::filesystem::path, std::string> cache_file(const std::string& name) {
    auto folder = history_cache_folder();
    if (!folder) return std::unexpected(folder.error());
    return *folder / name;
}

// Zoom 3, column 6, row 2 gives "selection-<snapshot id>-3-6-2.json". Saving and loading both
// build the name here, so they cannot drift apart.
std::string selection_name(std::string_view snapshot_id, std::uint32_t zoom, std::uint32_t x, std::uint32_t y) {
    return "selection-" + std::string(snapshot_id) + "-" + std::to_string(zoom) + "-" + std::to_string(x) + "-" +
           std::to_string(y) + ".json";
}

// The file's text; `missing` set when it does not exist.
std::expected<std::string, std::string> read_cache_file(const std::string& name, bool* missing = nullptr) {
    auto path = cache_file(name);
    if (!path) return std::unexpected(path.error());
    return fs::read_file(*path, missing);
}

}  // namespace

void set_history_storage_folder(std::filesystem::path folder) {
    std::lock_guard lock(storage_mutex);
    // The first folder set stays for the life of the process and later calls change nothing, so
    // records are not split between two places.
    if (!storage_folder()) storage_folder() = std::move(folder);
}

std::expected<std::filesystem::path, std::string> history_cache_folder() {
    // The folder is copied under the lock, and the directory work happens after its release, so
    // slow disks do not hold up other threads.
    std::optional<std::filesystem::path> folder;
    {
        std::lock_guard lock(storage_mutex);
        folder = storage_folder();
    }
    if (!folder) return std::unexpected(std::string("EARTH_CACHE: history storage is not initialized"));
    auto cache = *folder / kCacheFolder;
    if (!fs::create_private_directories(cache)) return std::unexpected(std::string("EARTH_CACHE: history storage is unavailable"));
    return cache;
}

std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view bytes) {
    return fs::atomic_write(path, bytes);
}

// Writing again under the same id is harmless: the id is the digest of the response the root was
// read from.
std::expected<void, std::string> save_history_root(const Root& root) {
    auto path = cache_file("root-" + root.id + ".json");
    if (!path) return std::unexpected(path.error());
    return write_file_atomic(*path, write_root_text(root));
}

std::expected<Root, std::string> load_history_root(std::string_view id) {
    // Checked before the id becomes part of a file name.
    if (!is_history_id(id)) return std::unexpected(std::string("EARTH_PLAN: invalid snapshot identifier"));
    auto text = read_cache_file("root-" + std::string(id) + ".json");
    if (!text) {
        // Failures of the storage folder keep their own text; other read failures get one fixed
        // text with the EARTH_CACHE prefix.
        if (text.error().starts_with("EARTH_CACHE:")) return std::unexpected(text.error());
        return std::unexpected(std::string("EARTH_CACHE: Keyhole root unavailable"));
    }
    auto root = read_root_text(*text);
    if (!root) return std::unexpected(std::string("EARTH_CACHE: Keyhole root invalid"));
    // The id inside the file must match the one asked for, which catches a file copied or renamed
    // to another root's name.
    if (root->id != id) return std::unexpected(std::string("EARTH_CACHE: Keyhole root identity"));
    return root;
}

std::expected<void, std::string> save_history_snapshot(const Snapshot& snapshot) {
    auto path = cache_file("snapshot-" + snapshot.id + ".json");
    if (!path) return std::unexpected(path.error());
    std::error_code ec;
    // A snapshot already on disk is left as it is, since its id is derived from its root and date.
    // If the check itself fails, `exists` gives false and the write is tried.
    if (std::filesystem::exists(*path, ec)) return {};
    return write_file_atomic(*path, write_snapshot_text(snapshot));
}

std::expected<Snapshot, std::string> load_history_snapshot(std::string_view id) {
    if (!is_history_id(id)) return std::unexpected(std::string("EARTH_PLAN: invalid snapshot identifier"));
    auto text = read_cache_file("snapshot-" + std::string(id) + ".json");
    if (!text) {
        if (text.error().starts_with("EARTH_CACHE:")) return std::unexpected(text.error());
        return std::unexpected(std::string("EARTH_CACHE: history snapshot unavailable"));
    }
    auto snapshot = read_snapshot_text(*text);
    if (!snapshot) return std::unexpected(std::string("EARTH_CACHE: history snapshot invalid"));
    if (snapshot->id != id) return std::unexpected(std::string("EARTH_CACHE: history snapshot identity"));
    return snapshot;
}

// Three outcomes: a selection, nothing if the tile was never frozen, or a failure for a damaged
// record. tile_selection makes a new choice only for nothing, so damage cannot quietly change a
// tile's dates.
std::expected<std::optional<FrozenSelection>, std::string> load_frozen_selection(std::string_view snapshot_id,
                                                                                std::uint8_t zoom, std::uint32_t x,
                                                                                std::uint32_t y) {
    bool missing = false;
    auto text = read_cache_file(selection_name(snapshot_id, zoom, x, y), &missing);
    if (!text) {
        if (missing) return std::nullopt;
        if (text.error().starts_with("EARTH_CACHE:")) return std::unexpected(text.error());
        return std::unexpected(std::string(kSelectionChanged));
    }
    auto selection = read_frozen_selection_text(*text);
    const std::array<std::uint32_t, 3> grid{zoom, x, y};
    // The test for a failed read comes first, as the others look inside the result. The digest is
    // computed again from the cells, so an altered date or path is noticed.
    if (!selection || selection->snapshot_id != snapshot_id || selection->grid != grid ||
        selection->sha256 != selection_digest(selection->cells))
        return std::unexpected(std::string(kSelectionChanged));
    return std::optional<FrozenSelection>(std::move(*selection));
}

// The caller must have filled in `sha256`; it is written as given, and loading refuses a record
// whose digest does not fit its cells.
std::expected<void, std::string> save_frozen_selection(const FrozenSelection& selection) {
    const auto& [zoom, x, y] = selection.grid;
    auto path = cache_file(selection_name(selection.snapshot_id, zoom, x, y));
    if (!path) return std::unexpected(path.error());
    return write_file_atomic(*path, write_frozen_selection_text(selection));
}

}  // namespace tellan::earth_history
