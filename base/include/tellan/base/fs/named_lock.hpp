// Locks that sweeps respect: an owner locks what it made for as long as it uses it, and a
// sweep removes only what it can lock without waiting, still holding the lock while it goes.
#pragma once

#include <filesystem>

namespace tellan::fs {

// Takes the flock `operation` (LOCK_EX or LOCK_SH, waiting for it) on `fd`, which was opened
// from `path`, and tells whether `path` still names what `fd` is. Between making a file or
// folder and locking it a sweep may have locked it first and removed it: the lock then holds
// nothing, it is released, and the caller makes a new one.
bool lock_if_still_named(int fd, const std::filesystem::path& path, int operation);

}  // namespace tellan::fs
