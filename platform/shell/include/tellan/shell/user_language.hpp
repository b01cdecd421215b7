// The languages the user asked for through the environment, for the web view's preferred
// languages (navigator.language is the first).
#pragma once

#include <functional>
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

}  // namespace tellan::shell
