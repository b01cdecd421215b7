// SHA-256 digests and random identifiers of the task engine.
#pragma once

#include <string>
#include <string_view>

namespace tellan::task_engine {

// The SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// A random version 4 UUID from the system's cryptographic generator, hyphenated, lower case.
std::string random_uuid_v4();

}  // namespace tellan::task_engine
