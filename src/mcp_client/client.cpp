// The session: request ids, waiting callers, the handshake, and the server's own requests,
// each served on a thread of its own so that one waiting for the user blocks nothing else;
// past kMaxServerRequests at once a request is refused without a thread of its own.
#include "mcp_client/client.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "tellan/base/json/record.hpp"

namespace tellan::mcp {
namespace {

// The server's answer must equal one of these strings exactly. Listing kProtocolVersion by name
// keeps the default offer acceptable when that constant changes.
constexpr std::string_view kKnownVersions[] = {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25",
                                               kProtocolVersion};

// `data` is written only when the error has it, while `code` and `message` are present even at
// their defaults.
json::Value rpc_error_value(const RpcError& e) {
    json::Object o{{"code", json::Value::integer(e.code)}, {"message", e.message}};
    if (e.data) o["data"] = *e.data;
    return o;
}

Failure failure(Failure::Kind kind, std::string message) { return Failure{kind, std::move(message), {}}; }

}  // namespace

bool supported_protocol_version(std::string_view version) {
    return std::find(std::begin(kKnownVersions), std::end(kKnownVersions), version) != std::end(kKnownVersions);
}

json::Value Handler::capabilities() const { return json::Object{}; }

std::expected<json::Value, RpcError> Handler::request(const ServerRequest& request) {
    if (request.method == "ping") return json::Object{};
    if (request.method == "roots/list") return json::object({{"roots", json::Array{}}});
    return std::unexpected(RpcError{-32601, request.method, std::nullopt});
}

void Handler::notification(const std::string&, const json::Value&) {}

// Shared by the Client and the threads that serve requests, hence enable_shared_from_this.
// Transport threads enter through the Sink methods and fill a Slot; the caller sleeping in call()
// picks the outcome up.
struct Client::State final : Sink, std::enable_shared_from_this<Client::State> {
    // An empty outcome means that the caller is still waiting. The first outcome stored stays;
    // later ones are dropped.
    struct Slot {
        std::optional<Outcome<json::Value>> outcome;
    };

    std::unique_ptr<Transport> transport;
    std::shared_ptr<Handler> handler;
    // Written by connect() before a Client is handed out and only read afterwards, which is why
    // the accessors take no lock.
    std::string protocol_version;
    json::Value server_info;
    json::Value capabilities;

    // Guards the calls, the end state and the thread lists below. It is not held across
    // transport->send(): an answer may arrive before the send returns, and settle() needs this
    // lock.
    std::mutex mutex;
    // One variable serves all callers, so it is signalled with notify_all and each caller checks
    // its own slot.
    std::condition_variable answered;
    std::map<std::int64_t, std::shared_ptr<Slot>> pending;
    std::int64_t next_id = 0;
    bool ended_ = false;
    std::string end_reason;

    // Its token goes to the handlers. Once stop is requested, reply() sends nothing more.
    std::stop_source closing;
    struct Worker {
        std::thread thread;
        // Shared with the thread, because the Worker may be moved within the vector while the
        // thread still runs.
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<Worker> workers;  // server requests being served
    // Requests past the cap wait here for their refusal, sent by one thread in turn; a flood
    // beyond what it holds gets no answer.
    std::deque<json::Value> refusals;
    std::optional<Worker> refuser;
    std::atomic<bool> closed{false};

    // Sorts by shape: a method with an id is a request, a method without one a notification, and
    // an id alone an answer. The elements of a batch are handled in order, each as if it had come
    // alone.
    void message(json::Value message) override {
        if (message.is_array()) {
            for (auto& m : message.as_array()) this->message(std::move(m));
            return;
        }
        if (!message.is_object()) return;
        const json::Value* version = message.find("jsonrpc");
        // What a wrong version leads to depends on the shape: a request is refused with -32600, a
        // notification is dropped, and an answer fails its call as a protocol error.
        const bool v2 = version && version->is_string() && version->as_string() == "2.0";
        const json::Value* method = message.find("method");
        const json::Value* id = message.find("id");
        if (method && method->is_string()) {
            const json::Value* params = message.find("params");
            // An id of null counts as no id, so such a message is treated as a notification and
            // gets no reply.
            if (id && !id->is_null()) {
                if (v2) serve(*id, method->as_string(), params ? *params : json::Value());
                else reply(*id, std::unexpected(RpcError{-32600, "Invalid Request", std::nullopt}));
            } else if (handler && v2) {
                handler->notification(method->as_string(), params ? *params : json::Value());
            }
            return;
        }
        // call() gives out integer ids only, so an answer with the id "7" as a string matches no
        // caller and is ignored.
        if (!id || !id->is_integer()) return;
        Outcome<json::Value> outcome;
        if (!v2) {
            outcome = std::unexpected(failure(Failure::Kind::protocol, "answer is not JSON-RPC 2.0"));
        } else if (const json::Value* error = message.find("error"); error && error->is_object()) {
            // An error object wins over a result in the same answer, while "error": null falls
            // through to the result. Missing members keep their defaults: an empty error object
            // gives code 0 and no text.
            RpcError e;
            if (auto* c = error->find("code"); c && c->is_integer())
                e.code = c->kind() == json::Kind::signed_integer ? static_cast<int>(c->as_i64()) : static_cast<int>(c->as_u64());
            if (auto* m = error->find("message"); m && m->is_string()) e.message = m->as_string();
            if (auto* d = error->find("data")) e.data = *d;
            outcome = std::unexpected(Failure{Failure::Kind::rpc, e.message, e});
        } else if (const json::Value* result = message.find("result")) {
            outcome = *result;
        } else {
            outcome = std::unexpected(failure(Failure::Kind::protocol, "answer without result or error"));
        }
        settle(id_of(*id), std::move(outcome));
    }

    void failed(const json::Value& id, Failure f) override {
        if (id.is_integer()) settle(id_of(id), std::unexpected(std::move(f)));
    }

    void broken(Failure f) override {
        std::lock_guard lock(mutex);
        // Slots that already have an outcome keep it, even if their caller has not woken yet.
        // ended_ stays false, so new calls are still accepted.
        for (auto& [id, slot] : pending)
            if (!slot->outcome) slot->outcome = std::unexpected(f);
        answered.notify_all();
    }

    void ended(std::string reason) override {
        std::lock_guard lock(mutex);
        // Both the transport and shut() may report the end; the first reason is the one callers
        // see. Setting the flag and failing the waiting slots under one lock leaves no gap: a call
        // is either failed here or turned away in call().
        if (ended_) return;
        ended_ = true;
        end_reason = std::move(reason);
        for (auto& [id, slot] : pending)
            if (!slot->outcome) slot->outcome = std::unexpected(failure(Failure::Kind::closed, end_reason));
        answered.notify_all();
        // A stop callback registered by a handler runs right here with the mutex held, so it must
        // not call back into the client.
        closing.request_stop();
    }

    static std::int64_t id_of(const json::Value& id) {
        // An integer is read through the accessor of its kind, so signed and unsigned ids both
        // match the signed keys of `pending`.
        return id.kind() == json::Kind::signed_integer ? id.as_i64() : static_cast<std::int64_t>(id.as_u64());
    }

    void settle(std::int64_t id, Outcome<json::Value> outcome) {
        std::lock_guard lock(mutex);
        auto it = pending.find(id);
        // An answer that comes after its call timed out finds no entry, and a second answer finds
        // the outcome taken; both are dropped.
        if (it == pending.end() || it->second->outcome) return;
        it->second->outcome = std::move(outcome);
        answered.notify_all();
    }

    void reply(const json::Value& id, std::expected<json::Value, RpcError> answer) {
        json::Object out{{"jsonrpc", "2.0"}, {"id", id}};
        if (answer) out["result"] = std::move(*answer);
        else out["error"] = rpc_error_value(answer.error());
        if (!closing.stop_requested()) (void)transport->send(json::Value(std::move(out)));
    }

    void serve(json::Value id, std::string method, json::Value params) {
        std::lock_guard lock(mutex);
        // shut() sets `closed` before it takes this mutex to collect the threads, so no thread can
        // be added after that collection.
        if (ended_ || closed) return;
        // Threads of requests that have finished are collected as new ones start.
        std::erase_if(workers, [](Worker& w) {
            if (!*w.done) return false;
            w.thread.join();
            return true;
        });
        // The copy held by the thread keeps the state alive until the handler has returned.
        auto self = shared_from_this();
        auto done = std::make_shared<std::atomic<bool>>(false);
        // With 16 requests being served, the 17th goes to the refusal queue. A worker counts as
        // busy until its reply has been sent, since `done` is set after that.
        if (workers.size() < kMaxServerRequests) {
            std::thread t([self, done, id = std::move(id), method = std::move(method), params = std::move(params)] {
                ServerRequest request{method, params, self->closing.get_token()};
                std::expected<json::Value, RpcError> answer;
                // An exception leaving the thread's function would end the whole process, so it
                // becomes an error answer instead.
                try {
                    answer = self->handler->request(request);
                } catch (...) {
                    answer = std::unexpected(RpcError{-32603, "internal error", std::nullopt});
                }
                self->reply(id, std::move(answer));
                *done = true;
            });
            workers.push_back(Worker{std::move(t), std::move(done)});
            return;
        }
        if (refusals.size() >= kMaxServerRequests) return;
        refusals.push_back(std::move(id));
        // A refuser that is not done will still find this id, because it checks the queue under
        // the same lock before it sets its flag.
        if (refuser && !*refuser->done) return;
        if (refuser) refuser->thread.join();  // it has ended: its flag is set under the lock
        refuser = Worker{std::thread([self, done] { self->refuse(*done); }), done};
    }

    void refuse(std::atomic<bool>& done) {
        std::unique_lock lock(mutex);
        while (!refusals.empty() && !closed) {
            json::Value id = std::move(refusals.front());
            refusals.pop_front();
            // Sending may block, so the lock is released for it; meanwhile serve() can go on
            // adding ids to the queue.
            lock.unlock();
            reply(id, std::unexpected(RpcError{-32000, "too many requests in flight", std::nullopt}));
            lock.lock();
        }
        done = true;
    }

    Outcome<json::Value> call(std::string_view method, json::Value params, std::chrono::milliseconds timeout) {
        auto slot = std::make_shared<Slot>();
        std::int64_t id;
        {
            std::lock_guard lock(mutex);
            if (ended_) return std::unexpected(failure(Failure::Kind::closed, end_reason));
            id = ++next_id;
            // The slot is registered before the message goes out, since the answer may arrive
            // before send() returns and would otherwise find no one waiting.
            pending.emplace(id, slot);
        }
        json::Object msg{{"jsonrpc", "2.0"}, {"id", json::Value::integer(id)}, {"method", std::string(method)}};
        if (!params.is_null()) msg["params"] = std::move(params);
        if (auto sent = transport->send(json::Value(std::move(msg))); !sent) {
            std::lock_guard lock(mutex);
            pending.erase(id);
            return std::unexpected(sent.error());
        }
        std::unique_lock lock(mutex);
        // The limit starts once send() has returned. The predicate is tested first, so an answer
        // already there is taken even with a timeout of 0.
        bool got = answered.wait_for(lock, timeout, [&] { return slot->outcome.has_value(); });
        pending.erase(id);
        if (got) return std::move(*slot->outcome);
        // The notice goes out without the lock, and its own failure is ignored: the caller gets
        // the timeout either way.
        lock.unlock();
        json::Object cancel{{"requestId", json::Value::integer(id)}, {"reason", "timed out"}};
        (void)send_notification("notifications/cancelled", json::Value(std::move(cancel)));
        return std::unexpected(failure(Failure::Kind::timeout, std::string(method) + " timed out"));
    }

    Outcome<void> send_notification(std::string_view method, json::Value params) {
        json::Object msg{{"jsonrpc", "2.0"}, {"method", std::string(method)}};
        if (!params.is_null()) msg["params"] = std::move(params);
        return transport->send(json::Value(std::move(msg)));
    }

    // Runs once. Handlers are told to stop first, then the transport closes, then waiting callers
    // are failed, and only then are the threads joined, so that none is left waiting for an
    // answer.
    void shut() {
        if (closed.exchange(true)) return;
        closing.request_stop();
        transport->close();
        ended("connection closed");
        std::vector<Worker> running;
        {
            std::lock_guard lock(mutex);
            running.swap(workers);
            if (refuser) running.push_back(std::move(*refuser));
            refuser.reset();
        }
        // Joined without the mutex, because refuse() needs it to finish.
        for (auto& w : running) {
            // A handler may close the client from its own thread. A thread cannot join itself, so
            // it is detached and lives on with its own reference to the state.
            if (w.thread.get_id() == std::this_thread::get_id()) w.thread.detach();
            else w.thread.join();
        }
    }
};

Outcome<std::unique_ptr<Client>> Client::connect(std::unique_ptr<Transport> transport, ClientOptions options) {
    auto state = std::make_shared<State>();
    state->transport = std::move(transport);
    state->handler = options.handler ? options.handler : std::make_shared<Handler>();
    // Messages may arrive from here on, so the handler must already be set, and the state must be
    // owned by a shared_ptr for serve() to work.
    state->transport->start(*state);

    json::Object params{
        {"protocolVersion", options.protocol_version},
        {"capabilities", state->handler->capabilities()},
        {"clientInfo", json::object({{"name", options.name}, {"version", options.version}})},
    };
    // No Client exists yet whose destructor would close the session, so each failed step has to do
    // it here.
    auto fail_with = [&](Failure f) -> Outcome<std::unique_ptr<Client>> {
        state->shut();
        return std::unexpected(std::move(f));
    };
    auto init = state->call("initialize", json::Value(std::move(params)), options.startup_timeout);
    if (!init) return fail_with(init.error());
    const json::Value* version = init->find("protocolVersion");
    if (!version || !version->is_string())
        return fail_with(failure(Failure::Kind::protocol, "initialize answer without protocolVersion"));
    if (!supported_protocol_version(version->as_string()))
        return fail_with(failure(Failure::Kind::protocol, "unsupported protocol version " + version->as_string()));
    state->protocol_version = version->as_string();
    if (auto* info = init->find("serverInfo")) state->server_info = *info;
    if (auto* caps = init->find("capabilities")) state->capabilities = *caps;
    // Comes before the initialized notification, so that the HTTP transport already sends the
    // revision header with it.
    state->transport->negotiated(state->protocol_version);
    if (auto sent = state->send_notification("notifications/initialized", json::Value()); !sent)
        return fail_with(sent.error());
    state->transport->opened();
    return std::unique_ptr<Client>(new Client(std::move(state)));
}

Client::~Client() { close(); }

void Client::close() {
    if (state_) state_->shut();
}

bool Client::open() const {
    std::lock_guard lock(state_->mutex);
    return !state_->ended_;
}

Outcome<json::Value> Client::request(std::string_view method, json::Value params, std::chrono::milliseconds timeout) {
    return state_->call(method, std::move(params), timeout);
}

Outcome<void> Client::notify(std::string_view method, json::Value params) {
    return state_->send_notification(method, std::move(params));
}

// All pages share one deadline: with 1000 ms, a first page that took 400 leaves 600 for the
// second. Any failure discards the tools gathered so far.
Outcome<json::Array> Client::list_tools(std::chrono::milliseconds timeout, std::size_t max_tools) {
    json::Array tools;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::optional<std::string> cursor;
    for (std::size_t pages = 0;; ++pages) {
        // Reached only when the 100th page still named a next one; the 101st is not requested.
        if (pages == kMaxToolPages)
            return std::unexpected(failure(Failure::Kind::too_large,
                                           "tool listing longer than " + std::to_string(kMaxToolPages) + " pages"));
        json::Value params;
        if (cursor) params = json::object({{"cursor", *cursor}});
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        auto page = state_->call("tools/list", std::move(params), std::max(left, std::chrono::milliseconds(0)));
        if (!page) return std::unexpected(page.error());
        if (auto* list = page->find("tools"); list && list->is_array())
            for (auto& t : list->as_array()) {
                // Tested before adding, so a listing of exactly `max_tools` tools passes.
                if (tools.size() == max_tools)
                    return std::unexpected(failure(Failure::Kind::too_large,
                                                   "more than " + std::to_string(max_tools) + " tools"));
                tools.push_back(std::move(t));
            }
        auto* next = page->find("nextCursor");
        // An absent, non-string or empty cursor ends the listing. A page without a tools array
        // adds nothing, but its cursor is still followed.
        if (!next || !next->is_string() || next->as_string().empty()) return tools;
        cursor = next->as_string();
    }
}

Outcome<json::Value> Client::call_tool(std::string_view name, json::Value arguments, std::chrono::milliseconds timeout) {
    json::Object params{{"name", std::string(name)}};
    if (!arguments.is_null()) params["arguments"] = std::move(arguments);
    return state_->call("tools/call", json::Value(std::move(params)), timeout);
}

const std::string& Client::protocol_version() const { return state_->protocol_version; }
const json::Value& Client::server_info() const { return state_->server_info; }
const json::Value& Client::server_capabilities() const { return state_->capabilities; }

}  // namespace tellan::mcp
