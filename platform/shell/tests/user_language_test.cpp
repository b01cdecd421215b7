// The user's languages as the environment names them, whether or not the locale is compiled.
#include "tellan/shell/user_language.hpp"

#include <gtest/gtest.h>
#include <libintl.h>
#include <stdlib.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <utility>

#include <map>
#include <string>
#include <vector>

namespace tellan::shell {
namespace {

std::vector<std::string> languages_of(const std::map<std::string, std::string>& variables) {
    return environment_languages([&](const char* name) -> const char* {
        auto it = variables.find(name);
        return it == variables.end() ? nullptr : it->second.c_str();
    });
}

TEST(EnvironmentLanguages, FollowGettextsPrecedenceOverTheVariablesAsSet) {
    struct Case {
        std::map<std::string, std::string> variables;
        std::vector<std::string> languages;
    };
    const Case cases[] = {
        // A Chinese user on a machine without that locale compiled.
        {{{"LANG", "zh_CN.UTF-8"}, {"LANGUAGE", "zh_CN"}}, {"zh-CN"}},
        {{{"LANG", "zh_CN.UTF-8"}}, {"zh-CN"}},
        // LANGUAGE comes first, in its order, and each language once.
        {{{"LANG", "en_US.UTF-8"}, {"LANGUAGE", "fr:zh_TW::en_US"}}, {"fr", "zh-TW", "en-US"}},
        // LC_ALL over LC_MESSAGES over LANG; an empty one counts as not set.
        {{{"LC_ALL", "de_DE.UTF-8"}, {"LC_MESSAGES", "ja_JP.UTF-8"}, {"LANG", "zh_CN.UTF-8"}}, {"de-DE"}},
        {{{"LC_ALL", ""}, {"LC_MESSAGES", "ja_JP.UTF-8"}, {"LANG", "zh_CN.UTF-8"}}, {"ja-JP"}},
        // LANGUAGE is of no account beside the C locale, or none named...
        {{{"LANG", "C"}, {"LANGUAGE", "zh_CN"}}, {}},
        {{{"LC_ALL", "POSIX"}, {"LANGUAGE", "zh_CN"}}, {}},
        {{{"LANGUAGE", "zh_CN"}}, {}},
        // ...but beside C.UTF-8, itself no language, as gettext reads it.
        {{{"LANG", "C.UTF-8"}, {"LANGUAGE", "zh_CN:en"}}, {"zh-CN", "en"}},
        {{{"LANG", "C.UTF-8"}}, {}},
        // Modifiers and codesets go; case is made regular.
        {{{"LANG", "sr_RS@latin"}}, {"sr-RS"}},
        {{{"LANG", "ZH_cn.gb18030"}}, {"zh-CN"}},
        {{{"LANG", "es_419.UTF-8"}}, {"es-419"}},
        // What is no locale name reaches nobody.
        {{{"LANG", "en_US.UTF-8"}, {"LANGUAGE", "x:zh-CN:chinese:zh_C:\"><script>:en"}}, {"en", "en-US"}},
        {{{"LANG", "/etc/passwd"}}, {}},
        {{}, {}},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const auto& [name, value] : c.variables) shown += name + "=" + value + " ";
        EXPECT_EQ(languages_of(c.variables), c.languages) << shown;
    }
}

// Where the locale is not compiled the program runs in C.UTF-8 with LANGUAGE from these: the
// same languages, in gettext's names, and read again beside C.UTF-8 the same list as before.
TEST(EnvironmentLanguages, NamedToGettextBesideCUtf8) {
    struct Case {
        std::map<std::string, std::string> variables;
        std::optional<std::string> language;
    };
    const Case cases[] = {
        {{{"LANG", "zh_CN.UTF-8"}, {"LANGUAGE", "zh_CN"}}, "zh_CN"},
        {{{"LANG", "zh_CN.UTF-8"}}, "zh_CN"},
        {{{"LANG", "en_US.UTF-8"}, {"LANGUAGE", "fr:zh_TW::en_US"}}, "fr:zh_TW:en_US"},
        {{{"LC_ALL", "de_DE.UTF-8"}, {"LC_MESSAGES", "ja_JP.UTF-8"}, {"LANG", "zh_CN.UTF-8"}}, "de_DE"},
        {{{"LC_MESSAGES", "ja_JP.UTF-8"}, {"LANG", "zh_CN.UTF-8"}}, "ja_JP"},
        // A modifier picks a catalog of its own (Serbian in Latin letters): it stays.
        {{{"LANG", "sr_RS.UTF-8@latin"}}, "sr_RS@latin"},
        {{{"LANG", "zh_TW.Big5"}, {"LANGUAGE", "zh_TW.UTF-8:zh_TW"}}, "zh_TW"},
        {{{"LANG", "en_US.UTF-8"}, {"LANGUAGE", "x:zh-CN:\"><script>:en"}}, "en:en_US"},
        {{{"LANG", "C"}, {"LANGUAGE", "zh_CN"}}, std::nullopt},
        {{{"LANG", "/etc/passwd"}}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const auto& [name, value] : c.variables) shown += name + "=" + value + " ";
        const auto language = gettext_languages([&](const char* name) -> const char* {
            auto it = c.variables.find(name);
            return it == c.variables.end() ? nullptr : it->second.c_str();
        });
        EXPECT_EQ(language, c.language) << shown;
        if (!language) continue;
        auto beside = c.variables;
        beside["LC_ALL"] = "C.UTF-8";
        beside["LANGUAGE"] = *language;
        EXPECT_EQ(languages_of(beside), languages_of(c.variables)) << shown;
    }
}

// The environment as it was when the test started, the C library's locale with it.
class SavedEnvironment {
public:
    explicit SavedEnvironment(std::vector<std::string> names) {
        for (std::string& name : names) {
            const char* value = std::getenv(name.c_str());
            saved_.emplace_back(std::move(name), value ? std::optional<std::string>(value) : std::nullopt);
        }
    }
    ~SavedEnvironment() {
        for (const auto& [name, value] : saved_) value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
        std::setlocale(LC_ALL, "C");
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A Chinese user on a machine where zh_CN is not compiled (no locale in LOCPATH but C.UTF-8,
// which the C library has of its own): GTK's own texts read Chinese from its catalog.
TEST(FollowUsersLanguages, AnUncompiledLocaleRunsInCUtf8WithTheUsersLanguages) {
    const std::string locales = ::testing::TempDir() + "tellan-no-locales";
    std::filesystem::create_directories(locales);
    struct Case {
        const char* what;
        std::map<std::string, std::string> variables;
        std::optional<std::string> language;  // LANGUAGE afterwards; nothing when left unset
        const char* cancel;                   // GTK's "_Cancel" then
    };
    const Case cases[] = {
        {"a Chinese user", {{"LANG", "zh_CN.UTF-8"}, {"LANGUAGE", "zh_CN"}}, "zh_CN", "取消(_C)"},
        {"a Chinese user who set LANG alone", {{"LANG", "zh_CN.UTF-8"}}, "zh_CN", "取消(_C)"},
        {"a user of the C locale", {{"LANG", "C"}, {"LANGUAGE", "zh_CN"}}, "zh_CN", "_Cancel"},
        {"a user of C.UTF-8", {{"LC_ALL", "C.UTF-8"}, {"LANGUAGE", "zh_CN"}}, "zh_CN", "取消(_C)"},
        {"a user of no locale", {}, std::nullopt, "_Cancel"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SavedEnvironment saved({"LC_ALL", "LC_MESSAGES", "LANG", "LANGUAGE", "LOCPATH"});
        for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG", "LANGUAGE"}) ::unsetenv(name);
        for (const auto& [name, value] : c.variables) ::setenv(name.c_str(), value.c_str(), 1);
        ::setenv("LOCPATH", locales.c_str(), 1);
        const auto before = environment_languages();
        const bool compiled = std::setlocale(LC_ALL, "") != nullptr;

        const auto changed = follow_users_languages();
        EXPECT_EQ(changed.has_value(), !compiled);
        const char* language = std::getenv("LANGUAGE");
        EXPECT_EQ(language ? std::optional<std::string>(language) : std::nullopt, c.language);
        EXPECT_EQ(environment_languages(), before);
        EXPECT_STREQ(dgettext("gtk30", "_Cancel"), c.cancel);
    }
}

}  // namespace
}  // namespace tellan::shell
