// A process started as the window tests start the program: its GIS catalogue comes from the
// test channel, so the installs, the status list and the tools that run GIS scripts without a
// catalogue of their own all resolve against it. Its own executable, since the catalogue and
// the component root are fixed once per process.
#include <gtest/gtest.h>

#include "app/account.hpp"
#include "app/tests/app_fixture.hpp"
#include "component_fixture.hpp"
#include "export_crs/export_crs.hpp"
#include "gis_components/gis_commands.hpp"
#include "runtime_components/component_catalog.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/process/child.hpp"
#include "tellan/platform/credential_store.hpp"
#include "update_service.hpp"

namespace tellan::gis_components {
namespace gis_channel_test {

using runtime_components::testing::fresh_dir;
using runtime_components::testing::UpdateService;
using runtime_components::testing::write_file;
namespace stdfs = runtime_components::testing::stdfs;
using namespace std::chrono_literals;

const stdfs::path kBuilt = TELLAN_GIS_ZIPS_DIR;
const std::string kPath = "/agent-updates/linux-x86_64/components/1/";

std::string read_bytes(const stdfs::path& path) {
    auto text = fs::read_file(path);
    EXPECT_TRUE(text) << path;
    return text.value_or("");
}

// `program`'s standard output, run with the named components and no catalogue of its own.
std::string run_python(const std::string& program, std::initializer_list<std::string_view> components) {
    auto launch = runtime_components::gis_python_command({}, program, components);
    EXPECT_TRUE(launch) << launch.error();
    if (!launch) return "";
    EXPECT_EQ(launch->argv.at(0), (stdfs::path(TELLAN_PYTHON_RUNTIME_DIR) / "bin" / "python3").string());
    launch->out = process::Stream::Pipe;
    launch->err = process::Stream::Pipe;
    auto run = process::run(*launch, 60s);
    EXPECT_TRUE(run && run->exit.ok()) << (run ? run->err : run.error());
    return run ? run->out : "";
}

TEST(GisChannelProcess, TheToolsResolveAgainstTheTestChannelsCatalogue) {
    const auto dir = fresh_dir("gis-channel");
    // The built archives, served over loopback HTTPS under the catalogue's file names.
    UpdateService service;
    std::string text = read_bytes(kBuilt / "gis-catalog.json");
    auto built = read_gis_catalog(text);
    ASSERT_TRUE(built) << built.error();
    ASSERT_EQ(built->components.size(), 3u);
    for (const auto& p : built->components) {
        service.put(p.filename, read_bytes(kBuilt / ("." + kPath) / p.filename));
        const auto at = text.find(p.url);
        ASSERT_NE(at, std::string::npos) << p.url;
        text.replace(at, p.url.size(), service.url("/f/" + p.filename));
    }
    write_file(dir / "catalog.json", text);

    // As the program starts under test automation: the channel first, then the set-up hook
    // (whose own component root comes second and is ignored).
    auto channel = gis_test_channel(true, (dir / "catalog.json").c_str(), service.ca_file().c_str());
    ASSERT_TRUE(channel && *channel);
    use_gis_test_channel(std::move(**channel));
    runtime_components::set_component_folders({stdfs::path(TELLAN_PYTHON_RUNTIME_DIR).parent_path(), std::nullopt});
    const auto root = dir / "gis-components";
    set_gis_components_root(root);
    app::testing::AppHarness harness;
    add_gis_commands(harness.table());
    harness.state().emplace<app::AccountSource>(app::AccountSource{[]() -> Result<std::string> { return "42"; }});
    auto& extensions = harness.state().emplace<ExtensionState>();
    extensions.file = dir / "agent-extensions.json";
    extensions.credentials = std::make_shared<platform::MemoryCredentialStore>();
    harness.state().emplace<app::EventSink>(app::EventSink{[](std::string_view, std::string) {}});
    ASSERT_EQ(load_gis_catalog().components.at(0).url, service.url("/f/" + built->components[0].filename));

    auto status = [&](std::string_view id) {
        auto reply = harness.call_json("gis_skills_list", "{}");
        EXPECT_TRUE(reply.ok) << reply.json;
        const auto list = json::parse(reply.json).value_or(json::Value(json::Array{}));
        for (const auto& skill : list.as_array())
            if (skill["id"].as_string() == id) return skill;
        return json::Value();
    };
    const auto& common = built->components[0];
    const auto& raster = built->components[2];
    EXPECT_EQ(status("gis-raster-inspect")["downloadBytes"].as_u64(), common.downloadBytes + raster.downloadBytes);
    // Before the install a tool that needs the skill refuses, rather than running in the
    // system's python3 with its GIS packages.
    const CommandError not_installed("GIS_SKILL_NOT_INSTALLED", "请先安装所需 GIS 技能：多格式范围导入或栅格处理");
    EXPECT_EQ(export_crs::export_crs_validate("EPSG:32650", true).error(), not_installed);
    EXPECT_FALSE(runtime_components::gis_python_command({}, "pass", {"gis-common", "gis-raster"}));

    auto installed = harness.call_json("gis_skill_install", R"({"id":"gis-raster-inspect"})");
    ASSERT_TRUE(installed.ok) << installed.json;
    EXPECT_EQ(service.requests, 2);
    EXPECT_EQ(status("gis-raster-inspect")["ready"], json::Value(true));

    // The same tools now run on the installed folders in the Python runtime component.
    auto checked = export_crs::export_crs_validate("EPSG:32650", true);
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_EQ(*checked, "EPSG:32650");
    auto paths = json::parse(run_python("import json, osgeo, pyproj\nprint(json.dumps([osgeo.__file__, pyproj.__file__]))",
                                        {"gis-common", "gis-raster"}));
    ASSERT_TRUE(paths);
    EXPECT_EQ(paths->as_array().at(0).as_string(), (stdfs::canonical(gis_component_dir(root, raster)) / "osgeo" / "__init__.py").string());
    EXPECT_EQ(paths->as_array().at(1).as_string(), (stdfs::canonical(gis_component_dir(root, common)) / "pyproj" / "__init__.py").string());
    // The vector side is still to install: its tools still refuse.
    EXPECT_EQ(export_crs::export_crs_validate("EPSG:32650", false).error(), not_installed);
    stdfs::remove_all(dir);
}

}  // namespace gis_channel_test
}  // namespace tellan::gis_components
