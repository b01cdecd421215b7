/*
 * Checks how the data and documents folders are derived from the environment and from
 * user-dirs.dirs. The fixture points HOME at a temporary folder and clears the XDG variables that
 * would override it, so the user's real settings play no part. Tests then write the file or change
 * variables and call the functions again, which read both afresh each time.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tellan/platform/known_folders.hpp"

namespace stdfs = std::filesystem;

namespace tellan::platform {
namespace {

// Sets environment variables for one test and puts the old values back.
class EnvGuard {
public:
    // Only the first call for a name saves the old value, so setting it twice still restores the
    // original. A null value unsets the variable.
    void set(const char* name, const std::string* value) {
        if (!saved_.count(name)) {
            const char* old = std::getenv(name);
            // nullopt records that the variable was not set, which the destructor must tell apart
            // from an empty value.
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    ~EnvGuard() {
        for (auto& [k, v] : saved_) {
            if (v) ::setenv(k.c_str(), v->c_str(), 1);
            else ::unsetenv(k.c_str());
        }
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

class KnownFoldersTest : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = stdfs::temp_directory_path() / ("tellan-home-" + std::to_string(::getpid()));
        stdfs::create_directories(home_ / ".config");
        std::string h = home_.string();
        env_.set("HOME", &h);
        env_.set("XDG_CONFIG_HOME", nullptr);
        env_.set("XDG_DATA_HOME", nullptr);
    }
    // Runs before env_ is destroyed, so the folder is removed first and the variables are restored
    // after it.
    void TearDown() override { stdfs::remove_all(home_); }
    // Replaces the whole file. The temporary stream closes at the end of the statement, so the
    // text is on disk before the next call reads it.
    void user_dirs(const std::string& text) { std::ofstream(home_ / ".config" / "user-dirs.dirs") << text; }
    stdfs::path home_;
    EnvGuard env_;
};

TEST_F(KnownFoldersTest, DataHomeFollowsXdgDataHome) {
    EXPECT_EQ(data_home(), home_ / ".local" / "share");
    std::string custom = "/srv/data", relative = "relative/data";
    env_.set("XDG_DATA_HOME", &custom);
    EXPECT_EQ(data_home(), stdfs::path("/srv/data"));
    env_.set("XDG_DATA_HOME", &relative);  // not absolute: ignored
    EXPECT_EQ(data_home(), home_ / ".local" / "share");
}

TEST_F(KnownFoldersTest, DocumentsFromUserDirs) {
    struct Case {
        const char* file;
        std::optional<stdfs::path> expected;
    };
    // The escaped quotes must come out as plain ones, "$HOME/" counts as disabled, and another key
    // or a relative path is ignored.
    const Case cases[] = {
        {"# comment\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n", home_ / "Dokumente"},
        {"XDG_DOCUMENTS_DIR=\"/data/My \\\"Docs\\\"\"\n", stdfs::path("/data/My \"Docs\"")},
        {"XDG_DOCUMENTS_DIR=\"$HOME/\"\n", std::nullopt},  // disabled
        {"XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n", std::nullopt},
        {"XDG_DOCUMENTS_DIR=\"relative\"\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        user_dirs(c.file);
        EXPECT_EQ(documents_dir(), c.expected);
    }
    stdfs::remove(home_ / ".config" / "user-dirs.dirs");
    EXPECT_EQ(documents_dir(), std::nullopt);
}

// The steps build on each other: the Documents folder made first is still there when the file
// disables and then renames the documents folder.
TEST_F(KnownFoldersTest, DocumentsFallBackToHomeDocumentsThenHome) {
    EXPECT_EQ(documents_or_home(), home_) << "no user-dirs.dirs, no Documents folder";
    stdfs::create_directories(home_ / "Documents");
    EXPECT_EQ(documents_or_home(), home_ / "Documents");
    user_dirs("XDG_DOCUMENTS_DIR=\"$HOME/\"\n");
    EXPECT_EQ(documents_or_home(), home_ / "Documents") << "disabled in user-dirs.dirs";
    user_dirs("XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n");
    // The configured folder is returned although it doesn't exist; only the Documents fallback is
    // checked on disk.
    EXPECT_EQ(documents_or_home(), home_ / "Dokumente");
    env_.set("HOME", nullptr);
    // Without HOME there is no result at all, even with the file still in place.
    EXPECT_EQ(documents_or_home(), std::nullopt);
}

TEST_F(KnownFoldersTest, DocumentsHonoursXdgConfigHome) {
    auto other = home_ / "cfg";
    stdfs::create_directories(other);
    std::ofstream(other / "user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n";
    std::string o = other.string();
    env_.set("XDG_CONFIG_HOME", &o);
    // Only the place of the file moves with XDG_CONFIG_HOME; $HOME inside it still expands to the
    // home folder.
    EXPECT_EQ(documents_dir(), home_ / "Docs");
}

}  // namespace
}  // namespace tellan::platform
