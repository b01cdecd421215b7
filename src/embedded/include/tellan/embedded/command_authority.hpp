// Which calls the front end may make, from which window and from which pages.
// Shell operations ("plugin:<module>|<operation>") need an entry in the allow table; the
// program's own commands pass without a lookup, but only from the app's own pages.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tellan::embedded {

// Where the calling page was loaded from. Only pages of the app's own origin are local:
// pages under the data schemes (tellan-raster, tellan-data, tellan-terrain) show content
// that came from outside and count as remote, so they can drive nothing.
struct PageOrigin {
    bool local = false;
    std::string url;  // the page address (what remote entries match against)

    static PageOrigin of_url(std::string_view page_url);
};

// One grant of one operation.
struct AllowedOperation {
    bool local = true;                          // else remote, for pages matching url_pattern
    std::string url_pattern;                    // glob, remote entries only
    std::vector<std::string> window_patterns;   // globs over the whole window label
    std::vector<std::string> webview_patterns;  // globs over the whole web-view label
    std::optional<std::uint64_t> scope;         // key into the command-scope store

    friend bool operator==(const AllowedOperation&, const AllowedOperation&) = default;
};

using OperationTable = std::map<std::string, std::vector<AllowedOperation>, std::less<>>;

enum class CallKind { shell_operation, program_command };

struct Decision {
    CallKind kind = CallKind::program_command;
    bool admitted = false;
    std::vector<const AllowedOperation*> entries;  // the admitting entries of a shell operation
    std::string refusal;                           // "Command <call> not allowed by ACL"
};

class CommandAuthority {
public:
    CommandAuthority(OperationTable allow, OperationTable deny, bool check_own_commands);

    // Decides one call before any handler runs. The refusal text names the whole call.
    Decision decide(std::string_view call, std::string_view window_label,
                    std::string_view webview_label, const PageOrigin& origin) const;

    const OperationTable& allow_table() const { return allow_; }
    const OperationTable& deny_table() const { return deny_; }
    bool checks_own_commands() const { return check_own_commands_; }

private:
    OperationTable allow_;
    OperationTable deny_;
    bool check_own_commands_ = false;
};

// The shell's call through which the page collects what native code streamed to a channel.
inline constexpr std::string_view kChannelFetchCall = "plugin:__TELLAN_CHANNEL__|fetch";

// The names of the shell operations granted to the window "main", ascending.
const std::vector<std::string_view>& main_window_operations();

// The compiled-in authority: the 99 grants to the window "main", empty deny table,
// own commands not looked up.
CommandAuthority build_command_authority();

// The check the shell runs for every call, against the compiled-in authority.
Decision check_call(std::string_view call, std::string_view window_label,
                    std::string_view webview_label, std::string_view page_url);

// Whole-text glob match ('*' any run, '?' one byte), letter case included.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace tellan::embedded
