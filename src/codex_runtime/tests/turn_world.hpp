// A desktop process's agent runtime against the gateway fixture: a signed-in account, a
// conversation bound to a workspace in the build tree, the agent commands behind a
// dispatcher, and the pages' channels recorded.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "ai_channels/channel_store.hpp"
#include "app/account.hpp"
#include "app/app_state.hpp"
#include "app/command_params.hpp"
#include "app/command_table.hpp"
#include "app/dispatch.hpp"
#include "app/managed_state.hpp"
#include "app/workspace_settings.hpp"
#include "codex_runtime/codex_state.hpp"
#include "codex_runtime/commands.hpp"
#include "codex_runtime/threads.hpp"
#include "identity_fixture.hpp"
#include "image_inputs/image_store.hpp"
#include "services_harness.hpp"
#include "services/account.hpp"
#include "services/service_state.hpp"
#include "tellan/base/base64.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/core/tile_image.hpp"
#include "tellan/platform/credential_store.hpp"
#include "tellan/records/channel_records.hpp"

namespace tellan::codex_runtime::testing {

namespace stdfs = std::filesystem;
using services::testing::StreamEvent;
using services::testing::text_answer;
using services::testing::generation_record;
using services::testing::ScopedEnv;

inline constexpr const char* kConversation = "7f0e8a52-1c1d-4f7e-9a0b-3c2d1e0f9a11";

inline std::string uuid(int n) {
    char text[37];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
    return text;
}

// Beside the test program: Codex's sandbox hides the temporary folder.
inline stdfs::path fresh_dir(const std::string& name) {
    auto dir = stdfs::read_symlink("/proc/self/exe").parent_path() / "codex-runtime-test-data" /
               (std::to_string(::getpid()) + "-" + name);
    stdfs::remove_all(dir);
    stdfs::create_directories(dir);
    return dir;
}

// True when the build tree lies in the temporary folder, which Codex's sandbox replaces.
inline bool sandbox_hides_build_tree() {
    std::error_code ec;
    auto temp = stdfs::canonical(stdfs::temp_directory_path(), ec);
    if (ec) return false;
    auto here = stdfs::read_symlink("/proc/self/exe").lexically_relative(temp);
    return !here.empty() && *here.begin() != "..";
}

// Messages the pages' channels received, by channel number.
struct Pages {
    std::mutex mutex;
    std::condition_variable arrived;
    std::map<std::uint32_t, std::vector<json::Value>> channels;
    // Channels of pages that are gone, with the sends refused on each.
    std::map<std::uint32_t, int> closed;

    void close(std::uint32_t channel) {
        std::lock_guard lock(mutex);
        closed.emplace(channel, 0);
    }
    int refused(std::uint32_t channel) {
        std::lock_guard lock(mutex);
        return closed[channel];
    }

    std::vector<json::Value> events(std::uint32_t channel) {
        std::lock_guard lock(mutex);
        return channels[channel];
    }
    // The channel's events, which it then no longer holds.
    std::vector<json::Value> take(std::uint32_t channel) {
        std::lock_guard lock(mutex);
        return std::exchange(channels[channel], {});
    }
    // Waits until the channel holds an event matching `match`.
    bool wait_for(std::uint32_t channel, const std::function<bool(const json::Value&)>& match,
                  std::chrono::seconds limit = std::chrono::seconds(60)) {
        std::unique_lock lock(mutex);
        return arrived.wait_for(lock, limit, [&] {
            for (const auto& event : channels[channel])
                if (match(event)) return true;
            return false;
        });
    }
};

struct World {
    explicit World(const std::string& name)
        : root(fresh_dir(name)),
          state_home("XDG_STATE_HOME", (root / "state").string()),
          codex_exe("TELLAN_CODEX_EXE", TELLAN_TEST_CODEX_EXE),
          node("TELLAN_CODEX_NODE", TELLAN_TEST_NODE),
          dispatcher(state, table, false) {
        // The build's runtime folder and reaper, as beside an installed program.
        app::process_paths().resource_dir.set(TELLAN_TEST_RESOURCE_DIR);
        auto app = std::make_shared<app::AppState>();
        app->data_dir = root / "data";
        app->ledger_path = app->data_dir / "agent-tasks.sqlite";
        stdfs::create_directories(app->data_dir);
        state.manage(app);
        std::ofstream(root / "agent-services.json")
            << "{\"identityOrigin\":\"" << gateway.origin() << "\",\"gatewayOrigin\":\"" << gateway.origin() << "\"}";
        services = std::make_shared<services::ServiceState>(
            root / "agent-services.json", std::make_shared<platform::MemoryCredentialStore>(),
            [](const std::string&) -> std::expected<void, std::string> { return {}; });
        state.manage(services);
        state.manage(std::make_shared<app::AccountSource>(
            app::AccountSource{[this]() { return services::current_user_id(*services); }}));
        sign_in();
        // The channel store: context preferences and the conversation's spending.
        channels = std::make_shared<ai_channels::AiChannels>(ai_channels::AiChannels{root / "channels"});
        state.manage(channels);
        // CodexState and the sign-out stop, as the program's set-up makes them.
        app::SetupSteps steps;
        add_setup_steps(steps);
        for (const auto& step : steps.managed_state) EXPECT_TRUE(step.run(state, *app));
        codex = state.shared<CodexState>();
        state.manage(std::make_shared<app::ChannelSink>(app::ChannelSink{
            [this](std::string_view, std::uint64_t, std::uint32_t channel, std::string text) {
                std::lock_guard lock(pages.mutex);
                if (auto gone = pages.closed.find(channel); gone != pages.closed.end()) return ++gone->second, false;
                pages.channels[channel].push_back(json::parse(text).value());
                pages.arrived.notify_all();
                return true;
            }}));
        add_codex_commands(table);
        workspace = root / "workspace";
        stdfs::create_directories(workspace);
        bind(kConversation);
    }
    ~World() {
        dispatcher.drain();
        codex_state_reset(*codex);
    }

    void sign_in(const std::string& user = "user-1") {
        gateway.user_id = user;
        EXPECT_TRUE(services::store_account_tokens(
            *services, services::Tokens{gateway.origin(), services::testing::ServiceFixture::token('a', 9),
                                        services::testing::ServiceFixture::token('r', 9), user,
                                        services::unix_now_secs() + 3600}));
    }

    void bind(const std::string& conversation, WorkspacePermission permission = WorkspacePermission::confirmEach) {
        auto saved = app::save_workspace_settings(state.get<app::AppState>(), state, conversation, workspace.string(),
                                                  permission);
        EXPECT_TRUE(saved) << saved.error();
    }

    std::future<app::InvokeReply> call(std::string_view command, json::Value payload) {
        auto reply = std::make_shared<std::promise<app::InvokeReply>>();
        auto answered = reply->get_future();
        dispatcher.invoke(command, std::move(payload), [reply](app::InvokeReply r) { reply->set_value(std::move(r)); });
        return answered;
    }

    json::Value turn_args(const std::string& run, std::uint32_t channel, const std::string& input = "check the workspace",
                          const std::string& conversation = kConversation) {
        return json::object({{"runId", run},
                             {"conversationId", conversation},
                             {"input", input},
                             {"history", json::Value(json::Array{})},
                             {"events", "__CHANNEL__:" + std::to_string(channel)}});
    }

    // The pooled host of the account's conversation, or 0.
    pid_t host_pid(const std::string& conversation = kConversation, const std::string& user = "user-1") {
        std::lock_guard lock(codex->hosts->mutex);
        auto it = codex->hosts->hosts.find(user + ":" + conversation);
        return it == codex->hosts->hosts.end() ? 0 : it->second->child->pid();
    }

    stdfs::path root;
    ScopedEnv state_home, codex_exe, node;
    services::testing::ServiceFixture gateway;
    app::ManagedState state;
    app::CommandTable table;
    app::Dispatcher dispatcher;
    std::shared_ptr<services::ServiceState> services;
    std::shared_ptr<CodexState> codex;
    std::shared_ptr<ai_channels::AiChannels> channels;
    Pages pages;
    stdfs::path workspace;
};

// The direct children of a process.
inline std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> out;
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    long child = 0;
    while (in >> child) out.push_back(static_cast<pid_t>(child));
    return out;
}

// The outputs of the tool calls the model's last request carried.
inline std::vector<std::string> call_outputs(World& world) {
    std::vector<std::string> out;
    const auto bodies = world.gateway.bodies("POST /api/agent/codex/generations/stream");
    if (bodies.empty()) return out;
    const json::Value request = json::parse(bodies.back()).value()["request"];
    for (const auto& item : request["input"].as_array()) {
        const json::Value* type = item.find("type");
        if (type && type->is_string() && type->as_string() == "function_call_output") {
            const json::Value& output = item["output"];
            out.push_back(output.is_string() ? output.as_string() : json::to_text(output));
        }
    }
    return out;
}

// One scripted model answer calling the given tools, each {id, name, arguments}.
inline std::string calls(std::initializer_list<std::tuple<const char*, const char*, json::Value>> list) {
    json::Array out;
    for (const auto& [id, name, args] : list)
        out.push_back(json::object({{"id", id}, {"function", json::object({{"name", name}, {"arguments", json::to_text(args)}})}}));
    return json::to_text(json::Value(std::move(out)));
}

// user-1's route on the sponsor "sp-1" (revision "rev-7") and its model "sponsored-flash".
inline records::RouteSnapshot sponsored_route() {
    records::ChannelModel model;
    model.id = "sponsored-flash";
    model.name = "Sponsored flash";
    model.contextWindow = 96000;
    model.maxOutputTokens = 4096;
    return {"user-1", "sponsored", std::nullopt, model,
            records::SponsorRoute{"sp-1", "Sponsor One", "rev-7", "chatCompletions"}};
}

// A PNG stored as an image of the account's conversation, `shade` its grey: the record.
inline image_inputs::ImageAttachment add_image(World& world, std::uint8_t shade,
                                               const std::string& conversation = kConversation,
                                               const std::string& user = "user-1") {
    const core::RgbaImage picture{2, 2, std::vector<std::uint8_t>(16, shade)};
    auto added = image_inputs::add_image_attachment(world.state.get<app::AppState>().data_dir, user, conversation,
                                                    "dot.png", base64::encode(core::encode_png(picture).value()));
    EXPECT_TRUE(added) << added.error();
    return added.value_or(image_inputs::ImageAttachment{});
}

// The data URL the model is given for a stored image.
inline std::string image_url(World& world, const image_inputs::ImageAttachment& image) {
    std::uint64_t total = 0;
    return image_inputs::image_data_url(world.state.get<app::AppState>().data_dir, "user-1", image.conversationId,
                                        image.id, total)
        .value_or("");
}

// The conversation the image's `.sent` marker names; empty without one.
inline std::string image_marker(World& world, const std::string& image_id, const std::string& user = "user-1") {
    auto dir = image_inputs::chat_images_dir(world.state.get<app::AppState>().data_dir, user);
    std::ifstream in(dir.value() / (image_id + ".sent"));
    return {std::istreambuf_iterator<char>(in), {}};
}

// The files under `folder`, links not followed, whose bytes hold `text`.
inline std::vector<std::string> files_holding(const stdfs::path& folder, const std::string& text) {
    std::vector<std::string> found;
    std::error_code ec;
    for (stdfs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (!stdfs::is_regular_file(it->symlink_status(ec))) continue;
        std::ifstream in(it->path(), std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(in), {}};
        if (bytes.find(text) != std::string::npos) found.push_back(it->path().lexically_relative(folder).string());
    }
    return found;
}

// The SQLite home of the account's conversation, where Codex keeps its databases.
inline stdfs::path conversation_sqlite_home(World& world, const std::string& conversation = kConversation,
                                            const std::string& user = "user-1") {
    return sqlite_home(world.codex->folder, user + ":" + conversation);
}

// The memory folder the SQLite home's log database links into; empty when it is no link.
inline stdfs::path memory_log_folder(const stdfs::path& sqlite_home) {
    std::error_code ec;
    const auto target = stdfs::read_symlink(sqlite_home / "logs_2.sqlite", ec);
    return ec ? stdfs::path() : target.parent_path();
}

inline json::Value reply_value(const app::InvokeReply& reply) {
    auto value = json::parse(reply.json);
    return value ? *value : json::Value();
}

}  // namespace tellan::codex_runtime::testing
