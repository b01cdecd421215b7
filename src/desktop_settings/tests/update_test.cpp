// The update check against a loopback channel, and the bundle download.
#include <gtest/gtest.h>

#include <fstream>

#include "desktop_settings/app_updates.hpp"
#include "desktop_settings/desktop_settings.hpp"
#include "desktop_settings/tests/update_service.hpp"
#include "minisign_fixture.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/writer.hpp"

namespace tellan::desktop_settings {
namespace {

namespace stdfs = std::filesystem;

// Runs the update check and the bundle download against the loopback service and compares their
// answers, the saved settings, the files in the update folder and the shared update state. A test
// publishes a manifest with offer, calls check, which records the offer in found_update, and then
// download, which takes only that version and records the verified file in staged_update. The
// order matters: a download without a check before it is refused. The function here is the proxy
// lookup most calls use; its empty optional means no proxy, so requests go straight to the
// service.
std::expected<std::optional<std::string>, std::string> direct(std::string_view) { return std::optional<std::string>(); }

// Each test gets its own service, signing key, data folder and update state, so no offer or staged
// bundle passes from one test to the next.
class UpdateFlow : public ::testing::Test {
protected:
    UpdateFlow() {
        data_ = stdfs::temp_directory_path() / ("tellan-update-flow-" + std::to_string(::getpid()));
        // A folder left by an ended process with the same id would bring in old settings or
        // bundles.
        stdfs::remove_all(data_);
        stdfs::create_directories(data_ / "resources");
        // The service's certificate is self-signed, so its own file has to be named as an extra
        // authority; without it the check fails, as the "untrusted certificate" case shows.
        updates_.channel = UpdateChannel{service_.url("/latest.json"), key_.public_key(), service_.ca_file()};
    }
    ~UpdateFlow() override { stdfs::remove_all(data_); }

    // A manifest offering `version` from `url`, signed over `body` when one is given.
    void offer(const std::string& version, const std::string& url, std::optional<std::string> body = std::nullopt,
               const std::string& extra = R"(,"notes":"Fixes","pub_date":"2025-06-01T08:30:00Z")") {
        // The signed comment carries the version without its "v": "v0.2.18-rc.1" is signed as
        // "0.2.18-rc.1".
        std::string_view label = version;
        if (label.starts_with('v')) label.remove_prefix(1);
        // Without a body the signature is empty. That is enough for tests that only check, since
        // the signature is first judged at the download.
        const std::string signature = body ? key_.sign(*body, false, update_signed_comment(label)) : "";
        // The arguments go into the JSON text unescaped, so a caller who wants a backslash in the
        // address must pass it escaped for JSON.
        service_.put("latest.json", R"({"version":")" + version + R"(")" + extra +
                                        R"(,"platforms":{"linux-x86_64":{"url":")" + url + R"(","signature":")" +
                                        signature + R"("}}})");
    }
    Result<json::Value> check() { return desktop_update_check(data_, updates_, &direct); }
    Result<json::Value> download(const std::string& version) {
        // Progress messages are kept as text and add up over all downloads of a test; nothing
        // clears events_ in between.
        return desktop_update_download(data_, updates_, version, [this](const json::Value& m) { events_.push_back(json::to_text(m)); },
                                       &direct, ComponentFolders{data_ / "runtime-components", data_ / "resources"});
    }
    std::vector<std::string> update_files() {
        std::vector<std::string> names;
        // A missing folder gives an empty list, so a test for "no files" also passes when the
        // folder was never made.
        if (stdfs::exists(data_ / "updates"))
            for (const auto& e : stdfs::directory_iterator(data_ / "updates")) names.push_back(e.path().filename().string());
        // Directory iteration has no fixed order; sorting makes two listings comparable.
        std::ranges::sort(names);
        return names;
    }

    testing::UpdateService service_;
    tellan::testing::MinisignKey key_;
    stdfs::path data_;
    DesktopUpdates updates_;
    std::vector<std::string> events_;
};

TEST_F(UpdateFlow, CheckAnswersEachManifest) {
    const std::string good = service_.url("/f/bundle");
    // serve publishes the manifest just before the check; stamped tells whether the check must
    // record its time in the settings.
    struct Case {
        const char* name;
        std::function<void()> serve;
        std::string answer;  // the view, or the error's code
        bool stamped;
    };
    // The running version is 0.2.17. 0.2.9 counts as older because the parts compare as numbers,
    // though as text it would sort higher. 0.2.18-rc.1 is newer: its patch number decides before
    // the pre-release part matters. A check that ends in an error leaves no time stamp.
    const std::vector<Case> cases = {
        {"same version", [&] { offer("0.2.17", good); }, R"({"currentVersion":"0.2.17","state":"upToDate"})", true},
        {"older version", [&] { offer("0.2.9", good); }, R"({"currentVersion":"0.2.17","state":"upToDate"})", true},
        {"newer with notes and date", [&] { offer("0.3.0", good); },
         R"({"currentVersion":"0.2.17","notes":"Fixes","publishedAt":"2025-06-01 8:30:00.0 +00:00:00","state":"available","version":"0.3.0"})",
         true},
        {"newer without notes or date", [&] { offer("v0.2.18-rc.1", good, std::nullopt, ""); },
         R"({"currentVersion":"0.2.17","notes":null,"publishedAt":null,"state":"available","version":"0.2.18-rc.1"})", true},
        {"plain http download", [&] { offer("0.3.0", "http://localhost/b"); }, "UPDATE_DOWNLOAD_URL", false},
        {"download with a user", [&] { offer("0.3.0", "https://u:p@localhost/b"); }, "UPDATE_DOWNLOAD_URL", false},
        {"no entry for this platform",
         [&] { service_.put("latest.json", R"({"version":"0.3.0","platforms":{"windows-x86_64":{"url":"https://x/","signature":"s"}}})"); },
         "UPDATE_CHECK", false},
        {"not a version", [&] { offer("three", good); }, "UPDATE_CHECK", false},
        {"not JSON", [&] { service_.put("latest.json", "<html>"); }, "UPDATE_CHECK", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, the stamp of an earlier case would still be there for a case that must not
        // write one.
        stdfs::remove(desktop_settings_path(data_));
        c.serve();
        auto answer = check();
        if (answer) EXPECT_EQ(json::to_text(*answer), c.answer);
        else EXPECT_EQ(answer.error().code, c.answer) << answer.error();
        auto settings = load_desktop_settings(data_);
        ASSERT_TRUE(settings);
        EXPECT_EQ(settings->lastUpdateCheck.has_value(), c.stamped);
        if (c.stamped) EXPECT_TRUE(settings->lastUpdateCheck->ends_with("+00:00")) << *settings->lastUpdateCheck;
        // The flag has to be free after failures as well, or the next check would be answered with
        // UPDATE_BUSY.
        EXPECT_FALSE(updates_.busy.load());
    }
}

TEST_F(UpdateFlow, CheckRefusesWithoutAUsableChannelAndKeepsTheOfferOnFailure) {
    offer("0.3.0", service_.url("/f/bundle"));
    // This successful check sets the 0.3.0 offer that every refusal below must leave in place.
    ASSERT_TRUE(check());
    ASSERT_TRUE(updates_.found_update);

    // A copy, because the loop overwrites updates_.channel and later steps need the working one
    // again.
    const auto channel = *updates_.channel;
    // A case sets either answer, for a check that succeeds, or error, which is compared as a
    // whole, message included.
    struct Case {
        const char* name;
        std::optional<UpdateChannel> channel;
        ProxyFor proxy;
        std::optional<std::string> answer;
        std::optional<CommandError> error;
    };
    // Here the lookup itself fails, while bad_proxy succeeds with a value that cannot be used.
    // Both give UPDATE_NETWORK, but with different messages.
    auto failing_settings = [](std::string_view) -> std::expected<std::optional<std::string>, std::string> {
        return std::unexpected(std::string("unreadable"));
    };
    auto bad_proxy = [](std::string_view) -> std::expected<std::optional<std::string>, std::string> {
        return std::optional<std::string>("not a url");
    };
    const std::vector<Case> cases = {
        {"no channel", std::nullopt, &direct, R"({"currentVersion":"0.2.17","state":"unconfigured"})", std::nullopt},
        {"http endpoint", UpdateChannel{"http://localhost/latest.json", channel.public_key, {}}, &direct, std::nullopt,
         CommandError("UPDATE_CHANNEL", "更新渠道配置不可读。")},
        {"blank key", UpdateChannel{channel.endpoint, " \n", channel.extra_ca_file}, &direct, std::nullopt,
         CommandError("UPDATE_CHANNEL", "更新渠道配置不可读。")},
        {"unreadable network settings", channel, failing_settings, std::nullopt,
         CommandError("UPDATE_NETWORK", "无法读取更新网络设置。")},
        {"proxy not a URL", channel, bad_proxy, std::nullopt, CommandError("UPDATE_NETWORK", "更新代理地址不可读。")},
        {"untrusted certificate", UpdateChannel{channel.endpoint, channel.public_key, {}}, &direct, std::nullopt,
         CommandError("UPDATE_CHECK", "检查更新失败，请检查网络后重试。")},
    };
    // Taken after the first check, so the count is 1 here and must still be 1 after the loop.
    const int before = service_.requests("/latest.json");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stdfs::remove(desktop_settings_path(data_));
        updates_.channel = c.channel;
        auto answer = desktop_update_check(data_, updates_, c.proxy);
        // An unexpected failure shows its error code in the comparison instead of reading a value
        // that is not there.
        if (c.answer) EXPECT_EQ(answer ? json::to_text(*answer) : answer.error().code, *c.answer);
        else EXPECT_EQ(answer, std::unexpected(*c.error));
        EXPECT_FALSE(stdfs::exists(desktop_settings_path(data_)));
        EXPECT_EQ(updates_.found_update->version, "0.3.0");
    }
    // Only the untrusted connection reached the service, and it got no answer.
    EXPECT_EQ(service_.requests("/latest.json"), before);

    updates_.channel = channel;
    {
        // The hold lasts to the end of this block; the check after it needs the flag free again.
        auto held = BusyHold::take(updates_);
        ASSERT_TRUE(held);
        EXPECT_EQ(check(), std::unexpected(CommandError("UPDATE_BUSY", "正在处理更新，请稍后重试。")));
    }
    // A settings file that cannot be saved fails the check although the channel answered.
    stdfs::create_directories(data_ / "desktop-settings.json.tmp" / "x");
    // The non-empty folder made at the .tmp path is what stops the save. The manifest now offers
    // 0.4.0, so a check that stored its offer before saving would show.
    offer("0.4.0", service_.url("/f/bundle"));
    EXPECT_EQ(check(), std::unexpected(CommandError("DESKTOP_SETTINGS", "无法保存应用设置。")));
    // The offer changes only when the whole check succeeds, the saving of its time included.
    EXPECT_EQ(updates_.found_update->version, "0.3.0");
}

TEST_F(UpdateFlow, DownloadKeepsTheVerifiedBundleAndACheckForgetsAStaleOne) {
    const std::string bundle(300'000, 'b');
    service_.put("bundle", bundle);
    // No check has run yet, so there is no offer that the version could match.
    EXPECT_EQ(download("0.3.0"), std::unexpected(CommandError("UPDATE_CHANGED", "更新信息已变化，请重新检查。")));
    offer("0.3.0", service_.url("/f/bundle"), bundle);
    ASSERT_TRUE(check());
    // The version must equal the offered one exactly: a trailing space, a suffix or a leading "v"
    // is refused, even though the manifest itself may use the "v".
    for (const char* other : {"0.3.0 ", "0.3.0-RC", "v0.3.0"})
        EXPECT_EQ(download(other), std::unexpected(CommandError("UPDATE_CHANGED", "更新信息已变化，请重新检查。")));

    auto done = download("0.3.0");
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(json::to_text(*done), R"({"bytes":300000,"reusedRuntimes":0,"state":"ready","verified":true,"version":"0.3.0"})");
    // The file is named by its content: the first 24 hex digits of its SHA-256.
    const std::string name = sha256_hex(bundle).substr(0, 24) + ".tar.gz";
    EXPECT_EQ(update_files(), std::vector<std::string>{name});
    EXPECT_EQ(fs::read_file(data_ / "updates" / name).value(), bundle);
    ASSERT_TRUE(updates_.staged_update);
    EXPECT_EQ(updates_.staged_update->installer_sha256, sha256_hex(bundle));
    // At least one "downloading" message, then "verifying" and "ready". How many come first
    // depends on how the transfer is split, so only the last two have fixed places.
    ASSERT_GE(events_.size(), 3u);
    EXPECT_EQ(events_[events_.size() - 2], R"({"phase":"verifying"})");
    EXPECT_EQ(events_.back(), R"({"downloaded":300000,"phase":"ready"})");
    // Written as i + 2 < size, not i < size - 2, which would wrap around for a list of fewer than
    // two.
    for (std::size_t i = 0; i + 2 < events_.size(); ++i) {
        EXPECT_TRUE(events_[i].starts_with(R"({"downloaded":)")) << events_[i];
        EXPECT_TRUE(events_[i].ends_with(R"(,"phase":"downloading","total":300000})")) << events_[i];
    }
    // The same bytes again give the same file.
    ASSERT_TRUE(download("0.3.0"));
    // The name follows from the bytes, so the second download ends at the same path and adds no
    // file.
    EXPECT_EQ(update_files(), std::vector<std::string>{name});

    // An offer of the same version keeps the bundle, another version or none drops it.
    ASSERT_TRUE(check());
    EXPECT_TRUE(updates_.staged_update);
    // The bytes stay the same and only the version changes, which shows that the version decides
    // whether a staged bundle is kept.
    offer("0.4.0", service_.url("/f/bundle"), bundle);
    ASSERT_TRUE(check());
    EXPECT_FALSE(updates_.staged_update);
    // Stages a bundle again, so that the check for the running version 0.2.17 has one to drop.
    ASSERT_TRUE(download("0.4.0"));
    offer("0.2.17", service_.url("/f/bundle"));
    ASSERT_TRUE(check());
    EXPECT_FALSE(updates_.staged_update);
    EXPECT_FALSE(updates_.found_update);
}

// A download address with a backslash before an "@": the check reads an https address of the
// channel's service without a user, libcurl and RFC 3986 readers a user and another service.
// Both services are trusted and serve the bundle, so only the address decides which is asked.
TEST_F(UpdateFlow, TheBundleIsAskedOfTheHostTheCheckRead) {
    testing::UpdateService elsewhere;
    const std::string bundle(1000, 'b');
    service_.put("bundle", bundle);
    elsewhere.put("bundle", bundle);
    // Both certificates go into one file, so a missing request at the second service cannot be put
    // down to a refused certificate.
    ASSERT_TRUE(fs::atomic_write(data_ / "cas.pem", fs::read_file(service_.ca_file()).value() +
                                                        fs::read_file(elsewhere.ca_file()).value()));
    updates_.channel->extra_ca_file = (data_ / "cas.pem").string();
    // Leaves only "localhost:<port>", the part to put behind the "@".
    const std::string other = elsewhere.url("").substr(std::string_view("https://").size());
    offer("0.3.0", service_.url("\\\\@" + other + "/f/bundle"), bundle);
    ASSERT_TRUE(check());

    // The backslash is read as a slash, so the service is asked for "/@localhost:<other
    // port>/f/bundle". It knows no file "f/bundle" and answers 404, which comes back as a failed
    // download.
    EXPECT_EQ(download("0.3.0"),
              std::unexpected(CommandError("UPDATE_VERIFY", "更新下载或签名验证失败，请重新检查后重试。")));
    EXPECT_EQ(service_.requests("/@" + other + "/f/bundle"), 1);
    EXPECT_EQ(elsewhere.requests("/f/bundle"), 0);
}

TEST_F(UpdateFlow, DownloadWithoutALengthOrWithABadSignatureOrAStall) {
    const std::string bundle(200'000, 'c');
    service_.put("bundle", bundle);

    offer("0.3.0", service_.url("/chunked/bundle"), bundle);
    ASSERT_TRUE(check());
    ASSERT_TRUE(download("0.3.0"));
    // /chunked announces no length, so the total is null. The last two messages, "verifying" and
    // "ready", carry no total and are left out.
    for (std::size_t i = 0; i + 2 < events_.size(); ++i) EXPECT_TRUE(events_[i].ends_with(R"("total":null})")) << events_[i];

    // The state that each failure below has to leave alone. The offers all stay at 0.3.0, because
    // a check that finds another version would itself drop the staged bundle.
    const auto staged_path = updates_.staged_update->installer_path;
    const auto kept = update_files();
    const CommandError verify("UPDATE_VERIFY", "更新下载或签名验证失败，请重新检查后重试。");
    // The signature covers one byte more than the service sends, so the transfer succeeds and only
    // the verification fails.
    offer("0.3.0", service_.url("/f/bundle"), bundle + "x");
    ASSERT_TRUE(check());
    EXPECT_EQ(download("0.3.0"), std::unexpected(verify));
    offer("0.3.0", service_.url("/f/missing"), bundle);
    ASSERT_TRUE(check());
    EXPECT_EQ(download("0.3.0"), std::unexpected(verify));
    // A signed bundle of an older version offered under a higher label.
    service_.put("latest.json", R"({"version":"0.3.0","platforms":{"linux-x86_64":{"url":")" + service_.url("/f/bundle") +
                                    R"(","signature":")" + key_.sign(bundle, false, update_signed_comment("0.2.18")) + R"("}}})");
    // The signature fits the bytes, but its signed comment names 0.2.18 while the manifest says
    // 0.3.0. The check still passes; the download compares the two and refuses.
    ASSERT_TRUE(check());
    EXPECT_EQ(download("0.3.0"), std::unexpected(verify));

    // A transfer that stops sending gives up after the stall limit and frees the flag.
    updates_.stall_limit = std::chrono::seconds(2);
    // The service sends 100,000 of the 200,000 bytes and then keeps the connection open, so only
    // the client's stall limit of 2 seconds can end this download.
    offer("0.3.0", service_.url("/stall/bundle"), bundle);
    ASSERT_TRUE(check());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(download("0.3.0"), std::unexpected(verify));
    // A wide margin over the 2 seconds for slow machines; it only has to show that the wait ended
    // by itself.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    EXPECT_FALSE(updates_.busy.load());

    // Nothing of the failed downloads is left, and the earlier bundle stays staged.
    EXPECT_EQ(update_files(), kept);
    ASSERT_TRUE(updates_.staged_update);
    EXPECT_EQ(updates_.staged_update->installer_path, staged_path);
}

// The cap: a bundle announced past 1,000,000,000 bytes is refused at its head, one streamed past
// the cap (a smaller one here, so no gigabyte is written) when it crosses it; nothing is left.
TEST_F(UpdateFlow, ABundlePastTheCapIsRefusedAndLeavesNothing) {
    const std::string chunk(64 * 1024, 'h');
    service_.put("bundle", chunk);
    const CommandError verify("UPDATE_VERIFY", "更新下载或签名验证失败，请重新检查后重试。");
    // Ties the default limit to /huge, which announces exactly one byte more; a changed default
    // would make the next step test something else.
    ASSERT_EQ(updates_.bundle_limit, 1'000'000'000u);
    offer("0.3.0", service_.url("/huge/bundle"), chunk);
    ASSERT_TRUE(check());
    EXPECT_EQ(download("0.3.0"), std::unexpected(verify));
    // The refusal comes before any progress is reported. events_.front() is evaluated only when
    // the expectation fails, so it is never called on an empty list.
    EXPECT_TRUE(events_.empty()) << events_.front();

    // With copies of 65,536 bytes, 15 make 983,040 and the 16th brings 1,048,576, so the limit is
    // crossed in the 16th.
    updates_.bundle_limit = 1'000'000;
    offer("0.3.0", service_.url("/endless/bundle"), chunk);
    ASSERT_TRUE(check());
    EXPECT_EQ(download("0.3.0"), std::unexpected(verify));
    ASSERT_FALSE(events_.empty());
    // The last message must not report more than the limit, so the bytes that cross it are refused
    // before they are counted as progress.
    EXPECT_LE(json::parse(events_.back()).value().find("downloaded")->as_u64(), 1'000'000u) << events_.back();
    EXPECT_TRUE(update_files().empty());
    EXPECT_FALSE(updates_.staged_update);
    EXPECT_FALSE(updates_.busy.load());

    // Exactly at the cap is a bundle.
    const std::string whole(1'000'000, 'w');
    // The limit is inclusive. The body goes out without a length, so the running count decides
    // here and not an announced size.
    service_.put("whole", whole);
    offer("0.3.0", service_.url("/chunked/whole"), whole);
    ASSERT_TRUE(check());
    EXPECT_TRUE(download("0.3.0"));
}

// A call dropped midway (its page gone, the progress sink throwing) frees the flag and leaves no
// partial file; the next download runs.
TEST_F(UpdateFlow, ADroppedDownloadFreesTheFlagAndItsFile) {
    const std::string bundle(300'000, 'd');
    service_.put("bundle", bundle);
    offer("0.3.0", service_.url("/chunked/bundle"), bundle);
    ASSERT_TRUE(check());
    // A type of its own, so EXPECT_THROW cannot be met by an exception from elsewhere.
    struct Dropped {};
    EXPECT_THROW((void)desktop_update_download(data_, updates_, "0.3.0",
                                               [](const json::Value& m) {
                                                   // Throws at the first "downloading" message, while
                                                   // the transfer is still open. The null test comes
                                                   // first because a message may lack the key.
                                                   if (m.find("phase") && m.find("phase")->as_string() == "downloading")
                                                       throw Dropped{};
                                               },
                                               &direct, ComponentFolders{data_ / "runtime-components", data_ / "resources"}),
                 Dropped);
    // The exception passes through desktop_update_download to the caller, so the flag and the
    // partial file must be released on that way out too.
    EXPECT_FALSE(updates_.busy.load());
    EXPECT_TRUE(update_files().empty());
    EXPECT_FALSE(updates_.staged_update);
    // No new check is needed: the dropped call left the offer in place.
    ASSERT_TRUE(download("0.3.0"));
    EXPECT_EQ(update_files().size(), 1u);
}

TEST(UpdateVersions, CompareAsSemanticVersions) {
    // Numbers compare by value, so 0.10.0 is above 0.9.9 and rc.2 below rc.10. A pre-release is
    // below its release, a word such as "alpha" above a number, and build data does not count. Two
    // parts only, a leading zero or an empty pre-release give no order at all.
    const std::vector<std::tuple<std::string, std::string, std::optional<int>>> cases = {
        {"0.2.17", "0.2.17", 0},      {"0.2.18", "0.2.17", 1},         {"0.10.0", "0.9.9", 1},
        {"1.0.0-rc.1", "1.0.0", -1},  {"1.0.0-rc.2", "1.0.0-rc.10", -1}, {"1.0.0-alpha", "1.0.0-1", 1},
        {"1.0.0+build", "1.0.0", 0},  {"1.0", "1.0.0", std::nullopt},    {"01.0.0", "1.0.0", std::nullopt},
        {"1.0.0-", "1.0.0", std::nullopt},
    };
    for (const auto& [a, b, order] : cases) EXPECT_EQ(compare_versions(a, b), order) << a << " vs " << b;
    // Midnight UTC: the hour has no leading zero, and a whole second still shows ".0".
    EXPECT_EQ(published_at_text(UtcTime::from_unix(1'781'481'600)), "2026-06-15 0:00:00.0 +00:00:00");
    // 13 * 3600 + 5 seconds after midnight is 13:00:05, and 120,000,000 nanoseconds become ".12",
    // without the trailing zeros.
    EXPECT_EQ(published_at_text(UtcTime::from_unix(1'781'481'600 + 13 * 3600 + 5, 120'000'000)),
              "2026-06-15 13:00:05.12 +00:00:00");
}

}  // namespace
}  // namespace tellan::desktop_settings
