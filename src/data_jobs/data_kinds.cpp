// The registry of data-download kind engines.
#include "data_jobs/data_kinds.hpp"

namespace tellan::data_jobs {

Result<const DataKindEngine*> DataKinds::engine(std::string_view kind) const {
    auto it = engines_.find(kind);
    if (it == engines_.end() || !it->second.validate || !it->second.run)
        return fail("DATA_KIND_UNAVAILABLE", std::string(kKindUnavailable));
    return &it->second;
}

Result<json::Value> inspect_task_output(const DataKinds& kinds, const records::DataDownloadTask& task) {
    auto engine = kinds.engine(task.kind);
    if (!engine) return std::unexpected(engine.error());
    if (!(*engine)->inspect) return fail("DATA_KIND_UNAVAILABLE", std::string(kKindUnavailable));
    return (*engine)->inspect(task);
}

}  // namespace tellan::data_jobs
