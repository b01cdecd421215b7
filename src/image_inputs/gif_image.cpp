/*
 * Reads a GIF held in memory through giflib, either for its logical screen size or for the pixels
 * of its first image. giflib pulls the data through a callback that moves a cursor along the
 * caller's bytes, and a smart pointer closes the handle on each return path. The decoder walks the
 * records in file order, remembering the transparent index until an image descriptor arrives.
 * Failures come back as text beginning with "GIF:".
 */
#include "image_inputs/gif_image.hpp"

#include <gif_lib.h>

#include <cstring>
#include <memory>
#include <vector>

namespace tellan::image_inputs {
namespace {

// Cursor that giflib hands back through UserData. `at` never passes bytes.size(), which keeps the
// subtraction in read_bytes from wrapping. It must outlive the handle, so callers declare it
// first.
struct Source {
    std::string_view bytes;
    std::size_t at = 0;
};

// Near the end the copy is cut short: with 5 bytes left and 8 wanted it copies 5 and returns 5,
// which giflib sees as a short read.
int read_bytes(GifFileType* gif, GifByteType* out, int wanted) {
    auto* src = static_cast<Source*>(gif->UserData);
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(wanted), src->bytes.size() - src->at);
    std::memcpy(out, src->bytes.data() + src->at, n);
    src->at += n;
    return static_cast<int>(n);
}

struct CloseGif {
    void operator()(GifFileType* gif) const {
        int error = 0;
        DGifCloseFile(gif, &error);
    }
};
using Gif = std::unique_ptr<GifFileType, CloseGif>;

// DGifOpen already reads the signature and screen descriptor here, so SWidth and SHeight are set
// once this succeeds.
std::expected<Gif, std::string> open_gif(Source& src) {
    int error = 0;
    Gif gif(DGifOpen(&src, read_bytes, &error));
    if (!gif) return std::unexpected(std::string("GIF: ") + GifErrorString(error));
    return gif;
}

}  // namespace

std::expected<std::pair<std::uint32_t, std::uint32_t>, std::string> gif_size(std::string_view bytes) {
    Source src{bytes};
    auto gif = open_gif(src);
    if (!gif) return std::unexpected(gif.error());
    return std::pair{static_cast<std::uint32_t>((*gif)->SWidth), static_cast<std::uint32_t>((*gif)->SHeight)};
}

std::expected<core::RgbaImage, std::string> decode_gif_first_frame(std::string_view bytes) {
    Source src{bytes};
    auto opened = open_gif(src);
    if (!opened) return std::unexpected(opened.error());
    GifFileType* gif = opened->get();
    if (gif->SWidth <= 0 || gif->SHeight <= 0) return std::unexpected(std::string("GIF: empty screen"));
    core::RgbaImage out;
    out.width = static_cast<std::uint32_t>(gif->SWidth);
    out.height = static_cast<std::uint32_t>(gif->SHeight);
    // Zero fill means transparent black, so pixels the frame skips or does not cover need no
    // further work. The size_t cast comes first because a 65535 x 65535 screen would overflow 32
    // bits.
    out.pixels.assign(std::size_t(out.width) * out.height * 4, 0);
    // No pixel index can equal -1, so nothing is transparent until a graphics control block names
    // an index.
    int transparent = -1;
    for (;;) {
        GifRecordType type;
        if (DGifGetRecordType(gif, &type) == GIF_ERROR) return std::unexpected(std::string("GIF: damaged record"));
        if (type == TERMINATE_RECORD_TYPE) return std::unexpected(std::string("GIF: no frame"));
        if (type == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType* ext = nullptr;
            if (DGifGetExtension(gif, &code, &ext) == GIF_ERROR) return std::unexpected(std::string("GIF: damaged extension"));
            // ext[0] is the block length, so it is tested before ext[4] is read. Bit 0 of the
            // flags in ext[1] says whether the index in ext[4] counts.
            if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4 && (ext[1] & 1)) transparent = ext[4];
            // The remaining sub-blocks must be read until giflib gives null, or the next record
            // would start in the middle of this extension.
            while (ext) {
                if (DGifGetExtensionNext(gif, &ext) == GIF_ERROR) return std::unexpected(std::string("GIF: damaged extension"));
            }
            continue;
        }
        if (type != IMAGE_DESC_RECORD_TYPE) continue;
        if (DGifGetImageDesc(gif) == GIF_ERROR) return std::unexpected(std::string("GIF: damaged frame"));
        const GifImageDesc& d = gif->Image;
        const ColorMapObject* map = d.ColorMap ? d.ColorMap : gif->SColorMap;
        // The pixel writes below rely on this check to stay inside the buffer. With Left 90 and
        // Width 20 on a 100-pixel screen, 110 > 100 is refused.
        if (!map || d.Width <= 0 || d.Height <= 0 || d.Left < 0 || d.Top < 0 ||
            std::int64_t(d.Left) + d.Width > gif->SWidth || std::int64_t(d.Top) + d.Height > gif->SHeight)
            return std::unexpected(std::string("GIF: frame outside the screen"));
        std::vector<GifPixelType> line(static_cast<std::size_t>(d.Width));
        std::vector<int> rows;
        // An interlaced frame stores its rows in four passes. For height 10 the order is 0 8, 4, 2
        // 6, 1 3 5 7 9, and each line read goes to the next row in this list.
        if (d.Interlace) {
            for (int pass_start : {0, 4, 2, 1})
                for (int y = pass_start; y < d.Height; y += (pass_start == 0 ? 8 : pass_start == 4 ? 8 : pass_start == 2 ? 4 : 2))
                    rows.push_back(y);
        } else {
            for (int y = 0; y < d.Height; ++y) rows.push_back(y);
        }
        for (int y : rows) {
            if (DGifGetLine(gif, line.data(), d.Width) == GIF_ERROR) return std::unexpected(std::string("GIF: damaged pixels"));
            std::uint8_t* o = out.pixels.data() + (std::size_t(d.Top + y) * out.width + d.Left) * 4;
            for (int x = 0; x < d.Width; ++x, o += 4) {
                const int index = line[static_cast<std::size_t>(x)];
                // An index past the colour map would read outside Colors, so such a pixel stays
                // transparent as well.
                if (index == transparent || index >= map->ColorCount) continue;
                o[0] = map->Colors[index].Red;
                o[1] = map->Colors[index].Green;
                o[2] = map->Colors[index].Blue;
                o[3] = 255;
            }
        }
        return out;
    }
}

}  // namespace tellan::image_inputs
