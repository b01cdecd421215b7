/*
 * Follows a remote skill from a link or catalogue id to a stored record: the link is checked,
 * parsed into a catalogue, repository or file source, resolved to a commit, downloaded and staged
 * for an account. The parsing tests need no server. The fixture tests talk to a local HTTPS
 * service whose answers are computed from maps, so a test changes a branch, file or flag and then
 * calls again to see the effect. The service also counts requests, which shows which refusals
 * happen before anything is sent.
 */
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "extensions/remote_skills.hpp"
#include "extensions/skill_commands.hpp"
#include "extensions_fixture.hpp"
#include "https_fixture.hpp"

namespace tellan::extensions {
namespace {

using testing::json_answer;

// The parsing tests use this configuration as it stands, while the fixture adds its certificate
// and connection redirect to it. Names under .test are reserved and do not exist in public DNS, so
// a request that slipped past the redirect would not reach a real host.
ExtensionNetwork test_hosts() {
    ExtensionNetwork n;
    n.github_api = "https://api.github.test/";
    n.github_raw = "https://raw.github.test/";
    n.github_web_host = "github.test";
    n.catalog_site_host = "skills.test";
    // Fixture names stand for a public address; connect_to then moves the connection to the fixture.
    n.lookup = [](const std::string&) { return std::vector<std::string>{"93.184.215.14"}; };
    return n;
}

TEST(SkillLinks, OnlyPublicHttpsAddressesWithoutExtrasPass) {
    // This message is for links that can be read but break a rule: scheme, credentials, query,
    // fragment, port, host or characters. Text that is no link, is too long or holds a dot-dot
    // segment gets the shorter message instead.
    const std::string refused = "仅允许不含凭证、查询参数的公开 HTTPS Skill 链接";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://example.com/a/SKILL.md", ""},
        {"https://example.com:443/a/SKILL.md", ""},
        {"https://local/SKILL.md", ""},
        {"https://example.com/" + std::string(2048 - 20, 'a'), ""},
        {"https://example.com/" + std::string(2049 - 20, 'a'), "Skill 链接无效"},
        {"https://example.com/a/../SKILL.md", "Skill 链接无效"},
        {"not a link", "Skill 链接无效"},
        {"http://example.com/SKILL.md", refused},
        {"https://u@example.com/SKILL.md", refused},
        {"https://example.com/SKILL.md?", refused},
        {"https://example.com/SKILL.md#", refused},
        {"https://example.com:8443/SKILL.md", refused},
        {"https://127.0.0.1/SKILL.md", refused},
        {"https://0x7f.1/SKILL.md", refused},
        {"https://[::1]/SKILL.md", refused},
        {"https://LOCALHOST/SKILL.md", refused},
        {"https://box.local/SKILL.md", refused},
        {"https://svc.internal/SKILL.md", refused},
        {"https://example.com/a b/SKILL.md", refused},
        {"https://example.com/技能/SKILL.md", refused},
    };
    for (const auto& [text, message] : cases) {
        auto checked = skill_url_check(text);
        if (message.empty()) {
            EXPECT_TRUE(checked) << text;
            continue;
        }
        // A link that is wrongly accepted ends the test here, because the next line reads an error
        // that would not exist.
        ASSERT_FALSE(checked) << text;
        EXPECT_EQ(checked.error(), CommandError("INVALID_SKILL_URL", message)) << text;
    }
}

// The form of the text alone decides the kind of source; only the host names in the configuration
// tell catalogue and repository links from other files.
TEST(SkillLinks, SourcesAreReadFromIdsCataloguePagesRepositoriesAndFiles) {
    auto network = test_hosts();
    // Gives "-" for a parse error as well as for another kind of source, so a wrong result shows
    // up as a failed comparison and not as an exception from std::get.
    auto file = [&](const std::string& text) {
        auto s = skill_source_parse(network, text);
        return s && std::holds_alternative<SkillFileSource>(*s) ? std::get<SkillFileSource>(*s).url : std::string("-");
    };
    auto message = [&](const std::string& text) {
        auto s = skill_source_parse(network, text);
        return s ? std::string("ok") : s.error().message;
    };
    auto id = skill_source_parse(network, "acme/geo-tools/pdf-reader").value();
    EXPECT_EQ(std::get<CatalogSource>(id).name, "pdf-reader");
    EXPECT_EQ(std::get<CatalogSource>(skill_source_parse(network, "https://www.skills.test/acme/geo/pdf").value()).owner, "acme");
    EXPECT_EQ(std::get<RepositorySource>(skill_source_parse(network, "https://github.test/acme/geo").value()).repository, "geo");
    // The segment after "tree" is taken as the reference and the rest as a folder, to which
    // SKILL.md is added. The blob link in the next check names the file itself, and both end at
    // the same raw address.
    EXPECT_EQ(file("https://github.test/acme/geo/tree/main/skills/pdf"), "https://raw.github.test/acme/geo/main/skills/pdf/SKILL.md");
    EXPECT_EQ(file("https://github.test/acme/geo/blob/main/skills/pdf/SKILL.md"), "https://raw.github.test/acme/geo/main/skills/pdf/SKILL.md");
    EXPECT_EQ(file("https://other.example/x/SKILL.md"), "https://other.example/x/SKILL.md");
    // Two parts, four parts or a dot-dot part are not an id, and being no link either they get the
    // message for unreadable text.
    EXPECT_EQ(message("acme/geo-tools"), "Skill 链接无效");
    EXPECT_EQ(message("a/b/c/d"), "Skill 链接无效");
    EXPECT_EQ(message("acme/../pdf"), "Skill 链接无效");
    // Percent escapes are refused as a forbidden link, here and in the GitHub owner below. A
    // trailing slash or a tree link without a folder passes that check and fails later, with the
    // hint about which pages are accepted.
    EXPECT_EQ(message("https://skills.test/acme/geo/p%20q"), "仅允许不含凭证、查询参数的公开 HTTPS Skill 链接");
    EXPECT_EQ(message("https://skills.test/acme/geo/pdf/"), "请提供 Skill 页面、GitHub 仓库或 SKILL.md 链接");
    EXPECT_EQ(message("https://github.test/acme/geo/"), "请提供 Skill 页面、GitHub 仓库或 SKILL.md 链接");
    EXPECT_EQ(message("https://github.test/acme/geo/tree/main"), "请提供 Skill 页面、GitHub 仓库或 SKILL.md 链接");
    EXPECT_EQ(message("https://github.test/acme/geo/blob/main/README.md"), "请提供具体的 SKILL.md 或 Skill 文件夹链接");
    EXPECT_EQ(message("https://github.test/ac%me/geo"), "仅允许不含凭证、查询参数的公开 HTTPS Skill 链接");
    // The file name is compared with its case, so a lower-case skill.md on another host is not
    // taken as a skill file.
    EXPECT_EQ(message("https://other.example/x/skill.md"), "请提供 Skill 页面、GitHub 仓库或 SKILL.md 链接");
}

// GitHub's commit, tree and raw answers for one repository, acme/geo, whose branches and
// files the tests change between calls.
class GitHubFixture : public ::testing::Test, protected testing::StoreFolder {
protected:
    // The handler captures this, but it runs only when a request arrives. The certificate file and
    // the redirect come from the running service, so the network settings are completed in the
    // body, after the members exist.
    GitHubFixture()
        : service({"api.github.test", "raw.github.test", "files.test"}, [this](const http::ServerRequest& r) { return answer(r); }) {
        network = test_hosts();
        network.extra_ca_file = service.ca_file();
        network.connect_to = service.connect_to();
        // HEAD is what a repository listing resolves, and main is what the links name. Both start
        // at the same commit, and the tests move them separately.
        branches["HEAD"] = branches["main"] = commit('1');
        files["skills/pdf/SKILL.md"] = skill_text("pdf");
        files["skills/pdf/run.py"] = "print('pdf')";
        files["tools/pdf-extra/SKILL.md"] = skill_text("pdf-extra");
        files["skills/a b/SKILL.md"] = skill_text("spaced");
        files["SKILL.md"] = skill_text("geo");
    }
    static std::string commit(char c) { return std::string(40, c); }
    static std::string skill_text(const std::string& name) {
        return "---\nname: " + name + "\ndescription: The " + name + " skill.\n---\nUse it.\n";
    }
    // Each answer is worked out from the current members. The order matters: the status override
    // comes first and covers both API and raw requests, then the host chooses between API answers
    // and file contents.
    http::ServerResponse answer(const http::ServerRequest& r) {
        std::lock_guard lock(mutex);
        // All three host names are led to this one service, so the Host header is what tells them
        // apart.
        const std::string host = *r.header("host");
        const std::string& t = r.target;
        if (status_override) return json_answer("{}", status_override);
        if (host.starts_with("api.")) {
            const std::string commits = "/repos/acme/geo/commits/";
            if (t.starts_with(commits)) {
                std::string ref = t.substr(commits.size());
                // A reference of 40 characters counts as a commit id and is echoed, so a commit
                // resolves to itself without an entry in branches. Other names must be in the map
                // or they get 404.
                if (ref.size() == 40) return json_answer(R"({"sha": ")" + ref + "\"}");
                auto it = branches.find(ref);
                if (it == branches.end()) return json_answer("{}", 404);
                return json_answer(R"({"sha": ")" + it->second + "\"}");
            }
            // Any other API request gets the tree, whichever commit it asks for, built from the
            // present files. The map keeps the paths in byte order.
            std::string tree = R"({"truncated": )" + std::string(truncated ? "true" : "false") + R"(, "tree": [)";
            bool first = true;
            for (const auto& [path, bytes] : files) {
                // Git marks a symbolic link with mode 120000 and a plain file with 100644. Links
                // still have type "blob", so the mode is the only sign of them.
                tree += std::string(first ? "" : ",") + R"({"path": ")" + path + R"(", "type": "blob", "mode": ")" +
                        (links.contains(path) ? "120000" : "100644") + "\"}";
                first = false;
            }
            return json_answer(tree + "]}");
        }
        // raw: /acme/geo/<ref>/<path>
        std::string rest = t.substr(std::string("/acme/geo/").size());
        // The reference ends at the first slash: "main/skills/pdf/SKILL.md" gives "main" and
        // "skills/pdf/SKILL.md". A branch name with a slash is therefore cut short, which the
        // mismatch test relies on.
        auto slash = rest.find('/');
        std::string path = rest.substr(slash + 1);
        // A reference listed here wins over files. For others the reference is ignored, so main
        // and its commit serve the same contents.
        if (auto pinned = text_at_ref.find(rest.substr(0, slash)); pinned != text_at_ref.end())
            return json_answer(pinned->second);
        auto it = files.find(path);
        if (it == files.end()) return json_answer("missing", 404);
        return json_answer(it->second);
    }
    // Counts API and raw requests together since the fixture was built, so tests compare two
    // readings or expect zero.
    std::size_t requests() { return service.seen().size(); }

    std::mutex mutex;
    // Branches lead from a reference name to a commit id, files from a path in the repository to
    // its contents.
    std::map<std::string, std::string> branches, files;
    std::map<std::string, std::string> text_at_ref;  // every file of that reference
    // Paths in files that the tree reports as symbolic links; their contents are still served as
    // usual.
    std::set<std::string> links;
    bool truncated = false;
    // Zero means no override; any other value becomes the status of every answer.
    int status_override = 0;
    // Declared after the maps and flags that answer() reads, so they are built before the service
    // and destroyed after it.
    testing::HttpsService service;
    ExtensionNetwork network;
};

// The checks run in sequence on one fixture, so a flag that is not set back, such as truncated,
// would spoil the ones after it.
TEST_F(GitHubFixture, RepositoriesListTheirSkillsOnceTheTreeIsComplete) {
    auto listed = repository_skill_paths(network, "acme", "geo");
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(listed->commit, commit('1'));
    // This is byte order, in which the capital S of SKILL.md comes before the small s of skills/.
    EXPECT_EQ(listed->paths, (std::vector<std::string>{"SKILL.md", "skills/a b/SKILL.md", "skills/pdf/SKILL.md",
                                                       "tools/pdf-extra/SKILL.md"}));
    // The listing above keeps every path, while inspection leaves out what cannot be offered as a
    // link. The skill at the top has no folder to be named after and is called "root".
    auto candidates = skill_source_inspect(network, "https://github.test/acme/geo").value();
    std::vector<std::string> names;
    for (const auto& c : candidates) names.push_back(c.name);
    EXPECT_EQ(names, (std::vector<std::string>{"root", "pdf", "pdf-extra"})) << "a folder with a blank is left out";
    // The id names the commit and not HEAD, so a later push does not change what a chosen
    // candidate points to.
    EXPECT_EQ(candidates[1].id, "https://raw.github.test/acme/geo/" + commit('1') + "/skills/pdf/SKILL.md");

    truncated = true;
    EXPECT_EQ(repository_skill_paths(network, "acme", "geo").error().code, "SKILL_SOURCE_TOO_LARGE");
    truncated = false;
    // Upper-case hex digits are accepted in a commit id; the length is not flexible, and 39 digits
    // are refused.
    branches["HEAD"] = std::string(40, 'A');
    EXPECT_TRUE(repository_skill_paths(network, "acme", "geo"));
    branches["HEAD"] = std::string(39, 'a');
    EXPECT_EQ(repository_skill_paths(network, "acme", "geo").error(), CommandError("SKILL_SOURCE_INVALID", "GitHub 仓库版本无效"));
    status_override = 403;  // the rate limit
    EXPECT_EQ(repository_skill_paths(network, "acme", "geo").error(),
              CommandError("SKILL_SOURCE_UNAVAILABLE", "Skill 来源不可用或文件已删除"));

    // From here on no request may go out: a catalogue id already names its one skill, and a link
    // to another file is refused by its name. The override of 403 is still set, so a request would
    // also fail.
    const std::size_t before = requests();
    EXPECT_EQ(skill_source_inspect(network, "acme/geo/pdf")->size(), 1u);
    EXPECT_EQ(skill_markdown_download(network, "https://raw.github.test/acme/geo/main/README.md").error().message,
              "链接必须指向 SKILL.md");
    EXPECT_EQ(requests(), before);
}

// One local or private address in the lookup result is enough for refusal, even after a public
// one. Otherwise the connection could be made to the second address. File downloads and API calls
// both go through this check.
TEST_F(GitHubFixture, NamesThatResolveToLocalOrPrivateAddressesAreNotFetched) {
    for (const std::string& address : {"127.0.0.1", "10.1.2.3", "169.254.169.254", "::1", "0.0.0.0", "fd00::1"}) {
        // The address is captured by value because this function stays in network after the loop's
        // own string is gone.
        network.lookup = [address](const std::string&) { return std::vector<std::string>{"93.184.215.14", address}; };
        EXPECT_EQ(skill_markdown_download(network, "https://files.test/a/SKILL.md").error(),
                  CommandError("INVALID_SKILL_URL", "仅允许不含凭证、查询参数的公开 HTTPS Skill 链接"))
            << address;
        EXPECT_EQ(repository_skill_paths(network, "acme", "geo").error().code, "INVALID_SKILL_URL") << address;
    }
    EXPECT_EQ(requests(), 0u);
    // A lookup that fails says nothing about the link, so the code is the one for an unavailable
    // source and not for an invalid link.
    network.lookup = [](const std::string&) -> std::expected<std::vector<std::string>, std::string> {
        return std::unexpected("no such name");
    };
    EXPECT_EQ(skill_markdown_download(network, "https://files.test/a/SKILL.md").error().code, "SKILL_SOURCE_UNAVAILABLE");
    EXPECT_EQ(requests(), 0u);
}

TEST_F(GitHubFixture, StagingPinsTheCommitTakesTheFolderAndAcceptsTheSameSkillAgain) {
    const std::string link = "https://github.test/acme/geo/tree/main/skills/pdf";
    auto staged = skill_remote_stage(network, state, as("alice"), link);
    ASSERT_TRUE(staged) << staged.error();
    // The link says main, but the stored address carries the commit that main stood for at that
    // moment.
    EXPECT_EQ(staged->sourceUrl, "https://raw.github.test/acme/geo/" + commit('1') + "/skills/pdf/SKILL.md");
    EXPECT_FALSE(staged->enabled);
    auto stored = load().skills.back();
    // The folder's own SKILL.md is not among the files, so only run.py is left.
    EXPECT_EQ(stored.files.size(), 1u);
    EXPECT_EQ(stored.files.at("run.py").bytes, "print('pdf')");
    EXPECT_EQ(stored.contentSha256, remote_skill_digest(stored));
    EXPECT_EQ(load().skillOwners.at(stored.id), "alice");

    // A new commit with the same files gives back the stored skill; changed content conflicts.
    branches["main"] = commit('2');
    // Switched on so that the check after staging again can tell a kept record from a fresh one,
    // which would start disabled.
    ASSERT_TRUE(skill_set_enabled(state, as("alice"), stored.id, true));
    auto again = skill_remote_stage(network, state, as("alice"), link);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->id, stored.id);
    EXPECT_TRUE(again->enabled);
    files["skills/pdf/run.py"] = "print('changed')";
    EXPECT_EQ(skill_remote_stage(network, state, as("alice"), link).error(),
              CommandError("SKILL_CONFLICT", "同名 Skill 已存在，来源或内容不同，请先核对"));
    // The conflict is between skills of one account, so bob can stage the changed folder. The
    // store then holds three skills: the built-in one, alice's and bob's.
    EXPECT_TRUE(skill_remote_stage(network, state, as("bob"), link));
    EXPECT_EQ(load().skills.size(), 3u);

    // A link to a whole repository with several skills does not choose one; the caller has to pick
    // a candidate first.
    EXPECT_EQ(skill_remote_stage(network, state, as("alice"), "https://github.test/acme/geo").error().code,
              "SKILL_NEEDS_SELECTION");
    EXPECT_EQ(skill_remote_stage(network, state, signed_out(), link).error().code, "AUTH_REQUIRED");
}

TEST_F(GitHubFixture, AReferenceThatPinsAnotherFileAndLinksInTheFolderAreRefused) {
    // The branch "feature/x" is read as the branch "feature" with the path "x/...": its commit
    // holds another file than the one the link showed.
    branches["feature"] = commit('3');
    // The link is served this text under "feature", but under the commit of that branch the
    // fixture answers with pdf-old. Staging compares the two and stops.
    files["x/skills/pdf/SKILL.md"] = skill_text("pdf");
    text_at_ref[commit('3')] = skill_text("pdf-old");
    auto refused = skill_remote_stage(network, state, as("alice"),
                                      "https://raw.github.test/acme/geo/feature/x/skills/pdf/SKILL.md");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "SKILL_SOURCE_MISMATCH");
    // No owner entry means that the refused skill left nothing behind in the store.
    EXPECT_TRUE(load().skillOwners.empty());

    // The link is a neighbour of SKILL.md, not the file itself, and still the whole folder is
    // refused.
    links.insert("skills/pdf/run.py");
    EXPECT_EQ(skill_remote_stage(network, state, as("alice"), "https://github.test/acme/geo/tree/main/skills/pdf").error(),
              CommandError("INVALID_SKILL", "Skill 资源不能包含符号链接"));
}

// The id gives no path, only the name pdf-extra, and the match lies under tools/, not under
// skills/. A name without a match counts as a stale catalogue entry.
TEST_F(GitHubFixture, ACatalogueSkillIsFoundByItsFolderNameFirst) {
    auto staged = skill_remote_stage(network, state, as("alice"), "acme/geo/pdf-extra");
    ASSERT_TRUE(staged) << staged.error();
    EXPECT_EQ(staged->name, "pdf-extra");
    EXPECT_EQ(staged->sourceUrl, "https://raw.github.test/acme/geo/" + commit('1') + "/tools/pdf-extra/SKILL.md");
    EXPECT_EQ(skill_remote_stage(network, state, as("alice"), "acme/geo/nothing").error().code, "SKILL_SOURCE_STALE");
    // The address of a host other than the raw one gives the file alone, with no REST request.
    auto plain = skill_remote_stage(network, state, as("bob"), "https://files.test/acme/geo/main/skills/pdf/SKILL.md");
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(plain->sourceUrl, "https://files.test/acme/geo/main/skills/pdf/SKILL.md");
    // Neighbouring files need the repository tree, so a plain file link stores SKILL.md without
    // resources.
    EXPECT_TRUE(load().skills.back().files.empty());
    EXPECT_FALSE(service.seen().back().starts_with("api."));
}

}  // namespace
}  // namespace tellan::extensions
