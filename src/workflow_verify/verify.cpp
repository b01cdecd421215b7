// The acceptance check runner.
#include "workflow_verify/verify.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <future>

#include "app/account.hpp"
#include "app/app_state.hpp"
#include "app/managed_state.hpp"
#include "app/workspace_settings.hpp"
#include "background_wait/wait.hpp"
#include "runtime_components/gis_python.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/record.hpp"

namespace tellan::workflow_verify {
namespace {

// Answers one acceptance check, either by waiting on a managed resource or by running a Python
// script as a child process. The script route sends the check as JSON on stdin, collects stdout
// until it closes, waits for the exit and parses the output as the answer. Owner and workspace
// folder are checked before the work and, on the script route, again after it, so a result is
// dropped if either changed meanwhile. Refusals and failures share one fixed answer.
constexpr auto kStopPoll = std::chrono::milliseconds(100);

// A check that is not an object simply has no kind, and so ends in the unavailable answer.
const json::Value* member(const json::Value& v, std::string_view key) { return v.is_object() ? v.find(key) : nullptr; }

// The signed-in user is still the owner and the workspace folder is the one given.
bool context_holds(app::ManagedState& state, const std::string& owner, const std::string& workspace_id,
                   std::string* directory) {
    auto user = app::signed_in_user_id(state);
    if (!user || *user != owner) return false;
    auto* app = state.try_get<app::AppState>();
    if (!app) return false;
    auto settings = app::load_workspace_settings(*app, state, workspace_id);
    if (!settings) return false;
    // An empty string marks the first call, which adopts the current folder; the later call passes
    // that folder back and fails if the setting now differs.
    if (directory->empty()) *directory = settings->directory;
    return settings->directory == *directory;
}

}  // namespace

json::Value verification_unavailable_answer() {
    return json::object({{"error", json::Value("WORKFLOW_VERIFICATION_UNAVAILABLE")},
                         {"message", json::Value("成果核验不可用，请保留文件并修复当前步骤。")},
                         {"verified", false}});
}

json::Value verify_workspace_artifact(app::ManagedState& state, const std::string& owner,
                                      const std::string& workspace_id, const json::Value& check,
                                      const std::atomic<bool>& stop, std::chrono::milliseconds deadline) {
    if (stop.load()) return verification_unavailable_answer();
    std::string directory;
    if (!context_holds(state, owner, workspace_id, &directory)) return verification_unavailable_answer();

    const json::Value* kind = member(check, "kind");
    if (kind && kind->is_string() && kind->as_string() == "native") {
        try {
            // Capturing by reference holds because get() blocks until the task ends; it also
            // rethrows the task's exception into the catch below.
            auto waited = std::async(std::launch::async, [&] {
                return background_wait::native_acceptance_wait(state, owner, workspace_id, check, stop);
            });
            return waited.get();
        } catch (...) {
            return verification_unavailable_answer();
        }
    }
    if (!kind || !kind->is_string()) return verification_unavailable_answer();
    const std::string& name = kind->as_string();
    runtime_components::GisRuntime runtime;
    if (auto* configured = state.try_get<runtime_components::GisRuntime>()) runtime = *configured;
    // Holds an error until the kind selects a command; an unknown kind returns before it is used.
    Result<process::Launch> launch = std::unexpected(CommandError());
    if (name == "file" || name == "json") launch = runtime_components::gis_python_command(runtime, std::string(artifact_check_script()), {});
    else if (name == "raster")
        launch = runtime_components::gis_python_command(runtime, std::string(artifact_check_script()), {"gis-common", "gis-raster"});
    else if (name == "vector")
        launch = runtime_components::gis_python_command(runtime, std::string(artifact_check_script()), {"gis-common", "gis-vector"});
    else return verification_unavailable_answer();
    if (!launch) return verification_unavailable_answer();
    launch->directory = directory;
    launch->in = process::Stream::Pipe;
    launch->out = process::Stream::Pipe;
    // Discarded, so script messages neither mix with the JSON answer nor fill a pipe that nobody
    // reads.
    launch->err = process::Stream::Null;
    launch->die_with_owner = true;

    auto child = process::Child::start(*launch);
    if (!child) return verification_unavailable_answer();
    // From here every early answer kills the script's process group.
    struct Killer {
        // The guard is declared after the child, so it is destroyed first and this reference is
        // still valid in its destructor.
        process::Child& child;
        bool armed = true;
        ~Killer() {
            if (armed) child.kill();
        }
    } killer{*child};
    const std::string input = json::to_text(check);
    if (input.empty() || !process::write_all(child->in(), input)) return verification_unavailable_answer();
    // End of input tells the script that the check is complete.
    child->close_in();

    // One time limit covers both loops: with the default 180 s, output that takes 170 s leaves 10
    // s for the exit.
    const auto until = std::chrono::steady_clock::now() + deadline;
    std::string output;
    bool closed = false;
    while (!closed) {
        if (stop.load() || std::chrono::steady_clock::now() >= until) return verification_unavailable_answer();
        pollfd fd{child->out(), POLLIN, 0};
        const int ready = ::poll(&fd, 1, static_cast<int>(kStopPoll.count()));
        if (ready < 0 && errno != EINTR) return verification_unavailable_answer();
        // A timeout (0) or an interrupted poll goes back to the stop and deadline test.
        if (ready <= 0) continue;
        char buffer[65536];
        const ssize_t n = ::read(child->out(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return verification_unavailable_answer();
        }
        // Zero bytes means stdout closed, which does not prove the process has ended, hence the
        // separate wait below.
        if (n == 0) closed = true;
        else output.append(buffer, static_cast<std::size_t>(n));
    }
    std::optional<process::Exit> exit;
    while (!(exit = child->wait_for(kStopPoll))) {
        if (stop.load() || std::chrono::steady_clock::now() >= until) return verification_unavailable_answer();
    }
    // The exit has been collected, so there is no longer a process to kill.
    killer.armed = false;
    // A failed exit discards the output even if it would parse.
    if (stop.load() || !context_holds(state, owner, workspace_id, &directory) || !exit->ok())
        return verification_unavailable_answer();
    auto answer = json::parse(output);
    if (!answer) return verification_unavailable_answer();
    return std::move(*answer);
}

}  // namespace tellan::workflow_verify
