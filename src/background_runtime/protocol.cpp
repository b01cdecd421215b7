// Envelopes, requests, the endpoint record, the token and the build fingerprint.
#include "background_runtime/protocol.hpp"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "app/capabilities.hpp"
#include "tellan/base/digest.hpp"

namespace tellan::background_runtime {

// The complete text of this module's sources, compiled in for the fingerprint's fallback.
std::string_view module_source_text();

json::Value failure(std::string_view code, std::string_view message) {
    return json::object({{"code", json::Value(code)}, {"message", json::Value(message)}});
}

// The reply carries either a result or an error, never both, and "ok" tells which; answer_of()
// reads it back.
std::string envelope(const Outcome& outcome) {
    json::Object o;
    if (outcome) {
        o.emplace("ok", true);
        o.emplace("result", *outcome);
    } else {
        o.emplace("error", outcome.error());
        o.emplace("ok", false);
    }
    return json::to_text(json::Value(std::move(o)));
}

std::string error_code_text(const json::Value& error) {
    const json::Value* code = error.find("code");
    // An error without a code gives the JSON text null.
    return json::to_text(code ? *code : json::Value());
}

void print_line(const std::string& line) {
    // The newline is joined on first so that the line goes out in one call.
    std::string text = line + "\n";
    std::fputs(text.c_str(), stderr);
}

std::string request_body(std::string_view command, const json::Value& args) {
    return json::to_text(json::object({{"args", args}, {"command", json::Value(command)}}));
}

std::expected<Request, std::string> read_request(std::string_view body) {
    auto request = json::from_text<Request>(body);
    if (!request) return std::unexpected(request.error());
    // The record accepts any JSON value as args, so the object rule is enforced here.
    if (!request->args.is_object()) return std::unexpected(std::string("args is not an object"));
    return request;
}

namespace {

constexpr std::size_t kBlock = 65536;
constexpr std::string_view kUnreadable = "unreadable-runtime";
// Hashed ahead of a build ID, so that such a digest is kept apart from one made of a file's plain
// bytes.
constexpr std::string_view kBuildIdMark = "gnu-build-id:";
// The two limits bound what is allocated from sizes that the file itself states.
constexpr std::size_t kMaxProgramHeaders = 256;
constexpr std::size_t kMaxNotesBytes = 65536;

}  // namespace

// Changes with the product version or with this module's source text, and needs no file to be
// read.
std::string build_identity_fingerprint() {
    Sha256 digest;
    digest.update(app::kProductVersion);
    digest.update(module_source_text());
    return digest.hex();
}

namespace {

// The GNU build ID of an ELF file: the linker's digest of everything it linked, read from the
// notes without reading the program itself. None for a file that has none.
std::optional<std::string> elf_build_id(int fd) {
    Elf64_Ehdr header;
    // The header is checked before its offsets are used. A short file, another format, a 32-bit
    // program or an unexpected table size yields no build ID, and fingerprint_of() hashes the
    // bytes instead.
    if (::pread(fd, &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header) ||
        std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
        header.e_phentsize != sizeof(Elf64_Phdr) || header.e_phnum == 0 || header.e_phnum > kMaxProgramHeaders)
        return std::nullopt;
    std::vector<Elf64_Phdr> segments(header.e_phnum);
    const auto table = static_cast<ssize_t>(segments.size() * sizeof(Elf64_Phdr));
    if (::pread(fd, segments.data(), static_cast<std::size_t>(table), static_cast<off_t>(header.e_phoff)) != table)
        return std::nullopt;
    for (const Elf64_Phdr& segment : segments) {
        // A program may have several note segments, so one that is too large or cannot be read is
        // skipped and the search goes on.
        if (segment.p_type != PT_NOTE || segment.p_filesz > kMaxNotesBytes) continue;
        std::string notes(segment.p_filesz, '\0');
        if (::pread(fd, notes.data(), notes.size(), static_cast<off_t>(segment.p_offset)) != static_cast<ssize_t>(notes.size()))
            continue;
        // Names and descriptors are padded to four bytes: 5 becomes 8, and 4 stays 4.
        auto align = [](std::size_t n) { return (n + 3) & ~std::size_t{3}; };
        // Walks the notes one by one. With a 12-byte header at 0, a name of 4 and a descriptor of
        // 20, the name is at 12, the descriptor at 16 and the next note at 36. Each step passes at
        // least a header, so the loop ends.
        for (std::size_t at = 0; at + sizeof(Elf64_Nhdr) <= notes.size();) {
            Elf64_Nhdr note;
            std::memcpy(&note, notes.data() + at, sizeof note);
            const std::size_t name_at = at + sizeof note;
            const std::size_t desc_at = name_at + align(note.n_namesz);
            // A note that runs past the segment ends the walk here, before its name or descriptor
            // is read.
            if (desc_at + note.n_descsz > notes.size()) break;
            // The name is "GNU" with its closing zero byte. The length is given explicitly,
            // because a string built from the literal alone would stop at the zero.
            if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && notes.compare(name_at, 4, std::string("GNU\0", 4)) == 0 &&
                note.n_descsz > 0)
                return notes.substr(desc_at, note.n_descsz);
            at = desc_at + align(note.n_descsz);
        }
    }
    return std::nullopt;
}

}  // namespace

std::string fingerprint_of(const std::filesystem::path& exe) {
    int fd = ::open(exe.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return build_identity_fingerprint();
    // An executable the linker marked is known by its build ID: hashing the whole program took
    // a third of a second at every start of both processes.
    if (auto id = elf_build_id(fd)) {
        ::close(fd);
        Sha256 digest;
        digest.update(kBuildIdMark);
        digest.update(*id);
        return digest.hex();
    }
    // No build ID was found, so the whole file is hashed in blocks. The position is still at the
    // start, because pread does not move it.
    Sha256 digest;
    std::vector<char> buffer(kBlock);
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n == 0) break;
        if (n < 0) {
            // An interrupted read is not retried: the digest marks where reading stopped.
            digest.update(kUnreadable);
            break;
        }
        digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
    ::close(fd);
    return digest.hex();
}

const std::string& fingerprint() {
    // Initialised once, even under concurrent first calls, so the file is examined a single time.
    // If the link cannot be read, the build identity stands in.
    static const std::string value = [] {
        std::error_code ec;
        auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (ec) return build_identity_fingerprint();
        return fingerprint_of(exe);
    }();
    return value;
}

// Each UUID has 36 characters, 4 of them hyphens, so the two leave 64 hex digits after the prefix.
std::string make_bearer() {
    auto simple = [] {
        std::string uuid = random_uuid_v4();
        std::string out;
        for (char c : uuid)
            if (c != '-') out.push_back(c);
        return out;
    };
    return std::string(kBearerPrefix) + simple() + simple();
}

// The path text is hashed as given: "/a" and "/a/" name the same folder but give different users.
std::string credential_user(const std::filesystem::path& dir) { return "runtime-" + sha256_hex(dir.string()); }

bool authorized(std::string_view supplied, std::string_view expected) {
    // A difference in length returns at once; the constant-time comparison covers values of equal
    // length.
    if (supplied.size() != expected.size()) return false;
    unsigned char diff = 0;
    // Each differing byte leaves bits in diff that later bytes cannot clear, so the loop runs to
    // the end without an early exit. For example, 'a' against 'b' leaves 3.
    for (std::size_t i = 0; i < expected.size(); ++i)
        diff |= static_cast<unsigned char>(supplied[i] ^ expected[i]);
    return diff == 0;
}

std::expected<Endpoint, std::string> read_endpoint_text(std::string_view text) {
    return json::from_text<Endpoint>(text);
}

std::string endpoint_text(const Endpoint& endpoint) { return json::to_text(endpoint); }

}  // namespace tellan::background_runtime
