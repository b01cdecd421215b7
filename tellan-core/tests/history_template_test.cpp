/*
 * Checks that the history template parser accepts one exact spelling and refuses each near miss
 * with its own error text. The table pairs a template with the expected error, and one loop
 * asserts either the extracted identifier or the message.
 */
#include <gtest/gtest.h>

#include "tellan/core/imagery/history_template.hpp"

using tellan::earth_history::parse_history_template;

namespace {

TEST(HistoryTemplate, OnlyTheCanonicalSnapshotTemplateReads) {
    const std::string id(64, 'a');
    // Still 64 characters long, so letter case alone can be the ground for refusal; `id.substr(1)`
    // below has 63 and tests the length instead.
    const std::string upper = std::string(63, 'a') + "A";
    struct Case {
        std::string text;
        const char* error;  // nullptr: accepted
    };
    const Case cases[] = {
        {"tellan-earth-history://" + id + "/{z}/{x}/{y}", nullptr},
        {"https://" + id + "/{z}/{x}/{y}", "EARTH_PLAN: invalid history source"},
        {"tellan-earth-history:" + id + "/{z}/{x}/{y}", "EARTH_PLAN: invalid history source"},
        {"tellan-earth-history://" + upper + "/{z}/{x}/{y}", "EARTH_PLAN: invalid snapshot identifier"},
        {"tellan-earth-history://" + id.substr(1) + "/{z}/{x}/{y}", "EARTH_PLAN: invalid snapshot identifier"},
        {"tellan-earth-history://" + id + "/{z}/{y}/{x}",
         "EARTH_PLAN: history source must use its canonical snapshot template"},
        {"tellan-earth-history://" + id + "/{z}/{x}/{y}?a=1",
         "EARTH_PLAN: history source must use its canonical snapshot template"},
        {"tellan-earth-history://" + id, "EARTH_PLAN: history source must use its canonical snapshot template"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parse_history_template(c.text);
        if (!c.error) {
            // An assertion that stops the test here, because the next check dereferences the
            // result.
            ASSERT_TRUE(parsed) << parsed.error();
            EXPECT_EQ(parsed->snapshot_id, id);
        } else {
            ASSERT_FALSE(parsed);
            EXPECT_EQ(parsed.error(), c.error);
        }
    }
}

}  // namespace
