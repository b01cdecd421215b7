// What a test finds wider than the private modes in a folder the program made under its data
// folder: every folder there is 0700 and every file 0600.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tellan::testing {

// The folder itself and everything below it that is wider: "path mode" in octal, in walk order.
inline std::vector<std::string> wider_than_private(const std::filesystem::path& root) {
    std::vector<std::string> wider;
    auto check = [&](const std::filesystem::path& path) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return;
        const mode_t mode = st.st_mode & 07777;
        const bool folder = S_ISDIR(st.st_mode);
        if ((folder && mode != 0700) || (S_ISREG(st.st_mode) && mode != 0600)) {
            char text[8];
            std::snprintf(text, sizeof text, "%o", static_cast<unsigned>(mode));
            wider.push_back(path.string() + " " + text);
        }
    };
    check(root);
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        check(it->path());
    return wider;
}

// The session's usual umask for the scope of a test, so that a folder or file made without
// its private mode shows as 0755 or 0644.
class DesktopUmask {
public:
    DesktopUmask() : old_(::umask(022)) {}
    ~DesktopUmask() { ::umask(old_); }
    DesktopUmask(const DesktopUmask&) = delete;
    DesktopUmask& operator=(const DesktopUmask&) = delete;

private:
    mode_t old_;
};

}  // namespace tellan::testing
