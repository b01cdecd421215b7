// Running component installs by request id, each with its owner and cancel flag.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tellan::runtime_components {

struct InstallRegistry {
    struct Entry {
        std::string owner;
        std::shared_ptr<std::atomic<bool>> cancel;
    };
    enum class Cancel { unknown, other_owner, cancelled };

    std::mutex mutex;
    std::map<std::string, Entry> entries;

    // The new install's cancel flag; none when the id runs already or, with one_per_owner,
    // the owner has another install running.
    std::shared_ptr<std::atomic<bool>> begin(const std::string& id, const std::string& owner, bool one_per_owner) {
        std::lock_guard lock(mutex);
        for (const auto& [running, entry] : entries)
            if (running == id || (one_per_owner && entry.owner == owner)) return nullptr;
        auto cancel = std::make_shared<std::atomic<bool>>(false);
        entries.emplace(id, Entry{owner, cancel});
        return cancel;
    }

    void end(const std::string& id) {
        std::lock_guard lock(mutex);
        entries.erase(id);
    }

    std::optional<std::string> active_of(const std::string& owner) {
        std::lock_guard lock(mutex);
        for (const auto& [id, entry] : entries)
            if (entry.owner == owner) return id;
        return std::nullopt;
    }

    Cancel cancel(const std::string& id, const std::string& owner) {
        std::lock_guard lock(mutex);
        auto it = entries.find(id);
        if (it == entries.end()) return Cancel::unknown;
        if (it->second.owner != owner) return Cancel::other_owner;
        *it->second.cancel = true;
        return Cancel::cancelled;
    }
};

// Ends the registration on every way out.
struct InstallRegistration {
    InstallRegistry& registry;
    std::string id;
    ~InstallRegistration() { registry.end(id); }
};

}  // namespace tellan::runtime_components
