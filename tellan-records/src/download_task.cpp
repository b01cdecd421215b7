// Final status words and preview lookups of finished downloads.
#include "tellan/records/download_task.hpp"

namespace tellan::records {

namespace {
// Answers small questions about a finished download from its manifest, its entry list or its typed
// assets. The lookups return the first match as a pointer into the caller's container, valid while
// that container is unchanged, or null.
constexpr std::string_view kPreviewKind = "preview";
}

std::string_view outcome_status_label(const json::Value& manifest) {
    // A missing, non-array or empty failures member, or a manifest that is no object, counts as
    // completed.
    const json::Value* failures = manifest.is_object() ? manifest.find("failures") : nullptr;
    return failures && failures->is_array() && !failures->as_array().empty() ? "partial" : "completed";
}

const json::Value* find_entry_by_kind(const json::Array& entries, std::string_view kind) {
    for (const json::Value& entry : entries) {
        // Entries without a text kind are passed over.
        const json::Value* k = entry.is_object() ? entry.find("kind") : nullptr;
        if (k && k->is_string() && k->as_string() == kind) return &entry;
    }
    return nullptr;
}

const Asset* find_preview_entry(const std::vector<Asset>& assets) {
    for (const Asset& asset : assets)
        if (asset.kind == kPreviewKind) return &asset;
    return nullptr;
}

}  // namespace tellan::records
