/*
 * Runs the marketplace commands against a loopback repository host and a temporary extension
 * store, then checks the parsing rules beneath them with plain values. The command tests follow
 * one path: add stores a snapshot of the catalogue and its file listing, prepare downloads one
 * plug-in into a stage, and install or discard uses that stage up. Because prepare compares
 * downloads with the snapshot, a test must edit the host before add or refresh if the edit is to
 * count as current. Errors are mostly compared whole, code and message, so a changed text fails
 * here too.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "app/command_table.hpp"
#include "app/command_vocabulary.hpp"
#include "extensions/plugin_marketplace/marketplace_catalogue.hpp"
#include "extensions/plugin_marketplace/marketplace_commands.hpp"
#include "extensions/plugin_marketplace/marketplace_reading.hpp"
#include "extensions/plugin_marketplace/marketplace_store.hpp"
#include "extensions/plugin_package/plugin_install.hpp"
#include "extensions/remote_skills.hpp"
#include "marketplace_fixture.hpp"  // the roads plug-in's server under TELLAN_MCP_PEERS
#include "tellan/base/digest.hpp"
#include "vocabulary_check.hpp"

namespace tellan::marketplace {
namespace {

using namespace std::chrono_literals;
using testing::RepositoryHost;
namespace fs = std::filesystem;

// GoogleTest builds a new object for each test, so edits to the host's files, overrides and delays
// do not carry over to the next one.
class Marketplace : public ::testing::Test, protected extensions::testing::StoreFolder {
protected:
    // Throws on failure because the ASSERT macros need a function that returns void; GoogleTest
    // reports the exception as a failure of the running test.
    json::Value added() {
        auto listing = plugin_marketplace_add(host.network, state, as("alice"), "acme/tools");
        if (!listing) throw std::runtime_error(listing.error().message);
        return *listing;
    }
    // Spells out the folder layout by hand, with the SHA-256 of the account name as the last part,
    // so a change of layout in the store shows up as failing tests.
    fs::path account_stages() { return dir / "cache/plugin-marketplace-staging" / sha256_hex("alice"); }
    // Counts the entries in the account's stage folder. A folder that does not exist sets ec and
    // ends the loop at once, so the result is 0 both for a missing and for an empty folder.
    std::size_t stage_count() {
        std::error_code ec;
        std::size_t n = 0;
        for (fs::directory_iterator it(account_stages(), ec), end; !ec && it != end; it.increment(ec)) ++n;
        return n;
    }
    RepositoryHost host;
};

TEST_F(Marketplace, AddListRefreshAndRemove) {
    auto listing = added();
    EXPECT_EQ(listing["displayName"], json::Value("Acme Tools"));
    EXPECT_EQ(listing["commit"], json::Value(testing::kCommit));
    const auto& entries = listing["entries"].as_array();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0]["displayName"], json::Value("Roads"));  // from the plug-in's manifest
    EXPECT_EQ(entries[0]["version"], json::Value("1.2.0"));
    EXPECT_EQ(entries[0]["components"], json::Value(json::Array{"skills", "mcp", "apps", "hooks"}));
    EXPECT_EQ(entries[0]["unavailableReason"], json::Value());
    // An entry whose source lies in another repository stays in the listing with a reason, rather
    // than being dropped or failing the whole catalogue.
    EXPECT_EQ(entries[1]["unavailableReason"], json::Value("此条目引用外部来源；请导入对应仓库中的插件包"));

    // Adding it again, or a built-in, answers at once without a request.
    const auto requests = host.seen().size();
    // Owner and repository are lower-cased before the id is made, so Acme/Tools finds the stored
    // acme/tools.
    EXPECT_EQ(plugin_marketplace_add(host.network, state, as("alice"), "Acme/Tools")->operator[]("id"), listing["id"]);
    // The .git ending and the closing slash are removed and the case is folded, which leaves
    // openai/plugins, a built-in.
    auto builtin = plugin_marketplace_add(host.network, state, as("alice"), "https://github.com/OpenAI/plugins.git/");
    EXPECT_EQ(builtin->operator[]("displayName"), json::Value("OpenAI"));
    EXPECT_EQ(host.seen().size(), requests);

    auto list = plugin_marketplaces_list(state, as("alice"));
    // Two built-ins plus the one alice added make 3; bob, who added nothing, sees just the 2
    // built-ins.
    ASSERT_EQ((*list)["marketplaces"].as_array().size(), 3u);
    EXPECT_EQ((*list)["marketplaces"].as_array()[1]["displayName"], json::Value("Community Plugins"));
    EXPECT_EQ((*plugin_marketplaces_list(state, as("bob")))["marketplaces"].as_array().size(), 2u);

    // The new manifest becomes visible through refresh, which replaces the entries read at the
    // time of the add.
    host.files["plugins/roads/plugin.json"] = R"({"name":"roads","version":"2.0.0"})";
    auto refreshed = plugin_marketplace_refresh(host.network, state, as("alice"), listing["id"].as_string());
    ASSERT_TRUE(refreshed) << refreshed.error();
    EXPECT_EQ((*refreshed)["entries"].as_array()[0]["version"], json::Value("2.0.0"));
    EXPECT_EQ(plugin_marketplace_refresh(host.network, state, as("bob"), listing["id"].as_string()).error(),
              CommandError("PLUGIN_MARKETPLACE_NOT_FOUND", "未找到当前账号的插件目录"));

    EXPECT_EQ(*plugin_marketplace_remove(state, as("alice"), listing["id"].as_string()),
              json::Value(json::Object{{"removed", true}}));
    EXPECT_EQ((*plugin_marketplaces_list(state, as("alice")))["marketplaces"].as_array().size(), 2u);
    // The account is checked first: a signed-out caller gets AUTH_REQUIRED even for a source that
    // would otherwise be valid.
    EXPECT_EQ(plugin_marketplace_add(host.network, state, signed_out(), "acme/tools").error().code, "AUTH_REQUIRED");
}

TEST_F(Marketplace, RepositoryAnswersBecomeCodedFailures) {
    // Replaces the host's answer for a single target and adds the same source again. This works
    // repeatedly only because a failed add stores nothing; a stored marketplace would be answered
    // without a request.
    auto with = [&](const std::string& target, int status, std::vector<std::pair<std::string, std::string>> headers = {}) {
        host.overrides.clear();
        http::ServerResponse r;
        r.status = status;
        r.headers = std::move(headers);
        host.overrides[target] = r;
        return plugin_marketplace_add(host.network, state, as("alice"), "acme/tools");
    };
    const std::string commit_target = "/repos/acme/tools/commits/HEAD";
    const CommandError rate("PLUGIN_MARKETPLACE_RATE_LIMIT", "GitHub 请求额度已用完，请稍后重试");
    const CommandError unavailable("PLUGIN_MARKETPLACE_UNAVAILABLE", "无法读取公开插件来源，请检查网络与仓库地址");
    // A 403 counts as a used-up quota only with a remaining count of exactly 0. The value 00 in
    // the next check does not match, so that 403 is an ordinary failure, while a 429 needs no
    // header.
    EXPECT_EQ(with(commit_target, 403, {{"X-RateLimit-Remaining", "0"}}).error(), rate);
    EXPECT_EQ(with(commit_target, 403, {{"X-RateLimit-Remaining", "00"}}).error(), unavailable);
    EXPECT_EQ(with(commit_target, 429).error(), rate);
    // The redirect is not followed: the host would answer 404 at /elsewhere, and the error would
    // then be NOT_FOUND instead of UNAVAILABLE.
    EXPECT_EQ(with(commit_target, 301, {{"Location", "https://api.github.test/elsewhere"}}).error(), unavailable);
    EXPECT_EQ(with(commit_target, 404).error(), CommandError("PLUGIN_MARKETPLACE_NOT_FOUND", "插件目录、版本或资源不存在"));
    host.overrides.clear();

    // The second catalogue place is read only when the first is missing.
    host.files[".claude-plugin/marketplace.json"] = host.files[".agents/plugins/marketplace.json"];
    // Erased only after the line above has copied the content to the second place. The add that
    // follows must succeed, since the refresh at the end of this test needs a stored marketplace.
    host.files.erase(".agents/plugins/marketplace.json");
    EXPECT_TRUE(plugin_marketplace_add(host.network, state, as("alice"), "acme/tools"));
    host.truncated = true;
    // The fixture knows the commit only as HEAD or by its hash, so v2 fails at the commit read,
    // before the truncated tree could matter.
    EXPECT_EQ(plugin_marketplace_add(host.network, state, as("alice"), "acme/tools@v2").error(),
              CommandError("PLUGIN_MARKETPLACE_NOT_FOUND", "插件目录、版本或资源不存在"));  // no commit for v2
    // The id is computed from repository and reference, and so names the marketplace stored above.
    // Its commit still resolves, and the refresh then stops at the truncated tree, because a
    // partial listing cannot show that a plug-in is complete.
    EXPECT_EQ(plugin_marketplace_refresh(host.network, state, as("alice"), marketplace_id("acme/tools", "HEAD")).error(),
              CommandError("PLUGIN_MARKETPLACE_TOO_LARGE", "GitHub 仓库资源列表被截断，无法完整核验插件"));
}

TEST_F(Marketplace, PrepareReviewAndInstallAPlugin) {
    host.files["plugins/roads/bin/server.sh"] = "#!/bin/sh\nexit 0\n";
    // Makes the tree list the script with mode 100755. Both this and the file must be in place
    // before added(), which takes the snapshot that prepare works from.
    host.executable_files.insert("plugins/roads/bin/server.sh");
    const std::string id = added()["id"].as_string();
    auto prepared = plugin_marketplace_prepare(host.network, state, as("alice"), id, "roads");
    ASSERT_TRUE(prepared) << prepared.error();
    const std::string stage = (*prepared)["stageId"].as_string();
    const auto& bundle = (*prepared)["bundle"];
    EXPECT_EQ(bundle["source"]["repository"], json::Value("acme/tools"));
    // The preview keeps the ${PLUGIN_ROOT} placeholder as written; it is not replaced by the path
    // of the stage, which is gone after the install.
    EXPECT_EQ(bundle["connectors"].as_array()[0]["args"].as_array()[0], json::Value("${PLUGIN_ROOT}/start.mjs"));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(account_stages() / stage)) names.push_back(e.path().filename().string());
    // directory_iterator gives no fixed order, so the names are sorted before they are compared.
    std::ranges::sort(names);
    EXPECT_EQ(names, (std::vector<std::string>{"bundle", "stage.json"}));
    // Keeps the permission bits together with set-uid, set-gid and sticky, so an unexpected
    // special bit fails the comparison as well. A path that cannot be read gives 0, which matches
    // none of the expected modes.
    auto mode = [](const fs::path& p) {
        struct stat st{};
        return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0u;
    };
    // Every folder made on the way to the plug-in's files is the user's alone.
    for (const fs::path& folder : {dir / "cache", dir / "cache/plugin-marketplace-staging", account_stages(),
                                   account_stages() / stage, account_stages() / stage / "bundle",
                                   account_stages() / stage / "bundle" / "bin"})
        EXPECT_EQ(mode(folder), 0700u) << folder;

    const std::string sha = bundle["sha256"].as_string();
    // X is not a hexadecimal digit, so the altered hash differs whatever the real one is. The
    // refusal must leave the stage in place, as the same stage is installed further down.
    EXPECT_EQ(plugin_marketplace_install(state, as("alice"), stage, "X" + sha.substr(1), true, true).error().code,
              "PLUGIN_CHANGED");
    // Bob passes the right stage id and hash, but stages are looked up under the caller's own
    // account.
    EXPECT_EQ(plugin_marketplace_install(state, as("bob"), stage, sha, true, true).error(),
              CommandError("PLUGIN_MARKETPLACE_STAGE", "此插件预览已失效，请重新检查"));
    auto summary = plugin_marketplace_install(state, as("alice"), stage, sha, true, true);
    ASSERT_TRUE(summary) << summary.error();
    // The program the repository lists as one runs as installed; the other files are 0600.
    const fs::path installed = dir / "plugin-packages" / (*summary)["id"].as_string();
    // The listed mode decides only whether the owner may run the file: 100755 becomes 0700 and
    // 100644 becomes 0600, with nothing for group or others in either case.
    EXPECT_EQ(mode(installed / "bin" / "server.sh"), 0700u);
    EXPECT_EQ(mode(installed / "start.mjs"), 0600u);
    EXPECT_EQ((*summary)["source"]["marketplace"], json::Value("Acme Tools"));
    EXPECT_EQ((*summary)["enabledHooks"], json::Value(2u));
    // A successful install takes the stage away, so repeating the very same call next finds
    // nothing to install.
    EXPECT_FALSE(fs::exists(account_stages() / stage));
    EXPECT_EQ(plugin_marketplace_install(state, as("alice"), stage, sha, true, true).error(),
              CommandError("PLUGIN_MARKETPLACE_STAGE", "此插件预览已失效，请重新检查"));

    // The same package again applies the new choices to the installed plug-in; the folders an
    // earlier version left wider are narrowed.
    for (const fs::path& folder : {dir / "cache/plugin-marketplace-staging", account_stages()}) fs::permissions(folder, fs::perms(0755));
    auto again = plugin_marketplace_prepare(host.network, state, as("alice"), id, "roads");
    for (const fs::path& folder : {dir / "cache/plugin-marketplace-staging", account_stages()})
        EXPECT_EQ(mode(folder), 0700u) << folder;
    // The earlier hash is passed again, which works because unchanged files give the same package
    // hash. The id stays the same too, while both choices are now false and the enabled counts
    // drop to 0.
    auto second = plugin_marketplace_install(state, as("alice"), (*again)["stageId"].as_string(), sha, false, false);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ((*second)["id"], (*summary)["id"]);
    EXPECT_EQ((*second)["enabledSkills"], json::Value(0u));
    EXPECT_EQ((*second)["enabledHooks"], json::Value(0u));

    auto discard = plugin_marketplace_prepare(host.network, state, as("alice"), id, "roads");
    const std::string other = (*discard)["stageId"].as_string();
    // The second round discards a stage that no longer exists and must give the same answer as the
    // first.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(*plugin_marketplace_discard(state, as("alice"), other), json::Value(json::Object{{"discarded", true}}));
    // An id of the wrong form gets its own message, unlike a well-formed id whose stage is gone.
    EXPECT_EQ(plugin_marketplace_discard(state, as("alice"), "preview").error(),
              CommandError("PLUGIN_MARKETPLACE_STAGE", "插件预览标识无效"));
    // The reason shown for the entry in the listing comes back here as the error text.
    EXPECT_EQ(plugin_marketplace_prepare(host.network, state, as("alice"), id, "far").error(),
              CommandError("PLUGIN_MARKETPLACE_UNSUPPORTED", "此条目引用外部来源；请导入对应仓库中的插件包"));
    // The built-in is known to the account, but it was not refreshed in this test and so has no
    // entries to choose from.
    EXPECT_EQ(plugin_marketplace_prepare(host.network, state, as("alice"), marketplace_id("openai/plugins", "HEAD"), "x").error(),
              CommandError("PLUGIN_MARKETPLACE_NOT_FOUND", "请先刷新目录，再选择插件"));
}

// Six reads stay in flight: a slow file holds one place, and every other file is read while
// it is still awaited.
TEST_F(Marketplace, SixFilesAreReadAtATimeWhileOneIsSlow) {
    for (int i = 0; i < 8; ++i) host.files["plugins/roads/notes/" + std::to_string(i) + ".txt"] = "note";
    // Counts the files prepare has to fetch. With six or fewer they could all start at once, and
    // the check at the end would prove nothing about a place becoming free.
    std::size_t reads = 0;
    for (const auto& [path, bytes] : host.files) reads += path.starts_with("plugins/roads/");
    ASSERT_GT(reads, 6u);
    // The map is sorted, so this is the first file of the plug-in, and the fixture lists the tree
    // in the same order.
    const std::string slow = host.files.lower_bound("plugins/roads/")->first;
    // The other files answer without delay, so 1500 ms leaves them ample time to begin while this
    // one is awaited.
    host.slow_files[slow] = 1500;
    const std::string id = added()["id"].as_string();
    ASSERT_TRUE(plugin_marketplace_prepare(host.network, state, as("alice"), id, "roads"));
    // No read began after the slow one was answered.
    EXPECT_EQ(host.begun_when_answered.at(slow), host.raw_begun());
}

TEST_F(Marketplace, AFailedOrStoppedPreparationLeavesNoStage) {
    const std::string id = added()["id"].as_string();
    // A file that no longer has its listed size.
    host.files["plugins/roads/start.mjs"] += "// grown\n";
    // The snapshot from added() still holds the old size, and the file is now 9 bytes longer, so
    // the download is refused rather than staged.
    EXPECT_EQ(plugin_marketplace_prepare(host.network, state, as("alice"), id, "roads").error(),
              CommandError("PLUGIN_MARKETPLACE_CHANGED", "插件资源与目录快照不一致，请重新刷新"));
    EXPECT_EQ(stage_count(), 0u);
    // Takes the new size into the snapshot, so that the next failure can come only from the time
    // limit. The delay is set afterwards to keep it out of this refresh.
    ASSERT_TRUE(plugin_marketplace_refresh(host.network, state, as("alice"), id));
    host.raw_delay_ms = 150;
    // The host sleeps 150 ms for each raw read while holding its lock, so answers go out one after
    // another: two files already need 300 ms, more than the 200 ms allowed.
    EXPECT_EQ(plugin_marketplace_prepare(host.network, state, as("alice"), id, "roads", 200ms).error(),
              CommandError("PLUGIN_MARKETPLACE_UNAVAILABLE", "获取插件资源超时，请重试"));
    EXPECT_EQ(stage_count(), 0u);
}

TEST_F(Marketplace, StagesOlderThanADayGoAtTheNextPreparation) {
    const std::string id = added()["id"].as_string();
    const std::string old_stage = (*plugin_marketplace_prepare(host.network, state, as("alice"), id, "roads"))["stageId"].as_string();
    const std::string fresh = (*plugin_marketplace_prepare(host.network, state, as("alice"), id, "roads"))["stageId"].as_string();
    const fs::path old_path = account_stages() / old_stage;
    // Age is taken from the folder's modification time, here 25 hours back against a lifetime of
    // 24. It is set after both stages are written, since writing into the folder would renew it.
    fs::last_write_time(old_path, fs::file_time_type::clock::now() - 25h);
    ASSERT_TRUE(plugin_marketplace_prepare(host.network, state, as("alice"), id, "roads"));
    EXPECT_FALSE(fs::exists(old_path));
    EXPECT_TRUE(fs::exists(account_stages() / fresh));
    // The fresh stage and the one just prepared remain.
    EXPECT_EQ(stage_count(), 2u);
}

// The window tests' seam: the program's network takes the host, and remote skills, whose
// connections are pinned to looked-up public addresses, are staged from it; no other name resolves.
TEST_F(Marketplace, TheTestRepositoryHostServesSkillStaging) {
    host.files["skills/road-notes/SKILL.md"] = "---\nname: road-notes\ndescription: Notes.\n---\nRead notes.md.\n";
    host.files["skills/road-notes/notes.md"] = "Survey roads after rain.\n";
    extensions::use_test_repository_host(
        {host.network.github_api, host.network.github_raw, host.network.extra_ca_file, host.network.connect_to});
    // A new object, so the addresses it uses can only have come through the test seam and not from
    // the fixture's own network.
    extensions::ExtensionNetwork network;
    extensions::apply_test_repository_host(network);
    ASSERT_TRUE(network.lookup);
    EXPECT_FALSE(network.lookup("example.com"));

    auto found = extensions::skill_source_inspect(network, "https://github.com/acme/tools");
    ASSERT_TRUE(found) << found.error().message;
    // Searched by name rather than by position, since the repository may offer other skills too.
    auto entry = std::ranges::find(*found, std::string("road-notes"), &records::InspectedSkill::name);
    ASSERT_NE(entry, found->end());
    auto staged = extensions::skill_remote_stage(network, state, as("alice"), entry->id);
    ASSERT_TRUE(staged) << staged.error().message;
    EXPECT_EQ(staged->name, "road-notes");
    // The address carries the commit hash in place of a branch name, so later changes to the
    // branch do not alter what it points to.
    EXPECT_EQ(staged->sourceUrl, "https://raw.github.test/acme/tools/" + testing::kCommit + "/skills/road-notes/SKILL.md");
    const auto stored = load().skills.back();
    // Only notes.md is kept in files; SKILL.md, which was staged along with it, is not counted
    // there.
    ASSERT_EQ(stored.files.size(), 1u);
    EXPECT_EQ(stored.files.at("notes.md").bytes, "Survey roads after rain.\n");
}

TEST(MarketplaceSources, SourcesAreNormalisedOrRefused) {
    const std::string bad = "GitHub 仓库或版本格式无效";
    struct Case {
        std::string source;
        std::optional<std::pair<std::string, std::string>> parsed;
        std::string error;
    };
    // Spaces around the source are trimmed and the repository is lower-cased, but the reference
    // keeps its case, as Git names are case-sensitive: " owner/repo@Main " gives owner/repo and
    // Main. Without a reference the result is HEAD, yet an @ with nothing after it is refused.
    // Port 443 is accepted as the default for HTTPS, and 8443 counts as another host.
    const std::vector<Case> cases{
        {"Owner/Repo", std::pair{"owner/repo", "HEAD"}, ""},
        {" owner/repo@Main ", std::pair{"owner/repo", "Main"}, ""},
        {"owner/repo.git@release-1", std::pair{"owner/repo", "release-1"}, ""},
        {"https://github.com/Owner/Repo.git/", std::pair{"owner/repo", "HEAD"}, ""},
        {"https://github.com:443/o/r", std::pair{"o/r", "HEAD"}, ""},
        {"owner/repo@", std::nullopt, bad},
        {"owner/repo/extra", std::nullopt, bad},
        {"owner/..", std::nullopt, bad},
        {"own er/repo", std::nullopt, bad},
        {std::string(101, 'o') + "/repo", std::nullopt, bad},
        {"owner/repo@a..b", std::nullopt, bad},
        {"http://github.com/o/r", std::nullopt, bad},
        {"https://github.com/o/r/tree/main", std::nullopt, "请使用仓库根链接；指定版本可填写 owner/repo@分支或提交"},
        {"https://github.com/o/r?x=1", std::nullopt, "插件目录目前使用公开 GitHub 仓库"},
        {"https://github.com:8443/o/r", std::nullopt, "插件目录目前使用公开 GitHub 仓库"},
        {"https://gitlab.com/o/r", std::nullopt, "插件目录目前使用公开 GitHub 仓库"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_marketplace_source(c.source, "github.com");
        if (c.parsed) {
            ASSERT_TRUE(parsed) << c.source << " " << parsed.error();
            EXPECT_EQ(parsed->repository, c.parsed->first);
            EXPECT_EQ(parsed->reference, c.parsed->second);
        } else {
            EXPECT_EQ(parsed.error(), CommandError("PLUGIN_MARKETPLACE_SOURCE", c.error)) << c.source;
        }
    }
    // An id is the first 24 hexadecimal digits of the hash over repository@reference, so two
    // references of one repository give two marketplaces.
    EXPECT_EQ(marketplace_id("openai/plugins", "HEAD"), sha256_hex("openai/plugins@HEAD").substr(0, 24));
    // The slash inside feature/x is escaped to %2F, which keeps it one path segment, and the ..
    // segment is left out, so neither can change which resource is addressed.
    EXPECT_EQ(repository_url("https://api.github.test/", {"repos", "o", "r", "commits", "feature/x", ".."}).value(),
              "https://api.github.test/repos/o/r/commits/feature%2Fx");
}

TEST(MarketplaceSources, RepositoryPathsMustBeSafeEverywhere) {
    const std::string unsafe = "插件目录的资源路径不能在 Windows 中安全保存";
    const std::string invalid = "插件目录的资源路径无效";
    // Every part of a path is checked, folders included: "a /b" fails for the space that ends its
    // first part. Device names count in either case and with an extension, as in Aux and lpt3.md,
    // but only as the whole name before the dot, so COM10, CONSOLE and nul_file pass. An empty
    // error text means the path is accepted.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"docs/con.txt", unsafe}, {"a/b.", unsafe}, {"a /b", unsafe}, {"a*b", unsafe}, {"a?b", unsafe}, {"a|b", unsafe},
        {"a<b", unsafe},          {"a\tb", unsafe}, {"Aux", unsafe},  {"lpt3.md", unsafe},
        {"a\\b", invalid},        {"c:/x", invalid}, {"../x", invalid}, {"", invalid},
        {"COM10/readme.md", ""},  {"skills/my.skill/SKILL.md", ""}, {"COM0", ""}, {"CONSOLE", ""}, {"nul_file", ""},
    };
    for (const auto& [path, error] : cases) {
        auto checked = marketplace_path_check(path);
        if (error.empty()) EXPECT_TRUE(checked) << path;
        else EXPECT_EQ(checked.error(), CommandError("PLUGIN_MARKETPLACE_PATH", error)) << path;
    }
}

TEST(MarketplaceSources, CatalogueEntriesAreMatchedAgainstTheListing) {
    auto blob = [](std::string path, std::uint64_t size, std::string mode = "100644") {
        return json::Value(json::Object{{"type", "blob"}, {"path", std::move(path)}, {"mode", std::move(mode)}, {"size", size}});
    };
    auto catalogue = [](const std::string& plugins) { return json::parse(R"({"name":"c","plugins":)" + plugins + "}").value(); };
    // Each folder holds one situation. The node_modules file alone exceeds 16 MiB and would make
    // p/a too large if it were counted; mode 120000 is Git's mode for a symbolic link; the two
    // files in p/d differ only in case.
    json::Array tree{blob("p/a/SKILL.md", 1), blob("p/a/skills/s/SKILL.md", 1), blob("p/a/node_modules/x", 99999999),
                     blob("p/l/link", 5, "120000"), blob("p/l/x", 1), blob("p/d/README.md", 1), blob("p/d/readme.md", 1)};
    // One file more than the 512 allowed, at one byte each, so the number of files trips the limit
    // and not their size.
    for (int i = 0; i < 513; ++i) tree.push_back(blob("p/big/f" + std::to_string(i), 1));
    const json::Value listing = json::Object{{"tree", tree}};
    // No entry points to p/d here, so its clashing names do no harm. The names a and A may stand
    // side by side, because duplicates are compared with their case.
    auto read = read_marketplace_catalogue(
        catalogue(R"([{"name":"a","source":{"source":"local","path":"./p/a/"}},{"name":"A","source":"./p/l"},
                      {"name":"big","source":"./p/big","policy":{"installation":"NOT_AVAILABLE"}},
                      {"name":"none","source":"./p/none"}])"),
        listing);
    ASSERT_TRUE(read) << read.error();
    // The catalogue has no interface block, so its plain name serves as the display name.
    EXPECT_EQ(read->displayName, "c");
    EXPECT_EQ(read->entries[0].components, std::vector<std::string>{"skills"});
    EXPECT_EQ(read->entries[0].files.size(), 2u);
    EXPECT_EQ(read->entries[1].unavailableReason, "插件包含目录链接，无法保存为独立本机包");
    // This entry is also marked NOT_AVAILABLE, and the size reason takes precedence. Its full file
    // list is kept all the same.
    EXPECT_EQ(read->entries[2].unavailableReason, "插件包超过 512 个文件或 16 MiB");
    EXPECT_EQ(read->entries[2].files.size(), 513u);
    EXPECT_EQ(read->entries[3].unavailableReason, "目录声明的插件文件夹不存在");
    // Read separately because names that clash on Windows fail the whole catalogue, whereas the
    // problems above mark just their own entry.
    EXPECT_EQ(read_marketplace_catalogue(catalogue(R"([{"name":"d","source":"./p/d"}])"), listing).error(),
              CommandError("PLUGIN_MARKETPLACE_PATH", "插件资源含 Windows 下重名的路径"));
    EXPECT_EQ(read_marketplace_catalogue(catalogue(R"([{"name":"a"},{"name":"a"}])"), listing).error(),
              CommandError("PLUGIN_MARKETPLACE_INVALID", "插件目录含重复或缺失的名称"));
    // The missing name is reported even though the listing is also marked as truncated.
    EXPECT_EQ(read_marketplace_catalogue(json::parse(R"({"plugins":[]})").value(), json::Object{{"truncated", true}}).error(),
              CommandError("PLUGIN_MARKETPLACE_INVALID", "插件目录缺少名称"));
    // JSON can carry a negative number; taken as unsigned it would become an enormous size, so the
    // entry is refused instead.
    const json::Value bad_size = json::Object{{"tree", json::Array{json::Object{{"type", "blob"}, {"path", "p/a/x"}, {"mode", "100644"}, {"size", -1}}}}};
    EXPECT_EQ(read_marketplace_catalogue(catalogue(R"([{"name":"a","source":"./p/a"}])"), bad_size).error(),
              CommandError("PLUGIN_MARKETPLACE_INVALID", "插件资源缺少有效大小"));
    // The sizes are the largest 64-bit value and 5. Their plain sum would wrap round to 4 and look
    // tiny, so the total stops at the maximum. The empty display name falls back to n.
    auto listed = entry_listing({"n", "", "", "", "d", "c", "p", {}, std::nullopt,
                                 {{"a", std::numeric_limits<std::uint64_t>::max(), "100644"}, {"b", 5, "100644"}}});
    EXPECT_EQ(listed["displayName"], json::Value("n"));
    EXPECT_EQ(listed["bytes"], json::Value(std::numeric_limits<std::uint64_t>::max()));
    // The listing gives the total in bytes but leaves the files themselves out.
    EXPECT_EQ(listed.find("files"), nullptr);
}

TEST(MarketplaceCommandTable, EveryCommandMatchesItsVocabularyRow) {
    app::CommandTable table;
    add_marketplace_commands(table);
    for (const char* name : {"plugin_marketplaces_list", "plugin_marketplace_remove", "plugin_marketplace_add",
                             "plugin_marketplace_refresh", "plugin_marketplace_prepare", "plugin_marketplace_discard",
                             "plugin_marketplace_install"}) {
        const auto* row = app::vocabulary_entry(name);
        // Stops the test if a name is absent from the vocabulary or from the table, as the checks
        // below use both pointers.
        ASSERT_TRUE(row && table.find(name)) << name;
        EXPECT_EQ(table.find(name)->kind, row->kind) << name;
        // Compares the declared parameters too, so a parameter changed on one side only fails here
        // under the command's name.
        EXPECT_TRUE(app::testing::MatchesRow(table.find(name)->params, *app::vocabulary_params(*row))) << name;
    }
}

}  // namespace
}  // namespace tellan::marketplace
