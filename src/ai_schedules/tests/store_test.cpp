// The store: its schema and the loading of stored bodies, which either read as records or
// answer "任务记录无效".
#include <gtest/gtest.h>

#include "ai_schedules/tests/schedule_fixture.hpp"

namespace tellan::ai_schedules {
namespace {

using testing::ScheduleHarness;

// Opens the store twice and lists the schema through the second connection: a second opening must
// neither fail nor add anything.
TEST(AiScheduleStore, OpensItsSchemaOnceWithTheSlotIndex) {
    ScheduleHarness h;
    auto first = h.db();
    auto again = h.db();
    auto objects = again.prepare("SELECT type||' '||name FROM sqlite_master ORDER BY name").value();
    std::vector<std::string> names;
    while (objects.step().value()) names.push_back(objects.column_text(0));
    // Sorted by name alone, so tables and indexes mix. SQLite itself makes the three
    // sqlite_autoindex entries for the tables' keys.
    EXPECT_EQ(names, (std::vector<std::string>{"index ai_due", "table ai_events", "index ai_queued", "index ai_run_slot", "table ai_runs",
                                               "table ai_schedules", "index sqlite_autoindex_ai_events_1",
                                               "index sqlite_autoindex_ai_runs_1", "index sqlite_autoindex_ai_schedules_1"}));
    // The schedule is stored but the run is only built in memory, so the update below matches no
    // row.
    auto run = h.run_of(h.made("s", h.now().plus_seconds(60), 60u), "failed", h.now());
    auto db = h.db();
    EXPECT_TRUE(ai_run_update_state(db, run));  // no row: nothing stored, no failure
    EXPECT_TRUE(h.runs().empty());
}

// Puts raw text into the body column, loads it and writes the record out again, which shows both
// what is refused and how accepted values are put into one form.
TEST(AiScheduleStore, StoredBodiesLoadByTheRecordRules) {
    const std::string head = R"({"scheduleId":"s","ownerId":"user-1","conversationId":"c","name":"n","prompt":"p",)";
    // The due time has an offset on purpose: 17:00 at +08:00 must be written back as 09:00 in UTC.
    const std::string times = R"("enabled":true,"nextRunAt":"2026-03-01T17:00:00+08:00","createdAt":"2026-03-01T08:00:00Z")";
    struct Case {
        const char* label;
        std::string body;
        const char* written;  // the body written back, or null when it does not load
    };
    // An absent or null first time is left out when written, while an absent interval or route is
    // written as null. The interval is a whole 32-bit number: 4294967295 loads, but 4294967296, -1
    // and 60.0 do not. A null history is accepted and a missing one refused. Members of other
    // names are dropped at the top level but refused inside the model.
    const Case cases[] = {
        {"no route, no interval, no first time", head + R"("history":[],)" + times + "}",
         R"("history":[],"enabled":true,"nextRunAt":"2026-03-01T09:00:00Z","repeatSeconds":null,"createdAt":"2026-03-01T08:00:00Z","modelRoute":null})"},
        {"a null history and first time", head + R"("history":null,"initialNextRunAt":null,"repeatSeconds":4294967295,)" + times + "}",
         R"("history":null,"enabled":true,"nextRunAt":"2026-03-01T09:00:00Z","repeatSeconds":4294967295,"createdAt":"2026-03-01T08:00:00Z","modelRoute":null})"},
        {"members of other names", head + R"("history":[],"extra":{"x":[1]},)" + times + "}",
         R"("history":[],"enabled":true,"nextRunAt":"2026-03-01T09:00:00Z","repeatSeconds":null,"createdAt":"2026-03-01T08:00:00Z","modelRoute":null})"},
        {"no history", head + times + "}", nullptr},
        {"no createdAt", head + R"("history":[],"enabled":true,"nextRunAt":"2026-03-01T09:00:00Z"})", nullptr},
        {"a negative interval", head + R"("history":[],"repeatSeconds":-1,)" + times + "}", nullptr},
        {"an interval past 32 bits", head + R"("history":[],"repeatSeconds":4294967296,)" + times + "}", nullptr},
        {"a fractional interval", head + R"("history":[],"repeatSeconds":60.0,)" + times + "}", nullptr},
        {"a repeated member", head + R"("history":[],"name":"m",)" + times + "}", nullptr},
        {"a second value", head + R"("history":[],)" + times + "} {}", nullptr},
        {"a model with a member of another name",
         head + R"("history":[],"modelRoute":{"ownerId":"user-1","billingScope":"sponsored","model":{"id":"m","name":"M","contextWindow":1,"maxOutputTokens":1,"x":1}},)" + times + "}",
         nullptr},
    };
    for (const auto& c : cases) {
        // Each case needs its own store, since they all insert the id "s".
        ScheduleHarness h;
        auto db = h.db();
        // The insert goes round the record writer, the only way for a malformed body to reach the
        // store.
        auto insert = db.prepare("INSERT INTO ai_schedules VALUES('s','user-1','c',1,0,?1)").value();
        insert.bind(1, c.body);
        ASSERT_TRUE(insert.run());
        auto loaded = ai_schedule_load(db, "s", "user-1");
        if (!c.written) {
            // Each kind of bad body gives the same error, whatever rule it broke.
            EXPECT_EQ(loaded.error(), record_invalid()) << c.label;
            continue;
        }
        ASSERT_TRUE(loaded) << c.label << " " << loaded.error();
        // The members in head come back unchanged and in the same order, so a case spells out only
        // what follows them.
        EXPECT_EQ(json::to_text(*loaded), head + c.written) << c.label;
        // The row exists and its body reads well, but another owner is told that it was not found.
        EXPECT_EQ(ai_schedule_load(db, "s", "user-2").error().code, "AI_SCHEDULE_NOT_FOUND") << c.label;
    }
}

}  // namespace
}  // namespace tellan::ai_schedules
