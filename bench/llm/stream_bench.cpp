// A fixture streams OpenAI-style chunks as fast as it can, each carrying its send time on
// the monotonic clock. One reader takes
// them straight from the fixture through the provider client; another through the
// database server's /api/llm/v1/chat/stream with an API token. The difference of the two
// latency distributions is what the proxy adds per chunk. Two runs: flat out, where a
// sender faster than the relay builds a backlog, and paced, one chunk per interval.
//
//   llm-stream-bench [chunks] [interval_us]
#include "helpers/route_server.hpp"
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "llm/internal/httpclient/httpclient.hpp"
#include "llm/llm.hpp"
#include "tellan/base/json/reader.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Stamps are made and read in this one process, so they share a clock even when the text has
// passed through the database server in between.
std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Runs the fixture on its own thread. The port is known as soon as start returns, because binding
// happens on the calling thread and only the accept loop moves to the new one.
struct Server {
    ::tellan::testing::RouteServer svr;
    int port = 0;
    std::thread thread;
    void start() {
        port = svr.bind_to_any_port("127.0.0.1");
        // The thread captures this, so the object must not be moved or destroyed while it runs;
        // the destructor stops the server and joins first.
        thread = std::thread([this] { svr.listen_after_bind(); });
    }
    ~Server() {
        svr.stop();
        // Not joinable if start was never called. Destroying a joinable std::thread would
        // terminate the process.
        if (thread.joinable()) thread.join();
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

// The result of one reader: one latency per text chunk in order of arrival, and the time of the
// whole stream including connection setup.
struct Road {
    std::vector<double> latency_us;
    double seconds = 0;
};

// Takes a copy, since sorting must not disturb the caller's order. The index is p times the size,
// rounded down: with 10000 samples, 0.5 reads index 5000 and 0.99 reads 9900. The min keeps p = 1
// inside the vector, and an empty one gives 0.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// The chunk's text is the send time itself in decimal nanoseconds. Sent at 1000000 and read at
// 1250000 gives 250 microseconds. The clock is read before the push_back, so growth of the vector
// does not count for this chunk.
void record(Road& road, const std::string& stamp) {
    std::int64_t sent = std::atoll(stamp.c_str());
    road.latency_us.push_back(static_cast<double>(now_ns() - sent) / 1000.0);
}

// Reads the fixture without the proxy and so gives the baseline. If the stream cannot be opened
// the bench exits, as there is nothing to compare with.
Road direct(const std::string& base) {
    llm::Options o;
    o.BaseURL = base;
    o.Model = "gpt-4o";
    o.RequestTimeout = std::chrono::minutes(5);
    auto client = std::move(*llm::NewClient("openai", o));
    Road road;
    auto start = Clock::now();
    auto stream = client->ChatStream(llm::Context::Background(), llm::ChatRequest{.Messages = {{"user", {{.Type = "text", .Text = "go"}}}}});
    if (!stream) {
        std::fprintf(stderr, "direct: %s\n", stream.error().Text().c_str());
        std::exit(1);
    }
    while (true) {
        auto c = stream->Recv();
        // An error ends the loop just as the final event does. The samples are then fewer than the
        // chunks, which main notices by comparing the counts.
        if (!c || c->Type == "done") break;
        if (c->Type == "text") record(road, c->Text);
    }
    road.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return road;
}

// Sends the same question to the proxy and scans its event stream by hand. The proxy's events
// carry a type and a text field, not the choices and delta of the fixture.
Road proxied(const std::string& url, const std::string& token) {
    // Retries are off, so a failed request shows up as a failure and not as extra time.
    auto client = llm::httpclient::New(nullptr, {}, llm::httpclient::RetryConfig{.Disabled = true}, std::chrono::minutes(5));
    Road road;
    auto start = Clock::now();
    llm::httpclient::Headers h;
    h.Set("Authorization", "Bearer " + token);
    auto r = llm::httpclient::DoSSERequest(llm::Context::Background(), *client, "POST", url, h,
                                           std::string(R"({"messages":[{"role":"user","content":[{"type":"text","text":"go"}]}]})"));
    // Two kinds of failure: no response at all, or a response with another status. The message
    // prints whichever applies.
    if (!r || r->StatusCode != 200) {
        std::fprintf(stderr, "proxy: %s\n", r ? std::to_string(r->StatusCode).c_str() : r.error().Text().c_str());
        std::exit(1);
    }
    llm::httpclient::SSEScanner sc(*r->Body);
    while (sc.Scan()) {
        auto v = tellan::json::parse(sc.Data());
        // Events whose data is not JSON are skipped, while one without a type ends the stream.
        if (!v) continue;
        const tellan::json::Value* type = v->find("type");
        if (!type || type->as_string() == "done") break;
        if (type->as_string() == "text") record(road, (*v)["text"].as_string());
    }
    road.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return road;
}

// Runs a program to its end and returns its standard output, which goes through out_path; standard
// error goes to the same name with .err added. argv[0] must be a path, since posix_spawn does not
// search PATH.
std::string run(const std::vector<std::string>& argv, const std::string& out_path) {
    std::vector<char*> args;
    // The pointers refer into argv's strings, which therefore must stay alive until the spawn. The
    // cast is needed because posix_spawn takes pointers to non-const char.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Mode 0600 keeps the output readable by its owner only; the one caller has an access token
    // written there.
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, (out_path + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    // Waiting first means the child has finished writing before the file is read.
    waitpid(pid, &status, 0);
    std::ifstream in(out_path);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A loopback port nothing listens on. A plain socket, closed at once: a listener left
// open here would share the port with the server (address reuse) and take some of its
// connections.
int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // Zero initialisation leaves the port at 0, which asks the kernel to choose one; getsockname
    // then reports its choice.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        std::perror("free port");
        std::exit(1);
    }
    close(fd);
    return ntohs(addr.sin_port);
}

// The database server with the proxy mounted, authentication on, one API token.
struct DatabaseServer {
    std::string dir;
    std::string token;
    int port = 0;
    pid_t pid = -1;

    DatabaseServer(const std::string& provider_base) {
        // The process id in the name keeps benches that run at the same time apart.
        dir = (std::filesystem::temp_directory_path() / fmt::format("llm-bench-{}", getpid())).string();
        std::filesystem::create_directories(dir);
        port = free_port();
        std::string config = dir + "/config.yaml";
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before the server reads it. Doubled braces are literal ones for fmt, while {0} and {1}
        // are the directory and the fixture's address.
        std::ofstream(config) << fmt::format(
            "http:\n  auth:\n    token_file: {0}/tokens.yaml\n    user_file: {0}/users.yaml\n"
            "llm:\n  enabled: true\n  provider: openai\n  model: gpt-4o\n  openai_api_key: sk-bench-0123456789\n"
            "  openai_base_url: {1}\n"
            "databases:\n  - {{name: main, host: 127.0.0.1, port: 1, database: none, user: nobody, sslmode: disable}}\n",
            dir, provider_base);
        auto out = run({PGMCP_SERVER_BINARY, "-config", config, "-add-token", "-token-note", "bench"}, dir + "/token.txt");
        auto at = out.find("Token: ");
        if (at == std::string::npos) {
            std::fprintf(stderr, "token: %s\n", out.c_str());
            std::exit(1);
        }
        // Skips the 7 characters of the label and takes the next 44, leaving out whatever the
        // program prints after them.
        token = out.substr(at + 7, 44);
        std::vector<std::string> argv = {PGMCP_SERVER_BINARY, "-http", "-addr", fmt::format("127.0.0.1:{}", port),
                                         "-config", config};
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 2, (dir + "/server.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        // Ready once the port takes connections.
        for (int i = 0; i < 600; ++i) {
            int fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(static_cast<std::uint16_t>(port));
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bool up = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
            close(fd);
            if (up) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        std::fprintf(stderr, "the database server did not start\n");
        std::exit(1);
    }
    ~DatabaseServer() {
        // The check matters because kill treats 0 and -1 as a process group and as every process
        // it may signal.
        if (pid > 0) {
            kill(pid, SIGTERM);
            // Wait for the exit before removing the directory, which holds the server's config and
            // log.
            waitpid(pid, nullptr, 0);
        }
        std::filesystem::remove_all(dir);
    }
    std::string url(const std::string& path) const { return fmt::format("http://127.0.0.1:{}{}", port, path); }
};

}  // namespace

int main(int argc, char** argv) {
    int chunks = argc > 1 ? std::atoi(argv[1]) : 10000;
    int interval_us = argc > 2 ? std::atoi(argv[2]) : 250;
    // Shared with the handler, which runs on the fixture's side. main sets it before each pair of
    // requests, and the handler reads it once per request, so the pace stays fixed within a
    // stream.
    auto pace = std::make_shared<std::atomic<int>>(0);
    Server provider;
    provider.svr.Post("/v1/chat/completions", [chunks, pace](const ::tellan::testing::Request&, ::tellan::testing::Response& res) {
        int every = pace->load();
        res.set_chunked_content_provider("text/event-stream", [chunks, every](std::size_t, ::tellan::testing::Sink& sink) {
            auto start = Clock::now();
            for (int i = 0; i < chunks; ++i) {
                // Deadlines count from the start, not from the previous chunk, so delays do not
                // add up: at 250 us, chunk 4 is due at 1000 us even if chunk 3 was late.
                if (every > 0) std::this_thread::sleep_until(start + std::chrono::microseconds(every) * i);
                // The stamp is taken while the event is built, just before the write, so latency
                // covers the write, the transport and the reader's parsing.
                std::string e = fmt::format("data: {{\"choices\":[{{\"delta\":{{\"content\":\"{}\"}}}}]}}\n\n", now_ns());
                // A failed write means the reader has gone, so the stream is given up.
                if (!sink.write(e.data(), e.size())) return false;
            }
            std::string tail =
                "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n"
                "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":1,\"total_tokens\":2}}\n\n"
                "data: [DONE]\n\n";
            sink.write(tail.data(), tail.size());
            sink.done();
            return true;
        });
    });
    provider.start();

    // Comes after start, because the config needs the fixture's port. Being declared later, it is
    // also destroyed first, so the proxy goes down before its upstream.
    DatabaseServer server(provider.url("/v1"));
    auto line = [](const char* name, const Road& r) {
        std::printf("%-8s %6zu chunks  %10.0f chunks/s  latency p50 %8.1f us  p99 %8.1f us\n", name, r.latency_us.size(),
                    static_cast<double>(r.latency_us.size()) / r.seconds, percentile(r.latency_us, 0.5),
                    percentile(r.latency_us, 0.99));
    };
    bool complete = true;
    for (int every : {0, interval_us}) {
        pace->store(every);
        if (every == 0) std::printf("flat out:\n");
        else std::printf("paced, one chunk every %d us:\n", every);
        Road d = direct(provider.url("/v1"));
        Road p = proxied(server.url("/api/llm/v1/chat/stream"), server.token);
        line("direct", d);
        line("proxy", p);
        // A difference between percentiles of two separate streams, not a percentile of per-chunk
        // differences, so noise can make it negative.
        std::printf("added by the proxy per chunk: p50 %.1f us  p99 %.1f us\n",
                    percentile(p.latency_us, 0.5) - percentile(d.latency_us, 0.5),
                    percentile(p.latency_us, 0.99) - percentile(d.latency_us, 0.99));
        // The proxy must deliver as many text chunks as were sent. Lost or merged chunks would
        // distort the latencies, so they turn the exit code into 1.
        complete = complete && d.latency_us.size() == static_cast<std::size_t>(chunks) && p.latency_us.size() == d.latency_us.size();
    }
    return complete ? 0 : 1;
}
