// The registry of data-download kind engines.
#include "data_jobs/data_kinds.hpp"

namespace tellan::data_jobs {

Result<const DataKindEngine*> DataKinds::engine(std::string_view kind) const {
    auto it = engines_.find(kind);
    if (it == engines_.end() || !it->second.validate || !it->second.run)
        return fail("DATA_KIND_UNAVAILABLE", std::string(kKindUnavailable));
    return &it->second;
}

}  // namespace tellan::data_jobs
