// The RTK installer.
#include "rtk_runtime/rtk_installer.hpp"

#include <cstdio>

#include "runtime_components/component_install.hpp"
#include "runtime_components/install_steps.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/base/fs/path_checks.hpp"

namespace tellan::rtk_runtime {

// Text that unpack() hands to the Python command. Its arguments follow in a fixed order: archive,
// staging folder, member name, member size, member SHA-256. The script and the argv in unpack()
// have to change together.
extern const std::string_view kExtractRtkScript;

namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using runtime_components::DownloadFailure;

constexpr auto kEventGap = 150ms;

// These helpers tie each error code to a kind of failure: RTK_STORAGE for local files, folders and
// the lock, RTK_INVALID for an archive or unpacked result that does not match the pinned release.
std::unexpected<CommandError> cancelled() { return fail("RTK_INSTALL_CANCELLED", "安装已取消，可稍后重试"); }
std::unexpected<CommandError> storage(const char* message) { return fail("RTK_STORAGE", message); }
std::unexpected<CommandError> invalid(const char* message) { return fail("RTK_INVALID", message); }

// Removes a file or folder the call owns unless it was handed on.
struct Leftover {
    stdfs::path path;
    // An empty path means the entry was handed on. The error_code form drops a failed removal
    // instead of throwing out of a destructor.
    ~Leftover() {
        std::error_code ec;
        if (!path.empty()) stdfs::remove_all(path, ec);
    }
};

class Installer {
public:
    Installer(const RtkInstallSetup& setup, const std::optional<stdfs::path>& local, const RtkProgressSink& progress,
              const std::atomic<bool>& cancel)
        : setup_(setup), package_(setup.package), local_(local), progress_(progress), cancel_(cancel) {}

    // Verifies, then fills the cache if needed, then unpacks. An install that already passes its
    // check ends the run with success before the cache is touched, so asking again is cheap, while
    // a damaged one is rebuilt.
    Result<void> run() {
        const auto& dir = setup_.rtk_dir;
        if (auto made = ensure_rtk_dir(dir); !made) return made;
        const auto lock_path = dir / "install.lock";
        std::error_code ec;
        // symlink_status looks at the entry itself, so even a link to nothing counts as present
        // and is refused. A missing lock file is fine.
        if (stdfs::exists(stdfs::symlink_status(lock_path, ec)) && !is_plain_entry(lock_path, false))
            return storage("组件安装锁无效");
        // The lock object lives until run() returns, so the check, the cache update and the final
        // move all happen under it.
        auto lock = runtime_components::InstallLock::take(lock_path, cancel_);
        if (!lock) {
            switch (lock.error()) {
                case runtime_components::InstallLock::Failure::open: return storage("无法准备组件安装");
                case runtime_components::InstallLock::Failure::cancelled: return cancelled();
                case runtime_components::InstallLock::Failure::lock: return storage("组件安装暂时不可用");
            }
        }
        const auto install = rtk_install_dir(dir, package_);
        send("checking", 0, 0);
        if (cancel_) return cancelled();
        if (rtk_install_verified(install, package_)) return {};
        const auto cache = dir / "cache";
        if (auto made = ensure_rtk_dir(cache); !made) return made;
        const auto archive = cache / package_.filename;
        // The cached archive is hashed on each run. A missing, unreadable or altered file counts
        // as a miss and is fetched again; on a match neither the network nor the chosen local file
        // is used.
        auto cached = rtk_file_sha256(archive);
        if (!cached || *cached != package_.sha256) {
            if (auto fetched = fetch(cache, archive); !fetched) return fetched;
        }
        return unpack(archive, install);
    }

private:
    void send(const char* phase, std::uint64_t bytes, std::uint64_t total) {
        if (progress_) progress_({phase, bytes, total});
    }

    Result<void> fetch(const stdfs::path& cache, const stdfs::path& archive) {
        auto temporary = runtime_components::make_staging_dir(cache, ".tmp");
        if (!temporary) return storage("无法准备组件下载");
        // A folder was made to reserve the name; the archive takes its place as a file.
        stdfs::remove(*temporary);
        // Set up before any bytes are written, so each early return below removes the partial
        // archive.
        Leftover leftover{*temporary};
        auto got = local_ ? copy_local(*temporary) : download(*temporary);
        if (!got) return got;
        if (cancel_) return cancelled();
        send("verifying", package_.downloadBytes, package_.downloadBytes);
        std::error_code ec;
        const auto size = stdfs::file_size(*temporary, ec);
        // Size and digest are checked on the temporary file, whichever source it came from, so
        // nothing unverified gets the cache name that run() looks for.
        if (ec || size != package_.downloadBytes) return invalid("组件安装包校验失败");
        auto digest = rtk_file_sha256(*temporary);
        if (!digest) return std::unexpected(digest.error());
        if (*digest != package_.sha256) return invalid("组件安装包校验失败");
        if (stdfs::exists(archive, ec) && !is_plain_entry(archive, false)) return storage("组件缓存文件无效");
        // The temporary file was made inside the cache folder, so this is a rename within one
        // folder that replaces an older archive in a single step.
        if (::rename(temporary->c_str(), archive.c_str()) != 0) return storage("无法保存已核验安装包");
        leftover.path.clear();
        return {};
    }

    Result<void> copy_local(const stdfs::path& temporary) {
        std::error_code ec;
        // Only the entry type and size are checked here. A file of the right size with other
        // content is copied and then refused by the digest check in fetch(), which reads the copy
        // and not the user's file.
        if (!is_plain_entry(*local_, false) || stdfs::file_size(*local_, ec) != package_.downloadBytes || ec)
            return invalid(("请选择官方 RTK " + package_.version + " Linux 安装包").c_str());
        if (!stdfs::copy_file(*local_, temporary, stdfs::copy_options::overwrite_existing, ec) || ec)
            return storage("无法读取本地安装包");
        return {};
    }

    Result<void> download(const stdfs::path& temporary) {
        auto client = runtime_components::download_client(package_.url, setup_.proxy_for_url, 15s, 180s, setup_.extra_ca_file);
        if (!client) {
            switch (client.error()) {
                case runtime_components::ClientFailure::proxy_unknown: return fail("RTK_DOWNLOAD_FAILED", "无法读取下载代理设置");
                case runtime_components::ClientFailure::proxy_refused: return fail("RTK_DOWNLOAD_FAILED", "下载代理不可用");
                case runtime_components::ClientFailure::unusable: return fail("RTK_DOWNLOAD_FAILED", "无法准备组件下载");
            }
        }
        send("downloading", 0, package_.downloadBytes);
        auto fetched = runtime_components::download_to_file(
            *client, package_.url, temporary, {package_.downloadBytes, kEventGap}, cancel_, {},
            [&](std::uint64_t received) { send("downloading", received, package_.downloadBytes); });
        if (fetched) return {};
        // A wrong size becomes RTK_INVALID, trouble with the local file RTK_STORAGE, and a network
        // failure RTK_DOWNLOAD_FAILED. An interrupted transfer leaves the switch and takes the
        // return after it.
        switch (fetched.error()) {
            case DownloadFailure::length_mismatch: return invalid("组件下载大小不符");
            case DownloadFailure::open: return storage("无法保存组件下载");
            case DownloadFailure::cancelled: return cancelled();
            case DownloadFailure::too_large: return invalid("组件下载超过大小上限");
            case DownloadFailure::write: return storage("组件下载保存失败");
            case DownloadFailure::no_response: return fail("RTK_DOWNLOAD_FAILED", "组件下载失败，请重试或从本地安装");
            case DownloadFailure::interrupted: break;
        }
        return fail("RTK_DOWNLOAD_FAILED", "组件下载中断，请重试");
    }

    Result<void> unpack(const stdfs::path& archive, const stdfs::path& install) {
        if (cancel_) return cancelled();
        send("installing", 0, 0);
        // Staging sits in the RTK folder beside the install folder, so the finished tree can be
        // moved into place without crossing file systems.
        auto staging = runtime_components::make_staging_dir(setup_.rtk_dir, "stage-");
        if (!staging) return storage("无法准备组件安装目录");
        Leftover leftover{*staging};
        auto launch = runtime_components::python_runtime_command(setup_.python, std::string(kExtractRtkScript));
        if (!launch) return std::unexpected(launch.error());
        launch->argv.insert(launch->argv.end(), {archive.string(), staging->string(), package_.executableMember,
                                                 std::to_string(package_.executableBytes), package_.executableSha256});
        switch (runtime_components::run_unpack(*launch, cancel_, setup_.extract_limit)) {
            case runtime_components::UnpackEnd::ok: break;
            case runtime_components::UnpackEnd::not_started: return fail("RTK_INSTALL_FAILED", "无法解包命令精简组件");
            case runtime_components::UnpackEnd::cancelled: return cancelled();
            case runtime_components::UnpackEnd::failed:
            case runtime_components::UnpackEnd::timed_out: return invalid("组件解包校验失败");
        }
        // The licence has to be written before the check below, which also covers LICENSE.txt.
        if (!fs::atomic_write(*staging / "LICENSE.txt", setup_.license, 0644)) return storage("无法保存组件许可");
        if (!rtk_install_verified(*staging, package_)) return invalid("组件文件核验失败");
        // Last point at which a cancel is honoured; from here on the existing install may be
        // replaced.
        if (cancel_) return cancelled();
        std::error_code ec;
        // An existing entry is replaced only if it is a real folder, not a link, and resolves
        // inside the RTK folder. A first install skips this check.
        if (stdfs::exists(stdfs::symlink_status(install, ec))) {
            auto canonical_dir = stdfs::canonical(setup_.rtk_dir, ec);
            if (ec || !is_plain_entry(install, true) || !fs::canonical_within(install, canonical_dir))
                return storage("组件目录无效");
        }
        if (!runtime_components::replace_folder(*staging, install)) return storage("无法完成组件安装");
        leftover.path.clear();
        return {};
    }

    // The members are references and package_ points into setup_, so the arguments must outlive
    // the object. install_rtk() meets this by using a temporary that ends with its own call.
    const RtkInstallSetup& setup_;
    const Package& package_;
    const std::optional<stdfs::path>& local_;
    const RtkProgressSink& progress_;
    const std::atomic<bool>& cancel_;
};

}  // namespace

Result<void> install_rtk(const RtkInstallSetup& setup, const std::optional<stdfs::path>& local_archive,
                         const RtkProgressSink& progress, const std::atomic<bool>& cancel) {
    return Installer(setup, local_archive, progress, cancel).run();
}

}  // namespace tellan::rtk_runtime
