// Tile caches written the way the job runs write them.
#include "cache_tree_fixture.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "gdal_tools.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/sqlite/database.hpp"
#include "tellan/core/tile_image.hpp"

namespace tellan::core::testing {

namespace fs = std::filesystem;

// The shade goes into the red channel only, with green 7, blue 9 and full alpha held fixed, so two
// images of the same size differ only through the shade.
std::string tile_png(std::uint32_t width, std::uint32_t height, std::uint8_t shade) {
    RgbaImage image{width, height, {}};
    // The loop counts pixels, not bytes: a 256 by 256 tile runs 65536 times and leaves 262144
    // bytes.
    for (std::uint32_t i = 0; i < width * height; ++i) image.pixels.insert(image.pixels.end(), {shade, 7, 9, 255});
    return encode_png(image).value();
}

std::vector<Tile> three_tiles() {
    return {{3, 1, 2, tile_png(256, 256, 10)}, {3, 2, 2, tile_png(256, 256, 20)}, {4, 5, 6, tile_png(256, 256, 30)}};
}

// The ASSERT macros need a void return type, and a failed one leaves only this function; the
// calling test carries on unless it checks for fatal failures.
void make_plan_cache(const fs::path& folder, const std::vector<Tile>& tiles, std::optional<std::string> binding) {
    fs::create_directories(folder);
    auto db = sqlite::Database::open(folder / "tiles.sqlite").value();
    ASSERT_TRUE(db.exec("CREATE TABLE IF NOT EXISTS metadata (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
                        "CREATE TABLE IF NOT EXISTS tiles (zoom INTEGER NOT NULL, x INTEGER NOT NULL, y INTEGER NOT "
                        "NULL, bytes INTEGER NOT NULL, sha256 TEXT NOT NULL, PRIMARY KEY(zoom,x,y));"));
    // Without a binding the metadata table still exists but stays empty.
    if (binding) {
        auto st = db.prepare("INSERT INTO metadata(key,value) VALUES ('binding',?1)").value();
        ASSERT_TRUE(st.bind(1, *binding).run());
    }
    for (const auto& t : tiles) {
        // The first tile of three_tiles() is written as z3-x1-y2.png.
        write_bytes(folder / fmt::format("z{}-x{}-y{}.png", t.zoom, t.x, t.y), t.bytes);
        auto st = db.prepare("INSERT INTO tiles VALUES(?1,?2,?3,?4,?5)").value();
        // Size and digest are taken from the very bytes written to the file, so row and file
        // agree.
        ASSERT_TRUE(st.bind(1, t.zoom)
                        .bind(2, static_cast<std::int64_t>(t.x))
                        .bind(3, static_cast<std::int64_t>(t.y))
                        .bind(4, static_cast<std::int64_t>(t.bytes.size()))
                        .bind(5, sha256_hex(t.bytes))
                        .run());
    }
}

void make_shared_cache(const fs::path& folder, const std::vector<Tile>& tiles,
                       const std::vector<std::string>& saved_at) {
    fs::create_directories(folder / "blobs");
    auto db = sqlite::Database::open(folder / "index.sqlite").value();
    ASSERT_TRUE(db.exec("CREATE TABLE IF NOT EXISTS tiles(zoom INTEGER,x INTEGER,y INTEGER,hash TEXT NOT NULL,bytes "
                        "INTEGER NOT NULL,saved_at TEXT NOT NULL,PRIMARY KEY(zoom,x,y));"));
    for (std::size_t i = 0; i < tiles.size(); ++i) {
        const auto& t = tiles[i];
        const auto hash = sha256_hex(t.bytes);
        // The blob is named by its digest, so tiles with equal bytes share one file while each
        // keeps its own row.
        write_bytes(folder / "blobs" / hash, t.bytes);
        auto st = db.prepare("INSERT INTO tiles VALUES(?1,?2,?3,?4,?5,?6)").value();
        // Values are bound by position and must follow the column order, which here puts the hash
        // before the byte count. With three tiles and one date, the second and third rows get the
        // year 2999 default.
        ASSERT_TRUE(st.bind(1, t.zoom)
                        .bind(2, static_cast<std::int64_t>(t.x))
                        .bind(3, static_cast<std::int64_t>(t.y))
                        .bind(4, hash)
                        .bind(5, static_cast<std::int64_t>(t.bytes.size()))
                        .bind(6, i < saved_at.size() ? saved_at[i] : "2999-01-01T00:00:00+00:00")
                        .run());
    }
}

}  // namespace tellan::core::testing
