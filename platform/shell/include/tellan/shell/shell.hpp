// The application shell: GTK windows with a WebKitGTK web view each, the app's own pages
// served from memory under <app_scheme>://localhost, the custom URI schemes, the IPC bridge
// with its permission check, native dialogs, message boxes and the tray. One per process;
// GTK and WebKit stay inside the implementation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tellan/shell/bridge.hpp"
#include "tellan/shell/scheme.hpp"
#include "tellan/shell/shell_types.hpp"
#include "tellan/shell/tray.hpp"
#include "tellan/shell/window.hpp"

namespace tellan::shell {

struct WindowOptions {
    std::string label;
    std::string url;  // path of the page under the app's origin, e.g. "index.html"
    std::string title;
    int width = 800, height = 600;  // inner size, logical pixels
    std::optional<int> min_width, min_height, max_width, max_height;
    std::optional<int> x, y;
    bool center = false;
    bool visible = true;
    bool decorations = true;
    bool resizable = true;
    Rgba background;
};

// The part of a monitor a window may take: the monitor less the desktop's panels and docks.
struct WorkArea {
    int x = 0, y = 0, width = 0, height = 0;
};

// The options with the size and the least size kept within the work area, and a position that
// was given moved inside it: a window configured for a larger screen then opens whole, with its
// title bar and its controls on the screen. An empty area changes nothing.
WindowOptions fit_to_work_area(WindowOptions options, const WorkArea& area);

struct ShellOptions {
    std::string app_scheme = "tellan";  // the app's own origin is <app_scheme>://localhost
    std::string application_name;
    std::vector<WindowOptions> windows;
    // The web views keep their storage (local storage, IndexedDB) and cache here.
    std::filesystem::path data_folder;
    std::optional<RgbaImage> window_icon;
    // Lets a WebDriver session drive the first window (WebKitWebDriver). Only a test start
    // asks for it.
    bool automation = false;
    std::string application_version;
    // The largest bridge message taken, in bytes, on either road.
    std::size_t call_limit = kCallLimit;
    // The languages the pages are told the user prefers, the first the page's
    // navigator.language; none leaves the web view's own.
    std::vector<std::string> languages;
    // Fonts of the program's that GTK and the web view draw with beside the system's
    // (add_application_fonts), added before anything is drawn or the web view starts.
    std::optional<std::filesystem::path> font_folder;
};

// A file of the app's own pages as the shell sends it.
struct ServedAsset {
    std::vector<std::uint8_t> body;
    std::string content_type;
    std::optional<std::string> policy;  // Content-Security-Policy of an HTML document
};

// Who made a call: the calling window and web view, and the address of the calling page.
struct CallSource {
    std::string window;
    std::string webview;
    std::string page_url;
    // The load of the calling page: a reload or a new document starts another.
    std::uint64_t page = 0;
};

// A call of one of the program's own commands (a name without the "plugin:" prefix).
struct ProgramCall {
    std::string command;
    CallPayload payload;
    CallSource source;
};

struct CallReply {
    bool ok = false;
    std::string json;  // the result, or the rejection value
};

// Settles one call; callable from any thread; only the first answer counts.
using CallAnswer = std::function<void(CallReply)>;

struct ShellHandlers {
    // The file served under `path` (as requested, still percent-encoded), or nothing.
    std::function<std::optional<ServedAsset>(std::string_view path)> serve_asset;
    // Runs before any call is handed on: the refusal text, or nothing when admitted.
    std::function<std::optional<std::string>(std::string_view call, const CallSource& source)> check_call;
    std::function<void(ProgramCall call, CallAnswer answer)> invoke;
    // A web view finished loading a page (of any origin).
    std::function<void(std::string_view webview)> page_loaded;
    // Every window event; return true to cancel a close request.
    std::function<bool(ShellWindow& window, WindowEvent event)> window_event;
    // Runs once on the shell's thread after the windows exist, before events are served.
    std::function<ShellResult<void>()> setup;
};

class Shell {
public:
    // Opens the display; fails when there is none.
    static ShellResult<std::unique_ptr<Shell>> create(ShellOptions options, ShellHandlers handlers);
    ~Shell();
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    // Before run(): serves every request of `scheme` with `handler`.
    void register_scheme(std::string scheme, std::shared_ptr<SchemeHandler> handler);

    // Creates the windows, runs `setup`, then the event loop on the calling thread until
    // exit(), until the last window is gone, or until SIGTERM or SIGINT (code 0); gives the
    // exit code.
    int run();

    WindowHost& windows();
    // The tray through libayatana-appindicator; its build fails where no tray host runs.
    TrayHost& tray();

    // Any thread: delivers an event to every page listener of `event`.
    void emit(std::string_view event, std::string payload_json);
    // Any thread: one message on a channel that a call from `page` of `webview` passed. False,
    // and nothing sent, when that page is gone (reloaded, navigated, closed) or the loop has
    // ended. Messages queued together reach the page together, after what was posted before.
    bool send_channel(std::string_view webview, std::uint64_t page, std::uint64_t channel, std::string payload_json);
    // Any thread: shows a message box of `kind` ("info", "warning" or "error") and returns at once.
    void message_box(std::string title, std::string text, std::string kind = "info");
    // Any thread: ends the event loop; run() then gives `code`.
    void exit(int code);
    // Any thread: runs `task` on the shell's thread, in the order posted.
    void post(std::function<void()> task);

    struct Impl;

private:
    explicit Shell(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// A message box for a program that runs no shell: GTK is set up as Shell::create sets it up
// (the application's name, the user's languages, `font_folder`), the box is shown on its own
// and waited for until the user closes it. False, and nothing shown, without a display.
struct LoneMessageBox {
    std::string application_name;
    std::string title;
    std::string text;
    std::string kind = "info";  // "info", "warning" or "error"
    std::string ok_label;       // empty: "OK"
    std::optional<std::filesystem::path> font_folder;
};
bool show_lone_message_box(const LoneMessageBox& box);

// Decodes an image file (PNG, JPEG, ...) into a `size` x `size` RGBA image.
ShellResult<RgbaImage> decode_icon(std::span<const std::uint8_t> file, std::uint32_t size);

}  // namespace tellan::shell
