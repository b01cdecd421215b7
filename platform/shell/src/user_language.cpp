#include "tellan/shell/user_language.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace tellan::shell {

namespace {

bool letters(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

bool digits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "zh_CN.UTF-8@mod" as "zh-CN"; nothing for a name that holds no language ("C", "POSIX",
// "C.UTF-8") or that is not a locale name at all.
std::optional<std::string> language_tag(std::string_view name) {
    name = name.substr(0, name.find_first_of(".@"));
    std::string_view language = name.substr(0, name.find('_'));
    std::string_view territory = language.size() < name.size() ? name.substr(language.size() + 1) : std::string_view();
    if (language.size() < 2 || language.size() > 3 || !letters(language)) return std::nullopt;
    if (language.size() < name.size() &&
        !((territory.size() == 2 && letters(territory)) || (territory.size() == 3 && digits(territory))))
        return std::nullopt;
    std::string tag;
    for (char c : language) tag += char(c | 0x20);
    if (!territory.empty()) {
        tag += '-';
        for (char c : territory) tag += (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
    }
    return tag;
}

}  // namespace

std::vector<std::string> environment_languages(const EnvironmentReader& read) {
    auto value = [&](const char* name) -> std::string_view {
        const char* text = read(name);
        return text ? text : "";
    };
    std::string_view locale = value("LC_ALL");
    if (locale.empty()) locale = value("LC_MESSAGES");
    if (locale.empty()) locale = value("LANG");

    std::vector<std::string> tags;
    auto add = [&](std::string_view name) {
        auto tag = language_tag(name);
        if (tag && std::find(tags.begin(), tags.end(), *tag) == tags.end()) tags.push_back(std::move(*tag));
    };
    if (!locale.empty() && locale != "C" && locale != "POSIX") {
        std::string_view list = value("LANGUAGE");
        while (!list.empty()) {
            std::size_t end = list.find(':');
            add(list.substr(0, end));
            list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
        }
    }
    add(locale);
    return tags;
}

std::vector<std::string> environment_languages() {
    return environment_languages([](const char* name) { return std::getenv(name); });
}

}  // namespace tellan::shell
