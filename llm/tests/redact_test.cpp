// Masking of keys and key-shaped text in provider error messages.
#include <gtest/gtest.h>

#include "llm/internal/redact/redact.hpp"

namespace llm::redact {
namespace {

const std::string kLong = "abcdefghijklmnopqrstuvwxyz0123456789ABCD";  // 40 bytes

TEST(Redact, Messages) {
    struct Case {
        std::string text;
        std::vector<std::string> secrets;
        std::string want;
    };
    const std::string ellipsis = "\xE2\x80\xA6";
    for (const Case& c : std::vector<Case>{
             {"", {"secret-key"}, ""},
             {"nothing to hide here", {}, "nothing to hide here"},
             {"key abc here", {"abc"}, "key abc here"},
             {"key abcd here", {"abcd"}, "key [REDACTED] here"},
             {"invalid key " + kLong + " given", {kLong}, "invalid key [REDACTED] given"},
             {"key ending 89ABCD rejected", {kLong}, "key ending [REDACTED] rejected"},
             {"middle mnop stays", {kLong}, "middle mnop stays"},
             {"prefix abcd goes", {kLong}, "prefix [REDACTED] goes"},
             {"short secrets skip fragments: 89ABCD", {"0123456789A"}, "short secrets skip fragments: 89ABCD"},
             {"Authorization: Bearer abcdefghijklmnopqrstuvwxyz0123", {}, "Authorization: Bearer [REDACTED]"},
             {"basic   dXNlcjpwYXNzd29yZA==", {}, "basic   [REDACTED]"},
             {"password: \"0123456789\"", {}, "password: [REDACTED]"},
             {"api_key=abcdefgh12;rest", {}, "api_key=[REDACTED];rest"},
             {"API-Token : zyxwvuts98", {}, "API-Token : [REDACTED]"},
             {"{\"password\": \"0123456789\"}", {}, "{\"password\": \"0123456789\"}"},
             {"token: short", {}, "token: short"},
             {"Incorrect API key provided: sk-proj-abcd" + ellipsis + "wxyz1234.", {}, "Incorrect API key provided: [REDACTED]"},
             {"key AIzaSyA1234567890abc", {}, "key [REDACTED]"},
             {"voyage pa-abcdefghijklmnopqrstuvwx ok", {}, "voyage [REDACTED] ok"},
             {"voyage pa-shortkey12 ok", {}, "voyage pa-shortkey12 ok"},
             {"mask-sk-abcdefghijk stays glued", {}, "mask-[REDACTED] stays glued"},
             {"secretvalue1" + ellipsis + "secretvalue2 end", {"secretvalue1", "secretvalue2"}, "[REDACTED] end"},
             {"secretvalue1**secretvalue2", {"secretvalue1", "secretvalue2"}, "[REDACTED]"},
         }) {
        EXPECT_EQ(Message(c.text, c.secrets), c.want) << c.text;
    }
}

}  // namespace
}  // namespace llm::redact
