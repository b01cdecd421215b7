// The OpenAPI 3.0.3 document of the server's HTTP interface: fixed text, the
// same for every configuration.
#pragma once

#include "tellan/base/json/value.hpp"

namespace movrel::openapi {

namespace json = tellan::json;

// A new tree of the whole document on every call; cannot fail.
json::Value BuildSpec();

// The `schemas` member of `components`.
json::Value buildSchemas();

}  // namespace movrel::openapi
