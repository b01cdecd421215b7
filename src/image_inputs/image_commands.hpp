// The web view's image_attachment_add and image_attachment_preview.
#pragma once

#include "app/startup.hpp"

namespace tellan::app {
class CommandTable;
}

namespace tellan::image_inputs {

void add_image_commands(app::CommandTable& table);

}  // namespace tellan::image_inputs
