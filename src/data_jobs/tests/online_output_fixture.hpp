// Real online output folders for tests: the feature files and the preview written by
// ogr2ogr, counted with ogrinfo and hashed with sha256sum into the manifest that describes them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "tellan/base/json/record.hpp"
#include "tellan/base/process/child.hpp"
#include "tellan/records/data_request.hpp"

namespace tellan::data_jobs::testing {

// Builds a real online output folder with the GDAL command-line tools and answers a manifest whose
// counts, sizes and digests come from the files themselves. make_online_output writes one GeoJSON
// source, has ogr2ogr turn it into the three outputs, then counts and hashes them through the
// small helpers, which all go through run_tool. A tool that is absent, fails or outlasts 120
// seconds is reported as a test failure but does not stop the caller, which gets whatever output
// there was or an empty string.
inline std::string run_tool(const std::vector<std::string>& argv) {
    process::Launch launch;
    launch.argv = argv;
    launch.keep_env = {"PATH", "HOME"};
    launch.out = process::Stream::Pipe;
    launch.err = process::Stream::Pipe;
    auto outcome = process::run(launch, std::chrono::seconds(120));
    EXPECT_TRUE(outcome && outcome->exit.ok()) << argv[0] << ": " << (outcome ? outcome->err : outcome.error());
    return outcome ? outcome->out : std::string();
}

inline std::string sha256sum(const std::filesystem::path& file) {
    // The output starts with the digest as 64 hex digits, followed by the file name. Empty output
    // gives an empty string, not an exception.
    return run_tool({"sha256sum", file.string()}).substr(0, 64);
}

inline std::uint64_t ogr_feature_count(const std::filesystem::path& file) {
    // Summary only, opened read-only. The first count found is taken, which is enough for files of
    // one layer.
    const std::string info = run_tool({"ogrinfo", "-ro", "-al", "-so", file.string()});
    std::smatch m;
    EXPECT_TRUE(std::regex_search(info, m, std::regex("Feature Count: (\\d+)"))) << info;
    return m.empty() ? 0 : std::stoull(m[1]);
}

inline void write_text(const std::filesystem::path& path, std::string_view text) {
    // The temporary stream closes at the end of the statement, so a tool started next sees the
    // whole text.
    std::ofstream(path, std::ios::binary) << text;
}

// Writes features.geojson, features.gpkg (both with `features` points) and preview.geojson
// (the first `preview` of them) into `dir`, and answers the manifest of that folder for the
// spec and plan hash; the manifest is not written.
inline json::Value make_online_output(const std::filesystem::path& dir, const records::OnlineSpec& spec,
                                      std::string_view plan_hash, int features, int preview) {
    namespace fs = std::filesystem;
    fs::create_directories(dir);
    std::string source = R"({"type":"FeatureCollection","features":[)";
    // Feature 5, for example, is road-5 with 5 % 4 + 1 = 2 lanes at 116.000500, 39.000500. The
    // comma goes before every feature but the first.
    for (int i = 0; i < features; ++i)
        source += std::string(i ? "," : "") + R"({"type":"Feature","properties":{"name":"road-)" + std::to_string(i) +
                  R"(","lanes":)" + std::to_string(i % 4 + 1) + R"(},"geometry":{"type":"Point","coordinates":[)" +
                  std::to_string(116.0 + i * 1e-4) + "," + std::to_string(39.0 + i * 1e-4) + "]}}";
    // Kept beside the folder, not in it, so the folder holds the outputs alone: "made" gets
    // "made-source.geojson".
    const fs::path input = dir.parent_path() / (dir.filename().string() + "-source.geojson");
    write_text(input, source + "]}");
    run_tool({"ogr2ogr", "-f", "GeoJSON", (dir / "features.geojson").string(), input.string()});
    run_tool({"ogr2ogr", "-f", "GPKG", "-nln", "features", (dir / "features.gpkg").string(), input.string()});
    run_tool({"ogr2ogr", "-f", "GeoJSON", "-limit", std::to_string(preview), (dir / "preview.geojson").string(),
              input.string()});
    fs::remove(input);

    // The manifest records the count read back from the GeoPackage, after it is held against the
    // number asked for and the GeoJSON.
    const std::uint64_t counted = ogr_feature_count(dir / "features.gpkg");
    EXPECT_EQ(counted, static_cast<std::uint64_t>(features));
    EXPECT_EQ(ogr_feature_count(dir / "features.geojson"), counted);
    EXPECT_EQ(ogr_feature_count(dir / "preview.geojson"), static_cast<std::uint64_t>(preview));

    json::Array assets;
    // The order is relied on by tests that pick assets by index: 0 geojson, 1 gpkg, 2 preview.
    for (auto [name, kind] :
         {std::pair{"features.geojson", "geojson"}, {"features.gpkg", "gpkg"}, {"preview.geojson", "preview"}})
        assets.push_back(json::object({{"path", name},
                                       {"kind", kind},
                                       {"size", static_cast<std::uint64_t>(fs::file_size(dir / name))},
                                       {"sha256", sha256sum(dir / name)},
                                       {"mediaType", "application/octet-stream"}}));
    // The preview counts as truncated when it holds fewer features than were made: 500 of 4000
    // gives true, 4000 of 4000 false.
    return json::object({{"schemaVersion", 1},
                         {"kind", "online"},
                         {"planHash", std::string(plan_hash)},
                         {"sourceFingerprint", records::online_spec_fingerprint(spec)},
                         {"featureCount", counted},
                         {"outputCrs", spec.targetCrs.value_or("EPSG:4326")},
                         {"assets", std::move(assets)},
                         {"previewFeatureCount", preview},
                         {"previewTruncated", preview < features}});
}

}  // namespace tellan::data_jobs::testing
