// The raster and data schemes in a real WebKit view (under Xvfb when there is no display):
// a page of the app's origin reads registered files whole and by ranges through the
// streamed answers, and escapes get a bare error status.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "data_asset_protocol/data_scheme.hpp"
#include "raster_protocol/raster_scheme.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/shell/shell.hpp"
#include "virtual_display.hpp"

namespace tellan::desktop_shell {
namespace {

namespace stdfs = std::filesystem;

// Drives a hidden web view through fetches against two custom URL schemes and checks what the page
// saw. The test body writes files to a temporary folder, registers them, then starts a shell whose
// handlers serve this page, the GeoTIFF reader and the script. The script sends its findings back
// through the "finish" command, which stores them and ends the event loop. Only then are statuses,
// ranges, lengths and checksums compared with the bytes written at the start. The reader script
// comes before the test script because the latter uses the GeoTIFF global.
constexpr std::string_view kPage = R"(<!doctype html><html><head><title>schemes</title></head>
<body><script src="/geotiff.js"></script><script src="/test.js"></script></body></html>)";

// TOKEN is replaced by the bundle's token.
constexpr std::string_view kScript = R"JS((async () => {
  const out = {};
  const read = async (url, init) => {
    try {
      const r = await fetch(url, init);
      const body = new Uint8Array(await r.arrayBuffer());
      let sum = 0;
      for (const b of body) sum = (sum * 31 + b) % 1000000007;
      return { status: r.status, range: r.headers.get("Content-Range"), length: body.length, sum, type: r.headers.get("Content-Type") };
    } catch (e) { return { error: String(e) }; }
  };
  out.whole = await read("tellan-raster://localhost/r1");
  out.ranged = await read("tellan-raster://localhost/r1", { headers: { Range: "bytes=1000-2000099" } });
  out.unknown = await read("tellan-raster://localhost/..%2Fsecret.tif");
  out.data = await read("tellan-data://localhost/TOKEN/tiles%2Fa.json", { headers: { Range: "bytes=-10" } });
  out.dataEscape = await read("tellan-data://localhost/TOKEN/%2e%2e%2Fsecret.tif");
  try {
    const tiff = await GeoTIFF.fromUrl("tellan-raster://localhost/grid");
    const image = await tiff.getImage();
    const [band] = await image.readRasters({ window: [300, 200, 304, 202] });
    out.geotiff = { width: image.getWidth(), height: image.getHeight(), values: Array.from(band) };
  } catch (e) { out.geotiff = { error: String(e) }; }
  await window.__TELLAN_IPC__.invoke("finish", out);
})();)JS";

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Must stay in step with the loop in the page script, since the two sums are compared. The
// unsigned char matters: a signed char would turn bytes above 127 negative and the sums would
// part. Bytes 1, 2 give 1, then 1 * 31 + 2 = 33.
long checksum(const std::string& bytes) {
    long sum = 0;
    for (unsigned char b : bytes) sum = (sum * 31 + b) % 1000000007;
    return sum;
}

TEST(SchemesOnDisplay, PagesReadRegisteredFilesByRangesAndNothingElse) {
    // The page's reader comes from the test's own packages.
    const std::filesystem::path reader = TELLAN_WEB_TESTS_DIR "/node_modules/geotiff/dist-browser/geotiff.js";
    // Checked before the display branch, so a missing package is reported with its remedy rather
    // than as a page that failed to load its script.
    ASSERT_TRUE(std::filesystem::is_regular_file(reader))
        << reader << " is missing: run npm ci in " << TELLAN_WEB_TESTS_DIR;
    // Without a display the test hands its own filter to the virtual display helper, expects exit
    // status 0 and returns. The rest of the body runs only where DISPLAY is set.
    if (!std::getenv("DISPLAY")) {
        EXPECT_EQ(shell::testing::run_on_virtual_display(TELLAN_VIRTUAL_DISPLAY, "SchemesOnDisplay.*"), 0);
        return;
    }
    // The process id keeps runs that go on at the same time out of each other's files.
    auto folder = stdfs::temp_directory_path() / ("tellan-schemes-display-" + std::to_string(::getpid()));
    stdfs::create_directories(folder / "bundle" / "tiles");
    std::string raster;
    // Neighbouring bytes differ (0, 131, 11, ...) and the pattern repeats only after 251 bytes. A
    // range that starts a little off therefore gives another checksum, which a constant fill would
    // hide.
    for (int i = 0; i < 3'000'000; ++i) raster.push_back(static_cast<char>((i * 131) % 251));
    std::ofstream(folder / "dem.tif", std::ios::binary) << raster;
    // Lies one level above the bundle, exactly where "../secret.tif" leads from there. The file
    // exists, so the refusal expected below cannot come from a missing file.
    std::ofstream(folder / "secret.tif") << "secret";
    const std::string tile = R"({"tile":"a","values":[1,2,3]})";
    std::ofstream(folder / "bundle" / "tiles" / "a.json") << tile;

    // A tiled Float32 GeoTIFF whose pixel at row r, column c holds r * 600 + c, written by GDAL.
    {
        // The inner scope closes the stream, so the text is fully on disk before gdal_translate
        // reads it.
        std::ofstream grid(folder / "grid.asc");
        grid << "ncols 600\nnrows 400\nxllcorner 0\nyllcorner 0\ncellsize 10\n";
        for (int r = 0; r < 400; ++r) {
            // The largest value is 399 * 600 + 599 = 239999, which Float32 holds exactly, so the
            // values can later be compared for equality.
            for (int c = 0; c < 600; ++c) grid << r * 600 + c << ' ';
            grid << '\n';
        }
    }
    const auto grid_tif = folder / "grid.tif";
    // Needs gdal_translate on the PATH. Tiling is what makes a small read possible: with GDAL's
    // default 256 x 256 blocks, the window at columns 300 to 303 and rows 200 to 201 lies inside a
    // single tile.
    ASSERT_EQ(std::system(("gdal_translate -q -ot Float32 -a_srs EPSG:3857 -co TILED=YES " + (folder / "grid.asc").string() +
                           " " + grid_tif.string()).c_str()),
              0);

    // The scheme handlers keep pointers to this registry and to the data assets, so both are
    // declared before the shell and outlive it.
    raster_protocol::RasterFiles files;
    ASSERT_TRUE(files.register_file("r1", folder / "dem.tif"));
    ASSERT_TRUE(files.register_file("grid", grid_tif));
    // Taken now because the folder is already deleted when the size is compared at the end.
    const auto grid_size = stdfs::file_size(grid_tif);
    // Guards the byte count, which the raster handler updates from its own threads. The final
    // checks read it without the lock, after the shell is gone.
    std::mutex seen_lock;
    std::uint64_t grid_bytes_served = 0;
    data_asset_protocol::DataAssets assets;
    // The manifest entry carries the tile's digest and size, so both are computed from the same
    // string that was written to disk.
    auto bundle = data_asset_protocol::data_bundle_register(assets, folder / "bundle", "tiles/a.json",
                                                            {{"tiles/a.json", "json", sha256_hex(tile), tile.size()}});
    ASSERT_TRUE(bundle) << bundle.error();
    std::string script(kScript);
    // Replaces both uses in the script, 5 being the length of "TOKEN". Each search starts again
    // from the beginning, so the loop relies on the token not containing that word itself.
    for (auto at = script.find("TOKEN"); at != std::string::npos; at = script.find("TOKEN")) script.replace(at, 5, bundle->token);

    shell::ShellOptions options;
    options.windows.push_back(shell::WindowOptions{.label = "main", .url = "index.html", .title = "schemes",
                                                   .width = 320, .height = 240, .visible = false, .decorations = false});
    // Kept inside the temporary folder, so it goes away with the other files.
    options.data_folder = folder / "data";
    // Stays null unless the page calls "finish", which is how a page that never got that far is
    // told apart later.
    json::Value results;
    // The invoke handler needs the shell, but handlers must exist before the shell is created.
    // This pointer bridges the gap and is set before run() starts.
    shell::Shell* running = nullptr;
    shell::ShellHandlers handlers;
    // Any path other than the two scripts gets the HTML page, index.html included. The script is
    // captured by reference, so it has to live as long as the shell.
    handlers.serve_asset = [&script](std::string_view path) -> std::optional<shell::ServedAsset> {
        if (path == "/test.js") return shell::ServedAsset{bytes(script), "text/javascript", std::nullopt};
        if (path == "/geotiff.js") {
            std::ifstream in(TELLAN_WEB_TESTS_DIR "/node_modules/geotiff/dist-browser/geotiff.js", std::ios::binary);
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            return shell::ServedAsset{bytes(text), "text/javascript", std::nullopt};
        }
        return shell::ServedAsset{bytes(kPage), "text/html", std::nullopt};
    };
    handlers.check_call = [](std::string_view, const shell::CallSource&) -> std::optional<std::string> { return std::nullopt; };
    // The results are stored and the call answered before exit(0) is asked for, because run()
    // returning is the signal to read them. Other commands are just answered with null.
    handlers.invoke = [&](shell::ProgramCall call, shell::CallAnswer answer) {
        if (call.command == "finish") results = std::get<json::Value>(call.payload);
        answer({true, "null"});
        if (call.command == "finish") running->exit(0);
    };
    auto created = shell::Shell::create(std::move(options), std::move(handlers));
    ASSERT_TRUE(created) << created.error();
    running = created->get();
    // Counts the bytes of each answer for /grid that is backed by a file. An answer without a file
    // has no length to add, hence the check before the dereference.
    running->register_scheme("tellan-raster", shell::threaded_scheme_handler([&](const shell::SchemeRequest& r) {
        auto response = raster_protocol::raster_request_handle(r, &files);
        if (r.path == "/grid" && response.file) {
            std::lock_guard guard(seen_lock);
            grid_bytes_served += response.file->length;
        }
        return response;
    }));
    running->register_scheme("tellan-data", shell::threaded_scheme_handler([&assets](const shell::SchemeRequest& r) {
        return data_asset_protocol::data_request_handle(r, &assets);
    }));
    // Blocks until the "finish" handler calls exit(0), whose code comes back here.
    EXPECT_EQ(running->run(), 0);
    // The shell goes first, since its data folder lies inside the folder deleted next. Cleaning up
    // before the assertions means a failed check leaves no files behind.
    created->reset();
    stdfs::remove_all(folder);

    ASSERT_TRUE(results.is_object()) << "the page did not finish";
    auto expect = [&](const char* name, int status, std::string range, const std::string& body) {
        SCOPED_TRACE(name);
        const auto& r = results[name];
        ASSERT_FALSE(r.find("error")) << json::to_text(r);
        EXPECT_EQ(r["status"].as_u64(), static_cast<std::uint64_t>(status));
        EXPECT_EQ(r["range"].is_string() ? r["range"].as_string() : "<none>", range);
        EXPECT_EQ(r["length"].as_u64(), body.size());
        EXPECT_EQ(r["sum"].as_u64(), static_cast<std::uint64_t>(checksum(body)));
    };
    expect("whole", 200, "<none>", raster);
    // Both ends of a byte range are inclusive: 2000099 - 1000 + 1 = 1999100 bytes.
    expect("ranged", 206, "bytes 1000-2000099/3000000", raster.substr(1000, 1999100));
    expect("unknown", 404, "<none>", "");
    // "bytes=-10" asks for the last ten bytes. The tile has 29, so the answer is "bytes 19-28/29"
    // with the body ":[1,2,3]} preceded by a quote mark.
    expect("data", 206, "bytes " + std::to_string(tile.size() - 10) + "-" + std::to_string(tile.size() - 1) + "/" +
                            std::to_string(tile.size()), tile.substr(tile.size() - 10));
    expect("dataEscape", 400, "<none>", "");
    EXPECT_EQ(results["whole"]["type"].as_string(), "image/tiff");

    // geotiff.js read the header and one window by ranges, never the whole file.
    const auto& tiff = results["geotiff"];
    ASSERT_FALSE(tiff.find("error")) << json::to_text(tiff);
    EXPECT_EQ(tiff["width"].as_u64(), 600u);
    EXPECT_EQ(tiff["height"].as_u64(), 400u);
    std::vector<double> expected;
    // The window's right and bottom edges are exclusive, so it covers 4 columns and 2 rows, listed
    // row by row: 120300 to 120303, then 120900 to 120903.
    for (int r = 200; r < 202; ++r)
        for (int c = 300; c < 304; ++c) expected.push_back(r * 600 + c);
    std::vector<double> got;
    // JavaScript writes whole numbers without a fraction, so they can arrive as integers even
    // though the band is Float32.
    for (const auto& v : tiff["values"].as_array()) got.push_back(v.is_float() ? v.as_f64() : static_cast<double>(v.as_u64()));
    EXPECT_EQ(got, expected);
    // The lower bound proves that the reads went through the counting handler, without which the
    // upper bound would hold trivially.
    EXPECT_GT(grid_bytes_served, 0u);
    EXPECT_LT(grid_bytes_served, grid_size / 2);
}

}  // namespace
}  // namespace tellan::desktop_shell
