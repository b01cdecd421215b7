// Component folders made on the fly: files, a manifest listing them and its digest.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "tellan/base/digest.hpp"

namespace tellan::runtime_components::testing {

namespace stdfs = std::filesystem;

inline stdfs::path fresh_dir(const std::string& tag) {
    static std::atomic<int> counter{0};
    auto dir = stdfs::temp_directory_path() /
               ("tellan-rc-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    stdfs::remove_all(dir);
    stdfs::create_directories(dir);
    return dir;
}

inline void write_file(const stdfs::path& path, const std::string& contents) {
    stdfs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
}

inline void copy_tree(const stdfs::path& from, const stdfs::path& to) {
    stdfs::create_directories(to.parent_path());
    stdfs::copy(from, to, stdfs::copy_options::recursive);
}

inline std::string manifest_text(const std::map<std::string, std::string>& files) {
    std::string text = "{\"files\":{";
    bool first = true;
    for (const auto& [path, contents] : files) {
        text += (first ? "\"" : ",\"") + path + "\":\"" + sha256_hex(contents) + "\"";
        first = false;
    }
    return text + "}}";
}

// Writes the files and their manifest into `dir`; answers the manifest digest.
inline std::string make_component(const stdfs::path& dir, const std::map<std::string, std::string>& files) {
    for (const auto& [path, contents] : files) write_file(dir / path, contents);
    auto manifest = manifest_text(files);
    write_file(dir / "manifest.json", manifest);
    return sha256_hex(manifest);
}

}  // namespace tellan::runtime_components::testing
