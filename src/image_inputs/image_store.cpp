/*
 * Checks, stores and reloads the images attached to conversations, as files named by a random id
 * in one folder per user. Adding runs from the cheapest test to the dearest: text length, format
 * signature, claimed size, full decode, and only then the writes. Later reads go through the
 * loader, which ties the id to its conversation and compares the digest taken when the image was
 * added. A marker file holding the conversation id turns a stored image into a sent one, and
 * listings start from those markers. Forking copies the files under new ids and undoes its work on
 * failure.
 */
#include "image_inputs/image_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>

#include "image_inputs/gif_image.hpp"
#include "tellan/base/base64.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/base/fs/private_dir.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/base/text.hpp"
#include "tellan/core/tile_image.hpp"

namespace tellan::image_inputs {
namespace {

namespace stdfs = std::filesystem;

// `other` is a picture format that is recognised but not accepted, `unknown` matches no signature;
// the two lead to different errors.
enum class Kind { png, jpeg, gif, webp, other, unknown };

bool starts(std::string_view b, std::string_view prefix) { return b.substr(0, prefix.size()) == prefix; }

// Only the leading bytes decide, not the file name. Signatures containing a zero byte need the sv
// suffix: as a plain C string "MM\0*" would end after "MM" and match far too much.
Kind recognise(std::string_view b) {
    using namespace std::string_view_literals;
    if (starts(b, "\x89PNG\r\n\x1a\n"sv)) return Kind::png;
    if (starts(b, "\xff\xd8\xff"sv)) return Kind::jpeg;
    if (starts(b, "GIF89a") || starts(b, "GIF87a")) return Kind::gif;
    // RIFF also wraps other formats such as WAV, hence the second tag. The size test must come
    // first, since substr(8, 4) throws on a string shorter than 8 bytes.
    if (b.size() >= 12 && starts(b, "RIFF") && b.substr(8, 4) == "WEBP") return Kind::webp;
    if (starts(b, "MM\0*"sv) || starts(b, "II*\0"sv) || starts(b, "DDS ") || starts(b, "BM") ||
        starts(b, "\0\0\1\0"sv) || starts(b, "#?RADIANCE") || (b.size() >= 12 && b.substr(4, 8) == "ftypavif" && starts(b, "\0\0"sv)) ||
        starts(b, "\x76\x2f\x31\x01"sv) || starts(b, "qoif") || starts(b, "farbfeld"))
        return Kind::other;
    if (b.size() >= 2 && b[0] == 'P' && b[1] >= '1' && b[1] <= '7') return Kind::other;
    return Kind::unknown;
}

// The default stands for WebP: the caller has refused `other` and `unknown` before asking.
std::string_view mime_of(Kind k) {
    switch (k) {
        case Kind::png: return "image/png";
        case Kind::jpeg: return "image/jpeg";
        case Kind::gif: return "image/gif";
        default: return "image/webp";
    }
}

// Must choose the library in the same way as decode, because the size found here is later compared
// with the decoded picture.
std::expected<std::pair<std::uint32_t, std::uint32_t>, std::string> probe_size(Kind k, std::string_view bytes) {
    if (k == Kind::gif) return gif_size(bytes);
    auto header = core::read_image_header(bytes);
    if (!header) return std::unexpected(header.error());
    return std::pair{header->width, header->height};
}

std::expected<core::RgbaImage, std::string> decode(Kind k, std::string_view bytes) {
    if (k == Kind::gif) return decode_gif_first_frame(bytes);
    return core::decode_image(bytes);
}

// Box-sampled thumbnail: each preview pixel is the mean of the source pixels it covers, or
// the nearest source pixel when the picture is enlarged.
core::RgbaImage preview_of(const core::RgbaImage& src) {
    // The smaller ratio makes both edges fit. For 3000 x 1000 it is 512 / 3000, giving 512 x 171;
    // for 100 x 50 it is 5.12, giving 512 x 256. Neither source edge may be zero.
    const double r = std::min(double(kPreviewEdge) / src.width, double(kPreviewEdge) / src.height);
    core::RgbaImage out;
    // A very thin picture could round to nothing: 2000 x 1 scales its height to 0.256, which
    // becomes 0 and is raised to 1.
    out.width = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(src.width * r)));
    out.height = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(src.height * r)));
    out.pixels.resize(std::size_t(out.width) * out.height * 4);
    for (std::uint32_t y = 0; y < out.height; ++y) {
        const std::uint32_t y0 = static_cast<std::uint32_t>(std::uint64_t(y) * src.height / out.height);
        // When shrinking, each box ends where the next begins: from 1000 rows to 171, row 0 takes
        // 0 to 4 and row 1 takes 5 to 10. When enlarging, both divisions can give the same row,
        // and y0 + 1 keeps the box from being empty and n from being zero.
        const std::uint32_t y1 = std::max(y0 + 1, static_cast<std::uint32_t>(std::uint64_t(y + 1) * src.height / out.height));
        for (std::uint32_t x = 0; x < out.width; ++x) {
            const std::uint32_t x0 = static_cast<std::uint32_t>(std::uint64_t(x) * src.width / out.width);
            const std::uint32_t x1 = std::max(x0 + 1, static_cast<std::uint32_t>(std::uint64_t(x + 1) * src.width / out.width));
            std::uint64_t sum[4] = {0, 0, 0, 0};
            for (std::uint32_t sy = y0; sy < y1; ++sy) {
                const std::uint8_t* p = src.pixels.data() + (std::size_t(sy) * src.width + x0) * 4;
                for (std::uint32_t sx = x0; sx < x1; ++sx, p += 4)
                    for (int c = 0; c < 4; ++c) sum[c] += p[c];
            }
            const std::uint64_t n = std::uint64_t(y1 - y0) * (x1 - x0);
            std::uint8_t* o = out.pixels.data() + (std::size_t(y) * out.width + x) * 4;
            // Adding n / 2 rounds to nearest: a sum of 10 over 4 pixels gives 12 / 4 = 3 rather
            // than 2.
            for (int c = 0; c < 4; ++c) o[c] = static_cast<std::uint8_t>((sum[c] + n / 2) / n);
        }
    }
    return out;
}

// A whole new private file; false (and nothing left) when any step fails.
bool write_new_file(const stdfs::path& path, std::string_view bytes) {
    // O_EXCL refuses a path that already exists, so a stored file is never overwritten here, and
    // 0600 limits access to the owner.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    const bool ok = fs::write_all(fd, bytes) && ::fsync(fd) == 0;
    // close stands first in the condition so that it runs even after a failed write. Its own
    // failure counts too, because a write error may only show up there.
    if (::close(fd) != 0 || !ok) {
        std::error_code ec;
        stdfs::remove(path, ec);
        return false;
    }
    return true;
}

// Removing a file that does not exist is no error, so this also clears a set that was only partly
// written.
void remove_image_files(const stdfs::path& folder, const std::string& id) {
    std::error_code ec;
    for (std::string_view suffix : {".image", ".preview", ".json", ".sent"}) stdfs::remove(folder / (id + std::string(suffix)), ec);
}

}  // namespace

std::string image_display_name(std::string_view name) {
    std::string out = clean_display_name(name, 120);
    return out.empty() ? "图片" : out;
}

// `limit` counts characters, not bytes, and dropped characters do not use it up.
std::string clean_display_name(std::string_view name, std::size_t limit) {
    std::string out;
    std::size_t kept = 0;
    std::size_t i = 0;
    while (i < name.size() && kept < limit) {
        // At least one byte is taken each time, so the loop moves on even if first_chars returns
        // nothing.
        const std::size_t len = std::max<std::size_t>(text::first_chars(name.substr(i), 1).size(), 1);
        const std::string_view ch = name.substr(i, len);
        i += len;
        if (ch == "/" || ch == "\\" || text::has_control_char(ch)) continue;
        out += ch;
        ++kept;
    }
    return out;
}

Result<stdfs::path> chat_images_dir(const stdfs::path& data_dir, std::string_view user) {
    if (data_dir.empty()) return fail("IMAGE_STORAGE", "无法读取图片保存位置");
    // The digest turns a user id of any length or content into 64 hex digits, so it cannot add
    // path separators of its own.
    const stdfs::path folder = data_dir / "chat-images" / sha256_hex(user);
    if (!fs::create_private_directories(folder)) return fail("IMAGE_STORAGE", "无法准备图片保存位置");
    return folder;
}

Result<ImageAttachment> add_image_attachment(const stdfs::path& data_dir, std::string_view user,
                                             std::string_view conversation_id, std::string_view name,
                                             std::string_view base64) {
    if (!uuid_text_valid(conversation_id)) return fail("IMAGE_INVALID", "对话标识无效");
    // Bounds the text before memory is spent on decoding it. This limit is slightly loose:
    // 13,981,020 characters can hold 10,485,765 bytes, 5 over the image limit, so the decoded size
    // is tested again below.
    if (base64.size() > kMaxBase64Bytes) return fail("IMAGE_LIMIT", "单张图片不能超过 10 MB");
    auto bytes = base64::decode(base64);
    if (!bytes) return fail("IMAGE_INVALID", "图片数据无效");
    if (bytes->empty() || bytes->size() > kMaxImageBytes) return fail("IMAGE_LIMIT", "图片为空或超过 10 MB");
    const Kind kind = recognise(*bytes);
    if (kind == Kind::unknown) return fail("IMAGE_INVALID", "无法识别图片格式");
    if (kind == Kind::other) return fail("IMAGE_FORMAT", "支持 PNG、JPEG、WebP 和 GIF 图片");
    auto size = probe_size(kind, *bytes);
    if (!size) return fail("IMAGE_INVALID", "无法读取图片尺寸");
    const auto [width, height] = *size;
    // The pixel cap comes before any pixel is decoded: it bounds the decoded picture to
    // 128 MiB whatever the file claims to hold.
    if (width == 0 || height == 0 || std::uint64_t(width) * height > kMaxPixels)
        return fail("IMAGE_LIMIT", "图片像素超过当前处理容量");
    auto picture = decode(kind, *bytes);
    // The record keeps the size read from the header, so a decoder that arrives at another size
    // means the file contradicts itself.
    if (!picture || picture->width != width || picture->height != height)
        return fail("IMAGE_INVALID", "图片内容已损坏或无法解码");

    ImageAttachment record;
    record.id = random_uuid_v4();
    record.conversationId = std::string(conversation_id);
    record.name = image_display_name(name);
    record.mimeType = std::string(mime_of(kind));
    record.bytes = bytes->size();
    record.width = width;
    record.height = height;
    // Taken over the bytes as received; load_image_attachment compares the stored file with this
    // value.
    record.sha256 = sha256_hex(*bytes);

    auto folder = chat_images_dir(data_dir, user);
    if (!folder) return std::unexpected(folder.error());
    // Encoded before the first write, so a failure here has no files to clean up.
    auto png = core::encode_png(preview_of(*picture));
    if (!png) return fail("IMAGE_INVALID", "无法生成图片预览");
    const std::string record_text = json::to_text(record);
    // The entries only view bytes, png and record_text, which must live until the loop ends. The
    // record goes last because loading starts from it: if the process stops between writes, the
    // image cannot be found half stored.
    const std::pair<std::string_view, std::string_view> files[] = {
        {".image", *bytes}, {".preview", *png}, {".json", record_text}};
    for (const auto& [suffix, contents] : files)
        if (!write_new_file(*folder / (record.id + std::string(suffix)), contents)) {
            remove_image_files(*folder, record.id);
            return fail("IMAGE_STORAGE", "无法保存图片附件");
        }
    return record;
}

Result<std::pair<ImageAttachment, std::string>> load_image_attachment(const stdfs::path& data_dir, std::string_view user,
                                                                      std::string_view conversation_id,
                                                                      std::string_view image_id) {
    // The id becomes part of a file name, so its form is checked before any path is built from it.
    if (!uuid_text_valid(image_id)) return fail("IMAGE_NOT_FOUND", "未找到此图片附件");
    auto folder = chat_images_dir(data_dir, user);
    if (!folder) return std::unexpected(folder.error());
    const std::string id(image_id);
    auto text = fs::read_file(*folder / (id + ".json"));
    if (!text) return fail("IMAGE_NOT_FOUND", "图片附件已丢失");
    auto record = json::from_text<ImageAttachment>(*text);
    if (!record) return fail("IMAGE_INVALID", "图片记录已损坏");
    // The folder is shared by the user's conversations, so the record itself must name the right
    // one. Comparing the id also catches a record file that was put under another name.
    if (record->conversationId != conversation_id || record->id != image_id)
        return fail("IMAGE_NOT_FOUND", "未找到当前对话的图片附件");
    std::error_code ec;
    // Asked before reading, so an oversized file is not pulled into memory. The length is tested
    // again after the read because the file may have changed in between.
    const auto size = stdfs::file_size(*folder / (id + ".image"), ec);
    if (ec) return fail("IMAGE_NOT_FOUND", "图片附件已丢失");
    if (size > kMaxImageBytes) return fail("IMAGE_INVALID", "图片附件大小异常");
    auto bytes = fs::read_file(*folder / (id + ".image"));
    if (!bytes) return fail("IMAGE_NOT_FOUND", "图片附件已丢失");
    if (bytes->size() > kMaxImageBytes) return fail("IMAGE_INVALID", "图片附件大小异常");
    if (sha256_hex(*bytes) != record->sha256) return fail("IMAGE_INVALID", "图片附件内容已变化");
    return std::pair{std::move(*record), std::move(*bytes)};
}

Result<std::string> image_preview_data_url(const stdfs::path& data_dir, std::string_view user,
                                           std::string_view conversation_id, std::string_view image_id) {
    // Loaded for its conversation and digest checks; the image bytes themselves are not used, so a
    // preview request costs a full read and hash of the image.
    auto loaded = load_image_attachment(data_dir, user, conversation_id, image_id);
    if (!loaded) return std::unexpected(loaded.error());
    auto folder = chat_images_dir(data_dir, user);
    if (!folder) return std::unexpected(folder.error());
    auto preview = fs::read_file(*folder / (std::string(image_id) + ".preview"));
    if (!preview) return fail("IMAGE_NOT_FOUND", "无法读取图片预览");
    return "data:image/png;base64," + base64::encode(*preview);
}

Result<std::vector<ImageAttachment>> list_conversation_images(const stdfs::path& data_dir, std::string_view user,
                                                              std::string_view conversation_id) {
    auto folder = chat_images_dir(data_dir, user);
    if (!folder) return std::unexpected(folder.error());
    std::vector<ImageAttachment> out;
    std::error_code ec;
    stdfs::directory_iterator it(*folder, ec), end;
    if (ec) return fail("IMAGE_STORAGE", "无法读取图片目录");
    for (; it != end; it.increment(ec)) {
        if (ec) return fail("IMAGE_STORAGE", "无法读取图片目录");
        const stdfs::path& path = it->path();
        if (path.extension() != ".sent") continue;
        auto marker = fs::read_file(path);
        // The marker text picks out this conversation without loading the other images. The match
        // is exact, so even a trailing newline rules a marker out.
        if (!marker || *marker != conversation_id) continue;
        const std::string id = path.stem().string();
        if (!text::valid_utf8(id)) continue;
        auto loaded = load_image_attachment(data_dir, user, conversation_id, id);
        if (!loaded) {
            std::fprintf(stderr, "attachments: skipped image %s: %s %s\n", id.c_str(), loaded.error().code.c_str(),
                         loaded.error().message.c_str());
            continue;
        }
        out.push_back(std::move(loaded->first));
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops and the error
    // is seen here.
    if (ec) return fail("IMAGE_STORAGE", "无法读取图片目录");
    // Directory order is unspecified; sorting gives callers a stable result.
    std::ranges::stable_sort(out, [](const auto& a, const auto& b) { return a.id < b.id; });
    return out;
}

Result<std::string> image_data_url(const stdfs::path& data_dir, std::string_view user, std::string_view conversation_id,
                                   std::string_view image_id, std::uint64_t& total) {
    auto loaded = load_image_attachment(data_dir, user, conversation_id, image_id);
    if (!loaded) return std::unexpected(loaded.error());
    // Counts stored bytes, not the longer Base64 text, and stays raised after a refusal. From
    // 24,000,000, an image of 2,000,000 gives 26,000,000, over the limit of 25,165,824.
    total += loaded->second.size();
    if (total > kMaxTurnImageBytes) return fail("IMAGE_LIMIT", "本轮图片总大小超过 24 MB");
    return "data:" + loaded->first.mimeType + ";base64," + base64::encode(loaded->second);
}

Result<std::vector<std::pair<std::string, ImageAttachment>>> fork_conversation_images(
    const stdfs::path& data_dir, std::string_view user, std::string_view source, std::string_view target,
    const std::vector<std::string>& ids) {
    // Counts the ids as given, before repeated ones are dropped.
    if (ids.size() > kMaxForkImages) return fail("IMAGE_LIMIT", "分支图片数量超过当前容量");
    auto folder = chat_images_dir(data_dir, user);
    if (!folder) return std::unexpected(folder.error());
    std::vector<std::pair<std::string, ImageAttachment>> copies;
    // Deletes the files of the copies listed so far, including the one in progress; the source
    // images are not touched.
    auto roll_back = [&](CommandError error) -> Result<std::vector<std::pair<std::string, ImageAttachment>>> {
        for (const auto& [from, copy] : copies) remove_image_files(*folder, copy.id);
        return std::unexpected(std::move(error));
    };
    std::set<std::string> seen;
    for (const auto& id : ids) {
        // A repeated id yields one copy, so the result can be shorter than `ids`.
        if (!seen.insert(id).second) continue;
        auto loaded = load_image_attachment(data_dir, user, source, id);
        if (!loaded) return roll_back(loaded.error());
        ImageAttachment copy = loaded->first;
        copy.id = random_uuid_v4();
        copy.conversationId = std::string(target);
        // Must come before the first write for this copy, or roll_back would not know the id and
        // would leave its files behind.
        copies.emplace_back(id, copy);
        std::error_code ec;
        // The new marker holds the target id, since listings compare its text with the
        // conversation. An image without a marker stays unsent in the branch.
        if (stdfs::exists(*folder / (id + ".sent"), ec))
            if (!write_new_file(*folder / (copy.id + ".sent"), target)) return roll_back(CommandError("IMAGE_STORAGE", "无法复制图片状态"));
        auto preview = fs::read_file(*folder / (id + ".preview"));
        if (!preview || !write_new_file(*folder / (copy.id + ".image"), loaded->second) ||
            !write_new_file(*folder / (copy.id + ".preview"), *preview) ||
            !write_new_file(*folder / (copy.id + ".json"), json::to_text(copy)))
            return roll_back(CommandError("IMAGE_STORAGE", "无法复制分支图片"));
    }
    return copies;
}

Result<void> mark_images_sent(const stdfs::path& data_dir, std::string_view user, std::string_view conversation_id,
                              const std::vector<std::string>& ids) {
    auto folder = chat_images_dir(data_dir, user);
    if (!folder) return std::unexpected(folder.error());
    // There is no undo here: markers written before a failing id remain, and a repeated call
    // passes over them.
    for (const auto& id : ids) {
        if (!uuid_text_valid(id)) return fail("IMAGE_NOT_FOUND", "图片标识无效");
        const stdfs::path marker = *folder / (id + ".sent");
        if (auto text = fs::read_file(marker); text && *text == conversation_id) continue;
        // Makes sure that the image exists, is intact and belongs to this conversation before it
        // is marked.
        auto loaded = load_image_attachment(data_dir, user, conversation_id, id);
        if (!loaded) return std::unexpected(loaded.error());
        // Replaces a marker with different text, which write_new_file would refuse.
        if (!fs::atomic_write(marker, conversation_id)) return fail("IMAGE_STORAGE", "无法登记图片附件");
    }
    return {};
}

Result<std::vector<std::string>> collect_turn_images(const stdfs::path& data_dir, std::string_view user,
                                                     std::string_view conversation_id,
                                                     const std::vector<std::string>& ids) {
    if (ids.size() > kMaxTurnImages) return fail("IMAGE_LIMIT", "每轮最多附加 8 张图片");
    // One total runs through the whole turn. An id given twice is loaded, counted and returned
    // twice, and a single failure discards the URLs gathered so far.
    std::uint64_t total = 0;
    std::vector<std::string> urls;
    for (const auto& id : ids) {
        auto url = image_data_url(data_dir, user, conversation_id, id, total);
        if (!url) return std::unexpected(url.error());
        urls.push_back(std::move(*url));
    }
    return urls;
}

}  // namespace tellan::image_inputs
