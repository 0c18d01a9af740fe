// libFuzzer target: the stream decoder, read(FILE*, ...), over the input as
// a memory stream (fmemopen) and as a pipe, a stream that cannot be
// positioned. Every outcome must be the one worked out from the header and
// plain zlib, with the out-parameters written only as documented.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "RetronData.h"
#include "fuzz_oracle.h"

namespace {

using namespace fuzzoracle;

uint8_t untouchedMarker;
uint8_t* const kUntouchedBlock = &untouchedMarker;
constexpr int32_t kUntouchedSize = 0x5A5A5A5A;

void check(const char* stream, const Expected& e, int32_t status, uint8_t* block, int32_t size) {
    if (!documented(status))
        broken(stream, status, e.status);
    if (status != e.status)
        broken(stream, status, e.status);
    if (e.sizeStored ? size != e.size : size != kUntouchedSize)
        broken("destBufSize written against the rules", size, e.size);
    if (!e.mayStoreBlock && block != kUntouchedBlock)
        broken("a block handed out where none may be", status, e.status);
    if (status == 0) {
        if (block == kUntouchedBlock || block == nullptr)
            broken("status 0 without a block", status, 0);
        if (e.plain.size() != static_cast<size_t>(size) ||
            (size > 0 && std::memcmp(block, e.plain.data(), e.plain.size()) != 0))
            broken("status 0 with bytes that are not the payload", status, 0);
    }
    if (block != kUntouchedBlock)
        std::free(block);
}

// Decodes one stream and closes it; the outcome must be e.
void decode(const char* stream, FILE* f, const Expected& e) {
    if (f == nullptr)
        std::abort();
    cRetronData codec("unused");
    uint8_t* block = kUntouchedBlock;
    int32_t length = kUntouchedSize;
    const int32_t status = codec.read(f, &block, &length);
    std::fclose(f);
    check(stream, e, status, block, length);
}

void decodeMemory(const uint8_t* data, size_t size) {
    // A copy of exactly the input, so that any read past it is caught.
    auto* copy = static_cast<uint8_t*>(std::malloc(size == 0 ? 1 : size));
    if (size > 0)
        std::memcpy(copy, data, size);
    decode("memory stream", fmemopen(copy, size, "rb"), expect(data, size, false));
    std::free(copy);
}

// A pipe holds the whole input (up to its capacity), then reports its end.
void decodePipe(const uint8_t* data, size_t size) {
    int fds[2];
    if (size > 32768 || pipe2(fds, O_CLOEXEC) != 0)
        return;
    size_t done = 0;
    while (done < size) {
        const ssize_t n = write(fds[1], data + done, size - done);
        if (n <= 0)
            std::abort();
        done += static_cast<size_t>(n);
    }
    close(fds[1]);

    // Nothing can be positioned on a pipe: whatever passes the header fails
    // to reach its payload.
    Expected e = expect(data, size, false);
    if (e.sizeStored && e.status != -3) {
        e.status = -2;
        e.mayStoreBlock = true;
        e.plain.clear();
    }
    decode("pipe", fdopen(fds[0], "rb"), e);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    decodeMemory(data, size);
    decodePipe(data, size);
    return 0;
}
