// The channel store, keys and their versions, saving, removing and listing channels, model
// selection, route validation and the routes that running turns hand on.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <latch>
#include <thread>

#include "base/tests/helpers/private_tree.hpp"
#include "ai_channels/channel_commands.hpp"
#include "ai_channels/provider_worker.hpp"
#include "ai_channels/routes.hpp"
#include "ai_channels/tests/channel_fixture.hpp"
#include "app/command_vocabulary.hpp"
#include "app/tests/vocabulary_check.hpp"
#include "tellan/base/process/child.hpp"

namespace tellan::ai_channels {
namespace {

using app::testing::Rejected;
using testing::ChannelHarness;
using testing::model_json;
namespace fs = std::filesystem;

// A missing member and one that is not a string both give an empty string, so a wrong reply shows
// up as a failed comparison with the expected text.
std::string text_of(const json::Value& v, std::string_view key) {
    const auto* m = v.find(key);
    return m && m->is_string() ? m->as_string() : std::string();
}

TEST(ChannelStore, OpensWithSixTablesInWalAndReportsAnUnusableFolder) {
    // Declared before the harness, so it is in place before the first file is created and is
    // undone only after the harness has gone.
    tellan::testing::DesktopUmask umask;
    ChannelHarness h;
    auto db = channels_store_open(h.channels());
    ASSERT_TRUE(db);
    // The folder, its store and the provider scripts written beside it are the user's alone.
    ASSERT_TRUE(provider_worker_scripts_write(h.channels()));
    EXPECT_EQ(tellan::testing::wider_than_private(h.channels().folder), std::vector<std::string>{});
    auto tables = h.column("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name");
    // The comparison is exact, so a table added to or dropped from this schema fails here.
    // `writer_starts`, which the active route tests query, is not among these names.
    EXPECT_EQ(tables, (std::vector<std::string>{"active_routes", "channels", "credential_versions", "generations",
                                                "selections", "sponsored_catalog"}));
    EXPECT_EQ(h.column("PRAGMA journal_mode"), std::vector<std::string>{"wal"});

    AiChannels blocked = h.channels();
    fs::create_directories(h.folder());
    { std::ofstream(h.folder() / "file") << "x"; }
    // A path that runs through a regular file can never become a directory, whatever rights the
    // user has. Only the copy is changed, and the harness keeps its own folder.
    blocked.folder = h.folder() / "file" / "ai-channels";
    EXPECT_EQ(channels_store_open(blocked).error(), CommandError("AI_CHANNEL_STORAGE", "模型配置目录不可用"));
}

// A new store opened from several places at once (the page's first calls, the background
// runtime): each opening waits for the others' switch to WAL instead of failing.
TEST(ChannelStore, ANewStoreOpensFromManyThreadsAtOnce) {
    // Only the first opening of a folder meets a store that does not exist yet, so each round
    // takes a new harness. Whether the threads really collide is chance, hence the repeats.
    for (int round = 0; round < 20; ++round) {
        ChannelHarness h;
        // The count must equal the number of threads started below. With fewer threads,
        // `arrive_and_wait` would block for good.
        std::latch start(8);
        std::atomic<int> failed{0};
        std::vector<std::thread> openers;
        for (int i = 0; i < 8; ++i)
            openers.emplace_back([&] {
                start.arrive_and_wait();
                // Threads only count their failures. The assertion comes after the joins, because
                // leaving the round with a joinable thread would terminate the program.
                if (!channels_store_open(h.channels())) ++failed;
            });
        for (auto& t : openers) t.join();
        ASSERT_EQ(failed.load(), 0) << "round " << round;
    }
}

// The table entry that the harness registered must agree with the vocabulary row in kind and
// parameters. The names are listed by hand, so a new command is covered only once it is added
// here.
TEST(ChannelCommands, FollowTheirVocabularyRows) {
    ChannelHarness h;
    for (const char* name : {"ai_channel_save", "ai_channel_remove", "ai_channels_list", "ai_model_selection",
                             "ai_model_select", "ai_channel_probe", "ai_channel_models", "ai_sponsors_refresh",
                             "ai_sponsor_open_website"}) {
        SCOPED_TRACE(name);
        const auto* row = app::vocabulary_entry(name);
        const auto* entry = h.harness().table().find(name);
        ASSERT_TRUE(row && entry);
        EXPECT_EQ(entry->kind, row->kind);
        auto params = app::vocabulary_params(*row);
        ASSERT_TRUE(params);
        EXPECT_TRUE(app::testing::MatchesRow(entry->params, *params));
    }
}

TEST(ChannelSave, ChecksTheDraftBeforeTheAccountAndTheKeyAfterTheChannel) {
    ChannelHarness h;
    // With nobody signed in, AUTH_REQUIRED marks a draft that passed its own checks. The cases
    // below use it as their sign of acceptance, and any other code proves that the draft was
    // checked before the account.
    h.sign_in("");
    struct Case {
        std::string draft, code;
    };
    const std::string good_models = "[" + model_json("m1") + "]";
    // `models` is the whole JSON array here, brackets included, so that a case can also send an
    // empty list.
    auto draft = [&](std::string name, std::string models, std::string base = "http://127.0.0.1:9/v1",
                     std::string protocol = "chatCompletions") {
        return fmt::format(R"({{"draft":{{"name":"{}","baseUrl":"{}","protocol":"{}","enabled":true,"models":{}}}}})",
                           name, base, protocol, models);
    };
    std::string many = "[";
    // The 101 ids all differ, so the refusal is for the number of models. A repeated id would
    // answer AI_MODEL_INVALID instead.
    for (int i = 0; i < 101; ++i) many += (i ? "," : "") + model_json("m" + std::to_string(i));
    many += "]";
    // Names are measured in bytes: 120 letters pass and 121 do not, and the Chinese name has only
    // 41 characters but 41 × 3 = 123 bytes. Model ids are compared untrimmed, so "m" and "m " may
    // stand together. An output limit equal to the context window is refused, and enabled thinking
    // needs more than 1024 output tokens, so 1024 fails and 1025 passes. Among the URLs, plain
    // http to a remote host, a full endpoint path and even an empty query are refused.
    const Case cases[] = {
        {draft(std::string(40 * 3, 'a'), good_models), "AUTH_REQUIRED"},
        {draft(std::string(121, 'a'), good_models), "AI_CHANNEL_INVALID"},
        {draft("一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一", good_models), "AI_CHANNEL_INVALID"},
        {draft("c", "[]"), "AI_CHANNEL_INVALID"},
        {draft("c", many), "AI_CHANNEL_INVALID"},
        {draft("c", good_models, "http://127.0.0.1:9/v1", "ollama"), "AI_CHANNEL_INVALID"},
        {draft("c", "[" + model_json("m", 15999, 4096) + "]"), "AI_MODEL_INVALID"},
        {draft("c", "[" + model_json("m", 32000, 32000) + "]"), "AI_MODEL_INVALID"},
        {draft("c", "[" + model_json("m", 32000, 4096, R"(,"thinking":"adaptive")") + "]", "http://127.0.0.1:9/v1", "responses"),
         "AI_MODEL_INVALID"},
        {draft("c", "[" + model_json("m", 32000, 1024, R"(,"thinking":"enabled")") + "]", "http://127.0.0.1:9/v1", "anthropic"),
         "AI_MODEL_INVALID"},
        {draft("c", "[" + model_json("m", 32000, 1025, R"(,"thinking":"enabled")") + "]", "http://127.0.0.1:9/v1", "anthropic"),
         "AUTH_REQUIRED"},
        {draft("c", "[" + model_json("m", 32000, 4096, R"(,"inputModalities":["image"])") + "]"), "AI_MODEL_INVALID"},
        {draft("c", "[" + model_json("m") + "," + model_json("m ") + "]"), "AUTH_REQUIRED"},
        {draft("c", "[" + model_json("m") + "," + model_json("m") + "]"), "AI_MODEL_INVALID"},
        {draft("c", good_models, "http://example.com/v1"), "AI_CHANNEL_URL"},
        {draft("c", good_models, "https://example.com/v1/chat/completions"), "AI_CHANNEL_URL"},
        {draft("c", good_models, "https://example.com/v1?"), "AI_CHANNEL_URL"},
    };
    for (const auto& c : cases) {
        auto reply = h.call("ai_channel_save", c.draft);
        // No case can succeed while signed out, so even the accepted drafts must come back as
        // refusals.
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(text_of(json::parse(reply.json).value(), "code"), c.code) << c.draft;
    }
    // A stray member is refused by the argument reader.
    EXPECT_FALSE(h.call("ai_channel_save", R"({"draft":{"name":"c","baseUrl":"http://localhost/v1","protocol":"responses",
        "enabled":true,"models":[],"mode":"x"}})").ok);

    h.sign_in("user-1");
    // This draft is wrong twice, with an unknown id and a line break in the key. The answer names
    // the channel, which shows that the key is looked at later.
    EXPECT_TRUE(Rejected(h.call("ai_channel_save", R"({"draft":{"id":"nope","name":"c","baseUrl":"http://localhost/v1",
        "protocol":"responses","enabled":true,"models":[)" + model_json("m") + R"(],"apiKey":"a\nb"}})"),
                         "AI_CHANNEL_MISSING", "渠道已被删除，请选择可用模型"));
    auto keyed = [&](std::string key) {
        return fmt::format(R"({{"draft":{{"name":"c","baseUrl":"http://localhost/v1","protocol":"responses","enabled":true,
            "models":[{}],"apiKey":"{}"}}}})", model_json("m"), key);
    };
    // The doubled backslash leaves `\n` in the JSON text, which the reader turns into a real line
    // break inside the key.
    EXPECT_TRUE(Rejected(h.call("ai_channel_save", keyed("a\\nb")), "AI_KEY_INVALID", "密钥格式无效"));
    // A key of blanks counts as no key once trimmed. A new channel has no earlier key to fall back
    // on, so it is required here, whereas an update may leave it out.
    EXPECT_TRUE(Rejected(h.call("ai_channel_save", keyed("   ")), "AI_KEY_REQUIRED", "请填写此渠道的 API Key"));
    // None of the refusals above may leave a trace, neither a key entry without a channel nor a
    // channel without its key.
    EXPECT_EQ(h.keys().size(), 0u);
    EXPECT_TRUE(h.column("SELECT id FROM channels").empty());
}

TEST(ChannelKeys, VersionsStayReadableForOldRoutesAndRemovalDeletesThemAll) {
    ChannelHarness h;
    auto first = h.save("Mine", "  key-one  ");
    const std::string id = text_of(first, "id");
    // The view tells that a key exists but must not carry the reference to it, so `credentialRef`
    // has to be absent and not merely empty.
    EXPECT_EQ(first["keyConfigured"], json::Value(true));
    EXPECT_EQ(first["billingScope"], json::Value("personal"));
    EXPECT_EQ(first.find("credentialRef"), nullptr);
    auto db = h.db();
    // This route keeps the reference to the first key. It stands for a turn that started before
    // the key was changed.
    const auto route_one = personal_route("user-1", channel_load(db, "user-1", id).value());

    auto second = h.save("Mine", "key-two", "", "http://127.0.0.1:9/v1", "chatCompletions", id);
    h.save("Mine", "key-three", "", "http://127.0.0.1:9/v1", "chatCompletions", id);
    // The empty key leaves `apiKey` out, so the third key stays in force. Four saves therefore
    // give three credential versions, while the revision still moves on from that of the second
    // save.
    auto kept = h.save("Mine", "", "", "http://127.0.0.1:9/v1", "chatCompletions", id);
    EXPECT_NE(text_of(kept, "revision"), text_of(second, "revision"));
    const auto route_three = personal_route("user-1", channel_load(db, "user-1", id).value());
    EXPECT_EQ(h.column("SELECT COUNT(*) FROM credential_versions"), std::vector<std::string>{"3"});

    // The old route reads the key it captured, trimmed; the newest route the newest key.
    EXPECT_EQ(route_channel_key(h.channels(), "user-1", route_one)->text(), "key-one");
    EXPECT_EQ(route_channel_key(h.channels(), "user-1", route_three)->text(), "key-three");
    // The owner asking is checked against the route's owner, so holding another user's route does
    // not give access to the key.
    EXPECT_EQ(route_channel_key(h.channels(), "user-2", route_one).error().code, "AI_CHANNEL_OWNER");
    // The same reference under another folder is another entry.
    AiChannels elsewhere = h.channels();
    elsewhere.folder = h.folder() / "other";
    // The folder is part of the entry's name, so two data folders that use the same key store do
    // not overwrite each other's keys.
    EXPECT_NE(channel_key_entry(elsewhere, route_one.channel->credentialRef)->user(),
              channel_key_entry(h.channels(), route_one.channel->credentialRef)->user());

    // Disabled, then enabled again.
    h.ok("ai_channel_save", fmt::format(R"({{"draft":{{"id":"{}","name":"Mine","baseUrl":"http://127.0.0.1:9/v1",
        "protocol":"chatCompletions","enabled":false,"models":[{}]}}}})", id, model_json("m1")));
    // The captured route still says the channel is enabled. The refusal shows that the stored
    // channel is consulted on each key read and not the snapshot alone.
    EXPECT_EQ(route_channel_key(h.channels(), "user-1", route_one).error().code, "AI_CHANNEL_DISABLED");
    // `save` always sends enabled as true, so this turns the channel back on, and without a key it
    // adds no version.
    h.save("Mine", "", "", "http://127.0.0.1:9/v1", "chatCompletions", id);

    h.ok("ai_model_select", fmt::format(R"({{"conversationId":"default","channelId":"{}","modelId":"m1"}})", id));
    const std::string conv = "6f0c4b1e-0a51-4a0e-9d5c-5a7f6b0e9a11";
    h.ok("ai_model_select", fmt::format(R"({{"conversationId":"{}","channelId":"{}","modelId":"m1"}})", conv, id));
    ASSERT_TRUE(h.call("ai_channel_remove", fmt::format(R"({{"channelId":"{}"}})", id)).ok);
    // All three versions go, not just the newest, so no key is left behind that no channel refers
    // to.
    EXPECT_EQ(h.keys().size(), 0u);
    EXPECT_EQ(h.column("SELECT COUNT(*) FROM credential_versions"), std::vector<std::string>{"0"});
    // The default selection that pointed at the channel is deleted, but the conversation's own row
    // stays.
    EXPECT_EQ(h.column("SELECT conversation FROM selections"), std::vector<std::string>{conv});
    EXPECT_EQ(route_channel_key(h.channels(), "user-1", route_one).error().code, "AI_CHANNEL_MISSING");
    // Because its row was kept, the conversation reports the missing channel. Had the row been
    // deleted too, it would have fallen back to the default or to hosted without telling the user.
    EXPECT_EQ(channel_route_resolve(h.channels(), "user-1", conv).error().code, "AI_CHANNEL_MISSING");
}

TEST(ChannelKeys, AKeyTheStoreCannotHoldStoresNothingAndAnUnreachableStoreSaysSo) {
    ChannelHarness h;
    // The two lengths sit on either side of the limit: 1280 code units are stored and 1281 are
    // refused.
    const std::string fits(1280, 'k'), too_long(1281, 'k');
    EXPECT_TRUE(h.call("ai_channel_save", fmt::format(R"({{"draft":{{"name":"a","baseUrl":"http://localhost/v1",
        "protocol":"responses","enabled":true,"models":[{}],"apiKey":"{}"}}}})", model_json("m"), fits)).ok);
    // 641 characters beyond the basic plane are 1282 UTF-16 code units.
    std::string wide;
    // Counted as characters, 641 would be well within the limit, so this key is refused only when
    // its length is measured in UTF-16 units.
    for (int i = 0; i < 641; ++i) wide += "😀";
    for (const auto& key : {too_long, wide}) {
        EXPECT_TRUE(Rejected(h.call("ai_channel_save", fmt::format(R"({{"draft":{{"name":"b","baseUrl":"http://localhost/v1",
            "protocol":"responses","enabled":true,"models":[{}],"apiKey":"{}"}}}})", model_json("m"), key)),
                             "AI_KEY_STORAGE", "保存系统凭据失败，渠道未更新"));
    }
    // Only the channel with the 1280 character key remains. A failed key write must leave neither
    // a channel row nor a partial entry.
    EXPECT_EQ(h.keys().size(), 1u);
    EXPECT_EQ(h.column("SELECT COUNT(*) FROM channels"), std::vector<std::string>{"1"});

    // A store that cannot be reached gives the same refusal as a key that is too long, since in
    // both cases the channel was not saved.
    h.keys().set_unavailable(true);
    EXPECT_TRUE(Rejected(h.call("ai_channel_save", fmt::format(R"({{"draft":{{"name":"c","baseUrl":"http://localhost/v1",
        "protocol":"responses","enabled":true,"models":[{}],"apiKey":"k"}}}})", model_json("m"))),
                         "AI_KEY_STORAGE", "保存系统凭据失败，渠道未更新"));
    AiChannels none = h.channels();
    // Resetting the pointer affects this copy only. Having no store at all is answered with its
    // own message, before any entry is made.
    none.keys.reset();
    EXPECT_EQ(channel_key_entry(none, "ref").error(), CommandError("AI_KEY_STORAGE", "本机凭据不可用"));
}

TEST(ChannelList, LeavesAnUnreadableChannelOutNamesItAndRemovalDeletesIt) {
    ChannelHarness h;
    auto a = h.save("A", "key-a");
    auto b = h.save("B", "key-b");
    h.save("A", "", "", "http://127.0.0.1:9/v1", "chatCompletions", text_of(a, "id"));
    // The new body is valid JSON but not a channel, since its id is a number. Writing it by SQL
    // gets round the checks that a save would make.
    h.exec("UPDATE channels SET body='{\"id\":1}' WHERE id='" + text_of(b, "id") + "'");

    auto list = h.ok("ai_channels_list", "{}");
    ASSERT_EQ(list["channels"].as_array().size(), 1u);
    EXPECT_EQ(text_of(list["channels"].as_array()[0], "id"), text_of(a, "id"));
    // The id must come from the row's own column, because the damaged body no longer holds a
    // usable one.
    EXPECT_EQ(list["unreadableChannelIds"], json::Value(json::Array{text_of(b, "id")}));
    // A damaged channel is reported as damaged and not as missing, so the user is not told that it
    // was deleted.
    EXPECT_TRUE(Rejected(h.call("ai_model_select", fmt::format(R"({{"conversationId":"default","channelId":"{}","modelId":"m1"}})",
                                                             text_of(b, "id"))),
                         "AI_CHANNEL_STORAGE", "渠道配置损坏"));

    ASSERT_TRUE(h.call("ai_channel_remove", fmt::format(R"({{"channelId":"{}"}})", text_of(b, "id"))).ok);
    // Of two stored keys one is left. The damaged body no longer holds the key's reference, so
    // removal has to find it without reading the body.
    EXPECT_EQ(h.keys().size(), 1u);
    list = h.ok("ai_channels_list", "{}");
    // The member is left out when there is nothing to report, instead of being sent as an empty
    // array.
    EXPECT_EQ(list.find("unreadableChannelIds"), nullptr);
    EXPECT_TRUE(Rejected(h.call("ai_channel_remove", fmt::format(R"({{"channelId":"{}"}})", text_of(b, "id"))),
                         "AI_CHANNEL_MISSING", "渠道已被删除，请选择可用模型"));
}

TEST(ChannelList, AnswersNothingStoredAndSumsUsagePerChannelAndModel) {
    ChannelHarness h;
    // Listing works before anything has been saved. Without a stored selection the default is the
    // hosted route.
    EXPECT_EQ(h.ok("ai_channels_list", "{}"),
              json::parse(R"({"channels":[],"default":{"channelId":"hosted","modelId":"hosted"},"sponsors":[],
                              "sponsorsUpdatedAt":null,"usage":[]})").value());
    // The token counts are passed as text so that a case can store a JSON null.
    auto add = [&](std::string id, std::string state, std::string in, std::string out, bool known) {
        h.exec(fmt::format("INSERT INTO generations VALUES('user-1','{}','{{\"channelId\":\"c1\",\"selectedModel\":\"m1\","
                           "\"state\":\"{}\",\"inputTokens\":{},\"outputTokens\":{},\"usageKnown\":{}}}',1,1)",
                           id, state, in, out, known ? "true" : "false"));
    };
    add("g1", "settled", "10", "3", true);
    add("g2", "settled", "5", "null", false);
    add("g3", "incomplete", "1", "1", true);
    add("g4", "failed", "100", "100", true);
    add("g5", "streaming", "100", "100", true);
    auto usage = h.ok("ai_channels_list", "{}")["usage"];
    // Settled and incomplete records count, failed and streaming ones do not. Input is 10 + 5 + 1
    // = 16. Output is 3 + 1 = 4, with the null adding nothing. That makes 3 requests, of which g3
    // is the incomplete one and g2 the one with unknown usage.
    EXPECT_EQ(usage, json::parse(R"([{"channelId":"c1","incompleteRequests":1,"inputTokens":16,"model":"m1",
        "outputTokens":4,"requests":3,"unknownUsageRequests":1}])").value());
    h.exec("INSERT INTO generations VALUES('user-1','g6','{\"state\":\"settled\"}',1,1)");
    // A settled record that lacks its channel and model fails the whole list. An unreadable
    // channel is only left out, but totals that silently miss a record would be wrong.
    EXPECT_TRUE(Rejected(h.call("ai_channels_list", "{}"), "AI_CHANNEL_STORAGE", "模型配置记录不可用"));
}

TEST(ModelSelection, InheritsTheDefaultOnceAndPinsExistingConversationsToHosted) {
    ChannelHarness h;
    auto c = h.save("A", "key-a", model_json("m1") + "," + model_json("m2"));
    const std::string id = text_of(c, "id");
    h.ok("ai_model_select", fmt::format(R"({{"conversationId":"default","channelId":"{}","modelId":"m2"}})", id));
    // Two spellings of a UUID are used on purpose, one without hyphens in capitals and one in
    // braces. Both must be accepted.
    const std::string fresh = "6F0C4B1E0A514A0E9D5C5A7F6B0E9A11", old = "{6f0c4b1e-0a51-4a0e-9d5c-5a7f6b0e9a12}";
    // The first resolution of a conversation stores what it inherits, so this call fixes m2 for
    // it.
    EXPECT_EQ(h.ok("ai_model_selection", fmt::format(R"({{"conversationId":"{}","existingConversation":false}})", fresh)),
              json::Value(json::Object{{"channelId", id}, {"modelId", "m2"}}));
    // A conversation that existed before and has no row is pinned to hosted, although the default
    // at this point is m2. Its later turns must not move to a personal channel unasked.
    EXPECT_EQ(h.ok("ai_model_selection", fmt::format(R"({{"conversationId":"{}","existingConversation":true}})", old)),
              json::Value(json::Object{{"channelId", "hosted"}, {"modelId", "hosted"}}));
    // A later default does not move a conversation that already resolved.
    h.ok("ai_model_select", fmt::format(R"({{"conversationId":"default","channelId":"{}","modelId":"m1"}})", id));
    // The flag now says existing, yet the answer is still m2, because a stored row wins over both
    // the flag and the new default.
    EXPECT_EQ(h.ok("ai_model_selection", fmt::format(R"({{"conversationId":"{}","existingConversation":true}})", fresh)),
              json::Value(json::Object{{"channelId", id}, {"modelId", "m2"}}));

    // "default" is a valid target for `ai_model_select` but not a conversation that can be
    // resolved. The last id is one digit short, and its full form is accepted below.
    for (const char* bad : {"default", "not-a-uuid", "urn:uuid:6f0c4b1e-0a51-4a0e-9d5c-5a7f6b0e9a1"})
        EXPECT_TRUE(Rejected(h.call("ai_model_selection", fmt::format(R"({{"conversationId":"{}"}})", bad)),
                             "AI_CHANNEL_INVALID", "会话标识无效"));
    EXPECT_TRUE(conversation_id_valid("urn:uuid:6f0c4b1e-0a51-4a0e-9d5c-5a7f6b0e9a11"));

    // Refusals leave the old row; a disabled channel is refused.
    EXPECT_TRUE(Rejected(h.call("ai_model_select", fmt::format(R"({{"conversationId":"{}","channelId":"{}","modelId":"m9"}})", fresh, id)),
                         "AI_MODEL_MISSING", "所选模型已被移除，请重新选择"));
    // This save turns the channel off and also drops m2 from its models.
    h.ok("ai_channel_save", fmt::format(R"({{"draft":{{"id":"{}","name":"A","baseUrl":"http://127.0.0.1:9/v1",
        "protocol":"chatCompletions","enabled":false,"models":[{}]}}}})", id, model_json("m1")));
    // Model m1 is still configured, so the refusal can only come from the channel being disabled.
    EXPECT_TRUE(Rejected(h.call("ai_model_select", fmt::format(R"({{"conversationId":"{}","channelId":"{}","modelId":"m1"}})", fresh, id)),
                         "AI_CHANNEL_DISABLED", "该渠道已停用，请选择其他模型"));
    // The row is found under the id exactly as it was sent, in capitals and without hyphens. It
    // still names m2, as neither refused selection touched it.
    EXPECT_EQ(h.column("SELECT model FROM selections WHERE conversation='" + fresh + "'"), std::vector<std::string>{"m2"});
}

TEST(ModelSelection, TwoProcessesResolvingOneNewConversationKeepOneRow) {
    ChannelHarness h;
    // Writing the default first creates the store before the fork, so the children compete only
    // for the conversation's row and not for the schema.
    h.ok("ai_model_select", R"({"conversationId":"default","channelId":"hosted","modelId":"hosted"})");
    const std::string conv = "0c0c4b1e-0a51-4a0e-9d5c-5a7f6b0e9a11";
    // Separate processes share only the file: each child has its own lock and connection.
    std::vector<pid_t> children;
    for (int i = 0; i < 4; ++i) {
        pid_t pid = ::fork();
        if (pid == 0) {
            AiChannels own = h.channels();
            own.store_lock = std::make_shared<std::mutex>();
            // The child hands its result back through its exit code, as a failed expectation there
            // would never reach the parent. It leaves by `_exit`, so the harness destructor does
            // not delete the folder while the other children still use it.
            auto route = channel_route_resolve(own, "user-1", conv);
            ::_exit(route && route->billingScope == "hosted" ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A child that crashed or was killed by a signal has no exit code, so a normal exit is
        // checked first.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // Four resolutions must end in one row, so a child that loses the race takes the row that is
    // already there.
    EXPECT_EQ(h.column("SELECT COUNT(*) FROM selections WHERE conversation='" + conv + "'"), std::vector<std::string>{"1"});
}

TEST(Routes, ViewsOfPersonalAndSponsoredRoutesAndTheStoredForm) {
    records::ChannelModel model{"m1", "M", 32000, 4096, {"text", "image"}, "adaptive"};
    records::Channel channel{"c1", "Mine", "https://x.test/v1", "anthropic", true, {model}, "ref", "rev"};
    records::RouteSnapshot personal{"u", "personal", channel, model, std::nullopt};
    // The whole text is compared, so the members' names and their sorted order are fixed.
    // `reasoning` is true because the model has a thinking mode.
    EXPECT_EQ(json::to_text(route_snapshot_to_json(personal)),
              R"({"billingScope":"personal","channelId":"c1","channelRevision":"rev","contextWindow":32000,)"
              R"("contextWindowSource":"channelConfiguration","inputModalities":["text","image"],"maxOutputTokens":4096,)"
              R"("model":"m1","protocol":"anthropic","providerName":"Mine","reasoning":true})");
    model.thinking.reset();
    records::RouteSnapshot sponsored{"u", "sponsored", std::nullopt, model, records::SponsorRoute{"s1", "S", "r", "gemini"}};
    auto caps = route_snapshot_to_json(sponsored);
    // The prefix is the same one that `route_validate` accepts, so the id in this view can name
    // the sponsor again.
    EXPECT_EQ(caps["channelId"], json::Value("sponsor:s1"));
    EXPECT_EQ(caps["contextWindowSource"], json::Value("gatewayConfigured"));
    EXPECT_EQ(caps["reasoning"], json::Value(false));
    // Only the route's chosen model loses its thinking mode, while the copy in the channel's list
    // keeps "adaptive". The null below therefore shows that the snapshot takes it from the chosen
    // model.
    personal.model = model;
    auto snapshot = route_provider_snapshot(personal);
    EXPECT_TRUE(snapshot["thinking"].is_null());
    // The worker's snapshot does carry the key's reference, which the capability view above leaves
    // out.
    EXPECT_EQ(snapshot["credentialRef"], json::Value("ref"));

    // Absent parts of a route are not written at all, so a hosted route is stored as just two
    // members.
    EXPECT_EQ(route_snapshot_text(hosted_route_snapshot("u")), R"({"ownerId":"u","billingScope":"hosted"})");
    EXPECT_EQ(route_snapshot_read(route_snapshot_text(personal)), personal);
    // Without a billing scope the text is not a route, and reading gives nothing instead of
    // assuming one.
    EXPECT_FALSE(route_snapshot_read(R"({"ownerId":"u"})"));
    // A stored sponsor without a protocol is still readable and is taken to use chatCompletions.
    EXPECT_EQ(route_snapshot_read(R"({"ownerId":"u","billingScope":"sponsored","sponsor":{"id":"s","name":"n","revision":"r"}})")
                  ->sponsor->protocol,
              "chatCompletions");
}

TEST(RouteValidation, SponsorsChannelsAndTheHostedRouteInTheirOrder) {
    ChannelHarness h;
    const std::string rev(64, 'a');
    auto sponsor = [&](std::string id, bool enabled, std::string starts, std::string ends) {
        return fmt::format(R"({{"id":"{}","name":"S {}","description":"","revision":"{}","enabled":{},"startsAt":{},"endsAt":{},
            "models":[{}],"billingScope":"sponsored","usage":{{"quotaEnforced":false,"committedTokens":0,"reservedTokens":0,
            "pendingReconcile":0}}}})", id, id, rev, enabled ? "true" : "false", starts, ends, model_json("sm", 32000, 4096));
    };
    // The disabled sponsor is also past its end, and three of the cases below ask for a model that
    // does not exist. These double faults show which check comes first.
    const std::string catalogue = "{\"sponsors\":[" + sponsor("live", true, "null", "null") + "," +
                                  sponsor("off", false, "\"2000-01-01T00:00:00Z\"", "\"2001-01-01T00:00:00Z\"") + "," +
                                  sponsor("later", true, "\"2030-01-01T00:00:00Z\"", "null") + "," +
                                  sponsor("over", true, "null", "\"2020-01-01T00:00:00Z\"") + "]}";
    auto db = h.db();
    auto st = db.prepare("INSERT INTO sponsored_catalog VALUES('user-1',?,'2025-01-01T00:00:00+00:00')").value();
    ASSERT_TRUE(st.bind(1, catalogue).run());
    // A fixed instant keeps the sponsors' windows in the same state whenever the test is run.
    const auto now = parse_rfc3339("2025-06-01T00:00:00Z").value();
    struct Case {
        std::string channel, model, code;
    };
    // Disabled is reported before the time window, and the window before the model: "off" and
    // "later" with the unknown model xx do not answer SPONSOR_MODEL_MISSING. The hosted id is
    // matched by its exact case, and "sponsor" without the colon is looked up as an ordinary
    // channel id. With the colon but no id it is an unavailable sponsor.
    const Case cases[] = {
        {"hosted", "", ""},
        {"sponsor:live", "sm", ""},
        {"sponsor:live", "xx", "SPONSOR_MODEL_MISSING"},
        {"sponsor:", "sm", "SPONSOR_UNAVAILABLE"},
        {"sponsor:off", "xx", "SPONSOR_DISABLED"},
        {"sponsor:later", "xx", "SPONSOR_NOT_STARTED"},
        {"sponsor:over", "sm", "SPONSOR_ENDED"},
        {"Hosted", "m", "AI_CHANNEL_MISSING"},
        {"sponsor", "m", "AI_CHANNEL_MISSING"},
    };
    for (const auto& c : cases) {
        auto route = route_validate(db, "user-1", c.channel, c.model, now);
        // An empty code stands for a route that was accepted.
        EXPECT_EQ(route ? std::string() : route.error().code, c.code) << c.channel;
    }
    auto sponsored = route_validate(db, "user-1", "sponsor:live", "sm", now).value();
    EXPECT_TRUE(sponsored.sponsored_complete());
    EXPECT_EQ(sponsored.sponsor->revision, rev);
    // The end instant itself has ended; the start instant itself has started.
    EXPECT_EQ(route_validate(db, "user-1", "sponsor:over", "sm", parse_rfc3339("2020-01-01T00:00:00Z").value()).error().code,
              "SPONSOR_ENDED");
    // The window includes its start and excludes its end, so a sponsor whose end equals another's
    // start would hand over without a gap or an overlap.
    EXPECT_TRUE(route_validate(db, "user-1", "sponsor:later", "sm", parse_rfc3339("2030-01-01T00:00:00Z").value()));
}

// A sponsored route of user-1, and the conversation the active route tests run it in.
constexpr const char* kRouteConversation = "1c0c4b1e-0a51-4a0e-9d5c-5a7f6b0e9a11";
// The scope differs from the hosted fallback, so `billingScope` alone tells whether a lookup found
// the running turn. The route also needs no saved channel or key.
records::RouteSnapshot sponsored_route() {
    return {"user-1", "sponsored", std::nullopt, records::ChannelModel{"sm", "S", 32000, 4096, {"text"}, std::nullopt},
            records::SponsorRoute{"s", "S", "r", "chatCompletions"}};
}

TEST(ActiveRoutes, ThisProcessKeepsItsTurnsAndOtherProcessesOnlyFreshRowsOfTheirLiveWriter) {
    ChannelHarness h;
    const std::string conv = kRouteConversation;
    const auto route = sponsored_route();
    {
        auto guard = active_route_register(h.channels(), "run-1", conv, route);
        ASSERT_TRUE(guard);
        // Registering the same run again replaces its row and adds none. Both guards stay alive to
        // the end of the block, so the run's rows are removed twice, which must do no harm.
        auto again = active_route_register(h.channels(), "run-1", conv, route);
        EXPECT_EQ(h.column("SELECT COUNT(*) FROM active_routes"), std::vector<std::string>{"1"});
        // Live in this process whatever the age of its row.
        EXPECT_EQ(active_routes_for_conversation(h.channels(), "user-1", conv, UtcTime::now().seconds + 3600).value(), route);
        // The conversation is the same but the owner is not, so the running turn is not passed on
        // and the lookup ends at the hosted route.
        EXPECT_EQ(active_routes_for_conversation(h.channels(), "user-2", conv)->billingScope, "hosted");
    }
    EXPECT_TRUE(h.column("SELECT run FROM active_routes").empty());
    EXPECT_TRUE(h.column("SELECT key FROM writer_starts").empty());

    // Rows of another process: a live writer, then that writer gone, then its id reused.
    process::Launch launch;
    // The writer has to be a real process, since both its being alive and its start time are
    // checked. The sleep is long enough to outlast the cases below.
    launch.argv = {"sleep", "30"};
    auto writer = process::Child::start(launch).value();
    const auto body = route_snapshot_text(route);
    // Replaces whatever rows are there with one route and its writer's start, as another process
    // would have left them. The start is kept as a signed number because SQLite has no unsigned
    // integers.
    auto put = [&](std::int64_t pid, std::int64_t created, std::uint64_t start) {
        auto db = h.db();
        ASSERT_TRUE(db.exec("DELETE FROM active_routes; DELETE FROM writer_starts;"));
        auto st = db.prepare("INSERT INTO active_routes VALUES('user-1','run-x',?,?,?,?)").value();
        ASSERT_TRUE(st.bind(1, conv).bind(2, body).bind(3, pid).bind(4, created).run());
        auto side = db.prepare("INSERT INTO writer_starts VALUES('route','run-x',?,?)").value();
        ASSERT_TRUE(side.bind(1, pid).bind(2, static_cast<std::int64_t>(start)).run());
    };
    // The lookup gets this instant as its clock, so the ages in the cases are exact and do not
    // depend on how fast the test runs.
    const std::int64_t now = 2'000'000'000;
    // The start time tells the writer from a later process that was given the same id. A zero
    // would leave nothing to compare, so the test stops there.
    const auto start = process_start_ticks(writer.pid());
    ASSERT_NE(start, 0u);
    struct Case {
        std::int64_t age;
        std::uint64_t start;
        bool inherited;
    };
    // A row is inherited up to an age of 899 s and no longer at 900 s. A row dated 5 s ahead still
    // counts, so a small clock difference does not hide a running turn. A start that is one tick
    // off stands for a reused process id and is ignored even though the row is fresh.
    for (const auto& c : {Case{899, start, true}, Case{900, start, false}, Case{-5, start, true}, Case{10, start + 1, false}}) {
        put(writer.pid(), now - c.age, c.start);
        auto got = active_routes_for_conversation(h.channels(), "user-1", conv, now).value();
        EXPECT_EQ(got.billingScope, c.inherited ? "sponsored" : "hosted") << c.age << " " << c.start;
    }
    put(writer.pid(), now - 10, start);
    h.exec("UPDATE active_routes SET body='{\"ownerId\":1}'");
    // A fresh row of a live writer that cannot be read is an error. Falling back to hosted would
    // run the new work on another route than its parent's.
    EXPECT_EQ(active_routes_for_conversation(h.channels(), "user-1", conv, now).error(),
              CommandError("AI_CHANNEL_STORAGE", "父任务渠道不可读"));
    // The row is put back in readable form, so the writer's end is the only reason left for the
    // hosted answer.
    put(writer.pid(), now - 10, start);
    writer.kill();
    EXPECT_EQ(active_routes_for_conversation(h.channels(), "user-1", conv, now)->billingScope, "hosted");
}

// A route is stored with its writer's start or not at all: a row without it would be read as
// a stale writer's.
TEST(ActiveRoutes, ARouteWhoseWriterStartCannotBeStoredLeavesNoRow) {
    ChannelHarness h;
    const std::string conv = kRouteConversation;
    const auto route = sponsored_route();
    // The guard is a temporary and ends with this statement, so run-1 leaves no rows behind. The
    // trigger below can only be created on a table that exists.
    ASSERT_TRUE(active_route_register(h.channels(), "run-1", conv, route));
    // The trigger is stored in the schema, so it also acts on the connection that the next
    // registration uses. It makes the insert of the writer's start fail while the route's own
    // insert is still allowed.
    h.exec("CREATE TRIGGER refuse_start BEFORE INSERT ON writer_starts BEGIN SELECT RAISE(ABORT, 'refused'); END");
    auto refused = active_route_register(h.channels(), "run-2", conv, route);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "AI_CHANNEL_STORAGE");
    // The insert into `active_routes` was not blocked, so an empty table shows that both inserts
    // succeed or fail together.
    EXPECT_TRUE(h.column("SELECT run FROM active_routes").empty());
    // Its guard's removal of both rows still runs whole.
    h.exec("DROP TRIGGER refuse_start");
    {
        auto guard = active_route_register(h.channels(), "run-3", conv, route);
        ASSERT_TRUE(guard);
        // While the guard lives, each table holds one row under the same run. After the block both
        // must be gone, so neither outlives the other.
        EXPECT_EQ(h.column("SELECT run FROM active_routes"), std::vector<std::string>{"run-3"});
        EXPECT_EQ(h.column("SELECT key FROM writer_starts"), std::vector<std::string>{"run-3"});
    }
    EXPECT_TRUE(h.column("SELECT run FROM active_routes").empty());
    EXPECT_TRUE(h.column("SELECT key FROM writer_starts").empty());
}

}  // namespace
}  // namespace tellan::ai_channels

namespace tellan::ai_channels {
namespace {

// The base URL check normalises as the WHATWG parser of Node does.
TEST(BaseUrl, NormalisesAsNodesUrlParser) {
    const std::vector<std::string> inputs = {
        " https://Example.COM:443/v1/ ", "http://localhost:8080/v1", "https://x.test/a/../v1", "https://x.test/v1//",
        "http://[::1]:9/v1",             "https://x.test",           "HTTPS://x.test/V1",      "https://x.test/%7efoo/./b",
        "https://x.test:8443/a%20b",     "http://127.0.0.1/v1/",     "https://x.test/v1/chat/completions/"};
    std::string script = "for (const t of JSON.parse(process.argv[1])) console.log(new URL(t.trim()).href.replace(/\\/+$/, ''));";
    process::Launch launch;
    // The inputs travel as one JSON argument. With `-e` there is no script path, so
    // `process.argv[1]` is already that argument, and no shell is involved that would need
    // quoting.
    launch.argv = {"node", "-e", script, json::to_text(json::to_value(inputs))};
    // PATH is kept so that `node` can be found. The test fails, and is not skipped, on a machine
    // without it.
    launch.keep_env = {"PATH"};
    launch.out = process::Stream::Pipe;
    auto node = process::run(launch, std::chrono::seconds(30));
    ASSERT_TRUE(node && node->exit.ok());
    std::string ours;
    // A refusal gets a line of its own, so the two outputs stay aligned and the comparison shows
    // which input differs. The last input ends in an endpoint path and must still be normalised,
    // so refusing such paths is left to the save.
    for (const auto& input : inputs) ours += records::normalize_channel_base_url(input).value_or("refused") + "\n";
    EXPECT_EQ(ours, node->out);
}

}  // namespace
}  // namespace tellan::ai_channels
