// The bodies of the commands boundaries_get, boundaries_list, boundaries_save and
// boundaries_combine: each opens the ledger, runs one store operation and closes it.
// `owner` is the signed-in account, which the caller supplies.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tellan/task_engine/boundary_store.hpp"

namespace tellan::task_engine {

Result<StoredBoundary> boundaries_get(const std::filesystem::path& ledger_path, const std::string& owner,
                                      const std::string& conversation_id, const std::string& boundary_id);
Result<std::vector<BoundarySummary>> boundaries_list(const std::filesystem::path& ledger_path, const std::string& owner,
                                                     const std::string& conversation_id);
// Saves an imported boundary (its name and geometry; the extent and polygon count are
// computed anew) with no input ranges.
Result<StoredBoundary> boundaries_save(const std::filesystem::path& ledger_path, const std::string& owner,
                                       const std::string& conversation_id, std::string name, BoundaryGeometry geometry);
Result<StoredBoundary> boundaries_combine(const std::filesystem::path& ledger_path, const std::string& owner,
                                          const std::string& conversation_id, std::vector<std::string> boundary_ids,
                                          std::optional<std::string> name);

}  // namespace tellan::task_engine
