// The registry of data bundles and their registration.
#include "data_asset_protocol/data_assets.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>

#include "tellan/base/digest.hpp"
#include "tellan/base/fs/unique_fd.hpp"

namespace tellan::data_asset_protocol {
namespace {

// Turns a directory and a list of declared files into a bundle that can be looked up by token.
// Registration resolves the directory, checks each record against the file on disk, and inserts
// the finished bundle into the registry as its last step, so a failure part way leaves nothing
// behind. Lookups then work from the stored entries under the registry's lock, without touching
// the disk. The path rules and the containment test are separate functions that registration
// relies on.
constexpr std::size_t kHashPiece = 65'536;

using Fd = tellan::fs::UniqueFd;

// Goes from cheap checks to costly ones: the record's form, the file's location, its type and
// size, then a hash of its content. The first failure ends it with a message.
std::expected<ResourceEntry, std::string> verify(const std::filesystem::path& root, const ResourceRecord& record) {
    if (!bundle_resource_path_valid(record.path) || record.bytes > kMaxResourceBytes || record.sha256.size() != 64)
        return std::unexpected(std::string("Invalid data bundle resource"));
    std::error_code ec;
    // Resolving links first makes the containment test act on the real location. A link inside the
    // bundle that points to a file elsewhere resolves to that other path and is refused.
    auto file = std::filesystem::canonical(root / record.path, ec);
    if (ec) return std::unexpected(std::string("Data bundle resource is missing"));
    if (!path_inside(root, file)) return std::unexpected(std::string("Data bundle resource escapes its directory"));
    // Not blocking: a FIFO opens at once and is then refused as no regular file.
    Fd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(std::string("Cannot open data bundle resource"));
    struct stat st {};
    // Inspects the open descriptor instead of the path, so type, size and identity describe the
    // same file that is hashed below, even if the path is replaced meanwhile.
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(std::string("Cannot inspect data bundle resource"));
    // A directory can also be opened read-only, so the type test is needed as well as the size
    // test. A wrong size is refused before any hashing.
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != record.bytes)
        return std::unexpected(std::string("Data bundle resource size mismatch"));
    Sha256 hash;
    std::array<char, kHashPiece> piece;
    for (;;) {
        ssize_t got = ::read(fd.get(), piece.data(), piece.size());
        // A read interrupted by a signal has failed without consuming data, so it is simply
        // repeated.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::unexpected(std::string("Cannot verify data bundle resource"));
        if (got == 0) break;
        hash.update(std::string_view(piece.data(), static_cast<std::size_t>(got)));
    }
    if (hash.hex() != record.sha256) return std::unexpected(std::string("Data bundle resource checksum mismatch"));
    return ResourceEntry{file, bundle_content_type(record.kind, record.path), record.bytes, st.st_mtim, st.st_dev, st.st_ino};
}

}  // namespace

// Compares whole path components, so /data/ab is not inside /data/a although the text starts the
// same. It never consults the disk, so both paths must already be canonical. A path counts as
// inside itself.
bool path_inside(const std::filesystem::path& root, const std::filesystem::path& file) {
    auto r = root.begin(), f = file.begin();
    for (; r != root.end(); ++r, ++f)
        if (f == file.end() || *r != *f) return false;
    return true;
}

// Assignment replaces the bundle if the token is already present.
void DataAssets::insert(std::string token, BundleEntry bundle) {
    std::lock_guard guard(lock_);
    bundles_[std::move(token)] = std::move(bundle);
}

void DataAssets::remove(const std::string& token) {
    std::lock_guard guard(lock_);
    bundles_.erase(token);
}

// Returns copies made under the lock, so the result stays usable after another thread removes the
// bundle. An unknown token and an unknown resource both give nullopt.
std::optional<std::pair<std::filesystem::path, ResourceEntry>> DataAssets::find(const std::string& token,
                                                                                const std::string& resource) const {
    std::lock_guard guard(lock_);
    auto bundle = bundles_.find(token);
    if (bundle == bundles_.end()) return std::nullopt;
    auto entry = bundle->second.resources.find(resource);
    if (entry == bundle->second.resources.end()) return std::nullopt;
    return std::pair{bundle->second.root, entry->second};
}

bool bundle_resource_path_valid(std::string_view path) {
    if (path.empty() || path.front() == '/') return false;
    // The explicit length of 5 is needed because the set starts with a NUL, which would otherwise
    // end the literal at once and leave nothing to search for.
    if (path.find_first_of(std::string_view("\0#:?\\", 5)) != std::string_view::npos) return false;
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = path.find('/', start);
        std::string_view piece = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        // Empty pieces cover doubled and trailing slashes: "a/" leaves an empty piece after the
        // slash and is refused.
        if (piece.empty() || piece == "." || piece == "..") return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

// The declared kind wins over the file name; the extension counts only for other kinds, ignoring
// case.
std::string bundle_content_type(std::string_view kind, std::string_view path) {
    if (kind == "gltf") return "model/gltf+json";
    if (kind == "json" || kind == "tileset") return "application/json";
    auto dot = path.rfind('.');
    // Without a dot the whole path is taken as the extension, so a file named just "png" is typed
    // as image/png.
    std::string ext(dot == std::string_view::npos ? path : path.substr(dot + 1));
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (ext == "glb") return "model/gltf-binary";
    if (ext == "gltf") return "model/gltf+json";
    if (ext == "json" || ext == "geojson") return "application/json";
    if (ext == "png") return "image/png";
    if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
    if (ext == "webp") return "image/webp";
    if (ext == "ktx2") return "image/ktx2";
    if (ext == "pbf" || ext == "mvt") return "application/vnd.mapbox-vector-tile";
    return "application/octet-stream";
}

// Builds the bundle locally and publishes it only once every record has passed, so other threads
// never see a partial one.
std::expected<RegisteredBundle, std::string> data_bundle_register(DataAssets& assets, const std::filesystem::path& directory,
                                                                  const std::string& entrypoint,
                                                                  const std::vector<ResourceRecord>& resources) {
    std::error_code ec;
    auto root = std::filesystem::canonical(directory, ec);
    if (ec) return std::unexpected(std::string("Data bundle directory is missing"));
    if (!std::filesystem::is_directory(root, ec) || !bundle_resource_path_valid(entrypoint) || resources.empty())
        return std::unexpected(std::string("Invalid data bundle registration"));
    BundleEntry bundle{root, {}};
    for (const auto& record : resources) {
        auto entry = verify(root, record);
        if (!entry) return std::unexpected(entry.error());
        // emplace keeps the first entry and reports false when the path is already there, which
        // makes a repeated path an error.
        if (!bundle.resources.emplace(record.path, std::move(*entry)).second)
            return std::unexpected(std::string("Duplicate data bundle resource"));
    }
    // A valid path is not enough: the entrypoint must match one of the verified records exactly.
    if (!bundle.resources.contains(entrypoint))
        return std::unexpected(std::string("Data bundle entrypoint is not registered"));
    // Each call gets its own token, so registering the same directory twice gives two bundles that
    // can be removed separately.
    std::string token = random_uuid_v4();
    assets.insert(token, std::move(bundle));
    return RegisteredBundle{token, entrypoint, token + "/" + entrypoint};
}

}  // namespace tellan::data_asset_protocol
