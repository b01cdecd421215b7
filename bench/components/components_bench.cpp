// One run of the two checks of a runtime component: the full verification of a 2,000-file,
// 150 MB component beside `sha256sum -c` of the same list, and the minisign check of a
// 200 MB artifact beside `minisign -V`. Prints seconds and the speed ratio of each.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "runtime_components/component_catalog.hpp"
#include "tellan/base/base64.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/platform/updater.hpp"

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFiles = 2000;
// Integer division below gives each file 78,643 bytes, so the 2,000 files hold 157,286,000 bytes,
// 400 short of the full 150 MiB.
constexpr std::size_t kComponentBytes = 150u << 20;
constexpr std::size_t kArtifactBytes = 200u << 20;

// Fills the string in whole 8-byte words; a tail of n % 8 bytes keeps its zeros. A component file
// of 78,643 bytes gets 9,830 random words and three zero bytes at its end.
std::string random_bytes(std::mt19937_64& rng, std::size_t n) {
    std::string out(n, '\0');
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
        const auto v = rng();
        std::memcpy(out.data() + i, &v, 8);
    }
    return out;
}

std::string read_all(const stdfs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

template <class F>
double seconds(F&& f) {
    const auto start = Clock::now();
    f();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The redirection is appended to the end of the command line, so in an `a && b` chain it silences
// only the last command.
int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

}  // namespace

int main() {
    const auto dir = stdfs::temp_directory_path() / ("tellan-components-bench-" + std::to_string(::getpid()));
    stdfs::create_directories(dir / "component");
    // The fixed seed gives the same file contents on each run, so two runs hash and check the same
    // data.
    std::mt19937_64 rng(7);

    // Both lists are built in the same loop from the same digests, so the two checkers are asked
    // to confirm identical facts.
    std::string manifest = "{\"files\":{", sums;
    for (int i = 0; i < kFiles; ++i) {
        // Spreads the files over 40 folders of 50 each; file 41 becomes lib/d1/f41.bin.
        const std::string name = "lib/d" + std::to_string(i % 40) + "/f" + std::to_string(i) + ".bin";
        const auto body = random_bytes(rng, kComponentBytes / kFiles);
        stdfs::create_directories((dir / "component" / name).parent_path());
        std::ofstream(dir / "component" / name, std::ios::binary) << body;
        const auto digest = tellan::sha256_hex(body);
        manifest += (i ? ",\"" : "\"") + name + "\":\"" + digest + "\"";
        // Digest, two spaces and name is the line format that `sha256sum -c` reads. The names are
        // relative to the component folder, which is why the timed command changes into it first.
        sums += digest + "  " + name + "\n";
    }
    manifest += "}}";
    std::ofstream(dir / "component" / "manifest.json", std::ios::binary) << manifest;
    std::ofstream(dir / "sums.txt", std::ios::binary) << sums;
    // Taken over the exact text written to manifest.json. The verification gets it as the expected
    // digest, so any change to the manifest text has to come before this line.
    const auto digest = tellan::sha256_hex(manifest);

    bool ok = true;
    const double ours = seconds([&] { ok = tellan::runtime_components::verify_component_files(dir / "component", digest).has_value(); });
    const double theirs = seconds([&] { run("cd '" + (dir / "component").string() + "' && sha256sum -c --quiet '" + (dir / "sums.txt").string() + "'"); });
    // The ratio is their time over ours, so a figure above 1 means our verification was the faster
    // one.
    std::printf("full verification, %d files, %zu MB: %.3f s (ok=%d); sha256sum -c: %.3f s; ratio %.2fx\n", kFiles,
                kComponentBytes >> 20, ours, ok, theirs, theirs / ours);

    const auto artifact = random_bytes(rng, kArtifactBytes);
    std::ofstream(dir / "artifact.bin", std::ios::binary) << artifact;
    // -W makes a key pair without a password, and the empty standard input keeps the tool from
    // waiting at a prompt.
    run("minisign -G -W -p '" + (dir / "key.pub").string() + "' -s '" + (dir / "key.sec").string() + "' </dev/null");
    run("minisign -S -s '" + (dir / "key.sec").string() + "' -m '" + (dir / "artifact.bin").string() + "' </dev/null");
    // The check takes the signature and the key as base64 of the whole minisign files, comment
    // lines included. The signing step above has left the signature beside the artifact with
    // .minisig added to its name.
    const auto signature = tellan::base64::encode(read_all(dir / "artifact.bin.minisig"));
    const auto key = tellan::base64::encode(read_all(dir / "key.pub"));
    bool signed_ok = false;
    // The artifact is already in memory here, while the tool also has to read it from the file.
    const double check = seconds([&] { signed_ok = tellan::platform::minisign_verify(artifact, signature, key).has_value(); });
    const double tool = seconds([&] { run("minisign -V -p '" + (dir / "key.pub").string() + "' -m '" + (dir / "artifact.bin").string() + "'"); });
    std::printf("minisign check, %zu MB in memory: %.3f s (ok=%d); minisign -V from the file: %.3f s; ratio %.2fx\n",
                kArtifactBytes >> 20, check, signed_ok, tool, tool / check);
    stdfs::remove_all(dir);
    return ok && signed_ok ? 0 : 1;
}
