// Workspace settings as kept per account and conversation, and their permission level.
#pragma once

#include <optional>
#include <string>

#include "tellan/base/json/record.hpp"

namespace tellan {

enum class WorkspacePermission { confirmEach, fullAccess };

// Pairs each permission with its JSON text; these strings are separate from the C++ names, so
// renaming an enumerator alone leaves the text unchanged.
constexpr auto json_enum(json::tag<WorkspacePermission>) {
    return json::enumeration<WorkspacePermission>(
        "WorkspacePermission",
        {{WorkspacePermission::confirmEach, "confirmEach"}, {WorkspacePermission::fullAccess, "fullAccess"}});
}

struct WorkspaceSettings {
    std::string directory;
    // Settings built without naming a permission get confirmEach, so fullAccess has to be set
    // explicitly.
    WorkspacePermission permission = WorkspacePermission::confirmEach;
    std::optional<std::string> outputCrs;

    // Compares all three members; an absent outputCrs differs from one holding an empty string.
    friend bool operator==(const WorkspaceSettings&, const WorkspaceSettings&) = default;
};

constexpr auto json_record(json::tag<WorkspaceSettings>) {
    using namespace json::decl;
    // An absent outputCrs is left out of the written object.
    return record<WorkspaceSettings>("WorkspaceSettings", skipping, field("directory", &WorkspaceSettings::directory),
                                     field("permission", &WorkspaceSettings::permission),
                                     field("outputCrs", &WorkspaceSettings::outputCrs).skip_if_none());
}

}  // namespace tellan
