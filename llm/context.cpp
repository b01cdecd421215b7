/*
 * Contexts are a chain of shared nodes, each pointing to its parent, with timers and duration text
 * alongside. Value lookups walk up the chain, while cancellation travels down it: WithCancel
 * registers a callback on the nearest cancel node above, and that callback cancels the child in
 * turn. Deadlines need no timer, because a new node copies its parent's deadline and Err compares
 * it with the clock. WaitUntil ties both to a condition variable, and Sleep is built on it.
 * AfterFunc puts its work in one queue served by a single detached thread, so timer functions run
 * one after another.
 */
#include "llm/context.hpp"

#include <cmath>
#include <map>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace llm {
namespace detail {

struct ContextState {
    enum class Kind { root, cancel, value } kind = Kind::root;
    std::shared_ptr<ContextState> parent;
    std::optional<Clock::time_point> deadline;  // effective: the earliest of the chain
    std::string key;
    std::any value;

    // Cancel nodes only.
    std::recursive_mutex callback_mu;  // held while callbacks run, so removal waits for them
    // Guards err, callbacks and next_id. It is not held while callbacks run.
    std::mutex mu;
    Error err;
    std::map<std::uint64_t, std::function<void()>> callbacks;
    // Ids start at 1 because 0 means that nothing was registered.
    std::uint64_t next_id = 1;
    // Registration on the nearest cancel ancestor that cancels this node.
    std::shared_ptr<ContextState> registered_on;
    std::uint64_t registration = 0;

    ~ContextState();

    // The nearest node that can be cancelled: this one or an ancestor; null for none.
    ContextState* cancel_node() {
        for (ContextState* s = this; s; s = s->parent.get())
            if (s->kind == Kind::cancel) return s;
        return nullptr;
    }

    // The first call sets err and later ones return at once, so the reason does not change.
    // Callbacks are swapped out under mu and run without it, since a child's callback locks mu
    // again to read err. callback_mu is taken before mu, in the same order as in remove.
    void cancel(const Error& why) {
        std::lock_guard cb(callback_mu);
        std::map<std::uint64_t, std::function<void()>> run;
        {
            std::lock_guard g(mu);
            if (err) return;
            err = why;
            run.swap(callbacks);
        }
        for (auto& [id, fn] : run) fn();
    }

    // Either fn is stored before err is set and cancel runs it, or err is already set and fn runs
    // here on the caller's thread, with mu released. The id 0 then says there is nothing to
    // remove.
    std::uint64_t add(std::function<void()> fn) {
        {
            std::lock_guard g(mu);
            if (!err) {
                std::uint64_t id = next_id++;
                callbacks.emplace(id, std::move(fn));
                return id;
            }
        }
        fn();
        return 0;
    }

    void remove(std::uint64_t id) {
        // Waiting for callback_mu lets a cancel in progress finish its callbacks first, so the
        // caller may then destroy what its callback uses. The mutex is recursive because a
        // callback can get here on its own thread, for example by dropping the last reference to a
        // child node.
        std::lock_guard cb(callback_mu);
        std::lock_guard g(mu);
        callbacks.erase(id);
    }
};

ContextState::~ContextState() {
    // The registration is 0 when the ancestor was already cancelled as this node was made; nothing
    // was stored then.
    if (registered_on && registration != 0) registered_on->remove(registration);
}

}  // namespace detail

using detail::ContextState;

Context Context::Background() {
    static const std::shared_ptr<ContextState> root = std::make_shared<ContextState>();
    return Context(root);
}

Error Context::Err() const {
    // A recorded cancel comes before the deadline: cancelled at 2 s with a deadline at 3 s, the
    // context still reports Canceled at 4 s.
    if (ContextState* c = s_->cancel_node()) {
        std::lock_guard g(c->mu);
        if (c->err) return c->err;
    }
    if (s_->deadline && Clock::now() >= *s_->deadline) return DeadlineExceeded;
    return Error();
}

std::optional<Clock::time_point> Context::Deadline() const { return s_->deadline; }

const std::any* Context::Value(const std::string& key) const {
    // The nearest node wins, so a value hides one with the same key further up. The pointer is
    // good as long as that node lives.
    for (ContextState* s = s_.get(); s; s = s->parent.get())
        if (s->kind == ContextState::Kind::value && s->key == key) return &s->value;
    return nullptr;
}

std::uint64_t Context::OnCancel(std::function<void()> fn) const {
    ContextState* c = s_->cancel_node();
    if (!c) return 0;
    return c->add(std::move(fn));
}

void Context::RemoveCallback(std::uint64_t id) const {
    if (id == 0) return;
    if (ContextState* c = s_->cancel_node()) c->remove(id);
}

bool Context::WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                        const std::function<bool()>& ready, std::optional<Clock::time_point> until) const {
    if (ready()) return true;
    std::mutex* m = lock.mutex();
    // The lock must be released here: if the context is already cancelled, OnCancel runs the
    // callback at once, and the callback locks this same mutex.
    lock.unlock();
    // Passing through the mutex before notifying means the waiter has either not yet checked Err
    // or is already waiting, so the wake-up cannot fall between the two.
    std::uint64_t id = OnCancel([m, &cv] {
        { std::lock_guard g(*m); }
        cv.notify_all();
    });
    lock.lock();
    std::optional<Clock::time_point> limit = until;
    // With `until` in 5 s and a deadline in 3 s, the limit is the 3 s one; the wait ends there and
    // Err stops the loop.
    if (auto d = Deadline(); d && (!limit || *d < *limit)) limit = d;
    bool ok = false;
    while (true) {
        if (ready()) {
            ok = true;
            break;
        }
        if (Err()) break;
        if (until && Clock::now() >= *until) break;
        if (limit) cv.wait_until(lock, *limit);
        else cv.wait(lock);
    }
    // RemoveCallback may wait for a running callback that needs this mutex, so holding it here
    // would deadlock. After the removal no callback refers to cv or the mutex.
    lock.unlock();
    RemoveCallback(id);
    lock.lock();
    return ok;
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
    auto s = std::make_shared<ContextState>();
    s->kind = ContextState::Kind::cancel;
    s->parent = parent.s_;
    s->deadline = parent.s_->deadline;
    if (ContextState* up = parent.s_->cancel_node()) {
        // Keep the ancestor alive as long as the registration exists.
        std::shared_ptr<ContextState> holder;
        for (auto p = parent.s_; p; p = p->parent)
            if (p.get() == up) {
                holder = p;
                break;
            }
        std::weak_ptr<ContextState> weak = s;
        // The child is held weakly, so a parent does not keep its children alive. If the ancestor
        // is already cancelled, this runs inside add and the child starts out cancelled.
        std::uint64_t id = up->add([weak, up] {
            if (auto child = weak.lock()) {
                Error why;
                {
                    std::lock_guard g(up->mu);
                    why = up->err;
                }
                child->cancel(why ? why : Canceled);
            }
        });
        s->registered_on = holder;
        s->registration = id;
    }
    std::weak_ptr<ContextState> weak = s;
    CancelFunc cancel = [weak] {
        if (auto c = weak.lock()) c->cancel(Canceled);
    };
    return {Context(s), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
    auto [ctx, cancel] = WithCancel(parent);
    // A child can shorten the deadline but not extend it: under a parent that ends in 3 s, asking
    // for 10 s leaves 3 s.
    if (!ctx.s_->deadline || deadline < *ctx.s_->deadline) ctx.s_->deadline = deadline;
    return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
    return WithDeadline(parent, Clock::now() + timeout);
}

Context WithValue(const Context& parent, std::string key, std::any value) {
    auto s = std::make_shared<ContextState>();
    s->kind = ContextState::Kind::value;
    s->parent = parent.s_;
    s->deadline = parent.s_->deadline;
    s->key = std::move(key);
    s->value = std::move(value);
    return Context(s);
}

bool Sleep(const Context& ctx, Duration d) {
    if (d <= Duration::zero()) return !ctx.Err();
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lock(m);
    auto until = Clock::now() + d;
    // The predicate is never true, so the wait ends by time or by the context, and the return line
    // tells which.
    ctx.WaitUntil(cv, lock, [] { return false; }, until);
    return !ctx.Err() && Clock::now() >= until;
}

// One process-wide timer task serves every Timer.
struct Timer::State {
    // Guards the fields below. At most one of fired and stopped becomes true, since each is set
    // only after checking the other.
    std::mutex mu;
    bool fired = false;
    bool stopped = false;
    std::function<void()> fn;
};

namespace {

class TimerService {
public:
    static TimerService& get() {
        static TimerService* s = new TimerService();  // lives until exit; its task is detached
        return *s;
    }
    void add(Clock::time_point at, std::shared_ptr<Timer::State> st) {
        {
            std::lock_guard g(mu_);
            queue_.emplace(at, std::move(st));
        }
        cv_.notify_one();
    }

private:
    TimerService() { std::thread([this] { run(); }).detach(); }
    void run() {
        std::unique_lock lock(mu_);
        while (true) {
            if (queue_.empty()) {
                cv_.wait(lock);
                continue;
            }
            auto it = queue_.begin();
            if (Clock::now() < it->first) {
                // Waking up proves nothing by itself: add may have put an earlier timer in front,
                // so the loop looks at the queue again.
                cv_.wait_until(lock, it->first);
                continue;
            }
            auto st = std::move(it->second);
            queue_.erase(it);
            // The queue is unlocked while fn runs, so fn may start another timer. A slow fn delays
            // the timers behind it.
            lock.unlock();
            std::function<void()> fn;
            {
                std::lock_guard g(st->mu);
                if (!st->stopped) {
                    st->fired = true;
                    fn = std::move(st->fn);
                }
            }
            if (fn) fn();
            lock.lock();
        }
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::multimap<Clock::time_point, std::shared_ptr<Timer::State>> queue_;
};

}  // namespace

bool Timer::Stop() {
    std::lock_guard g(s_->mu);
    // Once fired is set, fn is running or about to run, and stopping comes too late. A second Stop
    // also gives false. A stopped entry stays queued until its time and is then dropped without a
    // call.
    if (s_->fired) return false;
    bool was = !s_->stopped;
    s_->stopped = true;
    s_->fn = nullptr;
    return was;
}

Timer AfterFunc(Duration d, std::function<void()> fn) {
    auto st = std::make_shared<Timer::State>();
    st->fn = std::move(fn);
    TimerService::get().add(Clock::now() + d, st);
    return Timer(st);
}

std::string FormatDuration(Duration d) {
    using namespace std::chrono;
    if (d == Duration::zero()) return "0s";
    std::string sign = d < Duration::zero() ? "-" : "";
    auto ns = static_cast<unsigned long long>(d < Duration::zero() ? -d.count() : d.count());
    auto fraction = [](unsigned long long v, unsigned long long unit) {
        std::string out = std::to_string(v / unit);
        unsigned long long rest = v % unit;
        if (rest) {
            // Adding the unit keeps leading zeros: for v = 1050 and unit = 1000, rest is 50,
            // "1050" loses its first digit to give "050", and trimming leaves "1.05".
            std::string digits = std::to_string(unit + rest).substr(1);
            while (!digits.empty() && digits.back() == '0') digits.pop_back();
            out += "." + digits;
        }
        return out;
    };
    if (ns < 1000ULL) return sign + std::to_string(ns) + "ns";
    if (ns < 1000000ULL) return sign + fraction(ns, 1000ULL) + "\u00b5s";
    if (ns < 1000000000ULL) return sign + fraction(ns, 1000000ULL) + "ms";
    // From a minute up the lower units are written even when zero: 120 s gives "2m0s" and 3661 s
    // gives "1h1m1s".
    unsigned long long secs_ns = ns % 60000000000ULL;
    unsigned long long minutes = ns / 60000000000ULL;
    std::string out = fraction(secs_ns, 1000000000ULL) + "s";
    if (minutes == 0) return sign + out;
    unsigned long long hours = minutes / 60;
    out = std::to_string(minutes % 60) + "m" + out;
    if (hours) out = std::to_string(hours) + "h" + out;
    return sign + out;
}

}  // namespace llm
