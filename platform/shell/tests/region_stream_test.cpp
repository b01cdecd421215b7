// The input stream over a file region that the shell hands WebKit: the region's bytes exactly,
// however it is read, read after read answered within one main-loop pass while the read-ahead
// lasts, cancelled reads, and an error for a file that is shorter than the region.
#include "region_stream.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace tellan::shell {
namespace {

namespace stdfs = std::filesystem;

class RegionStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = stdfs::temp_directory_path() / ("tellan-region-stream-" + std::to_string(::getpid()));
        for (std::size_t i = 0; i < 4'500'007; ++i) bytes_.push_back(static_cast<char>((i * 131 + i / 251) % 256));
        std::ofstream(path_, std::ios::binary) << bytes_;
    }
    void TearDown() override { stdfs::remove(path_); }

    // With `head`, the stream starts with the region's first read-ahead read beforehand, as
    // the shell makes it for an answer given off its thread.
    GInputStream* stream(std::uint64_t offset, std::uint64_t length, bool head = false) const {
        FileRegion region{std::make_shared<const OpenFile>(::open(path_.c_str(), O_RDONLY | O_CLOEXEC)), offset, length};
        RegionHead first = head ? read_region_head(region) : RegionHead{};
        return region_input_stream(std::move(region), std::move(first));
    }

    stdfs::path path_;
    std::string bytes_;
};

struct Read {
    std::string bytes;
    std::string error;
    int passes = 0;  // main-loop iterations the reads took
};

// To its end as WebKit reads it: asynchronous reads of `piece` bytes, one after another.
struct AsyncReader {
    GInputStream* stream;
    std::vector<char> buffer;
    Read read;
    bool done = false;

    void next() {
        g_input_stream_read_async(stream, buffer.data(), buffer.size(), G_PRIORITY_DEFAULT, nullptr, &AsyncReader::got,
                                  this);
    }
    static void got(GObject* source, GAsyncResult* result, gpointer data) {
        auto* self = static_cast<AsyncReader*>(data);
        GError* error = nullptr;
        gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &error);
        if (n < 0) {
            self->read.error = error->message;
            g_error_free(error);
        }
        if (n <= 0) {
            self->done = true;
            return;
        }
        self->read.bytes.append(self->buffer.data(), static_cast<std::size_t>(n));
        self->next();
    }
};

Read read_async(GInputStream* stream, std::size_t piece) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    AsyncReader reader{stream, std::vector<char>(piece)};
    reader.next();
    for (; !reader.done; ++reader.read.passes) g_main_context_iteration(context, TRUE);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    g_object_unref(stream);
    return reader.read;
}

// With blocking reads, as a caller without a main loop reads it.
Read read_blocking(GInputStream* stream, std::size_t piece) {
    Read read;
    std::vector<char> buffer(piece);
    for (;;) {
        GError* error = nullptr;
        gssize n = g_input_stream_read(stream, buffer.data(), buffer.size(), nullptr, &error);
        if (n < 0) {
            read.error = error->message;
            g_error_free(error);
        }
        if (n <= 0) break;
        read.bytes.append(buffer.data(), static_cast<std::size_t>(n));
    }
    g_object_unref(stream);
    return read;
}

TEST_F(RegionStreamTest, GivesTheRegionsBytesHoweverItIsRead) {
    struct Case {
        std::uint64_t offset, length;
        std::size_t piece;
    };
    constexpr std::uint64_t ahead = kRegionReadAhead;
    // The whole file in WebKit's pieces (past the span read ahead); regions that end inside,
    // at and across one read-ahead; pieces larger than the region; a tail of the file.
    for (const Case c : {Case{0, 4'500'007, 8192}, Case{12'345, 700'001, 8192}, Case{5, 10, 3},
                         Case{1, ahead, 65'536}, Case{ahead - 1, ahead + 2, 4096}, Case{4'499'990, 17, 1 << 20},
                         Case{0, 1, 1}, Case{100, 4'400'000, 10'000}}) {
        const std::string expected = bytes_.substr(c.offset, c.length);
        for (bool head : {false, true}) {
            const Read async = read_async(stream(c.offset, c.length, head), c.piece);
            EXPECT_EQ(async.error, "") << c.offset << "+" << c.length;
            EXPECT_TRUE(async.bytes == expected) << "async " << c.offset << "+" << c.length << " piece " << c.piece
                                                 << " head " << head << ": " << async.bytes.size() << " bytes";
            const Read blocking = read_blocking(stream(c.offset, c.length, head), c.piece);
            EXPECT_EQ(blocking.error, "");
            EXPECT_TRUE(blocking.bytes == expected) << "blocking " << c.offset << "+" << c.length << " head " << head;
        }
    }
}

TEST_F(RegionStreamTest, ReadsMadeFromTheCallbackAreAnsweredInTheSamePass) {
    // 2 MiB in WebKit's 8 KiB reads: 256 reads, two read-aheads from the file. One pass per
    // read would hand each piece on alone.
    const Read r = read_async(stream(3, 2 << 20), 8192);
    EXPECT_TRUE(r.bytes == bytes_.substr(3, 2 << 20));
    EXPECT_LT(r.passes, 256 / 8) << r.passes << " passes";
}

TEST_F(RegionStreamTest, ACancelledReadTakesNoBytesAndAnotherContextsReadIsAnsweredThere) {
    GMainContext* first = g_main_context_new();
    g_main_context_push_thread_default(first);
    GInputStream* s = stream(10, 100'000);
    struct Answer {
        gssize n = 0;
        GError* error = nullptr;
        bool done = false;
    };
    auto read_one = [&](GMainContext* context, char* out, gsize count, GCancellable* cancellable) {
        Answer answer;
        g_input_stream_read_async(
            s, out, count, G_PRIORITY_DEFAULT, cancellable,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                auto* a = static_cast<Answer*>(data);
                a->n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &a->error);
                a->done = true;
            },
            &answer);
        while (!answer.done) g_main_context_iteration(context, TRUE);
        return answer;
    };
    std::vector<char> out(1000);
    // The first read fills the read-ahead; the second would be answered from it.
    Answer a = read_one(first, out.data(), 1000, nullptr);
    ASSERT_EQ(a.n, 1000);
    GCancellable* cancellable = g_cancellable_new();
    g_cancellable_cancel(cancellable);
    a = read_one(first, out.data(), 1000, cancellable);
    EXPECT_EQ(a.n, -1);
    ASSERT_NE(a.error, nullptr);
    EXPECT_TRUE(g_error_matches(a.error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) << a.error->message;
    g_clear_error(&a.error);
    g_object_unref(cancellable);
    // The bytes after the first read, answered in the context that asks for them.
    g_main_context_pop_thread_default(first);
    GMainContext* second = g_main_context_new();
    g_main_context_push_thread_default(second);
    a = read_one(second, out.data(), 1000, nullptr);
    ASSERT_EQ(a.n, 1000);
    EXPECT_TRUE(std::string(out.data(), 1000) == bytes_.substr(1010, 1000));
    g_main_context_pop_thread_default(second);
    g_object_unref(s);
    g_main_context_unref(second);
    g_main_context_unref(first);
}

TEST_F(RegionStreamTest, AFileShorterThanTheRegionEndsInAnError) {
    for (auto read : {read_async, read_blocking}) {
        // Ending within the read-ahead (read beforehand or not) and, for a whole file's worth,
        // past it.
        for (std::uint64_t offset : {4'499'000u, 0u}) {
            for (bool head : {false, true}) {
                const Read r = read(stream(offset, 4'500'007 - offset + 1000, head), 8192);
                EXPECT_NE(r.error, "") << offset << " head " << head;
                EXPECT_TRUE(r.bytes == bytes_.substr(offset)) << r.bytes.size() << " bytes before the error";
            }
        }
    }
}

}  // namespace
}  // namespace tellan::shell
