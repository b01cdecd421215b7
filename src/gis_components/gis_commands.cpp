// The GIS skill commands.
#include "gis_components/gis_commands.hpp"

#include "app/account.hpp"
#include "app/managed_state.hpp"
#include "app/network_settings.hpp"
#include "extensions/workspace_skills.hpp"
#include "rtk_runtime/rtk_commands.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/base/json/record.hpp"

namespace tellan::gis_components {
namespace {

namespace stdfs = std::filesystem;

// Guards test_ca_file, which use_gis_test_channel writes and command_setup reads, possibly on
// different threads.
std::mutex test_ca_mutex;
// A set value also marks the test channel as fixed, even when the path in it is empty, so test for
// presence and not for content.
std::optional<std::string> test_ca_file;

// The tests' setup when one is given, else the process-wide values (with the window tests'
// CA for the downloads).
Result<GisInstallSetup> command_setup(const app::ManagedState& state) {
    // A managed GisCommandSetup wins outright: its install settings are returned as they are, and
    // neither the process-wide root and catalogue nor the test CA is consulted.
    if (const auto* setup = state.try_get<GisCommandSetup>()) return setup->install;
    auto setup = gis_install_setup([](const std::string& url) { return app::network_proxy_for_url(url); });
    if (!setup) return setup;
    // Taken only once the setup is built, so the lock covers no more than the copy of the CA path.
    std::lock_guard lock(test_ca_mutex);
    if (test_ca_file) setup->extra_ca_file = *test_ca_file;
    return setup;
}

// A progress event; one that cannot be sent is dropped and the install goes on.
void emit_progress(const app::ManagedState& state, std::string_view skill, const std::string& request_id,
                   const GisInstallProgress& progress) {
    try {
        // The component is null in the events that concern the whole install, "checking" and
        // "ready". The request id tells the events of parallel installs apart.
        app::emit_program_event(
            state, kGisProgressEvent,
            json::to_text(json::object({{"bytes", json::Value(progress.bytes)},
                                        {"component", progress.component ? json::Value(*progress.component) : json::Value()},
                                        {"featureId", json::Value(std::string(skill))},
                                        {"phase", json::Value(progress.phase)},
                                        {"requestId", json::Value(request_id)},
                                        {"total", json::Value(progress.total)}})));
    } catch (const std::exception&) {
    }
}

// A required component: whether its folder passes the full check, whether its archive is
// cached, and what is still to fetch and unpack.
json::Value component_status(const GisInstallSetup& setup, const records::Package& package) {
    // The last argument asks for the full check, the same one the installer uses to decide whether
    // to skip a component, so this answer and the install agree. An intact folder counts as cached
    // without a look at the archive, which may be gone.
    const bool ready = verify_gis_component(gis_component_dir(setup.root, package), package, true).has_value();
    bool cached = ready;
    if (!cached) {
        // Hashes the whole archive. A hash that cannot be taken, as when the file does not exist,
        // counts as not cached and raises no error.
        auto digest = gis_file_sha256(setup.root / "cache" / package.filename);
        cached = digest && *digest == package.sha256;
    }
    // The sizes are what remains to be done, not the package's own. With 40 to download and 100
    // unpacked, an intact folder gives 0 and 0, a cached archive alone gives 0 and 100, and
    // neither gives 40 and 100.
    return json::object({{"cached", json::Value(cached)},
                         {"downloadBytes", json::Value(cached ? std::uint64_t{0} : package.downloadBytes)},
                         {"id", json::Value(package.id)},
                         {"installedBytes", json::Value(ready ? std::uint64_t{0} : package.installedBytes)},
                         {"ready", json::Value(ready)}});
}

// Adds up the component states of one skill for the signed-in account. It only reads: nothing is
// fetched, unpacked or registered here, and the install checks everything again under its own
// lock.
Result<json::Value> prepare_body(app::CommandContext& ctx, const ExtensionState& extensions, const std::string& id,
                                 std::optional<bool> requireTools) {
    auto owner = app::signed_in_user_id(ctx.state);
    if (!owner) return std::unexpected(owner.error());
    // A disabled skill and one never registered both give false here; the status list is where the
    // two can be told apart.
    const bool enabled = gis_skill_install_state(extensions, id, *owner) == GisSkillState::enabled;
    auto skill = gis_skill_definition(id);
    if (!skill) return std::unexpected(skill.error());
    auto setup = command_setup(ctx.state);
    if (!setup) return std::unexpected(setup.error());
    json::Array components;
    bool ready = true;
    std::uint64_t download = 0, installed = 0;
    // Walks the catalogue and not the skill's list, so the components are reported in catalogue
    // order, the order in which the installer handles them.
    for (const auto& package : setup->catalog.components) {
        if (std::ranges::find((*skill)->components, package.id) == (*skill)->components.end()) continue;
        auto status = component_status(*setup, package);
        // The three fields are read before the status is moved into the array below; after the
        // move it must not be used.
        ready = ready && status["ready"].as_bool();
        download += status["downloadBytes"].as_u64();
        installed += status["installedBytes"].as_u64();
        components.push_back(std::move(status));
    }
    // Intact files are enough by default. With requireTools the skill must also be enabled for
    // this account, so intact components of a disabled skill give ready false; an absent flag
    // counts as false.
    if (requireTools.value_or(false)) ready = ready && enabled;
    return json::object({{"components", json::Value(std::move(components))},
                         {"description", json::Value(std::string((*skill)->description))},
                         {"downloadBytes", json::Value(download)},
                         {"enabled", json::Value(enabled)},
                         {"id", json::Value(std::string((*skill)->id))},
                         {"installedBytes", json::Value(installed)},
                         {"name", json::Value(std::string((*skill)->name))},
                         {"ready", json::Value(ready)}});
}

}  // namespace

// No channel is a normal result, given as an empty optional, and differs from an error: outside
// automation or without a catalogue file nothing is read. Once a catalogue is named, failing to
// read or parse it is an error. The CA is optional and becomes an empty path when absent.
Result<std::optional<GisTestChannel>> gis_test_channel(bool automation, const char* catalog_file, const char* ca_file) {
    if (!automation || !catalog_file) return std::nullopt;
    auto text = fs::read_file(catalog_file);
    if (!text) return fail("GIS_STORAGE", "无法读取测试 GIS 组件目录");
    auto catalog = read_gis_catalog(*text);
    if (!catalog) return std::unexpected(catalog.error());
    return GisTestChannel{std::move(*catalog), ca_file ? std::string(ca_file) : std::string()};
}

void use_gis_test_channel(GisTestChannel channel) {
    {
        std::lock_guard lock(test_ca_mutex);
        // Returning here also skips the catalogue below, so the CA and the catalogue in use come
        // from the same first call and are never mixed from two channels.
        if (test_ca_file) return;
        test_ca_file = std::move(channel.ca_file);
    }
    use_gis_catalog(std::move(channel.catalog));
}

// One registry for the process, built on first use; C++ makes that first use thread-safe. Install
// and cancel must go through this same object, or a cancel would not find its install.
ActiveGisInstalls& active_gis_installs() {
    static ActiveGisInstalls installs;
    return installs;
}

Result<json::Value> gis_skills_list(app::CommandContext& ctx, app::Managed<ExtensionState> extensions) {
    auto owner = app::signed_in_user_id(ctx.state);
    if (!owner) return std::unexpected(owner.error());
    auto setup = command_setup(ctx.state);
    if (!setup) return std::unexpected(setup.error());
    json::Array out;
    // One entry per built-in skill, registered or not, in table order. The status comes from the
    // lighter folder check, so an entry can say ready where gis_install_prepare, with its full
    // check, does not.
    for (const auto& skill : gis_skills())
        out.push_back(gis_skill_status(skill, gis_skill_install_state(*extensions, skill.id, *owner), setup->catalog,
                                       setup->root));
    return json::Value(std::move(out));
}

Result<json::Value> gis_install_prepare(app::CommandContext& ctx, app::Managed<ExtensionState> extensions, std::string id,
                                        std::optional<bool> requireTools) {
    return app::unless_lost<json::Value>({"GIS_INSTALL_FAILED", "无法核对 GIS 组件"},
                                         [&] { return prepare_body(ctx, *extensions, id, requireTools); });
}

// Installs the components first and registers the skill last, so a failed or cancelled install
// registers nothing. The account, skill, request id and setup are checked before the registry
// entry is made, so those failures leave no running install behind.
Result<json::Value> gis_skill_install(app::CommandContext& ctx, app::Managed<ExtensionState> extensions, std::string id,
                                      std::optional<std::string> directory, std::optional<std::string> requestId) {
    auto owner = app::signed_in_user_id(ctx.state);
    if (!owner) return std::unexpected(owner.error());
    auto skill = gis_skill_definition(id);
    if (!skill) return std::unexpected(skill.error());
    // A caller that wants to cancel should pass its own id, since a generated one reaches it only
    // through the progress events and the final result.
    const std::string request_id = requestId ? *requestId : random_uuid_v4();
    if (!rtk_runtime::valid_request_id(request_id)) return fail("GIS_INSTALL_INVALID", "安装请求标识无效");
    auto setup = command_setup(ctx.state);
    if (!setup) return std::unexpected(setup.error());
    auto cancel = active_gis_installs().begin(request_id, *owner, false);
    if (!cancel) return fail("GIS_INSTALL_ACTIVE", "安装请求已在进行");
    Result<void> ran;
    {
        // The inner block ends the registration as soon as the installer has returned or thrown,
        // before the account check and the skill registration below.
        runtime_components::InstallRegistration registration{active_gis_installs(), request_id};
        const app::ManagedState& state = ctx.state;
        const std::string_view skill_id = (*skill)->id;
        try {
            ran = install_gis_components(
                *setup, (*skill)->components,
                [&](const GisInstallProgress& p) { emit_progress(state, skill_id, request_id, p); },
                directory ? std::optional<stdfs::path>(*directory) : std::nullopt, *cancel);
        } catch (const std::exception&) {
            // Turned into a normal error, so a thrown failure takes the same exit as a returned
            // one.
            ran = fail("GIS_INSTALL_FAILED", "GIS 安装进程中断");
        }
    }
    if (!ran) return std::unexpected(ran.error());
    // Catches a cancel that came after the installer's last look at the flag. The components may
    // already be in place by then, but the skill is still not registered.
    if (*cancel) return fail("GIS_INSTALL_CANCELLED", "安装已取消，已核验的组件缓存会保留");
    // The install can run for many minutes, so the account is read again. Without the comparison,
    // a switch of account in the meantime would register the skill for a user who is no longer
    // signed in. The components are shared by accounts and stay on disk.
    auto again = app::signed_in_user_id(ctx.state);
    if (!again) return std::unexpected(again.error());
    if (*again != *owner) return fail("GIS_OWNER_CHANGED", "账号已切换，组件已缓存，请在当前账号重新安装技能");
    extensions::GisSkillInput input{std::string((*skill)->id), std::string((*skill)->name), (*skill)->skillMarkdown};
    if (auto registered = extensions::gis_skill_register(*extensions, input, *owner); !registered)
        return std::unexpected(registered.error());
    // This phase comes from the command and not from the installer, because ready means that the
    // skill is registered too. Its byte counts are zero and carry no progress.
    emit_progress(ctx.state, (*skill)->id, request_id, {"ready", 0, 0, std::nullopt});
    return json::object({{"id", json::Value(std::string((*skill)->id))},
                         {"installed", json::Value(true)},
                         {"requestId", json::Value(request_id)}});
}

Result<json::Value> gis_install_cancel(app::CommandContext& ctx, std::string requestId) {
    auto owner = app::signed_in_user_id(ctx.state);
    if (!owner) return std::unexpected(owner.error());
    // An unknown id is not an error, since the install may simply have ended; it answers cancelled
    // false. True means the request was taken: the install stops at its next look at the flag and
    // reports the cancellation from its own call.
    switch (active_gis_installs().cancel(requestId, *owner)) {
    case runtime_components::InstallRegistry::Cancel::unknown: return json::object({{"cancelled", json::Value(false)}});
    case runtime_components::InstallRegistry::Cancel::other_owner: return fail("GIS_OWNER_CHANGED", "此安装请求不属于当前账号");
    case runtime_components::InstallRegistry::Cancel::cancelled: break;
    }
    return json::object({{"cancelled", json::Value(true)}});
}

// The names in braces stand for the handler's parameters after the context, in the same order, so
// a changed signature needs a change here. The two commands that hash archives or install are
// async; the list and the cancel are sync.
void add_gis_commands(app::CommandTable& table) {
    table.add("gis_skills_list", app::sync_command(&gis_skills_list, {"state"}));
    table.add("gis_install_prepare", app::async_command(&gis_install_prepare, {"extensions", "id", "requireTools"}));
    table.add("gis_skill_install",
              app::async_command(&gis_skill_install, {"extensions", "id", "directory", "requestId"}));
    table.add("gis_install_cancel", app::sync_command(&gis_install_cancel, {"requestId"}));
}

void add_gis_setup(app::SetupSteps& steps) { steps.commands.push_back(add_gis_commands); }

}  // namespace tellan::gis_components
