// Shared pieces of the desktop program's tests: temporary folders, environment guards,
// and calls through the dispatcher that wait for their answer.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <string>

#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "app/dispatch.hpp"
#include "app/managed_state.hpp"
#include "app/startup.hpp"
#include "tellan/base/command_error_json.hpp"
#include "tellan/base/json/reader.hpp"

namespace tellan::app::testing {

namespace fs = std::filesystem;

// The one data folder of the test process: the path cells are write-once per process.
// HOME points into it too, so the Documents folder never is the real one.
inline const fs::path& test_root() {
    static const fs::path root = [] {
        auto dir = fs::temp_directory_path() / ("tellan-app-tests-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir / "home" / ".config");
        ::setenv("HOME", (dir / "home").c_str(), 1);
        ::unsetenv("XDG_CONFIG_HOME");
        ::setenv(kDataDirVariable, (dir / "data").c_str(), 1);
        return dir;
    }();
    return root;
}
inline fs::path test_data_dir() { return test_root() / "data"; }

class EnvVar {
public:
    EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    ~EnvVar() {
        if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
        else ::unsetenv(name_.c_str());
    }

private:
    std::string name_;
    std::optional<std::string> old_;
};

// network-settings.json naming `proxy` in manual mode while this lives.
class ManualProxySetting {
public:
    explicit ManualProxySetting(const std::string& proxy) {
        std::ofstream(path()) << R"({"mode":"manual","manualUrl":")" << proxy << R"("})";
    }
    ~ManualProxySetting() { fs::remove(path()); }
    ManualProxySetting(const ManualProxySetting&) = delete;
    ManualProxySetting& operator=(const ManualProxySetting&) = delete;

private:
    static fs::path path() { return test_data_dir() / "network-settings.json"; }
};

// A process's state after the set-up hook, with a dispatcher over the program's commands.
class AppHarness {
public:
    explicit AppHarness(bool daemon = false) : dispatcher_(state_, table_, daemon) {
        test_root();
        add_app_commands(table_);
        auto setup = app_setup(state_, daemon, {});
        EXPECT_TRUE(setup) << (setup ? "" : setup.error());
    }
    ~AppHarness() { dispatcher_.drain(); }

    InvokeReply call(std::string_view command, InvokePayload payload = json::Value(json::Object{})) {
        std::promise<InvokeReply> reply;
        auto answered = reply.get_future();
        dispatcher_.invoke(command, std::move(payload), [&reply](InvokeReply r) { reply.set_value(std::move(r)); });
        return answered.get();
    }
    InvokeReply call_json(std::string_view command, std::string_view args_json) {
        return call(command, json::parse(args_json).value());
    }

    ManagedState& state() { return state_; }
    CommandTable& table() { return table_; }
    AppState& app() { return state_.get<AppState>(); }

private:
    ManagedState state_;
    CommandTable table_;
    Dispatcher dispatcher_;
};

// The refusal of a call, or no error for an answer.
inline CommandError refusal_of(const InvokeReply& r) {
    return r.ok ? CommandError{} : json::from_text<CommandError>(r.json).value_or(CommandError{"", r.json});
}

// Hosts a keyed plain-HTTP address may name, and whether a connection to each goes directly to
// this machine, with no proxy and no resolver between, so that the key may go there.
struct PlainHttpHost {
    const char* host;
    bool direct;
};
inline constexpr PlainHttpHost kPlainHttpHosts[] = {
    {"127.45.6.7", false}, {"tiles.localhost", false}, {"localhost.", false}, {"tiles.localhost.", false},
    {"127.0.0.1", true},
};

inline ::testing::AssertionResult Resolved(const InvokeReply& r, std::string_view json) {
    if (r.ok && r.json == json) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << (r.ok ? "resolved " : "rejected ") << r.json;
}
inline ::testing::AssertionResult Rejected(const InvokeReply& r, std::string_view code, std::string_view message) {
    std::string expected = "{\"code\":\"" + std::string(code) + "\",\"message\":\"" + std::string(message) + "\"}";
    if (!r.ok && r.json == expected) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << (r.ok ? "resolved " : "rejected ") << r.json << " instead of " << expected;
}

}  // namespace tellan::app::testing
