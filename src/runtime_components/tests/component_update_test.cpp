#include "helpers/loopback_socket.hpp"
#include "runtime_components/component_update.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "archive_fixture.hpp"
#include "component_fixture.hpp"
#include "minisign_fixture.hpp"
#include "runtime_components/component_install.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/base/process/child.hpp"
#include "update_service.hpp"

namespace tellan::runtime_components {
namespace {

using testing::fresh_dir;
using testing::make_tar_gz;
using testing::manifest_text;
namespace stdfs = testing::stdfs;
using testing::TarEntry;
using testing::UpdateService;
using tellan::testing::MinisignKey;
using namespace std::chrono_literals;

const char* kRuntimeIds[] = {"codex-runtime",  "audio-runtime",  "dbhub-runtime",
                             "python-runtime", "movrel-runtime", "document-runtime"};

int free_port() { return tellan::testing::free_loopback_port(); }

const ProxyResolver kDirect = [](const std::string&) -> Result<std::optional<std::string>> { return std::nullopt; };

class ComponentUpdate : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fresh_dir("update");
        available_.version = "2.5.0";
        available_.public_key = key_.public_key();
        available_.extra_ca_file = service_.ca_file();
        available_.headers = {"X-Channel: test"};
    }
    void TearDown() override { stdfs::remove_all(root_); }

    // Serves a signed file; answers its artifact.
    records::Artifact serve(const std::string& name, const std::string& body) {
        service_.put(name, body);
        return {service_.url("/f/" + name), key_.sign(body), body.size(), sha256_hex(body)};
    }
    records::RuntimePackage package(const std::string& id) {
        const std::map<std::string, std::string> files = {{"bin/" + id, "#!/bin/sh\necho " + id + "\n"}};
        const auto manifest = manifest_text(files);
        std::vector<TarEntry> entries = {{"manifest.json", manifest}};
        records::RuntimePackage p{id, sha256_hex(manifest), manifest.size(), {}};
        for (const auto& [path, contents] : files) {
            entries.push_back({path, contents, AE_IFREG, "", 0755});
            p.installedBytes += contents.size();
        }
        p.artifact = serve(id + ".tar.gz", make_tar_gz(entries));
        return p;
    }
    records::UpdateIndex index() {
        records::UpdateIndex i{1, "2.5.0", "linux-x86_64", serve("installer.bin", "installer"), {}};
        for (const char* id : kRuntimeIds) i.runtimes.push_back(package(id));
        return i;
    }
    // The update manifest naming the index document `text`.
    json::Value manifest_naming(const std::string& text) {
        return json::object({{"componentUpdate", json::to_value(serve("index.json", text))}, {"version", json::Value("2.5.0")}});
    }
    Result<ComponentPhase> phase(const json::Value& manifest, const ProxyResolver& resolver = kDirect) {
        return component_update_phase(available_, manifest, root_ / "components", root_ / "res",
                                      [this](const json::Value& m) { messages_.push_back(m); }, resolver);
    }

    stdfs::path root_;
    MinisignKey key_;
    UpdateService service_;
    platform::UpdateDescriptor available_;
    std::vector<json::Value> messages_;
};

TEST_F(ComponentUpdate, IndexInstallsEveryRuntimeThenReusesThem) {
    auto idx = index();
    const auto text = json::to_text(idx);
    auto first = phase(manifest_naming(text));
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->count.reused, 0u);
    std::uint64_t expected = text.size();
    for (const auto& p : idx.runtimes) {
        expected += p.artifact.bytes;
        EXPECT_TRUE(verify_component_files(component_install_dir(root_ / "components", p.id, p.manifestSha256), p.manifestSha256))
            << p.id;
    }
    EXPECT_EQ(first->count.bytes, expected);
    ASSERT_TRUE(first->index);
    EXPECT_EQ(*first->index, idx);
    EXPECT_EQ(first->installer.url, idx.application.url);
    EXPECT_EQ(first->installer.signature, idx.application.signature);
    EXPECT_EQ(first->installer.timeout, 600s);
    EXPECT_EQ(first->installer.headers, available_.headers);
    // Downloads count on across artifacts; each ends with a verifying message.
    std::uint64_t last = 0;
    int verifying = 0;
    for (const auto& m : messages_) {
        if (m["phase"].as_string() == "verifying") {
            ++verifying;
            continue;
        }
        EXPECT_GT(m["downloaded"].as_u64(), last);
        last = m["downloaded"].as_u64();
    }
    EXPECT_EQ(verifying, 7);
    EXPECT_EQ(last, expected);

    messages_.clear();
    const int before = service_.requests;
    auto second = phase(manifest_naming(text));
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->count.reused, 6u);
    EXPECT_EQ(second->count.bytes, text.size());
    EXPECT_EQ(service_.requests - before, 1);  // the index only
}

TEST_F(ComponentUpdate, IndexGateAndRules) {
    auto idx = index();
    auto text_with = [&](auto change) {
        auto copy = idx;
        change(copy);
        return json::to_text(copy);
    };
    const auto good = json::to_text(idx);
    // Documents other than schema 1 are downloaded, counted and ignored.
    for (std::string ignored : {std::string("{\"schema\":2}"), std::string("{}"), std::string("[1]"),
                                std::string("{\"schema\":\"1\"}"), std::string("{\"schema\":1.0}")}) {
        auto r = phase(manifest_naming(ignored));
        ASSERT_TRUE(r) << ignored << r.error();
        EXPECT_FALSE(r->index) << ignored;
        EXPECT_EQ(r->count.bytes, ignored.size());
        EXPECT_EQ(r->installer.url, available_.url);
    }
    struct Case {
        const char* what;
        std::string text;
        const char* code;
    } cases[] = {
        {"not JSON", "{", "UPDATE_COMPONENTS"},
        {"extra member", good.substr(0, good.size() - 1) + ",\"notes\":1}", "UPDATE_COMPONENTS"},
        {"other version", text_with([](auto& i) { i.version = "2.5.1"; }), "UPDATE_COMPONENT"},
        {"other platform", text_with([](auto& i) { i.platform = "windows-x86_64"; }), "UPDATE_COMPONENT"},
        {"five runtimes", text_with([](auto& i) { i.runtimes.pop_back(); }), "UPDATE_COMPONENT"},
        {"repeated id", text_with([](auto& i) { i.runtimes[1].id = i.runtimes[0].id; }), "UPDATE_COMPONENT"},
        {"upper-case digest", text_with([](auto& i) { i.runtimes[2].manifestSha256[0] = 'A'; }), "UPDATE_COMPONENT"},
        {"no installed bytes", text_with([](auto& i) { i.runtimes[2].installedBytes = 0; }), "UPDATE_COMPONENT"},
        {"http address", text_with([](auto& i) { i.application.url = "http://localhost/x"; }), "UPDATE_COMPONENT"},
    };
    for (const auto& c : cases) {
        auto r = phase(manifest_naming(c.text));
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().code, c.code) << c.what;
    }
    EXPECT_FALSE(stdfs::exists(root_ / "components"));

    // The index artifact: at most 1,000,000 bytes, refused before any request.
    auto manifest = manifest_naming(good);
    manifest["componentUpdate"]["bytes"] = json::Value(std::uint64_t{1'000'001});
    const int before = service_.requests;
    EXPECT_EQ(phase(manifest).error(), CommandError("UPDATE_COMPONENTS", "更新运行环境清单无效。"));
    EXPECT_EQ(service_.requests, before);
    EXPECT_FALSE(phase(json::object({{"componentUpdate", json::Value("x")}})));
    auto none = phase(json::object({{"version", json::Value("2.5.0")}}));
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->index);
    EXPECT_EQ(none->count.bytes, 0u);
}

TEST_F(ComponentUpdate, ArchiveFaultsLeaveEarlierComponentsInPlace) {
    auto idx = index();
    // The fourth archive's digest differs from the index: the three before it stay installed.
    auto changed = make_tar_gz({{"manifest.json", "{}"}});
    idx.runtimes[3].artifact = serve("changed.tar.gz", changed);
    idx.runtimes[3].artifact.sha256 = std::string(64, 'a');
    auto r = phase(manifest_naming(json::to_text(idx)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), component_check_error());
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(stdfs::exists(component_install_dir(root_ / "components", idx.runtimes[i].id, idx.runtimes[i].manifestSha256)));
    EXPECT_FALSE(stdfs::exists(root_ / "components" / idx.runtimes[3].id));

    // An archive with a "../" entry, correctly signed and sized, is refused.
    auto escaping = make_tar_gz({{"../escape", "x"}});
    idx.runtimes[3].artifact = serve("escaping.tar.gz", escaping);
    r = phase(manifest_naming(json::to_text(idx)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), component_check_error());
    EXPECT_FALSE(stdfs::exists(root_ / "escape"));
}

TEST_F(ComponentUpdate, ArtifactDownloads) {
    const std::string body(100'000, 'b');
    const auto artifact = serve("a.bin", body);
    std::uint64_t count = 7;
    auto fetched = download_update_artifact(available_, artifact, {}, kDirect, count);
    ASSERT_TRUE(fetched) << fetched.error();
    EXPECT_EQ(*fetched, body);
    EXPECT_EQ(count, 7 + body.size());

    const CommandError verify("UPDATE_VERIFY", "更新下载或签名验证失败，请重新检查后重试。");
    const CommandError address("UPDATE_COMPONENTS", "更新运行环境地址无效。");
    auto with = [&](auto change) {
        auto a = artifact;
        change(a);
        return a;
    };
    struct Case {
        const char* what;
        records::Artifact artifact;
        CommandError error;
    } cases[] = {
        {"one byte more announced", with([](auto& a) { a.bytes += 1; }), component_check_error()},
        {"one byte fewer announced", with([](auto& a) { a.bytes -= 1; }), component_check_error()},
        {"other digest", with([](auto& a) { a.sha256 = std::string(64, '0'); }), component_check_error()},
        {"signature of other bytes", with([&](auto& a) { a.signature = key_.sign(body + "x"); }), verify},
        {"signature of another key", with([&](auto& a) { a.signature = MinisignKey().sign(body); }), verify},
        {"error page without length", with([&](auto& a) { a.url = service_.url("/error"); }), verify},
        {"missing", with([&](auto& a) { a.url = service_.url("/f/none"); }), verify},
        {"http", with([](auto& a) { a.url = "http://localhost/f/a.bin"; }), address},
        {"user in address", with([&](auto& a) { a.url = "https://u@localhost/f/a.bin"; }), address},
        {"password in address", with([&](auto& a) { a.url = "https://u:p@localhost/f/a.bin"; }), address},
        {"not an address", with([&](auto& a) { a.url = "nothing"; }), address},
    };
    for (const auto& c : cases) {
        std::uint64_t n = 0;
        auto r = download_update_artifact(available_, c.artifact, {}, kDirect, n);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error(), c.error) << c.what;
    }
    // A redirect is followed to the file; a scheme in capitals is accepted.
    EXPECT_TRUE(download_update_artifact(available_, with([&](auto& a) { a.url = service_.url("/moved/a.bin"); }), {}, kDirect, count));
    auto upper = artifact;
    upper.url.replace(0, 5, "HTTPS");
    EXPECT_TRUE(download_update_artifact(available_, upper, {}, kDirect, count));

    // A redirect to plain http is not followed, though the file is served there.
    ::tellan::testing::RouteServer plain;
    plain.Get("/f/a.bin", [&](const ::tellan::testing::Request&, ::tellan::testing::Response& res) { res.set_content(body, "application/octet-stream"); });
    const int plain_port = plain.bind_to_any_port("127.0.0.1");
    std::thread plain_thread([&] { plain.listen_after_bind(); });
    while (!plain.is_running()) std::this_thread::sleep_for(1ms);
    auto downgraded = artifact;
    downgraded.url = service_.url("/to-http/" + std::to_string(plain_port) + "/a.bin");
    EXPECT_EQ(download_update_artifact(available_, downgraded, {}, kDirect, count).error(), verify);
    plain.stop();
    plain_thread.join();

    // The resolver's error passes unchanged; a proxy that is no URL is a network error.
    const CommandError settings("UPDATE_NETWORK", "无法读取更新网络设置。");
    EXPECT_EQ(download_update_artifact(available_, artifact, {}, [&](const std::string&) -> Result<std::optional<std::string>> {
                  return std::unexpected(settings);
              }, count).error(), settings);
    EXPECT_EQ(download_update_artifact(available_, artifact, {}, [](const std::string&) -> Result<std::optional<std::string>> {
                  return std::optional<std::string>("not a proxy");
              }, count).error(), CommandError("UPDATE_NETWORK", "更新代理地址不可读。"));
}

TEST_F(ComponentUpdate, EndlessBodyIsCutOffPastItsSize) {
    records::Artifact flood{service_.url("/flood"), key_.sign("x"), 1000, std::string(64, 'a')};
    std::uint64_t count = 0;
    auto r = download_update_artifact(available_, flood, {}, kDirect, count);
    EXPECT_EQ(r.error(), component_check_error());
    EXPECT_LT(service_.flooded.load(), 64u << 20);  // stopped long before the server would
    EXPECT_EQ(count, 0u);
}

TEST_F(ComponentUpdate, StalledBodyEndsAtTheTimeLimit) {
    auto descriptor = available_;
    descriptor.url = service_.url("/stall");
    descriptor.timeout = 1s;
    auto r = platform::update_download(descriptor, {}, {});
    EXPECT_EQ(r.error(), platform::DownloadFailure::request);
}

TEST_F(ComponentUpdate, DescriptorAndProxy) {
    available_.timeout = 5s;
    available_.proxy = "http://127.0.0.1:1";
    const auto artifact = serve("a.bin", "abc");
    auto direct = artifact_update_descriptor(available_, artifact, kDirect);
    ASSERT_TRUE(direct);
    EXPECT_EQ(direct->timeout, 600s);
    EXPECT_EQ(direct->proxy, std::nullopt);
    EXPECT_EQ(direct->version, "2.5.0");

    // Through tinyproxy on loopback.
    const auto dir = root_ / "proxy";
    stdfs::create_directories(dir);
    const int port = free_port();
    std::ofstream(dir / "tinyproxy.conf") << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\nLogLevel Connect\n"
                                          << "LogFile \"" << (dir / "tinyproxy.log").string() << "\"\n";
    auto proxy = process::Child::start({.argv = {"tinyproxy", "-d", "-c", (dir / "tinyproxy.conf").string()}, .die_with_owner = true});
    ASSERT_TRUE(proxy) << proxy.error();
    const std::string proxy_url = "http://127.0.0.1:" + std::to_string(port);
    std::optional<std::string> fetched;
    for (int attempt = 0; attempt < 50 && !fetched; ++attempt) {
        std::uint64_t count = 0;
        auto r = download_update_artifact(available_, artifact, {}, [&](const std::string&) -> Result<std::optional<std::string>> {
            return std::optional<std::string>(proxy_url);
        }, count);
        if (r) fetched = *r;
        else std::this_thread::sleep_for(100ms);  // tinyproxy still starting
    }
    EXPECT_EQ(fetched, "abc");
    std::ifstream log(dir / "tinyproxy.log");
    std::string text((std::istreambuf_iterator<char>(log)), {});
    EXPECT_NE(text.find("CONNECT"), std::string::npos) << text;
    proxy->stop(1s);
}

}  // namespace
}  // namespace tellan::runtime_components
