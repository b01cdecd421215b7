// The variables a desktop helper (gsettings, xdg-open and the file manager it starts) needs to
// find the user's session, display and settings; nothing else of ours is passed on.
#pragma once

#include <string>
#include <vector>

namespace tellan::platform {

const std::vector<std::string>& desktop_env();

}  // namespace tellan::platform
