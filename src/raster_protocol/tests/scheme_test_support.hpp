// Requests and answers of the data schemes in tests: a request builder, the body as text
// and a temporary folder.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tellan/shell/scheme.hpp"

namespace tellan::scheme_testing {

inline shell::SchemeRequest request(std::string method, std::string path, shell::Headers headers = {}) {
    return shell::SchemeRequest{"test", "test://localhost" + path, std::move(path), std::move(method), std::move(headers)};
}

// The whole body, read the way the shell hands it to the page; "<failed>" when it fails.
inline std::string body_of(const shell::SchemeResponse& response) {
    std::string out;
    bool ok = shell::stream_body(response, [&](std::span<const std::uint8_t> piece) {
        out.append(piece.begin(), piece.end());
        return true;
    });
    return ok ? out : "<failed>";
}

inline std::string header_of(const shell::SchemeResponse& response, std::string_view name) {
    for (const auto& [key, value] : response.headers)
        if (key == name) return value;
    return "<none>";
}

class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tellan-scheme-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path write(const std::string& name, const std::string& content) const {
        auto file = path_ / name;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << content;
        return file;
    }

private:
    std::filesystem::path path_;
};

inline std::string sample_bytes(std::size_t size) {
    std::string out;
    for (std::size_t i = 0; i < size; ++i) out.push_back(static_cast<char>((i * 7 + 3) % 251));
    return out;
}

}  // namespace tellan::scheme_testing
