// What may be done to a person's save files, for every front end: writing a
// plain save as a Retron 5 container in place, reading a container out to a
// plain file, and inspecting one. The rules live here and nowhere else; a
// front end passes names in and shows the outcome's sentence.
//
// Every operation returns an Outcome and never throws: memory running out
// (or anything else thrown inside) is an outcome of Kind::noMemory. A
// function that gives a text gives "" then. Results that carry bytes own them. Operations on different saves may run on different
// threads; two conversions of one save, from any two programs, are kept
// apart by the work file's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Gathering.h"
#include "Layout.h"

namespace quorvane {

// Which file an outcome concerns.
enum class Role { none, source, container, workFile, output };

// What happened, one word for each sentence.
enum class Kind {
    done,
    alreadyContainer,   // write: the file is a container already; nothing done
    damagedContainer,   // write: it starts like a container but does not read
    noName,
    systemError,        // the operating system refused; sysError says why
    notAFile,           // a folder
    notRegular,         // a device, FIFO or socket
    empty,
    tooLarge,           // 2 GiB or more
    tooShort,           // fewer bytes than a container header
    notAContainer,      // wrong magic, or a payload that does not inflate
    crcMismatch,
    badVersion,
    announcesTooMuch,   // the header announces 2 GiB or more
    cutShort,           // the data ends before the header says
    noMemory,
    compressFailed,
    busy,               // another program is converting this save
    workFileInTheWay,   // NAME.sav is a file of the person's
    nameTooLong,        // NAME.sav is longer than the file system allows
    deviceName,         // the output or work file's name is one the system keeps for a device
    writeProtected,
    notReplaced,        // the save could not be replaced by its container
    changedMeanwhile,   // another program changed the save during the conversion
    outputExists,       // blank: there is a file at that name already
    layoutRefused,      // the save cannot be laid out exactly for its system
    cutRefused,         // read with a size: the cut would drop bytes that are not the fill
    existingOutput,     // read: the output holds other bytes, and is to be kept
    inUse,              // write: another program has the save open
    outputTaken,        // the output is a file this batch made for another save
    nameNotExact,       // a front end's text of a name has no exact form in bytes
    folderChanged,      // the folder a walk found the file in is another now
    linkedOutput,       // another user's symbolic link at an output a batch named, not followed
    // Not outcomes but remarks on one that worked:
    cutNotFill,         // read with a size: bytes that were not the fill were cut
    holdsContainer,     // inspect: the plain data is itself a container
};

struct Outcome {
    int32_t status = 0;          // the codec's status code (retronStatus); 0 where nothing failed
    Kind kind = Kind::done;
    Role file = Role::none;
    std::string path;            // the file this outcome concerns
    int sysError = 0;            // errno, where the system said why
    std::string sentence;        // "NAME: what happened", for a person to read
    bool fromWorkFile = false;   // read: the data came from NAME.sav, not NAME
    std::string note;            // read: a sentence saying so, when it did
    std::string sizeNote;        // read with a size: a sentence when save bytes were cut
    std::string layoutNote;      // a sentence saying how a system's layout changed the bytes
    std::string hint;            // read as stored: a sentence when another way was likely meant

    bool ok() const { return kind == Kind::done; }
    // A container left alone is no failure: the person's file is as wanted.
    bool failed() const { return !ok() && kind != Kind::alreadyContainer; }
};

// A line for a terminal, its names' bytes as they are but for those a
// terminal would act on instead of showing: control characters (C0, DEL and,
// in UTF-8, C1) become \n, \t, \r or \xHH, so that no name can move the
// cursor or forge a line. Bytes that are not UTF-8 are left alone.
std::string printable(const std::string& line);

// What follows "NAME: " where a front end cannot pass a name on at all:
// nameNotExact, or noMemory to convert it in.
std::string refusalOf(Kind kind);

// NAME.sav: where a conversion of NAME builds its container.
std::string workFileOf(const std::string& name);

// Whether a file name (no folder) is that of a read's temporary, which only a
// killed read leaves behind: never a save.
bool isReadTemporary(const std::string& fileName);

struct WriteOptions {
    bool compress = true;
    bool force = false;  // wrap a file that already is, or looks like, a container
    Layout layout;       // lay the save out as the console keeps it first
};

// Turns the plain file `name` into a container in place; with a layout, the
// container holds the save as the console keeps it (see forConsole). A symbolic link is
// followed: its target is converted and the link stays. The file keeps its
// permissions, and its owner, group, ACLs and extended attributes where this
// user may set them. Refused, with nothing changed: a write-protected file,
// an empty one, one of 2 GiB or more, a container (unless force), a save
// another program is converting, and a NAME.sav that is not an unfinished
// conversion of this very save.
Outcome writeInPlace(const std::string& name, const WriteOptions& options = {});

// The size an emulator or the console expects of a plain save.
struct PlainSize {
    uint32_t bytes = 0;   // 1 to 2^31 - 1
    uint8_t fill = 0x00;  // what pads a shorter save; 0x00 and 0xFF are the usual blanks
};

struct ReadOptions {
    Layout layout;                  // the save for emulators (see forEmulator)
    std::optional<PlainSize> size;  // of the save given, after the layout
    bool forceCut = false;          // cut bytes that are not the fill, rather than refuse
    // Keep an output file that holds other bytes (existingOutput); one that
    // holds these very bytes is left as it is, and the read is done.
    bool keepExisting = false;
};

// Decodes the container `name` and writes the plain bytes to `output`, which
// ends up holding its old bytes or all of the new ones. A link is followed.
// The work file beside it is read instead when it is what an interrupted
// conversion of this save left: it decodes, and `name` is missing or holds
// exactly the plain bytes it wraps.
// With a layout, the save an emulator uses is written; without, the bytes as
// stored, and a GBA buffer as the console keeps it gets a hint.
// With a size, the plain bytes are padded with its fill or cut to its size;
// a cut that would drop a byte that is not the fill is refused (cutRefused),
// or with forceCut done and told in sizeNote.
Outcome readOut(const std::string& name, const std::string& output, const ReadOptions& options);
Outcome readOut(const std::string& name, const std::string& output,
                const std::optional<PlainSize>& size = std::nullopt);
// The same for a container a front end holds in memory (standard input):
// `shown` names it in the sentences.
Outcome readOut(const std::string& shown, const uint8_t* data, size_t size, const std::string& output,
                const ReadOptions& options);

// Writes the container of the plain file `name` to `output` and leaves
// `name` as it is: refused as writeInPlace refuses it, and the output made
// as a read's is, complete or not at all. With keepExisting an output that
// holds other bytes is kept (existingOutput); one that is a container of
// these very bytes is left as it is, and the write is done.
Outcome writeTo(const std::string& name, const std::string& output, const WriteOptions& options = {},
                bool keepExisting = false);

// Many saves at once, with the syncs shared: the work of a few dozen files
// at a time is written, one sync of each file system makes it durable, the
// files are put in place, and one more sync makes that durable before their
// outcomes are given. Each file keeps every guarantee of the single call; a
// crash at any moment leaves each save plain or converted, and each output
// absent, old or complete. keepGoing, when given, is asked before each file
// is begun: once it says no, the rest are not begun and have no outcome.
// Outcomes come in the order of the names.
// A name in a folder of `walked` is converted in that very folder, or not at
// all (folderChanged), and no link there is followed.
std::vector<Outcome> writeInPlace(const std::vector<std::string>& names, const WriteOptions& options = {},
                                  const std::function<bool()>& keepGoing = {},
                                  const WalkedFolders* walked = nullptr);

struct ReadJob {
    std::string container;
    std::string output;
    // Nothing stood at output when the batch was gathered: the conversion
    // makes it without looking again (threads looking into one folder wait
    // on those naming files in it), and refuses one that has come since.
    bool outputAbsent = false;
};

// What one batch of reads or writes into folders has put in place, shared by
// every call of the batch, from any thread. Where a folder does not tell
// upper from lower case (FAT, Windows), two names the batch was given can be
// one file: the second is refused (outputTaken) rather than replace the first.
class BatchOutputs {
public:
    BatchOutputs();
    ~BatchOutputs();
    BatchOutputs(const BatchOutputs&) = delete;
    BatchOutputs& operator=(const BatchOutputs&) = delete;

    struct State;
    State& state() { return *state_; }

private:
    std::unique_ptr<State> state_;
};
// The outputs of a batch are names in folders the front end chose, which
// others may write to: a symbolic link at one is followed only when it is
// this user's own (another's: linkedOutput, and nothing written).
std::vector<Outcome> readOut(const std::vector<ReadJob>& jobs, const std::function<bool()>& keepGoing,
                             const ReadOptions& options, BatchOutputs* batch = nullptr,
                             const WalkedFolders* walked = nullptr);
// writeTo for many saves (ReadJob's container is the plain save here).
std::vector<Outcome> writeTo(const std::vector<ReadJob>& jobs, const WriteOptions& options, bool keepExisting,
                             const std::function<bool()>& keepGoing = {}, BatchOutputs* batch = nullptr,
                             const WalkedFolders* walked = nullptr);
std::vector<Outcome> readOut(const std::vector<ReadJob>& jobs, const std::function<bool()>& keepGoing = {},
                             const std::optional<PlainSize>& size = std::nullopt);

// The same decode, with the plain bytes handed back instead of written.
struct Plain {
    Outcome outcome;
    std::vector<uint8_t> bytes;
};
Plain readPlain(const std::string& name, const ReadOptions& options);
Plain readPlain(const std::string& name, const std::optional<PlainSize>& size = std::nullopt);

// The blank save of a system as the console keeps it: every byte 0xFF.
PlainSize blankOf(System system);

// Writes a new container at `output` holding size.bytes bytes of size.fill:
// the blank save that clears a cartridge's save from the console. Only a new
// file is made: anything at `output`, a save or a link, stays as it is
// (outputExists). Written as a read's output is: complete or not at all.
Outcome writeBlank(const std::string& output, const PlainSize& size, bool compress = true);

// The size of the plain save `name` holds: a container's unpacked size when
// it reads as a container, else the size of the plain file itself.
Outcome plainSizeOf(const std::string& name, uint32_t* bytes);

// A container's 24-byte header as it was read.
struct ContainerHeader {
    uint32_t magic = 0;
    uint16_t version = 0;
    uint16_t flags = 0;
    uint32_t unpackedSize = 0;
    uint32_t packedSize = 0;
    uint32_t dataOffset = 0;
    uint32_t crc = 0;
};

// What a container file holds, as far as it can be read.
struct Inspection {
    Outcome outcome;             // of decoding the file itself
    bool hasHeader = false;      // 24 bytes that start with the magic
    ContainerHeader header;
    bool decodes = false;        // the payload gives unpackedSize bytes
    bool crcMatches = false;     // ... and their CRC-32 is the header's
    std::string workFile;
    bool workFileExists = false;
    bool workFileWins = false;   // a read would take the work file instead (see readOut)
    bool holdsContainer = false; // the plain data starts with a container's header
    std::string remark;          // what that suggests, for a person to read
    std::string layout;          // the console's layout the plain data shows, or "" (see recognisedLayout)
};
Inspection inspect(const std::string& name);

// The line that tells a person what an inspection found, with its newline;
// for a file that does not read as a container, its outcome's sentence and
// what its header shows.
std::string lineOf(const Inspection& in);

// The file name a read gives the plain save of `container` (a path or a
// file name): the container's own, its last extension replaced by `ext`
// when replaceExt ("" drops it; "srm" is ".srm").
std::string plainNameOf(const std::string& container, bool replaceExt, const std::string& ext);

// Reads of many containers whose outputs would share a name: no output may
// hide another, so each of those reads is refused. For each read, the
// sentence that refuses it, or "" when its output name is its own. When
// memory runs out every read is refused; with not even that much memory the
// list is empty, and no read is to be made.
std::vector<std::string> sharedOutputs(const std::vector<std::string>& containers,
                                       const std::vector<std::string>& outputs);

// The same conversions on bytes a front end holds, for one that has no files
// (the page): the same rules and sentences, `name` only shown in them.
struct Converted {
    Outcome outcome;
    std::vector<uint8_t> bytes;  // the result, when the outcome is ok()
    // The CRC-32 of bytes, where the conversion has it already: a read of
    // the bytes as stored, whose CRC-32 the container's header holds.
    std::optional<uint32_t> crc;
};
// A plain save's container; refused as writeInPlace refuses it.
Converted containerOf(const std::string& name, const uint8_t* data, size_t size, const WriteOptions& options = {});
// The plain save a container holds, told as a read into the file `output`
// that the front end will make of it.
Converted plainOf(const std::string& name, const std::string& output, const uint8_t* data, size_t size,
                  const ReadOptions& options = {});
// What inspect tells of a container, from its bytes; there is no work file.
Inspection inspectBytes(const std::string& name, const uint8_t* data, size_t size);

}  // namespace quorvane
