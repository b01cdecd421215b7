// A window's configured size and place fitted to the screen's work area.
#include <gtest/gtest.h>

#include <optional>

#include "tellan/shell/shell.hpp"

namespace tellan::shell {
namespace {

struct Fit {
    const char* name;
    WorkArea area;
    int x, y;  // -1: no position given
    int width, height, min_width, min_height;
    int fitted_x, fitted_y, fitted_width, fitted_height, fitted_min_width, fitted_min_height;
};

TEST(WorkArea, KeepsTheWindowWithinTheScreen) {
    const Fit cases[] = {
        // The program's 1440x900 window on a 1280x800 screen, and on one with a panel on top.
        {"smaller screen", {0, 0, 1280, 800}, -1, -1, 1440, 900, 960, 660, -1, -1, 1280, 800, 960, 660},
        {"panel on top", {0, 27, 1280, 773}, -1, -1, 1440, 900, 960, 660, -1, -1, 1280, 773, 960, 660},
        {"larger screen", {0, 0, 1920, 1080}, -1, -1, 1440, 900, 960, 660, -1, -1, 1440, 900, 960, 660},
        // A least size the screen cannot hold would undo the fit.
        {"tiny screen", {0, 0, 800, 600}, -1, -1, 1440, 900, 960, 660, -1, -1, 800, 600, 800, 600},
        // A place given off the area is moved inside it, the title bar first.
        {"placed off", {0, 27, 1280, 773}, 600, 0, 1440, 900, 960, 660, 0, 27, 1280, 773, 960, 660},
        {"placed past the right", {0, 0, 1920, 1080}, 1000, 500, 1440, 900, 960, 660, 480, 180, 1440, 900, 960, 660},
        {"second monitor", {1920, 0, 1280, 800}, 0, 0, 1000, 700, 960, 660, 1920, 0, 1000, 700, 960, 660},
        {"no monitor", {}, -1, -1, 1440, 900, 960, 660, -1, -1, 1440, 900, 960, 660},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WindowOptions options;
        options.width = c.width, options.height = c.height;
        options.min_width = c.min_width, options.min_height = c.min_height;
        if (c.x >= 0) options.x = c.x, options.y = c.y;
        auto fitted = fit_to_work_area(options, c.area);
        EXPECT_EQ(fitted.width, c.fitted_width);
        EXPECT_EQ(fitted.height, c.fitted_height);
        EXPECT_EQ(fitted.min_width, c.fitted_min_width);
        EXPECT_EQ(fitted.min_height, c.fitted_min_height);
        EXPECT_EQ(fitted.x, c.fitted_x < 0 ? std::nullopt : std::optional<int>(c.fitted_x));
        EXPECT_EQ(fitted.y, c.fitted_y < 0 ? std::nullopt : std::optional<int>(c.fitted_y));
    }
}

}  // namespace
}  // namespace tellan::shell
