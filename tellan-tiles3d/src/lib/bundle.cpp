// Bundle manifest writing, reading and verification.
#include "tellan/tiles3d/bundle.hpp"

#include <unordered_set>

#include "tellan/base/digest.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/core/boundary.hpp"
#include "tellan/tiles3d/rewrite.hpp"

namespace tellan::tiles3d {
namespace {

namespace stdfs = std::filesystem;

bool inside(const stdfs::path& folder, const stdfs::path& path) {
    auto rel = path.lexically_relative(folder);
    return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

std::string write_bundle_manifest(const Bundle& bundle) { return json::to_pretty(bundle); }

std::expected<Bundle, std::string> read_bundle_manifest(std::string_view bytes) {
    return json::from_text<Bundle>(bytes);
}

bool is_content_kind(std::string_view kind) {
    return kind == "glb" || kind == "gltf" || kind == "b3dm" || kind == "pnts" || kind == "i3dm" || kind == "cmpt";
}

std::expected<Bundle, std::string> verify_bundle(const stdfs::path& folder) {
    auto text = fs::read_file(folder / "manifest.json");
    if (!text) return std::unexpected(text.error());
    auto bundle = read_bundle_manifest(*text);
    if (!bundle) return std::unexpected(bundle.error());
    std::optional<core::Extent> bounds;
    if (bundle->bounds) bounds = core::Extent{(*bundle->bounds)[0], (*bundle->bounds)[1], (*bundle->bounds)[2], (*bundle->bounds)[3]};
    std::optional<core::Polygons> boundary;
    if (bundle->boundary) boundary = bundle->boundary->polygons;
    if (auto area = core::boundary_for_tiles3d(bounds, boundary); !area) return std::unexpected(area.error());
    std::error_code ec;
    const stdfs::path root = stdfs::canonical(folder, ec);
    if (ec) return std::unexpected(ec.message());
    std::unordered_set<std::string> paths;
    for (const auto& asset : bundle->resources) paths.insert(asset.path);
    if (paths.size() != bundle->resources.size() || paths.empty() || !paths.contains(bundle->entrypoint))
        return std::unexpected("Invalid bundle resource index");
    std::uint64_t total = 0;
    for (const auto& asset : bundle->resources) {
        const stdfs::path file = stdfs::canonical(root / asset.path, ec);
        if (ec) return std::unexpected("Missing bundle resource: " + asset.path);
        if (!inside(root, file)) return std::unexpected("Bundle resource escapes its directory");
        auto bytes = fs::read_file(file);
        if (!bytes) return std::unexpected(bytes.error());
        if (bytes->size() != asset.bytes || sha256_hex(*bytes) != asset.sha256)
            return std::unexpected("Bundle checksum mismatch: " + asset.path);
        total += asset.bytes;
        auto references = list_saved_references(*bytes, asset.kind);
        if (!references) return std::unexpected(references.error());
        for (const auto& reference : *references) {
            if (reference.starts_with("data:")) continue;
            if (reference.find_first_of(":?#\\") != std::string::npos || reference.starts_with("/"))
                return std::unexpected("Offline bundle contains a remote or unsafe resource reference");
            const stdfs::path target = stdfs::canonical(file.parent_path() / reference, ec);
            if (ec) return std::unexpected("Missing offline dependency: " + reference);
            if (!inside(root, target)) return std::unexpected("Offline dependency escapes its bundle");
            if (!paths.contains(target.lexically_relative(root).generic_string()))
                return std::unexpected("Offline dependency is absent from manifest");
        }
    }
    if (total != bundle->totalBytes) return std::unexpected("Bundle byte total does not match manifest");
    return std::move(*bundle);
}

}  // namespace tellan::tiles3d
