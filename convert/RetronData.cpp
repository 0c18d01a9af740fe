#include "RetronData.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "AtomicOutput.h"
#include "Guard.h"
#include "PlainFile.h"
#include "RetronCore.h"
#include "RetronFormat.h"
#include "SaveReader.h"
#include "WorkFile.h"

using namespace retron;
using quorvane::exportBytes;
using quorvane::loadFile;
using quorvane::WorkFile;
using quorvane::guarded;

namespace {

// Hands out one block the C way, as the interface promises: released with free.
class MallocSink : public Sink {
public:
    explicit MallocSink(uint8_t** slot) : slot(slot), before(*slot) {}
    // A block that cannot be had is not stored: the slot keeps what it held.
    bool begin(size_t n) override {
        auto* block = static_cast<uint8_t*>(std::malloc(n == 0 ? 1 : n));
        if (block == nullptr)
            return false;
        *slot = block;
        total = n;
        used = 0;
        holds = true;
        return true;
    }
    uint8_t* room(size_t* n) override {
        *n = total - used;
        return *slot + used;
    }
    int filled(size_t n) override {
        used += n;
        return 0;
    }
    size_t size() const { return total; }
    // Only a block of ours is released; the slot gets back what it held.
    void reset() override {
        if (holds)
            std::free(*slot);
        *slot = before;
        holds = false;
    }

private:
    uint8_t** slot;
    uint8_t* before;
    size_t total = 0;
    size_t used = 0;
    bool holds = false;
};

// The size is told once the magic and the version have passed.
bool headerAccepted(const HeaderSeen& seen) {
    return seen.read && seen.header.magic == kMagic && seen.header.version <= kVersion;
}

// A decode into one block handed out the C way; out of memory, the block
// and its size are as they were.
template <typename Decode>
int32_t decodeToBlock(uint8_t** destBuf, int32_t* destBufSize, const Decode& decode) {
    MallocSink sink(destBuf);
    HeaderSeen seen;
    const int32_t status = guarded(
        [&] {
            sink.reset();
            return RETRON_ERR_MEMORY;
        },
        [&] { return decode(sink, &seen).status; });
    if (headerAccepted(seen))
        *destBufSize = static_cast<int32_t>(seen.header.unpackedSize);
    return status;
}

}  // namespace

cRetronData::cRetronData(const char* dataFilename)
    : fileName(strdup(dataFilename != nullptr ? dataFilename : "")), workFileName(nullptr) {
    // A missing or empty name keeps no work name: "" + ".sav" is some other file.
    if (fileName == nullptr || fileName[0] == '\0')
        return;
    const size_t length = std::strlen(fileName);
    workFileName = static_cast<char*>(std::malloc(length + sizeof kWorkSuffix));
    if (workFileName != nullptr) {
        std::memcpy(workFileName, fileName, length);
        std::memcpy(workFileName + length, kWorkSuffix, sizeof kWorkSuffix);
    }
}

cRetronData::~cRetronData() {
    std::free(fileName);
    std::free(workFileName);
}

namespace {

// An empty name is refused before the disk is touched; a name that could not
// be copied means memory ran out.
int32_t namesProblem(const char* fileName, const char* workFileName) {
    if (fileName != nullptr && fileName[0] == '\0')
        return RETRON_ERR_FILE;
    if (fileName == nullptr || workFileName == nullptr)
        return RETRON_ERR_MEMORY;
    return RETRON_OK;
}

}  // namespace

bool cRetronData::readFile(const char* filename, uint8_t** buffer, int32_t* size) {
    if (filename == nullptr || filename[0] == '\0')
        return false;
    uint8_t* block = nullptr;
    MallocSink sink(&block);
    return guarded(
        [&] {
            sink.reset();
            return false;
        },
        [&] {
            const quorvane::Result r = loadFile(filename, sink);
            if (!r.ok()) {
                std::free(block);
                return false;
            }
            *buffer = block;
            *size = static_cast<int32_t>(sink.size());  // below 2^31: loadFile refuses more
            return true;
        });
}

int32_t cRetronData::write(const char* srcFilename, bool compress) {
    uint8_t* buffer = nullptr;
    int32_t size = 0;
    if (!readFile(srcFilename, &buffer, &size))
        return RETRON_ERR_FILE;
    const int32_t status = write(buffer, size, compress);  // guarded itself
    std::free(buffer);
    return status;
}

int32_t cRetronData::write(const uint8_t* srcBuf, int32_t srcBufSize, bool compress) {
    if (const int32_t problem = namesProblem(fileName, workFileName))
        return problem;
    if (srcBufSize < 0 || (srcBuf == nullptr && srcBufSize > 0))
        return RETRON_ERR_FILE;
    const auto size = static_cast<uint32_t>(srcBufSize);
    t_retronDataHdr hdr = headerFor(size, compress);

    return guarded([] { return RETRON_ERR_MEMORY; }, [&] {
        WorkFile work(workFileName);
        quorvane::Result r = work.claim();
        MemorySource plain(srcBuf, size);
        if (r.ok())
            r = work.fill(&hdr, plain);
        if (r.ok())
            r = work.commit(fileName);
        return r.status;
    });
}

int32_t cRetronData::read(FILE* dataFd, uint8_t** destBuf, int32_t* destBufSize) {
    return decodeToBlock(destBuf, destBufSize,
                         [&](Sink& sink, HeaderSeen* seen) { return decodeStream(dataFd, sink, seen); });
}

int32_t cRetronData::read(uint8_t** destBuf, int32_t* destBufSize) {
    if (const int32_t problem = namesProblem(fileName, workFileName))
        return problem;
    return decodeToBlock(destBuf, destBufSize, [&](Sink& sink, HeaderSeen* seen) {
        return quorvane::decodeSave(fileName, workFileName, sink, seen);
    });
}

int32_t cRetronData::read(const char* destFilename) {
    if (destFilename == nullptr || destFilename[0] == '\0')
        return RETRON_ERR_FILE;
    uint8_t* block = nullptr;
    int32_t length = 0;
    int32_t status = read(&block, &length);
    if (status == RETRON_OK)
        status = guarded([] { return RETRON_ERR_MEMORY; },
                         [&] { return exportBytes(destFilename, block, static_cast<size_t>(length), false).status; });
    std::free(block);
    return status;
}
