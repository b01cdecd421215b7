/*
 * Holds the provider-neutral part of the client: request and usage helpers, option defaults, error
 * values, chunk streams and the provider registry. A client is made by looking up a constructor by
 * name and handing it the options with defaults filled in. A stream joins a producer to a consumer
 * through one shared state: the producer either runs on its own thread and fills a bounded queue,
 * or runs on the consumer's thread and passes chunks straight to a callback. Dropping a stream
 * cancels its producer and waits for it.
 */
#include "llm/llm.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "llm/internal/httpclient/httpclient.hpp"

namespace llm {

// An explicit "full" or "compact" wins; with any other value, empty included, the host decides,
// and local servers get the compact texts.
bool ChatRequest::UseCompactDescriptions(const std::string& baseURL) const {
    if (ToolDescriptions == "full") return false;
    if (ToolDescriptions == "compact") return true;
    return httpclient::IsLocalBaseURL(baseURL);
}

std::string EffectiveToolDescription(const Tool& tool, bool compact) {
    if (compact && !tool.CompactDescription.empty()) return tool.CompactDescription;
    return tool.Description;
}

void TokenUsage::Add(const TokenUsage& o) {
    PromptTokens += o.PromptTokens;
    CompletionTokens += o.CompletionTokens;
    TotalTokens += o.TotalTokens;
    CacheCreationInputTokens += o.CacheCreationInputTokens;
    CacheReadInputTokens += o.CacheReadInputTokens;
}

// Share of the input tokens that came from the cache. The three counts are added as separate
// parts: 200 prompt, 300 created and 500 read make 1000, so the result is 50. No input gives 0
// rather than a division by zero.
double TokenUsage::CacheSavingsPercent() const {
    std::int64_t prompt = PromptTokens + CacheCreationInputTokens + CacheReadInputTokens;
    if (prompt <= 0) return 0;
    return 100.0 * static_cast<double>(CacheReadInputTokens) / static_cast<double>(prompt);
}

// Appends instead of replacing, so several of these options in one call add up.
ListModelsOption WithCapabilities(std::vector<ModelCapability> caps) {
    return [caps = std::move(caps)](ListModelsConfig& c) {
        c.Capabilities.insert(c.Capabilities.end(), caps.begin(), caps.end());
    };
}

// A model must have every capability asked for, not just one of them. Input order is kept, null
// options are skipped, and no wanted capability means no filtering.
std::vector<ModelInfo> FilterModelInfos(std::vector<ModelInfo> models, const ListModelsOptions& options) {
    ListModelsConfig cfg;
    for (const auto& o : options)
        if (o) o(cfg);
    if (cfg.Capabilities.empty()) return models;
    std::vector<ModelInfo> out;
    for (auto& m : models) {
        bool all = std::all_of(cfg.Capabilities.begin(), cfg.Capabilities.end(), [&](const ModelCapability& c) {
            return std::find(m.Capabilities.begin(), m.Capabilities.end(), c) != m.Capabilities.end();
        });
        if (all) out.push_back(std::move(m));
    }
    return out;
}

// Works on a copy. A key given directly beats the key file, and a file that can't be opened leaves
// the key empty without an error here.
Options Options::WithDefaults() const {
    Options o = *this;
    if (o.APIKey.empty() && !o.APIKeyFile.empty()) {
        std::ifstream in(o.APIKeyFile, std::ios::binary);
        if (in) {
            std::ostringstream ss;
            ss << in.rdbuf();
            if (in.good() || in.eof()) {
                std::string k = ss.str();
                // Key files often end in a newline, which would otherwise become part of the key.
                auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
                std::size_t b = 0, e = k.size();
                while (b < e && ws(k[b])) ++b;
                while (e > b && ws(k[e - 1])) --e;
                o.APIKey = k.substr(b, e - b);
            }
        }
    }
    if (!o.MaxTokens) o.MaxTokens = 4096;
    // Zero stands for "not set", so `MaxRetries` = 0 turns into 5; to have no retries a caller
    // must set `Disabled`.
    if (!o.Retry.Disabled) {
        if (o.Retry.MaxRetries == 0) o.Retry.MaxRetries = 5;
        if (o.Retry.InitialBackoff == Duration::zero()) o.Retry.InitialBackoff = std::chrono::seconds(2);
        if (o.Retry.MaxBackoff == Duration::zero()) o.Retry.MaxBackoff = std::chrono::seconds(60);
    }
    return o;
}

const Error ErrNotSupported = NewError("operation not supported by provider");
const Error ErrAuthenticationFailed = NewError("authentication failed");
const Error ErrRateLimitExceeded = NewError("rate limit exceeded");
const Error ErrInvalidRequest = NewError("invalid request");
const Error ErrProviderError = NewError("provider error");

// Status 0 means there was no HTTP answer to report, so it is left out: "p (429): slow down"
// against "p: slow down".
std::string ProviderError::Text() const {
    if (StatusCode != 0) return fmt::format("{} ({}): {}", Provider, StatusCode, Message);
    return fmt::format("{}: {}", Provider, Message);
}

Error NewProviderError(Error kind, int status, std::string message, std::string provider) {
    auto e = std::make_shared<ProviderError>();
    e->Err = std::move(kind);
    e->StatusCode = status;
    e->Message = std::move(message);
    e->Provider = std::move(provider);
    return Error(std::move(e));
}

// ---------------------------------------------------------------------------
// Streams

namespace {
constexpr const char* kDeferredStreamKey = "llm.stream-deferred";
}

// `mu` guards the queue and the flags while the producer has its own thread; `cv` serves both
// directions, waking a reader for new chunks and a sender for free room. `pending` and `producer`
// exclude each other: a producer is either still waiting to be run or has been taken.
struct Stream::State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<StreamChunk> chunks;
    Error err;
    bool closed = false;
    bool abandoned = false;
    std::thread producer;
    CancelFunc cancel;
    // Not yet started: the producer and its context.
    std::function<void(const Context&, StreamWriter&)> pending;
    Context pctx = Context::Background();
    // Set while the producer runs on the consumer's task (Each).
    const std::function<bool(StreamChunk&)>* sink = nullptr;

    // Starts the producer task once.
    void start(const std::shared_ptr<State>& self) {
        // Callers hold `mu`, so two of them can't both start the thread. The thread keeps its own
        // reference to the state.
        if (!pending) return;
        producer = std::thread([s = self, pctx = pctx, fn = std::move(pending)]() mutable {
            StreamWriter w(s);
            fn(pctx, w);
            {
                std::lock_guard g(s->mu);
                s->closed = true;
            }
            s->cv.notify_all();
            fn = nullptr;  // releases the answer body last
        });
        // A moved-from function isn't guaranteed to be empty, and other code reads `pending` as
        // "not yet started".
        pending = nullptr;
    }
};

Stream::Stream(Stream&&) noexcept = default;

// The old state moves into a local whose destructor cancels and joins, so assignment can block
// until the old producer returns. Merely dropping that state would destroy a joinable thread,
// which ends the process.
Stream& Stream::operator=(Stream&& o) noexcept {
    if (this != &o) {
        Stream old(std::move(*this));
        state_ = std::move(o.state_);
    }
    return *this;
}

// Does nothing for a moved-from stream. The join waits for the producer, which must therefore
// return once its context is cancelled or `Send` gives false.
Stream::~Stream() {
    if (!state_) return;
    // Cancelled first, so a producer whose send is refused already sees the cancellation.
    if (state_->cancel) state_->cancel();
    {
        std::lock_guard g(state_->mu);
        state_->abandoned = true;
    }
    state_->cv.notify_all();
    if (state_->producer.joinable()) state_->producer.join();
    state_->pending = nullptr;
}

// Starts a deferred producer on first use. Queued chunks are handed out before a failure is
// reported, and the clean end comes back as the error `EOF_`, again on each later call.
Result<StreamChunk> Stream::Recv() {
    State& s = *state_;
    std::unique_lock lock(s.mu);
    s.start(state_);
    s.cv.wait(lock, [&] { return !s.chunks.empty() || s.err || s.closed; });
    if (!s.chunks.empty()) {
        StreamChunk c = std::move(s.chunks.front());
        s.chunks.pop_front();
        lock.unlock();
        s.cv.notify_all();
        return c;
    }
    if (s.err) return Fail(s.err);
    return Fail(EOF_);
}

// Runs a producer that hasn't started on the calling thread, without queue or second thread. It
// always returns an error value: `EOF_` at the clean end, `Canceled` when `fn` stopped it, or the
// producer's own failure, which here comes before `Canceled`.
Error Stream::Each(const std::function<bool(StreamChunk&)>& fn) {
    State& s = *state_;
    std::unique_lock lock(s.mu);
    if (!s.pending) {
        // Already running on its own task: take the queue.
        lock.unlock();
        while (true) {
            auto c = Recv();
            if (!c) return c.error();
            if (!fn(*c)) return Canceled;
        }
    }
    auto producer = std::move(s.pending);
    s.pending = nullptr;
    s.sink = &fn;
    // The producer may call `StreamWriter::Fail`, which locks `mu` on this same thread, so holding
    // it here would deadlock.
    lock.unlock();
    {
        StreamWriter w(state_);
        producer(s.pctx, w);
    }
    producer = nullptr;  // releases the answer body
    lock.lock();
    // `sink` points at the caller's `fn` and must not outlive this call.
    s.sink = nullptr;
    s.closed = true;
    if (s.err) return s.err;
    return s.abandoned ? Canceled : EOF_;
}

// False tells the producer to stop, as nobody will take more chunks. On its own thread it blocks
// while the queue holds `StreamCapacity` chunks, so a slow reader slows the producer down.
bool StreamWriter::Send(StreamChunk chunk) {
    Stream::State& s = *s_;
    if (s.sink) {
        // On the consumer's task: straight to it.
        if (s.abandoned) return false;
        if ((*s.sink)(chunk)) return true;
        s.abandoned = true;
        return false;
    }
    std::unique_lock lock(s.mu);
    s.cv.wait(lock, [&] { return s.abandoned || s.chunks.size() < StreamCapacity; });
    if (s.abandoned) return false;
    s.chunks.push_back(std::move(chunk));
    lock.unlock();
    s.cv.notify_all();
    return true;
}

// Keeps the first error only. It doesn't end the producer, which still has to return by itself.
void StreamWriter::Fail(Error err) {
    {
        std::lock_guard g(s_->mu);
        if (!s_->err) s_->err = std::move(err);
    }
    s_->cv.notify_all();
}

// The producer gets a child context, so dropping the stream cancels it without touching the
// caller's. It starts at once unless the context carries the deferral mark, which leaves `Each`
// the chance to run it in place.
Stream StartStream(const Context& ctx, std::function<void(const Context&, StreamWriter&)> producer) {
    Stream st;
    st.state_ = std::make_shared<Stream::State>();
    auto [pctx, cancel] = WithCancel(ctx);
    st.state_->cancel = cancel;
    st.state_->pctx = pctx;
    st.state_->pending = std::move(producer);
    if (!ctx.Value(kDeferredStreamKey)) {
        std::lock_guard g(st.state_->mu);
        st.state_->start(st.state_);
    }
    return st;
}

Context WithDeferredStream(const Context& ctx) { return WithValue(ctx, kDeferredStreamKey, true); }

// ---------------------------------------------------------------------------
// Registry

namespace {

struct Registry {
    std::shared_mutex mu;
    std::map<std::string, ProviderConstructor> ctors;
};

// Built on first use and never freed, so it stays valid while other statics are destroyed. The
// built-ins are stored directly, because `RegisterProvider` would re-enter this initialisation.
Registry& registry() {
    static Registry* r = [] {
        auto* reg = new Registry();
        RegisterBuiltinProviders([reg](const std::string& name, ProviderConstructor c) { reg->ctors[name] = std::move(c); });
        return reg;
    }();
    return *r;
}

}  // namespace

// A name already present, built-in or not, is replaced for later clients.
void RegisterProvider(const std::string& name, ProviderConstructor ctor) {
    Registry& r = registry();
    std::unique_lock g(r.mu);
    r.ctors[name] = std::move(ctor);
}

// The constructor is copied under the shared lock and called after its release, so it may take its
// time or register providers itself. A null constructor counts as unknown.
Result<std::unique_ptr<Client>> NewClient(const std::string& name, const Options& options) {
    if (name.empty()) return Fail(NewProviderError(Error(), 0, "provider name is required", ""));
    ProviderConstructor ctor;
    {
        Registry& r = registry();
        std::shared_lock g(r.mu);
        auto it = r.ctors.find(name);
        if (it != r.ctors.end()) ctor = it->second;
    }
    if (!ctor) return Fail(NewProviderError(Error(), 0, "unknown provider: " + name, name));
    return ctor(options.WithDefaults());
}

Result<std::vector<std::string>> Client::ListModels(const Context& ctx, const ListModelsOptions& opts) {
    auto models = ListModelsWithMetadata(ctx, opts);
    if (!models) return Fail(models.error());
    std::vector<std::string> ids;
    ids.reserve(models->size());
    for (const auto& m : *models) ids.push_back(m.ID);
    return ids;
}

}  // namespace llm
