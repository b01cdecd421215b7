/*
 * Stores a conversation's document and audio attachments as files in a private folder for each
 * user and conversation. An attachment is a group of files sharing one id: the original, its text,
 * for audio also a transcript, and a JSON record with digests and a `published` flag. A draft can
 * be discarded, or edited if it is audio; publish_turn_documents sets the flag, after which it can
 * be listed and read in windows. Nearly every operation starts from load_attachment_record, which
 * checks that the record belongs to the conversation. New attachments get their record last, so a
 * record that can be found has its content beside it.
 */
#include "attachment_inputs/attachment_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "codex_runtime/transcript.hpp"
#include "image_inputs/image_store.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/base/fs/private_dir.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/base/text.hpp"

namespace tellan::attachment_inputs {
namespace {

namespace stdfs = std::filesystem;

// The record comes last on purpose. A discard that fails halfway still leaves the record to load,
// so it can be tried again.
constexpr std::string_view kFileSuffixes[] = {".attachment", ".text", ".transcript", ".json"};

CommandError storage(std::string message) { return CommandError("ATTACHMENT_STORAGE", std::move(message)); }

// Writes a whole new file, refusing one that exists; false when any step fails (the file is
// then removed).
bool write_new_file(const stdfs::path& path, std::string_view bytes) {
    // O_EXCL with O_CREAT fails on an existing name, a symbolic link included, so nothing is
    // overwritten or followed. Mode 0600 limits the file to its owner.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    // Synced before the caller renames the file, so the final name does not come to stand for
    // content that has not reached the disk.
    const bool ok = fs::write_all(fd, bytes) && ::fsync(fd) == 0;
    // close is the left operand and therefore runs even when the write failed, so the descriptor
    // is not leaked.
    if (::close(fd) != 0 || !ok) {
        std::error_code ec;
        stdfs::remove(path, ec);
        return false;
    }
    return true;
}

// Replaces `path` whole through a fresh `.pending` file beside it.
bool replace_file(const stdfs::path& path, std::string_view bytes) {
    // The pending file sits in the same folder because a rename replaces a file in one step only
    // within a file system. The random part keeps two writers from colliding on the name.
    const stdfs::path pending = path.parent_path() / (path.filename().string() + "." + random_uuid_v4() + ".pending");
    if (!write_new_file(pending, bytes)) return false;
    std::error_code ec;
    stdfs::rename(pending, path, ec);
    if (ec) stdfs::remove(pending, ec);
    return !ec;
}

// Clears up after a failed save or fork. Errors are ignored, and suffixes that were not written
// yet are simply absent.
void remove_files(const stdfs::path& folder, std::string_view id) {
    std::error_code ec;
    for (auto suffix : kFileSuffixes) stdfs::remove(folder / (std::string(id) + std::string(suffix)), ec);
}

// The record written to `<id>.<uuid>.pending`, ready to be renamed into place.
Result<stdfs::path> write_pending_record(const stdfs::path& folder, const DocumentAttachmentRecord& record) {
    // Stops short of the rename so that publish_turn_documents can prepare several records before
    // it changes one. The `.pending` ending keeps the file out of listings, which take `.json`
    // only.
    const stdfs::path pending = folder / (record.attachment.id + "." + random_uuid_v4() + ".pending");
    if (!write_new_file(pending, json::to_text(record))) return std::unexpected(storage("无法保存附件记录"));
    return pending;
}

// Moves the edited state of an audio attachment out of its warnings into the flag. With the flag
// unset, warnings of TRANSCRIPTION_EDITED and AUDIO_NO_SPEECH become a true flag and
// AUDIO_NO_SPEECH alone. The flag has to be set before the erase, which removes its source. Only
// the record in memory changes; the file follows when the record is next written.
void convert_legacy_audio(DocumentAttachment& a) {
    if (a.kind != "audio") return;
    if (!a.transcriptEdited)
        a.transcriptEdited = std::ranges::find(a.warnings, "TRANSCRIPTION_EDITED") != a.warnings.end();
    std::erase_if(a.warnings, [](const std::string& w) { return w == "TRANSCRIPTION_EDITED" || w == "MACHINE_TRANSCRIPTION"; });
}

// Reads a text file of at most `cap` bytes that must be UTF-8 and match `digest`.
enum class TextFault { missing, too_large, unreadable, changed };
// The fault is returned as a kind, not a message, because the callers word the same fault
// differently for documents and transcripts.
std::expected<std::string, TextFault> read_checked_text(const stdfs::path& path, std::uint64_t cap,
                                                        std::string_view digest) {
    std::error_code ec;
    const auto size = stdfs::file_size(path, ec);
    if (ec) return std::unexpected(TextFault::missing);
    // Checked before reading so that an oversized file is not loaded. The size is tested again on
    // the bytes read, since the file may have grown in between.
    if (size > cap) return std::unexpected(TextFault::too_large);
    auto text = fs::read_file(path);
    if (!text || text->size() > cap || !text::valid_utf8(*text)) return std::unexpected(TextFault::unreadable);
    if (sha256_hex(*text) != digest) return std::unexpected(TextFault::changed);
    return std::move(*text);
}

}  // namespace

std::string clean_attachment_name(std::string_view name, std::size_t limit) {
    return image_inputs::clean_display_name(name, limit);
}

// Takes what follows the last dot, lowering ASCII letters only: "map.tar.GZ" gives "gz", while
// "notes" and "notes." both give an empty string.
std::string attachment_extension(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return "";
    std::string ext(name.substr(dot + 1));
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return ext;
}

// Offset and count are in characters, not bytes. In "a中b", offset 1 and count 1 give pos 1 and end
// 4, the three bytes of "中". An offset past the end gives an empty view. The result points into
// `text`, which must outlive it, and the walk starts from the beginning each time.
std::string_view text_char_window(std::string_view text, std::uint64_t offset, std::uint64_t count) {
    std::size_t pos = 0;
    auto next = [&](std::size_t at) {
        // At least one byte is taken, so the loops move on even if first_chars returns nothing.
        const std::size_t len = text::first_chars(text.substr(at), 1).size();
        return at + std::max<std::size_t>(len, 1);
    };
    for (std::uint64_t n = 0; n < offset && pos < text.size(); ++n) pos = next(pos);
    std::size_t end = pos;
    for (std::uint64_t n = 0; n < count && end < text.size(); ++n) end = next(end);
    return text.substr(pos, end - pos);
}

// Creates the folder if needed, even when called for a read. UUID text holds no colon, so user and
// conversation cannot run together in the hashed key. An empty data folder is refused because the
// path would otherwise be relative to the working directory.
Result<stdfs::path> chat_attachments_dir(const stdfs::path& data_dir, std::string_view user,
                                         std::string_view conversation_id) {
    if (!uuid_text_valid(conversation_id)) return fail("ATTACHMENT_INPUT", "附件对话标识无效");
    if (data_dir.empty()) return std::unexpected(storage("无法读取附件保存位置"));
    const std::string key = sha256_hex(std::string(user) + ":" + std::string(conversation_id)).substr(0, 32);
    const stdfs::path folder = data_dir / "chat-attachments" / key;
    if (!fs::create_private_directories(folder)) return std::unexpected(storage("无法准备附件保存位置"));
    return folder;
}

// The rename swaps the whole record at once, so a reader sees the old one or the new one. It
// serves for new records and for putting an old one back.
Result<void> write_attachment_record(const stdfs::path& folder, const DocumentAttachmentRecord& record) {
    auto pending = write_pending_record(folder, record);
    if (!pending) return std::unexpected(pending.error());
    std::error_code ec;
    stdfs::rename(*pending, folder / (record.attachment.id + ".json"), ec);
    if (ec) {
        stdfs::remove(*pending, ec);
        return std::unexpected(storage("无法保存附件记录"));
    }
    return {};
}

Result<std::pair<stdfs::path, DocumentAttachmentRecord>> load_attachment_record(const stdfs::path& data_dir,
                                                                               std::string_view user,
                                                                               std::string_view conversation_id,
                                                                               std::string_view attachment_id) {
    // The id becomes part of a file name below, so its form is checked before a path is built from
    // it.
    if (!uuid_text_valid(attachment_id)) return fail("ATTACHMENT_NOT_FOUND", "未找到此文档附件");
    auto folder = chat_attachments_dir(data_dir, user, conversation_id);
    if (!folder) return std::unexpected(folder.error());
    const stdfs::path path = *folder / (std::string(attachment_id) + ".json");
    std::error_code ec;
    const auto size = stdfs::file_size(path, ec);
    if (ec) return fail("ATTACHMENT_NOT_FOUND", "文档附件已丢失");
    if (size > kMaxRecordBytes) return fail("ATTACHMENT_INVALID", "附件记录已损坏");
    auto text = fs::read_file(path);
    if (!text) return fail("ATTACHMENT_NOT_FOUND", "文档附件已丢失");
    if (text->size() > kMaxRecordBytes) return fail("ATTACHMENT_INVALID", "附件记录已损坏");
    auto record = json::from_text<DocumentAttachmentRecord>(*text);
    if (!record) return fail("ATTACHMENT_INVALID", "附件记录已损坏");
    // Done here, at the one place where records are loaded, so that the other functions meet only
    // the converted form.
    convert_legacy_audio(record->attachment);
    // The record has to name the same attachment and conversation as the request. A record file
    // copied in from another conversation is therefore not accepted, which is why a fork rewrites
    // the conversation id.
    if (record->attachment.id != attachment_id || record->attachment.conversationId != conversation_id)
        return fail("ATTACHMENT_NOT_FOUND", "未找到当前对话的文档附件");
    return std::pair{std::move(*folder), std::move(*record)};
}

// One damaged record does not fail the listing: it is logged and skipped. Failing to read the
// folder itself does.
Result<std::vector<DocumentAttachment>> list_document_attachments(const stdfs::path& data_dir, std::string_view user,
                                                                  std::string_view conversation_id) {
    auto folder = chat_attachments_dir(data_dir, user, conversation_id);
    if (!folder) return std::unexpected(folder.error());
    std::vector<DocumentAttachment> kept;
    std::error_code ec;
    stdfs::directory_iterator it(*folder, ec), end;
    if (ec) return std::unexpected(storage("无法读取文档附件"));
    for (; it != end; it.increment(ec)) {
        if (ec) return std::unexpected(storage("无法读取文档附件"));
        const stdfs::path& path = it->path();
        if (path.extension() != ".json") continue;
        std::string stem = path.stem().string();
        // A name that is not UTF-8 is emptied, which the id check then turns down, so the file
        // takes the same skip path as other bad records.
        if (!text::valid_utf8(stem)) stem.clear();
        auto loaded = load_attachment_record(data_dir, user, conversation_id, stem);
        if (!loaded) {
            std::fprintf(stderr, "attachments: skipped %s: %s %s\n", path.filename().c_str(), loaded.error().code.c_str(),
                         loaded.error().message.c_str());
            continue;
        }
        if (loaded->second.published) kept.push_back(std::move(loaded->second.attachment));
    }
    // A failed increment turns the iterator into the end iterator and so ends the loop like a
    // finished listing; this check tells the two apart.
    if (ec) return std::unexpected(storage("无法读取文档附件"));
    // Directory order is unspecified, so the list is sorted by name, byte by byte. Equal names
    // keep the order in which they were met.
    std::ranges::stable_sort(kept, [](const auto& a, const auto& b) { return a.name < b.name; });
    return kept;
}

// Loading the record first proves that the draft belongs to this conversation before a file is
// touched.
Result<void> discard_draft_attachment(const stdfs::path& data_dir, std::string_view user,
                                      std::string_view conversation_id, std::string_view attachment_id) {
    auto loaded = load_attachment_record(data_dir, user, conversation_id, attachment_id);
    if (!loaded) return std::unexpected(loaded.error());
    if (loaded->second.published) return fail("ATTACHMENT_ALREADY_SENT", "此附件已发送，不能删除原文件");
    for (auto suffix : kFileSuffixes) {
        const stdfs::path path = loaded->first / (std::string(attachment_id) + std::string(suffix));
        std::error_code ec;
        // symlink_status looks at the entry itself, so a dangling link is removed too. Missing
        // parts are skipped, such as the transcript of a plain document.
        if (!stdfs::exists(stdfs::symlink_status(path, ec))) continue;
        if (!stdfs::remove(path, ec) || ec) return std::unexpected(storage("无法清理附件草稿"));
    }
    return {};
}

// Returns the error code itself, the form that publish_turn_documents expects from its `rename`
// argument.
std::error_code rename_record(const stdfs::path& from, const stdfs::path& to) {
    std::error_code ec;
    stdfs::rename(from, to, ec);
    return ec;
}

// Marks the documents of a turn as sent, all or none. Ids may repeat or be published already: both
// still count towards the two limits but cause no second write.
Result<void> publish_turn_documents(const stdfs::path& data_dir, std::string_view user,
                                    std::string_view conversation_id, const std::vector<std::string>& ids,
                                    const RecordRename& rename) {
    if (ids.size() > kMaxTurnDocuments) return fail("ATTACHMENT_LIMIT", "每轮最多附加 8 个文档");
    std::vector<std::pair<stdfs::path, DocumentAttachmentRecord>> loaded;
    std::uint64_t total = 0;
    for (const auto& id : ids) {
        auto one = load_attachment_record(data_dir, user, conversation_id, id);
        if (!one) return std::unexpected(one.error());
        total += one->second.attachment.bytes;
        loaded.push_back(std::move(*one));
    }
    if (total > kMaxTurnDocumentBytes) return fail("ATTACHMENT_LIMIT", "本轮文档总大小不能超过 64 MB");

    // Every new record is written whole before any takes its place, and a failed rename
    // puts the earlier records back, so a turn that is not sent leaves nothing published.
    struct Step {
        stdfs::path folder;
        DocumentAttachmentRecord old;
        stdfs::path pending;
    };
    std::vector<Step> steps;
    std::set<std::string> seen;
    auto drop_pending = [&steps] {
        std::error_code ec;
        for (const auto& s : steps) stdfs::remove(s.pending, ec);
    };
    for (const auto& [folder, record] : loaded) {
        // Skipping published records lets a turn that refers to an earlier attachment succeed
        // without rewriting it. The set keeps one record from getting two pending files.
        if (record.published || !seen.insert(record.attachment.id).second) continue;
        DocumentAttachmentRecord sent = record;
        sent.published = true;
        auto pending = write_pending_record(folder, sent);
        // No record has been replaced yet, so removing the pending files is a full undo.
        if (!pending) {
            drop_pending();
            return std::unexpected(pending.error());
        }
        steps.push_back({folder, record, std::move(*pending)});
    }
    for (std::size_t i = 0; i < steps.size(); ++i) {
        std::error_code ec = rename(steps[i].pending, steps[i].folder / (steps[i].old.attachment.id + ".json"));
        if (!ec) continue;
        // With three steps and a failure at i = 1, record 0 is written back in its unpublished
        // form and the pending files of 1 and 2 are removed. If a record cannot be put back, that
        // is logged and the caller still gets the error below.
        for (std::size_t j = 0; j < i; ++j)
            if (!write_attachment_record(steps[j].folder, steps[j].old))
                std::fprintf(stderr, "attachments: could not withdraw %s\n", steps[j].old.attachment.id.c_str());
        for (std::size_t j = i; j < steps.size(); ++j) stdfs::remove(steps[j].pending, ec);
        return std::unexpected(storage("无法保存附件记录"));
    }
    return {};
}

// Copies attachments into another conversation under the same ids, keeping each record's
// `published` flag. Repeated ids are copied once, and an error removes every copy made by this
// call.
Result<std::vector<DocumentAttachment>> fork_conversation_attachments(const stdfs::path& data_dir,
                                                                      std::string_view user, std::string_view source,
                                                                      std::string_view target,
                                                                      const std::vector<std::string>& ids) {
    if (ids.size() > kMaxForkDocuments) return fail("ATTACHMENT_LIMIT", "分支附件数量超过当前容量");
    auto target_dir = chat_attachments_dir(data_dir, user, target);
    if (!target_dir) return std::unexpected(target_dir.error());
    std::vector<DocumentAttachment> copies;
    auto roll_back = [&](CommandError error) -> Result<std::vector<DocumentAttachment>> {
        for (const auto& copy : copies) remove_files(*target_dir, copy.id);
        return std::unexpected(std::move(error));
    };
    std::set<std::string> seen;
    for (const auto& id : ids) {
        if (!seen.insert(id).second) continue;
        auto loaded = load_attachment_record(data_dir, user, source, id);
        if (!loaded) return roll_back(loaded.error());
        std::error_code ec;
        // Tested before the id joins `copies`, so the roll-back does not delete files that the
        // target already had.
        if (stdfs::exists(stdfs::symlink_status(*target_dir / (id + ".json"), ec)))
            return roll_back(storage("分支附件已存在"));
        DocumentAttachmentRecord copy = loaded->second;
        copy.attachment.conversationId = std::string(target);
        // Listed before the files are copied, so that a copy failing halfway is also cleaned up.
        copies.push_back(copy.attachment);
        // These two files are required. Overwriting is allowed because no record exists for the id
        // here, so a file of that name is not part of a loadable attachment.
        for (std::string_view suffix : {".attachment", ".text"})
            if (!stdfs::copy_file(loaded->first / (id + std::string(suffix)), *target_dir / (id + std::string(suffix)),
                                  stdfs::copy_options::overwrite_existing, ec) ||
                ec)
                return roll_back(storage("无法复制分支附件"));
        const stdfs::path transcript = loaded->first / (id + ".transcript");
        // The transcript is optional; its absence is not an error.
        if (stdfs::exists(transcript, ec))
            if (!stdfs::copy_file(transcript, *target_dir / (id + ".transcript"), stdfs::copy_options::overwrite_existing,
                                  ec) ||
                ec)
                return roll_back(storage("无法复制分支转写记录"));
        if (auto written = write_attachment_record(*target_dir, copy); !written) return roll_back(written.error());
    }
    return copies;
}

// Returns part of a published document's text, with the position to continue from. The text is
// checked against the digest in the record on each read, so windows read one after another come
// from the same content.
Result<json::Value> read_document_window(const stdfs::path& data_dir, std::string_view user,
                                         std::string_view conversation_id, std::string_view attachment_id,
                                         std::uint64_t offset, std::uint64_t limit) {
    auto loaded = load_attachment_record(data_dir, user, conversation_id, attachment_id);
    if (!loaded) return std::unexpected(loaded.error());
    const auto& record = loaded->second;
    if (!record.published) return fail("ATTACHMENT_NOT_FOUND", "此附件尚未发送到当前对话");
    auto text = read_checked_text(loaded->first / (std::string(attachment_id) + ".text"), kMaxTextBytes,
                                  record.attachment.textSha256);
    if (!text) switch (text.error()) {
            case TextFault::missing: return fail("ATTACHMENT_NOT_FOUND", "解析内容已丢失");
            case TextFault::too_large: return fail("ATTACHMENT_INVALID", "解析内容大小异常");
            case TextFault::unreadable: return fail("ATTACHMENT_INVALID", "解析内容无法读取");
            case TextFault::changed: return fail("ATTACHMENT_INVALID", "解析内容已变化，请重新添加附件");
        }
    const std::uint64_t length = text::char_count(*text);
    // An offset equal to the length is allowed and gives an empty, complete window. An empty text
    // likewise reads as complete, with `available` false.
    if (offset > length) return fail("ATTACHMENT_INPUT", "读取位置超出附件内容");
    const std::string_view window = text_char_window(*text, offset, limit);
    // For 30000 characters and a limit of 12000, offset 0 ends at 12000, which becomes nextOffset.
    // Offset 24000 yields 6000 characters, ends at 30000, and is complete with a null nextOffset.
    const std::uint64_t end = offset + text::char_count(window);
    return json::object({{"attachment", json::to_value(record.attachment)},
                         {"available", length != 0},
                         {"complete", end >= length},
                         {"nextOffset", end < length ? json::Value(end) : json::Value()},
                         {"offset", json::Value(offset)},
                         {"text", std::string(window)},
                         {"untrustedContent", true}});
}

// Saves a recording and its transcript as a new draft. The signed-in user is looked up again and
// compared with the one the caller started with, so a change of account in between stops the save
// before anything is written.
Result<DocumentAttachment> save_audio_attachment(const stdfs::path& data_dir,
                                                 const std::function<Result<std::string>()>& current_user,
                                                 std::string_view expected_user, std::string_view conversation_id,
                                                 std::string_view name, std::string_view recording,
                                                 std::string_view transcript, std::uint64_t units) {
    auto user = current_user();
    if (!user) return std::unexpected(user.error());
    if (*user != expected_user) return fail("ATTACHMENT_OWNER_CHANGED", "账号已切换，请重新添加此音频");
    auto folder = chat_attachments_dir(data_dir, *user, conversation_id);
    if (!folder) return std::unexpected(folder.error());
    DocumentAttachment a;
    a.id = random_uuid_v4();
    a.conversationId = std::string(conversation_id);
    a.name = clean_attachment_name(name);
    // Derived from the cleaned name, so the extension agrees with the name that is stored.
    a.extension = attachment_extension(a.name);
    a.kind = "audio";
    a.bytes = recording.size();
    a.sha256 = sha256_hex(recording);
    a.textSha256 = sha256_hex(transcript);
    a.characters = text::char_count(transcript);
    a.units = units;
    a.unitLabel = "seconds";
    a.excerpt = std::string(text::first_chars(transcript, kExcerptChars));
    if (transcript.empty()) a.warnings = {"AUDIO_NO_SPEECH"};
    a.transcriptEdited = false;
    // The text and the transcript start out with the same bytes. `textSha256` is checked against
    // `.text` when the attachment is read.
    const std::pair<std::string_view, std::string_view> files[] = {
        {".attachment", recording}, {".text", transcript}, {".transcript", transcript}};
    for (const auto& [suffix, bytes] : files)
        if (!replace_file(*folder / (a.id + std::string(suffix)), bytes)) {
            remove_files(*folder, a.id);
            return std::unexpected(storage("无法保存音频转写结果"));
        }
    // The second member is `published`: new audio is a draft until a turn sends it.
    if (auto written = write_attachment_record(*folder, {a, false}); !written) {
        remove_files(*folder, a.id);
        return std::unexpected(written.error());
    }
    return a;
}

// Serves drafts only, whereas read_document_window serves published attachments only. The text
// comes back whole, not in windows, so that it can be edited.
Result<json::Value> audio_attachment_draft(const stdfs::path& data_dir, std::string_view user,
                                           std::string_view conversation_id, std::string_view attachment_id) {
    auto loaded = load_attachment_record(data_dir, user, conversation_id, attachment_id);
    if (!loaded) return std::unexpected(loaded.error());
    const auto& record = loaded->second;
    if (record.published || record.attachment.kind != "audio")
        return fail("ATTACHMENT_NOT_FOUND", "未找到当前草稿中的音频附件");
    auto text = read_checked_text(loaded->first / (std::string(attachment_id) + ".text"), kMaxTranscriptBytes,
                                  record.attachment.textSha256);
    if (!text) switch (text.error()) {
            case TextFault::missing: return fail("ATTACHMENT_NOT_FOUND", "转写内容已丢失");
            case TextFault::too_large: return fail("ATTACHMENT_INVALID", "转写内容大小异常");
            case TextFault::unreadable: return fail("ATTACHMENT_INVALID", "转写内容无法读取");
            case TextFault::changed: return fail("ATTACHMENT_INVALID", "转写内容已变化，请重新添加附件");
        }
    return json::object(
        {{"attachment", json::to_value(record.attachment)}, {"text", std::move(*text)}, {"untrustedContent", true}});
}

// Replaces a draft's transcript and then its record, keeping the old text under a second name in
// between. The recording and its digest stay as they are.
Result<DocumentAttachment> audio_attachment_edit(const stdfs::path& data_dir, std::string_view user,
                                                 std::string_view conversation_id, std::string_view attachment_id,
                                                 std::string_view text, const RecordWriter& write_record) {
    auto loaded = load_attachment_record(data_dir, user, conversation_id, attachment_id);
    if (!loaded) return std::unexpected(loaded.error());
    auto& [folder, record] = *loaded;
    if (record.published || record.attachment.kind != "audio")
        return fail("ATTACHMENT_ALREADY_SENT", "此音频已发送，不能修改原转写内容");
    // The limit is in bytes and is the same one audio_attachment_draft applies, so an accepted
    // edit can be read back.
    if (text.size() > kMaxTranscriptBytes) return fail("ATTACHMENT_LIMIT", "转写内容过长，请拆分音频后添加");
    DocumentAttachment& a = record.attachment;
    a.textSha256 = sha256_hex(text);
    a.characters = text::char_count(text);
    a.excerpt = std::string(text::first_chars(text, kExcerptChars));
    // Warnings such as AUDIO_NO_SPEECH described the replaced text and no longer apply.
    a.warnings.clear();
    a.transcriptEdited = true;

    const std::string id(attachment_id);
    const stdfs::path current = folder / (id + ".text");
    const stdfs::path pending = folder / (id + ".text.pending");
    const stdfs::path previous = folder / (id + ".text.previous");
    std::error_code ec;
    // Both names are fixed, and an interrupted edit can leave them behind. They must be gone
    // first, because write_new_file and link each refuse an existing name.
    stdfs::remove(pending, ec);
    stdfs::remove(previous, ec);
    if (!write_new_file(pending, text)) return std::unexpected(storage("无法保存转写修改"));
    // A second name keeps the old transcript reachable until the record that describes the
    // new one is in place.
    const bool kept = ::link(current.c_str(), previous.c_str()) == 0;
    // A true `moved` means that the replacement failed. The record has not been rewritten at this
    // point.
    if (auto moved = codex_runtime::audio_transcript_replace(pending, folder, id); moved) {
        if (kept) stdfs::remove(previous, ec);
        return std::unexpected(storage("无法保存转写修改"));
    }
    if (auto written = write_record(folder, record); !written) {
        // Puts the old text back under its name, so that it matches the digest in the old record
        // again; otherwise the next read would report changed content.
        if (kept) stdfs::rename(previous, current, ec);
        return std::unexpected(written.error());
    }
    if (kept) stdfs::remove(previous, ec);
    return a;
}

}  // namespace tellan::attachment_inputs
