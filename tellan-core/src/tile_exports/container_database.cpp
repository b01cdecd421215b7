// Opening and finishing the container databases.
#include "container_database.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <thread>
#include <utility>

#include <fmt/format.h>

#include "tellan/base/fs/file_sync.hpp"
#include "tellan/core/imagery/bundle_verify.hpp"
#include "tellan/core/tile_image.hpp"

namespace tellan::core {
namespace {

using containers::db_error;

constexpr int kPageCacheKib = 256;
constexpr std::size_t kWriteBackBytes = 8 << 20;

CoreResult<sqlite::Database> open_file(const std::filesystem::path& path, bool read_only) {
    sqlite::OpenOptions options;
    options.uri = false;
    options.create = !read_only;
    options.read_only = read_only;
    auto db = sqlite::Database::open(path, options);
    if (!db) return db_error(db.error());
    // The writers only append in key order and read back once, for the integrity check: a
    // small page cache serves both, and the rest of the transaction's pages go to the file
    // as it fills instead of waiting in memory for the commit.
    if (auto r = db->exec(fmt::format("PRAGMA cache_size=-{}", kPageCacheKib)); !r) return db_error(r.error());
    return std::move(*db);
}

CoreResult<void> integrity_ok(sqlite::Database& db) {
    auto check = db.prepare("PRAGMA integrity_check");
    if (!check) return db_error(check.error());
    auto row = check->step();
    if (!row) return db_error(row.error());
    std::string result = *row ? check->column_text(0) : std::string();
    if (result != "ok") return core_fail("ARTIFACT_INCOMPLETE", result);
    return {};
}

}  // namespace

namespace containers {

CoreResult<std::string> reencode_png(const ExportTile& tile) {
    if (tile.pixels.size() != std::size_t(tile.width) * tile.height * 4)
        return std::unexpected(io_error("Tile pixels do not match the tile size"));
    RgbaImage image{tile.width, tile.height, {tile.pixels.begin(), tile.pixels.end()}};
    auto png = encode_png(image);
    if (!png) return std::unexpected(io_error(png.error()));
    return std::move(*png);
}

}  // namespace containers

ContainerDatabase::ContainerDatabase(sqlite::Database db, std::filesystem::path file, int fd)
    : db_(std::move(db)), file_(std::move(file)), fd_(fd) {}

ContainerDatabase::ContainerDatabase(ContainerDatabase&& other) noexcept
    : db_(std::move(other.db_)),
      file_(std::move(other.file_)),
      fd_(std::exchange(other.fd_, -1)),
      unflushed_(other.unflushed_) {}

ContainerDatabase& ContainerDatabase::operator=(ContainerDatabase&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        db_ = std::move(other.db_);
        file_ = std::move(other.file_);
        fd_ = std::exchange(other.fd_, -1);
        unflushed_ = other.unflushed_;
    }
    return *this;
}

ContainerDatabase::~ContainerDatabase() {
    if (fd_ >= 0) ::close(fd_);
}

CoreResult<ContainerDatabase> ContainerDatabase::create(
    const std::filesystem::path& file, const std::function<CoreResult<void>(sqlite::Database&)>& setup) {
    auto db = open_file(file, false);
    if (!db) return std::unexpected(db.error());
    // One commit for the whole set-up: each statement on its own would flush the file and
    // its journal.
    if (auto r = db->exec("BEGIN IMMEDIATE"); !r) return db_error(r.error());
    if (auto r = setup(*db); !r) return std::unexpected(r.error());
    if (auto r = db->exec("COMMIT; BEGIN IMMEDIATE"); !r) return db_error(r.error());
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(io_error_errno(file.string()));
    return ContainerDatabase(std::move(*db), file, fd);
}

void ContainerDatabase::stored(std::size_t bytes) {
    unflushed_ += bytes;
    if (unflushed_ < kWriteBackBytes) return;
    unflushed_ = 0;
    tellan::fs::start_writeback(fd_);
}

CoreResult<void> ContainerDatabase::finish(TileContainerAsset& asset) && {
    if (auto r = db_.exec("COMMIT"); !r) return db_error(r.error());
    // With the writing connection closed nothing in the process can change the file (the
    // check's connection is read-only, and the commit removed the journal it could roll
    // back), so the digest read beside the check is the final file's.
    db_ = sqlite::Database();
    ::close(std::exchange(fd_, -1));
    CoreResult<std::string> digest = std::string();
    std::thread hasher([&] { digest = bundle_file_sha256(file_); });
    auto check = [&]() -> CoreResult<void> {
        auto db = open_file(file_, true);
        if (!db) return std::unexpected(db.error());
        return integrity_ok(*db);
    }();
    hasher.join();
    if (!check) return check;
    if (!digest) return std::unexpected(digest.error());
    std::error_code ec;
    const auto size = std::filesystem::file_size(file_, ec);
    if (ec) return std::unexpected(io_error(ec.message()));
    asset.sha256 = std::move(*digest);
    asset.bytes = size;
    return {};
}

}  // namespace tellan::core
