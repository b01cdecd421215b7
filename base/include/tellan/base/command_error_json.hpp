// The JSON form of CommandError: exactly {code, message}, in that order.
#pragma once

#include "tellan/base/command_error.hpp"
#include "tellan/base/json/record.hpp"

namespace tellan {

constexpr auto json_record(json::tag<CommandError>) {
    using namespace json::decl;
    return record<CommandError>("CommandError", rejecting, field("code", &CommandError::code),
                                field("message", &CommandError::message));
}

}  // namespace tellan
