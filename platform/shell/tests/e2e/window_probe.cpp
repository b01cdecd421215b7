// A GTK module the end-to-end test loads into the real desktop program (GTK_MODULES). Once
// the main window is revealed it calls the program through the page's own IPC bridge,
// captures the screen twice and writes what it saw as JSON to $TELLAN_SHELL_PROBE_OUT.
// With $TELLAN_SHELL_PROBE_SCRIPT (a file holding the body of an async function that gives a
// text) it runs that script in the page instead and writes its text as "page". A message box
// shown before any window is read and closed instead (left open with
// $TELLAN_SHELL_PROBE_LEAVE_BOX).
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <set>
#include <string>

namespace {

// Runs in the page; every answer of the program is kept as it came.
constexpr const char* kPageProbe = R"JS(
  await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
  const ipc = window.__TELLAN_IPC__;
  const out = { href: location.href, title: document.title, present: window.__TELLAN_DESKTOP__ === true,
                startupScreen: Boolean(document.getElementById("tellan-startup-boot")) };
  const settle = async (cmd, args) => {
    try { return { ok: true, value: await ipc.invoke(cmd, args) }; }
    catch (error) { return { ok: false, value: error }; }
  };
  out.capabilities = await settle("desktop_runtime_capabilities", {});
  out.refusedWindowOperation = await settle("plugin:window|set_title", { label: "main", title: "x" });
  out.unknownModule = await settle("plugin:nothing|here", {});
  out.unknownCommand = await settle("no_such_command", {});
  out.bytesPayload = await settle("network_set", new Uint8Array([1, 2, 3]));
  out.bytesWithoutArguments = await settle("desktop_runtime_capabilities", new Uint8Array([1]));
  out.bootReadyAgain = await settle("desktop_boot_ready", {});
  out.isMaximized = await settle("plugin:window|is_maximized", { label: "main" });
  try {
    const response = await fetch(ipc.convertFileSrc("abc", "tellan-raster"));
    out.rasterScheme = { status: response.status, policy: response.headers.get("Content-Security-Policy") };
  } catch (error) { out.rasterScheme = { error: String(error) }; }
  return JSON.stringify(out);
)JS";

// One Probe is made in gtk_module_init and handed as user data from callback to callback:
// wait_for_reveal fills in the window and view, page_probed the page's answer, after_navigation
// the address, and capture the shots. The steps run one after another on the main loop, so the
// fields need no lock.
struct Probe {
    std::string out_path;
    std::string script;  // empty: the built-in probe
    std::string shot_prefix;
    WebKitWebView* view = nullptr;
    GtkWidget* window = nullptr;
    std::string page;
    std::string after_navigation;
    // Holds an unfinished JSON array: capture appends one object per shot and write_result adds
    // the closing bracket. When no shot is taken, as with a script from the environment, the
    // result is "[]".
    std::string shots = "[";
    int shot_count = 0;
};

// Quotes the text as a JSON string. A quote or backslash gets a backslash before it, and
// characters below 0x20 are dropped rather than escaped, so a line break between "a" and "b" gives
// "ab". The cast to unsigned matters: where char is signed, the bytes of UTF-8 letters are
// negative and would be dropped too.
std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        if (static_cast<unsigned char>(c) < 0x20) continue;
        out += c;
    }
    return out + "\"";
}

// Goes down from a window through single-child containers until it meets a web view. A container
// that is not a GtkBin, such as a box with several children, ends the search with null.
WebKitWebView* find_view(GtkWidget* widget) {
    if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
    if (!GTK_IS_BIN(widget)) return nullptr;
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(widget));
    return child ? find_view(child) : nullptr;
}

// The page's answer goes in unquoted because it is JSON text already: the built-in probe ends in
// JSON.stringify, and page_probed writes an error object by itself. A script from the environment
// must therefore also return JSON text, or the whole file cannot be parsed.
void write_result(Probe* probe) {
    std::string text = "{\"pid\":" + std::to_string(::getpid()) + ",\"page\":" + probe->page +
                       ",\"uriAfterNavigation\":" + json_string(probe->after_navigation) +
                       ",\"shots\":" + probe->shots + "]}";
    // Written under another name and then renamed, so a reader waiting for the output path finds
    // either no file or a complete one.
    std::string partial = probe->out_path + ".partial";
    if (FILE* f = std::fopen(partial.c_str(), "w")) {
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
        std::rename(partial.c_str(), probe->out_path.c_str());
    }
}

// Captures the screen and describes the window's part of it.
gboolean capture(gpointer data) {
    auto* probe = static_cast<Probe*>(data);
    GdkWindow* root = gdk_get_default_root_window();
    int width = gdk_window_get_width(root), height = gdk_window_get_height(root);
    // Taken from the root window rather than the program's own, so the picture holds what is
    // really on the screen.
    GdkPixbuf* screen = gdk_pixbuf_get_from_window(root, 0, 0, width, height);
    std::string file = probe->shot_prefix + std::to_string(++probe->shot_count) + ".png";
    gdk_pixbuf_save(screen, file.c_str(), "png", nullptr, nullptr);

    int x = 0, y = 0, w = 0, h = 0;
    // The origin is relative to the root window, which makes x and y usable as positions in the
    // screen capture.
    gdk_window_get_origin(gtk_widget_get_window(probe->window), &x, &y);
    w = gtk_widget_get_allocated_width(probe->window);
    h = gtk_widget_get_allocated_height(probe->window);
    std::set<unsigned> colours;
    long background_pixels = 0, window_pixels = 0;
    const guchar* pixels = gdk_pixbuf_read_pixels(screen);
    int stride = gdk_pixbuf_get_rowstride(screen), channels = gdk_pixbuf_get_n_channels(screen);
    // The ranges are cut to the screen, since the window may reach past its edge and the pixel
    // buffer ends there. With x = -10 and w = 100 the columns run from 0 to 89, and windowPixels
    // counts just that visible part.
    for (int row = std::max(0, y); row < std::min(height, y + h); ++row) {
        for (int col = std::max(0, x); col < std::min(width, x + w); ++col) {
            const guchar* p = pixels + row * stride + col * channels;
            // Packs red, green and blue into one number, so (4, 10, 19) becomes 0x040a13. A fourth
            // channel, if there is one, is skipped over by the step of `channels` bytes.
            unsigned rgb = (p[0] << 16) | (p[1] << 8) | p[2];
            colours.insert(rgb);
            ++window_pixels;
            // An exact match: a pixel that differs by one in any channel is not counted.
            if (rgb == 0x040a13) ++background_pixels;
        }
    }
    // `pixels` points into this buffer, so it is released after the loop has finished.
    g_object_unref(screen);
    if (probe->shot_count > 1) probe->shots += ",";
    probe->shots += "{\"file\":" + json_string(file) + ",\"x\":" + std::to_string(x) + ",\"y\":" + std::to_string(y) +
                    ",\"width\":" + std::to_string(w) + ",\"height\":" + std::to_string(h) +
                    ",\"colours\":" + std::to_string(colours.size()) +
                    ",\"backgroundPixels\":" + std::to_string(background_pixels) +
                    ",\"windowPixels\":" + std::to_string(window_pixels) + "}";
    if (probe->shot_count == 1) {
        // The start-up screen stays at least 2 s; the second capture shows what follows it.
        g_timeout_add(4000, capture, probe);
        return G_SOURCE_REMOVE;
    }
    // Reached on the second capture. The result file appears at this point, about 5.5 s after the
    // page answered: 1 s and 0.5 s before the first shot, then 4 s.
    write_result(probe);
    return G_SOURCE_REMOVE;
}

gboolean after_navigation(gpointer data) {
    auto* probe = static_cast<Probe*>(data);
    const char* uri = webkit_web_view_get_uri(probe->view);
    // The view has no address until something is loaded, and a std::string cannot be made from
    // null.
    probe->after_navigation = uri ? uri : "";
    g_timeout_add(500, capture, probe);
    return G_SOURCE_REMOVE;
}

void page_probed(GObject* source, GAsyncResult* result, gpointer data) {
    auto* probe = static_cast<Probe*>(data);
    GError* error = nullptr;
    // Gives null and sets `error` when the script threw or could not run. A value that is not a
    // string leaves `error` null, which is reported as "no answer" below.
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (value && jsc_value_is_string(value)) {
        char* text = jsc_value_to_string(value);
        probe->page = text;
        g_free(text);
    } else {
        probe->page = "{\"probeError\":" + json_string(error ? error->message : "no answer") + "}";
    }
    g_clear_error(&error);
    if (value) g_object_unref(value);
    // A script from the environment ends the probe here, with no navigation and no captures.
    if (!probe->script.empty()) return write_result(probe);
    // The page tries to leave the app's origin for a data scheme; the window must stay.
    webkit_web_view_evaluate_javascript(probe->view, "location.assign('tellan-data://localhost/tok/index.html')", -1,
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
    // A fixed wait, because the expected outcome is that the address stays as it was, and that
    // gives no event to wait for.
    g_timeout_add(1000, after_navigation, probe);
}

// A message box the program shows on its own: what it says is written as "messageBox", then
// its button is clicked, as a user closes it.
void read_message_box(Probe* probe, GtkMessageDialog* box) {
    gchar* text = nullptr;
    GtkMessageType type = GTK_MESSAGE_OTHER;
    // g_object_get hands out a copy of the text, which is freed below. The title and the label
    // belong to their widgets and are not.
    g_object_get(box, "text", &text, "message-type", &type, nullptr);
    const char* title = gtk_window_get_title(GTK_WINDOW(box));
    // Null when the box has no button for the OK response. The label is then written as an empty
    // string and nothing is clicked.
    GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
    const char* label = button ? gtk_button_get_label(GTK_BUTTON(button)) : nullptr;
    std::string out = "{\"pid\":" + std::to_string(::getpid()) + ",\"messageBox\":{\"title\":" +
                      json_string(title ? title : "") + ",\"error\":" + (type == GTK_MESSAGE_ERROR ? "true" : "false") +
                      ",\"text\":" + json_string(text ? text : "") + ",\"button\":" + json_string(label ? label : "") +
                      "}}";
    g_free(text);
    std::string partial = probe->out_path + ".partial";
    if (FILE* f = std::fopen(partial.c_str(), "w")) {
        std::fwrite(out.data(), 1, out.size(), f);
        std::fclose(f);
        std::rename(partial.c_str(), probe->out_path.c_str());
    }
    // Clicked after the result is in place, since closing the box may let the program go on to its
    // end.
    if (button && !g_getenv("TELLAN_SHELL_PROBE_LEAVE_BOX")) gtk_button_clicked(GTK_BUTTON(button));
}

gboolean wait_for_reveal(gpointer data) {
    auto* probe = static_cast<Probe*>(data);
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* it = toplevels; it; it = it->next) {
        GtkWidget* window = GTK_WIDGET(it->data);
        // A mapped message box ends the wait at once, even when a window with a web view came
        // earlier in the list, so the page is not probed in that case. The list is freed on this
        // way out as well.
        if (GTK_IS_MESSAGE_DIALOG(window) && gtk_widget_get_mapped(window)) {
            g_list_free(toplevels);
            read_message_box(probe, GTK_MESSAGE_DIALOG(window));
            return G_SOURCE_REMOVE;
        }
        WebKitWebView* view = find_view(window);
        // A window that is built but not yet mapped is passed over and looked at again on the next
        // tick. If several qualify, the last in the list is kept.
        if (view && gtk_widget_get_mapped(window)) {
            probe->window = window;
            probe->view = view;
        }
    }
    g_list_free(toplevels);
    // Keeps the 100 ms timer running until a view is found.
    if (!probe->view) return G_SOURCE_CONTINUE;
    const char* script = probe->script.empty() ? kPageProbe : probe->script.c_str();
    webkit_web_view_call_async_javascript_function(probe->view, script, -1, nullptr, nullptr, nullptr, nullptr,
                                                   page_probed, probe);
    return G_SOURCE_REMOVE;
}

}  // namespace

extern "C" G_MODULE_EXPORT void gtk_module_init(gint*, gchar***) {
    const char* out = g_getenv("TELLAN_SHELL_PROBE_OUT");
    // Without the output path the module does nothing, so the program runs as usual.
    if (!out) return;
    // On the heap because the timer callbacks use it after this function has returned.
    auto* probe = new Probe;
    probe->out_path = out;
    probe->shot_prefix = std::string(out) + ".shot-";
    if (const char* script = g_getenv("TELLAN_SHELL_PROBE_SCRIPT")) {
        gchar* text = nullptr;
        // If the file cannot be read, `script` stays empty and the built-in probe runs. `text` is
        // then still null, which g_free accepts.
        if (g_file_get_contents(script, &text, nullptr, nullptr)) probe->script = text;
        g_free(text);
    }
    // The first look comes once the program's main loop is running, since GTK calls this function
    // during its own start.
    g_timeout_add(100, wait_for_reveal, probe);
}
