// The view of one data download task and its progress, as the web view, the background
// runtime and the agent see them, and the small lookups over a finished output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tellan/base/json/record.hpp"
#include "tellan/core/acquisition_diagnostic.hpp"
#include "tellan/records/data_request.hpp"
#include "tellan/records/output_manifest.hpp"

namespace tellan::records {

struct DataProgress {
    std::string phase;
    std::uint64_t completed = 0;
    std::uint64_t total = 0;
    std::uint64_t bytes = 0;
    std::uint64_t cacheHits = 0;
    std::uint64_t failures = 0;
    friend bool operator==(const DataProgress&, const DataProgress&) = default;
};
constexpr auto json_record(json::tag<DataProgress>) {
    using namespace json::decl;
    using P = DataProgress;
    return record<P>("DataProgress", skipping, field("phase", &P::phase), field("completed", &P::completed),
                     field("total", &P::total), field("bytes", &P::bytes), field("cacheHits", &P::cacheHits),
                     field("failures", &P::failures));
}

struct DataDownloadTask {
    std::string id;
    std::string conversationId;
    std::string kind;
    std::string title;
    std::string status;
    bool cleaned = false;
    std::string planHash;
    DataRequest request;
    std::string outputDir;
    DataProgress progress;
    json::Value manifest;  // null while the task has none
    std::optional<std::string> error;
    std::optional<core::AcquisitionDiagnostic> diagnostic;
    std::string createdAt;
    std::string updatedAt;
};
constexpr auto json_record(json::tag<DataDownloadTask>) {
    using namespace json::decl;
    using T = DataDownloadTask;
    return record<T>("DataDownloadTask", skipping, field("id", &T::id), field("conversationId", &T::conversationId),
                     field("kind", &T::kind), field("title", &T::title), field("status", &T::status),
                     field("cleaned", &T::cleaned), field("planHash", &T::planHash), field("request", &T::request),
                     field("outputDir", &T::outputDir), field("progress", &T::progress),
                     field("manifest", &T::manifest), field("error", &T::error),
                     field("diagnostic", &T::diagnostic).skip_if_none(), field("createdAt", &T::createdAt),
                     field("updatedAt", &T::updatedAt));
}

// "partial" when the manifest's `failures` is a non-empty array, else "completed".
std::string_view outcome_status_label(const json::Value& manifest);

// The first entry whose `kind` is the text `kind` (compared byte for byte), or null.
const json::Value* find_entry_by_kind(const json::Array& entries, std::string_view kind);

// The first asset of kind "preview" of a vector output, or null.
const Asset* find_preview_entry(const std::vector<Asset>& assets);

}  // namespace tellan::records
