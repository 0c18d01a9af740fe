#include "WorkFile.h"

#include <cerrno>
#include <cstring>

#include "AtomicOutput.h"
#include "RetronFormat.h"

namespace quorvane {

namespace {

using retron::decodeHeader;
using retron::writeContainer;
using retron::kHeaderSize;
using retron::kFlagCompressed;
using retron::Source;
using retron::StreamSource;
using retron::crc32Of;

// The CRC-32 of the whole stream f from its start; leaves it at its start.
Result crcOfStream(FILE* f, uint32_t* crc) {
    std::rewind(f);
    StreamSource source(f);
    *crc = 0;
    for (;;) {
        size_t n = 0;
        int error = 0;
        const uint8_t* piece = source.next(&n, &error);
        if (piece == nullptr)
            return systemFailure(Role::source, error);
        if (n == 0)
            break;
        *crc = crc32Of(*crc, piece, n);
    }
    std::rewind(f);
    return {};
}

}  // namespace

WorkFile::WorkFile(std::string name) : name_(std::move(name)) {}

WorkFile::~WorkFile() {
    // Either releases the lock.
    if (file_ != nullptr)
        std::fclose(file_);
    platform::closeDescriptor(parked_);
}

Result WorkFile::park() {
    if (const int error = platform::park(file_, &parked_))
        return systemFailure(Role::workFile, error);
    file_ = nullptr;
    return {};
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
            mine_ = created && platform::fileInfo(f, &info) == 0 && info.size == 0;
            return {};
        }
        std::fclose(f);
    }
    return failure(RETRON_ERR_FILE, Role::workFile, Fault::busy);
}

Result WorkFile::mayReplace(const t_retronDataHdr& planned, FILE* save) {
    platform::FileInfo info;
    if (const int error = platform::fileInfo(file_, &info))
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
            there.unpackedSize == planned.unpackedSize && there.dataOffset == planned.dataOffset) {
            // What fill writes first: no container that reads looks so.
            if (there.flags == kFlagCompressed && there.packedSize == 0 && there.crc == 0) {
                mine_ = true;
                return {};
            }
            // A container that may be this very save's: only its CRC-32 tells.
            uint32_t crc = planned.crc;
            const Result r = save != nullptr ? crcOfStream(save, &crc) : Result{};
            if (!r.ok())
                return r;
            if (there.crc == crc) {
                mine_ = true;
                return {};
            }
        }
    }
    return failure(RETRON_ERR_FILE, Role::workFile, Fault::inTheWay);
}

Result WorkFile::fill(t_retronDataHdr* header, Source& plain, platform::Durable durable) {
    mine_ = true;
    // Stale contents go first, whatever happens next.
    if (const int error = platform::truncate(file_))
        return systemFailure(Role::workFile, error);
    platform::FileInfo info;
    filledFromNs_ = platform::fileInfo(file_, &info) == 0 ? info.changedNs : 0;

    // A header that marks an unfinished attempt: compressed, with no packed
    // bytes, it never reads as a container.
    t_retronDataHdr unfinished = *header;
    unfinished.flags = kFlagCompressed;
    unfinished.packedSize = 0;
    unfinished.crc = 0;
    const uint32_t planned = header->unpackedSize;
    uint64_t read = 0;
    Result r = ofEncode(writeContainer(file_, header, unfinished, plain, &read), Role::workFile);
    if (r.ok() && read != planned)
        r = failure(RETRON_ERR_FILE, Role::source, Fault::changed);
    if (!r.ok()) {
        platform::truncate(file_);  // an unfinished container helps nobody
        return r;
    }
    // The work file must be complete on disk before it becomes the save: now,
    // or by a sync of its file system before commit.
    if (const int error = durable == platform::Durable::now ? platform::flushAndSync(file_) : platform::flush(file_))
        return systemFailure(Role::workFile, error);
    return {};
}

Result WorkFile::sync() {
    if (const int error = file_ != nullptr ? platform::flushAndSync(file_) : platform::syncFile(parked_))
        return systemFailure(Role::workFile, error);
    return {};
}

Result WorkFile::keepMetadataOf(const std::string& model) {
    if (const int error = platform::copyMetadata(model, file_))
        return systemFailure(Role::workFile, error);
    return {};
}

Result WorkFile::commit(const std::string& target, platform::Durable durable) {
    // One rename replaces the save: at no moment is it absent.
    if (const int error = platform::replace(name_, target, durable))
        return failure(RETRON_ERR_FILE, Role::container, Fault::notReplaced, error);
    committed_ = true;
    return {};
}

Result WorkFile::commitKeeping(const std::string& target, platform::Durable durable, std::string* kept) {
    kept->clear();
    for (int attempt = 0; attempt < 100; ++attempt) {
        *kept = temporaryNameIn(platform::folderOf(target));
        const int error = platform::addName(target, *kept);
        if (error == 0)
            break;
        kept->clear();
        if (error != EEXIST)
            break;  // nothing kept: the conversion goes on as without
    }
    const Result r = commit(target, durable);
    if (!r.ok() && !kept->empty()) {
        platform::removeFile(*kept);
        kept->clear();
    }
    return r;
}

Result WorkFile::restore(const std::string& kept, const std::string& target) {
    if (const int error = platform::replace(kept, target))
        return failure(RETRON_ERR_FILE, Role::container, Fault::notReplaced, error);
    return {};
}

int WorkFile::dropKept(const std::string& kept) {
    return platform::removeFile(kept);
}

void WorkFile::discard() {
    if ((file_ == nullptr && parked_ < 0) || committed_)
        return;
    if (mine_ && platform::stillNames(name_, descriptor()))
        platform::removeFile(name_);
    if (file_ != nullptr)
        std::fclose(file_);
    platform::closeDescriptor(parked_);
    file_ = nullptr;
    parked_ = -1;
}

}  // namespace quorvane
