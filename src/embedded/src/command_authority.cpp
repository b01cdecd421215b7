// The permission table of the main window and the decision taken for every call.
#include "tellan/embedded/command_authority.hpp"

#include <array>

#include <fmt/format.h>

#include "tellan/embedded/app_origin.hpp"

namespace tellan::embedded {
namespace {

// decide() tests for this prefix at the very start of the call, case and all.
// "plugin:window|close" is therefore a shell operation, while "jobs_list" counts as one of the
// program's own commands.
constexpr std::string_view kShellPrefix = "plugin:";

// The default operations of the shell's modules, plus the four window operations that the
// page's own title bar needs (close, minimize, start_dragging, toggle_maximize).
constexpr std::array<std::string_view, 99> kMainWindowOperations = {
    "plugin:app|bundle_type",
    "plugin:app|identifier",
    "plugin:app|name",
    "plugin:app|register_listener",
    "plugin:app|remove_listener",
    "plugin:app|shell_version",
    "plugin:app|supports_multiple_windows",
    "plugin:app|version",
    "plugin:dialog|message",
    "plugin:dialog|open",
    "plugin:dialog|save",
    "plugin:event|emit",
    "plugin:event|emit_to",
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:image|from_bytes",
    "plugin:image|from_path",
    "plugin:image|new",
    "plugin:image|rgba",
    "plugin:image|size",
    "plugin:menu|append",
    "plugin:menu|create_default",
    "plugin:menu|get",
    "plugin:menu|insert",
    "plugin:menu|is_checked",
    "plugin:menu|is_enabled",
    "plugin:menu|items",
    "plugin:menu|new",
    "plugin:menu|popup",
    "plugin:menu|prepend",
    "plugin:menu|remove",
    "plugin:menu|remove_at",
    "plugin:menu|set_accelerator",
    "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_help_menu_for_nsapp",
    "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp",
    "plugin:menu|set_checked",
    "plugin:menu|set_enabled",
    "plugin:menu|set_icon",
    "plugin:menu|set_text",
    "plugin:menu|text",
    "plugin:path|basename",
    "plugin:path|dirname",
    "plugin:path|extname",
    "plugin:path|is_absolute",
    "plugin:path|join",
    "plugin:path|normalize",
    "plugin:path|resolve",
    "plugin:path|resolve_directory",
    "plugin:resources|close",
    "plugin:tray|get_by_id",
    "plugin:tray|new",
    "plugin:tray|remove_by_id",
    "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template",
    "plugin:tray|set_icon_with_as_template",
    "plugin:tray|set_menu",
    "plugin:tray|set_show_menu_on_left_click",
    "plugin:tray|set_temp_dir_path",
    "plugin:tray|set_title",
    "plugin:tray|set_tooltip",
    "plugin:tray|set_visible",
    "plugin:webview|get_all_webviews",
    "plugin:webview|internal_toggle_devtools",
    "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    "plugin:window|activity_name",
    "plugin:window|available_monitors",
    "plugin:window|close",
    "plugin:window|current_monitor",
    "plugin:window|cursor_position",
    "plugin:window|get_all_windows",
    "plugin:window|inner_position",
    "plugin:window|inner_size",
    "plugin:window|internal_toggle_maximize",
    "plugin:window|is_always_on_top",
    "plugin:window|is_closable",
    "plugin:window|is_decorated",
    "plugin:window|is_enabled",
    "plugin:window|is_focused",
    "plugin:window|is_fullscreen",
    "plugin:window|is_maximizable",
    "plugin:window|is_maximized",
    "plugin:window|is_minimizable",
    "plugin:window|is_minimized",
    "plugin:window|is_resizable",
    "plugin:window|is_visible",
    "plugin:window|minimize",
    "plugin:window|monitor_from_point",
    "plugin:window|outer_position",
    "plugin:window|outer_size",
    "plugin:window|primary_monitor",
    "plugin:window|scale_factor",
    "plugin:window|scene_identifier",
    "plugin:window|start_dragging",
    "plugin:window|theme",
    "plugin:window|title",
    "plugin:window|toggle_maximize",
};

// A local entry matches only the app's own pages, and its url_pattern is not read. A remote entry
// needs a page that is not local and a pattern that covers the whole URL, so even a broad remote
// pattern gives nothing to the app's own pages.
bool context_matches(const AllowedOperation& entry, const PageOrigin& origin) {
    if (entry.local) return origin.local;
    return !origin.local && glob_match(entry.url_pattern, origin.url);
}

// One hit in either list is enough, so an entry may admit by web-view label although its window
// label does not fit. An entry with both lists empty matches no caller, which makes it useless as
// a grant.
bool label_matches(const AllowedOperation& entry, std::string_view window_label,
                   std::string_view webview_label) {
    for (const auto& pattern : entry.webview_patterns)
        if (glob_match(pattern, webview_label)) return true;
    for (const auto& pattern : entry.window_patterns)
        if (glob_match(pattern, window_label)) return true;
    return false;
}

}  // namespace

// The full URL is kept beside the local flag because remote entries are matched against it later,
// in context_matches.
PageOrigin PageOrigin::of_url(std::string_view page_url) {
    PageOrigin origin{false, std::string(page_url)};
    if (page_url.starts_with(kAppOrigin)) {
        auto rest = page_url.substr(kAppOrigin.size());
        origin.local = rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
    }
    return origin;
}

// Compares byte by byte, case included, and the pattern has to cover the whole text. The loop runs
// without recursion: it remembers the latest star and the text position to retry from, and goes
// back there on a mismatch.
bool glob_match(std::string_view pattern, std::string_view text) {
    std::size_t p = 0, t = 0;
    std::size_t star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            // The star first takes an empty run. Its place and the current text position are saved
            // so that the run can grow later.
            star = p++;
            resume = t;
        } else if (star != std::string_view::npos) {
            // On a mismatch the latest star takes one more character and the rest of the pattern
            // starts again. For "a*b*c" and "axxbyyc" the first star grows over "xx" until 'b'
            // fits, then the second grows over "yy" until 'c' fits. Earlier stars need no retry,
            // since a longer run there would open no new match.
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // The text is used up here, so any pattern left over means failure: "main" does not match an
    // empty text, but "*" does, as its star was skipped just above.
    return p == pattern.size();
}

CommandAuthority::CommandAuthority(OperationTable allow, OperationTable deny, bool check_own_commands)
    : allow_(std::move(allow)), deny_(std::move(deny)), check_own_commands_(check_own_commands) {}

// The order matters: calls that need no grant leave first, then the deny table is asked, then the
// allow table. A deny hit therefore beats any grant for the same call.
Decision CommandAuthority::decide(std::string_view call, std::string_view window_label,
                                  std::string_view webview_label, const PageOrigin& origin) const {
    Decision decision;
    decision.kind = call.starts_with(kShellPrefix) ? CallKind::shell_operation : CallKind::program_command;

    bool check = decision.kind == CallKind::shell_operation || check_own_commands_ || !origin.local;
    // The channel-data fetch carries no grant of its own; it is still kept to local pages.
    if (call == kChannelFetchCall && origin.local) check = false;
    // A call admitted here has no entries, so an empty list does not by itself mean refusal;
    // callers have to read the admitted flag.
    if (!check) {
        decision.admitted = true;
        return decision;
    }

    // Every refusal carries the same text, whether a deny entry matched, the name is unknown or no
    // entry fits the caller.
    auto refuse = [&] {
        decision.admitted = false;
        decision.entries.clear();
        decision.refusal = fmt::format("Command {} not allowed by ACL", call);
        return decision;
    };
    // Deny entries are tested by page alone. Their window and web-view patterns are not read, so a
    // match refuses the call for every window.
    if (auto denied = deny_.find(call); denied != deny_.end()) {
        for (const auto& entry : denied->second)
            if (context_matches(entry, origin)) return refuse();
    }
    auto allowed = allow_.find(call);
    if (allowed == allow_.end()) return refuse();
    // All fitting entries are gathered, in table order, not just the first. The decision holds
    // pointers into allow_, so it must not outlive this authority.
    for (const auto& entry : allowed->second) {
        if (context_matches(entry, origin) && label_matches(entry, window_label, webview_label))
            decision.entries.push_back(&entry);
    }
    if (decision.entries.empty()) return refuse();
    decision.admitted = true;
    return decision;
}

const std::vector<std::string_view>& main_window_operations() {
    static const std::vector<std::string_view> names(kMainWindowOperations.begin(),
                                                     kMainWindowOperations.end());
    return names;
}

CommandAuthority build_command_authority() {
    OperationTable allow;
    // Only the window pattern is set; the other fields keep their defaults, which make the entry
    // local and without scope. The array length must follow the list: a name too many does not
    // compile, while one too few leaves an empty view that would become an empty key here.
    for (auto name : kMainWindowOperations) {
        AllowedOperation entry;
        entry.window_patterns.push_back(std::string(kMainWindowLabel));
        allow.emplace(std::string(name), std::vector<AllowedOperation>{std::move(entry)});
    }
    return CommandAuthority(std::move(allow), {}, false);
}

Decision check_call(std::string_view call, std::string_view window_label,
                    std::string_view webview_label, std::string_view page_url) {
    // Built on the first call and kept until the program ends, which keeps the entry pointers in
    // returned decisions valid.
    static const CommandAuthority authority = build_command_authority();
    return authority.decide(call, window_label, webview_label, PageOrigin::of_url(page_url));
}

}  // namespace tellan::embedded
