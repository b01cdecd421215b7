// A file region as a GIO input stream, the form in which WebKit takes a streamed answer.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <memory>

#include "tellan/shell/scheme.hpp"

namespace tellan::shell {

// How far one positioned read of a region reads ahead: a GeoTIFF reader's range in one read.
inline constexpr std::size_t kRegionReadAhead = 1 << 20;

// The first read-ahead of a region, read before its stream is made.
struct RegionHead {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t size = 0;
};

// Reads the region's first read-ahead (one positioned read, so the thread that answers a
// request can read it and the stream starts with it); empty when the read failed, the stream
// then reading those bytes and failing itself.
RegionHead read_region_head(const FileRegion& region);

// A new stream (full reference) that reads the region with positioned reads, starting with
// `head` when given. Its asynchronous reads, as WebKit pulls it, read a read-ahead at a time on
// a worker thread and hand out what is read on the caller's thread; past the first few MiB,
// one worker-thread read each. Its memory stays that of one read-ahead.
GInputStream* region_input_stream(FileRegion region, RegionHead head = {});

}  // namespace tellan::shell
