/*
 * Masks secrets in a text by running several passes over it: exact copies of the known secrets
 * first, then words that are pieces of them, then shapes that look like a key, a credential or a
 * labelled value. The last pass joins masks parted only by asterisks, dots or ellipses. The
 * compiled patterns are shared between calls and stay constant.
 */
#include "llm/internal/redact/redact.hpp"

#include <re2/re2.h>

namespace llm::redact {
namespace {

// Key characters, with the asterisk, full stop and ellipsis of keys already shortened.
#define KEY_CHAR "(?:[A-Za-z0-9_*.\\-]|\xE2\x80\xA6)"

struct Patterns {
    // The word boundary keeps `sk-` in the middle of a word from counting: "risk-assessment" stays
    // as it is.
    RE2 openai{"\\bsk-" KEY_CHAR "{8,}"};
    RE2 google{"\\bAIza" KEY_CHAR "{8,}"};
    RE2 voyage{"\\bpa-" KEY_CHAR "{20,}"};
    RE2 scheme{"(?i)\\b(?:bearer|basic)\\s+(?:[A-Za-z0-9+/=_*.\\-]|\xE2\x80\xA6){8,}"};
    RE2 labelled{
        "(?i)\\b(?:api[_ -]?key|api[_ -]?token|access[_ -]?token|auth[_ -]?token|authorization|secret|token|"
        "password|passwd)\\b\\s*[:=]\\s*\"?[^\\s\"',;]{8,}\"?"};
    RE2 scheme_prefix{"(?i)^((?:bearer|basic)\\s+)"};
    RE2 label_prefix{"^([^\\s:=]+(?:[_ -][^\\s:=]+)*\\s*[:=]\\s*)"};
    RE2 runs{"\\[REDACTED\\](?:(?:[*.]|\xE2\x80\xA6)+\\[REDACTED\\])+"};
    RE2 word{"([A-Za-z0-9_-]+)"};
};

const Patterns& patterns() {
    static const Patterns p;
    return p;
}

// Keeps the part that tells a reader what was masked: `token: "abcd1234"` becomes `token:
// [REDACTED]`, its quotes gone, while a bare key is masked whole.
std::string redactKeyShape(std::string_view match) {
    const Patterns& p = patterns();
    std::string prefix;
    if (RE2::PartialMatch(match, p.scheme_prefix, &prefix) || RE2::PartialMatch(match, p.label_prefix, &prefix))
        return prefix + std::string(Mask);
    return std::string(Mask);
}

// Replaces every match of `re` by `fn`(match), left to right.
template <class Fn>
std::string replace_all(std::string_view text, const RE2& re, Fn fn) {
    std::string out;
    re2::StringPiece piece;
    std::size_t from = 0;
    while (from <= text.size() && re.Match(text, from, text.size(), RE2::UNANCHORED, &piece, 1)) {
        std::string_view m(piece.data(), piece.size());
        std::size_t at = static_cast<std::size_t>(m.data() - text.data());
        out.append(text.substr(from, at - from));
        out += fn(m);
        from = at + m.size();
        // An empty match would leave `from` in place and loop for ever, so one character is copied
        // and stepped over.
        if (m.empty()) {
            if (at < text.size()) out += text[at];
            from = at + 1;
        }
    }
    if (from < text.size()) out.append(text.substr(from));
    return out;
}

// Short pieces prove little: up to 3 characters never count, 4 or 5 count only at either end of
// the secret, 6 or more anywhere in it.
bool fragmentIncriminates(std::string_view word, std::string_view secret) {
    if (word.size() <= 3) return false;
    if (word.size() <= 5) return secret.starts_with(word) || secret.ends_with(word);
    return secret.find(word) != std::string_view::npos;
}

std::string redactFragments(std::string_view text, const std::vector<std::string>& secrets) {
    std::vector<std::string_view> candidates;
    for (const auto& s : secrets)
        if (s.size() >= 12) candidates.push_back(s);
    if (candidates.empty()) return std::string(text);
    return replace_all(text, patterns().word, [&](std::string_view w) -> std::string {
        // The whole-key pass may have left masks already; without this, a secret containing
        // "REDACTED" would get them masked again inside their brackets.
        if (w.size() >= 8 && Mask.find(w) != std::string_view::npos) return std::string(w);
        for (auto c : candidates)
            if (fragmentIncriminates(w, c)) return std::string(Mask);
        return std::string(w);
    });
}

}  // namespace

std::string Message(std::string_view text, const std::vector<std::string>& secrets) {
    if (text.empty()) return std::string(text);
    std::string out(text);
    for (const auto& s : secrets) {
        // This also keeps out the empty string, which `find` would match at the same place for
        // ever.
        if (s.size() < 4) continue;
        std::string next;
        std::size_t from = 0;
        for (std::size_t at; (at = out.find(s, from)) != std::string::npos; from = at + s.size()) {
            next.append(out, from, at - from);
            next += Mask;
        }
        next.append(out, from, std::string::npos);
        out = std::move(next);
    }
    out = redactFragments(out, secrets);
    const Patterns& p = patterns();
    for (const RE2* re : {&p.openai, &p.google, &p.voyage, &p.scheme, &p.labelled})
        out = replace_all(out, *re, redactKeyShape);
    // A known key shortened to `sk-abcd****wxyz` leaves the fragment pass as two masks around the
    // asterisks; here they become one.
    return replace_all(out, p.runs, [](std::string_view) { return std::string(Mask); });
}

}  // namespace llm::redact
