#include "Platform.h"
#include "SystemFiles.h"

#include <fcntl.h>
#include <sys/file.h>
#ifdef __linux__
#include <linux/magic.h>
#endif
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

namespace platform {
namespace os {

namespace {

FileInfo infoFrom(const struct stat& st) {
    FileInfo info;
    if (S_ISREG(st.st_mode))
        info.kind = FileType::regular;
    else if (S_ISDIR(st.st_mode))
        info.kind = FileType::directory;
    else if (S_ISFIFO(st.st_mode))
        info.kind = FileType::fifo;
    else if (S_ISLNK(st.st_mode))
        info.kind = FileType::symlink;
    info.size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    info.id.volume = static_cast<uint64_t>(st.st_dev);
    info.id.index = static_cast<uint64_t>(st.st_ino);
    info.mode = static_cast<uint32_t>(st.st_mode & 07777);
    info.owner = st.st_uid;
    info.group = st.st_gid;
    info.links = static_cast<uint64_t>(st.st_nlink);
    info.modifiedNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    info.changedNs = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return info;
}

// A file of the work must never be a standard stream's descriptor, where a
// line meant for a person would be written into it: moved above them.
int aboveStandard(int fd) {
    if (fd < 0 || fd > 2)
        return fd;
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    const int error = errno;
    close(fd);
    errno = error;
    return moved;
}

// Wraps a descriptor in a stream, closing it when that fails.
int streamOf(int fd, const char* mode, FILE** f) {
    fd = aboveStandard(fd);
    if (fd < 0)
        return errno;
    *f = fdopen(fd, mode);
    if (*f == nullptr) {
        const int error = errno;
        close(fd);
        return error;
    }
    return 0;
}

int clearNonBlocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        return errno;
    return 0;
}

// Keeps a descriptor opened without blocking only when it is a regular
// file, and lets it block from here on; closes it otherwise.
int keepIfRegular(int fd) {
    struct stat st;
    int error = fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ? EINVAL : clearNonBlocking(fd);
    if (error != 0)
        close(fd);
    return error;
}

// ---- folders held by FolderHold ----

struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0)
            close(fd);
    }
};

struct HeldFolder {
    std::shared_ptr<const Descriptor> folder;
    FileId id;
    size_t holds = 0;
};

std::mutex heldLock;
std::map<std::string, HeldFolder>& heldFolders() {
    static std::map<std::string, HeldFolder> held;
    return held;
}
std::atomic<size_t> holding{0};  // most programs hold none: no lock to look
// Counts the folders taken into the registry and let out of it (not the
// holds on one already there), so that a thread can tell that what it last
// looked up there is still so without taking the lock: every thread of a
// batch looks up each name it opens, and one lock for all of them kept
// most of them waiting.
std::atomic<uint64_t> heldChanges{0};

// What this thread found in the registry since its last change: a folder
// held (the descriptor while it is there) or not (expired from the start).
struct SeenHeld {
    uint64_t changes = UINT64_MAX;
    std::vector<std::pair<std::string, std::weak_ptr<const Descriptor>>> keys;
};
thread_local SeenHeld seenHeld;

// Where a name is opened from: a held folder and the name in it, or the
// current folder and the name as given.
struct At {
    std::shared_ptr<const Descriptor> folder;  // kept open for the call
    std::string name;

    int dir() const { return folder ? folder->fd : AT_FDCWD; }
    const char* c() const { return name.c_str(); }
    bool held() const { return folder != nullptr; }
    // No link is followed in a held folder.
    int noFollow() const { return held() ? O_NOFOLLOW : 0; }
    int statFlags(bool followLinks) const { return followLinks && !held() ? 0 : AT_SYMLINK_NOFOLLOW; }
};

// A name outside every held folder goes by its path, as the user gave it.
int openIn(const At& at, int flags, mode_t mode = 0) {
    return at.held() ? openat(at.dir(), at.c(), flags, mode) : open(at.c(), flags, mode);
}

std::shared_ptr<const Descriptor> heldFolder(const std::string& key) {
    if (holding.load(std::memory_order_acquire) == 0)
        return nullptr;
    SeenHeld& seen = seenHeld;
    const uint64_t changes = heldChanges.load(std::memory_order_acquire);
    if (seen.changes != changes) {
        seen.keys.clear();
        seen.changes = changes;
    }
    for (const auto& k : seen.keys)
        if (k.first == key)
            return k.second.lock();  // let go meanwhile: as if looked up after
    std::shared_ptr<const Descriptor> folder;
    {
        std::lock_guard<std::mutex> lock(heldLock);
        const auto found = heldFolders().find(key);
        if (found != heldFolders().end())
            folder = found->second.folder;
    }
    // A change since `changes` was read clears these at the next look.
    constexpr size_t kSeen = 16;
    if (seen.keys.size() >= kSeen)
        seen.keys.erase(seen.keys.begin());
    seen.keys.emplace_back(key, folder);
    return folder;
}

At locate(const std::string& path) {
    At at;
    at.name = path;
    if (holding.load(std::memory_order_acquire) == 0)
        return at;
    const std::string name = baseName(path);
    if (name.empty() || name == "." || name == "..")
        return at;
    if ((at.folder = heldFolder(folderOf(path))) != nullptr)
        at.name = name;
    return at;
}

At locateFolder(const std::string& dir) {
    At at;
    at.name = dir;
    if (holding.load(std::memory_order_acquire) != 0 && (at.folder = heldFolder(heldKeyOf(dir))) != nullptr)
        at.name = ".";
    return at;
}

// Makes a rename durable; a folder that cannot be synced changes no outcome.
void syncFolder(const std::string& dir) {
    const At at = locateFolder(dir);
    const int fd = openIn(at, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

}  // namespace

int fileInfo(const std::string& path, bool followLinks, FileInfo* info) {
    struct stat st;
    const At at = locate(path);
    if (fstatat(at.dir(), at.c(), &st, at.statFlags(followLinks)) != 0)
        return errno;
    *info = infoFrom(st);
    return 0;
}

int fileInfo(FILE* f, FileInfo* info) {
    const int fd = fileno(f);
    return fd >= 0 ? os::fileInfo(fd, info) : EBADF;
}

int fileInfo(int fd, FileInfo* info) {
    struct stat st;
    if (fstat(fd, &st) != 0)
        return errno;
    *info = infoFrom(st);
    return 0;
}

int descriptorOf(FILE* f) {
    return fileno(f);
}

int openForReading(const std::string& path, int* fd) {
    *fd = -1;
    struct stat st;
    const At at = locate(path);
    if (fstatat(at.dir(), at.c(), &st, at.statFlags(true)) != 0)
        return errno;  // most reads find no work file: spare the open
    if (!S_ISREG(st.st_mode))
        return S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    // Non-blocking: a FIFO swapped in after the look must not hold us.
    const int opened = aboveStandard(openIn(at, O_RDONLY | O_CLOEXEC | O_NONBLOCK | at.noFollow()));
    if (opened < 0)
        return errno;
    if (const int error = keepIfRegular(opened))
        return error;
    *fd = opened;
    return 0;
}

int openForReading(const std::string& path, FILE** f) {
    int fd = -1;
    if (const int error = os::openForReading(path, &fd))
        return error;
    return streamOf(fd, "rb", f);
}

int readFully(int fd, uint8_t* into, size_t n, size_t* got) {
    *got = 0;
    while (*got < n) {
        const ssize_t r = read(fd, into + *got, n - *got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return errno;
        if (r == 0)
            break;
        *got += static_cast<size_t>(r);
    }
    return 0;
}

int seekTo(int fd, int64_t offset) {
    return lseek(fd, static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(offset) ? 0 : errno != 0 ? errno : EIO;
}

int createExclusive(const std::string& path, FILE** f) {
    const At at = locate(path);
    const int fd = openIn(at, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0)
        return errno;
    return streamOf(fd, "w+b", f);
}

namespace {

// An unnamed file is named through its descriptor's entry in /proc, which
// needs no privilege; without /proc there is no way for everyone.
std::string procEntryOf(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

bool canNameUnnamed() {
    static const bool can = access("/proc/self/fd", X_OK) == 0;
    return can;
}

}  // namespace

int createUnnamed(const std::string& dir, int* fd) {
    *fd = -1;
    if (!canNameUnnamed())
        return ENOTSUP;
    const At at = locateFolder(dir);
    const int made = aboveStandard(openIn(at, O_TMPFILE | O_RDWR | O_CLOEXEC, 0666));
    if (made < 0)
        return errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL ? ENOTSUP : errno;
    *fd = made;
    return 0;
}

int createUnnamed(const std::string& dir, FILE** f) {
    int fd = -1;
    if (const int error = os::createUnnamed(dir, &fd))
        return error;
    return streamOf(fd, "w+b", f);
}

int writeFully(int fd, const uint8_t* data, size_t n) {
    while (n > 0) {
        const ssize_t put = write(fd, data, n);
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0)
            return errno;
        if (put == 0)
            return ENOSPC;  // as a write that made no room says it
        data += put;
        n -= static_cast<size_t>(put);
    }
    return 0;
}

int truncate(int fd) {
    if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0)
        return errno;
    return 0;
}

int linkNew(FILE* f, const std::string& to, Durable durable) {
    if (std::fflush(f) != 0)
        return errno;
    return os::linkNew(fileno(f), to, durable);
}

int linkNew(int fd, const std::string& to, Durable durable) {
    const At at = locate(to);
    if (linkat(AT_FDCWD, procEntryOf(fd).c_str(), at.dir(), at.c(), AT_SYMLINK_FOLLOW) != 0)
        return errno;
    if (durable == Durable::now)
        syncFolder(folderOf(to));
    return 0;
}

int openWorkFile(const std::string& path, FILE** f, bool* created) {
    int fd = -1;
    const At at = locate(path);
    // Between the create that finds the name taken and the open of what took
    // it, its holder may rename it onto its save: the name is free again.
    for (int attempt = 0; fd < 0 && attempt < 16; ++attempt) {
        // Only ours to write into until it takes the save's permissions.
        fd = openIn(at, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        *created = fd >= 0;
        if (fd >= 0)
            break;
        if (errno != EEXIST)
            return errno;
        fd = openIn(at, O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0 && errno != ENOENT)
            return errno;  // ELOOP for a link
    }
    if (fd < 0)
        return ENOENT;
    if (!*created) {
        if (const int error = keepIfRegular(fd))
            return error;
    }
    return streamOf(fd, "r+b", f);
}

int openSpecialForWriting(const std::string& path, bool fifo, FILE** f) {
    // With no reader, a FIFO would take the bytes nowhere or block for good.
    const At at = locate(path);
    const int fd = openIn(at, O_WRONLY | O_CLOEXEC | (fifo ? O_NONBLOCK : 0) | at.noFollow());
    if (fd < 0)
        return errno;
    if (fifo) {
        if (const int error = clearNonBlocking(fd)) {
            close(fd);
            return error;
        }
    }
    return streamOf(fd, "wb", f);
}

int tryLock(FILE* f) {
    if (flock(fileno(f), LOCK_EX | LOCK_NB) != 0)
        return errno == EAGAIN ? EWOULDBLOCK : errno;
    return 0;
}

bool stillNames(const std::string& path, FILE* f) {
    return stillNames(path, fileno(f));
}

bool stillNames(const std::string& path, int fd) {
    struct stat named, open;
    const At at = locate(path);
    return fstatat(at.dir(), at.c(), &named, AT_SYMLINK_NOFOLLOW) == 0 && fstat(fd, &open) == 0 && named.st_dev == open.st_dev &&
           named.st_ino == open.st_ino;
}

int park(FILE* f, int* fd) {
    *fd = -1;
    if (std::fflush(f) != 0)
        return errno;
    *fd = fcntl(fileno(f), F_DUPFD_CLOEXEC, 3);
    if (*fd < 0)
        return errno;  // the stream stays the caller's, to tidy up with
    std::fclose(f);
    return 0;
}

int unpark(int fd, FILE** f) {
    *f = fdopen(fd, "r+b");
    if (*f != nullptr)
        return 0;
    const int error = errno;
    close(fd);
    return error;
}

void closeDescriptor(int fd) {
    if (fd >= 0)
        close(fd);
}

int syncFile(int fd) {
    if (fsync(fd) != 0 && errno != EINVAL && errno != ENOTSUP)
        return errno;
    return 0;
}

int flushAndSync(FILE* f) {
    if (std::fflush(f) != 0)
        return errno;
    // File systems that cannot sync say so; there is nothing more to do there.
    if (fsync(fileno(f)) != 0 && errno != EINVAL && errno != ENOTSUP)
        return errno;
    return 0;
}

int truncate(FILE* f) {
    if (std::fflush(f) != 0 || ftruncate(fileno(f), 0) != 0)
        return errno;
    std::rewind(f);
    return 0;
}

int flush(FILE* f) {
    return std::fflush(f) == 0 ? 0 : errno;
}

bool syncsWholeVolume(int fd) {
#ifdef __linux__
    struct statfs sf;
    if (fstatfs(fd, &sf) != 0)
        return false;
    // File systems whose syncfs writes out data and names as fsync does; a
    // FUSE server or a network share may never hear of it.
    switch (static_cast<unsigned long>(sf.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2, ext3 and ext4 share it
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case MSDOS_SUPER_MAGIC:
    case 0x2011BAB0UL:  // exFAT
    case TMPFS_MAGIC:
    case RAMFS_MAGIC:
        return true;
    default:
        return false;
    }
#else
    (void)fd;  // which file systems keep that promise is known only here
    return false;
#endif
}

bool inMemory(int fd) {
#ifdef __linux__
    struct statfs sf;
    return fstatfs(fd, &sf) == 0 && (sf.f_type == TMPFS_MAGIC || sf.f_type == RAMFS_MAGIC);
#else
    (void)fd;
    return false;
#endif
}

int syncVolume(int fd) {
    // Each caller its own: the file system reports a failed write to a
    // descriptor opened before it, and the caller's is that of its oldest file.
    return syncfs(fd) == 0 ? 0 : errno;
}

int syncVolumeOf(const std::string& dir) {
    const At at = locateFolder(dir);
    const int fd = openIn(at, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    const int error = syncfs(fd) == 0 ? 0 : errno;
    close(fd);
    return error;
}

int openFolder(const std::string& dir, int* fd) {
    const At at = locateFolder(dir);
    *fd = aboveStandard(openIn(at, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return *fd >= 0 ? 0 : errno;
}

int replace(const std::string& from, const std::string& to, Durable durable) {
    const At a = locate(from), b = locate(to);
    if ((a.held() || b.held() ? renameat(a.dir(), a.c(), b.dir(), b.c()) : std::rename(a.c(), b.c())) != 0)
        return errno;
    if (durable == Durable::now)
        syncFolder(folderOf(to));
    return 0;
}

int placeNew(const std::string& from, const std::string& to, Durable durable) {
#ifdef RENAME_NOREPLACE
    const At a = locate(from), b = locate(to);
    if (renameat2(a.dir(), a.c(), b.dir(), b.c(), RENAME_NOREPLACE) != 0)
        return errno == EINVAL || errno == ENOSYS ? ENOTSUP : errno;
#else
    (void)from;
    (void)to;
    return ENOTSUP;  // the caller takes the path that looks first
#endif
    if (durable == Durable::now)
        syncFolder(folderOf(to));
    return 0;
}

int exchange(const std::string& a, const std::string& b, Durable durable) {
#ifdef RENAME_EXCHANGE
    const At x = locate(a), y = locate(b);
    if (renameat2(x.dir(), x.c(), y.dir(), y.c(), RENAME_EXCHANGE) != 0)
        return errno == EINVAL || errno == ENOSYS ? ENOTSUP : errno;
#else
    (void)a;
    (void)b;
    return ENOTSUP;
#endif
    if (durable == Durable::now) {
        syncFolder(folderOf(a));
        if (folderOf(b) != folderOf(a))
            syncFolder(folderOf(b));
    }
    return 0;
}

int syncNames(const std::string& dir) {
    syncFolder(dir);
    return 0;
}

int removeFile(const std::string& path) {
    const At at = locate(path);
    if (!at.held())
        return std::remove(at.c()) == 0 ? 0 : errno;
    return unlinkat(at.dir(), at.c(), 0) == 0 ? 0 : errno;
}

namespace {

#ifdef F_SETLEASE
// The signal a broken lease sends; the handler gives the file up at once,
// so the program that opened it waits no longer than that, and the holder
// learns of it from the lease it no longer has.
void leaseBroken(int, siginfo_t* info, void*) {
    const int saved = errno;
    fcntl(info->si_fd, F_SETLEASE, F_UNLCK);
    errno = saved;
}

int leaseSignal() {
    static const int sig = [] {
        const int chosen = SIGRTMIN + 4;
        struct sigaction sa {};
        sa.sa_sigaction = leaseBroken;
        sa.sa_flags = SA_SIGINFO | SA_RESTART;
        sigemptyset(&sa.sa_mask);
        return sigaction(chosen, &sa, nullptr) == 0 ? chosen : 0;
    }();
    return sig;
}
#endif

}  // namespace

int holdAgainstOthers(FILE* f, int* held) {
    *held = -1;
#ifdef F_SETLEASE
    const int sig = leaseSignal();
    if (sig == 0)
        return ENOTSUP;
    // The signal names the descriptor the lease was taken on: it is kept
    // open for as long as the lease, unlike the stream's.
    const int fd = fcntl(fileno(f), F_DUPFD_CLOEXEC, 3);
    if (fd < 0)
        return errno;
    // A read lease: only a program that opens the file for writing (or
    // truncates it) can change it, and only such an open breaks the lease,
    // so that a look by a file manager or a backup does not stop a conversion.
    if (fcntl(fd, F_SETSIG, sig) == 0 && fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
        *held = fd;
        return 0;
    }
    const int error = errno == EAGAIN || errno == EBUSY ? EWOULDBLOCK : ENOTSUP;
    close(fd);
    return error;
#else
    (void)f;
    return ENOTSUP;
#endif
}

bool stillHeld(int held) {
#ifdef F_SETLEASE
    return held >= 0 && fcntl(held, F_GETLEASE) == F_RDLCK;
#else
    (void)held;
    return false;
#endif
}

int addName(const std::string& path, const std::string& to) {
    const At a = locate(path), b = locate(to);
    if (linkat(a.dir(), a.c(), b.dir(), b.c(), 0) == 0)
        return 0;
    return errno == EPERM || errno == EOPNOTSUPP || errno == EXDEV || errno == EMLINK ? ENOTSUP : errno;
}

int copyMetadata(const std::string& model, FILE* f) {
    struct stat st;
    const At at = locate(model);
    if (fstatat(at.dir(), at.c(), &st, at.statFlags(true)) != 0)
        return errno;
    if (S_ISLNK(st.st_mode))
        return ELOOP;  // a link's own mode lets everyone in
    // In a held folder, by the folder's entry in /proc: no *at form for
    // extended attributes, and the link form follows none.
    const std::string attributesOf = at.held() ? procEntryOf(at.dir()) + "/" + at.name : model;
    auto listOf = at.held() ? llistxattr : listxattr;
    auto valueOf = at.held() ? lgetxattr : getxattr;
    const int fd = fileno(f);
    // Owner before permissions: a change of owner clears set-id bits.
    if (fchown(fd, st.st_uid, st.st_gid) != 0)
        (void)fchown(fd, static_cast<uid_t>(-1), st.st_gid);  // a group of ours, at least
    if (fchmod(fd, st.st_mode & 07777) != 0) {
        // A card's FAT keeps no modes: one fixed by the mount is no loss, as long
        // as it lets no one in whom the save's own mode keeps out.
        const int error = errno;
        struct stat now;
        const bool unstorable = error == ENOSYS || error == ENOTSUP || error == EOPNOTSUPP || error == EPERM;
        if (!unstorable || fstat(fd, &now) != 0 || (now.st_mode & 07777 & ~(st.st_mode & 07777)) != 0)
            return error;
    }
    // ACLs travel as extended attributes; those we may not set stay behind.
    ssize_t length = listOf(attributesOf.c_str(), nullptr, 0);
    if (length <= 0)
        return 0;
    std::vector<char> names(static_cast<size_t>(length));
    length = listOf(attributesOf.c_str(), names.data(), names.size());
    for (ssize_t at = 0; at < length;) {
        const char* name = names.data() + at;
        at += static_cast<ssize_t>(std::char_traits<char>::length(name)) + 1;
        const ssize_t size = valueOf(attributesOf.c_str(), name, nullptr, 0);
        if (size < 0)
            continue;
        std::vector<char> value(static_cast<size_t>(size) + 1);
        const ssize_t got = valueOf(attributesOf.c_str(), name, value.data(), value.size());
        if (got >= 0)
            (void)fsetxattr(fd, name, value.data(), static_cast<size_t>(got), 0);
    }
    return 0;
}

bool writable(const std::string& path, const FileInfo& info) {
    const At at = locate(path);
    return (info.mode & 0222) != 0 && faccessat(at.dir(), at.c(), W_OK, AT_EACCESS | at.statFlags(true)) == 0;
}

bool ownedByUser(const FileInfo& info) {
    return info.owner == geteuid();
}

bool ownedAlone(const FileInfo& info, const FileInfo& model) {
    const bool groupAsModel = (model.mode & S_IWGRP) != 0 && model.group == info.group;
    return info.owner == geteuid() && info.links == 1 && (info.mode & S_IWOTH) == 0 &&
           ((info.mode & S_IWGRP) == 0 || groupAsModel);
}

int resolveLinks(std::string& path, FileInfo* info, bool* exists) {
    for (int hop = 0; hop < 40; ++hop) {
        struct stat st;
        const At at = locate(path);
        if (fstatat(at.dir(), at.c(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            *exists = false;
            return 0;
        }
        if (!S_ISLNK(st.st_mode)) {
            *exists = true;
            *info = infoFrom(st);
            return 0;
        }
        if (at.held())
            return ELOOP;
        // A link another user planted in a shared folder leads where they
        // choose, with our rights.
        struct stat folder;
        if (st.st_uid != geteuid() && stat(folderOf(path).c_str(), &folder) == 0 &&
            (folder.st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH) && st.st_uid != folder.st_uid)
            return EACCES;
        std::string target(4096, '\0');
        for (;;) {
            const ssize_t n = readlink(path.c_str(), &target[0], target.size());
            if (n < 0)
                return errno;
            if (static_cast<size_t>(n) < target.size()) {
                target.resize(static_cast<size_t>(n));
                break;
            }
            target.resize(target.size() * 2);
        }
        path = !target.empty() && target[0] == '/' ? target : folderOf(path) + "/" + target;
    }
    return ELOOP;
}

bool isSeparator(char c) {
    return c == '/';
}

std::string joinPath(const std::string& dir, const std::string& name) {
    if (dir.empty())
        return name;
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}

size_t longestPath() {
    return PATH_MAX;
}

int makeFolders(const std::string& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    return ec ? ec.value() : 0;
}

std::string errorText(int error) {
    return std::strerror(error);
}

bool isDeviceName(const std::string&) {
    return false;
}

std::string folderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::string heldKeyOf(const std::string& dir) {
    return folderOf(joinPath(dir, "x"));
}

namespace {

// One more hold on a folder in the registry: false when it is not there.
bool holdAgain(const std::string& key, const FileId& id, int* error) {
    auto& held = heldFolders();
    const auto found = held.find(key);
    if (found == held.end())
        return false;
    *error = found->second.id != id ? ESTALE : 0;
    if (*error == 0)
        ++found->second.holds;
    return true;
}

}  // namespace

int holdFolder(const std::string& dir, const FileId& id, std::string* key_) {
    const std::string key = heldKeyOf(dir);
    int error = 0;
    {
        std::lock_guard<std::mutex> lock(heldLock);
        if (holdAgain(key, id, &error)) {
            if (error == 0)
                *key_ = key;
            return error;
        }
    }
    // By its path, the once: what it leads to now must be the folder seen.
    // Opened outside the lock, which every other thread's lookups need.
    auto folder = std::make_shared<Descriptor>();
    folder->fd = aboveStandard(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder->fd < 0)
        return errno == ENOENT || errno == ENOTDIR ? ESTALE : errno;
    struct stat st;
    if (fstat(folder->fd, &st) != 0)
        return errno;
    if (infoFrom(st).id != id)
        return ESTALE;
    std::lock_guard<std::mutex> lock(heldLock);
    // Another thread may have taken it in meanwhile: its descriptor serves.
    if (holdAgain(key, id, &error)) {
        if (error == 0)
            *key_ = key;
        return error;
    }
    HeldFolder entry;
    entry.folder = std::move(folder);
    entry.id = id;
    entry.holds = 1;
    heldFolders().emplace(key, std::move(entry));
    *key_ = key;
    heldChanges.fetch_add(1, std::memory_order_release);
    holding.fetch_add(1, std::memory_order_release);
    return 0;
}

void releaseFolder(const std::string& key) noexcept {
    std::shared_ptr<const Descriptor> last;  // closed outside the lock
    std::lock_guard<std::mutex> lock(heldLock);
    auto& held = heldFolders();
    const auto found = held.find(key);
    if (found != held.end() && --found->second.holds == 0) {
        last = std::move(found->second.folder);
        held.erase(found);
        heldChanges.fetch_add(1, std::memory_order_release);
        holding.fetch_sub(1, std::memory_order_release);
    }
}

std::string baseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

int seek(FILE* f, int64_t offset, int whence) {
    return fseeko(f, static_cast<off_t>(offset), whence) == 0 ? 0 : errno;
}

int64_t tell(FILE* f) {
    return static_cast<int64_t>(ftello(f));
}

}  // namespace os
}  // namespace platform

// ---- walking a tree of folders ---------------------------------------------

#include <dirent.h>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>

namespace platform {

namespace {

// How many folders stay open while their subfolders are walked; deeper ones
// are reopened from below, at two calls each. A quarter of the descriptors
// this process may have at most: the rest are the work's.
size_t heldLevels() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return 16;
    return std::max<size_t>(1, std::min<size_t>(16, static_cast<size_t>(limit.rlim_cur / 4)));
}

FileType kindOf(unsigned char type) {
    switch (type) {
    case DT_REG: return FileType::regular;
    case DT_DIR: return FileType::directory;
    case DT_LNK: return FileType::symlink;
    case DT_FIFO: return FileType::fifo;
    default: return FileType::other;
    }
}

// Takes the descriptor of a folder and makes it a stream, closing it when
// that fails.
int folderStream(int fd, DIR** dir) {
    *dir = fdopendir(fd);
    if (*dir == nullptr) {
        const int error = errno;
        close(fd);
        return error;
    }
    return 0;
}

// The system's walk, which FolderWalk describes.
class SystemWalk final : public FolderWalker {
public:
    SystemWalk() = default;
    ~SystemWalk() override;
    SystemWalk(const SystemWalk&) = delete;
    SystemWalk& operator=(const SystemWalk&) = delete;
    int start(const std::string& path) override;
    int list(std::vector<FolderEntry>* entries) override;
    int lookAt(FolderEntry* entry) override;
    int enter(const std::string& name, FileInfo* info) override;
    int leave() override;

private:
    struct Level {
        DIR* dir = nullptr;  // null while closed to spare descriptors, or lost
        FileId id;           // what a reopened folder must be
    };
    std::vector<Level> levels;  // the last is the current folder
    size_t held = 1;            // levels kept open above the current one
};

SystemWalk::~SystemWalk() {
    for (Level& level : levels)
        if (level.dir != nullptr)
            closedir(level.dir);
}

int SystemWalk::start(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    Level top;
    if (const int error = folderStream(fd, &top.dir))
        return error;
    // The top is never closed before the end, so it needs no identity.
    levels.push_back(top);
    held = heldLevels();
    return 0;
}

int SystemWalk::list(std::vector<FolderEntry>* entries) {
    entries->clear();
    if (levels.empty() || levels.back().dir == nullptr)
        return ESTALE;
    DIR* dir = levels.back().dir;
    for (;;) {
        errno = 0;
        const struct dirent* d = readdir(dir);
        if (d == nullptr) {
            if (errno != 0)
                return errno;
            break;
        }
        if (d->d_name[0] == '.' && (d->d_name[1] == '\0' || (d->d_name[1] == '.' && d->d_name[2] == '\0')))
            continue;
        FolderEntry e;
        e.name = d->d_name;
        if (d->d_type == DT_UNKNOWN) {
            // Some file systems do not say; the look then also serves lookAt.
            e.lookError = lookAt(&e);
        } else {
            e.kind = kindOf(d->d_type);
        }
        entries->push_back(std::move(e));
    }
    return 0;
}

int SystemWalk::lookAt(FolderEntry* entry) {
    if (entry->described)
        return 0;
    if (levels.empty() || levels.back().dir == nullptr)
        return ESTALE;
    struct stat st;
    if (fstatat(dirfd(levels.back().dir), entry->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    entry->info = os::infoFrom(st);
    entry->kind = entry->info.kind;
    entry->described = true;
    return 0;
}

int SystemWalk::enter(const std::string& name, FileInfo* info) {
    if (levels.empty() || levels.back().dir == nullptr)
        return ESTALE;
    const int fd = openat(dirfd(levels.back().dir), name.c_str(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        const int error = errno;
        close(fd);
        return error;
    }
    Level level;
    if (const int error = folderStream(fd, &level.dir))
        return error;
    *info = os::infoFrom(st);
    level.id = info->id;
    levels.push_back(level);
    if (levels.size() > held + 1) {
        Level& above = levels[levels.size() - 2];
        closedir(above.dir);
        above.dir = nullptr;
    }
    return 0;
}

int SystemWalk::leave() {
    if (levels.size() < 2)
        return EINVAL;
    Level& below = levels.back();
    Level& above = levels[levels.size() - 2];
    int error = 0;
    if (above.dir == nullptr) {
        // ".." of the open folder is where it is now; only the same folder
        // may be taken for the one it was.
        const int fd = below.dir == nullptr
                           ? -1
                           : openat(dirfd(below.dir), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        struct stat st;
        if (fd < 0) {
            error = below.dir == nullptr ? ESTALE : errno;
        } else if (fstat(fd, &st) != 0) {
            error = errno;
            close(fd);
        } else if (os::infoFrom(st).id != above.id) {
            error = ESTALE;
            close(fd);
        } else {
            error = folderStream(fd, &above.dir);
        }
    }
    if (below.dir != nullptr)
        closedir(below.dir);
    levels.pop_back();
    return error;
}

}  // namespace

namespace os {

std::unique_ptr<FolderWalker> walkFolders() {
    return std::make_unique<SystemWalk>();
}

}  // namespace os
}  // namespace platform

// ---- the process and its terminal --------------------------------------------

namespace platform {

void holdStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        // The lowest free number is this one, the lower ones being open.
        const int held = open("/dev/null", (fd == 0 ? O_WRONLY : O_RDONLY) | O_NOCTTY);
        if (held >= 0 && held != fd) {
            dup2(held, fd);
            close(held);
        }
    }
}

void failWritesPastSizeLimit() {
    std::signal(SIGXFSZ, SIG_IGN);
}

void prepareProcess() {
    holdStandardDescriptors();
    failWritesPastSizeLimit();

    // A batch keeps each file of its groups open until the group's last
    // sync: take the descriptors this user may have, not the default few.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }

    // Every file of a batch needs blocks of much the same sizes: keep freed
    // ones for the next file instead of faulting in fresh pages each time.
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
}

std::vector<std::string> arguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

size_t openFileLimit() {
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY)
        return SIZE_MAX;
    return static_cast<size_t>(files.rlim_cur);
}

Terminal terminalOf(FILE* f) {
    return isatty(fileno(f)) == 1 ? Terminal::escapes : Terminal::none;
}

namespace {

constexpr int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction previous[3];

}  // namespace

InterruptCatcher::InterruptCatcher(void (*handler)(int)) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sa.sa_flags = static_cast<int>(SA_RESETHAND);  // the second one kills
    sigemptyset(&sa.sa_mask);
    for (size_t k = 0; k < 3; ++k)
        sigaction(kInterrupts[k], &sa, &previous[k]);
}

InterruptCatcher::~InterruptCatcher() {
    for (size_t k = 0; k < 3; ++k)
        sigaction(kInterrupts[k], &previous[k], nullptr);
}

void endByInterrupt(int sig) {
    std::fflush(nullptr);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
    std::_Exit(128 + sig);
}

}  // namespace platform
