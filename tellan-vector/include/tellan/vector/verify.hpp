// Proof of a finished vector bundle against its manifest. Reads only.
#pragma once

#include <filesystem>

#include "tellan/vector/manifest.hpp"

namespace tellan::vector {

VResult<OutputManifest> verify_vector_bundle(const std::filesystem::path& bundle);

}  // namespace tellan::vector
