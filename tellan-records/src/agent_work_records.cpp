// Task time stamps and the in-place rewrite of interrupted task bodies.
#include "tellan/records/agent_work_records.hpp"

#include <algorithm>
#include <map>
#include <vector>

#include "tellan/base/json/reader.hpp"

namespace tellan::records {
namespace {

// Marks a token that has no end; the callers test for it before using a position.
constexpr std::size_t kNone = std::string_view::npos;

std::size_t skip_ws(std::string_view s, std::size_t i) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
    return i;
}

// The end of the string token that starts at `i`.
std::size_t skip_string(std::string_view s, std::size_t i) {
    // Starts past the opening quote. A backslash also skips the character after it, so \" does not
    // close the string, while in \\" the pair is consumed and the quote does.
    for (++i; i < s.size(); ++i) {
        if (s[i] == '\\') ++i;
        else if (s[i] == '"') return i + 1;
    }
    return kNone;
}

// The end of the value that starts at `i`; the text is known to be valid JSON.
std::size_t skip_value(std::string_view s, std::size_t i) {
    if (i >= s.size()) return kNone;
    if (s[i] == '"') return skip_string(s, i);
    if (s[i] == '{' || s[i] == '[') {
        // One counter serves both bracket kinds, which is enough because valid JSON nests them
        // properly. For {"a":[1]} it goes 1, 2, 1, 0 and the end is just past the last brace.
        // Strings are jumped whole so that brackets inside them are not counted.
        int depth = 0;
        while (i < s.size()) {
            const char c = s[i];
            if (c == '"') {
                i = skip_string(s, i);
                if (i == kNone) return kNone;
                continue;
            }
            if (c == '{' || c == '[') ++depth;
            if ((c == '}' || c == ']') && --depth == 0) return i + 1;
            ++i;
        }
        return kNone;
    }
    while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' && s[i] != '\t' &&
           s[i] != '\n' && s[i] != '\r')
        ++i;
    return i;
}

// Half-open: `end` is one past the value's last character.
struct Span {
    std::size_t begin, end;
};

// The value spans of the top-level members by key (the last of a repeated key), and the
// position of the closing brace.
bool member_spans(std::string_view s, std::map<std::string, Span>& members, std::size_t& closing) {
    std::size_t i = skip_ws(s, 0);
    if (i >= s.size() || s[i] != '{') return false;
    i = skip_ws(s, i + 1);
    if (i < s.size() && s[i] == '}') {
        closing = i;
        return true;
    }
    while (i < s.size()) {
        const std::size_t key_end = skip_string(s, i);
        if (key_end == kNone) return false;
        // The key is decoded before it is stored, so a name written with escapes still matches its
        // plain form.
        auto key = json::from_text<std::string>(s.substr(i, key_end - i));
        if (!key) return false;
        i = skip_ws(s, key_end);
        if (i >= s.size() || s[i] != ':') return false;
        const std::size_t value = skip_ws(s, i + 1);
        const std::size_t value_end = skip_value(s, value);
        if (value_end == kNone) return false;
        // Overwrites the span of an earlier same key, so a rewrite touches the last occurrence and
        // leaves the earlier ones as they are.
        members[*key] = Span{value, value_end};
        i = skip_ws(s, value_end);
        if (i < s.size() && s[i] == '}') {
            closing = i;
            return true;
        }
        if (i >= s.size() || s[i] != ',') return false;
        i = skip_ws(s, i + 1);
    }
    return false;
}

}  // namespace

std::string task_time_stamp(UtcTime t) { return format_rfc3339(t, UtcOffset::plus_zero); }

// Splices new values into the original text instead of writing it anew, so untouched members keep
// their bytes, order and spacing. None means nothing to rewrite: invalid JSON, no object, or a
// status other than "queued" or "running".
std::optional<std::string> interrupted_task_body(std::string_view body, std::string_view updated_at) {
    // Must come first: the span scanners do not validate, and skip_value would accept a broken
    // literal such as `tru`.
    if (!json::parse(body)) return std::nullopt;
    std::map<std::string, Span> members;
    std::size_t closing = 0;
    if (!member_spans(body, members, closing)) return std::nullopt;
    auto status = members.find("status");
    if (status == members.end()) return std::nullopt;
    auto current = json::from_text<std::string>(body.substr(status->second.begin, status->second.end - status->second.begin));
    if (!current || (*current != "queued" && *current != "running")) return std::nullopt;

    const std::pair<std::string, std::string> replaced[] = {
        {"status", json::to_text(std::string("interrupted"))},
        {"updatedAt", json::to_text(std::string(updated_at))},
        {"error", json::to_text(std::string(kTaskInterruptedError))},
    };
    std::vector<std::pair<Span, std::string>> edits;
    std::string appended;
    for (const auto& [key, text] : replaced) {
        // The leading comma is valid because `status` was found above, so the object has at least
        // one member before the addition.
        if (auto it = members.find(key); it != members.end()) edits.emplace_back(it->second, text);
        else appended += "," + json::to_text(key) + ":" + text;
    }
    // The copy below moves forward only. Members may stand in a different order from `replaced`,
    // and an unsorted span would make span.begin - at wrap around.
    std::sort(edits.begin(), edits.end(), [](const auto& a, const auto& b) { return a.first.begin < b.first.begin; });
    std::string out;
    out.reserve(body.size() + appended.size() + 64);
    std::size_t at = 0;
    for (const auto& [span, text] : edits) {
        out.append(body.substr(at, span.begin - at));
        out += text;
        at = span.end;
    }
    // Copies up to the closing brace, puts the missing members before it, then the brace and what
    // follows. {"status":"running"} thus gains updatedAt and error after its new status.
    out.append(body.substr(at, closing - at));
    out += appended;
    out.append(body.substr(closing));
    return out;
}

}  // namespace tellan::records
