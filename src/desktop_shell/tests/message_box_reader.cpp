// Finds a message box of an application through the accessibility bus and prints its accessible
// name (the kind GTK gives it) and its texts, {"name":...,"texts":[...]} on a line; with "press"
// it then presses the box's button. Exit 2 when none shows within the time given.
//   tellan-message-box-reader <application> <seconds> [press]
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
void collect(AtspiAccessible* node, AtspiRole role, std::vector<AtspiAccessible*>& found, int depth = 0) {
    if (depth > 12) return;
    const int count = atspi_accessible_get_child_count(node, nullptr);
    for (int i = 0; i < count; ++i) {
        AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, nullptr);
        if (!child) continue;
        if (role_of(child) == role) found.push_back(child);
        collect(child, role, found, depth + 1);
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

void print_json_string(const std::string& text) {
    std::putchar('"');
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') std::printf("\\%c", c);
        else if (c < 0x20) std::printf("\\u%04x", c);
        else std::putchar(c);
    }
    std::putchar('"');
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 64;
    const std::string application = argv[1];
    const auto limit = std::chrono::seconds(std::atoi(argv[2]));
    const bool press = argc > 3 && std::string(argv[3]) == "press";
    if (atspi_init() < 0) return 3;
    const auto start = std::chrono::steady_clock::now();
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
    std::vector<AtspiAccessible*> labels;
    collect(box, ATSPI_ROLE_LABEL, labels);
    std::fputs("{\"name\":", stdout);
    print_json_string(name_of(box));
    std::fputs(",\"texts\":[", stdout);
    for (std::size_t i = 0; i < labels.size(); ++i) {
        if (i) std::putchar(',');
        print_json_string(name_of(labels[i]));
    }
    std::puts("]}");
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
