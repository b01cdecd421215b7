// The shell operations the page may call once the permission check admitted them
// ("plugin:<module>|<operation>"), and the reading of their arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tellan/base/json/value.hpp"
#include "tellan/shell/shell_types.hpp"

namespace tellan::shell {

enum class ShellOperation {
    window_minimize,
    window_toggle_maximize,
    window_close,
    window_start_dragging,
    window_is_maximized,
    event_listen,
    event_unlisten,
    dialog_open,
    dialog_save,
    dialog_message,
};

inline constexpr std::string_view kShellOperationPrefix = "plugin:";

// The operation a call names, or nothing for one the shell does not carry out.
std::optional<ShellOperation> shell_operation(std::string_view call);

// The rejection text of an admitted operation that this shell does not carry out.
std::string unsupported_operation_text(std::string_view call);

// {label}: the window an operation acts on.
ShellResult<std::string> read_window_label(const json::Value& args);

struct ListenRequest {
    std::string event;
    std::uint64_t handler = 0;  // page callback id
};
ShellResult<ListenRequest> read_listen(const json::Value& args);

struct UnlistenRequest {
    std::string event;
    std::uint64_t event_id = 0;
};
ShellResult<UnlistenRequest> read_unlisten(const json::Value& args);

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;
    friend bool operator==(const FileFilter&, const FileFilter&) = default;
};

struct FileDialogRequest {
    bool save = false;
    std::string title;
    bool directory = false;
    bool multiple = false;
    std::string default_path;
    std::vector<FileFilter> filters;
};
// {options: {title, directory, multiple, defaultPath, filters: [{name, extensions}]}}
ShellResult<FileDialogRequest> read_file_dialog(const json::Value& args, bool save);
// The answer: null when cancelled, a path, or a list of paths for a multiple choice.
json::Value file_dialog_answer(const FileDialogRequest& request, const std::vector<std::string>& chosen);

struct MessageDialogRequest {
    std::string title;
    std::string message;
    std::string kind = "info";  // "info", "warning" or "error"
    std::string ok_label;
    std::string cancel_label;  // empty: one button only
};
// {message, title, kind, okLabel, cancelLabel}
ShellResult<MessageDialogRequest> read_message_dialog(const json::Value& args);

}  // namespace tellan::shell
