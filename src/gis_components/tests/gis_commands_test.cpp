/*
 * Runs the GIS commands through the application's command table, from the skill list and prepare
 * to install and cancel. The fixture fills the harness state with a switchable account, an
 * extensions file, a catalogue of three small archives in an offline folder, and an event sink
 * that records progress. A hook called from that sink lets a test act in the middle of an install,
 * for example to cancel it, switch the account or throw. Tests then compare replies, events, skill
 * records and the registry of running installs. The test channel's own rules are checked at the
 * end without the fixture.
 */
#include "gis_components/gis_commands.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "app/account.hpp"
#include "app/command_vocabulary.hpp"
#include "app/tests/app_fixture.hpp"
#include "app/tests/vocabulary_check.hpp"
#include "archive_fixture.hpp"
#include "component_fixture.hpp"
#include "runtime_components/component_catalog.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/platform/credential_store.hpp"
#include "update_service.hpp"

namespace tellan::gis_components {
namespace gis_commands_test {

using runtime_components::testing::fresh_dir;
using runtime_components::testing::make_zip;
namespace stdfs = runtime_components::testing::stdfs;
using runtime_components::testing::TarEntry;
using runtime_components::testing::write_file;

// A component archive's entries: one module and its manifest.
std::vector<TarEntry> module_archive(const std::string& id) {
    // This text is both hashed into the manifest and stored as the module, so the unpacked
    // component passes its checks. The manifest has to stay the first entry, because the fixture
    // takes the manifest digest from entries[0].
    const std::string module = "NAME = '" + id + "'\n";
    return {{"manifest.json", R"({"files":{")" + id + R"(/__init__.py":")" + sha256_hex(module) + R"("},"id":")" + id +
                                  R"(","version":"1.0.0"})"},
            {id + "/__init__.py", module}};
}

class GisCommands : public ::testing::Test {
protected:
    GisCommands() {
        add_gis_commands(harness_.table());
        // The account is looked up at each call, so a sign_in takes effect even in the middle of
        // an install. An empty user means signed out.
        harness_.state().emplace<app::AccountSource>(app::AccountSource{[this]() -> Result<std::string> {
            std::lock_guard lock(user_mutex_);
            if (user_.empty()) return fail("AUTH_REQUIRED", "请先登录 Tellan");
            return user_;
        }});
        auto& extensions = harness_.state().emplace<ExtensionState>();
        extensions.file = dir_ / "agent-extensions.json";
        extensions.credentials = std::make_shared<platform::MemoryCredentialStore>();
        auto& setup = harness_.state().emplace<GisCommandSetup>().install;
        setup.root = dir_ / "gis-components";
        // Gives the components unpacked sizes of 1000, 1001 and 1002, so a sum shows which ones
        // were counted: common and vector make 2001, common and raster 2002.
        std::uint64_t unpacked = 1000;
        for (const char* id : {"gis-common", "gis-vector", "gis-raster"}) {
            const auto entries = module_archive(id);
            const auto zip = make_zip(entries);
            // The archive digest and size come from the zip actually written below, and the
            // manifest digest from its first entry, so an offline install passes verification.
            records::Package p{id, "1.0.0", std::string(id) + ".zip", "https://localhost:1/none", sha256_hex(zip),
                               sha256_hex(entries[0].contents), zip.size(), unpacked++};
            // Stored under the catalogue's file name, which is how an install finds the archive in
            // the offline folder.
            write_file(dir_ / "offline" / p.filename, zip);
            setup.catalog.components.push_back(p);
        }
        // Records each progress event before calling the hook, so an event is kept even when the
        // hook throws.
        harness_.state().emplace<app::EventSink>(app::EventSink{[this](std::string_view event, std::string payload) {
            ASSERT_EQ(event, kGisProgressEvent);
            auto value = json::parse(payload).value_or(json::Value());
            std::function<void(const json::Value&)> hook;
            {
                // The hook is copied under the lock but called after it is released, because a
                // hook may run another command, change the account or throw.
                std::lock_guard lock(events_mutex_);
                events_.push_back(value);
                hook = on_event_;
            }
            if (hook) hook(value);
        }});
    }
    ~GisCommands() override { stdfs::remove_all(dir_); }

    void sign_in(std::string user) {
        std::lock_guard lock(user_mutex_);
        user_ = std::move(user);
    }
    // Expects success and returns the parsed reply; a reply that is not JSON becomes a null value,
    // so later comparisons fail instead of throwing here.
    json::Value ok(std::string_view command, std::string_view args) {
        auto reply = harness_.call_json(command, args);
        EXPECT_TRUE(reply.ok) << command << " " << reply.json;
        return json::parse(reply.json).value_or(json::Value());
    }
    // Rebuilds the error from the reply so that tests can compare code and message together. A
    // field that is missing or not a string becomes empty and so differs from the expected error.
    CommandError refused(std::string_view command, std::string_view args) {
        auto reply = harness_.call_json(command, args);
        EXPECT_FALSE(reply.ok) << command << " " << reply.json;
        auto value = json::parse(reply.json).value_or(json::Value());
        return {value["code"].is_string() ? value["code"].as_string() : "",
                value["message"].is_string() ? value["message"].as_string() : ""};
    }
    std::string offline_install(const std::string& skill, const std::string& request_id = "") {
        // The text is joined without escaping, so skill and request ids must need none. An empty
        // request id leaves the key out, which makes the install choose its own; it cannot be used
        // to send an empty id.
        return R"({"id":")" + skill + R"(","directory":")" + (dir_ / "offline").string() + "\"" +
               (request_id.empty() ? "" : R"(,"requestId":")" + request_id + "\"") + "}";
    }
    const records::Package& package(const std::string& id) {
        // Refers into the catalogue held in the state, so it shows changes a test makes there. An
        // id that is not listed throws, ending the test.
        for (const auto& p : harness_.state().get<GisCommandSetup>().install.catalog.components)
            if (p.id == id) return p;
        throw std::runtime_error(id);
    }
    // The GIS skill records of the extensions file (beside the built-in skill).
    std::vector<std::string> skill_records() {
        // Covers the records of every account, not just the one signed in. An extensions file that
        // cannot be loaded gives an empty list.
        std::vector<std::string> out;
        if (auto store = mcp_credentials::extension_store_load(harness_.state().get<ExtensionState>()))
            for (const auto& s : store->skills)
                if (s.id.starts_with("gis-")) out.push_back(s.id + (s.enabled ? "" : " (disabled)"));
        return out;
    }
    json::Value status_of(const json::Value& list, std::string_view id) {
        for (const auto& s : list.as_array())
            if (s["id"].as_string() == id) return s;
        return json::Value();
    }

    // The component folders are fixed once per process: the built Python runtime's, before the
    // harness's start-up would fix its own, so that installs here and in the installer's tests
    // run on the Python runtime component.
    bool folders_fixed_ = [] {
        // Members are initialised in declaration order, so this runs before harness_ is
        // constructed; the member must stay above it.
        runtime_components::set_component_folders({stdfs::path(TELLAN_PYTHON_RUNTIME_DIR).parent_path(), std::nullopt});
        return true;
    }();
    stdfs::path dir_ = fresh_dir("gis-commands");
    app::testing::AppHarness harness_;
    std::mutex user_mutex_;
    std::string user_ = "42";
    std::mutex events_mutex_;
    std::vector<json::Value> events_;
    // Set this before the command whose events it should see, and reset it when a later command
    // must run undisturbed.
    std::function<void(const json::Value&)> on_event_;
};

TEST_F(GisCommands, CommandsFollowTheirRows) {
    for (std::string name : {"gis_skills_list", "gis_install_prepare", "gis_skill_install", "gis_install_cancel"}) {
        // Each command's parameters in the table are compared with its vocabulary row, so changing
        // one side alone fails here.
        const auto* row = app::vocabulary_entry(name);
        ASSERT_NE(row, nullptr) << name;
        EXPECT_TRUE(app::testing::MatchesRow(harness_.table().find(name)->params, *app::vocabulary_params(*row))) << name;
    }
}

TEST_F(GisCommands, SkillTableLooksUpExactIds) {
    std::vector<std::string> ids;
    for (const auto& skill : gis_skills()) {
        ids.emplace_back(skill.id);
        // The skill text must open with a header naming the exact id and then a description, and
        // its first heading must be the display name.
        EXPECT_TRUE(skill.skillMarkdown.starts_with("---\nname: " + std::string(skill.id) + "\ndescription: ")) << skill.id;
        EXPECT_NE(skill.skillMarkdown.find("\n---\n\n# " + std::string(skill.name) + "\n"), std::string::npos) << skill.id;
    }
    // The order is part of the check, not just the set of ids.
    EXPECT_EQ(ids, (std::vector<std::string>{"gis-import", "gis-vector-convert", "gis-vector-analysis",
                                             "gis-raster-inspect", "gis-raster-convert"}));
    ASSERT_TRUE(gis_skill_definition("gis-import"));
    EXPECT_EQ((*gis_skill_definition("gis-import"))->name, "多格式范围导入");
    // Lookup neither folds case nor trims spaces, and an empty id is unknown like any other.
    for (std::string id : {"GIS-IMPORT", "gis-import ", "gdal", ""})
        EXPECT_EQ(gis_skill_definition(id).error(), CommandError("GIS_SKILL_UNKNOWN", "未找到此 GIS 技能")) << id;
}

TEST_F(GisCommands, InstallStateReadsTheAccountsRecord) {
    auto& extensions = harness_.state().get<ExtensionState>();
    EXPECT_EQ(gis_skill_install_state(extensions, "gis-import", "42"), GisSkillState::notRegistered);
    ok("gis_skill_install", offline_install("gis-import"));
    EXPECT_EQ(gis_skill_install_state(extensions, "gis-import", "42"), GisSkillState::enabled);
    // Disables every record in the file, including the built-in skill's; only the GIS one matters
    // to the checks below.
    auto changed = mcp_credentials::extension_store_transaction(extensions, [](records::ExtensionStore& s) -> Result<void> {
        for (auto& skill : s.skills) skill.enabled = false;
        return {};
    });
    ASSERT_TRUE(changed);
    EXPECT_EQ(gis_skill_install_state(extensions, "gis-import", "42"), GisSkillState::disabled);
    // The state belongs to one account and one skill: neither account 43 nor a second skill of
    // account 42 inherits the record.
    EXPECT_EQ(gis_skill_install_state(extensions, "gis-import", "43"), GisSkillState::notRegistered);
    EXPECT_EQ(gis_skill_install_state(extensions, "gis-vector-convert", "42"), GisSkillState::notRegistered);
    // With the file unreadable, the skill list still answers and shows the skill as not installed
    // instead of failing.
    write_file(extensions.file, "{not json");
    EXPECT_EQ(gis_skill_install_state(extensions, "gis-import", "42"), GisSkillState::notRegistered);
    EXPECT_EQ(status_of(ok("gis_skills_list", "{}"), "gis-import")["installed"], json::Value(false));
}

TEST_F(GisCommands, InstallRegistersTheSkillAndReportsReady) {
    auto reply = ok("gis_skill_install", offline_install("gis-import"));
    EXPECT_EQ(reply["installed"], json::Value(true));
    EXPECT_EQ(reply["id"], json::Value("gis-import"));
    // No request id was sent, so the install makes one: a lower-case UUID of 36 characters, which
    // every event must carry as well.
    const auto request_id = reply["requestId"].as_string();
    EXPECT_TRUE(uuid_text_valid(request_id) && request_id.size() == 36) << request_id;
    EXPECT_EQ(request_id, [&] { auto l = request_id; std::ranges::transform(l, l.begin(), ::tolower); return l; }());
    EXPECT_EQ(skill_records(), (std::vector<std::string>{"gis-42-gis-import"}));

    std::vector<std::string> phases;
    // Folds each event into "phase" or "phase:component" so that the whole sequence can be
    // compared at once.
    for (const auto& e : events_) {
        phases.push_back(e["phase"].as_string() + (e["component"].is_string() ? ":" + e["component"].as_string() : ""));
        EXPECT_EQ(e["requestId"], json::Value(request_id));
        EXPECT_EQ(e["featureId"], json::Value("gis-import"));
    }
    // No "downloading" phase appears because the archives come from the offline folder. Each
    // component is verified and installed before the next one starts.
    EXPECT_EQ(phases, (std::vector<std::string>{"checking", "verifying:gis-common", "installing:gis-common",
                                                "verifying:gis-vector", "installing:gis-vector", "ready"}));
    // The first event already announces the full download size of both components, with nothing
    // counted as done.
    EXPECT_EQ(events_.front()["total"].as_u64(), package("gis-common").downloadBytes + package("gis-vector").downloadBytes);
    EXPECT_EQ(events_.front()["bytes"].as_u64(), 0u);
    EXPECT_TRUE(events_.front()["component"].is_null());
    // The closing event goes back to zero for both figures and names no component.
    EXPECT_EQ(events_.back()["bytes"].as_u64(), 0u);
    EXPECT_EQ(events_.back()["total"].as_u64(), 0u);
    EXPECT_TRUE(events_.back()["component"].is_null());

    // Everything in place: a second install downloads nothing.
    events_.clear();
    // This skill needs the same two components as gis-import, so there is nothing left to fetch,
    // yet it still gets a record of its own.
    ok("gis_skill_install", offline_install("gis-vector-convert", "again"));
    EXPECT_EQ(events_.front()["total"].as_u64(), 0u);
    EXPECT_EQ(skill_records(), (std::vector<std::string>{"gis-42-gis-import", "gis-42-gis-vector-convert"}));
}

TEST_F(GisCommands, StatusListAndReadinessFollowComponentsAndRegistration) {
    ok("gis_skill_install", offline_install("gis-import"));
    auto list = ok("gis_skills_list", "{}");
    ASSERT_EQ(list.as_array().size(), 5u);
    EXPECT_EQ(list.as_array()[0]["id"], json::Value("gis-import"));
    // The sizes are 1000 and 1001, so the skill should report 2001 bytes.
    const auto vector_bytes = package("gis-common").installedBytes + package("gis-vector").installedBytes;
    auto registered = status_of(list, "gis-import");
    EXPECT_EQ(registered["installed"], json::Value(true));
    EXPECT_EQ(registered["enabled"], json::Value(true));
    EXPECT_EQ(registered["ready"], json::Value(true));
    EXPECT_EQ(registered["installedBytes"].as_u64(), vector_bytes);
    EXPECT_EQ(registered["tools"], json::array({json::Value("vector_info")}));
    // Shares its components with gis-import: ready with nothing to download, but not installed,
    // since readiness follows the components and installation follows the record.
    auto shared = status_of(list, "gis-vector-analysis");
    EXPECT_EQ(shared["installed"], json::Value(false));
    EXPECT_EQ(shared["ready"], json::Value(true));
    EXPECT_EQ(shared["downloadBytes"].as_u64(), 0u);
    auto raster = status_of(list, "gis-raster-inspect");
    EXPECT_EQ(raster["ready"], json::Value(false));
    // gis-common is already in place, so only the raster archive is still owed.
    EXPECT_EQ(raster["downloadBytes"].as_u64(), package("gis-raster").downloadBytes);

    // Ready without being registered: ready unless the tools are required.
    auto prepare = ok("gis_install_prepare", R"({"id":"gis-vector-analysis"})");
    EXPECT_EQ(prepare["ready"], json::Value(true));
    EXPECT_EQ(prepare["enabled"], json::Value(false));
    EXPECT_EQ(prepare["downloadBytes"].as_u64(), 0u);
    EXPECT_EQ(prepare["installedBytes"].as_u64(), 0u);
    // A null requireTools behaves as if the field were absent.
    EXPECT_EQ(ok("gis_install_prepare", R"({"id":"gis-vector-analysis","requireTools":null})")["ready"], json::Value(true));
    // Requiring the tools also demands a registration, so the same components now give not ready;
    // gis-import, which is registered, stays ready.
    EXPECT_EQ(ok("gis_install_prepare", R"({"id":"gis-vector-analysis","requireTools":true})")["ready"], json::Value(false));
    EXPECT_EQ(ok("gis_install_prepare", R"({"id":"gis-import","requireTools":true})")["ready"], json::Value(true));

    // A cached archive still to unpack owes its unpacked size only.
    const auto& raster_package = package("gis-raster");
    // Built from the same entries as the offline archive and placed in the cache under the
    // catalogue's file name.
    write_file(dir_ / "gis-components" / "cache" / raster_package.filename,
               make_zip(module_archive("gis-raster")));
    prepare = ok("gis_install_prepare", R"({"id":"gis-raster-convert"})");
    EXPECT_EQ(prepare["ready"], json::Value(false));
    EXPECT_EQ(prepare["downloadBytes"].as_u64(), 0u);
    // gis-common is in place and owes nothing, so only the raster component's 1002 unpacked bytes
    // remain.
    EXPECT_EQ(prepare["installedBytes"].as_u64(), raster_package.installedBytes);
    ASSERT_EQ(prepare["components"].as_array().size(), 2u);
    EXPECT_EQ(prepare["components"].as_array()[0]["id"], json::Value("gis-common"));
    // Comparing the whole object also catches a field added to or dropped from the reply.
    EXPECT_EQ(prepare["components"].as_array()[1], json::object({{"cached", json::Value(true)},
                                                                 {"downloadBytes", json::Value(std::uint64_t{0})},
                                                                 {"id", json::Value("gis-raster")},
                                                                 {"installedBytes", json::Value(raster_package.installedBytes)},
                                                                 {"ready", json::Value(false)}}));

    // A damaged file fails the full check of readiness.
    write_file(gis_component_dir(dir_ / "gis-components", package("gis-vector")) / "gis-vector/__init__.py", "changed\n");
    // The skill is still registered and its folder still exists, so only reading the file's
    // contents can turn this to false.
    EXPECT_EQ(ok("gis_install_prepare", R"({"id":"gis-import"})")["ready"], json::Value(false));
}

TEST_F(GisCommands, RefusalsBeforeAnythingStarts) {
    const CommandError unknown("GIS_SKILL_UNKNOWN", "未找到此 GIS 技能");
    EXPECT_EQ(refused("gis_install_prepare", R"({"id":"gdal"})"), unknown);
    EXPECT_EQ(refused("gis_skill_install", R"({"id":"gdal"})"), unknown);
    const CommandError invalid("GIS_INSTALL_INVALID", "安装请求标识无效");
    // Covers an id one character over the limit, an empty one, an underscore and a non-ASCII
    // letter. An id of exactly 80 characters is accepted below.
    for (std::string id : {std::string(81, 'a'), std::string(), std::string("a_b"), std::string("é")})
        EXPECT_EQ(refused("gis_skill_install", R"({"id":"gis-import","requestId":")" + id + "\"}"), invalid) << id;
    // None of the refusals above sent a progress event.
    EXPECT_TRUE(events_.empty());
    ok("gis_skill_install", offline_install("gis-import", std::string(80, 'a')));

    sign_in("");
    const CommandError signed_out("AUTH_REQUIRED", "请先登录 Tellan");
    // With nobody signed in, all four commands refuse with the account's own error, including
    // those that would only read.
    EXPECT_EQ(refused("gis_skills_list", "{}"), signed_out);
    EXPECT_EQ(refused("gis_install_prepare", R"({"id":"gis-import"})"), signed_out);
    EXPECT_EQ(refused("gis_skill_install", offline_install("gis-import")), signed_out);
    EXPECT_EQ(refused("gis_install_cancel", R"({"requestId":"r"})"), signed_out);

    // The installer's own errors come back unchanged and register nothing.
    sign_in("43");
    // Clears what the earlier install put in place, so the components and their cache have to come
    // from the offline folder again, where the raster archive is now missing.
    stdfs::remove_all(dir_ / "gis-components");
    stdfs::remove(dir_ / "offline" / package("gis-raster").filename);
    EXPECT_EQ(refused("gis_skill_install", offline_install("gis-raster-inspect")),
              CommandError("GIS_PACKAGE_MISSING", "离线目录中缺少此技能的组件包"));
    // Account 43 gained nothing; the one record left is from account 42's earlier install.
    EXPECT_EQ(skill_records(), (std::vector<std::string>{"gis-42-gis-import"}));
    EXPECT_TRUE(active_gis_installs().entries.empty());
}

TEST_F(GisCommands, RegistryCancelAndOwners) {
    auto& installs = active_gis_installs();
    // Shared with the registry entry, so the test can see whether a cancel reached it.
    auto flag = std::make_shared<std::atomic<bool>>(false);
    {
        // The entry is added by hand to act as an install in progress. The lock ends with this
        // block, before the commands below consult the same registry.
        std::lock_guard lock(installs.mutex);
        installs.entries.emplace("running", ActiveGisInstalls::Entry{"42", flag});
    }
    // A request id can be in use only once at a time, even for the same account.
    EXPECT_EQ(refused("gis_skill_install", offline_install("gis-import", "running")),
              CommandError("GIS_INSTALL_ACTIVE", "安装请求已在进行"));
    // Cancelling an id that is not running is a normal answer with false, not an error.
    EXPECT_EQ(ok("gis_install_cancel", R"({"requestId":"other"})"), json::object({{"cancelled", json::Value(false)}}));
    sign_in("43");
    // Only the account that started an install may cancel it; the refusal leaves the flag unset.
    EXPECT_EQ(refused("gis_install_cancel", R"({"requestId":"running"})"),
              CommandError("GIS_OWNER_CHANGED", "此安装请求不属于当前账号"));
    EXPECT_FALSE(*flag);
    sign_in("42");
    // The owner's cancel sets the flag but does not end the entry, so the test removes it below as
    // a finished install would.
    EXPECT_EQ(ok("gis_install_cancel", R"({"requestId":"running"})"), json::object({{"cancelled", json::Value(true)}}));
    EXPECT_TRUE(*flag);
    {
        std::lock_guard lock(installs.mutex);
        installs.entries.erase("running");
    }
    // Once answered, the id is free again.
    ok("gis_skill_install", offline_install("gis-import", "running"));
    EXPECT_TRUE(installs.entries.empty());
}

TEST_F(GisCommands, CancelAtTheLastStepRegistersNothing) {
    // The cancel arrives as the last component is put in place.
    on_event_ = [this](const json::Value& e) {
        // The cancel is sent from inside the install's own progress event, while that install is
        // still in the registry under "late". No component follows this one, so the flag must be
        // checked again before the skill is registered.
        if (e["phase"] == json::Value("installing") && e["component"] == json::Value("gis-vector"))
            EXPECT_EQ(ok("gis_install_cancel", R"({"requestId":"late"})"), json::object({{"cancelled", json::Value(true)}}));
    };
    EXPECT_EQ(refused("gis_skill_install", offline_install("gis-import", "late")),
              CommandError("GIS_INSTALL_CANCELLED", "安装已取消，已核验的组件缓存会保留"));
    // Both components had been reached, yet no record was written.
    EXPECT_TRUE(skill_records().empty());
    EXPECT_TRUE(active_gis_installs().entries.empty());
    // The ended request has left the registry, so a second cancel finds nothing.
    EXPECT_EQ(ok("gis_install_cancel", R"({"requestId":"late"})"), json::object({{"cancelled", json::Value(false)}}));
}

TEST_F(GisCommands, CancelDuringADownloadRegistersNothing) {
    runtime_components::testing::UpdateService service;
    auto& setup = harness_.state().get<GisCommandSetup>().install;
    // Lets the install accept the certificate of the loopback HTTPS service.
    setup.extra_ca_file = service.ca_file();
    // Points each package at the service but keeps its digests, so the archive rebuilt here must
    // have the same bytes as the one made in the constructor.
    for (auto& p : setup.catalog.components) {
        p.url = service.url("/f/" + p.filename);
        service.put(p.filename, make_zip(module_archive(p.id)));
    }
    on_event_ = [this](const json::Value& e) {
        // Cancels once the second component starts downloading, when the first is already in
        // place.
        if (e["phase"] == json::Value("downloading") && e["component"] == json::Value("gis-vector"))
            EXPECT_EQ(ok("gis_install_cancel", R"({"requestId":"fetching"})"), json::object({{"cancelled", json::Value(true)}}));
    };
    EXPECT_EQ(refused("gis_skill_install", R"({"id":"gis-import","requestId":"fetching"})"),
              CommandError("GIS_INSTALL_CANCELLED", "安装已取消，已核验的组件缓存会保留"));
    EXPECT_TRUE(skill_records().empty());
    EXPECT_TRUE(active_gis_installs().entries.empty());
    auto prepare = ok("gis_install_prepare", R"({"id":"gis-import"})");
    // The interrupted archive is still owed in full, while gis-common, finished before the cancel,
    // stays usable.
    EXPECT_EQ(prepare["downloadBytes"].as_u64(), package("gis-vector").downloadBytes);
    EXPECT_EQ(prepare["components"].as_array()[0]["ready"], json::Value(true));

    // The same request id installs what is left once the first request has ended.
    on_event_ = nullptr;
    // The hook had to be cleared first: it would cancel this request too, since it carries the
    // same id.
    EXPECT_EQ(ok("gis_skill_install", R"({"id":"gis-import","requestId":"fetching"})")["installed"], json::Value(true));
    EXPECT_EQ(skill_records(), (std::vector<std::string>{"gis-42-gis-import"}));
}

TEST_F(GisCommands, AnInstallThatThrowsAnswersItsOwnErrorAndFreesItsId) {
    auto& setup = harness_.state().get<GisCommandSetup>().install;
    // The proxy lookup belongs to the download path, so throwing here breaks the install after it
    // has entered the registry.
    setup.proxy_for_url = [](const std::string&) -> std::expected<std::optional<std::string>, std::string> {
        throw std::runtime_error("lost");
    };
    // The reply is a fixed error; the exception's own text does not reach the caller.
    EXPECT_EQ(refused("gis_skill_install", R"({"id":"gis-raster-inspect","requestId":"thrown"})"),
              CommandError("GIS_INSTALL_FAILED", "GIS 安装进程中断"));
    EXPECT_TRUE(skill_records().empty());
    EXPECT_TRUE(active_gis_installs().entries.empty());
    EXPECT_EQ(ok("gis_install_cancel", R"({"requestId":"thrown"})"), json::object({{"cancelled", json::Value(false)}}));
    // The throwing lookup is still set, so this also shows that an offline install does not ask
    // for a proxy.
    ok("gis_skill_install", offline_install("gis-raster-inspect", "thrown"));
    EXPECT_EQ(skill_records(), (std::vector<std::string>{"gis-42-gis-raster-inspect"}));
}

TEST_F(GisCommands, EventsThatCannotBeSentDoNotStopTheInstall) {
    // Throws out of the sink on every event, from the first to the last, and the install must
    // still finish and register.
    on_event_ = [](const json::Value&) { throw std::runtime_error("window gone"); };
    EXPECT_EQ(ok("gis_skill_install", offline_install("gis-raster-inspect", "unseen"))["installed"], json::Value(true));
    EXPECT_EQ(skill_records(), (std::vector<std::string>{"gis-42-gis-raster-inspect"}));
}

TEST_F(GisCommands, APrepareThatThrowsAnswersItsOwnError) {
    // Makes the account lookup throw instead of returning an error, which is a different path from
    // being signed out.
    harness_.state().get<app::AccountSource>().signed_in_user_id = []() -> Result<std::string> {
        throw std::runtime_error("lost");
    };
    // Shares its code with a failed install but has its own message.
    EXPECT_EQ(refused("gis_install_prepare", R"({"id":"gis-import"})"),
              CommandError("GIS_INSTALL_FAILED", "无法核对 GIS 组件"));
}

TEST_F(GisCommands, AccountSwitchDuringInstallRegistersNobody) {
    on_event_ = [this](const json::Value& e) {
        // The switch comes with the last component, after the install began for account 42. The
        // account must therefore be compared once more before registering, or the record could go
        // to the wrong one.
        if (e["phase"] == json::Value("installing") && e["component"] == json::Value("gis-vector")) sign_in("43");
    };
    EXPECT_EQ(refused("gis_skill_install", offline_install("gis-import", "switch")),
              CommandError("GIS_OWNER_CHANGED", "账号已切换，组件已缓存，请在当前账号重新安装技能"));
    on_event_ = nullptr;
    // The helper lists records of all accounts, so empty means neither 42 nor 43 was registered.
    EXPECT_TRUE(skill_records().empty());
    auto prepare = ok("gis_install_prepare", R"({"id":"gis-import"})");
    // Component folders are shared between accounts: account 43 finds them ready but still has to
    // register the skill itself.
    EXPECT_EQ(prepare["ready"], json::Value(true));
    EXPECT_EQ(prepare["enabled"], json::Value(false));
}

TEST(GisTestChannel, TakenOnlyUnderTestAutomation) {
    const auto dir = fresh_dir("gis-test-channel");
    // The two sizes differ, 3 and 4, so a mix-up between them would show in the check of
    // downloadBytes.
    const std::string good = R"({"version":1,"components":[{"id":"gis-common","version":"1.0.0","filename":"c.zip",)"
                             R"("url":"https://127.0.0.1:1/c.zip","sha256":")" + std::string(64, 'a') +
                             R"(","manifestSha256":")" + std::string(64, 'b') + R"(","downloadBytes":3,"installedBytes":4}]})";
    write_file(dir / "good.json", good);
    write_file(dir / "bad.json", R"({"components":1})");
    const auto good_file = (dir / "good.json").string();

    // Without test automation a valid path is ignored: the call succeeds with no channel, the same
    // result as automation without a path.
    auto ignored = gis_test_channel(false, good_file.c_str(), "/ca.pem");
    ASSERT_TRUE(ignored);
    EXPECT_FALSE(*ignored);
    auto none = gis_test_channel(true, nullptr, "/ca.pem");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    auto taken = gis_test_channel(true, good_file.c_str(), "/ca.pem");
    // Success with an empty result also fails this assertion, so the error is read only when there
    // is one.
    ASSERT_TRUE(taken && *taken) << (taken ? "" : taken.error().message);
    ASSERT_EQ((*taken)->catalog.components.size(), 1u);
    EXPECT_EQ((*taken)->catalog.components[0].downloadBytes, 3u);
    EXPECT_EQ((*taken)->ca_file, "/ca.pem");
    // Once a path is given under automation, a catalogue that cannot be read is an error and does
    // not count as having no channel. A missing file is reported as a storage error.
    EXPECT_FALSE(gis_test_channel(true, (dir / "bad.json").string().c_str(), nullptr));
    EXPECT_EQ(gis_test_channel(true, (dir / "missing.json").string().c_str(), nullptr).error().code, "GIS_STORAGE");
    stdfs::remove_all(dir);
}

}  // namespace gis_commands_test
}  // namespace tellan::gis_components
