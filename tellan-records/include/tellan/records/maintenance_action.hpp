// The action of a cache maintenance request, read from the `action` argument.
#pragma once

#include "tellan/base/json/record.hpp"

namespace tellan::records {

enum class MaintenanceAction { verify, migrate };
constexpr auto json_enum(json::tag<MaintenanceAction>) {
    return json::enumeration<MaintenanceAction>("MaintenanceAction",
                                                {{MaintenanceAction::verify, "verify"}, {MaintenanceAction::migrate, "migrate"}});
}

}  // namespace tellan::records
