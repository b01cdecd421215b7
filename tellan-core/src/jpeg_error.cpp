/*
 * Makes a fatal libjpeg error return through longjmp instead of ending the process.
 */
#include "jpeg_error.hpp"

namespace tellan::core {
namespace {

void jpeg_fail(j_common_ptr info) {
    // The cast relies on `mgr` being the first member of JpegError.
    auto* err = reinterpret_cast<JpegError*>(info->err);
    info->err->format_message(info, err->text);
    std::longjmp(err->jump, 1);
}

void jpeg_quiet(j_common_ptr, int) {}

}  // namespace

jpeg_error_mgr* JpegError::attach() {
    jpeg_std_error(&mgr);
    mgr.error_exit = jpeg_fail;
    mgr.emit_message = jpeg_quiet;
    return &mgr;
}

}  // namespace tellan::core
