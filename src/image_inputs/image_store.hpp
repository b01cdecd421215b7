// Image attachments of conversations: one flat folder per account under `chat-images` with
// the image as received, a PNG preview and the record of each image, and the `.sent` marker a
// turn leaves. Every use reads an image through `load_image_attachment`, which checks its
// conversation and digest again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tellan/base/command_error.hpp"
#include "tellan/records/attachment_records.hpp"

namespace tellan::image_inputs {

using records::ImageAttachment;

inline constexpr std::size_t kMaxBase64Bytes = 13'981'021;
inline constexpr std::uint64_t kMaxImageBytes = 10'485'760;
inline constexpr std::uint64_t kMaxPixels = 32'000'000;
inline constexpr std::uint32_t kPreviewEdge = 512;
inline constexpr std::size_t kMaxTurnImages = 8;
inline constexpr std::uint64_t kMaxTurnImageBytes = 25'165'824;
inline constexpr std::size_t kMaxForkImages = 200;

// `data_dir/chat-images/<SHA-256 of the user id>`, created with its parents.
Result<std::filesystem::path> chat_images_dir(const std::filesystem::path& data_dir, std::string_view user);

// The body of image_attachment_add after the user and the Base64 length are checked: decoded,
// recognised, measured, fully decoded, previewed and stored. A failed add leaves no file.
Result<ImageAttachment> add_image_attachment(const std::filesystem::path& data_dir, std::string_view user,
                                             std::string_view conversation_id, std::string_view name,
                                             std::string_view base64);

// The record and the stored bytes, after the conversation, size and digest checks.
Result<std::pair<ImageAttachment, std::string>> load_image_attachment(const std::filesystem::path& data_dir,
                                                                      std::string_view user,
                                                                      std::string_view conversation_id,
                                                                      std::string_view image_id);

// "data:image/png;base64,..." of the stored preview of a verified image.
Result<std::string> image_preview_data_url(const std::filesystem::path& data_dir, std::string_view user,
                                           std::string_view conversation_id, std::string_view image_id);

// The images sent in the conversation, sorted by id. An image that fails to load is left
// out with a line on standard error, so one damaged image does not hide the others.
Result<std::vector<ImageAttachment>> list_conversation_images(const std::filesystem::path& data_dir,
                                                              std::string_view user, std::string_view conversation_id);

// The stored image as a data URL; `total` grows by its size and may not pass 24 MiB.
Result<std::string> image_data_url(const std::filesystem::path& data_dir, std::string_view user,
                                   std::string_view conversation_id, std::string_view image_id, std::uint64_t& total);

// Copies of the images in a branch conversation under new ids, with their sent state; all or
// none.
Result<std::vector<std::pair<std::string, ImageAttachment>>> fork_conversation_images(
    const std::filesystem::path& data_dir, std::string_view user, std::string_view source, std::string_view target,
    const std::vector<std::string>& ids);

// Writes the `.sent` markers of a turn's images.
Result<void> mark_images_sent(const std::filesystem::path& data_dir, std::string_view user,
                              std::string_view conversation_id, const std::vector<std::string>& ids);

// The data URLs of one turn's images, at most 8 and 24 MiB together.
Result<std::vector<std::string>> collect_turn_images(const std::filesystem::path& data_dir, std::string_view user,
                                                     std::string_view conversation_id,
                                                     const std::vector<std::string>& ids);

// Control characters, "/" and "\" dropped, at most `limit` characters kept.
std::string clean_display_name(std::string_view name, std::size_t limit);
// The same with 120 characters, "图片" when nothing is left.
std::string image_display_name(std::string_view name);

}  // namespace tellan::image_inputs
