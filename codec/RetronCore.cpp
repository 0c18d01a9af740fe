#include "RetronCore.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>

#include <zlib.h>

#include "Platform.h"
#include "RetronFormat.h"

namespace retron {

namespace {

// Reads that come up short: a read error, or simply the end of the data.
Result shortRead(FILE* f, Role file) {
    if (std::ferror(f))
        return systemFailure(file, errno != 0 ? errno : EIO);
    return failure(RETRON_ERR_FILE, file, Fault::cutShort);
}

Result seekToPayload(FILE* f, uint32_t dataOffset) {
    // The offset is a signed 32-bit position: beyond that, unreachable.
    if (dataOffset >= kSizeLimit)
        return failure(RETRON_ERR_FILE, Role::container, Fault::cutShort);
    const off_t target = static_cast<off_t>(dataOffset);
    // Usually the payload follows the header; stdio would re-read its buffer.
    if (ftello(f) == target)
        return {};
    if (fseeko(f, target, SEEK_SET) != 0 || ftello(f) != target)
        return failure(RETRON_ERR_FILE, Role::container, Fault::cutShort);
    return {};
}

// Deflate codes at most 258 bytes in 2 bits.
constexpr uint64_t kMaxInflateRatio = 1032;

// Answers, without allocating, what reading the payload would end in when
// the stream is too short for it or it cannot inflate to the announced size.
// A stream that can tell its place but not its length passes; the read
// itself finds out.
Result checkAnnouncedSizes(FILE* f, const t_retronDataHdr& hdr) {
    const bool compressed = (hdr.flags & kFlagCompressed) != 0;
    const uint64_t payload = compressed ? hdr.packedSize : hdr.unpackedSize;
    if (payload == 0) {
        // No packed bytes inflate to nothing: answer without the output block.
        if (compressed && hdr.unpackedSize > 0) {
            const Result at = seekToPayload(f, hdr.dataOffset);
            return at.ok() ? failure(RETRON_ERR_INVALID, Role::container, Fault::inflateFailed) : at;
        }
        return {};
    }

    off_t end = -1;
    platform::FileInfo info;
    if (fileno(f) >= 0 && platform::describe(f, &info) == 0 && info.kind == platform::Kind::regular) {
        end = static_cast<off_t>(info.size);  // a seek to the end would cost stdio two reads
    } else {
        // A stream that cannot tell its position never reaches the payload.
        const off_t here = ftello(f);
        if (here < 0)
            return failure(RETRON_ERR_FILE, Role::container, Fault::cutShort);
        if (fseeko(f, 0, SEEK_END) != 0)
            return {};
        end = ftello(f);
        if (fseeko(f, here, SEEK_SET) != 0)
            return failure(RETRON_ERR_FILE, Role::container, Fault::cutShort);
        if (end < 0)
            return {};
    }

    if (hdr.dataOffset >= kSizeLimit ||
        static_cast<uint64_t>(hdr.dataOffset) + payload > static_cast<uint64_t>(end))
        return failure(RETRON_ERR_FILE, Role::container, Fault::cutShort);
    if (compressed && hdr.unpackedSize > payload * kMaxInflateRatio)
        return failure(RETRON_ERR_INVALID, Role::container, Fault::inflateFailed);
    return {};
}

// uncompress() with no room treats any one-byte stream as fitting; give it
// one spare byte so that "more than announced" is always seen.
bool inflatesExactly(uint8_t* out, uint32_t unpackedSize, const uint8_t* packed, uint32_t packedSize) {
    uint8_t spare;
    uint8_t* dest = unpackedSize == 0 ? &spare : out;
    uLongf destLen = unpackedSize == 0 ? 1 : unpackedSize;
    return uncompress(dest, &destLen, packed, packedSize) == Z_OK && destLen == unpackedSize;
}

std::string temporaryNameIn(const std::string& dir) {
    static std::atomic<uint64_t> counter{0};
    uint64_t x = counter.fetch_add(1) ^ (static_cast<uint64_t>(std::rand()) << 40) ^
                 static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                 reinterpret_cast<uintptr_t>(&counter);
    // splitmix64, so that names from one run do not look alike
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    x ^= x >> 31;
    static const char digits[] = "abcdefghijklmnopqrstuvwxyz012345";
    std::string name = dir + "/" + kTemporaryPrefix;
    for (int i = 0; i < 10; ++i, x >>= 5)
        name += digits[x & 31];
    return name + kTemporarySuffix;
}

bool writeAll(FILE* f, const uint8_t* data, size_t size) {
    return size == 0 || std::fwrite(data, size, 1, f) == 1;
}

// A temporary in `dir` holding all of data on the disk, still open.
Result writeTemporary(const std::string& dir, const uint8_t* data, size_t size, std::string* tmp, FILE** f) {
    *f = nullptr;
    for (int attempt = 0; attempt < 100 && *f == nullptr; ++attempt) {
        *tmp = temporaryNameIn(dir);
        const int error = platform::createExclusive(*tmp, f);
        if (error != 0 && error != EEXIST)
            return systemFailure(Role::output, error);
    }
    if (*f == nullptr)
        return systemFailure(Role::output, EEXIST);
    int error = writeAll(*f, data, size) ? 0 : (errno != 0 ? errno : EIO);
    if (error == 0)
        error = platform::flushAndSync(*f);
    if (error == 0)
        return {};
    std::fclose(*f);
    *f = nullptr;
    platform::removeFile(*tmp);
    return systemFailure(Role::output, error);
}

// Puts the written temporary in place of the regular file (or the absent
// name) `path`: a failure at any point leaves the old file as it was and no
// temporary behind.
Result replaceWith(const std::string& tmp, FILE* f, const std::string& path, bool keepMetadata) {
    int error = 0;
    if (keepMetadata) {
        error = platform::copyMetadata(path, f);
        if (error == 0)
            error = platform::flushAndSync(f);
    }
    if (std::fclose(f) != 0 && error == 0)
        error = errno;
    if (error == 0)
        error = platform::replace(tmp, path);
    if (error == 0)
        return {};
    platform::removeFile(tmp);
    return systemFailure(Role::output, error);
}

Result replaceFile(const std::string& path, bool keepMetadata, const uint8_t* data, size_t size) {
    std::string tmp;
    FILE* f = nullptr;
    const Result written = writeTemporary(platform::folderOf(path), data, size, &tmp, &f);
    return written.ok() ? replaceWith(tmp, f, path, keepMetadata) : written;
}

void dropTemporary(const std::string& tmp, FILE* f) {
    std::fclose(f);
    platform::removeFile(tmp);
}

// Devices and pipes cannot be replaced by a rename; they take the bytes directly.
Result writeInto(const std::string& name, bool fifo, const uint8_t* data, size_t size) {
    FILE* f = nullptr;
    if (const int error = platform::openSpecialForWriting(name, fifo, &f))
        return systemFailure(Role::output, error);
    int error = writeAll(f, data, size) && std::fflush(f) == 0 ? 0 : (errno != 0 ? errno : EIO);
    if (std::fclose(f) != 0 && error == 0)
        error = errno;
    return error == 0 ? Result{} : systemFailure(Role::output, error);
}

}  // namespace

Result failure(int32_t status, Role file, Fault fault, int sysError) {
    Result r;
    r.status = status;
    r.file = file;
    r.fault = fault;
    r.sysError = sysError;
    return r;
}

Result systemFailure(Role file, int sysError) {
    return failure(RETRON_ERR_FILE, file, Fault::system, sysError);
}

Result openFailure(Role file, int error) {
    if (error == EISDIR)
        return failure(RETRON_ERR_FILE, file, Fault::notAFile, error);
    if (error == EINVAL)
        return failure(RETRON_ERR_FILE, file, Fault::notRegular);
    return systemFailure(file, error);
}

Result decodeStream(FILE* f, Sink& sink, HeaderSeen* seen) {
    uint8_t raw[kHeaderSize];
    if (std::fread(raw, 1, kHeaderSize, f) != kHeaderSize) {
        const Result r = shortRead(f, Role::container);
        return r.fault == Fault::cutShort ? failure(RETRON_ERR_FILE, Role::container, Fault::shortHeader) : r;
    }
    const t_retronDataHdr hdr = decodeHeader(raw);
    if (seen != nullptr) {
        seen->read = true;
        seen->header = hdr;
    }
    if (hdr.magic != kMagic)  // magic
        return failure(RETRON_ERR_INVALID, Role::container, Fault::badMagic);
    if (hdr.version > kVersion)  // version
        return failure(RETRON_ERR_VERSION, Role::container, Fault::badVersion);

    const bool compressed = (hdr.flags & kFlagCompressed) != 0;
    if (hdr.unpackedSize >= kSizeLimit || (compressed && hdr.packedSize >= kSizeLimit))  // sizes
        return failure(RETRON_ERR_MEMORY, Role::container, Fault::sizeLimit);
    // A header may announce up to 2 GiB: refuse what this stream cannot hold
    // before allocating for it, with the status the read would end in.
    const Result precheck = checkAnnouncedSizes(f, hdr);
    if (!precheck.ok())
        return precheck;
    uint8_t* out = sink.obtain(hdr.unpackedSize);
    if (out == nullptr)
        return failure(RETRON_ERR_MEMORY, Role::container, Fault::noMemory);

    if (compressed) {
        auto* packed = static_cast<uint8_t*>(std::malloc(hdr.packedSize == 0 ? 1 : hdr.packedSize));
        if (packed == nullptr)
            return failure(RETRON_ERR_MEMORY, Role::container, Fault::noMemory);
        Result r = seekToPayload(f, hdr.dataOffset);  // data offset
        if (r.ok() && std::fread(packed, 1, hdr.packedSize, f) != hdr.packedSize)
            r = shortRead(f, Role::container);
        if (r.ok() && !inflatesExactly(out, hdr.unpackedSize, packed, hdr.packedSize))  // payload
            r = failure(RETRON_ERR_INVALID, Role::container, Fault::inflateFailed);
        std::free(packed);
        if (!r.ok())
            return r;
    } else {
        const Result r = seekToPayload(f, hdr.dataOffset);
        if (!r.ok())
            return r;
        if (std::fread(out, 1, hdr.unpackedSize, f) != hdr.unpackedSize)
            return shortRead(f, Role::container);
    }

    if (static_cast<uint32_t>(crc32(0L, out, hdr.unpackedSize)) != hdr.crc)  // crc
        return failure(RETRON_ERR_INVALID, Role::container, Fault::crcMismatch);
    return {};
}

Result decodeMemory(const uint8_t* bytes, size_t size, Sink& sink, HeaderSeen* seen) {
    if (size < kHeaderSize)
        return failure(RETRON_ERR_FILE, Role::container, Fault::shortHeader);
    FILE* f = fmemopen(const_cast<uint8_t*>(bytes), size, "rb");
    if (f == nullptr)
        return failure(RETRON_ERR_MEMORY, Role::container, Fault::noMemory);
    const Result r = decodeStream(f, sink, seen);
    std::fclose(f);
    return r;
}

Result decodeFile(const std::string& name, const std::string& workName, Sink& sink,
                  bool* fromWorkFile, HeaderSeen* seen) {
    *fromWorkFile = false;
    // A work file left by an interrupted write is the newer data.
    FILE* work = nullptr;
    if (platform::openForReading(workName, &work) == 0) {
        HeaderSeen workSeen;
        const Result r = decodeStream(work, sink, &workSeen);
        std::fclose(work);
        if (r.ok()) {
            *fromWorkFile = true;
            if (seen != nullptr)
                *seen = workSeen;
            return r;
        }
        sink.reset();
    }

    FILE* container = nullptr;
    if (const int error = platform::openForReading(name, &container))
        return openFailure(Role::container, error);
    const Result r = decodeStream(container, sink, seen);
    std::fclose(container);
    return r;
}

Result loadFile(const std::string& name, Sink& sink) {
    FILE* f = nullptr;
    if (const int error = platform::openForReading(name, &f))
        return openFailure(Role::source, error);

    // Never load part of a file: a size that cannot be told or does not fit
    // 31 bits is a refusal, not a truncation.
    off_t length = -1;
    if (fseeko(f, 0, SEEK_END) == 0)
        length = ftello(f);
    Result r;
    if (length < 0 || fseeko(f, 0, SEEK_SET) != 0)
        r = systemFailure(Role::source, errno != 0 ? errno : EIO);
    else if (static_cast<uint64_t>(length) >= kSizeLimit)
        r = failure(RETRON_ERR_FILE, Role::source, Fault::tooLarge);
    else if (length == 0)
        r = failure(RETRON_ERR_FILE, Role::source, Fault::empty);
    if (!r.ok()) {
        std::fclose(f);
        return r;
    }

    const size_t bytes = static_cast<size_t>(length);
    uint8_t* block = sink.obtain(bytes);
    if (block == nullptr)
        r = failure(RETRON_ERR_MEMORY, Role::source, Fault::noMemory);
    else if (std::fread(block, bytes, 1, f) != 1)  // one element: all of it or nothing
        r = std::ferror(f) ? systemFailure(Role::source, errno != 0 ? errno : EIO)
                           : failure(RETRON_ERR_FILE, Role::source, Fault::cutShort);
    std::fclose(f);
    return r;
}

Result exportBytes(const std::string& dest, const uint8_t* data, size_t size, bool keepMetadata) {
    try {
        // A new output needs no look first: the temporary goes in only where
        // nothing is. Only what is already there takes the careful path.
        std::string tmp;
        FILE* f = nullptr;
        const Result written = writeTemporary(platform::folderOf(dest), data, size, &tmp, &f);
        if (!written.ok())
            return written;
        const int placed = platform::placeNew(tmp, dest);
        if (placed == 0) {
            std::fclose(f);
            return {};
        }
        if (placed != EEXIST && placed != ENOTSUP) {
            dropTemporary(tmp, f);
            return systemFailure(Role::output, placed);
        }

        std::string target = dest;
        platform::FileInfo info;
        bool exists = false;
        Result refused;
        if (const int error = platform::resolveLinks(target, &info, &exists))
            refused = systemFailure(Role::output, error);
        else if (exists && info.kind == platform::Kind::directory)
            refused = failure(RETRON_ERR_FILE, Role::output, Fault::notAFile, EISDIR);
        else if (exists && !platform::writable(target, info) && info.kind == platform::Kind::regular)
            refused = failure(RETRON_ERR_FILE, Role::output, Fault::writeProtected);  // a rename would get round it
        if (!refused.ok()) {
            dropTemporary(tmp, f);
            return refused;
        }
        if (exists && info.kind != platform::Kind::regular) {
            // Devices and pipes take the bytes themselves.
            dropTemporary(tmp, f);
            return writeInto(dest, info.kind == platform::Kind::fifo, data, size);
        }
        if (platform::folderOf(target) == platform::folderOf(dest))
            return replaceWith(tmp, f, target, exists && keepMetadata);
        // A link into another folder: the temporary must sit beside what it replaces.
        dropTemporary(tmp, f);
        return replaceFile(target, exists && keepMetadata, data, size);
    } catch (const std::bad_alloc&) {
        return failure(RETRON_ERR_MEMORY, Role::output, Fault::noMemory);
    }
}

bool holdsPlainOf(const std::string& name, const t_retronDataHdr& header) {
    FILE* f = nullptr;
    if (platform::openForReading(name, &f) != 0)
        return false;
    platform::FileInfo info;
    bool same = platform::describe(f, &info) == 0 && info.size == header.unpackedSize;
    uLong crc = crc32(0L, Z_NULL, 0);
    uint8_t chunk[1 << 16];
    size_t n;
    while (same && (n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
        crc = crc32(crc, chunk, static_cast<uInt>(n));
    same = same && !std::ferror(f) && static_cast<uint32_t>(crc) == header.crc;
    std::fclose(f);
    return same;
}

t_retronDataHdr headerFor(const uint8_t* plain, uint32_t size, bool compress) {
    t_retronDataHdr hdr{};
    hdr.magic = kMagic;
    hdr.version = kVersion;
    hdr.flags = compress ? kFlagCompressed : 0;
    hdr.dataOffset = kHeaderSize;
    hdr.unpackedSize = size;
    hdr.crc = static_cast<uint32_t>(crc32(0L, plain, size));
    return hdr;
}

// ---- the work file -------------------------------------------------------------

WorkFile::WorkFile(std::string name) : name_(std::move(name)) {}

WorkFile::~WorkFile() {
    if (file_ != nullptr)
        std::fclose(file_);  // releases the lock
}

Result WorkFile::claim() {
    // The holder renames its work file away before it lets go of the lock:
    // a lock won on that file means it has a new name, and we start again.
    for (int attempt = 0; attempt < 16; ++attempt) {
        FILE* f = nullptr;
        bool created = false;
        const int error = platform::openWorkFile(name_, &f, &created);
        if (error == ELOOP || error == EINVAL || error == EISDIR)
            return failure(RETRON_ERR_FILE, Role::workFile, Fault::inTheWay, error);
        if (error != 0)
            return systemFailure(Role::workFile, error);
        const int locked = platform::tryLock(f);
        if (locked == EWOULDBLOCK) {
            std::fclose(f);
            return failure(RETRON_ERR_FILE, Role::workFile, Fault::busy);
        }
        if (locked != 0) {
            std::fclose(f);
            return systemFailure(Role::workFile, locked);
        }
        if (platform::stillNames(name_, f)) {
            file_ = f;
            platform::FileInfo info;
            mine_ = created && platform::describe(f, &info) == 0 && info.size == 0;
            return {};
        }
        std::fclose(f);
    }
    return failure(RETRON_ERR_FILE, Role::workFile, Fault::busy);
}

Result WorkFile::mayReplace(const t_retronDataHdr& planned) {
    platform::FileInfo info;
    if (const int error = platform::describe(file_, &info))
        return systemFailure(Role::workFile, error);
    // Another name for the same file would be written through.
    if (info.links > 1)
        return failure(RETRON_ERR_FILE, Role::workFile, Fault::inTheWay);
    // Empty: what a conversion that lost the race for the lock leaves.
    if (info.size == 0) {
        mine_ = true;
        return {};
    }
    uint8_t raw[kHeaderSize];
    std::rewind(file_);
    const bool whole = std::fread(raw, 1, kHeaderSize, file_) == kHeaderSize;
    std::rewind(file_);
    if (whole) {
        const t_retronDataHdr there = decodeHeader(raw);
        if (there.magic == planned.magic && there.version == planned.version &&
            there.unpackedSize == planned.unpackedSize && there.crc == planned.crc &&
            there.dataOffset == planned.dataOffset) {
            mine_ = true;
            return {};
        }
    }
    return failure(RETRON_ERR_FILE, Role::workFile, Fault::inTheWay);
}

Result WorkFile::fill(t_retronDataHdr header, const uint8_t* plain, size_t size) {
    mine_ = true;
    // Stale contents go first, whatever happens next.
    if (const int error = platform::truncate(file_))
        return systemFailure(Role::workFile, error);

    uint8_t* packed = nullptr;
    const uint8_t* payload = plain;
    size_t payloadSize = size;
    if ((header.flags & kFlagCompressed) != 0) {
        uLongf packedLen = compressBound(static_cast<uLong>(size));
        packed = static_cast<uint8_t*>(std::malloc(packedLen));
        if (packed == nullptr)
            return failure(RETRON_ERR_MEMORY, Role::workFile, Fault::noMemory);
        if (compress2(packed, &packedLen, plain, static_cast<uLong>(size), Z_DEFAULT_COMPRESSION) != Z_OK) {
            std::free(packed);
            return failure(RETRON_ERR_COMPRESS, Role::workFile, Fault::compressFailed);
        }
        header.packedSize = static_cast<uint32_t>(packedLen);
        payload = packed;
        payloadSize = packedLen;
    }

    uint8_t raw[kHeaderSize];
    encodeHeader(header, raw);
    int error = 0;
    if (std::fwrite(raw, 1, kHeaderSize, file_) != kHeaderSize ||
        (payloadSize != 0 && std::fwrite(payload, 1, payloadSize, file_) != payloadSize))
        error = errno != 0 ? errno : EIO;
    std::free(packed);
    // The work file must be complete on disk before it becomes the save.
    if (error == 0)
        error = platform::flushAndSync(file_);
    return error == 0 ? Result{} : systemFailure(Role::workFile, error);
}

Result WorkFile::keepMetadataOf(const std::string& model) {
    if (const int error = platform::copyMetadata(model, file_))
        return systemFailure(Role::workFile, error);
    return {};
}

Result WorkFile::commit(const std::string& target) {
    // One rename replaces the save: at no moment is it absent.
    if (const int error = platform::replace(name_, target))
        return failure(RETRON_ERR_FILE, Role::container, Fault::notReplaced, error);
    committed_ = true;
    return {};
}

void WorkFile::discard() {
    if (file_ == nullptr || committed_)
        return;
    if (mine_ && platform::stillNames(name_, file_))
        platform::removeFile(name_);
    std::fclose(file_);
    file_ = nullptr;
}

}  // namespace retron
