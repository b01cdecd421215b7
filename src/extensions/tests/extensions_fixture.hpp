// An extension store in a folder of its own, an in-memory credential store and a switchable
// signed-in account.
#pragma once

#include <sys/resource.h>

#include <csignal>
#include <fstream>
#include <random>
#include <string>

#include "extensions/extension_listing.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/fs/atomic_write.hpp"

namespace tellan::extensions {
namespace fs = std::filesystem;
}

namespace tellan::extensions::testing {

class StoreFolder {
public:
    StoreFolder() {
        dir = fs::temp_directory_path() / ("ext-store-" + std::to_string(std::random_device{}()));
        fs::create_directories(dir);
        state.file = dir / "agent-extensions.json";
        memory = std::make_shared<platform::MemoryCredentialStore>();
        state.credentials = memory;
    }
    ~StoreFolder() { fs::remove_all(dir); }

    AccountLookup as(std::string user) {
        return [user]() -> Result<std::string> { return user; };
    }
    static AccountLookup signed_out() {
        return []() -> Result<std::string> { return fail("AUTH_REQUIRED", "请先登录 Tellan"); };
    }
    records::ExtensionStore load() { return mcp_credentials::extension_store_load(state).value(); }
    std::string file_text() { return ::tellan::fs::read_file(state.file).value_or(""); }
    void write_text(const std::string& text) { std::ofstream(state.file, std::ios::binary) << text; }
    // Names in the folder other than the store and its lock file.
    std::vector<std::string> strays() {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir)) {
            auto name = e.path().filename().string();
            if (name != "agent-extensions.json" && name != "agent-extensions.lock" && !name.starts_with("mcp-oauth-"))
                out.push_back(name);
        }
        return out;
    }

    fs::path dir;
    ExtensionState state;
    std::shared_ptr<platform::MemoryCredentialStore> memory;
};

// Runs `body` with files limited to 512 bytes, below any store's size, so writes fail.
template <class F>
auto with_failing_writes(F body) {
    struct rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    auto handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = 512;
    ::setrlimit(RLIMIT_FSIZE, &small);
    auto result = body();
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, handler);
    return result;
}

// Writes a skill folder: SKILL.md with this name and description, and the given files.
inline fs::path write_skill_folder(const fs::path& parent, const std::string& name, const std::string& description = "Does things.",
                                   const std::vector<std::pair<std::string, std::string>>& files = {}) {
    fs::path folder = parent / name;
    fs::create_directories(folder);
    std::ofstream(folder / "SKILL.md", std::ios::binary)
        << "---\nname: " << name << "\ndescription: " << description << "\n---\n# Use\nRun it.\n";
    for (const auto& [path, bytes] : files) {
        fs::create_directories((folder / path).parent_path());
        std::ofstream(folder / path, std::ios::binary) << bytes;
    }
    return folder;
}

}  // namespace tellan::extensions::testing
