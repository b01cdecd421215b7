// The shell on GTK 3 and WebKitGTK 4.1: windows, web views, the app's origin and the custom
// schemes, the bridge's message handler, shell operations, dialogs and message boxes.
#include "tellan/shell/shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstring>
#include <cstdio>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "tellan/base/fs/private_dir.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/base/json/writer.hpp"
#include "region_stream.hpp"
#include "tellan/shell/app_fonts.hpp"
#include "tellan/shell/user_language.hpp"
#include "tellan/shell/shell_operations.hpp"
#include "tray_ayatana.hpp"

namespace tellan::shell {

namespace {

// Puts the shell's windows on the screen and carries calls, events and streamed messages between
// their pages and the program's handlers. Shell::run sets up the web context and its schemes,
// opens the windows and stays in the GTK loop, with Shell::Impl holding the shared state. Work
// from other threads reaches GTK through one task queue, drained by an idle callback, and answers
// to pages take the same road. Schemes have to be registered before run, which walks their map
// once. After the loop, run first waits for the requests still being handled, then closes the
// queue.
std::string json_text(const json::Value& value) { return json::to_text(value); }

// Whether the machine has a GPU render node. Without one Mesa draws in software, where
// compositing the page's layers through GL costs far more than painting them in place.
bool has_render_node() {
    // A missing directory counts as no GPU. Only the names that begin with renderD matter:
    // renderD128 is a hit, card0 is not.
    GDir* dir = g_dir_open("/dev/dri", 0, nullptr);
    if (!dir) return false;
    bool found = false;
    while (const char* name = g_dir_read_name(dir))
        if (g_str_has_prefix(name, "renderD")) {
            found = true;
            break;
        }
    g_dir_close(dir);
    return found;
}

// `text` with every byte that is not part of UTF-8 (a zero byte too) replaced by U+FFFD.
std::string valid_utf8(std::string_view text) {
    // The length is passed because a string_view need not end in a zero. Zero bytes inside the
    // text are replaced too, so building the string from the C pointer does not cut it short.
    gchar* valid = g_utf8_make_valid(text.data(), gssize(text.size()));
    std::string out(valid);
    g_free(valid);
    return out;
}

std::string shell_json_string(std::string_view text) {
    std::string out;
    json::append_string(out, text);
    return out;
}

// Gives a new reference that the caller releases, or null when the image is empty or its pixels do
// not match its size: 32 by 32 needs exactly 4096 bytes, four for each pixel.
GdkPixbuf* pixbuf_of(const RgbaImage& image) {
    if (image.width == 0 || image.height == 0 || image.pixels.size() != std::size_t(image.width) * image.height * 4)
        return nullptr;
    // The pixbuf uses the memory it is given without copying it, so it gets a copy of its own,
    // which its destroy function frees.
    auto* copy = static_cast<guchar*>(g_memdup2(image.pixels.data(), image.pixels.size()));
    return gdk_pixbuf_new_from_data(copy, GDK_COLORSPACE_RGB, TRUE, 8, int(image.width), int(image.height),
                                    int(image.width) * 4, [](guchar* pixels, gpointer) { g_free(pixels); }, nullptr);
}

}  // namespace

class GtkShellWindow;

// The size at which a script of queued deliveries is sent and another begun.
constexpr std::size_t kDeliveryScript = 64 * 1024;

// Holds the state behind Shell. Widgets, windows, listeners and outboxes belong to the shell's
// thread and have no lock; the queue, the page numbers and the count of requests in flight are
// reached from other threads, each under its own mutex. Other threads come in through post or
// on_main.
struct Shell::Impl : public WindowHost {
    ShellOptions options;
    ShellHandlers handlers;
    std::string app_origin;
    std::thread::id main_thread;
    WebKitWebContext* context = nullptr;
    std::string bridge;  // the injected script
    // Filled by register_scheme and walked once by run, which registers each name with WebKit;
    // serve_custom then looks the handler up for each request.
    std::map<std::string, std::shared_ptr<SchemeHandler>> schemes;
    std::map<std::string, std::shared_ptr<GtkShellWindow>, std::less<>> windows_by_label;
    std::unique_ptr<AyatanaTray> tray_host;
    int exit_code = 0;
    // True only around gtk_main, so that quit ends a loop only when there is one.
    bool running = false;

    // Asset answers and large bridge messages being handled off the shell's thread. They read
    // what the caller's handlers
    // hold, so the loop's end waits for them before the caller can tear that down.
    std::mutex assets_lock;
    std::condition_variable assets_done;
    // Raised on the shell's thread before a worker starts, never by the worker itself: otherwise
    // the loop's end could find zero while a thread was just starting.
    int assets_in_flight = 0;

    // A task for the shell's thread, or a message for one page (a batch entry).
    struct Task {
        std::function<void()> run;  // empty for a delivery
        std::string webview;
        std::uint64_t page = 0;
        std::string entry;
    };
    std::mutex queue_lock;
    std::deque<Task> queue;
    // True while an idle callback is due, so a burst of posts schedules one drain and not one
    // each. Guarded by queue_lock, like the queue itself.
    bool drain_scheduled = false;
    // Set once by stop_queue, under queue_lock; from then on enqueue refuses everything.
    bool stopped = false;

    // The current page load of each web view, by label; any thread.
    std::mutex pages_lock;
    std::map<std::string, std::uint64_t, std::less<>> pages;
    // Starts at 1, which leaves 0 free to mean that a view has no page. Numbers are shared by all
    // views and not reused, so one number names one load of one view.
    std::uint64_t next_page = 1;
    // Replacing the number is what cuts off the document before: messages that carry the old one
    // no longer match when they are to be sent.
    void new_page(const std::string& webview) {
        std::lock_guard guard(pages_lock);
        pages[webview] = next_page++;
    }
    // Without an entry current_page gives 0, which send_channel refuses.
    void page_gone(std::string_view webview) {
        std::lock_guard guard(pages_lock);
        if (auto it = pages.find(webview); it != pages.end()) pages.erase(it);
    }
    std::uint64_t current_page(std::string_view webview) {
        std::lock_guard guard(pages_lock);
        auto it = pages.find(webview);
        return it == pages.end() ? 0 : it->second;
    }

    struct Listener {
        std::string webview;
        std::string event;
        std::uint64_t handler = 0;
    };
    // Touched only on the shell's thread. Entries go when their page is replaced by a new
    // document, when their window is destroyed, or by an unlisten call.
    std::map<std::uint64_t, Listener> listeners;  // by event id
    std::uint64_t next_event_id = 1;

    bool on_main_thread() const { return std::this_thread::get_id() == main_thread; }

    // Queues `task` for the shell's thread; gives false, dropping it, once the loop has ended.
    bool post(std::function<void()> task) { return enqueue(Task{std::move(task), {}, 0, {}}); }

    // Queues a message (a batch entry) for `page` of `webview`; dropped there if the page has
    // gone meanwhile. The page takes only UTF-8 text: bytes that are not are replaced by
    // U+FFFD here, on the posting thread.
    bool post_delivery(std::string webview, std::uint64_t page, std::string entry) {
        // A zero byte fails this check as well. It has to happen before the entry is queued, since
        // send_outbox later hands the text to GVariant without checking it again.
        if (!g_utf8_validate(entry.data(), gssize(entry.size()), nullptr)) entry = valid_utf8(entry);
        return enqueue(Task{nullptr, std::move(webview), page, std::move(entry)});
    }

    bool enqueue(Task task) {
        std::lock_guard guard(queue_lock);
        if (stopped) return false;
        queue.push_back(std::move(task));
        // Always later, from the loop: even on the shell's own thread a task never runs
        // inside the call that posts it.
        if (!drain_scheduled) {
            // Set under the same lock under which drain takes the queue and clears the flag. A
            // task is therefore either in the batch being taken or has a new drain coming, and
            // none is left behind without one.
            drain_scheduled = true;
            g_idle_add_full(G_PRIORITY_DEFAULT, &Impl::drain, this, nullptr);
        }
        return true;
    }

    // Deliveries wait in batches per page, and a page has one call in flight, with all the
    // batches queued until it went: one script a message, or a call for each batch sent at
    // once, kept the page's process taking them with no frame drawn in between. A task runs
    // only after the deliveries queued before it have gone, so an answer never overtakes the
    // messages sent before it.
    struct Outbox {
        std::uint64_t page = 0;
        std::deque<std::string> batches;  // "[" and entries joined by commas, each at most about kDeliveryScript bytes
        bool in_flight = false;
    };
    // Keyed by window label, since each window has one view. An entry stays when it runs empty, so
    // the references used while sending remain valid.
    std::map<std::string, Outbox, std::less<>> outboxes;  // shell's thread
    // Calls on their way to a page hold this weakly. It goes with the Impl, which is how a late
    // completion knows not to touch the shell.
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);

    // Adds one entry to the page's outbox and sends at once when no call is under way; otherwise
    // batches_sent sends it later, together with whatever else has gathered.
    void deliver(std::string webview, std::uint64_t page, const std::string& entry) {
        auto& box = outboxes[webview];
        // A box belongs to a single page. When the entry names a different one, the box starts
        // afresh, without the batches and the in-flight mark it had.
        if (box.page != page) box = Outbox{page, {}, false};
        // The sum decides before anything is added: with 60000 bytes in the last batch, an entry
        // of 6000 would pass 65536 and begins a new one. An entry larger than the limit still goes
        // out, in a batch of its own. The closing bracket is left to send_outbox.
        if (box.batches.empty() || box.batches.back().size() + entry.size() > kDeliveryScript) box.batches.emplace_back("[");
        else box.batches.back() += ',';
        box.batches.back() += entry;
        if (!box.in_flight) send_outbox(webview, box);
    }

    // Sends all the page's batches queued, in one call.
    void send_outbox(const std::string& webview, Outbox& box);
    // Takes ownership of a SentBatches and lets the page's next batches go.
    static void batches_sent(gpointer data);

    // Before a task: everything queued goes now.
    void flush_outboxes() {
        // Goes ahead even where a call is in flight: waiting for it would let the coming task
        // overtake messages queued before it. Boxes with nothing in them cost only a check.
        for (auto& [webview, box] : outboxes) send_outbox(webview, box);
    }

    // Keeps the order in which things were posted. An entry without a function is a delivery and
    // only joins its outbox; a real task first pushes all outboxes out.
    void run_tasks(std::deque<Task>& batch) {
        for (auto& task : batch) {
            if (!task.run) {
                deliver(std::move(task.webview), task.page, task.entry);
                continue;
            }
            flush_outboxes();
            task.run();
        }
    }

    static gboolean drain(gpointer data) {
        auto* self = static_cast<Impl*>(data);
        std::deque<Task> batch;
        {
            // Only the swap happens under the lock. The tasks run without it because they may post
            // in turn, which would lock the same mutex again.
            std::lock_guard guard(self->queue_lock);
            batch.swap(self->queue);
            // Cleared before the tasks run, so what they post schedules a drain of its own and
            // waits for the next pass of the loop.
            self->drain_scheduled = false;
        }
        self->run_tasks(batch);
        return G_SOURCE_REMOVE;
    }

    // After the loop: what was queued still runs, so nobody waits for it forever; later
    // tasks are dropped.
    void stop_queue() {
        std::deque<Task> rest;
        {
            std::lock_guard guard(queue_lock);
            // The flag and the last swap share one locked section, so each task is either in
            // `rest` and run below or was refused with false.
            stopped = true;
            rest.swap(queue);
        }
        // Deliveries have no function and are passed over, as the loop that would carry them has
        // ended. What these tasks try to post is refused.
        for (auto& task : rest)
            if (task.run) task.run();
    }

    // Runs `task` on the shell's thread and waits for its result; `stopped_value` once the
    // loop has ended.
    template <class F, class R = decltype(std::declval<F>()())>
    R on_main(F task, R stopped_value) {
        // On the shell's own thread the task has to run in place: posted, it would wait for a loop
        // that is itself waiting here.
        if (on_main_thread()) return task();
        // A packaged_task can only be moved while std::function needs something it can copy, hence
        // the shared pointer.
        auto packaged = std::make_shared<std::packaged_task<R()>>(std::move(task));
        auto result = packaged->get_future();
        // False means that the queue is closed and the task will not run, so there is no result to
        // wait for. A task that was taken is run either by the loop or by stop_queue.
        if (!post([packaged] { (*packaged)(); })) return stopped_value;
        return result.get();
    }

    std::shared_ptr<ShellWindow> window(std::string_view label) override;
    std::shared_ptr<GtkShellWindow> find_window(std::string_view label);
    GtkShellWindow* window_of_view(WebKitWebView* view);

    void create_windows();
    void evaluate(std::string_view webview, const std::string& script);
    void quit(int code) {
        // The code is noted even without a running loop. Tasks run by stop_queue can still arrive
        // here after gtk_main has returned, and run reads exit_code only after them.
        exit_code = code;
        if (running) gtk_main_quit();
    }

    // IPC
    void on_message(WebKitWebView* view, JSCValue* value, WebKitScriptMessageReply* reply);
    // Reads one bridge message, checks it and hands it on; any thread.
    void handle_message(std::string_view text, CallSource source, const CallAnswer& answer);
    void handle_call(BridgeMessage message, CallSource source, const CallAnswer& answer);
    // A large call, sent as a POST to the app's origin.
    void serve_call(WebKitURISchemeRequest* request, std::string path);
    void run_shell_operation(GtkShellWindow& caller, const std::string& call, const json::Value& args,
                             const CallAnswer& answer);
    void run_file_dialog(GtkShellWindow& caller, FileDialogRequest request, const CallAnswer& answer);
    void run_message_dialog(GtkShellWindow* parent, MessageDialogRequest request, std::function<void(bool)> done);

    // A WebDriver session drives the first window's web view.
    static void on_automation(WebKitWebContext*, WebKitAutomationSession* session, gpointer data);

    // Schemes
    static void serve_app(WebKitURISchemeRequest* request, gpointer data);
    static void serve_custom(WebKitURISchemeRequest* request, gpointer data);
};

// One GTK window with its web view.
class GtkShellWindow : public ShellWindow {
public:
    // Only keeps its arguments; the widgets come with build(), and until then window_ and view_
    // are null.
    GtkShellWindow(Shell::Impl& shell, WindowOptions options) : shell_(shell), options_(std::move(options)) {}

    const std::string& label() const override { return options_.label; }
    ShellResult<void> show() override {
        return step([this] { gtk_widget_show(GTK_WIDGET(window_)); });
    }
    ShellResult<void> hide() override {
        return step([this] { gtk_widget_hide(GTK_WIDGET(window_)); });
    }
    ShellResult<void> unminimize() override {
        return step([this] { gtk_window_deiconify(window_); });
    }
    ShellResult<void> set_focus() override {
        return step([this] { gtk_window_present(window_); });
    }

    // Null once the window is destroyed, so callers check it, as they do with view().
    GtkWindow* gtk() const { return window_; }
    WebKitWebView* view() const { return view_; }
    bool maximized() const { return maximized_; }

    void build();
    // Only forgets the pointers: GTK is already taking the widgets down when this is called.
    void destroyed() { window_ = nullptr, view_ = nullptr; }

private:
    // Runs one window operation on the shell's thread and waits for it. Capturing by reference
    // works because on_main returns only when the action has run or the queue has refused it. The
    // two errors tell a destroyed window from a stopped shell.
    ShellResult<void> step(std::function<void()> action) {
        return shell_.on_main(
            [&]() -> ShellResult<void> {
                if (!window_) return std::unexpected(fmt::format("window {} is gone", options_.label));
                action();
                return {};
            },
            ShellResult<void>(std::unexpected("the shell has stopped")));
    }

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data);
    static void on_destroy(GtkWidget*, gpointer data);
    static gboolean on_state(GtkWidget*, GdkEventWindowState* event, gpointer data);
    static void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer data);
    static void on_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data);
    static gboolean on_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                              gpointer data);
    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer data);

    Shell::Impl& shell_;
    WindowOptions options_;
    GtkWindow* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    // Follows what the window system reports in on_state and not what was asked for, since the
    // user can also maximize a window without the page's doing.
    bool maximized_ = false;
};

namespace {

// The work area of the monitor a new window opens on (the primary one, else the first), or an
// empty area when the display names none.
WorkArea monitor_work_area() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return {};
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return {};
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    return {area.x, area.y, area.width, area.height};
}

}  // namespace

// Makes the widgets in the order they depend on each other. The bridge script and its handler are
// in the content manager before the view exists, and the signals are connected before the load
// begins, so the first navigation already passes on_policy and its commit gives the page a number.
void GtkShellWindow::build() {
    options_ = fit_to_work_area(std::move(options_), monitor_work_area());
    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, options_.title.c_str());
    gtk_window_set_default_size(window_, options_.width, options_.height);
    gtk_window_set_decorated(window_, options_.decorations);
    gtk_window_set_resizable(window_, options_.resizable);
    GdkGeometry hints{};
    int mask = 0;
    // One given bound is enough to set the hint, and its partner then gets a value that does not
    // restrict: 0 for a minimum, 32767 for a maximum. With only min_width at 400, the smallest
    // size is 400 by 0. The mask tells GTK which pair to heed.
    if (options_.min_width || options_.min_height) {
        hints.min_width = options_.min_width.value_or(0);
        hints.min_height = options_.min_height.value_or(0);
        mask |= GDK_HINT_MIN_SIZE;
    }
    if (options_.max_width || options_.max_height) {
        hints.max_width = options_.max_width.value_or(G_MAXSHORT);
        hints.max_height = options_.max_height.value_or(G_MAXSHORT);
        mask |= GDK_HINT_MAX_SIZE;
    }
    if (mask) gtk_window_set_geometry_hints(window_, nullptr, &hints, GdkWindowHints(mask));
    // A position counts only when both coordinates are given; with x alone the window is centred
    // or left to the window manager.
    if (options_.x && options_.y) gtk_window_move(window_, *options_.x, *options_.y);
    else if (options_.center) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
    if (shell_.options.window_icon) {
        if (GdkPixbuf* icon = pixbuf_of(*shell_.options.window_icon)) {
            gtk_window_set_icon(window_, icon);
            // The window keeps its own reference to the icon, so the one from pixbuf_of is given
            // back.
            g_object_unref(icon);
        }
    }

    // The window's own colour shows until the page paints.
    const Rgba& c = options_.background;
    // CSS wants alpha as a fraction while the option holds 0 to 255: 255 becomes 1.000 and 128
    // becomes 0.502.
    std::string css = fmt::format("window {{ background-color: rgba({},{},{},{:.3f}); }}", c.red, c.green, c.blue,
                                  c.alpha / 255.0);
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window_)), GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);

    // One content manager per view, so that each bridge message names its sender.
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Goes into the top frame only and runs before the page's own scripts, which can therefore
    // count on the bridge from their first line.
    WebKitUserScript* script =
        webkit_user_script_new(shell_.bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    std::string handler(kBridgeHandler);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(), nullptr);
    // The part after the double colon limits the signal to messages for this one handler.
    g_signal_connect(content, ("script-message-with-reply-received::" + handler).c_str(), G_CALLBACK(on_message),
                     this);
    // The context, the content manager and the automation flag can be given only while the view is
    // constructed, which is why they are passed here and not set afterwards.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell_.context, "user-content-manager",
                                         content, "is-controlled-by-automation",
                                         shell_.options.automation ? TRUE : FALSE, nullptr));
    g_object_unref(content);
    GdkRGBA background{c.red / 255.0, c.green / 255.0, c.blue / 255.0, c.alpha / 255.0};
    webkit_web_view_set_background_color(view_, &background);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // Looked up once, when the first window is built, and shared by the windows that follow.
    static const bool gpu = has_render_node();
    if (!gpu) webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show(GTK_WIDGET(view_));

    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(on_state), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_terminated), this);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_policy), this);

    std::string url = options_.url;
    // The origin has no slash at its end, so one is put before the path when it lacks it:
    // index.html is loaded as /index.html under the app's origin.
    if (!url.starts_with("/")) url.insert(url.begin(), '/');
    webkit_web_view_load_uri(view_, (shell_.app_origin + url).c_str());
    // Shown only after size, position and colour are set, so the window does not visibly change
    // while it is built. With visible off it waits for show().
    if (options_.visible) gtk_widget_show(GTK_WIDGET(window_));
}

gboolean GtkShellWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkShellWindow*>(data);
    if (!self->shell_.handlers.window_event) return FALSE;
    // True from the program's handler keeps the window open: it stops GTK's default answer to this
    // event, which is to destroy the window. Without a handler the window closes.
    return self->shell_.handlers.window_event(*self, WindowEvent::close_requested) ? TRUE : FALSE;
}

void GtkShellWindow::on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<GtkShellWindow*>(data);
    Shell::Impl& shell = self->shell_;
    // Done first, so a handler called further down that uses this window gets an error and not a
    // pointer to a dying widget.
    self->destroyed();
    // Keep the window object alive through its own event, then forget it.
    std::shared_ptr<GtkShellWindow> keep = shell.find_window(self->label());
    // The map holds the shell's own reference; without `keep` the object could be freed here while
    // the rest of this function still uses it.
    shell.windows_by_label.erase(self->label());
    shell.page_gone(self->label());
    std::erase_if(shell.listeners, [&](const auto& entry) { return entry.second.webview == self->label(); });
    if (shell.handlers.window_event) shell.handlers.window_event(*self, WindowEvent::destroyed);
    // The last window to go ends the loop. The code passed on is the one already stored, so an
    // earlier exit code is not overwritten with 0.
    if (shell.windows_by_label.empty()) shell.quit(shell.exit_code);
}

gboolean GtkShellWindow::on_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* self = static_cast<GtkShellWindow*>(data);
    // The event carries the full new state, so the flag is simply set from it each time, whatever
    // it was that changed.
    self->maximized_ = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    // The changed mask matters: a window that is maximized while focused also raises this event,
    // and would otherwise be reported as focused again.
    if (event->changed_mask & GDK_WINDOW_STATE_FOCUSED && self->shell_.handlers.window_event) {
        bool focused = (event->new_window_state & GDK_WINDOW_STATE_FOCUSED) != 0;
        self->shell_.handlers.window_event(*self, focused ? WindowEvent::focused : WindowEvent::unfocused);
    }
    return FALSE;
}

void GtkShellWindow::on_load(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<GtkShellWindow*>(data);
    // A new document: the channels and listeners of the one before are gone with it.
    if (event == WEBKIT_LOAD_COMMITTED) {
        // Committed is the point where the new document replaces the old one. Earlier, the old
        // page still shows and takes messages; later, the new page's first calls would carry the
        // old number.
        self->shell_.new_page(self->label());
        std::erase_if(self->shell_.listeners, [&](const auto& entry) { return entry.second.webview == self->label(); });
    }
    if (event == WEBKIT_LOAD_FINISHED && self->shell_.handlers.page_loaded)
        self->shell_.handlers.page_loaded(self->label());
}

void GtkShellWindow::on_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
    auto* self = static_cast<GtkShellWindow*>(data);
    // Channel sends to this view are refused from here on, and batches still waiting for the dead
    // page are thrown away when their turn comes. A later load gives the view a new number.
    self->shell_.page_gone(self->label());
}

// The windows show the app's own pages only: a navigation of the top page elsewhere, or a
// request for a new window, is dropped.
gboolean GtkShellWindow::on_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* self = static_cast<GtkShellWindow*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        // Ignoring the decision drops the request, and TRUE tells WebKit that it has been dealt
        // with.
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    // Other decisions, such as those on responses, are left to WebKit's default.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    std::string_view uri = webkit_uri_request_get_uri(request);
    // The added slash closes the host name. Without it, a host that merely begins with localhost
    // would match the prefix as well.
    if (!uri.starts_with(self->shell_.app_origin + "/")) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

gboolean GtkShellWindow::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data) {
    auto* self = static_cast<GtkShellWindow*>(data);
    // TRUE says that the reply will be given, possibly after this handler has returned; the answer
    // made in Impl::on_message keeps its own reference to it.
    self->shell_.on_message(self->view_, value, reply);
    return TRUE;
}

std::shared_ptr<ShellWindow> Shell::Impl::window(std::string_view label) {
    // The lookup is done on the shell's thread, as the map has no lock. Null means an unknown
    // label or a shell that has stopped.
    return on_main([&]() -> std::shared_ptr<ShellWindow> { return find_window(label); },
                   std::shared_ptr<ShellWindow>());
}

std::shared_ptr<GtkShellWindow> Shell::Impl::find_window(std::string_view label) {
    auto it = windows_by_label.find(label);
    return it == windows_by_label.end() ? nullptr : it->second;
}

GtkShellWindow* Shell::Impl::window_of_view(WebKitWebView* view) {
    // Compares pointers, and a destroyed window has a null view, so it does not match. The result
    // is borrowed from the map.
    for (auto& [label, window] : windows_by_label)
        if (window->view() == view) return window.get();
    return nullptr;
}

void Shell::Impl::create_windows() {
    for (const WindowOptions& spec : options.windows) {
        auto window = std::make_shared<GtkShellWindow>(*this, spec);
        // The signals connected in build carry a plain pointer to the window, so the map's
        // reference has to keep it alive until on_destroy takes it out.
        windows_by_label[spec.label] = window;
        window->build();
    }
}

void Shell::Impl::on_automation(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, self->options.application_name.c_str());
    unsigned major = 0, minor = 0, micro = 0;
    // Parts that the version lacks stay 0, as the variables are set beforehand: 2.5 is reported as
    // 2.5.0.
    std::sscanf(self->options.application_version.c_str(), "%u.%u.%u", &major, &minor, &micro);
    webkit_application_info_set_version(info, guint64(major), guint64(minor), guint64(micro));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    auto create = +[](WebKitAutomationSession*, gpointer data) -> WebKitWebView* {
        auto* impl = static_cast<Impl*>(data);
        if (impl->options.windows.empty()) return nullptr;
        // Looked up by label at the time of the request, since the first window may have been
        // closed by then; the session then gets no view.
        auto window = impl->find_window(impl->options.windows.front().label);
        if (!window || !window->view()) return nullptr;
        // The window may have been created hidden, so it is shown before the session gets its
        // view.
        gtk_widget_show(GTK_WIDGET(gtk_widget_get_toplevel(GTK_WIDGET(window->view()))));
        return window->view();
    };
    g_signal_connect(session, "create-web-view", G_CALLBACK(create), self);
}

namespace {

// A page's batches on their way: when they are in, the page's next ones go.
struct SentBatches {
    // Looked at before `shell` is used, which may no longer point at anything when the call
    // completes.
    std::weak_ptr<bool> alive;
    Shell::Impl* shell;
    std::string webview;
};

}  // namespace

// Runs on the shell's thread when the page has taken a call, and equally when that call failed: a
// failed one must not leave in_flight set, or the page's later messages would wait without end.
void Shell::Impl::batches_sent(gpointer data) {
    std::unique_ptr<SentBatches> sent(static_cast<SentBatches*>(data));
    if (sent->alive.expired()) return;
    auto it = sent->shell->outboxes.find(sent->webview);
    if (it == sent->shell->outboxes.end()) return;
    it->second.in_flight = false;
    sent->shell->send_outbox(sent->webview, it->second);
}

// Sends nothing when the page has changed or its window is gone. The batches are taken out of the
// box before that check, so stale ones are dropped and not tried again.
void Shell::Impl::send_outbox(const std::string& webview, Outbox& box) {
    if (box.batches.empty()) return;
    std::deque<std::string> batches;
    batches.swap(box.batches);
    auto window = find_window(webview);
    if (current_page(webview) != box.page || !window || !window->view()) return;
    // Set only for a call that is really made. Each such call ends in batches_sent, which clears
    // it.
    box.in_flight = true;
    auto* sent = new SentBatches{alive, this, webview};
    // All of them as the arguments of one call, texts the page parses as it comes to each:
    // far cheaper for it than code, and than a call for each.
    std::string body = fmt::format("window[{}](", shell_json_string(kBridgeDeliverBatch));
    // The arguments go by name: two batches give a body that calls the page's function with b0 and
    // b1, and the dictionary binds those names to the texts.
    GVariantDict arguments;
    g_variant_dict_init(&arguments, nullptr);
    for (std::size_t i = 0; i < batches.size(); ++i) {
        std::string name = fmt::format("b{}", i);
        body += (i ? "," : "") + name;
        // The list as it is, its entries made UTF-8 when posted: no copy, no second check.
        auto* list = new std::string(std::move(batches[i]));
        *list += ']';
        // The size includes the zero that ends the string, which GVariant's string type requires
        // and c_str provides. The variant reads the memory in place, and the string is deleted
        // when the variant lets go of it.
        g_variant_dict_insert_value(&arguments, name.c_str(),
                                    g_variant_new_from_data(G_VARIANT_TYPE_STRING, list->c_str(), list->size() + 1, TRUE,
                                                            [](gpointer text) { delete static_cast<std::string*>(text); },
                                                            list));
    }
    body += ");";
    webkit_web_view_call_async_javascript_function(
        window->view(), body.c_str(), gssize(body.size()), g_variant_dict_end(&arguments), nullptr, nullptr, nullptr,
        +[](GObject* view, GAsyncResult* result, gpointer data) {
            // The value is of no interest but has to be released; on failure there is none. Either
            // way the next batches go.
            if (JSCValue* value =
                    webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, nullptr))
                g_object_unref(value);
            batches_sent(data);
        },
        sent);
}

void Shell::Impl::evaluate(std::string_view webview, const std::string& script) {
    // Nobody waits for the script or hears of its failure, and a label without a window is passed
    // over.
    if (auto window = find_window(webview); window && window->view())
        webkit_web_view_evaluate_javascript(window->view(), script.c_str(), gssize(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
}

// Bridge calls

namespace {

// The page's pending promise. Its GObjects are released on the shell's thread.
struct PendingReply {
    Shell::Impl* shell;
    WebKitScriptMessageReply* reply;
    // Held so that the answer's value can still be made in the page's context after the signal
    // handler has returned.
    JSCContext* context;
    // Atomic because an answer may come from any thread, and from more than one.
    std::atomic<bool> answered{false};

    // Runs on whichever thread drops the last answer. The pointers are copied out first, since
    // this object is gone by the time a posted release runs.
    ~PendingReply() {
        auto* r = reply;
        auto* c = context;
        auto release = [r, c] {
            webkit_script_message_reply_unref(r);
            g_object_unref(c);
        };
        if (shell->on_main_thread()) release();
        else (void)shell->post(release);
    }
};

// Gives a callable that may be copied freely and called from any thread; the copies share one
// PendingReply. Extra references are taken because `reply` and `value` are only lent for the
// length of the signal.
CallAnswer answer_for(Shell::Impl* shell, WebKitScriptMessageReply* reply, JSCValue* value) {
    auto pending = std::make_shared<PendingReply>();
    pending->shell = shell;
    pending->reply = webkit_script_message_reply_ref(reply);
    pending->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    return [pending](CallReply r) {
        // The first answer counts and later ones are ignored, as the page's promise can be settled
        // only once.
        if (pending->answered.exchange(true)) return;
        // The text is built on the answering thread, so a large result does not hold up the
        // shell's thread; only the JavaScript value is made there.
        std::string text = bridge_reply(r.ok, r.json);
        pending->shell->post([pending, text = std::move(text)] {
            JSCValue* settled = jsc_value_new_string(pending->context, text.c_str());
            // A refusal takes this road too: whether the call succeeded is part of the text from
            // bridge_reply, not of how the reply is returned.
            webkit_script_message_reply_return_value(pending->reply, settled);
            g_object_unref(settled);
        });
    };
}

// The reply's payload has to be JSON, so plain text is quoted and escaped first.
void reject_text(const CallAnswer& answer, std::string_view text) { answer(CallReply{false, shell_json_string(text)}); }

// Ends a call request with `body`: the value with `outcome` ("resolve" or "reject"), or
// without one the reason of a refusal. Shell's thread.
void finish_call(WebKitURISchemeRequest* request, int status, std::string body, const char* outcome) {
    auto* text = new std::string(std::move(body));
    // The bytes are not copied: they point into the heap string, which is deleted with the last
    // reference to them. The stream holds one of its own, so the reference here can go before
    // WebKit has read anything.
    GBytes* bytes = g_bytes_new_with_free_func(text->data(), text->size(),
                                               [](gpointer data) { delete static_cast<std::string*>(data); }, text);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(g_bytes_get_size(bytes)));
    const char* type = outcome ? "application/json" : "text/plain; charset=utf-8";
    webkit_uri_scheme_response_set_content_type(response, type);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type);
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    if (outcome) soup_message_headers_append(headers, std::string(kReplyHeader).c_str(), outcome);
    // The response takes over the headers, which is why they are not released with the objects
    // below. The request stays the caller's to release.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_response_set_status(response, guint(status), nullptr);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// The page's pending request of a call that came as a POST; ended once, on the shell's thread.
struct PendingRequest {
    Shell::Impl* shell;
    // A reference of its own, released by the destructor.
    WebKitURISchemeRequest* request;
    std::atomic<bool> answered{false};

    void finish(int status, std::string body, const char* outcome) {
        if (answered.exchange(true)) return;
        // The task gets a reference of its own, because this object may be gone before the task
        // runs. If the queue refuses the task, nobody else would release it, so that happens
        // below.
        auto* r = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
        bool posted = shell->post([r, status, body = std::move(body), outcome]() mutable {
            finish_call(r, status, std::move(body), outcome);
            g_object_unref(r);
        });
        if (!posted) g_object_unref(r);
    }
    // Closes a request that nobody answered with status 500, so that the page is not left waiting.
    // After finish() only the reference is released; the answer itself is then already on its way.
    ~PendingRequest() {
        auto* r = request;
        auto release = [r, answered = answered.load()] {
            if (!answered) finish_call(r, 500, "the call was not answered", nullptr);
            g_object_unref(r);
        };
        if (shell->on_main_thread()) release();
        else (void)shell->post(release);
    }
};

// Reads a request body of at most `limit` bytes; nothing when it is larger or unreadable.
std::optional<std::vector<std::uint8_t>> read_body(GInputStream* stream, std::size_t limit) {
    std::vector<std::uint8_t> body;
    // A request without a body stream has an empty body, which is not a failure.
    if (!stream) return body;
    constexpr std::size_t kPiece = 256 * 1024;
    for (;;) {
        std::size_t at = body.size();
        // Makes room for a whole piece and cuts back to what arrived: a read of 1000 bytes at
        // offset 262144 leaves 263144. A read of zero bytes is the end.
        body.resize(at + kPiece);
        gssize got = g_input_stream_read(stream, body.data() + at, kPiece, nullptr, nullptr);
        if (got < 0) return std::nullopt;
        body.resize(at + std::size_t(got));
        if (got == 0) return body;
        // Checked after each piece, so a body that is too large is given up at most one piece past
        // the limit and not read to its end. A body of exactly `limit` bytes is accepted.
        if (body.size() > limit) return std::nullopt;
    }
}

}  // namespace

// Messages from this size on are read off the shell's thread: reading a large argument there
// held up every other call and every answer, and calls in flight were read one after another.
constexpr std::size_t kLargeMessage = 64 * 1024;

void Shell::Impl::on_message(WebKitWebView* view, JSCValue* value, WebKitScriptMessageReply* reply) {
    // Made before any check, so that a malformed message is refused through the same reply as all
    // others.
    CallAnswer answer = answer_for(this, reply, value);
    GtkShellWindow* caller = window_of_view(view);
    if (!caller || !jsc_value_is_string(value)) return reject_text(answer, "malformed bridge message");
    char* raw = jsc_value_to_string(value);
    // Window and view have the same label, as each window has one view. The page number is read
    // now, on the shell's thread, so the call stays tied to the document that made it even when
    // another is loaded meanwhile.
    CallSource source{caller->label(), caller->label(), webkit_web_view_get_uri(view) ? webkit_web_view_get_uri(view) : "",
                      current_page(caller->label())};
    std::string_view text(raw);
    // A message of 65535 bytes is handled in place and one of 65536 on a thread. `text` only views
    // `raw`, so on both roads `raw` is freed after handling.
    if (text.size() < kLargeMessage) {
        handle_message(text, std::move(source), answer);
        g_free(raw);
        return;
    }
    {
        // Counted before the thread exists, so the loop's end cannot miss it. The thread takes
        // over `raw` and uses the shell until it has lowered the count again.
        std::lock_guard guard(assets_lock);
        ++assets_in_flight;
    }
    std::thread([this, raw, text, source = std::move(source), answer]() mutable {
        handle_message(text, std::move(source), answer);
        g_free(raw);
        // Notified under the lock: once it is released the shell may be gone.
        std::lock_guard guard(assets_lock);
        --assets_in_flight;
        assets_done.notify_all();
    }).detach();
}

// Checks the request and copies its body on the shell's thread, then decodes and hands on the call
// from a worker. Refusals made before `pending` exists end the request directly; after that, only
// `pending` may do so.
void Shell::Impl::serve_call(WebKitURISchemeRequest* request, std::string path) {
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    GtkShellWindow* caller = view ? window_of_view(view) : nullptr;
    const char* page = view ? webkit_web_view_get_uri(view) : nullptr;
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    // A missing header, or a request with no headers at all, gives an empty string, so
    // call_request_refusal judges absent values like empty ones.
    auto header = [headers](std::string_view name) -> std::string {
        const char* value = headers ? soup_message_headers_get_one(headers, std::string(name).c_str()) : nullptr;
        return value ? value : "";
    };
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    std::string marker = header(kCallHeader);
    std::string referer = header("Referer");
    auto refusal = call_request_refusal(CallRequest{method ? method : "", marker, referer, page ? page : ""}, app_origin);
    // Asked last, so the refusals of call_request_refusal come first. Past this point `caller` is
    // known to be set.
    if (!refusal && !caller) refusal = CallRefusal{403, "bridge calls are taken only from the shell's own windows"};
    if (refusal) return finish_call(request, refusal->status, std::move(refusal->reason), nullptr);

    auto pending = std::make_shared<PendingRequest>(this, WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)));
    // Status 200 stands for both outcomes: the call was carried out as a request, and the reply
    // header tells the page whether to resolve or reject.
    CallAnswer answer = [pending](CallReply r) { pending->finish(200, std::move(r.json), r.ok ? "resolve" : "reject"); };
    CallSource source{caller->label(), caller->label(), page, current_page(caller->label())};
    // The body is copied out here (about a millisecond per MiB): read on the decoding thread,
    // it made that thread's heap give its pages back after every call, and decoding on fresh
    // pages took several times as long.
    GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
    auto bytes = read_body(body, options.call_limit);
    if (body) g_object_unref(body);
    if (!bytes) return pending->finish(413, call_too_large(options.call_limit), nullptr);
    {
        std::lock_guard guard(assets_lock);
        ++assets_in_flight;
    }
    // Decoded off the shell's thread.
    std::thread([this, bytes = std::move(*bytes), path = std::move(path), marker = std::move(marker),
                 source = std::move(source), pending, answer]() mutable {
        auto message = read_call_request(path, marker, std::move(bytes));
        if (!message) reject_text(answer, message.error());
        else handle_call(std::move(*message), std::move(source), answer);
        // Both are dropped before the count falls. Losing the last reference runs ~PendingRequest,
        // which still uses the shell.
        pending.reset();
        answer = nullptr;
        // Notified under the lock: once it is released the shell may be gone.
        std::lock_guard guard(assets_lock);
        --assets_in_flight;
        assets_done.notify_all();
    }).detach();
}

void Shell::Impl::handle_message(std::string_view text, CallSource source, const CallAnswer& answer) {
    // The size is checked before parsing, so an oversized text costs no parsing work.
    if (text.size() > options.call_limit) return reject_text(answer, call_too_large(options.call_limit));
    auto message = parse_bridge_message(text);
    if (!message) return reject_text(answer, message.error());
    handle_call(std::move(*message), std::move(source), answer);
}

void Shell::Impl::handle_call(BridgeMessage message, CallSource source, const CallAnswer& answer) {
    // Without an installed check every call is refused, so a missing handler cannot open the
    // bridge. Both roads, script message and POST, pass through here before a command runs.
    if (!handlers.check_call) return reject_text(answer, "no permission check is installed");
    if (auto refusal = handlers.check_call(message.command, source)) return reject_text(answer, *refusal);

    if (message.command.starts_with(kShellOperationPrefix)) {
        // The payload can also hold something other than JSON, which shell operations do not take.
        auto* args = std::get_if<json::Value>(&message.payload);
        if (!args) return reject_text(answer, "invalid args: a shell operation takes a JSON object");
        // Window operations run on the shell's thread.
        auto run = [this, label = source.window, command = std::move(message.command), args = std::move(*args),
                    answer] {
            // Only the label travels with the task, and the window is looked up when it runs: it
            // may have been closed between the post and now.
            auto caller = find_window(label);
            if (!caller) return reject_text(answer, fmt::format("window {} is gone", label));
            run_shell_operation(*caller, command, args, answer);
        };
        // A small message is already on the shell's thread and runs in place. From a worker the
        // operation is posted, and a closed queue turns into a refusal.
        if (on_main_thread()) run();
        else if (!post(std::move(run))) reject_text(answer, "the shell has stopped");
        return;
    }
    if (!handlers.invoke) return reject_text(answer, "no command handler is installed");
    // Called on whatever thread the message was read on: the shell's for small script messages, a
    // worker for large ones and for POSTs. A slow handler would hold up the windows in the first
    // case.
    handlers.invoke(ProgramCall{std::move(message.command), std::move(message.payload), std::move(source)}, answer);
}

void Shell::Impl::run_shell_operation(GtkShellWindow& caller, const std::string& call, const json::Value& args,
                                      const CallAnswer& answer) {
    auto operation = shell_operation(call);
    if (!operation) return reject_text(answer, unsupported_operation_text(call));
    // Captures by reference, so it serves only answers given before this function returns. The
    // dialogs, which answer later, get a copy of `answer`.
    auto ok = [&](const json::Value& value) { answer(CallReply{true, json_text(value)}); };

    switch (*operation) {
    case ShellOperation::window_minimize:
    case ShellOperation::window_toggle_maximize:
    case ShellOperation::window_close:
    case ShellOperation::window_start_dragging:
    case ShellOperation::window_is_maximized: {
        // The label comes from the arguments, so a page can address a window other than its own.
        auto label = read_window_label(args);
        if (!label) return reject_text(answer, label.error());
        auto target = find_window(*label);
        if (!target || !target->gtk()) return reject_text(answer, fmt::format("window not found: {}", *label));
        GtkWindow* window = target->gtk();
        if (*operation == ShellOperation::window_is_maximized) return ok(target->maximized());
        if (*operation == ShellOperation::window_minimize) gtk_window_iconify(window);
        if (*operation == ShellOperation::window_toggle_maximize) {
            if (target->maximized()) gtk_window_unmaximize(window);
            else gtk_window_maximize(window);
        }
        if (*operation == ShellOperation::window_start_dragging) {
            // GTK needs the pointer's place on the screen to begin a move, and the page's call
            // does not bring it, so it is asked of the device. The 1 is the primary mouse button.
            GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
            GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
            int x = 0, y = 0;
            gdk_device_get_position(pointer, nullptr, &x, &y);
            gtk_window_begin_move_drag(window, 1, x, y, GDK_CURRENT_TIME);
        }
        // Answer before a close: the page may be gone once the window is.
        ok(nullptr);
        // Asks for the close as the user would, through the delete event, so on_delete and the
        // program's handler can still keep the window.
        if (*operation == ShellOperation::window_close) gtk_window_close(window);
        return;
    }
    case ShellOperation::event_listen: {
        auto request = read_listen(args);
        if (!request) return reject_text(answer, request.error());
        // Numbers count up and are not used again, so a late unlisten cannot hit a newer listener.
        std::uint64_t id = next_event_id++;
        listeners[id] = Listener{caller.label(), std::move(request->event), request->handler};
        return ok(json::Value(id));
    }
    case ShellOperation::event_unlisten: {
        auto request = read_unlisten(args);
        if (!request) return reject_text(answer, request.error());
        auto it = listeners.find(request->event_id);
        // A page can remove only its own listener, and only when the event name fits as well. An
        // unknown number is answered like a success, which makes a repeated unlisten harmless.
        if (it != listeners.end() && it->second.webview == caller.label() && it->second.event == request->event)
            listeners.erase(it);
        return ok(nullptr);
    }
    case ShellOperation::dialog_open:
    case ShellOperation::dialog_save: {
        auto request = read_file_dialog(args, *operation == ShellOperation::dialog_save);
        if (!request) return reject_text(answer, request.error());
        return run_file_dialog(caller, std::move(*request), answer);
    }
    case ShellOperation::dialog_message: {
        auto request = read_message_dialog(args);
        if (!request) return reject_text(answer, request.error());
        return run_message_dialog(&caller, std::move(*request),
                                  [answer](bool confirmed) { answer(CallReply{true, confirmed ? "true" : "false"}); });
    }
    }
}

void Shell::Impl::run_file_dialog(GtkShellWindow& caller, FileDialogRequest request, const CallAnswer& answer) {
    // Opens the dialog and returns at once; the answer comes later, from the response handler.
    // Saving takes precedence when both save and directory are set.
    GtkFileChooserAction action = request.save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : request.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                      : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(request.title.empty() ? nullptr : request.title.c_str(), caller.gtk(), action,
                                    nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, request.multiple);
    if (request.save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!request.default_path.empty()) {
        std::filesystem::path path(request.default_path);
        std::error_code error;
        // A default path that is a folder opens that folder. For a save, docs/report.txt opens
        // docs if it exists and suggests the name report.txt either way; for an open, the file
        // itself is selected. The error_code overload reports an unreadable path as no folder and
        // does not throw.
        if (std::filesystem::is_directory(path, error)) gtk_file_chooser_set_current_folder(chooser, path.c_str());
        else if (request.save) {
            if (path.has_parent_path() && std::filesystem::is_directory(path.parent_path(), error))
                gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
            gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
        } else {
            gtk_file_chooser_set_filename(chooser, path.c_str());
        }
    }
    for (const FileFilter& f : request.filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        // Extensions come without a dot: png becomes the pattern *.png, and a lone star matches
        // every file.
        for (const std::string& extension : f.extensions)
            gtk_file_filter_add_pattern(filter, extension == "*" ? "*" : ("*." + extension).c_str());
        gtk_file_chooser_add_filter(chooser, filter);
    }

    struct State {
        FileDialogRequest request;
        CallAnswer answer;
    };
    // Lives as long as the signal connection, which deletes it through the function given below.
    // The handler runs after this function has returned, so it cannot use the locals here.
    auto* state = new State{std::move(request), answer};
    g_signal_connect_data(
        dialog, "response",
        G_CALLBACK(+[](GtkNativeDialog* native, gint response, gpointer data) {
            auto* s = static_cast<State*>(data);
            std::vector<std::string> chosen;
            // Any other response leaves the list empty, and the call is still answered, so a
            // cancelled dialog does not leave the page waiting.
            if (response == GTK_RESPONSE_ACCEPT) {
                // Both the list and each name in it belong to the caller, so the names are freed
                // one by one and the list after them.
                GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(native));
                for (GSList* it = files; it; it = it->next) {
                    chosen.emplace_back(static_cast<char*>(it->data));
                    g_free(it->data);
                }
                g_slist_free(files);
            }
            s->answer(CallReply{true, json_text(file_dialog_answer(s->request, chosen))});
            // Gives up the reference from the dialog's creation, which this handler had to keep
            // until the files were read.
            g_object_unref(native);
        }),
        state, [](gpointer data, GClosure*) { delete static_cast<State*>(data); }, GConnectFlags(0));
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

namespace {

GtkWidget* message_dialog(GtkWindow* owner, const MessageDialogRequest& request) {
    // A kind other than error or warning is shown as information.
    GtkMessageType type = request.kind == "error"     ? GTK_MESSAGE_ERROR
                          : request.kind == "warning" ? GTK_MESSAGE_WARNING
                                                      : GTK_MESSAGE_INFO;
    // The dialog can be modal only to an owner, so without one it gets no such flag. The text goes
    // through %s because the parameter is a format string, where a percent sign in the message
    // would be misread.
    GtkWidget* dialog = gtk_message_dialog_new(owner, owner ? GTK_DIALOG_MODAL : GtkDialogFlags(0), type,
                                               GTK_BUTTONS_NONE, "%s", request.message.c_str());
    if (!request.title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
    // The Cancel button appears only when it has a label; without one the box has a single button,
    // OK.
    if (!request.cancel_label.empty())
        gtk_dialog_add_button(GTK_DIALOG(dialog), request.cancel_label.c_str(), GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog), request.ok_label.empty() ? "OK" : request.ok_label.c_str(),
                          GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    return dialog;
}

// What comes before GTK starts: the application's name, the user's languages (before GTK sets
// the locale, and before the processes that inherit it start) and the program's own fonts.
void prepare_gtk(const std::string& application_name, const std::optional<std::filesystem::path>& font_folder) {
    if (!application_name.empty()) g_set_application_name(application_name.c_str());
    if (auto changed = follow_users_languages()) std::fprintf(stderr, "Tellan Agent: %s\n", changed->c_str());
    if (font_folder) {
        auto added = add_application_fonts(*font_folder);
        // Missing fonts are reported but do not stop the start. The loop below then runs over an
        // empty list.
        if (!added)
            std::fprintf(stderr, "Tellan Agent's own fonts are not available to its dialogs and its page's canvases: %s\n", added.error().c_str());
        for (const std::string& note : added.value_or(std::vector<std::string>{}))
            std::fprintf(stderr, "Tellan Agent: %s\n", note.c_str());
    }
}

// SIGTERM and SIGINT call `on_stop` on the main loop while it lives. Other threads keep them
// blocked, so they arrive on this one.
class StopSignals {
public:
    // Has to be made on the thread that runs the loop, since the signal mask is changed for the
    // calling thread only.
    StopSignals(GSourceFunc on_stop, gpointer data) {
        sigset_t stop_signals;
        sigemptyset(&stop_signals);
        sigaddset(&stop_signals, SIGTERM);
        sigaddset(&stop_signals, SIGINT);
        pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);
        term_ = g_unix_signal_add(SIGTERM, on_stop, data);
        int_ = g_unix_signal_add(SIGINT, on_stop, data);
    }
    ~StopSignals() {
        // The ids are still valid here because both callbacks used with this class return
        // G_SOURCE_CONTINUE; a source that had removed itself could not be removed again by its
        // id.
        g_source_remove(term_);
        g_source_remove(int_);
    }
    // A copy would remove the same two sources a second time.
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

private:
    guint term_ = 0;
    guint int_ = 0;
};

}  // namespace

void Shell::Impl::run_message_dialog(GtkShellWindow* parent, MessageDialogRequest request,
                                     std::function<void(bool)> done) {
    // A hidden or destroyed parent does not become the owner, so the box does not depend on a
    // window the user cannot see.
    GtkWindow* owner = parent && parent->gtk() && gtk_widget_get_visible(GTK_WIDGET(parent->gtk())) ? parent->gtk()
                                                                                                    : nullptr;
    GtkWidget* dialog = message_dialog(owner, request);
    // Moved to the heap because the dialog outlives this call. It is deleted when the connection
    // goes, which follows the destruction of the dialog.
    auto* callback = new std::function<void(bool)>(std::move(done));
    g_signal_connect_data(
        dialog, "response",
        G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
            (*static_cast<std::function<void(bool)>*>(data))(response == GTK_RESPONSE_OK);
            // The callback has run by now, with true only for OK; Cancel and closing the box both
            // count as no.
            gtk_widget_destroy(GTK_WIDGET(d));
        }),
        callback, [](gpointer data, GClosure*) { delete static_cast<std::function<void(bool)>*>(data); },
        GConnectFlags(0));
    gtk_widget_show(dialog);
}

// Schemes

void Shell::Impl::serve_app(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    std::string path = webkit_uri_scheme_request_get_path(request);
    // Calls sent as a POST share the app's scheme with its files and are told apart by the start
    // of their path alone; serve_call then checks the rest.
    if (path.starts_with(kCallPath)) return self->serve_call(request, std::move(path));
    // WebKit lends the request for this call only. The reference is given up at the end of the
    // posted task, on either of its ways out.
    g_object_ref(request);
    {
        std::lock_guard guard(self->assets_lock);
        ++self->assets_in_flight;
    }
    // Decompressing a large file stays off the shell's thread.
    std::thread([self, request, path = std::move(path)] {
        std::optional<ServedAsset> asset;
        // Without a handler `asset` stays empty, which ends as not found, like an unknown path.
        if (self->handlers.serve_asset) asset = self->handlers.serve_asset(path);
        // The queue still takes this while the shell is shutting down: run waits for the count to
        // reach zero before it closes the queue, and stop_queue then runs the task.
        self->post([request, asset = std::move(asset)] {
            if (!asset) {
                GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
                webkit_uri_scheme_request_finish_error(request, error);
                g_error_free(error);
                g_object_unref(request);
                return;
            }
            gsize size = asset->body.size();
            // The body is copied, since the task and its asset are gone before WebKit has read the
            // stream.
            GBytes* bytes = g_bytes_new(asset->body.data(), size);
            GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
            WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(size));
            webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
            SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
            if (asset->policy) soup_message_headers_append(headers, "Content-Security-Policy", asset->policy->c_str());
            soup_message_headers_append(headers, "Content-Type", asset->content_type.c_str());
            webkit_uri_scheme_response_set_http_headers(response, headers);
            webkit_uri_scheme_response_set_status(response, 200, nullptr);
            webkit_uri_scheme_request_finish_with_response(request, response);
            g_object_unref(response);
            g_object_unref(stream);
            g_bytes_unref(bytes);
            g_object_unref(request);
        });
        // Notified under the lock: once it is released the shell may be gone.
        std::lock_guard guard(self->assets_lock);
        --self->assets_in_flight;
        self->assets_done.notify_all();
    }).detach();
}

namespace {

// Answers one request of a custom scheme, from any thread. The handler holds it by shared pointer;
// if the last reference goes without respond() having been called, the destructor ends the request
// with an error.
class WebKitResponder : public SchemeResponder {
public:
    WebKitResponder(Shell::Impl& shell, WebKitURISchemeRequest* request)
        : shell_(shell), request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))) {
        // The loop's end waits for every responder, so a handler thread that answers late
        // never reaches a shell that is gone.
        std::lock_guard guard(shell_.assets_lock);
        ++shell_.assets_in_flight;
    }
    ~WebKitResponder() override {
        // The closing task is posted before the count falls, while the shell is certain to be
        // there and its queue still open.
        release();
        // Notified under the lock: once it is released the shell may be gone.
        std::lock_guard guard(shell_.assets_lock);
        --shell_.assets_in_flight;
        shell_.assets_done.notify_all();
    }

private:
    // Ends the request on the shell's thread, with an error when it was never answered.
    void release() {
        auto* request = request_;
        auto* shell = &shell_;
        // Captures the raw pointer and the flag's value but not `this`, as the responder no longer
        // exists when a posted task runs.
        auto finish = [shell, request, answered = answered_.load()] {
            // A handler that dropped its request without answering still ends it.
            if (!answered) {
                GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "request was not answered");
                webkit_uri_scheme_request_finish_error(request, error);
                g_error_free(error);
            }
            g_object_unref(request);
            (void)shell;
        };
        if (shell_.on_main_thread()) finish();
        else (void)shell_.post(finish);
    }

public:
    void respond(SchemeResponse response) override {
        // Only the first answer is sent; one that comes later, or from a second thread, is
        // dropped.
        if (answered_.exchange(true)) return;
        // Done here, on the one road all answers of custom schemes take, so a handler cannot leave
        // the guard headers out.
        apply_data_scheme_guard(response.headers);
        auto* request = request_;
        // A second reference, for the task: the responder may release its own before the answer
        // has been sent.
        g_object_ref(request);
        // Off the shell's thread, the answer's first bytes are read here: WebKit's first reads
        // then wait for no other thread.
        auto head = std::make_shared<RegionHead>();
        // On the shell's thread the file is not read, as that would hold up the windows; the head
        // stays empty and the stream reads the first bytes itself.
        if (response.file && !shell_.on_main_thread()) *head = read_region_head(*response.file);
        shell_.post([request, response = std::move(response), head] {
            GInputStream* stream = nullptr;
            gint64 size = 0;
            if (response.file) {
                size = gint64(response.file->length);
                // The head can only be moved, while a task has to be copyable: the shared pointer
                // bridges that, and the head is moved out here, at its single use. The region is
                // copied and shares the open file.
                stream = region_input_stream(*response.file, std::move(*head));
            } else {
                size = gint64(response.body.size());
                GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
                stream = g_memory_input_stream_new_from_bytes(bytes);
                g_bytes_unref(bytes);
            }
            WebKitURISchemeResponse* r = webkit_uri_scheme_response_new(stream, size);
            if (!response.content_type.empty()) webkit_uri_scheme_response_set_content_type(r, response.content_type.c_str());
            SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
            for (const auto& [name, value] : response.headers)
                soup_message_headers_append(headers, name.c_str(), value.c_str());
            webkit_uri_scheme_response_set_http_headers(r, headers);
            webkit_uri_scheme_response_set_status(r, guint(response.status), nullptr);
            webkit_uri_scheme_request_finish_with_response(request, r);
            g_object_unref(r);
            g_object_unref(stream);
            g_object_unref(request);
        });
    }

private:
    Shell::Impl& shell_;
    WebKitURISchemeRequest* request_;
    std::atomic<bool> answered_{false};
};

// Goes with each registered scheme as its callback data, because one callback serves all of them
// and has to know which was meant. WebKit deletes it through the function passed in run.
struct SchemeEntry {
    Shell::Impl* shell;
    std::string scheme;
};

}  // namespace

void Shell::Impl::serve_custom(WebKitURISchemeRequest* request, gpointer data) {
    auto* entry = static_cast<SchemeEntry*>(data);
    Impl* self = entry->shell;
    SchemeRequest r;
    r.scheme = entry->scheme;
    r.uri = webkit_uri_scheme_request_get_uri(request);
    r.path = webkit_uri_scheme_request_get_path(request);
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    // When WebKit names no method, the request is treated as a GET.
    r.method = method ? method : "GET";
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
        SoupMessageHeadersIter it;
        soup_message_headers_iter_init(&it, headers);
        const char *name = nullptr, *value = nullptr;
        while (soup_message_headers_iter_next(&it, &name, &value)) r.headers.emplace_back(name, value);
    }
    // From here the responder is in charge of ending the request, whatever the handler does with
    // it.
    auto responder = std::make_shared<WebKitResponder>(*self, request);
    // The name was taken from this same map in run, so at() finds it.
    self->schemes.at(entry->scheme)->serve(std::move(r), std::move(responder));
}

// Shell

Shell::Shell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Written here because Impl is complete only in this file, and unique_ptr needs the full type to
// delete it.
Shell::~Shell() = default;

// The calling thread becomes the shell's thread, so run has to be called on it too. Names,
// languages and fonts are prepared first, as GTK reads them when it starts.
ShellResult<std::unique_ptr<Shell>> Shell::create(ShellOptions options, ShellHandlers handlers) {
    prepare_gtk(options.application_name, options.font_folder);
    if (!gtk_init_check(nullptr, nullptr)) return std::unexpected("cannot open the display");
    // Classic scrollbars, as the page has on Windows: an overlay indicator fades out for seconds
    // after every layout change, and the page process repaints it each frame meanwhile.
    if (GtkSettings* settings = gtk_settings_get_default())
        g_object_set(settings, "gtk-overlay-scrolling", FALSE, nullptr);
    auto impl = std::make_unique<Impl>();
    // Read before `options` is moved away on the next line; afterwards only impl->options holds
    // them.
    impl->app_origin = options.app_scheme + "://localhost";
    impl->options = std::move(options);
    impl->handlers = std::move(handlers);
    impl->main_thread = std::this_thread::get_id();
    // The tray gets a plain pointer to the Impl, which is also its owner. The Impl stays at the
    // same address when the unique_ptr is moved into the Shell.
    impl->tray_host = std::make_unique<AyatanaTray>(
        impl->options.data_folder / "tray", [raw = impl.get()](std::function<void()> task) { return raw->post(std::move(task)); },
        [raw = impl.get()]() { return raw->on_main_thread(); });
    return std::unique_ptr<Shell>(new Shell(std::move(impl)));
}

void Shell::register_scheme(std::string scheme, std::shared_ptr<SchemeHandler> handler) {
    // A second handler for the same name replaces the first. A scheme added once run has begun is
    // not registered with WebKit, as run goes through the map only at its start.
    impl_->schemes[std::move(scheme)] = std::move(handler);
}

// Blocks until the loop ends and gives the exit code. The order matters: private folders before
// WebKit opens them, schemes and the bridge script before the first window loads its page.
int Shell::run() {
    Impl& s = *impl_;
    const std::filesystem::path& data = s.options.data_folder;
    // The web view's stores are made private before WebKit opens them; what an earlier run
    // left wider (its HSTS store, say) is narrowed.
    for (const char* folder : {"webview", "webview-cache"}) {
        (void)tellan::fs::create_private_directories(data / folder);
        (void)tellan::fs::narrow_to_private(data / folder);
    }
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", (data / "webview").c_str(), "base-cache-directory", (data / "webview-cache").c_str(),
        nullptr);
    s.context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    webkit_web_context_set_cache_model(s.context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    // Without it the web view takes its language from the C library's locale, which stays C
    // where the user's locale is not compiled.
    if (!s.options.languages.empty()) {
        std::vector<const char*> languages;
        for (const std::string& language : s.options.languages) languages.push_back(language.c_str());
        // WebKit reads the list up to a null pointer. The entries point into options.languages,
        // which outlives the call.
        languages.push_back(nullptr);
        webkit_web_context_set_preferred_languages(s.context, languages.data());
    }
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(s.context);

    webkit_web_context_register_uri_scheme(s.context, s.options.app_scheme.c_str(), &Impl::serve_app, &s, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(security, s.options.app_scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, s.options.app_scheme.c_str());
    for (auto& [name, handler] : s.schemes) {
        // One entry for each scheme, handed over to WebKit together with the function that deletes
        // it.
        auto* entry = new SchemeEntry{&s, name};
        webkit_web_context_register_uri_scheme(s.context, name.c_str(), &Impl::serve_custom, entry,
                                               [](gpointer data) { delete static_cast<SchemeEntry*>(data); });
        webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
    }

    if (s.options.automation) {
        webkit_web_context_set_automation_allowed(s.context, TRUE);
        g_signal_connect(s.context, "automation-started", G_CALLBACK(&Impl::on_automation), &s);
    }

    // Has to be ready before create_windows, since build puts it into each view.
    s.bridge = bridge_script(s.app_origin);
    // Stop signals end the loop.
    StopSignals stops(
        +[](gpointer data) -> gboolean {
            static_cast<Impl*>(data)->quit(0);
            return G_SOURCE_CONTINUE;
        },
        &s);

    s.create_windows();
    // Set before the loop starts, so that the first tasks, setup among them, can already end it
    // through quit.
    s.running = true;
    bool setup_failed = false;
    // Posted and not called, so that setup runs inside the loop, where a failure can end it.
    // `setup_failed` may be captured by reference because the task runs in gtk_main or in
    // stop_queue, both before this function returns.
    s.post([&s, &setup_failed] {
        if (!s.handlers.setup) return;
        if (auto result = s.handlers.setup(); !result) {
            std::fprintf(stderr, "Tellan Agent failed to set up: %s\n", result.error().c_str());
            setup_failed = true;
            s.quit(1);
        }
    });
    gtk_main();
    s.running = false;
    {
        std::unique_lock guard(s.assets_lock);
        // The queue is not drained during this wait. Answers that the last workers post stay in it
        // and are run by stop_queue, which is why the queue may be closed only afterwards.
        s.assets_done.wait(guard, [&s] { return s.assets_in_flight == 0; });
    }
    s.stop_queue();
    // A failed setup gives 1 even when a later quit has stored another code.
    return setup_failed ? 1 : s.exit_code;
}

WindowHost& Shell::windows() { return *impl_; }
TrayHost& Shell::tray() { return *impl_->tray_host; }

void Shell::emit(std::string_view event, std::string payload_json) {
    // The listeners are read inside the task, as they belong to the shell's thread; a listener
    // added before the task runs still gets the event.
    impl_->post([s = impl_.get(), event = std::string(event), payload = std::move(payload_json)] {
        for (const auto& [id, listener] : s->listeners) {
            if (listener.event != event) continue;
            // The payload is put in as it is and must already be JSON. For an event named saved
            // with payload null, listener 3 receives {"event":"saved","id":3,"payload":null}.
            std::string message = fmt::format(R"({{"event":{},"id":{},"payload":{}}})", shell_json_string(event), id, payload);
            s->evaluate(listener.webview, bridge_delivery(listener.handler, message));
        }
    });
}

bool Shell::send_channel(std::string_view webview, std::uint64_t page, std::uint64_t channel, std::string payload_json) {
    // Number 0 stands for no page and never matches. True means that the message was queued, not
    // that it arrived: send_outbox compares the number once more, as the page may change in
    // between.
    if (page == 0 || impl_->current_page(webview) != page) return false;
    return impl_->post_delivery(std::string(webview), page, bridge_batch_entry(channel, payload_json));
}

void Shell::message_box(std::string title, std::string text, std::string kind) {
    impl_->post([s = impl_.get(), title = std::move(title), text = std::move(text), kind = std::move(kind)] {
        MessageDialogRequest request;
        request.title = title;
        request.message = text;
        request.kind = kind;
        GtkShellWindow* parent = nullptr;
        // The map is sorted, so this is the window whose label comes first in the alphabet.
        // Without any window the box stands alone.
        if (!s->windows_by_label.empty()) parent = s->windows_by_label.begin()->second.get();
        s->run_message_dialog(parent, std::move(request), [](bool) {});
    });
}

void Shell::exit(int code) {
    // Posted, so it works from any thread, and tasks queued before it still run first.
    impl_->post([s = impl_.get(), code] { s->quit(code); });
}

void Shell::post(std::function<void()> task) { (void)impl_->post(std::move(task)); }

// Shows a box without a Shell, in a small loop of its own, and waits until it is closed. False
// means that there was no display to show it on.
bool show_lone_message_box(const LoneMessageBox& box) {
    prepare_gtk(box.application_name, box.font_folder);
    if (!gtk_init_check(nullptr, nullptr)) return false;
    GtkWidget* dialog = message_dialog(nullptr, {box.title, box.text, box.kind, box.ok_label, {}});
    {
        // A stop signal closes the box, as it ends the shell's loop.
        StopSignals stops(
            +[](gpointer data) -> gboolean {
                gtk_dialog_response(GTK_DIALOG(data), GTK_RESPONSE_CANCEL);
                return G_SOURCE_CONTINUE;
            },
            dialog);
        // Returns with the response, whether from the user or from a stop signal. The block around
        // it removes the signal sources before the dialog they point to is destroyed.
        gtk_dialog_run(GTK_DIALOG(dialog));
    }
    // Destroying only asks for the window to go. The events still waiting are handled below,
    // because no main loop follows that would take the box off the screen.
    gtk_widget_destroy(dialog);
    while (gtk_events_pending()) gtk_main_iteration();
    return true;
}

ShellResult<RgbaImage> decode_icon(std::span<const std::uint8_t> file, std::uint32_t size) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    GError* error = nullptr;
    // Closing is part of decoding: an image cut off in the middle may pass the write and fail only
    // here. When the write fails, the close is not reached.
    bool loaded = gdk_pixbuf_loader_write(loader, file.data(), file.size(), &error) &&
                  gdk_pixbuf_loader_close(loader, &error);
    // Belongs to the loader, so the loader must stay until the scaled copy has been made.
    GdkPixbuf* decoded = loaded ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (!decoded) {
        // There may be no pixbuf and no error text either, hence the fallback wording.
        std::string text = fmt::format("cannot decode the icon: {}", error ? error->message : "unknown image");
        g_clear_error(&error);
        // A loader has to be closed before it is released, and after a failed write that has not
        // happened yet.
        if (!loaded) gdk_pixbuf_loader_close(loader, nullptr);
        g_object_unref(loader);
        return std::unexpected(text);
    }
    // The result is always square, so an image that is wider than high is squeezed and not
    // cropped.
    GdkPixbuf* scaled = gdk_pixbuf_scale_simple(decoded, int(size), int(size), GDK_INTERP_HYPER);
    g_object_unref(loader);
    if (!scaled) return std::unexpected("cannot scale the icon");
    // Without an alpha channel a second pixbuf with four bytes a pixel is made; otherwise both
    // names mean the same object, which is why the release below compares them.
    GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(scaled) ? scaled : gdk_pixbuf_add_alpha(scaled, FALSE, 0, 0, 0);
    RgbaImage image;
    image.width = image.height = size;
    image.pixels.resize(std::size_t(size) * size * 4);
    const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
    int stride = gdk_pixbuf_get_rowstride(rgba);
    // Copied row by row because the pixbuf may pad its rows while RgbaImage has none. At size 32 a
    // row is 128 bytes, so row 2 goes to offset 256, but is read from twice the stride.
    for (std::uint32_t row = 0; row < size; ++row)
        std::memcpy(image.pixels.data() + std::size_t(row) * size * 4, pixels + std::size_t(row) * stride, size * 4);
    if (rgba != scaled) g_object_unref(rgba);
    g_object_unref(scaled);
    return image;
}

}  // namespace tellan::shell
