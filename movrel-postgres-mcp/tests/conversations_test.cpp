// The conversation store on its own (derived texts, owners, migration, ids,
// file modes) and its routes over curl against the server program.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "child_process.hpp"
#include "conversations/store.hpp"
#include "pg_server.hpp"
#include "rest_server.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/sqlite/database.hpp"

namespace movrel::testing {
namespace {

namespace json = tellan::json;
namespace conv = movrel::conversations;
using namespace std::chrono_literals;

// Test input is written as JSON text and goes through the real decoder, so `null` gives a list
// without a value, which differs from `[]`. A decoding failure is recorded and an empty `Messages`
// is returned, so the calling test runs on and can report its other checks too.
conv::Messages messages(std::string_view text) {
    auto parsed = json::parse(text);
    EXPECT_TRUE(parsed) << text;
    auto m = conv::DecodeMessages(*parsed);
    EXPECT_TRUE(m) << text;
    return m ? *m : conv::Messages{};
}

// Builds a list with one user message. The text is pasted in without JSON escaping, so it must
// hold no quotes, backslashes or control characters; the doubled braces are fmt's way of writing
// single ones.
std::string user_text(const std::string& s) { return fmt::format(R"([{{"role":"user","content":"{}"}}])", s); }

// Keeps the nine permission bits only. A path that can't be read gives -1, which equals no octal
// mode, so a missing file fails the comparison instead of passing by accident.
int mode_of(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 0777);
}

// The process id in the name keeps test programs that run at the same time apart. Whatever an
// earlier run left there is deleted, and the directory is not created again: the store or
// `write_old_file` has to do that. A second call with the same name therefore wipes the first
// call's files.
std::string temp_dir(const std::string& name) {
    auto dir = (std::filesystem::temp_directory_path() / fmt::format("pgmcp-{}-{}", name, ::getpid())).string();
    std::filesystem::remove_all(dir);
    return dir;
}

// A clock that moves one millisecond per reading.
conv::Clock stepping_clock(std::int64_t start_ns = 1'765'000'000'000'000'000) {
    // The counter sits behind a shared pointer because an atomic can't be copied, while copies of
    // the clock must go on counting together. `fetch_add` returns the value before the addition,
    // so the first reading is `start_ns` itself and each later one is strictly greater.
    auto now = std::make_shared<std::atomic<std::int64_t>>(start_ns);
    return [now] { return conv::Instant(std::chrono::nanoseconds(now->fetch_add(1'000'000))); };
}

// Pins two limits, both counted in bytes. A title of up to 50 bytes stays whole and a longer one
// becomes 47 bytes plus "..."; a preview does the same at 100 and 97. A cut that would fall inside
// a UTF-8 character moves back to the start of that character.
TEST(ConversationStore, DerivedTitleAndPreview) {
    const std::string a47(47, 'a'), a50(50, 'a'), a51(51, 'a'), b97(97, 'b'), b100(100, 'b'), b101(101, 'b');
    // "é" is two bytes; at byte 46 it straddles the 47-byte cut.
    const std::string split46 = std::string(46, 'x') + "\xC3\xA9zzzz";
    // 96 + 3 + 4 = 103 bytes, just over the preview limit. A cut at 97 would keep only the first
    // byte of the euro sign, so the expected preview stops at 96.
    const std::string split96 = std::string(96, 'y') + "\xE2\x82\xACzzzz";  // "€" is three bytes
    // The later rows fix which message is used. The title looks at the first user message alone
    // and falls back when its content is a block list or empty. The preview passes over the block
    // list to "later", but stops at an empty string and does not go on to "second". Roles are
    // compared with case, so "User" is no user.
    struct Case {
        std::string messages, title, preview;
    } cases[] = {
        {user_text("hello"), "hello", "hello"},
        {user_text(a50), a50, a50},
        {user_text(a51), a47 + "...", a51},
        {user_text(split46), std::string(46, 'x') + "...", split46},
        {user_text(b100), b100.substr(0, 47) + "...", b100},
        {user_text(b101), b101.substr(0, 47) + "...", b97 + "..."},
        {user_text(split96), std::string(47, 'y') + "...", std::string(96, 'y') + "..."},
        {R"([{"role":"user","content":[{"type":"text","text":"x"}]},{"role":"user","content":"later"}])",
         "New conversation", "later"},
        {R"([{"role":"assistant","content":"hi"}])", "New conversation", ""},
        {R"([{"role":"user","content":""},{"role":"user","content":"second"}])", "New conversation", ""},
        {R"([{"role":"User","content":"case"}])", "New conversation", ""},
        {"null", "New conversation", ""},
    };
    for (const auto& c : cases) {
        auto m = messages(c.messages);
        EXPECT_EQ(conv::DeriveTitle(m), c.title) << c.messages;
        EXPECT_EQ(conv::DerivePreview(m), c.preview) << c.messages;
    }
}

// The stored form drops trailing zeros from the fraction, and the whole fraction when it is zero:
// 500,000,000 ns becomes ".5" and 10 ns becomes ".00000001". Each text must parse back to the
// exact nanosecond, or a value would shift each time it is read and written.
TEST(ConversationStore, StoredInstantsOrderAsTextAndReadBack) {
    using std::chrono::nanoseconds;
    struct Case {
        std::int64_t ns;
        std::string text;
    } cases[] = {
        {1'765'000'000'000'000'000, "2025-12-06 05:46:40 +0000 UTC"},
        {1'765'000'000'500'000'000, "2025-12-06 05:46:40.5 +0000 UTC"},
        {1'765'000'000'123'456'789, "2025-12-06 05:46:40.123456789 +0000 UTC"},
        {1'765'000'000'000'000'010, "2025-12-06 05:46:40.00000001 +0000 UTC"},
    };
    std::string previous;
    for (const auto& c : cases) {
        conv::Instant t{nanoseconds(c.ns)};
        EXPECT_EQ(conv::FormatStoredInstant(t), c.text);
        auto back = conv::ParseStoredInstant(c.text);
        ASSERT_TRUE(back) << c.text;
        EXPECT_EQ(*back, t);
    }
    // Text order is time order, fractions of different lengths included.
    EXPECT_LT(std::string(cases[0].text), cases[3].text);
    // This works without padding because a space sorts before "." and before the digits. "40
    // +0000" comes before "40.00000001", then the digits decide: 0 before 1 before 5. A fraction
    // that merely begins another one, as .1 begins .12, also sorts first, since its next character
    // is the space.
    EXPECT_LT(std::string(cases[3].text), cases[2].text);
    EXPECT_LT(std::string(cases[2].text), cases[1].text);
    // Text in another form gives no value, not some default time.
    EXPECT_FALSE(conv::ParseStoredInstant("yesterday"));
}

// One store carries the whole test, and the steps build on each other: the counts near the end
// include every conversation created on the way. The stepping clock makes each write later than
// the one before, which the strict time comparison and the list order depend on.
TEST(ConversationStore, OwnersRenamesListsAndStoredForm) {
    // Neither "nested" nor "data" exists yet, so the store has to create the missing parents as
    // well.
    auto dir = temp_dir("conv-store") + "/nested/data";
    auto store = conv::Store::NewStore(dir, stepping_clock());
    ASSERT_TRUE(store) << store.error().message;
    auto& s = **store;
    // Conversations are private text, so both the directory and the file must be closed to group
    // and others.
    EXPECT_EQ(mode_of(dir), 0700);
    EXPECT_EQ(mode_of(dir + "/conversations.db"), 0600);

    // The first message carries an unknown key and three empty values, the second an object whose
    // keys are out of order. Both are there for the check of the stored text below. The title
    // keeps the plain characters; escapes belong to the JSON form only.
    auto first = s.Create("alice", "anthropic", "m1", "db1",
                          messages(R"([{"role":"user","content":"Plan <b> & go","extra":1,"isError":false,
                                        "timestamp":"","activity":[]},
                                       {"role":"assistant","content":{"z":1,"a":[2]},"activity":[{"k":"v"}],"isError":true}])"));
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(first->title, "Plan <b> & go");

    // Only the record's keys, empties left out, objects in key order, HTML escapes.
    {
        // Reads the column through a connection of its own, because `Get` would decode the text
        // and hide how it was written. The block ends the statement and the connection before the
        // store writes again.
        auto raw = tellan::sqlite::Database::open(dir + "/conversations.db");
        ASSERT_TRUE(raw);
        auto st = raw->prepare("SELECT messages FROM conversations WHERE id = ?");
        ASSERT_TRUE(st);
        st->bind(1, first->id);
        ASSERT_TRUE(st->step().value_or(false));
        EXPECT_EQ(st->column_text(0),
                  R"([{"role":"user","content":"Plan \u003cb\u003e \u0026 go"},)"
                  R"({"role":"assistant","content":{"a":[2],"z":1},"activity":[{"k":"v"}],"isError":true}])");
    }

    // Another user reaches nothing of alice's.
    auto got = s.Get(first->id, "bob");
    // `Get` gives bob the same message as for an id that doesn't exist, so the answer doesn't tell
    // him that the conversation is there.
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "conversation not found");
    // `Update` does tell the two cases apart: "access denied" for another user's row,
    // "conversation not found" for an unknown id such as conv_1 below. The routes turn these into
    // 403 and 404, so the texts matter to callers.
    auto upd = s.Update(first->id, "bob", "", "", "", messages(user_text("mine")));
    ASSERT_FALSE(upd);
    EXPECT_EQ(upd.error().message, "access denied");
    // `Rename` and `Delete` use one message for both cases.
    EXPECT_EQ(s.Rename(first->id, "bob", "x").error().message, "conversation not found or access denied");
    EXPECT_EQ(s.Delete(first->id, "bob").error().message, "conversation not found or access denied");
    EXPECT_EQ(s.Update("conv_1", "alice", "", "", "", {}).error().message, "conversation not found");
    // Having nothing to delete is a success with a count of zero. It also shows that alice's row
    // is not touched.
    EXPECT_EQ(s.DeleteAll("bob").value(), 0);

    // A renamed title survives updates; provider and the rest are replaced.
    ASSERT_TRUE(s.Rename(first->id, "alice", "  My trip  "));
    // Empty arguments are stored as they are and do not mean "leave unchanged": the provider goes
    // from "anthropic" to "". The chosen title stays although the messages are new, and its outer
    // spaces are not trimmed.
    auto after = s.Update(first->id, "alice", "", "", "", messages(user_text("something else")));
    ASSERT_TRUE(after) << after.error().message;
    EXPECT_EQ(after->title, "  My trip  ");
    EXPECT_EQ(after->provider, "");
    EXPECT_EQ(after->created_at, first->created_at);
    EXPECT_GT(after->updated_at, first->updated_at);

    // A derived title follows the messages; no list stores null.
    auto second = s.Create("alice", "", "", "", messages(user_text("one")));
    ASSERT_TRUE(second);
    // `{}` is a list without a value, and `Update` accepts it. With no messages to derive from,
    // the title goes back to "New conversation"; the next update derives it again, as nobody has
    // renamed this one.
    auto nulled = s.Update(second->id, "alice", "", "", "", {});
    ASSERT_TRUE(nulled);
    EXPECT_FALSE(nulled->messages.has_value());
    EXPECT_EQ(nulled->title, "New conversation");
    jsontext::Out out;
    conv::WriteConversation(out, *nulled);
    // The key must be present with null, not left out.
    EXPECT_NE(out.Text().find(R"("messages":null)"), std::string::npos) << out.Text();
    auto derived = s.Update(second->id, "alice", "", "", "", messages(user_text("two")));
    EXPECT_EQ(derived->title, "two");

    // Limits and offsets; most recently updated first.
    for (int i = 0; i < 118; ++i) ASSERT_TRUE(s.Create("alice", "", "", "", messages(user_text(fmt::format("n{}", i)))));
    // 120 rows exist here: the first two and the 118 just made. A limit of zero or less means 50,
    // and one above 100 is cut to 100. Offset 115 leaves 120 - 115 = 5 rows, and an offset past
    // the end gives an empty list, not an error.
    struct Page {
        std::int64_t limit, offset;
        std::size_t count;
    } pages[] = {{0, 0, 50}, {-3, 0, 50}, {250, 0, 100}, {10, 115, 5}, {10, 500, 0}};
    for (const auto& p : pages) {
        auto list = s.List("alice", p.limit, p.offset);
        ASSERT_TRUE(list);
        EXPECT_EQ(list->size(), p.count) << p.limit << " " << p.offset;
    }
    // The loop's last two creates read the clock last, so they lead the list.
    auto top = s.List("alice", 2, 0).value();
    EXPECT_EQ(top[0].preview, "n117");
    EXPECT_EQ(top[1].preview, "n116");
    EXPECT_TRUE(s.List("bob", 10, 0).value().empty());
    EXPECT_EQ(s.DeleteAll("alice").value(), 120);
    ASSERT_TRUE(s.Close());
    // `dir` is only the innermost level. Asking for the name again gives the root of the tree, so
    // the parents go too.
    std::filesystem::remove_all(temp_dir("conv-store"));
}

// An id is "conv_" plus the clock's nanoseconds. With the clock standing still every create starts
// from the same id, so the store has to find a free one each time, against rows already in the
// file as well as against other threads.
TEST(ConversationStore, IdsNeverCollide) {
    auto dir = temp_dir("conv-ids");
    // Static, so that the clock lambdas can use it without a capture.
    static constexpr std::int64_t fixed = 1'765'000'000'000'000'000;
    {
        // A row left by an earlier run already holds the id the clock gives next.
        auto store = conv::Store::NewStore(dir, [] { return conv::Instant(std::chrono::nanoseconds(fixed)); });
        ASSERT_TRUE(store);
        // Takes conv_1765000000000000000. The store goes away with the block, so the next one
        // meets this id only through the file, as after a restart.
        ASSERT_TRUE((*store)->Create("carol", "", "", "", messages(user_text("old"))));
    }
    auto store = conv::Store::NewStore(dir, [] { return conv::Instant(std::chrono::nanoseconds(fixed)); });
    ASSERT_TRUE(store);
    std::set<std::string> ids;
    std::mutex mu;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10; ++i) {
                // `Create` runs outside the lock on purpose, so that the threads really compete;
                // the mutex protects only the set. A failed ASSERT here ends this thread's lambda,
                // not the test.
                auto c = (*store)->Create("carol", "", "", "", messages(user_text("same instant")));
                ASSERT_TRUE(c) << c.error().message;
                std::lock_guard lock(mu);
                ids.insert(c->id);
            }
        });
    }
    for (auto& t : threads) t.join();
    // Four threads with ten creates each. A repeated id would be swallowed by the set and show up
    // as a smaller size.
    EXPECT_EQ(ids.size(), 40u);
    EXPECT_FALSE(ids.contains(fmt::format("conv_{}", fixed)));
    // The 40 new rows plus the old one. A row overwritten by a later create would be missing here
    // even if the ids looked distinct.
    EXPECT_EQ((*store)->List("carol", 100, 0).value().size(), 41u);
    std::filesystem::remove_all(dir);
}

// An old file: the table without the later columns, or with provider only.
void write_old_file(const std::string& dir, bool with_provider) {
    // Must run before a store opens the directory. The file is left at mode 0644, so a test can
    // see the store tighten the mode of a file it did not create.
    std::filesystem::create_directories(dir);
    auto db = tellan::sqlite::Database::open(dir + "/conversations.db");
    ASSERT_TRUE(db);
    // The extra column goes into the CREATE only. The INSERT names its columns, so the same
    // statement fits both table shapes.
    auto columns = with_provider ? std::string("provider TEXT DEFAULT '', ") : std::string();
    ASSERT_TRUE(db->exec(fmt::format(
        "CREATE TABLE conversations (id TEXT PRIMARY KEY, username TEXT NOT NULL, title TEXT NOT NULL, {}"
        "messages TEXT NOT NULL, created_at DATETIME NOT NULL, updated_at DATETIME NOT NULL);"
        "INSERT INTO conversations (id, username, title, messages, created_at, updated_at) VALUES "
        "('conv_100', 'alice', 'Old chat', '[{{\"role\":\"user\",\"content\":\"old question\"}}]', "
        "'2025-01-02 03:04:05.5 +0000 UTC', '2025-01-02 03:04:06 +0000 UTC');",
        columns)));
    ::chmod((dir + "/conversations.db").c_str(), 0644);
}

// Two shapes are needed because SQLite refuses to add a column that is already there. Adding the
// later columns as one group would work for the older shape and fail for the one with `provider`,
// so each has to be checked by itself.
TEST(ConversationStore, OldFilesGainEachMissingColumn) {
    for (bool with_provider : {false, true}) {
        auto dir = temp_dir("conv-old");
        write_old_file(dir, with_provider);
        auto store = conv::Store::NewStore(dir, stepping_clock());
        ASSERT_TRUE(store) << store.error().message;
        EXPECT_EQ(mode_of(dir + "/conversations.db"), 0600);
        auto old = (*store)->Get("conv_100", "alice");
        ASSERT_TRUE(old) << old.error().message;
        EXPECT_EQ(old->title, "Old chat");
        EXPECT_EQ(conv::FormatStoredInstant(old->created_at), "2025-01-02 03:04:05.5 +0000 UTC");
        // An older row's title counts as derived.
        auto updated = (*store)->Update("conv_100", "alice", "openai", "gpt", "db", messages(user_text("new start")));
        // Writes through the added columns; a column that was not added would make this fail.
        ASSERT_TRUE(updated) << with_provider << ": " << updated.error().message;
        EXPECT_EQ(updated->title, "new start");
        EXPECT_EQ(updated->model, "gpt");
        auto made = (*store)->Create("alice", "p", "m", "c", messages(user_text("fresh")));
        ASSERT_TRUE(made) << with_provider << ": " << made.error().message;
        (*store).reset();
        // A second start changes nothing.
        ASSERT_TRUE(conv::Store::NewStore(dir));
        std::filesystem::remove_all(dir);
    }
}

// Each of these is valid JSON, so the refusal has to come from the decoder's check of types and
// not from the parser. They go from the outside in: the body itself, its fields, then the keys of
// a message.
TEST(ConversationStore, RequestBodiesOfTheWrongShape) {
    const char* bad[] = {R"({"messages":{}})", R"({"messages":[1]})", R"({"provider":5})",
                         R"({"messages":[{"role":1}]})", R"({"messages":[{"isError":"yes"}]})",
                         R"({"messages":[{"activity":[1]}]})", "[]"};
    for (const char* text : bad) {
        auto v = json::parse(text);
        ASSERT_TRUE(v);
        EXPECT_FALSE(conv::DecodeChangeRequest(*v)) << text;
    }
    // Keys match without regard to case, null is accepted like a field that was not sent, and
    // unknown keys are passed over. A missing list stays without a value.
    auto ok = conv::DecodeChangeRequest(*json::parse(R"({"Provider":"p","connection":null,"unknown":[1]})"));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->provider, "p");
    EXPECT_FALSE(ok->messages.has_value());
}

// ---- The routes over curl against the server program ----

class ConversationRoutes : public RestServerTest {
protected:
    // Runs the server program as a one-off command on the same configuration. `sign_in` builds the
    // password by the same rule from the name, so the two have to change together.
    void add_user(const std::string& name) {
        auto r = RunChild({PGMCP_SERVER_BINARY, "-config", config_, "-add-user", "-username", name, "-password",
                           name + "-pw-123"},
                          EnvWith({}));
        ASSERT_EQ(r.exit_code, 0) << r.err;
    }

    // Signs in through the `authenticate_user` tool, which needs no bearer token. The tool's
    // answer is JSON inside a text field, so it is parsed twice: first the reply, then
    // result.content[0].text, which holds the token. Unreadable JSON gives an empty string, which
    // the caller checks for.
    std::string sign_in(const std::string& name) {
        auto r = curl("POST", "/mcp/v1", "",
                      fmt::format(R"({{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{{"name":"authenticate_user",)"
                                  R"("arguments":{{"username":"{0}","password":"{0}-pw-123"}}}}}})",
                                  name));
        auto reply = json::parse(r.body);
        if (!reply) return {};
        auto inner = json::parse((*reply)["result"]["content"].as_array().at(0)["text"].as_string());
        return inner ? (*inner)["session_token"].as_string() : std::string();
    }
};

// Users, token and the old database are all in place before the server starts, since the store
// opens and migrates the file at startup. The later steps share this one server, and the final
// counts depend on everything created and deleted before them.
TEST_F(ConversationRoutes, TwoUsersOverCurl) {
    add_user("alice");
    add_user("bob");
    // A token the server knows, but not a user's session; the table below expects the conversation
    // routes to refuse it.
    auto api_token = add_token();
    ASSERT_FALSE(api_token.empty());
    write_old_file(dir_ + "/data", false);

    auto server = start();
    ASSERT_FALSE(HasFailure());
    EXPECT_NE(server->Err().find("Conversation store: " + dir_ + "/data/conversations.db\n"), std::string::npos);
    EXPECT_EQ(mode_of(dir_ + "/data/conversations.db"), 0600);
    auto alice = sign_in("alice"), bob = sign_in("bob");
    ASSERT_FALSE(alice.empty());
    ASSERT_FALSE(bob.empty());

    // The migrated row is alice's.
    auto listed = curl("GET", "/api/conversations", alice);
    ASSERT_EQ(listed.status, 200) << listed.body;
    // The stored times come out in RFC 3339 form with the fraction kept, and a list entry carries
    // a preview in place of the messages.
    EXPECT_EQ(listed.body,
              R"({"conversations":[{"id":"conv_100","title":"Old chat","created_at":"2025-01-02T03:04:05.5Z",)"
              R"("updated_at":"2025-01-02T03:04:06Z","preview":"old question"}]})"
              "\n");

    auto made = curl("POST", "/api/conversations", alice,
                     R"({"provider":"anthropic","connection":"db1","messages":[{"role":"user","content":"Trip <plan>"}]})");
    ASSERT_EQ(made.status, 201) << made.body;
    auto conv = json::parse(made.body);
    ASSERT_TRUE(conv);
    auto id = (*conv)["id"].as_string();
    EXPECT_EQ((*conv)["title"].as_string(), "Trip <plan>");
    // Checked on the raw body, since parsing turns the escapes back into the plain characters.
    EXPECT_NE(made.body.find(R"("title":"Trip \u003cplan\u003e")"), std::string::npos) << made.body;
    auto item = "/api/conversations/" + id;

    // Every row is a refusal, so the table leaves alice's conversation as it was for the steps
    // after it. The PUT with "{bad" and no id shows that the id is checked before the body is
    // parsed, and `all` must be exactly "true": "TRUE" and "1" delete nothing.
    struct Case {
        std::string method, path, bearer, body;
        int status;
        std::string answer;  // a part of the body
    } cases[] = {
        {"GET", item, bob, "", 404, R"({"error":"Conversation not found"})"},
        {"PUT", item, bob, R"({"messages":[]})", 403, R"({"error":"Access denied"})"},
        {"PATCH", item, bob, R"({"title":"x"})", 404, R"({"error":"Conversation not found"})"},
        {"DELETE", item, bob, "", 404, R"({"error":"Conversation not found"})"},
        {"GET", "/api/conversations", api_token, "", 401, R"({"error":"invalid or expired session"})"},
        {"GET", "/api/conversations", "", "", 401, R"({"error":"Missing Authorization header"})"},
        {"GET", "/api/conversations", "nonsense", "", 401, R"({"error":"Invalid or unknown token"})"},
        {"GET", "/api/conversations/", alice, "", 400, R"({"error":"Conversation ID required"})"},
        {"PUT", "/api/conversations/", alice, "{bad", 400, R"({"error":"Conversation ID required"})"},
        {"GET", "/api/conversations/a/b", alice, "", 404, R"({"error":"Conversation not found"})"},
        {"POST", "/api/conversations", alice, R"({"messages":[]})", 400, R"({"error":"Messages required"})"},
        {"POST", "/api/conversations", alice, R"({"messages":"x"})", 400, R"({"error":"Invalid request body"})"},
        {"PATCH", item, alice, "{}", 400, R"({"error":"Title required"})"},
        {"PATCH", item, alice, R"({"title":""})", 400, R"({"error":"Title required"})"},
        {"DELETE", "/api/conversations?all=TRUE", alice, "", 400,
         R"({"error":"Use ?all=true to delete all conversations"})"},
        {"DELETE", "/api/conversations?all=1", alice, "", 400, "Use ?all=true"},
        {"PUT", "/api/conversations", alice, "{}", 405, R"({"error":"Method not allowed"})"},
        {"POST", item, alice, "{}", 405, R"({"error":"Method not allowed"})"},
    };
    for (const auto& c : cases) {
        auto r = curl(c.method, c.path, c.bearer, c.body);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << ": " << r.body;
        EXPECT_NE(r.body.find(c.answer), std::string::npos) << c.method << " " << c.path << ": " << r.body;
    }
    // A 405 has to name the methods that do work, and these differ between the collection and a
    // single conversation.
    EXPECT_NE(curl("PUT", "/api/conversations", alice, "{}").headers.find("Allow: GET, POST, DELETE"), std::string::npos);
    EXPECT_NE(curl("POST", item, alice, "{}").headers.find("Allow: GET, PUT, PATCH, DELETE"), std::string::npos);

    // A body over 10 MiB.
    {
        // 10,485,760 letters plus 12 bytes of JSON around them, so 12 bytes over. The block closes
        // the stream, which flushes the file before curl reads it.
        std::ofstream big(dir_ + "/big.json");
        big << R"({"title":")" << std::string(10 * 1024 * 1024, 'a') << R"("})";
    }
    // The leading "@" is curl's notation for a body taken from a file.
    auto too_big = curl("PATCH", item, alice, "@" + dir_ + "/big.json");
    EXPECT_EQ(too_big.status, 413) << too_big.body;

    // Rename, then an update keeps the chosen title; trailing text after the body is not read.
    EXPECT_EQ(curl("PATCH", item, alice, R"({"title":"  Summer  "} trailing)").body, "{\"success\":true}\n");
    auto put = curl("PUT", item, alice, R"({"model":"m2","messages":[{"role":"user","content":"Other"}]})");
    ASSERT_EQ(put.status, 200) << put.body;
    EXPECT_NE(put.body.find(R"("title":"  Summer  ")"), std::string::npos) << put.body;
    EXPECT_NE(put.body.find(R"("model":"m2")"), std::string::npos) << put.body;
    // The conversation was made with "anthropic". This PUT sends no provider, which replaces it
    // with an empty one, and empty fields are left out of the reply.
    EXPECT_EQ(put.body.find(R"("provider")"), std::string::npos) << put.body;

    // Concurrent creates by both users all land with distinct ids.
    std::vector<std::thread> threads;
    std::vector<Reply> replies(16);
    // Even numbers go to alice and odd ones to bob, eight each. Each thread writes only its own
    // element of the presized vector, so no lock is needed, and `i` is captured by value because
    // the loop goes on changing it.
    for (int i = 0; i < 16; ++i) {
        threads.emplace_back([&, i] {
            replies[i] = curl("POST", "/api/conversations", i % 2 ? bob : alice,
                              fmt::format(R"({{"messages":[{{"role":"user","content":"c{}"}}]}})", i));
        });
    }
    for (auto& t : threads) t.join();
    std::set<std::string> ids;
    for (const auto& r : replies) {
        ASSERT_EQ(r.status, 201) << r.body;
        ids.insert((*json::parse(r.body))["id"].as_string());
    }
    // Ids are distinct across users too, not just within one user's list.
    EXPECT_EQ(ids.size(), 16u);
    // Unusable paging values don't cause an error: the reply still holds all eight of bob's
    // conversations.
    auto bobs = json::parse(curl("GET", "/api/conversations?limit=abc&offset=-4", bob).body);
    ASSERT_TRUE(bobs);
    EXPECT_EQ((*bobs)["conversations"].as_array().size(), 8u);

    // Removes bob's eight only; alice's count below shows that hers are still there.
    EXPECT_EQ(curl("DELETE", "/api/conversations?all=true", bob).body, "{\"deleted\":8,\"success\":true}\n");
    // An empty list is written as [], not null.
    EXPECT_EQ(curl("GET", "/api/conversations", bob).body, "{\"conversations\":[]}\n");
    EXPECT_EQ(curl("DELETE", item, alice).body, "{\"success\":true}\n");
    auto left = json::parse(curl("GET", "/api/conversations?limit=100", alice).body);
    EXPECT_EQ((*left)["conversations"].as_array().size(), 9u);  // the old one and eight new
    // SIGTERM must lead to an orderly end with exit code 0.
    EXPECT_EQ(server->Stop(SIGTERM), 0) << server->Err();
}

}  // namespace
}  // namespace movrel::testing
