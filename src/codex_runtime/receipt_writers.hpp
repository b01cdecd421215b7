// Which process writes a turn's receipt while it runs, so that a start can end the receipts
// that a program which died left "running".
#pragma once

#include <filesystem>
#include <string>

#include "tellan/base/command_error.hpp"

namespace tellan::codex_runtime {

// Begins the run's receipt "running" with this process noted as its writer, both or neither.
// RECEIPT_CONFLICT for a run of another conversation; RECEIPT_STORAGE when it cannot write.
Result<void> receipt_run_begin_written(const std::filesystem::path& store, const std::string& owner,
                                       const std::string& run, const std::string& conversation,
                                       const std::string& workspace);

// Ends as "interrupted" every receipt left "running" whose writer is no longer running (or is
// not known); gives how many it ended. RECEIPT_STORAGE when the store cannot be read.
Result<std::size_t> receipt_runs_end_orphaned(const std::filesystem::path& store);

}  // namespace tellan::codex_runtime
