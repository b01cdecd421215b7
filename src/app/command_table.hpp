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

struct CommandContext {
    ManagedState& state;
    const InvokeCall& call;
    BlockingPool& pool;
};

// Runs a command and answers the call itself (possibly later, from its own task).
using CommandHandler = std::function<void(CommandContext&, const Responder&)>;

class CommandTable {
public:
    void add(std::string name, CommandHandler handler) { commands_[std::move(name)] = std::move(handler); }
    // Gives false, answering nothing, when no command has the call's name.
    bool invoke(CommandContext& ctx, const Responder& responder) const;
    bool contains(std::string_view name) const { return commands_.find(name) != commands_.end(); }

private:
    std::map<std::string, CommandHandler, std::less<>> commands_;
};

namespace detail {

template <class T>
struct is_std_optional : std::false_type {};
template <class T>
struct is_std_optional<std::optional<T>> : std::true_type {
    using inner = T;
};

template <class A>
std::expected<A, json::Rejection> read_arg(const json::Args& args, std::string_view name) {
    if constexpr (is_std_optional<A>::value) return args.optional<typename is_std_optional<A>::inner>(name);
    else return args.required<A>(name);
}

json::Args args_of(const InvokeCall& call);

template <class R>
std::string result_text(const R& value) {
    if constexpr (std::is_same_v<R, std::nullptr_t>) return "null";
    else return json::to_text(value);
}

// Reads every argument by name, then calls `fn`; answers the rejection, the error or the result.
template <class R, class... A, std::size_t... I>
void call_with_args(Result<R> (*fn)(CommandContext&, A...), const std::array<std::string_view, sizeof...(A)>& names,
                    CommandContext& ctx, const Responder& responder, std::index_sequence<I...>) {
    [[maybe_unused]] json::Args args = args_of(ctx.call);
    std::tuple<std::expected<std::decay_t<A>, json::Rejection>...> read{read_arg<std::decay_t<A>>(args, names[I])...};
    std::optional<json::Rejection> rejection;
    ((rejection = rejection ? rejection : (std::get<I>(read) ? std::nullopt : std::optional(std::get<I>(read).error()))), ...);
    if (rejection) return responder.reject(*rejection);
    auto result = fn(ctx, std::move(*std::get<I>(read))...);
    if (!result) return responder.reject(result.error());
    responder.resolve(result_text(*result));
}

void run_task(BlockingPool& pool, std::function<void()> task);

}  // namespace detail

// A command whose body runs on the calling pool thread.
template <class R, class... A>
CommandHandler sync_command(Result<R> (*fn)(CommandContext&, A...), std::array<std::string_view, sizeof...(A)> names) {
    return [fn, names](CommandContext& ctx, const Responder& responder) {
        detail::call_with_args(fn, names, ctx, responder, std::index_sequence_for<A...>{});
    };
}

// A command whose body continues as its own task; the handler returns at once. A task that
// fails without answering is answered with LOCAL_COMMAND_UNCERTAIN.
template <class R, class... A>
CommandHandler async_command(Result<R> (*fn)(CommandContext&, A...), std::array<std::string_view, sizeof...(A)> names) {
    return [fn, names](CommandContext& ctx, const Responder& responder) {
        // The task keeps its own copy of the call; the caller's context ends when this returns.
        auto call = std::make_shared<InvokeCall>(ctx.call);
        ManagedState* state = &ctx.state;
        BlockingPool* pool = &ctx.pool;
        detail::run_task(ctx.pool, [fn, names, call, state, pool, responder] {
            CommandContext task_ctx{*state, *call, *pool};
            try {
                detail::call_with_args(fn, names, task_ctx, responder, std::index_sequence_for<A...>{});
            } catch (...) {
                responder.reject(CommandError("LOCAL_COMMAND_UNCERTAIN", std::string(kLocalCommandUncertain)));
            }
        });
    };
}

}  // namespace tellan::app
