// Locating the agent runtime, and the process-group stand-in for a kill-on-close job.
#include "codex_runtime/codex_locate.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace tellan::codex_runtime {
namespace {

bool is_file(const std::filesystem::path& path) {
    std::error_code ec;
    return !path.empty() && std::filesystem::is_regular_file(path, ec);
}

std::filesystem::path env_path(const char* name) {
    const char* value = std::getenv(name);
    return value && *value ? std::filesystem::path(value) : std::filesystem::path();
}

}  // namespace

Result<CodexPaths> codex_node_locate(const std::filesystem::path& resource_dir) {
    CodexPaths paths;
    const auto folder = resource_dir.empty() ? std::filesystem::path() : resource_dir / "codex-runtime";
    if (!folder.empty() && is_file(folder / "codex")) {
        paths.codex = folder / "codex";
        if (is_file(folder / "node")) paths.node = folder / "node";
    } else if (auto configured = env_path("TELLAN_CODEX_EXE"); is_file(configured)) {
        paths.codex = configured;
    } else {
        return fail("CODEX_UNAVAILABLE", "未找到配套 Codex 引擎");
    }
    if (paths.node.empty()) paths.node = env_path("TELLAN_CODEX_NODE");
    if (paths.node.empty()) paths.node = "node";
    return paths;
}

KillOnClose& KillOnClose::operator=(KillOnClose&& other) noexcept {
    if (this != &other) {
        close();
        group_ = std::exchange(other.group_, -1);
    }
    return *this;
}

void KillOnClose::close() {
    if (group_ > 0) ::killpg(group_, SIGKILL);
    group_ = -1;
}

Result<KillOnClose> assign_kill_on_close_job(pid_t pid) {
    if (pid <= 0) return fail("CODEX_PROCESS_ERROR", "无法创建 Codex 进程组");
    if (::getpgid(pid) != pid) return fail("CODEX_PROCESS_ERROR", "无法管理 Codex 子进程的退出，请检查运行环境");
    return KillOnClose(pid);
}

}  // namespace tellan::codex_runtime
