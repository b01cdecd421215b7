// Pieces shared by the PNG readers that go without libpng.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tellan::core::png_data {

inline std::uint32_t be32(const unsigned char* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

// The zlib stream of a PNG's image data chunks, which must follow one another: one chunk is
// kept as a view, several are joined.
class ImageData {
public:
    // False for a chunk after another kind of chunk once image data has begun.
    bool add(std::string_view type, std::string_view part) {
        if (type != "IDAT") {
            ended_ = started_;
            return true;
        }
        if (ended_) return false;
        started_ = true;
        if (single_.data() == nullptr && joined_.empty()) {
            single_ = part;
        } else {
            if (joined_.empty()) joined_.assign(single_);
            joined_.append(part);
        }
        return true;
    }
    bool empty() const { return !started_; }
    std::string_view stream() const { return joined_.empty() ? single_ : std::string_view(joined_); }

private:
    std::string_view single_;
    std::string joined_;
    bool started_ = false, ended_ = false;
};

}  // namespace tellan::core::png_data
