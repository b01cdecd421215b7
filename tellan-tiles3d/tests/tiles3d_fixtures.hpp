// Small 3D Tiles documents for the tests: GLB containers, tile formats and a tileset server.
#pragma once

#include <openssl/ssl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "helpers/gzip_members.hpp"
#include "tellan/base/http/server.hpp"

namespace tellan::tiles3d::testing {

inline void put_word(std::string& out, std::size_t offset, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[offset + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}
inline void append_word(std::string& out, std::uint32_t v) {
    out.append(4, '\0');
    put_word(out, out.size() - 4, v);
}

// A GLB 2 with the given JSON (padded with spaces) and an optional BIN chunk, unpadded.
inline std::string glb2(std::string json, const std::string& bin = "") {
    while (json.size() % 4) json += ' ';
    std::string out = "glTF";
    append_word(out, 2);
    append_word(out, 0);
    append_word(out, static_cast<std::uint32_t>(json.size()));
    out += "JSON";
    out += json;
    if (!bin.empty()) {
        append_word(out, static_cast<std::uint32_t>(bin.size()));
        out += std::string("BIN\0", 4);
        out += bin;
    }
    put_word(out, 8, static_cast<std::uint32_t>(out.size()));
    return out;
}

// A b3dm or pnts: the four table lengths, then the tables and the rest as `payload`.
inline std::string tile_with_tables(const char* magic, const std::array<std::uint32_t, 4>& tables,
                                    const std::string& payload) {
    std::string out = magic;
    append_word(out, 1);
    append_word(out, 0);
    for (const auto length : tables) append_word(out, length);
    out += payload;
    put_word(out, 8, static_cast<std::uint32_t>(out.size()));
    return out;
}

// A b3dm with the given feature table JSON (as is) and body.
inline std::string b3dm(const std::string& feature_json, const std::string& body) {
    return tile_with_tables("b3dm", {static_cast<std::uint32_t>(feature_json.size()), 0, 0, 0}, feature_json + body);
}

// An i3dm naming its glTF by address.
inline std::string i3dm_uri(const std::string& feature_json, const std::string& uri) {
    std::string out = "i3dm";
    append_word(out, 1);
    append_word(out, 0);
    append_word(out, static_cast<std::uint32_t>(feature_json.size()));
    for (int i = 0; i < 3; ++i) append_word(out, 0);
    append_word(out, 0);  // gltfFormat: address
    out += feature_json;
    out += uri;
    put_word(out, 8, static_cast<std::uint32_t>(out.size()));
    return out;
}

// A pnts with the given feature table JSON and binary body, both as they are.
inline std::string pnts(const std::string& feature_json, const std::string& feature_bin) {
    return tile_with_tables("pnts",
                            {static_cast<std::uint32_t>(feature_json.size()), static_cast<std::uint32_t>(feature_bin.size()), 0, 0},
                            feature_json + feature_bin);
}

inline std::string cmpt(const std::vector<std::string>& tiles, std::uint32_t count) {
    std::string out = "cmpt";
    append_word(out, 1);
    append_word(out, 0);
    append_word(out, count);
    for (const auto& t : tiles) out += t;
    put_word(out, 8, static_cast<std::uint32_t>(out.size()));
    return out;
}

inline std::uint32_t word_at(const std::string& bytes, std::size_t offset) {
    std::uint32_t v = 0;
    for (int k = 3; k >= 0; --k) v = v << 8 | static_cast<unsigned char>(bytes[offset + k]);
    return v;
}

// The GLBs a b3dm, an i3dm holding its glTF, or a composite of them embeds, in tile order.
inline std::vector<std::string> embedded_glbs(const std::string& tile) {
    std::vector<std::string> out;
    const std::string magic = tile.substr(0, 4);
    if (magic == "cmpt") {
        for (std::size_t at = 16, n = 0; n < word_at(tile, 12); ++n, at += word_at(tile, at + 8))
            for (auto& glb : embedded_glbs(tile.substr(at, word_at(tile, at + 8)))) out.push_back(std::move(glb));
    } else if (magic == "b3dm" || (magic == "i3dm" && word_at(tile, 28) == 1)) {
        std::size_t end = magic == "b3dm" ? 28 : 32;
        for (std::size_t at = 12; at < 28; at += 4) end += word_at(tile, at);
        out.push_back(tile.substr(end, word_at(tile, end + 8)));
    }
    return out;
}

// A loopback server of fixed answers by path (query ignored), with a log of what it saw.
// With a host name it speaks HTTPS with a certificate made for this run; clients reach it
// through the HTTP client's test seam (`resolve`, `connect_to`, `ca_file`).
class TilesetServer {
public:
    struct Answer {
        int status = 200;
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;
    };

    explicit TilesetServer(std::string tls_host = "") : host_(std::move(tls_host)) {
        http::ServerOptions options;
        options.workers = 16;
        if (!host_.empty()) {
            static std::atomic<int> counter{0};
            dir_ = std::filesystem::temp_directory_path() /
                   ("tiles3d-tls-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
            std::filesystem::create_directories(dir_);
            const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout '" +
                                        (dir_ / "key.pem").string() + "' -out '" + ca_file() + "' -days 1 -subj /CN=" + host_ +
                                        " -addext subjectAltName=DNS:" + host_ + " >/dev/null 2>&1";
            if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl could not make the test certificate");
            options.tls = [this](SSL_CTX* ctx) {
                return SSL_CTX_use_certificate_chain_file(ctx, ca_file().c_str()) == 1 &&
                       SSL_CTX_use_PrivateKey_file(ctx, (dir_ / "key.pem").c_str(), SSL_FILETYPE_PEM) == 1;
            };
        }
        options.handler = [this](http::ServerRequest& request, http::Reply& reply) {
            const std::string path = request.target.substr(0, request.target.find('?'));
            std::lock_guard lock(mutex_);
            seen_.push_back(request.target);
            if (const auto* auth = request.header("Authorization")) authorized_.push_back(path + " " + *auth);
            auto it = answers_.find(path);
            if (it == answers_.end()) {
                reply.response.status = 404;
                return;
            }
            auto& queue = it->second;
            const Answer answer = queue.size() > 1 ? queue.front() : queue.back();
            if (queue.size() > 1) queue.erase(queue.begin());
            reply.response.status = answer.status;
            reply.response.headers = answer.headers;
            reply.response.body = answer.body;
            // Sent compressed whatever the request asked for, as a host of pre-compressed files does.
            if (auto coded = compressed_.find(path); coded != compressed_.end()) {
                reply.response.body = tellan::testing::gzip_members(answer.body, coded->second.members);
                if (coded->second.declared) reply.response.headers.emplace_back("Content-Encoding", "gzip");
            }
        };
        server_ = std::move(*http::Server::start(std::move(options)));
    }

    ~TilesetServer() {
        server_->stop();
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }

    std::string url(const std::string& path) const {
        if (!host_.empty()) return "https://" + host_ + path;
        return "http://127.0.0.1:" + std::to_string(server_->port()) + path;
    }
    std::uint16_t port() const { return server_->port(); }
    // The seam entries that send the HTTPS host here.
    std::string ca_file() const { return (dir_ / "cert.pem").string(); }
    std::string resolve() const { return host_ + ":443:127.0.0.1"; }
    std::string connect_to() const { return host_ + ":443:127.0.0.1:" + std::to_string(server_->port()); }
    // Answers in turn; the last one stays.
    void set(const std::string& path, std::vector<Answer> answers) {
        std::lock_guard lock(mutex_);
        answers_[path] = std::move(answers);
    }
    void set(const std::string& path, std::string body) { set(path, {{200, std::move(body), {}}}); }
    // The answers of `path` sent gzip-compressed from now on, as `members` gzip members, saying
    // so in Content-Encoding when `declared`.
    void compress(const std::string& path, bool declared, std::size_t members = 1) {
        std::lock_guard lock(mutex_);
        compressed_[path] = {declared, members};
    }
    // Every answer sent as set again.
    void send_plain() {
        std::lock_guard lock(mutex_);
        compressed_.clear();
    }
    std::vector<std::string> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    std::size_t count(const std::string& path) const {
        std::size_t n = 0;
        for (const auto& s : seen())
            if (s.substr(0, s.find('?')) == path) ++n;
        return n;
    }
    std::vector<std::string> authorized() const {
        std::lock_guard lock(mutex_);
        return authorized_;
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::vector<Answer>> answers_;
    struct Coding {
        bool declared = false;
        std::size_t members = 1;
    };
    std::map<std::string, Coding> compressed_;
    std::vector<std::string> seen_;
    std::vector<std::string> authorized_;
    std::string host_;
    std::filesystem::path dir_;
    std::unique_ptr<http::Server> server_;
};

// A tileset of one chain: `levels` tiles above a leaf whose content is `leaf`.
inline std::string nested_tileset(int levels, const std::string& leaf = "leaf.b3dm") {
    std::string tile = "{\"boundingVolume\":{\"box\":[0,0,0,1,0,0,0,1,0,0,0,1]},\"geometricError\":0,\"content\":{\"uri\":\"" +
                       leaf + "\"}}";
    for (int i = 0; i < levels; ++i)
        tile = "{\"boundingVolume\":{\"box\":[0,0,0,1,0,0,0,1,0,0,0,1]},\"geometricError\":1,\"children\":[" + tile + "]}";
    return "{\"asset\":{\"version\":\"1.0\"},\"geometricError\":1,\"root\":" + tile + "}";
}

}  // namespace tellan::tiles3d::testing
