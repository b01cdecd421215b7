// Model downloads from a loopback model host serving generated model bytes: installation with
// its progress events, the size, digest and status failures, cancel and the busy slot, and
// the speech commands through the dispatcher.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "app/account.hpp"
#include "app/command_vocabulary.hpp"
#include "app/tests/app_fixture.hpp"
#include "app/tests/vocabulary_check.hpp"
#include "audio_inputs/audio_commands.hpp"
#include "audio_inputs/model_download.hpp"
#include "audio_inputs/speech_settings.hpp"
#include "helpers/route_server.hpp"
#include "speech_fixture.hpp"
#include "tellan/base/base64.hpp"
#include "tellan/base/json/reader.hpp"

namespace tellan::audio_inputs {
namespace {

namespace stdfs = std::filesystem;

// Runs a loopback model host whose answers the tests steer through the fields below: the status,
// the body, a transfer that stalls halfway, or a head that is held back. The handlers run outside
// the test's thread, so the requests and events they share are kept under `mutex`.
class ModelDownload : public testing::SpeechFolder {
protected:
    ModelDownload() {
        // Sends `/redirect/X` on to `/X`. It records nothing, so `paths` shows only requests that
        // reached the model route.
        server.Get("/redirect/(.*)", [this](const tellan::testing::Request& req, tellan::testing::Response& res) {
            res.set_redirect(server.url("/" + req.matches[1]));
        });
        // Matches a 40-digit hexadecimal revision followed by a model file name, the shape that
        // the fixture's catalogue produces.
        server.Get("/([0-9a-f]{40})/(ggml-[a-z]+\\.bin)", [this](const tellan::testing::Request& req,
                                                                  tellan::testing::Response& res) {
            std::unique_lock lock(mutex);
            // Recorded before the wait, so a test can see that the request has arrived while its
            // head is still held back. The wait gives up the mutex, which lets the test read
            // `paths`.
            paths.push_back(req.path);
            // No head until the test lets it go.
            held.wait(lock, [this] { return !hold_head; });
            if (status != 200) {
                res.status = status;
                return;
            }
            // The content provider below runs after this handler has returned, so it captures its
            // own copy of the bytes.
            const std::string bytes = body;
            if (!stall) {
                res.set_content(bytes, "application/octet-stream");
                return;
            }
            // Half the model, then nothing until the client goes away.
            res.set_chunked_content_provider("application/octet-stream", [bytes](std::size_t offset, tellan::testing::Sink& sink) {
                // Only the first call writes. Later calls pause 20 ms and report whether the
                // client is still connected; false ends the answer once the download has hung up.
                if (offset == 0) return sink.write(bytes.substr(0, bytes.size() / 2));
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                return sink.is_writable();
            });
        });
        // The port must be bound before server.url() can give the address for `model_host`.
        EXPECT_GT(server.bind_to_any_port(), 0);
        setup.model_host = server.url("/");
        // These are the bytes the catalogue lists for "base", so an unchanged fixture serves a
        // valid download of that model only.
        body = silent;
    }
    // The handlers use this object's members, so the server is stopped before any of them is
    // destroyed.
    ~ModelDownload() override { server.stop(); }

    // Keeps just the phase of each progress event. The lock is needed because some tests run the
    // download on another thread.
    Result<json::Value> download(std::string_view id) {
        return download_speech_model(setup, id, [this](std::string e) {
            std::lock_guard lock(mutex);
            events.push_back(json::parse(e).value()["phase"].as_string());
        });
    }
    // Every ending of a download, good or bad, must free the slot and leave no `.pending` file.
    void expect_no_leftovers() {
        EXPECT_FALSE(model_download_snapshot().value());
        for (const auto& entry : stdfs::directory_iterator(models()))
            EXPECT_NE(entry.path().extension(), ".pending") << entry.path();
    }

    tellan::testing::RouteServer server;
    std::mutex mutex;
    std::string body;
    int status = 200;
    bool stall = false;
    bool hold_head = false;
    // Signals a change of `hold_head` to a handler waiting to send its head.
    std::condition_variable held;
    std::vector<std::string> paths, events;
};

TEST_F(ModelDownload, ModelIsFetchedVerifiedAndRenamedIntoPlace) {
    // Neither an old partial file nor an older model may get in the way: the first must be gone at
    // the end and the second replaced.
    install("ggml-base.bin.pending", "left over from a crash");
    install("ggml-base.bin", "an older file");
    // Routes the download through one redirect before it reaches the model.
    setup.model_host = server.url("/redirect/");
    auto view = download("base");
    ASSERT_TRUE(view) << view.error().code << " " << view.error().message;
    // One request for the final address, with the revision of forty "a" characters from the
    // fixture's catalogue.
    EXPECT_EQ(paths, std::vector<std::string>{"/" + std::string(40, 'a') + "/ggml-base.bin"});
    // The number of progress events depends on how the bytes arrive, so only the last two are
    // fixed.
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2], "verifying");
    EXPECT_EQ(events.back(), "complete");
    EXPECT_EQ(fs::read_file(models() / "ggml-base.bin").value(), silent);
    // The view lists models in catalogue order, which puts "base" at index 0.
    EXPECT_TRUE((*view)["models"].as_array()[0]["available"].as_bool());
    EXPECT_TRUE(ensure_speech_model(setup, "base"));
    expect_no_leftovers();
}

TEST_F(ModelDownload, FailuresLeaveTheInstalledModelAndNoPartialFile) {
    // This text is no valid model, yet it must survive: a failed download leaves whatever stood
    // under the name.
    install("ggml-base.bin", "installed");
    struct Case {
        std::string name;
        int status;
        std::string body;
        std::string code, message;
        bool verifying;
    };
    // The same size with one bit changed, so only the digest can tell it apart.
    auto other = silent;
    other[10] ^= 1;
    // A body one byte too long fails before the "verifying" phase, while one that is a byte short
    // gets that far and fails there. The last column records this difference.
    const std::vector<Case> cases = {
        {"not found", 404, "", "AUDIO_DOWNLOAD_FAILED", "转写模型下载服务暂不可用", false},
        {"server error", 503, "", "AUDIO_DOWNLOAD_FAILED", "转写模型下载服务暂不可用", false},
        {"one byte more", 200, silent + "x", "AUDIO_MODEL_INVALID", "下载的转写模型大小异常", false},
        {"one byte less", 200, silent.substr(1), "AUDIO_MODEL_INVALID", "下载的转写模型校验失败，请重试", true},
        {"other digest", 200, other, "AUDIO_MODEL_INVALID", "下载的转写模型校验失败，请重试", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        status = c.status;
        body = c.body;
        events.clear();
        auto outcome = download("base");
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().code, c.code);
        EXPECT_EQ(outcome.error().message, c.message);
        // Events are cleared for each case, so a "verifying" found here belongs to this download.
        EXPECT_EQ(std::find(events.begin(), events.end(), "verifying") != events.end(), c.verifying);
        EXPECT_EQ(fs::read_file(models() / "ggml-base.bin").value(), "installed");
        expect_no_leftovers();
    }
    // Model ids are case-sensitive.
    EXPECT_EQ(download("Base").error().message, "未找到此音频转写模型");
    // Taken while the server is up; once it has stopped, the same port gives an address where the
    // connection fails.
    const int port = server.port();
    server.stop();
    setup.model_host = fmt::format("http://127.0.0.1:{}/", port);
    EXPECT_EQ(download("base").error().message, "转写模型下载失败，请检查网络后重试");
    // The host is still down at this point, so getting this message instead of the connection
    // error shows that the proxy lookup comes first and ends the download.
    setup.proxy_for_url = [](std::string_view) -> std::expected<std::optional<std::string>, std::string> {
        return std::unexpected(std::string("unreadable"));
    };
    EXPECT_EQ(download("base").error().message, "无法读取模型下载网络设置");
    expect_no_leftovers();
}

TEST_F(ModelDownload, CancelStopsAStalledTransferAndTheSlotServesOneDownload) {
    stall = true;
    // The download blocks its thread until it is cancelled, so it runs beside the test.
    auto running = std::async(std::launch::async, [this] { return download("base"); });
    // The first half has arrived once the slot reports it.
    while (running.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
        // The loop also ends when the download finishes early, so an unexpected failure shows up
        // in the checks below instead of hanging the test.
        auto snapshot = model_download_snapshot().value();
        if (snapshot && snapshot->downloaded > 0) break;
    }
    // The slot is shared by all models: "tiny" is refused while "base" is arriving.
    EXPECT_EQ(download("tiny").error().message, "已有转写模型正在下载");
    // "tiny" is neither installed nor being fetched, but a removal is refused during any download.
    EXPECT_EQ(remove_speech_model(setup, "tiny").error().message, "请等当前转写或下载结束后再删除模型");
    ASSERT_TRUE(cancel_model_download());
    auto outcome = running.get();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, "AUDIO_CANCELLED");
    EXPECT_EQ(outcome.error().message, "转写模型下载已取消");
    expect_no_leftovers();
    // Nothing was installed before, so a cancelled transfer must not leave half a model under the
    // final name.
    EXPECT_FALSE(stdfs::exists(models() / "ggml-base.bin"));
    // The slot is free again after a cancel, and a new download of the same model runs to its end.
    stall = false;
    EXPECT_TRUE(download("base"));
}

constexpr const char* kCommands[] = {"audio_settings_get",  "audio_settings_set",   "audio_model_remove",
                                     "audio_model_cancel",  "audio_model_download", "audio_attachment_add",
                                     "audio_transcription_cancel"};

// A host that takes the request and sends no head: a cancel ends the wait, with nothing left.
TEST_F(ModelDownload, CancelEndsAWaitForTheAnswersHead) {
    hold_head = true;
    auto running = std::async(std::launch::async, [this] { return download("base"); });
    // Waits until the host has the request. The yield stands in the loop's step, after the lock of
    // each round is released, so the handler can get the mutex.
    for (;; std::this_thread::yield()) {
        std::lock_guard lock(mutex);
        if (!paths.empty()) break;
    }
    ASSERT_TRUE(cancel_model_download());
    // The result is only stored here. Asserting at once could leave the test with the handler
    // still blocked, and the future's destructor would then wait for the download.
    const bool ended = running.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    {
        // Changed under the mutex, so a handler that is just about to wait cannot miss the
        // notification.
        std::lock_guard lock(mutex);
        hold_head = false;
    }
    held.notify_all();
    ASSERT_TRUE(ended) << "the download went on waiting for the head";
    auto outcome = running.get();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), CommandError("AUDIO_CANCELLED", "转写模型下载已取消"));
    expect_no_leftovers();
}

TEST_F(ModelDownload, CommandsFollowTheirRowsAndAnswerThroughTheDispatcher) {
    app::testing::AppHarness h;
    // Gives the commands a fixed account, `user-1`.
    h.state().emplace<app::AccountSource>(app::AccountSource{[]() -> Result<std::string> { return std::string("user-1"); }});
    app::SetupSteps steps;
    add_setup_steps(steps);
    for (const auto& step : steps.managed_state) EXPECT_TRUE(step.run(h.state(), h.app()));
    for (const auto& add : steps.commands) add(h.table());
    // Assigned after the managed-state steps have run, so that the commands work on the scratch
    // folder and the loopback host.
    h.state().get<SpeechSetup>() = setup;
    std::mutex seen_lock;
    std::vector<std::string> seen;
    // Collects channel messages as "id:json", for example `7:{...}` for channel 7, so one
    // comparison covers both the target and the content.
    h.state().emplace<app::ChannelSink>(
        app::ChannelSink{[&](std::string_view, std::uint64_t, std::uint32_t id, std::string json) {
            std::lock_guard lock(seen_lock);
            seen.push_back(std::to_string(id) + ":" + json);
            return true;
        }});

    // Each command must be in the vocabulary and in the table with the same kind. Parameters are
    // compared only where the row yields a description of them.
    for (std::string name : kCommands) {
        const auto* row = app::vocabulary_entry(name);
        ASSERT_NE(row, nullptr) << name;
        ASSERT_NE(h.table().find(name), nullptr) << name;
        EXPECT_EQ(h.table().find(name)->kind, row->kind) << name;
        if (auto params = app::vocabulary_params(*row))
            EXPECT_TRUE(app::testing::MatchesRow(h.table().find(name)->params, *params)) << name;
    }
    auto downloaded = h.call_json("audio_model_download", R"({"modelId":"base","onProgress":"__CHANNEL__:7"})");
    ASSERT_TRUE(downloaded.ok) << downloaded.json;
    ASSERT_FALSE(seen.empty());
    // The last event must report the whole model: `downloaded` and `total` are both its size.
    EXPECT_EQ(seen.back(), fmt::format(R"(7:{{"downloaded":{0},"phase":"complete","total":{0}}})", silent.size()));
    // Works only because the download above has installed "base"; a save refuses a model that is
    // missing.
    auto saved = h.call_json("audio_settings_set", R"({"model":"base","language":"en"})");
    ASSERT_TRUE(saved.ok) << saved.json;
    EXPECT_EQ(json::parse(h.call_json("audio_settings_get", "{}").json).value()["language"].as_string(), "en");
    // A cancel with no download running succeeds.
    EXPECT_EQ(h.call_json("audio_model_cancel", "{}").json, "null");

    const std::string conversation = random_uuid_v4(), request = random_uuid_v4();
    // The WAV holds 8000 samples at 16000 per second, which is half a second of tone. `base64`
    // carries other bytes than `wavBase64`.
    auto added = h.call("audio_attachment_add",
                        json::object({{"conversationId", json::Value(conversation)},
                                      {"requestId", json::Value(request)},
                                      {"name", "take.2.wav"},
                                      {"base64", json::Value(base64::encode("file"))},
                                      {"wavBase64", json::Value(base64::encode(testing::transcription_wav(8000)))}}));
    ASSERT_TRUE(added.ok) << added.json;
    EXPECT_NE(added.json.find(R"("kind":"audio")"), std::string::npos) << added.json;
    EXPECT_EQ(h.call("audio_transcription_cancel", json::object({{"conversationId", json::Value(conversation)},
                                                                 {"requestId", json::Value(request)}}))
                  .json,
              "null");
    // The registry is process-wide and a removal is refused while a transcription runs, so the
    // request is finished first.
    finish_transcription(request);
    auto removed = h.call_json("audio_model_remove", R"({"modelId":"base"})");
    ASSERT_TRUE(removed.ok) << removed.json;
    // A number in place of the id string is refused.
    EXPECT_FALSE(h.call_json("audio_model_remove", R"({"modelId":7})").ok);
}

TEST_F(ModelDownload, TheTestChannelIsTakenOnlyUnderAutomationWithACatalogueAndAnHttpsHost) {
    const auto good = root / "catalogue.json", bad = root / "bad.json";
    ASSERT_TRUE(fs::atomic_write(good, setup.catalogue));
    // Valid JSON that is not a catalogue.
    ASSERT_TRUE(fs::atomic_write(bad, "{\"models\":7}"));
    const auto missing = root / "absent.json";
    struct Case {
        bool automation;
        const stdfs::path* file;
        const char* host;
        const char* code;  // nullptr: no channel; "": a channel
    };
    // Without automation, a file or a host there is no channel and no error. Once all three are
    // given, a bad value is an error: an absent file, a text that is no catalogue, an address with
    // plain http, or one without the final "/".
    const Case cases[] = {
        {false, &good, "https://127.0.0.1:1/m/", nullptr},
        {true, nullptr, "https://127.0.0.1:1/m/", nullptr},
        {true, &good, nullptr, nullptr},
        {true, &missing, "https://127.0.0.1:1/m/", "AUDIO_RUNTIME_INVALID"},
        {true, &bad, "https://127.0.0.1:1/m/", "AUDIO_RUNTIME_INVALID"},
        {true, &good, "http://127.0.0.1:1/m/", "AUDIO_RUNTIME_INVALID"},
        {true, &good, "https://127.0.0.1:1/m", "AUDIO_RUNTIME_INVALID"},
        {true, &good, "https://127.0.0.1:1/m/", ""},
    };
    for (const auto& c : cases) {
        // Named so that the string outlives the call, which gets only a pointer into it.
        const auto file = c.file ? c.file->string() : std::string();
        auto channel = speech_test_channel(c.automation, c.file ? file.c_str() : nullptr, c.host, "/ca.pem");
        SCOPED_TRACE(fmt::format("{} {} {}", c.automation, file, c.host ? c.host : "-"));
        // Tested first, because the next branch reads through `c.code`.
        if (c.code == nullptr) {
            ASSERT_TRUE(channel);
            // Success holding nothing, as opposed to the error of the last branch.
            EXPECT_FALSE(channel->has_value());
        } else if (*c.code == '\0') {
            ASSERT_TRUE(channel && channel->has_value());
            EXPECT_EQ((*channel)->catalogue, setup.catalogue);
            EXPECT_EQ((*channel)->ca_file, "/ca.pem");
        } else {
            ASSERT_FALSE(channel);
            EXPECT_EQ(channel.error().code, c.code);
        }
    }
}

}  // namespace
}  // namespace tellan::audio_inputs
