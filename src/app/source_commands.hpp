// The web view's commands over registered imagery sources and their keys.
#pragma once

#include "source_auth/source_credentials.hpp"

namespace tellan::app {

class CommandTable;
class ManagedState;

// The ledger and credential store of this process, for the source secret operations.
source_auth::SourceSecrets source_secrets(const ManagedState& state);

void add_source_commands(CommandTable& table);

}  // namespace tellan::app
