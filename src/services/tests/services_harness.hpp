// A ServiceState over an in-memory credential store and a private data and lock folder.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "app/blocking_pool.hpp"
#include "app/command_table.hpp"
#include "app/managed_state.hpp"
#include "identity_fixture.hpp"
#include "services/service_state.hpp"
#include "tellan/base/http/client.hpp"

namespace tellan::services::testing {

namespace stdfs = std::filesystem;

// Sets or unsets a variable for one scope. The environment belongs to the whole process, so
// objects for the same variable must end in the reverse order of their creation, or an older value
// is left behind.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        // Copied before the change below, since setenv may invalidate the pointer that getenv
        // gave.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
        else ::unsetenv(name_.c_str());
    }

private:
    std::string name_;
    std::optional<std::string> old_;
};

// The process id keeps parallel test runs apart. Within one run the name must be unique among live
// harnesses, because a second use wipes the first one's folder.
inline stdfs::path fresh_dir(const std::string& name) {
    auto dir = stdfs::temp_directory_path() / ("tellan-services-" + std::to_string(::getpid())) / name;
    stdfs::remove_all(dir);
    stdfs::create_directories(dir);
    return dir;
}

// The temporary stream closes at the end of the statement, so the text is written out before the
// caller goes on.
inline void write_file(const stdfs::path& path, const std::string& text) { std::ofstream(path) << text; }

struct Harness {
    // If a store is passed in, `memory` stays null, so tests that reach into `memory` must use the
    // default.
    explicit Harness(const std::string& name, std::shared_ptr<platform::CredentialStore> store = nullptr)
        : dir(fresh_dir(name)),
          state_home("XDG_STATE_HOME", (dir / "state").string()),
          memory(store ? nullptr : std::make_shared<platform::MemoryCredentialStore>()),
          state(dir / "agent-services.json", store ? store : memory, [this](const std::string& url) -> std::expected<void, std::string> {
              opened.push_back(url);
              if (on_open) return on_open(url);
              return {};
          }) {}

    void point_at(const std::string& origin) {
        write_file(dir / "agent-services.json",
                   "{\"identityOrigin\":\"" + origin + "\",\"gatewayOrigin\":\"" + origin + "\"}");
    }

    // Members are built in this order: `dir` first, because the environment and the state need it,
    // and `state` last. The opener captures `this`, so a Harness must stay where it was built.
    stdfs::path dir;
    ScopedEnv state_home;
    std::shared_ptr<platform::MemoryCredentialStore> memory;
    // Filled before on_open is asked, so a refused opening is recorded too.
    std::vector<std::string> opened;
    std::function<std::expected<void, std::string>(const std::string&)> on_open;
    ServiceState state;
};

// A browser that follows the authorisation redirect to the callback, as a person's would;
// each page is "<status> <body>", or the transfer's error.
struct Browser {
    // A future from std::async waits in its destructor, so destroying a Browser blocks until its
    // pages have finished.
    std::vector<std::future<std::string>> pages;
    std::expected<void, std::string> open(const std::string& url) {
        // The URL is copied because the task outlives this call. Loading on another thread lets
        // the opener return at once, while the sign-in goes on to serve the callback this page is
        // redirected to.
        pages.push_back(std::async(std::launch::async, [url] {
            auto client = http::Client::create({.timeout = std::chrono::seconds(30), .follow_redirects = true}).value();
            auto page = client.get(url);
            return page ? std::to_string(page->status) + " " + page->body : page.error();
        }));
        return {};
    }
};

// The context of a command body called outside the dispatcher.
struct Call {
    app::ManagedState registry;
    app::InvokeCall invoke;
    app::BlockingPool pool{1};
    app::CommandContext ctx{registry, invoke, pool};
};

// A signed-in account against the fixture, with tokens good for an hour.
struct SignedIn {
    explicit SignedIn(const char* name) : h(name) {
        h.point_at(f.origin());
        EXPECT_TRUE(store_account_tokens(h.state, Tokens{f.origin(), ServiceFixture::token('a', 9),
                                                         ServiceFixture::token('r', 9), "user-1", unix_now_secs() + 3600}));
    }
    void answer(const std::string& method_path, int status, std::string body, std::string type = "application/json") {
        // Captures copies, as the handler runs on later requests, after answer() has returned.
        f.on(method_path, [=](const ::tellan::testing::Request&, ::tellan::testing::Response& res) {
            res.status = status;
            res.set_content(body, type);
        });
    }
    app::Managed<ServiceState> state() { return app::Managed<ServiceState>(h.state); }
    // Destroyed last of the three, so the fixture outlives the state that points at it.
    ServiceFixture f;
    Harness h;
    Call call;
};

inline std::string coded(const CommandError& e) { return e.code + " " + e.message; }

}  // namespace tellan::services::testing
