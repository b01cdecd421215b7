// The install of a staged update and the backup command.
#include "desktop_settings/update_install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <mutex>
#include <set>

#include "app/managed_state.hpp"
#include "app/startup.hpp"
#include "desktop_backups/local_backup.hpp"
#include "desktop_settings/app_updates.hpp"
#include "desktop_settings/autostart.hpp"
#include "runtime_components/component_catalog.hpp"
#include "runtime_components/component_install.hpp"
#include "runtime_components/install_steps.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/base/process/child.hpp"
#include "tellan/base/text.hpp"

namespace tellan::desktop_settings {
namespace {

namespace stdfs = std::filesystem;
using desktop_backups::Answer;
using desktop_backups::error_json;

// Bounds the sum of the file sizes the archive declares, not the size of the compressed bundle.
// unpack_bundle tests it before it creates a file.
constexpr std::uint64_t kMaxInstalledBytes = 8'000'000'000;
// Counts distinct entry names, folders included, so an archive of countless empty entries is
// refused although it adds nothing to the byte total.
constexpr std::size_t kMaxBundleEntries = 200'000;
constexpr std::string_view kInstallFailed = "无法启动更新安装，请稍后重试。";
// $0 the new program, $1 this process, $2 this program, $3 the install root, $4 the text of its
// `previous` link while it keeps this version, $5 the new version, $6 the seconds it has to show
// its window; the rest are the programs' arguments. A child that has ended but is not yet
// reaped still answers kill -0, so whether it runs is read from its state.
constexpr const char* kRestart = R"sh(new=$0 installing=$1 kept=$2 root=$3 keeps=$4 version=$5 limit=$6
shift 6
while kill -0 "$installing" 2>/dev/null; do sleep 0.2; done
"$new" "$@" &
child=$!
running() {
  state=$(sed -n 's/^.*) \(.\).*$/\1/p' "/proc/$child/stat" 2>/dev/null)
  [ -n "$state" ] && [ "$state" != Z ]
}
shown() { [ "$(readlink "$root/shown")" = "versions/$version" ]; }
cause=ended
deadline=$(($(date +%s) + limit))
while running; do
  if shown; then break; fi
  if [ "$(date +%s)" -ge "$deadline" ]; then
    cause=hung
    kill -TERM "$child" 2>/dev/null
    tries=0
    while running && [ "$tries" -lt 25 ]; do sleep 0.2; tries=$((tries + 1)); done
    kill -KILL "$child" 2>/dev/null
    break
  fi
  sleep 0.2
done
wait "$child"
# Proved by its first clean quit (the link went), or nothing was kept for it.
if [ -z "$keeps" ] || [ "$(readlink "$root/previous")" != "$keeps" ]; then exit 0; fi
if shown; then cause=ended-after-window; fi
record="$root/.update-failed-$$"
printf '%s\n%s\n%s\n' "$version" "$cause" "$limit" >"$record" && mv -f "$record" "$root/update-failed"
exec "$kept" "$@"
)sh";

// For steps that answer a command directly: the error is already JSON. Steps that return
// Result<void> use install_failure below, and their callers convert it with error_json.
std::unexpected<json::Value> refused(std::string_view code, std::string_view message) {
    return std::unexpected(error_json(error_value(code, message)));
}
std::unexpected<CommandError> install_failure() { return std::unexpected(error_value("UPDATE_INSTALL", kInstallFailed)); }

// The version becomes a folder name and part of a link's text, so a slash must not pass:
// "2.0-rc+1" is accepted, "2.0/x" is not. "." and ".." consist of allowed characters and need
// their own test. The cast matters because isalnum is undefined for negative char values.
bool safe_version(std::string_view v) {
    return !v.empty() && v != "." && v != ".." &&
           std::ranges::all_of(v, [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+'; });
}

// Owns one descriptor and closes it on destruction; -1 means it holds none. Declaring the move
// constructor removes the copy, so two owners cannot close the same number.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    // Swapping hands the old descriptor to `o`, which closes it when it goes out of scope. In
    // open_parent that is `next`, so the folder just left is closed at the end of each round.
    Fd& operator=(Fd&& o) noexcept {
        std::swap(fd, o.fd);
        return *this;
    }
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Opens (creating) the folders of `path` below `root_fd`; gives the parent and the leaf.
std::optional<Fd> open_parent(int root_fd, std::string_view path, std::string& leaf) {
    // A duplicate, because the result closes its descriptor while the caller goes on using
    // `root_fd` for later entries.
    Fd current(::dup(root_fd));
    std::size_t start = 0;
    while (true) {
        auto slash = path.find('/', start);
        if (slash == std::string_view::npos) {
            // For "bin/lib/a.so" the loop enters "bin", then "lib", and gives "a.so" as the leaf.
            // A path without a slash gives the duplicate of the root and the whole path.
            leaf = std::string(path.substr(start));
            return current;
        }
        const std::string part(path.substr(start, slash - start));
        // EEXIST is no error, since an earlier entry may have made the folder. Whether the name
        // really is a folder is settled by the open that follows.
        if (::mkdirat(current.fd, part.c_str(), 0755) != 0 && errno != EEXIST) return std::nullopt;
        // Each step opens one name relative to the folder already held, and O_NOFOLLOW with
        // O_DIRECTORY refuses a link or a file there. The walk therefore stays below `root_fd` as
        // long as no part is "..", which is why the caller checks the path first.
        Fd next(::openat(current.fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.fd < 0) return std::nullopt;
        current = std::move(next);
        start = slash + 1;
    }
}

// Reads the archive once, front to back, and stops at the first entry it does not accept. What was
// written by then stays in `staging`; install_bundle removes it on failure.
Result<void> unpack_bundle(const stdfs::path& bundle, const stdfs::path& staging) {
    Fd staging_fd(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (staging_fd.fd < 0) return install_failure();
    std::unique_ptr<struct archive, decltype(&archive_read_free)> reader(archive_read_new(), archive_read_free);
    // Gzip and tar are the one filter and the one format enabled here, so libarchive does not try
    // its other readers on the bundle.
    if (!reader || archive_read_support_filter_gzip(reader.get()) != ARCHIVE_OK ||
        archive_read_support_format_tar(reader.get()) != ARCHIVE_OK ||
        archive_read_open_filename(reader.get(), bundle.c_str(), 65536) != ARCHIVE_OK)
        return install_failure();
    std::set<std::string, std::less<>> seen;
    std::uint64_t total = 0;
    std::string buffer(65536, '\0');
    while (true) {
        struct archive_entry* entry = nullptr;
        const int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF) break;
        // Strict on purpose: ARCHIVE_WARN, which libarchive gives for an entry that is still
        // usable, ends the install as well.
        if (status != ARCHIVE_OK) return install_failure();
        const char* raw = archive_entry_pathname(entry);
        if (!raw) return install_failure();
        // Brings the spellings of one path together before the checks: "./bin/" becomes "bin". An
        // entry for the root itself, "./", becomes empty and is skipped.
        std::string_view name(raw);
        while (name.starts_with("./")) name.remove_prefix(2);
        while (name.ends_with('/')) name.remove_suffix(1);
        if (name.empty() || name == ".") continue;
        if (!text::valid_utf8(name) || !runtime_components::is_safe_component_path(name)) return install_failure();
        // A repeated name is an error even for folders, so "bin" and "bin/" in one archive are
        // refused. Parents made by open_parent are not recorded here, so a later entry for such a
        // folder is still accepted.
        if (!seen.insert(std::string(name)).second || seen.size() > kMaxBundleEntries) return install_failure();
        // With links refused, a later entry cannot be led through one to a place outside the
        // staging folder.
        if (archive_entry_hardlink(entry) || archive_entry_symlink(entry)) return install_failure();
        std::string leaf;
        auto parent = open_parent(staging_fd.fd, name, leaf);
        if (!parent) return install_failure();
        if (archive_entry_filetype(entry) == AE_IFDIR) {
            // The folder may already exist because a file below it came earlier in the archive.
            // Its stored permissions are not used; folders are made with 0755.
            if (::mkdirat(parent->fd, leaf.c_str(), 0755) != 0 && errno != EEXIST) return install_failure();
            continue;
        }
        // Devices, pipes and sockets are refused here. The size must be declared, because both the
        // total and the check of the written bytes rest on it.
        if (archive_entry_filetype(entry) != AE_IFREG || !archive_entry_size_is_set(entry) || archive_entry_size(entry) < 0)
            return install_failure();
        const auto size = static_cast<std::uint64_t>(archive_entry_size(entry));
        // Written as a subtraction so that it cannot wrap: `total` is at most the limit at this
        // point. With two files of 5,000,000,000 bytes the first leaves 3,000,000,000, and the
        // second is refused before anything of it is written.
        if (size > kMaxInstalledBytes - total) return install_failure();
        total += size;
        // Reduces the stored permissions to two cases: any execute bit gives 0755, otherwise 0644.
        // A stored 0700 becomes 0755 and 0600 becomes 0644; setuid and setgid bits are dropped.
        const mode_t mode = (archive_entry_perm(entry) & 0111) ? 0755 : 0644;
        // O_EXCL makes a clash fail instead of overwriting: if "a/b" came first, a later file
        // entry "a" stops the install.
        Fd file(::openat(parent->fd, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (file.fd < 0) return install_failure();
        std::uint64_t written = 0;
        while (true) {
            la_ssize_t n = archive_read_data(reader.get(), buffer.data(), buffer.size());
            if (n < 0) return install_failure();
            if (n == 0) break;
            written += static_cast<std::uint64_t>(n);
            // The count is tested before the write, so a file on disk does not grow past its
            // declared size.
            if (written > size || !fs::write_all(file.fd, std::string_view(buffer.data(), static_cast<std::size_t>(n))))
                return install_failure();
        }
        // Catches data that ends early; the loop above has already refused data that runs over.
        if (written != size) return install_failure();
    }
    // Flushes the filesystem that holds the staging folder before any link names the tree.
    // Otherwise a power loss could leave `current` pointing at files whose contents had not
    // reached the disk.
    if (::syncfs(staging_fd.fd) != 0) return install_failure();
    return {};
}

}  // namespace

std::optional<stdfs::path> install_root_of(const stdfs::path& executable) {
    // Climbs from the executable until the parent folder is called "versions". For
    // /opt/app/versions/1.2/bin/tool it passes "bin", then at "1.2" finds the parent and tests
    // /opt/app/current. If that is not a link the climb goes on, so an unrelated folder of that
    // name higher or lower in the path does not end the search.
    for (auto folder = executable.parent_path(); folder.has_relative_path(); folder = folder.parent_path()) {
        const auto versions = folder.parent_path();
        if (versions.filename() != "versions") continue;
        std::error_code ec;
        const auto root = versions.parent_path();
        if (stdfs::is_symlink(stdfs::symlink_status(root / "current", ec))) return root;
    }
    return std::nullopt;
}

namespace {

// A link of the root moves in one rename, so it always names a whole version.
bool point_link(const stdfs::path& root, std::string_view name, const stdfs::path& target) {
    // The new link is made under a random dotted name in the root itself, so the rename stays
    // within one folder. rename replaces an existing link without following it. The target is
    // stored as given; "versions/1.2" is resolved from the root.
    const auto link = root / ("." + std::string(name) + "-" + random_uuid_v4());
    std::error_code ec;
    stdfs::create_directory_symlink(target, link, ec);
    if (ec || ::rename(link.c_str(), (root / name).c_str()) != 0) {
        stdfs::remove(link, ec);
        return false;
    }
    fs::sync_path(root);
    return true;
}

Result<void> point_current(const stdfs::path& root, const stdfs::path& target) {
    if (!point_link(root, "current", target)) return install_failure();
    return {};
}

void drop_previous(const stdfs::path& root) {
    std::error_code ec;
    // Removes the link and not the version it names; that folder goes in a later
    // remove_old_versions pass.
    if (stdfs::remove(root / kPreviousLink, ec)) fs::sync_path(root);
}

// What a trial left: its record of the first window and of how it ended.
void drop_trial(const stdfs::path& root) {
    std::error_code ec;
    bool removed = stdfs::remove(root / kShownLink, ec);
    // The call stands left of `||` so that the record is removed even when the `shown` link was
    // already gone or has just been removed.
    removed = stdfs::remove(root / kFailedRecord, ec) || removed;
    if (removed) fs::sync_path(root);
}

// lstat does not follow a link, so `program` has to be a regular file itself, with the owner's
// execute bit. unpack_bundle sets that bit when the archive entry had any execute bit.
bool holds_program(const stdfs::path& tree, const stdfs::path& program) {
    struct stat st{};
    return ::lstat((tree / program).c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) != 0;
}

}  // namespace

Result<void> install_bundle(const stdfs::path& root, const std::string& version, const stdfs::path& bundle,
                            const stdfs::path& program) {
    if (!safe_version(version)) return install_failure();
    const auto versions = root / "versions";
    // remove_old_versions recognises the `.staging-` prefix, so a folder left by a crash during
    // unpacking goes at its next pass.
    auto staging = runtime_components::make_staging_dir(versions, ".staging-");
    if (!staging) return install_failure();
    auto unpacked = unpack_bundle(bundle, *staging);
    // A tree without the program would leave nothing to start once `current` moved.
    if (unpacked && !holds_program(*staging, program)) unpacked = install_failure();
    if (!unpacked) {
        std::error_code ec;
        stdfs::remove_all(*staging, ec);
        return unpacked;
    }
    ::chmod(staging->c_str(), 0755);
    if (!runtime_components::replace_folder(*staging, versions / version)) {
        std::error_code ec;
        stdfs::remove_all(*staging, ec);
        return install_failure();
    }
    // The version that runs now stays, named, until the new one has proved itself.
    std::error_code ec;
    // Compares the link's text, which is why `current` is written in the form "versions/1.2".
    // Installing the running version again must not make `previous` name the very version on
    // trial. When `current` cannot be read there is nothing to keep and the install goes on.
    if (const auto replaced = stdfs::read_symlink(root / "current", ec); !ec && replaced != stdfs::path("versions") / version)
        if (!point_link(root, kPreviousLink, replaced)) return install_failure();
    // Old trial marks must go before `current` moves. A `shown` link or failure record left from
    // an earlier trial of the same version would otherwise count for this one.
    drop_trial(root);
    // The last step, so an error or crash before it leaves `current` at the old version. If
    // `previous` already names that version too, confirm_shown clears it.
    return point_current(root, stdfs::path("versions") / version);
}

namespace {

// The version folders (canonical paths below `versions`) that some live process runs from.
std::set<std::string> versions_in_use(const stdfs::path& versions) {
    std::set<std::string> used;
    std::error_code ec;
    for (const auto& entry : stdfs::directory_iterator("/proc", ec)) {
        const auto name = entry.path().filename().string();
        if (name.empty() || !std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; })) continue;
        // Kernel threads and processes that have just ended have no exe link to read, so an error
        // skips that entry and the scan goes on.
        const auto exe = stdfs::read_symlink(entry.path() / "exe", ec);
        if (ec) continue;
        const auto inside = exe.lexically_relative(versions);
        // The comparison is textual, so `versions` must be canonical, as the kernel's exe paths
        // are. With /opt/app/versions, a program at /opt/app/versions/1.2/bin/tool gives "1.2";
        // one outside gives a path that begins with "..".
        if (!inside.empty() && *inside.begin() != ".." && *inside.begin() != ".") used.insert(inside.begin()->string());
    }
    return used;
}

}  // namespace

namespace {

// The version folder (its name below `versions`) that `path` lies in, after links.
std::optional<std::string> version_of(const stdfs::path& versions, const stdfs::path& path) {
    std::error_code ec;
    // Follows links first, so root/current and a program path inside the same version both reduce
    // to one name, such as "1.2". `versions` must be canonical for the textual comparison to hold.
    const auto inside = stdfs::weakly_canonical(path, ec).lexically_relative(versions);
    if (ec || inside.empty() || *inside.begin() == ".." || *inside.begin() == ".") return std::nullopt;
    return inside.begin()->string();
}

}  // namespace

namespace {

// The version folder names `current`, `previous` and `shown` give, and the executable's.
struct TrialState {
    // A name is empty when its link is missing or leads outside `versions`, or when the program
    // runs from elsewhere. The functions that use this state test `ours` first, because two empty
    // names would compare equal.
    std::optional<std::string> ours, current, kept, shown;
};
std::optional<TrialState> trial_state(const stdfs::path& root, const stdfs::path& executable) {
    std::error_code ec;
    const auto versions = stdfs::canonical(root / "versions", ec);
    if (ec) return std::nullopt;
    TrialState state{version_of(versions, executable), version_of(versions, root / "current"), std::nullopt, std::nullopt};
    if (stdfs::is_symlink(stdfs::symlink_status(root / kPreviousLink, ec)))
        state.kept = version_of(versions, root / kPreviousLink);
    if (stdfs::is_symlink(stdfs::symlink_status(root / kShownLink, ec)))
        state.shown = version_of(versions, root / kShownLink);
    return state;
}

// The restart's record of how the update's first run ended, when it is about `version`.
std::optional<ReturnedUpdate> failure_record(const stdfs::path& root, const std::string& version) {
    auto text = fs::read_file(root / kFailedRecord);
    if (!text) return std::nullopt;
    std::vector<std::string_view> lines;
    // The text "2.0\nhung\n90\n" gives three lines; the final newline adds no fourth, because the
    // loop stops on an empty rest.
    for (std::string_view rest = *text; !rest.empty();) {
        const auto end = rest.find('\n');
        lines.push_back(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    // A record about another version counts as none, and return_to_kept_version then judges by the
    // running processes.
    if (lines.size() != 3 || lines[0] != version) return std::nullopt;
    ReturnedUpdate record;
    record.failed_version = version;
    if (lines[1] == "ended") record.cause = UpdateFailure::ended;
    else if (lines[1] == "hung") record.cause = UpdateFailure::hung;
    else if (lines[1] == "ended-after-window") record.cause = UpdateFailure::endedAfterWindow;
    else return std::nullopt;
    // The whole line has to be a number: for "90s" parsing stops at the "s", the end does not
    // match, and the record is dropped.
    const auto [end, error] = std::from_chars(lines[2].data(), lines[2].data() + lines[2].size(), record.limit_seconds);
    if (error != std::errc() || end != lines[2].data() + lines[2].size()) return std::nullopt;
    return record;
}

}  // namespace

bool confirm_shown(const stdfs::path& root, const stdfs::path& executable) {
    const auto state = trial_state(root, executable);
    if (!state || !state->ours || state->current != state->ours) return false;
    // A kept version that differs from the running one means a trial is on. If `previous` names
    // the running version itself, an install or a return was cut off between moving its two links,
    // and the marks are cleared as when nothing is kept.
    if (state->kept && state->kept != state->ours) {
        // The restart script compares this link's text with "versions/" and the version's name, so
        // the target must have exactly this form. A failed write does not change the answer, but
        // the script then sees no window and ends the program at the limit.
        if (state->shown != state->ours) (void)point_link(root, kShownLink, stdfs::path("versions") / *state->ours);
    } else {
        // Nothing kept for this version any more.
        drop_previous(root);
        drop_trial(root);
    }
    return true;
}

bool prove_version(const stdfs::path& root, const stdfs::path& executable) {
    const auto state = trial_state(root, executable);
    // Without the `shown` test, a version that quit before showing a window would count as proved
    // and lose its fallback.
    if (!state || !state->ours || state->current != state->ours || state->shown != state->ours || !state->kept) return false;
    // This removal is the proof: once the program has ended, the restart script finds that
    // `previous` no longer has the text it was given and does not start the old version. If the
    // marks below survive a crash, confirm_shown clears them later.
    drop_previous(root);
    drop_trial(root);
    return true;
}

std::optional<ReturnedUpdate> return_to_kept_version(const stdfs::path& root, const stdfs::path& executable) {
    const auto state = trial_state(root, executable);
    // Passes with, say, `previous` at 1.0, `current` at 2.0 and this program running from 1.0. In
    // a normal start the program runs from `current`, and nothing is returned.
    if (!state || !state->ours || state->kept != state->ours || !state->current || state->current == state->ours)
        return std::nullopt;
    const std::string& failed = *state->current;
    auto back = failure_record(root, failed);
    if (!back) {
        // No restart saw it end: still starting, or run by hand, while anything runs from it.
        std::error_code ec;
        if (versions_in_use(stdfs::canonical(root / "versions", ec)).contains(failed)) return std::nullopt;
        // With no record the cause is inferred from the `shown` link, and the limit is 0 because
        // no timed wait is known.
        back = ReturnedUpdate{failed, {}, state->shown == failed ? UpdateFailure::endedAfterWindow : UpdateFailure::ended, 0};
    }
    std::error_code ec;
    const auto kept_link = stdfs::read_symlink(root / kPreviousLink, ec);
    // `current` moves back before `previous` is dropped, so the root names the kept version
    // throughout. It reuses the text of `previous`, which keeps the "versions/..." form the
    // install compares against.
    if (ec || !point_current(root, kept_link)) return std::nullopt;
    drop_previous(root);
    drop_trial(root);
    back->kept_version = *state->ours;
    return back;
}

OldVersions remove_old_versions(const stdfs::path& root, const stdfs::path& executable) {
    std::error_code ec;
    const auto versions = stdfs::canonical(root / "versions", ec);
    if (ec) return {};
    // Canonical `versions` matters here: if the paths differed through a link, no process would
    // match and a version in use would look free. When the folder cannot be resolved, the function
    // has already returned without removing anything.
    const std::set<std::string> used = versions_in_use(versions);
    std::set<std::string> keep;
    if (auto inside = stdfs::weakly_canonical(executable, ec).lexically_relative(versions); !ec && !inside.empty())
        keep.insert(inside.begin()->string());
    for (const char* link : {"current", kPreviousLink.data()})
        if (auto named = version_of(versions, root / link)) keep.insert(*named);
    OldVersions result;
    std::vector<stdfs::path> doomed;
    for (const auto& entry : stdfs::directory_iterator(versions, ec)) {
        const auto name = entry.path().filename().string();
        std::error_code kind;
        // Both prefixes are taken without a look at running processes. The staging folder of an
        // install in progress matches too, so this pass must not overlap install_bundle.
        if (name.starts_with(".removing-") || name.starts_with(".staging-")) {
            doomed.push_back(entry.path());
            continue;
        }
        if (name.starts_with('.') || keep.contains(name) || !entry.is_directory(kind) || entry.is_symlink(kind)) continue;
        if (used.contains(name)) {
            result.in_use.push_back(name);
            continue;
        }
        // Gone from `versions/<v>` in one step; the bytes follow.
        const auto away = versions / (".removing-" + random_uuid_v4());
        // A folder that cannot be renamed stays whole and is not reported; the next pass tries it
        // again.
        if (::rename(entry.path().c_str(), away.c_str()) != 0) continue;
        result.removed.push_back(name);
        // Deleting waits until the listing is done. The listing may also return the renamed
        // folder, which puts it in `doomed` twice; the second remove_all then finds nothing, which
        // is no error.
        doomed.push_back(away);
    }
    // One sync covers all the renames and comes before the deletion, so a version's name is gone
    // for good before its files start to go.
    if (!result.removed.empty()) fs::sync_path(versions);
    // remove_all takes links away without following them.
    for (const auto& folder : doomed) stdfs::remove_all(folder, ec);
    return result;
}

std::vector<std::string> restart_command(const stdfs::path& program, pid_t waited, const stdfs::path& kept,
                                         const stdfs::path& root, std::uint32_t limit,
                                         const std::vector<std::string>& arguments) {
    std::error_code ec;
    // This text becomes `keeps` in the script. Without a `previous` link it is empty, and the
    // script then exits after the new program ends instead of starting `kept`.
    const auto named = stdfs::read_symlink(root / kPreviousLink, ec);  // none for the same version again
    // The new version's folder, as the install named it.
    const auto inside = program.lexically_relative(root / "versions");
    // Textual, so `program` must be spelled with the same `root`: /opt/app/versions/2.0/bin/tool
    // below /opt/app gives "2.0". It has to equal the name confirm_shown writes, or the script
    // would wait for a window record that does not come.
    const std::string version = inside.empty() ? std::string() : inside.begin()->string();
    // The order is fixed by the script: after `-c` and its text, sh takes the next word as $0,
    // here the new program, and the six that follow as $1 to $6. `shift 6` drops those and leaves
    // `arguments` as "$@" for both programs.
    std::vector<std::string> command = {"/bin/sh", "-c", kRestart, program.string(), std::to_string(waited), kept.string(),
                                        root.string(), named.string(), version, std::to_string(limit)};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return command;
}

namespace {

std::atomic<std::uint32_t> start_limit{kStartLimitSeconds};
// Guards the list below; the start limit is atomic and needs no lock.
std::mutex restart_arguments_lock;
std::vector<std::string> restart_arguments;

}  // namespace

void use_test_start_limit(std::uint32_t seconds) { start_limit = seconds; }
std::uint32_t start_limit_seconds() { return start_limit; }
void use_restart_arguments(std::vector<std::string> arguments) {
    std::lock_guard hold(restart_arguments_lock);
    restart_arguments = std::move(arguments);
}

InstallHost process_install_host(app::ManagedState& state) {
    InstallHost host;
    host.executable = running_executable();
    // The new version starts once this process has ended, so it finds the single-instance
    // guard free instead of handing its launch to this one. When it shows no window within the
    // start limit it is ended; when it ends before it has proved itself, the version it
    // replaced starts again, goes back to itself and says why.
    host.start = [old = host.executable](const stdfs::path& executable) -> Result<void> {
        // Fails before anything is launched when the running program is unknown or lies in no
        // install root. A root found here also means that `old` holds a path, which the command
        // below relies on.
        const auto root = old ? install_root_of(*old) : std::nullopt;
        if (!root) return install_failure();
        process::Launch launch;
        {
            std::lock_guard hold(restart_arguments_lock);
            launch.argv = restart_command(executable, ::getpid(), *old, *root, start_limit_seconds(), restart_arguments);
        }
        // Lists the name of each variable this process has, so "PATH=/usr/bin" adds "PATH".
        // Entries without a name before the equals sign are skipped.
        for (char** entry = environ; entry && *entry; ++entry) {
            std::string_view kv(*entry);
            if (auto eq = kv.find('='); eq != std::string_view::npos && eq > 0) launch.keep_env.emplace_back(kv.substr(0, eq));
        }
        launch.new_session = true;
        auto child = process::Child::start(launch);
        if (!child) return install_failure();
        // The script first waits for this process to end, so waiting for the script here would
        // block both.
        child->detach();
        return {};
    };
    host.exit = [&state] {
        // `state` is captured by reference and must outlive the host. With no exit request
        // registered this does nothing.
        if (auto* exit = state.try_get<app::AppExit>(); exit && exit->request) exit->request(0);
    };
    return host;
}

Answer desktop_update_install(app::ManagedState& state, const stdfs::path& data_dir, DesktopUpdates& updates,
                              const std::string& version, const std::optional<json::Value>& ui_state,
                              const std::optional<stdfs::path>& components_root, const InstallHost& host) {
    // The hold lives until the function returns, so it covers the backup, the install and the exit
    // request.
    auto busy = BusyHold::take(updates);
    if (!busy) return std::unexpected(error_json(busy.error()));
    if (!ui_state || ui_state->is_null())
        return refused("UPDATE_BACKUP", "请从应用设置中安装更新，以保存完整会话记录。");
    if (auto valid = desktop_backups::validate_ui_state(*ui_state); !valid) return std::unexpected(error_json(valid.error()));
    std::optional<StagedUpdate> staged;
    {
        std::lock_guard lock(updates.staged_lock);
        // Copied under the lock, so the checks and the install work on one snapshot even if the
        // staged update changes meanwhile. A staged update of another version counts as not ready.
        if (updates.staged_update && updates.staged_update->update.version == version) staged = updates.staged_update;
    }
    if (!staged) return refused("UPDATE_NOT_READY", "请先下载并验证更新。");

    auto checks = [&]() -> std::expected<void, json::Value> {
        std::error_code ec;
        if (!stdfs::is_regular_file(staged->installer_path, ec)) return refused("UPDATE_STORAGE", "更新文件不可读，请重新下载。");
        auto digest = desktop_backups::file_sha256_hex(staged->installer_path);
        if (!digest) return refused("UPDATE_STORAGE", "更新文件不可读，请重新下载。");
        // The file is hashed again at install time, because it may have changed on disk since it
        // was staged.
        if (*digest != staged->installer_sha256) return refused("UPDATE_VERIFY", "更新文件已变化，请重新下载。");
        if (staged->component_index) {
            if (!components_root) return refused("UPDATE_COMPONENT", runtime_components::kComponentsMessage);
            // Each component package the update lists must already be installed and match its
            // manifest hash. Otherwise the new version would start without a runtime it names.
            for (const auto& package : staged->component_index->runtimes)
                if (!runtime_components::verify_component_files(
                        runtime_components::component_install_dir(*components_root, package.id, package.manifestSha256),
                        package.manifestSha256))
                    return refused("UPDATE_COMPONENT", runtime_components::kComponentsMessage);
        }
        return {};
    };
    auto body = [&]() -> Answer {
        // The backup comes before the tree is touched; if it fails, no version is unpacked and no
        // link moves.
        auto backup = desktop_backups::create_local_backup(data_dir, program_version(), *ui_state);
        if (!backup) return std::unexpected(error_json(backup.error()));
        const auto root = host.executable ? install_root_of(*host.executable) : std::nullopt;
        if (!root) return refused("UPDATE_INSTALL", kInstallFailed);
        // The running program's place inside its version folder is the new one's too.
        const auto canonical_root = stdfs::weakly_canonical(*root);
        // For versions/1.2/bin/tool this gives "1.2/bin/tool", and the place inside the version is
        // "bin/tool". At least two parts are needed: with the version folder alone there would be
        // no program path left to look for in the new tree.
        const auto inside = stdfs::weakly_canonical(*host.executable).lexically_relative(canonical_root / "versions");
        if (inside.empty() || std::distance(inside.begin(), inside.end()) < 2) return refused("UPDATE_INSTALL", kInstallFailed);
        const auto relative = inside.lexically_relative(*inside.begin());
        std::error_code ec;
        // Read before install_bundle moves the link, because the undo after a failed start needs
        // the old text.
        const auto previous = stdfs::read_symlink(*root / "current", ec);
        if (ec) return refused("UPDATE_INSTALL", kInstallFailed);
        if (auto installed = install_bundle(*root, staged->update.version, staged->installer_path, relative); !installed)
            return std::unexpected(error_json(installed.error()));
        // Built on `*root` and not on the canonical path, so that restart_command can cut the
        // version's name from it by text.
        if (auto started = host.start(*root / "versions" / staged->update.version / relative); !started) {
            // The version that runs stays the one the root names.
            (void)point_current(*root, previous);
            // Goes after `current` is back, since no trial is on any more. The unpacked folder
            // stays, named by no link, until remove_old_versions takes it.
            drop_previous(*root);
            return std::unexpected(error_json(started.error()));
        }
        return json::object({{"installed", json::Value(true)}});
    };
    auto answer = desktop_backups::with_quiet_stores(state, "请等当前回复结束后再安装更新。", "请等缓存维护结束后再安装更新。",
                                                     body, checks, true);
    // An installed update ends this process; the new version starts the runtime again.
    if (answer && host.exit) host.exit();
    return answer;
}

Answer desktop_backup_create(app::ManagedState& state, const stdfs::path& data_dir, DesktopUpdates& updates,
                             const json::Value& ui_state) {
    auto busy = BusyHold::take(updates);
    if (!busy) return std::unexpected(error_json(busy.error()));
    // Checked before the stores are asked to hold still, so a malformed state does not interrupt
    // them.
    if (auto valid = desktop_backups::validate_ui_state(ui_state); !valid) return std::unexpected(error_json(valid.error()));
    return desktop_backups::with_quiet_stores(state, "请等当前回复结束后再备份记录。", "请等缓存维护结束后再备份记录。", [&]() -> Answer {
        auto backup = desktop_backups::create_local_backup(data_dir, program_version(), ui_state);
        if (!backup) return std::unexpected(error_json(backup.error()));
        return std::move(*backup);
    });
}

}  // namespace tellan::desktop_settings
