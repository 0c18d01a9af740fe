#include "PlainFile.h"

#include <cerrno>
#include <cstring>

#include "OwnedFile.h"
#include "Platform.h"
#include "RetronFormat.h"

namespace quorvane {

namespace {

using retron::headerFor;
using retron::kMagicText;
using retron::roomFor;
using retron::kSizeLimit;

}  // namespace

Result openFailure(Role file, int error) {
    if (error == EISDIR)
        return failure(RETRON_ERR_FILE, file, Fault::notAFile, error);
    if (error == EINVAL)
        return failure(RETRON_ERR_FILE, file, Fault::notRegular);
    return systemFailure(file, error);
}

Result loadFile(const std::string& name, retron::Sink& sink) {
    FILE* opened = nullptr;
    if (const int error = platform::openForReading(name, &opened))
        return openFailure(Role::source, error);
    const OwnedFile owned(opened);
    FILE* const f = opened;

    // Never load part of a file: a size that cannot be told or does not fit
    // 31 bits is a refusal, not a truncation.
    off_t length = -1;
    if (platform::seek(f, 0, SEEK_END) == 0)
        length = static_cast<off_t>(platform::tell(f));
    Result r;
    if (length < 0 || platform::seek(f, 0, SEEK_SET) != 0)
        r = systemFailure(Role::source, errno != 0 ? errno : EIO);
    else if (static_cast<uint64_t>(length) >= kSizeLimit)
        r = failure(RETRON_ERR_FILE, Role::source, Fault::tooLarge);
    else if (length == 0)
        r = failure(RETRON_ERR_FILE, Role::source, Fault::empty);
    if (!r.ok())
        return r;

    const size_t bytes = static_cast<size_t>(length);
    if (!sink.begin(bytes))
        r = failure(RETRON_ERR_MEMORY, Role::source, Fault::noMemory);
    for (uint64_t left = bytes; r.ok() && left > 0;) {
        size_t n = 0;
        uint8_t* at = roomFor(sink, left, &n);
        if (std::fread(at, 1, n, f) != n)  // never part of it
            r = std::ferror(f) ? systemFailure(Role::source, errno != 0 ? errno : EIO)
                               : failure(RETRON_ERR_FILE, Role::source, Fault::cutShort);
        else if (const int error = sink.filled(n))
            r = systemFailure(Role::output, error);
        left -= n;
    }
    return r;
}

bool holdsPlainOf(const std::string& name, const t_retronDataHdr& header, int* error) {
    FILE* f = nullptr;
    if (const int opened = platform::openForReading(name, &f)) {
        if (error != nullptr)
            *error = opened;
        return false;
    }
    const OwnedFile owned(f);
    platform::FileInfo info;
    bool same = platform::fileInfo(f, &info) == 0 && info.size == header.unpackedSize;
    uint32_t crc = 0;
    uint8_t chunk[1 << 16];
    size_t n;
    while (same && (n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
        crc = retron::crc32Of(crc, chunk, n);
    if (std::ferror(f) && error != nullptr)
        *error = errno != 0 ? errno : EIO;
    same = same && !std::ferror(f) && static_cast<uint32_t>(crc) == header.crc;
    return same;
}

Result lookAtPlain(FILE* f, bool compress, Scan* scan) {
    platform::FileInfo info;
    if (const int error = platform::fileInfo(f, &info))
        return systemFailure(Role::source, error);
    if (info.size >= kSizeLimit)
        return failure(RETRON_ERR_FILE, Role::source, Fault::tooLarge);
    if (info.size == 0)
        return failure(RETRON_ERR_FILE, Role::source, Fault::empty);
    uint8_t first[4] = {};
    const size_t got = std::fread(first, 1, sizeof first, f);
    if (got < sizeof first && std::ferror(f))
        return systemFailure(Role::source, errno != 0 ? errno : EIO);
    // Left where it was, the bytes read later would miss the first four.
    if (const int error = platform::seek(f, 0, SEEK_SET))
        return systemFailure(Role::source, error);
    // The bytes read later are what gets converted: a size that moved
    // meanwhile is found then.
    scan->header = headerFor(static_cast<uint32_t>(info.size), compress);
    scan->startsWithMagic = got == sizeof first && std::memcmp(first, kMagicText, sizeof first) == 0;
    return {};
}

Result crcOfStream(FILE* f, uint32_t* crc) {
    if (const int error = platform::seek(f, 0, SEEK_SET))
        return systemFailure(Role::source, error);
    retron::StreamSource source(f);
    *crc = 0;
    for (;;) {
        size_t n = 0;
        int error = 0;
        const uint8_t* piece = source.next(&n, &error);
        if (piece == nullptr)
            return systemFailure(Role::source, error);
        if (n == 0)
            break;
        *crc = retron::crc32Of(*crc, piece, n);
    }
    // What is read next must be the save from its first byte.
    if (const int error = platform::seek(f, 0, SEEK_SET))
        return systemFailure(Role::source, error);
    return {};
}

}  // namespace quorvane
