// The one libjpeg error manager of the core: an error keeps libjpeg's text and jumps back
// to the frame that called setjmp on `jump`; warnings are dropped.
#pragma once

#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

namespace tellan::core {

struct JpegError {
    jpeg_error_mgr mgr{};
    std::jmp_buf jump{};
    char text[JMSG_LENGTH_MAX] = {};

    // The manager for a codec's `err`; setjmp(jump) must run before the codec is used.
    jpeg_error_mgr* attach();
};

}  // namespace tellan::core
