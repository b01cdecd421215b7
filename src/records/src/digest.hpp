// Incremental SHA-256 for file digests and request fingerprints.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace tellan::records {

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::string_view bytes);
    // 64 lower-case hexadecimal digits; the hasher is spent afterwards.
    std::string hex();

    static std::string of(std::string_view bytes) {
        Sha256 h;
        h.update(bytes);
        return h.hex();
    }

private:
    struct Context;
    std::unique_ptr<Context> ctx_;
};

}  // namespace tellan::records
