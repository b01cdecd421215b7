// manifest.json of a vector bundle and the safe description of bundle files.
#include "tellan/vector/manifest.hpp"

#include <fstream>

#include "tellan/base/digest.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/base/utc_time.hpp"

namespace tellan::vector {
namespace fs = std::filesystem;

// Two stages: the name is judged as text first, then the real path on disk is compared with the
// real bundle folder. The second stage needs the file to exist, so a missing file comes back as an
// I/O error, not as a path error.
VResult<fs::path> resolve_bundle_path(const fs::path& bundle, std::string_view name) {
    const fs::path rel(name);
    // POSIX treats a backslash or a drive prefix such as C: as plain name characters, so both are
    // refused by hand and the result is the same on each platform.
    if (name.empty() || rel.has_root_name() || rel.has_root_directory() || name.find('\\') != std::string_view::npos ||
        (name.size() >= 2 && name[1] == ':'))
        return invalid_data("Artifact path escapes bundle");
    for (const auto& part : rel)
        if (part == "." || part == ".." || part.empty()) return invalid_data("Artifact path escapes bundle");
    std::error_code ec;
    const fs::path file = fs::canonical(bundle / rel, ec);
    if (ec) return io_error((bundle / rel).string() + ": " + ec.message());
    const fs::path root = fs::canonical(bundle, ec);
    if (ec) return io_error(bundle.string() + ": " + ec.message());
    // Comparison goes part by part, not by string prefix: with root /a/b, the file /a/bc/x fails
    // at b against bc. Both sides are canonical, so a symlink leading out of the bundle fails here
    // too.
    auto f = file.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++f)
        if (f == file.end() || *f != *r) return invalid_data("Artifact path escapes bundle");
    if (f == file.end() || !fs::is_regular_file(file, ec)) return invalid_data("Artifact path escapes bundle");
    return file;
}

VResult<Asset> build_asset(const fs::path& bundle, std::string_view name, std::string_view kind) {
    auto path = resolve_bundle_path(bundle, name);
    if (!path) return std::unexpected(path.error());
    std::ifstream in(*path, std::ios::binary);
    if (!in) return io_error(path->string() + ": cannot be opened");
    Sha256 hash;
    std::uint64_t size = 0;
    std::string block(64 * 1024, '\0');
    // The last read comes up short and sets the fail state, yet gcount still holds its bytes, so
    // they are hashed before the loop ends. A file of 100,000 bytes gives 65,536 and then 34,464.
    while (in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        const auto got = static_cast<std::size_t>(in.gcount());
        hash.update(std::string_view(block.data(), got));
        size += got;
    }
    if (in.bad()) return io_error(path->string() + ": read failed");
    return Asset{std::string(name), std::string(kind), size, hash.hex()};
}

std::string write_manifest_text(const OutputManifest& manifest) { return json::to_pretty(manifest); }

VResult<OutputManifest> read_manifest(std::string_view text) {
    auto manifest = json::from_text<OutputManifest>(text);
    if (!manifest) return json_error(manifest.error());
    return std::move(*manifest);
}

std::string manifest_time(std::chrono::system_clock::time_point at) {
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
    auto seconds = nanos / 1'000'000'000;
    auto rest = nanos % 1'000'000'000;
    // Division truncates toward zero, so times before 1970 leave a negative remainder. Borrowing
    // one second keeps the fraction in range for the unsigned cast: -1.5 s becomes -2 s plus
    // 500,000,000 ns.
    if (rest < 0) rest += 1'000'000'000, --seconds;
    return format_rfc3339(UtcTime::from_unix(seconds, static_cast<std::uint32_t>(rest)), UtcOffset::plus_zero,
                          UtcFraction::shortest);
}

}  // namespace tellan::vector
