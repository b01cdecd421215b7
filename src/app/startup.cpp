// is_daemon, run and app_setup.
#include "startup.hpp"

#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "app_state.hpp"
#include "basemap_tiles.hpp"
#include "map_preview_tile.hpp"
#include "boundary_commands.hpp"
#include "capabilities.hpp"
#include "command_table.hpp"
#include "county_boundary.hpp"
#include "dispatch.hpp"
#include "event_loop.hpp"
#include "imagery_job_commands.hpp"
#include "job_control.hpp"
#include "ledger_views.hpp"
#include "workspace_files.hpp"
#include "artifact_commands.hpp"
#include "managed_state.hpp"
#include "network_commands.hpp"
#include "source_commands.hpp"
#include "gis_components/gis_catalog.hpp"
#include "rtk_runtime/rtk_release.hpp"
#include "runtime_components/component_catalog.hpp"
#include "tellan/base/fs/private_dir.hpp"
#include "tellan/earth_history/history_storage.hpp"
#include "tellan/platform/known_folders.hpp"
#include "tellan/task_engine/ledger.hpp"
#include "web_scheme_commands.hpp"
#include "workspace_settings.hpp"

namespace tellan::app {
namespace {

namespace stdfs = std::filesystem;

constexpr size_t kContextStack = 8 * 1024 * 1024;

void print_startup_line(const std::string& line) {
    std::string text = line + "\n";
    std::fputs(text.c_str(), stderr);
}

std::optional<stdfs::path> resource_dir() {
    std::error_code ec;
    auto exe = stdfs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return exe.parent_path();
}

struct ContextThread {
    std::function<embedded::AppContext(embedded::WebAssetSet)> build;
    std::optional<embedded::WebAssetSet> assets;
    std::optional<embedded::AppContext> context;
    std::string failure;
};

void* context_thread_body(void* arg) {
    auto* job = static_cast<ContextThread*>(arg);
    try {
        job->context = job->build(std::move(*job->assets));
    } catch (const std::exception& e) {
        job->failure = e.what();
    } catch (...) {
        job->failure = "unknown failure";
    }
    return nullptr;
}

}  // namespace

ProcessPaths& process_paths() {
    static ProcessPaths paths;
    return paths;
}

bool is_daemon(std::span<const char* const> args) {
    for (const char* arg : args)
        if (arg && kBackgroundRuntimeArg == arg) return true;
    return false;
}

bool process_is_daemon() {
    static const bool daemon = [] {
        std::ifstream in("/proc/self/cmdline", std::ios::binary);
        std::string arg;
        while (std::getline(in, arg, '\0'))
            if (arg == kBackgroundRuntimeArg) return true;
        return false;
    }();
    return daemon;
}

std::expected<embedded::AppContext, std::string> build_context_on_thread(
    embedded::WebAssetSet assets, std::function<embedded::AppContext(embedded::WebAssetSet)> build) {
    ContextThread job{std::move(build), std::move(assets), std::nullopt, {}};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kContextStack);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, context_thread_body, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) return std::unexpected(fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(rc)));
    pthread_join(thread, nullptr);
    if (!job.context) return std::unexpected(job.failure);
    return std::move(*job.context);
}

void replace_updater_config(embedded::AppContext& context) {
    context.config.plugins.insert_or_assign(
        "updater",
        json::object({{"pubkey", ""}, {"requireSignedVersion", true}, {"dangerousInsecureTransportProtocol", false}}));
}

std::expected<embedded::AppContext, std::string> start_context(bool daemon) {
    auto context = build_context_on_thread(embedded::embedded_asset_table());
    if (!context) return context;
    if (daemon) context->config.windows.clear();
    replace_updater_config(*context);
    return context;
}

std::expected<stdfs::path, std::string> resolve_data_dir() {
    // Made absolute at once: the runtimes the program starts work in other folders.
    if (const char* dir = std::getenv(kDataDirVariable); dir && *dir) {
        std::error_code ec;
        auto absolute = stdfs::absolute(stdfs::path(dir), ec);
        if (ec) return std::unexpected("unknown path: " + std::string(dir) + ": " + ec.message());
        return absolute.lexically_normal();
    }
    auto home = platform::data_home();
    if (!home) return std::unexpected(std::string("unknown path: no XDG data home (HOME is not set)"));
    return *home / kAppIdentifier;
}

namespace {

// The folder `named` names, made where missing. A link to nothing or to a file is not made
// through: mkdir finds it there, and the look at what it names gives the system's reason.
std::expected<stdfs::path, std::string> make_data_folder(const stdfs::path& named) {
    if (auto made = fs::create_private_directories(named); !made) return std::unexpected(made.error());
    std::error_code ec;
    if (!stdfs::is_symlink(named, ec)) return named;
    auto folder = stdfs::canonical(named, ec);
    if (ec) return std::unexpected(ec.message());
    return folder;
}

}  // namespace

DataFolder open_data_folder() {
    auto named = resolve_data_dir();
    auto folder = named ? make_data_folder(*named) : named;
    return {std::move(named), std::move(folder)};
}

std::expected<void, std::string> app_setup(ManagedState& state, bool daemon, const SetupSteps& steps,
                                           const DataFolder& data) {
    auto& paths = process_paths();
    const auto& data_dir = data.folder;
    // Folders that cannot be resolved leave their cells unset; start-up goes on.
    const auto& cells_dir = data_dir ? data_dir : data.named;
    if (cells_dir) paths.runtime_components.set(*cells_dir / "runtime-components");
    if (auto resources = resource_dir()) paths.resource_dir.set(*resources);
    if (cells_dir) paths.gis_components.set(*cells_dir / "gis-components");
    runtime_components::set_component_folders({paths.resource_dir.get(), paths.runtime_components.get()});
    if (auto gis_root = paths.gis_components.get()) gis_components::set_gis_components_root(*gis_root);

    if (!data_dir) return std::unexpected(data_dir.error());
    // The folder holds the ledger, settings and the web view's storage: the user's alone. A
    // folder left wider by an earlier version is narrowed here.
    if (auto narrowed = fs::narrow_to_private(*data_dir); !narrowed) return std::unexpected(narrowed.error());

    paths.network_settings.set(*data_dir / "network-settings.json");
    paths.rtk_runtime.set(*data_dir / "rtk-runtime");
    rtk_runtime::set_rtk_runtime_dir(*data_dir);
    paths.wayback.set(*data_dir / "wayback");
    paths.earth_history.set(*data_dir / "google-earth-history-v1");
    earth_history::set_history_storage_folder(*data_dir / "google-earth-history-v1");

    auto ledger_path = *data_dir / task_engine::kLedgerFileName;
    {
        auto ledger = task_engine::ledger_open(ledger_path);
        if (!ledger) return std::unexpected(fmt::format("{}: {}", ledger.error().code, ledger.error().message));
    }

    auto app = std::make_shared<AppState>();
    app->ledger_path = ledger_path;
    app->data_dir = *data_dir;
    app->named_ledger_path = data.named.value_or(*data_dir) / task_engine::kLedgerFileName;
    state.manage<AppState>(app);
    state.manage(std::make_shared<source_auth::SourceCredentialStore>(
        source_auth::SourceCredentialStore{platform::make_session_store()}));
    state.emplace<ImageryJobs>(imagery_job_services());
    // The schemes that read these are served by the desktop process only.
    if (!daemon) {
        manage_web_scheme_registries(state);
        state.emplace<BasemapTiles>();
    }

    for (const auto& step : steps.managed_state)
        if (auto r = step.run(state, *app); !r) return std::unexpected(r.error());
    // Jobs a previous runtime left verifying are settled in the background, not awaited.
    if (daemon) std::thread(recover_artifacts_at_start, ledger_path, state.get<ImageryJobs>().artifacts).detach();
    for (const auto& step : daemon ? steps.background : steps.desktop)
        if (auto r = step.run(state, *app); !r) return std::unexpected(r.error());
    return {};
}

void add_app_commands(CommandTable& table) {
    add_network_commands(table);
    add_workspace_commands(table);
    add_capability_commands(table);
    add_boundary_commands(table);
    add_county_boundary_command(table);
    add_imagery_job_commands(table);
    add_job_control_commands(table);
    add_ledger_view_commands(table);
    add_workspace_file_commands(table);
    add_artifact_commands(table);
    add_source_commands(table);
    add_web_scheme_commands(table);
    add_basemap_commands(table);
    add_map_preview_commands(table);
}

void keep_freed_heap() {
    // Commands open their stores anew per call; giving each freed heap top back to the system
    // cost a page-table flush on every CPU per call. Up to 8 MiB of freed memory stays here.
    ::mallopt(M_TRIM_THRESHOLD, 8 * 1024 * 1024);
    // Fixing the trim threshold also fixes the size from which blocks are mapped on their own
    // at 128 KiB, so every buffer of a large message was mapped and unmapped again (with the
    // same flushes); such buffers come from the heap too.
    ::mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
}

void add_program_commands(CommandTable& table, const SetupSteps& steps, ManagedState& state, const WindowShell* shell) {
    add_app_commands(table);
    for (const auto& add : steps.commands) add(table);
    if (shell) shell->register_state(state, table);
}

int run(std::span<const char* const> args, const SetupSteps& steps, const WindowShell* shell) {
    const bool daemon = is_daemon(args);
    keep_freed_heap();
    // Before any thread starts, so that every thread leaves the stop signals to the loop.
    HeadlessLoop::block_stop_signals();

    auto context = start_context(daemon);
    if (!context) {
        if (context.error().starts_with("unable to create thread")) {
            print_startup_line(context.error());
            std::abort();
        }
        print_startup_line(fmt::format("Tellan Agent: the application context panicked during creation: {}", context.error()));
        return 101;
    }

    const bool windowed = shell && !daemon && !context->config.windows.empty();
    ManagedState state;
    HeadlessLoop loop;
    // A process without windows ends through its own loop; registered before the shell's
    // state, whose exit would end a window loop that never runs here.
    if (!windowed) state.emplace<AppExit>(AppExit{[&loop](int code) { loop.exit(code); }});
    CommandTable table;
    add_program_commands(table, steps, state, shell);
    Dispatcher dispatcher(state, table, daemon);

    // Resolved once: the guard, the fonts and set-up use the folder it names.
    const DataFolder data = open_data_folder();
    // The window shell runs the set-up hook itself, inside its loop, once the windows exist.
    if (windowed) return shell->run(state, dispatcher, *context, data, [&] { return app_setup(state, daemon, steps, data); });

    auto setup = app_setup(state, daemon, steps, data);
    if (!setup) {
        print_startup_line(fmt::format("Tellan Agent failed to set up: {}", setup.error()));
        return 1;
    }
    // No window shell is linked into this process: in the desktop process the windows of
    // the configuration are not shown, and the state above serves calls headless.
    if (!daemon && !context->config.windows.empty())
        print_startup_line("Tellan Agent: no window shell in this build; running without windows");

    int code = loop.run();
    dispatcher.drain();
    return code;
}

}  // namespace tellan::app
