// Fitting a window's configured size and place to the screen it opens on.
#include <algorithm>

#include "tellan/shell/shell.hpp"

namespace tellan::shell {

WindowOptions fit_to_work_area(WindowOptions options, const WorkArea& area) {
    if (area.width <= 0 || area.height <= 0) return options;
    options.width = std::min(options.width, area.width);
    options.height = std::min(options.height, area.height);
    // A least size larger than the screen would undo the fit.
    if (options.min_width) options.min_width = std::min(*options.min_width, area.width);
    if (options.min_height) options.min_height = std::min(*options.min_height, area.height);
    if (options.x && options.y) {
        options.x = std::clamp(*options.x, area.x, area.x + area.width - options.width);
        options.y = std::clamp(*options.y, area.y, area.y + area.height - options.height);
    }
    return options;
}

}  // namespace tellan::shell
