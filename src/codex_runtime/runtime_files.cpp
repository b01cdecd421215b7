/*
 * Puts the host's embedded files into a runtime home and computes the fingerprint that stands for
 * them. Both work from the same embedded texts: one table gives the writing order with an error
 * message for each file, the other the order of hashing. A module belongs in both tables, since
 * one missing from the second could change without changing the fingerprint. Files that already
 * hold the right text are left alone; the others are replaced by a rename, so a reader sees the
 * old text or the new, never a part.
 */
#include "codex_runtime/runtime_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>

#include "tellan/base/digest.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/base/json/record.hpp"

namespace tellan::codex_runtime {
namespace {

// One file to write: its name, both in the home and among the embedded files, and the message
// returned when it cannot be written.
struct ModuleFile {
    std::string_view name;
    std::string_view message;
};

// In writing order; the host itself comes last but one, the tool list last.
constexpr std::array kModules = {
    ModuleFile{"runtime-policy.mjs", "无法准备执行策略运行环境"},
    ModuleFile{"tool-records.json", "无法准备执行策略运行环境"},
    ModuleFile{"runtime-policy-tellan.mjs", "无法准备执行策略运行环境"},
    ModuleFile{"runtime-policy-hook.mjs", "无法准备执行策略运行环境"},
    ModuleFile{"runtime-policy-values.mjs", "无法准备执行策略运行环境"},
    ModuleFile{"runtime-policy-schema.mjs", "无法准备执行策略运行环境"},
    ModuleFile{"runtime-policy-tools.mjs", "无法准备执行策略运行环境"},
    ModuleFile{"runtime-policy-checkpoint.mjs", "无法准备执行策略运行环境"},
    ModuleFile{"runtime-policy-goal.mjs", "无法准备执行策略运行环境"},
    ModuleFile{"runtime-policy-blockers.mjs", "无法准备执行策略运行环境"},
    ModuleFile{"runtime-policy-evidence.mjs", "无法准备执行策略运行环境"},
    ModuleFile{"runtime-policy-reconcile.mjs", "无法准备执行策略运行环境"},
    ModuleFile{"runtime-policy-builtin.mjs", "无法准备执行策略运行环境"},
    ModuleFile{"runtime-policy-dispatch.mjs", "无法准备执行策略运行环境"},
    ModuleFile{"runtime-policy-gate.mjs", "无法准备执行策略运行环境"},
    ModuleFile{"rtk-output.mjs", "无法准备命令输出精简环境"},
    ModuleFile{"codex-bulk-data.mjs", "无法准备本机几何数据传递环境"},
    ModuleFile{"plugin-hook-runner.mjs", "无法准备插件自动化运行环境"},
    ModuleFile{"codex-input-wait.mjs", "无法准备问答等待运行环境"},
    ModuleFile{"codex-control.mjs", "无法准备对话控制运行环境"},
    ModuleFile{"codex-log-memory.mjs", "无法准备 Codex 日志的内存存放"},
    ModuleFile{"model-input-context.mjs", "无法准备按需模型上下文"},
    ModuleFile{"runtime-workflow.mjs", "无法准备跨工具步骤运行环境"},
    ModuleFile{"task-feedback.mjs", "无法准备任务结果反馈"},
    ModuleFile{"host-lines.json", "无法准备 Codex 适配层"},
    ModuleFile{"codex-lines.mjs", "无法准备 Codex 适配层"},
    ModuleFile{kHomeModule, "无法准备 Codex 运行目录"},
    ModuleFile{kStartModule, "无法准备 Codex 运行目录"},
    ModuleFile{"codex-messages.mjs", "无法准备 Codex 适配层"},
    ModuleFile{"codex-instructions.mjs", "无法准备 Codex 适配层"},
    ModuleFile{"codex-plugin-hooks.mjs", "无法准备 Codex 适配层"},
    ModuleFile{"codex-peer.mjs", "无法准备 Codex 适配层"},
    ModuleFile{"codex-responses-stream.mjs", "无法准备 Codex 适配层"},
    ModuleFile{"codex-requests.mjs", "无法准备 Codex 适配层"},
    ModuleFile{"codex-tool-calls.mjs", "无法准备 Codex 适配层"},
    ModuleFile{"codex-hook-servers.mjs", "无法准备 Codex 适配层"},
    ModuleFile{"codex-bridge.mjs", "无法准备 Codex 适配层"},
    ModuleFile{"codex-rpc.mjs", "无法准备 Codex 适配层"},
    ModuleFile{"codex-boot.mjs", "无法准备 Codex 适配层"},
    ModuleFile{"codex-threads.mjs", "无法准备 Codex 适配层"},
    ModuleFile{"codex-turns.mjs", "无法准备 Codex 适配层"},
    ModuleFile{"codex-host.mjs", "无法准备 Codex 适配层"},
};
// The order the fingerprint reads them in.
constexpr std::array kFingerprintOrder = {
    "codex-host.mjs",
    "host-lines.json",
    "codex-lines.mjs",
    "codex-messages.mjs",
    "codex-instructions.mjs",
    "codex-plugin-hooks.mjs",
    "codex-peer.mjs",
    "codex-responses-stream.mjs",
    "codex-requests.mjs",
    "codex-tool-calls.mjs",
    "codex-hook-servers.mjs",
    "codex-bridge.mjs",
    "codex-rpc.mjs",
    "codex-boot.mjs",
    "codex-threads.mjs",
    "codex-turns.mjs",
    "codex-control.mjs",
    "plugin-hook-runner.mjs",
    "codex-bulk-data.mjs",
    "rtk-output.mjs",
    "runtime-policy.mjs",
    "tool-records.json",
    "runtime-policy-tellan.mjs",
    "runtime-policy-hook.mjs",
    "runtime-policy-values.mjs",
    "runtime-policy-schema.mjs",
    "runtime-policy-tools.mjs",
    "runtime-policy-checkpoint.mjs",
    "runtime-policy-goal.mjs",
    "runtime-policy-blockers.mjs",
    "runtime-policy-evidence.mjs",
    "runtime-policy-reconcile.mjs",
    "runtime-policy-builtin.mjs",
    "runtime-policy-dispatch.mjs",
    "runtime-policy-gate.mjs",
    "model-input-context.mjs",
    "runtime-workflow.mjs",
    "task-feedback.mjs",
    "codex-input-wait.mjs",
    "codex-log-memory.mjs",
    kHomeModule,
    kStartModule,
};

// Replaces the file whole (a temporary file renamed over it) without flushing it to disk: the
// files are the program's own and written again at the next turn whenever they differ, and a
// new home's flushed writes cost a cold turn nearly 1 ms a file.
bool replace_unflushed(const std::filesystem::path& path, std::string_view text) {
    // The temporary file lies beside its target, because a rename works only within one file
    // system.
    std::filesystem::path temporary = path;
    temporary += ".tmp";
    // O_TRUNC clears what a broken-off earlier write may have left under this name; mode 0600
    // gives a new file to its owner alone.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool written = fs::write_all(fd, text);
    // close comes first in the condition, so the descriptor is closed even after a failed write. A
    // failure of any of the three steps removes the temporary file and leaves the target as it
    // was.
    if (::close(fd) != 0 || !written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

// A file already holding the text stays as it is: a pooled home is written again on every turn.
bool write_unless_same(const std::filesystem::path& path, std::string_view text) {
    // A file that is missing or cannot be read counts as different and is written.
    if (auto current = fs::read_file(path); current && *current == text) return true;
    return replace_unflushed(path, text);
}

}  // namespace

// A linear search by exact name. An unknown name gives empty text rather than an error, so the
// names in the tables must match the embedded ones.
std::string_view embedded_host_file(std::string_view name) {
    for (const auto& [file, text] : embedded_host_files())
        if (file == name) return text;
    return {};
}

std::string_view tool_catalogue() { return embedded_host_file("codex-tools.json"); }
std::string_view worker_tool_catalogue() { return embedded_host_file("worker-tools.json"); }

std::string host_fingerprint(bool isolated, const json::Value& capabilities, const json::Value& plugin_hooks) {
    return host_fingerprint_over(embedded_host_file, isolated, capabilities, plugin_hooks);
}

// Taking the texts through a function lets the same digest be computed over files from another
// source; the order and the separators stay the same.
std::string host_fingerprint_over(const std::function<std::string_view(std::string_view)>& file, bool isolated,
                                  const json::Value& capabilities, const json::Value& plugin_hooks) {
    std::string text;
    // The order is part of the result: the same texts read in another order give another digest.
    for (const char* name : kFingerprintOrder) {
        text += file(name);
        // The line feed keeps the borders between texts visible: "ab" then "c" is hashed as
        // "ab\nc\n", "a" then "bc" as "a\nbc\n", where plain joining would give "abc" for both.
        text += '\n';
    }
    // Only the list this kind of turn uses goes in, so a change to the worker list leaves the
    // fingerprint of ordinary turns alone.
    text += file(isolated ? "worker-tools.json" : "codex-tools.json");
    text += '\n';
    text += json::to_text(capabilities);
    text += '\n';
    // The last part has no line feed after it; adding one would change every fingerprint.
    text += json::to_text(plugin_hooks);
    return sha256_hex(text);
}

// Goes through fs::atomic_write each time, without the comparison and the unflushed replacement
// that write_runtime_files uses.
bool write_home_module(const std::filesystem::path& dir) {
    return static_cast<bool>(fs::atomic_write(dir / kHomeModule, embedded_host_file(kHomeModule)));
}

Result<RuntimeFiles> write_runtime_files(const std::filesystem::path& home, bool isolated,
                                         const json::Value& capabilities, const json::Value& plugin_hooks) {
    // The fingerprint is taken from the embedded texts, not from the files on disk, and before
    // anything is written; the caller receives it only when every write succeeded.
    RuntimeFiles files{home / "codex-host.mjs", home / "codex-tools.json",
                       host_fingerprint(isolated, capabilities, plugin_hooks)};
    for (const auto& module : kModules) {
        // Modules written before a failure stay in the home; the next call finds them equal and
        // skips them.
        if (!write_unless_same(home / module.name, embedded_host_file(module.name)))
            return fail("CODEX_STORAGE_ERROR", std::string(module.message));
    }
    // Both kinds of turn use the one name codex-tools.json, with different contents. A home that
    // changes from one kind to the other therefore has this file rewritten.
    if (!write_unless_same(files.tools_file, isolated ? worker_tool_catalogue() : tool_catalogue()))
        return fail("CODEX_STORAGE_ERROR", "无法准备 Tellan 工具定义");
    return files;
}

}  // namespace tellan::codex_runtime
