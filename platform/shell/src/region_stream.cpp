// The GIO input stream over a file region.
#include "region_stream.hpp"

#include <cerrno>
#include <new>

namespace tellan::shell {
namespace {

struct RegionStream {
    GInputStream parent;
    FileRegion* region;
    std::uint64_t position;
};

struct RegionStreamClass {
    GInputStreamClass parent_class;
};

GType region_stream_get_type();

#define TELLAN_REGION_STREAM(o) (G_TYPE_CHECK_INSTANCE_CAST((o), region_stream_get_type(), RegionStream))

G_DEFINE_TYPE(RegionStream, region_stream, G_TYPE_INPUT_STREAM)

gssize region_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable, GError** error) {
    auto* self = TELLAN_REGION_STREAM(stream);
    if (g_cancellable_set_error_if_cancelled(cancellable, error)) return -1;
    if (!self->region) return 0;
    long got = read_region(*self->region, self->position, std::span(static_cast<std::uint8_t*>(buffer), count));
    if (got < 0) {
        int code = errno;
        g_set_error_literal(error, G_IO_ERROR, g_io_error_from_errno(code), g_strerror(code));
        return -1;
    }
    self->position += static_cast<std::uint64_t>(got);
    return got;
}

gboolean region_stream_close(GInputStream* stream, GCancellable*, GError**) {
    auto* self = TELLAN_REGION_STREAM(stream);
    delete self->region;
    self->region = nullptr;
    return TRUE;
}

void region_stream_finalize(GObject* object) {
    auto* self = TELLAN_REGION_STREAM(object);
    delete self->region;
    self->region = nullptr;
    G_OBJECT_CLASS(region_stream_parent_class)->finalize(object);
}

void region_stream_class_init(RegionStreamClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = region_stream_finalize;
    G_INPUT_STREAM_CLASS(klass)->read_fn = region_stream_read;
    G_INPUT_STREAM_CLASS(klass)->close_fn = region_stream_close;
}

void region_stream_init(RegionStream* self) {
    self->region = nullptr;
    self->position = 0;
}

}  // namespace

GInputStream* region_input_stream(FileRegion region) {
    auto* stream = static_cast<RegionStream*>(g_object_new(region_stream_get_type(), nullptr));
    stream->region = new FileRegion(std::move(region));
    return G_INPUT_STREAM(stream);
}

}  // namespace tellan::shell
