#include "RetronData.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include <zlib.h>

#include "RetronFormat.h"

using namespace retron;

namespace {

// Opens only regular files: a directory would "open" and then fail to read,
// and a FIFO would block the caller until some writer appeared.
FILE* openRegularForReading(const char* name) {
    struct stat st;
    if (stat(name, &st) != 0)
        return nullptr;  // most reads find no work file: spare the open
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return nullptr;
    }
    FILE* f = std::fopen(name, "rb");
    if (f == nullptr)
        return nullptr;
    // The name may have been swapped between the two looks.
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) {
        std::fclose(f);
        errno = EINVAL;
        return nullptr;
    }
    return f;
}

// The work file is renamed onto the save: it must be a plain file of our
// own. Through a link the container would land elsewhere and the link would
// replace the save; a FIFO would swallow the container and replace it too.
FILE* openWorkFile(const char* name) {
    struct stat before;
    const bool existed = lstat(name, &before) == 0;
    if (existed && !S_ISREG(before.st_mode))
        return nullptr;
    FILE* f = std::fopen(name, "wb+");
    if (f == nullptr)
        return nullptr;
    struct stat opened, now;
    if (fstat(fileno(f), &opened) != 0 || !S_ISREG(opened.st_mode) ||
        lstat(name, &now) != 0 || now.st_dev != opened.st_dev || now.st_ino != opened.st_ino) {
        std::fclose(f);
        return nullptr;
    }
    return f;
}

// Data must reach the disk before a rename makes it the file of record.
// File systems that cannot sync report EINVAL; there is nothing more to do there.
bool flushAndSync(FILE* f) {
    if (std::fflush(f) != 0)
        return false;
    return fsync(fileno(f)) == 0 || errno == EINVAL || errno == ENOTSUP;
}

std::string directoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

// Makes a rename durable; best effort, a failure changes no outcome.
void syncDirectoryOf(const std::string& path) {
    const int fd = open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

// Follows symbolic links the way opening the name would, so that the file a
// link points to is the one replaced and the link itself stays. On return
// *exists tells whether the final name is there, and *st describes it.
bool resolveLinks(std::string& path, struct stat* st, bool* exists) {
    for (int hop = 0; hop < 40; ++hop) {
        if (lstat(path.c_str(), st) != 0) {
            *exists = false;
            return true;
        }
        if (!S_ISLNK(st->st_mode)) {
            *exists = true;
            return true;
        }
        std::string target(4096, '\0');
        for (;;) {
            const ssize_t n = readlink(path.c_str(), &target[0], target.size());
            if (n < 0)
                return false;
            if (static_cast<size_t>(n) < target.size()) {
                target.resize(static_cast<size_t>(n));
                break;
            }
            target.resize(target.size() * 2);
        }
        if (!target.empty() && target[0] == '/')
            path = target;
        else
            path = directoryOf(path) + "/" + target;
    }
    errno = ELOOP;
    return false;
}

std::string temporaryNameIn(const std::string& dir) {
    static std::atomic<uint64_t> counter{0};
    uint64_t x = counter.fetch_add(1) ^ (static_cast<uint64_t>(getpid()) << 40) ^
                 static_cast<uint64_t>(
                     std::chrono::steady_clock::now().time_since_epoch().count());
    // splitmix64, so that names from one run do not look alike
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    x ^= x >> 31;
    static const char digits[] = "abcdefghijklmnopqrstuvwxyz012345";
    std::string name = dir + "/.quorvane-";
    for (int i = 0; i < 10; ++i, x >>= 5)
        name += digits[x & 31];
    return name + ".tmp";
}

// Writes all of data through an open stream; true when it all reached the file.
bool writeAll(FILE* f, const uint8_t* data, size_t size) {
    return size == 0 || std::fwrite(data, size, 1, f) == 1;
}

// Replaces the regular file (or the absent name) `path` with data, atomically:
// a failure at any point leaves the old file as it was and no temporary behind.
int32_t replaceFile(const std::string& path, const uint8_t* data, size_t size) {
    const std::string dir = directoryOf(path);
    std::string tmp;
    FILE* f = nullptr;
    for (int attempt = 0; attempt < 100 && f == nullptr; ++attempt) {
        tmp = temporaryNameIn(dir);
        f = std::fopen(tmp.c_str(), "wbx");
        if (f == nullptr && errno != EEXIST)
            return RETRON_ERR_FILE;
    }
    if (f == nullptr)
        return RETRON_ERR_FILE;

    bool ok = writeAll(f, data, size) && flushAndSync(f);
    ok = (std::fclose(f) == 0) && ok;
    if (ok && std::rename(tmp.c_str(), path.c_str()) == 0) {
        syncDirectoryOf(path);
        return RETRON_OK;
    }
    std::remove(tmp.c_str());
    return RETRON_ERR_FILE;
}

// Devices and pipes cannot be replaced by a rename; they take the bytes directly.
// A pipe must have a reader already: with none, the bytes would go nowhere, or
// the caller would wait for good once the pipe is full.
int32_t writeInto(const char* name, bool pipe, const uint8_t* data, size_t size) {
    FILE* f = nullptr;
    if (pipe) {
        const int fd = open(name, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        const int flags = fd < 0 ? -1 : fcntl(fd, F_GETFL);
        if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 || (f = fdopen(fd, "wb")) == nullptr) {
            if (fd >= 0)
                close(fd);
            return RETRON_ERR_FILE;
        }
    } else {
        f = std::fopen(name, "wb+");
        if (f == nullptr)
            return RETRON_ERR_FILE;
    }
    bool ok = writeAll(f, data, size) && std::fflush(f) == 0;
    ok = (std::fclose(f) == 0) && ok;
    return ok ? RETRON_OK : RETRON_ERR_FILE;
}

int32_t seekToPayload(FILE* f, uint32_t dataOffset) {
    // The offset is a signed 32-bit position: beyond that, unreachable.
    if (dataOffset >= kSizeLimit)
        return RETRON_ERR_FILE;
    const off_t target = static_cast<off_t>(dataOffset);
    // Usually the payload follows the header; stdio would re-read its buffer.
    if (ftello(f) == target)
        return RETRON_OK;
    if (fseeko(f, target, SEEK_SET) != 0 || ftello(f) != target)
        return RETRON_ERR_FILE;
    return RETRON_OK;
}

// Deflate codes at most 258 bytes in 2 bits.
constexpr uint64_t kMaxInflateRatio = 1032;

// Answers, without allocating, what reading the payload would end in when
// the stream is too short for it or it cannot inflate to the announced size.
// A stream that can tell its place but not its length passes; the read
// itself finds out.
int32_t checkAnnouncedSizes(FILE* f, const t_retronDataHdr& hdr) {
    const bool compressed = (hdr.flags & kFlagCompressed) != 0;
    const uint64_t payload = compressed ? hdr.packedSize : hdr.unpackedSize;
    if (payload == 0) {
        // No packed bytes inflate to nothing: answer without the output block.
        if (compressed && hdr.unpackedSize > 0)
            return seekToPayload(f, hdr.dataOffset) == RETRON_OK ? RETRON_ERR_INVALID : RETRON_ERR_FILE;
        return RETRON_OK;
    }

    off_t end = -1;
    struct stat st;
    const int fd = fileno(f);
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        end = st.st_size;  // a seek to the end would cost stdio two reads
    } else {
        // A stream that cannot tell its position never reaches the payload.
        const off_t here = ftello(f);
        if (here < 0)
            return RETRON_ERR_FILE;
        if (fseeko(f, 0, SEEK_END) != 0)
            return RETRON_OK;
        end = ftello(f);
        if (fseeko(f, here, SEEK_SET) != 0)
            return RETRON_ERR_FILE;
        if (end < 0)
            return RETRON_OK;
    }

    if (hdr.dataOffset >= kSizeLimit ||
        static_cast<uint64_t>(hdr.dataOffset) + payload > static_cast<uint64_t>(end))
        return RETRON_ERR_FILE;
    if (compressed && hdr.unpackedSize > payload * kMaxInflateRatio)
        return RETRON_ERR_INVALID;
    return RETRON_OK;
}

// uncompress() with no room treats any one-byte stream as fitting; give it
// one spare byte so that "more than announced" is always seen.
int32_t inflateExactly(uint8_t* out, uint32_t unpackedSize, const uint8_t* packed,
                       uint32_t packedSize) {
    uint8_t spare;
    uint8_t* dest = unpackedSize == 0 ? &spare : out;
    uLongf destLen = unpackedSize == 0 ? 1 : unpackedSize;
    if (uncompress(dest, &destLen, packed, packedSize) != Z_OK)
        return RETRON_ERR_INVALID;
    return destLen == unpackedSize ? RETRON_OK : RETRON_ERR_INVALID;
}

}  // namespace

const char* retronStatusMessage(int32_t status) {
    switch (status) {
    case RETRON_OK:
        return "success";
    case RETRON_ERR_INVALID:
        return "not a Retron 5 container or damaged";
    case RETRON_ERR_FILE:
        return "file operation failed";
    case RETRON_ERR_MEMORY:
        return "out of memory";
    case RETRON_ERR_VERSION:
        return "unsupported container version";
    case RETRON_ERR_COMPRESS:
        return "compression failed";
    default:
        return "unknown status";
    }
}

cRetronData::cRetronData(const char* dataFilename)
    : fileName(strdup(dataFilename)), workFileName(nullptr) {
    if (fileName == nullptr)
        return;
    const size_t length = std::strlen(fileName);
    workFileName = static_cast<char*>(std::malloc(length + 5));
    if (workFileName != nullptr) {
        std::memcpy(workFileName, fileName, length);
        std::memcpy(workFileName + length, ".sav", 5);
    }
}

cRetronData::~cRetronData() {
    std::free(fileName);
    std::free(workFileName);
}

bool cRetronData::readFile(const char* filename, uint8_t** buffer, int32_t* size) {
    FILE* f = openRegularForReading(filename);
    if (f == nullptr)
        return false;

    // Never load part of a file: a size that cannot be told or does not fit
    // 31 bits is a refusal, not a truncation.
    off_t length = -1;
    if (fseeko(f, 0, SEEK_END) == 0)
        length = ftello(f);
    if (length < 0 || static_cast<uint64_t>(length) >= kSizeLimit || fseeko(f, 0, SEEK_SET) != 0) {
        std::fclose(f);
        return false;
    }

    const size_t bytes = static_cast<size_t>(length);
    auto* block = static_cast<uint8_t*>(std::malloc(bytes == 0 ? 1 : bytes));
    if (block == nullptr) {
        std::fclose(f);
        return false;
    }
    // One element of the whole size: an empty file delivers no element.
    const size_t elements = std::fread(block, bytes, 1, f);
    std::fclose(f);
    if (elements != 1) {
        std::free(block);
        return false;
    }
    *buffer = block;
    *size = static_cast<int32_t>(length);
    return true;
}

int32_t cRetronData::write(const char* srcFilename, bool compress) {
    uint8_t* buffer = nullptr;
    int32_t size = 0;
    if (!readFile(srcFilename, &buffer, &size))
        return RETRON_ERR_FILE;
    const int32_t status = write(buffer, size, compress);
    std::free(buffer);
    return status;
}

int32_t cRetronData::write(const uint8_t* srcBuf, int32_t srcBufSize, bool compress) {
    if (fileName == nullptr || workFileName == nullptr)
        return RETRON_ERR_MEMORY;
    if (srcBufSize < 0 || (srcBuf == nullptr && srcBufSize > 0))
        return RETRON_ERR_FILE;
    const auto plainSize = static_cast<uint32_t>(srcBufSize);

    t_retronDataHdr hdr{};
    hdr.magic = kMagic;
    hdr.version = kVersion;
    hdr.dataOffset = kHeaderSize;
    hdr.unpackedSize = plainSize;
    hdr.crc = static_cast<uint32_t>(crc32(0L, srcBuf, plainSize));

    FILE* work = openWorkFile(workFileName);
    if (work == nullptr)
        return RETRON_ERR_FILE;

    uint8_t* packed = nullptr;
    const uint8_t* payload = srcBuf;
    size_t payloadSize = plainSize;
    if (compress) {
        hdr.flags = kFlagCompressed;
        uLongf packedLen = compressBound(plainSize);
        packed = static_cast<uint8_t*>(std::malloc(packedLen));
        if (packed == nullptr) {
            std::fclose(work);
            return RETRON_ERR_MEMORY;
        }
        if (compress2(packed, &packedLen, srcBuf, plainSize, Z_DEFAULT_COMPRESSION) != Z_OK) {
            std::free(packed);
            std::fclose(work);
            return RETRON_ERR_COMPRESS;
        }
        hdr.packedSize = static_cast<uint32_t>(packedLen);
        payload = packed;
        payloadSize = packedLen;
    }

    uint8_t header[kHeaderSize];
    encodeHeader(hdr, header);
    if (std::fwrite(header, 1, kHeaderSize, work) != kHeaderSize ||
        (payloadSize != 0 && std::fwrite(payload, 1, payloadSize, work) != payloadSize)) {
        std::fclose(work);
        std::free(packed);
        return RETRON_ERR_FILE;
    }
    std::free(packed);

    // The work file must be complete on disk before the old target goes.
    const bool synced = flushAndSync(work);
    if (std::fclose(work) != 0 || !synced)
        return RETRON_ERR_FILE;

    struct stat st;
    if (lstat(fileName, &st) == 0) {
        // A directory cannot be deleted as a file; remove() would rmdir it.
        if (S_ISDIR(st.st_mode) || std::remove(fileName) != 0)
            return RETRON_ERR_FILE;
    }
    if (std::rename(workFileName, fileName) != 0)
        return RETRON_ERR_FILE;
    syncDirectoryOf(fileName);
    return RETRON_OK;
}

int32_t cRetronData::read(FILE* dataFd, uint8_t** destBuf, int32_t* destBufSize) {
    uint8_t header[kHeaderSize];
    if (std::fread(header, 1, kHeaderSize, dataFd) != kHeaderSize)
        return RETRON_ERR_FILE;
    const t_retronDataHdr hdr = decodeHeader(header);
    if (hdr.magic != kMagic)
        return RETRON_ERR_INVALID;
    if (hdr.version > kVersion)
        return RETRON_ERR_VERSION;

    *destBufSize = static_cast<int32_t>(hdr.unpackedSize);
    if (hdr.unpackedSize >= kSizeLimit)
        return RETRON_ERR_MEMORY;
    const bool compressed = (hdr.flags & kFlagCompressed) != 0;
    if (compressed && hdr.packedSize >= kSizeLimit)
        return RETRON_ERR_MEMORY;
    // A header may announce up to 2 GiB: refuse what this stream cannot hold
    // before allocating for it, with the status the read would end in.
    const int32_t precheck = checkAnnouncedSizes(dataFd, hdr);
    if (precheck != RETRON_OK)
        return precheck;
    auto* out = static_cast<uint8_t*>(std::malloc(hdr.unpackedSize == 0 ? 1 : hdr.unpackedSize));
    if (out == nullptr)
        return RETRON_ERR_MEMORY;
    *destBuf = out;

    int32_t status;
    if (compressed) {
        auto* packed = static_cast<uint8_t*>(std::malloc(hdr.packedSize == 0 ? 1 : hdr.packedSize));
        if (packed == nullptr)
            return RETRON_ERR_MEMORY;
        status = seekToPayload(dataFd, hdr.dataOffset);
        if (status == RETRON_OK &&
            std::fread(packed, 1, hdr.packedSize, dataFd) != hdr.packedSize)
            status = RETRON_ERR_FILE;
        if (status == RETRON_OK)
            status = inflateExactly(out, hdr.unpackedSize, packed, hdr.packedSize);
        std::free(packed);
    } else {
        status = seekToPayload(dataFd, hdr.dataOffset);
        if (status == RETRON_OK &&
            std::fread(out, 1, hdr.unpackedSize, dataFd) != hdr.unpackedSize)
            status = RETRON_ERR_FILE;
    }
    if (status != RETRON_OK)
        return status;

    if (static_cast<uint32_t>(crc32(0L, out, hdr.unpackedSize)) != hdr.crc)
        return RETRON_ERR_INVALID;
    return RETRON_OK;
}

int32_t cRetronData::read(uint8_t** destBuf, int32_t* destBufSize) {
    if (fileName == nullptr || workFileName == nullptr)
        return RETRON_ERR_MEMORY;

    // A work file left by an interrupted write is the newer data.
    if (FILE* work = openRegularForReading(workFileName)) {
        uint8_t* block = nullptr;
        int32_t length = 0;
        const int32_t status = read(work, &block, &length);
        std::fclose(work);
        if (status == RETRON_OK) {
            *destBuf = block;
            *destBufSize = length;
            return RETRON_OK;
        }
        std::free(block);
    }

    FILE* container = openRegularForReading(fileName);
    if (container == nullptr)
        return RETRON_ERR_FILE;
    const int32_t status = read(container, destBuf, destBufSize);
    std::fclose(container);
    return status;
}

int32_t cRetronData::read(const char* destFilename) {
    uint8_t* block = nullptr;
    int32_t length = 0;
    int32_t status = read(&block, &length);
    if (status != RETRON_OK) {
        std::free(block);
        return status;
    }

    const auto size = static_cast<size_t>(length);
    try {
        std::string target = destFilename;
        struct stat st;
        bool exists = false;
        if (!resolveLinks(target, &st, &exists))
            status = RETRON_ERR_FILE;
        else if (exists && !S_ISREG(st.st_mode))
            status = writeInto(destFilename, S_ISFIFO(st.st_mode), block, size);
        else if (exists && faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0)
            status = RETRON_ERR_FILE;  // a rename would replace a file its owner protected
        else
            status = replaceFile(target, block, size);
    } catch (const std::bad_alloc&) {
        status = RETRON_ERR_MEMORY;
    }
    std::free(block);
    return status;
}
