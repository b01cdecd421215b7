// The registry of data-download kind engines and the output check by kind.
#include "data_jobs/data_kinds.hpp"

#include "data_jobs/online_output_verify.hpp"
#include "data_jobs/vector_kind.hpp"
#include "tellan/records/output_manifest.hpp"

namespace tellan::data_jobs {

// The match is by prefix and case-sensitive: "ai:7" counts, "AI:7" and "data-schedule:7" do not.
bool agent_execution_key(std::string_view key) { return key.starts_with("codex:") || key.starts_with("ai:"); }

// Stricter than `find`: an engine lacking `validate` or `run` counts as unavailable. The pointer
// leads into the registry's own map, so it must not outlive the entry.
Result<const DataKindEngine*> DataKinds::engine(std::string_view kind) const {
    const DataKindEngine* found = find(kind);
    if (!found || !found->validate || !found->run) return fail("DATA_KIND_UNAVAILABLE", std::string(kKindUnavailable));
    return found;
}

const DataKindEngine* DataKinds::find(std::string_view kind) const {
    auto it = engines_.find(kind);
    return it == engines_.end() ? nullptr : &it->second;
}

// Uses `find`, so a kind that cannot run here can still have its output checked. The engine's own
// `inspect` goes first, then a fallback chosen by request type.
Result<json::Value> inspect_task_output(const DataKinds& kinds, const records::DataDownloadTask& task) {
    const DataKindEngine* engine = kinds.find(records::data_request_kind(task.request));
    if (engine && engine->inspect) return engine->inspect(task);
    if (std::holds_alternative<records::VectorSpec>(task.request)) return vector_output_verify(task);
    std::expected<json::Value, std::string> verified;
    if (const auto* online = std::get_if<records::OnlineSpec>(&task.request))
        verified = online_output_verify(task.outputDir, *online, task.planHash);
    else if (const auto* raster = std::get_if<records::RasterSpec>(&task.request))
        verified = records::raster_output_verify(task.outputDir, *raster, task.planHash);
    else
        return fail("DATA_KIND_UNAVAILABLE", std::string(kKindUnavailable));
    // These verifiers report plain text, which gets its error code here. The vector check returns
    // its own error unchanged.
    if (!verified) return fail("DATA_INSPECTION_FAILED", verified.error());
    return std::move(*verified);
}

}  // namespace tellan::data_jobs
