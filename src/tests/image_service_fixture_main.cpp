// The raster downloads' loopback image service as a process of its own, for the window tests.
// It prints one JSON line (the service's address, the public address its name stands for, the
// connection seam and the certificate to trust), then one line "export" as each image is asked
// for. With --hold it answers an image only after reading a line on standard input; it ends
// when standard input closes.
#include <condition_variable>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>

#include "image_service_fixture.hpp"
#include "tellan/base/json/record.hpp"

int main(int argc, char** argv) {
    const bool hold = argc > 1 && std::strcmp(argv[1], "--hold") == 0;
    std::mutex mutex;
    std::condition_variable released;
    int passes = 0;
    bool closed = false;

    tellan::raster_exports::testing::ImageService service;
    service.on_export = [&] {
        std::unique_lock lock(mutex);
        std::cout << "export" << std::endl;
        if (hold) released.wait(lock, [&] { return passes > 0 || closed; });
        if (passes > 0) --passes;
    };
    const auto services = service.services();
    tellan::json::Object ready{{"url", tellan::json::Value(service.url())},
                               {"address", tellan::json::Value(std::string(tellan::testing::TlsService::kPublicAddress))},
                               {"connectTo", tellan::json::Value(services.fetch.connect_to.at(0))},
                               {"ca", tellan::json::Value(services.fetch.extra_ca_file)}};
    {
        std::lock_guard lock(mutex);
        std::cout << tellan::json::to_text(tellan::json::Value(std::move(ready))) << std::endl;
    }
    for (std::string line; std::getline(std::cin, line);) {
        std::lock_guard lock(mutex);
        ++passes;
        released.notify_all();
    }
    std::lock_guard lock(mutex);
    closed = true;
    released.notify_all();
}
