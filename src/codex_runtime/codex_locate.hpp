// Finding the agent runtime and Node.js, and ending a host's whole process group.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tellan/base/command_error.hpp"

namespace tellan::codex_runtime {

inline constexpr std::string_view kRequiredCodexVersion = "0.159.2";

struct CodexPaths {
    std::filesystem::path codex;
    // A path, or the bare name "node" looked up in PATH.
    std::filesystem::path node;
};

// `codex-runtime` in the resource folder when it is complete (codex, its codex-resources and
// codex-path folders, codex-code-mode-host, node and manifest.json), its manifest has the
// digest this build pins for the component and every file the manifest lists has its digest;
// nothing otherwise (and nothing in a build that pins no such component).
std::optional<std::filesystem::path> resource_codex_runtime_dir(const std::filesystem::path& resource_dir);
std::optional<std::filesystem::path> resource_codex_runtime_dir(const std::filesystem::path& resource_dir,
                                                                std::string_view manifest_digest);

// Checks a manifest {"version", "files": {relative path: sha256}} against `manifest_digest`,
// then the files it lists, which must include codex, codex-code-mode-host and node. Digests of
// unchanged files are remembered.
bool runtime_manifest_verified(const std::filesystem::path& folder, std::string_view manifest_digest);

// Of an install folder whose entries are versions each holding `codex`: the required
// version, else the highest by number (0.10.0 above 0.9.0).
std::optional<std::filesystem::path> codex_install_pick(const std::filesystem::path& install_folder);

// The complete resource folder's codex, else TELLAN_CODEX_EXE when that file exists, else the
// install folder $XDG_DATA_HOME/OpenAI/Codex/bin (~/.local/share when unset).
std::optional<std::filesystem::path> codex_exe_locate(const std::filesystem::path& resource_dir);

// codex as above; node from the complete resource folder, else TELLAN_CODEX_NODE, else "node".
// CODEX_UNAVAILABLE "未找到配套 Codex 引擎" when no agent runtime is found.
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
