// A loopback stand-in for the identity service and the gateway: the authorisation probe and
// redirect, token forms checked against the PKCE challenge, refresh and revocation, the
// profile and avatar, and gateway paths that a test answers as it likes. It counts requests.
#pragma once

#include <httplib.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace tellan::services::testing {

class ServiceFixture {
public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    ServiceFixture();
    ~ServiceFixture();

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int port() const { return port_; }

    // Answers "METHOD path" (path without query) with `handler` in place of the default.
    void on(const std::string& method_path, Handler handler);
    int count(const std::string& method_path) const;

    // Tokens that the fixture issues: 43 characters, numbered.
    static std::string token(char tag, int n);
    std::string user_id = "user-1";
    std::uint64_t expires_in = 3600;
    // The refresh token that the fixture accepts now; empty: the issued one.
    std::string current_refresh() const;
    // How many token answers the fixture gave.
    int issued() const;

    // The bearer token of the last request to a path.
    std::string last_bearer(const std::string& method_path) const;
    std::string last_body(const std::string& method_path) const;

private:
    void serve(const httplib::Request& req, httplib::Response& res);
    void authorize(const httplib::Request& req, httplib::Response& res);
    void token_form(const httplib::Request& req, httplib::Response& res);
    void issue(httplib::Response& res);

    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::map<std::string, Handler> handlers_;
    std::map<std::string, int> counts_;
    std::map<std::string, std::string> bearers_;
    std::map<std::string, std::string> bodies_;
    std::map<std::string, std::pair<std::string, std::string>> codes_;  // code -> challenge, redirect
    int issued_ = 0;
    int issued_codes_ = 0;
    std::string refresh_;
};

}  // namespace tellan::services::testing
