#include "RetronCore.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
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
Result shortRead(Input& in, Role file) {
    if (const int error = in.readError())
        return systemFailure(file, error);
    return failure(RETRON_ERR_FILE, file, Fault::cutShort);
}

Result seekToPayload(Input& in, uint32_t dataOffset) {
    // The offset is a signed 32-bit position: beyond that, unreachable.
    if (dataOffset >= kSizeLimit)
        return failure(RETRON_ERR_FILE, Role::container, Fault::cutShort);
    const off_t target = static_cast<off_t>(dataOffset);
    // Usually the payload follows the header; stdio would re-read its buffer.
    if (in.tell() == target)
        return {};
    if (!in.seek(target))
        return failure(RETRON_ERR_FILE, Role::container, Fault::cutShort);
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
            return at.ok() ? failure(RETRON_ERR_INVALID, Role::container, Fault::inflateFailed) : at;
        }
        return {};
    }

    const off_t end = in.length();
    if (end == Input::kLostPlace)
        return failure(RETRON_ERR_FILE, Role::container, Fault::cutShort);
    if (end < 0)
        return {};

    if (hdr.dataOffset >= kSizeLimit ||
        static_cast<uint64_t>(hdr.dataOffset) + payload > static_cast<uint64_t>(end))
        return failure(RETRON_ERR_FILE, Role::container, Fault::cutShort);
    if (compressed && hdr.unpackedSize > payload * kMaxInflateRatio)
        return failure(RETRON_ERR_INVALID, Role::container, Fault::inflateFailed);
    *whole = true;
    return {};
}

// Pieces handed to zlib and crc32 fit their 32-bit counts.
constexpr size_t kLargestPiece = size_t{1} << 30;

// Gives the sink's next room, no larger than `left` or zlib can take.
uint8_t* roomFor(Sink& sink, uint64_t left, size_t* n) {
    uint8_t* at = sink.room(n);
    *n = static_cast<size_t>(std::min<uint64_t>({*n, left, kLargestPiece}));
    return at;
}

Result keep(Sink& sink, const uint8_t* at, size_t n, uLong* crc) {
    *crc = crc32Of(static_cast<uint32_t>(*crc), at, n);
    if (const int error = sink.filled(n))
        return systemFailure(Role::output, error);
    return {};
}

Result copyPayload(Input& in, const t_retronDataHdr& hdr, Sink& sink, uLong* crc) {
    uint64_t left = hdr.unpackedSize;
    while (left > 0) {
        size_t n = 0;
        uint8_t* at = roomFor(sink, left, &n);
        if (in.read(at, n) != n)
            return shortRead(in, Role::container);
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
        return failure(RETRON_ERR_MEMORY, Role::container, Fault::noMemory);
    z_stream& zs = inflater.stream();
    uint64_t packedLeft = hdr.packedSize;
    uint64_t left = hdr.unpackedSize;
    const Result damaged = failure(RETRON_ERR_INVALID, Role::container, Fault::inflateFailed);
    // The next piece of the payload into `input`; false at its end.
    Result shortOne;
    auto nextPiece = [&] {
        if (packedLeft == 0)
            return false;
        const size_t n = static_cast<size_t>(std::min<uint64_t>(packedLeft, kPieceSize));
        if (in.read(input.get(), n) != n) {
            shortOne = shortRead(in, Role::container);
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
            return failure(RETRON_ERR_MEMORY, Role::container, Fault::noMemory);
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
            return shortRead(in, Role::container);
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
    const size_t plain = hdr.unpackedSize;
    std::unique_ptr<uint8_t[]> held;
    const uint8_t* data = in.view(packed);
    if (data == nullptr) {
        held.reset(new (std::nothrow) uint8_t[packed]);
        if (held == nullptr)
            return inflatePayload(in, hdr, sink, crc);  // pieces need less
        if (in.read(held.get(), packed) != packed)
            return shortRead(in, Role::container);
        data = held.get();
    }
    MemoryInput again(data, packed);
#ifdef QUORVANE_HAVE_LIBDEFLATE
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
        return systemFailure(Role::output, error);
    return {};
#else
    return inflatePayload(again, hdr, sink, crc);
#endif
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

int writeError() {
    return errno != 0 ? errno : EIO;
}

// Copies the whole of `from` (rewound first) to `to`.
int copyAll(FILE* from, FILE* to) {
    std::rewind(from);
    StreamSource source(from);
    for (;;) {
        size_t n = 0;
        int error = 0;
        const uint8_t* piece = source.next(&n, &error);
        if (piece == nullptr)
            return error;
        if (n == 0)
            return 0;
        if (!writeAll(to, piece, n))
            return writeError();
    }
}

// A temporary in `dir` holding all that `produce` wrote, open; on the disk
// unless `durable` leaves that to a later sync. With `unnamed`, where the
// system can, it has no name (*tmp is empty) until it is linked in: a
// program that dies before leaves nothing behind.
Result writeTemporary(const std::string& dir, const Producer& produce, std::string* tmp, FILE** f,
                      platform::Durable durable = platform::Durable::now, bool unnamed = false) {
    *f = nullptr;
    tmp->clear();
    if (unnamed) {
        const int error = platform::createUnnamed(dir, f);
        if (error != 0 && error != ENOTSUP)
            return systemFailure(Role::output, error);
    }
    for (int attempt = 0; attempt < 100 && *f == nullptr; ++attempt) {
        *tmp = temporaryNameIn(dir);
        const int error = platform::createExclusive(*tmp, f);
        if (error != 0 && error != EEXIST)
            return systemFailure(Role::output, error);
    }
    if (*f == nullptr)
        return systemFailure(Role::output, EEXIST);
    Result r = produce(*f);
    if (r.ok())
        if (const int error = durable == platform::Durable::now ? platform::flushAndSync(*f) : platform::flush(*f))
            r = systemFailure(Role::output, error);
    if (r.ok())
        return r;
    std::fclose(*f);
    *f = nullptr;
    if (!tmp->empty())
        platform::removeFile(*tmp);
    return r;
}

// Gives an unnamed temporary a temporary's name in `dir`.
int nameTemporary(const std::string& dir, FILE* f, std::string* tmp) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        *tmp = temporaryNameIn(dir);
        const int error = platform::linkNew(f, *tmp, platform::Durable::later);
        if (error != EEXIST) {
            if (error != 0)
                tmp->clear();
            return error;
        }
    }
    tmp->clear();
    return EEXIST;
}

// Puts the written temporary in place of the regular file (or the absent
// name) `path`: a failure at any point leaves the old file as it was and no
// temporary behind.
Result replaceWith(const std::string& tmp, FILE* f, const std::string& path, bool keepMetadata,
                   platform::Durable durable = platform::Durable::now) {
    int error = 0;
    if (keepMetadata) {
        error = platform::copyMetadata(path, f);
        if (error == 0)
            error = platform::flushAndSync(f);
    }
    if (std::fclose(f) != 0 && error == 0)
        error = errno;
    if (error == 0)
        error = platform::replace(tmp, path, durable);
    if (error == 0)
        return {};
    platform::removeFile(tmp);
    return systemFailure(Role::output, error);
}

void dropTemporary(const std::string& tmp, FILE* f) {
    std::fclose(f);
    if (!tmp.empty())  // an unnamed one is gone with its last descriptor
        platform::removeFile(tmp);
}

// Devices and pipes cannot be replaced by a rename; they take the bytes
// directly, once all of them are known to be right.
Result writeInto(const std::string& name, bool fifo, FILE* from) {
    FILE* f = nullptr;
    if (const int error = platform::openSpecialForWriting(name, fifo, &f))
        return systemFailure(Role::output, error);
    int error = copyAll(from, f);
    if (error == 0 && std::fflush(f) != 0)
        error = writeError();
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
        const Result r = shortRead(in, Role::container);
        return r.fault == Fault::cutShort ? failure(RETRON_ERR_FILE, Role::container, Fault::shortHeader) : r;
    }
    const t_retronDataHdr hdr = decodeHeader(raw);
    if (seen != nullptr) {
        seen->read = true;
        seen->header = hdr;
    }
    if (hdr.magic != kMagic)
        return failure(RETRON_ERR_INVALID, Role::container, Fault::badMagic);
    if (hdr.version > kVersion)
        return failure(RETRON_ERR_VERSION, Role::container, Fault::badVersion);

    const bool compressed = (hdr.flags & kFlagCompressed) != 0;
    if (hdr.unpackedSize >= kSizeLimit || (compressed && hdr.packedSize >= kSizeLimit))
        return failure(RETRON_ERR_MEMORY, Role::container, Fault::sizeLimit);
    // A header may announce up to 2 GiB: refuse what this stream cannot hold
    // before allocating for it, with the status the read would end in.
    bool whole = false;
    const Result precheck = checkAnnouncedSizes(in, hdr, &whole);
    if (!precheck.ok())
        return precheck;
    if (!sink.begin(hdr.unpackedSize))
        return failure(RETRON_ERR_MEMORY, Role::container, Fault::noMemory);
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
        return failure(RETRON_ERR_INVALID, Role::container, Fault::crcMismatch);
    return {};
}

}  // namespace

Result decodeStream(FILE* f, Sink& sink, HeaderSeen* seen) {
    StreamInput in(f);
    return decode(in, sink, seen);
}

Result decodeBytes(const uint8_t* data, size_t size, Sink& sink, HeaderSeen* seen) {
    MemoryInput in(data, size);
    return decode(in, sink, seen);
}

Result loadFile(const std::string& name, Sink& sink) {
    FILE* f = nullptr;
    if (const int error = platform::openForReading(name, &f))
        return openFailure(Role::source, error);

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
    if (!r.ok()) {
        std::fclose(f);
        return r;
    }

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
    std::fclose(f);
    return r;
}

Result exportBytes(const std::string& dest, const uint8_t* data, size_t size, bool keepMetadata) {
    return exportFrom(
        dest, [&](FILE* out) { return writeAll(out, data, size) ? Result{} : systemFailure(Role::output, writeError()); },
        keepMetadata);
}

Result exportFrom(const std::string& dest, const Producer& produce, bool keepMetadata) {
    AtomicOutput out;
    const Result r = out.prepare(dest, produce, platform::Durable::now);
    return r.ok() ? out.place(keepMetadata, platform::Durable::now) : r;
}

AtomicOutput::~AtomicOutput() {
    if (file_ != nullptr) {
        dropTemporary(tmp_, file_);
    } else if (parked_ >= 0) {
        platform::closeDescriptor(parked_);
        if (!tmp_.empty())
            platform::removeFile(tmp_);
    }
}

Result AtomicOutput::park() {
    if (const int error = platform::park(file_, &parked_))
        return systemFailure(Role::output, error);
    file_ = nullptr;
    return {};
}

Result AtomicOutput::prepare(const std::string& dest, const Producer& produce, platform::Durable durable) {
    dest_ = dest;
    try {
        return writeTemporary(platform::folderOf(dest), produce, &tmp_, &file_, durable, true);
    } catch (const std::bad_alloc&) {
        return failure(RETRON_ERR_MEMORY, Role::output, Fault::noMemory);
    }
}

Result AtomicOutput::sync() {
    if (const int error = file_ != nullptr ? platform::flushAndSync(file_) : platform::syncFile(parked_))
        return systemFailure(Role::output, error);
    return {};
}

Result AtomicOutput::place(bool keepMetadata, platform::Durable durable, bool onlyNew) {
    // A new output needs no look first: the temporary goes in only where
    // nothing is. Only what is already there takes the careful path.
    const int placed = tmp_.empty() ? (file_ != nullptr ? platform::linkNew(file_, dest_, durable)
                                                        : platform::linkNew(parked_, dest_, durable))
                                    : platform::placeNew(tmp_, dest_, durable);
    if (placed == 0 && file_ == nullptr) {
        platform::closeDescriptor(parked_);
        parked_ = -1;
        return {};
    }
    FILE* f = file_;
    file_ = nullptr;  // from here on each path closes it
    if (f == nullptr) {
        const int error = platform::unpark(parked_, &f);
        parked_ = -1;
        if (error != 0) {
            if (placed != 0 && !tmp_.empty())
                platform::removeFile(tmp_);
            return systemFailure(Role::output, error);
        }
    }
    try {
        if (placed == 0) {
            std::fclose(f);
            return {};
        }
        if (placed != EEXIST && (placed != ENOTSUP || tmp_.empty())) {
            dropTemporary(tmp_, f);
            return systemFailure(Role::output, placed);
        }
        if (onlyNew && placed == EEXIST) {
            dropTemporary(tmp_, f);
            return failure(RETRON_ERR_FILE, Role::output, Fault::exists, EEXIST);
        }
        // The careful path replaces by a rename, which needs a name.
        if (tmp_.empty())
            if (const int error = nameTemporary(platform::folderOf(dest_), f, &tmp_)) {
                dropTemporary(tmp_, f);
                return systemFailure(Role::output, error);
            }

        std::string target = dest_;
        platform::FileInfo info;
        bool exists = false;
        Result refused;
        if (const int error = platform::resolveLinks(target, &info, &exists))
            refused = systemFailure(Role::output, error);
        else if (exists && info.kind == platform::FileType::directory)
            refused = failure(RETRON_ERR_FILE, Role::output, Fault::notAFile, EISDIR);
        else if (exists && !platform::writable(target, info) && info.kind == platform::FileType::regular)
            refused = failure(RETRON_ERR_FILE, Role::output, Fault::writeProtected);  // a rename would get round it
        // Where the file system cannot refuse by itself, look, as a rename would not.
        platform::FileInfo there;
        if (refused.ok() && onlyNew && (exists || platform::fileInfo(dest_, false, &there) == 0))
            refused = failure(RETRON_ERR_FILE, Role::output, Fault::exists, EEXIST);
        if (!refused.ok()) {
            dropTemporary(tmp_, f);
            return refused;
        }
        if (exists && info.kind != platform::FileType::regular) {
            // Devices and pipes take the bytes themselves.
            const Result r = writeInto(dest_, info.kind == platform::FileType::fifo, f);
            dropTemporary(tmp_, f);
            return r;
        }
        if (platform::folderOf(target) == platform::folderOf(dest_))
            return replaceWith(tmp_, f, target, exists && keepMetadata, durable);
        // A link into another folder: the temporary must sit beside what it replaces.
        std::string beside;
        FILE* g = nullptr;
        const Result copied = writeTemporary(
            platform::folderOf(target),
            [&](FILE* out) {
                const int error = copyAll(f, out);
                return error == 0 ? Result{} : systemFailure(Role::output, error);
            },
            &beside, &g);
        dropTemporary(tmp_, f);
        return copied.ok() ? replaceWith(beside, g, target, exists && keepMetadata) : copied;
    } catch (const std::bad_alloc&) {
        dropTemporary(tmp_, f);
        return failure(RETRON_ERR_MEMORY, Role::output, Fault::noMemory);
    }
}

bool holdsPlainOf(const std::string& name, const t_retronDataHdr& header, int* error) {
    FILE* f = nullptr;
    if (const int opened = platform::openForReading(name, &f)) {
        if (error != nullptr)
            *error = opened;
        return false;
    }
    platform::FileInfo info;
    bool same = platform::fileInfo(f, &info) == 0 && info.size == header.unpackedSize;
    uLong crc = 0;
    uint8_t chunk[1 << 16];
    size_t n;
    while (same && (n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
        crc = crc32Of(static_cast<uint32_t>(crc), chunk, n);
    if (std::ferror(f) && error != nullptr)
        *error = errno != 0 ? errno : EIO;
    same = same && !std::ferror(f) && static_cast<uint32_t>(crc) == header.crc;
    std::fclose(f);
    return same;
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

namespace {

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

// ---- sinks and sources --------------------------------------------------------

uint8_t* DiscardSink::room(size_t* n) {
    *n = sizeof piece_;
    return piece_;
}

StreamSink::StreamSink(FILE* out) : out_(out) {}

StreamSink::~StreamSink() {
    std::free(piece_);
}

bool StreamSink::begin(size_t) {
    if (piece_ == nullptr)
        piece_ = static_cast<uint8_t*>(std::malloc(kPieceSize));
    used_ = 0;
    return piece_ != nullptr;
}

uint8_t* StreamSink::room(size_t* n) {
    *n = kPieceSize - used_;
    return piece_ + used_;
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
    return writeAll(out_, piece_, n) ? 0 : writeError();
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

StreamSource::~StreamSource() {
    std::free(piece_);
}

const uint8_t* StreamSource::next(size_t* n, int* error) {
    *n = 0;
    if (piece_ == nullptr)
        piece_ = static_cast<uint8_t*>(std::malloc(kPieceSize));
    if (piece_ == nullptr) {
        *error = ENOMEM;
        return nullptr;
    }
    *n = std::fread(piece_, 1, kPieceSize, in_);
    if (*n == 0 && std::ferror(in_)) {
        *error = errno != 0 ? errno : EIO;
        return nullptr;
    }
    return piece_;
}

// ---- the work file -------------------------------------------------------------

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

namespace {

// Writes the payload of the plain bytes `plain` gives to `put` (a piece at a
// time; it answers 0 or an error number), compressed or as they are, and
// tells how many bytes were read and written and their CRC-32.
template <typename Put>
Result writePayload(Put&& put, Source& plain, bool compress, uint64_t* read, uint64_t* written, uLong* crc) {
    Deflater deflater;
    std::unique_ptr<uint8_t[]> out(compress ? new (std::nothrow) uint8_t[kPieceSize] : nullptr);
    if (compress && (!deflater.ready() || out == nullptr))
        return failure(RETRON_ERR_MEMORY, Role::workFile, Fault::noMemory);
    z_stream& zs = deflater.stream();
    bool end = false;
    while (!end) {
        size_t n = 0;
        int error = 0;
        const uint8_t* piece = plain.next(&n, &error);
        if (piece == nullptr)
            return systemFailure(Role::source, error);
        end = n == 0;
        *crc = crc32Of(static_cast<uint32_t>(*crc), piece, n);
        *read += n;
        if (*read >= kSizeLimit)
            return failure(RETRON_ERR_FILE, Role::source, Fault::changed);
        if (!compress) {
            if (const int error = put(piece, n))
                return systemFailure(Role::workFile, error);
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
                return failure(RETRON_ERR_COMPRESS, Role::workFile, Fault::compressFailed);
            if (const int error = put(out.get(), produced))
                return systemFailure(Role::workFile, error);
            *written += produced;
            if (ret == Z_STREAM_END || (!end && zs.avail_out != 0))
                break;
        }
    }
    if (*written >= kSizeLimit)
        return failure(RETRON_ERR_COMPRESS, Role::workFile, Fault::compressFailed);
    return {};
}

// Containers up to this size are built in memory and written front to back
// once; larger ones stream, and get their real header last.
constexpr uint64_t kWholeWrite = uint64_t{1} << 20;

// Whether the file took the header written over its start, and holds no
// more and no less than the container: a file system that loses an
// overwrite (one FAT through FUSE drops a rewrite of a file's first
// cluster) must not have a broken container replace a save.
Result headerKept(FILE* f, const uint8_t (&raw)[kHeaderSize], uint64_t length, Role file) {
    uint8_t back[kHeaderSize];
    if (std::fflush(f) != 0)
        return systemFailure(file, writeError());
    const bool kept = platform::seek(f, 0, SEEK_SET) == 0 && std::fread(back, 1, kHeaderSize, f) == kHeaderSize &&
                      std::memcmp(back, raw, kHeaderSize) == 0 && platform::seek(f, 0, SEEK_END) == 0 &&
                      static_cast<uint64_t>(platform::tell(f)) == length;
    return kept ? Result{} : systemFailure(file, EIO);
}

// The whole container of `plain` into f, at its start: *header gives its
// version and flags and, as a plan, its size, and gets the sizes and CRC-32
// the bytes gave. A large one streams behind `unfinished`, written first
// and then over, so that a container cut short never reads as complete.
Result writeContainer(FILE* f, t_retronDataHdr* header, const t_retronDataHdr& unfinished, Source& plain, Role file,
                      uint64_t* read) {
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
            return systemFailure(file, writeError());
        return {};
    }
    encodeHeader(unfinished, raw);
    if (std::fwrite(raw, 1, kHeaderSize, f) != kHeaderSize)
        return systemFailure(file, writeError());
    auto put = [f](const uint8_t* piece, size_t n) { return writeAll(f, piece, n) ? 0 : writeError(); };
    if (const Result r = writePayload(put, plain, compress, read, &written, &crc); !r.ok())
        return r;
    finished();
    if (platform::seek(f, 0, SEEK_SET) != 0 || std::fwrite(raw, 1, kHeaderSize, f) != kHeaderSize)
        return systemFailure(file, writeError());
    return headerKept(f, raw, kHeaderSize + written, file);
}

}  // namespace

Result encodeStream(FILE* f, t_retronDataHdr header, Source& plain) {
    uint64_t read = 0;
    Result r = writeContainer(f, &header, header, plain, Role::output, &read);
    if (r.ok() && read == 0)
        r = failure(RETRON_ERR_FILE, Role::source, Fault::empty);
    if (!r.ok() && r.file == Role::workFile)
        r.file = Role::output;
    return r;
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
    Result r = writeContainer(file_, header, unfinished, plain, Role::workFile, &read);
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

Result encodeBytes(const uint8_t* plain, size_t size, bool compress, std::vector<uint8_t>* container) {
    if (size >= kSizeLimit)
        return failure(RETRON_ERR_FILE, Role::source, Fault::tooLarge);
    if (size == 0)
        return failure(RETRON_ERR_FILE, Role::source, Fault::empty);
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

}  // namespace retron
