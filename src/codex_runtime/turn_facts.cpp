// The answers to "socketInode" and "policyState": what the kernel and the program know now.
#include "codex_runtime/turn_facts.hpp"

#include <sys/statvfs.h>

#include <algorithm>

#include "app/app_state.hpp"
#include "app/managed_state.hpp"
#include "app/workspace_settings.hpp"
#include "codex_runtime/line_protocol.hpp"
#include "codex_runtime/socket_lookup.hpp"
#include "codex_runtime/turn_parts.hpp"
#include "planning_requirements/planning_requirements.hpp"
#include "task_state_context/task_state.hpp"
#include "tellan/base/digest.hpp"

namespace tellan::codex_runtime {

json::Value socket_inode_answer(const json::Value& line) {
    // Gives a port only for an integer from 0 to 65535. Anything else, a numeric text such as
    // "443" included, counts as missing.
    auto port = [](const json::Value* value) -> std::optional<std::uint16_t> {
        if (!value || !value->is_integer()) return std::nullopt;
        // Unsigned values are capped at 1048576 before the cast, so a number too large for a
        // signed 64-bit integer becomes 1048576 and is refused by the range check below, as 70000
        // is.
        const std::int64_t number = value->kind() == json::Kind::unsigned_integer
                                        ? static_cast<std::int64_t>(std::min<std::uint64_t>(value->as_u64(), 1U << 20))
                                        : value->as_i64();
        if (number < 0 || number > 65535) return std::nullopt;
        return static_cast<std::uint16_t>(number);
    };
    const std::string* local = host_text<"socketInode">(line, "localAddress");
    const std::string* remote = host_text<"socketInode">(line, "remoteAddress");
    const auto local_port = port(host_member<"socketInode">(line, "localPort"));
    const auto remote_port = port(host_member<"socketInode">(line, "remotePort"));
    // A line with a missing or malformed address or port gets the same null inode as a socket
    // without a match; only a lookup that failed answers with an error.
    if (!local || !remote || !local_port || !remote_port) return json::object({{"inode", json::Value()}});
    auto inode = tcp_socket_inode(*local, *local_port, *remote, *remote_port);
    if (!inode) return json::object({{"error", inode.error().code}, {"message", inode.error().message}});
    // The outer result carried the lookup's failure, handled above; the inner optional is empty
    // when no socket matched, which becomes null.
    return json::object({{"inode", *inode ? json::Value(std::to_string(**inode)) : json::Value()}});
}

// Answers one object: either all the facts, or just "error" and "message". A stop, another
// account, no app state or unreadable settings end it early. What can be missing without ending it
// (readiness, revision, free space, background runtime) is filled with null or a placeholder, so
// the host finds the same keys in each full answer.
json::Value turn_policy_facts(app::ManagedState& state, const std::string& owner, const std::string& conversation_id,
                         bool background, const std::atomic<bool>& stop) {
    // Looked at once, on entry: a stop set during the reads below does not cut them short.
    if (stop.load()) return json::object({{"error", "EXECUTION_CANCELLED"}, {"message", "执行已取消"}});
    auto user = signed_in(state);
    // A failed account lookup is answered as a changed account too, so the lookup's own code does
    // not reach the host.
    if (!user || *user != owner) return json::object({{"error", "ACCOUNT_CHANGED"}, {"message", "账号已切换，执行已停止"}});
    const auto* app = state.try_get<app::AppState>();
    if (!app) return json::object({{"error", "WORKSPACE_UNAVAILABLE"}, {"message", "工作区设置不可用"}});
    // The sources are optional as a whole and one by one, so each function is tested before it is
    // called.
    const auto* sources = state.try_get<PolicyFactSources>();
    // The background runtime answers in its own process while the rest is read here.
    std::function<json::Value()> runtime_answer =
        !background && sources && sources->background_runtime ? sources->background_runtime() : nullptr;
    // A failure here returns without calling runtime_answer, so the background runtime's reply is
    // then not collected.
    auto settings = app::load_workspace_settings(*app, state, conversation_id);
    if (!settings) return json::object({{"error", settings.error().code}, {"message", settings.error().message}});
    namespace tasks = task_state_context;
    json::Value imagery = tasks::task_state_context_build(app->ledger_path, owner, conversation_id, tasks::kModelInputLimit);
    // Readiness is worked out from the imagery just built, so that must come first; imagery is
    // moved into the answer only at the end.
    json::Value readiness = sources && sources->source_readiness
                                ? sources->source_readiness(imagery)
                                : json::object({{"available", false}, {"plans", json::Object{}}, {"sources", json::Object{}}});
    std::optional<std::string> revision;
    if (sources && sources->connections_revision) revision = sources->connections_revision(owner);
    // Stays null when the volume cannot be read, so the host can tell "unknown" from 0 free bytes.
    json::Value available_bytes;
    struct statvfs volume{};
    // f_bavail counts the blocks open to unprivileged processes, in units of f_frsize: 1000 blocks
    // of 4096 bytes give 4096000. Both are widened before the product, so it is not computed in a
    // narrower type.
    if (::statvfs(settings->directory.c_str(), &volume) == 0)
        available_bytes = json::Value(static_cast<std::uint64_t>(volume.f_bavail) * static_cast<std::uint64_t>(volume.f_frsize));
    auto planning = planning_requirements::planning_requirements_for_turn(app->ledger_path, owner, conversation_id);
    // The reply is collected last, after the local reads, so asking and reading can overlap. A
    // background turn reports itself as running without asking; a foreground turn without the
    // source reports BACKGROUND_OFFLINE.
    json::Value runtime = background       ? json::object({{"running", true}})
                          : runtime_answer ? runtime_answer()
                                           : json::object({{"running", false}, {"error", "BACKGROUND_OFFLINE"}});
    // The storage identity is a digest of the directory's text, not of the volume: two spellings
    // of one folder give two identities.
    return json::object({
        {"permission", settings->permission == WorkspacePermission::fullAccess ? "fullAccess" : "confirmEach"},
        {"outputCrs", settings->outputCrs ? json::Value(*settings->outputCrs) : json::Value()},
        {"planningOutput", std::move(planning)},
        {"connectionsRevision", revision ? json::Value(*revision) : json::Value()},
        {"imagery", std::move(imagery)},
        {"sourceReadiness", std::move(readiness)},
        {"backgroundRuntime", std::move(runtime)},
        {"storageCapacity", json::object({{"identity", sha256_hex(settings->directory)}, {"availableBytes", std::move(available_bytes)}})},
    });
}

}  // namespace tellan::codex_runtime
