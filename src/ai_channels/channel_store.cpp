// channels.sqlite, stored channels and the key versions in the credential store.
#include "ai_channels/channel_store.hpp"

#include <openssl/crypto.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <system_error>

#include "tellan/base/digest.hpp"
#include "tellan/base/fs/private_dir.hpp"
#include "tellan/base/json/record.hpp"

namespace tellan::ai_channels {
namespace {

// Keeps channels in SQLite and their keys in the credential store, tied together by each channel's
// credentialRef. channels_store_open prepares the tables and hands out a connection, on which
// channel_load and the writer start functions work. route_channel_key joins both sides: it checks
// the route against the stored channel and the listed key versions before it reads the secret. The
// process functions read /proc to tell whether the writer of a row still runs.
constexpr std::string_view kCoreTables =
    "CREATE TABLE IF NOT EXISTS channels(owner TEXT, id TEXT, body TEXT, PRIMARY KEY(owner,id));"
    "CREATE TABLE IF NOT EXISTS credential_versions(owner TEXT, channel TEXT, reference TEXT PRIMARY KEY);"
    "CREATE TABLE IF NOT EXISTS selections(owner TEXT, conversation TEXT, channel TEXT, model TEXT, "
    "PRIMARY KEY(owner,conversation));"
    "CREATE TABLE IF NOT EXISTS generations(owner TEXT, id TEXT, body TEXT, pid INTEGER, updated INTEGER, "
    "PRIMARY KEY(owner,id));";
// The run id alone is the key here, so two owners cannot hold the same run, whereas channels and
// generations are keyed by owner and id together.
constexpr std::string_view kActiveRoutes =
    "CREATE TABLE IF NOT EXISTS active_routes(owner TEXT, run TEXT PRIMARY KEY, conversation TEXT, body TEXT, "
    "pid INTEGER, created INTEGER);";
constexpr std::string_view kSponsoredCatalog =
    "CREATE TABLE IF NOT EXISTS sponsored_catalog(owner TEXT PRIMARY KEY, body TEXT, updated_at TEXT);";
// Start times of the processes that wrote active routes and generations, so that a reused
// process id does not pass for the writer.
constexpr std::string_view kWriterStarts =
    "CREATE TABLE IF NOT EXISTS writer_starts(kind TEXT, key TEXT, pid INTEGER, start INTEGER, "
    "PRIMARY KEY(kind,key));";

}  // namespace

CommandError channel_storage_error() { return {"AI_CHANNEL_STORAGE", "模型配置记录不可用"}; }

Result<sqlite::KeptDatabase> channels_store_open(const AiChannels& channels) {
    // SQLite creates a missing file but not a missing folder, so the folder comes first.
    if (!fs::create_private_directories(channels.folder)) return fail("AI_CHANNEL_STORAGE", "模型配置目录不可用");
    // Built once and shared by all later calls; the setup function captures nothing, so it does
    // not depend on the channels value of the first call.
    static const sqlite::KeptOptions options{
        .open = {.busy_timeout_ms = 10'000, .private_file = true},
        .setup = [](sqlite::Database& db, bool) -> sqlite::Expected<void> {
            // Another connection switching a new file to WAL at the same time is waited for.
            if (auto wal = sqlite::enable_wal(db, 10'000); !wal) return wal;
            // IF NOT EXISTS makes this harmless on a file that already has the tables.
            // writer_starts is not among them: the functions that use it create it.
            for (std::string_view tables : {kCoreTables, kActiveRoutes, kSponsoredCatalog})
                if (auto made = db.exec(tables); !made) return made;
            return {};
        },
    };
    auto db = sqlite::kept_database_open(channels.folder / "channels.sqlite", options);
    if (!db) return std::unexpected(channel_storage_error());
    return std::move(*db);
}

std::optional<records::Channel> channel_from_text(std::string_view body) {
    auto channel = json::from_text<records::Channel>(body);
    if (!channel) return std::nullopt;
    return std::move(*channel);
}

// The owner is part of the lookup, so another account's channel id gives AI_CHANNEL_MISSING. A
// body that is not text or cannot be parsed is a storage error instead.
Result<records::Channel> channel_load(sqlite::Database& db, const std::string& owner, const std::string& id) {
    auto st = db.cached("SELECT body FROM channels WHERE owner=? AND id=?");
    if (!st) return std::unexpected(channel_storage_error());
    st->bind(1, owner).bind(2, id);
    auto row = st->step();
    if (!row) return std::unexpected(channel_storage_error());
    if (!*row) return fail("AI_CHANNEL_MISSING", "渠道已被删除，请选择可用模型");
    if (st->column_type(0) != sqlite::ColumnType::text) return std::unexpected(channel_storage_error());
    auto channel = channel_from_text(st->column_text(0));
    if (!channel) return fail("AI_CHANNEL_STORAGE", "渠道配置损坏");
    return std::move(*channel);
}

Result<platform::CredentialEntry> channel_key_entry(const AiChannels& channels, const std::string& reference) {
    if (!channels.keys) return fail("AI_KEY_STORAGE", "本机凭据不可用");
    // The hash of the folder path keeps stores in different folders apart even for equal
    // references. It covers the path as spelled, so keys saved under one spelling are not found
    // under another.
    std::string user = sha256_hex(channels.folder.string()) + ":" + reference;
    auto entry = platform::CredentialEntry::open(*channels.keys, std::string(kKeyService), std::move(user));
    if (!entry) return fail("AI_KEY_STORAGE", "本机凭据不可用");
    return std::move(*entry);
}

// OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is not read
// again. It has to run before shrink_to_fit, which can free the buffer.
void wipe(std::string& text) {
    // The whole buffer: a short string moved away leaves its bytes in the inline buffer.
    OPENSSL_cleanse(text.data(), text.capacity());
    text.clear();
    text.shrink_to_fit();
}

KeyText& KeyText::operator=(KeyText&& other) noexcept {
    if (this != &other) {
        // The old key is wiped before the move, which could otherwise free its buffer with the
        // bytes still in it. Without the self test above, assigning a key to itself would erase
        // it.
        clear();
        text_ = std::move(other.text_);
        other.clear();
    }
    return *this;
}

void KeyText::clear() { wipe(text_); }

// Whether the channel is enabled is read from the store, but the key version comes from the route.
// A route made before the channel got a new key thus goes on with its own version for as long as
// credential_versions lists it.
Result<KeyText> route_channel_key(const AiChannels& channels, const std::string& owner,
                                  const records::RouteSnapshot& route) {
    // Also guards the uses of route.channel below, which need it to be present.
    if (route.ownerId != owner || route.billingScope != "personal" || !route.channel)
        return fail("AI_CHANNEL_OWNER", "模型渠道不属于当前账号");
    auto db = channels_store_open(channels);
    if (!db) return std::unexpected(db.error());
    auto stored = channel_load(*db, owner, route.channel->id);
    if (!stored) return std::unexpected(stored.error());
    if (!stored->enabled) return fail("AI_CHANNEL_DISABLED", "原渠道已停用，任务保留原配置，未切换模型");
    auto st = db->cached("SELECT EXISTS(SELECT 1 FROM credential_versions WHERE owner=? AND channel=? AND reference=?)");
    if (!st) return std::unexpected(channel_storage_error());
    st->bind(1, owner).bind(2, route.channel->id).bind(3, route.channel->credentialRef);
    auto row = st->step();
    // SELECT EXISTS yields one row holding 0 or 1, so having no row at all is a storage failure
    // and not a missing key.
    if (!row || !*row) return std::unexpected(channel_storage_error());
    if (st->column_int64(0) == 0) return fail("AI_KEY_MISSING", "原渠道凭据已删除，请重新配置任务");
    auto entry = channel_key_entry(channels, route.channel->credentialRef);
    if (!entry) return std::unexpected(entry.error());
    auto secret = entry->read();
    if (!secret) return fail("AI_KEY_MISSING", "此渠道的本机密钥不可用，请重新填写");
    return KeyText(std::move(*secret));
}

// keyConfigured only says that a reference is set; the credential store is not asked, so reading
// the key can still fail.
json::Value channel_view(const records::Channel& c) {
    return json::Object{{"id", c.id},
                        {"name", c.name},
                        {"baseUrl", c.baseUrl},
                        {"protocol", c.protocol},
                        {"enabled", c.enabled},
                        {"models", json::to_value(c.models)},
                        {"keyConfigured", !c.credentialRef.empty()},
                        {"revision", c.revision},
                        {"billingScope", "personal"}};
}

records::RouteSnapshot personal_route(const std::string& owner, const records::Channel& channel) {
    records::RouteSnapshot route{owner, "personal", channel, std::nullopt, std::nullopt};
    if (!channel.models.empty()) route.model = channel.models.front();
    return route;
}

std::uint64_t process_start_ticks(std::int64_t pid) {
    if (pid <= 0) return 0;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name may hold blanks and parentheses; the fields go on after the last ")".
    auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    // For "7 (a) b) S 1 ..." the text read here starts at " S 1". The loop takes 20 words, fields
    // 3 to 22, and the last one stays in field.
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    // After ")" come the state (field 3) and on to the start time (field 22).
    for (int i = 3; i <= 22; ++i)
        if (!(fields >> field)) return 0;
    try {
        // stoull throws on text that is no number or is too large; both count as unreadable.
        return std::stoull(field);
    } catch (...) {
        return 0;
    }
}

bool process_alive(std::int64_t pid, std::uint64_t start_ticks) {
    if (pid <= 0) return false;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    if (!in) return false;
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return false;
    // One blank stands between the parenthesis and the state: in "7 (sh) S 1" the ")" is at index
    // 5 and the letter at 7. The size check above keeps this index in range.
    const char state = stat[close + 2];
    // An ended process keeps its /proc entry as a zombie until its parent collects it, so the
    // entry alone does not prove that it runs.
    if (state == 'Z' || state == 'X' || state == 'x') return false;
    // The start time is read afresh; if the process has gone meanwhile, that gives 0, which
    // differs from the non-zero start_ticks, so the answer is false.
    return start_ticks == 0 || process_start_ticks(pid) == start_ticks;
}

// There is one row per kind and key, so the latest writer replaces the one before. An unreadable
// start is stored as 0, which reads back like none kept.
Result<void> writer_start_record(sqlite::Database& db, std::string_view kind, const std::string& key) {
    if (!db.exec(kWriterStarts)) return std::unexpected(channel_storage_error());
    auto st = db.cached("INSERT OR REPLACE INTO writer_starts VALUES(?,?,?,?)");
    if (!st) return std::unexpected(channel_storage_error());
    const auto pid = static_cast<std::int64_t>(::getpid());
    st->bind(1, kind).bind(2, key).bind(3, pid).bind(4, static_cast<std::int64_t>(process_start_ticks(pid)));
    if (!st->run()) return std::unexpected(channel_storage_error());
    return {};
}

// Each failure gives 0, and process_alive then goes by the process id alone. Matching on pid keeps
// the start of another writer of the same row from being used.
std::uint64_t writer_start_read(sqlite::Database& db, std::string_view kind, const std::string& key, std::int64_t pid) {
    if (!db.exec(kWriterStarts)) return 0;
    auto st = db.cached("SELECT start FROM writer_starts WHERE kind=? AND key=? AND pid=?");
    if (!st) return 0;
    st->bind(1, kind).bind(2, key).bind(3, pid);
    auto row = st->step();
    if (!row || !*row || st->column_type(0) != sqlite::ColumnType::integer) return 0;
    return static_cast<std::uint64_t>(st->column_int64(0));
}

}  // namespace tellan::ai_channels
