// The GIO input stream over a file region.
#include "region_stream.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

namespace tellan::shell {
namespace {

// One positioned read fills this much ahead; WebKit asks for a few KiB at a time.
constexpr std::size_t kReadAhead = 4 * kRegionPiece;
// WebKit takes what a scheme's stream gives with no flow control, queueing in both processes
// whatever the page has not read yet. Past this many bytes of an answer each read goes to a
// worker thread again: handed out at once, a long answer queues far more (twice the memory,
// no faster, on a 1 GiB file).
constexpr std::uint64_t kReadAheadSpan = 16 * kReadAhead;

struct RegionStream {
    GInputStream parent;
    FileRegion* region;
    std::uint64_t position;  // of the next byte handed out
    // Read but not yet handed out: buffer[start, end).
    std::uint8_t* buffer;
    std::size_t start;
    std::size_t end;
};

struct RegionStreamClass {
    GInputStreamClass parent_class;
};

GType region_stream_get_type();

#define TELLAN_REGION_STREAM(o) (G_TYPE_CHECK_INSTANCE_CAST((o), region_stream_get_type(), RegionStream))

G_DEFINE_TYPE(RegionStream, region_stream, G_TYPE_INPUT_STREAM)

// Hands out buffered bytes; 0 when none are left.
std::size_t take_buffered(RegionStream* self, void* out, std::size_t count) {
    const std::size_t n = std::min(count, self->end - self->start);
    std::memcpy(out, self->buffer + self->start, n);
    self->start += n;
    self->position += n;
    return n;
}

// Reads the next piece into the buffer (one pread); -1 with errno on a failed read.
long fill(RegionStream* self) {
    if (!self->buffer) {
        const std::uint64_t left = self->region->length - self->position;
        self->buffer = new (std::nothrow) std::uint8_t[std::min<std::uint64_t>(kReadAhead, std::max<std::uint64_t>(left, 1))];
        if (!self->buffer) {
            errno = ENOMEM;
            return -1;
        }
    }
    const std::uint64_t left = self->region->length - self->position;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kReadAhead, left));
    long got = read_region(*self->region, self->position, std::span(self->buffer, want));
    self->start = 0;
    self->end = got > 0 ? static_cast<std::size_t>(got) : 0;
    return got;
}

gssize fail_with_errno(GError** error) {
    int code = errno;
    g_set_error_literal(error, G_IO_ERROR, g_io_error_from_errno(code), g_strerror(code));
    return -1;
}

gssize region_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable, GError** error) {
    auto* self = TELLAN_REGION_STREAM(stream);
    if (g_cancellable_set_error_if_cancelled(cancellable, error)) return -1;
    if (!self->region) return 0;
    if (self->start < self->end) return static_cast<gssize>(take_buffered(self, buffer, count));
    long got = read_region(*self->region, self->position, std::span(static_cast<std::uint8_t*>(buffer), count));
    if (got < 0) return fail_with_errno(error);
    self->position += static_cast<std::uint64_t>(got);
    return got;
}

struct AsyncRead {
    void* buffer;
    gsize count;
};

// On a worker thread: the next piece into the stream's buffer, then the caller's share of it.
void fill_in_thread(GTask* task, gpointer source, gpointer data, GCancellable* cancellable) {
    auto* self = TELLAN_REGION_STREAM(source);
    auto* read = static_cast<AsyncRead*>(data);
    GError* error = nullptr;
    if (g_cancellable_set_error_if_cancelled(cancellable, &error)) return g_task_return_error(task, error);
    if (fill(self) < 0) {
        fail_with_errno(&error);
        return g_task_return_error(task, error);
    }
    g_task_return_int(task, static_cast<gssize>(take_buffered(self, read->buffer, read->count)));
}

// On a worker thread: the caller's share read straight into its buffer.
void read_in_thread(GTask* task, gpointer source, gpointer data, GCancellable* cancellable) {
    auto* self = TELLAN_REGION_STREAM(source);
    auto* read = static_cast<AsyncRead*>(data);
    GError* error = nullptr;
    gssize n = region_stream_read(G_INPUT_STREAM(self), read->buffer, read->count, cancellable, &error);
    if (n < 0) return g_task_return_error(task, error);
    g_task_return_int(task, n);
}

// Bytes already read are handed out at once on the caller's thread; the file is read only
// on a worker thread, a piece of kReadAhead at a time, so the shell's thread never waits on
// the disk and WebKit's small reads of an answer's first kReadAheadSpan bytes (a GeoTIFF
// reader's ranges) cost no thread switch each.
void region_stream_read_async(GInputStream* stream, void* buffer, gsize count, int priority, GCancellable* cancellable,
                              GAsyncReadyCallback callback, gpointer user_data) {
    auto* self = TELLAN_REGION_STREAM(stream);
    GTask* task = g_task_new(stream, cancellable, callback, user_data);
    g_task_set_priority(task, priority);
    if (!self->region || self->position >= self->region->length || count == 0) {
        g_task_return_int(task, 0);
    } else if (self->start < self->end) {
        g_task_return_int(task, static_cast<gssize>(take_buffered(self, buffer, count)));
    } else if (self->position >= kReadAheadSpan) {
        g_task_set_task_data(task, new AsyncRead{buffer, count}, [](gpointer p) { delete static_cast<AsyncRead*>(p); });
        g_task_run_in_thread(task, read_in_thread);
    } else {
        g_task_set_task_data(task, new AsyncRead{buffer, count}, [](gpointer p) { delete static_cast<AsyncRead*>(p); });
        g_task_run_in_thread(task, fill_in_thread);
    }
    g_object_unref(task);
}

gssize region_stream_read_finish(GInputStream*, GAsyncResult* result, GError** error) {
    return g_task_propagate_int(G_TASK(result), error);
}

void release(RegionStream* self) {
    delete self->region;
    self->region = nullptr;
    delete[] self->buffer;
    self->buffer = nullptr;
    self->start = self->end = 0;
}

gboolean region_stream_close(GInputStream* stream, GCancellable*, GError**) {
    release(TELLAN_REGION_STREAM(stream));
    return TRUE;
}

void region_stream_finalize(GObject* object) {
    release(TELLAN_REGION_STREAM(object));
    G_OBJECT_CLASS(region_stream_parent_class)->finalize(object);
}

void region_stream_class_init(RegionStreamClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = region_stream_finalize;
    G_INPUT_STREAM_CLASS(klass)->read_fn = region_stream_read;
    G_INPUT_STREAM_CLASS(klass)->read_async = region_stream_read_async;
    G_INPUT_STREAM_CLASS(klass)->read_finish = region_stream_read_finish;
    G_INPUT_STREAM_CLASS(klass)->close_fn = region_stream_close;
}

void region_stream_init(RegionStream* self) {
    self->region = nullptr;
    self->position = 0;
    self->buffer = nullptr;
    self->start = self->end = 0;
}

}  // namespace

GInputStream* region_input_stream(FileRegion region) {
    auto* stream = static_cast<RegionStream*>(g_object_new(region_stream_get_type(), nullptr));
    stream->region = new FileRegion(std::move(region));
    return G_INPUT_STREAM(stream);
}

}  // namespace tellan::shell
