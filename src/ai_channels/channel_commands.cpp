// Channel saving and removal, listing, model selection, probes and catalogues.
#include "ai_channels/channel_commands.hpp"

#include <utility>

#include "ai_channels/provider_transport.hpp"
#include "ai_channels/routes.hpp"
#include "app/account.hpp"
#include "sponsored_channels/sponsor_catalogue.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/text.hpp"

namespace tellan::ai_channels {
namespace {

// The credential store keeps at most 1280 UTF-16 code units as a secret.
constexpr std::size_t kMaxSecretUnits = 1280;

// Counts from UTF-8 without converting, and expects valid input. Continuation bytes (10xxxxxx) add
// nothing, each other byte adds one, and the lead byte of a four-byte sequence adds a second for
// the surrogate pair. So C3 A9 gives 1 and F0 9F 98 80 gives 2.
std::size_t utf16_units(std::string_view text) {
    std::size_t units = 0;
    for (unsigned char c : text) {
        if ((c & 0xC0) != 0x80) ++units;
        if ((c & 0xF8) == 0xF0) ++units;
    }
    return units;
}

// Returns std::unexpected rather than a Result, so the same call serves functions returning
// Result<void> and Result<json::Value>.
std::unexpected<CommandError> storage() { return std::unexpected(channel_storage_error()); }

// Clears a string that held a key on every way out of a command.
struct WipeOnExit {
    // A reference, so the optional must outlive this object. It may have been reset or emptied by
    // the time the destructor runs, hence the test there.
    std::optional<std::string>& text;
    ~WipeOnExit() {
        if (text) wipe(*text);
    }
};

}  // namespace

// Creates a channel, or edits the one named by draft.id. A new key is written to the credential
// store under a new reference before the database is touched, and the row then switches to that
// reference in one transaction. Until the commit the old row and its old key remain in force, so a
// failure at any step leaves an edited channel as it was.
Result<json::Value> ai_channel_save(app::CommandContext& ctx, app::Managed<AiChannels> channels, records::ChannelDraft draft) {
    WipeOnExit wipe_key{draft.apiKey};
    {
        // The key's own check comes after the channel is found.
        records::ChannelDraft fields = draft;
        // The copy holds the key as well, and wipe_key only covers the draft, so the copy is wiped
        // here before its key is dropped.
        if (fields.apiKey) wipe(*fields.apiKey);
        fields.apiKey.reset();
        if (auto ok = records::check_channel_draft(fields); !ok) return std::unexpected(ok.error());
    }
    auto base_url = records::normalize_channel_base_url(draft.baseUrl);
    if (!base_url) return std::unexpected(base_url.error());
    auto owner = app::signed_in_user_id(ctx.state);
    if (!owner) return std::unexpected(owner.error());

    // Held to the end, so that no other command taking this lock can change or remove the channel
    // between loading it and storing it.
    std::lock_guard lock(*channels->store_lock);
    auto db = channels_store_open(*channels);
    if (!db) return std::unexpected(db.error());
    std::optional<records::Channel> existing;
    if (draft.id) {
        auto loaded = channel_load(*db, *owner, *draft.id);
        if (!loaded) return std::unexpected(loaded.error());
        existing = std::move(*loaded);
    }
    auto key = records::usable_api_key(draft.apiKey);
    if (!key) return std::unexpected(key.error());
    KeyText new_key;
    // An absent result leaves new_key empty. Otherwise the trimmed key moves into KeyText and the
    // intermediate string is wiped.
    if (*key) {
        new_key = KeyText(std::string(text::trim(**key)));
        wipe(**key);
    }
    const bool fresh_key = !new_key.text().empty();
    // A blank key on an edit means "keep the stored one"; a new channel has none to keep. Past
    // this line, existing is set whenever fresh_key is false, which the use of
    // existing->credentialRef below relies on.
    if (!fresh_key && !existing) return fail("AI_KEY_REQUIRED", "请填写此渠道的 API Key");

    // The id survives an edit, and credentialRef changes only with a fresh key. The last field
    // gets a new uuid on each save, even when nothing else differs.
    records::Channel channel{existing ? existing->id : random_uuid_v4(),
                             std::string(text::trim(draft.name)),
                             *base_url,
                             draft.protocol,
                             draft.enabled,
                             draft.models,
                             fresh_key ? random_uuid_v4() : existing->credentialRef,
                             random_uuid_v4()};
    std::optional<platform::CredentialEntry> written;
    if (fresh_key) {
        auto entry = channel_key_entry(*channels, channel.credentialRef);
        if (!entry) return std::unexpected(entry.error());
        // The length is tested first, so an oversized key never reaches the store. 1280 ASCII
        // characters pass, while 641 characters of four UTF-8 bytes each make 1282 units and fail.
        if (utf16_units(new_key.text()) > kMaxSecretUnits || !entry->write(new_key.text()))
            return fail("AI_KEY_STORAGE", "保存系统凭据失败，渠道未更新");
        written = std::move(*entry);
    }
    auto stored = [&]() -> Result<void> {
        if (!db->exec("BEGIN")) return storage();
        auto put = db->cached("INSERT OR REPLACE INTO channels VALUES(?,?,?)");
        if (!put || !put->bind(1, *owner).bind(2, channel.id).bind(3, json::to_text(channel)).run()) return storage();
        if (fresh_key) {
            // Each fresh key adds a row here, and earlier references stay. ai_channel_remove reads
            // them to find the credentials the channel has used, including replaced ones.
            auto version = db->cached("INSERT INTO credential_versions VALUES(?,?,?)");
            if (!version || !version->bind(1, *owner).bind(2, channel.id).bind(3, channel.credentialRef).run())
                return storage();
        }
        if (!db->exec("COMMIT")) return storage();
        return {};
    }();
    if (!stored) {
        // BEGIN itself may have failed, in which case there is nothing to roll back. Removing the
        // written credential keeps a key no row refers to from staying behind.
        if (db->in_transaction()) (void)db->exec("ROLLBACK");
        if (written) (void)written->remove();
        return std::unexpected(stored.error());
    }
    return channel_view(channel);
}

// Deletes the credentials first and the rows last. If a credential cannot be deleted, the
// references are still in the database and the command can be run again.
Result<void> ai_channel_remove(app::CommandContext& ctx, app::Managed<AiChannels> channels, std::string channelId) {
    auto owner = app::signed_in_user_id(ctx.state);
    if (!owner) return std::unexpected(owner.error());
    std::lock_guard lock(*channels->store_lock);
    auto db = channels_store_open(*channels);
    if (!db) return std::unexpected(db.error());
    // A channel whose body no longer reads is removed all the same: otherwise it could
    // never leave the store.
    if (auto loaded = channel_load(*db, *owner, channelId); !loaded && loaded.error().message != "渠道配置损坏")
        return std::unexpected(loaded.error());
    // References come from their own table instead of the channel body, so the keys of a channel
    // with a damaged body are found too. The inner block releases the read statement before the
    // deletes begin.
    std::vector<std::string> references;
    {
        auto st = db->cached("SELECT reference FROM credential_versions WHERE owner=? AND channel=?");
        if (!st) return storage();
        st->bind(1, *owner).bind(2, channelId);
        while (true) {
            auto row = st->step();
            if (!row) return storage();
            if (!*row) break;
            if (st->column_type(0) != sqlite::ColumnType::text) return storage();
            references.push_back(st->column_text(0));
        }
    }
    for (const auto& reference : references) {
        auto entry = channel_key_entry(*channels, reference);
        if (!entry) return std::unexpected(entry.error());
        auto removed = entry->remove();
        // NoEntry counts as removed; otherwise a second try after a partial failure would stop at
        // the keys the first one had already deleted.
        if (!removed && removed.error().kind != platform::CredentialError::Kind::NoEntry)
            return fail("AI_KEY_STORAGE", "系统凭据删除失败，请重试");
    }
    auto done = [&]() -> Result<void> {
        if (!db->exec("BEGIN")) return storage();
        // The three statements share the same two bindings, owner then channel, so their
        // placeholders must keep that order. Only the default selection is cleared here; rows of
        // single conversations that name the channel stay.
        for (const char* sql : {"DELETE FROM channels WHERE owner=? AND id=?",
                                "DELETE FROM credential_versions WHERE owner=? AND channel=?",
                                "DELETE FROM selections WHERE owner=? AND conversation='default' AND channel=?"}) {
            auto st = db->cached(sql);
            if (!st || !st->bind(1, *owner).bind(2, channelId).run()) return storage();
        }
        if (!db->exec("COMMIT")) return storage();
        return {};
    }();
    if (!done && db->in_transaction()) (void)db->exec("ROLLBACK");
    return done;
}

Result<json::Value> ai_channels_list(app::CommandContext& ctx, app::Managed<AiChannels> channels) {
    auto owner = app::signed_in_user_id(ctx.state);
    if (!owner) return std::unexpected(owner.error());
    auto db = channels_store_open(*channels);
    if (!db) return std::unexpected(db.error());
    json::Array views, unreadable;
    {
        // The id is read beside the body because an unreadable body cannot supply it, and that id
        // is what ai_channel_remove needs.
        auto st = db->cached("SELECT body,id FROM channels WHERE owner=? ORDER BY rowid");
        if (!st) return storage();
        st->bind(1, *owner);
        while (true) {
            auto row = st->step();
            if (!row) return storage();
            if (!*row) break;
            if (st->column_type(0) != sqlite::ColumnType::text) return storage();
            // One unreadable body does not hide the others; it is named so it can be removed.
            if (auto channel = channel_from_text(st->column_text(0))) views.push_back(channel_view(*channel));
            else unreadable.push_back(st->column_text(1));
        }
    }
    // Stands when the owner has no default row: both ids are then "hosted".
    json::Value selected = json::Object{{"channelId", "hosted"}, {"modelId", "hosted"}};
    {
        auto st = db->cached("SELECT channel,model FROM selections WHERE owner=? AND conversation='default'");
        if (!st) return storage();
        st->bind(1, *owner);
        auto row = st->step();
        if (!row) return storage();
        if (*row) {
            if (st->column_type(0) != sqlite::ColumnType::text || st->column_type(1) != sqlite::ColumnType::text)
                return storage();
            selected = json::Object{{"channelId", st->column_text(0)}, {"modelId", st->column_text(1)}};
        }
    }
    json::Array usage;
    {
        // One row per channel and model over settled and incomplete generations. Take a settled
        // one with 10 input and 5 output tokens and usageKnown true, and an incomplete one with no
        // counts: SUM skips the nulls, giving 10 and 5, 2 requests, 1 of unknown usage and 1
        // incomplete. A missing usageKnown counts as unknown.
        auto st = db->prepare(
            "SELECT json_extract(body,'$.channelId'),json_extract(body,'$.selectedModel'),"
            "SUM(json_extract(body,'$.inputTokens')),SUM(json_extract(body,'$.outputTokens')),COUNT(*),"
            "SUM(CASE WHEN json_extract(body,'$.usageKnown')=1 THEN 0 ELSE 1 END),"
            "SUM(CASE WHEN json_extract(body,'$.state')='incomplete' THEN 1 ELSE 0 END) FROM generations "
            "WHERE owner=? AND json_extract(body,'$.state') IN ('settled','incomplete') GROUP BY 1,2");
        if (!st) return storage();
        st->bind(1, *owner);
        // SUM is null when no generation in the group has a token count, and that is passed on as
        // null, not as 0. The empty optional marks any other non-integer type, which fails the
        // listing.
        auto count = [&](int column) -> std::optional<json::Value> {
            const auto type = st->column_type(column);
            if (type == sqlite::ColumnType::null) return json::Value(nullptr);
            if (type != sqlite::ColumnType::integer) return std::nullopt;
            return json::Value::integer(st->column_int64(column));
        };
        while (true) {
            auto row = st->step();
            if (!row) return storage();
            if (!*row) break;
            if (st->column_type(0) != sqlite::ColumnType::text || st->column_type(1) != sqlite::ColumnType::text)
                return storage();
            auto in = count(2), out = count(3);
            if (!in || !out) return storage();
            for (int c = 4; c <= 6; ++c)
                if (st->column_type(c) != sqlite::ColumnType::integer) return storage();
            usage.push_back(json::Object{{"channelId", st->column_text(0)},
                                         {"model", st->column_text(1)},
                                         {"inputTokens", *in},
                                         {"outputTokens", *out},
                                         {"requests", json::Value::integer(st->column_int64(4))},
                                         {"unknownUsageRequests", json::Value::integer(st->column_int64(5))},
                                         {"incompleteRequests", json::Value::integer(st->column_int64(6))}});
        }
    }
    auto sponsors = sponsored_channels::sponsor_catalogue_read(*db, *owner);
    if (!sponsors) return std::unexpected(sponsors.error());
    json::Object answer{{"channels", std::move(views)},
                        {"sponsors", std::move(sponsors->sponsors)},
                        {"sponsorsUpdatedAt", sponsors->updated_at ? json::Value(*sponsors->updated_at) : json::Value()},
                        {"default", std::move(selected)},
                        {"usage", std::move(usage)}};
    // The member is present only when there is something to name, so a reader must take its
    // absence as none.
    if (!unreadable.empty()) answer.emplace("unreadableChannelIds", std::move(unreadable));
    return json::Value(std::move(answer));
}

// Gives the selection stored for a conversation, and may write one on the way, which is why it
// takes store_lock although it looks like a plain read.
Result<json::Value> ai_model_selection(app::CommandContext& ctx, app::Managed<AiChannels> channels,
                                       std::string conversationId, std::optional<bool> existingConversation) {
    auto owner = app::signed_in_user_id(ctx.state);
    if (!owner) return std::unexpected(owner.error());
    std::lock_guard lock(*channels->store_lock);
    auto db = channels_store_open(*channels);
    if (!db) return std::unexpected(db.error());
    if (!conversation_id_valid(conversationId)) return fail("AI_CHANNEL_INVALID", "会话标识无效");
    if (existingConversation.value_or(false)) {
        // IGNORE keeps a choice already made; only an existing conversation without a row is set
        // to hosted. This has to precede selection_resolve, so that the row is there when it runs.
        auto st = db->cached("INSERT OR IGNORE INTO selections VALUES(?,?,'hosted','hosted')");
        if (!st || !st->bind(1, *owner).bind(2, conversationId).run()) return storage();
    }
    (void)selection_resolve(*db, *owner, conversationId);
    // The result of selection_resolve is not used; the answer is whatever the table holds after
    // it, and having no row at this point is a storage error.
    auto st = db->cached("SELECT channel,model FROM selections WHERE owner=? AND conversation=?");
    if (!st) return storage();
    st->bind(1, *owner).bind(2, conversationId);
    auto row = st->step();
    if (!row || !*row || st->column_type(0) != sqlite::ColumnType::text || st->column_type(1) != sqlite::ColumnType::text)
        return storage();
    return json::Object{{"channelId", st->column_text(0)}, {"modelId", st->column_text(1)}};
}

Result<json::Value> ai_model_select(app::CommandContext& ctx, app::Managed<AiChannels> channels,
                                    std::string conversationId, std::string channelId, std::string modelId) {
    auto owner = app::signed_in_user_id(ctx.state);
    if (!owner) return std::unexpected(owner.error());
    // "default" is the key under which ai_channels_list looks up the owner's default, so it is
    // accepted without the check on conversation ids.
    if (conversationId != "default" && !conversation_id_valid(conversationId))
        return fail("AI_CHANNEL_INVALID", "会话标识无效");
    std::lock_guard lock(*channels->store_lock);
    auto db = channels_store_open(*channels);
    if (!db) return std::unexpected(db.error());
    // Validated under the same lock as the write, so ai_channel_remove cannot take the channel
    // away between the two.
    if (auto route = route_validate(*db, *owner, channelId, modelId); !route) return std::unexpected(route.error());
    auto st = db->cached("INSERT OR REPLACE INTO selections VALUES(?,?,?,?)");
    if (!st || !st->bind(1, *owner).bind(2, conversationId).bind(3, channelId).bind(4, modelId).run()) return storage();
    return json::Object{{"channelId", channelId}, {"modelId", modelId}};
}

// Lists a provider's models for settings that need not be saved yet. A key typed into the probe is
// used first; without one, the key of the saved channel named by channelId is used, provided the
// address matches.
Result<json::Value> ai_channel_probe(app::CommandContext& ctx, app::Managed<AiChannels> channels, records::Probe probe) {
    WipeOnExit wipe_key{probe.apiKey};
    auto base_url = records::normalize_channel_base_url(probe.baseUrl);
    if (!base_url) return std::unexpected(base_url.error());
    const std::string protocol = probe.protocol.value_or("chatCompletions");
    if (protocol != "chatCompletions" && protocol != "responses" && protocol != "anthropic" && protocol != "gemini")
        return fail("AI_CHANNEL_INVALID", "接口类型无效");
    auto owner = app::signed_in_user_id(ctx.state);
    if (!owner) return std::unexpected(owner.error());
    KeyText key;
    // A key of blanks only counts as not given and falls through to the stored key.
    if (probe.apiKey && !text::trim(*probe.apiKey).empty()) {
        auto usable = records::usable_api_key(probe.apiKey);
        if (!usable) return std::unexpected(usable.error());
        // usable_api_key serves only as a check here, so its copy is wiped at once. The exchange
        // then hands over the probe's own string and leaves an empty one for wipe_key.
        if (*usable) wipe(**usable);
        key = KeyText(std::exchange(*probe.apiKey, {}));
    } else if (!probe.channelId) {
        return fail("AI_KEY_REQUIRED", "先填写此渠道的 API Key，即可读取模型目录");
    } else {
        auto db = channels_store_open(*channels);
        if (!db) return std::unexpected(db.error());
        auto channel = channel_load(*db, *owner, *probe.channelId);
        if (!channel) return std::unexpected(channel.error());
        // The stored key goes only to the address it was saved for.
        if (channel->baseUrl != *base_url) return fail("AI_KEY_REQUIRED", "先填写此渠道的 API Key，即可读取模型目录");
        auto stored = route_channel_key(*channels, *owner, personal_route(*owner, *channel));
        if (!stored) return std::unexpected(stored.error());
        key = std::move(*stored);
    }
    return provider_models_list(*channels, *base_url, protocol, key.text());
}

// Takes address, protocol and key from the saved channel, so unlike the probe it needs no
// comparison of addresses.
Result<json::Value> ai_channel_models(app::CommandContext& ctx, app::Managed<AiChannels> channels, std::string channelId) {
    auto owner = app::signed_in_user_id(ctx.state);
    if (!owner) return std::unexpected(owner.error());
    auto db = channels_store_open(*channels);
    if (!db) return std::unexpected(db.error());
    auto channel = channel_load(*db, *owner, channelId);
    if (!channel) return std::unexpected(channel.error());
    auto key = route_channel_key(*channels, *owner, personal_route(*owner, *channel));
    if (!key) return std::unexpected(key.error());
    return provider_models_list(*channels, channel->baseUrl, channel->protocol, key->text());
}

// Each name list follows the function's parameters after ctx, in order, so a changed signature
// needs its list changed too. The two commands that fetch a provider's models are added as async;
// those working on the store and credentials are inline or sync.
void add_channel_commands(app::CommandTable& table) {
    table.add("ai_channel_save", app::inline_command(&ai_channel_save, {"channels", "draft"}));
    table.add("ai_channel_remove", app::inline_command(&ai_channel_remove, {"channels", "channelId"}));
    table.add("ai_channels_list", app::inline_command(&ai_channels_list, {"channels"}));
    table.add("ai_model_selection",
              app::inline_command(&ai_model_selection, {"channels", "conversationId", "existingConversation"}));
    table.add("ai_model_select",
              app::sync_command(&ai_model_select, {"channels", "conversationId", "channelId", "modelId"}));
    table.add("ai_channel_probe", app::async_command(&ai_channel_probe, {"channels", "probe"}));
    table.add("ai_channel_models", app::async_command(&ai_channel_models, {"channels", "channelId"}));
}

}  // namespace tellan::ai_channels
