/*
 * Generates deterministic test tiles and serves scripted HTTP answers to the code under test. One
 * pixel pattern feeds all three encoders, so images of equal size and seed differ only by format.
 * The server runs its listener on its own thread, and a single catch-all route looks up the
 * handler for each request's path. Handlers, hit counts and kept requests share one mutex, so
 * tests can script and inspect the server while requests arrive.
 */
#include "tile_server_fixture.hpp"

#include <webp/encode.h>

#include <cstdio>

#include <jpeglib.h>

#include "tellan/core/tile_image.hpp"

namespace tellan::core::testing {

// Each channel wraps modulo 256, and the seed shifts them by different amounts so that tiles can
// be told apart. With seed 3, the pixel x=1, y=2 is (4, 23, 42, 255).
RgbaImage test_pixels(unsigned size, unsigned seed) {
    RgbaImage image{size, size, std::vector<std::uint8_t>(std::size_t(size) * size * 4)};
    for (unsigned y = 0; y < size; ++y)
        for (unsigned x = 0; x < size; ++x) {
            auto* p = &image.pixels[(std::size_t(y) * size + x) * 4];
            p[0] = static_cast<std::uint8_t>(x + seed);
            p[1] = static_cast<std::uint8_t>(y + seed * 7);
            p[2] = static_cast<std::uint8_t>((x ^ y) + seed * 13);
            p[3] = 255;
        }
    return image;
}

std::string test_image(TestFormat format, unsigned size, unsigned seed) {
    auto image = test_pixels(size, seed);
    switch (format) {
        case TestFormat::png:
            return encode_png(image).value();
        case TestFormat::webp: {
            uint8_t* out = nullptr;
            size_t n = WebPEncodeLosslessRGBA(image.pixels.data(), static_cast<int>(size), static_cast<int>(size),
                                              static_cast<int>(size * 4), &out);
            std::string bytes(reinterpret_cast<char*>(out), n);
            WebPFree(out);
            return bytes;
        }
        case TestFormat::jpeg: {
            jpeg_compress_struct info{};
            jpeg_error_mgr err{};
            info.err = jpeg_std_error(&err);
            jpeg_create_compress(&info);
            unsigned char* mem = nullptr;
            unsigned long mem_size = 0;
            jpeg_mem_dest(&info, &mem, &mem_size);
            info.image_width = size;
            info.image_height = size;
            info.input_components = 4;
            // Must be set before jpeg_set_defaults, which derives the compression settings from
            // the input colour space. The alpha byte is skipped, as JPEG stores none.
            info.in_color_space = JCS_EXT_RGBA;
            jpeg_set_defaults(&info);
            jpeg_set_quality(&info, 90, TRUE);
            jpeg_start_compress(&info, TRUE);
            // jpeg_write_scanlines advances next_scanline, which ends the loop.
            while (info.next_scanline < info.image_height) {
                JSAMPROW row = image.pixels.data() + std::size_t(info.next_scanline) * size * 4;
                jpeg_write_scanlines(&info, &row, 1);
            }
            jpeg_finish_compress(&info);
            // The buffer and its size are final only after jpeg_finish_compress.
            // jpeg_destroy_compress leaves the buffer to the caller, hence the separate free.
            std::string bytes(reinterpret_cast<char*>(mem), mem_size);
            jpeg_destroy_compress(&info);
            std::free(mem);
            return bytes;
        }
    }
    return {};
}

TileServer::TileServer(const char* host) : host_(host) {
    server_.set_keep_alive_max_count(1000);
    // A job keeps up to 30 requests in flight (and a benchmark more): each gets a handler at once.
    server_.set_workers(64);
    server_.Get(".*", [this](const ::tellan::testing::Request& req, ::tellan::testing::Response& res) {
        Handler handler;
        {
            std::lock_guard lock(mutex_);
            // Counted before the lookup, so requests that end in 404 are hits too.
            ++hits_[req.path];
            std::string target = req.path;
            std::string query;
            for (const auto& [k, v] : req.params) query += (query.empty() ? "" : "&") + k + "=" + v;
            if (!query.empty()) target += "?" + query;
            if (keep_requests_) seen_.push_back({target, req.headers});
            auto it = handlers_.find(req.path);
            // Copied so that it can run after the lock is released: a slow handler doesn't hold up
            // other requests, and a handler may itself call on() or hits().
            if (it != handlers_.end()) handler = it->second;
        }
        if (handler) handler(req, res);
        else res.status = 404;
    });
    // Binding comes before the thread starts, so port_ is set before any request can be served.
    port_ = server_.bind_to_any_port(host_);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TileServer::~TileServer() {
    // Stopping ends the listen call; without it the join would wait forever.
    server_.stop();
    thread_.join();
}

void TileServer::on(const std::string& path, Handler handler) {
    std::lock_guard lock(mutex_);
    handlers_[path] = std::move(handler);
}

void TileServer::answer(const std::string& path, int status, const std::string& type, std::string body,
                        std::multimap<std::string, std::string> headers) {
    // Captures copies, because the handler outlives this call and may answer many requests.
    on(path, [=](const ::tellan::testing::Request&, ::tellan::testing::Response& res) {
        res.status = status;
        for (const auto& [k, v] : headers) res.set_header(k.c_str(), v);
        if (!type.empty()) res.set_content(body, type.c_str());
        else if (!body.empty()) res.body = body;
    });
}

std::string TileServer::origin() const { return "http://" + host_ + ":" + std::to_string(port_); }

int TileServer::hits(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = hits_.find(path);
    return it == hits_.end() ? 0 : it->second;
}

int TileServer::total_hits() const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& [k, v] : hits_) n += v;
    return n;
}

void TileServer::keep_requests(bool keep) {
    std::lock_guard lock(mutex_);
    // Affects later requests only; those already kept stay in seen_.
    keep_requests_ = keep;
}

std::vector<TileServer::Seen> TileServer::seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
}

}  // namespace tellan::core::testing
