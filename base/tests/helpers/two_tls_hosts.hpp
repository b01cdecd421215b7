// Two HTTPS services for two public-looking names, each keeping what it hears, and one file
// that trusts both certificates: which of the two a request, and the secrets it carries,
// reached.
#pragma once

#include "helpers/heard_requests.hpp"
#include "helpers/tls_service.hpp"

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace tellan::testing {

class TwoTlsHosts {
public:
    // Both answer every request with `body` (200).
    TwoTlsHosts(std::string first, std::string second, const std::string& body = "{}")
        : services_{TlsService(std::move(first)), TlsService(std::move(second))} {
        for (int i = 0; i < 2; ++i) {
            heard_[i].answer_all(services_[i].server(), body);
            services_[i].start();
        }
        ca_file_ = std::filesystem::path(services_[0].ca_file()).parent_path() / "both.pem";
        std::ofstream out(ca_file_);
        for (auto& service : services_) {
            std::ifstream in(service.ca_file());
            out << std::string(std::istreambuf_iterator<char>(in), {});
        }
    }

    TlsService& service(int i) { return services_[i]; }
    const HeardRequests& heard(int i) const { return heard_[i]; }
    std::string ca_file() const { return ca_file_.string(); }
    // The client seam entries that send each name to its service.
    std::vector<std::string> connect_to() const { return {services_[0].connect_to(), services_[1].connect_to()}; }
    // Each name resolving to the public documentation address.
    std::vector<std::string> resolve() const {
        return {services_[0].host() + ":443:" + TlsService::kPublicAddress,
                services_[1].host() + ":443:" + TlsService::kPublicAddress};
    }

private:
    // The services stop before what they heard goes.
    HeardRequests heard_[2];
    TlsService services_[2];
    std::filesystem::path ca_file_;
};

}  // namespace tellan::testing
