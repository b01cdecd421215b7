// Registering an imagery source with its key or token, and the credentials of a request made
// outside a registered download (the map preview of a source being edited).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "source_auth/source_credentials.hpp"
#include "tellan/base/utc_time.hpp"
#include "tellan/task_engine/source_registry.hpp"

namespace tellan::source_auth {

// The parameter name a mode binds when none is given.
std::string default_token_parameter(AuthenticationMode mode);

// The imagery acquisition's endpoint rules as the registry applies them.
task_engine::SourceEndpointChecks imagery_endpoint_checks();

// Registers or replaces a source, binding its authentication to a secret in the store. A new
// secret is written before the row and removed again when the row cannot be stored; a
// replaced secret is removed only once the new row is committed.
Result<task_engine::SourceDescriptor> sources_save(const SourceSecrets& secrets, HttpSource endpoint,
                                                   std::uint8_t min_zoom, std::uint8_t max_zoom,
                                                   bool replace_existing,
                                                   const std::optional<CredentialInput>& credential,
                                                   Clock clock = UtcTime::now);

// Prepares `endpoint` for one request: its final authentication, and the secret to send
// (typed, used for this request only and never stored; or read from the store).
Result<std::optional<std::string>> source_request_credentials(const SourceSecrets& secrets, HttpSource& endpoint,
                                                              const std::optional<CredentialInput>& credential);

}  // namespace tellan::source_auth
