// The user's languages as the environment names them, whether or not the locale is compiled.
#include "tellan/shell/user_language.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tellan::shell
