// An ArcGIS image service over HTTPS for the raster export tests: `f=json` metadata, the
// catalogue's `/query` and `/exportImage`, which cuts the requested window out of a real
// Float32 GeoTIFF with gdal_translate. Reached through the guarded fetch's test seam.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "helpers/command_output.hpp"
#include "helpers/tls_service.hpp"
#include "raster_exports/raster_source_prepare.hpp"
#include "tellan/base/http/url.hpp"

namespace tellan::raster_exports::testing {

namespace fs = std::filesystem;

// Source grid: EPSG:4326, 0.01 degree cells over [116.0, 39.8, 116.4, 40.0], values
// row * 100 + column, so any cut shows where it came from.
inline constexpr double kCell = 0.01;

// Binary mode keeps the TIFF bytes unchanged; a file that cannot be opened gives an empty string.
inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs a TLS server over a generated raster and keeps a list of the requests it gets. Tests steer
// it through the public strings and on_export, hand services() to the code under test, and check
// seen() afterwards. Only seen_ is guarded by the mutex: the handlers read the public members
// without a lock, so change those while no request is running. The handlers hold `this`, and the
// mutex member keeps the object from being copied or moved away from them.
class ImageService {
public:
    static constexpr const char* kPath = "/arcgis/rest/services/Elevation/ImageServer";

    ImageService() : service_("images.example") {
        // The process id separates test processes running side by side, the counter separates
        // services within one process.
        static std::atomic<int> counter{0};
        dir_ = fs::temp_directory_path() / ("tellan-image-service-" + std::to_string(::getpid()) + "-" +
                                            std::to_string(counter++));
        fs::create_directories(dir_);
        std::ofstream grid(dir_ / "source.asc");
        grid << "ncols 40\nnrows 20\nxllcorner 116.0\nyllcorner 39.8\ncellsize 0.01\nNODATA_value -9999\n";
        // Rows of an ASCII grid run from north to south. Value 305 is row 3, column 5: longitude
        // 116.05 to 116.06, latitude 39.96 to 39.97.
        for (int row = 0; row < 20; ++row) {
            for (int col = 0; col < 40; ++col) grid << (row * 100 + col) << (col + 1 < 40 ? " " : "\n");
        }
        // Flushes the text to disk before gdal_translate opens it.
        grid.close();
        source_ = dir_ / "source.tif";
        tellan::testing::command_output("gdal_translate -q -ot Float32 -a_srs EPSG:4326 '" + (dir_ / "source.asc").string() +
                                        "' '" + source_.string() + "'");
        // EXPECT, because googletest's ASSERT macros cannot be used in a constructor; construction
        // goes on after a failure.
        EXPECT_TRUE(fs::exists(source_)) << "gdal_translate could not make the source raster";

        // Enough for a preparation with the function "None" to succeed. "Shaded" is there to be
        // refused by raster_function_check. Only a start field is named, so it serves as the end
        // field too, and the coded value leads to the filter Category=1.
        metadata = R"({"pixelType":"F32","bandCount":1,"spatialReference":{"wkid":4326,"latestWkid":4326},)"
                   R"("pixelSizeX":0.01,"pixelSizeY":0.01,"maxImageWidth":4000,"maxImageHeight":4000,)"
                   R"("rasterFunctionInfos":[{"name":"None","description":"No stretch; raw values","help":""},)"
                   R"({"name":"Shaded","description":"Stretched cartographic rendering","help":""}],)"
                   R"("objectIdField":"OBJECTID","timeInfo":{"startTimeField":"AcquisitionDate"},)"
                   R"("fields":[{"name":"Category","domain":{"codedValues":[{"name":"Primary","code":1}]}}]})";
        catalogue = R"({"features":[{"attributes":{"OBJECTID":7,"AcquisitionDate":1700000000000}}]})";

        auto& s = service_.server();
        // The string is read when a request arrives, so a test can change the answer after
        // construction.
        s.Get(kPath, [this](const ::tellan::testing::Request& req, ::tellan::testing::Response& res) { answer(req, res, metadata); });
        s.Get(std::string(kPath) + "/query",
              [this](const ::tellan::testing::Request& req, ::tellan::testing::Response& res) { answer(req, res, catalogue); });
        s.Get(std::string(kPath) + "/exportImage", [this](const ::tellan::testing::Request& req, ::tellan::testing::Response& res) {
            // Recorded first, so a test that holds the export in on_export already finds it in
            // seen(). The lock is released by then, and the callback may call seen() itself.
            record(req);
            if (on_export) on_export();
            if (!export_override.empty()) return res.set_content(export_override, "application/json");
            res.set_content(cut(req), "image/tiff");
        });
        // Comes last, since requests can arrive from here on and need the raster, the answers and
        // the routes.
        service_.start();
    }
    ~ImageService() {
        // Members are destroyed in reverse order, so mutex_ and seen_ would go before service_.
        // Stopping here ends the serving while they and the folder still exist.
        service_.stop();
        // With an error code remove_all does not throw on file errors; an exception leaving a
        // destructor would end the test process.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    std::string url() const { return service_.url(kPath); }

    // The lookup gives the same address for every name, so no DNS is needed, and the fetch gets
    // the test server's connection override and CA file. The GIS runtime is left
    // default-constructed.
    RasterServices services() const {
        RasterServices out;
        out.fetch.lookup = [](const std::string&) -> std::expected<std::vector<std::string>, std::string> {
            return std::vector<std::string>{tellan::testing::TlsService::kPublicAddress};
        };
        out.fetch.connect_to = {service_.connect_to()};
        out.fetch.extra_ca_file = service_.ca_file();
        return out;
    }

    // Requests seen, as path and decoded query pairs.
    struct Seen {
        std::string path;
        http::FormPairs query;
        // Returns the first match. The marker tells a parameter that was not sent from one sent
        // empty.
        std::string param(std::string_view key) const {
            for (const auto& [k, v] : query)
                if (k == key) return v;
            return "<absent>";
        }
    };
    // Returns a copy made under the lock, as server threads may add entries meanwhile.
    std::vector<Seen> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    void forget() {
        std::lock_guard lock(mutex_);
        seen_.clear();
    }

    const fs::path& source() const { return source_; }

    // Answers, changeable by tests.
    std::string metadata;
    std::string catalogue;
    std::string export_override;  // served in place of the image when set
    // Called as each export arrives, before it is answered (a test may hold the answer there);
    // set before the first request.
    std::function<void()> on_export;

private:
    void record(const ::tellan::testing::Request& req) {
        std::string query;
        if (auto q = req.target.find('?'); q != std::string::npos) query = req.target.substr(q + 1);
        std::lock_guard lock(mutex_);
        seen_.push_back({req.path, http::form_decode(query)});
    }
    void answer(const ::tellan::testing::Request& req, ::tellan::testing::Response& res, const std::string& body) {
        record(req);
        res.set_content(body, "application/json");
    }

    // The requested window in the requested size, nearest-neighbour, as the service would send it.
    std::string cut(const ::tellan::testing::Request& req) {
        const std::string bbox = req.get_param_value("bbox");
        const std::string size = req.get_param_value("size");
        std::vector<std::string> b;
        std::stringstream parts(bbox);
        for (std::string item; std::getline(parts, item, ',');) b.push_back(item);
        const std::string w = size.substr(0, size.find(',')), h = size.substr(size.find(',') + 1);
        // Each cut gets its own file, so exports handled at the same time do not overwrite one
        // another.
        static std::atomic<int> n{0};
        const fs::path out = dir_ / ("cut-" + std::to_string(n++) + ".tif");
        // bbox is xmin,ymin,xmax,ymax, but -projwin wants the upper left corner and then the lower
        // right, hence the order 0, 3, 2, 1. The bbox 116.1,39.85,116.2,39.95 becomes 116.1 39.95
        // 116.2 39.85.
        tellan::testing::command_output("gdal_translate -q -r nearest -projwin " + b[0] + " " + b[3] + " " + b[2] + " " +
                                        b[1] + " -outsize " + w + " " + h + " '" + source_.string() + "' '" +
                                        out.string() + "'");
        return read_file(out);
    }

    tellan::testing::TlsService service_;
    fs::path dir_, source_;
    std::mutex mutex_;
    std::vector<Seen> seen_;
};

}  // namespace tellan::raster_exports::testing
