/*
 * Tests run streams against a real SQLite file in a temporary directory. A test begins a run for
 * an owner, pushes events into the returned sink, and checks what is stored, what reaches the
 * attached page, and what a replay then returns. Replay sends the stored events after a given
 * number and leaves its page attached for live ones, so several tests push one more event
 * afterwards. Some tests open a second database connection to read the stored rows or to plant
 * rows and damaged text.
 */
#include "codex_stream/run_stream.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>
#include <future>
#include <thread>

#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/base/sqlite/database.hpp"

namespace tellan::codex_stream {
namespace {

namespace stdfs = std::filesystem;

// Collects the events a page receives. The mutex is there because a run may forward from another
// thread than the one reading the results.
struct Received {
    std::mutex mutex;
    std::vector<json::Value> events;
    Forwarder forwarder() {
        // The function captures this object by address, so the object has to outlive every call a
        // run or replay may still make to its page.
        return [this](const json::Value& event) -> Result<void> {
            std::lock_guard lock(mutex);
            events.push_back(event);
            return {};
        };
    }
    std::vector<std::uint64_t> sequences() {
        std::lock_guard lock(mutex);
        std::vector<std::uint64_t> out;
        for (const auto& e : events) out.push_back(e["sequence"].as_u64());
        return out;
    }
};

// The process id in the directory name keeps test processes running at once apart. Tests within
// one process share the path, which is why it is cleared both before and after each of them.
class RunStreamTest : public ::testing::Test {
protected:
    // Runs after store_ has been constructed, so nothing written to disk at construction would
    // survive; the database file has to come from a later call such as run_stream_begin.
    void SetUp() override { stdfs::remove_all(dir_); }
    void TearDown() override { stdfs::remove_all(dir_); }
    stdfs::path dir_ = stdfs::temp_directory_path() / ("tellan-run-stream-" + std::to_string(::getpid()));
    // Must stay declared after dir_: members are initialised in declaration order and this path is
    // built from dir_.
    RunStreamStore store_{dir_ / "codex-runtime" / "run-streams.sqlite"};
};

TEST_F(RunStreamTest, RunIdsServeOneRunPerOwnerForGood) {
    Received page;
    auto sink = run_stream_begin(store_, "u1", "r1", "c1", page.forwarder());
    ASSERT_TRUE(sink) << sink.error();
    EXPECT_TRUE(stdfs::exists(store_.path()));
    // The conversation differs from the first call, yet the begin is still refused: owner and run
    // id alone decide whether a run exists.
    auto again = run_stream_begin(store_, "u1", "r1", "c2", nullptr);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), CommandError("CODEX_RUN_CONFLICT", "执行标识已存在，请恢复原执行"));
    ASSERT_TRUE(run_stream_finish(store_, "u1", "r1", json::object({{"status", "completed"}})));
    // Finishing does not free the id, so even the same conversation cannot begin it again.
    EXPECT_FALSE(run_stream_begin(store_, "u1", "r1", "c1", nullptr));
    // Ids are kept per owner, so another owner can use r1 without a conflict.
    EXPECT_TRUE(run_stream_begin(store_, "u2", "r1", "c1", nullptr));
}

TEST_F(RunStreamTest, EventsAreNumberedStampedStoredAndForwarded) {
    Received page;
    auto sink = run_stream_begin(store_, "u1", "r1", "c1", page.forwarder());
    ASSERT_TRUE(sink);
    // The event brings its own sequence and runId. The stamps win over both, so the page sees 1
    // and r1, not 99 and other.
    ASSERT_TRUE((*sink)(json::object({{"type", "stage"}, {"sequence", 99}, {"runId", "other"}})));
    // Null is accepted as an event without members of its own and takes number 2, unlike the
    // string further down.
    ASSERT_TRUE((*sink)(nullptr));
    ASSERT_EQ(page.events.size(), 2u);
    EXPECT_EQ(page.events[0]["sequence"].as_u64(), 1u);
    EXPECT_EQ(page.events[0]["runId"].as_string(), "r1");
    EXPECT_EQ(page.events[0]["conversationId"].as_string(), "c1");
    EXPECT_TRUE(page.events[0]["emittedAt"].is_integer());
    EXPECT_EQ(page.events[1]["sequence"].as_u64(), 2u);
    // A non-object event uses up its number and is refused.
    EXPECT_FALSE((*sink)(json::Value("text")));
    ASSERT_TRUE((*sink)(json::object({{"type", "x"}})));
    // Two events were accepted as 1 and 2 and the refused string used up 3, so this one is 4.
    EXPECT_EQ(page.events.back()["sequence"].as_u64(), 4u);
}

// A page that takes text gets each event's stored text, live and on replay alike: one
// serialising per event, the same bytes both ways.
TEST_F(RunStreamTest, TextPagesGetTheStoredTextLiveAndOnReplay) {
    std::vector<std::string> live, replayed;
    // Builds a text page that appends to the given vector. Each view is copied into a string, so
    // the vector does not depend on how long the passed text lives.
    auto texts = [](std::vector<std::string>& into) {
        return Forwarder::of_text([&into](std::string_view text) -> Result<void> {
            into.emplace_back(text);
            return {};
        });
    };
    auto sink = run_stream_begin(store_, "u1", "r1", "c1", texts(live));
    ASSERT_TRUE(sink);
    ASSERT_TRUE((*sink)(json::object({{"type", "stage"}, {"text", "一"}})));
    ASSERT_TRUE(sink->all({json::object({{"type", "a"}}), json::object({{"type", "b"}, {"n", 2}})}));
    ASSERT_EQ(live.size(), 3u);
    auto db = sqlite::Database::open(store_.path());
    // Reads the rows through a separate connection, so the comparison is with the bytes in the
    // table and not with anything the run holds in memory.
    auto rows = db->prepare("SELECT body FROM stream_events WHERE run = 'r1' ORDER BY sequence");
    std::vector<std::string> stored;
    while (*rows->step()) stored.push_back(rows->column_text(0));
    EXPECT_EQ(live, stored);
    // Replaying after number 1 skips the first event and gives 2 and 3, hence the comparison from
    // stored.begin() + 1.
    ASSERT_TRUE(run_stream_replay(store_, "u1", "r1", "c1", 1, texts(replayed)));
    EXPECT_EQ(replayed, std::vector<std::string>(stored.begin() + 1, stored.end()));
}

// An event given as its members is stored as written after the stamps, in order among values
// taken with it; a text page gets the stored text, a value page its value, live and on replay.
TEST_F(RunStreamTest, EventsGivenAsTheirMembersAreStoredAsWritten) {
    std::vector<std::string> live;
    Received values;
    // The quote in the run id forces the stamps to be escaped; written raw, it would break the
    // JSON of each event.
    auto sink = run_stream_begin(store_, "u1", "r\"1", "c1", Forwarder::of_text([&live](std::string_view text) -> Result<void> {
        live.emplace_back(text);
        return {};
    }));
    ASSERT_TRUE(sink);
    std::vector<StreamEntry> entries;
    entries.push_back(StreamEntry::of_members(R"("type":"event","method":"m","params":{"d":"\u00e9", "n":1.50})"));
    entries.emplace_back(json::object({{"type", "stage"}}));
    // With no members the event consists of the stamps alone. Parsing live[2] below checks that no
    // stray comma is left before the closing brace.
    entries.push_back(StreamEntry::of_members(""));
    ASSERT_TRUE(sink->all(std::move(entries)));
    ASSERT_EQ(live.size(), 3u);
    // The stamps come first and in this fixed order. The expected text stops at emittedAt because
    // its value differs from run to run.
    const std::string stamps = R"({"sequence":1,"runId":"r\"1","conversationId":"c1","emittedAt":)";
    ASSERT_TRUE(live[0].starts_with(stamps)) << live[0];
    EXPECT_TRUE(live[0].ends_with(R"(,"type":"event","method":"m","params":{"d":"\u00e9", "n":1.50}})")) << live[0];
    auto first = json::parse(live[0]);
    ASSERT_TRUE(first) << live[0];
    EXPECT_TRUE((*first)["emittedAt"].is_integer());
    EXPECT_EQ((*first)["params"]["d"].as_string(), "é");
    EXPECT_EQ(json::parse(live[1]).value()["sequence"].as_u64(), 2u);
    auto last = json::parse(live[2]);
    ASSERT_TRUE(last) << live[2];
    EXPECT_EQ((*last)["sequence"].as_u64(), 3u);
    EXPECT_EQ((*last)["runId"].as_string(), "r\"1");
    // Replays the same rows to a page that takes values, so the stored text has to parse back to
    // what the text page received live.
    ASSERT_TRUE(run_stream_replay(store_, "u1", "r\"1", "c1", 0, values.forwarder()));
    EXPECT_EQ(values.sequences(), (std::vector<std::uint64_t>{1, 2, 3}));
    EXPECT_EQ(values.events[0], *first);

    // A sink of single events gets them parsed.
    std::vector<json::Value> taken;
    EventSink plain = [&](json::Value event) -> Result<void> {
        taken.push_back(std::move(event));
        return {};
    };
    std::vector<StreamEntry> more;
    more.push_back(StreamEntry::of_members(R"("type":"event","method":"m")"));
    // This sink has no run behind it, so the parsed object carries only the given members and no
    // sequence or runId.
    ASSERT_TRUE(plain.all(std::move(more)));
    EXPECT_EQ(taken, (std::vector<json::Value>{json::object({{"type", "event"}, {"method", "m"}})}));
}

// Events taken together are committed at once and reach the page only once stored; a
// refused one keeps those before it and ends the lot.
TEST_F(RunStreamTest, SeveralEventsAreStoredTogetherAndThenForwardedInOrder) {
    std::vector<std::pair<std::uint64_t, bool>> seen;
    // The page looks up its own event through a second connection, which cannot see uncommitted
    // rows. A true in seen therefore proves that the commit came before the forwarding.
    auto sink = run_stream_begin(store_, "u1", "r1", "c1", [&](const json::Value& event) -> Result<void> {
        auto db = sqlite::Database::open(store_.path());
        auto row = db->prepare("SELECT count(*) FROM stream_events WHERE sequence = ?1");
        row->bind(1, static_cast<std::int64_t>(event["sequence"].as_u64()));
        (void)row->step();
        seen.emplace_back(event["sequence"].as_u64(), row->column_int64(0) == 1);
        return {};
    });
    ASSERT_TRUE(sink);
    // Here a and b become 1 and 2, the string uses up 3 and is refused, and c is never taken. The
    // next accepted event, d, is therefore 4, and the stored numbers have a gap.
    std::vector<json::Value> events{json::object({{"type", "a"}}), json::object({{"type", "b"}}), json::Value("text"),
                                    json::object({{"type", "c"}})};
    EXPECT_FALSE(sink->all(std::move(events)));
    ASSERT_TRUE(sink->all({json::object({{"type", "d"}})}));
    EXPECT_EQ(seen, (std::vector<std::pair<std::uint64_t, bool>>{{1, true}, {2, true}, {4, true}}));
    Received again;
    ASSERT_TRUE(run_stream_replay(store_, "u1", "r1", "c1", 0, again.forwarder()));
    EXPECT_EQ(again.sequences(), (std::vector<std::uint64_t>{1, 2, 4}));
    EXPECT_EQ(again.events[1]["type"].as_string(), "b");

    // A sink made from a single-event function takes them one by one, up to the first error.
    std::vector<std::string> taken;
    EventSink plain = [&](json::Value event) -> Result<void> {
        if (!event.is_object()) return fail("X", "x");
        taken.push_back(event["type"].as_string());
        return {};
    };
    // The first event is taken, the number 1 makes the function fail, and b is never offered to
    // it.
    EXPECT_FALSE(plain.all({json::object({{"type", "a"}}), json::Value(1), json::object({{"type", "b"}})}));
    EXPECT_EQ(taken, (std::vector<std::string>{"a"}));
}

TEST_F(RunStreamTest, AFailingPageIsDroppedWhileTheRunGoesOnStoring) {
    int calls = 0;
    // The page fails on its first call. Both pushes below still succeed, since a page's error is
    // not passed back to whoever feeds the run.
    auto sink = run_stream_begin(store_, "u1", "r1", "c1", [&calls](const json::Value&) -> Result<void> {
        ++calls;
        return fail("CODEX_VIEW_CLOSED", "消息连接已断开");
    });
    ASSERT_TRUE(sink);
    ASSERT_TRUE((*sink)(json::object({{"type", "a"}})));
    ASSERT_TRUE((*sink)(json::object({{"type", "b"}})));
    // One call for two events: after the first failure the page is not tried again.
    EXPECT_EQ(calls, 1);
    Received again;
    // The replay delivers both stored events, including the one the dropped page never saw, and
    // puts the new page in its place.
    auto replay = run_stream_replay(store_, "u1", "r1", "c1", 0, again.forwarder());
    ASSERT_TRUE(replay) << replay.error();
    EXPECT_EQ(again.sequences(), (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ((*replay)["status"].as_string(), "running");
    // Nothing is replayed here; the third event arrives live because the replay left its page
    // attached.
    ASSERT_TRUE((*sink)(json::object({{"type", "c"}})));
    EXPECT_EQ(again.sequences(), (std::vector<std::uint64_t>{1, 2, 3}));
}

TEST_F(RunStreamTest, FinishStoresTheStatusTheOutcomeGives) {
    // Pairs the outcome handed to run_stream_finish with the status, result and error a later
    // replay has to report.
    struct Case {
        Result<json::Value> outcome;
        std::string status;
        json::Value result;
        json::Value error;
    };
    // An object without a status counts as completed, and one with a status keeps it. An error
    // becomes failed with a null result, its code and message moving into the error object.
    const Case cases[] = {
        {json::object({{"text", "x"}}), "completed", json::object({{"text", "x"}}), nullptr},
        {json::object({{"status", "partial"}}), "partial", json::object({{"status", "partial"}}), nullptr},
        {json::object({{"status", "interrupted"}, {"text", ""}}), "interrupted",
         json::object({{"status", "interrupted"}, {"text", ""}}), nullptr},
        {std::unexpected(CommandError("CODEX_TURN_FAILED", "坏了")), "failed", nullptr,
         json::object({{"code", "CODEX_TURN_FAILED"}, {"message", "坏了"}})},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each case gets its own id, r1 to r4, because a run id cannot be begun twice for one
        // owner.
        const std::string run = "r" + std::to_string(++n);
        ASSERT_TRUE(run_stream_begin(store_, "u1", run, "c1", nullptr));
        ASSERT_TRUE(run_stream_finish(store_, "u1", run, c.outcome));
        Received page;
        auto replay = run_stream_replay(store_, "u1", run, "c1", 0, page.forwarder());
        ASSERT_TRUE(replay) << replay.error();
        EXPECT_EQ((*replay)["status"].as_string(), c.status) << run;
        EXPECT_EQ((*replay)["result"], c.result) << run;
        EXPECT_EQ((*replay)["error"], c.error) << run;
        EXPECT_TRUE((*replay)["pendingCallbacks"].as_array().empty());
    }
    // Finishing a run that has no row succeeds.
    EXPECT_TRUE(run_stream_finish(store_, "u1", "none", json::object({})));
}

// The run is looked up before the sequence is: one past SQLite's range is a storage error
// only for a run that is there.
TEST_F(RunStreamTest, ReplayRefusesOtherAccountsAndOtherConversations) {
    auto sink = run_stream_begin(store_, "u1", "r1", "c1", nullptr);
    ASSERT_TRUE(sink);
    ASSERT_TRUE((*sink)(json::object({{"type", "a"}})));
    const CommandError not_found("CODEX_RUN_NOT_FOUND", "原执行不存在或属于其他账号");
    const CommandError conflict("CODEX_RUN_CONFLICT", "原执行与会话不匹配");
    const CommandError storage("CODEX_STREAM_STORAGE", "无法保存会话恢复记录");
    // 2 to the power 63 is one more than the largest signed 64-bit integer, the widest integer
    // SQLite stores.
    const std::uint64_t past = std::uint64_t(1) << 63;
    // The rows pair each wrong owner or conversation with the out-of-range number as well. They
    // pin the order of the checks: owner and run first, then conversation, and the number last.
    const struct {
        const char* owner;
        const char* run;
        const char* conversation;
        std::uint64_t after;
        CommandError error;
    } cases[] = {
        {"u2", "r1", "c1", 0, not_found},       {"u1", "r2", "c1", 0, not_found},
        {"u1", "r1", "c2", 0, conflict},        {"u2", "r1", "c1", past, not_found},
        {"u1", "r1", "c2", past, conflict},     {"u1", "r1", "c1", past, storage},
        {"u1", "r1", "c1", ~std::uint64_t(0), storage},
    };
    std::deque<Received> pages;  // kept for as long as the run could call them
    for (const auto& c : cases) {
        Received& page = pages.emplace_back();
        auto replay = run_stream_replay(store_, c.owner, c.run, c.conversation, c.after, page.forwarder());
        ASSERT_FALSE(replay) << c.owner << " " << c.run << " " << c.conversation << " " << c.after;
        EXPECT_EQ(replay.error(), c.error) << c.owner << " " << c.run << " " << c.conversation << " " << c.after;
        EXPECT_TRUE(page.events.empty());
    }
    // The refused replays left the run's page as it was: none.
    Received page;
    ASSERT_TRUE((*sink)(json::object({{"type", "b"}})));
    // The largest number SQLite can hold is accepted. It lies beyond both stored events, so
    // nothing is replayed, but the page is attached.
    ASSERT_TRUE(run_stream_replay(store_, "u1", "r1", "c1", (std::uint64_t(1) << 63) - 1, page.forwarder()));
    // This event is number 3, far below the number the replay was given, and still reaches the
    // page: that number limits the replay and not the live events.
    ASSERT_TRUE((*sink)(json::object({{"type", "c"}})));
    EXPECT_EQ(page.sequences(), (std::vector<std::uint64_t>{3}));
}

TEST_F(RunStreamTest, ARunLeftRunningByAnEarlierProcessIsUnavailable) {
    {
        // A second store on the same file stands in for the earlier process. Once the block ends,
        // the row remains but store_ has no live run to go with it.
        RunStreamStore earlier(store_.path());
        auto sink = run_stream_begin(earlier, "u1", "r1", "c1", nullptr);
        ASSERT_TRUE(sink);
        // In a live run this tool event would count as a pending callback. Here the list has to be
        // empty, since the run that could take the answer is gone.
        ASSERT_TRUE((*sink)(json::object({{"type", "tool"}, {"requestId", "q1"}})));
    }
    Received page;
    auto replay = run_stream_replay(store_, "u1", "r1", "c1", 0, page.forwarder());
    ASSERT_TRUE(replay);
    EXPECT_EQ((*replay)["status"].as_string(), "unavailable");
    EXPECT_TRUE((*replay)["pendingCallbacks"].as_array().empty());
    // The stored event is still replayed even though the run itself is unavailable.
    EXPECT_EQ(page.sequences().size(), 1u);
}

TEST_F(RunStreamTest, PendingCallbacksAreUnansweredRequestsWithoutTheirNumber) {
    auto sink = run_stream_begin(store_, "u1", "r1", "c1", nullptr);
    ASSERT_TRUE(sink);
    // Only q1 may end up pending: q2 gets a reply row below, 7 is not a string id, and q3 belongs
    // to a type that asks for no answer.
    for (auto event : {json::object({{"type", "request"}, {"requestId", "q1"}}),
                       json::object({{"type", "tool"}, {"requestId", "q2"}}),
                       json::object({{"type", "tool"}, {"requestId", 7}}),
                       json::object({{"type", "event"}, {"requestId", "q3"}})})
        ASSERT_TRUE((*sink)(event));
    {
        auto db = sqlite::Database::open(store_.path());
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->exec("INSERT INTO stream_replies VALUES ('u1', 'r1', 'q2')"));
    }
    Received page;
    // Number 4 is the last event, so the page receives nothing. The pending list still has to
    // include q1, which lies before that point.
    auto replay = run_stream_replay(store_, "u1", "r1", "c1", 4, page.forwarder());
    ASSERT_TRUE(replay);
    EXPECT_TRUE(page.events.empty());
    EXPECT_EQ((*replay)["repliedRequestIds"], json::array({"q2"}));
    const auto& pending = (*replay)["pendingCallbacks"].as_array();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0]["requestId"].as_string(), "q1");
    // The entry has lost its sequence stamp, though the stored event carries one.
    EXPECT_EQ(pending[0].find("sequence"), nullptr);
}

// The pending callbacks of a long live run come from the callbacks the run keeps, not from a
// read of every event: a replay from the start and one that has seen everything give the same.
TEST_F(RunStreamTest, PendingCallbacksOfALongRunAreTheSameFromAnyPoint) {
    auto sink = run_stream_begin(store_, "u1", "r1", "c1", nullptr);
    ASSERT_TRUE(sink);
    ASSERT_TRUE((*sink)(json::object({{"type", "request"}, {"requestId", "q1"}})));
    constexpr int kEvents = 5'000;
    std::vector<StreamEntry> batch;
    for (int i = 0; i < kEvents; ++i) {
        batch.push_back(StreamEntry::of_members(R"("type":"event","method":"item/agentMessage/delta","params":{"delta":"x"})"));
        // The batch is handed over at every 1000 events and left empty for reuse. Because 5000 is
        // a multiple of 1000, nothing remains unsent after the loop.
        if (batch.size() == 1000) ASSERT_TRUE(sink->all(std::exchange(batch, {})));
    }
    ASSERT_TRUE((*sink)(json::object({{"type", "tool"}, {"requestId", "q2"}})));
    // The request is number 1, the deltas are 2 to 5001 and the tool call is 5002. The three
    // starting points are therefore the very beginning, the middle, and the last event, after
    // which nothing is left to replay.
    for (std::uint64_t after : {std::uint64_t{0}, std::uint64_t{kEvents / 2}, std::uint64_t{kEvents + 2}}) {
        SCOPED_TRACE(after);
        auto replay = run_stream_replay(store_, "u1", "r1", "c1", after,
                                        Forwarder::of_text([](std::string_view) -> Result<void> { return {}; }));
        ASSERT_TRUE(replay);
        const auto& pending = (*replay)["pendingCallbacks"].as_array();
        ASSERT_EQ(pending.size(), 2u);
        EXPECT_EQ(pending[0]["requestId"].as_string(), "q1");
        EXPECT_EQ(pending[1]["requestId"].as_string(), "q2");
        EXPECT_EQ(pending[1].find("sequence"), nullptr);
    }
}

TEST_F(RunStreamTest, FollowUpsFollowTheSteerEvents) {
    auto sink = run_stream_begin(store_, "u1", "r1", "c1", nullptr);
    ASSERT_TRUE(sink);
    {
        auto db = sqlite::Database::open(store_.path());
        // Plants four follow-ups in the sending state, so that each can take a different way out
        // of it: three through events and f4 through the end of the run.
        ASSERT_TRUE(db->exec("INSERT INTO stream_followups VALUES ('u1','f1','r1','c1','x','sending','{}'),"
                             "('u1','f2','r1','c1','x','sending','{}'),('u1','f3','r1','c1','x','sending','{}'),"
                             "('u1','f4','r1','c1','x','sending','{}')"));
    }
    ASSERT_TRUE((*sink)(json::object({{"type", "steered"}, {"requestId", "f1"}})));
    ASSERT_TRUE((*sink)(json::object({{"type", "commandError"}, {"commandType", "steer"}, {"requestId", "f2"}})));
    // The outcomeUnknown flag is all that sets f3 apart from f2, and it changes the resulting
    // state from failed to outcome-unknown.
    ASSERT_TRUE((*sink)(json::object(
        {{"type", "commandError"}, {"commandType", "steer"}, {"requestId", "f3"}, {"outcomeUnknown", true}})));
    // No event mentioned f4, so it is still sending when the run ends; finishing turns it into
    // outcome-unknown.
    ASSERT_TRUE(run_stream_finish(store_, "u1", "r1", json::object({})));
    auto db = sqlite::Database::open(store_.path());
    auto rows = db->prepare("SELECT request, state FROM stream_followups ORDER BY request");
    std::vector<std::string> states;
    while (*rows->step()) states.push_back(rows->column_text(0) + "=" + rows->column_text(1));
    EXPECT_EQ(states, (std::vector<std::string>{"f1=accepted", "f2=failed", "f3=outcome-unknown", "f4=outcome-unknown"}));
}

// A replay of a long run while the run keeps appending: the run is never held up by the
// pages, and the reconnecting page gets every event once and in order.
TEST_F(RunStreamTest, AReplayInPagesNeitherStallsTheRunNorLosesOrRepeatsEvents) {
    auto sink = run_stream_begin(store_, "u1", "r1", "c1", nullptr);
    ASSERT_TRUE(sink);
    for (int i = 0; i < 50; ++i) ASSERT_TRUE((*sink)(json::object({{"type", "delta"}})));

    std::promise<void> appended;
    auto appended_future = appended.get_future();
    std::thread writer;
    Received page;
    bool started = false;
    // On its first event the page starts the writer and waits for it inside the callback. If the
    // replay held something the sink needs, both would wait on each other; the 20 second limit
    // turns that into a failed check.
    Forwarder slow = [&](const json::Value& event) -> Result<void> {
        if (!started) {
            started = true;
            // The run appends 30 events while the replay is inside its first page.
            writer = std::thread([&] {
                for (int i = 0; i < 30; ++i) (void)(*sink)(json::object({{"type", "delta"}}));
                appended.set_value();
            });
            EXPECT_EQ(appended_future.wait_for(std::chrono::seconds(20)), std::future_status::ready)
                << "the run waited for the replay";
        }
        return page.forwarder()(event);
    };
    // Events 11 to 50 are already stored, 40 in all, so with a page size of 16 the replay needs
    // several pages while the writer adds 51 to 80.
    auto replay = run_stream_replay(store_, "u1", "r1", "c1", 10, slow, 16);
    // Joined before the next assertion, because an early return with a joinable thread would
    // terminate the process.
    writer.join();
    ASSERT_TRUE(replay) << replay.error();
    ASSERT_TRUE((*sink)(json::object({{"type", "after"}})));
    std::vector<std::uint64_t> expected;
    // 50 events before the replay, 30 during it and one after make 81. Starting after 10 leaves 11
    // to 81, so a lost, repeated or misplaced event breaks the comparison.
    for (std::uint64_t n = 11; n <= 81; ++n) expected.push_back(n);
    EXPECT_EQ(page.sequences(), expected);
}

// A page that takes values and one that takes text alike: the events before the broken one
// are delivered, the broken one ends the replay and reaches neither.
TEST_F(RunStreamTest, AStoredEventThatIsNotJsonEndsTheReplay) {
    auto sink = run_stream_begin(store_, "u1", "r1", "c1", nullptr);
    for (const char* type : {"a", "b", "c"}) ASSERT_TRUE((*sink)(json::object({{"type", type}})));
    // Keeps the stored bytes of the first event, which is exactly what the text page must receive
    // before the broken one.
    const std::string first = [&] {
        auto db = sqlite::Database::open(store_.path());
        auto row = db->prepare("SELECT body FROM stream_events WHERE sequence = 1");
        (void)row->step();
        return row->column_text(0);
    }();
    // The texts are malformed, complete but followed by extra characters, cut off inside a string,
    // and empty. Each pass overwrites row 2 only, so events 1 and 3 stay valid.
    for (const char* broken : {"{broken", R"({"type":"b"} x)", R"({"type":"b)", ""}) {
        {
            auto db = sqlite::Database::open(store_.path());
            auto update = db->prepare("UPDATE stream_events SET body = ?1 WHERE sequence = 2");
            ASSERT_TRUE(update->bind(1, std::string(broken)).run());
        }
        Received values;
        std::vector<std::string> texts;
        // The text page could be served without parsing anything, so running both kinds checks
        // that stored text is validated for it too.
        const Forwarder pages[] = {values.forwarder(), Forwarder::of_text([&texts](std::string_view text) -> Result<void> {
                                       texts.emplace_back(text);
                                       return {};
                                   })};
        for (const auto& page : pages) {
            auto replay = run_stream_replay(store_, "u1", "r1", "c1", 0, page);
            ASSERT_FALSE(replay) << broken;
            EXPECT_EQ(replay.error(), CommandError("CODEX_STREAM_STORAGE", "会话恢复记录损坏")) << broken;
        }
        // Event 3 is valid but must not arrive: the replay stops at the broken row and does not
        // skip over it.
        EXPECT_EQ(values.sequences(), (std::vector<std::uint64_t>{1})) << broken;
        EXPECT_EQ(texts, (std::vector<std::string>{first})) << broken;
    }
}

}  // namespace
}  // namespace tellan::codex_stream
