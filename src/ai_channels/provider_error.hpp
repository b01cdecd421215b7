// Provider failure codes and HTTP statuses turned into the errors the user sees.
#pragma once

#include <optional>
#include <string_view>

#include "tellan/base/command_error.hpp"

namespace tellan::ai_channels {

CommandError provider_error(std::string_view code, std::optional<unsigned> status = std::nullopt);

}  // namespace tellan::ai_channels
