/*
 * Connects speech settings, model handling, audio attachments and transcription cancelling to the
 * command table, and builds the set-up that the handlers read. The handlers are thin: they fetch
 * SpeechSetup from the managed state, or a lookup for the signed-in user, and pass the request on.
 * A test channel can replace the model catalogue and host. It is validated, stored once under a
 * mutex and copied into the set-up when the managed-state step runs, so it has to be stored before
 * that step.
 */
#include "audio_inputs/audio_commands.hpp"

#include <mutex>

#include "app/account.hpp"
#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "app/managed_state.hpp"
#include "app/network_settings.hpp"
#include "audio_inputs/model_download.hpp"
#include "audio_inputs/speech_settings.hpp"
#include "audio_inputs/transcription.hpp"
#include "tellan/base/fs/atomic_write.hpp"

namespace tellan::audio_inputs {
namespace {

std::mutex test_channel_mutex;
std::optional<SpeechTestChannel> test_channel;

// Returns a copy made under the lock, so the caller can read the strings after the mutex is free
// again.
std::optional<SpeechTestChannel> current_test_channel() {
    std::lock_guard lock(test_channel_mutex);
    return test_channel;
}

// Relies on the "speech" step of add_setup_steps having put a SpeechSetup into the state before a
// command runs.
const SpeechSetup& setup_of(const app::ManagedState& state) { return state.get<SpeechSetup>(); }

// The user is looked up when the returned function is called, not when it is made. It holds the
// state by reference, so it must not outlive that state.
CurrentUser user_of(const app::ManagedState& state) {
    return [&state] { return app::signed_in_user_id(state); };
}

Result<json::Value> audio_settings_get(app::CommandContext& ctx) { return speech_settings_view(setup_of(ctx.state)); }

Result<json::Value> audio_settings_set(app::CommandContext& ctx, std::string model, std::string language) {
    return set_speech_settings(setup_of(ctx.state), model, language);
}

Result<json::Value> audio_model_remove(app::CommandContext& ctx, std::string modelId) {
    return remove_speech_model(setup_of(ctx.state), modelId);
}

// Needs no context, because the download slot and its cancel flag are shared by the whole process.
Result<void> audio_model_cancel(app::CommandContext&) { return cancel_model_download(); }

Result<json::Value> audio_model_download(app::CommandContext& ctx, std::string modelId, app::Channel onProgress) {
    return download_speech_model(setup_of(ctx.state), modelId, [&onProgress](std::string event) {
        // The sink is also called from the libcurl write callback, and an exception must not
        // unwind through C frames. A progress event that cannot be sent is dropped and the
        // download goes on.
        try {
            onProgress.send(std::move(event));
        } catch (...) {
        }
    });
}

Result<records::DocumentAttachment> audio_attachment_add(app::CommandContext& ctx, std::string conversationId,
                                                         std::string requestId, std::string name, std::string base64,
                                                         std::string wavBase64) {
    return add_audio_attachment(setup_of(ctx.state), user_of(ctx.state),
                                {std::move(conversationId), std::move(requestId), std::move(name), std::move(base64),
                                 std::move(wavBase64)});
}

Result<void> audio_transcription_cancel(app::CommandContext& ctx, std::string conversationId, std::string requestId) {
    return cancel_audio_transcription(user_of(ctx.state), conversationId, requestId);
}

}  // namespace

void add_audio_commands(app::CommandTable& table) {
    // The names in braces follow the order of each handler's parameters after ctx, so a changed
    // parameter list has to be changed here as well.
    table.add("audio_settings_get", app::sync_command(&audio_settings_get, {}));
    table.add("audio_settings_set", app::async_command(&audio_settings_set, {"model", "language"}));
    table.add("audio_model_remove", app::sync_command(&audio_model_remove, {"modelId"}));
    table.add("audio_model_cancel", app::sync_command(&audio_model_cancel, {}));
    table.add("audio_model_download", app::async_command(&audio_model_download, {"modelId", "onProgress"}));
    table.add("audio_attachment_add",
              app::async_command(&audio_attachment_add, {"conversationId", "requestId", "name", "base64", "wavBase64"}));
    table.add("audio_transcription_cancel", app::sync_command(&audio_transcription_cancel, {"conversationId", "requestId"}));
}

void add_setup_steps(app::SetupSteps& steps) {
    steps.commands.push_back(add_audio_commands);
    steps.managed_state.push_back({"speech", [](app::ManagedState& state, const app::AppState& app_state)
                                                 -> std::expected<void, std::string> {
        SpeechSetup setup;
        setup.data_dir = app_state.data_dir;
        setup.runtime_candidates = speech_runtime_candidates;
        // The proxy is asked for with the final URL at each download, rather than being fixed at
        // start-up.
        setup.proxy_for_url = [](std::string_view url) { return app::network_proxy_for_url(url); };
        // Without a test channel these three fields keep the defaults of SpeechSetup.
        if (auto channel = current_test_channel()) {
            setup.catalogue = channel->catalogue;
            setup.model_host = channel->model_host;
            setup.extra_ca_file = channel->ca_file;
        }
        state.emplace<SpeechSetup>(std::move(setup));
        return {};
    }});
}

Result<std::optional<SpeechTestChannel>> speech_test_channel(bool automation, const char* catalogue_file,
                                                             const char* model_host, const char* ca_file) {
    // Having no channel is a normal outcome and not an error: automation off, or a missing
    // catalogue file or host, gives an empty optional. The CA file alone may be left out.
    if (!automation || !catalogue_file || !model_host) return std::nullopt;
    SpeechTestChannel channel{.model_host = model_host, .ca_file = ca_file ? ca_file : ""};
    auto text = fs::read_file(catalogue_file);
    if (!text) return fail("AUDIO_RUNTIME_INVALID", "无法读取测试音频模型目录");
    channel.catalogue = std::move(*text);
    // speech_model_catalogue reads only the catalogue field, so an otherwise default set-up is
    // enough to find out whether the text parses.
    SpeechSetup probe;
    probe.catalogue = channel.catalogue;
    if (auto catalogue = speech_model_catalogue(probe); !catalogue) return std::unexpected(catalogue.error());
    // The closing slash is required because the download URL is made by appending the revision
    // directly to the host.
    if (!channel.model_host.starts_with("https://") || !channel.model_host.ends_with("/"))
        return fail("AUDIO_RUNTIME_INVALID", "测试音频模型地址无效");
    return channel;
}

void use_speech_test_channel(SpeechTestChannel channel) {
    std::lock_guard lock(test_channel_mutex);
    // The first channel wins; a later call changes nothing.
    if (!test_channel) test_channel = std::move(channel);
}

}  // namespace tellan::audio_inputs
