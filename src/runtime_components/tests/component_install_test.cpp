#include "runtime_components/component_install.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "archive_fixture.hpp"
#include "component_fixture.hpp"
#include "tellan/base/fs/atomic_write.hpp"

namespace tellan::runtime_components {
namespace {

using testing::fresh_dir;
using testing::make_component;
using testing::make_tar_gz;
using testing::manifest_text;
namespace stdfs = testing::stdfs;
using testing::TarEntry;
using testing::write_file;

const std::map<std::string, std::string> kFiles = {{"bin/tool", "#!/bin/sh\necho tool\n"}, {"lib/data.txt", "data"}};

class ComponentInstall : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fresh_dir("install");
        manifest_ = manifest_text(kFiles);
        package_.id = "python-runtime";
        package_.manifestSha256 = sha256_hex(manifest_);
        package_.installedBytes = manifest_.size();
        for (const auto& [path, contents] : kFiles) package_.installedBytes += contents.size();
    }
    void TearDown() override { stdfs::remove_all(root_); }

    std::vector<TarEntry> good_entries() const {
        return {{"manifest.json", manifest_}, {"bin/tool", kFiles.at("bin/tool"), AE_IFREG, "", 0755},
                {"lib/data.txt", kFiles.at("lib/data.txt")}};
    }
    Result<void> install(const std::string& archive, std::uint64_t installed = 0) {
        auto package = package_;
        package.artifact.bytes = archive.size();
        package.artifact.sha256 = sha256_hex(archive);
        if (installed) package.installedBytes = installed;
        return install_component_archive(root_ / "components", package, archive);
    }
    stdfs::path install_dir() const { return component_install_dir(root_ / "components", package_.id, package_.manifestSha256); }
    // Folders left in the components root besides the component's own.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : stdfs::directory_iterator(root_ / "components", ec))
            if (e.path().filename() != package_.id) names.push_back(e.path().filename().string());
        return names;
    }

    stdfs::path root_;
    std::string manifest_;
    records::RuntimePackage package_;
};

TEST_F(ComponentInstall, ArchiveInstallsVerifiedFolder) {
    ASSERT_TRUE(install(make_tar_gz(good_entries())));
    EXPECT_TRUE(verify_component_files(install_dir(), package_.manifestSha256));
    EXPECT_EQ(stdfs::status(install_dir() / "bin/tool").permissions() & stdfs::perms::owner_exec, stdfs::perms::owner_exec);
    EXPECT_TRUE(leftovers().empty());
    // A second install of the same version leaves the folder as it is.
    auto inode = stdfs::last_write_time(install_dir() / "lib/data.txt");
    ASSERT_TRUE(install(make_tar_gz(good_entries())));
    EXPECT_EQ(stdfs::last_write_time(install_dir() / "lib/data.txt"), inode);
}

TEST_F(ComponentInstall, RefusedArchivesWriteNothing) {
    const std::string manifest = manifest_;
    auto with = [&](std::vector<TarEntry> extra) {
        auto entries = good_entries();
        entries.insert(entries.end(), extra.begin(), extra.end());
        return entries;
    };
    struct Case {
        const char* what;
        std::vector<TarEntry> entries;
        std::uint64_t installed = 0;
    };
    std::vector<Case> cases = {
        {"folder entry", with({{"lib/", "", AE_IFDIR}})},
        {"symbolic link", with({{"link", "", AE_IFLNK, "/etc/passwd"}})},
        {"hard link", with({{"hard", "", AE_IFREG, "lib/data.txt"}})},
        {"dot dot", with({{"../escape", "x"}})},
        {"inner dot dot", with({{"lib/../../escape", "x"}})},
        {"absolute", with({{"/tmp/escape", "x"}})},
        {"backslash", with({{"lib\\x", "x"}})},
        {"colon", with({{"c:x", "x"}})},
        {"bad utf-8", with({{"lib/\xff\xfe", "x"}})},
        {"repeat", with({{"lib/data.txt", "data"}})},
        {"unlisted file", with({{"extra", ""}})},
        {"listed file missing", {{"manifest.json", manifest}, {"bin/tool", kFiles.at("bin/tool")}}},
        {"one byte over", good_entries(), package_.installedBytes - 1},
        {"one byte short", good_entries(), package_.installedBytes + 1},
        {"other manifest", {{"manifest.json", manifest + " "}, {"bin/tool", kFiles.at("bin/tool")}, {"lib/data.txt", "data"}}},
        {"changed file", {{"manifest.json", manifest}, {"bin/tool", kFiles.at("bin/tool")}, {"lib/data.txt", "date"}}},
    };
    for (const auto& c : cases) {
        auto installed = install(make_tar_gz(c.entries), c.installed);
        ASSERT_FALSE(installed) << c.what;
        EXPECT_EQ(installed.error(), component_update_error()) << c.what;
        EXPECT_FALSE(stdfs::exists(install_dir())) << c.what;
        EXPECT_TRUE(leftovers().empty()) << c.what;
        EXPECT_FALSE(stdfs::exists(root_ / "escape")) << c.what;
    }
    EXPECT_FALSE(stdfs::exists("/tmp/escape"));
}

TEST_F(ComponentInstall, ArchiveBytesMustMatchTheArtifact) {
    const auto archive = make_tar_gz(good_entries());
    records::Artifact artifact{"https://example.test/a", "sig", archive.size(), sha256_hex(archive)};
    EXPECT_TRUE(verify_component_archive(archive, artifact));
    EXPECT_FALSE(verify_component_archive(archive + "x", artifact));
    EXPECT_FALSE(verify_component_archive(archive.substr(1), artifact));
    auto changed = archive;
    changed.back() ^= 1;
    EXPECT_FALSE(verify_component_archive(changed, artifact));
    artifact.sha256[0] = static_cast<char>(std::toupper(artifact.sha256[0]) == artifact.sha256[0] ? 'A' : std::toupper(artifact.sha256[0]));
    EXPECT_FALSE(verify_component_archive(archive, artifact));

    auto package = package_;
    package.artifact = {"https://example.test/a", "sig", archive.size() + 1, sha256_hex(archive)};
    EXPECT_FALSE(install_component_archive(root_ / "components", package, archive));
    EXPECT_FALSE(stdfs::exists(root_ / "components"));
}

TEST_F(ComponentInstall, DamagedFolderIsSwappedOutAndSetAsideUntilTheNextGoodCommit) {
    ASSERT_TRUE(install(make_tar_gz(good_entries())));
    write_file(install_dir() / "lib/data.txt", "damaged");

    // A staged copy that fails its check leaves the installed folder exactly as it was.
    auto staging = make_staging_dir(root_ / "components");
    ASSERT_TRUE(staging);
    make_component(*staging, {{"bin/tool", "other"}, {"lib/data.txt", "data"}});
    EXPECT_FALSE(commit_staged_component(*staging, install_dir(), package_.manifestSha256));
    EXPECT_FALSE(stdfs::exists(*staging));
    EXPECT_EQ(tellan::fs::read_file(install_dir() / "lib/data.txt").value(), "damaged");

    // A good copy takes the damaged folder's place; the damaged one is kept aside.
    ASSERT_TRUE(install(make_tar_gz(good_entries())));
    EXPECT_TRUE(verify_component_files(install_dir(), package_.manifestSha256));
    auto aside = [&] {
        std::vector<stdfs::path> found;
        for (const auto& e : stdfs::directory_iterator(install_dir().parent_path()))
            if (e.path() != install_dir()) found.push_back(e.path());
        return found;
    };
    ASSERT_EQ(aside().size(), 1u);
    EXPECT_TRUE(aside()[0].filename().string().starts_with(package_.manifestSha256 + ".invalid-"));
    EXPECT_EQ(tellan::fs::read_file(aside()[0] / "lib/data.txt").value(), "damaged");

    // The next good commit over a damaged folder clears the earlier set-aside folder.
    write_file(install_dir() / "bin/tool", "damaged again");
    ASSERT_TRUE(install(make_tar_gz(good_entries())));
    ASSERT_EQ(aside().size(), 1u);
    EXPECT_EQ(tellan::fs::read_file(aside()[0] / "bin/tool").value(), "damaged again");
}

TEST_F(ComponentInstall, SeedFromResources) {
    const auto resources = root_ / "res";
    make_component(resources / package_.id, kFiles);
    // A resource copy with one changed file is not used, and nothing is staged.
    write_file(resources / package_.id / "lib/data.txt", "changed");
    EXPECT_EQ(seed_component_from_resources(root_ / "components", resources, package_), false);
    EXPECT_FALSE(stdfs::exists(root_ / "components"));

    make_component(resources / package_.id, kFiles);
    EXPECT_EQ(seed_component_from_resources(root_ / "components", resources, package_), true);
    EXPECT_TRUE(verify_component_files(install_dir(), package_.manifestSha256));
    // Already installed: true without a staging folder, even with the resource copy gone.
    stdfs::remove_all(resources);
    EXPECT_EQ(seed_component_from_resources(root_ / "components", resources, package_), true);
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(ComponentInstall, KilledCommitLeavesTheOldFolderOrTheNew) {
    ASSERT_TRUE(install(make_tar_gz(good_entries())));
    const auto source = root_ / "source";
    make_component(source, kFiles);
    for (int round = 0; round < 12; ++round) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Damage the folder (one file replaced whole), then repair it by a commit, over and over.
            for (;;) {
                if (!tellan::fs::atomic_write(install_dir() / "lib/data.txt", "damaged")) ::_exit(1);
                auto staging = make_staging_dir(root_ / "components");
                if (!staging) ::_exit(2);
                stdfs::copy(source, *staging, stdfs::copy_options::recursive | stdfs::copy_options::overwrite_existing);
                if (!commit_staged_component(*staging, install_dir(), package_.manifestSha256)) ::_exit(3);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + round * 7));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round << " status " << status;
        // Whole either way: every listed file is there; only the damaged file may differ.
        ASSERT_TRUE(verify_runtime_component(install_dir(), package_.manifestSha256)) << round;
        EXPECT_EQ(tellan::fs::read_file(install_dir() / "bin/tool").value(), kFiles.at("bin/tool")) << round;
        auto data = tellan::fs::read_file(install_dir() / "lib/data.txt").value();
        EXPECT_TRUE(data == "data" || data == "damaged") << round << data;
    }
}

}  // namespace
}  // namespace tellan::runtime_components
