// The codec's working parts, on bytes and streams, for the conversion layer:
// the one decoder and the encoder.
// Every step reports a Result that says what failed and why, and whether in
// the stream read or the one written; the layer knows which files they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "RetronTypes.h"

namespace retron {

enum class Fault : uint8_t {
    none,
    noName,          // null or empty name
    system,          // the operating system refused; sysError says why
    notAFile,        // a folder
    notRegular,      // a device, FIFO, socket
    empty,           // a plain file of 0 bytes
    tooLarge,        // 2^31 bytes or more
    shortHeader,     // fewer than 24 bytes
    badMagic,
    badVersion,
    sizeLimit,       // the header announces 2^31 bytes or more
    cutShort,        // the payload ends before the header says, or lies beyond the end
    inflateFailed,   // the payload is no zlib stream of the announced size
    crcMismatch,     // the data decodes, but its CRC-32 differs
    noMemory,
    compressFailed,
    busy,            // another conversion holds the work file
    inTheWay,        // NAME.sav is something else than an earlier attempt
    writeProtected,
    notReplaced,     // the rename onto the save was refused; sysError says why
    changed,         // the save changed while it was being converted
    exists,          // a new file was asked for where one is already
    linkThere,       // another user's symbolic link where an output is not to follow it
};

struct Result {
    int32_t status = RETRON_OK;
    int sysError = 0;
    Fault fault = Fault::none;
    // A call moves bytes from one stream to another, and the two are
    // different files to the caller: set when the failure is the output's
    // (the sink a decode fills, the stream an encode writes), not the input's.
    bool atOutput = false;
    bool ok() const { return status == RETRON_OK && fault == Fault::none; }
};

// A failure of the input (or of no stream).
Result failure(int32_t status, Fault fault, int sysError = 0);
// A file-system failure, told by its error number.
Result systemFailure(int sysError);
// r, as the output's failure.
Result atOutput(Result r);

// Receives what a decoder or loader produces, in order, a piece at a time,
// so that a receiver that passes the pieces on needs no room for the whole.
class Sink {
public:
    // Before the first piece: how many bytes will come (0 is fine). False
    // when there is no room for them.
    virtual bool begin(size_t total) = 0;
    // Where the next piece goes: *n is set to how many bytes fit, at least
    // one while the announced total is not reached.
    virtual uint8_t* room(size_t* n) = 0;
    // The first n bytes of the last room hold the next piece. 0, or why they
    // could not be kept (an errno).
    virtual int filled(size_t n) = 0;
    // Drops what was received: the attempt it was for has failed.
    virtual void reset() = 0;
    // The next n bytes, held elsewhere: through room and filled, unless the
    // sink can take them as they are.
    virtual int put(const uint8_t* data, size_t n);

protected:
    ~Sink() = default;
};

// A sink that keeps nothing: for checking that a container reads.
class DiscardSink final : public Sink {
public:
    bool begin(size_t) override { return true; }
    uint8_t* room(size_t* n) override;
    int filled(size_t) override { return 0; }
    void reset() override {}

private:
    uint8_t piece_[1 << 16];
};

// A sink that writes every piece to a stream. reset() empties the stream
// (a regular file) again; finish() writes what is still held.
class StreamSink final : public Sink {
public:
    explicit StreamSink(FILE* out);
    ~StreamSink();
    StreamSink(const StreamSink&) = delete;
    StreamSink& operator=(const StreamSink&) = delete;
    bool begin(size_t) override;
    uint8_t* room(size_t* n) override;
    int filled(size_t n) override;
    void reset() override;
    int put(const uint8_t* data, size_t n) override;
    int finish();

private:
    FILE* out_;
    std::unique_ptr<uint8_t[]> piece_;
    size_t used_ = 0;
};

// Hands out plain bytes a piece at a time.
class Source {
public:
    // The next piece and its size in *n; *n == 0 at the end. On a failure
    // returns nullptr with *error set.
    virtual const uint8_t* next(size_t* n, int* error) = 0;

protected:
    ~Source() = default;
};

// The bytes of a block in memory, in one piece.
class MemorySource final : public Source {
public:
    MemorySource(const uint8_t* data, size_t size) : data_(data), left_(size) {}
    const uint8_t* next(size_t* n, int* error) override;

private:
    const uint8_t* data_;
    size_t left_;
};

// The bytes of a stream from where it stands, in pieces of a fixed size.
class StreamSource final : public Source {
public:
    explicit StreamSource(FILE* in);
    ~StreamSource();
    StreamSource(const StreamSource&) = delete;
    StreamSource& operator=(const StreamSource&) = delete;
    const uint8_t* next(size_t* n, int* error) override;

private:
    FILE* in_;
    std::unique_ptr<uint8_t[]> piece_;
};

// The size of the pieces the streams above move.
constexpr size_t kPieceSize = size_t{1} << 18;

// A compressed payload whose packed and plain sizes together are at most
// this many bytes is inflated in one piece, by libdeflate where the build has
// it; a larger one in pieces by zlib, in flat memory. The whole reads of all
// threads together hold no more than this: beyond it, reads go in pieces. Both read every
// container alike: libdeflate's answer stands only where zlib's would be the
// same.
constexpr uint64_t kWholeReadCap = uint64_t{16} << 20;
// ... and whose plain size is at least this many times the packed one. The
// walk that tells where zlib would answer otherwise costs about as much as
// libdeflate's inflating: on a payload of mostly literals, which packs to
// less than a third, the two together cost more than zlib alone.
constexpr uint64_t kWholeReadRatio = 3;
// For tests and benchmarks: another cap (0: always in pieces) and ratio.
// Returns the cap before.
uint64_t setWholeReadCap(uint64_t bytes, uint64_t ratio = kWholeReadRatio);

// The CRC-32 of the bytes, continuing `crc` (0 to start).
uint32_t crc32Of(uint32_t crc, const uint8_t* data, size_t size);

// What a decode learnt of the header, also when it failed.
struct HeaderSeen {
    bool read = false;  // 24 bytes were there
    t_retronDataHdr header{};
};

// Decodes the container in f (opened "rb", at its start). Statuses as
// cRetronData::read. Announced sizes the stream cannot hold are refused
// before anything is obtained.
Result decodeStream(FILE* f, Sink& sink, HeaderSeen* seen = nullptr);
// The same for the container open by its bare descriptor, at its start.
Result decodeDescriptor(int fd, Sink& sink, HeaderSeen* seen = nullptr);
// The same for a container held in memory.
Result decodeBytes(const uint8_t* data, size_t size, Sink& sink, HeaderSeen* seen = nullptr);

// The header a container of `size` plain bytes starts with; its CRC-32 and
// packed size come later, as the bytes are written.
t_retronDataHdr headerFor(uint32_t size, bool compress);

// The whole container of 1 to 2^31 - 1 plain bytes, built in memory: the
// same bytes a work file gets.
Result encodeBytes(const uint8_t* plain, size_t size, bool compress, std::vector<uint8_t>* container);

// Writes the whole container of the plain bytes `plain` gives to f, a
// regular file open for writing at its start, with `header`'s version and
// flags; its sizes and CRC-32 are those of the bytes. Statuses as
// cRetronData::write.
Result encodeStream(FILE* f, t_retronDataHdr header, Source& plain);

// The same into f, a regular file at its start, for a writer that must tell
// a container cut short from a finished one: *header gives the version,
// flags and planned size, and gets the sizes and CRC-32 the bytes gave. A
// large container streams behind `unfinished`, written first and then over.
// *read gets the count of plain bytes read.
Result writeContainer(FILE* f, t_retronDataHdr* header, const t_retronDataHdr& unfinished, Source& plain, uint64_t* read);

// All of the bytes to f, or false.
bool writeAll(FILE* f, const uint8_t* data, size_t size);
// Why the last write failed: errno, or EIO where it is not set.
int writeError();
// The sink's next room, no larger than `left` or zlib can take.
uint8_t* roomFor(Sink& sink, uint64_t left, size_t* n);

}  // namespace retron
