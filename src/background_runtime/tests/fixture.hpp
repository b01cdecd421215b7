// Shared pieces of the background runtime's tests: data folders inside the build tree and
// raw HTTP requests with exactly the headers a test gives.
#pragma once

#include <curl/curl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "helpers/loopback_socket.hpp"
#include "tellan/base/process/child.hpp"

namespace tellan::background_runtime::testing {

// Data folders live in the build tree, never under the temporary folder (the agent runtime
// refuses homes there).
inline std::filesystem::path fresh_dir(const std::string& name) {
    static int counter = 0;
    // Beside the test program, in the build tree, wherever the test is started from.
    auto dir = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "background-test-data" /
               (std::to_string(::getpid()) + "-" + name + "-" + std::to_string(++counter));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

// The bytes of an executable and where its GNU build ID lies in them, as readelf shows the ID.
struct BuiltProgram {
    std::string bytes;
    std::size_t build_id_at = std::string::npos;
    std::size_t build_id_size = 0;
};

inline BuiltProgram read_built_program(const std::filesystem::path& program) {
    BuiltProgram out;
    std::ifstream in(program, std::ios::binary);
    out.bytes.assign((std::istreambuf_iterator<char>(in)), {});
    auto shown = process::run({.argv = {"readelf", "-n", program.string()}, .keep_env = {"PATH"}, .out = process::Stream::Pipe},
                              std::chrono::seconds(30));
    std::smatch found;
    if (!shown || !shown->exit.ok() || !std::regex_search(shown->out, found, std::regex("Build ID: ([0-9a-f]+)"))) return out;
    std::string id;
    for (std::size_t i = 0; i + 1 < found[1].str().size(); i += 2)
        id.push_back(static_cast<char>(std::stoi(found[1].str().substr(i, 2), nullptr, 16)));
    out.build_id_at = out.bytes.find(id);
    out.build_id_size = id.size();
    return out;
}

// A copy of `program` at `copy` that another link would have made: its build ID differs.
inline bool write_other_build(const std::filesystem::path& program, const std::filesystem::path& copy) {
    BuiltProgram built = read_built_program(program);
    if (built.build_id_at == std::string::npos) return false;
    built.bytes[built.build_id_at] = static_cast<char>(built.bytes[built.build_id_at] ^ 1);
    std::ofstream(copy, std::ios::binary) << built.bytes;
    std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
    return true;
}

struct RawReply {
    long status = 0;
    std::string body;
    bool sent = false;  // false: no connection or no reply
};

// One request with exactly `headers` besides those given as "Name:" (removed) or "Name;" (empty).
inline RawReply raw_request(const std::string& url, const std::string& method, const std::vector<std::string>& headers,
                            const std::string* body = nullptr, bool chunked = false) {
    RawReply reply;
    CURL* curl = curl_easy_init();
    curl_slist* list = nullptr;
    for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
    if (chunked) list = curl_slist_append(list, "Transfer-Encoding: chunked");
    list = curl_slist_append(list, "Expect:");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    if (body) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
        if (!chunked) curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    }
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
        static_cast<std::string*>(u)->append(d, s * n);
        return s * n;
    });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    CURLcode rc = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    reply.sent = rc == CURLE_OK;
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    return reply;
}

// Sends `text` as it stands to the loopback port and reads the reply until the server
// closes: for heads no client library would write.
inline RawReply raw_exchange(std::uint16_t port, std::string_view text) {
    RawReply reply;
    int fd = tellan::testing::connect_loopback(port);
    if (fd >= 0 && tellan::testing::send_all(fd, text)) {
        std::string all = tellan::testing::read_to_end(fd);
        auto end = all.find("\r\n\r\n");
        if (all.starts_with("HTTP/1.1 ") && end != std::string::npos) {
            reply.sent = true;
            reply.status = std::atol(all.substr(9, 3).c_str());
            reply.body = all.substr(end + 4);
        }
    }
    if (fd >= 0) ::close(fd);
    return reply;
}

}  // namespace tellan::background_runtime::testing
