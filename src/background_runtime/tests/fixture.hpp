// Shared pieces of the background runtime's tests: data folders inside the build tree and
// raw HTTP requests with exactly the headers a test gives.
#pragma once

#include <curl/curl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "helpers/loopback_socket.hpp"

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
