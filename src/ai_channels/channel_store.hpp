// The AI channel store: the managed state `AiChannels`, the one opening of channels.sqlite,
// stored channels and the keys of their versions in the credential store.
#pragma once

#include <chrono>
#include <functional>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tellan/base/command_error.hpp"
#include "tellan/base/http/client.hpp"
#include "tellan/base/json/value.hpp"
#include "tellan/base/sqlite/database.hpp"
#include "tellan/base/sqlite/kept_database.hpp"
#include "tellan/platform/credential_store.hpp"
#include "tellan/records/channel_records.hpp"

namespace tellan::ai_channels {

inline constexpr std::string_view kKeyService = "Tellan-AI-channels";

// The provider transport's fixed limits; only tests make other ones.
struct TransportLimits {
    std::chrono::milliseconds connect{20'000};
    std::chrono::milliseconds total{180'000};
    std::chrono::milliseconds catalogue_total{30'000};
    std::size_t stream_body = 64u << 20;
    std::size_t error_body = 16384;
    std::size_t catalogue_body = 2u << 20;
    // Test seam only: "host:port:address" resolve entries and an extra CA file.
    std::vector<std::string> resolve;
    std::string extra_ca_file;
};

struct LiveRoutes {
    std::mutex lock;
    std::map<std::string, std::pair<std::string, records::RouteSnapshot>> runs;  // run -> (conversation, route)
};

// One value per process; copies share the locks, the live routes and the key store.
struct AiChannels {
    std::filesystem::path folder;
    std::shared_ptr<LiveRoutes> live_routes = std::make_shared<LiveRoutes>();
    std::shared_ptr<std::mutex> store_lock = std::make_shared<std::mutex>();
    // The OS credential store; none when no Secret Service can be reached.
    std::shared_ptr<platform::CredentialStore> keys;
    std::shared_ptr<const TransportLimits> limits = std::make_shared<TransportLimits>();
    // Called after each saved generation on the saving connection; its failure never fails
    // the save. Shared by every copy, so a hook set at start-up reaches them all.
    using GenerationHook = std::function<void(sqlite::Database&, const std::string& owner, const json::Value& record)>;
    std::shared_ptr<GenerationHook> generation_saved = std::make_shared<GenerationHook>();
};

// AI_CHANNEL_STORAGE "模型配置记录不可用".
CommandError channel_storage_error();

// Creates the folder and opens channels.sqlite with its six tables: an idle connection the
// process keeps when there is one (a model request opens the store several times).
Result<sqlite::KeptDatabase> channels_store_open(const AiChannels& channels);

// The account's stored channel.
Result<records::Channel> channel_load(sqlite::Database& db, const std::string& owner, const std::string& id);
// A stored body read back; none when it is not a readable channel.
std::optional<records::Channel> channel_from_text(std::string_view body);

// The credential-store entry of one key version, bound to this store's folder.
Result<platform::CredentialEntry> channel_key_entry(const AiChannels& channels, const std::string& reference);

// A key held in memory: overwritten with zeros when it goes away.
class KeyText {
public:
    KeyText() = default;
    explicit KeyText(std::string text) : text_(std::move(text)) {}
    KeyText(KeyText&& other) noexcept : text_(std::move(other.text_)) { other.clear(); }
    KeyText& operator=(KeyText&& other) noexcept;
    KeyText(const KeyText&) = delete;
    KeyText& operator=(const KeyText&) = delete;
    ~KeyText() { clear(); }

    const std::string& text() const { return text_; }
    void clear();

private:
    std::string text_;
};

// Overwrites the bytes of `text` with zeros and empties it.
void wipe(std::string& text);

// The key with which a request over the route's channel is sent.
Result<KeyText> route_channel_key(const AiChannels& channels, const std::string& owner, const records::RouteSnapshot& route);

// The channel as the web view sees it: never the reference or a key.
json::Value channel_view(const records::Channel& channel);

// A personal route of the owner over `channel`: its first model, or none.
records::RouteSnapshot personal_route(const std::string& owner, const records::Channel& channel);

// Whether process `pid` still runs as the process that started at `start_ticks` (0: any
// process with that id that is not a zombie).
bool process_alive(std::int64_t pid, std::uint64_t start_ticks);
// The start time of a process in clock ticks since boot; 0 when it cannot be read.
std::uint64_t process_start_ticks(std::int64_t pid);

// Remembers the start time of this process for a row of `kind` (a side table created on first
// use); and reads back the start kept for that row and process id, 0 when none was kept.
Result<void> writer_start_record(sqlite::Database& db, std::string_view kind, const std::string& key);
std::uint64_t writer_start_read(sqlite::Database& db, std::string_view kind, const std::string& key, std::int64_t pid);

}  // namespace tellan::ai_channels
