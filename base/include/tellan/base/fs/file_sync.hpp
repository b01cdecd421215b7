// Making a batch of freshly written files durable without flushing anyone else's data:
// each file's data, then the folder that names them.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace tellan::fs {

// Starts writing a file's data back to the storage device without waiting for it, so that
// its later flush finds little left to do.
void start_writeback(int fd);

// The files a batch wrote into one folder, by name.
struct WrittenFiles {
    int folder_fd = -1;
    std::vector<std::string> names;
};

// Why a flush failed: the errno, and whether a folder (not a file) failed.
struct SyncFailure {
    int error = 0;
    bool folder = false;
};

// Flushes every named file to the storage device (a few at a time on threads of their own
// when there are many), then each folder. A file that is gone was replaced or removed
// since: its successor has a flush of its own.
std::expected<void, SyncFailure> sync_written_files(const std::vector<const WrittenFiles*>& batches);

}  // namespace tellan::fs
