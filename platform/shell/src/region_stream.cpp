// The GIO input stream over a file region.
#include "region_stream.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

namespace tellan::shell {
namespace {

// WebKit takes what a scheme's stream gives with no flow control, queueing in both processes
// whatever the page has not read yet. Past this many bytes of an answer each read goes to a
// worker thread again: handed out at once, a long answer queues far more (twice the memory,
// no faster, on a 1 GiB file).
constexpr std::uint64_t kReadAheadSpan = 4 << 20;

// An asynchronous read waiting for its answer (callback set), holding a reference to its
// stream and to its cancellable.
struct Waiting {
    GAsyncReadyCallback callback = nullptr;
    gpointer user_data = nullptr;
    GCancellable* cancellable = nullptr;
    void* out = nullptr;
    gsize count = 0;
};

struct RegionStream {
    GInputStream parent;
    FileRegion* region;
    std::uint64_t position;  // of the next byte handed out
    // Read but not yet handed out: buffer[start, end) of its `capacity` bytes.
    std::uint8_t* buffer;
    std::size_t capacity;
    std::size_t start;
    std::size_t end;
    // The asynchronous read that needs no file read, answered by `handout`.
    Waiting waiting;
    GSource* handout;
};

struct RegionStreamClass {
    GInputStreamClass parent_class;
};

GType region_stream_get_type();

#define TELLAN_REGION_STREAM(o) (G_TYPE_CHECK_INSTANCE_CAST((o), region_stream_get_type(), RegionStream))

G_DEFINE_TYPE(RegionStream, region_stream, G_TYPE_INPUT_STREAM)

void region_stream_read_async(GInputStream* stream, void* buffer, gsize count, int priority, GCancellable* cancellable,
                              GAsyncReadyCallback callback, gpointer user_data);

// The result of a read answered from the buffer: a count of bytes or an error.
struct HandedOut {
    GObject parent;
    GObject* source;
    gpointer user_data;
    gssize count;
    GError* error;
};

struct HandedOutClass {
    GObjectClass parent_class;
};

GType handed_out_get_type();

#define TELLAN_HANDED_OUT(o) (G_TYPE_CHECK_INSTANCE_CAST((o), handed_out_get_type(), HandedOut))

void handed_out_result_init(GAsyncResultIface* iface) {
    iface->get_user_data = [](GAsyncResult* result) { return TELLAN_HANDED_OUT(result)->user_data; };
    iface->get_source_object = [](GAsyncResult* result) {
        return static_cast<GObject*>(g_object_ref(TELLAN_HANDED_OUT(result)->source));
    };
    iface->is_tagged = [](GAsyncResult*, gpointer tag) {
        return tag == reinterpret_cast<gpointer>(&region_stream_read_async) ? TRUE : FALSE;
    };
}

G_DEFINE_TYPE_WITH_CODE(HandedOut, handed_out, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(G_TYPE_ASYNC_RESULT, handed_out_result_init))

void handed_out_class_init(HandedOutClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = [](GObject* object) {
        auto* self = TELLAN_HANDED_OUT(object);
        g_object_unref(self->source);
        if (self->error) g_error_free(self->error);
        G_OBJECT_CLASS(handed_out_parent_class)->finalize(object);
    };
}

void handed_out_init(HandedOut* self) {
    self->source = nullptr;
    self->user_data = nullptr;
    self->count = 0;
    self->error = nullptr;
}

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
    const std::uint64_t left = self->region->length - self->position;
    if (!self->buffer) {
        self->capacity = static_cast<std::size_t>(std::min<std::uint64_t>(kRegionReadAhead, std::max<std::uint64_t>(left, 1)));
        self->buffer = new (std::nothrow) std::uint8_t[self->capacity];
        if (!self->buffer) {
            errno = ENOMEM;
            return -1;
        }
    }
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(self->capacity, left));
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

// Reads that need no file read are answered in this source's dispatch, each read the caller
// makes from its callback answered in the same dispatch while the buffer lasts (up to
// kHandoutsPerDispatch): one main-loop pass for that many WebKit reads rather than one each,
// so that what WebKit passes on of an answer leaves in bursts, not one message per pass.
constexpr int kHandoutsPerDispatch = 64;

struct HandoutSource {
    GSource source;
    RegionStream* stream;  // owns the source
};

gboolean handout_dispatch(GSource* source, GSourceFunc, gpointer) {
    RegionStream* self = reinterpret_cast<HandoutSource*>(source)->stream;
    g_source_set_ready_time(source, -1);
    // The last callback may release the caller's reference.
    g_object_ref(self);
    for (int i = 0; i < kHandoutsPerDispatch && self->waiting.callback; ++i) {
        Waiting read = std::exchange(self->waiting, Waiting{});
        auto* result = static_cast<HandedOut*>(g_object_new(handed_out_get_type(), nullptr));
        result->source = G_OBJECT(self);  // the reference the read held
        result->user_data = read.user_data;
        if (!g_cancellable_set_error_if_cancelled(read.cancellable, &result->error))
            result->count = self->region ? static_cast<gssize>(take_buffered(self, read.out, read.count)) : 0;
        if (read.cancellable) g_object_unref(read.cancellable);
        read.callback(G_OBJECT(self), G_ASYNC_RESULT(result), read.user_data);
        g_object_unref(result);
    }
    if (self->waiting.callback) g_source_set_ready_time(source, 0);
    g_object_unref(self);
    return G_SOURCE_CONTINUE;
}

GSourceFuncs handout_funcs = {nullptr, nullptr, handout_dispatch, nullptr, nullptr, nullptr};

// Queues a read for the hand-out source; false when the caller's main context is not the
// source's (its answer then takes the ordinary road).
bool wait_for_handout(RegionStream* self, void* out, gsize count, int priority, GCancellable* cancellable,
                      GAsyncReadyCallback callback, gpointer user_data) {
    GMainContext* context = g_main_context_ref_thread_default();
    if (!self->handout) {
        self->handout = g_source_new(&handout_funcs, sizeof(HandoutSource));
        reinterpret_cast<HandoutSource*>(self->handout)->stream = self;
        g_source_set_priority(self->handout, priority);
        g_source_set_static_name(self->handout, "tellan region stream");
        g_source_attach(self->handout, context);
    }
    const bool same = g_source_get_context(self->handout) == context;
    g_main_context_unref(context);
    if (!same) return false;
    g_object_ref(self);
    self->waiting = {callback, user_data, cancellable ? G_CANCELLABLE(g_object_ref(cancellable)) : nullptr, out, count};
    g_source_set_ready_time(self->handout, 0);
    return true;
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

// Bytes already read are handed out on the caller's thread, by the hand-out source; the file
// is read only on a worker thread, a read-ahead at a time, so the shell's thread never waits on
// the disk and WebKit's small reads of an answer's first kReadAheadSpan bytes (a GeoTIFF
// reader's ranges) cost no thread switch each.
void region_stream_read_async(GInputStream* stream, void* buffer, gsize count, int priority, GCancellable* cancellable,
                              GAsyncReadyCallback callback, gpointer user_data) {
    auto* self = TELLAN_REGION_STREAM(stream);
    const bool from_buffer =
        !self->region || self->position >= self->region->length || count == 0 || self->start < self->end;
    if (from_buffer && wait_for_handout(self, buffer, count, priority, cancellable, callback, user_data)) return;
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
    if (G_IS_TASK(result)) return g_task_propagate_int(G_TASK(result), error);
    auto* handed = TELLAN_HANDED_OUT(result);
    if (handed->error) {
        g_propagate_error(error, g_error_copy(handed->error));
        return -1;
    }
    return handed->count;
}

void release(RegionStream* self) {
    delete self->region;
    self->region = nullptr;
    delete[] self->buffer;
    self->buffer = nullptr;
    self->capacity = self->start = self->end = 0;
}

gboolean region_stream_close(GInputStream* stream, GCancellable*, GError**) {
    release(TELLAN_REGION_STREAM(stream));
    return TRUE;
}

void region_stream_finalize(GObject* object) {
    auto* self = TELLAN_REGION_STREAM(object);
    release(self);
    if (self->handout) {
        g_source_destroy(self->handout);
        g_source_unref(self->handout);
        self->handout = nullptr;
    }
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
    self->capacity = self->start = self->end = 0;
    new (&self->waiting) Waiting{};
    self->handout = nullptr;
}

}  // namespace

RegionHead read_region_head(const FileRegion& region) {
    RegionHead head;
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kRegionReadAhead, region.length));
    if (want == 0) return head;
    head.bytes.reset(new (std::nothrow) std::uint8_t[want]);
    if (!head.bytes) return head;
    long got = read_region(region, 0, std::span(head.bytes.get(), want));
    if (got <= 0) head.bytes.reset();
    else head.size = static_cast<std::size_t>(got);
    return head;
}

GInputStream* region_input_stream(FileRegion region, RegionHead head) {
    auto* stream = static_cast<RegionStream*>(g_object_new(region_stream_get_type(), nullptr));
    stream->region = new FileRegion(std::move(region));
    const auto capacity = static_cast<std::size_t>(std::min<std::uint64_t>(kRegionReadAhead, stream->region->length));
    if (head.bytes && head.size > 0 && head.size <= capacity) {
        stream->capacity = capacity;
        stream->buffer = head.bytes.release();
        stream->end = head.size;
    }
    return G_INPUT_STREAM(stream);
}

}  // namespace tellan::shell
