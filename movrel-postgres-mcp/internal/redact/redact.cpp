// Key masking with a registered key list and four RE2 patterns.
#include "redact/redact.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <shared_mutex>

#include "textfmt/textfmt.hpp"

namespace movrel::redact {
namespace {

// Guards the registered key list: scans share the lock, while Register takes it exclusively.
std::shared_mutex g_mu;
std::vector<std::string>& registered() {
    static std::vector<std::string> keys;
    return keys;
}

// Compiled once on first use and kept for the life of the process. The character classes accept
// dots and asterisks, so a shortened form such as "sk-abcd...wxyz" matches too.
const std::vector<const RE2*>& patterns() {
    static const std::vector<const RE2*> list = [] {
        std::vector<const RE2*> out;
        for (const char* p : {"sk-[A-Za-z0-9_.*-]{8,}", "AIza[A-Za-z0-9_.*-]{10,}", "pa-[A-Za-z0-9_.*-]{8,}",
                              "(?i)bearer\\s+[A-Za-z0-9._*-]{8,}"}) {
            out.push_back(new RE2(p));
        }
        return out;
    }();
    return list;
}

void replace_all(std::string& text, std::string_view what, std::string_view with) {
    if (what.empty()) return;
    // Stepping past the inserted mask keeps it from being scanned again.
    for (std::size_t p = 0; (p = text.find(what, p)) != std::string::npos; p += with.size()) {
        text.replace(p, what.size(), with);
    }
}

void replace_registered(std::string& text) {
    std::shared_lock lock(g_mu);
    for (const auto& key : registered()) {
        if (text.find(key) != std::string::npos) {
            replace_all(text, key, kMask);
            continue;
        }
        // A shortened copy of a long key is still a secret.
        for (std::size_t len = key.size() - 1; len >= 12 && len < key.size(); --len) {
            std::string_view part(key.data(), len);
            if (text.find(part) != std::string::npos) {
                replace_all(text, part, kMask);
                break;
            }
        }
    }
}

void replace_pattern(std::string& text, const RE2& re) {
    std::string out;
    std::string_view rest = text;
    bool changed = false;
    while (!rest.empty()) {
        re2::StringPiece input(rest.data(), rest.size());
        re2::StringPiece m;
        if (!re.Match(input, 0, input.size(), RE2::UNANCHORED, &m, 1)) break;
        auto start = static_cast<std::size_t>(m.data() - rest.data());
        out.append(rest.substr(0, start));
        out.append(kMask);
        // The patterns also swallow dots that end a sentence, so trailing dots are put back:
        // "sk-abcdefgh." becomes "[REDACTED].".
        std::size_t dots = 0;
        while (dots < m.size() && m[m.size() - 1 - dots] == '.') ++dots;
        out.append(dots, '.');
        auto end = start + m.size();
        // An empty match copies one byte and steps over it, or the loop would never advance.
        if (m.empty()) {
            if (end < rest.size()) out += rest[end];
            ++end;
        }
        rest.remove_prefix(std::min(end, rest.size()));
        changed = true;
    }
    if (changed) {
        // The view rest still points into text, so the tail is copied before text is overwritten.
        out.append(rest);
        text = std::move(out);
    }
}

}  // namespace

// Length is checked after trimming, so surrounding blanks do not count towards the 8 bytes.
// Repeated calls add to the list and never clear it.
void Register(const std::vector<std::string>& keys) {
    std::unique_lock lock(g_mu);
    for (const auto& raw : keys) {
        std::string key(textfmt::TrimSpace(raw));
        if (key.size() < 8) continue;
        auto& list = registered();
        if (std::find(list.begin(), list.end(), key) != list.end()) continue;
        list.push_back(std::move(key));
    }
}

std::string String(std::string_view input) {
    std::string text(input);
    if (text.empty()) return text;
    // Registered keys go first, while they are still whole; the patterns then catch keys nobody
    // registered. The mask's brackets lie outside the patterns' character classes, so an inserted
    // mask is not matched again.
    replace_registered(text);
    for (const RE2* re : patterns()) replace_pattern(text, *re);
    return text;
}

tellan::CommandError ErrorValue(const tellan::CommandError& err) {
    auto masked = String(err.message);
    if (masked == err.message) return err;
    return tellan::CommandError(err.code, std::move(masked));
}

std::string URLPasswords(std::string_view text) {
    static const RE2 re("(?i)(postgres(?:ql)?://[^\\s:@/'\"]*):[^\\s'\"/]*@");
    std::string out(text);
    RE2::GlobalReplace(&out, re, "\\1:***@");
    return out;
}

}  // namespace movrel::redact
