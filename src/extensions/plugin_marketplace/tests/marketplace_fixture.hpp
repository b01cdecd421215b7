// A repository host on loopback HTTPS: the REST API's commit and tree reads and the raw-file
// host of one repository holding a marketplace catalogue and the hand-made roads plug-in.
// The commit reads by HEAD or by the commit itself, as skill staging pins it.
#pragma once

#include <atomic>
#include <map>
#include <set>
#include <mutex>
#include <thread>

#include "extensions/extension_network.hpp"
#include "https_fixture.hpp"
#include "plugin_fixture.hpp"

namespace tellan::marketplace::testing {

inline const std::string kCommit = "0123456789abcdef0123456789ABCDEF01234567";

class RepositoryHost {
public:
    RepositoryHost()
        : service_({"api.github.test", "raw.github.test"}, [this](const http::ServerRequest& r) { return answer(r); }) {
        files[".agents/plugins/marketplace.json"] = R"({"name":"acme-tools","interface":{"displayName":"Acme Tools"},
            "plugins":[{"name":"roads","source":"./plugins/roads","category":"maps"},
                       {"name":"far","source":{"source":"github","repo":"x/y"}}]})";
        for (const auto& [path, bytes] : plugins::testing::roads_package()) files["plugins/roads/" + path] = bytes;
        network.github_api = "https://api.github.test/";
        network.github_raw = "https://raw.github.test/";
        network.github_web_host = "github.com";
        network.extra_ca_file = service_.ca_file();
        network.connect_to = service_.connect_to();
    }

    int raw_begun() {
        std::lock_guard lock(mutex_);
        return raw_begun_;
    }

    // Host and target of each request so far.
    std::vector<std::string> seen() const { return service_.seen(); }

    extensions::ExtensionNetwork network;
    // Repository content at the commit; tests edit it before a read.
    std::map<std::string, std::string> files;
    // Answers by target that replace the normal one.
    std::map<std::string, http::ServerResponse> overrides;
    bool truncated = false;
    // Sizes the tree lists instead of the real ones.
    std::map<std::string, std::uint64_t> listed_sizes;
    // Files the tree lists with the mode of a program.
    std::set<std::string> executable_files;
    std::atomic<int> raw_delay_ms{0};
    // A file answered this much later than the others, and how many raw reads had begun when
    // its answer went.
    std::map<std::string, int> slow_files;
    std::map<std::string, int> begun_when_answered;

private:
    http::ServerResponse answer(const http::ServerRequest& r) {
        const std::string prefix = "/acme/tools/" + kCommit + "/";
        int slow = 0;
        if (r.target.starts_with(prefix)) {
            std::lock_guard lock(mutex_);
            ++raw_begun_;
            if (auto it = slow_files.find(r.target.substr(prefix.size())); it != slow_files.end()) slow = it->second;
        }
        // Raw reads wait outside the lock, so that they overlap as they would on a real host.
        if (slow) std::this_thread::sleep_for(std::chrono::milliseconds(slow));
        std::lock_guard lock(mutex_);
        if (slow) begun_when_answered[r.target.substr(prefix.size())] = raw_begun_;
        if (auto it = overrides.find(r.target); it != overrides.end()) return it->second;
        const std::string* host = nullptr;
        for (const auto& [name, value] : r.headers)
            if (name == "Host" || name == "host") host = &value;
        if (host && host->starts_with("api.")) {
            if (r.target == "/repos/acme/tools/commits/HEAD" || r.target == "/repos/acme/tools/commits/" + kCommit) return extensions::testing::json_answer(R"({"sha":")" + kCommit + "\"}");
            if (r.target == "/repos/acme/tools/git/trees/" + kCommit + "?recursive=1") {
                json::Array tree;
                for (const auto& [path, bytes] : files) {
                    auto size = listed_sizes.contains(path) ? listed_sizes.at(path) : bytes.size();
                    const char* mode = executable_files.contains(path) ? "100755" : "100644";
                    tree.push_back(json::Object{{"type", "blob"}, {"path", path}, {"mode", mode}, {"size", size}});
                }
                return extensions::testing::json_answer(json::to_text(json::Value(json::Object{{"tree", tree}, {"truncated", truncated}})));
            }
            return extensions::testing::json_answer("{}", 404);
        }
        if (r.target.starts_with(prefix)) {
            if (int delay = raw_delay_ms.load()) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
            if (auto it = files.find(r.target.substr(prefix.size())); it != files.end()) {
                http::ServerResponse ok;
                ok.body = it->second;
                return ok;
            }
        }
        return extensions::testing::json_answer("{}", 404);
    }

    extensions::testing::HttpsService service_;
    std::mutex mutex_;
    int raw_begun_ = 0;
};

}  // namespace tellan::marketplace::testing
