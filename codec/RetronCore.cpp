#include "RetronCore.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include <zlib.h>
#ifdef QUORVANE_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

#include "DeflateScreen.h"
#include "Platform.h"
#include "RetronFormat.h"

namespace retron {

namespace {

// Where a decode takes a container's bytes from: a stream, or a block in memory.
class Input {
public:
    // Fewer than n only at the end of the data or on a read error.
    virtual size_t read(uint8_t* into, size_t n) = 0;
    // After a short read: the error, or 0 when the data simply ended.
    virtual int readError() = 0;
    virtual off_t tell() = 0;  // -1 when it cannot tell
    virtual bool seek(off_t to) = 0;
    // Its length; kUnknownLength when it cannot tell, kLostPlace when it
    // cannot tell its own position (it never reaches the payload then) or
    // finding out left it elsewhere than it was.
    static constexpr off_t kUnknownLength = -1;
    static constexpr off_t kLostPlace = -2;
    virtual off_t length() = 0;
    // The next n bytes where they are already in memory, and past them; else
    // nullptr, and nothing is read.
    virtual const uint8_t* view(size_t) { return nullptr; }

protected:
    ~Input() = default;
};

class StreamInput final : public Input {
public:
    explicit StreamInput(FILE* f) : f_(f) {}
    size_t read(uint8_t* into, size_t n) override { return std::fread(into, 1, n, f_); }
    int readError() override { return std::ferror(f_) ? (errno != 0 ? errno : EIO) : 0; }
    off_t tell() override { return static_cast<off_t>(platform::tell(f_)); }
    bool seek(off_t to) override { return platform::seek(f_, to, SEEK_SET) == 0 && platform::tell(f_) == to; }
    off_t length() override {
        platform::FileInfo info;
        if (platform::fileInfo(f_, &info) == 0 && info.kind == platform::FileType::regular)
            return static_cast<off_t>(info.size);  // a seek to the end would cost stdio two reads
        const off_t here = static_cast<off_t>(platform::tell(f_));
        if (here < 0)
            return kLostPlace;
        if (platform::seek(f_, 0, SEEK_END) != 0)
            return kUnknownLength;
        const off_t end = static_cast<off_t>(platform::tell(f_));
        if (platform::seek(f_, here, SEEK_SET) != 0)
            return kLostPlace;
        return end < 0 ? kUnknownLength : end;
    }

private:
    FILE* f_;
};

// A file by its bare descriptor, from its start: its place is kept here,
// as every read and seek of it goes through this.
class DescriptorInput final : public Input {
public:
    explicit DescriptorInput(int fd) : fd_(fd) {}
    size_t read(uint8_t* into, size_t n) override {
        size_t got = 0;
        error_ = platform::readFully(fd_, into, n, &got);
        at_ += static_cast<off_t>(got);
        return got;
    }
    int readError() override { return error_; }
    off_t tell() override { return at_; }
    bool seek(off_t to) override {
        if (to < 0 || platform::seekTo(fd_, to) != 0)
            return false;
        at_ = to;
        return true;
    }
    off_t length() override {
        platform::FileInfo info;
        if (platform::fileInfo(fd_, &info) == 0 && info.kind == platform::FileType::regular)
            return static_cast<off_t>(info.size);
        return kUnknownLength;
    }

private:
    int fd_;
    off_t at_ = 0;
    int error_ = 0;
};

class MemoryInput final : public Input {
public:
    MemoryInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    size_t read(uint8_t* into, size_t n) override {
        n = std::min(n, size_ - at_);
        if (n > 0)
            std::memcpy(into, data_ + at_, n);
        at_ += n;
        return n;
    }
    int readError() override { return 0; }
    off_t tell() override { return static_cast<off_t>(at_); }
    bool seek(off_t to) override {
        if (to < 0 || static_cast<uint64_t>(to) > size_)
            return false;
        at_ = static_cast<size_t>(to);
        return true;
    }
    off_t length() override { return static_cast<off_t>(size_); }
    const uint8_t* view(size_t n) override {
        if (n > size_ - at_)
            return nullptr;
        at_ += n;
        return data_ + at_ - n;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

// Reads that come up short: a read error, or simply the end of the data.
Result shortRead(Input& in) {
    if (const int error = in.readError())
        return systemFailure(error);
    return failure(RETRON_ERR_FILE, Fault::cutShort);
}

Result seekToPayload(Input& in, uint32_t dataOffset) {
    // The offset is a signed 32-bit position: beyond that, unreachable.
    if (dataOffset >= kSizeLimit)
        return failure(RETRON_ERR_FILE, Fault::cutShort);
    const off_t target = static_cast<off_t>(dataOffset);
    // Usually the payload follows the header; stdio would re-read its buffer.
    if (in.tell() == target)
        return {};
    if (!in.seek(target))
        return failure(RETRON_ERR_FILE, Fault::cutShort);
    return {};
}

// Deflate codes at most 258 bytes in 2 bits.
constexpr uint64_t kMaxInflateRatio = 1032;

// Answers, without allocating, what reading the payload would end in when
// the stream is too short for it or it cannot inflate to the announced size.
// A stream that can tell its place but not its length passes; the read
// itself finds out. *whole is set when the payload is known to be there.
Result checkAnnouncedSizes(Input& in, const t_retronDataHdr& hdr, bool* whole) {
    *whole = false;
    const bool compressed = (hdr.flags & kFlagCompressed) != 0;
    const uint64_t payload = compressed ? hdr.packedSize : hdr.unpackedSize;
    if (payload == 0) {
        // No packed bytes inflate to nothing: answer without the output block.
        if (compressed && hdr.unpackedSize > 0) {
            const Result at = seekToPayload(in, hdr.dataOffset);
            return at.ok() ? failure(RETRON_ERR_INVALID, Fault::inflateFailed) : at;
        }
        return {};
    }

    const off_t end = in.length();
    if (end == Input::kLostPlace)
        return failure(RETRON_ERR_FILE, Fault::cutShort);
    if (end < 0)
        return {};

    if (hdr.dataOffset >= kSizeLimit ||
        static_cast<uint64_t>(hdr.dataOffset) + payload > static_cast<uint64_t>(end))
        return failure(RETRON_ERR_FILE, Fault::cutShort);
    if (compressed && hdr.unpackedSize > payload * kMaxInflateRatio)
        return failure(RETRON_ERR_INVALID, Fault::inflateFailed);
    *whole = true;
    return {};
}

// Pieces handed to zlib and crc32 fit their 32-bit counts.
constexpr size_t kLargestPiece = size_t{1} << 30;

}  // namespace

// Gives the sink's next room, no larger than `left` or zlib can take.
uint8_t* roomFor(Sink& sink, uint64_t left, size_t* n) {
    uint8_t* at = sink.room(n);
    *n = static_cast<size_t>(std::min<uint64_t>({*n, left, kLargestPiece}));
    return at;
}

namespace {

Result keep(Sink& sink, const uint8_t* at, size_t n, uLong* crc) {
    *crc = crc32Of(static_cast<uint32_t>(*crc), at, n);
    if (const int error = sink.filled(n))
        return atOutput(systemFailure(error));
    return {};
}

Result copyPayload(Input& in, const t_retronDataHdr& hdr, Sink& sink, uLong* crc) {
    uint64_t left = hdr.unpackedSize;
    while (left > 0) {
        size_t n = 0;
        uint8_t* at = roomFor(sink, left, &n);
        if (in.read(at, n) != n)
            return shortRead(in);
        const Result kept = keep(sink, at, n, crc);
        if (!kept.ok())
            return kept;
        left -= n;
    }
    return {};
}

// A zlib stream that ends itself: deflating at the default level (as
// compress2 does), or inflating.
template <bool Deflating, bool Raw = false>
class ZStream {
public:
    ZStream() {
        ready_ = (Deflating ? deflateInit(&zs_, Z_DEFAULT_COMPRESSION)
                            : Raw ? inflateInit2(&zs_, -MAX_WBITS) : inflateInit(&zs_)) == Z_OK;
    }
    ~ZStream() {
        if (ready_)
            Deflating ? deflateEnd(&zs_) : inflateEnd(&zs_);
    }
    ZStream(const ZStream&) = delete;
    ZStream& operator=(const ZStream&) = delete;
    bool ready() const { return ready_; }
    z_stream& stream() { return zs_; }

private:
    z_stream zs_{};
    bool ready_ = false;
};
using Deflater = ZStream<true>;
#ifdef QUORVANE_HAVE_LIBDEFLATE
// The zlib stream's header and its Adler-32 are checked here, as inflate
// checks them, and the deflate stream between them is inflated raw:
// libdeflate's Adler-32 is several times faster than zlib's.
using Inflater = ZStream<false, true>;
constexpr bool kOwnWrapper = true;
#else
using Inflater = ZStream<false>;
constexpr bool kOwnWrapper = false;
#endif

// A zlib header inflate takes: deflate, a window of at most 32 KiB, its
// check bits right, no preset dictionary.
bool zlibHeaderTaken(uint8_t cmf, uint8_t flg) {
    return (cmf & 0x0F) == Z_DEFLATED && (cmf >> 4) <= 7 && ((cmf << 8) | flg) % 31 == 0 && (flg & 0x20) == 0;
}

uint32_t adlerOf(uint32_t adler, const uint8_t* data, size_t size) {
#ifdef QUORVANE_HAVE_LIBDEFLATE
    return libdeflate_adler32(adler, data, size);
#else
    return static_cast<uint32_t>(adler32_z(adler, data, size));
#endif
}

// Inflates exactly packedSize bytes into exactly unpackedSize: a stream that
// needs more input, ends short, or would give even one byte more, fails.
Result inflatePayload(Input& in, const t_retronDataHdr& hdr, Sink& sink, uLong* crc) {
    Inflater inflater;
    std::unique_ptr<uint8_t[]> input(new (std::nothrow) uint8_t[kPieceSize]);
    if (!inflater.ready() || input == nullptr)
        return failure(RETRON_ERR_MEMORY, Fault::noMemory);
    z_stream& zs = inflater.stream();
    uint64_t packedLeft = hdr.packedSize;
    uint64_t left = hdr.unpackedSize;
    const Result damaged = failure(RETRON_ERR_INVALID, Fault::inflateFailed);
    // The next piece of the payload into `input`; false at its end.
    Result shortOne;
    auto nextPiece = [&] {
        if (packedLeft == 0)
            return false;
        const size_t n = static_cast<size_t>(std::min<uint64_t>(packedLeft, kPieceSize));
        if (in.read(input.get(), n) != n) {
            shortOne = shortRead(in);
            return false;
        }
        packedLeft -= n;
        zs.next_in = input.get();
        zs.avail_in = static_cast<uInt>(n);
        return true;
    };
    uint32_t adler = 1;
    if (kOwnWrapper) {
        // The first piece holds the whole header: a piece is far larger.
        if (!nextPiece())
            return shortOne.ok() ? damaged : shortOne;
        if (zs.avail_in < 2 || !zlibHeaderTaken(zs.next_in[0], zs.next_in[1]))
            return damaged;
        zs.next_in += 2;
        zs.avail_in -= 2;
    }
    int ret = Z_OK;
    while (ret != Z_STREAM_END) {
        if (zs.avail_in == 0 && !nextPiece())
            return shortOne.ok() ? damaged : shortOne;
        // Past the announced size one spare byte shows whether more would come.
        uint8_t spare;
        size_t n = 1;
        uint8_t* at = left > 0 ? roomFor(sink, left, &n) : &spare;
        zs.next_out = at;
        zs.avail_out = static_cast<uInt>(n);
        ret = inflate(&zs, Z_NO_FLUSH);
        if (ret == Z_MEM_ERROR)
            return failure(RETRON_ERR_MEMORY, Fault::noMemory);
        if (ret != Z_OK && ret != Z_STREAM_END)
            return damaged;
        const size_t produced = n - zs.avail_out;
        if (left == 0 && produced > 0)
            return damaged;
        if (produced > 0) {
            if (kOwnWrapper)
                adler = adlerOf(adler, at, produced);
            const Result kept = keep(sink, at, produced, crc);
            if (!kept.ok())
                return kept;
            left -= produced;
        }
    }
    if (left != 0)
        return damaged;
    if (kOwnWrapper) {
        // The Adler-32 of the plain bytes follows, most significant byte first.
        uint32_t told = 0;
        for (int k = 0; k < 4; ++k) {
            if (zs.avail_in == 0 && !nextPiece())
                return shortOne.ok() ? damaged : shortOne;
            told = told << 8 | *zs.next_in++;
            --zs.avail_in;
        }
        if (told != adler)
            return damaged;
    }
    // The announced packed bytes must all be there, as a whole read would need.
    while (packedLeft > 0) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(packedLeft, kPieceSize));
        if (in.read(input.get(), n) != n)
            return shortRead(in);
        packedLeft -= n;
    }
    return {};
}

std::atomic<uint64_t> wholeReadCap{kWholeReadCap};
std::atomic<uint64_t> wholeReadRatio{kWholeReadRatio};
// What the whole reads under way hold, on all threads together: within the
// cap, so that many threads reading large saves at once stay in bounds too.
std::atomic<uint64_t> wholeReadsHeld{0};

// A share of the cap for one whole read; none (held() is 0) when the cap
// has no room for it, and the read goes in pieces.
class WholeShare {
public:
    explicit WholeShare(uint64_t bytes) {
        const uint64_t cap = wholeReadCap.load(std::memory_order_relaxed);
        if (bytes == 0 || bytes > cap)
            return;
        if (wholeReadsHeld.fetch_add(bytes) + bytes <= cap)
            held_ = bytes;
        else
            wholeReadsHeld.fetch_sub(bytes);
    }
    ~WholeShare() {
        if (held_ != 0)
            wholeReadsHeld.fetch_sub(held_);
    }
    WholeShare(const WholeShare&) = delete;
    WholeShare& operator=(const WholeShare&) = delete;
    bool held() const { return held_ != 0; }

private:
    uint64_t held_ = 0;
};

#ifdef QUORVANE_HAVE_LIBDEFLATE
struct FreeDecompressor {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

libdeflate_decompressor* decompressor() {
    thread_local std::unique_ptr<libdeflate_decompressor, FreeDecompressor> d(libdeflate_alloc_decompressor());
    return d.get();
}
#endif

// The payload inflated in one piece by libdeflate. Where it fails, where the
// CRC-32 differs, or where zlib might refuse what libdeflate took, the answer
// is zlib's, from the same bytes: zlib is the reference of what reads.
Result inflateWhole(Input& in, const t_retronDataHdr& hdr, Sink& sink, uLong* crc) {
    const size_t packed = hdr.packedSize;
    std::unique_ptr<uint8_t[]> held;
    const uint8_t* data = in.view(packed);
    if (data == nullptr) {
        held.reset(new (std::nothrow) uint8_t[packed]);
        if (held == nullptr)
            return inflatePayload(in, hdr, sink, crc);  // pieces need less
        if (in.read(held.get(), packed) != packed)
            return shortRead(in);
        data = held.get();
    }
    MemoryInput again(data, packed);
#ifdef QUORVANE_HAVE_LIBDEFLATE
    const size_t plain = hdr.unpackedSize;
    libdeflate_decompressor* d = decompressor();
    size_t room = 0;
    uint8_t* out = sink.room(&room);
    std::unique_ptr<uint8_t[]> own;
    if (d != nullptr && room < plain) {
        own.reset(new (std::nothrow) uint8_t[plain]);
        out = own.get();
    }
    if (d == nullptr || out == nullptr ||
        libdeflate_zlib_decompress(d, data, packed, out, plain, nullptr) != LIBDEFLATE_SUCCESS)
        return inflatePayload(again, hdr, sink, crc);
    const uint32_t sum = crc32Of(0, out, plain);
    if (sum != hdr.crc || zlibMayRefuse(data, packed))
        return inflatePayload(again, hdr, sink, crc);
    *crc = sum;
    if (const int error = own != nullptr ? sink.put(out, plain) : sink.filled(plain))
        return atOutput(systemFailure(error));
    return {};
#else
    return inflatePayload(again, hdr, sink, crc);
#endif
}

}  // namespace

bool writeAll(FILE* f, const uint8_t* data, size_t size) {
    return size == 0 || std::fwrite(data, size, 1, f) == 1;
}

int writeError() {
    return errno != 0 ? errno : EIO;
}

Result failure(int32_t status, Fault fault, int sysError) {
    Result r;
    r.status = status;
    r.fault = fault;
    r.sysError = sysError;
    return r;
}

Result systemFailure(int sysError) {
    return failure(RETRON_ERR_FILE, Fault::system, sysError);
}

Result atOutput(Result r) {
    r.atOutput = true;
    return r;
}

uint64_t setWholeReadCap(uint64_t bytes, uint64_t ratio) {
    wholeReadRatio = ratio;
    return wholeReadCap.exchange(bytes);
}

uint32_t crc32Of(uint32_t crc, const uint8_t* data, size_t size) {
#ifdef QUORVANE_HAVE_LIBDEFLATE
    return libdeflate_crc32(crc, data, size);
#else
    for (size_t done = 0; done < size;) {
        const size_t n = std::min(size - done, kLargestPiece);
        crc = static_cast<uint32_t>(crc32(crc, data + done, static_cast<uInt>(n)));
        done += n;
    }
    return crc;
#endif
}

int Sink::put(const uint8_t* data, size_t n) {
    while (n > 0) {
        size_t k = 0;
        uint8_t* at = room(&k);
        k = std::min(k, n);
        std::memcpy(at, data, k);
        if (const int error = filled(k))
            return error;
        data += k;
        n -= k;
    }
    return 0;
}

namespace {

Result decode(Input& in, Sink& sink, HeaderSeen* seen) {
    uint8_t raw[kHeaderSize];
    if (in.read(raw, kHeaderSize) != kHeaderSize) {
        const Result r = shortRead(in);
        return r.fault == Fault::cutShort ? failure(RETRON_ERR_FILE, Fault::shortHeader) : r;
    }
    const t_retronDataHdr hdr = decodeHeader(raw);
    if (seen != nullptr) {
        seen->read = true;
        seen->header = hdr;
    }
    if (hdr.magic != kMagic)
        return failure(RETRON_ERR_INVALID, Fault::badMagic);
    if (hdr.version > kVersion)
        return failure(RETRON_ERR_VERSION, Fault::badVersion);

    const bool compressed = (hdr.flags & kFlagCompressed) != 0;
    if (hdr.unpackedSize >= kSizeLimit || (compressed && hdr.packedSize >= kSizeLimit))
        return failure(RETRON_ERR_MEMORY, Fault::sizeLimit);
    // A header may announce up to 2 GiB: refuse what this stream cannot hold
    // before allocating for it, with the status the read would end in.
    bool whole = false;
    const Result precheck = checkAnnouncedSizes(in, hdr, &whole);
    if (!precheck.ok())
        return precheck;
    if (!sink.begin(hdr.unpackedSize))
        return failure(RETRON_ERR_MEMORY, Fault::noMemory);
    const Result at = seekToPayload(in, hdr.dataOffset);
    if (!at.ok())
        return at;
    uLong crc = 0;
    const WholeShare share(whole && compressed && hdr.packedSize > 0 &&
                                   hdr.unpackedSize >= uint64_t{hdr.packedSize} * wholeReadRatio.load(std::memory_order_relaxed)
                               ? uint64_t{hdr.packedSize} + hdr.unpackedSize
                               : 0);
    whole = share.held();
    const Result r = whole        ? inflateWhole(in, hdr, sink, &crc)
                     : compressed ? inflatePayload(in, hdr, sink, &crc)
                                  : copyPayload(in, hdr, sink, &crc);
    if (!r.ok())
        return r;
    if (static_cast<uint32_t>(crc) != hdr.crc)
        return failure(RETRON_ERR_INVALID, Fault::crcMismatch);
    return {};
}

}  // namespace

Result decodeStream(FILE* f, Sink& sink, HeaderSeen* seen) {
    StreamInput in(f);
    return decode(in, sink, seen);
}

Result decodeDescriptor(int fd, Sink& sink, HeaderSeen* seen) {
    DescriptorInput in(fd);
    return decode(in, sink, seen);
}

Result decodeBytes(const uint8_t* data, size_t size, Sink& sink, HeaderSeen* seen) {
    MemoryInput in(data, size);
    return decode(in, sink, seen);
}

t_retronDataHdr headerFor(uint32_t size, bool compress) {
    t_retronDataHdr hdr{};
    hdr.magic = kMagic;
    hdr.version = kVersion;
    hdr.flags = compress ? kFlagCompressed : 0;
    hdr.dataOffset = kHeaderSize;
    hdr.unpackedSize = size;
    return hdr;
}

// ---- sinks and sources --------------------------------------------------------

uint8_t* DiscardSink::room(size_t* n) {
    *n = sizeof piece_;
    return piece_;
}

StreamSink::StreamSink(FILE* out) : out_(out) {}

StreamSink::~StreamSink() = default;

bool StreamSink::begin(size_t) {
    if (piece_ == nullptr)
        piece_.reset(new (std::nothrow) uint8_t[kPieceSize]);
    used_ = 0;
    return piece_ != nullptr;
}

uint8_t* StreamSink::room(size_t* n) {
    *n = kPieceSize - used_;
    return piece_.get() + used_;
}

int StreamSink::filled(size_t n) {
    used_ += n;
    return used_ == kPieceSize ? finish() : 0;
}

int StreamSink::put(const uint8_t* data, size_t n) {
    if (const int error = finish())
        return error;
    return writeAll(out_, data, n) ? 0 : writeError();
}

int StreamSink::finish() {
    const size_t n = used_;
    used_ = 0;
    return writeAll(out_, piece_.get(), n) ? 0 : writeError();
}

void StreamSink::reset() {
    used_ = 0;
    std::fflush(out_);
    std::rewind(out_);
    platform::truncate(out_);
}

const uint8_t* MemorySource::next(size_t* n, int*) {
    *n = std::min(left_, kLargestPiece);
    const uint8_t* piece = data_;
    data_ += *n;
    left_ -= *n;
    return piece == nullptr ? reinterpret_cast<const uint8_t*>("") : piece;
}

StreamSource::StreamSource(FILE* in) : in_(in) {}

StreamSource::~StreamSource() = default;

const uint8_t* StreamSource::next(size_t* n, int* error) {
    *n = 0;
    if (piece_ == nullptr)
        piece_.reset(new (std::nothrow) uint8_t[kPieceSize]);
    if (piece_ == nullptr) {
        *error = ENOMEM;
        return nullptr;
    }
    *n = std::fread(piece_.get(), 1, kPieceSize, in_);
    if (*n == 0 && std::ferror(in_)) {
        *error = errno != 0 ? errno : EIO;
        return nullptr;
    }
    return piece_.get();
}

namespace {

// Writes the payload of the plain bytes `plain` gives to `put` (a piece at a
// time; it answers 0 or an error number), compressed or as they are, and
// tells how many bytes were read and written and their CRC-32.
template <typename Put>
Result writePayload(Put&& put, Source& plain, bool compress, uint64_t* read, uint64_t* written, uLong* crc) {
    Deflater deflater;
    std::unique_ptr<uint8_t[]> out(compress ? new (std::nothrow) uint8_t[kPieceSize] : nullptr);
    if (compress && (!deflater.ready() || out == nullptr))
        return atOutput(failure(RETRON_ERR_MEMORY, Fault::noMemory));
    z_stream& zs = deflater.stream();
    bool end = false;
    while (!end) {
        size_t n = 0;
        int error = 0;
        const uint8_t* piece = plain.next(&n, &error);
        if (piece == nullptr)
            return systemFailure(error);
        end = n == 0;
        *crc = crc32Of(static_cast<uint32_t>(*crc), piece, n);
        *read += n;
        if (*read >= kSizeLimit)
            return failure(RETRON_ERR_FILE, Fault::changed);
        if (!compress) {
            if (const int error = put(piece, n))
                return atOutput(systemFailure(error));
            *written += n;
            continue;
        }
        zs.next_in = const_cast<uint8_t*>(piece);
        zs.avail_in = static_cast<uInt>(n);
        for (;;) {
            zs.next_out = out.get();
            zs.avail_out = static_cast<uInt>(kPieceSize);
            const int ret = deflate(&zs, end ? Z_FINISH : Z_NO_FLUSH);
            const size_t produced = kPieceSize - zs.avail_out;
            // No progress without more input is fine, until the input ends.
            const bool stalled = ret == Z_BUF_ERROR && produced == 0 && !end;
            if ((ret != Z_OK && ret != Z_STREAM_END && !stalled) || (end && ret != Z_STREAM_END && produced == 0))
                return atOutput(failure(RETRON_ERR_COMPRESS, Fault::compressFailed));
            if (const int error = put(out.get(), produced))
                return atOutput(systemFailure(error));
            *written += produced;
            if (ret == Z_STREAM_END || (!end && zs.avail_out != 0))
                break;
        }
    }
    if (*written >= kSizeLimit)
        return atOutput(failure(RETRON_ERR_COMPRESS, Fault::compressFailed));
    return {};
}

// Containers up to this size are built in memory and written front to back
// once; larger ones stream, and get their real header last.
constexpr uint64_t kWholeWrite = uint64_t{1} << 20;

// Whether the file took the header written over its start, and holds no
// more and no less than the container: a file system that loses an
// overwrite (one FAT through FUSE drops a rewrite of a file's first
// cluster) must not have a broken container replace a save.
Result headerKept(FILE* f, const uint8_t (&raw)[kHeaderSize], uint64_t length) {
    uint8_t back[kHeaderSize];
    if (std::fflush(f) != 0)
        return atOutput(systemFailure(writeError()));
    const bool kept = platform::seek(f, 0, SEEK_SET) == 0 && std::fread(back, 1, kHeaderSize, f) == kHeaderSize &&
                      std::memcmp(back, raw, kHeaderSize) == 0 && platform::seek(f, 0, SEEK_END) == 0 &&
                      static_cast<uint64_t>(platform::tell(f)) == length;
    return kept ? Result{} : atOutput(systemFailure(EIO));
}

}  // namespace

// The whole container of `plain` into f, at its start: *header gives its
// version and flags and, as a plan, its size, and gets the sizes and CRC-32
// the bytes gave. A large one streams behind `unfinished`, written first
// and then over, so that a container cut short never reads as complete.
Result writeContainer(FILE* f, t_retronDataHdr* header, const t_retronDataHdr& unfinished, Source& plain, uint64_t* read) {
    const bool compress = (header->flags & kFlagCompressed) != 0;
    uint64_t written = 0;
    uLong crc = 0;
    uint8_t raw[kHeaderSize];
    auto finished = [&] {
        header->unpackedSize = static_cast<uint32_t>(*read);
        header->packedSize = compress ? static_cast<uint32_t>(written) : 0;
        header->crc = static_cast<uint32_t>(crc);
        encodeHeader(*header, raw);
    };
    if (header->unpackedSize <= kWholeWrite) {
        std::vector<uint8_t> whole(kHeaderSize);
        auto put = [&whole](const uint8_t* piece, size_t n) {
            whole.insert(whole.end(), piece, piece + n);  // std::bad_alloc goes to the caller
            return 0;
        };
        if (const Result r = writePayload(put, plain, compress, read, &written, &crc); !r.ok())
            return r;
        finished();
        std::memcpy(whole.data(), raw, kHeaderSize);
        if (!writeAll(f, whole.data(), whole.size()) || std::fflush(f) != 0)
            return atOutput(systemFailure(writeError()));
        return {};
    }
    encodeHeader(unfinished, raw);
    if (std::fwrite(raw, 1, kHeaderSize, f) != kHeaderSize)
        return atOutput(systemFailure(writeError()));
    auto put = [f](const uint8_t* piece, size_t n) { return writeAll(f, piece, n) ? 0 : writeError(); };
    if (const Result r = writePayload(put, plain, compress, read, &written, &crc); !r.ok())
        return r;
    finished();
    if (platform::seek(f, 0, SEEK_SET) != 0 || std::fwrite(raw, 1, kHeaderSize, f) != kHeaderSize)
        return atOutput(systemFailure(writeError()));
    return headerKept(f, raw, kHeaderSize + written);
}


Result encodeStream(FILE* f, t_retronDataHdr header, Source& plain) {
    uint64_t read = 0;
    Result r = writeContainer(f, &header, header, plain, &read);
    if (r.ok() && read == 0)
        r = failure(RETRON_ERR_FILE, Fault::empty);
    return r;
}

Result encodeBytes(const uint8_t* plain, size_t size, bool compress, std::vector<uint8_t>* container) {
    if (size >= kSizeLimit)
        return failure(RETRON_ERR_FILE, Fault::tooLarge);
    if (size == 0)
        return failure(RETRON_ERR_FILE, Fault::empty);
    t_retronDataHdr header = headerFor(static_cast<uint32_t>(size), compress);
    std::vector<uint8_t>& out = *container;
    out.assign(kHeaderSize, 0);
    if (!compress)
        out.reserve(kHeaderSize + size);
    auto put = [&out](const uint8_t* piece, size_t n) {
        out.insert(out.end(), piece, piece + n);  // std::bad_alloc goes to the caller
        return 0;
    };
    MemorySource source(plain, size);
    uint64_t read = 0;
    uint64_t written = 0;
    uLong crc = 0;
    const Result r = writePayload(put, source, compress, &read, &written, &crc);
    if (!r.ok()) {
        std::vector<uint8_t>().swap(out);
        return r;
    }
    if (compress)
        header.packedSize = static_cast<uint32_t>(written);
    header.crc = static_cast<uint32_t>(crc);
    encodeHeader(header, out.data());
    return {};
}

}  // namespace retron
