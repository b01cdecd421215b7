// The desktop program's entry: the desktop process, or with --background-runtime the
// background runtime.
#include <span>

#include "app/startup.hpp"

int main(int argc, char** argv) {
    return tellan::app::run(std::span<const char* const>(argv, static_cast<size_t>(argc)));
}
