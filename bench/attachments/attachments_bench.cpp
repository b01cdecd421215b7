// image_attachment_add against ImageMagick in one run: photos of 4000 x 3000 pixels (half
// JPEG, half PNG) are added as image attachments (decode, size checks, digest, 512-pixel
// preview, three files), then the same photos are thumbnailed by `convert -thumbnail 512x512`
// into PNG. Prints images per second and peak memory of each side (ImageMagick runs as a
// child under /usr/bin/time, so its memory is its own and not the photo makers'). Usage: bench-attachments [count] [work folder]
// (default 200 photos in /tmp/tellan-bench-attachments).
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "image_inputs/image_store.hpp"
#include "tellan/base/base64.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/fs/atomic_write.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

long peak_kib(int who) {
    struct rusage usage {};
    getrusage(who, &usage);
    return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 200;
    const fs::path work = argc > 2 ? fs::path(argv[2]) : fs::path("/tmp/tellan-bench-attachments");
    fs::create_directories(work);
    const fs::path photos[] = {work / "photo.jpg", work / "photo.png"};
    // A photo-like JPEG, and a PNG smooth enough to stay under the 10 MiB cap.
    const std::vector<std::string> makers[] = {
        {"convert", "-size", "4000x3000", "plasma:", "-blur", "0x2", "-depth", "8", "-quality", "90", photos[0].string()},
        {"convert", "-size", "4000x3000", "gradient:red-blue", "-swirl", "180", "-depth", "8", photos[1].string()}};
    for (int i = 0; i < 2; ++i)
        if (!fs::exists(photos[i]) && run(makers[i]) != 0) {
            std::fprintf(stderr, "convert could not make %s\n", photos[i].c_str());
            return 1;
        }
    std::vector<std::string> encoded;
    for (const auto& photo : photos) encoded.push_back(tellan::base64::encode(tellan::fs::read_file(photo).value()));

    const fs::path data = work / "data";
    fs::remove_all(data);
    const std::string conversation = tellan::random_uuid_v4();
    auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        auto added = tellan::image_inputs::add_image_attachment(data, "bench", conversation, "photo", encoded[i % 2]);
        if (!added) {
            std::fprintf(stderr, "add failed: %s\n", added.error().message.c_str());
            return 1;
        }
    }
    const double ours = std::chrono::duration<double>(Clock::now() - start).count();
    const long ours_peak = peak_kib(RUSAGE_SELF);

    const fs::path peak_file = work / "convert-peak.txt";
    long magick_peak = 0;
    start = Clock::now();
    for (int i = 0; i < count; ++i) {
        if (run({"/usr/bin/time", "-f", "%M", "-o", peak_file.string(), "convert", photos[i % 2].string(), "-thumbnail",
                 "512x512", (work / "thumb.png").string()}) != 0)
            return 1;
        long peak = 0;
        std::ifstream(peak_file) >> peak;
        magick_peak = std::max(magick_peak, peak);
    }
    const double magick = std::chrono::duration<double>(Clock::now() - start).count();

    std::printf("%-28s %10s %12s %14s\n", "4000x3000 photos", "seconds", "images/s", "peak RSS MiB");
    std::printf("%-28s %10.2f %12.2f %14.1f\n", "image_attachment_add", ours, count / ours, ours_peak / 1024.0);
    std::printf("%-28s %10.2f %12.2f %14.1f\n", "convert -thumbnail 512x512", magick, count / magick, magick_peak / 1024.0);
    std::printf("speed-up: %.2fx\n", magick / ours);
    fs::remove_all(data);
    return 0;
}
