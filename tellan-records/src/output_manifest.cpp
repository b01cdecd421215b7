// Entry summaries of output manifests and the verification of numeric raster bundles.
#include "tellan/records/output_manifest.hpp"

#include <array>
#include <optional>

#include "tellan/base/digest.hpp"
#include "tellan/base/fs/regular_file.hpp"

namespace tellan::records {

namespace {

// Summarises manifest entries and verifies a raster bundle on disk against the confirmed plan.
// Verification runs from cheap to costly: the manifest is read within a size limit, parsed and
// matched to the request, and then the listed files are resolved and hashed. The first failure
// ends it with one of these messages; success hands back the parsed manifest.
constexpr std::string_view kManifestMissing = "原始栅格成果清单不存在";
constexpr std::string_view kManifestTooLarge = "成果清单过大";
constexpr std::string_view kManifestInvalid = "原始栅格清单无效";
constexpr std::string_view kPlanMismatch = "原始栅格成果与已确认计划不匹配";
constexpr std::string_view kFolderMissing = "成果目录不存在";
constexpr std::string_view kAssetsInvalid = "成果文件记录无效";
constexpr std::string_view kAssetsIncomplete = "原始栅格和预览文件不完整";
constexpr std::string_view kAssetNameInvalid = "成果文件名无效";
constexpr std::string_view kAssetPathInvalid = "成果文件路径无效";
constexpr std::string_view kAssetMissing = "成果文件缺失";
constexpr std::string_view kAssetOutside = "成果文件已移出目录";
constexpr std::string_view kAssetUnreadable = "成果文件不可读";
constexpr std::string_view kAssetMismatch = "原始栅格文件校验未通过";

// verify_asset accepts these two names, and the number of listed assets must equal the size of
// this array.
constexpr std::array<std::string_view, 2> kRasterBundleFiles = {"raster.tif", "preview.png"};
constexpr std::array<std::string_view, 10> kEntryKeys = {"id",     "kind",  "role",   "bytes", "sha256",
                                                         "bounds", "width", "height", "crs",   "targetCrs"};

// Null covers both a missing member and one that is not text, so callers need one test. The
// pointer leads into the object.
const std::string* text_member(const json::Value& object, std::string_view key) {
    const json::Value* v = object.find(key);
    return v && v->is_string() ? &v->as_string() : nullptr;
}

bool manifest_matches(const json::Value& manifest, const RasterSpec& request, std::string_view plan_hash) {
    if (!manifest.is_object()) return false;
    const json::Value* version = manifest.find("schemaVersion");
    // The kind is tested before the number is read, so a version written as text is a mismatch.
    if (!version || version->kind() != json::Kind::unsigned_integer || version->as_u64() != 1) return false;
    const std::string* kind = text_member(manifest, "kind");
    if (!kind || *kind != "raster") return false;
    const std::string* hash = text_member(manifest, "planHash");
    if (!hash || *hash != plan_hash) return false;
    const std::string* fingerprint = text_member(manifest, "sourceFingerprint");
    // The fingerprint is computed anew from the request, which ties the bundle to the complete
    // spec and not just to the plan hash.
    if (!fingerprint || *fingerprint != raster_spec_fingerprint(request)) return false;
    const std::string* crs = text_member(manifest, "outputCrs");
    // A request without a target CRS still needs the outputCrs member, holding an empty string.
    if (!crs || *crs != request.targetCrs.value_or("")) return false;
    const json::Value* preserved = manifest.find("numericValuesPreserved");
    // The flag must be present and true; leaving it out counts as a mismatch.
    return preserved && preserved->is_bool() && preserved->as_bool();
}

// Checks one listed file against its size and digest; the message of the first failure.
std::optional<std::string_view> verify_asset(const std::filesystem::path& dir, const json::Value& entry,
                                             std::string_view& first_name) {
    const std::string* name = entry.is_object() ? text_member(entry, "path") : nullptr;
    if (!name) return kAssetNameInvalid;
    if (*name != kRasterBundleFiles[0] && *name != kRasterBundleFiles[1]) return kAssetPathInvalid;
    // The first call records its name and the second must differ. With two entries and two
    // permitted names, that proves both files are listed. The view points into the manifest, which
    // outlives the loop.
    if (first_name.empty()) first_name = *name;
    else if (*name == first_name) return kAssetsIncomplete;

    std::error_code ec;
    std::filesystem::path resolved = std::filesystem::canonical(dir / *name, ec);
    if (ec) return kAssetMissing;
    // canonical has followed links and dot segments, so a name that leads elsewhere shows a
    // different parent. The comparison needs dir to be canonical too.
    if (resolved.parent_path() != dir) return kAssetOutside;

    // Digest and length are gathered in one pass, so both describe the same bytes and the file is
    // never held whole.
    Sha256 digest;
    std::uint64_t length = 0;
    auto file = fs::RegularFile::open(resolved, fs::RegularFile::Link::refuse);
    if (!file || !file->read([&](std::string_view piece) {
            digest.update(piece);
            length += piece.size();
            return true;
        }))
        return kAssetUnreadable;

    const json::Value* size = entry.find("size");
    const std::string* sha256 = text_member(entry, "sha256");
    // An empty file fails even if the manifest lists size 0 with the matching digest.
    if (length == 0 || !size || size->kind() != json::Kind::unsigned_integer || size->as_u64() != length || !sha256 ||
        *sha256 != digest.hex())
        return kAssetMismatch;
    return std::nullopt;
}

}  // namespace

json::Array collect_entry_sizes(const json::Array& entries) {
    json::Array out;
    out.reserve(entries.size());
    // Every entry yields a summary, even one that is no object, so positions in the result match
    // the input.
    for (const json::Value& entry : entries) {
        json::Object summary;
        if (entry.is_object()) {
            // Absent keys are left out of the summary, not written as null.
            for (std::string_view key : kEntryKeys)
                if (const json::Value* v = entry.find(key)) summary.emplace(std::string(key), *v);
        }
        // An entry with "size":5 and no bytes gets "bytes":5; with neither member it gets null.
        if (!summary.contains("bytes")) {
            const json::Value* size = entry.is_object() ? entry.find("size") : nullptr;
            summary.emplace("bytes", size ? *size : json::Value());
        }
        out.emplace_back(std::move(summary));
    }
    return out;
}

std::expected<json::Value, std::string> raster_output_verify(const std::filesystem::path& bundle_dir,
                                                             const RasterSpec& request, std::string_view plan_hash) {
    auto failed = [](std::string_view message) { return std::unexpected(std::string(message)); };

    // Reading stops one byte past the limit: a larger manifest is refused without holding it.
    std::string text;
    auto manifest_file = fs::RegularFile::open(bundle_dir / kManifestFileName);
    if (!manifest_file || !manifest_file->read([&](std::string_view piece) {
            // At most one byte beyond the limit is ever held, so the subtraction cannot wrap. With
            // ten bytes left below the limit, a piece adds up to eleven, and the eleventh shows
            // that the manifest is too large.
            text.append(piece.substr(0, kMaxRasterManifestBytes + 1 - text.size()));
            return text.size() <= kMaxRasterManifestBytes;
        }))
        return failed(kManifestMissing);
    if (text.size() > kMaxRasterManifestBytes) return failed(kManifestTooLarge);
    auto manifest = json::parse(text);
    if (!manifest) return failed(kManifestInvalid);
    if (!manifest_matches(*manifest, request, plan_hash)) return failed(kPlanMismatch);

    std::error_code ec;
    // verify_asset compares parent paths with this one, so links in bundle_dir itself must be
    // resolved first.
    std::filesystem::path dir = std::filesystem::canonical(bundle_dir, ec);
    if (ec) return failed(kFolderMissing);

    const json::Value* assets = manifest->find("assets");
    if (!assets || !assets->is_array()) return failed(kAssetsInvalid);
    if (assets->as_array().size() != kRasterBundleFiles.size()) return failed(kAssetsIncomplete);
    std::string_view first_name;
    for (const json::Value& entry : assets->as_array())
        if (auto message = verify_asset(dir, entry, first_name)) return failed(*message);
    return std::move(*manifest);
}

}  // namespace tellan::records
