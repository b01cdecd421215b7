// Gzip-compressed tar archives made in memory, with any entry type and name.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <string>
#include <vector>

namespace tellan::runtime_components::testing {

// With the default type, a non-empty link makes the entry a hard link. Contents are written only
// when link is empty.
struct TarEntry {
    std::string name;
    std::string contents;
    unsigned type = AE_IFREG;
    std::string link;  // target of a symbolic or hard link
    unsigned perm = 0644;
};

enum class ArchiveKind { tar_gz, zip };

// Entries are written in the order given with their names passed on as they stand, so a test can
// build duplicates or paths such as ../x.
inline std::string make_archive(const std::vector<TarEntry>& entries, ArchiveKind kind) {
    std::string out;
    archive* writer = archive_write_new();
    if (kind == ArchiveKind::tar_gz) {
        archive_write_add_filter_gzip(writer);
        archive_write_set_format_pax_restricted(writer);
    } else {
        archive_write_set_format_zip(writer);
    }
    archive_write_open(
        writer, &out, nullptr,
        [](archive*, void* sink, const void* data, size_t n) -> la_ssize_t {
            // libarchive hands over finished blocks here. Returning n reports the whole block as
            // taken; a smaller count would mean a partial write.
            static_cast<std::string*>(sink)->append(static_cast<const char*>(data), n);
            return static_cast<la_ssize_t>(n);
        },
        nullptr);
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_copy_pathname(entry, e.name.c_str());
        archive_entry_set_filetype(entry, e.type);
        archive_entry_set_perm(entry, e.perm);
        if (e.type == AE_IFLNK) archive_entry_copy_symlink(entry, e.link.c_str());
        if (!e.link.empty() && e.type == AE_IFREG) archive_entry_copy_hardlink(entry, e.link.c_str());
        // The size goes into the header, ahead of the data, so it has to be known now: contents
        // "abc" give 3, while folders and links give 0 and carry no data.
        archive_entry_set_size(entry, e.type == AE_IFREG && e.link.empty() ? static_cast<la_int64_t>(e.contents.size()) : 0);
        archive_write_header(writer, entry);
        if (!e.contents.empty() && e.link.empty()) archive_write_data(writer, e.contents.data(), e.contents.size());
        archive_entry_free(entry);
    }
    // Closing flushes the compressor and writes the archive's end through the callback, so out is
    // complete only after this call.
    archive_write_close(writer);
    archive_write_free(writer);
    return out;
}

inline std::string make_tar_gz(const std::vector<TarEntry>& entries) { return make_archive(entries, ArchiveKind::tar_gz); }
inline std::string make_zip(const std::vector<TarEntry>& entries) { return make_archive(entries, ArchiveKind::zip); }

}  // namespace tellan::runtime_components::testing
