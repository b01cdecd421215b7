// Staging, unpacking and committing runtime component folders.
#include "runtime_components/component_install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <random>
#include <set>

#include "tellan/base/digest.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/base/text.hpp"

namespace tellan::runtime_components {
namespace {

namespace stdfs = std::filesystem;

// These are 62 characters, so the six random ones in a staging name allow about 57 billion names.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kBlock = 64 * 1024;
constexpr std::string_view kSetAsideMark = ".invalid-";

std::unexpected<CommandError> install_components_failure() { return std::unexpected(component_update_error()); }

// Owns one file descriptor, with -1 for none. It can be moved but not copied, so two objects do
// not close the same descriptor.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    // Swaps instead of closing: the old descriptor goes to `other` and is closed when that object
    // is destroyed.
    Fd& operator=(Fd&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_;
};

// Removes a folder the operation owns unless it was moved into place.
struct FolderGuard {
    // An empty path disarms the guard, which is how ownership of the folder is handed on.
    stdfs::path path;
    ~FolderGuard() {
        std::error_code ec;
        if (!path.empty()) stdfs::remove_all(path, ec);
    }
};

bool fsync_path(const stdfs::path& path, bool folder) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (folder ? O_DIRECTORY : 0)));
    return fd && ::fsync(fd.get()) == 0;
}

// Every file and folder of the staged copy reaches the disk before the rename publishes it.
bool sync_tree(const stdfs::path& root) {
    // An iteration error ends the loop just as reaching the end does, so `ec` is tested again
    // after it.
    std::error_code ec;
    for (stdfs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        auto status = it->symlink_status(ec);
        if (ec) return false;
        if (!fsync_path(it->path(), stdfs::is_directory(status))) return false;
    }
    return !ec && fsync_path(root, true);
}

// Opens the parent folder of `relative` below the staging folder, making missing folders,
// without following links; `leaf` gets the file name.
Fd open_parent(int staging_fd, std::string_view relative, std::string& leaf) {
    // Works on a duplicate, because `current` is closed on the way down while the caller keeps
    // using `staging_fd`. For `a/b/c.py` the loop makes and opens `a`, then `b` inside it, and
    // returns that folder with `c.py` as the leaf.
    Fd current(::dup(staging_fd));
    std::size_t start = 0;
    while (true) {
        auto slash = relative.find('/', start);
        if (slash == std::string_view::npos) {
            leaf = std::string(relative.substr(start));
            return current;
        }
        const std::string part(relative.substr(start, slash - start));
        // EEXIST is normal, since files share folders. If the existing name is a link or a plain
        // file, the open below fails.
        if (::mkdirat(current.get(), part.c_str(), 0755) != 0 && errno != EEXIST) return Fd();
        Fd next(::openat(current.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) return Fd();
        current = std::move(next);
        start = slash + 1;
    }
}

// Matches names that begin with `<digest>.invalid-`, which leaves out the install folder itself
// and folders of other digests. A parent that cannot be read gives an empty or partial list, not
// an error.
std::vector<stdfs::path> set_aside_folders(const stdfs::path& parent, std::string_view digest) {
    std::vector<stdfs::path> found;
    std::error_code ec;
    const std::string prefix = std::string(digest) + std::string(kSetAsideMark);
    for (stdfs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().starts_with(prefix)) found.push_back(it->path());
    return found;
}

void remove_all_quietly(const std::vector<stdfs::path>& folders) {
    for (const auto& folder : folders) {
        std::error_code ec;
        stdfs::remove_all(folder, ec);
    }
}

}  // namespace

stdfs::path component_install_dir(const stdfs::path& root, std::string_view id, std::string_view manifest_sha256) {
    return root / id / manifest_sha256;
}

Result<stdfs::path> make_staging_dir(const stdfs::path& root, std::string_view prefix) {
    std::error_code ec;
    stdfs::create_directories(root, ec);
    if (ec) return install_components_failure();
    std::random_device random;
    std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name(prefix);
        for (int i = 0; i < 6; ++i) name += kAlphabet[pick(random)];
        auto path = root / name;
        // mkdir tests and takes the name in one step, and only a name already taken leads to
        // another attempt. Mode 0700 keeps other users out while the folder is filled; the later
        // rename does not change it, so the installed folder has it too.
        if (::mkdir(path.c_str(), 0700) == 0) return path;
        if (errno != EEXIST) return install_components_failure();
    }
    return install_components_failure();
}

Result<void> verify_component_archive(std::string_view archive, const records::Artifact& artifact) {
    if (archive.size() != artifact.bytes || sha256_hex(archive) != artifact.sha256) return install_components_failure();
    return {};
}

Result<bool> seed_component_from_resources(const stdfs::path& root, const stdfs::path& resource_dir,
                                           const records::RuntimePackage& package) {
    const auto install = component_install_dir(root, package.id, package.manifestSha256);
    if (verify_component_files(install, package.manifestSha256)) return true;
    const auto source = resource_dir / package.id;
    // An unusable resource copy gives false and not an error, so that the caller can fall back on
    // the archive.
    if (!verify_component_files(source, package.manifestSha256)) return false;
    auto staging = make_staging_dir(root);
    if (!staging) return std::unexpected(staging.error());
    FolderGuard guard{*staging};
    auto files = verify_runtime_component(source, package.manifestSha256);
    if (!files) return std::unexpected(files.error());
    std::vector<std::string> paths;
    for (const auto& [path, digest] : *files) paths.push_back(path);
    // The map does not list the manifest itself, and without it the staged copy would fail the
    // check in the commit.
    paths.push_back("manifest.json");
    for (const auto& path : paths) {
        const auto target = *staging / path;
        std::error_code ec;
        stdfs::create_directories(target.parent_path(), ec);
        if (ec || !stdfs::copy_file(source / path, target, stdfs::copy_options::none, ec) || ec) return install_components_failure();
    }
    // The commit puts its own guard on the staging folder, so this one gives it up. The commit
    // also checks the copied files in full, which catches a source that changed after the check
    // above.
    guard.path.clear();
    auto committed = commit_staged_component(*staging, install, package.manifestSha256);
    if (!committed) return std::unexpected(committed.error());
    return true;
}

// Checks the archive as a whole, then checks each entry's name, type and declared size before
// creating its file, then compares the names with the manifest. The digests of the single files
// are left to the commit. Until the hand-over, an early return removes the staging folder through
// the guard.
Result<void> install_component_archive(const stdfs::path& root, const records::RuntimePackage& package,
                                       std::string_view archive) {
    if (auto checked = verify_component_archive(archive, package.artifact); !checked) return checked;
    auto staging = make_staging_dir(root);
    if (!staging) return std::unexpected(staging.error());
    FolderGuard guard{*staging};
    Fd staging_fd(::open(staging->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!staging_fd) return install_components_failure();

    // The parameter `archive` hides the libarchive type of the same name, hence `struct archive`.
    // The reader works directly on the caller's bytes, which must outlive it.
    std::unique_ptr<struct archive, decltype(&archive_read_free)> reader(archive_read_new(), archive_read_free);
    if (!reader || archive_read_support_filter_gzip(reader.get()) != ARCHIVE_OK ||
        archive_read_support_format_tar(reader.get()) != ARCHIVE_OK ||
        archive_read_open_memory(reader.get(), archive.data(), archive.size()) != ARCHIVE_OK)
        return install_components_failure();

    std::set<std::string, std::less<>> seen;
    std::uint64_t total = 0;
    std::string buffer(kBlock, '\0');
    while (true) {
        struct archive_entry* entry = nullptr;
        int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF) break;
        if (status != ARCHIVE_OK) return install_components_failure();
        const char* raw = archive_entry_pathname(entry);
        if (!raw) return install_components_failure();
        const std::string_view name(raw);
        if (!text::valid_utf8(name) || !is_safe_component_path(name)) return install_components_failure();
        // Folder entries are refused too, as open_parent makes the folders that are needed. A hard
        // link can carry the regular file type, so its target is tested separately.
        if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) || archive_entry_symlink(entry))
            return install_components_failure();
        // The limit is 50000 listed files plus the manifest, thus 50001 entries.
        if (!seen.insert(std::string(name)).second || seen.size() > kMaxManifestFiles + 1) return install_components_failure();
        if (!archive_entry_size_is_set(entry) || archive_entry_size(entry) < 0) return install_components_failure();
        const auto size = static_cast<std::uint64_t>(archive_entry_size(entry));
        // Testing the size first keeps the subtraction from wrapping. With installedBytes 100 and
        // total 70, a size of 30 passes (70 > 70 is false) and a size of 31 is refused (70 > 69).
        if (size > package.installedBytes || total > package.installedBytes - size) return install_components_failure();
        total += size;

        std::string leaf;
        Fd parent = open_parent(staging_fd.get(), name, leaf);
        if (!parent) return install_components_failure();
        // An execute bit for anyone gives 0755, otherwise 0644, and the archive's other mode bits
        // are dropped. Before the umask, 0700 becomes 0755 and 0600 becomes 0644.
        const mode_t mode = (archive_entry_perm(entry) & 0111) ? 0755 : 0644;
        Fd file(::openat(parent.get(), leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (!file) return install_components_failure();
        std::uint64_t written = 0;
        while (true) {
            la_ssize_t n = archive_read_data(reader.get(), buffer.data(), buffer.size());
            if (n < 0) return install_components_failure();
            if (n == 0) break;
            written += static_cast<std::uint64_t>(n);
            // The comparison comes before the write, so a block that passes the declared size is
            // not written.
            if (written > size || !fs::write_all(file.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n))))
                return install_components_failure();
        }
        if (written != size) return install_components_failure();
    }

    auto files = verify_runtime_component(*staging, package.manifestSha256);
    if (!files) return std::unexpected(files.error());
    // The names in `seen` are unique, so equal counts together with the lookups below mean that
    // the archive holds the listed files, the manifest and nothing else. Three listed files need
    // four entries.
    if (total != package.installedBytes || seen.size() != files->size() + 1 || !seen.contains("manifest.json"))
        return install_components_failure();
    for (const auto& [path, digest] : *files)
        if (!seen.contains(path)) return install_components_failure();
    guard.path.clear();
    return commit_staged_component(*staging, component_install_dir(root, package.id, package.manifestSha256),
                                   package.manifestSha256);
}

Result<void> commit_staged_component(const stdfs::path& staging, const stdfs::path& install, std::string_view digest) {
    // The commit owns the staging folder from here on: a return that has not cleared the guard
    // deletes it.
    FolderGuard guard{staging};
    if (auto checked = verify_component_files(staging, digest); !checked) return checked;
    if (!install.has_parent_path()) return install_components_failure();
    const auto parent = install.parent_path();
    std::error_code ec;
    stdfs::create_directories(parent, ec);
    if (ec || !sync_tree(staging)) return install_components_failure();
    // Listed before the swap, so a folder set aside by this call is not in the list and stays
    // until a later commit of the same digest.
    const auto earlier = set_aside_folders(parent, digest);

    if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, install.c_str(), RENAME_NOREPLACE) == 0) {
        guard.path.clear();
    } else {
        if (errno != EEXIST) return install_components_failure();
        // A valid folder that is already there (perhaps just made by another install) stays.
        if (verify_component_files(install, digest)) return {};
        // The damaged folder and the staged copy trade places in one step, so the install
        // name always holds a folder; the damaged one is then kept aside.
        if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, install.c_str(), RENAME_EXCHANGE) != 0)
            return install_components_failure();
        // After the exchange the staging name holds the damaged folder. If this rename fails, the
        // guard deletes that folder, and the new install is not affected.
        const auto aside = parent / (std::string(digest) + std::string(kSetAsideMark) + random_uuid_v4());
        if (::rename(staging.c_str(), aside.c_str()) == 0) guard.path.clear();
    }
    // Flushes the parent so that the rename itself lasts. The result is not used, as the folder is
    // already in place.
    fsync_path(parent, true);
    remove_all_quietly(earlier);
    return {};
}

}  // namespace tellan::runtime_components
