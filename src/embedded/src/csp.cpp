// The per-document policy step.
#include "tellan/embedded/csp.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace tellan::embedded {
namespace {

// Directives sit in a vector, not a map, so that the policy is written back in the order it was
// read.
struct Directive {
    std::string name;
    std::vector<std::string> sources;
};

// The early return is needed because a text of blanks alone has no first character to cut from.
std::string_view trim(std::string_view text) {
    constexpr std::string_view space = " \t\r\n";
    auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// Pieces are cut at ';' and tokens at single spaces; the first token is the name. Empty pieces and
// doubled spaces vanish, so "a b;; c" gives two directives, a with source b and c with none.
std::vector<Directive> parse_policy(std::string_view policy) {
    std::vector<Directive> directives;
    while (!policy.empty()) {
        auto end = policy.find(';');
        auto piece = trim(policy.substr(0, end));
        policy = end == std::string_view::npos ? std::string_view{} : policy.substr(end + 1);
        Directive directive;
        while (!piece.empty()) {
            auto gap = piece.find(' ');
            auto token = piece.substr(0, gap);
            piece = gap == std::string_view::npos ? std::string_view{} : piece.substr(gap + 1);
            if (token.empty()) continue;
            if (directive.name.empty())
                directive.name = token;
            else
                directive.sources.emplace_back(token);
        }
        if (!directive.name.empty()) directives.push_back(std::move(directive));
    }
    return directives;
}

// Digests go to the first directive of that name, or to a new one at the end. A new script-src
// replaces the fallback to default-src in the browser, so 'self' is added to keep the app's own
// files loadable. With no digests the policy is left alone.
void add_digests(std::vector<Directive>& directives, std::string_view name,
                 std::span<const std::string_view> digests) {
    if (digests.empty()) return;
    auto it = std::ranges::find(directives, name, &Directive::name);
    if (it == directives.end()) it = directives.insert(directives.end(), Directive{std::string(name), {}});
    if (std::ranges::find(it->sources, "'self'") == it->sources.end()) it->sources.emplace_back("'self'");
    for (auto digest : digests) it->sources.emplace_back(digest);
}

}  // namespace

// With script digest D and no style digests, "default-src 'self'" becomes "default-src 'self';
// script-src 'self' D". Spacing comes out uniform even when nothing is added.
std::string apply_policy_digests(std::string_view policy, std::span<const std::string_view> script_digests,
                                 std::span<const std::string_view> style_digests) {
    auto directives = parse_policy(policy);
    add_digests(directives, "script-src", script_digests);
    add_digests(directives, "style-src", style_digests);
    std::string text;
    for (const auto& directive : directives) {
        if (!text.empty()) text += "; ";
        text += directive.name;
        for (const auto& source : directive.sources) {
            text += ' ';
            text += source;
        }
    }
    return text;
}

}  // namespace tellan::embedded
