// Names and arguments of the shell operations the page uses.
#include "tellan/shell/shell_operations.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

namespace tellan::shell {

namespace {

// Turns the text name of a shell call into a ShellOperation, and JSON arguments into typed
// requests. The read functions share small member readers that check one value each; a failure
// comes back as text starting "invalid args: ", never as a half-filled request. file_dialog_answer
// goes the other way, from chosen paths to JSON, and needs the request that read_file_dialog
// built, because its `multiple` flag decides the answer's shape. The only shared state is this
// constant table.
constexpr std::array<std::pair<std::string_view, ShellOperation>, 10> kOperations = {{
    {"plugin:window|minimize", ShellOperation::window_minimize},
    {"plugin:window|toggle_maximize", ShellOperation::window_toggle_maximize},
    {"plugin:window|close", ShellOperation::window_close},
    {"plugin:window|start_dragging", ShellOperation::window_start_dragging},
    {"plugin:window|is_maximized", ShellOperation::window_is_maximized},
    {"plugin:event|listen", ShellOperation::event_listen},
    {"plugin:event|unlisten", ShellOperation::event_unlisten},
    {"plugin:dialog|open", ShellOperation::dialog_open},
    {"plugin:dialog|save", ShellOperation::dialog_save},
    {"plugin:dialog|message", ShellOperation::dialog_message},
}};

// Yields the bare error, which converts to a ShellResult of whatever value type the caller
// returns.
std::unexpected<std::string> bad(std::string_view what) { return std::unexpected(fmt::format("invalid args: {}", what)); }

// An optional text member: absent or null gives the fallback.
ShellResult<std::string> text_member(const json::Value& object, std::string_view key, std::string fallback = {}) {
    const json::Value* v = object.find(key);
    if (!v || v->is_null()) return fallback;
    if (!v->is_string()) return bad(fmt::format("`{}` must be a string", key));
    return v->as_string();
}

// Absent or null counts as false, but there is no conversion: the text "true" or the number 1 is
// an error.
ShellResult<bool> bool_member(const json::Value& object, std::string_view key) {
    const json::Value* v = object.find(key);
    if (!v || v->is_null()) return false;
    if (!v->is_bool()) return bad(fmt::format("`{}` must be a boolean", key));
    return v->as_bool();
}

ShellResult<std::uint64_t> id_member(const json::Value& object, std::string_view key) {
    const json::Value* v = object.find(key);
    // An id has no fallback, so absent and null fail too, as does a number held as another kind.
    if (!v || v->kind() != json::Kind::unsigned_integer) return bad(fmt::format("`{}` must be a callback id", key));
    return v->as_u64();
}

}  // namespace

std::optional<ShellOperation> shell_operation(std::string_view call) {
    // Names match whole and case-sensitively. Keep the table's size equal to its entries: a spare
    // slot would hold an empty name, which an empty call would match.
    for (const auto& [name, operation] : kOperations)
        if (name == call) return operation;
    return std::nullopt;
}

std::string unsupported_operation_text(std::string_view call) {
    return fmt::format("Shell operation {} is not available", call);
}

ShellResult<std::string> read_window_label(const json::Value& args) {
    const json::Value* label = args.find("label");
    // The order matters: the pointer is tested before the kind, and the kind before the text is
    // read.
    if (!label || !label->is_string() || label->as_string().empty()) return bad("`label` must name a window");
    return label->as_string();
}

ShellResult<ListenRequest> read_listen(const json::Value& args) {
    auto event = text_member(args, "event");
    if (!event) return std::unexpected(event.error());
    // text_member turns absent and null into empty text, so this one test refuses those as well as
    // "".
    if (event->empty()) return bad("`event` must name an event");
    auto handler = id_member(args, "handler");
    if (!handler) return std::unexpected(handler.error());
    return ListenRequest{std::move(*event), *handler};
}

ShellResult<UnlistenRequest> read_unlisten(const json::Value& args) {
    auto event = text_member(args, "event");
    if (!event) return std::unexpected(event.error());
    // Only the id is required here; an absent event passes on as empty text.
    auto id = id_member(args, "eventId");
    if (!id) return std::unexpected(id.error());
    return UnlistenRequest{std::move(*event), *id};
}

ShellResult<FileDialogRequest> read_file_dialog(const json::Value& args, bool save) {
    FileDialogRequest request;
    request.save = save;
    const json::Value* options = args.find("options");
    // Without options the request keeps its defaults, apart from `save`.
    if (!options || options->is_null()) return request;
    if (!options->is_object()) return bad("`options` must be an object");
    auto title = text_member(*options, "title");
    auto path = text_member(*options, "defaultPath");
    auto directory = bool_member(*options, "directory");
    auto multiple = bool_member(*options, "multiple");
    // With several bad members the first in this order is reported, title before defaultPath, and
    // both before the flags. The values may be dereferenced only after these loops.
    for (const auto* r : {&title, &path})
        if (!*r) return std::unexpected(r->error());
    for (const auto* r : {&directory, &multiple})
        if (!*r) return std::unexpected(r->error());
    request.title = std::move(*title);
    request.default_path = std::move(*path);
    // Both flags are type-checked even for a save dialog, then forced to false: `save` with
    // "multiple": true still gets a single path as its answer.
    request.directory = !save && *directory;
    request.multiple = !save && *multiple;
    if (const json::Value* filters = options->find("filters"); filters && !filters->is_null()) {
        if (!filters->is_array()) return bad("`filters` must be a list");
        for (const json::Value& f : filters->as_array()) {
            if (!f.is_object()) return bad("a filter must be an object");
            FileFilter filter;
            auto name = text_member(f, "name");
            if (!name) return std::unexpected(name.error());
            filter.name = std::move(*name);
            const json::Value* extensions = f.find("extensions");
            // The list is required but may be empty, whereas a missing filter name just becomes
            // empty text.
            if (!extensions || !extensions->is_array()) return bad("a filter needs `extensions`");
            for (const json::Value& e : extensions->as_array()) {
                if (!e.is_string()) return bad("an extension must be a string");
                filter.extensions.push_back(e.as_string());
            }
            request.filters.push_back(std::move(filter));
        }
    }
    return request;
}

json::Value file_dialog_answer(const FileDialogRequest& request, const std::vector<std::string>& chosen) {
    // Must come before front(), which is undefined on an empty vector. Null is the answer even
    // when `multiple` is set.
    if (chosen.empty()) return nullptr;
    // The request decides the shape, not the count: one path with `multiple` set still gives a
    // list of one.
    if (!request.multiple) return chosen.front();
    json::Array paths;
    for (const auto& path : chosen) paths.emplace_back(path);
    return paths;
}

ShellResult<MessageDialogRequest> read_message_dialog(const json::Value& args) {
    MessageDialogRequest request;
    auto message = text_member(args, "message");
    auto title = text_member(args, "title");
    // The fallback covers absent or null only; an explicit "" stays empty and fails the check of
    // allowed kinds below.
    auto kind = text_member(args, "kind", "info");
    auto ok = text_member(args, "okLabel");
    auto cancel = text_member(args, "cancelLabel");
    for (auto* r : {&message, &title, &kind, &ok, &cancel})
        if (!*r) return std::unexpected(r->error());
    if (*kind != "info" && *kind != "warning" && *kind != "error")
        return bad("`kind` must be \"info\", \"warning\" or \"error\"");
    request.message = std::move(*message);
    request.title = std::move(*title);
    request.kind = std::move(*kind);
    request.ok_label = std::move(*ok);
    request.cancel_label = std::move(*cancel);
    return request;
}

}  // namespace tellan::shell
