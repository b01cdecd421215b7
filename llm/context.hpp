// Cancellation contexts: a context ends when it is cancelled, when its deadline passes
// or when its parent ends; it also carries request-scoped values.
#pragma once

#include <any>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "llm/error.hpp"

namespace llm {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

class Context;
using CancelFunc = std::function<void()>;

namespace detail {
struct ContextState;
}

class Context {
public:
    // The root context: never ends, holds no values.
    static Context Background();

    // The error that ended the context (Canceled or DeadlineExceeded), or none.
    Error Err() const;
    bool Done() const { return static_cast<bool>(Err()); }
    std::optional<Clock::time_point> Deadline() const;

    // A value attached with WithValue by this context or an ancestor.
    const std::any* Value(const std::string& key) const;

    // Runs `fn` once when the context is cancelled (by hand or through a parent); the
    // deadline alone does not call it. Returns an id for RemoveCallback; 0 when the
    // context can never be cancelled. Runs at once when already cancelled.
    std::uint64_t OnCancel(std::function<void()> fn) const;
    void RemoveCallback(std::uint64_t id) const;

    // Waits on `cv` (with `lock` held on entry and exit) until `ready` holds, the
    // context ends or `until` passes. Gives true when `ready` holds.
    bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                   const std::function<bool()>& ready, std::optional<Clock::time_point> until = {}) const;

    friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
    friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
    friend Context WithValue(const Context& parent, std::string key, std::any value);

private:
    explicit Context(std::shared_ptr<detail::ContextState> s) : s_(std::move(s)) {}
    std::shared_ptr<detail::ContextState> s_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);
Context WithValue(const Context& parent, std::string key, std::any value);

// Waits for `d` or the end of the context; true when the whole duration passed.
bool Sleep(const Context& ctx, Duration d);

// Calls `fn` on the timer task after `d`, unless stopped first.
class Timer {
public:
    // True when the timer had not fired yet; it then never fires.
    bool Stop();
    struct State;
    explicit Timer(std::shared_ptr<State> s) : s_(std::move(s)) {}

private:
    std::shared_ptr<State> s_;
};
Timer AfterFunc(Duration d, std::function<void()> fn);

// Go-style duration text: "5s", "1.5s", "250ms", "2m0s".
std::string FormatDuration(Duration d);

}  // namespace llm
