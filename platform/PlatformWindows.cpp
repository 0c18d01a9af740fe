// The seam on Windows: every name goes to the wide-character API as UTF-16
// converted from UTF-8, so that any name a person can give is found; files
// are opened with every sharing mode, so that a file open here can still be
// renamed or replaced, as on POSIX systems. What Windows lacks (a sync of a
// whole volume, files without a name, /proc) answers ENOTSUP, and the layer
// takes its plain path: a sync of each file and a named temporary.
#include "Platform.h"
#include "SystemFiles.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <aclapi.h>
#include <shellapi.h>

#include <fcntl.h>
#include <io.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

static_assert(sizeof(off_t) == 8, "saves and containers past 2 GiB need 64-bit offsets (_FILE_OFFSET_BITS=64)");

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif
#ifndef IO_REPARSE_TAG_SYMLINK
#define IO_REPARSE_TAG_SYMLINK 0xA000000CL
#endif
#ifndef IO_REPARSE_TAG_MOUNT_POINT
#define IO_REPARSE_TAG_MOUNT_POINT 0xA0000003L
#endif
#ifndef STATUS_CONTROL_C_EXIT
#define STATUS_CONTROL_C_EXIT 0xC000013AL
#endif

namespace platform {
namespace os {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

int errnoOf(DWORD error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:  // characters no Windows name may hold: no such file
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_PATHNAME:
    case ERROR_NOT_READY:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_PRIVILEGE_NOT_HELD:
    case ERROR_CURRENT_DIRECTORY:
        return EACCES;
    case ERROR_SHARING_VIOLATION:
    case ERROR_BUSY:
        return EBUSY;
    case ERROR_LOCK_VIOLATION:
    case ERROR_IO_PENDING:
        return EWOULDBLOCK;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return EEXIST;
    case ERROR_FILENAME_EXCED_RANGE:
        return ENAMETOOLONG;
    case ERROR_DIRECTORY:
        return ENOTDIR;
    case ERROR_DIR_NOT_EMPTY:
        return ENOTEMPTY;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_FILE_TOO_LARGE:
        return EFBIG;
    case ERROR_WRITE_PROTECT:
        return EROFS;
    case ERROR_NOT_SAME_DEVICE:
        return EXDEV;
    case ERROR_TOO_MANY_OPEN_FILES:
        return EMFILE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return ENOMEM;
    case ERROR_CANT_RESOLVE_FILENAME:
        return ELOOP;
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION:
        return ENOTSUP;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
        return EPIPE;
    case ERROR_INVALID_PARAMETER:
        return EINVAL;
    default:
        return EIO;
    }
}

int lastError() {
    return errnoOf(GetLastError());
}

std::wstring widen(const std::string& s) {
    if (s.empty())
        return std::wstring();
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), &w[0], n);
    return w;
}

std::string narrow(const wchar_t* w, size_t length) {
    if (length == 0)
        return std::string();
    const int n = WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(length), &s[0], n, nullptr, nullptr);
    return s;
}

std::string narrow(const std::wstring& w) {
    return narrow(w.data(), w.size());
}

// The name as the wide API takes it. Past MAX_PATH only the "\\?\" form of a
// full path reaches the file, and that form takes no '/' and no "..": the
// full path is worked out first, which settles both.
std::wstring systemName(const std::string& path) {
    std::wstring w = widen(path);
    if (w.size() < MAX_PATH - 12 || w.compare(0, 4, L"\\\\?\\") == 0)
        return w;
    const DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
    if (n == 0)
        return w;
    std::wstring full(n, L'\0');
    const DWORD got = GetFullPathNameW(w.c_str(), n, &full[0], nullptr);
    if (got == 0 || got >= n)
        return w;
    full.resize(got);
    if (full.compare(0, 2, L"\\\\") == 0)
        return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

HANDLE handleOf(int fd) {
    return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

HANDLE handleOf(FILE* f) {
    return handleOf(_fileno(f));
}

int openHandle(const std::string& path, DWORD access, DWORD share, DWORD disposition, DWORD flags, HANDLE* h) {
    *h = CreateFileW(systemName(path).c_str(), access, share, nullptr, disposition, flags, nullptr);
    return *h == INVALID_HANDLE_VALUE ? lastError() : 0;
}

// Wraps a handle in a descriptor and a stream, closing it when that fails.
int streamOf(HANDLE h, int access, const char* mode, FILE** f) {
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), access | _O_BINARY);
    if (fd < 0) {
        CloseHandle(h);
        return EMFILE;
    }
    *f = _fdopen(fd, mode);
    if (*f == nullptr) {
        const int error = errno != 0 ? errno : EMFILE;
        _close(fd);
        return error;
    }
    return 0;
}

int64_t nanoseconds(const FILETIME& t) {
    return static_cast<int64_t>((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime) * 100;
}

int64_t nanoseconds(const LARGE_INTEGER& t) {
    return static_cast<int64_t>(t.QuadPart) * 100;
}

bool isLinkTag(DWORD tag) {
    return tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT;
}

// What the open handle is. A symbolic link or a junction is a link only
// when the handle was opened on it rather than through it.
int infoOf(HANDLE h, FileInfo* info) {
    FileInfo r;
    const DWORD type = GetFileType(h);
    if (type != FILE_TYPE_DISK) {
        r.kind = type == FILE_TYPE_PIPE ? FileType::fifo : FileType::other;
        *info = r;
        return 0;
    }
    BY_HANDLE_FILE_INFORMATION bh;
    if (!GetFileInformationByHandle(h, &bh))
        return lastError();
    r.kind = (bh.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? FileType::directory : FileType::regular;
    if ((bh.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        FILE_ATTRIBUTE_TAG_INFO tag;
        if (GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) && isLinkTag(tag.ReparseTag))
            r.kind = FileType::symlink;
    }
    r.size = (static_cast<uint64_t>(bh.nFileSizeHigh) << 32) | bh.nFileSizeLow;
    r.id.volume = bh.dwVolumeSerialNumber;
    r.id.index = (static_cast<uint64_t>(bh.nFileIndexHigh) << 32) | bh.nFileIndexLow;
    const bool readOnly = (bh.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
    r.mode = r.kind == FileType::directory ? 0777 : (readOnly ? 0444 : 0666);
    r.links = bh.nNumberOfLinks;
    r.modifiedNs = nanoseconds(bh.ftLastWriteTime);
    FILE_BASIC_INFO basic;
    r.changedNs = GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) ? nanoseconds(basic.ChangeTime)
                                                                                        : r.modifiedNs;
    *info = r;
    return 0;
}

// Opened for its attributes only, which no other program's sharing mode keeps us from.
int describeName(const std::string& path, bool followLinks, FileInfo* info) {
    HANDLE h;
    const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (followLinks ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    if (const int error = openHandle(path, FILE_READ_ATTRIBUTES, kShareAll, OPEN_EXISTING, flags, &h))
        return error;
    const int error = infoOf(h, info);
    CloseHandle(h);
    return error;
}

bool isFolderName(const std::string& path) {
    const DWORD attributes = GetFileAttributesW(systemName(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Where the name of a root ends: "C:", "C:\", "\", "\\server\share\".
size_t rootLength(const std::string& path) {
    if (path.size() >= 2 && path[1] == ':' &&
        ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')))
        return path.size() > 2 && isSeparator(path[2]) ? 3 : 2;
    if (path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1])) {
        size_t at = 2;
        for (int part = 0; part < 2 && at < path.size(); ++part) {
            while (at < path.size() && !isSeparator(path[at]))
                ++at;
            if (at < path.size())
                ++at;
        }
        return at;
    }
    return !path.empty() && isSeparator(path[0]) ? 1 : 0;
}

size_t lastSeparator(const std::string& path) {
    return path.find_last_of("/\\");
}

}  // namespace

int fileInfo(const std::string& path, bool followLinks, FileInfo* info) {
    return describeName(path, followLinks, info);
}

int fileInfo(FILE* f, FileInfo* info) {
    return infoOf(handleOf(f), info);
}

int fileInfo(int fd, FileInfo* info) {
    return infoOf(handleOf(fd), info);
}

namespace {

// A regular file's handle, for reading.
int openToRead(const std::string& path, HANDLE* h) {
    const DWORD attributes = GetFileAttributesW(systemName(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return lastError();  // most reads find no work file: spare the open
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return EISDIR;
    if (const int error = openHandle(path, GENERIC_READ, kShareAll, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, h))
        return error;
    FileInfo info;
    if (infoOf(*h, &info) != 0 || info.kind != FileType::regular) {
        CloseHandle(*h);
        return info.kind == FileType::directory ? EISDIR : EINVAL;
    }
    return 0;
}

}  // namespace

int openForReading(const std::string& path, FILE** f) {
    HANDLE h = INVALID_HANDLE_VALUE;
    if (const int error = openToRead(path, &h))
        return error;
    return streamOf(h, _O_RDONLY, "rb", f);
}

int createExclusive(const std::string& path, FILE** f) {
    HANDLE h;
    if (const int error = openHandle(path, GENERIC_READ | GENERIC_WRITE, kShareAll, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, &h))
        return error;
    return streamOf(h, _O_RDWR, "w+b", f);
}

int createUnnamed(const std::string&, FILE**) {
    return ENOTSUP;
}

int openForReading(const std::string& path, int* fd) {
    *fd = -1;
    HANDLE h = INVALID_HANDLE_VALUE;
    if (const int error = openToRead(path, &h))
        return error;
    const int opened = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
    if (opened < 0) {
        CloseHandle(h);
        return EMFILE;
    }
    *fd = opened;
    return 0;
}

int readFully(int fd, uint8_t* into, size_t n, size_t* got) {
    *got = 0;
    while (*got < n) {
        const unsigned piece = static_cast<unsigned>(std::min<size_t>(n - *got, 1u << 30));
        const int r = _read(fd, into + *got, piece);
        if (r < 0)
            return errno;
        if (r == 0)
            break;
        *got += static_cast<size_t>(r);
    }
    return 0;
}

int seekTo(int fd, int64_t offset) {
    return _lseeki64(fd, offset, SEEK_SET) == offset ? 0 : errno;
}

int createUnnamed(const std::string&, int* fd) {
    *fd = -1;
    return ENOTSUP;
}

int writeFully(int fd, const uint8_t* data, size_t n) {
    while (n > 0) {
        const unsigned piece = static_cast<unsigned>(std::min<size_t>(n, 1u << 30));
        const int put = _write(fd, data, piece);
        if (put < 0)
            return errno;
        if (put == 0)
            return ENOSPC;
        data += put;
        n -= static_cast<size_t>(put);
    }
    return 0;
}

int truncate(int fd) {
    if (_chsize_s(fd, 0) != 0)
        return errno;
    return _lseeki64(fd, 0, SEEK_SET) == 0 ? 0 : errno;
}

int linkNew(FILE*, const std::string&, Durable) {
    return ENOTSUP;
}

int linkNew(int, const std::string&, Durable) {
    return ENOTSUP;
}

int openWorkFile(const std::string& path, FILE** f, bool* created) {
    HANDLE h = INVALID_HANDLE_VALUE;
    const DWORD access = GENERIC_READ | GENERIC_WRITE;
    // Between the create that finds the name taken and the open of what took
    // it, its holder may rename it onto its save: the name is free again.
    for (int attempt = 0; h == INVALID_HANDLE_VALUE && attempt < 16; ++attempt) {
        int error = openHandle(path, access, kShareAll, CREATE_NEW, FILE_FLAG_OPEN_REPARSE_POINT, &h);
        *created = error == 0;
        if (error == 0)
            break;
        if (error != EEXIST)
            return error == EACCES && isFolderName(path) ? EISDIR : error;
        error = openHandle(path, access, kShareAll, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, &h);
        if (error == EACCES && isFolderName(path))
            return EISDIR;
        if (error != 0 && error != ENOENT)
            return error;
    }
    if (h == INVALID_HANDLE_VALUE)
        return ENOENT;
    if (!*created) {
        FileInfo info;
        const int error = infoOf(h, &info);
        if (error != 0 || info.kind != FileType::regular) {
            CloseHandle(h);
            if (error != 0)
                return error;
            return info.kind == FileType::symlink ? ELOOP : info.kind == FileType::directory ? EISDIR : EINVAL;
        }
    }
    return streamOf(h, _O_RDWR, "r+b", f);
}

int openSpecialForWriting(const std::string& path, bool, FILE** f) {
    HANDLE h;
    if (const int error = openHandle(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0, &h))
        return error;
    return streamOf(h, _O_WRONLY, "wb", f);
}

int tryLock(FILE* f) {
    // Windows locks are mandatory: one byte far beyond any save is taken, so
    // that a reader of the work file is never kept from its bytes.
    OVERLAPPED at{};
    at.Offset = 0xFFFFFFFE;
    at.OffsetHigh = 0x7FFFFFFF;
    if (!LockFileEx(handleOf(f), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at))
        return lastError();
    return 0;
}

bool stillNames(const std::string& path, FILE* f) {
    return stillNames(path, _fileno(f));
}

bool stillNames(const std::string& path, int fd) {
    FileInfo named, open;
    return describeName(path, false, &named) == 0 && os::fileInfo(fd, &open) == 0 && named.id == open.id;
}

int park(FILE* f, int* fd) {
    *fd = -1;
    if (std::fflush(f) != 0)
        return errno;
    // The copy shares the open file and its lock, which lasts while either is open.
    *fd = _dup(_fileno(f));
    if (*fd < 0)
        return errno;  // the stream stays the caller's, to tidy up with
    std::fclose(f);
    return 0;
}

int unpark(int fd, FILE** f) {
    *f = _fdopen(fd, "r+b");
    if (*f != nullptr)
        return 0;
    const int error = errno;
    _close(fd);
    return error;
}

void closeDescriptor(int fd) {
    if (fd >= 0)
        _close(fd);
}

int syncFile(int fd) {
    if (!FlushFileBuffers(handleOf(fd))) {
        const int error = lastError();
        return error == ENOTSUP || error == EINVAL ? 0 : error;
    }
    return 0;
}

int flushAndSync(FILE* f) {
    if (std::fflush(f) != 0)
        return errno;
    return syncFile(_fileno(f));
}

int truncate(FILE* f) {
    if (std::fflush(f) != 0)
        return errno;
    const HANDLE h = handleOf(f);
    LARGE_INTEGER zero{};
    if (!SetFilePointerEx(h, zero, nullptr, FILE_BEGIN) || !SetEndOfFile(h))
        return lastError();
    std::rewind(f);
    return 0;
}

int flush(FILE* f) {
    return std::fflush(f) == 0 ? 0 : errno;
}

// A volume is synced whole only by its administrator: each file is synced.
bool syncsWholeVolume(int) {
    return false;
}

bool inMemory(int) {
    return false;
}

int syncVolume(int) {
    return ENOTSUP;
}

int syncVolumeOf(const std::string&) {
    return ENOTSUP;
}

int openFolder(const std::string&, int* fd) {
    *fd = -1;
    return ENOTSUP;
}

int replace(const std::string& from, const std::string& to, Durable durable) {
    // Write-through: the rename is on the disk when it returns.
    const DWORD flags = MOVEFILE_REPLACE_EXISTING | (durable == Durable::now ? MOVEFILE_WRITE_THROUGH : 0);
    if (!MoveFileExW(systemName(from).c_str(), systemName(to).c_str(), flags))
        return lastError();
    return 0;
}

int placeNew(const std::string& from, const std::string& to, Durable durable) {
    const DWORD flags = durable == Durable::now ? MOVEFILE_WRITE_THROUGH : 0;
    if (!MoveFileExW(systemName(from).c_str(), systemName(to).c_str(), flags))
        return lastError();
    return 0;
}

int removeFile(const std::string& path) {
    return DeleteFileW(systemName(path).c_str()) ? 0 : lastError();
}

namespace {

// The rules given to the file itself, as its ACLs on POSIX systems: those it
// inherits from its folder it gets there anyway. Best effort, as there.
void copyAccessRules(const std::string& model, HANDLE to) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetNamedSecurityInfoW(systemName(model).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS)
        return;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    const bool isProtected = GetSecurityDescriptorControl(sd, &control, &revision) && (control & SE_DACL_PROTECTED) != 0;
    ACL_SIZE_INFORMATION size{};
    std::vector<uint8_t> own;
    bool anyOwn = false;
    if (dacl != nullptr && GetAclInformation(dacl, &size, sizeof size, AclSizeInformation)) {
        own.resize(size.AclBytesInUse + sizeof(ACL));
        PACL rules = reinterpret_cast<PACL>(own.data());
        InitializeAcl(rules, static_cast<DWORD>(own.size()), ACL_REVISION_DS);
        for (DWORD i = 0; i < size.AceCount; ++i) {
            void* ace = nullptr;
            if (!GetAce(dacl, i, &ace))
                continue;
            const ACE_HEADER* header = static_cast<const ACE_HEADER*>(ace);
            if (isProtected || (header->AceFlags & INHERITED_ACE) == 0) {
                anyOwn = AddAce(rules, ACL_REVISION_DS, MAXDWORD, ace, header->AceSize) || anyOwn;
            }
        }
    }
    // Only a file with rules of its own needs them set: the rest is inherited.
    if (anyOwn || isProtected) {
        const HANDLE writer = ReOpenFile(to, WRITE_DAC, kShareAll, 0);
        if (writer != INVALID_HANDLE_VALUE) {
            const SECURITY_INFORMATION what =
                DACL_SECURITY_INFORMATION |
                (isProtected ? PROTECTED_DACL_SECURITY_INFORMATION : UNPROTECTED_DACL_SECURITY_INFORMATION);
            (void)SetSecurityInfo(writer, SE_FILE_OBJECT, what, nullptr, nullptr,
                                  isProtected ? dacl : reinterpret_cast<PACL>(own.data()), nullptr);
            CloseHandle(writer);
        }
    }
    LocalFree(sd);
}

}  // namespace

int copyMetadata(const std::string& model, FILE* f) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(systemName(model).c_str(), GetFileExInfoStandard, &data))
        return lastError();
    if (std::fflush(f) != 0)
        return errno;
    // What Windows keeps beside the bytes: the attributes a person sets (not
    // read-only, which a save being converted never is) and when it was made.
    FILE_BASIC_INFO basic{};
    basic.CreationTime.LowPart = data.ftCreationTime.dwLowDateTime;
    basic.CreationTime.HighPart = static_cast<LONG>(data.ftCreationTime.dwHighDateTime);
    const DWORD kept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                       FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    basic.FileAttributes = (data.dwFileAttributes & kept) != 0 ? (data.dwFileAttributes & kept) : FILE_ATTRIBUTE_NORMAL;
    (void)SetFileInformationByHandle(handleOf(f), FileBasicInfo, &basic, sizeof basic);
    copyAccessRules(model, handleOf(f));
    return 0;
}

bool writable(const std::string&, const FileInfo& info) {
    return (info.mode & 0222) != 0;
}

bool ownedByUser(const FileInfo&) {
    return true;
}

bool ownedAlone(const FileInfo& info, const FileInfo&) {
    return info.links == 1;  // owners and others' rights are not told here
}

int resolveLinks(std::string& path, FileInfo* info, bool* exists) {
    FileInfo own;
    if (describeName(path, false, &own) != 0) {
        *exists = false;
        return 0;
    }
    if (own.kind != FileType::symlink) {
        *exists = true;
        *info = own;
        return 0;
    }
    HANDLE h;
    if (openHandle(path, FILE_READ_ATTRIBUTES, kShareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, &h) != 0) {
        *exists = false;  // a link that leads nowhere
        return 0;
    }
    std::wstring final(MAX_PATH, L'\0');
    DWORD n = GetFinalPathNameByHandleW(h, &final[0], static_cast<DWORD>(final.size()), FILE_NAME_NORMALIZED);
    if (n >= final.size()) {
        final.resize(n + 1);
        n = GetFinalPathNameByHandleW(h, &final[0], static_cast<DWORD>(final.size()), FILE_NAME_NORMALIZED);
    }
    int error = n == 0 || n >= final.size() ? lastError() : infoOf(h, info);
    CloseHandle(h);
    if (error != 0)
        return error;
    final.resize(n);
    if (final.compare(0, 8, L"\\\\?\\UNC\\") == 0)
        final = L"\\\\" + final.substr(8);
    else if (final.compare(0, 4, L"\\\\?\\") == 0)
        final = final.substr(4);
    path = narrow(final);
    *exists = true;
    return 0;
}

bool isSeparator(char c) {
    return c == '/' || c == '\\';
}

std::string folderOf(const std::string& path) {
    const size_t root = rootLength(path);
    const size_t slash = lastSeparator(path);
    if (slash == std::string::npos || slash < root) {
        if (root == 0)
            return ".";
        // "C:name" is in the current folder of drive C.
        return root == 2 && path.size() > 2 ? path.substr(0, 2) + "." : path.substr(0, root);
    }
    if (slash + 1 == root)
        return path.substr(0, root);
    return path.substr(0, slash);
}

std::string baseName(const std::string& path) {
    const size_t slash = lastSeparator(path);
    if (slash != std::string::npos)
        return path.substr(slash + 1);
    return rootLength(path) == 2 ? path.substr(2) : path;
}

std::string joinPath(const std::string& dir, const std::string& name) {
    if (dir.empty())
        return name;
    if (isSeparator(dir.back()) || (dir.size() == 2 && rootLength(dir) == 2))
        return dir + name;
    return dir + "\\" + name;
}

size_t longestPath() {
    return 32767;
}

int makeFolders(const std::string& path) {
    if (CreateDirectoryW(systemName(path).c_str(), nullptr))
        return 0;
    int error = lastError();
    if (error == EEXIST)
        return isFolderName(path) ? 0 : EEXIST;
    if (error != ENOENT)
        return error;
    const std::string above = folderOf(path);
    if (above == path || above == "." || above.size() <= rootLength(path))
        return error;
    if ((error = makeFolders(above)) != 0)
        return error;
    if (CreateDirectoryW(systemName(path).c_str(), nullptr))
        return 0;
    error = lastError();
    return error == EEXIST && isFolderName(path) ? 0 : error;
}

bool isDeviceName(const std::string& path) {
    // Windows looks at the name up to its first dot (or a stream's colon),
    // trailing spaces dropped: "aux .srm.sav" is the device too.
    std::string stem = baseName(path);
    stem = stem.substr(0, stem.find_first_of(".:"));
    while (!stem.empty() && stem.back() == ' ')
        stem.pop_back();
    for (char& c : stem)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL")
        return true;
    return stem.size() == 4 && (stem.compare(0, 3, "COM") == 0 || stem.compare(0, 3, "LPT") == 0) &&
           stem[3] >= '1' && stem[3] <= '9';
}

std::string errorText(int error) {
    // The C library here words them its own way; these are the words the
    // program uses everywhere.
    switch (error) {
    case ENOENT: return "No such file or directory";
    case EACCES: return "Permission denied";
    case EEXIST: return "File exists";
    case EISDIR: return "Is a directory";
    case ENOTDIR: return "Not a directory";
    case ENAMETOOLONG: return "File name too long";
    case ENOSPC: return "No space left on device";
    case EROFS: return "Read-only file system";
    case EBUSY: return "Device or resource busy";
    case EIO: return "Input/output error";
    case EMFILE: return "Too many open files";
    case ENOMEM: return "Cannot allocate memory";
    case EXDEV: return "Invalid cross-device link";
    case ENOTEMPTY: return "Directory not empty";
    case ELOOP: return "Too many levels of symbolic links";
    case ENOTSUP: return "Operation not supported";
    case EPIPE: return "Broken pipe";
    case EINVAL: return "Invalid argument";
    case EFBIG: return "File too large";
    case EWOULDBLOCK: return "Resource temporarily unavailable";
    case ESTALE: return "Stale file handle";
    case EBADF: return "Bad file descriptor";
    default: return std::strerror(error);
    }
}

int seek(FILE* f, int64_t offset, int whence) {
    return _fseeki64(f, offset, whence) == 0 ? 0 : errno;
}

int64_t tell(FILE* f) {
    return _ftelli64(f);
}

int descriptorOf(FILE* f) {
    return _fileno(f);
}

}  // namespace os
}  // namespace platform

// ---- walking a tree of folders ---------------------------------------------

namespace platform {
using os::infoOf;
using os::openHandle;
using os::systemName;
using os::errnoOf;
using os::narrow;
using os::isLinkTag;
using os::lastError;
using os::describeName;
using os::handleOf;

namespace {

int pinFolder(const std::string& path, bool followLinks, HANDLE* h, FileInfo* info) {
    const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (followLinks ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    if (const int error = openHandle(path, FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, flags, h))
        return error;
    int error = infoOf(*h, info);
    if (error == 0 && info->kind != FileType::directory)
        error = info->kind == FileType::symlink ? ELOOP : ENOTDIR;
    if (error != 0)
        CloseHandle(*h);
    return error;
}

}  // namespace

// A held folder is pinned: opened without FILE_SHARE_DELETE, so that no
// program can rename, move or remove it, nor any folder above it, while a
// conversion goes on in it. Its names are opened by path, which then still
// leads there.
namespace {

struct PinnedFolder {
    HANDLE pin = INVALID_HANDLE_VALUE;
    FileId id;
    size_t holds = 0;
};

std::mutex pinLock;
std::map<std::string, PinnedFolder>& pinnedFolders() {
    static std::map<std::string, PinnedFolder> pinned;
    return pinned;
}

}  // namespace

namespace os {

std::string heldKeyOf(const std::string& dir) {
    return folderOf(joinPath(dir, "x"));
}

int holdFolder(const std::string& dir, const FileId& id, std::string* key_) {
    const std::string key = heldKeyOf(dir);
    std::lock_guard<std::mutex> lock(pinLock);
    auto& pinned = pinnedFolders();
    const auto found = pinned.find(key);
    if (found != pinned.end()) {
        if (found->second.id != id)
            return ESTALE;
        ++found->second.holds;
        *key_ = key;
        return 0;
    }
    PinnedFolder entry;
    FileInfo info;
    if (const int error = pinFolder(dir, true, &entry.pin, &info))
        return error == ENOENT || error == ENOTDIR ? ESTALE : error;
    if (info.id != id) {
        CloseHandle(entry.pin);
        return ESTALE;
    }
    entry.id = id;
    entry.holds = 1;
    try {
        pinned.emplace(key, entry);
    } catch (...) {
        CloseHandle(entry.pin);
        throw;
    }
    *key_ = key;
    return 0;
}

void releaseFolder(const std::string& key) noexcept {
    std::lock_guard<std::mutex> lock(pinLock);
    auto& pinned = pinnedFolders();
    const auto found = pinned.find(key);
    if (found != pinned.end() && --found->second.holds == 0) {
        CloseHandle(found->second.pin);
        pinned.erase(found);
    }
}

}  // namespace os

namespace {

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
    // Each folder on the way down stays open without delete sharing: Windows then
    // renames neither it nor a folder above it, so the names stay good.
    struct Level {
        std::string path;
        HANDLE pin = INVALID_HANDLE_VALUE;
    };
    std::vector<Level> levels;
};

}  // namespace

namespace os {

std::unique_ptr<FolderWalker> walkFolders() {
    return std::make_unique<SystemWalk>();
}

}  // namespace os

SystemWalk::~SystemWalk() {
    for (Level& level : levels)
        if (level.pin != INVALID_HANDLE_VALUE)
            CloseHandle(level.pin);
}

int SystemWalk::start(const std::string& path) {
    Level top;
    top.path = path;
    FileInfo info;
    if (const int error = pinFolder(path, true, &top.pin, &info))
        return error;
    levels.push_back(top);
    return 0;
}

int SystemWalk::list(std::vector<FolderEntry>* entries) {
    entries->clear();
    if (levels.empty())
        return ESTALE;
    WIN32_FIND_DATAW found;
    const HANDLE find = FindFirstFileExW(systemName(joinPath(levels.back().path, "*")).c_str(), FindExInfoBasic,
                                         &found, FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_NO_MORE_FILES ? 0 : errnoOf(error);
    }
    int error = 0;
    do {
        const wchar_t* n = found.cFileName;
        if (n[0] == L'.' && (n[1] == L'\0' || (n[1] == L'.' && n[2] == L'\0')))
            continue;
        FolderEntry e;
        e.name = narrow(n, std::wcslen(n));
        const DWORD a = found.dwFileAttributes;
        if ((a & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && isLinkTag(found.dwReserved0))
            e.kind = FileType::symlink;
        else if ((a & FILE_ATTRIBUTE_DIRECTORY) != 0)
            e.kind = FileType::directory;
        else if ((a & FILE_ATTRIBUTE_DEVICE) != 0)
            e.kind = FileType::other;
        else
            e.kind = FileType::regular;
        entries->push_back(std::move(e));
    } while (FindNextFileW(find, &found));
    if (GetLastError() != ERROR_NO_MORE_FILES)
        error = lastError();
    FindClose(find);
    return error;
}

int SystemWalk::lookAt(FolderEntry* entry) {
    if (entry->described)
        return 0;
    if (levels.empty())
        return ESTALE;
    if (const int error = describeName(joinPath(levels.back().path, entry->name), false, &entry->info))
        return error;
    entry->kind = entry->info.kind;
    entry->described = true;
    return 0;
}

int SystemWalk::enter(const std::string& name, FileInfo* info) {
    if (levels.empty())
        return ESTALE;
    Level level;
    level.path = joinPath(levels.back().path, name);
    if (const int error = pinFolder(level.path, false, &level.pin, info))
        return error;
    levels.push_back(level);
    return 0;
}

int SystemWalk::leave() {
    if (levels.size() < 2)
        return EINVAL;
    CloseHandle(levels.back().pin);
    levels.pop_back();
    return 0;
}

}  // namespace platform

// ---- the process and its terminal --------------------------------------------

namespace platform {

namespace {

// What the console was before this program changed it, for the shell after.
UINT consoleCodePage = 0;
HANDLE vtConsole = INVALID_HANDLE_VALUE;
DWORD vtConsoleMode = 0;

void restoreConsole() {
    if (consoleCodePage != 0)
        SetConsoleOutputCP(consoleCodePage);
    consoleCodePage = 0;
    if (vtConsole != INVALID_HANDLE_VALUE)
        SetConsoleMode(vtConsole, vtConsoleMode);
    vtConsole = INVALID_HANDLE_VALUE;
}

void restoreAtExit() {
    static const bool registered = std::atexit(restoreConsole) == 0;
    (void)registered;
}

}  // namespace

namespace os {

int holdAgainstOthers(FILE*, int* held) {
    // No lease here: the save is read once more just before it is replaced.
    *held = -1;
    return ENOTSUP;
}

bool stillHeld(int) {
    return false;
}

// Renames there are written through as they are made.
int syncNames(const std::string&) {
    return 0;
}

// Windows swaps no two names in one step.
int exchange(const std::string&, const std::string&, Durable) {
    return ENOTSUP;
}

int addName(const std::string&, const std::string&) {
    return ENOTSUP;  // no lease to act on here
}

}  // namespace os

void holdStandardDescriptors() {
    // The C library keeps descriptors 0 to 2 for the standard streams, with
    // or without a handle behind them: a file never gets one of them here.
}

void failWritesPastSizeLimit() {}

void prepareProcess() {
    // Bytes, not text: "read C -" hands out the plain save exactly, and every
    // message is the same bytes as elsewhere.
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    // Messages are UTF-8, as the names in them; the console shows them so,
    // and gets back its own code page when the program ends.
    const UINT page = GetConsoleOutputCP();
    if (page != 0 && page != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) {
        consoleCodePage = page;
        restoreAtExit();
    }
    // A batch keeps each file of its groups open until the group's last sync.
    _setmaxstdio(2048);
}

std::vector<std::string> arguments(int argc, char** argv) {
    int n = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &n);
    if (wide == nullptr)
        return std::vector<std::string>(argv, argv + argc);
    std::vector<std::string> args;
    for (int i = 0; i < n; ++i)
        args.push_back(narrow(wide[i], std::wcslen(wide[i])));
    LocalFree(wide);
    return args;
}

size_t openFileLimit() {
    return static_cast<size_t>(_getmaxstdio());
}

Terminal terminalOf(FILE* f) {
    const HANDLE h = handleOf(f);
    DWORD mode = 0;
    if (h == INVALID_HANDLE_VALUE || !GetConsoleMode(h, &mode))
        return Terminal::none;
    if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0)
        return Terminal::escapes;
    if (!SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING))
        return Terminal::plain;  // a console from before VT mode
    if (vtConsole == INVALID_HANDLE_VALUE) {
        vtConsole = h;
        vtConsoleMode = mode;
        restoreAtExit();
    }
    return Terminal::escapes;
}

namespace {

std::atomic<void (*)(int)> interruptHandler{nullptr};
std::atomic<int> interrupts{0};
std::atomic<bool> catching{false};

BOOL WINAPI onConsoleEvent(DWORD event) {
    int sig = SIGTERM;
    if (event == CTRL_C_EVENT)
        sig = SIGINT;
    else if (event == CTRL_BREAK_EVENT)
        sig = SIGBREAK;
    void (*handler)(int) = interruptHandler.load();
    if (handler == nullptr || interrupts.fetch_add(1) > 0)
        return FALSE;  // the second one ends the program
    handler(sig);
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        // The process ends when this returns: let the files under way finish,
        // for the few seconds Windows allows.
        for (int waited = 0; catching && waited < 4500; waited += 50)
            Sleep(50);
    }
    return TRUE;
}

}  // namespace

InterruptCatcher::InterruptCatcher(void (*handler)(int)) {
    interrupts = 0;
    interruptHandler = handler;
    catching = true;
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

InterruptCatcher::~InterruptCatcher() {
    SetConsoleCtrlHandler(onConsoleEvent, FALSE);
    interruptHandler = nullptr;
    catching = false;
}

void endByInterrupt(int) {
    std::fflush(nullptr);
    restoreConsole();
    // What a console program that Ctrl-C ends exits with.
    ExitProcess(STATUS_CONTROL_C_EXIT);
}

}  // namespace platform
