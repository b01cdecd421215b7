// The feature sink, the checked GeoJSON reader and the tile containers.
#include "tellan/vector/outputs.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "tellan/base/digest.hpp"
#include "tellan/base/gzip.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/vector/mvt.hpp"

namespace tellan::vector {
namespace fs = std::filesystem;
namespace {

// Serves both as the write threshold of BufferedFile and as the read size of StreamScanner.
constexpr std::size_t kBuffer = 8192;
constexpr std::string_view kPreviewHead = R"({"features":[)";
constexpr std::string_view kPreviewTail = R"(],"type":"FeatureCollection"})";
// The preview grows under this name and is renamed after a successful close, so an aborted export
// does not leave a half-written preview.geojson of its own.
constexpr std::string_view kPreviewPart = ".preview.geojson.part";

// Call this straight after the failing operation, because later library calls may overwrite errno.
std::string errno_text(const fs::path& path) { return path.string() + ": " + std::strerror(errno); }

}  // namespace

// ---- buffered file ----

VResult<BufferedFile> BufferedFile::create(const fs::path& path) {
    BufferedFile f;
    f.file_ = std::fopen(path.c_str(), "wb");
    if (!f.file_) return io_error(errno_text(path));
    f.buffer_.reserve(kBuffer);
    return f;
}
// The source gives up its handle, so its destructor finds null and the FILE is closed once, by the
// new owner.
BufferedFile::BufferedFile(BufferedFile&& o) noexcept : file_(std::exchange(o.file_, nullptr)), buffer_(std::move(o.buffer_)) {}
BufferedFile& BufferedFile::operator=(BufferedFile&& o) noexcept {
    // The target's own file is flushed and closed before the handle is replaced, otherwise it
    // would leak. Without the self check, that close would destroy the file being assigned.
    if (this != &o) {
        (void)close();
        file_ = std::exchange(o.file_, nullptr);
        buffer_ = std::move(o.buffer_);
    }
    return *this;
}
// Flushes whatever is still buffered, but a failure here cannot be reported. Code that must know
// whether the data reached the file calls close() itself, as finish_feature_sink does.
BufferedFile::~BufferedFile() { (void)close(); }

VResult<void> BufferedFile::write(std::string_view bytes) {
    // With 8,000 bytes held and 300 arriving, the 8,000 go out first and the 300 are buffered. The
    // old bytes must leave before a direct write, or the file would be out of order.
    if (buffer_.size() + bytes.size() > kBuffer) {
        if (!buffer_.empty() && std::fwrite(buffer_.data(), 1, buffer_.size(), file_) != buffer_.size())
            return io_error(std::string("write failed: ") + std::strerror(errno));
        buffer_.clear();
        // A block larger than the whole buffer goes straight to the file. One of exactly 8,192
        // bytes still fits and is buffered.
        if (bytes.size() > kBuffer) {
            if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size())
                return io_error(std::string("write failed: ") + std::strerror(errno));
            return {};
        }
    }
    buffer_.append(bytes);
    return {};
}

VResult<void> BufferedFile::close() {
    if (!file_) return {};
    bool ok = buffer_.empty() || std::fwrite(buffer_.data(), 1, buffer_.size(), file_) == buffer_.size();
    buffer_.clear();
    // fclose stands left of && so that it runs even when the flush failed; otherwise the handle
    // would leak. Its own result counts as well, since stdio may still be holding bytes that it
    // writes at this point.
    ok = std::fclose(file_) == 0 && ok;
    // A null handle turns a second close(), including the one in the destructor, into a successful
    // no-op.
    file_ = nullptr;
    if (!ok) return io_error(std::string("write failed: ") + std::strerror(errno));
    return {};
}

// ---- feature sink ----

VResult<FeatureSink> open_feature_sink(const fs::path& folder, const std::vector<records::VectorOutputFormat>& outputs) {
    using records::VectorOutputFormat;
    auto has = [&](VectorOutputFormat f) { return std::find(outputs.begin(), outputs.end(), f) != outputs.end(); };
    FeatureSink sink;
    // An output that was not requested leaves its optional empty, and the later sink functions
    // test just that. On an early error return the partly filled sink is destroyed, which closes
    // what was already open.
    if (has(VectorOutputFormat::geojson)) {
        auto file = BufferedFile::create(folder / "features.geojson");
        if (!file) return std::unexpected(file.error());
        if (auto r = file->write(kGeojsonHeader); !r) return std::unexpected(r.error());
        sink.geojson.emplace(std::move(*file));
    }
    if (has(VectorOutputFormat::gpkg)) {
        auto gpkg = create_gpkg(folder / "features.gpkg");
        if (!gpkg) return std::unexpected(gpkg.error());
        sink.gpkg.emplace(std::move(*gpkg));
    }
    // The preview is opened whatever outputs were chosen, so add_export_feature and
    // finish_feature_sink use sink.preview without testing it.
    auto preview = BufferedFile::create(folder / kPreviewPart);
    if (!preview) return std::unexpected(preview.error());
    if (auto r = preview->write(kPreviewHead); !r) return std::unexpected(r.error());
    sink.preview.emplace(std::move(*preview));
    return sink;
}

// Features are streamed one by one into each open output. The geometry is checked before the first
// write, so a feature with a bad geometry leaves no text behind. An error during the writes can
// leave the outputs out of step with each other, so the sink should not be used further after one.
VResult<void> add_export_feature(FeatureSink& sink, const json::Value& feature) {
    static const json::Value kNull;
    const json::Value* geometry = feature.find("geometry");
    if (auto box = geometry_bounds(geometry ? *geometry : kNull); !box) return std::unexpected(box.error());
    // Serialised once, so the full GeoJSON and the preview carry identical text for the same
    // feature.
    const std::string text = json::to_text(feature);
    if (sink.geojson) {
        // The separator goes before each feature except the first, which avoids a trailing comma.
        // It depends on feature_count being raised at the very end, after this feature has been
        // written.
        if (sink.feature_count > 0)
            if (auto r = sink.geojson->write(","); !r) return r;
        if (auto r = sink.geojson->write(text); !r) return r;
    }
    if (sink.gpkg)
        if (auto r = insert_gpkg_feature(*sink.gpkg, feature); !r) return r;
    // The preview has its own counter because it stops at kPreviewFeatures while feature_count
    // goes on rising.
    if (sink.preview_count < kPreviewFeatures) {
        if (sink.preview_count > 0)
            if (auto r = sink.preview->write(","); !r) return r;
        if (auto r = sink.preview->write(text); !r) return r;
        ++sink.preview_count;
    }
    ++sink.feature_count;
    return {};
}

// Takes the sink by value and ends it: each file is completed, closed, and then measured and
// hashed by build_asset. Assets are listed as GeoJSON, GeoPackage, preview, leaving out formats
// that were not requested.
VResult<ExportSummary> finish_feature_sink(FeatureSink sink, const fs::path& folder) {
    ExportSummary summary{sink.feature_count, sink.preview_count, {}};
    if (sink.geojson) {
        if (auto r = sink.geojson->write("]}"); !r) return std::unexpected(r.error());
        // Must come before build_asset, which reads the file back from disk and would miss bytes
        // still sitting in the buffer.
        if (auto r = sink.geojson->close(); !r) return std::unexpected(r.error());
        auto asset = build_asset(folder, "features.geojson", "geojson");
        if (!asset) return std::unexpected(asset.error());
        summary.assets.push_back(std::move(*asset));
    }
    if (sink.gpkg) {
        // The writer is moved out and the optional cleared, so finish_gpkg holds the sole writer
        // when it completes the database. The asset is hashed after that, once the contents are
        // final.
        auto writer = std::move(*sink.gpkg);
        sink.gpkg.reset();
        if (auto r = finish_gpkg(std::move(writer)); !r) return std::unexpected(r.error());
        auto asset = build_asset(folder, "features.gpkg", "gpkg");
        if (!asset) return std::unexpected(asset.error());
        summary.assets.push_back(std::move(*asset));
    }
    if (auto r = sink.preview->write(kPreviewTail); !r) return std::unexpected(r.error());
    if (auto r = sink.preview->close(); !r) return std::unexpected(r.error());
    std::error_code ec;
    // Renaming follows the close so that the final name refers to complete content, and it
    // precedes build_asset, which looks the file up under that final name.
    fs::rename(folder / kPreviewPart, folder / "preview.geojson", ec);
    if (ec) return io_error(ec.message());
    auto asset = build_asset(folder, "preview.geojson", "preview");
    if (!asset) return std::unexpected(asset.error());
    summary.assets.push_back(std::move(*asset));
    return summary;
}

// ---- checked collection reader ----

namespace {

// A JSON scanner over a file read in 8 KiB pieces; values are only held one feature at a time.
class StreamScanner {
public:
    // Holds a reference, so the stream must outlive the scanner.
    explicit StreamScanner(std::ifstream& in) : in_(in) {}

    // Returns the next byte without consuming it, or -1 at the end. The unsigned cast matters:
    // byte 0xFF would otherwise turn into -1 where char is signed and look like the end of the
    // file.
    int peek() {
        if (at_ == buf_.size() && !refill()) return -1;
        return static_cast<unsigned char>(buf_[at_]);
    }
    int next() {
        int c = peek();
        if (c >= 0) {
            ++at_;
            // Columns count bytes, not characters, so a two-byte UTF-8 letter advances the column
            // by two.
            if (c == '\n') ++line_, column_ = 0;
            else ++column_;
        }
        return c;
    }
    int skip_ws() {
        for (;;) {
            int c = peek();
            if (c == ' ' || c == '\n' || c == '\t' || c == '\r') next();
            else return c;
        }
    }
    // Reports how far the scanner has consumed. A feature rejected after raw_value() is therefore
    // reported at its end, not at the offending member.
    std::string where() const { return " at line " + std::to_string(line_) + " column " + std::to_string(column_); }
    std::unexpected<VectorError> fail(std::string_view message) const { return json_error(std::string(message) + where()); }

    // The raw text of one value, checked only for balance; the JSON reader checks the rest.
    VResult<std::string> raw_value() {
        // For {"a":[1,2]}, the depth runs 1, 2, 1, 0 and the text is returned at the last brace,
        // with the following comma left unread. Bracket kinds are not paired here: [} counts as
        // balanced, and it is the later parse that rejects it.
        std::string out;
        int depth = 0;
        skip_ws();
        for (;;) {
            int c = peek();
            if (c < 0) return fail("EOF while parsing a value");
            // Strings are copied as a unit so that braces, brackets and commas inside them do not
            // affect the depth.
            if (c == '"') {
                out.push_back(static_cast<char>(next()));
                for (;;) {
                    int d = next();
                    if (d < 0) return fail("EOF while parsing a string");
                    out.push_back(static_cast<char>(d));
                    // The byte after a backslash is copied without being examined, so an escaped
                    // quote does not end the string.
                    if (d == '\\') {
                        int e = next();
                        if (e < 0) return fail("EOF while parsing a string");
                        out.push_back(static_cast<char>(e));
                    } else if (d == '"') {
                        break;
                    }
                }
                // At depth 0 the string is the whole value. This is also how object keys are read,
                // stopping ahead of the colon.
                if (depth == 0) return out;
                continue;
            }
            if (c == '{' || c == '[') {
                // 128 open levels pass and the 129th fails, which bounds the nesting handed to the
                // JSON parser.
                if (++depth > 128) return fail("recursion limit exceeded");
            } else if (c == '}' || c == ']') {
                // A closing bracket at depth 0 belongs to the enclosing container, so it stays for
                // the caller: in [12] the text 12 is returned and ] remains. If nothing came
                // before it, the returned text is empty.
                if (depth == 0) return out;
                --depth;
                out.push_back(static_cast<char>(next()));
                if (depth == 0) return out;
                continue;
            } else if (depth == 0 && (c == ',' || c == ' ' || c == '\n' || c == '\t' || c == '\r')) {
                return out;
            }
            out.push_back(static_cast<char>(next()));
        }
    }

private:
    bool refill() {
        buf_.resize(kBuffer);
        in_.read(buf_.data(), static_cast<std::streamsize>(buf_.size()));
        // The last piece is usually short, so the buffer shrinks to what was really read. At the
        // end it becomes empty, and further peeks keep returning -1.
        buf_.resize(static_cast<std::size_t>(in_.gcount()));
        at_ = 0;
        return !buf_.empty();
    }
    std::ifstream& in_;
    std::string buf_;
    std::size_t at_ = 0;
    std::size_t line_ = 1, column_ = 0;
};

// Consumes the array from its opening to its closing bracket and returns the number of features.
// Each one is parsed, checked and dropped before the next is read, so memory follows the largest
// feature, not the file size.
VResult<std::uint64_t> read_features_array(StreamScanner& s) {
    if (s.skip_ws() != '[') return s.fail("invalid type: expected a GeoJSON features array");
    s.next();
    std::uint64_t count = 0;
    bool first = true;
    for (;;) {
        int c = s.skip_ws();
        if (c == ']') {
            s.next();
            return count;
        }
        if (!first) {
            if (c != ',') return s.fail("expected `,` or `]`");
            s.next();
        }
        first = false;
        // After a trailing comma, as in [{...},], raw_value() stops at the bracket and yields
        // empty text. That is not a JSON value, so the parse below reports the error.
        auto raw = s.raw_value();
        if (!raw) return std::unexpected(raw.error());
        auto feature = json::parse(*raw);
        if (!feature) return s.fail(feature.error());
        const json::Value* type = feature->find("type");
        if (!type || !type->is_string() || type->as_string() != "Feature") return s.fail("Invalid GeoJSON feature type");
        static const json::Value kNull;
        // A missing geometry member goes through the same geometry_bounds check as a present one,
        // matching the test in add_export_feature.
        const json::Value* geometry = feature->find("geometry");
        if (auto box = geometry_bounds(geometry ? *geometry : kNull); !box)
            return s.fail(vector_error_display(box.error()));
        if (count == std::numeric_limits<std::uint64_t>::max()) return s.fail("Feature count overflow");
        ++count;
    }
}

}  // namespace

// Accepts two layouts: the usual object, with its members in any order, and a two-element array of
// type and features. The type string is returned as read, for the caller to judge, together with
// the feature count.
VResult<CheckedCollection> read_checked_collection(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return io_error(errno_text(path));
    StreamScanner s(in);
    std::optional<std::string> type;
    std::optional<std::uint64_t> features;
    int c = s.skip_ws();
    // Array layout, for example ["FeatureCollection",[...]]. The order is fixed here, because
    // position takes the place of the key names.
    if (c == '[') {
        s.next();
        auto raw = s.raw_value();
        if (!raw) return std::unexpected(raw.error());
        auto t = json::parse(*raw);
        if (!t || !t->is_string()) return s.fail("invalid type: expected a string for `type`");
        type = t->as_string();
        if (s.skip_ws() != ',') return s.fail("invalid length 1, expected a GeoJSON collection");
        s.next();
        auto n = read_features_array(s);
        if (!n) return std::unexpected(n.error());
        features = *n;
        if (s.skip_ws() != ']') return s.fail("trailing characters");
        s.next();
    } else if (c == '{') {
        s.next();
        bool first = true;
        for (;;) {
            int d = s.skip_ws();
            if (d == '}') {
                s.next();
                break;
            }
            if (!first) {
                if (d != ',') return s.fail("expected `,` or `}`");
                s.next();
                s.skip_ws();
            }
            first = false;
            auto key_raw = s.raw_value();
            if (!key_raw) return std::unexpected(key_raw.error());
            auto key = json::parse(*key_raw);
            if (!key || !key->is_string()) return s.fail("key must be a string");
            if (s.skip_ws() != ':') return s.fail("expected `:`");
            s.next();
            // The key is compared after JSON parsing, so one written with escapes still matches
            // its plain spelling.
            const std::string& k = key->as_string();
            if (k == "type") {
                if (type) return s.fail("duplicate field `type`");
                auto raw = s.raw_value();
                if (!raw) return std::unexpected(raw.error());
                auto t = json::parse(*raw);
                if (!t || !t->is_string()) return s.fail("invalid type: expected a string for `type`");
                type = t->as_string();
            } else if (k == "features") {
                if (features) return s.fail("duplicate field `features`");
                auto n = read_features_array(s);
                if (!n) return std::unexpected(n.error());
                features = *n;
            } else {
                // Other members are parsed just to prove they are valid JSON and are then
                // discarded. Each is held in memory whole while this happens.
                auto raw = s.raw_value();
                if (!raw) return std::unexpected(raw.error());
                if (auto v = json::parse(*raw); !v) return s.fail(v.error());
            }
        }
        if (!type) return s.fail("missing field `type`");
        if (!features) return s.fail("missing field `features`");
    } else {
        return s.fail("invalid type: expected a GeoJSON feature collection");
    }
    // Whitespace may follow the collection; a second value or stray text may not.
    if (s.skip_ws() >= 0) return s.fail("trailing characters");
    return CheckedCollection{*type, *features};
}

// ---- tile containers ----

std::string pbf_tile_path(std::uint8_t z, std::uint32_t x, std::uint32_t y) {
    // The path is relative to the bundle folder and uses forward slashes, since write_pbf_tile
    // also stores this string in the index. For z 3, x 4, y 2 it is tiles/3/4/2.pbf.
    return "tiles/" + std::to_string(z) + "/" + std::to_string(x) + "/" + std::to_string(y) + ".pbf";
}

// Returns a database with an open transaction. The caller adds tiles with write_mbtiles_tile and
// must end with finish_vector_mbtiles; closing the connection before that rolls back the metadata
// and tile rows.
VResult<sqlite::Database> create_vector_mbtiles(const fs::path& folder, const VectorPlan& plan,
                                                std::string_view attribution) {
    auto db = sqlite::Database::open(folder / "vectors.mbtiles");
    if (!db) return sqlite_fail(db.error());
    // The tables are created before BEGIN and so are committed at once, while all later inserts
    // share one transaction, which spares SQLite a commit per tile. A file that already has these
    // tables makes the statement fail.
    if (auto r = db->exec("CREATE TABLE metadata(name TEXT PRIMARY KEY,value TEXT);CREATE TABLE tiles(zoom_level "
                          "INTEGER,tile_column INTEGER,tile_row INTEGER,tile_data BLOB,PRIMARY "
                          "KEY(zoom_level,tile_column,tile_row));BEGIN;");
        !r)
        return sqlite_fail(r.error());
    const auto& b = plan.request.bounds;
    // front() and back() give the lowest and highest zoom because validate_vector_request sorted
    // the list: 10, 11, 12 yields minzoom 10 and maxzoom 12. An empty list yields empty strings.
    const auto& zooms = plan.request.zoomLevels;
    const std::string name = std::visit([](const auto& s) { return s.name; },
                                        static_cast<const records::VectorSource::variant&>(plan.request.source));
    const std::pair<std::string_view, std::string> rows[] = {
        {"name", name},
        {"format", "pbf"},
        {"type", "overlay"},
        {"version", "1.3"},
        {"description", "Tellan Agent vector tile download"},
        {"bounds", plain_number(b[0]) + "," + plain_number(b[1]) + "," + plain_number(b[2]) + "," + plain_number(b[3])},
        {"minzoom", zooms.empty() ? "" : std::to_string(zooms.front())},
        {"maxzoom", zooms.empty() ? "" : std::to_string(zooms.back())},
        {"attribution", std::string(attribution)}};
    for (const auto& [key, value] : rows) {
        auto st = db->cached("INSERT INTO metadata VALUES(?1,?2)");
        if (!st) return sqlite_fail(st.error());
        st->bind(1, key).bind(2, value);
        if (auto r = st->run(); !r) return sqlite_fail(r.error());
    }
    return std::move(*db);
}

VResult<void> write_mbtiles_tile(sqlite::Database& db, std::uint8_t z, std::uint32_t x, std::uint32_t y,
                                 std::string_view bytes) {
    // Tiles that already arrive as gzip are stored unchanged, which avoids compressing them twice;
    // others are wrapped here.
    const std::string data = gzip::starts_stream(bytes) ? std::string(bytes) : gzip::member(bytes);
    auto st = db.cached("INSERT INTO tiles VALUES(?1,?2,?3,?4)");
    if (!st) return sqlite_fail(st.error());
    // MBTiles counts rows from the south, whereas y counts from the north. At z 3 there are 8
    // rows, so y 2 is stored as 8 - 1 - 2 = 5. y must be below 2^z, or the row turns negative.
    const std::int64_t row = (std::int64_t{1} << z) - 1 - y;
    st->bind(1, std::int64_t{z}).bind(2, std::int64_t{x}).bind(3, row).bind_blob(4, data);
    if (auto r = st->run(); !r) return sqlite_fail(r.error());
    return {};
}

// The layer description joins the same transaction as the tiles, so COMMIT makes the tiles and
// their metadata visible together. An error before it leaves both uncommitted.
VResult<void> finish_vector_mbtiles(sqlite::Database db, std::string_view layers_json) {
    auto st = db.prepare("INSERT INTO metadata VALUES('json',?1)");
    if (!st) return sqlite_fail(st.error());
    st->bind(1, layers_json);
    if (auto r = st->run(); !r) return sqlite_fail(r.error());
    if (auto r = db.exec("COMMIT;"); !r) return sqlite_fail(r.error());
    return {};
}

VResult<sqlite::Database> create_pbf_index(const fs::path& folder) {
    auto db = sqlite::Database::open(folder / "tiles-index.sqlite");
    if (!db) return sqlite_fail(db.error());
    // Opens a transaction that finish_pbf_index must commit. The primary key and the unique path
    // make a second insert of the same tile fail.
    if (auto r = db->exec("CREATE TABLE tiles(z INTEGER,x INTEGER,y INTEGER,path TEXT UNIQUE,size INTEGER,sha256 "
                          "TEXT,PRIMARY KEY(z,x,y)); BEGIN;");
        !r)
        return sqlite_fail(r.error());
    return std::move(*db);
}

// Writes the tile file first and its index row second, so a row is not added for a file whose
// write failed. The reverse can happen: if the insert fails, the file stays on disk without a row.
VResult<void> write_pbf_tile(sqlite::Database& db, const fs::path& folder, std::uint8_t z, std::uint32_t x,
                             std::uint32_t y, std::string_view bytes) {
    const std::string path = pbf_tile_path(z, x, y);
    const fs::path file = folder / path;
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) return io_error(ec.message());
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // Closed explicitly so that errors from the final flush reach the stream state tested
        // next. That one test also covers a failed open or write.
        out.close();
        if (!out) return io_error(errno_text(file));
    }
    auto st = db.cached("INSERT INTO tiles VALUES(?1,?2,?3,?4,?5,?6)");
    if (!st) return sqlite_fail(st.error());
    // Unlike the MBTiles rows, y is stored unflipped and the bytes are kept as given, without
    // added gzip. Size and hash therefore describe exactly what was written to the file.
    st->bind(1, std::int64_t{z}).bind(2, std::int64_t{x}).bind(3, std::int64_t{y}).bind(4, path);
    st->bind(5, static_cast<std::int64_t>(bytes.size())).bind(6, sha256_hex(bytes));
    if (auto r = st->run(); !r) return sqlite_fail(r.error());
    return {};
}

VResult<void> finish_pbf_index(sqlite::Database db) {
    // Index rows become permanent here; the tile files themselves were already on disk before
    // this.
    if (auto r = db.exec("COMMIT;"); !r) return sqlite_fail(r.error());
    return {};
}

}  // namespace tellan::vector
