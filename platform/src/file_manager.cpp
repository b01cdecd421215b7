// xdg-open for folders and addresses, started through the child helper and never waited
// on for long.
#include "tellan/platform/file_manager.hpp"

#include <vector>

#include <fmt/format.h>

#include "tellan/base/process/child.hpp"
#include "tellan/platform/browser.hpp"
#include "tellan/platform/desktop_env.hpp"

namespace tellan::platform {

namespace {

std::expected<void, std::string> xdg_open(const std::string& target, std::vector<std::string> keep_env,
                                          std::chrono::milliseconds limit) {
    auto opener = process::Child::start(
        {.argv = {"xdg-open", target}, .keep_env = std::move(keep_env), .err = process::Stream::Inherit});
    if (!opener) return std::unexpected(opener.error());
    auto ended = opener->wait_for(limit);
    if (!ended) {
        // Some openers stay until the file manager they started closes; the folder is shown
        // by then, so the opener is left to run and reaped when it ends.
        opener->detach();
        return {};
    }
    if (!ended->ok())
        return std::unexpected(fmt::format("xdg-open failed with exit status {}", ended->signal ? -1 : ended->code));
    return {};
}

}  // namespace

std::expected<void, std::string> open_in_file_manager(const std::filesystem::path& folder,
                                                      std::chrono::milliseconds limit) {
    return xdg_open(folder.string(), desktop_env(), limit);
}

std::expected<void, std::string> open_in_browser(const std::string& url, std::chrono::milliseconds grace) {
    auto env = desktop_env();
    env.push_back("BROWSER");
    return xdg_open(url, std::move(env), grace);
}

}  // namespace tellan::platform
