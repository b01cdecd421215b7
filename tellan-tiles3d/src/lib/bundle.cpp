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
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "tellan/base/digest.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/base/process/cores.hpp"
#include "tellan/core/boundary.hpp"
#include "tellan/tiles3d/path_set.hpp"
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
// Listed files waiting for a check thread (once that many wait, the reading goes on when
// half of them are taken, not at each one); tileset documents set aside to be checked first.
constexpr std::size_t kQueuedChecks = 256;
constexpr std::size_t kQueuedChecksLow = kQueuedChecks / 2;
constexpr std::size_t kFirstDocuments = 1024;
// The manifest is read, and written, this much at a time.
constexpr std::size_t kManifestPiece = 64 * 1024;
constexpr std::size_t kPathBlock = 64 * 1024;

struct OpenFile {
    int fd = -1;
    OpenFile() = default;
    explicit OpenFile(int open) : fd(open) {}
    OpenFile(OpenFile&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    OpenFile& operator=(OpenFile&& other) noexcept {
        if (this != &other) {
            if (fd >= 0) ::close(fd);
            fd = std::exchange(other.fd, -1);
        }
        return *this;
    }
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

// A listed file opened for its check without updating its access time, which would dirty
// every inode once more; a file of another owner refuses that and is opened as it is.
int open_plain_to_read(int root_fd, const stdfs::path& relative) {
    const int fd = open_plain(root_fd, relative, O_RDONLY | O_NOATIME);
    if (fd >= 0 || errno != EPERM) return fd;
    return open_plain(root_fd, relative, O_RDONLY);
}

// Read straight into the text, sized by the file's length (and grown should it be longer).
// A regular file's read that stops short once its length is in ends it: no read is spent
// to meet the end.
std::expected<std::string, std::string> read_all(int fd) {
    std::string out;
    struct stat st{};
    std::size_t room = 65536;
    std::size_t length = std::numeric_limits<std::size_t>::max();
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        length = static_cast<std::size_t>(st.st_size);
        room = length + 1;
    }
    std::size_t used = 0;
    for (;;) {
        if (out.size() - used == 0) out.resize_and_overwrite(used + room, [](char*, std::size_t n) { return n; });
        const std::size_t asked = out.size() - used;
        const ssize_t n = ::read(fd, out.data() + used, asked);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(std::string(std::strerror(errno)));
        }
        used += static_cast<std::size_t>(n);
        if (n == 0 || (static_cast<std::size_t>(n) < asked && used >= length)) {
            out.resize(used);
            return out;
        }
        room = 65536;
    }
}

// Whether every component of a relative path is a name: none empty, "." or "..".
bool plain_relative(std::string_view path) {
    if (path.empty()) return false;
    for (std::size_t at = 0;;) {
        const auto slash = path.find('/', at);
        const std::string_view part = path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
        if (part.empty() || part == "." || part == "..") return false;
        if (slash == std::string_view::npos) return true;
        at = slash + 1;
    }
}

// Folders beneath a bundle's folder opened once, without following links, for the
// references of one document that name files in them.
class OpenFolders {
public:
    explicit OpenFolders(int root_fd) : root_fd_(root_fd) {}
    ~OpenFolders() {
        for (auto& [name, fd] : open_)
            if (fd >= 0) ::close(fd);
    }

    // Whether `path` (plain, relative) names something beneath the folder reached without
    // a symbolic link, as an `O_PATH` open of it with `RESOLVE_NO_SYMLINKS` finds.
    bool has(std::string_view path) {
        const auto slash = path.rfind('/');
        int dir = root_fd_;
        std::string_view name = path;
        if (slash != std::string_view::npos) {
            dir = folder(path.substr(0, slash));
            if (dir < 0) return false;
            name = path.substr(slash + 1);
        }
        struct stat st{};
        return ::fstatat(dir, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISLNK(st.st_mode);
    }

private:
    int folder(std::string_view path) {
        for (const auto& [name, fd] : open_)
            if (name == path) return fd;
        const int fd = open_plain(root_fd_, stdfs::path(path), O_PATH | O_DIRECTORY);
        if (open_.size() < kKept) {
            open_.emplace_back(std::string(path), fd);
        } else {
            // A document naming many folders keeps the latest few.
            auto& [name, old] = open_[next_++ % kKept];
            if (old >= 0) ::close(old);
            name = path;
            old = fd;
        }
        return fd;
    }

    static constexpr std::size_t kKept = 16;
    int root_fd_;
    std::vector<std::pair<std::string, int>> open_;
    std::size_t next_ = 0;
};

// A listed file read for its check: opened beneath the folder, or found by its canonical
// path when its path has a symbolic link.
struct ReadAsset {
    OpenFile opened;
    stdfs::path file;
    std::string bytes;
};

std::expected<void, std::string> read_listed(const stdfs::path& root, int root_fd, const Asset& asset, ReadAsset& read) {
    read.opened.fd = open_plain_to_read(root_fd, asset.path);
    std::expected<std::string, std::string> bytes;
    if (read.opened.fd >= 0) {
        bytes = read_all(read.opened.fd);
    } else {
        std::error_code ec;
        read.file = stdfs::canonical(root / asset.path, ec);
        if (ec) return std::unexpected("Missing bundle resource: " + asset.path);
        if (!inside(root, read.file)) return std::unexpected("Bundle resource escapes its directory");
        bytes = fs::read_file(read.file);
    }
    if (!bytes) return std::unexpected(bytes.error());
    read.bytes = std::move(*bytes);
    return {};
}

// Whether the file read is of its listed size, so that its digest is worth working out.
bool listed_size(const Asset& asset, const ReadAsset& read) { return read.bytes.size() == asset.bytes; }

// One listed file, read and digested: of its size and digest, and its saved references all
// naming listed files. Paths without symbolic links are checked lexically; any other is
// resolved in full.
std::expected<void, std::string> check_read(const stdfs::path& root, int root_fd, const Asset& asset, ReadAsset& read,
                                            const Digest* digest, const PathSet& paths) {
    if (!listed_size(asset, read) || !digest || sha256_hex(*digest) != asset.sha256)
        return std::unexpected("Bundle checksum mismatch: " + asset.path);
    std::error_code ec;
    const OpenFile& opened = read.opened;
    stdfs::path& file = read.file;
    // Worked out at the first reference: most files have none.
    stdfs::path folder, folder_in_root;
    std::string plain_folder;  // the folder in the bundle and a slash, when it is plain
    bool plain = false;
    std::optional<OpenFolders> folders;
    auto locate = [&] {
        if (!folder.empty()) return;
        if (opened.fd >= 0) file = (root / asset.path).lexically_normal();
        folder = file.parent_path();
        folder_in_root = folder.lexically_relative(root);
        if (opened.fd < 0) return;
        const std::string in_root = folder_in_root.generic_string();
        if (in_root == ".") {
            plain = true;
        } else if (plain_relative(in_root)) {
            plain = true;
            plain_folder = in_root + "/";
        }
        if (plain) folders.emplace(root_fd);
    };
    std::string failure;
    auto check_reference = [&](std::string_view reference) -> std::optional<std::string> {
        if (reference.starts_with("data:")) return std::nullopt;
        if (reference.find_first_of(":?#\\") != std::string_view::npos || reference.starts_with("/"))
            return "Offline bundle contains a remote or unsafe resource reference";
        locate();
        std::string listed;
        if (plain && plain_relative(reference)) {
            // Already in its normal form: only its presence is looked up.
            std::string path = plain_folder;
            path += reference;
            if (folders->has(path)) listed = std::move(path);
        } else if (opened.fd >= 0) {
            const stdfs::path relative = folder_in_root / reference;
            const stdfs::path normal = relative.lexically_normal();
            if (OpenFile target{open_plain(root_fd, relative, O_PATH)}; target.fd >= 0 && normal.has_filename())
                listed = normal.generic_string();
        }
        if (listed.empty()) {
            const stdfs::path target = stdfs::canonical(folder / reference, ec);
            if (ec) return "Missing offline dependency: " + std::string(reference);
            if (!inside(root, target)) return "Offline dependency escapes its bundle";
            listed = target.lexically_relative(root).generic_string();
        }
        if (!paths.contains(listed)) return "Offline dependency is absent from manifest";
        return std::nullopt;
    };
    auto listed = for_each_saved_reference(read.bytes, asset.kind, [&](std::string_view reference) {
        auto refused = check_reference(reference);
        if (refused) failure = std::move(*refused);
        return !refused;
    });
    if (!listed) return std::unexpected(listed.error());
    if (!*listed) return std::unexpected(std::move(failure));
    return {};
}

std::expected<void, std::string> check_asset(const stdfs::path& root, int root_fd, const Asset& asset,
                                             const PathSet& paths) {
    ReadAsset read;
    if (auto r = read_listed(root, root_fd, asset, read); !r) return r;
    std::optional<Digest> digest;
    if (listed_size(asset, read)) digest = sha256_bytes(read.bytes);
    return check_read(root, root_fd, asset, read, digest ? &*digest : nullptr, paths);
}

bool is_white(int c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// One listed file from the text of its object, nested as deep as in the manifest.
bool read_asset(std::string_view text, Asset& out) {
    try {
        json::TextReader r(text, 126);
        json::Codec<Asset>::read(r, out);
        r.finish();
        return true;
    } catch (json::Failure&) {
        return false;
    }
}

// A manifest read from its file piece by piece: the listed files one at a time, the other
// members gathered and read as one record. Only text laid out as JSON objects and arrays of
// the manifest's shape is taken; on anything else `read` answers false and the caller reads
// the text whole, for the reader's own message.
class ManifestStream {
public:
    explicit ManifestStream(int fd) : fd_(fd) {}

    // The manifest without its listing into `head`, each listed file to `each` in order. When
    // `each` answers false the reading stops there (`stopped`) and succeeds.
    bool read(Bundle& head, const std::function<bool(Asset&&)>& each) {
        if (at_text() != '{') return false;
        ++pos_;
        std::string members = "{";
        bool listed = false;
        if (at_text() == '}') return false;  // no members: read whole for the message
        for (bool ended = false; !ended;) {
            std::size_t n = 0;
            if (at_text() != '"' || !extent(n)) return false;
            const std::string key_text = buf_.substr(pos_, n);
            pos_ += n;
            auto key = json::from_text<std::string>(key_text);
            if (!key || at_text() != ':') return false;
            ++pos_;
            const int c = at_text();
            if (*key != "resources") {
                if (c < 0 || !extent(n)) return false;
                if (members.size() > 1) members += ',';
                members += key_text;
                members += ':';
                members.append(buf_, pos_, n);
                pos_ += n;
            } else {
                if (listed || c != '[') return false;
                listed = true;
                ++pos_;
                bool last = at_text() == ']';  // an empty listing
                if (last) ++pos_;
                while (!last) {
                    Asset asset;
                    if (at_text() != '{' || !extent(n) ||
                        !read_asset(std::string_view(buf_).substr(pos_, n), asset))
                        return false;
                    pos_ += n;
                    if (!each(std::move(asset))) {
                        stopped = true;
                        return true;
                    }
                    if (!next_item(']', last)) return false;
                }
            }
            if (!next_item('}', ended)) return false;
        }
        if (at_text() >= 0 || failed_ || !listed) return false;
        members += members.size() > 1 ? ",\"resources\":[]}" : "\"resources\":[]}";
        auto read = json::from_text<Bundle>(members);
        if (!read) return false;
        head = std::move(*read);
        return true;
    }

    // The digest of every byte read.
    Digest digest() { return hash_.bytes(); }

    bool stopped = false;

private:
    // The next piece of the file after what is still unread; false at its end or on an error.
    bool more() {
        if (ended_) return false;
        buf_.erase(0, pos_);
        pos_ = 0;
        const std::size_t used = buf_.size();
        buf_.resize(used + kManifestPiece);
        ssize_t n;
        do n = ::pread(fd_, buf_.data() + used, kManifestPiece, offset_);
        while (n < 0 && errno == EINTR);
        if (n <= 0) {
            buf_.resize(used);
            ended_ = true;
            failed_ = n < 0;
            return false;
        }
        buf_.resize(used + static_cast<std::size_t>(n));
        offset_ += n;
        hash_.update(std::string_view(buf_).substr(used));
        return true;
    }

    // After a member or an element: `close` ends the list (`ended` set) and a comma leads to
    // the next item, either taken; anything else is a fault.
    bool next_item(char close, bool& ended) {
        const int c = at_text();
        ended = c == close;
        if (!ended && c != ',') return false;
        ++pos_;
        return true;
    }

    // Passes over white space: the next byte, or -1 at the end.
    int at_text() {
        for (;;) {
            for (; pos_ < buf_.size(); ++pos_)
                if (const auto c = static_cast<unsigned char>(buf_[pos_]); !is_white(c)) return c;
            if (!more()) return -1;
        }
    }

    // The length of the value that starts at the reading position, the file read on as far
    // as it goes. Its syntax is left to the reader it is handed to.
    bool extent(std::size_t& length) {
        if (at_text() < 0) return false;
        const char first = buf_[pos_];
        const bool scalar = first != '"' && first != '{' && first != '[';
        std::size_t depth = 0;
        bool in_string = false;
        for (std::size_t k = 0;;) {
            if (pos_ + k >= buf_.size() && !more()) {
                length = k;
                return scalar;
            }
            const char* p = buf_.data() + pos_;
            const std::size_t n = buf_.size() - pos_;
            for (; k < n; ++k) {
                const char c = p[k];
                if (in_string) {
                    if (c == '\\') {
                        ++k;
                    } else if (c == '"') {
                        in_string = false;
                        if (depth == 0) {
                            length = k + 1;
                            return true;
                        }
                    }
                } else if (scalar) {
                    if (is_white(c) || c == ',' || c == '}' || c == ']') {
                        length = k;
                        return k > 0;
                    }
                } else if (c == '"') {
                    in_string = true;
                } else if (c == '{' || c == '[') {
                    ++depth;
                } else if ((c == '}' || c == ']') && --depth == 0) {
                    length = k + 1;
                    return true;
                }
            }
        }
    }

    int fd_;
    std::string buf_;
    std::size_t pos_ = 0;
    off_t offset_ = 0;
    bool ended_ = false;
    bool failed_ = false;
    Sha256 hash_;
};

// The checks of the listed files on threads of their own, fed in manifest order (tileset
// documents, the ones with the most references, may come first so that none is left to
// check alone at the end). The failure kept is the first in manifest order.
class FileChecks {
public:
    FileChecks(const stdfs::path& root, int root_fd, const PathSet& paths, std::uint64_t files)
        : root_(root), root_fd_(root_fd), paths_(paths) {
        const std::size_t threads = std::clamp<std::size_t>(files / kAssetsPerThread, 1, process::usable_cores());
        if (threads < 2) return;  // checked as they come
        try {
            for (std::size_t t = 0; t < std::min(threads, kVerifyThreads); ++t) pool_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
            // Fewer threads than asked for; with none, the files are checked as they come.
        }
    }
    ~FileChecks() { finish(); }

    // False once a file before `index` failed: nothing from here on can be the failure named.
    bool add(std::uint64_t index, Asset asset) {
        std::unique_lock lock(mutex_);
        if (index > failed_at_) return false;
        if (pool_.empty()) {
            lock.unlock();
            check(index, asset);
            return true;
        }
        if (queue_.size() >= kQueuedChecks) room_.wait(lock, [&] { return queue_.size() <= kQueuedChecksLow; });
        queue_.emplace_back(index, std::move(asset));
        ready_.notify_one();
        return true;
    }

    // Every file added checked: the first failure, if any.
    std::optional<std::string> finish() {
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
        }
        ready_.notify_all();
        for (auto& thread : pool_) thread.join();
        pool_.clear();
        if (failed_at_ == kNone) return std::nullopt;
        return failure_;
    }

private:
    static constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();

    void check(std::uint64_t index, const Asset& asset) {
        if (auto checked = check_asset(root_, root_fd_, asset, paths_); !checked) fail(index, std::move(checked.error()));
    }

    // Takes up to `kBatch` queued files at a time (small ones, together not too large), reads
    // them and digests them side by side, then checks each.
    void work() {
        std::vector<std::pair<std::uint64_t, Asset>> batch;
        std::vector<ReadAsset> reads(kBatch);
        std::vector<std::expected<void, std::string>> outcomes(kBatch);
        std::vector<std::string_view> texts;
        std::vector<std::size_t> hashed;
        std::vector<Digest> digests(kBatch);
        std::unique_lock lock(mutex_);
        for (;;) {
            ready_.wait(lock, [&] { return closing_ || !queue_.empty(); });
            if (queue_.empty()) return;
            batch.clear();
            std::uint64_t bytes = 0;
            while (!queue_.empty() && batch.size() < kBatch) {
                auto& [index, asset] = queue_.front();
                if (!batch.empty() && (asset.bytes > kBatchFileBytes || bytes + asset.bytes > kBatchBytes)) break;
                bytes += asset.bytes;
                if (index <= failed_at_) batch.emplace_back(index, std::move(asset));
                queue_.pop_front();
                if (queue_.size() == kQueuedChecksLow) room_.notify_one();
            }
            if (batch.empty()) continue;
            lock.unlock();
            texts.clear();
            hashed.clear();
            for (std::size_t i = 0; i < batch.size(); ++i) {
                reads[i] = ReadAsset{};
                outcomes[i] = read_listed(root_, root_fd_, batch[i].second, reads[i]);
                if (outcomes[i] && listed_size(batch[i].second, reads[i])) {
                    hashed.push_back(i);
                    texts.push_back(reads[i].bytes);
                }
            }
            sha256_each(texts, digests.data());
            for (std::size_t i = 0, h = 0; i < batch.size(); ++i) {
                const Digest* digest = h < hashed.size() && hashed[h] == i ? &digests[h++] : nullptr;
                auto& checked = outcomes[i];
                if (checked) checked = check_read(root_, root_fd_, batch[i].second, reads[i], digest, paths_);
                reads[i] = ReadAsset{};
                if (!checked) fail(batch[i].first, std::move(checked.error()));
            }
            lock.lock();
        }
    }

    void fail(std::uint64_t index, std::string failure) {
        std::lock_guard lock(mutex_);
        if (index < failed_at_) {
            failed_at_ = index;
            failure_ = std::move(failure);
        }
    }

    static constexpr std::size_t kBatch = 16;
    static constexpr std::uint64_t kBatchFileBytes = 1024 * 1024;
    static constexpr std::uint64_t kBatchBytes = 4 * 1024 * 1024;

    const stdfs::path& root_;
    int root_fd_;
    const PathSet& paths_;
    std::mutex mutex_;
    std::condition_variable ready_, room_;
    std::deque<std::pair<std::uint64_t, Asset>> queue_;
    bool closing_ = false;
    std::uint64_t failed_at_ = kNone;
    std::string failure_;
    std::vector<std::thread> pool_;
};

// What the first reading of the listing gathers.
struct Index {
    PathSet paths;
    std::uint64_t files = 0;
    std::uint64_t total = 0;
    bool repeated = false;
    std::vector<std::pair<std::uint64_t, Asset>> documents;

    bool add(Asset&& asset) {
        if (!paths.insert(asset.path)) repeated = true;
        total += asset.bytes;
        if (asset.kind == "tileset" && documents.size() < kFirstDocuments) documents.emplace_back(files, std::move(asset));
        ++files;
        return true;
    }
};

// The check of the folder's bundle; the listed files are also moved to `keep` when it is set.
// The manifest is read twice, piece by piece: once for the index of its paths, once for the
// files to check, and both readings must meet the same bytes. A text the piecewise reading
// does not take is read whole instead.
std::expected<CheckedBundle, std::string> check_folder(const stdfs::path& folder, std::vector<Asset>* keep) {
    OpenFile manifest{::open((folder / "manifest.json").c_str(), O_RDONLY | O_CLOEXEC)};
    if (manifest.fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    CheckedBundle checked;
    Bundle& head = checked.manifest;
    auto index = std::make_unique<Index>();
    std::optional<Bundle> whole;
    Digest digest{};
    ManifestStream first(manifest.fd);
    if (first.read(head, [&](Asset&& a) { return index->add(std::move(a)); })) {
        digest = first.digest();
    } else {
        if (::lseek(manifest.fd, 0, SEEK_SET) != 0) return std::unexpected(std::string(std::strerror(errno)));
        auto text = read_all(manifest.fd);
        if (!text) return std::unexpected(text.error());
        auto read = read_bundle_manifest(*text);
        if (!read) return std::unexpected(read.error());
        whole = std::move(*read);
        std::string().swap(*text);
        index = std::make_unique<Index>();
        for (const auto& asset : whole->resources) index->add(Asset(asset));
        head = *whole;
        head.resources.clear();
    }
    std::optional<core::Extent> bounds;
    if (head.bounds) bounds = core::Extent{(*head.bounds)[0], (*head.bounds)[1], (*head.bounds)[2], (*head.bounds)[3]};
    std::optional<core::Polygons> boundary;
    if (head.boundary) boundary = head.boundary->polygons;
    if (auto area = core::boundary_for_tiles3d(bounds, boundary); !area) return std::unexpected(area.error());
    std::error_code ec;
    const stdfs::path root = stdfs::canonical(folder, ec);
    if (ec) return std::unexpected(ec.message());
    OpenFile root_fd{::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
    if (root_fd.fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    if (index->repeated || index->files == 0 || !index->paths.contains(head.entrypoint))
        return std::unexpected("Invalid bundle resource index");

    if (keep) keep->reserve(index->files);
    bool changed = false;
    {
        FileChecks checks(root, root_fd.fd, index->paths, index->files);
        for (const auto& [at, asset] : index->documents) checks.add(at, asset);
        std::uint64_t at = 0;
        std::size_t next_document = 0;
        auto each = [&](Asset&& asset) {
            if (at == index->files) {
                changed = true;
                return false;
            }
            const std::uint64_t i = at++;
            if (keep) keep->push_back(asset);
            if (next_document < index->documents.size() && index->documents[next_document].first == i) {
                ++next_document;
                return true;
            }
            return checks.add(i, std::move(asset));
        };
        if (whole) {
            for (auto& asset : whole->resources)
                if (!each(std::move(asset))) break;
        } else {
            ManifestStream second(manifest.fd);
            Bundle again;
            if (!second.read(again, each)) changed = true;
            else if (!second.stopped && (at != index->files || second.digest() != digest)) changed = true;
        }
        if (auto failure = checks.finish()) return std::unexpected(std::move(*failure));
    }
    if (changed) return std::unexpected("Bundle manifest changed while it was checked");
    if (index->total != head.totalBytes) return std::unexpected("Bundle byte total does not match manifest");
    checked.files = index->files;
    return checked;
}

}  // namespace

std::string write_bundle_manifest(const Bundle& bundle) { return json::to_pretty(bundle); }

std::expected<Bundle, std::string> read_bundle_manifest(std::string_view bytes) {
    return json::from_text<Bundle>(bytes);
}

bool is_content_kind(std::string_view kind) {
    return kind == "glb" || kind == "gltf" || kind == "b3dm" || kind == "pnts" || kind == "i3dm" || kind == "cmpt";
}

BundleListing::BundleListing(BundleListing&& other) noexcept
    : blocks_(std::move(other.blocks_)),
      block_room_(std::exchange(other.block_room_, 0)),
      block_used_(std::exchange(other.block_used_, 0)),
      entries_(std::move(other.entries_)),
      kinds_(std::move(other.kinds_)),
      spill_folder_(other.spill_folder_),
      spill_fd_(std::exchange(other.spill_fd_, -1)),
      runs_(std::move(other.runs_)),
      spilled_(std::exchange(other.spilled_, 0)) {
    other.entries_.clear();
}

BundleListing& BundleListing::operator=(BundleListing&& other) noexcept {
    if (this == &other) return *this;
    if (spill_fd_ >= 0) ::close(spill_fd_);
    blocks_ = std::move(other.blocks_);
    block_room_ = std::exchange(other.block_room_, 0);
    block_used_ = std::exchange(other.block_used_, 0);
    entries_ = std::move(other.entries_);
    other.entries_.clear();
    kinds_ = std::move(other.kinds_);
    spill_folder_ = other.spill_folder_;
    spill_fd_ = std::exchange(other.spill_fd_, -1);
    runs_ = std::move(other.runs_);
    spilled_ = std::exchange(other.spilled_, 0);
    return *this;
}

BundleListing::~BundleListing() {
    if (spill_fd_ >= 0) ::close(spill_fd_);
}

std::expected<void, std::string> BundleListing::add(std::string_view path, std::string_view kind,
                                                    std::uint64_t bytes, const Digest& sha256) {
    if (blocks_.empty() || path.size() > block_room_) {
        const std::size_t size = std::max(kPathBlock, path.size());
        blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
        block_room_ = size;
        block_used_ = 0;
    }
    std::memcpy(blocks_.back().get() + block_used_, path.data(), path.size());
    Entry entry;
    entry.block = static_cast<std::uint32_t>(blocks_.size() - 1);
    entry.at = static_cast<std::uint32_t>(block_used_);
    entry.length = static_cast<std::uint32_t>(path.size());
    block_used_ += path.size();
    block_room_ -= path.size();
    auto known = std::find(kinds_.begin(), kinds_.end(), kind);
    if (known == kinds_.end()) known = kinds_.insert(kinds_.end(), std::string(kind));
    entry.kind = static_cast<std::uint8_t>(known - kinds_.begin());
    entry.bytes = bytes;
    entry.sha256 = sha256;
    entries_.push_back(entry);
    if (spill_folder_ >= 0 && entries_.size() >= kRunFiles) return spill();
    return {};
}

bool BundleListing::has_content() const { return std::any_of(kinds_.begin(), kinds_.end(), is_content_kind); }

void BundleListing::sort_entries() {
    std::sort(entries_.begin(), entries_.end(),
              [this](const Entry& a, const Entry& b) { return path_of(a) < path_of(b); });
}

namespace {

// A run's record of one file: the path's length and bytes, the kind's code, the size and
// the digest.
constexpr std::size_t kRecordHead = 4;
constexpr std::size_t kRecordTail = 1 + 8 + 32;

void put_record(std::string& out, std::string_view path, std::uint8_t kind, std::uint64_t bytes, const Digest& sha256) {
    const auto length = static_cast<std::uint32_t>(path.size());
    out.append(reinterpret_cast<const char*>(&length), 4);
    out.append(path);
    out += static_cast<char>(kind);
    out.append(reinterpret_cast<const char*>(&bytes), 8);
    out.append(reinterpret_cast<const char*>(sha256.data()), sha256.size());
}

std::string system_text(int error) { return std::strerror(error); }

// One sorted run of a listing, met in path order: the files in memory or a run read back
// piece by piece.
struct RunSource {
    virtual ~RunSource() = default;
    // Moves to the next file; false past the last (or, for a file, on a reading error).
    virtual bool next() = 0;
    std::string_view path;
    std::uint8_t kind = 0;
    std::uint64_t bytes = 0;
    Digest sha256{};
    std::string failure;
};

class RunFile final : public RunSource {
public:
    RunFile(int fd, std::uint64_t offset, std::uint64_t length) : fd_(fd), at_(offset), end_(offset + length) {}

    bool next() override {
        if (!fill(kRecordHead)) return false;
        std::uint32_t length = 0;
        std::memcpy(&length, buf_.data() + pos_, 4);
        if (!fill(kRecordHead + length + kRecordTail)) return false;
        const char* p = buf_.data() + pos_ + kRecordHead;
        path_.assign(p, length);
        path = path_;
        p += length;
        kind = static_cast<std::uint8_t>(*p++);
        std::memcpy(&bytes, p, 8);
        std::memcpy(sha256.data(), p + 8, sha256.size());
        pos_ += kRecordHead + length + kRecordTail;
        return true;
    }

private:
    static constexpr std::size_t kPiece = 16 * 1024;

    // At least `n` unread bytes of the run in the buffer.
    bool fill(std::size_t n) {
        while (buf_.size() - pos_ < n) {
            if (at_ >= end_) return false;
            buf_.erase(0, pos_);
            pos_ = 0;
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(std::max(kPiece, n), end_ - at_));
            const std::size_t used = buf_.size();
            buf_.resize(used + want);
            ssize_t got;
            do got = ::pread(fd_, buf_.data() + used, want, static_cast<off_t>(at_));
            while (got < 0 && errno == EINTR);
            if (got <= 0) {
                failure = system_text(got < 0 ? errno : EIO);
                return false;
            }
            buf_.resize(used + static_cast<std::size_t>(got));
            at_ += static_cast<std::uint64_t>(got);
        }
        return true;
    }

    int fd_;
    std::uint64_t at_, end_;
    std::string buf_;
    std::size_t pos_ = 0;
    std::string path_;
};

template <class Entries, class PathOf>
class RunInMemory final : public RunSource {
public:
    RunInMemory(const Entries& entries, PathOf path_of) : it_(entries.begin()), end_(entries.end()), path_of_(path_of) {}
    bool next() override {
        if (it_ == end_) return false;
        path = path_of_(*it_);
        kind = it_->kind;
        bytes = it_->bytes;
        sha256 = it_->sha256;
        ++it_;
        return true;
    }

private:
    typename Entries::const_iterator it_, end_;
    PathOf path_of_;
};

}  // namespace

// The files so far, sorted, appended to the unnamed run file as one run.
std::expected<void, std::string> BundleListing::spill() {
    if (spill_fd_ < 0) {
        spill_fd_ = ::openat(spill_folder_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (spill_fd_ < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
            // A file system without unnamed files: a named one, its name removed at once.
            const std::string name = ".listing-" + random_uuid_v4();
            spill_fd_ = ::openat(spill_folder_, name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
            if (spill_fd_ >= 0) ::unlinkat(spill_folder_, name.c_str(), 0);
        }
        if (spill_fd_ < 0) return std::unexpected(system_text(errno));
    }
    sort_entries();
    std::string out;
    out.reserve(entries_.size() * (kRecordHead + kRecordTail + 80));
    for (const Entry& e : entries_) put_record(out, path_of(e), e.kind, e.bytes, e.sha256);
    const std::uint64_t offset = runs_.empty() ? 0 : runs_.back().offset + runs_.back().length;
    for (std::size_t done = 0; done < out.size();) {
        const ssize_t n = ::pwrite(spill_fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::unexpected(system_text(n < 0 ? errno : EIO));
        done += static_cast<std::size_t>(n);
    }
    runs_.push_back({offset, out.size()});
    spilled_ += entries_.size();
    entries_.clear();
    blocks_.clear();
    block_room_ = block_used_ = 0;
    return {};
}

std::expected<void, std::string> BundleListing::write_manifest(
    const Bundle& head, const std::function<std::expected<void, std::string>(std::string_view)>& sink) {
    sort_entries();
    // The runs merged: the source whose next path comes first is taken each time.
    std::vector<std::unique_ptr<RunSource>> sources;
    for (const Run& run : runs_) sources.push_back(std::make_unique<RunFile>(spill_fd_, run.offset, run.length));
    auto path_of_entry = [this](const Entry& e) { return path_of(e); };
    sources.push_back(std::make_unique<RunInMemory<std::deque<Entry>, decltype(path_of_entry)>>(entries_, path_of_entry));
    auto later = [](const RunSource* a, const RunSource* b) { return a->path > b->path; };
    std::vector<RunSource*> ahead;
    for (auto& source : sources) {
        if (source->next()) ahead.push_back(source.get());
        else if (!source->failure.empty()) return std::unexpected(source->failure);
    }
    std::make_heap(ahead.begin(), ahead.end(), later);

    std::string buffer;
    json::Writer w(buffer, true);
    std::expected<void, std::string> passed;
    auto pass_on = [&](std::size_t at_least) {
        if (!passed || w.written().size() < at_least) return;
        passed = sink(w.written());
        w.empty_buffer();
    };
    auto write_files = [&] {
        while (passed && !ahead.empty()) {
            std::pop_heap(ahead.begin(), ahead.end(), later);
            RunSource* first = ahead.back();
            json::Codec<Asset>::write(w, Asset{std::string(first->path), kinds_[first->kind], first->bytes,
                                               sha256_hex(first->sha256)});
            pass_on(kManifestPiece);
            if (first->next()) {
                std::push_heap(ahead.begin(), ahead.end(), later);
            } else {
                ahead.pop_back();
                if (!first->failure.empty()) passed = std::unexpected(first->failure);
            }
        }
    };
    // The record's own members in their declared order, the listing written in place of
    // `resources` one file at a time.
    using Record = json::Codec<Bundle>;
    w.begin_object();
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (
            [&] {
                static_assert(!Record::FieldAt<I>::embedded);
                using M = typename Record::FieldAt<I>::member_type;
                const auto& f = Record::field<I>();
                if (f.skip && f.skip(head.*(f.member))) return;
                w.key(f.key);
                if constexpr (std::is_same_v<M, std::vector<Asset>>) {
                    w.begin_array();
                    write_files();
                    w.end_array();
                } else {
                    json::Codec<M>::write(w, head.*(f.member));
                }
            }(),
            ...);
    }(std::make_index_sequence<Record::N>{});
    w.end_object();
    pass_on(0);
    return passed;
}

std::expected<Bundle, std::string> verify_bundle(const stdfs::path& folder) {
    std::vector<Asset> listed;
    auto checked = check_folder(folder, &listed);
    if (!checked) return std::unexpected(checked.error());
    checked->manifest.resources = std::move(listed);
    return std::move(checked->manifest);
}

std::expected<CheckedBundle, std::string> check_bundle(const stdfs::path& folder) {
    return check_folder(folder, nullptr);
}

}  // namespace tellan::tiles3d
