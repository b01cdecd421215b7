/*
 * Keeps connector settings in one JSON store file and connector secrets in the platform credential
 * store, and changes the two together. Reads take no lock, because a writer replaces the file by
 * rename and a reader meets either the old or the new text. Writes go through
 * extension_store_transaction, which takes the in-process mutex, then the lock file, then loads,
 * edits and replaces the store. connector_oauth_update spans both places: it saves the secret
 * inside the transaction and puts the earlier one back if the store could not be updated.
 */
#include "mcp_credentials/connector_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "tellan/base/digest.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/base/text.hpp"

namespace tellan::mcp_credentials {
namespace {

// Listed among a connector's header names while OAuth is on. It is a display entry only: no header
// of this name is put into the secret.
constexpr std::string_view kOAuthLabel = "Authorization (OAuth)";

// Header names ignore case, so `AUTHORIZATION` matches too. The size test comes first because
// std::equal with three iterators would otherwise read past the end of `a`. The cast is needed as
// std::tolower is undefined for negative char values.
bool is_authorization(std::string_view name) {
    constexpr std::string_view a = "authorization";
    return name.size() == a.size() && std::equal(name.begin(), name.end(), a.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == y;
           });
}

Result<platform::CredentialEntry> secret_entry(ExtensionState& state, std::string_view connector_id) {
    if (!state.credentials) return fail("MCP_CREDENTIAL_FAILED", "无法访问 MCP 本机凭据");
    auto entry = platform::CredentialEntry::open(*state.credentials, std::string(kSecretService),
                                                 connector_entry_user(state.file, connector_id));
    if (!entry) return fail("MCP_CREDENTIAL_FAILED", "无法访问 MCP 本机凭据");
    return std::move(*entry);
}

// The store file's sibling with its extension replaced.
fs::path sibling(const fs::path& file, const std::string& extension) {
    // For `agent-extensions.json`, the extension `lock` gives `agent-extensions.lock`;
    // replace_extension adds the dot itself. The result stays in the same folder, which the rename
    // in write_store depends on.
    fs::path p = file;
    p.replace_extension(extension);
    return p;
}

// Must run with the store's locks held. Each failure up to and including the rename leaves the old
// store file as it was.
Result<void> write_store(const ExtensionState& state, const records::ExtensionStore& store) {
    std::string text;
    try {
        text = records::write_extension_store_text(store);
    } catch (...) {
        return fail("EXTENSIONS_INVALID", "扩展设置无法保存");
    }
    fs::path temp = sibling(state.file, random_uuid_v4() + ".tmp");
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return fail("EXTENSIONS_WRITE_FAILED", "无法保存本机扩展设置");
    // The data is flushed before the rename. Otherwise a crash could leave the store's name on a
    // file whose contents never reached the disk.
    bool written = tellan::fs::write_all(fd, text) && ::fsync(fd) == 0;
    ::close(fd);
    if (!written) {
        ::unlink(temp.c_str());
        return fail("EXTENSIONS_WRITE_FAILED", "无法保存本机扩展设置");
    }
    if (::rename(temp.c_str(), state.file.c_str()) != 0) {
        ::unlink(temp.c_str());
        return fail("EXTENSIONS_WRITE_FAILED", "无法更新本机扩展设置");
    }
    // The rename itself reaches the disk with the folder.
    fs::path folder = state.file.has_parent_path() ? state.file.parent_path() : fs::path(".");
    // The outcome of this flush is not reported: the new store is already at its path, so an error
    // here would wrongly tell the caller that nothing had changed.
    if (int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
    return {};
}

}  // namespace

std::expected<FileLock, FileLock::Failure> FileLock::acquire(const fs::path& path, std::chrono::milliseconds limit) {
    // flock has no time limit of its own: the wait polls so that a stuck holder ends it.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The pause doubles up to a cap: 2, 4, 8, 16, 32, then 50 ms. It is not reset when the file is
    // opened again.
    auto pause = std::chrono::milliseconds(2);
    for (;;) {
        // A flock belongs to the open file description, so two acquires within one process exclude
        // each other as well. O_CLOEXEC keeps an executed child program from inheriting the
        // descriptor and holding the lock after this process has closed it.
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) return std::unexpected(Failure::open);
        for (;;) {
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
            // A busy lock and an interrupted call are retried until the deadline; other errors end
            // the wait at once. The deadline is checked after an attempt, so a limit of zero still
            // tries once.
            if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= deadline) {
                ::close(fd);
                return std::unexpected(Failure::lock);
            }
            std::this_thread::sleep_for(pause);
            pause = std::min(pause * 2, std::chrono::milliseconds(50));
        }
        // The lock counts only on the file still at the path.
        struct stat held{}, named{};
        // Suppose a waiter has inode 10 open while the file is deleted and another process creates
        // and locks inode 11. The waiter then gets a lock on 10, and without this comparison both
        // would count as holders. The device is compared too, since inode numbers are unique only
        // within one.
        if (::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino)
            return FileLock(fd);
        ::close(fd);
        if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(Failure::lock);
    }
}

// Releases the lock held so far before taking over the other one. Setting the source to -1 keeps
// its destructor from closing the descriptor, which would drop the lock. Without the self-check,
// an object assigned to itself would keep a closed descriptor.
FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

// Closing the descriptor releases the lock. The lock file itself stays on disk for the next
// holder.
FileLock::~FileLock() {
    if (fd_ >= 0) ::close(fd_);
}

Result<records::ExtensionStore> extension_store_load(const ExtensionState& state) {
    bool not_found = false;
    records::ExtensionStore store;
    // Only a missing file counts as an empty store. Unreadable or damaged text is an error,
    // because treating it as empty would let the next transaction overwrite the user's settings.
    if (auto text = tellan::fs::read_file(state.file, &not_found)) {
        auto read = records::read_extension_store_text(*text);
        if (!read) return fail("EXTENSIONS_INVALID", "本机扩展设置已损坏");
        store = std::move(*read);
    } else if (!not_found) {
        return fail("EXTENSIONS_READ_FAILED", "无法读取本机扩展设置");
    }
    records::Skill builtin = builtin_skill();
    auto it = std::find_if(store.skills.begin(), store.skills.end(),
                           [](const records::Skill& s) { return s.id == kBuiltinSkillId; });
    if (it == store.skills.end()) {
        store.skills.push_back(std::move(builtin));
    } else {
        // Everything except `enabled` comes from the program, so edits to the stored copy are
        // discarded. The refresh is in memory and reaches the disk with the next write.
        builtin.enabled = it->enabled;
        *it = std::move(builtin);
    }
    return store;
}

Result<records::ExtensionStore> extension_store_transaction(
    ExtensionState& state, const std::function<Result<void>(records::ExtensionStore&)>& change) {
    // The lock file is released before the mutex, in reverse order of declaration. `change` runs
    // under both, so it must not start another transaction on the same state: the mutex is not
    // recursive. `lock_wait` bounds only the wait for the lock file.
    std::lock_guard in_process(state.write_lock);
    auto lock = FileLock::acquire(sibling(state.file, "lock"), state.lock_wait);
    if (!lock) return fail("EXTENSIONS_LOCK_FAILED", "扩展设置暂时不可写");
    auto store = extension_store_load(state);
    if (!store) return std::unexpected(store.error());
    records::ExtensionStore changed = *store;
    if (auto done = change(changed); !done) return std::unexpected(done.error());
    // An unchanged store is not written again: nothing can fail that did not change.
    bool on_disk = ::access(state.file.c_str(), F_OK) == 0;
    // The comparison is with the loaded store, which already has the refreshed built-in skill, so
    // that refresh alone causes no write. A missing file is written even when `change` edits
    // nothing.
    if (changed == *store && on_disk) return changed;
    if (auto written = write_store(state, changed); !written) return std::unexpected(written.error());
    return changed;
}

// The path is hashed as spelled, without being made absolute or normalised. A moved store, or
// another spelling of its path, leads to different entries, and secrets saved before are not
// found.
std::string connector_entry_user(const fs::path& store_file, std::string_view connector_id) {
    return sha256_hex(text::replace_invalid_utf8(store_file.string())) + ":" + std::string(connector_id);
}

Result<records::ConnectorSecret> mcp_secret_load(ExtensionState& state, std::string_view connector_id) {
    auto entry = secret_entry(state, connector_id);
    if (!entry) return std::unexpected(entry.error());
    auto text = entry->read();
    // A failing credential store gives this same message as an absent entry.
    if (!text) return fail("MCP_CREDENTIAL_FAILED", "MCP 凭据缺失，请重新添加连接器");
    auto secret = json::from_text<records::ConnectorSecret>(*text);
    if (!secret) return fail("MCP_CREDENTIAL_FAILED", "MCP 凭据不可读，请重新添加连接器");
    return std::move(*secret);
}

Result<void> mcp_secret_save(ExtensionState& state, std::string_view connector_id, const records::ConnectorSecret& secret) {
    std::string text = json::to_text(secret);
    // The limit is 48 × 1024 = 49152 bytes of the JSON text, including keys and quotes; exactly
    // 49152 still passes. The check precedes access to the credential store, so an oversized
    // secret leaves the stored one alone.
    if (text.size() > 49152) return fail("MCP_CONFIG_INVALID", "MCP 参数与凭据合计不能超过 48 KiB");
    auto entry = secret_entry(state, connector_id);
    if (!entry) return std::unexpected(entry.error());
    if (!entry->write(text)) return fail("MCP_CREDENTIAL_FAILED", "无法保存 MCP 本机凭据");
    return {};
}

Result<void> mcp_secret_delete(ExtensionState& state, std::string_view connector_id) {
    auto entry = secret_entry(state, connector_id);
    if (!entry) return std::unexpected(entry.error());
    auto removed = entry->remove();
    // An entry that does not exist counts as deleted, so callers need not know whether a secret
    // was ever saved.
    if (!removed && removed.error().kind != platform::CredentialError::Kind::NoEntry)
        return fail("MCP_CREDENTIAL_FAILED", "无法删除 MCP 本机凭据");
    return {};
}

Result<ConnectorTarget> oauth_connector_lookup(ExtensionState& state, std::string_view connector_id,
                                               std::string_view owner) {
    auto store = extension_store_load(state);
    if (!store) return std::unexpected(store.error());
    auto it = std::find_if(store->connectors.begin(), store->connectors.end(),
                           [&](const records::Connector& c) { return c.id == connector_id; });
    if (it == store->connectors.end()) return fail("MCP_NOT_FOUND", "未找到此 MCP 连接器");
    if (it->transport != records::ConnectorTransport::http) return fail("MCP_AUTH_INVALID", "浏览器授权用于在线 MCP 服务");
    // A connector without a settings entry belongs to no account yet and passes for any owner;
    // connector_oauth_update later assigns it to the caller.
    if (auto m = store->connectorSettings.find(std::string(connector_id));
        m != store->connectorSettings.end() && m->second.owner != owner)
        return fail("MCP_NOT_FOUND", "未找到当前账号的 MCP 连接器");
    return ConnectorTarget{state.file, it->url};
}

Result<records::McpServerSettings> mcp_connector_resolve(ExtensionState& state, std::string_view connector_id,
                                                         const std::optional<std::string>& owner) {
    auto store = extension_store_load(state);
    if (!store) return std::unexpected(store.error());
    auto m = store->connectorSettings.find(std::string(connector_id));
    // Returned without checking that the connector exists, so an unknown id also gives default
    // settings.
    if (m == store->connectorSettings.end()) return records::McpServerSettings{};
    if (!owner || *owner != m->second.owner) return fail("MCP_NOT_FOUND", "未找到当前账号的 MCP 连接器");
    return m->second.runtime;
}

Result<void> connector_oauth_update(ExtensionState& state, std::string_view connector_id, std::string_view owner,
                                    bool oauth) {
    // An early check without locks, which refuses bad requests before a secret is read. Its
    // findings may be stale by the time the lock is held, so the transaction checks the connector
    // and owner again.
    if (auto found = oauth_connector_lookup(state, connector_id, owner); !found) return std::unexpected(found.error());
    auto first = extension_store_load(state);
    if (!first) return std::unexpected(first.error());
    std::optional<records::ConnectorSecret> previous;
    records::ConnectorSecret working;
    // An existing entry must have a readable secret, or the update stops before changing anything.
    // Without an entry, `previous` stays empty and `working` is an empty secret, which is still
    // saved below.
    if (first->connectorSettings.contains(std::string(connector_id))) {
        auto secret = mcp_secret_load(state, connector_id);
        if (!secret) return std::unexpected(secret.error());
        previous = *secret;
        working = *secret;
    }
    // Done for both values of `oauth`: turning the mark off does not bring an old header back.
    std::erase_if(working.headers, [](const auto& h) { return is_authorization(h.first); });

    auto locked_update = [&]() -> Result<void> {
        auto done = extension_store_transaction(state, [&](records::ExtensionStore& store) -> Result<void> {
            if (std::none_of(store.connectors.begin(), store.connectors.end(),
                             [&](const records::Connector& c) { return c.id == connector_id; }))
                return fail("MCP_NOT_FOUND", "此连接器已移除");
            auto [entry, created] = store.connectorSettings.try_emplace(std::string(connector_id));
            if (created) entry->second.owner = std::string(owner);
            if (entry->second.owner != owner) return fail("MCP_NOT_FOUND", "未找到当前账号的 MCP 连接器");
            // Saved after the checks, so a refused update never touches the secret, and before the
            // store is written. If that write fails, the new secret is already in place and the
            // code after the transaction has to undo it.
            if (auto saved = mcp_secret_save(state, connector_id, working); !saved) return saved;
            entry->second.oauth = oauth;
            entry->second.headerNames.clear();
            for (const auto& [name, value] : working.headers) entry->second.headerNames.push_back(name);
            if (oauth) entry->second.headerNames.emplace_back(kOAuthLabel);
            return {};
        });
        if (!done) return std::unexpected(done.error());
        return {};
    };
    auto updated = locked_update();
    // MCP_NOT_FOUND comes from checks made before the secret is saved, so there is nothing to
    // undo, and writing would recreate the secret of a connector just removed. For other errors
    // the earlier secret is written back, or the entry deleted if there was none. The caller gets
    // the original error whatever the undo returns.
    if (!updated && updated.error().code != "MCP_NOT_FOUND") {
        if (previous) (void)mcp_secret_save(state, connector_id, *previous);
        else (void)mcp_secret_delete(state, connector_id);
    }
    return updated;
}

}  // namespace tellan::mcp_credentials
