// The document and audio attachments of conversations: one folder per account and
// conversation under `chat-attachments`, the record file of each attachment, publication with
// a turn, copies into a branch conversation, transcript drafts and reading windows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "tellan/base/command_error.hpp"
#include "tellan/base/json/value.hpp"
#include "tellan/records/attachment_records.hpp"

namespace tellan::attachment_inputs {

using records::DocumentAttachment;
using records::DocumentAttachmentRecord;

inline constexpr std::size_t kMaxRecordBytes = 65536;
inline constexpr std::size_t kMaxTurnDocuments = 8;
inline constexpr std::uint64_t kMaxTurnDocumentBytes = 64ull << 20;
inline constexpr std::size_t kMaxForkDocuments = 200;
inline constexpr std::uint64_t kMaxTranscriptBytes = 1u << 20;
inline constexpr std::uint64_t kMaxTextBytes = 8u << 20;
inline constexpr std::size_t kExcerptChars = 200;

// `data_dir/chat-attachments/<first 32 hex digits of SHA-256(user ":" conversation)>`,
// created with its parents.
Result<std::filesystem::path> chat_attachments_dir(const std::filesystem::path& data_dir, std::string_view user,
                                                   std::string_view conversation_id);

// Replaces `<folder>/<id>.json` through a unique temporary file.
Result<void> write_attachment_record(const std::filesystem::path& folder, const DocumentAttachmentRecord& record);

// The record with the legacy audio warnings converted, after the id and conversation checks.
Result<std::pair<std::filesystem::path, DocumentAttachmentRecord>> load_attachment_record(
    const std::filesystem::path& data_dir, std::string_view user, std::string_view conversation_id,
    std::string_view attachment_id);

// The published attachments sorted by name. A record that cannot be loaded is left out with
// a line on standard error, so one damaged file does not hide the others.
Result<std::vector<DocumentAttachment>> list_document_attachments(const std::filesystem::path& data_dir,
                                                                  std::string_view user,
                                                                  std::string_view conversation_id);

Result<void> discard_draft_attachment(const std::filesystem::path& data_dir, std::string_view user,
                                      std::string_view conversation_id, std::string_view attachment_id);

// Marks the turn's documents published: every record or none. `rename` moves a written
// record into place.
using RecordRename = std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)>;
std::error_code rename_record(const std::filesystem::path& from, const std::filesystem::path& to);
Result<void> publish_turn_documents(const std::filesystem::path& data_dir, std::string_view user,
                                    std::string_view conversation_id, const std::vector<std::string>& ids,
                                    const RecordRename& rename = rename_record);

Result<std::vector<DocumentAttachment>> fork_conversation_attachments(const std::filesystem::path& data_dir,
                                                                      std::string_view user, std::string_view source,
                                                                      std::string_view target,
                                                                      const std::vector<std::string>& ids);

// Control characters, "/" and "\" dropped; at most `limit` characters kept.
std::string clean_attachment_name(std::string_view name, std::size_t limit = 160);
// The text after the last "." with ASCII letters lowered; empty without a ".".
std::string attachment_extension(std::string_view name);

// The characters of `text` from character `offset`, at most `count` of them.
std::string_view text_char_window(std::string_view text, std::uint64_t offset, std::uint64_t count);

// One window of a sent attachment's stored text, marked as untrusted content.
Result<json::Value> read_document_window(const std::filesystem::path& data_dir, std::string_view user,
                                         std::string_view conversation_id, std::string_view attachment_id,
                                         std::uint64_t offset, std::uint64_t limit);

// Audio transcripts: the recording and its machine transcript stored as a draft attachment.
// `current_user` is asked again so that an account switch during transcription is refused.
Result<DocumentAttachment> save_audio_attachment(const std::filesystem::path& data_dir,
                                                 const std::function<Result<std::string>()>& current_user,
                                                 std::string_view expected_user, std::string_view conversation_id,
                                                 std::string_view name, std::string_view recording,
                                                 std::string_view transcript, std::uint64_t units);
Result<json::Value> audio_attachment_draft(const std::filesystem::path& data_dir, std::string_view user,
                                           std::string_view conversation_id, std::string_view attachment_id);
using RecordWriter = std::function<Result<void>(const std::filesystem::path&, const DocumentAttachmentRecord&)>;
// The old transcript stays in place until the new record is written.
Result<DocumentAttachment> audio_attachment_edit(const std::filesystem::path& data_dir, std::string_view user,
                                                 std::string_view conversation_id, std::string_view attachment_id,
                                                 std::string_view text,
                                                 const RecordWriter& write_record = write_attachment_record);

}  // namespace tellan::attachment_inputs
