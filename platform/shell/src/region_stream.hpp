// A file region as a GIO input stream, the form in which WebKit takes a streamed answer.
#pragma once

#include <gio/gio.h>

#include "tellan/shell/scheme.hpp"

namespace tellan::shell {

// A new stream (full reference) that reads the region with positioned reads. Its
// asynchronous reads, as WebKit pulls it, read a few pieces ahead on a worker thread and hand
// out what is read on the caller's thread; past the first few MiB, one worker-thread read
// each. Its memory stays that of one read-ahead.
GInputStream* region_input_stream(FileRegion region);

}  // namespace tellan::shell
