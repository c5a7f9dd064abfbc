// Packages made in a test with libarchive: any member names, links, device
// nodes and sizes, for the service's unpacking to refuse or accept.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <string>
#include <vector>

namespace keldra::service::testing {

struct Member {
    Member(std::string name, char type = 'f', std::string text = "", mode_t mode = 0644)
        : name(std::move(name)), type(type), text(std::move(text)), mode(mode) {}
    std::string name;
    char type;         // f file, d directory, l symbolic link, h hard link, c device, p FIFO
    std::string text;  // a file's bytes, or a link's target
    mode_t mode;       // permission bits
};

// Writes `members` as a gzip-compressed tar file at `path` and returns the path.
inline std::string writePackage(const std::string& path, const std::vector<Member>& members) {
    struct archive* writer = archive_write_new();
    archive_write_set_format_gnutar(writer);
    archive_write_add_filter_gzip(writer);
    EXPECT_EQ(archive_write_open_filename(writer, path.c_str()), ARCHIVE_OK);
    for (const Member& member : members) {
        struct archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, member.name.c_str());
        archive_entry_set_perm(entry, member.mode);
        archive_entry_set_mtime(entry, 1700000000, 0);
        switch (member.type) {
        case 'f':
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_size(entry, static_cast<la_int64_t>(member.text.size()));
            break;
        case 'd':
            archive_entry_set_filetype(entry, AE_IFDIR);
            break;
        case 'l':
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, member.text.c_str());
            break;
        case 'h':
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_hardlink(entry, member.text.c_str());
            break;
        case 'c':
            archive_entry_set_filetype(entry, AE_IFCHR);
            archive_entry_set_rdev(entry, makedev(1, 3));
            break;
        case 'p':
            archive_entry_set_filetype(entry, AE_IFIFO);
            break;
        }
        EXPECT_EQ(archive_write_header(writer, entry), ARCHIVE_OK) << member.name;
        if (member.type == 'f' && !member.text.empty()) {
            archive_write_data(writer, member.text.data(), member.text.size());
        }
        archive_entry_free(entry);
    }
    archive_write_close(writer);
    archive_write_free(writer);
    return path;
}

}  // namespace keldra::service::testing
