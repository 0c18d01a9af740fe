// The codec's working parts, shared by cRetronData and the conversion layer:
// the one decoder, the loader, the locked work file and the safe export.
// Every step reports a Result that says what failed, in which file and why,
// so that no caller has to work the reason out again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "Platform.h"
#include "RetronTypes.h"

namespace retron {

// Which file an outcome concerns.
enum class Role : uint8_t { none, source, container, workFile, output };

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
};

struct Result {
    int32_t status = RETRON_OK;
    Role file = Role::none;
    int sysError = 0;
    Fault fault = Fault::none;
    bool ok() const { return status == RETRON_OK && fault == Fault::none; }
};

Result failure(int32_t status, Role file, Fault fault, int sysError = 0);
// A file-system failure, told by its error number.
Result systemFailure(Role file, int sysError);
// How opening a file for reading failed (platform::openForReading's error).
Result openFailure(Role file, int error);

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
    uint8_t* piece_ = nullptr;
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
    uint8_t* piece_ = nullptr;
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
// The same for a container held in memory.
Result decodeBytes(const uint8_t* data, size_t size, Sink& sink, HeaderSeen* seen = nullptr);

// Loads a whole regular file of 1 to 2^31 - 1 bytes (role source).
Result loadFile(const std::string& name, Sink& sink);

// Writes data to `dest`: a regular or absent name is replaced atomically
// through a temporary beside it (links followed, the link stays); a device
// or FIFO with a reader takes the bytes directly. A destination its owner
// protected is refused. With keepMetadata a replaced file keeps its
// permissions and attributes; without, it gets a new file's. Role output.
Result exportBytes(const std::string& dest, const uint8_t* data, size_t size, bool keepMetadata);

// The same, with the bytes written by `produce` into the stream it is handed
// (the temporary, a regular file). Its failure is the export's, and nothing
// is written to `dest` then.
using Producer = std::function<Result(FILE* out)>;
Result exportFrom(const std::string& dest, const Producer& produce, bool keepMetadata);

// exportFrom in two steps, so that many exports can share their syncs.
class AtomicOutput {
public:
    AtomicOutput() = default;
    ~AtomicOutput();  // an export not put in place leaves nothing behind
    AtomicOutput(const AtomicOutput&) = delete;
    AtomicOutput& operator=(const AtomicOutput&) = delete;

    // Writes the temporary beside `dest`. With Durable::later its bytes are
    // only handed to the system: its file system must be synced before place.
    Result prepare(const std::string& dest, const Producer& produce, platform::Durable durable);
    // Puts the temporary in place of `dest`. With Durable::later a new
    // output's name reaches the disk with the next sync of its file system.
    // With onlyNew, anything at `dest` (a link included) is left as it is
    // and the export fails with Fault::exists.
    Result place(bool keepMetadata, platform::Durable durable, bool onlyNew = false);

    // Keeps the temporary open by its descriptor alone while it waits for a
    // shared sync (see platform::park).
    Result park();
    // Puts the temporary's bytes on the disk, for when a shared sync failed.
    Result sync();
    int descriptor() const { return file_ != nullptr ? platform::descriptorOf(file_) : parked_; }

private:
    std::string dest_;
    std::string tmp_;
    FILE* file_ = nullptr;
    int parked_ = -1;
};

// Whether the file `name` holds exactly the plain bytes `header` announces
// (its size and CRC-32): the save an interrupted conversion was wrapping.
// When it could not be opened or read, *error (if given) says why.
bool holdsPlainOf(const std::string& name, const t_retronDataHdr& header, int* error = nullptr);

// The export's temporaries beside its output: the prefix, ten letters or
// digits, the suffix.
constexpr char kTemporaryPrefix[] = ".quorvane-";
constexpr char kTemporarySuffix[] = ".tmp";

// The header a container of `size` plain bytes starts with; its CRC-32 and
// packed size come later, as the bytes are written.
t_retronDataHdr headerFor(uint32_t size, bool compress);

// The whole container of 1 to 2^31 - 1 plain bytes, built in memory: the
// same bytes a work file gets.
Result encodeBytes(const uint8_t* plain, size_t size, bool compress, std::vector<uint8_t>* container);

// What a look at a plain file learns before it is converted: the header its
// container starts with and whether it starts like a container.
struct Scan {
    t_retronDataHdr header{};
    bool startsWithMagic = false;
};
// Looks at the regular file f (open, at its start): its size, 1 to 2^31 - 1
// bytes as the system tells it (role source), and its first bytes. Leaves f
// at its start.
Result lookAtPlain(FILE* f, bool compress, Scan* scan);

// Writes the whole container of the plain bytes `plain` gives to f, a
// regular file open for writing at its start, with `header`'s version and
// flags; its sizes and CRC-32 are those of the bytes. Statuses as
// cRetronData::write (role output).
Result encodeStream(FILE* f, t_retronDataHdr header, Source& plain);

// The work file of one conversion in place, locked for as long as this
// object lives: a second conversion of the same save finds it busy.
class WorkFile {
public:
    explicit WorkFile(std::string name);
    ~WorkFile();
    WorkFile(const WorkFile&) = delete;
    WorkFile& operator=(const WorkFile&) = delete;

    // Opens or creates the work file and takes its lock. A link, FIFO or
    // folder there is never used (inTheWay).
    Result claim();

    // Whether what is there may be replaced: only an empty file, what fill
    // writes first for a save of this size, or the start of a container
    // announcing exactly the size and CRC-32 of `save` (open, at its start,
    // where it is left; read only in that last case), or without `save`
    // planned's CRC-32.
    Result mayReplace(const t_retronDataHdr& planned, FILE* save);

    // Writes the container of the plain bytes `plain` gives (header, then
    // payload) and syncs it, or with Durable::later leaves that to a sync of
    // its file system. The CRC-32 is computed as the bytes go by: *header
    // gets it and the packed size. A count of bytes other than the header
    // announces is a save that changed meanwhile: Fault::changed.
    Result fill(t_retronDataHdr* header, Source& plain, platform::Durable durable = platform::Durable::now);
    // The work file's change time as fill began to read the save (0 where
    // unknown): a save on the same local file system whose own change time
    // is older, and still the same, has not been written to since.
    int64_t filledFromNs() const { return filledFromNs_; }

    // Gives the work file the permissions and attributes of `model`.
    Result keepMetadataOf(const std::string& model);

    // Moves the work file onto `target` in one rename.
    Result commit(const std::string& target, platform::Durable durable = platform::Durable::now);

    // As commit, with the save it replaces kept under a temporary's name
    // beside it (*kept; empty where the file system has no second names),
    // for restore or dropKept.
    Result commitKeeping(const std::string& target, platform::Durable durable, std::string* kept);
    // Puts the kept save back at `target`, in place of the work file.
    Result restore(const std::string& kept, const std::string& target);
    static int dropKept(const std::string& kept);

    // Keeps the work file open (and locked) by its descriptor alone while it
    // waits for a shared sync (see platform::park).
    Result park();
    // Puts what fill wrote on the disk, for when a shared sync failed.
    Result sync();
    int descriptor() const { return file_ != nullptr ? platform::descriptorOf(file_) : parked_; }

    // Removes the work file unless it was committed, or is not known to be
    // ours: one we created, one we wrote into, or an earlier attempt.
    void discard();

    const std::string& name() const { return name_; }

private:
    std::string name_;
    FILE* file_ = nullptr;
    int parked_ = -1;
    bool committed_ = false;
    bool mine_ = false;
    int64_t filledFromNs_ = 0;
};

}  // namespace retron
