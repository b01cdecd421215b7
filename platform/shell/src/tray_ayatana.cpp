// Tray icon and menu on libayatana-appindicator. The icon is handed over as a PNG file,
// the only form an indicator takes; without a StatusNotifier host no icon could be seen, so
// the build fails and the program keeps its ordinary window controls.
#include "tray_ayatana.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <future>

#include <fmt/format.h>

#include "tellan/base/fs/private_dir.hpp"

namespace tellan::shell {

namespace {

// Whoever owns this name on the session bus registers the tray's items; tray_host_running() takes
// an owner as the sign that a tray is there.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

// One menu entry: it holds a reference of its own to the GTK widget and reaches it through the
// posted tasks, so that set_text() and the destructor touch no GTK on the calling thread.
class AyatanaItem : public TrayMenuItem {
public:
    // A new widget carries a floating reference; sinking it makes the reference this item's own,
    // so the widget lives before any menu takes it and after a menu lets it go.
    AyatanaItem(TrayMenuItemSpec spec, GtkWidget* widget, AyatanaTray::Post post)
        : id_(std::move(spec.id)), widget_(GTK_WIDGET(g_object_ref_sink(widget))), post_(std::move(post)) {}
    ~AyatanaItem() override {
        // The task takes the bare pointer, not `this`: the item is gone by the time the task runs.
        GtkWidget* widget = widget_;
        (void)post_([widget] { g_object_unref(widget); });
    }

    const std::string& id() const override { return id_; }
    ShellResult<void> set_text(std::string_view text) override {
        // The text is copied because the caller's view may end before the task runs. Success means
        // queued, not yet shown. The widget is borrowed: it is still there because the
        // destructor's release is posted later, given that tasks run in the order they were
        // posted.
        bool queued = post_([widget = widget_, text = std::string(text)] {
            gtk_menu_item_set_label(GTK_MENU_ITEM(widget), text.c_str());
        });
        if (!queued) return std::unexpected("the shell has stopped");
        return {};
    }
    GtkWidget* widget() const { return widget_; }

private:
    std::string id_;
    GtkWidget* widget_;
    AyatanaTray::Post post_;
};

// Asks the bus daemon whether the watcher's name has an owner, which starts no service. It blocks
// the calling thread, the call itself for 2000 ms at most, and an error on the way counts as no
// tray.
ShellResult<void> tray_host_running() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        std::string text = fmt::format("no session bus: {}", error ? error->message : "unknown error");
        g_clear_error(&error);
        return std::unexpected(text);
    }
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner",
                                                  g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
    // Only this function's reference to the shared connection goes; the reply does not depend on
    // it.
    g_object_unref(bus);
    if (!reply) {
        std::string text = fmt::format("cannot ask the session bus: {}", error ? error->message : "unknown error");
        g_clear_error(&error);
        return std::unexpected(text);
    }
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    if (!owned) return std::unexpected("no system tray host is running");
    return {};
}

// Writes the pixels as a PNG, making the folder first. The size of `icon.pixels` must have been
// checked against width and height, as build() does: the pixbuf reads by the dimensions alone.
ShellResult<void> write_icon(const std::filesystem::path& file, const RgbaImage& icon) {
    if (auto made = fs::create_private_directories(file.parent_path()); !made)
        return std::unexpected(fmt::format("cannot create the tray icon folder: {}", made.error()));
    // The pixbuf borrows the pixels without copying them, hence no function to free them, and must
    // be released before `icon` goes. A row is width * 4 bytes without padding, 88 for a width of
    // 22.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, int(icon.width),
                                                 int(icon.height), int(icon.width) * 4, nullptr, nullptr);
    GError* gerror = nullptr;
    bool saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &gerror, nullptr);
    g_object_unref(pixbuf);
    if (!saved) {
        std::string text = fmt::format("cannot write the tray icon: {}", gerror ? gerror->message : "unknown error");
        g_clear_error(&gerror);
        return std::unexpected(text);
    }
    return {};
}

// What the signal callbacks reach through their data pointer. The indicator owns it and deletes it
// when it is itself finalized, so the callbacks only borrow it.
struct Handlers {
    std::function<void(std::string_view)> on_menu;
    std::function<void(const TrayIconEvent&)> on_icon;
    std::string id;
};

}  // namespace

// `on_shell_thread` must be true on the very thread that runs the tasks given to `post`;
// on_shell() relies on this to choose between running and waiting.
AyatanaTray::AyatanaTray(std::filesystem::path icon_folder, Post post, std::function<bool()> on_shell_thread)
    : icon_folder_(std::move(icon_folder)), post_(std::move(post)), on_shell_thread_(std::move(on_shell_thread)) {}

// Runs the task on the shell's thread and returns its result, blocking a caller on another thread
// until it is done. That wait is what lets create_item() and build() capture their locals by
// reference. The result type must be constructible from std::unexpected of a text, for the case
// that the shell has stopped.
template <class F>
auto AyatanaTray::on_shell(F task) -> decltype(task()) {
    // Posting from the shell's own thread and then waiting would hang, as the thread would wait
    // for itself. A menu handler, which runs there, can so create items directly.
    if (on_shell_thread_()) return task();
    using R = decltype(task());
    // A std::function must be copyable and a packaged_task is not, so it is shared.
    auto packaged = std::make_shared<std::packaged_task<R()>>(std::move(task));
    auto result = packaged->get_future();
    if (!post_([packaged] { (*packaged)(); })) return R(std::unexpected("the shell has stopped"));
    return result.get();
}

ShellResult<std::shared_ptr<TrayMenuItem>> AyatanaTray::create_item(const TrayMenuItemSpec& spec) {
    return on_shell([&]() -> ShellResult<std::shared_ptr<TrayMenuItem>> {
        GtkWidget* widget = gtk_menu_item_new_with_label(spec.text.c_str());
        gtk_widget_set_sensitive(widget, spec.enabled);
        return std::make_shared<AyatanaItem>(spec, widget, post_);
    });
}

// Checks first and makes the indicator after: the host, the image and the file must all be in
// order before anything is registered.
ShellResult<void> AyatanaTray::build(TraySpec spec) {
    return on_shell([&]() -> ShellResult<void> {
        // Read and set only on the shell's thread, so it needs no lock. It is set at the very end,
        // so a build that failed does not count as built.
        if (built_) return std::unexpected("the tray is already built");
        if (auto host = tray_host_running(); !host) return host;
        // The product is taken in std::size_t, so it is not cut to a narrower type: 22 by 22 needs
        // 1936 bytes. Width zero is refused by itself, since no pixels would match a size of 0.
        if (spec.icon.pixels.size() != std::size_t(spec.icon.width) * spec.icon.height * 4 || spec.icon.width == 0)
            return std::unexpected("the tray icon is not an RGBA image");
        std::filesystem::path file = icon_folder_ / (spec.id + ".png");
        if (auto written = write_icon(file, spec.icon); !written) return written;

        // The second argument is an icon name, not a path: it is looked up in the folder given
        // last, which is why the file above is called by the id with ".png".
        AppIndicator* indicator = app_indicator_new_with_path(spec.id.c_str(), spec.id.c_str(),
                                                              APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                              icon_folder_.c_str());
        app_indicator_set_title(indicator, spec.tooltip.c_str());
        GtkWidget* menu = gtk_menu_new();
        auto* handlers = new Handlers{spec.on_menu, spec.on_icon, spec.id};
        // Ties the handlers' life to the indicator's, whose signal and whose menu's signals use
        // them.
        g_object_set_data_full(G_OBJECT(indicator), "tellan-handlers", handlers,
                               [](gpointer data) { delete static_cast<Handlers*>(data); });
        for (const auto& item : spec.items) {
            // Only this tray's own items have a widget to put in the menu.
            auto* ayatana = dynamic_cast<AyatanaItem*>(item.get());
            if (!ayatana) return std::unexpected("the menu holds an item of another tray");
            // The widget gets its own copy of the id, freed with it, because the menu can keep the
            // widget after the caller has dropped the item.
            g_object_set_data_full(G_OBJECT(ayatana->widget()), "tellan-item-id", g_strdup(item->id().c_str()), g_free);
            g_signal_connect(ayatana->widget(), "activate", G_CALLBACK(+[](GtkMenuItem* widget, gpointer data) {
                                 auto* h = static_cast<Handlers*>(data);
                                 auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), "tellan-item-id"));
                                 if (h->on_menu && id) h->on_menu(id);
                             }),
                             handlers);
            // The menu takes a reference beside the item's, so releasing the item leaves the entry
            // in place.
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), ayatana->widget());
        }
        gtk_widget_show_all(menu);
        app_indicator_set_menu(indicator, GTK_MENU(menu));
        // Indicators have no left-click event of their own: hosts open the menu. A middle
        // click arrives as the secondary activation.
        g_signal_connect(indicator, "secondary-activate", G_CALLBACK(+[](AppIndicator*, guint, gpointer data) {
                             auto* h = static_cast<Handlers*>(data);
                             if (h->on_icon)
                                 h->on_icon(TrayIconEvent{TrayIconEvent::Kind::click, MouseButton::middle, ButtonState::up});
                         }),
                         handlers);
        // A new indicator is passive, which hosts may hide; it is made active only once menu and
        // handlers are in place.
        app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
        built_ = true;
        // The indicator stays registered for the life of the process.
        return {};
    });
}

}  // namespace tellan::shell
