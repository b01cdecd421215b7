/*
 * Drives the workspace commands through an AppHarness and compares replies, error codes and the
 * settings file on disk with exact expected values. SetUp clears what earlier tests left behind,
 * creates fresh folders, and registers an account source and a folder opener that work on fixture
 * members. A test switches account by assigning user_ and reads opened_ to learn which folders
 * were handed to the opener. The helpers set, settings_json and settings_file produce the request,
 * the expected JSON text and the settings path that the tests combine.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "app/account.hpp"
#include "app/workspace_settings.hpp"
#include "app_fixture.hpp"
#include "tellan/base/fs/atomic_write.hpp"

namespace tellan::app {
namespace {

namespace stdfs = std::filesystem;
using testing::Rejected;
using testing::Resolved;

constexpr const char* kConversation = "conv-0001";

class WorkspaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A settings file left by an earlier test would keep conv-0001 bound to its folder, and
        // binding another one would then be refused with WORKSPACE_IMMUTABLE.
        for (auto& e : stdfs::directory_iterator(testing::test_data_dir()))
            if (e.path().filename().string().starts_with("workspace-")) stdfs::remove(e.path());
        // Documents and user-dirs.dirs both influence the default folder, so each test starts with
        // neither.
        stdfs::remove_all(home() / "Documents");
        stdfs::remove(home() / ".config" / "user-dirs.dirs");
        work_ = testing::test_root() / "work";
        // This also removes the symlink made by FolderIsBoundForGood; create_directory_symlink
        // throws if its target name already exists.
        stdfs::remove_all(work_);
        stdfs::create_directories(work_ / "a" / "sub");
        stdfs::create_directories(work_ / "b");
        // user_ is read at call time, so assigning it changes the account for the next command; an
        // empty user_ stands for being signed out.
        harness_.state().emplace<AccountSource>(AccountSource{[this]() -> Result<std::string> {
            if (user_.empty()) return fail("AUTH_REQUIRED", "请先登录 Tellan");
            return user_;
        }});
        harness_.state().emplace<FolderOpener>(FolderOpener{[this](const stdfs::path& p) -> std::expected<void, std::string> {
            opened_.push_back(p);
            return {};
        }});
    }
    static stdfs::path home() { return testing::test_root() / "home"; }
    // Joins the keys by hand because replies are compared as text: directory, permission, then
    // outputCrs, which is left out when crs is null. Only the directory goes through the JSON
    // writer, so its escaping is handled; permission and crs must need none.
    std::string settings_json(const stdfs::path& dir, const char* permission, const char* crs = nullptr) {
        json::Value v = json::object({{"directory", dir.string()}, {"permission", permission}});
        std::string text = R"({"directory":)" + json::to_text(v["directory"]) + R"(,"permission":")" + permission + "\"";
        if (crs) text += std::string(R"(,"outputCrs":")") + crs + "\"";
        return text + "}";
    }
    InvokeReply set(const stdfs::path& dir, const char* permission = "confirmEach", const char* id = kConversation) {
        json::Value args = json::object({{"conversationId", id}, {"directory", dir.string()}, {"permission", permission}});
        return harness_.call("workspace_set", args);
    }
    // Leaves user_ set to `user`, so later commands run as that account. The path comes from the
    // code under test, and value() throws if it cannot be made.
    stdfs::path settings_file(const std::string& user, const std::string& id) {
        user_ = user;
        auto path = workspace_settings_path(harness_.app(), harness_.state(), id);
        return path.value();
    }

    testing::AppHarness harness_;
    std::string user_ = "user-1";
    stdfs::path work_;
    std::vector<stdfs::path> opened_;
};

TEST_F(WorkspaceTest, IdRule) {
    struct Case {
        std::string id;
        bool valid;
    };
    // The pairs sit on both sides of the limits: 8 characters pass and 7 fail, 80 pass and 81
    // fail. The last three have a valid length, so it is the dot, the space and the accented
    // letter that get them refused.
    const Case cases[] = {{"abcd_-12", true}, {std::string(80, 'x'), true}, {"abc_-12", false}, {std::string(81, 'x'), false},
                          {"conv.0001", false}, {"conv 0001", false}, {"conv-é001", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        auto reply = harness_.call("workspace_get", json::object({{"conversationId", c.id}}));
        if (c.valid) EXPECT_TRUE(reply.ok) << reply.json;
        else EXPECT_TRUE(Rejected(reply, "WORKSPACE_INVALID", "对话标识无效"));
    }
}

TEST_F(WorkspaceTest, SettingsFileIsKeyedByAccountAndConversation) {
    auto path = settings_file("user-1", kConversation);
    // SHA-256 of "user-1:conv-0001".
    EXPECT_EQ(path.filename(), "workspace-a4404a05a2c3a39a308c96a46cea59d7509b3bf710c505de71e648894e549ce7.json");
    EXPECT_EQ(path.parent_path(), testing::test_data_dir());
    EXPECT_NE(settings_file("user-2", kConversation), path);
    // With no account there is no key for the settings file, so the account source's own error
    // comes back as the reply.
    user_.clear();
    EXPECT_TRUE(Rejected(harness_.call_json("workspace_get", R"({"conversationId":"conv-0001"})"), "AUTH_REQUIRED",
                         "请先登录 Tellan"));
}

TEST_F(WorkspaceTest, DefaultsComeFromDocumentsAndAreNotWritten) {
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // command reads it.
    std::ofstream(home() / ".config" / "user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n";
    // The folder does not exist yet, so weakly_canonical is needed; canonical would throw here.
    auto expected = settings_json(stdfs::weakly_canonical(home() / "Documents" / "Tellan Agent"), "confirmEach");
    EXPECT_TRUE(Resolved(harness_.call_json("workspace_get", R"({"conversationId":"conv-0001"})"), expected));
    // Asking for the defaults creates the folder but saves no settings, so the conversation is
    // still unbound.
    EXPECT_TRUE(stdfs::is_directory(home() / "Documents" / "Tellan Agent"));
    EXPECT_FALSE(stdfs::exists(settings_file(user_, kConversation)));
    EXPECT_TRUE(Resolved(harness_.call("workspace_default"), expected));
    // Without user-dirs.dirs: ~/Documents when it exists, else the home folder, never the
    // hidden application-data folder.
    stdfs::remove(home() / ".config" / "user-dirs.dirs");
    // Documents still exists because the first workspace_get created it, so the answer stays the
    // same.
    EXPECT_TRUE(Resolved(harness_.call_json("workspace_get", R"({"conversationId":"conv-0001"})"), expected));
    stdfs::remove_all(home() / "Documents");
    EXPECT_TRUE(Resolved(harness_.call_json("workspace_get", R"({"conversationId":"conv-0001"})"),
                         settings_json(stdfs::canonical(home()) / "Tellan Agent", "confirmEach")));
}

TEST_F(WorkspaceTest, FolderIsBoundForGood) {
    auto a = stdfs::canonical(work_ / "a");
    EXPECT_TRUE(Resolved(set(work_ / "a"), settings_json(a, "confirmEach")));
    // The file holds the same bytes as the reply, with no extra whitespace or newline.
    EXPECT_EQ(fs::read_file(settings_file(user_, kConversation)).value(), settings_json(a, "confirmEach"));
    // Same folder in another form, other permission: accepted.
    stdfs::create_directory_symlink(a, work_ / "link");
    // The link resolves to the bound folder, and the reply still names the canonical path rather
    // than the link.
    EXPECT_TRUE(Resolved(set(work_ / "link", "fullAccess"), settings_json(a, "fullAccess")));
    // Appending an empty component gives the path a trailing slash, which must not make it a
    // different folder.
    EXPECT_TRUE(Resolved(set(work_ / "a" / "", "fullAccess"), settings_json(a, "fullAccess")));
    const char* bound = "此对话已绑定工作区。请在目标工作区新建对话。";
    // A sibling, a child and the parent are all refused: the folder must be equal to the bound
    // one, not merely related to it.
    for (auto other : {work_ / "b", work_ / "a" / "sub", work_}) {
        SCOPED_TRACE(other.string());
        EXPECT_TRUE(Rejected(set(other), "WORKSPACE_IMMUTABLE", bound));
    }
    // Another account has its own settings for the same conversation.
    user_ = "user-2";
    EXPECT_TRUE(Resolved(set(work_ / "b"), settings_json(stdfs::canonical(work_ / "b"), "confirmEach")));
}

TEST_F(WorkspaceTest, SetRefusesWhatIsNotAFolder) {
    std::ofstream(work_ / "file.txt") << "x";
    EXPECT_TRUE(Rejected(set(work_ / "file.txt"), "WORKSPACE_INVALID", "请选择本机文件夹"));
    // A missing path reports the system's text, unlike an existing file, which gets the fixed
    // message above.
    EXPECT_TRUE(Rejected(set(work_ / "missing"), "WORKSPACE_INVALID", "No such file or directory"));
}

TEST_F(WorkspaceTest, OutputCrsIsNormalisedKeptAndCleared) {
    auto a = stdfs::canonical(work_ / "a");
    ASSERT_TRUE(set(work_ / "a").ok);
    // `value` is pasted in as raw JSON, so a caller can pass null as well as a quoted string.
    auto crs = [&](const char* value) {
        return harness_.call_json("workspace_set_output_crs",
                                  std::string(R"({"conversationId":"conv-0001","crs":)") + value + "}");
    };
    // Blanks are trimmed, the authority is upper-cased, and the plus sign and leading zero are
    // dropped.
    EXPECT_TRUE(Resolved(crs(R"(" epsg:+04326 ")"), settings_json(a, "confirmEach", "EPSG:4326")));
    // Changing the permission through workspace_set must keep the stored CRS.
    EXPECT_TRUE(Resolved(set(work_ / "a", "fullAccess"), settings_json(a, "fullAccess", "EPSG:4326")));
    auto refused = crs(R"("not a crs")");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(json::parse(refused.json).value()["code"].as_string(), "INVALID_OUTPUT_CRS");
    // Null removes the key altogether instead of storing a null value.
    EXPECT_TRUE(Resolved(crs("null"), settings_json(a, "fullAccess")));
    EXPECT_EQ(fs::read_file(settings_file(user_, kConversation)).value(), settings_json(a, "fullAccess"));
}

// Saving a CRS needs a settings file, and that file records the default folder. This binds the
// conversation, so a later choice of another folder is refused.
TEST_F(WorkspaceTest, OutputCrsBeforeBindingSavesTheDefaultFolder) {
    auto reply = harness_.call_json("workspace_set_output_crs", R"({"conversationId":"conv-0002","crs":"EPSG:3857"})");
    ASSERT_TRUE(reply.ok) << reply.json;
    EXPECT_TRUE(Rejected(set(work_ / "b", "confirmEach", "conv-0002"), "WORKSPACE_IMMUTABLE",
                         "此对话已绑定工作区。请在目标工作区新建对话。"));
}

TEST_F(WorkspaceTest, UnreadableFilesAreStorageErrors) {
    auto path = settings_file(user_, kConversation);
    // An unknown key is tolerated on reading and dropped from the reply.
    ASSERT_TRUE(fs::atomic_write(path, R"({"directory":"/tmp","permission":"confirmEach","extra":[1]})"));
    EXPECT_TRUE(Resolved(harness_.call_json("workspace_get", R"({"conversationId":"conv-0001"})"),
                         R"({"directory":"/tmp","permission":"confirmEach"})"));
    // In turn: a permission in the wrong letter case, a missing permission, and a duplicated key.
    for (const char* text : {R"({"directory":"/tmp","permission":"FullAccess"})", R"({"directory":"/tmp"})",
                             R"({"directory":"/tmp","directory":"/","permission":"confirmEach"})"}) {
        SCOPED_TRACE(text);
        ASSERT_TRUE(fs::atomic_write(path, text));
        // Both calls finish before the loop body runs. workspace_set must fail too, since
        // overwriting an unreadable file would lose the binding it holds.
        for (auto reply : {harness_.call_json("workspace_get", R"({"conversationId":"conv-0001"})"), set(work_ / "a")}) {
            EXPECT_FALSE(reply.ok);
            EXPECT_EQ(json::parse(reply.json).value()["code"].as_string(), "STORAGE_ERROR") << reply.json;
        }
        EXPECT_EQ(fs::read_file(path).value(), text);  // never repaired
    }
}

TEST_F(WorkspaceTest, OpenDirectory) {
    ASSERT_TRUE(set(work_ / "b").ok);
    EXPECT_TRUE(Resolved(harness_.call_json("workspace_open_directory", R"({"conversationId":"conv-0001"})"), "null"));
    // Exactly one folder was opened, and by its canonical path.
    EXPECT_EQ(opened_, std::vector<stdfs::path>{stdfs::canonical(work_ / "b")});
    stdfs::remove_all(work_ / "b");
    // The stored path is still answered, but cannot be opened.
    EXPECT_TRUE(harness_.call_json("workspace_get", R"({"conversationId":"conv-0001"})").ok);
    EXPECT_TRUE(Rejected(harness_.call_json("workspace_open_directory", R"({"conversationId":"conv-0001"})"),
                         "WORKSPACE_INVALID", "No such file or directory"));
}

}  // namespace
}  // namespace tellan::app
