// Opening an address in the user's default browser through xdg-open.
#pragma once

#include <chrono>
#include <expected>
#include <string>

namespace tellan::platform {

// Starts xdg-open for the address and returns once the browser is on its way: an opener
// that fails within `grace` is an error; one still running then (xdg-open may wait for a
// browser it started to close) is left running and reaped when it ends. BROWSER is passed
// on, so a user's choice of browser holds.
std::expected<void, std::string> open_in_browser(const std::string& url,
                                                 std::chrono::milliseconds grace = std::chrono::seconds(1));

}  // namespace tellan::platform
