// The tile caches' view of base's batch flush: its failures as core I/O errors.
#pragma once

#include <cerrno>
#include <vector>

#include "tellan/base/fs/file_sync.hpp"
#include "tellan/core/imagery/core_error.hpp"

namespace tellan::core {

using tellan::fs::start_writeback;
using tellan::fs::WrittenFiles;

// Flushes every named file, then each folder (`fs::sync_written_files`).
inline CoreResult<void> sync_written_files(const std::vector<const WrittenFiles*>& batches) {
    auto synced = tellan::fs::sync_written_files(batches);
    if (synced) return {};
    errno = synced.error().error;
    return std::unexpected(io_error_errno(synced.error().folder ? "folder flush" : "tile flush"));
}

}  // namespace tellan::core
