// A bundle download in a process of its own, for the tests that kill one midway.
// Usage: tiles3d-download-child <tileset url> <output folder> <max retries>
#include <cstdio>
#include <string>

#include "tellan/tiles3d/bundle_download.hpp"

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    tellan::tiles3d::Tiles3dDownloadOptions options;
    options.tilesetUrl = argv[1];
    options.output_dir = argv[2];
    options.limits.max_retries = std::stoull(argv[3]);
    auto bundle = tellan::tiles3d::download_tiles3d_bundle(options, nullptr, {});
    if (!bundle) std::fprintf(stderr, "%s\n", bundle.error().c_str());
    return bundle ? 0 : 1;
}
