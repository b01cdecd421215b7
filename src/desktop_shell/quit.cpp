// The single-flight quit and its procedure.
#include "desktop_shell/quit.hpp"

namespace tellan::desktop_shell {

// Runs a quit as a single procedure: desktop_quit claims tray.quit_busy and hands the procedure to
// spawn, then quit_application asks the guards and either runs the stops and the exit or reports
// the refusal. Guards and stops are registered in QuitSteps beforehand, in the order they will
// run. Its mutex protects the lists only; the callbacks run outside it.
void QuitSteps::add_guard(std::function<Result<void>()> guard, std::function<void()> release) {
    std::lock_guard hold(lock_);
    guards_.push_back({std::move(guard), std::move(release)});
}

void QuitSteps::add_stop(std::function<void()> stop) {
    std::lock_guard hold(lock_);
    stops_.push_back(std::move(stop));
}

Result<void> QuitSteps::check() const {
    std::vector<Guard> guards;
    {
        // Guards run from a copy, since one that called back into this object would lock the
        // non-recursive mutex twice.
        std::lock_guard hold(lock_);
        guards = guards_;
    }
    for (std::size_t i = 0; i < guards.size(); ++i) {
        if (auto r = guards[i].check(); !r) {
            // Counts down from below i: a refusal by guard 2 releases 1, then 0, not 2.
            for (std::size_t j = i; j-- > 0;)
                if (guards[j].release) guards[j].release();
            return r;
        }
    }
    return {};
}

void QuitSteps::stop_all() const {
    std::vector<std::function<void()>> stops;
    {
        std::lock_guard hold(lock_);
        stops = stops_;
    }
    for (const auto& stop : stops) stop();
}

std::vector<std::function<void()>> QuitSteps::releases() const {
    std::lock_guard hold(lock_);
    std::vector<std::function<void()>> out;
    for (std::size_t j = guards_.size(); j-- > 0;)
        if (guards_[j].release) out.push_back(guards_[j].release);
    return out;
}

bool desktop_quit(DesktopTray& tray, const std::function<void(std::function<void()>)>& spawn,
                  std::function<void()> quit_application) {
    // The exchange gives the old value, so of two racing calls one sees false.
    if (tray.quit_busy.exchange(true)) return false;
    spawn(std::move(quit_application));
    return true;
}

void quit_application(DesktopTray& tray, const QuitSteps& steps, const QuitUi& ui) {
    if (auto allowed = steps.check(); !allowed) {
        // Cleared on refusal alone, so that quitting can be retried.
        tray.quit_busy = false;
        if (ui.show_main_window) ui.show_main_window();
        std::string_view text = tray.english ? kQuitRefusedEnglish : kQuitRefusedChinese;
        if (ui.message_box) ui.message_box(std::string(kQuitDialogTitle), std::string(text));
        return;
    }
    // The guards are held until the exit has been asked for; their releases are taken first,
    // as the state they belong to may go once the exit runs.
    const auto releases = steps.releases();
    steps.stop_all();
    // From here hide_main_window_on_close lets close requests through.
    tray.quitting = true;
    if (ui.exit) ui.exit(0);
    for (const auto& release : releases) release();
}

}  // namespace tellan::desktop_shell
