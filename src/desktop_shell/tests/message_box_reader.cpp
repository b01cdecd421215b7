// Finds a message box of an application through the accessibility bus and prints its accessible
// name (the kind GTK gives it) and its texts, {"name":...,"texts":[...]} on a line; with "press"
// it then presses the box's button. With "chooser" it reads the application's file chooser
// instead, {"name":...,"entry":...,"buttons":[...],"labels":[...]} (its title, the file name
// shown, its buttons and its labels, the places' among them); with "save <path>" it then answers
// it: the path typed as the file's name, then the name's entry activated, as a user pressing
// Enter would. With "buttons" it reads the buttons of the application's first window, those of
// the page its web view shows among them, {"buttons":[{"name":...,"text":...}]}. Exit 2 when
// none shows within the time given.
//   tellan-message-box-reader <application> <seconds> [press | chooser | save <path> | buttons]
#include <atspi/atspi.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string name_of(AtspiAccessible* node) {
    gchar* name = atspi_accessible_get_name(node, nullptr);
    std::string text = name ? name : "";
    g_free(name);
    return text;
}

AtspiRole role_of(AtspiAccessible* node) { return atspi_accessible_get_role(node, nullptr); }

// Every descendant of `node` with `role`, depth first.
void collect(AtspiAccessible* node, AtspiRole role, std::vector<AtspiAccessible*>& found, int levels = 12) {
    if (levels == 0) return;
    const int count = atspi_accessible_get_child_count(node, nullptr);
    for (int i = 0; i < count; ++i) {
        AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, nullptr);
        if (!child) continue;
        if (role_of(child) == role) found.push_back(child);
        collect(child, role, found, levels - 1);
    }
}

AtspiAccessible* find_box(const std::string& application) {
    AtspiAccessible* desktop = atspi_get_desktop(0);
    const int apps = atspi_accessible_get_child_count(desktop, nullptr);
    for (int a = 0; a < apps; ++a) {
        AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, a, nullptr);
        if (!app || name_of(app) != application) continue;
        const int windows = atspi_accessible_get_child_count(app, nullptr);
        for (int w = 0; w < windows; ++w) {
            AtspiAccessible* window = atspi_accessible_get_child_at_index(app, w, nullptr);
            if (window && role_of(window) == ATSPI_ROLE_ALERT) return window;
        }
    }
    return nullptr;
}

bool has_state(AtspiAccessible* node, AtspiStateType state) {
    AtspiStateSet* states = atspi_accessible_get_state_set(node);
    const bool has = states && atspi_state_set_contains(states, state);
    if (states) g_object_unref(states);
    return has;
}

// The application's first window, or nothing.
AtspiAccessible* find_window(const std::string& application) {
    AtspiAccessible* desktop = atspi_get_desktop(0);
    const int apps = atspi_accessible_get_child_count(desktop, nullptr);
    for (int a = 0; a < apps; ++a) {
        AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, a, nullptr);
        if (app && name_of(app) == application && atspi_accessible_get_child_count(app, nullptr) > 0)
            return atspi_accessible_get_child_at_index(app, 0, nullptr);
    }
    return nullptr;
}

// The application's window holding a file chooser, or nothing.
AtspiAccessible* find_chooser(const std::string& application) {
    AtspiAccessible* desktop = atspi_get_desktop(0);
    const int apps = atspi_accessible_get_child_count(desktop, nullptr);
    for (int a = 0; a < apps; ++a) {
        AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, a, nullptr);
        if (!app || name_of(app) != application) continue;
        const int windows = atspi_accessible_get_child_count(app, nullptr);
        for (int w = 0; w < windows; ++w) {
            AtspiAccessible* window = atspi_accessible_get_child_at_index(app, w, nullptr);
            if (!window) continue;
            if (role_of(window) == ATSPI_ROLE_FILE_CHOOSER) return window;
            std::vector<AtspiAccessible*> inner;
            collect(window, ATSPI_ROLE_FILE_CHOOSER, inner, 24);
            if (!inner.empty()) return window;
        }
    }
    return nullptr;
}

// The chooser's shown, editable name entry, or nothing.
AtspiAccessible* name_entry(AtspiAccessible* chooser) {
    std::vector<AtspiAccessible*> texts;
    collect(chooser, ATSPI_ROLE_TEXT, texts, 24);
    for (AtspiAccessible* text : texts)
        if (has_state(text, ATSPI_STATE_EDITABLE) && has_state(text, ATSPI_STATE_SHOWING)) return text;
    return nullptr;
}

std::string text_of(AtspiAccessible* node) {
    AtspiText* text = node ? atspi_accessible_get_text_iface(node) : nullptr;
    if (!text) return "";
    gchar* contents = atspi_text_get_text(text, 0, -1, nullptr);
    std::string out = contents ? contents : "";
    g_free(contents);
    g_object_unref(text);
    return out;
}

// Types `path` into the chooser's shown, editable name entry and activates it.
int answer_chooser(AtspiAccessible* chooser, const std::string& path) {
    if (AtspiAccessible* text = name_entry(chooser)) {
        AtspiEditableText* editable = atspi_accessible_get_editable_text_iface(text);
        if (!editable || !atspi_editable_text_set_text_contents(editable, path.c_str(), nullptr)) return 6;
        AtspiAction* action = atspi_accessible_get_action_iface(text);
        const int count = action ? atspi_action_get_n_actions(action, nullptr) : 0;
        for (int i = 0; i < count; ++i) {
            gchar* name = atspi_action_get_action_name(action, i, nullptr);
            const bool activate = name && std::string(name) == "activate";
            g_free(name);
            if (activate) return atspi_action_do_action(action, i, nullptr) ? 0 : 5;
        }
        return 5;
    }
    return 4;
}

void print_json_string(const std::string& text) {
    std::putchar('"');
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') std::printf("\\%c", c);
        else if (c < 0x20) std::printf("\\u%04x", c);
        else std::putchar(c);
    }
    std::putchar('"');
}

// The names of the descendants of `node` with `role`, as a JSON array.
void print_names(AtspiAccessible* node, AtspiRole role, int levels) {
    std::vector<AtspiAccessible*> found;
    collect(node, role, found, levels);
    std::putchar('[');
    for (std::size_t i = 0; i < found.size(); ++i) {
        if (i) std::putchar(',');
        print_json_string(name_of(found[i]));
    }
    std::putchar(']');
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 64;
    const std::string application = argv[1];
    const auto limit = std::chrono::seconds(std::atoi(argv[2]));
    const bool press = argc > 3 && std::string(argv[3]) == "press";
    const bool save = argc > 4 && std::string(argv[3]) == "save";
    const bool read_chooser = argc > 3 && std::string(argv[3]) == "chooser";
    const bool page_buttons = argc > 3 && std::string(argv[3]) == "buttons";
    if (atspi_init() < 0) return 3;
    const auto start = std::chrono::steady_clock::now();
    if (page_buttons) {
        // The page's buttons lie deep in the window: its web view's tree hangs below GTK's.
        std::vector<AtspiAccessible*> buttons;
        while (buttons.empty()) {
            if (std::chrono::steady_clock::now() - start > limit) return 2;
            if (AtspiAccessible* window = find_window(application)) collect(window, ATSPI_ROLE_PUSH_BUTTON, buttons, 48);
            if (buttons.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        std::fputs("{\"buttons\":[", stdout);
        for (std::size_t i = 0; i < buttons.size(); ++i) {
            std::fputs(i ? ",{\"name\":" : "{\"name\":", stdout);
            print_json_string(name_of(buttons[i]));
            std::fputs(",\"text\":", stdout);
            print_json_string(text_of(buttons[i]));
            std::putchar('}');
        }
        std::puts("]}");
        return 0;
    }
    if (save || read_chooser) {
        AtspiAccessible* chooser = nullptr;
        while (!(chooser = find_chooser(application))) {
            if (std::chrono::steady_clock::now() - start > limit) return 2;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        std::printf("{\"name\":");
        print_json_string(name_of(chooser));
        std::printf(",\"entry\":");
        print_json_string(text_of(name_entry(chooser)));
        std::fputs(",\"buttons\":", stdout);
        print_names(chooser, ATSPI_ROLE_PUSH_BUTTON, 24);
        std::fputs(",\"labels\":", stdout);
        print_names(chooser, ATSPI_ROLE_LABEL, 24);
        std::puts("}");
        std::fflush(stdout);
        return save ? answer_chooser(chooser, argv[4]) : 0;
    }
    AtspiAccessible* box = nullptr;
    while (!(box = find_box(application))) {
        if (std::chrono::steady_clock::now() - start > limit) {
            // What the bus shows instead, for the failure's message.
            AtspiAccessible* desktop = atspi_get_desktop(0);
            const int apps = atspi_accessible_get_child_count(desktop, nullptr);
            for (int a = 0; a < apps; ++a) {
                AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, a, nullptr);
                if (!app) continue;
                std::fprintf(stderr, "application %s:", name_of(app).c_str());
                const int windows = atspi_accessible_get_child_count(app, nullptr);
                for (int w = 0; w < windows; ++w)
                    if (AtspiAccessible* window = atspi_accessible_get_child_at_index(app, w, nullptr))
                        std::fprintf(stderr, " [%d %s]", static_cast<int>(role_of(window)), name_of(window).c_str());
                std::fputc('\n', stderr);
            }
            return 2;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    std::fputs("{\"name\":", stdout);
    print_json_string(name_of(box));
    std::fputs(",\"texts\":", stdout);
    print_names(box, ATSPI_ROLE_LABEL, 12);
    std::puts("}");
    std::fflush(stdout);
    if (press) {
        std::vector<AtspiAccessible*> buttons;
        collect(box, ATSPI_ROLE_PUSH_BUTTON, buttons);
        if (buttons.empty()) return 4;
        AtspiAction* action = atspi_accessible_get_action_iface(buttons.back());
        if (!action || !atspi_action_do_action(action, 0, nullptr)) return 5;
    }
    return 0;
}
