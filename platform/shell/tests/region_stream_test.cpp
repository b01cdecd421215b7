// The input stream over a file region that the shell hands WebKit: the region's bytes exactly,
// however it is read, and an error for a file that is shorter than the region.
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

    GInputStream* stream(std::uint64_t offset, std::uint64_t length) const {
        return region_input_stream(
            {std::make_shared<const OpenFile>(::open(path_.c_str(), O_RDONLY | O_CLOEXEC)), offset, length});
    }

    stdfs::path path_;
    std::string bytes_;
};

struct Read {
    std::string bytes;
    std::string error;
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
    while (!reader.done) g_main_context_iteration(context, TRUE);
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
    // The whole file in WebKit's pieces (past the span read ahead); regions that end inside,
    // at and across one read-ahead; pieces larger than the region; a tail of the file.
    for (const Case c : {Case{0, 4'500'007, 8192}, Case{12'345, 700'001, 8192}, Case{5, 10, 3},
                         Case{1, 262'144, 65'536}, Case{262'143, 262'146, 4096}, Case{4'499'990, 17, 1 << 20},
                         Case{0, 1, 1}, Case{100, 4'400'000, 10'000}}) {
        const std::string expected = bytes_.substr(c.offset, c.length);
        const Read async = read_async(stream(c.offset, c.length), c.piece);
        EXPECT_EQ(async.error, "") << c.offset << "+" << c.length;
        EXPECT_TRUE(async.bytes == expected) << "async " << c.offset << "+" << c.length << " piece " << c.piece
                                             << ": " << async.bytes.size() << " bytes";
        const Read blocking = read_blocking(stream(c.offset, c.length), c.piece);
        EXPECT_EQ(blocking.error, "");
        EXPECT_TRUE(blocking.bytes == expected) << "blocking " << c.offset << "+" << c.length;
    }
}

TEST_F(RegionStreamTest, AFileShorterThanTheRegionEndsInAnError) {
    for (auto read : {read_async, read_blocking}) {
        // Ending within the read-ahead and, for a whole file's worth, past it.
        for (std::uint64_t offset : {4'499'000u, 0u}) {
            const Read r = read(stream(offset, 4'500'007 - offset + 1000), 8192);
            EXPECT_NE(r.error, "") << offset;
            EXPECT_TRUE(r.bytes == bytes_.substr(offset)) << r.bytes.size() << " bytes before the error";
        }
    }
}

}  // namespace
}  // namespace tellan::shell
