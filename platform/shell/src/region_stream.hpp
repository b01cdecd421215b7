// A file region as a GIO input stream, the form in which WebKit takes a streamed answer.
#pragma once

#include <gio/gio.h>

#include "tellan/shell/scheme.hpp"

namespace tellan::shell {

// A new stream (full reference) that reads the region with positioned reads; WebKit pulls
// it piece by piece on a worker thread, so memory stays that of one piece.
GInputStream* region_input_stream(FileRegion region);

}  // namespace tellan::shell
