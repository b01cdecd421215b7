// The GIS component installer.
#include "gis_components/gis_installer.hpp"

#include "runtime_components/component_install.hpp"
#include "runtime_components/install_steps.hpp"
#include "tellan/base/fs/path_checks.hpp"
#include "tellan/base/http/client.hpp"

namespace tellan::gis_components {

// The extraction script, embedded at build time.
extern const std::string_view kExtractGisComponentScript;

namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kEventGap = 200ms;

// Same code and text as the late cancel check in gis_skill_install, so a caller sees one kind of
// cancellation wherever it was noticed.
std::unexpected<CommandError> cancelled() { return fail("GIS_INSTALL_CANCELLED", "安装已取消，已核验的组件缓存会保留"); }
std::unexpected<CommandError> storage(const char* message) { return fail("GIS_STORAGE", message); }

// A missing or unreadable archive is simply no match, which leads to a new fetch and not to a
// failed install.
bool cached_archive_matches(const stdfs::path& archive, const records::Package& package) {
    auto digest = gis_file_sha256(archive);
    return digest && *digest == package.sha256;
}

// One object serves one install. It keeps references to the caller's setup, sink, offline folder
// and cancel flag, so it must not outlive the call that made it. Control goes from run to
// install_one for each package, then through fetch, store, unpack and commit.
class Installer {
public:
    Installer(const GisInstallSetup& setup, const GisProgressSink& progress, const std::optional<stdfs::path>& offline,
              const std::atomic<bool>& cancel)
        : setup_(setup), progress_(progress), offline_(offline), cancel_(cancel) {}

    Result<void> run(const std::vector<std::string>& wanted) {
        std::error_code ec;
        // The root must exist before the lock file can be opened in it. An existing folder is not
        // an error.
        stdfs::create_directories(setup_.root, ec);
        if (ec) return storage("无法准备 GIS 技能目录");
        // Held until run returns, so the checks, the cache and the component folders are not
        // changed by a second install under the same lock. Waiting can take as long as that other
        // install, hence the cancel flag.
        auto lock = runtime_components::InstallLock::take(setup_.root / "install.lock", cancel_);
        if (!lock) {
            switch (lock.error()) {
                case runtime_components::InstallLock::Failure::open: return storage("无法锁定 GIS 技能目录");
                case runtime_components::InstallLock::Failure::cancelled: return cancelled();
                case runtime_components::InstallLock::Failure::lock: return storage("GIS 安装暂时不可用");
            }
        }
        cache_ = setup_.root / "cache";
        stdfs::create_directories(cache_, ec);
        if (ec) return storage("无法准备下载缓存");

        // The pointers lead into the caller's catalogue, which must stay unchanged during the run.
        // The order is the catalogue's, whatever the order of the wanted ids.
        std::vector<const records::Package*> selected;
        for (const auto& package : setup_.catalog.components)
            if (std::find(wanted.begin(), wanted.end(), package.id) != wanted.end()) selected.push_back(&package);
        // Only packages that need a fetch count towards the total. With packages of 10, 20 and 30
        // bytes, the first intact and the second cached, the total is 30.
        for (const auto* package : selected)
            if (!verify_gis_component(gis_component_dir(setup_.root, *package), *package, true) &&
                !cached_archive_matches(cache_ / package->filename, *package))
                total_ += package->downloadBytes;
        // Sent after the sum, so even the first event carries the final total.
        send("checking", std::nullopt);

        // Stops at the first failure. Components finished before it stay in place, and a later run
        // skips them through the same check.
        for (const auto* package : selected) {
            if (auto done = install_one(*package); !done) return done;
        }
        return {};
    }

private:
    // The bytes are those of archives already stored plus the part of the current one: with 20
    // stored and 5 received, an event says 25. An empty sink is allowed and gets nothing.
    void send(const char* phase, std::optional<std::string> component, std::uint64_t extra = 0) {
        if (progress_) progress_({phase, phase == std::string("checking") ? 0 : done_ + extra, total_, std::move(component)});
    }

    // Brings one package to an intact folder by the shortest way: nothing if the folder passes,
    // unpacking alone if the archive is cached, else a fetch first. A damaged cached archive fails
    // the hash and is fetched again.
    Result<void> install_one(const records::Package& package) {
        if (cancel_) return cancelled();
        const auto folder = gis_component_dir(setup_.root, package);
        if (verify_gis_component(folder, package, true)) return {};
        const auto archive = cache_ / package.filename;
        if (!cached_archive_matches(archive, package)) {
            // Fetched under another name, so an interrupted fetch never lies at the name where a
            // cached archive is looked for.
            const auto part = cache_ / (package.filename + ".part");
            auto fetched = offline_ ? copy_offline(package, part) : download(package, part);
            if (!fetched) return fetched;
            // Offline copies and downloads pass through the same size and hash check; the offline
            // folder is not taken at its word.
            if (auto stored = store(package, part, archive); !stored) return stored;
        }
        return unpack(package, archive, folder);
    }

    Result<void> copy_offline(const records::Package& package, const stdfs::path& part) {
        std::error_code ec;
        // Overwrites a part file left by an earlier run. Any failed copy, not just an absent file,
        // is reported as a missing package.
        if (!stdfs::copy_file(*offline_ / package.filename, part, stdfs::copy_options::overwrite_existing, ec) || ec)
            return fail("GIS_PACKAGE_MISSING", "离线目录中缺少此技能的组件包");
        return {};
    }

    Result<void> download(const records::Package& package, const stdfs::path& part) {
        auto client = runtime_components::download_client(package.url, setup_.proxy_for_url, 20s, 600s, setup_.extra_ca_file);
        if (!client) {
            switch (client.error()) {
                case runtime_components::ClientFailure::proxy_unknown: return fail("GIS_DOWNLOAD_FAILED", "无法读取下载代理");
                case runtime_components::ClientFailure::proxy_refused: return fail("GIS_DOWNLOAD_FAILED", "下载代理不可用");
                case runtime_components::ClientFailure::unusable: return fail("GIS_DOWNLOAD_FAILED", "无法准备组件下载");
            }
        }

        using runtime_components::DownloadFailure;
        // The expected size comes from the catalogue, not from the server. The first callback
        // reports the package before any of its bytes count, the second adds the bytes received so
        // far.
        auto fetched = runtime_components::download_to_file(
            *client, package.url, part, {package.downloadBytes, kEventGap}, cancel_,
            [&] { send("downloading", package.id); },
            [&](std::uint64_t received) { send("downloading", package.id, received); });
        if (fetched) return {};
        switch (fetched.error()) {
            case DownloadFailure::length_mismatch: return fail("GIS_COMPONENT_INVALID", "GIS 下载大小不符");
            case DownloadFailure::open: return storage("无法保存 GIS 下载");
            case DownloadFailure::cancelled: return cancelled();
            case DownloadFailure::too_large: return fail("GIS_COMPONENT_INVALID", "GIS 下载超过大小上限");
            case DownloadFailure::write: return storage("GIS 下载写入失败");
            case DownloadFailure::no_response: return fail("GIS_DOWNLOAD_FAILED", "GIS 组件下载失败，可重试或从本地安装");
            // Leaves the switch for the return below it, the one exit that suggests a plain retry.
            case DownloadFailure::interrupted: break;
        }
        return fail("GIS_DOWNLOAD_FAILED", "GIS 下载中断，请重试");
    }

    Result<void> store(const records::Package& package, const stdfs::path& part, const stdfs::path& archive) {
        if (cancel_) return cancelled();
        send("verifying", package.id);
        std::error_code ec;
        // The size is compared first because it is cheap and spares hashing a file that cannot
        // match.
        const auto size = stdfs::file_size(part, ec);
        if (ec || size != package.downloadBytes) {
            stdfs::remove(part, ec);
            return fail("GIS_COMPONENT_INVALID", "GIS 下载校验失败");
        }
        auto digest = gis_file_sha256(part);
        if (!digest) return std::unexpected(digest.error());
        if (*digest != package.sha256) {
            // A part file with wrong content is of no use to a later run. Failure to remove it is
            // ignored, as the next fetch writes to the same name.
            stdfs::remove(part, ec);
            return fail("GIS_COMPONENT_INVALID", "GIS 下载校验失败");
        }
        // One rename replaces whatever lies at the cache name.
        if (::rename(part.c_str(), archive.c_str()) != 0) return storage("无法保存 GIS 缓存");
        // Counted only once the archive is in the cache. Cached packages never come here, and they
        // are left out of the total as well, so both numbers speak of the same packages.
        done_ += package.downloadBytes;
        return {};
    }

    Result<void> unpack(const records::Package& package, const stdfs::path& archive, const stdfs::path& folder) {
        if (cancel_) return cancelled();
        send("installing", package.id);
        // Staging lies under the root, beside the component folders, so the finished folder can be
        // moved into place without copying across file systems.
        auto staging = runtime_components::make_staging_dir(setup_.root, "stage-");
        if (!staging) return storage("无法准备 GIS 安装");
        // Removes the staging folder on every early return below. Declared after the folder exists
        // and disarmed by an empty path once the commit has succeeded.
        struct Remove {
            stdfs::path path;
            ~Remove() {
                std::error_code ec;
                if (!path.empty()) stdfs::remove_all(path, ec);
            }
        } remove{*staging};

        auto launch = runtime_components::python_runtime_command(setup_.python, std::string(kExtractGisComponentScript));
        if (!launch) return std::unexpected(launch.error());
        // The script takes these by position: archive, target folder, component id, manifest hash.
        // Order and number must match what it reads.
        launch->argv.insert(launch->argv.end(), {archive.string(), staging->string(), package.id, package.manifestSha256});
        switch (runtime_components::run_unpack(*launch, cancel_, setup_.extract_limit)) {
            case runtime_components::UnpackEnd::ok: break;
            case runtime_components::UnpackEnd::not_started: return fail("GIS_INSTALL_FAILED", "无法启动 GIS 安装");
            case runtime_components::UnpackEnd::cancelled: return cancelled();
            case runtime_components::UnpackEnd::failed:
            case runtime_components::UnpackEnd::timed_out: return fail("GIS_COMPONENT_INVALID", "GIS 组件解包校验失败");
        }
        // The script's success is not enough: the staged folder must pass the same full check as
        // an installed one before it may replace anything.
        if (auto checked = verify_gis_component(*staging, package, true); !checked) return checked;
        // The last look at the flag in this component. After the commit the component is in place
        // and a cancel no longer undoes it.
        if (cancel_) return cancelled();
        if (auto committed = commit(*staging, folder); !committed) return committed;
        remove.path.clear();
        return {};
    }

    // A damaged folder is exchanged with the staged one in one step, never leaving none; a
    // folder that leads out of the root is left alone.
    Result<void> commit(const stdfs::path& staging, const stdfs::path& folder) {
        std::error_code ec;
        if (stdfs::exists(folder, ec)) {
            // The root is resolved first, so a root that is itself reached through a link is still
            // compared correctly. A folder that is a link is refused even when it points inside
            // the root.
            auto canonical_root = stdfs::canonical(setup_.root, ec);
            if (ec || !fs::canonical_within(folder, canonical_root) || stdfs::is_symlink(folder, ec))
                return storage("GIS 目录无效");
        }
        if (!runtime_components::replace_folder(staging, folder)) return storage("无法完成 GIS 安装");
        return {};
    }

    const GisInstallSetup& setup_;
    const GisProgressSink& progress_;
    const std::optional<stdfs::path>& offline_;
    const std::atomic<bool>& cancel_;
    stdfs::path cache_;
    // Both counts span the whole run and not a single package, so progress does not fall back to
    // zero between components.
    std::uint64_t total_ = 0;
    std::uint64_t done_ = 0;
};

}  // namespace

// Fills only the root, the catalogue and the proxy lookup. The interpreter, the unpack limit and
// the extra CA keep their defaults, and command_setup may then set the CA.
Result<GisInstallSetup> gis_install_setup(runtime_components::ProxyForUrl proxy_for_url) {
    auto root = gis_components_root();
    if (!root) return std::unexpected(root.error());
    GisInstallSetup setup;
    setup.root = std::move(*root);
    setup.catalog = load_gis_catalog();
    setup.proxy_for_url = std::move(proxy_for_url);
    return setup;
}

Result<void> install_gis_components(const GisInstallSetup& setup, const std::vector<std::string>& components,
                                    const GisProgressSink& progress, const std::optional<stdfs::path>& offline,
                                    const std::atomic<bool>& cancel) {
    // Runs on the calling thread and returns when the install has ended; the temporary object
    // lives just as long, which keeps its borrowed references valid.
    return Installer(setup, progress, offline, cancel).run(components);
}

}  // namespace tellan::gis_components
