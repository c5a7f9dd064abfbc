/*
 * Reads an uploaded gzip tar package through libarchive in two passes that open and check it the
 * same way. scanPackage walks every header without writing anything: it counts members and
 * declared bytes and pulls out the /proc/version copy. unpackPackage walks the package again and
 * writes each member under destDir through a libarchive disk writer. Both passes make each member
 * name relative with memberPath and stop at the first problem, returning it as plain text. Before
 * writing, unpacking rewrites every entry: its path gets the destDir prefix, its owner becomes the
 * service's own ids, its mode becomes 0644 or 0755, and a hard link's target is re-pointed into
 * destDir.
 */
#include "service/package_unpack.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "service/files.h"
#include "util/handles.h"

namespace keldra::service {
namespace {

// These are the limits memberPath applies (name bytes and path components) and scanPackage applies
// (size of the /proc/version copy); kReadBlock is the block size libarchive reads the file in.
constexpr size_t kMaxMemberName = 1024;
constexpr int kMaxMemberDepth = 64;
constexpr size_t kMaxProcVersion = 64 * 1024;
constexpr size_t kReadBlock = 64 * 1024;

// These deleters release a reader or a disk writer with the matching libarchive free call on every
// return path.
struct ReadArchiveFree {
    void operator()(struct archive* a) const { archive_read_free(a); }
};
struct WriteArchiveFree {
    void operator()(struct archive* a) const { archive_write_free(a); }
};
using ReadArchive = std::unique_ptr<struct archive, ReadArchiveFree>;
using WriteArchive = std::unique_ptr<struct archive, WriteArchiveFree>;

// Makes text from the archive fit for a message: it keeps the first 100 bytes, shows each byte
// outside printable ASCII as '?', and adds "..." when the text is longer, so a 150-byte name gives
// 100 characters plus "...".
std::string shown(std::string_view text) {
    std::string out;
    for (char c : text.substr(0, 100)) {
        out += (c >= ' ' && c < 0x7f) ? c : '?';
    }
    return text.size() > 100 ? out + "..." : out;
}

// A gzip-compressed tar reader over the file at `path`; `problem` set when
// it cannot be opened.
ReadArchive openPackage(const std::string& path, std::string& problem) {
    ReadArchive reader(archive_read_new());
    if (!reader) {
        problem = "The build service could not read the package (out of memory).";
        return nullptr;
    }
    // Only the gzip filter and the tar formats are enabled, so any other compression or archive
    // kind fails at open or at the first header.
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    archive_read_support_format_gnutar(reader.get());
    // On failure the reader is freed as it goes out of scope, and the caller gets null with the
    // problem set.
    if (archive_read_open_filename(reader.get(), path.c_str(), kReadBlock) != ARCHIVE_OK) {
        problem = "The package is not a gzip-compressed tar file (" +
                  shown(archive_error_string(reader.get()) ? archive_error_string(reader.get())
                                                           : "unreadable") +
                  ").";
        return nullptr;
    }
    return reader;
}

// Appends libarchive's last error text for `a`, passed through shown, to the caller's sentence.
std::string archiveError(struct archive* a, const char* what) {
    const char* text = archive_error_string(a);
    return std::string(what) + " (" + shown(text ? text : "unknown error") + ").";
}

std::string tooMany(const UnpackLimits& limits) {
    return "The package has more than " + std::to_string(limits.maxMembers) + " members.";
}

std::string tooLarge(const UnpackLimits& limits) {
    return "The package unpacks to more than " + std::to_string(limits.maxBytes) + " bytes.";
}

// The bytes a member may add without passing the limit.
bool fits(uint64_t used, int64_t more, const UnpackLimits& limits) {
    // `used <= maxBytes` is tested first so the subtraction cannot wrap, and a negative size never
    // fits. With maxBytes 100 and used 90, more 10 fits and more 11 does not.
    return more >= 0 && used <= limits.maxBytes &&
           static_cast<uint64_t>(more) <= limits.maxBytes - used;
}

// What kind of member an entry is, as far as unpacking cares.
enum class MemberKind { File, Directory, Symlink, HardLink, Other };

// The hard link name is tested before the file type, so a hard link entry is reported as HardLink
// whatever type it carries.
MemberKind kindOf(struct archive_entry* entry) {
    if (archive_entry_hardlink(entry) != nullptr) {
        return MemberKind::HardLink;
    }
    switch (archive_entry_filetype(entry)) {
    case AE_IFREG:
        return MemberKind::File;
    case AE_IFDIR:
        return MemberKind::Directory;
    case AE_IFLNK:
        return MemberKind::Symlink;
    default:
        return MemberKind::Other;
    }
}

}  // namespace

// Splits the name on '/', drops empty and "." components and counts the rest toward the depth
// limit; the first ".." refuses the whole name. "/usr/./include//x.h" gives absolute true and
// "usr/include/x.h", and "./" gives "".
std::optional<std::string> memberPath(std::string_view name, bool& absolute, std::string& problem) {
    absolute = !name.empty() && name.front() == '/';
    // An empty name is refused here, so an empty result can only come from a name made entirely of
    // "/" and "." parts.
    if (name.empty() || name.size() > kMaxMemberName || name.find('\0') != std::string_view::npos) {
        problem = "The package has a member with an unusable name \"" + shown(name) + "\".";
        return std::nullopt;
    }
    std::string path;
    int depth = 0;
    while (!name.empty()) {
        size_t slash = name.find('/');
        std::string_view part = name.substr(0, slash);
        name = slash == std::string_view::npos ? std::string_view() : name.substr(slash + 1);
        if (part.empty() || part == ".") {
            continue;
        }
        if (part == "..") {
            problem = "The package has a member that climbs out of its tree with \"..\".";
            return std::nullopt;
        }
        // Only kept components count, so "a/./b" has depth 2; the 65th kept component fails.
        if (++depth > kMaxMemberDepth) {
            problem = "The package has a member nested more than 64 directories deep.";
            return std::nullopt;
        }
        if (!path.empty()) {
            path += '/';
        }
        path.append(part);
    }
    return path;
}

// Walks the target's components starting from the link's own directory, adding one for each name
// and taking one away for each ".."; going below zero means the link leaves the tree.
bool linkStaysInside(std::string_view linkPath, std::string_view target) {
    // Absolute and empty targets are refused outright.
    if (target.empty() || target.front() == '/') {
        return false;
    }
    // The directory holding the link, as a depth below the top.
    int depth = 0;
    // linkPath comes from memberPath, so it has no empty components and its slash count is its
    // directory's depth. "include/linux/x.h" has depth 2: the target "../../a" ends at 0 and stays
    // inside, while "../../../a" reaches -1 and fails.
    for (char c : linkPath) {
        depth += c == '/' ? 1 : 0;
    }
    while (!target.empty()) {
        size_t slash = target.find('/');
        std::string_view part = target.substr(0, slash);
        target = slash == std::string_view::npos ? std::string_view() : target.substr(slash + 1);
        if (part.empty() || part == ".") {
            continue;
        }
        depth += part == ".." ? -1 : 1;
        if (depth < 0) {
            return false;
        }
    }
    return true;
}

PackageScan scanPackage(const std::string& path, const UnpackLimits& limits) {
    PackageScan scan;
    ReadArchive reader = openPackage(path, scan.problem);
    if (!reader) {
        return scan;
    }
    bool found = false;
    struct archive_entry* entry = nullptr;
    int status = ARCHIVE_OK;
    // Headers read with ARCHIVE_WARN are still used; any other status ends the loop and is judged
    // after it.
    while ((status = archive_read_next_header(reader.get(), &entry)) == ARCHIVE_OK ||
           status == ARCHIVE_WARN) {
        // The count is raised before the test, so with 200000 members allowed, the 200001st header
        // fails.
        if (++scan.members > limits.maxMembers) {
            scan.problem = tooMany(limits);
            return scan;
        }
        if (archive_entry_size_is_set(entry) &&
            !fits(scan.bytes, archive_entry_size(entry), limits)) {
            scan.problem = tooLarge(limits);
            return scan;
        }
        // The declared size is added with negative values counted as zero.
        scan.bytes += static_cast<uint64_t>(std::max<int64_t>(archive_entry_size(entry), 0));
        const char* name = archive_entry_pathname(entry);
        bool absolute = false;
        std::string problem;
        // A name that memberPath refuses is no error during the scan; it simply cannot match a
        // /proc/version member.
        auto relative = memberPath(name ? name : "", absolute, problem);
        bool isVersion = false;
        // Only a relative name equal to one of the two kProcVersionMembers counts, so
        // "/tmp/keldra-proc-version" does not.
        for (std::string_view member : kProcVersionMembers) {
            isVersion = isVersion || (relative && !absolute && *relative == member);
        }
        if (!isVersion || kindOf(entry) != MemberKind::File) {
            continue;  // the data is skipped by the next header read
        }
        // The declared size is checked before reading, so the fixed buffer below is large enough
        // for it.
        if (archive_entry_size(entry) > static_cast<int64_t>(kMaxProcVersion)) {
            scan.problem = "The package's copy of /proc/version is larger than 64 KiB.";
            return scan;
        }
        std::string text(kMaxProcVersion, '\0');
        // This is one read into a 64 KiB buffer; the text is then cut to the byte count it
        // returned.
        la_ssize_t got = archive_read_data(reader.get(), text.data(), text.size());
        if (got < 0) {
            scan.problem = archiveError(reader.get(), "The package is damaged");
            return scan;
        }
        text.resize(static_cast<size_t>(got));
        scan.procVersion = std::move(text);
        found = true;  // a later copy (tar -u appends) replaces an earlier one
    }
    // A whole archive ends the loop with ARCHIVE_EOF; any other status means damage, even after
    // members were read.
    if (status != ARCHIVE_EOF) {
        scan.problem = archiveError(reader.get(), "The package is damaged or not a tar file");
        return scan;
    }
    if (!found) {
        scan.problem =
            "The package holds no copy of /proc/version (tmp/keldra-proc-version), so the kernel "
            "it is for is unknown.";
        return scan;
    }
    scan.ok = true;
    return scan;
}

UnpackResult unpackPackage(const std::string& path, const std::string& destDir,
                           const UnpackLimits& limits, const UnpackProgress& progress) {
    UnpackResult result;
    ReadArchive reader = openPackage(path, result.problem);
    if (!reader) {
        return result;
    }
    // O_NOFOLLOW and O_DIRECTORY make the open fail when destDir itself is a symbolic link or not
    // a directory; this descriptor is the base for hard link target lookups.
    UniqueFd root(::open(destDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    WriteArchive writer(archive_write_disk_new());
    if (!root || !writer) {
        result.problem = "The build service could not prepare the job's directory.";
        return result;
    }
    // Names are checked here before libarchive sees them; its own checks
    // stay on as a second line: no "..", no extraction through a symbolic
    // link, existing files replaced rather than written through.
    archive_write_disk_set_options(writer.get(),
                                   ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                       ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_UNLINK);

    struct archive_entry* entry = nullptr;
    int status = ARCHIVE_OK;
    uint64_t lastProgress = 0;
    while ((status = archive_read_next_header(reader.get(), &entry)) == ARCHIVE_OK ||
           status == ARCHIVE_WARN) {
        if (++result.members > limits.maxMembers) {
            result.problem = tooMany(limits);
            return result;
        }
        const char* rawName = archive_entry_pathname(entry);
        std::string name = rawName ? rawName : "";
        bool absolute = false;
        // memberPath writes its problem straight into the result, so a refused name returns with
        // the reason already set.
        auto relative = memberPath(name, absolute, result.problem);
        if (!relative) {
            return result;
        }
        if (absolute) {
            // Kept out of the tree: nothing in it may say where it goes.
            if (result.skipped.size() < 10) {
                result.skipped.push_back(shown(name));
            }
            continue;
        }
        if (relative->empty()) {
            continue;  // the tree's top itself
        }
        MemberKind kind = kindOf(entry);
        // Device nodes, FIFOs and sockets fall under Other and refuse the whole package, not just
        // that member.
        if (kind == MemberKind::Other) {
            result.problem = "The package has a member that is no file, directory or link: \"" +
                             shown(name) + "\".";
            return result;
        }
        if (kind == MemberKind::Symlink) {
            const char* target = archive_entry_symlink(entry);
            // A link with no target is refused in the same way as one that leads out of the tree.
            if (target == nullptr || !linkStaysInside(*relative, target)) {
                result.problem = "The package has a symbolic link that leads out of its tree: \"" +
                                 shown(name) + "\" -> \"" + shown(target ? target : "") + "\".";
                return result;
            }
        }
        if (kind == MemberKind::HardLink) {
            bool linkAbsolute = false;
            std::string ignored;
            auto target = memberPath(archive_entry_hardlink(entry), linkAbsolute, ignored);
            // The target must be a file already unpacked, reached without
            // any symbolic link.
            UniqueFd existing;
            // A target that is absolute, refused or empty leaves `existing` closed, which the test
            // below treats as leading out of the tree.
            if (target && !linkAbsolute && !target->empty()) {
                existing = UniqueFd(openBeneath(root.get(), *target, O_PATH));
            }
            struct stat info {};
            if (!existing || ::fstat(existing.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
                result.problem = "The package has a hard link that leads out of its tree: \"" +
                                 shown(name) + "\".";
                return result;
            }
            // libarchive links to the target by the name set here, so the target gets the same
            // destDir prefix the member paths get.
            archive_entry_set_hardlink(entry, (destDir + "/" + *target).c_str());
        } else if (kind == MemberKind::File || kind == MemberKind::Directory) {
            // Any execute bit gives 0755, so member mode 0700 becomes 0755 and 0600 becomes 0644;
            // directories always get 0755.
            bool executable = (archive_entry_perm(entry) & 0111) != 0;
            archive_entry_set_perm(entry,
                                   kind == MemberKind::Directory || executable ? 0755 : 0644);
        }
        // A declared file size over the limit refuses the member before its file is created; the
        // block loop below keeps counting from the data actually read.
        if (kind == MemberKind::File && archive_entry_size_is_set(entry) &&
            !fits(result.bytes, archive_entry_size(entry), limits)) {
            result.problem = tooLarge(limits);
            return result;
        }
        // Every member is written by its full path under destDir, with owner and group set to the
        // service's own ids.
        archive_entry_set_pathname(entry, (destDir + "/" + *relative).c_str());
        archive_entry_set_uid(entry, ::getuid());
        archive_entry_set_gid(entry, ::getgid());
        if (archive_write_header(writer.get(), entry) != ARCHIVE_OK) {
            result.problem = archiveError(
                writer.get(),
                ("The package's member \"" + shown(name) + "\" could not be unpacked").c_str());
            return result;
        }
        // Only files carry data; the other kinds go straight to finishing the entry.
        if (kind == MemberKind::File) {
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            uint64_t memberEnd = 0;
            int data = ARCHIVE_OK;
            while ((data = archive_read_data_block(reader.get(), &block, &size, &offset)) ==
                   ARCHIVE_OK) {
                // Sparse members count by their highest offset, not their data.
                uint64_t end = static_cast<uint64_t>(offset) + size;
                // Only growth of the highest end is counted: a block at offset 0 with size 10,
                // then one at offset 1000 with size 10, add 10 and then 1000, 1010 bytes in all.
                if (end > memberEnd) {
                    if (!fits(result.bytes, static_cast<int64_t>(end - memberEnd), limits)) {
                        result.problem = tooLarge(limits);
                        return result;
                    }
                    result.bytes += end - memberEnd;
                    memberEnd = end;
                }
                if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK) {
                    result.problem =
                        archiveError(writer.get(), "The package could not be unpacked");
                    return result;
                }
            }
            // The data loop ends with ARCHIVE_EOF at the member's end; any other status is a read
            // error.
            if (data != ARCHIVE_EOF) {
                result.problem = archiveError(reader.get(), "The package is damaged");
                return result;
            }
        }
        if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK) {
            result.problem = archiveError(writer.get(), "The package could not be unpacked");
            return result;
        }
        // Filter index -1 gives the bytes read from the file itself, so progress goes by
        // compressed bytes; it is reported after a member once at least 1 MiB more has been read.
        uint64_t read = static_cast<uint64_t>(archive_filter_bytes(reader.get(), -1));
        if (progress && read - lastProgress >= (1u << 20)) {
            lastProgress = read;
            progress(read);
        }
    }
    if (status != ARCHIVE_EOF) {
        result.problem = archiveError(reader.get(), "The package is damaged or not a tar file");
        return result;
    }
    // Closing the writer can still fail after every member was written, and then the whole unpack
    // fails.
    if (archive_write_close(writer.get()) != ARCHIVE_OK) {
        result.problem = archiveError(writer.get(), "The package could not be unpacked");
        return result;
    }
    result.ok = true;
    return result;
}

}  // namespace keldra::service
