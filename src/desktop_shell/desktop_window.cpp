// Wires the shell to the embedded front end, the permission check and the dispatcher.
#include "desktop_shell/desktop_window.hpp"

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "app/capabilities.hpp"
#include "app/command_params.hpp"
#include "app/command_table.hpp"
#include "app/dispatch.hpp"
#include "app/clean_quit.hpp"
#include "app/first_window.hpp"
#include "app/managed_state.hpp"
#include "app/startup.hpp"
#include "desktop_shell/desktop_tray.hpp"
#include "desktop_shell/quit.hpp"
#include "data_asset_protocol/data_scheme.hpp"
#include "desktop_shell/startup_window.hpp"
#include "raster_protocol/raster_scheme.hpp"
#include "tellan/embedded/app_config.hpp"
#include "tellan/embedded/app_origin.hpp"
#include "tellan/embedded/asset_table.hpp"
#include "tellan/embedded/command_authority.hpp"
#include "tellan/shell/app_fonts.hpp"
#include "tellan/shell/shell.hpp"
#include "tellan/shell/single_instance.hpp"
#include "tellan/shell/user_language.hpp"
#include "terrain_protocol/terrain_scheme.hpp"

namespace {

// The web view's script engine starts a thread while the program is being loaded, before
// main() can block the stop signals for every thread; a stop signal landing there would
// end the process outright. Blocking them before any library initialiser runs keeps them
// for the thread that waits for them (the event loop, or the background runtime's loop).
void block_stop_signals_at_load(int, char**, char**) {
    // A new thread inherits the signal mask of the thread that creates it, so blocking here also
    // covers the threads that library initialisers start afterwards.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
}

// Entries of .preinit_array run before the constructors of the program and its shared libraries.
// The linker accepts that section only in an executable, so this code must be linked into the
// program itself. Nothing refers to the pointer by name, and gnu::used keeps it from being
// dropped.
[[gnu::used, gnu::section(".preinit_array")]] void (*const block_stop_signals_entry)(int, char**, char**) =
    block_stop_signals_at_load;

}  // namespace

namespace tellan::desktop_shell {

namespace {

// The page icon of the front end doubles as the window and tray icon.
constexpr std::string_view kIconAsset = "/tellan-symbol.png";
constexpr std::uint32_t kIconSize = 32;
// The files of the page's Chinese face, one for each range of characters.
constexpr std::string_view kChineseFaceAssets = "/fonts/noto-sans-sc-";

// A plain bool without a lock: run_desktop_window reads it once while filling the shell options,
// so a later change does not reach a shell that already exists.
bool test_automation = false;

void print_line(const std::string& line) {
    // The newline is joined on first so that a single fputs writes the whole line; stdio locks the
    // stream for each call, which keeps lines from different threads apart.
    std::string text = line + "\n";
    std::fputs(text.c_str(), stderr);
}

shell::WindowOptions window_options(const embedded::WindowSpec& spec) {
    auto pixels = [](std::optional<double> v) -> std::optional<int> {
        if (!v) return std::nullopt;
        // The fraction is cut off, not rounded: 800.9 gives 800. The value must fit an int, since
        // the cast is undefined outside that range. An unset limit or position stays unset and
        // does not turn into 0.
        return static_cast<int>(*v);
    };
    shell::WindowOptions o;
    o.label = spec.label;
    o.url = spec.url;
    o.title = spec.title;
    o.width = static_cast<int>(spec.width);
    o.height = static_cast<int>(spec.height);
    o.min_width = pixels(spec.min_width);
    o.min_height = pixels(spec.min_height);
    o.max_width = pixels(spec.max_width);
    o.max_height = pixels(spec.max_height);
    o.x = pixels(spec.x);
    o.y = pixels(spec.y);
    o.center = spec.center;
    o.visible = spec.visible;
    o.decorations = spec.decorations;
    o.resizable = spec.resizable;
    o.background = {spec.background_color.red, spec.background_color.green, spec.background_color.blue,
                    spec.background_color.alpha};
    return o;
}

// Gives null both when DesktopWindows is not registered and while no event loop runs, because
// run_desktop_window sets the pointer just before the loop and clears it just after. Callers look
// it up for each use and test it; a kept pointer could outlive the shell.
shell::Shell* running_shell(const app::ManagedState& state) {
    auto* windows = state.try_get<DesktopWindows>();
    return windows ? windows->shell.load() : nullptr;
}

void show_main(const app::ManagedState& state) {
    // A request that comes before the loop starts or after it ends, such as one from a second
    // launch, is dropped and not remembered.
    if (shell::Shell* s = running_shell(state)) show_main_window(state.try_get<StartupWindow>(), s->windows());
}

// Starts the quit procedure on its own thread unless one runs.
void start_quit(app::ManagedState& state) {
    auto& tray = state.get<DesktopTray>();
    auto& steps = state.get<QuitSteps>();
    // The first lambda says how to run a task and the second is the task itself. The detached
    // thread holds references to state, tray and steps, so the managed state must outlive it.
    desktop_quit(
        tray, [](std::function<void()> task) { std::thread(std::move(task)).detach(); },
        [&state, &tray, &steps] {
            // Each of these actions looks the shell up at the moment it is called, because the
            // loop may end while the quit procedure is still working; the action then does
            // nothing.
            QuitUi ui;
            ui.show_main_window = [&state] { show_main(state); };
            ui.message_box = [&state](std::string title, std::string text) {
                if (shell::Shell* s = running_shell(state)) s->message_box(std::move(title), std::move(text), "warning");
            };
            ui.exit = [&state](int code) {
                if (shell::Shell* s = running_shell(state)) s->exit(code);
            };
            quit_application(tray, steps, ui);
        });
}

std::expected<bool, std::string> desktop_boot_ready(app::CommandContext& ctx, app::CallingWindow calling) {
    auto& startup = ctx.state.get<StartupWindow>();
    shell::Shell* s = running_shell(ctx.state);
    auto window = s ? s->windows().window(calling.label) : nullptr;
    // No running shell and no window of that label give the same refusal.
    if (!window) return std::unexpected(std::string(kStartupNotMain));
    auto shown = show_startup_window(startup, *window);
    // The first test is for an error and the second for the answer itself: a success that holds
    // false leaves FirstWindow untouched. The page still receives the result unchanged.
    if (shown && *shown) ctx.state.get<app::FirstWindow>().shown();
    return shown;
}

std::expected<void, std::string> desktop_tray_locale_set_command(app::CommandContext& ctx, std::string locale) {
    return desktop_tray_locale_set(ctx.state.get<DesktopTray>(), locale);
}

Result<void> desktop_quit_command(app::CommandContext& ctx) {
    // The reply is sent without waiting for the quit procedure, so a success here says nothing
    // about whether the program will end.
    start_quit(ctx.state);
    return {};
}

// A missing or undecodable icon is logged and start-up goes on. The empty result reaches both the
// window options and create_desktop_tray, which refuses to build a tray without an icon.
std::optional<shell::RgbaImage> default_window_icon(const embedded::AssetTable& table) {
    auto file = table.read_asset(kIconAsset);
    if (!file) {
        print_line("failed to load the default window icon: the front end has no " + std::string(kIconAsset));
        return std::nullopt;
    }
    auto icon = shell::decode_icon(*file, kIconSize);
    if (!icon) {
        print_line("failed to load the default window icon: " + icon.error());
        return std::nullopt;
    }
    return std::move(*icon);
}

// The page's Chinese face, unpacked into `folder` for the native dialogs, which draw with the
// system's faces: the system may have no Chinese one. Nothing when none could be kept.
std::optional<std::filesystem::path> dialog_fonts(const embedded::AssetTable& table, const std::filesystem::path& folder) {
    std::vector<shell::WebFont> fonts;
    // Only the bare file name is passed on: "/fonts/noto-sans-sc-4.woff2" becomes
    // "noto-sans-sc-4.woff2", as substr starts one past the last slash. The bytes are read through
    // a callback, so an asset is unpacked only if keep_web_fonts asks for it.
    for (const auto& entry : table.entries())
        if (entry.path.starts_with(kChineseFaceAssets) && entry.path.ends_with(".woff2"))
            fonts.push_back({std::string(entry.path.substr(entry.path.rfind('/') + 1)),
                             [&table, path = entry.path] { return table.read_asset(path); }});
    // The prefix loses its folder in the same way, the last slash being at index 6, and becomes
    // "noto-sans-sc-" to match the bare names collected above.
    auto kept = shell::keep_web_fonts(folder, kChineseFaceAssets.substr(kChineseFaceAssets.rfind('/') + 1), fonts);
    for (const std::string& failure : kept.failures) print_line("a font of the page is not available to the dialogs: " + failure);
    // One kept file is enough for the folder to be used; failures of the others are only logged.
    if (kept.files.empty()) return std::nullopt;
    return folder;
}

// The page speaks Chinese when the web view's first language does, as the environment names it.
bool environment_speaks_chinese() {
    const auto languages = shell::environment_languages();
    // Only the first language counts and the test is on its prefix: "zh" and "zh-CN" pass, while
    // "en" followed by "zh" does not. The check for an empty list must come first, since front()
    // on one is undefined.
    return !languages.empty() && languages.front().starts_with("zh");
}

// No lock, no program: the user is told why in a message box of its own and on standard error.
void refuse_start_without_lock(const shell::InstanceError& error, const std::filesystem::path& data_dir,
                               const embedded::ShellConfig& config, const embedded::AssetTable& assets) {
    const bool chinese = environment_speaks_chinese();
    std::string text = instance_lock_refusal(chinese, error, data_dir);
    print_line("Tellan single-instance guard unavailable: " + error.message);
    // Printed before the text is moved into the box below, after which its content can no longer
    // be relied on.
    print_line(text);
    shell::LoneMessageBox box;
    box.application_name = config.identity.product_name;
    box.title = std::string(kInstanceRefusalTitle);
    box.text = std::move(text);
    box.kind = "error";
    box.ok_label = chinese ? "确定" : "OK";
    // Chinese is drawn with the page's own faces where the system has none.
    if (chinese) box.font_folder = dialog_fonts(assets, data_dir / "fonts");
    // Where no box can be shown, the lines already on standard error are all that the user gets.
    if (!shell::show_lone_message_box(box)) print_line("Tellan Agent cannot show a message box: no display");
}

// Each request fetches the registry it reads, so the handlers may exist before set-up
// creates the registries.
void install_scheme_handlers(app::ManagedState& state, SchemeHandlers& schemes) {
    schemes.set("tellan-raster", shell::threaded_scheme_handler([&state](const shell::SchemeRequest& request) {
        // The local keeps hold of the registry until the request has been handled, since only a
        // raw pointer is passed on. The other two handlers work the same way.
        auto files = state.shared<raster_protocol::RasterFiles>();
        return raster_protocol::raster_request_handle(request, files.get());
    }));
    schemes.set("tellan-data", shell::threaded_scheme_handler([&state](const shell::SchemeRequest& request) {
        auto assets = state.shared<data_asset_protocol::DataAssets>();
        return data_asset_protocol::data_request_handle(request, assets.get());
    }));
    schemes.set("tellan-terrain", shell::threaded_scheme_handler([&state](const shell::SchemeRequest& request) {
        auto sessions = state.shared<terrain_protocol::TerrainSessions>();
        // Terrain needs two registries, and both locals must stay in scope until the handling call
        // returns.
        auto services = state.shared<terrain_protocol::TerrainServices>();
        return terrain_protocol::terrain_scheme_handle(request, sessions.get(), services.get());
    }));
}

}  // namespace

void SchemeHandlers::set(std::string scheme, std::shared_ptr<shell::SchemeHandler> handler) {
    std::lock_guard guard(lock_);
    // A second handler for the same scheme replaces the first; a caller that already got the old
    // one from get() keeps it alive through its shared_ptr.
    handlers_[std::move(scheme)] = std::move(handler);
}

std::shared_ptr<shell::SchemeHandler> SchemeHandlers::get(const std::string& scheme) const {
    std::lock_guard guard(lock_);
    auto it = handlers_.find(scheme);
    // An unknown scheme gives null, for which run_desktop_window registers a stand-by handler. The
    // pointer is copied while the lock is held, so a set() at the same time cannot pull the
    // handler away.
    return it == handlers_.end() ? nullptr : it->second;
}

void WindowDestroyedHooks::add(std::function<void()> hook) {
    std::lock_guard guard(lock_);
    // Hooks run in the order they were added and stay for good, running again for every destroyed
    // window, so whatever a hook captures must live as long as this list.
    hooks_.push_back(std::move(hook));
}

void WindowDestroyedHooks::run() const {
    std::vector<std::function<void()>> hooks;
    {
        std::lock_guard guard(lock_);
        // The hooks are copied so that they run without the lock. A hook may then call add()
        // itself, which would otherwise deadlock on the non-recursive mutex; what it adds first
        // runs at the next destroyed window.
        hooks = hooks_;
    }
    for (const auto& hook : hooks) hook();
}

std::optional<ChannelSender> call_channel(app::ManagedState& state, const app::InvokeCall& call,
                                          std::string_view key) {
    // A call with raw bytes has no named arguments, so it ends in nullopt just like a missing key
    // or a value that is no channel id.
    const auto* args = std::get_if<json::Value>(&call.payload);
    const json::Value* argument = args ? args->find(key) : nullptr;
    auto id = argument ? shell::channel_id(*argument) : std::nullopt;
    if (!id) return std::nullopt;
    // Window, page and channel id are captured by copy, so the sender can be used after the call
    // object is gone; only state is held by reference and must outlive it. The shell is looked up
    // for each message, so a sender kept past the end of the loop gives false.
    return ChannelSender([&state, window = call.window, page = call.page, channel = *id](std::string json) {
        shell::Shell* s = running_shell(state);
        return s && s->send_channel(window, page, channel, std::move(json));
    });
}

void emit_event(app::ManagedState& state, std::string_view event, std::string payload_json) {
    if (shell::Shell* s = running_shell(state)) s->emit(event, std::move(payload_json));
}

std::string instance_lock_refusal(bool chinese, const shell::InstanceError& error, const std::filesystem::path& folder) {
    std::string cause;
    // The cause is worked out in up to two steps. This switch picks a text by the kind of fault,
    // and for folder and system faults takes the system's own message. For Chinese, a second
    // switch then replaces the messages of known error codes: EACCES first gives the system's
    // text, then "权限不足".
    switch (error.fault) {
    case shell::InstanceFault::link: cause = chinese ? "该位置是一个符号链接，而不是文件" : "a symbolic link, not a file"; break;
    case shell::InstanceFault::not_a_file: cause = chinese ? "该位置不是普通文件" : "not a regular file"; break;
    case shell::InstanceFault::not_owned: cause = chinese ? "该文件属于其他用户" : "a file of another user's"; break;
    case shell::InstanceFault::linked:
        cause = chinese ? "该文件还有其他名称（硬链接）" : "a file with more than one name (a hard link)";
        break;
    case shell::InstanceFault::folder:
    // strerror may reuse its buffer at the next call, so the text is copied into cause at once.
    case shell::InstanceFault::system: cause = std::strerror(error.error); break;
    }
    if (!chinese)
        return fmt::format(
            "Tellan Agent cannot start: it cannot take its lock at {} ({}). The lock makes sure that only one Tellan "
            "Agent uses the data folder {}; without it nothing was started, and nothing was removed. Remove or rename "
            "what is at that path, or give your user permission to write to that folder, then start Tellan Agent "
            "again.",
            error.path.string(), cause, folder.string());
    // The other four faults already have their Chinese text from the first switch, and their error
    // code is not looked at.
    if (error.fault == shell::InstanceFault::system || error.fault == shell::InstanceFault::folder) {
        switch (error.error) {
        case EISDIR: cause = "该位置是一个文件夹"; break;
        case EACCES:
        case EPERM: cause = "权限不足"; break;
        case EROFS: cause = "文件系统为只读"; break;
        case ENOENT: cause = "路径不存在"; break;
        case ENOTDIR: cause = "路径中有一项不是文件夹"; break;
        case ENOLCK: cause = "文件系统不支持文件锁"; break;
        // A code not listed keeps the system's message inside the Chinese sentence, so the cause
        // is never left blank for want of a translation.
        default: break;
        }
    }
    return fmt::format(
        "Tellan Agent 无法启动：无法获取位于 {} 的锁（{}）。该锁确保只有一个 Tellan Agent 使用数据文件夹 {}；"
        "没有它，程序未启动任何内容，也未删除任何内容。请删除或重命名该路径上的内容，或为当前用户授予写入该文件夹的权限，"
        "然后重新启动 Tellan Agent。",
        error.path.string(), cause, folder.string());
}

std::optional<std::string> check_page_call(std::string_view call, const shell::CallSource& source) {
    auto decision = embedded::check_call(call, source.window, source.webview, source.page_url);
    // An empty result means yes here: a caller must read nullopt as admitted and any text as the
    // refusal.
    if (decision.admitted) return std::nullopt;
    return decision.refusal;
}

std::function<void(shell::ProgramCall, shell::CallAnswer)> dispatch_page_calls(app::Dispatcher& dispatcher) {
    // The returned function holds only a reference to the dispatcher, which must therefore outlive
    // the shell that keeps the function.
    return [&dispatcher](shell::ProgramCall call, shell::CallAnswer answer) {
        app::InvokeCall invoke;
        invoke.command = std::move(call.command);
        invoke.window = std::move(call.source.window);
        invoke.page = call.source.page;
        // Raw bytes and JSON stay separate kinds of payload. call_channel depends on this, as it
        // looks for named arguments in the JSON kind alone.
        if (auto* raw = std::get_if<shell::RawPayload>(&call.payload))
            invoke.payload = app::RawBytes{std::move(raw->bytes)};
        else
            invoke.payload = std::move(std::get<json::Value>(call.payload));
        // The answer is moved into the callback because the dispatcher may reply after this
        // function has returned. Both ok and the JSON pass through unchanged, so a failed command
        // reaches the page as a reply with ok false.
        dispatcher.invoke(std::move(invoke), [answer = std::move(answer)](app::InvokeReply reply) {
            answer(shell::CallReply{reply.ok, std::move(reply.json)});
        });
    };
}

void register_desktop_shell(app::ManagedState& state, app::CommandTable& table) {
    // Held in a local shared_ptr as well, because the TrayPresence callback below captures it and
    // so reads the flag without looking it up in state.
    auto tray = std::make_shared<DesktopTray>();
    state.manage<DesktopTray>(tray);
    state.emplace<StartupWindow>();
    state.emplace<app::FirstWindow>();
    state.emplace<app::CleanQuit>();
    state.emplace<QuitSteps>();
    install_scheme_handlers(state, state.emplace<SchemeHandlers>());
    state.emplace<DesktopWindows>();
    state.emplace<WindowDestroyedHooks>();
    state.manage<app::TrayPresence>(
        std::make_shared<app::TrayPresence>(app::TrayPresence{[tray] { return tray->tray_present.load(); }}));

    // This sink and the two below can be registered before any window exists, since they look the
    // shell up at each call: with none running, a channel message gives false, and an exit or an
    // event does nothing.
    state.manage<app::ChannelSink>(std::make_shared<app::ChannelSink>(app::ChannelSink{
        [&state](std::string_view window, std::uint64_t page, std::uint32_t channel, std::string json) {
            shell::Shell* s = running_shell(state);
            return s && s->send_channel(window, page, channel, std::move(json));
        }}));

    // Ends the window loop with a code (an installed update ends the program this way).
    state.manage<app::AppExit>(std::make_shared<app::AppExit>(app::AppExit{[&state](int code) {
        if (shell::Shell* s = running_shell(state)) s->exit(code);
    }}));

    state.manage<app::EventSink>(std::make_shared<app::EventSink>(app::EventSink{
        [&state](std::string_view event, std::string payload_json) { emit_event(state, event, std::move(payload_json)); }}));

    // The listed names line up with the function's parameters after the context: one each for the
    // first two commands and none for desktop_quit.
    table.add("desktop_boot_ready", app::inline_command(&desktop_boot_ready, {"window"}));
    table.add("desktop_tray_locale_set", app::inline_command(&desktop_tray_locale_set_command, {"locale"}));
    table.add("desktop_quit", app::inline_command(&desktop_quit_command, {}));
}

int run_desktop_window(app::ManagedState& state, app::Dispatcher& dispatcher, const embedded::AppContext& context,
                       const app::DataFolder& data, const std::function<std::expected<void, std::string>()>& setup) {
    const embedded::ShellConfig& config = context.config;
    const embedded::AssetTable& assets = context.assets;

    // The guard lives in the application-data folder. A folder that cannot be named, made or
    // opened is set-up's failure, with the system's reason; without the lock nothing starts.
    std::unique_ptr<shell::SingleInstance> instance;
    // When set, it holds the reason that no guard was taken. The shell is still created, and
    // handlers.setup then returns this text as its failure before the caller's setup is run.
    std::optional<std::string> no_data_folder;
    const auto& data_dir = data.folder;
    if (!data_dir) {
        no_data_folder = data_dir.error();
    } else {
        // There are four outcomes: a folder fault is kept for set-up, any other fault refuses the
        // start with code 1, another running instance ends this one with code 0, and otherwise the
        // guard is kept. The callback shows this process's main window when a later launch reports
        // to it.
        auto claim = shell::claim_single_instance(*data_dir, [&state] { show_main(state); });
        if (!claim && claim.error().fault == shell::InstanceFault::folder) {
            no_data_folder = std::strerror(claim.error().error);
        } else if (!claim) {
            refuse_start_without_lock(claim.error(), *data_dir, config, assets);
            return 1;
        } else if (auto* other = std::get_if<shell::OtherInstance>(&*claim)) {
            // An instance that holds the guard but gives no answer is only logged; the exit code
            // stays 0.
            if (!other->notified) print_line("Tellan Agent is already running but did not answer");
            return 0;
        } else {
            // The guard is declared ahead of the shell and so is destroyed after it: it is held
            // until the windows are gone.
            instance = std::move(std::get<std::unique_ptr<shell::SingleInstance>>(*claim));
            if (!instance->socket_note().empty()) print_line("Tellan single-instance socket: " + instance->socket_note());
        }
    }
    // This local must live until the function returns, because the serve_asset handler captures it
    // by reference and uses it for each asset.
    const std::string policy = config.security.production_policy;

    shell::ShellOptions options;
    options.app_scheme = std::string(embedded::kAppScheme);
    options.application_name = config.identity.product_name;
    for (const auto& spec : config.windows)
        if (spec.create) options.windows.push_back(window_options(spec));
    // The shell gets a folder even when the guard failed: the data folder if there is one, else
    // the folder that was named, else the system's temporary folder. After a folder fault in the
    // claim, data_dir still has its value and is the one used.
    options.data_folder = data_dir ? *data_dir : data.named ? *data.named : std::filesystem::temp_directory_path();
    options.window_icon = default_window_icon(assets);
    options.automation = test_automation;
    options.application_version = config.identity.version;
    options.languages = shell::environment_languages();
    // Skipped without the guard, since unpacking the fonts writes into the data folder, which this
    // process does not hold then.
    if (!no_data_folder) options.font_folder = dialog_fonts(assets, *data_dir / "fonts");

    auto& startup = state.get<StartupWindow>();
    auto& tray = state.get<DesktopTray>();
    // Null until Shell::create has returned. The handlers capture the variable itself by
    // reference, so they see the value set later. page_loaded tests it for null, but setup uses it
    // untested and so relies on being called after that assignment.
    shell::Shell* shell_ptr = nullptr;

    shell::ShellHandlers handlers;
    handlers.serve_asset = [&assets, &policy](std::string_view path) -> std::optional<shell::ServedAsset> {
        auto served = embedded::serve_asset(assets, path, policy);
        if (!served) return std::nullopt;
        return shell::ServedAsset{std::move(served->body), std::move(served->content_type), std::move(served->policy)};
    };
    handlers.check_call = check_page_call;
    handlers.invoke = dispatch_page_calls(dispatcher);
    handlers.page_loaded = [&startup, &shell_ptr, &state](std::string_view webview) {
        if (webview != kMainWindow || !shell_ptr) return;
        if (auto window = shell_ptr->windows().window(kMainWindow)) {
            // A second way to show the main window besides the desktop_boot_ready command. Both go
            // through show_startup_window with the same StartupWindow, and FirstWindow is told
            // only by a call that answers true.
            auto shown = show_startup_window(startup, *window);
            if (shown && *shown) state.get<app::FirstWindow>().shown();
        }
    };
    handlers.window_event = [&tray, &state](shell::ShellWindow& window, shell::WindowEvent event) {
        bool hidden = hide_main_window_on_close(tray, window, event);
        // The hooks wait for the destroyed event, so a close that merely hides the window does not
        // run them.
        if (event == shell::WindowEvent::destroyed) state.get<WindowDestroyedHooks>().run();
        return hidden;
    };
    // The icon is copied into the handler here because options is moved into Shell::create further
    // down, before the handler is used.
    handlers.setup = [&setup, &state, &tray, &shell_ptr, &no_data_folder,
                      icon = options.window_icon]() -> shell::ShellResult<void> {
        // Unguarded, the desktop goes no further than set-up's first failure.
        if (no_data_folder) return std::unexpected(*no_data_folder);
        // The caller's setup comes before the tray, so its failure ends the start with no tray
        // built and no tray action within reach.
        if (auto r = setup(); !r) return std::unexpected(r.error());
        TrayActions actions{[&state] { show_main(state); }, [&state] { start_quit(state); }};
        // A tray that cannot be built does not fail the start: the reason is logged and
        // tray_present stays false.
        if (auto built = create_desktop_tray(tray, shell_ptr->tray(), icon, actions); !built)
            print_line("Tellan tray unavailable; retaining ordinary window controls: " + built.error());
        return {};
    };

    auto created = shell::Shell::create(std::move(options), std::move(handlers));
    if (!created) {
        print_line("Tellan Agent desktop failed to start: " + created.error());
        return 1;
    }
    shell::Shell& s = **created;
    shell_ptr = &s;
    const auto& schemes = state.get<SchemeHandlers>();
    for (std::string_view scheme : {"tellan-terrain", "tellan-data", "tellan-raster"}) {
        std::string name(scheme);
        auto handler = schemes.get(name);
        // Each of the three schemes is registered whether or not it has a handler, so a request to
        // one without is still answered.
        s.register_scheme(name, handler ? handler : shell::unavailable_scheme_handler(name));
    }

    auto& windows = state.get<DesktopWindows>();
    // Published only after the schemes are registered, so whoever finds a running shell through
    // this pointer finds those in place too.
    windows.shell = &s;
    int code = s.run();
    // Cleared before the drain, so that calls still finishing get null from running_shell.
    windows.shell = nullptr;
    // Calls still running finish before the shell goes; the loop has ended, so whatever
    // they ask of the windows fails at once instead of waiting for it.
    dispatcher.drain();
    // Told only when the loop ended with code 0, and only after the drain, when the remaining
    // calls have finished.
    if (code == 0) state.get<app::CleanQuit>().quit();
    return code;
}

void allow_test_automation(bool allowed) { test_automation = allowed; }

bool test_automation_requested(std::span<const char* const> args, const char* variable_value) {
    // The value must be exactly "1": an unset variable, "true" and "01" are all refused, whatever
    // the arguments say.
    if (!variable_value || std::string_view(variable_value) != "1") return false;
    // Starts at 1 because the first argument is by convention the program's own name. The switch
    // must match in full, so "--test-automation=1" does not count, and null entries are passed
    // over because a string_view cannot be made from a null pointer.
    for (std::size_t i = 1; i < args.size(); ++i)
        if (args[i] && args[i] == kTestAutomationSwitch) return true;
    return false;
}

}  // namespace tellan::desktop_shell
