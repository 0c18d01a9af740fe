// The one place that asks the operating system about files. The codec and
// the conversion layer call only these; a port adds one implementation file.
// Every function that can fail returns 0 or the system's error number.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace platform {

enum class Kind { regular, directory, fifo, symlink, other };

// What tells two names of one file apart from two files.
struct FileId {
    uint64_t volume = 0;
    uint64_t index = 0;
    bool operator==(const FileId& o) const { return volume == o.volume && index == o.index; }
    bool operator!=(const FileId& o) const { return !(*this == o); }
    bool operator<(const FileId& o) const {
        return volume < o.volume || (volume == o.volume && index < o.index);
    }
};

struct FileInfo {
    Kind kind = Kind::other;
    uint64_t size = 0;
    FileId id;
    uint32_t mode = 0;  // permission bits
    uint32_t owner = 0;
    uint32_t group = 0;
    uint64_t links = 1;       // names the file has
    int64_t modifiedNs = 0;   // last change of its bytes
    int64_t changedNs = 0;    // last change of its bytes or attributes
};

// Whether the file was left as it was between two looks.
inline bool unchanged(const FileInfo& a, const FileInfo& b) {
    return a.id == b.id && a.size == b.size && a.modifiedNs == b.modifiedNs && a.changedNs == b.changedNs;
}

// A link is described itself unless followLinks.
int describe(const std::string& path, bool followLinks, FileInfo* info);
int describe(FILE* f, FileInfo* info);

// Opens a regular file for reading ("rb"); anything else is EINVAL, and a
// FIFO is refused without waiting for a writer.
int openForReading(const std::string& path, FILE** f);

// Creates a file that did not exist (EEXIST otherwise), for writing and
// reading back ("w+b"), with the permissions a new file gets.
int createExclusive(const std::string& path, FILE** f);

// Opens `path` read-write to become a work file: created when missing
// (*created says so), never through a link, only a regular file. Not emptied.
int openWorkFile(const std::string& path, FILE** f, bool* created);

// Opens a device or a FIFO for writing; a FIFO must already have a reader.
int openSpecialForWriting(const std::string& path, bool fifo, FILE** f);

// An exclusive advisory lock on the open file, not waiting: EWOULDBLOCK
// when another holder has it. Released when the stream is closed.
int tryLock(FILE* f);

// Whether the name still leads to the open file (no link followed).
bool stillNames(const std::string& path, FILE* f);

// Flushes the stream and puts its bytes on the disk.
int flushAndSync(FILE* f);
int truncate(FILE* f);

// Atomically makes `from` the file called `to`, replacing what was there,
// then makes the change durable (best effort for the folder).
int replace(const std::string& from, const std::string& to);
int removeFile(const std::string& path);

// Makes `from` the file called `to` only when no `to` is there (EEXIST
// otherwise, whatever it is, a link included), durably. ENOTSUP where the
// file system cannot rename that way; the caller then looks first.
int placeNew(const std::string& from, const std::string& to);

// Gives the open file the permissions, owner, group, ACLs and extended
// attributes of `model`, as far as this user may; only the permissions are
// required to succeed.
int copyMetadata(const std::string& model, FILE* f);

// Whether the user may write the file, and means to: its permission bits
// allow it for them (root included, who is never refused by the system).
bool writable(const std::string& path, const FileInfo& info);

// Follows symbolic links in the last component to the name they end at;
// *exists says whether that name is there, *info describes it.
int resolveLinks(std::string& path, FileInfo* info, bool* exists);

std::string folderOf(const std::string& path);
std::string baseName(const std::string& path);

}  // namespace platform
