// Finding the agent runtime and Node.js, and ending a host's whole process group.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <utility>

#include "tellan/base/command_error.hpp"

namespace tellan::codex_runtime {

struct CodexPaths {
    std::filesystem::path codex;
    // A path, or the bare name "node" looked up in PATH.
    std::filesystem::path node;
};

// The runtime folder `codex-runtime` beside the program when it holds `codex`, else
// TELLAN_CODEX_EXE when that file exists; node from the same folder, else TELLAN_CODEX_NODE,
// else "node". CODEX_UNAVAILABLE "未找到配套 Codex 引擎" when no agent runtime is found.
Result<CodexPaths> codex_node_locate(const std::filesystem::path& resource_dir);

// A started host's process group: closing ends every process still in it.
class KillOnClose {
public:
    KillOnClose() = default;
    KillOnClose(KillOnClose&& other) noexcept : group_(std::exchange(other.group_, -1)) {}
    KillOnClose& operator=(KillOnClose&& other) noexcept;
    ~KillOnClose() { close(); }
    void close();

private:
    friend Result<KillOnClose> assign_kill_on_close_job(pid_t pid);
    explicit KillOnClose(pid_t group) : group_(group) {}
    pid_t group_ = -1;
};

// The process must lead its own group (every child the program starts does);
// CODEX_PROCESS_ERROR otherwise.
Result<KillOnClose> assign_kill_on_close_job(pid_t pid);

}  // namespace tellan::codex_runtime
