// The signed-in account as the rest of the program sees it. The account services install
// their source as managed state; until one is installed nobody is signed in.
#pragma once

#include <functional>
#include <string>

#include "tellan/base/command_error.hpp"

namespace tellan::app {

class ManagedState;

struct AccountSource {
    // The user id of the signed-in account, or the account services' error.
    std::function<Result<std::string>()> signed_in_user_id;
};

// The user id of the signed-in account, or AUTH_REQUIRED "请先登录 Tellan".
Result<std::string> signed_in_user_id(const ManagedState& state);

}  // namespace tellan::app
