// A streaming 8-bit RGBA PNG encoder: rows go in as they are assembled, IDAT chunks of
// 4096 bytes come out, and no more than two rows are kept.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "tellan/core/imagery/core_error.hpp"
#include "tellan/core/raster_export/byte_sink.hpp"

namespace tellan::core {

class PngStream {
public:
    static constexpr std::size_t kChunkSize = 4096;

    // Writes the signature and IHDR. `level` is the zlib level (0-9).
    static CoreResult<PngStream> start(ByteSink& sink, std::uint32_t width, std::uint32_t height, int level);
    PngStream(PngStream&&) noexcept;
    PngStream& operator=(PngStream&&) noexcept;
    ~PngStream();

    // `rows` holds whole rows of 4 x width bytes.
    CoreResult<void> write_rows(std::span<const std::uint8_t> rows);
    // The remaining IDAT data and IEND; fails when fewer rows than the height were written.
    CoreResult<void> finish();

private:
    struct State;
    explicit PngStream(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace tellan::core
