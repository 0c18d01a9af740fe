// The codec's working parts, shared by cRetronData and the conversion layer:
// the one decoder, the loader, the locked work file and the safe export.
// Every step reports a Result that says what failed, in which file and why,
// so that no caller has to work the reason out again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "RetronData.h"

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

// Receives the block a decoder or loader fills: n bytes (n may be 0), or
// nullptr when there is no memory. The block stays the receiver's.
class Sink {
public:
    virtual uint8_t* obtain(size_t n) = 0;
    // Drops what was obtained: the attempt it was for has failed.
    virtual void reset() = 0;

protected:
    ~Sink() = default;
};

// What a decode learnt of the header, also when it failed.
struct HeaderSeen {
    bool read = false;  // 24 bytes were there
    t_retronDataHdr header{};
};

// Decodes the container in f (opened "rb", at its start). Statuses as
// cRetronData::read. Announced sizes the stream cannot hold are refused
// before anything is obtained.
Result decodeStream(FILE* f, Sink& sink, HeaderSeen* seen = nullptr);

// Decodes the bytes of a container held in memory.
Result decodeMemory(const uint8_t* bytes, size_t size, Sink& sink, HeaderSeen* seen = nullptr);

// Decodes workName when it decodes, else name (role container).
// *fromWorkFile tells which one the result is from.
Result decodeFile(const std::string& name, const std::string& workName, Sink& sink,
                  bool* fromWorkFile, HeaderSeen* seen = nullptr);

// Loads a whole regular file of 1 to 2^31 - 1 bytes (role source).
Result loadFile(const std::string& name, Sink& sink);

// Writes data to `dest`: a regular or absent name is replaced atomically
// through a temporary beside it (links followed, the link stays); a device
// or FIFO with a reader takes the bytes directly. A destination its owner
// protected is refused. With keepMetadata a replaced file keeps its
// permissions and attributes; without, it gets a new file's. Role output.
Result exportBytes(const std::string& dest, const uint8_t* data, size_t size, bool keepMetadata);

// Whether the file `name` holds exactly the plain bytes `header` announces
// (its size and CRC-32): the save an interrupted conversion was wrapping.
bool holdsPlainOf(const std::string& name, const t_retronDataHdr& header);

// The export's temporaries beside its output: the prefix, ten letters or
// digits, the suffix.
constexpr char kTemporaryPrefix[] = ".quorvane-";
constexpr char kTemporarySuffix[] = ".tmp";

// The header a container of these plain bytes gets; packedSize comes later.
t_retronDataHdr headerFor(const uint8_t* plain, uint32_t size, bool compress);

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

    // Whether what is there may be replaced: only an empty file, or the
    // start of a container announcing exactly this save's size and CRC-32.
    Result mayReplace(const t_retronDataHdr& planned);

    // Writes the container of plain (header, then payload) and syncs it.
    Result fill(t_retronDataHdr header, const uint8_t* plain, size_t size);

    // Gives the work file the permissions and attributes of `model`.
    Result keepMetadataOf(const std::string& model);

    // Moves the work file onto `target` in one rename.
    Result commit(const std::string& target);

    // Removes the work file unless it was committed, or is not known to be
    // ours: one we created, one we wrote into, or an earlier attempt.
    void discard();

    const std::string& name() const { return name_; }

private:
    std::string name_;
    FILE* file_ = nullptr;
    bool committed_ = false;
    bool mine_ = false;
};

}  // namespace retron
