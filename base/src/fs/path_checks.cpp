/*
 * Answers two questions about a path from the file system: whether the name itself is a regular
 * file, links not followed, and whether its resolved form lies under a root.
 */
#include "tellan/base/fs/path_checks.hpp"

#include <sys/stat.h>

namespace tellan::fs {

bool is_plain_file(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool canonical_within(const std::filesystem::path& path, const std::filesystem::path& canonical_root) {
    std::error_code ec;
    auto canonical = std::filesystem::canonical(path, ec);
    if (ec) return false;
    auto p = canonical.begin();
    // Compares whole components, so /data/ab is not within /data/a; the root itself is.
    for (auto r = canonical_root.begin(); r != canonical_root.end(); ++r, ++p) {
        if (r->empty() && std::next(r) == canonical_root.end()) break;  // a trailing separator
        if (p == canonical.end() || *p != *r) return false;
    }
    return true;
}

}  // namespace tellan::fs
