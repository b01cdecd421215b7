// The command table: command names mapped to plain functions. Argument reading and result
// writing happen here, so the bodies take typed values and give Result<T>.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "command_params.hpp"
#include "dispatch.hpp"
#include "tellan/base/command_error.hpp"
#include "tellan/base/command_error_json.hpp"
#include "tellan/base/json/args.hpp"
#include "tellan/base/json/record.hpp"

namespace tellan::app {

class BlockingPool;
class ManagedState;

inline constexpr std::string_view kLocalCommandUncertain =
    "本机操作的执行结果尚未确认，请核对原任务状态；未自动重试。";
inline constexpr std::string_view kCommandNotFound = "当前版本未提供这个本机操作";

// Answers one call exactly once; copies share the call. When the last copy goes away
// unanswered (a command lost its call, a task died), the call is rejected with
// LOCAL_COMMAND_UNCERTAIN, so no call is left without an answer.
class Responder {
public:
    explicit Responder(InvokeAnswer answer);

    void resolve(std::string json_text) const { settle(true, std::move(json_text)); }
    void reject(std::string json_text) const { settle(false, std::move(json_text)); }
    void reject(const CommandError& error) const { reject(json::to_text(error)); }
    void reject(const json::Rejection& rejection) const { reject(json::to_text(rejection.to_value())); }
    bool answered() const;

private:
    struct State;
    void settle(bool ok, std::string json_text) const;
    std::shared_ptr<State> state_;
};

// Runs a command's body; anything it throws is answered with `lost`, the command's own error for
// a body that ended abnormally, rather than LOCAL_COMMAND_UNCERTAIN.
template <class T, class F>
Result<T> unless_lost(CommandError lost, F&& body) {
    try {
        return std::forward<F>(body)();
    } catch (...) {
        return std::unexpected(std::move(lost));
    }
}

// The context of one call. The call is shared, so that a command that continues as its own
// task keeps it without copying the payload.
struct CommandContext {
    ManagedState& state;
    const InvokeCall& call;
    BlockingPool& pool;
    std::shared_ptr<const InvokeCall> shared_call = nullptr;
};

// Runs a command and answers the call itself (possibly later, from its own task).
using CommandHandler = std::function<void(CommandContext&, const Responder&)>;

enum class CommandKind { synchronous, inline_command, asynchronous, custom };

// One parameter of a command as the vocabulary names it: its key and its type.
struct CommandParam {
    std::string key;
    std::string type;
    friend bool operator==(const CommandParam&, const CommandParam&) = default;
};

struct CommandEntry {
    CommandKind kind = CommandKind::custom;
    std::vector<CommandParam> params;
    CommandHandler handler;
};

class CommandTable {
public:
    // A handler that reads and answers the call itself.
    void add(std::string name, CommandHandler handler) {
        commands_[std::move(name)] = CommandEntry{CommandKind::custom, {}, std::move(handler)};
    }
    void add(std::string name, CommandEntry entry) { commands_[std::move(name)] = std::move(entry); }
    // Gives false, answering nothing, when no command has the call's name.
    bool invoke(CommandContext& ctx, const Responder& responder) const;
    bool contains(std::string_view name) const { return commands_.find(name) != commands_.end(); }
    const CommandEntry* find(std::string_view name) const {
        auto it = commands_.find(name);
        return it == commands_.end() ? nullptr : &it->second;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& [name, entry] : commands_) out.push_back(name);
        return out;
    }

private:
    std::map<std::string, CommandEntry, std::less<>> commands_;
};

namespace detail {

json::Args args_of(const InvokeCall& call);

// Answers a body's outcome: its value as JSON (null for none); a CommandError as {code,
// message}; a text error as a JSON string; a JSON error value unchanged.
template <class R, class E>
void answer(const Responder& responder, std::expected<R, E>&& result) {
    if (!result) {
        if constexpr (std::is_same_v<E, CommandError>) responder.reject(result.error());
        else if constexpr (std::is_same_v<E, std::string>) responder.reject(json::to_text(result.error()));
        else if constexpr (std::is_same_v<E, json::Value>) responder.reject(json::to_text(result.error()));
        else static_assert(sizeof(E) == 0, "a body fails with a CommandError, a text or a JSON value");
        return;
    }
    if constexpr (std::is_void_v<R> || std::is_same_v<R, std::nullptr_t>) responder.resolve("null");
    else responder.resolve(json::to_text(*result));
}

// Reads the parameters in declaration order, stopping at the first that cannot be read,
// then calls `fn` and answers its outcome.
template <class Ret, class... A, std::size_t... I>
void call_with_params(Ret (*fn)(CommandContext&, A...), const std::array<std::string_view, sizeof...(A)>& keys,
                      CommandContext& ctx, const Responder& responder, std::index_sequence<I...>) {
    [[maybe_unused]] json::Args args = args_of(ctx.call);
    std::tuple<std::optional<std::decay_t<A>>...> values;
    std::optional<json::Rejection> rejection;
    bool read = ([&] {
        auto r = read_param<std::decay_t<A>>(ctx.state, ctx.call, args, keys[I]);
        if (!r) {
            rejection = std::move(r.error());
            return false;
        }
        std::get<I>(values).emplace(std::move(*r));
        return true;
    }() && ...);
    if (!read) return responder.reject(*rejection);
    answer(responder, fn(ctx, std::move(*std::get<I>(values))...));
}

template <class... A>
std::vector<CommandParam> describe_params(const std::array<std::string_view, sizeof...(A)>& keys) {
    std::vector<CommandParam> out;
    std::size_t i = 0;
    ((out.push_back(CommandParam{std::string(keys[i]), param_type<std::decay_t<A>>()}), ++i), ...);
    return out;
}

void run_task(BlockingPool& pool, std::function<void()> task);

template <class Ret, class... A>
CommandEntry run_in_place(CommandKind kind, Ret (*fn)(CommandContext&, A...),
                          std::array<std::string_view, sizeof...(A)> keys) {
    return CommandEntry{kind, describe_params<A...>(keys), [fn, keys](CommandContext& ctx, const Responder& responder) {
                            call_with_params(fn, keys, ctx, responder, std::index_sequence_for<A...>{});
                        }};
}

}  // namespace detail

// A command whose body runs on the calling pool thread. The body takes the call's context
// (the application handle) and then its parameters in declaration order: managed state
// (Managed<T>), the calling window, channels and JSON arguments, with one key each.
template <class Ret, class... A>
CommandEntry sync_command(Ret (*fn)(CommandContext&, A...), std::array<std::string_view, sizeof...(A)> keys) {
    return detail::run_in_place(CommandKind::synchronous, fn, keys);
}

// The same pattern for a command that the dispatcher handles itself.
template <class Ret, class... A>
CommandEntry inline_command(Ret (*fn)(CommandContext&, A...), std::array<std::string_view, sizeof...(A)> keys) {
    return detail::run_in_place(CommandKind::inline_command, fn, keys);
}

// A command whose whole call moves into a task of its own; the handler returns at once and
// the task reads the parameters, awaits the body and answers. A task that ends abnormally
// is answered with LOCAL_COMMAND_UNCERTAIN.
template <class Ret, class... A>
CommandEntry async_command(Ret (*fn)(CommandContext&, A...), std::array<std::string_view, sizeof...(A)> keys) {
    return CommandEntry{
        CommandKind::asynchronous, detail::describe_params<A...>(keys),
        [fn, keys](CommandContext& ctx, const Responder& responder) {
            std::shared_ptr<const InvokeCall> call = ctx.shared_call ? ctx.shared_call : std::make_shared<InvokeCall>(ctx.call);
            ManagedState* state = &ctx.state;
            BlockingPool* pool = &ctx.pool;
            detail::run_task(ctx.pool, [fn, keys, call, state, pool, responder] {
                CommandContext task_ctx{*state, *call, *pool, call};
                try {
                    detail::call_with_params(fn, keys, task_ctx, responder, std::index_sequence_for<A...>{});
                } catch (...) {
                    responder.reject(CommandError("LOCAL_COMMAND_UNCERTAIN", std::string(kLocalCommandUncertain)));
                }
            });
        }};
}

}  // namespace tellan::app
