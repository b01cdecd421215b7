/*
 * Turns a base64 document into a stored attachment: the source bytes, the extracted text and a
 * record, all named after one random id in the conversation's folder. Input checks come first,
 * then the extraction runtime is verified against the built-in manifest, and only then is the
 * source saved and a Python process started on it. The process answers with JSON, whose fields are
 * checked one by one before they reach the record. A mutex-guarded cache, shared by the whole
 * process, remembers the last runtime folder that passed, so later calls compare file stamps
 * instead of hashing again.
 */
#include "attachment_inputs/document_add.hpp"

#include <sys/stat.h>

#include <map>
#include <mutex>

#include "attachment_inputs/attachment_store.hpp"
#include "export_crs/script_run.hpp"
#include "runtime_components/component_catalog.hpp"
#include "tellan/base/base64.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/base/text.hpp"

namespace tellan::attachment_inputs {

// Constants at namespace scope have internal linkage by default; `extern` lets the definitions sit
// in another translation unit.
extern const std::string_view kExtractionScript;
extern const std::string_view kDocumentManifest;

namespace {

namespace stdfs = std::filesystem;

constexpr std::size_t kMaxPasswordBytes = 4096;
// 33,554,432 bytes encode to 11,184,811 groups of four, or 44,739,244 characters, so the largest
// allowed document fits under this limit. It is slightly loose: 44,739,248 characters can decode
// to 33,554,436 bytes, which is why the decoded size is checked as well.
constexpr std::size_t kMaxBase64Chars = 44'739'250;
constexpr std::size_t kMaxDocumentBytes = 33'554'432;
constexpr std::size_t kMaxExtractorOutput = 8'388'608;
constexpr auto kExtractionLimit = std::chrono::seconds(60);
constexpr auto kExtractionPoll = std::chrono::milliseconds(50);

constexpr std::string_view kRuntimeMissing = "内置文档解析环境缺失，请修复应用";
constexpr std::string_view kRuntimeDamaged = "内置文档解析环境校验失败，请修复应用";

CommandError runtime_error(std::string_view message) { return CommandError("ATTACHMENT_RUNTIME", std::string(message)); }

// What identifies a file without reading it.
struct Stamp {
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::uint64_t inode = 0;
    std::uint64_t device = 0;
    // The defaulted comparison covers all four fields, so a file replaced by one of equal size and
    // time still differs by its inode or device.
    friend bool operator==(const Stamp&, const Stamp&) = default;
};
std::optional<Stamp> stamp_of(const stdfs::path& path) {
    struct stat st {};
    // `lstat` looks at the link itself, so a symbolic link fails the regular-file test even when
    // its target is a regular file.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    // Seconds and nanoseconds are joined into one number: 2 s and 5 ns become 2,000,000,005.
    return Stamp{static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec * 1'000'000'000ll + st.st_mtim.tv_nsec,
                 static_cast<std::uint64_t>(st.st_ino), static_cast<std::uint64_t>(st.st_dev)};
}

// `folder` and `stamps` describe the same successful check and must be read and replaced together
// under `mutex`. An empty `folder` means that nothing has passed yet.
struct VerifiedRuntime {
    std::mutex mutex;
    std::optional<stdfs::path> folder;
    std::map<std::string, Stamp> stamps;  // every file of the folder, manifest included
};
VerifiedRuntime& verified_runtime() {
    static VerifiedRuntime v;
    return v;
}

// The stamps of every file under the folder, or nothing when one is not a regular file
// (a link, a device) or the folder cannot be walked.
std::optional<std::map<std::string, Stamp>> folder_stamps(const stdfs::path& folder) {
    std::map<std::string, Stamp> out;
    std::error_code ec;
    stdfs::recursive_directory_iterator it(folder, ec), end;
    if (ec) return std::nullopt;
    for (; it != end; it.increment(ec)) {
        if (ec) return std::nullopt;
        const auto status = it->symlink_status(ec);
        if (ec) return std::nullopt;
        // Directories get no stamp of their own. The status is that of the entry itself, so a link
        // to a directory is not skipped here and makes `stamp_of` refuse the folder.
        if (stdfs::is_directory(status)) continue;
        auto stamp = stamp_of(it->path());
        if (!stamp) return std::nullopt;
        // Keys are relative with forward slashes, such as `lib/a.py`, so they can be looked up
        // directly among the manifest's paths.
        out.emplace(it->path().lexically_relative(folder).generic_string(), *stamp);
    }
    // A failed `increment` turns the iterator into the end iterator and leaves the loop without
    // another pass. Without this test a partly walked folder would count as complete.
    if (ec) return std::nullopt;
    return out;
}

// The full check of one folder; its stamps when it passes.
Result<std::map<std::string, Stamp>> check_runtime_folder(const stdfs::path& folder) {
    // The stamps are taken before any content is read, so that the second walk at the end reveals
    // a file changed, added or removed during hashing.
    auto before = folder_stamps(folder);
    if (!before) return std::unexpected(runtime_error(kRuntimeDamaged));
    auto manifest = fs::read_file(folder / "manifest.json");
    // The manifest on disk must equal the built-in one byte for byte. The digests below are then
    // read from the built-in copy, so editing the folder's manifest cannot change what is
    // expected.
    if (!manifest || *manifest != builtin_document_manifest()) return std::unexpected(runtime_error(kRuntimeDamaged));
    auto parsed = json::parse(builtin_document_manifest());
    const json::Value* files = parsed ? parsed->find("files") : nullptr;
    if (!files || !files->is_object()) return std::unexpected(runtime_error(kRuntimeDamaged));
    // The runtime folder leads the extractor's module search path: a file the manifest
    // does not list would be imported unchecked.
    for (const auto& [path, stamp] : *before)
        if (path != "manifest.json" && !files->find(path)) return std::unexpected(runtime_error(kRuntimeDamaged));
    for (const auto& [path, digest] : files->as_object()) {
        // The path is checked before it is joined to the folder. One unsuitable path or non-string
        // digest rejects the whole folder.
        if (!runtime_components::is_safe_component_path(path) || !digest.is_string())
            return std::unexpected(runtime_error(kRuntimeDamaged));
        auto actual = runtime_components::component_file_sha256(folder / path);
        if (!actual || *actual != digest.as_string()) return std::unexpected(runtime_error(kRuntimeDamaged));
    }
    auto after = folder_stamps(folder);
    if (!after || *after != *before) return std::unexpected(runtime_error(kRuntimeDamaged));
    return std::move(*after);
}

std::optional<stdfs::path> executable_dir() {
    std::error_code ec;
    auto exe = stdfs::read_symlink("/proc/self/exe", ec);
    if (ec || !exe.has_parent_path()) return std::nullopt;
    return exe.parent_path();
}

// Whether the extension is one the extractor reads; the error for the others.
Result<void> check_format(std::string_view extension) {
    for (std::string_view ok : {"md", "pdf", "txt", "csv", "xml", "log", "docx", "xlsx", "pptx", "json"})
        if (extension == ok) return {};
    for (std::string_view legacy : {"doc", "xls", "ppt"})
        if (extension == legacy)
            return fail("ATTACHMENT_LEGACY_REMOVED", "旧版 Office 解析已移除，请另存为 DOCX、XLSX 或 PPTX 后添加");
    return fail("ATTACHMENT_FORMAT", "支持 PDF、Office、文本和扫描图片");
}

// The code comes from the extractor's answer, so only codes in this table are passed on, each with
// a fixed message. Anything else, including a malformed answer, becomes
// `ATTACHMENT_DOCUMENT_INVALID`.
CommandError document_extraction_error(std::string_view code) {
    static const std::pair<std::string_view, std::string_view> kMessages[] = {
        {"ATTACHMENT_FORMAT", "支持 PDF、Office、文本和扫描图片"},
        {"ATTACHMENT_TEXT_ENCODING", "不支持文档声明的文本编码，请另存为 UTF-8 后添加"},
        {"ATTACHMENT_OFFICE_RUNTIME", "内置 Office 解析环境缺失，请修复应用"},
        {"ATTACHMENT_LEGACY_REMOVED", "旧版 Office 解析已移除，请另存为 DOCX、XLSX 或 PPTX 后添加"},
        {"ATTACHMENT_PASSWORD_REQUIRED", "请输入文档密码以继续读取"},
        {"ATTACHMENT_PASSWORD_INCORRECT", "文档密码不正确，请重试"},
        {"ATTACHMENT_PASSWORD_INPUT", "文档密码格式无效"},
        {"ATTACHMENT_PASSWORD_UNSUPPORTED", "此文档的加密方式暂不支持"},
        {"ATTACHMENT_CONTENT_LIMIT", "文档内容超过本机解析容量，请拆分后添加"},
    };
    for (const auto& [c, message] : kMessages)
        if (c == code) return CommandError(std::string(c), std::string(message));
    return CommandError("ATTACHMENT_DOCUMENT_INVALID", "文档内容已损坏或无法识别");
}

std::optional<std::uint64_t> unsigned_of(const json::Value* v) {
    if (!v || v->kind() != json::Kind::unsigned_integer) return std::nullopt;
    return v->as_u64();
}

}  // namespace

std::string_view extraction_script() { return kExtractionScript; }
std::string_view builtin_document_manifest() { return kDocumentManifest; }

// The installed component is listed ahead of the folder beside the executable. A lookup that fails
// adds nothing, so the list can be empty.
std::vector<stdfs::path> document_runtime_candidates() {
    std::vector<stdfs::path> out;
    if (auto component = runtime_components::find_runtime_component("document-runtime")) out.push_back(*component);
    if (auto exe = executable_dir()) out.push_back(*exe / "document-runtime");
    return out;
}

Result<stdfs::path> verify_document_runtime(const std::vector<stdfs::path>& candidates) {
    auto folder = runtime_components::find_document_runtime_dir(candidates);
    if (!folder) return std::unexpected(runtime_error(kRuntimeMissing));
    auto& verified = verified_runtime();
    {
        std::lock_guard lock(verified.mutex);
        // The quick path needs the same folder and an identical stamp map. A changed, extra or
        // missing file falls through to the full check.
        if (verified.folder == *folder)
            if (auto now = folder_stamps(*folder); now && *now == verified.stamps) return *folder;
    }
    auto stamps = check_runtime_folder(*folder);
    if (!stamps) return std::unexpected(stamps.error());
    // Hashing runs without the lock, so two callers may both do the full check; the later one
    // simply replaces the stored result. A failed check returns earlier and leaves the cache as it
    // was.
    std::lock_guard lock(verified.mutex);
    verified.folder = *folder;
    verified.stamps = std::move(*stamps);
    return *folder;
}

Result<records::DocumentAttachment> add_document_attachment(const stdfs::path& data_dir,
                                                            const std::function<Result<std::string>()>& current_user,
                                                            const DocumentRuntime& runtime,
                                                            const DocumentAddRequest& request) {
    if (request.password && request.password->size() > kMaxPasswordBytes)
        return fail("ATTACHMENT_PASSWORD_INPUT", "文档密码格式无效");
    auto owner = current_user();
    if (!owner) return std::unexpected(owner.error());
    auto folder = chat_attachments_dir(data_dir, *owner, request.conversation_id);
    if (!folder) return std::unexpected(folder.error());
    // The extension is taken from the cleaned name, so the stored name and the format given to the
    // extractor agree.
    const std::string name = clean_attachment_name(request.name);
    const std::string extension = attachment_extension(name);
    if (auto checked = check_format(extension); !checked) return std::unexpected(checked.error());
    // Tested before decoding, so an oversized request does not cost the memory of its decoded
    // copy.
    if (request.base64.size() > kMaxBase64Chars) return fail("ATTACHMENT_LIMIT", "单个文档不能超过 32 MB");
    auto bytes = base64::decode(request.base64);
    if (!bytes) return fail("ATTACHMENT_INPUT", "文档附件数据无效");
    if (bytes->empty() || bytes->size() > kMaxDocumentBytes) return fail("ATTACHMENT_LIMIT", "文档为空或超过 32 MB");

    records::DocumentAttachment a;
    a.id = random_uuid_v4();
    a.conversationId = request.conversation_id;
    a.name = name;
    a.extension = extension;
    a.bytes = bytes->size();
    a.sha256 = sha256_hex(*bytes);
    const stdfs::path source = *folder / (a.id + ".attachment");

    // Verified before the source is written, so a missing or damaged runtime leaves no file
    // behind.
    auto runtime_dir = verify_document_runtime(runtime.candidates);
    if (!runtime_dir) return std::unexpected(runtime_dir.error());
    if (!fs::atomic_write(source, *bytes)) return fail("ATTACHMENT_STORAGE", "无法保存文档附件");

    // From here on every failure goes through this cleanup, because the source is already on disk.
    // Removing a file that was never written is not an error, and `ec` is ignored so the caller
    // still gets the original cause.
    auto failed = [&](CommandError error) -> Result<records::DocumentAttachment> {
        std::error_code ec;
        for (std::string_view suffix : {".attachment", ".text", ".json"})
            stdfs::remove(*folder / (a.id + std::string(suffix)), ec);
        return std::unexpected(std::move(error));
    };
    auto launch = runtime_components::python_runtime_command(runtime.python, std::string(extraction_script()));
    if (!launch) return failed(launch.error());
    launch->argv.insert(launch->argv.end(), {source.string(), extension, runtime_dir->string(), "--password-stdin"});
    launch->die_with_owner = true;
    // The password travels over standard input because command-line arguments can be visible to
    // other processes. Without a password the member is present but null.
    json::Value stdin_request = json::object({{"password", request.password ? json::Value(*request.password) : json::Value()}});
    const auto run = export_crs::run_script(*launch, json::to_text(stdin_request),
                                            {kExtractionLimit, kExtractionPoll, kMaxExtractorOutput});
    switch (run.end) {
        case export_crs::ScriptRun::End::exited: break;
        case export_crs::ScriptRun::End::timed_out: return failed(CommandError("ATTACHMENT_TIMEOUT", "文档解析超时，请拆分后添加"));
        default: return failed(CommandError("ATTACHMENT_RUNTIME", "无法启动内置文档解析环境"));
    }
    // Tested before parsing, so that too much output is reported as a content limit and not as a
    // damaged document.
    if (run.over_cap) return failed(document_extraction_error("ATTACHMENT_CONTENT_LIMIT"));
    auto answer = json::parse(run.out);
    if (!answer || !answer->is_object()) return failed(document_extraction_error(""));
    const json::Value* ok = answer->find("ok");
    // The answer is parsed before the exit status is considered, so a failing extractor can still
    // name its error. Success needs both a clean exit and `ok` set to true.
    if (!run.exit.ok() || !ok || !ok->is_bool() || !ok->as_bool()) {
        const json::Value* error = answer->find("error");
        return failed(document_extraction_error(error && error->is_string() ? error->as_string() : ""));
    }
    const json::Value* text = answer->find("text");
    if (!text || !text->is_string()) return failed(document_extraction_error(""));

    // Extraction may take up to a minute, and the folder was derived from the first owner. If the
    // account has changed since, the files are removed instead of being completed for the earlier
    // account.
    auto again = current_user();
    if (!again) return failed(again.error());
    if (*again != *owner) return failed(CommandError("ATTACHMENT_OWNER_CHANGED", "账号已切换，请重新添加此文档"));

    auto string_member = [&](std::string_view key, std::string fallback) {
        const json::Value* v = answer->find(key);
        return v && v->is_string() ? v->as_string() : fallback;
    };
    const std::string& body = text->as_string();
    a.kind = string_member("kind", "text");
    a.textSha256 = sha256_hex(body);
    // Length and excerpt are counted in characters, not bytes: `文档` is two characters but six
    // bytes in UTF-8.
    a.characters = text::char_count(body);
    a.units = unsigned_of(answer->find("units")).value_or(0);
    a.unitLabel = string_member("unitLabel", "files");
    a.excerpt = std::string(text::first_chars(body, kExcerptChars));
    const json::Value* truncated = answer->find("truncated");
    a.truncated = truncated && truncated->is_bool() && truncated->as_bool();
    if (const json::Value* warnings = answer->find("warnings"); warnings && warnings->is_array())
        for (const auto& w : warnings->as_array())
            if (w.is_string()) a.warnings.push_back(w.as_string());
    // Unlike the warnings, where unsuitable entries are skipped, the page list is kept whole or
    // not at all: `[1, "x", 3]` leaves `ocrPages` unset instead of storing a misleading `[1, 3]`.
    if (const json::Value* pages = answer->find("ocrPages"); pages && pages->is_array()) {
        std::vector<std::uint64_t> list;
        bool all = true;
        for (const auto& p : pages->as_array()) {
            auto u = unsigned_of(&p);
            if (!u) all = false;
            else list.push_back(*u);
        }
        if (all) a.ocrPages = std::move(list);
    }
    if (const json::Value* engine = answer->find("ocrEngine"); engine && engine->is_string()) a.ocrEngine = engine->as_string();

    // The text is written before the record, so a record never appears ahead of the text whose
    // digest it carries.
    if (!fs::atomic_write(*folder / (a.id + ".text"), body)) return failed(CommandError("ATTACHMENT_STORAGE", "无法保存解析内容"));
    if (auto written = write_attachment_record(*folder, {a, false}); !written) return failed(written.error());
    return a;
}

}  // namespace tellan::attachment_inputs
