/*
 * Turns raw task data into the small JSON objects a background wait reports, and decides whether a
 * finished download counts as complete. A manifest first goes through artifact_summary, which
 * copies listed members and brings each asset's size under one name; artifact_verified then judges
 * that summary, not the manifest. The fixed answers share the state "unknown" and a false verified
 * flag, so a reader cannot take them for a result. All functions work on their arguments alone and
 * keep no state.
 */
#include "background_wait/evidence.hpp"

#include <array>

namespace tellan::background_wait {

namespace {

bool is_code_char(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || c == '_'; }

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

constexpr std::array<std::string_view, 7> kSummaryMembers = {
    "quality", "provenance", "outputCrs", "bounds", "featureCount", "tileCount", "selectedTiles"};
// The size is left out here because asset_summary fills it in from either of two member names.
constexpr std::array<std::string_view, 9> kAssetMembers = {
    "id", "kind", "role", "sha256", "bounds", "width", "height", "crs", "targetCrs"};

// Presence decides, not value: an asset with bytes 10 and size 99 gives 10, and one with only size
// 20 gives 20. With neither, bytes is an explicit null, which artifact_verified rejects.
json::Value asset_summary(const json::Value& entry) {
    json::Value out = json_pick_fields(entry, kAssetMembers);
    if (const auto* bytes = entry.find("bytes")) out["bytes"] = *bytes;
    else if (const auto* size = entry.find("size")) out["bytes"] = *size;
    else out["bytes"] = nullptr;
    return out;
}

}  // namespace

// Takes the longest run of code characters at the start and then tests it. "DATA_TASK_NOT_FOUND:
// gone" stops at the colon with 19 characters and passes; "Disk_FULL" stops after "D" and is too
// short.
std::optional<std::string> error_code_prefix(std::string_view text) {
    std::size_t n = 0;
    while (n < text.size() && is_code_char(text[n])) ++n;
    auto run = text.substr(0, n);
    // This check must stay ahead of the next one, since front() needs a run that is not empty.
    if (run.size() < 3 || run.size() > 80) return std::nullopt;
    if (run.front() < 'A' || run.front() > 'Z') return std::nullopt;
    if (run.find('_') == std::string_view::npos) return std::nullopt;
    return std::string(run);
}

json::Value json_pick_fields(const json::Value& object, std::span<const std::string_view> names) {
    json::Value out = json::Object{};
    for (auto name : names)
        if (const auto* v = object.find(name)) out[name] = *v;
    return out;
}

json::Value artifact_summary(const json::Value& manifest) {
    json::Value out = json_pick_fields(manifest, kSummaryMembers);
    const json::Value* entries = manifest.find("assets");
    // The fallback also applies when "assets" is present but is not an array.
    if (!entries || !entries->is_array()) entries = manifest.find("resources");
    json::Array assets;
    if (entries && entries->is_array())
        for (const auto& entry : entries->as_array()) assets.push_back(asset_summary(entry));
    // The count is taken before the array is moved into the summary; afterwards its size could not
    // be relied on.
    out["fileCount"] = static_cast<std::uint64_t>(assets.size());
    out["assets"] = std::move(assets);
    return out;
}

bool artifact_verified(const json::Value& summary) {
    const auto* assets = summary.find("assets");
    // An empty list gives no evidence, so it counts as unverified rather than as trivially
    // complete.
    if (!assets || !assets->is_array() || assets->as_array().empty()) return false;
    for (const auto& asset : assets->as_array()) {
        const auto* bytes = asset.find("bytes");
        // Positive integers are held unsigned; a negative one is signed, a fraction a float.
        if (!bytes || bytes->kind() != json::Kind::unsigned_integer || bytes->as_u64() == 0) return false;
        const auto* sha = asset.find("sha256");
        if (!sha || !sha->is_string() || sha->as_string().size() != 64) return false;
        for (char c : sha->as_string())
            if (!is_hex(c)) return false;
    }
    return true;
}

json::Value detached_answer() {
    return json::object({{"downloadCancelled", false},
                         {"error", "BACKGROUND_WAIT_DETACHED"},
                         {"state", "unknown"},
                         {"verified", false}});
}

json::Value uncertain_answer() {
    return json::object({{"downloadCancelled", false},
                         {"error", "BACKGROUND_UNCERTAIN"},
                         {"message", "本机后台连接中断，请在任务面板核对；未重新提交下载"},
                         {"state", "unknown"},
                         {"verified", false}});
}

json::Value error_answer(std::string_view code) {
    return json::object({{"error", code},
                         {"message", "本机等待或成果核验不可用，请在任务面板核对"},
                         {"state", "unknown"},
                         {"verified", false}});
}

json::Value progress_event(std::string_view state) {
    return json::object({{"message", std::string("本机下载与核验：").append(state)},
                         {"stage", "backgroundWaiting"},
                         {"type", "stage"}});
}

}  // namespace tellan::background_wait
