// The client model: registry, provider errors, option defaults, model filters, stream
// delivery and cancellation contexts.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include "llm/llm.hpp"

namespace llm {
namespace {

TEST(Registry, FailuresAreProviderErrors) {
    struct Case {
        std::string name;
        std::string text;
        std::string provider;
    };
    for (const Case& c : std::vector<Case>{
             {"", ": provider name is required", ""},
             {"nobody", "nobody: unknown provider: nobody", "nobody"},
         }) {
        auto r = NewClient(c.name, Options{});
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().Text(), c.text);
        const auto* pe = As<ProviderError>(r.error());
        ASSERT_NE(pe, nullptr);
        EXPECT_EQ(pe->Provider, c.provider);
        EXPECT_EQ(pe->StatusCode, 0);
        EXPECT_FALSE(pe->Err);
    }
}

TEST(Registry, RegisteredConstructorGetsOptionsWithDefaults) {
    Options seen;
    RegisterProvider("probe", [&](const Options& o) -> Result<std::unique_ptr<Client>> {
        seen = o;
        return Fail(NewError("built"));
    });
    Options in;
    in.APIKey = "k";
    auto r = NewClient("probe", in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "built");
    EXPECT_EQ(seen.APIKey, "k");
    EXPECT_EQ(seen.MaxTokens, 4096);
    EXPECT_EQ(seen.Retry.MaxRetries, 5);
}

TEST(ProviderErrors, TextAndKind) {
    Error withStatus = NewProviderError(ErrRateLimitExceeded, 429, "slow down", "anthropic");
    EXPECT_EQ(withStatus.Text(), "anthropic (429): slow down");
    EXPECT_TRUE(Is(withStatus, ErrRateLimitExceeded));
    EXPECT_FALSE(Is(withStatus, ErrProviderError));
    Error wrapped = Wrapf("outer", withStatus);
    EXPECT_TRUE(Is(wrapped, ErrRateLimitExceeded));
    EXPECT_NE(As<ProviderError>(wrapped), nullptr);
    EXPECT_EQ(NewProviderError(ErrRateLimitExceeded, 0, "slow down", "anthropic").Text(), "anthropic: slow down");
}

TEST(Options, Defaults) {
    std::string path = ::testing::TempDir() + "/llm-key";
    {
        std::ofstream(path) << "  key-from-file\n";
    }
    Options o;
    o.APIKeyFile = path;
    Options d = o.WithDefaults();
    EXPECT_EQ(d.APIKey, "key-from-file");
    EXPECT_EQ(d.MaxTokens, 4096);
    EXPECT_EQ(d.Retry.MaxRetries, 5);
    EXPECT_EQ(d.Retry.InitialBackoff, std::chrono::seconds(2));
    EXPECT_EQ(d.Retry.MaxBackoff, std::chrono::seconds(60));
    Options twice = d.WithDefaults();
    EXPECT_EQ(twice.APIKey, d.APIKey);
    EXPECT_EQ(twice.Retry.MaxRetries, 5);

    o.APIKeyFile = path + ".missing";
    o.MaxTokens = 100;
    o.Retry.Disabled = true;
    d = o.WithDefaults();
    EXPECT_EQ(d.APIKey, "");
    EXPECT_EQ(d.MaxTokens, 100);
    EXPECT_EQ(d.Retry.MaxRetries, 0);
    EXPECT_EQ(d.Retry.InitialBackoff, Duration::zero());

    o.APIKey = "given";
    EXPECT_EQ(o.WithDefaults().APIKey, "given");
    std::remove(path.c_str());
}

TEST(ModelLists, FilterByCapabilities) {
    std::vector<ModelInfo> models{{"a", 0, 0, 0, {"chat", "tools"}}, {"b", 0, 0, 0, {"chat"}}, {"c", 0, 0, 0, {"tools"}}};
    auto ids = [](const std::vector<ModelInfo>& ms) {
        std::vector<std::string> out;
        for (const auto& m : ms) out.push_back(m.ID);
        return out;
    };
    EXPECT_EQ(ids(FilterModelInfos(models, {})), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(ids(FilterModelInfos(models, {WithCapabilities({"tools"}), WithCapabilities({"tools"})})),
              (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(ids(FilterModelInfos(models, {WithCapabilities({"chat", "tools"})})), (std::vector<std::string>{"a"}));
    EXPECT_EQ(ids(FilterModelInfos(models, {WithCapabilities({"Chat"})})), (std::vector<std::string>{}));
}

TEST(ChatRequests, CompactDescriptionsAndExtensions) {
    struct Case {
        std::string mode;
        std::string url;
        bool compact;
    };
    for (const Case& c : std::vector<Case>{{"compact", "https://api.example.com", true},
                                           {"full", "http://localhost:1", false},
                                           {"", "http://127.0.0.1:11434", true},
                                           {"", "https://api.example.com", false},
                                           {"other", "http://[::1]:8080", true}}) {
        ChatRequest r;
        r.ToolDescriptions = c.mode;
        EXPECT_EQ(r.UseCompactDescriptions(c.url), c.compact) << c.mode << " " << c.url;
    }
    Tool t{"t", "long", "short", "{}"};
    EXPECT_EQ(EffectiveToolDescription(t, true), "short");
    EXPECT_EQ(EffectiveToolDescription(t, false), "long");
    t.CompactDescription.clear();
    EXPECT_EQ(EffectiveToolDescription(t, true), "long");

    struct Mine : ProviderExtension {
        int value = 0;
        std::string ProviderName() const override { return "mine"; }
    };
    struct Other : ProviderExtension {
        std::string ProviderName() const override { return "other"; }
    };
    ChatRequest r;
    auto m = std::make_shared<Mine>();
    m->value = 7;
    r.Extensions = {std::make_shared<Other>(), m};
    auto found = FindExtension<Mine>(r, "mine");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->value, 7);
    EXPECT_FALSE(FindExtension<Mine>(r, "other"));
}

TEST(Streams, ChunksBeforeErrorThenEnd) {
    auto texts = [](Stream& s) {
        std::vector<std::string> out;
        while (true) {
            auto c = s.Recv();
            if (!c) {
                out.push_back("<" + c.error().Text() + ">");
                break;
            }
            out.push_back(c->Text);
        }
        return out;
    };
    Stream clean = StartStream(Context::Background(), [](const Context&, StreamWriter& w) {
        for (auto t : {"a", "b", "c"}) w.Send({ChunkText, t});
    });
    EXPECT_EQ(texts(clean), (std::vector<std::string>{"a", "b", "c", "<EOF>"}));
    EXPECT_TRUE(Is(clean.Recv().error(), EOF_));

    // Chunks queued before an error are all delivered first, even when the consumer
    // only starts reading after the producer has stopped.
    std::atomic<bool> done{false};
    Stream failing = StartStream(Context::Background(), [&](const Context&, StreamWriter& w) {
        for (int i = 0; i < 10; ++i) w.Send({ChunkText, std::to_string(i)});
        w.Fail(NewError("cut"));
        done = true;
    });
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(texts(failing), (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "<cut>"}));
}

TEST(Streams, DroppingTheStreamStopsABlockedProducer) {
    std::atomic<int> sent{0};
    std::atomic<bool> cancelled{false};
    {
        Stream s = StartStream(Context::Background(), [&](const Context& ctx, StreamWriter& w) {
            while (w.Send({ChunkText, "x"})) ++sent;
            cancelled = static_cast<bool>(ctx.Err());
        });
        ASSERT_TRUE(s.Recv());
        while (sent < static_cast<int>(StreamCapacity)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(cancelled);
    EXPECT_GE(sent.load(), static_cast<int>(StreamCapacity));
}

// Each hands over the same sequence Recv would: every chunk, then the end. A deferred
// stream's producer runs on the consumer's own thread; one that Recv reads first runs
// on a task of its own.
TEST(Streams, EachRelaysOnTheCallersThread) {
    struct Case {
        const char* name;
        bool deferred;
        bool fails;
        int stopAfter;  // chunks taken before the consumer stops; 0: never
        std::vector<std::string> want;
        std::string end;
        bool sameThread;
    };
    const std::vector<Case> cases = {
        {"deferred, clean end", true, false, 0, {"0", "1", "2", "3", "4"}, "EOF", true},
        {"deferred, error after chunks", true, true, 0, {"0", "1", "2", "3", "4"}, "cut", true},
        {"deferred, consumer stops", true, false, 2, {"0", "1"}, "context canceled", true},
        {"eager, error after chunks", false, true, 0, {"0", "1", "2", "3", "4"}, "cut", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::thread::id producerThread;
        std::atomic<int> refused{0};
        Context ctx = c.deferred ? WithDeferredStream(Context::Background()) : Context::Background();
        Stream s = StartStream(ctx, [&](const Context&, StreamWriter& w) {
            producerThread = std::this_thread::get_id();
            for (int i = 0; i < 5; ++i)
                if (!w.Send({ChunkText, std::to_string(i)})) ++refused;
            if (c.fails) w.Fail(NewError("cut"));
        });
        std::vector<std::string> got;
        Error end = s.Each([&](StreamChunk& chunk) {
            got.push_back(chunk.Text);
            return c.stopAfter == 0 || static_cast<int>(got.size()) < c.stopAfter;
        });
        EXPECT_EQ(got, c.want);
        EXPECT_EQ(end.Text(), c.end);
        EXPECT_EQ(producerThread == std::this_thread::get_id(), c.sameThread);
        // From the chunk the consumer stopped at on, every Send tells the producer to stop.
        if (c.stopAfter > 0) EXPECT_EQ(refused.load(), 5 - c.stopAfter + 1);
    }

    // Recv still reads a deferred stream: its first call starts the producer task.
    Stream s = StartStream(WithDeferredStream(Context::Background()), [](const Context&, StreamWriter& w) {
        w.Send({ChunkText, "only"});
    });
    auto first = s.Recv();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->Text, "only");
    EXPECT_TRUE(Is(s.Recv().error(), EOF_));
}

TEST(Contexts, CancelDeadlineValues) {
    auto [parent, cancelParent] = WithCancel(Context::Background());
    auto child = WithValue(parent, "request-id", std::string("abc"));
    auto [grandchild, cancelGrandchild] = WithCancel(child);
    std::atomic<int> calls{0};
    grandchild.OnCancel([&] { ++calls; });
    EXPECT_FALSE(grandchild.Err());
    cancelParent();
    EXPECT_EQ(grandchild.Err(), Canceled);
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(std::any_cast<std::string>(*grandchild.Value("request-id")), "abc");
    EXPECT_EQ(grandchild.Value("other"), nullptr);

    auto [timed, cancelTimed] = WithTimeout(Context::Background(), std::chrono::milliseconds(20));
    EXPECT_FALSE(Sleep(timed, std::chrono::seconds(5)));
    EXPECT_EQ(timed.Err(), DeadlineExceeded);
    EXPECT_TRUE(Sleep(Context::Background(), std::chrono::milliseconds(1)));
    cancelTimed();
    cancelGrandchild();
}

TEST(Durations, GoStyleText) {
    using namespace std::chrono;
    struct Case {
        Duration d;
        std::string text;
    };
    for (const Case& c : std::vector<Case>{{seconds(5), "5s"},
                                           {milliseconds(1500), "1.5s"},
                                           {milliseconds(250), "250ms"},
                                           {seconds(120), "2m0s"},
                                           {seconds(3661), "1h1m1s"},
                                           {Duration::zero(), "0s"},
                                           {nanoseconds(1500), "1.5\u00b5s"}})
        EXPECT_EQ(FormatDuration(c.d), c.text);
}

}  // namespace
}  // namespace llm
