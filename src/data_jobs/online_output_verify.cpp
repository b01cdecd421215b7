// Online output verification: the manifest against the plan, then each asset file.
#include "data_jobs/online_output_verify.hpp"

#include <sys/stat.h>

#include <array>
#include <optional>
#include <set>

#include "tellan/base/digest.hpp"
#include "tellan/base/fs/regular_file.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/records/output_manifest.hpp"

namespace tellan::data_jobs {

namespace {

namespace stdfs = std::filesystem;
using tellan::fs::RegularFile;

// Checks a finished online download on disk against its plan and returns the parsed manifest, or
// the message of the first problem found. online_output_verify reads the manifest under a size
// cap, then compares its identity, feature count and coordinate system with the plan. Each asset
// must then have the name fixed for its kind, lie directly in the output folder and match its
// recorded size and SHA-256. The kinds met on the way are collected and finally compared with the
// outputs the plan asked for.
constexpr std::string_view kManifestMissing = "成果清单不存在";
constexpr std::string_view kManifestTooLarge = "成果清单过大";
constexpr std::string_view kManifestUnreadable = "成果清单不可读";
constexpr std::string_view kManifestInvalid = "成果清单无效";
constexpr std::string_view kPlanMismatch = "在线成果与当前计划不匹配";
constexpr std::string_view kCrsMismatch = "成果坐标系与计划不一致";
constexpr std::string_view kFolderMissing = "成果目录不存在";
constexpr std::string_view kAssetsInvalid = "成果文件记录无效";
constexpr std::string_view kAssetCount = "成果文件数量与计划不一致";
constexpr std::string_view kAssetNameInvalid = "成果文件名无效";
constexpr std::string_view kAssetKindInvalid = "成果格式无效";
constexpr std::string_view kAssetPathInvalid = "成果文件路径无效";
constexpr std::string_view kAssetMissing = "成果文件不存在";
constexpr std::string_view kAssetOutside = "成果文件已移出目录";
constexpr std::string_view kAssetUnreadable = "成果文件不可读";
constexpr std::string_view kAssetSizeChanged = "成果文件大小变化";
constexpr std::string_view kAssetDigestMismatch = "成果文件校验失败";
constexpr std::string_view kAssetsIncomplete = "计划要求的成果文件缺失";

// Expected when the plan sets no target system. The manifest must still state it: a missing
// `outputCrs` is a mismatch, not a default.
constexpr std::string_view kDefaultOutputCrs = "EPSG:4326";

struct AssetKind {
    std::string_view kind;
    std::string_view file_name;
};
// Each kind has exactly one permitted file name. A new output format needs a row here, or its
// asset is refused as an unknown kind.
constexpr std::array<AssetKind, 3> kAssetKinds = {{
    {"geojson", "features.geojson"},
    {"gpkg", "features.gpkg"},
    {"preview", "preview.geojson"},
}};

std::unexpected<std::string> failed(std::string_view message) { return std::unexpected(std::string(message)); }

// A missing key, a value that is not a string and a different text all give false.
bool text_equals(const json::Value& manifest, std::string_view key, std::string_view expected) {
    const json::Value* v = manifest.find(key);
    return v && v->is_string() && v->as_string() == expected;
}

// Null unless the member is held as an unsigned integer, so callers can use as_u64 on the result
// without a further check.
const json::Value* unsigned_member(const json::Value& object, std::string_view key) {
    const json::Value* v = object.find(key);
    return v && v->kind() == json::Kind::unsigned_integer ? v : nullptr;
}

// The manifest's text, read through one open so that what is measured is what is read.
std::expected<std::string, std::string_view> read_manifest(const stdfs::path& path) {
    auto file = RegularFile::open(path);
    if (!file) {
        // Not opened: tell a missing manifest from one that is there but cannot be read.
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return std::unexpected(kManifestMissing);
        if (static_cast<std::uint64_t>(st.st_size) > kMaxOnlineManifestBytes) return std::unexpected(kManifestTooLarge);
        return std::unexpected(kManifestUnreadable);
    }
    // Tested before the reserve below, so the memory asked for stays within the cap.
    if (file->size() > kMaxOnlineManifestBytes) return std::unexpected(kManifestTooLarge);
    std::string text;
    text.reserve(file->size());
    bool grown = false;
    auto read = file->read([&](std::string_view piece) {
        // The file can grow after its size was taken. Testing the sum before appending keeps the
        // text within the cap even then.
        if (text.size() + piece.size() > kMaxOnlineManifestBytes) {
            grown = true;
            return false;
        }
        text.append(piece);
        return true;
    });
    if (!read) return std::unexpected(kManifestUnreadable);
    if (grown) return std::unexpected(kManifestTooLarge);
    return text;
}

// A bare file name: no separator, no drive colon, not "." or "..".
bool plain_file_name(std::string_view path) {
    // Backslash and colon are refused on every platform. An empty name passes here but fails
    // later, since no entry of kAssetKinds has an empty file name.
    if (path.find_first_of("/\\:") != std::string_view::npos) return false;
    return path != "." && path != "..";
}

const AssetKind* asset_kind(std::string_view kind) {
    for (const auto& k : kAssetKinds)
        if (k.kind == kind) return &k;
    return nullptr;
}

// Checks one file against its recorded size and digest. It is opened once, without
// following a final link, and hashed in pieces.
std::optional<std::string_view> verify_asset_file(const stdfs::path& file_path, const json::Value& asset) {
    // The caller passes a resolved path, so a link found at this point was put there after the
    // path was resolved.
    auto file = RegularFile::open(file_path, RegularFile::Link::refuse);
    if (!file) return kAssetUnreadable;
    const json::Value* size = unsigned_member(asset, "size");
    // Comparing sizes first spares hashing a file that is already known to differ.
    if (file->size() > kMaxOnlineAssetBytes || !size || size->as_u64() != file->size()) return kAssetSizeChanged;

    Sha256 digest;
    std::uint64_t length = 0;
    auto read = file->read([&](std::string_view piece) {
        length += piece.size();
        // If 100 bytes were measured and a piece brings the total to 150, that piece is not hashed
        // and the reading stops.
        if (length > file->size()) return false;
        digest.update(piece);
        return true;
    });
    if (!read) return kAssetUnreadable;
    // Written to while being read: what was hashed is not the file that was measured.
    if (length != file->size()) return kAssetSizeChanged;
    const json::Value* sha256 = asset.find("sha256");
    // The texts are compared exactly, so the recorded digest must use the same letter case as
    // digest.hex().
    if (!sha256 || !sha256->is_string() || sha256->as_string() != digest.hex()) return kAssetDigestMismatch;
    return std::nullopt;
}

}  // namespace

std::expected<json::Value, std::string> online_output_verify(const stdfs::path& output_dir,
                                                             const records::OnlineSpec& spec,
                                                             std::string_view plan_hash) {
    auto text = read_manifest(output_dir / records::kManifestFileName);
    if (!text) return failed(text.error());
    auto parsed = json::parse(*text);
    if (!parsed) return failed(kManifestInvalid);
    const json::Value& manifest = *parsed;

    const json::Value* version = unsigned_member(manifest, "schemaVersion");
    if (!version || version->as_u64() != 1 || !text_equals(manifest, "kind", "online") ||
        !text_equals(manifest, "planHash", plan_hash))
        return failed(kPlanMismatch);
    // The fingerprint is computed afresh from the given spec, so a manifest made from different
    // settings is refused even if its plan hash matches.
    if (!text_equals(manifest, "sourceFingerprint", records::online_spec_fingerprint(spec))) return failed(kPlanMismatch);
    const json::Value* features = unsigned_member(manifest, "featureCount");
    // The limit itself is allowed, and so is zero features.
    if (!features || features->as_u64() > spec.maxFeatures) return failed(kPlanMismatch);
    if (!text_equals(manifest, "outputCrs", spec.targetCrs.value_or(std::string(kDefaultOutputCrs))))
        return failed(kCrsMismatch);

    std::error_code ec;
    // Resolved once so that the parent comparison below sets one canonical path against another;
    // an unresolved link in the folder's own path would make every asset look misplaced.
    const stdfs::path dir = stdfs::canonical(output_dir, ec);
    if (ec) return failed(kFolderMissing);

    const json::Value* assets = manifest.find("assets");
    if (!assets || !assets->is_array()) return failed(kAssetsInvalid);
    // The extra one is the preview, which is required beside the planned formats: two outputs mean
    // three assets.
    if (assets->as_array().size() != spec.outputs.size() + 1) return failed(kAssetCount);

    std::set<std::string, std::less<>> seen;
    for (const json::Value& asset : assets->as_array()) {
        const json::Value* path = asset.find("path");
        if (!path || !path->is_string()) return failed(kAssetNameInvalid);
        const json::Value* kind = asset.find("kind");
        if (!kind || !kind->is_string()) return failed(kAssetKindInvalid);
        const std::string& name = path->as_string();
        if (!plain_file_name(name)) return failed(kAssetPathInvalid);
        // A repeated kind is refused, as it would fill the place of a missing one in the count.
        if (!seen.insert(kind->as_string()).second) return failed(kAssetPathInvalid);
        const AssetKind* known = asset_kind(kind->as_string());
        if (!known) return failed(kAssetKindInvalid);
        if (name != known->file_name) return failed(kAssetPathInvalid);

        const stdfs::path file = stdfs::canonical(dir / name, ec);
        if (ec) return failed(kAssetMissing);
        // A link that leads out of the folder shows up here: if `features.gpkg` resolves to a file
        // in another folder, its parent is no longer `dir`.
        if (!file.has_parent_path() || file.parent_path() != dir) return failed(kAssetOutside);
        if (auto message = verify_asset_file(file, asset)) return failed(*message);
    }

    // The right count does not prove the right set. With `geojson` as the only output, assets of
    // kinds `geojson` and `gpkg` number two as expected and can pass the loop, yet the preview is
    // missing.
    if (!seen.contains("preview")) return failed(kAssetsIncomplete);
    for (const std::string& format : spec.outputs)
        if (!seen.contains(format)) return failed(kAssetsIncomplete);
    // `manifest` and `assets` refer into this value, so it is moved out only after their last use.
    return std::move(*parsed);
}

}  // namespace tellan::data_jobs
