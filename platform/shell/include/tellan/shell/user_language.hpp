// The languages the user asked for through the environment, for the web view's preferred
// languages (navigator.language is the first).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tellan::shell {

// Reads one environment variable: its value, or null when it is not set.
using EnvironmentReader = std::function<const char*(const char* name)>;

// The user's languages as language tags ("zh-CN", "en"), the preferred first and each once:
// the entries of LANGUAGE, then the language of the locale named by LC_ALL, else
// LC_MESSAGES, else LANG. The variables are read as the user set them, whether or not the
// locale they name is compiled on this machine. As gettext does, LANGUAGE counts only beside
// a locale other than C (or POSIX, or none named). Names that are no language (C.UTF-8) or
// not of the form language[_TERRITORY][.codeset][@modifier] are left out.
std::vector<std::string> environment_languages(const EnvironmentReader& read);
std::vector<std::string> environment_languages();

// The same languages as LANGUAGE names them to gettext ("zh_CN:en", a modifier kept), for a
// process that runs in C.UTF-8 instead of the user's locale; nothing when the user named none.
// Read beside LC_ALL=C.UTF-8 they give environment_languages as before.
std::optional<std::string> gettext_languages(const EnvironmentReader& read);

// Sets the C library's locale from the environment. Where the locale it names is not compiled,
// runs this process, and those it starts (the web view's among them), in C.UTF-8 with LANGUAGE
// set to gettext_languages: gettext reads LANGUAGE beside C.UTF-8, not beside C, so GTK's and
// the web view's own texts still speak the user's languages. A line for the log when it changed
// the locale the environment names.
std::optional<std::string> follow_users_languages();

}  // namespace tellan::shell
