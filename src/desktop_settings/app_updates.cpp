// The update check and the bundle download.
#include "desktop_settings/app_updates.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "runtime_components/component_catalog.hpp"
#include "runtime_components/component_update.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/base/http/client.hpp"
#include "tellan/base/http/url.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/writer.hpp"
#include "tellan/platform/updater.hpp"

namespace tellan::desktop_settings {
namespace {

namespace stdfs = std::filesystem;

// Looked up under the manifest's "platforms" object to pick the one download and signature meant
// for this build.
constexpr std::string_view kPlatformKey = records::kUpdatePlatform;
constexpr auto kCheckTimeout = std::chrono::seconds(30);
constexpr auto kIndexedInstallerTimeout = std::chrono::seconds(600);
// Enforced chunk by chunk while the body streams in, so it holds even when the server announces no
// length.
constexpr std::size_t kMaxManifestBytes = 1'000'000;

std::unexpected<CommandError> failure(std::string_view code, std::string_view message) {
    return std::unexpected(error_value(code, message));
}

// Numeric identifiers compare as numbers, others as text; numbers sort first.
int compare_identifier(std::string_view a, std::string_view b) {
    // The emptiness test matters: all_of is true for an empty string, which would otherwise count
    // as a number.
    auto numeric = [](std::string_view s) {
        return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
    };
    const bool na = numeric(a), nb = numeric(b);
    if (na && nb) {
        // Digit strings without leading zeros order by length first, then as text, so no
        // conversion can overflow: "9" sorts before "10" because 1 < 2.
        if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
        return a == b ? 0 : (a < b ? -1 : 1);
    }
    if (na != nb) return na ? -1 : 1;
    return a == b ? 0 : (a < b ? -1 : 1);
}

struct Version {
    std::uint64_t part[3] = {0, 0, 0};
    // Views into the text given to parse_version, which must outlive this object. Empty for a
    // plain release.
    std::vector<std::string_view> pre;
};

// Drops what follows '+', splits off the pre-release at the first '-', then reads exactly three
// numbers. "1.2.3-beta.4+x" gives parts 1, 2, 3 and identifiers "beta" and "4". Malformed text
// gives nullopt.
std::optional<Version> parse_version(std::string_view text) {
    // Has to come before the search for '-': in "1.0.0+a-b" the dash belongs to the build text and
    // would otherwise start a pre-release "b".
    if (auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
    std::string_view pre;
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        pre = text.substr(dash + 1);
        text = text.substr(0, dash);
        if (pre.empty()) return std::nullopt;
    }
    Version v;
    for (int i = 0; i < 3; ++i) {
        auto dot = text.find('.');
        if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
        auto piece = text.substr(0, dot);
        // "0" passes, "01" does not.
        if (piece.empty() || (piece.size() > 1 && piece[0] == '0')) return std::nullopt;
        auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v.part[i]);
        // The error code catches numbers too large for 64 bits; the end pointer catches trailing
        // characters, as in "3x".
        if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
        text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
    }
    while (!pre.empty()) {
        auto dot = pre.find('.');
        v.pre.push_back(pre.substr(0, dot));
        // Rejects a doubled dot such as "a..b".
        if (v.pre.back().empty()) return std::nullopt;
        pre = dot == std::string_view::npos ? std::string_view() : pre.substr(dot + 1);
    }
    return v;
}

// A streamed file that is removed unless kept.
struct PartialFile {
    // Also marks ownership: while it is non-empty the destructor deletes the file, so clearing it
    // is how a caller keeps the file.
    stdfs::path path;
    int fd = -1;
    ~PartialFile() {
        if (fd >= 0) ::close(fd);
        if (!path.empty()) ::unlink(path.c_str());
    }
};

// The whole file as read-only memory.
class MappedFile {
public:
    // Errors are reported through ok() rather than thrown.
    explicit MappedFile(int fd) {
        struct stat st{};
        if (::fstat(fd, &st) != 0) return;
        size_ = static_cast<std::size_t>(st.st_size);
        // mmap refuses a length of zero, so an empty file counts as mapped, with no memory behind
        // it.
        if (size_ == 0) {
            ok_ = true;
            return;
        }
        void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
        if (p == MAP_FAILED) return;
        data_ = p;
        ok_ = true;
    }
    ~MappedFile() {
        if (data_) ::munmap(data_, size_);
    }
    // Check this before bytes(), which returns an empty view both for an empty file and for a
    // failed mapping.
    bool ok() const { return ok_; }
    // The view points into the mapping and dies with this object.
    std::string_view bytes() const { return data_ ? std::string_view(static_cast<const char*>(data_), size_) : ""; }

private:
    void* data_ = nullptr;
    std::size_t size_ = 0;
    bool ok_ = false;
};

runtime_components::ProxyResolver component_resolver(const ProxyFor& proxy_for) {
    // Captures proxy_for by copy, so the resolver does not depend on the caller's reference
    // staying alive. A failed lookup becomes UPDATE_NETWORK, while an empty optional passes
    // through as "no proxy".
    return [proxy_for](const std::string& url) -> Result<std::optional<std::string>> {
        auto proxy = proxy_for(url);
        if (!proxy) return failure("UPDATE_NETWORK", "无法读取更新网络设置。");
        return *proxy;
    };
}

// A missing member and one of another type give the same answer, nullopt.
std::optional<std::string> member_text(const json::Value& object, std::string_view key) {
    const json::Value* v = object.find(key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->as_string();
}

// The offer of a manifest, none when it offers nothing newer, or UPDATE_CHECK.
Result<std::optional<FoundUpdate>> read_manifest(std::string_view text) {
    const auto check_failed = failure("UPDATE_CHECK", "检查更新失败，请检查网络后重试。");
    auto manifest = json::parse(text);
    if (!manifest || !manifest->is_object()) return check_failed;
    auto version = member_text(*manifest, "version");
    if (!version) return check_failed;
    std::string_view offered = *version;
    // "v1.4.0" is compared, and later stored, as "1.4.0".
    if (offered.starts_with('v')) offered.remove_prefix(1);
    auto newer = compare_versions(offered, program_version());
    if (!newer) return check_failed;
    // Returns before the platform entry is examined, so a manifest that is not newer needs no
    // download for this platform.
    if (*newer <= 0) return std::optional<FoundUpdate>();
    const json::Value* platforms = manifest->find("platforms");
    const json::Value* target = platforms ? platforms->find(kPlatformKey) : nullptr;
    auto url = target ? member_text(*target, "url") : std::nullopt;
    auto signature = target ? member_text(*target, "signature") : std::nullopt;
    // A newer version without a usable entry for this platform is an error, not "up to date".
    if (!url || !signature) return check_failed;
    FoundUpdate found;
    found.version = std::string(offered);
    found.current_version = std::string(program_version());
    found.notes = member_text(*manifest, "notes");
    // A missing or null date is accepted and leaves the field empty; a date of another type or one
    // that does not parse fails the whole check.
    if (const json::Value* date = manifest->find("pub_date"); date && !date->is_null()) {
        auto when = date->is_string() ? parse_rfc3339(date->as_string()) : std::unexpected(std::string());
        if (!when) return check_failed;
        found.published = *when;
    }
    found.url = *url;
    found.signature = *signature;
    // Moved last, because target points into the manifest. The download later reads its component
    // data from here.
    found.manifest = std::move(*manifest);
    return std::optional<FoundUpdate>(std::move(found));
}

}  // namespace

// Must match the comment signed with the bundle character for character; version 1.4.0 gives
// "tellan-agent 1.4.0".
std::string update_signed_comment(std::string_view version) { return "tellan-agent " + std::string(version); }

// Besides the scheme, this refuses addresses that carry a user name or password. It looks at the
// given address only; redirects are restricted through the client options.
bool is_secure_https_url(std::string_view url) {
    auto parsed = http::parse_url(url);
    return parsed && parsed->scheme == "https" && parsed->username.empty() && !parsed->password;
}

// Returns -1, 0 or 1, or nullopt when either text is not a version, which callers must not take
// for equality. "1.4.0-beta.2" against "1.4.0-beta.10": the parts and "beta" tie, then 2 < 10
// gives -1.
std::optional<int> compare_versions(std::string_view a, std::string_view b) {
    auto va = parse_version(a), vb = parse_version(b);
    if (!va || !vb) return std::nullopt;
    for (int i = 0; i < 3; ++i)
        if (va->part[i] != vb->part[i]) return va->part[i] < vb->part[i] ? -1 : 1;
    // A pre-release sorts before its release.
    if (va->pre.empty() || vb->pre.empty()) return va->pre.empty() == vb->pre.empty() ? 0 : (va->pre.empty() ? 1 : -1);
    for (std::size_t i = 0; i < std::min(va->pre.size(), vb->pre.size()); ++i)
        if (int c = compare_identifier(va->pre[i], vb->pre[i]); c != 0) return c;
    // When all shared identifiers tie, the longer list is newer: "1.0.0-rc" sorts before
    // "1.0.0-rc.1".
    return va->pre.size() == vb->pre.size() ? 0 : (va->pre.size() < vb->pre.size() ? -1 : 1);
}

std::string published_at_text(UtcTime t) {
    using namespace std::chrono;
    const sys_seconds instant{seconds(t.seconds)};
    // floor rounds towards the past, so the time of day stays non-negative before 1970: -1 second
    // becomes 23:59:59 on 1969-12-31.
    const auto day = floor<days>(instant);
    const year_month_day date{day};
    const hh_mm_ss clock{instant - day};
    // Padding to nine digits keeps leading zeros: 5000000 ns becomes "005000000", then "005" once
    // trailing zeros go. The loop leaves one digit, so zero prints as "0".
    std::string fraction = fmt::format("{:09}", t.nanos);
    while (fraction.size() > 1 && fraction.back() == '0') fraction.pop_back();
    // The hour is not padded: 0 seconds with 500000000 ns gives "1970-01-01 0:00:00.5 +00:00:00".
    return fmt::format("{:04}-{:02}-{:02} {}:{:02}:{:02}.{} +00:00:00", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                       clock.minutes().count(), clock.seconds().count(), fraction);
}

// Missing notes or date appear as null, so the keys are present either way.
json::Value available_update_value(const FoundUpdate& update) {
    return json::object({
        {"currentVersion", json::Value(update.current_version)},
        {"notes", update.notes ? json::Value(*update.notes) : json::Value()},
        {"publishedAt", update.published ? json::Value(published_at_text(*update.published)) : json::Value()},
        {"state", json::Value("available")},
        {"version", json::Value(update.version)},
    });
}

Result<void> check_component_index(const records::UpdateIndex& index, std::string_view version) {
    if (!records::update_index_usable(index, version))
        return failure("UPDATE_COMPONENT", runtime_components::kComponentsMessage);
    return {};
}

// Answers "unconfigured", "upToDate" or "available". The offer is published in updates last, so an
// earlier failure leaves the previous offer in place.
Result<json::Value> desktop_update_check(const stdfs::path& data_dir, DesktopUpdates& updates,
                                         const ProxyFor& proxy_for) {
    // The download takes the same hold on the same object, and each command returns the hold's
    // error when it is refused.
    auto busy = BusyHold::take(updates);
    if (!busy) return std::unexpected(busy.error());
    const auto current = json::Value(std::string(program_version()));
    // Having no channel is a normal state, not an error, and does not touch the last check time.
    if (!updates.channel) return json::object({{"currentVersion", current}, {"state", json::Value("unconfigured")}});
    const UpdateChannel channel = *updates.channel;
    auto endpoint = http::parse_url(channel.endpoint);
    if (!endpoint) return failure("UPDATE_CHANNEL", "更新渠道配置不可读。");
    // An empty key counts as blank too, since all_of is true for it. The cast is needed because
    // isspace is undefined for negative char values.
    const bool blank_key = std::ranges::all_of(channel.public_key, [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
    if (!is_secure_https_url(channel.endpoint) || blank_key) return failure("UPDATE_CHANNEL", "更新渠道配置不可读。");
    auto proxy = proxy_for(channel.endpoint);
    if (!proxy) return failure("UPDATE_NETWORK", "无法读取更新网络设置。");
    if (*proxy && !http::parse_url(**proxy)) return failure("UPDATE_NETWORK", "更新代理地址不可读。");

    http::ClientOptions options;
    options.timeout = kCheckTimeout;
    options.proxy = *proxy;
    options.follow_redirects = true;
    // The endpoint was checked for https above; this extends the demand to wherever it redirects.
    options.https_redirects_only = true;
    options.extra_ca_file = channel.extra_ca_file;
    auto client = http::Client::create(std::move(options));
    if (!client) return failure("UPDATE_CHANNEL", "更新渠道尚未准备好。");

    std::string body;
    bool too_large = false;
    http::StreamReceiver receiver;
    receiver.head = [](long status, const http::StreamReceiver::Headers&) { return status >= 200 && status < 300; };
    receiver.body = [&](std::string_view bytes) {
        // Compares with the room left instead of adding sizes, which could wrap. With 999,990
        // bytes held, a chunk of 10 fits and one of 11 is refused.
        if (bytes.size() > kMaxManifestBytes - std::min(body.size(), kMaxManifestBytes)) {
            too_large = true;
            return false;
        }
        body.append(bytes);
        return true;
    };
    auto end = client->stream("GET", channel.endpoint, nullptr, receiver);
    if (too_large || end.error || end.stopped || end.status < 200 || end.status >= 300)
        return failure("UPDATE_CHECK", "检查更新失败，请检查网络后重试。");
    auto found = read_manifest(body);
    if (!found) return std::unexpected(found.error());
    // Checked before anything is stored, so an offer with an unacceptable address changes neither
    // the settings nor the known offer.
    if (*found && !is_secure_https_url((*found)->url)) return failure("UPDATE_DOWNLOAD_URL", "更新下载地址不可用。");

    {
        // Held from load to save, so a change made by another holder of this lock in between is
        // not overwritten.
        std::lock_guard lock(updates.settings_lock);
        auto settings = load_desktop_settings(data_dir);
        if (!settings) return std::unexpected(settings.error());
        settings->lastUpdateCheck = format_rfc3339(UtcTime::now(), UtcOffset::plus_zero);
        if (auto saved = save_desktop_settings(data_dir, *settings); !saved) return std::unexpected(saved.error());
    }
    // Built before found is moved into updates below.
    json::Value answer = *found ? available_update_value(**found)
                                : json::object({{"currentVersion", current}, {"state", json::Value("upToDate")}});
    {
        std::lock_guard lock(updates.staged_lock);
        // A staged bundle stays only while its version is still the one on offer.
        if (updates.staged_update && (!*found || (*found)->version != updates.staged_update->update.version))
            updates.staged_update.reset();
    }
    {
        std::lock_guard lock(updates.found_lock);
        // Also stores "nothing found", after which a download request for the earlier version
        // fails with UPDATE_CHANGED.
        updates.found_update = std::move(*found);
    }
    return answer;
}

// Runs the component phase, streams the installer to a temporary file, verifies it, renames it
// into place and only then records it as staged. A failure on the way leaves any earlier staged
// update as it was.
Result<json::Value> desktop_update_download(const stdfs::path& data_dir, DesktopUpdates& updates,
                                            const std::string& version, const UpdateProgress& progress,
                                            const ProxyFor& proxy_for, const ComponentFolders& folders) {
    auto busy = BusyHold::take(updates);
    if (!busy) return std::unexpected(busy.error());
    std::optional<FoundUpdate> found;
    {
        std::lock_guard lock(updates.found_lock);
        // The caller names the version it was shown, so an offer replaced since then is not
        // downloaded by mistake. The copy lets the lock go before the long transfer.
        if (updates.found_update && updates.found_update->version == version) found = updates.found_update;
    }
    if (!found) return failure("UPDATE_CHANGED", "更新信息已变化，请重新检查。");
    if (!folders.components_root) return failure("UPDATE_COMPONENT", runtime_components::kComponentsMessage);
    if (!folders.resource_dir) return failure("UPDATE_COMPONENTS", "无法读取本机运行环境。");
    const auto storage_failure = failure("UPDATE_STORAGE", "无法保存更新文件。");
    const auto verify_failure = failure("UPDATE_VERIFY", "更新下载或签名验证失败，请重新检查后重试。");
    auto send = [&](json::Value message) {
        if (progress) progress(message);
    };

    platform::UpdateDescriptor available;
    available.version = found->version;
    available.url = found->url;
    available.signature = found->signature;
    available.public_key = updates.channel ? updates.channel->public_key : std::string();
    available.extra_ca_file = updates.channel ? updates.channel->extra_ca_file : std::string();
    auto resolver = component_resolver(proxy_for);
    // From here on the installer's address, signature and key come from the phase result, not from
    // found.
    auto phase = runtime_components::component_update_phase(available, found->manifest, *folders.components_root,
                                                             *folders.resource_dir, progress, resolver);
    if (!phase) return std::unexpected(phase.error());
    // Resolved per address, as the installer may sit on another host than the components or the
    // manifest.
    auto proxy = resolver(phase->installer.url);
    if (!proxy) return std::unexpected(proxy.error());
    if (*proxy && !http::parse_url(**proxy)) return failure("UPDATE_NETWORK", "更新代理地址不可读。");

    // The bundle streams into a temporary file of `updates/`.
    if (data_dir.empty()) return storage_failure;
    const auto folder = data_dir / "updates";
    std::error_code ec;
    stdfs::create_directories(folder, ec);
    if (ec) return storage_failure;
    stdfs::permissions(folder, stdfs::perms::owner_all, ec);
    PartialFile partial;
    // Kept in the destination folder so the final rename stays within one file system; the random
    // part avoids clashes with other downloads.
    partial.path = folder / (".download-" + random_uuid_v4() + ".tmp");
    // Opened for reading as well, because the same descriptor is mapped for verification later.
    // O_EXCL refuses a name that already exists.
    partial.fd = ::open(partial.path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (partial.fd < 0) {
        // Nothing was created here, so the destructor must not unlink whatever holds that name.
        partial.path.clear();
        return storage_failure;
    }

    http::ClientOptions options;
    options.timeout = phase->index ? std::chrono::milliseconds(kIndexedInstallerTimeout) : std::chrono::milliseconds(0);
    options.stall_limit = updates.stall_limit;
    options.proxy = *proxy;
    options.follow_redirects = true;
    options.https_redirects_only = true;
    options.extra_ca_file = phase->installer.extra_ca_file;
    auto client = http::Client::create(std::move(options));
    if (!client) return verify_failure;

    // With an index the size is known in advance and becomes the cap; otherwise the general bundle
    // limit applies.
    const std::uint64_t limit = phase->index ? phase->index->application.bytes : updates.bundle_limit;
    // Bytes already counted by the component phase. Added to the progress figures so they run on:
    // 300 before and 50 received reports 350.
    const std::uint64_t before = phase->count.bytes;
    std::uint64_t received = 0;
    std::optional<std::uint64_t> announced;
    bool too_large = false, write_failed = false;
    http::StreamReceiver receiver;
    receiver.head = [&](long status, const http::StreamReceiver::Headers& headers) {
        for (const auto& [name, value] : headers)
            if (name == "content-length") {
                std::uint64_t n = 0;
                auto [end, err] = std::from_chars(value.data(), value.data() + value.size(), n);
                // Only a value that is a number from end to end counts; otherwise the total is
                // reported as null.
                if (err == std::errc() && end == value.data() + value.size()) announced = n;
            }
        // Lets an oversized bundle be refused from its headers, before any of the body is written.
        if (announced && *announced > limit) too_large = true;
        return status >= 200 && status < 300 && !too_large;
    };
    receiver.body = [&](std::string_view bytes) {
        if (bytes.size() > limit - std::min(received, limit)) {
            too_large = true;
            return false;
        }
        if (!fs::write_all(partial.fd, bytes)) {
            write_failed = true;
            return false;
        }
        received += bytes.size();
        send(json::object({{"downloaded", json::Value(before + received)},
                           {"phase", json::Value("downloading")},
                           {"total", announced ? json::Value(before + *announced) : json::Value()}}));
        return true;
    };
    auto end = client->stream("GET", phase->installer.url, nullptr, receiver);
    // Tested first: a failed write also stops the stream, and would otherwise be reported as a
    // verification failure.
    if (write_failed) return storage_failure;
    if (too_large && phase->index) return failure("UPDATE_COMPONENT", runtime_components::kComponentsMessage);
    if (too_large || end.error || end.stopped || end.status < 200 || end.status >= 300) {
        // The precise reason goes to stderr only; the caller gets the general message.
        std::string why = too_large ? std::string("the bundle is larger than allowed")
                          : end.error ? *end.error
                                      : fmt::format("status {}", end.status);
        std::fputs(("Tellan updater download failed: " + why + "\n").c_str(), stderr);
        return verify_failure;
    }
    send(json::object({{"phase", json::Value("verifying")}}));

    std::string digest;
    {
        // Maps the descriptor that was written, not the path, so the bytes verified are those of
        // the streamed file even if the name is changed meanwhile.
        MappedFile mapped(partial.fd);
        if (!mapped.ok()) return storage_failure;
        auto checked = platform::minisign_verify(mapped.bytes(), phase->installer.signature, phase->installer.public_key);
        if (!checked) {
            std::fputs("Tellan updater download failed: the signature does not verify\n", stderr);
            return verify_failure;
        }
        // The version is signed with the bundle: a manifest's label is only the offer.
        if (*checked != update_signed_comment(phase->installer.version)) {
            std::fputs("Tellan updater download failed: the signature names another version\n", stderr);
            return verify_failure;
        }
        digest = sha256_hex(mapped.bytes());
    }
    // The cap only stops a body that is too long; this catches a shorter one, or one of the right
    // size with other content.
    if (phase->index && (received != phase->index->application.bytes || digest != phase->index->application.sha256))
        return failure("UPDATE_COMPONENT", runtime_components::kComponentsMessage);

    // Named by content, so downloading the same bundle again replaces the file instead of adding a
    // second one. The full digest is kept in the staged record.
    const auto kept = folder / (digest.substr(0, 24) + ".tar.gz");
    // The data is flushed before the rename, so after a crash the final name does not stand for a
    // half-written bundle.
    if (::fsync(partial.fd) != 0 || ::rename(partial.path.c_str(), kept.c_str()) != 0) return storage_failure;
    partial.path.clear();
    // Flushes the directory entry, without which the rename itself could be lost in a crash.
    fs::sync_path(folder);

    StagedUpdate staged;
    staged.update = std::move(*found);
    // Takes the version that was matched against the signed comment.
    staged.update.version = phase->installer.version;
    staged.installer_path = kept;
    staged.installer_sha256 = digest;
    staged.component_index = phase->index;
    const std::uint64_t total = before + received;
    // Copied out because staged is moved away before the answer is built.
    const std::string staged_version = staged.update.version;
    {
        std::lock_guard lock(updates.staged_lock);
        updates.staged_update = std::move(staged);
    }
    send(json::object({{"downloaded", json::Value(total)}, {"phase", json::Value("ready")}}));
    return json::object({{"bytes", json::Value(total)},
                         {"reusedRuntimes", json::Value(static_cast<std::uint64_t>(phase->count.reused))},
                         {"state", json::Value("ready")},
                         {"verified", json::Value(true)},
                         {"version", json::Value(staged_version)}});
}

}  // namespace tellan::desktop_settings
