// The routing step and the dispatcher: every call is handed to the blocking pool at once,
// run under a guard, and answered exactly once.
#include "dispatch.hpp"

#include <algorithm>
#include <charconv>
#include <atomic>
#include <condition_variable>
#include <cxxabi.h>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "blocking_pool.hpp"
#include "call_router.hpp"
#include "command_table.hpp"
#include "managed_state.hpp"

namespace tellan::app {

std::string type_name(const std::type_info& type) {
    int status = 0;
    char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    std::string out = status == 0 && name ? name : type.name();
    std::free(name);
    return out;
}

std::string short_type_name(const std::type_info& type) {
    std::string name = type_name(type);
    // Template arguments keep their namespaces; only the outer name is shortened.
    auto angle = name.find('<');
    auto colon = name.rfind("::", angle);
    return colon == std::string::npos ? name : name.substr(colon + 2);
}

std::optional<std::uint32_t> parse_channel_reference(std::string_view text) {
    if (!text.starts_with(kChannelPrefix)) return std::nullopt;
    text.remove_prefix(kChannelPrefix.size());
    std::uint32_t id = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return id;
}

std::string state_not_managed(std::string_view key, std::string_view command) {
    return fmt::format("state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command",
                       key, command);
}

std::string invalid_channel_value(std::string_view text) {
    return fmt::format("invalid channel value `{}`, expected a string in the `{}ID` format", text, kChannelPrefix);
}

// ---- Responder ----

struct Responder::State {
    InvokeAnswer answer;
    std::atomic<bool> done{false};

    ~State() {
        if (!done.exchange(true) && answer)
            answer({false, json::to_text(CommandError("LOCAL_COMMAND_UNCERTAIN", std::string(kLocalCommandUncertain)))});
    }
};

Responder::Responder(InvokeAnswer answer) : state_(std::make_shared<State>()) { state_->answer = std::move(answer); }

void Responder::settle(bool ok, std::string json_text) const {
    if (state_->done.exchange(true)) return;  // a call is answered once; later answers are dropped
    state_->answer({ok, std::move(json_text)});
}

bool Responder::answered() const { return state_->done.load(); }

bool CommandTable::invoke(CommandContext& ctx, const Responder& responder) const {
    auto it = commands_.find(ctx.call.command);
    if (it == commands_.end()) return false;
    it->second.handler(ctx, responder);
    return true;
}

namespace detail {

json::Args args_of(const InvokeCall& call) {
    if (const auto* value = std::get_if<json::Value>(&call.payload)) return json::Args(call.command, *value);
    return json::Args::bytes(call.command);
}

void run_task(BlockingPool& pool, std::function<void()> task) { pool.submit(std::move(task)); }

}  // namespace detail

// ---- Dispatcher ----

namespace {

constexpr std::array<std::string_view, 3> kBackgroundCommands = {"background_start", "background_stop",
                                                                 "background_status"};

// Threads start as calls need them; the limit only guards against a runaway caller.
constexpr unsigned kMaxPoolThreads = 512;

}  // namespace

struct Dispatcher::Impl {
    ManagedState& state;
    const CommandTable& table;
    bool daemon;

    std::mutex mutex;
    std::condition_variable idle;
    std::size_t outstanding = 0;

    // Declared last: its threads finish the queued calls before the members above go.
    BlockingPool pool{kMaxPoolThreads};

    Impl(ManagedState& s, const CommandTable& t, bool d) : state(s), table(t), daemon(d) {}

    InvokeAnswer counted(InvokeAnswer answer) {
        {
            std::lock_guard lock(mutex);
            ++outstanding;
        }
        return [this, answer = std::move(answer)](InvokeReply reply) {
            answer(std::move(reply));
            std::lock_guard lock(mutex);
            if (--outstanding == 0) idle.notify_all();
        };
    }

    // The blocking task's body: gives whether the command failed under the guard.
    bool run_dispatched_command(const std::shared_ptr<const InvokeCall>& call, const Responder& responder) {
        try {
            CommandContext ctx{state, *call, pool, call};
            if (!table.invoke(ctx, responder))
                responder.reject(CommandError("COMMAND_NOT_FOUND", std::string(kCommandNotFound)));
            return false;
        } catch (...) {
            return true;
        }
    }

    void dispatch_invoke(InvokeCall call, Responder responder) {
        // The watcher's handle is a copy of the same responder: if the command already
        // answered before failing, its rejection is dropped rather than sent twice.
        auto shared = std::make_shared<const InvokeCall>(std::move(call));
        pool.submit([this, call = std::move(shared), responder = std::move(responder)] {
            bool failed = run_dispatched_command(call, responder);
            if (failed) responder.reject(CommandError("LOCAL_COMMAND_UNCERTAIN", std::string(kLocalCommandUncertain)));
        });
    }
};

Dispatcher::Dispatcher(ManagedState& state, const CommandTable& table, bool daemon)
    : impl_(std::make_unique<Impl>(state, table, daemon)) {}

Dispatcher::~Dispatcher() = default;

void Dispatcher::invoke(InvokeCall call, InvokeAnswer answer) {
    Responder responder(impl_->counted(std::move(answer)));
    const CallRouter* router = impl_->state.try_get<CallRouter>();
    if (router) {
        if (!impl_->daemon && router->routes && router->routes(call.command)) {
            router->forward(std::move(call), responder);
            return;
        }
        if (router->background_commands &&
            std::find(kBackgroundCommands.begin(), kBackgroundCommands.end(), call.command) != kBackgroundCommands.end()) {
            router->background_commands(std::move(call), responder);
            return;
        }
    }
    impl_->dispatch_invoke(std::move(call), std::move(responder));
}

void Dispatcher::drain() {
    std::unique_lock lock(impl_->mutex);
    impl_->idle.wait(lock, [&] { return impl_->outstanding == 0; });
}

}  // namespace tellan::app
