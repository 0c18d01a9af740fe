// The one place that asks the operating system about files. The codec and
// the conversion layer call only these; a port adds one implementation file.
// Every function that can fail returns 0 or the system's error number.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// A folder replaced while it was gone through. Windows' C library lacks it:
// a number of its own there, clear of every error number it has.
#ifndef ESTALE
#define ESTALE 16384
#endif

namespace platform {

enum class FileType { regular, directory, fifo, symlink, other };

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
    FileType kind = FileType::other;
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
int fileInfo(const std::string& path, bool followLinks, FileInfo* info);
int fileInfo(FILE* f, FileInfo* info);
// The open stream's descriptor, as the functions below on descriptors take it.
int descriptorOf(FILE* f);

// Opens a regular file for reading ("rb"); anything else is EINVAL, and a
// FIFO is refused without waiting for a writer.
int openForReading(const std::string& path, FILE** f);
// The same, kept by its bare descriptor, at its start, read with readFully.
int openForReading(const std::string& path, int* fd);
// Reads up to n bytes at the descriptor's place, fewer only at the file's
// end or on an error: *got says how many came.
int readFully(int fd, uint8_t* into, size_t n, size_t* got);
// Moves the descriptor's place to `offset` from the file's start.
int seekTo(int fd, int64_t offset);

// Creates a file that did not exist (EEXIST otherwise), for writing and
// reading back ("w+b"), with the permissions a new file gets.
int createExclusive(const std::string& path, FILE** f);

// Creates a file with no name yet in the folder `dir`, for writing and
// reading back, with a new file's permissions. It is gone without a trace if
// the program ends before linkNew names it. ENOTSUP where the file system
// or the system cannot make one.
int createUnnamed(const std::string& dir, FILE** f);
// The same, kept by its bare descriptor, written with writeFully: no stream
// to make and close, which the C library does under one lock over them all.
int createUnnamed(const std::string& dir, int* fd);
// Writes all n bytes at the descriptor's place; a short write is an error.
int writeFully(int fd, const uint8_t* data, size_t n);
// Empties the file and goes back to its start.
int truncate(int fd);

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
// Hands the stream's bytes to the system, which writes them out in its own
// time, or at the next syncVolume.
int flush(FILE* f);
int truncate(FILE* f);

// Puts everything written to the file system that holds the open file on
// its disk: data, names and renames, of this program and any other. A write
// that failed since the file was opened, to any file there, is an error.
int syncVolume(int fd);
// The same, for the file system that holds the folder `dir`.
int syncVolumeOf(const std::string& dir);

// Whether the open file lives in memory (tmpfs, ramfs), where a sync has
// nothing to write.
bool inMemory(int fd);

// Whether a rename is made durable at once or left to a later syncVolume.
enum class Durable { now, later };

// Atomically makes `from` the file called `to`, replacing what was there,
// then, when `durable` is now, makes the change durable (best effort for
// the folder).
int replace(const std::string& from, const std::string& to, Durable durable = Durable::now);
int removeFile(const std::string& path);

// Makes `from` the file called `to` only when no `to` is there (EEXIST
// otherwise, whatever it is, a link included), durably when asked. ENOTSUP
// where the file system cannot rename that way; the caller then looks first.
int placeNew(const std::string& from, const std::string& to, Durable durable = Durable::now);

// Swaps the files the names `a` and `b` lead to, in one step (ENOENT unless
// both are there), durably when asked. ENOTSUP where the file system or the
// system cannot.
int exchange(const std::string& a, const std::string& b, Durable durable = Durable::now);
// Makes the changes of names in the folder `dir` durable (best effort).
int syncNames(const std::string& dir);

// Names the file createUnnamed made `to`, only when no `to` is there (EEXIST
// otherwise, whatever it is, a link included), durably when asked.
int linkNew(FILE* f, const std::string& to, Durable durable = Durable::now);

// A file kept open by its bare descriptor, without a stream: many files can
// wait so for a shared sync without slowing every other stream's opening and
// closing, which the C library does under one lock over a list of them all.
// park flushes and closes the stream and keeps the file (and its lock) open;
// when it fails, the stream stays open and the caller's.
int park(FILE* f, int* fd);
// A stream for reading and writing again; on failure the descriptor is closed.
int unpark(int fd, FILE** f);
void closeDescriptor(int fd);
int fileInfo(int fd, FileInfo* info);
bool stillNames(const std::string& path, int fd);
int syncFile(int fd);
// Whether syncVolume on this file's file system does for every file there
// what a sync of each file and folder would; false where it may not reach
// the disk (a FUSE server, a network share).
bool syncsWholeVolume(int fd);
int linkNew(int fd, const std::string& to, Durable durable = Durable::now);
// A bare descriptor of the folder `dir`, for syncVolume; ENOTSUP where
// folders cannot be opened so.
int openFolder(const std::string& dir, int* fd);

// Keeps other programs from opening the file open in `f` unseen while it is
// converted. POSIX (Linux): a read lease on a copy of its descriptor, put in
// *held (closeDescriptor gives it up), which the system breaks, and this lets
// go of at once, when another program opens the file for writing or
// truncates it. EWOULDBLOCK when another program has it open for writing now; ENOTSUP where no lease can be had (another file system,
// a file of another user without the privilege, another system).
int holdAgainstOthers(FILE* f, int* held);
// Whether nobody opened the held file for writing since holdAgainstOthers.
bool stillHeld(int held);

// Gives the file `path` (no link followed) the second name `to`, only when
// no `to` is there (EEXIST otherwise). ENOTSUP where the file system or the
// system has no second names.
int addName(const std::string& path, const std::string& to);

// Gives the open file the permissions, owner, group, ACLs and extended
// attributes of `model`, as far as this user may; only the permissions are
// required to succeed.
int copyMetadata(const std::string& model, FILE* f);

// Whether the user may write the file, and means to: its permission bits
// allow it for them (root included, who is never refused by the system).
bool writable(const std::string& path, const FileInfo& info);

// Whether a file is this user's alone, as far as `model` lets others in:
// theirs, under one name, and no one may write to it who may not write to
// `model` (POSIX: no write bit for others, nor for a group unless `model`
// has it for the same group).
bool ownedAlone(const FileInfo& info, const FileInfo& model);

// Whether the file is this user's (on Windows, always).
bool ownedByUser(const FileInfo& info);

// Follows symbolic links in the last component to the name they end at;
// *exists says whether that name is there, *info describes it. As the
// kernel's protection of links does: in a folder anyone may write to and
// whose sticky bit is set, a link is followed only when it is this user's
// or the folder owner's (EACCES otherwise).
int resolveLinks(std::string& path, FileInfo* info, bool* exists);

// Names: on Windows both '\\' and '/' separate, and "C:" starts a name on
// a drive; elsewhere only '/' does.
bool isSeparator(char c);
std::string folderOf(const std::string& path);
std::string baseName(const std::string& path);
// `dir` and a name in it, with the platform's own separator between them
// unless `dir` already ends in one (or is empty: the name alone).
std::string joinPath(const std::string& dir, const std::string& name);
// The longest path the system opens.
size_t longestPath();
// Whether the path's last name is one the system keeps for a device
// wherever it is: on Windows CON, PRN, AUX, NUL, COM1-COM9 and LPT1-LPT9,
// in any case and with any extension. Elsewhere none is.
bool isDeviceName(const std::string& path);

// Makes the folder `path` and those above it that are missing.
int makeFolders(const std::string& path);

// The words for an error number of these functions, the same on every
// platform (those of the GNU C library), so that a sentence reads alike.
std::string errorText(int error);

// While one lives, the names in the folder `dir` (those whose folderOf is
// it) are opened, made, renamed and looked at through the folder itself,
// as it was when the walk saw it: never by a path that another program
// could since have turned to lead elsewhere. No link there is followed
// (resolveLinks: ELOOP). Holds of one folder on many threads share it.
class FolderHold {
public:
    FolderHold() = default;
    ~FolderHold() { release(); }
    FolderHold(FolderHold&& o) noexcept : key_(std::move(o.key_)) { o.key_.clear(); }
    FolderHold& operator=(FolderHold&& o) noexcept;
    FolderHold(const FolderHold&) = delete;
    FolderHold& operator=(const FolderHold&) = delete;

    // ESTALE when `dir` is no longer the folder `id` tells: replaced,
    // moved, or a link to another put in its place.
    int hold(const std::string& dir, const FileId& id);
    void release() noexcept;

private:
    std::string key_;
};

// The one spelling of a folder the holds go by.
std::string heldKeyOf(const std::string& dir);

// A stream's place: seek (SEEK_SET, SEEK_CUR, SEEK_END) and tell, 64-bit on
// every system, for streams of either kind of file system below.
int seek(FILE* f, int64_t offset, int whence);
int64_t tell(FILE* f);

// One name in a folder. Its kind is the listing's own; only where the
// listing does not say is the name looked at, and `described` then holds it.
struct FolderEntry {
    std::string name;
    FileType kind = FileType::other;
    bool described = false;
    FileInfo info;      // when described; no link followed
    int lookError = 0;  // the listing did not say and the look failed: gone since
};

// The steps of a FolderWalk (see there), as a file system serves them.
class FolderWalker {
public:
    virtual ~FolderWalker() = default;
    virtual int start(const std::string& path) = 0;
    virtual int list(std::vector<FolderEntry>* entries) = 0;
    virtual int lookAt(FolderEntry* entry) = 0;
    virtual int enter(const std::string& name, FileInfo* info) = 0;
    virtual int leave() = 0;
};

// ---- the seam ------------------------------------------------------------------

// Every file operation above goes through the file system installed: the
// system's own unless a test put another in its place, which may hand out
// streams of its own making (the C library's stdio runs on them unchanged).
// The functions above are its methods under the same names.
class FileSystem {
public:
    virtual ~FileSystem() = default;
    virtual int fileInfo(const std::string& path, bool followLinks, FileInfo* info) = 0;
    virtual int fileInfo(FILE* f, FileInfo* info) = 0;
    virtual int fileInfo(int fd, FileInfo* info) = 0;
    virtual int descriptorOf(FILE* f) = 0;
    virtual int openForReading(const std::string& path, FILE** f) = 0;
    virtual int openForReading(const std::string& path, int* fd) = 0;
    virtual int readFully(int fd, uint8_t* into, size_t n, size_t* got) = 0;
    virtual int seekTo(int fd, int64_t offset) = 0;
    virtual int createExclusive(const std::string& path, FILE** f) = 0;
    virtual int createUnnamed(const std::string& dir, FILE** f) = 0;
    virtual int createUnnamed(const std::string& dir, int* fd) = 0;
    virtual int writeFully(int fd, const uint8_t* data, size_t n) = 0;
    virtual int truncate(int fd) = 0;
    virtual int openWorkFile(const std::string& path, FILE** f, bool* created) = 0;
    virtual int openSpecialForWriting(const std::string& path, bool fifo, FILE** f) = 0;
    virtual int tryLock(FILE* f) = 0;
    virtual bool stillNames(const std::string& path, FILE* f) = 0;
    virtual bool stillNames(const std::string& path, int fd) = 0;
    virtual int flushAndSync(FILE* f) = 0;
    virtual int flush(FILE* f) = 0;
    virtual int truncate(FILE* f) = 0;
    virtual int syncVolume(int fd) = 0;
    virtual int syncVolumeOf(const std::string& dir) = 0;
    virtual bool inMemory(int fd) = 0;
    virtual int replace(const std::string& from, const std::string& to, Durable durable) = 0;
    virtual int removeFile(const std::string& path) = 0;
    virtual int placeNew(const std::string& from, const std::string& to, Durable durable) = 0;
    virtual int exchange(const std::string& a, const std::string& b, Durable durable) = 0;
    virtual int syncNames(const std::string& dir) = 0;
    virtual int linkNew(FILE* f, const std::string& to, Durable durable) = 0;
    virtual int linkNew(int fd, const std::string& to, Durable durable) = 0;
    virtual int park(FILE* f, int* fd) = 0;
    virtual int unpark(int fd, FILE** f) = 0;
    virtual void closeDescriptor(int fd) = 0;
    virtual int syncFile(int fd) = 0;
    virtual bool syncsWholeVolume(int fd) = 0;
    virtual int openFolder(const std::string& dir, int* fd) = 0;
    virtual int holdAgainstOthers(FILE* f, int* held) = 0;
    virtual bool stillHeld(int held) = 0;
    virtual int addName(const std::string& path, const std::string& to) = 0;
    virtual int copyMetadata(const std::string& model, FILE* f) = 0;
    virtual bool writable(const std::string& path, const FileInfo& info) = 0;
    virtual int resolveLinks(std::string& path, FileInfo* info, bool* exists) = 0;
    virtual int makeFolders(const std::string& path) = 0;
    // FolderHold's: *key is set only when the hold is had.
    virtual int holdFolder(const std::string& dir, const FileId& id, std::string* key) = 0;
    virtual void releaseFolder(const std::string& key) noexcept = 0;
    // A walk of its own, not yet started.
    virtual std::unique_ptr<FolderWalker> walkFolders() = 0;
};

// The system's own.
FileSystem& systemFiles();
// The one installed now.
FileSystem& files();

// While one lives, `fs` is the file system of every thread. Not nested
// across threads: a test installs one before its operation starts.
class UseFiles {
public:
    explicit UseFiles(FileSystem& fs);
    ~UseFiles();
    UseFiles(const UseFiles&) = delete;
    UseFiles& operator=(const UseFiles&) = delete;

private:
    FileSystem* previous_;
};

// ---- the process and its terminal --------------------------------------------

// Opens each closed one of standard input, output and error on the null
// device, input for writing and the others for reading, so that no file the
// program opens later gets its number, and a use of it still fails. First
// thing in every front end, before any other thread or file.
void holdStandardDescriptors();

// Past a file-size limit a write fails with EFBIG, to be told and tidied up
// after, instead of ending the program with a file half written (POSIX; on
// Windows there is no such signal).
void failWritesPastSizeLimit();

// Readies the process for handling many files (standard descriptors held as
// above first): POSIX: a file-size limit makes
// a write fail instead of ending the program, as many descriptors as this
// user may have, freed blocks kept for the next file. Windows: standard input
// and output in binary mode, UTF-8 on the console, as many streams as the C
// library allows.
void prepareProcess();

// The command line's arguments as UTF-8 (Windows hands main the ANSI code
// page's, which cannot hold every name).
std::vector<std::string> arguments(int argc, char** argv);

// How many files this process may have open at once.
size_t openFileLimit();

// What kind of terminal a stream goes to: none (a file, a pipe), one that
// only moves back to the line's start, or one that takes escape sequences
// (on Windows once its VT mode is switched on, which this does).
enum class Terminal { none, plain, escapes };
Terminal terminalOf(FILE* f);

// While it lives, the first interrupt (Ctrl-C; POSIX: SIGINT, SIGTERM, SIGHUP;
// Windows: Ctrl-C, Ctrl-Break and the console closing) calls `handler` with
// its signal number instead of ending the program; a second one ends it. The
// handler may run on any thread, and only sets what it is given.
class InterruptCatcher {
public:
    explicit InterruptCatcher(void (*handler)(int));
    ~InterruptCatcher();
    InterruptCatcher(const InterruptCatcher&) = delete;
    InterruptCatcher& operator=(const InterruptCatcher&) = delete;
};

// Ends the program as the interrupt `sig` would have, had nobody caught it,
// so that a calling script stops too.
[[noreturn]] void endByInterrupt(int sig);

}  // namespace platform

// ---- walking a tree of folders ---------------------------------------------

namespace platform {

// Goes down a tree one folder at a time, opening each subfolder from the
// open folder above it, never again by a path, so that renames above the
// current folder change nothing. However deep it goes it holds a bounded
// number of descriptors: below a few levels, a folder is closed while its
// subfolders are walked and reopened from below on the way back, where it
// must still be the folder it was. The steps are those of the file system
// installed when the walk starts.
class FolderWalk {
public:
    FolderWalk();
    ~FolderWalk();
    FolderWalk(const FolderWalk&) = delete;
    FolderWalk& operator=(const FolderWalk&) = delete;

    // Begins at the folder `path` names, links followed as in any name
    // given by the user.
    int start(const std::string& path);

    // Every name in the current folder but "." and "..", unsorted.
    int list(std::vector<FolderEntry>* entries);

    // Looks at the entry, no link followed: once, and not at all when the
    // listing had to look already. The look's kind replaces the listing's.
    int lookAt(FolderEntry* entry);

    // Makes the subfolder `name` the current folder, no link followed;
    // *info describes it. On failure the current folder stays as it was.
    int enter(const std::string& name, FileInfo* info);

    // Back to the folder above. When that could not be reopened (ESTALE:
    // another folder is there now) it is current but closed, and every call
    // on it but leave fails with ESTALE.
    int leave();

private:
    std::unique_ptr<FolderWalker> walker_;
};

}  // namespace platform
