// Minisign key pairs and signatures made by Debian's minisign, in the Base64 forms the
// updater reads (the whole public-key file and the whole signature file, each Base64).
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "tellan/base/base64.hpp"

namespace tellan::testing {

class MinisignKey {
public:
    MinisignKey() {
        static std::atomic<int> counter{0};
        dir_ = std::filesystem::temp_directory_path() /
               ("tellan-minisign-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        std::filesystem::create_directories(dir_);
        run("minisign -G -W -p '" + (dir_ / "key.pub").string() + "' -s '" + (dir_ / "key.sec").string() + "'");
        public_key_ = base64::encode(read(dir_ / "key.pub"));
    }
    ~MinisignKey() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // Base64 of the public-key file.
    const std::string& public_key() const { return public_key_; }

    // Base64 of the signature file of `body`: prehashed ("ED") unless `legacy` ("Ed").
    std::string sign(const std::string& body, bool legacy = false, const std::string& comment = "file") const {
        const auto file = dir_ / "body";
        std::ofstream(file, std::ios::binary | std::ios::trunc) << body;
        return sign_file(file, legacy, comment);
    }
    std::string sign_file(const std::filesystem::path& file, bool legacy = false, const std::string& comment = "file") const {
        const auto sig = dir_ / "body.minisig";
        run("minisign -S " + std::string(legacy ? "-l " : "") + "-s '" + (dir_ / "key.sec").string() + "' -m '" +
            file.string() + "' -x '" + sig.string() + "' -t '" + comment + "'");
        return base64::encode(read(sig));
    }

private:
    static void run(const std::string& command) {
        if (std::system((command + " </dev/null >/dev/null 2>&1").c_str()) != 0)
            throw std::runtime_error("minisign failed: " + command);
    }
    static std::string read(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

    std::filesystem::path dir_;
    std::string public_key_;
};

}  // namespace tellan::testing
