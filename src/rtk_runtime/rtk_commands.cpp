// The command-output tool's commands.
#include "rtk_runtime/rtk_commands.hpp"

#include "app/account.hpp"
#include "app/managed_state.hpp"
#include "app/network_settings.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/base/json/record.hpp"

namespace tellan::rtk_runtime {
namespace {

namespace stdfs = std::filesystem;

// Answers the commands that report, switch, install and cancel the command-output component for
// the signed-in account. Each command picks a setup, first from the managed state, then from the
// test channel, then the pinned default, and status, switch and install all end in status_of.
// Installs are tracked in one process-wide registry, which cancel and status also consult. Account
// identity is read again before a setting is saved, because the account can change while a command
// runs.
std::mutex channel_mutex;
// Filled at most once. process_setup hands out a reference that is used after the lock is
// released, so replacing or clearing this value later would pull it from under running commands.
std::optional<RtkCommandSetup> channel_setup;

// The process's setup: the window tests' channel when one is in use, else the pinned release.
const RtkCommandSetup& process_setup() {
    static const RtkCommandSetup pinned;
    std::lock_guard lock(channel_mutex);
    return channel_setup ? *channel_setup : pinned;
}

// A setup held by the managed state wins over the process's one. The result is a reference, so it
// must not outlive that state.
const RtkCommandSetup& command_setup(const app::ManagedState& state) {
    const auto* setup = state.try_get<RtkCommandSetup>();
    return setup ? *setup : process_setup();
}

// Builds the status from what is on disk at this moment. Without a package every field is zero,
// false or empty except activeRequestId, which still names a running install.
json::Value status_of(const std::filesystem::path& rtk_dir, const std::string& user_id, const std::optional<Package>& package) {
    auto active = active_rtk_installs().active_of(user_id);
    json::Value request_id = active ? json::Value(*active) : json::Value();
    if (!package)
        return json::object({{"activeRequestId", request_id}, {"downloadBytes", json::Value(std::uint64_t{0})},
                             {"enabled", json::Value(false)}, {"installed", json::Value(false)},
                             {"installedBytes", json::Value(std::uint64_t{0})}, {"ready", json::Value(false)},
                             {"sourceUrl", json::Value("")}, {"supported", json::Value(false)}, {"version", json::Value("")}});
    const auto install = rtk_install_dir(rtk_dir, *package);
    std::error_code ec;
    // installed says only that the path exists, while ready says that its content passed
    // verification. Installed without ready therefore means the component needs repair.
    const bool installed = stdfs::exists(install, ec);
    const bool ready = rtk_install_verified(install, *package);
    const auto archive = rtk_dir / "cache" / package->filename;
    bool cached = false;
    // The size comparison comes first so that an absent or partial archive is not hashed. On
    // failure file_size sets ec, which the second condition checks.
    if (stdfs::file_size(archive, ec) == package->downloadBytes && !ec) {
        auto digest = rtk_file_sha256(archive);
        cached = digest && *digest == package->sha256;
    }
    // A saved switch shows as off while the install does not verify; the settings file itself is
    // left alone.
    const bool enabled = ready && read_rtk_enabled(rtk_account_dir(rtk_dir, user_id) / "settings.json");
    return json::object({{"activeRequestId", request_id},
                         {"downloadBytes", json::Value(ready || cached ? std::uint64_t{0} : package->downloadBytes)},
                         {"enabled", json::Value(enabled)},
                         {"installed", json::Value(installed)},
                         {"installedBytes", json::Value(package->executableBytes)},
                         {"ready", json::Value(ready)},
                         {"sourceUrl", json::Value("https://github.com/rtk-ai/rtk/releases/tag/v" + package->version)},
                         {"supported", json::Value(true)},
                         {"version", json::Value(package->version)}});
}

// A progress event; one that cannot be sent is dropped and the install goes on.
void emit_progress(const app::ManagedState& state, const std::string& request_id, const RtkInstallProgress& progress) {
    try {
        app::emit_program_event(state, kRtkProgressEvent,
                                json::to_text(json::object({{"bytes", json::Value(progress.bytes)},
                                                            {"phase", json::Value(progress.phase)},
                                                            {"requestId", json::Value(request_id)},
                                                            {"total", json::Value(progress.total)}})));
    } catch (const std::exception&) {
    }
}

Result<json::Value> status_body(app::CommandContext& ctx) {
    auto owner = app::signed_in_user_id(ctx.state);
    if (!owner) return std::unexpected(owner.error());
    auto dir = rtk_runtime_dir();
    if (!dir) return std::unexpected(dir.error());
    return status_of(*dir, *owner, command_setup(ctx.state).package);
}

// Switches the component for the current account, then reports the status as it stands after
// saving.
Result<json::Value> set_enabled_body(app::CommandContext& ctx, bool value) {
    auto owner = app::signed_in_user_id(ctx.state);
    if (!owner) return std::unexpected(owner.error());
    auto dir = rtk_runtime_dir();
    if (!dir) return std::unexpected(dir.error());
    const auto& package = command_setup(ctx.state).package;
    // Only switching on needs a verified install. Switching off works even with no package or a
    // damaged install.
    if (value && (!package || !rtk_install_verified(rtk_install_dir(*dir, *package), *package)))
        return fail("RTK_NOT_INSTALLED", "请先安装或修复命令输出精简组件");
    // Verification takes time, and the account may change meanwhile. The second look stops the
    // setting from being saved for an account that is no longer signed in.
    auto again = app::signed_in_user_id(ctx.state);
    if (!again) return std::unexpected(again.error());
    if (*again != *owner) return fail("ACCOUNT_CHANGED", "账号已切换，请重新操作");
    if (auto saved = save_rtk_enabled(*dir, *owner, value); !saved) return std::unexpected(saved.error());
    return status_of(*dir, *owner, package);
}

// Installs the package and switches it on for the account that asked. The request is checked and
// registered before any work, and cancellation and account are checked again afterwards, before
// the setting is saved.
Result<json::Value> install_body(app::CommandContext& ctx, const std::optional<std::string>& archivePath,
                                 const std::string& requestId) {
    auto owner = app::signed_in_user_id(ctx.state);
    if (!owner) return std::unexpected(owner.error());
    auto dir = rtk_runtime_dir();
    if (!dir) return std::unexpected(dir.error());
    const auto& setup = command_setup(ctx.state);
    if (!setup.package) return fail("RTK_NOT_INSTALLED", "请先安装或修复命令输出精简组件");
    if (!valid_request_id(requestId)) return fail("RTK_INSTALL_INVALID", "安装请求标识无效");
    // An empty result means the registry refused the request, which is reported as an install
    // already running. Otherwise it points to the cancel flag that install_rtk is given.
    auto cancel = active_rtk_installs().begin(requestId, *owner, true);
    if (!cancel) return fail("RTK_INSTALL_ACTIVE", "组件安装已在进行");
    Result<void> ran;
    {
        // The inner block destroys the registration as soon as install_rtk returns, on failure or
        // exception too. That comes before the closing status_of, which reads the same registry.
        runtime_components::InstallRegistration registration{active_rtk_installs(), requestId};
        RtkInstallSetup install{*dir, *setup.package, setup.license,
                                [](const std::string& url) { return app::network_proxy_for_url(url); }, setup.python,
                                std::chrono::minutes(10), setup.extra_ca_file};
        const app::ManagedState& state = ctx.state;
        ran = install_rtk(install, archivePath ? std::optional<stdfs::path>(*archivePath) : std::nullopt,
                          [&](const RtkInstallProgress& p) { emit_progress(state, requestId, p); }, *cancel);
    }
    if (!ran) return std::unexpected(ran.error());
    // A cancel that arrives too late to stop install_rtk still keeps the component from being
    // switched on. The flag is read after the registration is gone, so it must not depend on it.
    if (*cancel) return fail("RTK_INSTALL_CANCELLED", "安装已取消，可稍后重试");
    auto again = app::signed_in_user_id(ctx.state);
    if (!again) return std::unexpected(again.error());
    // The installed files stay, but the setting is saved for neither account; the new one has to
    // switch the component on itself.
    if (*again != *owner) return fail("ACCOUNT_CHANGED", "账号已切换，组件已缓存，请在当前账号启用");
    if (auto saved = save_rtk_enabled(*dir, *owner, true); !saved) return std::unexpected(saved.error());
    // Sent only after the setting is saved, so a listener that sees this event can rely on the
    // switch being on.
    emit_progress(ctx.state, requestId, {"ready", 0, 0});
    return status_of(*dir, *owner, setup.package);
}

}  // namespace

// The function-local static gives one registry to the whole process, created on first use.
// Install, cancel and status must share it to see the same requests.
ActiveRtkInstalls& active_rtk_installs() {
    static ActiveRtkInstalls installs;
    return installs;
}

// There is no managed state here, so a setup held by one is not considered.
json::Value rtk_status_view(const std::filesystem::path& rtk_dir, const std::string& user_id) {
    return status_of(rtk_dir, user_id, process_setup().package);
}

// Has three outcomes: nullopt when no channel is asked for, an error when one is asked for but
// incomplete or inconsistent, and otherwise the channel.
Result<std::optional<RtkTestChannel>> rtk_test_channel(bool automation, const char* release_file,
                                                       const char* license_file, const char* ca_file) {
    // Outside automation the file arguments are ignored, even when given.
    if (!automation || !release_file) return std::nullopt;
    if (!license_file) return fail("RTK_STORAGE", "测试 RTK 发布记录缺少许可文件");
    auto text = fs::read_file(release_file);
    auto license = fs::read_file(license_file);
    if (!text || !license) return fail("RTK_STORAGE", "无法读取测试 RTK 发布记录");
    auto package = read_rtk_package(*text);
    if (!package) return fail("RTK_STORAGE", "测试 RTK 发布记录无效：" + package.error());
    // A licence other than the record's could never verify once installed.
    if (sha256_hex(*license) != package->licenseSha256) return fail("RTK_STORAGE", "测试 RTK 许可文件与发布记录不符");
    return RtkTestChannel{std::move(*package), std::move(*license), ca_file ? std::string(ca_file) : std::string()};
}

void use_rtk_test_channel(RtkTestChannel channel) {
    std::lock_guard lock(channel_mutex);
    // The first channel stays for the life of the process and later calls do nothing, which keeps
    // references from process_setup valid.
    if (channel_setup) return;
    RtkCommandSetup setup;
    setup.package = std::move(channel.package);
    setup.license = std::move(channel.license);
    setup.extra_ca_file = std::move(channel.ca_file);
    channel_setup = std::move(setup);
}

// Gives JSON null when there is no package, no runtime directory or no configuration; the caller
// is not told which.
json::Value rtk_output_for_turn(const app::ManagedState& state, const std::string& user_id) {
    const auto& package = command_setup(state).package;
    auto dir = rtk_runtime_dir();
    if (!package || !dir) return json::Value();
    return rtk_output_config(*dir, *package, user_id).value_or(json::Value());
}

// Accepts 1 to 80 ASCII letters, digits and hyphens. The explicit ranges do not depend on the
// locale.
bool valid_request_id(std::string_view id) {
    if (id.empty() || id.size() > 80) return false;
    for (char c : id)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

Result<json::Value> rtk_status(app::CommandContext& ctx) {
    return app::unless_lost<json::Value>({"RTK_STORAGE", "无法核对命令精简组件"}, [&] { return status_body(ctx); });
}

Result<json::Value> rtk_set_enabled(app::CommandContext& ctx, bool value) {
    return app::unless_lost<json::Value>({"RTK_STORAGE", "无法保存命令精简设置"},
                                         [&] { return set_enabled_body(ctx, value); });
}

Result<json::Value> rtk_install(app::CommandContext& ctx, std::optional<std::string> archivePath, std::string requestId) {
    return app::unless_lost<json::Value>({"RTK_INSTALL_FAILED", "组件安装中断"},
                                         [&] { return install_body(ctx, archivePath, requestId); });
}

// Only the account that began an install may cancel it. An unknown request is an ordinary answer
// with cancelled false, as the install may already have ended.
Result<json::Value> rtk_install_cancel(app::CommandContext& ctx, std::string requestId) {
    auto owner = app::signed_in_user_id(ctx.state);
    if (!owner) return std::unexpected(owner.error());
    switch (active_rtk_installs().cancel(requestId, *owner)) {
    case runtime_components::InstallRegistry::Cancel::unknown: return json::object({{"cancelled", json::Value(false)}});
    case runtime_components::InstallRegistry::Cancel::other_owner: return fail("ACCOUNT_CHANGED", "此安装不属于当前账号");
    case runtime_components::InstallRegistry::Cancel::cancelled: break;
    }
    return json::object({{"cancelled", json::Value(true)}});
}

void add_rtk_commands(app::CommandTable& table) {
    // The names in braces are the command's arguments, in the order of the handler's parameters
    // after ctx; keep both in step.
    table.add("rtk_status", app::async_command(&rtk_status, {}));
    table.add("rtk_set_enabled", app::async_command(&rtk_set_enabled, {"value"}));
    table.add("rtk_install", app::async_command(&rtk_install, {"archivePath", "requestId"}));
    table.add("rtk_install_cancel", app::sync_command(&rtk_install_cancel, {"requestId"}));
}

// Only queues the registration; the commands enter the table when the setup steps run.
void add_rtk_setup(app::SetupSteps& steps) { steps.commands.push_back(add_rtk_commands); }

}  // namespace tellan::rtk_runtime
