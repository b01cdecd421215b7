/*
 * Reads the user's preferred languages from the locale variables of the environment and gives them
 * as language tags or as a list for gettext, and sets the process's locale so that translations
 * work even where the user's locale is not compiled. Both forms draw on one ordered list of locale
 * names, filtered by whether a name yields a tag, and each drops its own duplicates. The readers
 * take the environment through a function, while follow_users_languages() uses the real one and
 * may change it, so it must run before other threads read the environment.
 */
#include "tellan/shell/user_language.hpp"

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace tellan::shell {

namespace {

// ASCII only, whatever the locale. Empty text passes, here and in digits(), so callers check the
// length too.
bool letters(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

bool digits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "zh_CN.UTF-8@mod" as "zh-CN"; nothing for a name that holds no language ("C", "POSIX",
// "C.UTF-8") or that is not a locale name at all.
std::optional<std::string> language_tag(std::string_view name) {
    // The codeset and modifier go first, so "C.UTF-8" becomes "C" and fails the length check
    // below.
    name = name.substr(0, name.find_first_of(".@"));
    std::string_view language = name.substr(0, name.find('_'));
    std::string_view territory = language.size() < name.size() ? name.substr(language.size() + 1) : std::string_view();
    if (language.size() < 2 || language.size() > 3 || !letters(language)) return std::nullopt;
    // A territory is two letters or three digits, as in "es_419". The test hangs on the
    // underscore, not on the territory, so "en_" is refused too.
    if (language.size() < name.size() &&
        !((territory.size() == 2 && letters(territory)) || (territory.size() == 3 && digits(territory))))
        return std::nullopt;
    std::string tag;
    // Setting this bit lowers an ASCII letter, 'Z' to 'z'; letters() has made sure there is
    // nothing else.
    for (char c : language) tag += char(c | 0x20);
    if (!territory.empty()) {
        tag += '-';
        for (char c : territory) tag += (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
    }
    return tag;
}

// The locale names the user's languages are read from, the preferred first: the entries of
// LANGUAGE beside a locale other than C, then the locale; only those that name a language.
std::vector<std::string_view> language_names(const EnvironmentReader& read) {
    // Unset and empty count alike, so an empty LC_ALL lets LC_MESSAGES decide.
    auto value = [&](const char* name) -> std::string_view {
        const char* text = read(name);
        return text ? text : "";
    };
    std::string_view locale = value("LC_ALL");
    if (locale.empty()) locale = value("LC_MESSAGES");
    if (locale.empty()) locale = value("LANG");

    // These are views into the strings the reader returned, good only as long as those stay
    // unchanged.
    std::vector<std::string_view> names;
    auto add = [&](std::string_view name) {
        if (language_tag(name)) names.push_back(name);
    };
    if (!locale.empty() && locale != "C" && locale != "POSIX") {
        std::string_view list = value("LANGUAGE");
        // With LANG=de_DE.UTF-8 and LANGUAGE=de::en_US the names are "de", "en_US" and
        // "de_DE.UTF-8"; the empty entry yields no tag and is dropped.
        while (!list.empty()) {
            std::size_t end = list.find(':');
            add(list.substr(0, end));
            list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
        }
    }
    add(locale);
    return names;
}

}  // namespace

std::vector<std::string> environment_languages(const EnvironmentReader& read) {
    std::vector<std::string> tags;
    // Each name has already yielded a tag in language_names(), so the tag can be read unchecked.
    // "de_DE.UTF-8" and "de_DE@euro" both give "de-DE", kept once at its first place.
    for (std::string_view name : language_names(read))
        if (auto tag = language_tag(name); std::find(tags.begin(), tags.end(), *tag) == tags.end())
            tags.push_back(std::move(*tag));
    return tags;
}

std::optional<std::string> gettext_languages(const EnvironmentReader& read) {
    std::vector<std::string> names;
    for (std::string_view name : language_names(read)) {
        // "sr_RS.UTF-8@latin" as gettext takes it beside any codeset: "sr_RS@latin".
        std::string plain(name.substr(0, name.find_first_of(".@")));
        if (auto at = name.find('@'); at != std::string_view::npos) plain += name.substr(at);
        // Compared with the modifier, so "sr_RS" and "sr_RS@latin" both stay.
        if (std::find(names.begin(), names.end(), plain) == names.end()) names.push_back(std::move(plain));
    }
    if (names.empty()) return std::nullopt;
    std::string list;
    for (const std::string& name : names) list += (list.empty() ? "" : ":") + name;
    return list;
}

std::vector<std::string> environment_languages() {
    return environment_languages([](const char* name) { return std::getenv(name); });
}

// Returns a message when it had to fall back, and nothing when the user's locale was set or the
// environment names no language.
std::optional<std::string> follow_users_languages() {
    if (std::setlocale(LC_ALL, "")) return std::nullopt;
    // Taken as a string of its own before the variables it is read from are overwritten.
    const auto languages = gettext_languages([](const char* name) { return std::getenv(name); });
    if (!languages) return std::nullopt;
    // Copies the value, as setenv may invalidate what getenv returned; unset stays distinct from
    // empty, so that it can be restored as unset.
    auto saved = [](const char* name) {
        const char* value = std::getenv(name);
        return value ? std::optional<std::string>(value) : std::nullopt;
    };
    const auto all = saved("LC_ALL");
    const auto language = saved("LANGUAGE");
    ::setenv("LC_ALL", "C.UTF-8", 1);
    ::setenv("LANGUAGE", languages->c_str(), 1);
    if (std::setlocale(LC_ALL, "")) return fmt::format("the locale is not compiled: running in C.UTF-8 with LANGUAGE={}", *languages);
    // Without C.UTF-8 too, C it is, where gettext reads no LANGUAGE.
    for (const auto& [name, value] : {std::pair{"LC_ALL", all}, std::pair{"LANGUAGE", language}})
        value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
    std::setlocale(LC_ALL, "");
    return "neither the locale nor C.UTF-8 is compiled: running in C";
}

}  // namespace tellan::shell
