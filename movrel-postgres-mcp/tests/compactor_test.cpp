// Chat compaction: message classes, token estimates, the cache and its
// clean-up task, the compaction itself, and /api/chat/compact over curl.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "child_process.hpp"
#include "compactor/compactor.hpp"
#include "compactor/http_handler.hpp"
#include "rest_server.hpp"
#include "tellan/base/json/reader.hpp"

namespace movrel::testing {
namespace {

namespace json = tellan::json;
namespace cp = movrel::compactor;
using namespace std::chrono_literals;

// Tests the chat compactor from its parts up to the HTTP route. Most inputs are written as JSON
// and pass through the real request decoder, so the classifier, summary and compaction tests see
// messages as the server would build them. Expected results stand in tables whose rows sit on both
// sides of a limit. Thread counts, compared with a baseline taken just before, show whether a
// cache has started or ended its clean-up task. The last test starts the server program and sends
// it requests with a token.
cp::CompactRequest request(const std::string& text) {
    auto v = json::parse(text);
    // Failures are recorded with EXPECT because ASSERT cannot be used in a function that returns a
    // value. An empty value stands in after a parse error, so the function still returns.
    EXPECT_TRUE(v) << text;
    auto r = cp::DecodeCompactRequest(v ? *v : json::Value());
    EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error());
    return r ? *r : cp::CompactRequest{};
}

// Takes the JSON text of a whole array and wraps it in a request body; doubled braces in the
// format are literal ones.
std::vector<cp::Message> compactor_messages(const std::string& list) {
    return request(fmt::format(R"({{"messages":{}}})", list)).Messages;
}

// The content is JSON text, not plain text, so a string needs its own quotes or a call to
// quoted(). When decoding has failed the list is empty, and at(0) throws instead of reading past
// it.
cp::Message message(const std::string& role, const std::string& content) {
    return compactor_messages(fmt::format(R"([{{"role":"{}","content":{}}}])", role, content)).at(0);
}

std::string quoted(const std::string& s) {
    std::string out;
    jsontext::AppendString(out, s, false);
    return out;
}

// Threads of this process, the clean-up tasks among them.
std::size_t thread_count() {
    // Linux lists one entry per thread in this directory, which counts threads the test has no
    // handle to.
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// The thread count once a joined thread has also left /proc: a join returns when the thread
// has ended, a moment before the kernel removes its entry. Gives up after two seconds.
std::size_t thread_count_after_join(std::size_t expected) {
    std::size_t n = thread_count();
    for (int i = 0; i < 2000 && n != expected; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        n = thread_count();
    }
    // The last count is returned even if it never matched, so the caller's comparison reports the
    // real number.
    return n;
}

// Each row fixes the class, importance, reason and metadata of one message. In the table a lower
// class goes with a higher importance: class 0 has 1.0, class 4 has 0.1. Rows with several signals
// show which one wins: a text with both a table definition and an error counts as a schema
// definition.
TEST(Compactor, Classifier) {
    const std::string toolUse = R"([{"type":"tool_use","name":"count_rows","input":{}},)"
                                R"({"type":"tool_use","name":"get_schema_info","input":{"schema":"public"}}])";
    const std::string errorResult =
        R"([{"type":"tool_result","content":[{"type":"text","text":"ERROR: relation \"x\" does not exist"}]}])";
    // Several rows differ by one character to pin a limit. A question of 50 characters including
    // its mark is an ordinary user message, one of 51 is substantive; an assistant text of 500 is
    // routine, one of 501 detailed. Acknowledgments match the whole text in any case with an
    // optional full stop, so "OK." counts but "ok!" and " ok" do not. The preserve flag changes
    // the same two tool calls from class 0 to class 1.
    struct Case {
        std::string role, content;
        bool preserve;
        int cls;
        double importance;
        std::string reason, metadata;
    } cases[] = {
        {"tool", R"("anything at all")", true, 3, 0.5, "", "{}"},
        {"user", R"("OK.")", true, 4, 0.1, "short acknowledgment", R"({"is_first":false})"},
        {"user", R"("THANKS")", true, 4, 0.1, "short acknowledgment", R"({"is_first":false})"},
        {"user", R"("got it.")", true, 4, 0.1, "short acknowledgment", R"({"is_first":false})"},
        {"user", R"("ok!")", true, 2, 0.6, "user message", R"({"is_first":false})"},
        {"user", R"(" ok")", true, 2, 0.6, "user message", R"({"is_first":false})"},
        {"user", quoted(std::string(49, 'a') + "?"), true, 2, 0.6, "user message", R"({"is_first":false})"},
        {"user", quoted(std::string(50, 'a') + "?"), true, 1, 0.8, "substantive question", R"({"is_first":false})"},
        {"user", R"("ok, ACTUALLY no?")", true, 0, 1.0, "user correction", R"({"is_first":false})"},
        {"system", R"("You answer questions.")", true, 1, 0.8, "system message", "{}"},
        {"assistant", quoted(std::string(500, 'x')), true, 3, 0.4, "routine response", "{}"},
        {"assistant", quoted(std::string(501, 'x')), true, 2, 0.65, "detailed response", "{}"},
        {"assistant", R"("create  table t (id int); ERROR: syntax error")", true, 0, 1.0, "schema definition",
         R"({"has_schema":true})"},
        {"assistant", R"("The query plan shows a seq scan")", true, 1, 0.85, "query analysis",
         R"({"has_query_analysis":true})"},
        {"assistant", R"("Permission denied for orders")", true, 1, 0.8, "error information", R"({"has_error":true})"},
        {"assistant", R"("Key finding: most rows are old")", true, 1, 0.85, "significant insight", "{}"},
        {"assistant", R"("See https://www.PostgreSQL.org/docs/15/")", true, 1, 0.75, "documentation reference", "{}"},
        // Tool blocks decide whatever the role; names outside the table are passed over.
        {"assistant", toolUse, false, 0, 1.0, "schema tool", R"({"tools":["count_rows","get_schema_info"]})"},
        {"assistant", toolUse, true, 1, 0.8, "tool execution", R"({"tools":["count_rows","get_schema_info"]})"},
        {"system", R"([{"type":"tool_use","name":"other","input":null}])", false, 2, 0.6, "tool message",
         R"({"tools":["other"]})"},
        {"user", errorResult, false, 1, 0.8, "error in tool result", R"({"tools":[]})"},
        {"assistant", R"([{"type":"tool_use","name":"query_database","input":{"q":)" + quoted(std::string(500, 'q')) + "}}]",
         false, 1, 0.75, "substantial query results", R"({"tools":["query_database"]})"},
        {"assistant", R"([{"type":"tool_use","name":"similarity_search"},{"type":"tool_use","name":"execute_explain"}])",
         false, 2, 0.65, "search tool", R"({"tools":["similarity_search","execute_explain"]})"},
    };
    for (const auto& c : cases) {
        auto r = cp::NewClassifier(c.preserve).Classify(message(c.role, c.content));
        auto label = c.role + " " + c.content.substr(0, 60);
        EXPECT_EQ(r.Class, c.cls) << label;
        EXPECT_DOUBLE_EQ(r.Importance, c.importance) << label;
        // An empty reason in the table means that no reason at all is expected, not one empty
        // string.
        EXPECT_EQ(r.Reasons, c.reason.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.reason}) << label;
        // Metadata is compared as encoded JSON, so one string covers missing members, flags and
        // tool lists alike.
        EXPECT_EQ(jsontext::Encode(json::Value(r.Metadata)), c.metadata) << label;
    }
}

TEST(Compactor, TextsAndContentTests) {
    // In the array row, text, tool calls and tool results are joined by single spaces, and the
    // number, the image and the call with a numeric name add nothing. The double space before "r"
    // comes from the empty text in the first tool result. Numbers and objects are written anew:
    // 2.50 becomes 2.5, members are sorted and angle brackets escaped.
    struct Text {
        std::string content, text;
    } texts[] = {
        {"null", "null"},
        {"42", "42"},
        {"2.50", "2.5"},
        {R"({"b":1,"a":"<x>"})", R"({"a":"\u003cx\u003e","b":1})"},
        {R"([{"type":"text","text":"a"},5,{"type":"image"},)"
         R"({"type":"tool_use","name":"q","input":{"sql":"x"}},)"
         R"({"type":"tool_result","content":[{"text":""},{"text":"r"},"s"]},)"
         R"({"type":"tool_result","content":null},{"type":"tool_use","name":7}])",
         R"(a q {"sql":"x"}  r null)"},
        {"[]", ""},
    };
    for (const auto& t : texts) EXPECT_EQ(cp::getContentText(message("user", t.content)), t.text) << t.content;

    // The false rows matter most: three one-word sentences are not natural language, brackets must
    // pair up to count as JSON, and "SELECT a" alone is not SQL although "delete from t" is.
    struct Predicate {
        bool (*test)(std::string_view);
        std::string text;
        bool expected;
    } predicates[] = {
        {cp::isNaturalLanguage, "", false},
        {cp::isNaturalLanguage, "one two three four five", true},
        {cp::isNaturalLanguage, "One. Two. Three.", false},
        {cp::containsJSON, " \n[1, 2]\n ", true},
        {cp::containsJSON, "{", false},
        {cp::containsJSON, "[1}", false},
        {cp::containsSQL, "delete from t", true},
        {cp::containsSQL, "SELECT a", false},
        {cp::containsCode, "def f(): pass", true},
    };
    for (const auto& p : predicates) EXPECT_EQ(p.test(p.text), p.expected) << p.text;
}

TEST(Compactor, TokenEstimates) {
    auto fixed = cp::NewTokenEstimator();
    // This is 7 + 93 = 100 bytes. The expected 40 fits 100 / 4 = 25 tokens, times 1.2 for SQL =
    // 30, plus 10 for the message; the empty string shows that 10 by itself.
    const std::string select100 = "select " + std::string(93, 'a');
    // Both SQL and JSON-shaped: 40 bytes at the SQL factor 1.2 (JSON alone would give 11).
    const std::string sqlJson = "[select " + std::string(31, 'b') + "]";
    // The ten-letter row gives 10 / 4 = 2.5, cut to 2, plus 10 = 12, so fractions are dropped. The
    // mixed row gives 40 / 4 = 10, times 1.2 = 12, plus 10 = 22.
    struct Fixed {
        std::string content;
        std::int64_t tokens;
    } fixedCases[] = {{R"("")", 10}, {R"("abcdefghij")", 12}, {quoted(select100), 40}, {quoted(sqlJson), 22}};
    for (const auto& c : fixedCases) EXPECT_EQ(fixed.EstimateTokens(message("user", c.content)), c.tokens) << c.content;

    // 76 words in 380 bytes, a full stop after every tenth: sentences of ten words.
    std::string prose;
    for (int i = 1; i <= 76; ++i) prose += i % 10 == 0 ? "word." : (i == 76 ? "word" : "word ");
    // The loop makes 75 * 5 + 4 = 379 bytes, and one space brings it to 380. The choppy text has
    // the same length, so the estimates of 100 and 105 differ only through the shape of the text.
    prose.resize(380, ' ');
    std::string choppy;
    while (choppy.size() < 380) choppy += "w.";
    // Builds 400 bytes that hold the given number of double spaces, padded with one long word.
    // Five of them give 109 tokens for "openai" and four give 104, so the two calls sit on both
    // sides of a limit.
    auto doubled = [](int pairs) {
        std::string s;
        for (int i = 0; i < pairs; ++i) s += "aaaaaaaa  ";
        s.resize(400, 'b');
        return s;
    };
    // A provider name outside the known ones, the empty one included, must give the same estimate
    // as "generic".
    struct Provider {
        std::string type, text;
        std::int64_t tokens;
    } providerCases[] = {
        {"anthropic", prose, 100},
        {"anthropic", choppy, 105},
        {"openai", doubled(5), 109},
        {"openai", doubled(4), 104},
        {"ollama", std::string(90, 'z'), 25},
        {"generic", select100, 40},
        {"mistral", select100, 40},
        {"", select100, 40},
    };
    for (const auto& c : providerCases)
        EXPECT_EQ(cp::NewProviderTokenEstimator(c.type).EstimateTokens(c.text), c.tokens) << c.type;
    EXPECT_EQ(cp::NewTokenCounterConfig("mistral").Type, "generic");
}

TEST(Compactor, CacheExpiryAndItsCleanupTask) {
    auto list = compactor_messages(R"([{"role":"user","content":"a"},{"role":"assistant","content":[{"type":"text","text":"b"}]}])");
    // The last braces fill the compaction info by position: two messages before and after, none
    // dropped, no anchors, nothing saved, ratio 1.0. The cache tests only need some answer to
    // store, not one that was computed.
    cp::CompactResponse answer{list, std::nullopt, 22, {2, 2, 0, 0, 0, 1.0}};

    // Key: same messages, budget and window; another window is another key.
    EXPECT_EQ(cp::generateKey(list, 100, 10), cp::generateKey(compactor_messages(R"([{"role":"user","content":"a"},
        {"content":[{"text":"b","type":"text"}],"role":"assistant"}])"), 100, 10));
    // The equality above uses a list whose object members stand in another order, so the key must
    // not depend on how the client wrote its JSON.
    EXPECT_NE(cp::generateKey(list, 100, 10), cp::generateKey(list, 100, 11));

    // The count is taken before any cache exists, so the checks hold whatever other threads the
    // test program has.
    const auto baseline = thread_count();
    {
        cp::CompactionCache forever(0ns);
        EXPECT_EQ(thread_count(), baseline);  // no time to live, no task
        forever.Set(list, 100, 10, answer);
        auto hit = forever.Get(list, 100, 10);
        ASSERT_TRUE(hit);
        EXPECT_EQ(hit->CompactedMsgs.size(), 2u);
        // A window of 9 instead of 10 must miss, although messages and budget are the same.
        EXPECT_FALSE(forever.Get(list, 100, 9));
    }
    {
        cp::CompactionCache brief(1ns);
        EXPECT_EQ(thread_count(), baseline + 1);
        brief.Set(list, 100, 10, answer);
        // A millisecond is far longer than the life of 1 ns. Get has to check the age itself, as
        // the entry is still held and the task has not swept it yet.
        std::this_thread::sleep_for(1ms);
        EXPECT_FALSE(brief.Get(list, 100, 10));  // expired, though still held
        EXPECT_EQ(brief.Len(), 1u);
    }
    EXPECT_EQ(thread_count_after_join(baseline), baseline);  // the task ended with its cache

    // The task removes expired entries on its own.
    cp::CompactionCache swept(1ms, 2ms);
    swept.Set(list, 100, 10, answer);
    // Only Len is asked, not Get, so that nothing but the task can have removed the entry. The
    // loop ends as soon as the cache is empty and otherwise gives up after 5000 sleeps of 2 ms, at
    // least ten seconds.
    for (int i = 0; i < 5000 && swept.Len() > 0; ++i) std::this_thread::sleep_for(2ms);
    EXPECT_EQ(swept.Len(), 0u);
}

TEST(Compactor, AnalyticsAndCacheHitsOfOneCompactor) {
    cp::Analytics analytics;
    // The values stand in the order original, compacted, dropped, anchors, tokens saved, ratio.
    // The average compression is 8 / 20 = 0.4, from the message counts and not from the token
    // ratio of 0.3.
    analytics.RecordCompaction({20, 8, 12, 3, 500, 0.3}, 7ms);
    auto m = analytics.Metrics();
    EXPECT_EQ(m.TotalCompactions, 1);
    EXPECT_EQ(m.TotalTokensSaved, 500);
    EXPECT_DOUBLE_EQ(m.AverageCompression, 0.4);
    EXPECT_EQ(m.AverageDuration, 7ms);

    const auto baseline = thread_count();
    {
        // Three messages are one more than the window plus one, which is the least that gets
        // compacted; with two, the list would come back unchanged.
        auto req = request(R"({"messages":[{"role":"user","content":"start"},{"role":"assistant","content":"Sure."},
            {"role":"user","content":"end"}],"max_tokens":1,"recent_window":1,
            "options":{"enable_caching":true,"cache_ttl":3600000000000,"enable_analytics":true}})");
        auto compactor = cp::NewCompactor(req);
        // The extra thread is the clean-up task of the compactor's own cache; it must be gone
        // again once the compactor is destroyed at the end of this block.
        EXPECT_EQ(thread_count(), baseline + 1);
        auto first = compactor.Compact(req.Messages);
        auto again = compactor.Compact(req.Messages);
        // Both answers are written out as JSON and compared as text, which covers every member
        // that a client would see. The analytics count of 1 then proves that the second answer was
        // not computed again.
        jsontext::Out a, b;
        cp::WriteResponse(a, first);
        cp::WriteResponse(b, again);
        EXPECT_EQ(a.Text(), b.Text());
        EXPECT_EQ(compactor.GetAnalytics()->Metrics().TotalCompactions, 1);  // the second came from the cache
        EXPECT_EQ(compactor.GetCache()->Len(), 1u);
    }
    EXPECT_EQ(thread_count_after_join(baseline), baseline);
}

// The contents of the returned messages; "=S" stands for the summary message.
std::vector<std::string> shape(const cp::CompactResponse& r) {
    std::vector<std::string> out;
    for (const auto& m : r.Messages) {
        auto text = cp::getContentText(m);
        // The role is checked as well as the text, so a user message that repeats the description
        // is not taken for the summary.
        out.push_back(r.Summary && m.Role == "assistant" && text == r.Summary->Description ? "=S" : text);
    }
    return out;
}

// Roles are plain text and contents are JSON text, as in message(). Until the first item is added,
// out holds only "[", so a size above 1 means that a comma is due.
std::string list_of(const std::vector<std::pair<std::string, std::string>>& items) {
    std::string out = "[";
    for (const auto& [role, content] : items)
        out += fmt::format(R"({}{{"role":"{}","content":{}}})", out.size() > 1 ? "," : "", role, content);
    return out + "]";
}

// Each case compares the order of the returned messages, the summary text and the counts. The
// shared chat has five opening messages, each there for a different class, and ten recent ones, r5
// to r14, which fill the default window exactly.
TEST(Compactor, Compaction) {
    std::vector<std::pair<std::string, std::string>> chat = {
        {"user", R"("Start: tell me about the shop")"},
        {"assistant", R"("Sure.")"},                                          // routine
        {"user", R"("thanks")"},                                              // acknowledgment
        {"assistant", R"("Note: orders grow fast")"},                         // important
        {"user", R"("please list the rows of the orders table")"},            // contextual
    };
    for (int i = 5; i < 15; ++i) chat.push_back({i % 2 ? "user" : "assistant", fmt::format(R"("r{}")", i)});
    auto withToolResult = chat;
    // Puts a tool result at the first place of the default window. Its text is still "r5", so the
    // expected order stays the same; the difference shows in the anchors, 3 instead of 4, and in
    // the summary, which loses its topic because that message now belongs to the recent part.
    withToolResult[5] = {"user", R"([{"type":"tool_result","content":"r5"}])"};
    std::vector<std::string> recent;
    for (int i = 5; i < 15; ++i) recent.push_back(fmt::format("r{}", i));
    auto plus = [](std::vector<std::string> head, const std::vector<std::string>& tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    const std::string big = quoted(std::string(2000, 'x'));

    // The dropped count is the original count minus the returned one, and the summary counts as a
    // returned message. With the defaults, 15 messages lose "thanks" and gain a summary, so the
    // result is 15 - 15 = 0; four messages that are all kept become five, which gives -1. Anchors
    // are the first message and the ones kept from the middle, so in that second case 1 + 2 = 3.
    struct Case {
        std::string name, body;
        std::vector<std::string> shape;
        std::string description;  // empty: no summary
        std::int64_t dropped, anchors;
    } cases[] = {
        {"window plus one is kept whatever its size",
         fmt::format(R"({{"messages":{},"max_tokens":1,"recent_window":1}})", list_of({{"user", big}, {"assistant", big}})),
         {std::string(2000, 'x'), std::string(2000, 'x')}, "", 0, 0},
        {"under the budget", fmt::format(R"({{"messages":{}}})", list_of(chat)),
         plus({"Start: tell me about the shop", "Sure.", "thanks", "Note: orders grow fast",
               "please list the rows of the orders table"}, recent),
         "", 0, 0},
        {"defaults: summary, important first, filled to three",
         fmt::format(R"({{"messages":{},"max_tokens":1}})", list_of(chat)),
         plus({"Start: tell me about the shop", "=S", "Note: orders grow fast", "Sure.",
               "please list the rows of the orders table"}, recent),
         "[Compressed context: Topics: please list the rows of Tables: orders 1 messages compressed]", 0, 4},
        {"a window starting at a tool result starts one earlier",
         fmt::format(R"({{"messages":{},"max_tokens":1}})", list_of(withToolResult)),
         plus({"Start: tell me about the shop", "=S", "Note: orders grow fast", "Sure.",
               "please list the rows of the orders table"}, recent),
         "[Compressed context: 1 messages compressed]", 0, 3},
        {"empty options: no fill, no summary under the budget",
         fmt::format(R"({{"messages":{},"max_tokens":100,"recent_window":2,"options":{{}}}})",
                     list_of({{"user", R"("hello")"}, {"assistant", big}, {"assistant", big}, {"user", R"("a")"},
                              {"assistant", R"("b")"}})),
         {"hello", "a", "b"}, "", 2, 1},
        {"important before contextual; nothing dropped gives -1",
         fmt::format(R"({{"messages":{},"max_tokens":1,"recent_window":1,"options":{{"min_important_messages":2}}}})",
                     list_of({{"user", R"("start")"}, {"user", R"("show me the big customers list")"},
                              {"assistant", R"("Important: customers are few")"}, {"user", R"("end")"}})),
         {"start", "=S", "Important: customers are few", "show me the big customers list", "end"},
         "[Compressed context: Topics: show me the big customers 0 messages compressed]", -1, 3},
        {"a kept tool result brings its call",
         fmt::format(R"({{"messages":{},"max_tokens":1,"recent_window":1,)"
                     R"("options":{{"preserve_tool_results":false}}}})",
                     list_of({{"user", R"("start")"},
                              {"assistant", R"([{"type":"tool_use","name":"count_rows","input":{"table":"t"}}])"},
                              {"user", R"([{"type":"tool_result","content":"ERROR: permission denied"}])"},
                              {"assistant", R"("ok then")"},
                              {"user", R"("end")"}})),
         {"start", "=S", R"(count_rows {"table":"t"})", "ERROR: permission denied", "end"},
         "[Compressed context: Topics: ERROR: permission denied Tools used: count_rows 1 messages compressed]", 0, 3},
        {"enhanced summary",
         fmt::format(R"({{"messages":{},"max_tokens":1,"recent_window":1,)"
                     R"("options":{{"enable_llm_summarization":true}}}})",
                     list_of({{"user", R"("start")"},
                              {"user", R"("Please show the rows of table Orders, then update them.")"},
                              {"assistant", R"("SELECT * FROM orders; error: timeout")"},
                              {"user", R"("end")"}})),
         {"start", "=S", "SELECT * FROM orders; error: timeout", "end"},
         "[Enhanced context: Actions: show, update Entities: Orders 1 SQL operations 1 errors encountered "
         "Tables: of 1 messages compressed]",
         0, 2},
    };
    for (const auto& c : cases) {
        auto req = request(c.body);
        // A body without max_tokens decodes to 0, which would put every chat over the budget. The
        // window gets no such help here: cases that omit it still keep ten recent messages.
        if (req.MaxTokens == 0) req.MaxTokens = 100000;
        auto compactor = cp::NewCompactor(req);
        auto r = compactor.Compact(req.Messages);
        EXPECT_EQ(shape(r), c.shape) << c.name;
        EXPECT_EQ(r.Summary ? r.Summary->Description : "", c.description) << c.name;
        const auto& info = r.CompactionInfo;
        EXPECT_EQ(info.OriginalCount, static_cast<std::int64_t>(req.Messages.size())) << c.name;
        EXPECT_EQ(info.CompactedCount, static_cast<std::int64_t>(r.Messages.size())) << c.name;
        EXPECT_EQ(info.DroppedCount, c.dropped) << c.name;
        EXPECT_EQ(info.AnchorCount, c.anchors) << c.name;
        std::int64_t first = 0;
        // Adds up the estimate of the original chat, from which the tokens saved and the ratio are
        // checked below.
        for (const auto& m : req.Messages) first += cp::NewProviderTokenEstimator("generic").EstimateTokens(cp::getContentText(m));
        // Zero anchors mark the cases where the chat came back unchanged: the estimate is that of
        // the original, nothing is saved and the ratio is exactly 1.
        if (c.anchors == 0) {
            EXPECT_EQ(r.TokenEstimate, first) << c.name;
            EXPECT_EQ(info.TokensSaved, 0) << c.name;
            EXPECT_DOUBLE_EQ(info.CompressionRatio, 1.0) << c.name;
        } else {
            // A compacted answer is estimated on the messages it returns, the summary among them.
            // The saving is the plain difference and may be negative when a summary is longer than
            // what it replaced, so the numbers are signed.
            EXPECT_EQ(r.TokenEstimate, cp::NewTokenEstimator().EstimateTokensForMessages(r.Messages)) << c.name;
            EXPECT_EQ(info.TokensSaved, first - r.TokenEstimate) << c.name;
            EXPECT_DOUBLE_EQ(info.CompressionRatio, static_cast<double>(r.TokenEstimate) / static_cast<double>(first))
                << c.name;
        }
    }
}


TEST(Compactor, PlainSummary) {
    // Five words of 20 letters with four spaces make 104 characters, more than the 80 that a topic
    // may hold, so the expected topic is cut there and ends in dots.
    const std::string longWords = std::string(20, 'a') + " " + std::string(20, 'b') + " " + std::string(20, 'c') + " " +
                                  std::string(20, 'd') + " " + std::string(20, 'e') + " tail";
    // The summary describes the whole middle, while the retained messages only lower the number
    // compressed: in the first case 6 - 2 = 4, and query_database is listed although its message
    // is retained. In the third, 5 - 1 = 4, and the retained "zeta" text still gives a topic.
    // Topics take the first five words, and the two short last messages give none. The expected
    // order is not that of the chat, as "zeta" is said first and listed last.
    struct Case {
        std::string middle;
        std::size_t retained;
        std::string description;
        std::vector<std::string> topics, tables, tools;
    } cases[] = {
        {list_of({{"assistant", R"("Sure.")"},
                  {"assistant", R"([{"type":"tool_use","name":"query_database","input":{"query":"SELECT 1"}}])"},
                  {"user", R"([{"type":"tool_result","content":"1"}])"},
                  {"assistant", R"("One row.")"},
                  {"user", R"("ok")"},
                  {"assistant", R"("Done.")"}}),
         2, "[Compressed context: Tools used: query_database 4 messages compressed]", {}, {}, {"query_database"}},
        // Only the word before "table" counts: "the" is no keyword, "create" is.
        {list_of({{"assistant", R"("The value is in the Table")"}, {"assistant", R"x("CREATE TABLE x (id int)")x"}}), 0,
         "[Compressed context: Tables: the 2 messages compressed]", {}, {"the"}, {}},
        {list_of({{"user", R"("zeta asks about the weather today")"},
                  {"user", R"("alpha wants five words exactly here")"},
                  {"user", quoted(longWords)},
                  {"user", R"("short but three")"},
                  {"user", R"("two words-but-long-enough")"}}),
         1,
         "[Compressed context: Topics: " + longWords.substr(0, 80) +
             "..., alpha wants five words exactly, zeta asks about the weather 4 messages compressed]",
         {longWords.substr(0, 80) + "...", "alpha wants five words exactly", "zeta asks about the weather"}, {}, {}},
    };
    for (const auto& c : cases) {
        auto middle = compactor_messages(c.middle);
        // The retained messages are simply the first ones of the middle, so a case needs to give
        // only their number.
        std::vector<cp::Message> retained(middle.begin(), middle.begin() + static_cast<std::ptrdiff_t>(c.retained));
        auto s = cp::createSummary(middle, retained);
        EXPECT_EQ(s.Description, c.description) << c.middle;
        EXPECT_EQ(s.Topics, c.topics) << c.middle;
        EXPECT_EQ(s.Tables, c.tables) << c.middle;
        EXPECT_EQ(s.Tools, c.tools) << c.middle;
    }
}

// ---- /api/chat/compact over curl against the server program ----

class CompactRoute : public RestServerTest {
protected:
    // The method comes last so that the usual POST can leave it out.
    Reply post(const std::string& body, const std::string& bearer, const std::string& method = "POST") {
        return curl(method, "/api/chat/compact", bearer, body);
    }
};

TEST_F(CompactRoute, AuthMethodsErrorsAndAnswers) {
    auto token = add_token();
    ASSERT_FALSE(token.empty());
    auto server = start();
    // A failed ASSERT inside start() ends only that helper, so the test has to stop itself before
    // it uses the server.
    ASSERT_FALSE(HasFailure());

    const std::string one = R"({"messages":[{"role":"user","content":"x"}]})";
    // The rows go from authorization and method through decoding to the checks on values. An empty
    // body is sent as "@/dev/null" because Curl leaves out the data option for an empty string.
    // The JSON value null decodes to a request without messages and gets the message about an
    // empty array, while [] is refused as a body. 1e9 is refused as an integer although its value
    // is whole.
    struct Case {
        std::string method, bearer, body;
        int status;
        std::string answer;  // the whole body, or its beginning when it ends in "*"
    } cases[] = {
        {"POST", "", one, 401, "{\"error\":\"Missing Authorization header\"}\n"},
        {"POST", "not-a-token", one, 401, "{\"error\":\"Invalid or unknown token\"}\n"},
        {"GET", token, "", 405, "{\"error\":\"Method not allowed\"}\n"},
        {"PUT", token, one, 405, "{\"error\":\"Method not allowed\"}\n"},
        {"POST", token, "@/dev/null", 400, "{\"error\":\"Invalid request body: *"},  // Content-Length: 0
        {"POST", token, "{bad", 400, "{\"error\":\"Invalid request body: *"},
        {"POST", token, "[]", 400, "{\"error\":\"Invalid request body: *"},
        {"POST", token, R"({"messages":"x"})", 400, "{\"error\":\"Invalid request body: *"},
        {"POST", token, R"({"messages":[{"role":"user","content":"x"}],"max_tokens":1.5})", 400,
         "{\"error\":\"Invalid request body: max_tokens must be an integer\"}\n"},
        {"POST", token, R"({"messages":[{"role":"user","content":"x"}],"options":{"cache_ttl":1e9}})", 400,
         "{\"error\":\"Invalid request body: cache_ttl must be an integer\"}\n"},
        {"POST", token, R"({"messages":[]})", 400, "{\"error\":\"Messages array cannot be empty\"}\n"},
        {"POST", token, R"({"messages":null,"max_tokens":5})", 400, "{\"error\":\"Messages array cannot be empty\"}\n"},
        {"POST", token, "null", 400, "{\"error\":\"Messages array cannot be empty\"}\n"},
        {"POST", token, R"({"messages":[{"role":"user","content":"x"}],"recent_window":-1})", 400,
         "{\"error\":\"Recent window cannot be negative\"}\n"},
        // Unchanged: member names in any case, numbers as reals, cache_control passed on,
        // HTML characters escaped, text after the first value not read.
        {"POST", token,
         R"({"MESSAGES":[{"Role":"user","content":"a <b> & c","cache_control":{"type":"ephemeral"}},)"
         R"({"role":"assistant","content":[{"type":"text","text":"ok","n":1.0}]}],"Recent_Window":3,"extra":[1]} trailing)",
         200,
         R"({"messages":[{"role":"user","content":"a \u003cb\u003e \u0026 c","cache_control":{"type":"ephemeral"}},)"
         R"({"role":"assistant","content":[{"n":1,"text":"ok","type":"text"}]}],"token_estimate":22,)"
         R"("compaction_info":{"original_count":2,"compacted_count":2,"dropped_count":0,"anchor_count":0,)"
         R"("tokens_saved":0,"compression_ratio":1}})"
         "\n"},
    };
    for (const auto& c : cases) {
        auto r = post(c.body, c.bearer, c.method);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.body;
        // The variable end of the decoder's message is not compared; the star is cut off and the
        // rest must be the beginning of the body.
        if (c.answer.ends_with('*')) {
            EXPECT_TRUE(r.body.starts_with(c.answer.substr(0, c.answer.size() - 1))) << r.body;
        } else {
            EXPECT_EQ(r.body, c.answer) << c.method << " " << c.body;
        }
        // HTTP requires a 405 answer to name the allowed methods in this header.
        if (c.status == 405) {
            EXPECT_NE(r.headers.find("\r\nAllow: POST\r\n"), std::string::npos) << r.headers;
        }
    }

    // A body over 10 MiB.
    {
        // The inner block closes the stream, so the file is complete before curl reads it. The
        // letters alone are 10 MiB, and the JSON around them takes the body over the limit. A file
        // is needed because Linux does not accept a command-line argument of that size.
        std::ofstream big(dir_ + "/big.json");
        big << R"({"messages":[{"role":"user","content":")" << std::string(10 * 1024 * 1024, 'a') << R"("}]})";
    }
    auto tooBig = post("@" + dir_ + "/big.json", token);
    EXPECT_EQ(tooBig.status, 413) << tooBig.body;
    EXPECT_EQ(tooBig.body, "{\"error\":\"Request body too large\"}\n");

    // A compaction with a summary.
    std::string chat = R"({"max_tokens":1,"recent_window":1,"messages":[{"role":"user","content":"start"},)"
                       R"({"role":"assistant","content":"Sure."},{"role":"assistant","content":"Note: it is big"},)"
                       R"({"role":"user","content":"end"}],"options":{"enable_summarization":true}})";
    // Four messages exceed the window of 1 plus one, so this chat is compacted. "Sure." goes into
    // the summary and the note is kept as important, which leaves the start, the summary, the note
    // and the end.
    auto r = post(chat, token);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.headers.find("Content-Type: application/json"), std::string::npos) << r.headers;
    auto answer = json::parse(r.body);
    ASSERT_TRUE(answer) << r.body;
    const auto& summary = (*answer)["summary"];
    // Lists without entries must appear as [] and not be left out or be null.
    EXPECT_EQ(jsontext::Encode(summary),
              R"({"description":"[Compressed context: 1 messages compressed]","tables":[],"tools":[],"topics":[]})");
    const auto& list = (*answer)["messages"].as_array();
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[1]["content"].as_string(), "[Compressed context: 1 messages compressed]");
    EXPECT_EQ(list[2]["content"].as_string(), "Note: it is big");
    // One message left and one summary came in, so 4 - 4 = 0 although a message was compressed.
    EXPECT_EQ((*answer)["compaction_info"]["dropped_count"].as_u64(), 0u);
    // Exit code 0 shows that the server handled SIGTERM and ended by itself; death by the signal
    // would give 128 + 15 = 143.
    EXPECT_EQ(server->Stop(SIGTERM), 0) << server->Err();
}

}  // namespace
}  // namespace movrel::testing
