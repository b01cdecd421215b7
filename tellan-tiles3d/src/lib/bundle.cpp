// Bundle manifest writing, reading and verification.
#include "tellan/tiles3d/bundle.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

#include "tellan/base/digest.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/base/process/cores.hpp"
#include "tellan/core/boundary.hpp"
#include "tellan/tiles3d/rewrite.hpp"

namespace tellan::tiles3d {
namespace {

namespace stdfs = std::filesystem;

bool inside(const stdfs::path& folder, const stdfs::path& path) {
    auto rel = path.lexically_relative(folder);
    return !rel.empty() && *rel.begin() != "..";
}

constexpr std::size_t kVerifyThreads = 8;
constexpr std::size_t kAssetsPerThread = 64;

struct OpenFile {
    int fd = -1;
    ~OpenFile() {
        if (fd >= 0) ::close(fd);
    }
};

// `relative` opened beneath the folder `root_fd` names without following any symbolic link,
// or -1. Opened so, its canonical path is the folder joined with its lexically normal form,
// which spares resolving each of its components.
int open_plain(int root_fd, const stdfs::path& relative, std::uint64_t flags) {
    open_how how{};
    how.flags = flags | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(::syscall(SYS_openat2, root_fd, relative.c_str(), &how, sizeof how));
}

// Read straight into the text, sized by the file's length (and grown should it be longer).
std::expected<std::string, std::string> read_all(int fd) {
    std::string out;
    struct stat st{};
    std::size_t room = 65536;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) room = static_cast<std::size_t>(st.st_size) + 1;
    std::size_t used = 0;
    for (;;) {
        if (out.size() - used == 0) out.resize_and_overwrite(used + room, [](char*, std::size_t n) { return n; });
        const ssize_t n = ::read(fd, out.data() + used, out.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(std::string(std::strerror(errno)));
        }
        if (n == 0) {
            out.resize(used);
            return out;
        }
        used += static_cast<std::size_t>(n);
        room = 65536;
    }
}

// One listed file: present inside the folder, of its size and digest, and its saved
// references all naming listed files. Paths without symbolic links are checked lexically;
// any other is resolved in full.
std::expected<void, std::string> check_asset(const stdfs::path& root, int root_fd, const Asset& asset,
                                             const std::unordered_set<std::string>& paths) {
    std::error_code ec;
    OpenFile opened{open_plain(root_fd, asset.path, O_RDONLY)};
    stdfs::path file;
    std::expected<std::string, std::string> bytes;
    if (opened.fd >= 0) {
        file = (root / asset.path).lexically_normal();
        bytes = read_all(opened.fd);
    } else {
        file = stdfs::canonical(root / asset.path, ec);
        if (ec) return std::unexpected("Missing bundle resource: " + asset.path);
        if (!inside(root, file)) return std::unexpected("Bundle resource escapes its directory");
        bytes = fs::read_file(file);
    }
    if (!bytes) return std::unexpected(bytes.error());
    if (bytes->size() != asset.bytes || sha256_hex(*bytes) != asset.sha256)
        return std::unexpected("Bundle checksum mismatch: " + asset.path);
    auto references = list_saved_references(*bytes, asset.kind);
    if (!references) return std::unexpected(references.error());
    const stdfs::path folder = file.parent_path();
    const stdfs::path folder_in_root = folder.lexically_relative(root);
    for (const auto& reference : *references) {
        if (reference.starts_with("data:")) continue;
        if (reference.find_first_of(":?#\\") != std::string::npos || reference.starts_with("/"))
            return std::unexpected("Offline bundle contains a remote or unsafe resource reference");
        std::string listed;
        if (opened.fd >= 0) {
            const stdfs::path relative = folder_in_root / reference;
            const stdfs::path normal = relative.lexically_normal();
            if (OpenFile target{open_plain(root_fd, relative, O_PATH)}; target.fd >= 0 && normal.has_filename())
                listed = normal.generic_string();
        }
        if (listed.empty()) {
            const stdfs::path target = stdfs::canonical(folder / reference, ec);
            if (ec) return std::unexpected("Missing offline dependency: " + reference);
            if (!inside(root, target)) return std::unexpected("Offline dependency escapes its bundle");
            listed = target.lexically_relative(root).generic_string();
        }
        if (!paths.contains(listed)) return std::unexpected("Offline dependency is absent from manifest");
    }
    return {};
}

}  // namespace

std::string write_bundle_manifest(const Bundle& bundle) { return json::to_pretty(bundle); }

std::expected<Bundle, std::string> read_bundle_manifest(std::string_view bytes) {
    return json::from_text<Bundle>(bytes);
}

bool is_content_kind(std::string_view kind) {
    return kind == "glb" || kind == "gltf" || kind == "b3dm" || kind == "pnts" || kind == "i3dm" || kind == "cmpt";
}

std::expected<Bundle, std::string> verify_bundle(const stdfs::path& folder) {
    auto text = fs::read_file(folder / "manifest.json");
    if (!text) return std::unexpected(text.error());
    auto bundle = read_bundle_manifest(*text);
    if (!bundle) return std::unexpected(bundle.error());
    std::string().swap(*text);
    std::optional<core::Extent> bounds;
    if (bundle->bounds) bounds = core::Extent{(*bundle->bounds)[0], (*bundle->bounds)[1], (*bundle->bounds)[2], (*bundle->bounds)[3]};
    std::optional<core::Polygons> boundary;
    if (bundle->boundary) boundary = bundle->boundary->polygons;
    if (auto area = core::boundary_for_tiles3d(bounds, boundary); !area) return std::unexpected(area.error());
    std::error_code ec;
    const stdfs::path root = stdfs::canonical(folder, ec);
    if (ec) return std::unexpected(ec.message());
    OpenFile root_fd{::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
    if (root_fd.fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    std::unordered_set<std::string> paths;
    for (const auto& asset : bundle->resources) paths.insert(asset.path);
    if (paths.size() != bundle->resources.size() || paths.empty() || !paths.contains(bundle->entrypoint))
        return std::unexpected("Invalid bundle resource index");
    // The files are checked on several threads, tileset documents (the ones with the most
    // references) first so that none is left to check alone at the end; the failure reported
    // is still the first in manifest order, and the total is compared only when every file
    // passed.
    std::vector<std::size_t> order(bundle->resources.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_partition(order.begin(), order.end(),
                          [&](std::size_t i) { return bundle->resources[i].kind == "tileset"; });
    std::atomic<std::size_t> next{0};
    std::mutex mutex;
    std::size_t failed_at = bundle->resources.size();
    std::string failure;
    auto check_all = [&] {
        for (std::size_t at; (at = next.fetch_add(1)) < order.size();) {
            const std::size_t i = order[at];
            {
                std::lock_guard lock(mutex);
                if (i > failed_at) continue;
            }
            if (auto checked = check_asset(root, root_fd.fd, bundle->resources[i], paths); !checked) {
                std::lock_guard lock(mutex);
                if (i < failed_at) {
                    failed_at = i;
                    failure = std::move(checked.error());
                }
            }
        }
    };
    const std::size_t threads =
        std::clamp<std::size_t>(bundle->resources.size() / kAssetsPerThread, 1, process::usable_cores());
    std::vector<std::thread> pool;
    try {
        for (std::size_t t = 1; t < std::min(threads, kVerifyThreads); ++t) pool.emplace_back(check_all);
    } catch (const std::system_error&) {
        // Fewer threads than asked for: the rest is done here.
    }
    check_all();
    for (auto& thread : pool) thread.join();
    if (failed_at < bundle->resources.size()) return std::unexpected(std::move(failure));
    std::uint64_t total = 0;
    for (const auto& asset : bundle->resources) total += asset.bytes;
    if (total != bundle->totalBytes) return std::unexpected("Bundle byte total does not match manifest");
    return std::move(*bundle);
}

}  // namespace tellan::tiles3d
