#include "Conversion.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>

#include "Platform.h"
#include "RetronCore.h"
#include "RetronFormat.h"
#include "SaveReader.h"
#include "AtomicOutput.h"
#include "Guard.h"
#include "OwnedFile.h"
#include "PlainFile.h"
#include "WorkFile.h"
#include "SharedSync.h"

namespace quorvane {

namespace {


// Collects decoded bytes straight into the vector handed back, grown as they
// come: a damaged header may announce far more than the data gives.
class VectorSink : public retron::Sink {
public:
    explicit VectorSink(std::vector<uint8_t>& bytes) : bytes(bytes) {}
    bool begin(size_t n) override {
        const bool held = guarded([] { return false; }, [&] {
            bytes.resize(std::min(n, kFirstRoom) + 1);  // never an empty vector: its data() may be null
            return true;
        });
        if (!held)
            return false;
        wanted = n;
        used = 0;
        return true;
    }
    // std::bad_alloc, when there is no room for more, goes to the caller.
    uint8_t* room(size_t* n) override {
        size_t held = bytes.size() - 1;
        if (used == held && used < wanted) {
            held = std::min(wanted, held * 2);
            bytes.resize(held + 1);
        }
        *n = held - used;
        return bytes.data() + used;
    }
    int filled(size_t n) override {
        used += n;
        return 0;
    }
    void reset() override { std::vector<uint8_t>().swap(bytes); }
    void finish() {
        if (!bytes.empty())
            bytes.resize(wanted);
    }

private:
    static constexpr size_t kFirstRoom = size_t{1} << 20;
    std::vector<uint8_t>& bytes;
    size_t wanted = 0;
    size_t used = 0;
};

// Passes on the first size.bytes decoded bytes, looks at those past them,
// and pads with the fill where fewer came.
class SizedSink final : public retron::Sink {
public:
    SizedSink(retron::Sink& inner, const PlainSize& size) : inner_(inner), size_(size) {}
    bool begin(size_t) override {
        passed_ = 0;
        cutOther_ = false;
        return inner_.begin(size_.bytes);
    }
    uint8_t* room(size_t* n) override {
        if (passed_ < size_.bytes) {
            uint8_t* at = inner_.room(n);
            *n = std::min<size_t>(*n, size_.bytes - passed_);
            return at;
        }
        *n = sizeof cut_;
        return cut_;
    }
    int filled(size_t n) override {
        if (passed_ < size_.bytes) {
            passed_ += n;
            return inner_.filled(n);
        }
        cutOther_ = cutOther_ || std::any_of(cut_, cut_ + n, [this](uint8_t b) { return b != size_.fill; });
        return 0;
    }
    void reset() override {
        passed_ = 0;
        cutOther_ = false;
        inner_.reset();
    }
    // After a decode that worked: the fill up to the size.
    int pad() {
        while (passed_ < size_.bytes) {
            size_t n = 0;
            uint8_t* at = inner_.room(&n);
            n = std::min<size_t>(n, size_.bytes - passed_);
            std::memset(at, size_.fill, n);
            passed_ += n;
            if (const int error = inner_.filled(n))
                return error;
        }
        return 0;
    }
    bool cutOther() const { return cutOther_; }

private:
    retron::Sink& inner_;
    PlainSize size_;
    size_t passed_ = 0;
    bool cutOther_ = false;
    uint8_t cut_[1 << 16];
};

// Keeps the first bytes decoded, so as to see what the plain data starts with.
class PeekSink final : public retron::Sink {
public:
    bool begin(size_t) override {
        got_ = 0;
        return true;
    }
    uint8_t* room(size_t* n) override {
        *n = sizeof piece_;
        return piece_;
    }
    int filled(size_t n) override {
        const size_t take = std::min(n, sizeof first_ - got_);
        std::memcpy(first_ + got_, piece_, take);
        got_ += take;
        return 0;
    }
    void reset() override { got_ = 0; }
    // Whether it starts with a header a reader would take.
    bool startsWithContainer() const {
        if (got_ < sizeof first_)
            return false;
        const t_retronDataHdr h = retron::decodeHeader(first_);
        return h.magic == retron::kMagic && h.version <= retron::kVersion;
    }

private:
    uint8_t first_[retron::kHeaderSize] = {};
    size_t got_ = 0;
    uint8_t piece_[1 << 16];
};

// Passes decoded bytes on and holds them up against those of a file.
class CheckedSink final : public retron::Sink {
public:
    CheckedSink(retron::Sink& inner, FILE* f) : inner_(inner), f_(f) {}
    bool begin(size_t n) override {
        same_ = true;
        return inner_.begin(n);
    }
    uint8_t* room(size_t* n) override { return at_ = inner_.room(n); }
    int filled(size_t n) override {
        for (size_t done = 0; same_ && done < n;) {
            const size_t piece = std::min(n - done, sizeof theirs_);
            same_ = std::fread(theirs_, 1, piece, f_) == piece && std::memcmp(at_ + done, theirs_, piece) == 0;
            done += piece;
        }
        return inner_.filled(n);
    }
    void reset() override { inner_.reset(); }
    // After a decode that worked: whether the file held those bytes and no more.
    bool same() { return same_ && std::fgetc(f_) == EOF && !std::ferror(f_); }

private:
    retron::Sink& inner_;
    FILE* f_;
    uint8_t* at_ = nullptr;
    bool same_ = true;
    uint8_t theirs_[1 << 16];
};

// N bytes of one value, a piece at a time.
class FillSource final : public retron::Source {
public:
    FillSource(uint8_t fill, uint64_t count) : left_(count) { std::memset(piece_, fill, sizeof piece_); }
    const uint8_t* next(size_t* n, int*) override {
        *n = static_cast<size_t>(std::min<uint64_t>(left_, sizeof piece_));
        left_ -= *n;
        return piece_;
    }

private:
    uint64_t left_;
    uint8_t piece_[1 << 16];
};

// Holds the payload in memory where a layout is to be applied to it, and
// passes it on to `inner` where not, then keeping a copy of a payload of a
// console buffer's size, so as to tell what it is. A payload too large for
// the layout named is only checked, not kept: the layout refuses it.
class LayoutSink final : public retron::Sink {
public:
    LayoutSink(retron::Sink& inner, System system) : inner_(inner), system_(system) {}
    bool begin(size_t total) override {
        total_ = total;
        got_ = 0;
        const bool named = system_ == System::gba || system_ == System::genesis;
        holding_ = total <= kLargestLaidOut && layoutApplies(system_, total);
        checking_ = !holding_ && named;
        copying_ = !holding_ && !checking_ && (total == kGbaBufferSize || total == kGenesisBufferSize);
        if (holding_ || copying_) {
            const bool held = guarded([] { return false; }, [&] {
                held_.resize(total + 1);  // never empty: its data() may be null
                return true;
            });
            if (!held)
                return false;
        }
        return holding_ || checking_ || inner_.begin(total);
    }
    uint8_t* room(size_t* n) override {
        if (holding_) {
            *n = total_ - got_;
            return held_.data() + got_;
        }
        if (checking_) {
            *n = sizeof piece_;
            return piece_;
        }
        last_ = inner_.room(n);
        return last_;
    }
    int filled(size_t n) override {
        if (copying_)
            std::memcpy(held_.data() + got_, last_, std::min(n, total_ - got_));
        got_ += n;
        return holding_ || checking_ ? 0 : inner_.filled(n);
    }
    void reset() override {
        got_ = 0;
        if (!holding_ && !checking_)
            inner_.reset();
    }

    // After a decode that worked: whether the layout is to be applied to
    // what was held (or refused for what was only checked).
    bool laysOut() const { return holding_ || checking_; }
    // The payload's bytes, where kept: nullptr for one only checked, which
    // the layout refuses by its size alone.
    const uint8_t* bytes() const { return holding_ || copying_ ? held_.data() : nullptr; }
    size_t size() const { return total_; }

private:
    retron::Sink& inner_;
    System system_;
    bool holding_ = false;
    bool checking_ = false;
    bool copying_ = false;
    size_t total_ = 0;
    size_t got_ = 0;
    uint8_t* last_ = nullptr;
    std::vector<uint8_t> held_;
    uint8_t piece_[1 << 12];
};

// Holds what it is given against the bytes of a file: whether the file holds
// exactly these.
class CompareSink final : public retron::Sink {
public:
    explicit CompareSink(FILE* file) : file_(file) {}
    bool begin(size_t) override {
        std::rewind(file_);
        same_ = true;
        return true;
    }
    uint8_t* room(size_t* n) override {
        *n = sizeof piece_;
        return piece_;
    }
    int filled(size_t n) override {
        if (same_)
            same_ = std::fread(there_, 1, n, file_) == n && std::memcmp(there_, piece_, n) == 0;
        return 0;
    }
    void reset() override { same_ = false; }
    // After the last piece.
    bool same() { return same_ && std::fgetc(file_) == EOF && !std::ferror(file_); }

private:
    FILE* file_;
    bool same_ = false;
    uint8_t piece_[1 << 16];
    uint8_t there_[1 << 16];
};

// Hands `bytes` to `sink` as a decoder would; 0, or why it could not keep them.
int pour(retron::Sink& sink, const std::vector<uint8_t>& bytes) {
    if (!sink.begin(bytes.size()))
        return ENOMEM;
    size_t at = 0;
    while (at < bytes.size()) {
        size_t n = 0;
        uint8_t* room = sink.room(&n);
        n = std::min(n, bytes.size() - at);
        if (n == 0)
            return ENOSPC;
        std::memcpy(room, bytes.data() + at, n);
        if (const int error = sink.filled(n))
            return error;
        at += n;
    }
    return 0;
}

Kind kindOf(const Result& r) {
    switch (r.fault) {
    case Fault::none:
        return Kind::done;
    case Fault::noName:
        return Kind::noName;
    case Fault::system:
        return r.sysError == ENAMETOOLONG && r.file == Role::workFile ? Kind::nameTooLong
                                                                              : Kind::systemError;
    case Fault::notAFile:
        return Kind::notAFile;
    case Fault::notRegular:
        return Kind::notRegular;
    case Fault::empty:
        return Kind::empty;
    case Fault::tooLarge:
        return Kind::tooLarge;
    case Fault::shortHeader:
        return Kind::tooShort;
    case Fault::badMagic:
    case Fault::inflateFailed:
        return Kind::notAContainer;
    case Fault::crcMismatch:
        return Kind::crcMismatch;
    case Fault::badVersion:
        return Kind::badVersion;
    case Fault::sizeLimit:
        return Kind::announcesTooMuch;
    case Fault::cutShort:
        return Kind::cutShort;
    case Fault::noMemory:
        return Kind::noMemory;
    case Fault::compressFailed:
        return Kind::compressFailed;
    case Fault::busy:
        return Kind::busy;
    case Fault::inTheWay:
        return Kind::workFileInTheWay;
    case Fault::writeProtected:
        return Kind::writeProtected;
    case Fault::notReplaced:
        return Kind::notReplaced;
    case Fault::changed:
        return Kind::changedMeanwhile;
    case Fault::exists:
        return Kind::outputExists;
    }
    return Kind::systemError;
}

std::string hexByte(uint8_t b) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", static_cast<unsigned>(b));
    return text;
}

// The part of a sentence after "NAME: ", for a failure of the file in `role`
// (or a remark on a success). `size` is the size a read was asked to give.
std::string reason(Kind kind, Role role, const std::string& name, const std::string& path,
                   int sysError, const t_retronDataHdr& header, const PlainSize& size = {}) {
    const std::string why = sysError != 0 ? platform::errorText(sysError) : "unknown error";
    switch (kind) {
    case Kind::done:
        return "done";
    case Kind::alreadyContainer:
        return "already a Retron 5 container";
    case Kind::damagedContainer:
        return "looks like a Retron 5 container but does not read; not wrapped";
    case Kind::noName:
        return "no file name given";
    case Kind::systemError:
        switch (role) {
        case Role::workFile:
            return "cannot write its work file " + path + " (" + why + "); " + name + " is unchanged";
        case Role::output:
            return "cannot write " + path + " (" + why + "); " + path + " is unchanged";
        case Role::container:
            return "cannot be read (" + why + ")";
        default:
            return "cannot be read (" + why + ")";
        }
    case Kind::notAFile:
        return role == Role::output ? path + " is a folder; nothing written" : "is a folder, not a file";
    case Kind::notRegular:
        return "not a regular file";
    case Kind::empty:
        return "empty file; nothing to convert";
    case Kind::tooLarge:
        return "2 GiB or larger; too large for a Retron 5 container";
    case Kind::tooShort:
        return "not a Retron 5 container (shorter than its 24-byte header)";
    case Kind::notAContainer:
        return "not a Retron 5 container or damaged";
    case Kind::crcMismatch:
        return "not a Retron 5 container or damaged (its CRC-32 does not match)";
    case Kind::badVersion:
        return "unsupported Retron 5 container version " + std::to_string(header.version);
    case Kind::announcesTooMuch:
        return "damaged Retron 5 container (it announces 2 GiB or more)";
    case Kind::cutShort:
        return "Retron 5 container cut short (its data ends before its header says)";
    case Kind::noMemory:
        return "out of memory";
    case Kind::compressFailed:
        return "compression failed; " + name + " is unchanged";
    case Kind::busy:
        return "being converted by another program; try again";
    case Kind::workFileInTheWay:
        return path +
               " is in the way (a file that is not an unfinished conversion of this save); move or rename it";
    case Kind::nameTooLong:
        return "name too long for its work file " + path + "; give it a shorter name";
    case Kind::deviceName:
        // Bytes written there would go to the device, not to a file.
        return role == Role::output ? path + " is a name Windows keeps for a device; nothing written"
                                    : "a name Windows keeps for a device; rename it to convert it, nothing done";
    case Kind::writeProtected:
        return role == Role::output ? path + " is write-protected; nothing done" : "write-protected; nothing done";
    case Kind::notReplaced:
        return "cannot be replaced by its container (" + why + "); " + name + " is unchanged";
    case Kind::changedMeanwhile:
        return "changed by another program during the conversion; nothing done, try again";
    case Kind::outputExists:
        return "already exists; blank makes new files only, nothing written";
    case Kind::layoutRefused:
        return "cannot be laid out as its system keeps it; nothing written";
    case Kind::cutRefused:
        return "cutting it from " + std::to_string(header.unpackedSize) + " to " + std::to_string(size.bytes) +
               " bytes would drop bytes that are not " + hexByte(size.fill) + "; nothing written";
    case Kind::existingOutput:
        return path + " exists; --force replaces it";
    case Kind::inUse:
        return "in use by another program; nothing done, close it there and try again";
    case Kind::folderChanged:
        return "its folder was moved or replaced after it was found; nothing done";
    case Kind::nameNotExact:
        return "this name holds a character that cannot be passed on exactly; nothing done";
    case Kind::outputTaken:
        return "output " + path + " is a file this run has just made for another save; nothing written";
    case Kind::cutNotFill:
        return "cut from " + std::to_string(header.unpackedSize) + " to " + std::to_string(size.bytes) +
               " bytes, dropping bytes that were not " + hexByte(size.fill);
    case Kind::holdsContainer:
        return "holds a container: written twice?";
    }
    return "failed";
}

// Why a file that starts like a container does not read, in a few words.
std::string whyNotRead(Kind kind, const t_retronDataHdr& header) {
    switch (kind) {
    case Kind::crcMismatch:
        return "its CRC-32 does not match";
    case Kind::badVersion:
        return "unsupported version " + std::to_string(header.version);
    case Kind::tooShort:
        return "shorter than its 24-byte header";
    case Kind::cutShort:
        return "its data ends before its header says";
    case Kind::announcesTooMuch:
        return "it announces 2 GiB or more";
    case Kind::noMemory:
        return "out of memory";
    default:
        return "its data is damaged";
    }
}

// The name the person gave (`shown`, which every sentence starts with) and
// the file that plays each role in the operation.
struct Names {
    std::string shown;
    std::string source;
    std::string container;
    std::string workFile;
    std::string output;

    const std::string& of(Role role) const {
        switch (role) {
        case Role::source:
            return source;
        case Role::workFile:
            return workFile;
        case Role::output:
            return output;
        default:
            return container;
        }
    }
};

Outcome outcomeOf(const Result& r, const Names& names, const t_retronDataHdr& header = {}) {
    Outcome o;
    o.status = r.status;
    o.kind = kindOf(r);
    o.file = r.file;
    o.sysError = r.sysError;
    o.path = names.of(o.file);
    o.sentence = names.shown + ": " + reason(o.kind, o.file, names.shown, o.path, o.sysError, header);
    return o;
}

Outcome refusal(Kind kind, Role file, const Names& names, int32_t status) {
    Outcome o;
    o.status = status;
    o.kind = kind;
    o.file = file;
    o.path = names.of(file);
    o.sentence = names.shown + ": " + reason(kind, file, names.shown, o.path, 0, {});
    return o;
}

// An entry's answer when memory runs out, for its guard.
Outcome outOfMemory(const Names& names, Role file) {
    return refusal(Kind::noMemory, file, names, RETRON_ERR_MEMORY);
}

Inspection inspectionOutOfMemory(const Names& names) {
    Inspection in;
    in.workFile = names.workFile;
    in.outcome = outOfMemory(names, Role::container);
    return in;
}

// A batch's, one outcome for each of its files.
std::vector<Outcome> allOutOfMemory(const std::vector<std::string>& files, Role file) {
    std::vector<Outcome> all;
    all.reserve(files.size());
    for (const std::string& name : files)
        all.push_back(outOfMemory(Names{name, name, name, workFileOf(name), name}, file));
    return all;
}

std::vector<std::string> containersOf(const std::vector<ReadJob>& jobs) {
    std::vector<std::string> names;
    names.reserve(jobs.size());
    for (const ReadJob& job : jobs)
        names.push_back(job.container);
    return names;
}

Outcome success(const Names& names, const std::string& what) {
    Outcome o;
    o.file = Role::container;
    o.path = names.container;
    o.sentence = names.shown + ": " + what;
    return o;
}

// Where NAME leads: a link's target, whose work file sits beside it.
std::string resolved(const std::string& name) {
    std::string target = name;
    platform::FileInfo info;
    bool exists = false;
    return platform::resolveLinks(target, &info, &exists) == 0 ? target : name;
}

// The file a read of NAME decodes. NAME.sav is taken when it is what an
// interrupted conversion of this save left: it decodes, and NAME is gone or
// is the very save it wraps. A container of other data under that name is
// somebody's file, not ours to hand out for NAME.
class SaveReader {
public:
    explicit SaveReader(const Names& names) : names_(names) {}
    SaveReader(const SaveReader&) = delete;
    SaveReader& operator=(const SaveReader&) = delete;

    // Finds what is to be read; a container that cannot be opened fails here,
    // before anything is written anywhere.
    Result open() {
        FILE* opened = nullptr;
        const int error = platform::openForReading(names_.workFile, &opened);
        work_.reset(opened);
        // A conversion never builds its work file through a link.
        if (error == 0 && (!platform::stillNames(names_.workFile, work_.get()) || !workFileMayWin()))
            work_.reset();
        if (work_ != nullptr)
            return {};
        // Out of descriptors or memory, which of the two to read is not
        // known: neither is read.
        if (error == EMFILE || error == ENFILE || error == ENOMEM)
            unchecked_ = error;
        if (unchecked_ != 0 && unchecked_ != ENOENT)
            return openFailure(Role::container, unchecked_);
        return openContainer();
    }

    // Decodes into sink: the work file when it reads through, else NAME.
    Result decodeInto(retron::Sink& sink, retron::HeaderSeen* seen) {
        if (work_ != nullptr) {
            // Beside the save, the work file must give its very bytes: a
            // CRC-32 is easily matched by other bytes.
            FILE* saveOpened = nullptr;
            std::unique_ptr<CheckedSink> checked;
            int unopened = 0;
            if (saveThere_ && (unopened = platform::openForReading(names_.container, &saveOpened)) == 0)
                checked.reset(new (std::nothrow) CheckedSink(sink, saveOpened));
            OwnedFile save(saveOpened);
            retron::HeaderSeen workSeen;
            // A save that cannot be opened (too many open files, say) is not
            // one that changed: the read fails as the opening did.
            const bool unknown = saveThere_ && unopened != 0 && unopened != ENOENT;
            Result r = unknown ? openFailure(Role::container, unopened)
                       : saveThere_ && checked == nullptr
                           ? failure(RETRON_ERR_FILE, Role::workFile, Fault::changed)
                           : ofDecode(retron::decodeStream(
                                 work_.get(), checked ? static_cast<retron::Sink&>(*checked) : sink, &workSeen));
            if (r.ok() && checked != nullptr && !checked->same())
                r = failure(RETRON_ERR_FILE, Role::workFile, Fault::changed);
            save.reset();
            work_.reset();
            if (r.ok() || r.file == Role::output || unknown) {
                fromWorkFile_ = r.ok();
                *seen = workSeen;
                return r;
            }
            sink.reset();
            const Result opened = openContainer();
            if (!opened.ok())
                return opened;
        }
        return ofDecode(retron::decodeStream(container_.get(), sink, seen));
    }

    bool fromWorkFile() const { return fromWorkFile_; }

private:
    Result openContainer() {
        FILE* opened = nullptr;
        const int error = platform::openForReading(names_.container, &opened);
        container_.reset(opened);
        if (error != 0)
            return openFailure(Role::container, error);
        return {};
    }

    // As far as its header tells: the decode itself says the rest.
    bool workFileMayWin() {
        uint8_t raw[retron::kHeaderSize];
        const bool whole = std::fread(raw, 1, sizeof raw, work_.get()) == sizeof raw;
        std::rewind(work_.get());
        if (!whole)
            return false;
        const t_retronDataHdr header = retron::decodeHeader(raw);
        if (header.magic != retron::kMagic)
            return false;
        platform::FileInfo info;
        saveThere_ = platform::fileInfo(names_.container, true, &info) != ENOENT;
        return !saveThere_ || holdsPlainOf(names_.container, header, &unchecked_);
    }

    const Names& names_;
    OwnedFile work_;
    OwnedFile container_;
    bool saveThere_ = false;  // beside the work file
    int unchecked_ = 0;       // why the save could not be set beside it
    bool fromWorkFile_ = false;
};

// A save that starts like a container is not wrapped again: it is one
// already, or one that does not read.
Outcome notWrapped(const Result& decoded, const retron::HeaderSeen& seen, const Names& names) {
    if (decoded.ok())
        return refusal(Kind::alreadyContainer, Role::source, names, RETRON_OK);
    Outcome o = refusal(Kind::damagedContainer, Role::source, names, decoded.status);
    o.sentence = names.shown + ": looks like a Retron 5 container but does not read (" +
                 whyNotRead(kindOf(decoded), seen.header) + "); not wrapped";
    return o;
}

bool startsWithMagic(const uint8_t* data, size_t size) {
    const size_t n = sizeof retron::kMagicText - 1;
    return size >= n && std::memcmp(data, retron::kMagicText, n) == 0;
}

// What a decode of the container found, as an inspection tells it.
void takeDecode(Inspection& in, const Result& r, const retron::HeaderSeen& seen, const Names& names,
                bool holdsContainer, const LayoutSink& payload) {
    in.hasHeader = seen.read && seen.header.magic == retron::kMagic;
    const t_retronDataHdr& h = seen.header;
    in.header = ContainerHeader{h.magic, h.version, h.flags, h.unpackedSize, h.packedSize, h.dataOffset, h.crc};
    in.decodes = r.ok() || r.fault == Fault::crcMismatch;
    in.crcMatches = r.ok();
    in.holdsContainer = in.decodes && holdsContainer;
    if (in.holdsContainer)
        in.remark = reason(Kind::holdsContainer, Role::container, names.shown, names.shown, 0, seen.header);
    if (r.ok() && payload.bytes() != nullptr)
        in.layout = recognisedLayout(payload.bytes(), payload.size());
    in.outcome = r.ok() ? success(names, "a Retron 5 container") : outcomeOf(r, names, seen.header);
}

// Names the files a read of NAME concerns.
Names namesForRead(const std::string& name, const std::string& output) {
    Names names{name, name, name, workFileOf(name), output};
    if (!name.empty()) {
        names.container = resolved(name);
        names.workFile = workFileOf(names.container);
    }
    return names;
}

Outcome readSuccess(const Names& names, bool fromWorkFile, const std::string& what) {
    Outcome o = success(names, what);
    if (fromWorkFile) {
        o.fromWorkFile = true;
        o.note = names.shown + ": read from " + names.workFile +
                 ", which a conversion that did not finish left beside it";
    }
    return o;
}

// The sentences a read adds to its outcome when it works.
struct ReadNotes {
    std::string layout;
    std::string hint;
    std::string size;
    size_t given = 0;  // how many bytes the read gave
};

Outcome layoutRefusal(const Names& names, Role file, const std::string& why) {
    Outcome o = refusal(Kind::layoutRefused, file, names, RETRON_ERR_FILE);
    o.sentence = names.shown + ": " + why;
    return o;
}

// A cut a read with a size refuses; where the bytes show a console layout,
// the way to the save emulators use is named.
Outcome cutRefusal(const Names& names, const PlainSize& size, size_t from, const uint8_t* payload,
                   size_t payloadSize) {
    t_retronDataHdr shown{};
    shown.unpackedSize = static_cast<uint32_t>(from);
    Outcome o = refusal(Kind::cutRefused, Role::container, names, RETRON_ERR_FILE);
    o.sentence = names.shown + ": " + reason(Kind::cutRefused, Role::container, names.shown, names.shown, 0, shown, size);
    const std::string layout = payload != nullptr ? recognisedLayout(payload, payloadSize) : std::string();
    std::string ways = "--force cuts all the same";
    if (!layout.empty())
        ways = layout + "; --system " + (payloadSize == kGbaBufferSize ? "gba" : "genesis") +
               " gives the save emulators use, " + ways;
    o.sentence += " (" + ways + ")";
    return o;
}

std::string cutNoteOf(const Names& names, size_t from, const PlainSize& size) {
    t_retronDataHdr shown{};
    shown.unpackedSize = static_cast<uint32_t>(from);
    return names.shown + ": " + reason(Kind::cutNotFill, Role::output, names.shown, names.output, 0, shown, size);
}

using Decode = std::function<Result(retron::Sink&, retron::HeaderSeen*)>;

// Decodes through `decode` into `out` with the layout and size of `options`
// applied: every read, to a file, to memory or from memory, goes this way.
// Nothing of a read refused here is to be kept.
Outcome readInto(const Names& names, const ReadOptions& options, retron::Sink& out, const Decode& decode,
                 ReadNotes* notes) {
    SizedSink sized(out, options.size.value_or(PlainSize{}));
    retron::Sink& next = options.size ? static_cast<retron::Sink&>(sized) : out;
    LayoutSink payload(next, options.layout.system);
    retron::HeaderSeen seen;
    const Result r = decode(payload, &seen);
    if (!r.ok())
        return outcomeOf(r, names, seen.header);

    if (payload.laysOut()) {
        // A payload only checked is refused by its size, which is all that is looked at.
        LaidOut laid = forEmulator(options.layout, payload.bytes(), payload.size());
        if (!laid.ok)
            return layoutRefusal(names, Role::container, laid.refused);
        if (!laid.said.empty())
            notes->layout = names.shown + ": " + laid.said;
        if (options.size) {
            const PlainSize& size = *options.size;
            const size_t from = laid.bytes.size();
            const bool cutOther = from > size.bytes &&
                                  std::any_of(laid.bytes.begin() + static_cast<long>(size.bytes), laid.bytes.end(),
                                              [&](uint8_t b) { return b != size.fill; });
            if (cutOther && !options.forceCut)
                return cutRefusal(names, size, from, nullptr, 0);
            if (cutOther)
                notes->size = cutNoteOf(names, from, size);
            laid.bytes.resize(size.bytes, size.fill);
        }
        if (const int error = pour(out, laid.bytes))
            return outcomeOf(systemFailure(Role::output, error), names);
        notes->given = laid.bytes.size();
        return {};
    }

    if (options.size) {
        if (sized.cutOther() && !options.forceCut)
            return cutRefusal(names, *options.size, payload.size(), payload.bytes(), payload.size());
        if (sized.cutOther())
            notes->size = cutNoteOf(names, payload.size(), *options.size);
        if (const int error = sized.pad())
            return outcomeOf(systemFailure(Role::output, error), names);
    }
    notes->given = options.size ? options.size->bytes : payload.size();
    if (options.layout.system == System::asStored && payload.bytes() != nullptr &&
        isGbaSave(payload.bytes(), payload.size()))
        notes->hint = names.shown + ": " + recognisedLayout(payload.bytes(), payload.size()) +
                      "; --system gba gives the save emulators use";
    return {};
}

void takeNotes(Outcome& o, const ReadNotes& notes) {
    o.layoutNote = notes.layout;
    o.hint = notes.hint;
    o.sizeNote = notes.size;
}

}  // namespace

Result decodeSave(const std::string& container, const std::string& workFile, retron::Sink& sink,
                  retron::HeaderSeen* seen, bool* fromWorkFile) {
    const Names names{container, container, container, workFile, std::string()};
    SaveReader reader(names);
    Result r = reader.open();
    retron::HeaderSeen unseen;
    if (r.ok())
        r = reader.decodeInto(sink, seen != nullptr ? seen : &unseen);
    if (fromWorkFile != nullptr)
        *fromWorkFile = reader.fromWorkFile();
    return r;
}

std::string refusalOf(Kind kind) {
    return guarded([] { return std::string(); }, [&]() -> std::string {
        return reason(kind, Role::source, std::string(), std::string(), 0, {});
    });
}

std::string printable(const std::string& line) {
    return guarded([] { return std::string(); }, [&]() -> std::string {
        std::string out;
        out.reserve(line.size());
        for (size_t i = 0; i < line.size(); ++i) {
            const unsigned char c = static_cast<unsigned char>(line[i]);
            const bool c1 = c == 0xC2 && i + 1 < line.size() && static_cast<unsigned char>(line[i + 1]) >= 0x80 &&
                            static_cast<unsigned char>(line[i + 1]) <= 0x9F;
            if (c >= 0x20 && c != 0x7F && !c1) {
                out += static_cast<char>(c);
            } else if (c == '\n') {
                out += "\\n";
            } else if (c == '\t') {
                out += "\\t";
            } else if (c == '\r') {
                out += "\\r";
            } else {
                char hex[16];
                if (c1)
                    std::snprintf(hex, sizeof hex, "\\x%02x\\x%02x", static_cast<unsigned>(c),
                                  static_cast<unsigned>(static_cast<unsigned char>(line[++i])));
                else
                    std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned>(c));
                out += hex;
            }
        }
        return out;
    });
}

std::string workFileOf(const std::string& name) {
    return guarded([] { return std::string(); }, [&]() -> std::string {
        return name + retron::kWorkSuffix;
    });
}

bool isReadTemporary(const std::string& fileName) {
    return guarded([] { return false; }, [&]() -> bool {
        const std::string prefix = kTemporaryPrefix;
        const std::string suffix = kTemporarySuffix;
        const size_t letters = 10;
        if (fileName.size() != prefix.size() + letters + suffix.size() || fileName.compare(0, prefix.size(), prefix) != 0 ||
            fileName.compare(fileName.size() - suffix.size(), suffix.size(), suffix) != 0)
            return false;
        for (size_t i = prefix.size(); i < prefix.size() + letters; ++i)
            if (!((fileName[i] >= 'a' && fileName[i] <= 'z') || (fileName[i] >= '0' && fileName[i] <= '5')))
                return false;
        return true;
    });
}

namespace {

// A conversion in place written as far as it goes before the save is
// replaced: its work file filled and locked, not yet renamed.
// A descriptor closed with its owner.
struct Held {
    int fd = -1;
    Held() = default;
    Held(Held&& o) noexcept : fd(o.fd) { o.fd = -1; }
    Held& operator=(Held&& o) noexcept {
        std::swap(fd, o.fd);
        return *this;
    }
    ~Held() { platform::closeDescriptor(fd); }
};

struct PendingWrite {
    platform::FolderHold folder;  // the walk's folder, while it is converted in it
    Names names;
    std::string target;
    Held held;                  // the save, held against other programs' opens
    std::string kept;           // the save replaced, under a temporary's name
    platform::FileInfo before;  // the save as it was read
    t_retronDataHdr header{};   // and what it held then
    // Its change time is older than the reading: a later write would show in
    // its times. The file system is a local one, whose times this system keeps.
    bool timesTell = false;
    std::string layoutNote;
    bool compress = true;
    uint64_t bytes = 0;
    std::unique_ptr<WorkFile> work;
};

// The save in `source` (scanned, at its start) laid out as the console
// keeps it. A save that does not hold what the scan saw has changed
// meanwhile: then neither bytes nor a refusal come back.
// The save is read here, once: scan->header gets its CRC-32, which its
// change is checked by before the rename.
LaidOut layOutForConsole(FILE* source, Scan* scan, const WriteOptions& options) {
    const size_t size = scan->header.unpackedSize;
    if (size > kLargestLaidOut)
        return forConsole(options.layout, nullptr, size);
    std::vector<uint8_t> save(size + 1);
    const size_t got = std::fread(save.data(), 1, save.size(), source);
    std::rewind(source);
    if (got != size)
        return LaidOut{};
    scan->header.crc = retron::crc32Of(0, save.data(), size);
    return forConsole(options.layout, save.data(), size);
}

// Lets go of the save before the work file, so that the next conversion,
// which may start once the work file is gone, finds the save free.
void letGo(Held& held, WorkFile& work) {
    platform::closeDescriptor(held.fd);
    held.fd = -1;
    work.discard();
}

// Everything of a conversion in place up to the rename. An outcome is
// final unless pending->work is set on return.
Outcome prepareWrite(const std::string& name, const WriteOptions& options, platform::Durable durable,
                     PendingWrite* pending) {
    return guarded([&] { return outOfMemory(Names{name, name, name, workFileOf(name), name}, Role::source); }, [&]() -> Outcome {
        Names names{name, name, name, workFileOf(name), name};
        if (name.empty())
            return refusal(Kind::noName, Role::source, names, RETRON_ERR_FILE);
        if (platform::isDeviceName(names.workFile))
            return refusal(Kind::deviceName, Role::workFile, names, RETRON_ERR_FILE);
        // Through a link, the file it points to is converted and the link stays.
        std::string target = name;
        platform::FileInfo info;
        bool exists = false;
        if (const int error = platform::resolveLinks(target, &info, &exists))
            return outcomeOf(systemFailure(Role::source, error), names);
        if (!exists)
            return outcomeOf(systemFailure(Role::source, ENOENT), names);
        names.source = names.container = target;
        names.workFile = workFileOf(target);
        if (platform::isDeviceName(names.workFile))
            return refusal(Kind::deviceName, Role::workFile, names, RETRON_ERR_FILE);
        if (info.kind == platform::FileType::directory)
            return refusal(Kind::notAFile, Role::source, names, RETRON_ERR_FILE);
        if (info.kind != platform::FileType::regular)
            return refusal(Kind::notRegular, Role::source, names, RETRON_ERR_FILE);
        // A rename would get round the protection its owner gave it.
        if (!platform::writable(target, info))
            return refusal(Kind::writeProtected, Role::source, names, RETRON_ERR_FILE);

        auto owned = std::make_unique<WorkFile>(names.workFile);
        WorkFile& work = *owned;
        Result r = work.claim();
        if (!r.ok())
            return outcomeOf(r, names);

        // Read under the lock: a conversion that finished a moment ago has
        // left a container here, which must not be wrapped again.
        platform::FileInfo before;
        if (const int error = platform::fileInfo(target, false, &before)) {
            work.discard();
            return outcomeOf(systemFailure(Role::source, error), names);
        }
        FILE* source = nullptr;
        if (const int error = platform::openForReading(target, &source)) {
            work.discard();
            // Held by another program, a conversion as a rule, that has not yet let go.
            if (error == EWOULDBLOCK)
                return outcomeOf(failure(RETRON_ERR_FILE, Role::workFile, Fault::busy), names);
            return outcomeOf(openFailure(Role::source, error), names);
        }
        const OwnedFile closer(source);
        // Held from before its first byte is read until its replacement is
        // durable: any program that opens it meanwhile is seen.
        Held held;
        const int holding = platform::holdAgainstOthers(source, &held.fd);
        Scan scan;
        r = lookAtPlain(source, options.compress, &scan);
        if (!r.ok()) {
            letGo(held, work);
            return outcomeOf(r, names);
        }
        // The container of a layout holds other bytes than the save: the
        // save's own size and CRC-32 stay what its change is checked by.
        t_retronDataHdr planned = scan.header;
        LaidOut laid;
        const bool laysOut = options.layout.system != System::asStored && (options.force || !scan.startsWithMagic);
        if (laysOut) {
            laid = layOutForConsole(source, &scan, options);
            if (!laid.ok) {
                letGo(held, work);
                return laid.refused.empty()
                           ? outcomeOf(failure(RETRON_ERR_FILE, Role::source, Fault::changed), names)
                           : layoutRefusal(names, Role::source, laid.refused);
            }
            planned = retron::headerFor(static_cast<uint32_t>(laid.bytes.size()), options.compress);
            planned.crc = retron::crc32Of(0, laid.bytes.data(), laid.bytes.size());
        }
        r = work.mayReplace(planned, laysOut ? nullptr : source);
        // Another user's, or one they may write to, could be written into
        // by them once it is the save.
        platform::FileInfo workInfo;
        if (r.ok() && (platform::fileInfo(work.descriptor(), &workInfo) != 0 || !platform::ownedAlone(workInfo, before)))
            r = failure(RETRON_ERR_FILE, Role::workFile, Fault::inTheWay);
        if (!r.ok())
            return outcomeOf(r, names);  // the file there is not ours to remove

        if (!options.force && scan.startsWithMagic) {
            retron::DiscardSink discard;
            retron::HeaderSeen seen;
            const Result decoded = ofDecode(retron::decodeStream(source, discard, &seen));
            letGo(held, work);
            return notWrapped(decoded, seen, names);
        }
        // Another program that has it open may write to it at any time. (A
        // container is not written, and the conversion that made it may
        // still have it open.)
        if (holding == EWOULDBLOCK) {
            letGo(held, work);
            return refusal(Kind::inUse, Role::source, names, RETRON_ERR_FILE);
        }

        retron::StreamSource stream(source);
        retron::MemorySource memory(laid.bytes.data(), laid.bytes.size());
        r = laysOut ? work.fill(&planned, memory, durable) : work.fill(&scan.header, stream, durable);
        if (r.ok())
            r = work.keepMetadataOf(target);
        // Waiting for a shared sync, it needs no stream.
        if (r.ok() && durable == platform::Durable::later)
            r = work.park();
        if (!r.ok()) {
            letGo(held, work);
            return outcomeOf(r, names);
        }
        pending->names = names;
        if (!laid.said.empty())
            pending->layoutNote = name + ": " + laid.said;
        pending->target = target;
        pending->held = std::move(held);
        pending->before = before;
        pending->timesTell = before.changedNs != 0 && before.changedNs < work.filledFromNs() &&
                             platform::syncsWholeVolume(work.descriptor());
        pending->header = scan.header;
        pending->compress = options.compress;
        pending->bytes = scan.header.unpackedSize;
        pending->work = std::move(owned);
        return {};
    });
}

// The rest: the save is replaced unless it changed since it was read.
Outcome finish(PendingWrite& p, platform::Durable durable) {
    WorkFile& work = *p.work;
    // A program that saved meanwhile must not lose that save to our container.
    // Held, the save cannot have been opened unseen. Otherwise its size and
    // times may not show it (saves keep their size, and file systems keep
    // time in ticks or seconds): unless its times were older than the
    // reading, the bytes are looked at again as well.
    platform::FileInfo now;
    Result r;
    const bool held = p.held.fd >= 0;
    int unread = 0;
    if (platform::fileInfo(p.target, false, &now) != 0 || !platform::unchanged(p.before, now) ||
        (held ? !platform::stillHeld(p.held.fd) : !p.timesTell && !holdsPlainOf(p.target, p.header, &unread)))
        // A save that could not be looked at again is not one that changed.
        r = unread != 0 && unread != ENOENT ? systemFailure(Role::source, unread)
                                            : failure(RETRON_ERR_FILE, Role::source, Fault::changed);
    if (r.ok())
        r = held ? work.commitKeeping(p.target, durable, &p.kept) : work.commit(p.target, durable);
    if (!r.ok()) {
        letGo(p.held, work);
        return outcomeOf(r, p.names);
    }
    Outcome o = success(p.names, p.compress ? "written, compressed" : "written, stored");
    o.layoutNote = p.layoutNote;
    return o;
}

// Once the replacement is durable: a program that opened the save before it
// was replaced writes into the save, which is put back, with what it wrote;
// else the save replaced goes. Then the save is let go.
void settle(PendingWrite& p, Outcome& o) {
    if (!o.ok() || p.work == nullptr)
        return;
    const bool opened = p.held.fd >= 0 && !platform::stillHeld(p.held.fd);
    if (opened || !p.kept.empty()) {
        Result r;
        if (opened)
            r = failure(RETRON_ERR_FILE, Role::source, Fault::changed);
        else if (const int error = WorkFile::dropKept(p.kept))
            r = failure(RETRON_ERR_FILE, Role::container, Fault::notReplaced, error);
        // Without a kept save there is nothing to put back: what that
        // program writes goes to a file that no longer has a name.
        if (!r.ok() && !p.kept.empty() && !p.work->restore(p.kept, p.target).ok())
            r = failure(RETRON_ERR_FILE, Role::source, Fault::changed);
        if (!r.ok())
            o = outcomeOf(r, p.names);
    }
    platform::closeDescriptor(p.held.fd);
    p.held.fd = -1;
}

}  // namespace

struct BatchOutputs::State {
    // Whether the output of `names` is a file this batch made for another
    // save under a name that differs only in case; then the outcome that
    // refuses it, else one with no sentence.
    Outcome takenFor(const Names& names) {
        Made made;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            const auto hit = byName_.find(folded(names.output));
            if (hit == byName_.end() || hit->second.output == names.output)
                return {};
            made = hit->second;
        }
        // Two names, one file: the same identity, or (where a file system
        // makes one up for each name, as FUSE does) a name its folder does
        // not list.
        platform::FileInfo there, ours;
        if (platform::fileInfo(names.output, true, &there) != 0)
            return {};
        const bool same = platform::fileInfo(made.output, true, &ours) == 0 &&
                          (ours.id == there.id || !listed(names.output));
        if (!same)
            return {};
        Outcome o = refusal(Kind::outputTaken, Role::output, names, RETRON_ERR_FILE);
        o.sentence = names.shown + ": output " + names.output + " is " + made.output + ", just made for " +
                     made.shown + " (its folder does not tell upper from lower case); nothing written";
        return o;
    }
    void made(const Names& names) {
        const std::lock_guard<std::mutex> lock(mutex_);
        byName_.emplace(folded(names.output), Made{names.shown, names.output});
    }
    // Names that differ only in case share a lock, so that neither can come
    // between the other's look and its rename.
    std::mutex& lockFor(const std::string& output) {
        return names_[std::hash<std::string>()(folded(output)) % names_.size()];
    }

private:
    struct Made {
        std::string shown;
        std::string output;
    };

    // The output's folder and its name in one case: ASCII and Latin-1
    // letters, as a card's FAT and Windows both match them.
    static std::string folded(const std::string& output) {
        std::string name = platform::baseName(output);
        for (size_t i = 0; i < name.size(); ++i) {
            const unsigned char c = static_cast<unsigned char>(name[i]);
            if (c >= 'A' && c <= 'Z')
                name[i] = static_cast<char>(c + 32);
            // U+00C0-U+00DE but U+00D7, in UTF-8: C3 80-9E.
            else if (c == 0xC3 && i + 1 < name.size()) {
                const unsigned char d = static_cast<unsigned char>(name[i + 1]);
                if (d >= 0x80 && d <= 0x9E && d != 0x97)
                    name[i + 1] = static_cast<char>(d + 0x20);
                ++i;
            }
        }
        return platform::folderOf(output) + '\0' + name;
    }

    // Whether the output's folder lists its very name.
    static bool listed(const std::string& output) {
        platform::FolderWalk walk;
        std::vector<platform::FolderEntry> entries;
        if (walk.start(platform::folderOf(output)) != 0 || walk.list(&entries) != 0)
            return true;  // cannot tell: take the names as two files
        const std::string name = platform::baseName(output);
        return std::any_of(entries.begin(), entries.end(),
                           [&](const platform::FolderEntry& e) { return e.name == name; });
    }

    std::mutex mutex_;
    std::map<std::string, Made> byName_;
    std::array<std::mutex, 64> names_;
};

BatchOutputs::BatchOutputs() : state_(std::make_unique<State>()) {}
BatchOutputs::~BatchOutputs() = default;

namespace {

// A read written to the output's temporary, not yet in place.
struct PendingRead {
    platform::FolderHold folder;  // the walk's folder, while it is converted in it
    Names names;
    bool fromWorkFile = false;
    ReadNotes notes;
    bool onlyNew = false;  // an output that came meanwhile is kept
    std::string done;      // what the outcome says once it is in place
    uint64_t bytes = 0;
    std::unique_ptr<AtomicOutput> out;
    BatchOutputs* batch = nullptr;  // the batch it is part of, if any
};

// The refusal of an output this read's batch made for another save; an
// outcome with no sentence where there is no such output.
Outcome takenBefore(const PendingRead& p, const Names& names) {
    return p.batch != nullptr ? p.batch->state().takenFor(names) : Outcome{};
}

// An output to be kept that is there already: the read compares what it
// would write with it instead, and writes nothing.
Outcome readOnto(const Names& names, const ReadOptions& options, const std::string& output, const Decode& decode,
                 const std::function<bool()>& fromWorkFile) {
    FILE* there = nullptr;
    if (const int error = platform::openForReading(output, &there))
        return outcomeOf(systemFailure(Role::output, error), names);
    const OwnedFile closer(there);
    CompareSink compare(there);
    ReadNotes notes;
    Outcome o = readInto(names, options, compare, decode, &notes);
    if (!o.ok())
        return o;
    if (!compare.same())
        return refusal(Kind::existingOutput, Role::output, names, RETRON_ERR_FILE);
    o = readSuccess(names, fromWorkFile(), output + " already up to date");
    takeNotes(o, notes);
    return o;
}

// A read's output written to its temporary, whatever the container comes from.
Outcome exportRead(const Names& names, const std::string& output, const ReadOptions& options,
                   platform::Durable durable, PendingRead* pending, const Decode& decode,
                   const std::function<bool()>& fromWorkFile) {
    // Devices and folders take the usual way, which tells them apart.
    bool onlyNew = false;
    if (options.keepExisting) {
        platform::FileInfo there;
        const int error = platform::fileInfo(output, true, &there);
        if (Outcome taken = error == 0 ? takenBefore(*pending, names) : Outcome{}; !taken.sentence.empty())
            return taken;
        if (error == 0 && there.kind == platform::FileType::regular)
            return readOnto(names, options, output, decode, fromWorkFile);
        onlyNew = error != 0;
    }
    Outcome refused;
    ReadNotes notes;
    auto out = std::make_unique<AtomicOutput>();
    Result r = out->prepare(
        output,
        [&](FILE* f) {
            retron::StreamSink stream(f);
            refused = readInto(names, options, stream, decode, &notes);
            if (!refused.ok())
                return failure(RETRON_ERR_FILE, Role::container, Fault::changed);
            int error = stream.finish();
            // A read that began again on the container truncated what it had
            // written, which not every file system does (one FAT through FUSE).
            platform::FileInfo info;
            if (error == 0 && (error = platform::flush(f)) == 0 && platform::fileInfo(f, &info) == 0 &&
                info.size != notes.given)
                error = EIO;
            return error == 0 ? Result{} : systemFailure(Role::output, error);
        },
        durable);
    if (!refused.ok())
        return refused;
    if (r.ok() && durable == platform::Durable::later)
        r = out->park();
    if (!r.ok())
        return outcomeOf(r, names);
    pending->names = names;
    pending->fromWorkFile = fromWorkFile();
    pending->notes = notes;
    pending->onlyNew = onlyNew;
    pending->bytes = notes.given;
    pending->out = std::move(out);
    return {};
}

Outcome prepareRead(const std::string& name, const std::string& output, const ReadOptions& options,
                    platform::Durable durable, PendingRead* pending) {
    return guarded([&] { return outOfMemory(namesForRead(name, output), Role::container); }, [&]() -> Outcome {
        Names names = namesForRead(name, output);
        if (output.empty())
            return refusal(Kind::noName, Role::output, names, RETRON_ERR_FILE);
        if (name.empty())
            return refusal(Kind::noName, Role::container, names, RETRON_ERR_FILE);
        if (platform::isDeviceName(output))
            return refusal(Kind::deviceName, Role::output, names, RETRON_ERR_FILE);
        SaveReader reader(names);
        const Result r = reader.open();
        if (!r.ok())
            return outcomeOf(r, names);
        return exportRead(
            names, output, options, durable, pending,
            [&](retron::Sink& sink, retron::HeaderSeen* seen) { return reader.decodeInto(sink, seen); },
            [&] { return reader.fromWorkFile(); });
    });
}

Outcome placed(PendingRead& p, platform::Durable durable) {
    const Result r = p.out->place(true, durable, p.onlyNew);
    if (p.onlyNew && r.fault == Fault::exists)
        return refusal(Kind::existingOutput, Role::output, p.names, RETRON_ERR_FILE);
    if (!r.ok())
        return outcomeOf(r, p.names);
    Outcome o = readSuccess(p.names, p.fromWorkFile, "read");
    o.sentence = p.names.shown + ": " + (p.done.empty() ? "read into " + p.names.output : p.done);
    takeNotes(o, p.notes);
    return o;
}

Outcome finish(PendingRead& p, platform::Durable durable) {
    if (p.batch == nullptr)
        return placed(p, durable);
    // Two names one file differs in only by case take one lock, so that
    // neither can come between the other's look and its rename.
    const std::lock_guard<std::mutex> one(p.batch->state().lockFor(p.names.output));
    if (Outcome taken = takenBefore(p, p.names); !taken.sentence.empty())
        return taken;
    Outcome o = placed(p, durable);
    if (o.ok())
        p.batch->state().made(p.names);
    return o;
}

// A plain save to be read is a regular file: anything else is told as what it is.
Outcome plainFileAt(const std::string& name, const Names& names, platform::FileInfo* info) {
    if (const int error = platform::fileInfo(name, true, info))
        return outcomeOf(systemFailure(Role::source, error), names);
    if (info->kind == platform::FileType::directory)
        return refusal(Kind::notAFile, Role::source, names, RETRON_ERR_FILE);
    if (info->kind != platform::FileType::regular)
        return refusal(Kind::notRegular, Role::source, names, RETRON_ERR_FILE);
    return {};
}

// A container written beside the save rather than in its place: the save is
// only read, and the output made as a read's output is.
Outcome prepareWriteTo(const std::string& name, const std::string& output, const WriteOptions& options,
                       bool keepExisting, platform::Durable durable, PendingRead* pending) {
    return guarded([&] { return outOfMemory(Names{name, name, name, std::string(), output}, Role::source); }, [&]() -> Outcome {
        Names names{name, name, name, std::string(), output};
        if (name.empty())
            return refusal(Kind::noName, Role::source, names, RETRON_ERR_FILE);
        if (output.empty())
            return refusal(Kind::noName, Role::output, names, RETRON_ERR_FILE);
        if (platform::isDeviceName(output))
            return refusal(Kind::deviceName, Role::output, names, RETRON_ERR_FILE);
        platform::FileInfo info;
        const Outcome kind = plainFileAt(name, names, &info);
        if (!kind.ok())
            return kind;
        FILE* source = nullptr;
        if (const int error = platform::openForReading(name, &source))
            return outcomeOf(openFailure(Role::source, error), names);
        const OwnedFile closer(source);
        Scan scan;
        Result r = lookAtPlain(source, options.compress, &scan);
        if (!r.ok())
            return outcomeOf(r, names);
        if (!options.force && scan.startsWithMagic) {
            retron::DiscardSink discard;
            retron::HeaderSeen seen;
            return notWrapped(ofDecode(retron::decodeStream(source, discard, &seen)), seen, names);
        }
        t_retronDataHdr planned = scan.header;
        LaidOut laid;
        const bool laysOut = options.layout.system != System::asStored;
        if (laysOut) {
            laid = layOutForConsole(source, &scan, options);
            if (!laid.ok)
                return laid.refused.empty()
                           ? outcomeOf(failure(RETRON_ERR_FILE, Role::source, Fault::changed), names)
                           : layoutRefusal(names, Role::source, laid.refused);
            planned = retron::headerFor(static_cast<uint32_t>(laid.bytes.size()), options.compress);
            planned.crc = retron::crc32Of(0, laid.bytes.data(), laid.bytes.size());
        }
        const std::string written = std::string(options.compress ? "written, compressed, into " : "written, stored, into ") + output;

        bool onlyNew = false;
        if (keepExisting) {
            platform::FileInfo there;
            const int error = platform::fileInfo(output, true, &there);
            if (Outcome taken = error == 0 ? takenBefore(*pending, names) : Outcome{}; !taken.sentence.empty())
                return taken;
            if (error == 0 && there.kind == platform::FileType::regular) {
                // A container of this very save is up to date, however it was packed.
                if (!laysOut) {
                    retron::StreamSource stream(source);
                    uint32_t crc = 0;
                    size_t n = 0;
                    int readError = 0;
                    while (const uint8_t* piece = stream.next(&n, &readError)) {
                        if (n == 0)
                            break;
                        crc = retron::crc32Of(crc, piece, n);
                    }
                    std::rewind(source);
                    if (readError != 0)
                        return outcomeOf(systemFailure(Role::source, readError), names);
                    planned.crc = crc;
                }
                FILE* f = nullptr;
                retron::HeaderSeen seen;
                retron::DiscardSink discard;
                bool same = platform::openForReading(output, &f) == 0;
                if (same) {
                    const OwnedFile closer(f);
                    same = retron::decodeStream(f, discard, &seen).ok();
                }
                const t_retronDataHdr& h = seen.header;
                if (!same || h.unpackedSize != planned.unpackedSize || h.crc != planned.crc ||
                    (h.flags & retron::kFlagCompressed) != (planned.flags & retron::kFlagCompressed))
                    return refusal(Kind::existingOutput, Role::output, names, RETRON_ERR_FILE);
                Outcome o = success(names, output + " already up to date");
                if (!laid.said.empty())
                    o.layoutNote = name + ": " + laid.said;
                return o;
            }
            onlyNew = error != 0;
        }

        auto out = std::make_unique<AtomicOutput>();
        r = out->prepare(
            output,
            [&](FILE* f) {
                retron::StreamSource stream(source);
                retron::MemorySource memory(laid.bytes.data(), laid.bytes.size());
                return ofEncode(retron::encodeStream(f, planned, laysOut ? static_cast<retron::Source&>(memory)
                                                                : static_cast<retron::Source&>(stream)), Role::output);
            },
            durable);
        if (r.ok() && durable == platform::Durable::later)
            r = out->park();
        if (!r.ok())
            return outcomeOf(r, names);
        pending->names = names;
        if (!laid.said.empty())
            pending->notes.layout = name + ": " + laid.said;
        pending->onlyNew = onlyNew;
        pending->done = written;
        pending->bytes = planned.unpackedSize;
        pending->out = std::move(out);
        return {};
    });
}

void settle(PendingRead&, Outcome&) {}

bool isPending(const PendingWrite& p) {
    return p.work != nullptr;
}
bool isPending(const PendingRead& p) {
    return p.out != nullptr;
}
int descriptorOf(PendingWrite& p) {
    return p.work->descriptor();
}
int descriptorOf(PendingRead& p) {
    return p.out->descriptor();
}
Result syncOne(PendingWrite& p) {
    return p.work->sync();
}
Result syncOne(PendingRead& p) {
    return p.out->sync();
}
void drop(PendingWrite& p) {
    p.work->discard();
}
void drop(PendingRead& p) {
    p.out.reset();
}
const std::string& placedIn(const PendingWrite& p) {
    return p.target;
}
const std::string& placedIn(const PendingRead& p) {
    return p.names.output;
}

// How much unfinished work one step holds: its files keep their work files
// or temporaries open (and locked) and their bytes on the disk until the
// step ends, with up to two descriptors each. Each step costs two syncs,
// so on a disk it is as large as that allows. In memory a sync costs
// nothing, and big steps would only bunch every thread's renames into one
// folder together.
constexpr size_t kStepFiles = 2048;
constexpr size_t kStepFilesInMemory = 4;
constexpr uint64_t kStepBytes = uint64_t{256} << 20;

size_t stepFilesOnDisk() {
    const size_t descriptors = platform::openFileLimit();
    return std::max<size_t>(4, std::min(kStepFiles, descriptors / 4));
}

// Runs `prepare` for one name after another and, each time the step is
// full and at the end, makes the step's files durable with one sync of each
// file system, puts them in place, and syncs once more before their outcomes
// are told. Each file keeps its own guarantee, as if it were done alone.
// `placeOf(i)` is where the i-th file goes: the steps' syncs in its folder's
// file system are shared with other threads' there (see SyncWitness).
template <typename Pending, typename Prepare, typename Place>
std::vector<Outcome> inSteps(size_t count, const Prepare& prepare, const Place& placeOf,
                             const std::function<bool()>& keepGoing) {
    std::vector<Outcome> outcomes;
    std::vector<std::pair<size_t, Pending>> step;
    uint64_t bytes = 0;
    size_t stepFiles = 0;  // set by the first file that waits for a sync
    SyncWitness witness;
    auto syncOf = [&](int fd, uint64_t volume) {
        if (witness.usable() && volume == witness.volume())
            return witness.sync();
        return platform::syncsWholeVolume(fd) ? platform::syncVolume(fd) : ENOTSUP;
    };

    auto complete = [&] {
        // One sync per file system, through the step's first file there: it
        // was opened before the others, so a write of theirs that failed is
        // reported to it. Where the sync fails, each file is synced alone, so
        // that only a file whose bytes did not reach the disk fails.
        // A file system whose sync may not reach the disk gets each file's
        // own syncs instead, as a file done alone does.
        std::vector<uint64_t> volumes;
        std::vector<int> errors;
        std::vector<bool> alone(step.size(), false);
        for (size_t k = 0; k < step.size(); ++k) {
            auto& entry = step[k];
            const int fd = descriptorOf(entry.second);
            platform::FileInfo info;
            platform::fileInfo(fd, &info);
            auto seen = std::find(volumes.begin(), volumes.end(), info.id.volume);
            if (seen == volumes.end()) {
                volumes.push_back(info.id.volume);
                errors.push_back(syncOf(fd, info.id.volume));
                seen = volumes.end() - 1;
            }
            const int error = errors[static_cast<size_t>(seen - volumes.begin())];
            alone[k] = error == ENOTSUP;
            Result synced;
            if (error != 0)
                synced = syncOne(entry.second);
            if (!synced.ok()) {
                drop(entry.second);
                outcomes[entry.first] = outcomeOf(synced, entry.second.names);
                entry.first = SIZE_MAX;
            }
        }
        std::vector<std::string> folders;
        for (size_t k = 0; k < step.size(); ++k) {
            auto& entry = step[k];
            if (entry.first == SIZE_MAX)
                continue;
            outcomes[entry.first] = finish(entry.second, alone[k] ? platform::Durable::now : platform::Durable::later);
            if (!alone[k])
                folders.push_back(platform::folderOf(placedIn(entry.second)));
        }
        // The renames, durable before any outcome is told: best effort, as
        // the folder sync of a file done alone is.
        std::sort(folders.begin(), folders.end());
        folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
        std::vector<uint64_t> synced;
        for (const std::string& folder : folders) {
            platform::FileInfo info;
            if (platform::fileInfo(folder, true, &info) != 0 ||
                std::find(synced.begin(), synced.end(), info.id.volume) != synced.end())
                continue;
            synced.push_back(info.id.volume);
            // Not while other threads put theirs in place: each sync holds
            // up their links until it is done.
            if (witness.usable() && info.id.volume == witness.volume())
                witness.sync(true);
            else
                platform::syncVolumeOf(folder);
        }
        for (auto& entry : step)
            if (entry.first != SIZE_MAX)
                settle(entry.second, outcomes[entry.first]);
        step.clear();
        bytes = 0;
    };

    // Before anything is begun: the entry's guard answers for every file.
    outcomes.reserve(count);
    step.reserve(std::min(count, kStepFiles));
    try {
        for (size_t i = 0; i < count; ++i) {
            if (keepGoing && !keepGoing())
                break;
            // Opened before any file of the call is written.
            if (i == 0)
                witness = SyncWitness(platform::folderOf(placeOf(i)));
            // A file is a failure until it is told otherwise, whatever is thrown.
            outcomes.emplace_back();
            outcomes[i].kind = Kind::noMemory;
            outcomes[i].status = RETRON_ERR_MEMORY;
            Pending pending;
            Outcome prepared = prepare(i, &pending);
            // A save named twice finds its own work file locked by this step:
            // once the step is done, it finds the container instead.
            if (!isPending(pending) && prepared.kind == Kind::busy && !step.empty()) {
                complete();
                prepared = prepare(i, &pending);
            }
            // A file that waits for the step has its outcome from the step.
            if (!isPending(pending)) {
                outcomes[i] = std::move(prepared);
                continue;
            }
            if (stepFiles == 0)
                stepFiles = platform::inMemory(descriptorOf(pending)) ? kStepFilesInMemory : stepFilesOnDisk();
            bytes += pending.bytes;
            step.emplace_back(i, std::move(pending));
            if (step.size() >= stepFiles || bytes >= kStepBytes)
                complete();
        }
        complete();
    } catch (const std::bad_alloc&) {
        // What was not put in place is taken away; its outcome stays a failure.
        for (auto& entry : step) {
            if (entry.first == SIZE_MAX || outcomes[entry.first].kind != Kind::noMemory)
                continue;
            drop(entry.second);
            try {
                outcomes[entry.first].sentence = entry.second.names.shown + ": out of memory";
            } catch (const std::bad_alloc&) {
            }
        }
        step.clear();
    }
    return outcomes;
}

// A file a walk found is converted in the folder the walk saw: held, so
// that its names lead nowhere else for as long as the conversion lasts.
// An outcome that is ok() when it may go on.
Outcome holdWalked(const WalkedFolders* walked, const std::string& name, Role role, platform::FolderHold* hold) {
    const FileId* folder = walked != nullptr ? walked->folderOf(name) : nullptr;
    if (folder == nullptr)
        return Outcome{};
    platform::FileId id;
    id.volume = folder->volume;
    id.index = folder->index;
    const int error = hold->hold(platform::folderOf(name), id);
    if (error == 0)
        return Outcome{};
    const Names names{name, name, name, workFileOf(name), std::string()};
    if (error == ESTALE)
        return refusal(Kind::folderChanged, role, names, RETRON_ERR_FILE);
    return outcomeOf(systemFailure(role == Role::source ? Role::source : Role::container,
                                           error),
                     names);
}

}  // namespace

Outcome writeInPlace(const std::string& name, const WriteOptions& options) {
    return guarded([&] { return outOfMemory(Names{name, name, name, workFileOf(name), name}, Role::source); }, [&]() -> Outcome {
        PendingWrite pending;
        Outcome o = prepareWrite(name, options, platform::Durable::now, &pending);
        if (!isPending(pending))
            return o;
        o = finish(pending, platform::Durable::now);
        settle(pending, o);
        return o;
    });
}

std::vector<Outcome> writeInPlace(const std::vector<std::string>& names, const WriteOptions& options,
                                  const std::function<bool()>& keepGoing, const WalkedFolders* walked) {
    return guarded([&] { return allOutOfMemory(names, Role::source); }, [&]() -> std::vector<Outcome> {
        return inSteps<PendingWrite>(
            names.size(),
            [&](size_t i, PendingWrite* p) {
                const Outcome held = holdWalked(walked, names[i], Role::source, &p->folder);
                return held.ok() ? prepareWrite(names[i], options, platform::Durable::later, p) : held;
            },
            [&](size_t i) { return names[i]; }, keepGoing);
    });
}

Outcome readOut(const std::string& name, const std::string& output, const ReadOptions& options) {
    return guarded([&] { return outOfMemory(namesForRead(name, output), Role::container); }, [&]() -> Outcome {
        PendingRead pending;
        const Outcome o = prepareRead(name, output, options, platform::Durable::now, &pending);
        return isPending(pending) ? finish(pending, platform::Durable::now) : o;
    });
}

Outcome readOut(const std::string& name, const std::string& output, const std::optional<PlainSize>& size) {
    return guarded([&] { return outOfMemory(namesForRead(name, output), Role::container); }, [&]() -> Outcome {
        ReadOptions options;
        options.size = size;
        return readOut(name, output, options);
    });
}

std::vector<Outcome> readOut(const std::vector<ReadJob>& jobs, const std::function<bool()>& keepGoing,
                             const ReadOptions& options, BatchOutputs* batch, const WalkedFolders* walked) {
    return guarded([&] { return allOutOfMemory(containersOf(jobs), Role::container); }, [&]() -> std::vector<Outcome> {
        return inSteps<PendingRead>(
            jobs.size(),
            [&](size_t i, PendingRead* p) {
                p->batch = batch;
                const Outcome held = holdWalked(walked, jobs[i].container, Role::container, &p->folder);
                return held.ok() ? prepareRead(jobs[i].container, jobs[i].output, options, platform::Durable::later, p)
                                 : held;
            },
            [&](size_t i) { return jobs[i].output; }, keepGoing);
    });
}

std::vector<Outcome> readOut(const std::vector<ReadJob>& jobs, const std::function<bool()>& keepGoing,
                             const std::optional<PlainSize>& size) {
    return guarded([&] { return allOutOfMemory(containersOf(jobs), Role::container); }, [&]() -> std::vector<Outcome> {
        ReadOptions options;
        options.size = size;
        return readOut(jobs, keepGoing, options);
    });
}

Outcome writeTo(const std::string& name, const std::string& output, const WriteOptions& options, bool keepExisting) {
    return guarded([&] { return outOfMemory(Names{name, name, name, std::string(), output}, Role::source); }, [&]() -> Outcome {
        PendingRead pending;
        const Outcome o = prepareWriteTo(name, output, options, keepExisting, platform::Durable::now, &pending);
        return isPending(pending) ? finish(pending, platform::Durable::now) : o;
    });
}

std::vector<Outcome> writeTo(const std::vector<ReadJob>& jobs, const WriteOptions& options, bool keepExisting,
                             const std::function<bool()>& keepGoing, BatchOutputs* batch,
                             const WalkedFolders* walked) {
    return guarded([&] { return allOutOfMemory(containersOf(jobs), Role::source); }, [&]() -> std::vector<Outcome> {
        return inSteps<PendingRead>(
            jobs.size(),
            [&](size_t i, PendingRead* p) {
                p->batch = batch;
                const Outcome held = holdWalked(walked, jobs[i].container, Role::source, &p->folder);
                return held.ok() ? prepareWriteTo(jobs[i].container, jobs[i].output, options, keepExisting,
                                                  platform::Durable::later, p)
                                 : held;
            },
            [&](size_t i) { return jobs[i].output; }, keepGoing);
    });
}

Outcome readOut(const std::string& shown, const uint8_t* data, size_t size, const std::string& output,
                const ReadOptions& options) {
    return guarded([&] { return outOfMemory(Names{shown, shown, shown, std::string(), output}, Role::container); }, [&]() -> Outcome {
        Names names{shown, shown, shown, std::string(), output};
        if (output.empty())
            return refusal(Kind::noName, Role::output, names, RETRON_ERR_FILE);
        PendingRead pending;
        const Outcome o = exportRead(
            names, output, options, platform::Durable::now, &pending,
            [&](retron::Sink& sink, retron::HeaderSeen* seen) { return ofDecode(retron::decodeBytes(data, size, sink, seen)); },
            [] { return false; });
        return isPending(pending) ? finish(pending, platform::Durable::now) : o;
    });
}

Plain readPlain(const std::string& name, const ReadOptions& options) {
    return guarded([&] { return Plain{outOfMemory(namesForRead(name, std::string()), Role::container), {}}; }, [&]() -> Plain {
        Names names = namesForRead(name, std::string());
        Plain p;
        if (name.empty()) {
            p.outcome = refusal(Kind::noName, Role::container, names, RETRON_ERR_FILE);
            return p;
        }
        SaveReader reader(names);
        VectorSink vector(p.bytes);
        ReadNotes notes;
        const Result r = reader.open();
        const Outcome o = r.ok() ? readInto(names, options, vector,
                                            [&](retron::Sink& sink, retron::HeaderSeen* seen) {
                                                return reader.decodeInto(sink, seen);
                                            },
                                            &notes)
                                 : outcomeOf(r, names);
        if (!o.ok()) {
            std::vector<uint8_t>().swap(p.bytes);
            p.outcome = o;
            return p;
        }
        vector.finish();
        p.outcome = readSuccess(names, reader.fromWorkFile(), "read");
        takeNotes(p.outcome, notes);
        return p;
    });
}

Plain readPlain(const std::string& name, const std::optional<PlainSize>& size) {
    return guarded([&] { return Plain{outOfMemory(namesForRead(name, std::string()), Role::container), {}}; }, [&]() -> Plain {
        ReadOptions options;
        options.size = size;
        return readPlain(name, options);
    });
}

Inspection inspect(const std::string& name) {
    return guarded([&] { return inspectionOutOfMemory(namesForRead(name, std::string())); }, [&]() -> Inspection {
        Names names = namesForRead(name, std::string());
        Inspection in;
        in.workFile = names.workFile;
        if (name.empty()) {
            in.outcome = refusal(Kind::noName, Role::container, names, RETRON_ERR_FILE);
            return in;
        }
        platform::FileInfo info;
        in.workFileExists = platform::fileInfo(in.workFile, false, &info) == 0;
        if (in.workFileExists) {
            SaveReader reader(names);
            retron::DiscardSink discard;
            retron::HeaderSeen seen;
            in.workFileWins = reader.open().ok() && reader.decodeInto(discard, &seen).ok() && reader.fromWorkFile();
        }

        FILE* f = nullptr;
        if (const int error = platform::openForReading(name, &f)) {
            in.outcome = outcomeOf(openFailure(Role::container, error), names);
            return in;
        }
        PeekSink peek;
        LayoutSink payload(peek, System::asStored);
        retron::HeaderSeen seen;
        const OwnedFile closer(f);
        const Result r = ofDecode(retron::decodeStream(f, payload, &seen));
        takeDecode(in, r, seen, names, peek.startsWithContainer(), payload);
        return in;
    });
}

std::string lineOf(const Inspection& in) {
    return guarded([] { return std::string(); }, [&]() -> std::string {
        if (in.outcome.kind == Kind::systemError || in.outcome.kind == Kind::notAFile ||
            in.outcome.kind == Kind::notRegular || in.outcome.kind == Kind::noName)
            return in.outcome.sentence + "\n";  // nothing of it could be read
        // A failure is its sentence, with what the header shows.
        const bool failed = !in.outcome.ok();
        std::string s = failed ? in.outcome.sentence : in.outcome.path + ": ";
        if (!in.hasHeader) {
            if (!failed)
                s += "not a Retron 5 container";
        } else {
            if (failed)
                s += "; ";
            const ContainerHeader& h = in.header;
            char buf[200];
            std::snprintf(buf, sizeof buf,
                          "version %u, %s, unpacked %" PRIu32 ", packed %" PRIu32
                          ", data offset %" PRIu32 ", crc 0x%08" PRIx32,
                          static_cast<unsigned>(h.version),
                          (h.flags & retron::kFlagCompressed) ? "compressed" : "stored",
                          h.unpackedSize, h.packedSize, h.dataOffset, h.crc);
            s += buf;
            if (in.crcMatches)
                s += "; decodes, crc matches";
            else if (in.decodes)
                s += "; decodes, crc does not match";
            else
                s += "; does not decode";
            if (in.holdsContainer)
                s += "; " + in.remark;
            if (!in.layout.empty())
                s += "; " + in.layout;
        }
        if (in.workFileWins)
            s += "; work file " + in.workFile + " would be read instead";
        else if (in.workFileExists)
            s += "; work file " + in.workFile + " present, does not decode";
        return s + "\n";
    });
}

std::string plainNameOf(const std::string& container, bool replaceExt, const std::string& ext) {
    return guarded([] { return std::string(); }, [&]() -> std::string {
        std::string base = platform::baseName(container);
        if (!replaceExt)
            return base;
        // A leading dot names a hidden file, not an extension.
        const size_t dot = base.rfind('.');
        if (dot != std::string::npos && dot > 0)
            base.resize(dot);
        return ext.empty() || ext[0] == '.' ? base + ext : base + "." + ext;
    });
}

namespace {

// Every read refused, for when memory runs out while their names are compared.
std::vector<std::string> eachRefused(const std::vector<std::string>& containers, size_t count) {
    std::vector<std::string> refused(count);
    for (size_t i = 0; i < count && i < containers.size(); ++i)
        refused[i] = containers[i] + ": " + refusalOf(Kind::noMemory);
    return refused;
}

}  // namespace

std::vector<std::string> sharedOutputs(const std::vector<std::string>& containers,
                                       const std::vector<std::string>& outputs) {
    return guarded([&] { return eachRefused(containers, outputs.size()); }, [&]() -> std::vector<std::string> {
        std::map<std::string, std::vector<size_t>> byName;
        for (size_t i = 0; i < outputs.size(); ++i)
            byName[outputs[i]].push_back(i);
        std::vector<std::string> refused(outputs.size());
        for (const auto& entry : byName) {
            const std::vector<size_t>& group = entry.second;
            if (group.size() < 2)
                continue;
            for (size_t i : group) {
                std::string others;
                for (size_t j : group)
                    if (j != i)
                        others += (others.empty() ? "" : ", ") + containers[j];
                refused[i] = containers[i] + ": output name " + entry.first + " is shared with " + others + ", not read";
            }
        }
        return refused;
    });
}

Converted containerOf(const std::string& name, const uint8_t* data, size_t size, const WriteOptions& options) {
    return guarded([&] { return Converted{outOfMemory(Names{name, name, name, std::string(), name}, Role::source), {}, {}}; }, [&]() -> Converted {
        Names names{name, name, name, std::string(), name};
        Converted c;
        if (!options.force && startsWithMagic(data, size)) {
            retron::DiscardSink discard;
            retron::HeaderSeen seen;
            c.outcome = notWrapped(ofDecode(retron::decodeBytes(data, size, discard, &seen)), seen, names);
            return c;
        }
        LaidOut laid;
        if (options.layout.system != System::asStored) {
            laid = forConsole(options.layout, data, size);
            if (!laid.ok) {
                c.outcome = layoutRefusal(names, Role::source, laid.refused);
                return c;
            }
            data = laid.bytes.data();
            size = laid.bytes.size();
        }
        const Result r = ofEncode(retron::encodeBytes(data, size, options.compress, &c.bytes), Role::workFile);
        c.outcome = r.ok() ? success(names, options.compress ? "written, compressed" : "written, stored")
                           : outcomeOf(r, names);
        if (r.ok() && !laid.said.empty())
            c.outcome.layoutNote = name + ": " + laid.said;
        return c;
    });
}

Converted plainOf(const std::string& name, const std::string& output, const uint8_t* data, size_t size,
                  const ReadOptions& options) {
    return guarded([&] { return Converted{outOfMemory(Names{name, name, name, std::string(), output}, Role::container), {}, {}}; }, [&]() -> Converted {
        Names names{name, name, name, std::string(), output};
        Converted c;
        VectorSink sink(c.bytes);
        ReadNotes notes;
        uint32_t stored = 0;
        const Outcome o = readInto(names, options, sink,
                                   [&](retron::Sink& payload, retron::HeaderSeen* seen) {
                                       const Result r = ofDecode(retron::decodeBytes(data, size, payload, seen));
                                       stored = seen->header.crc;
                                       return r;
                                   },
                                   &notes);
        if (!o.ok()) {
            std::vector<uint8_t>().swap(c.bytes);
            c.outcome = o;
            return c;
        }
        sink.finish();
        // Checked against the header as it was decoded; only a layout or a
        // size makes other bytes of it.
        if (options.layout.system == System::asStored && !options.size)
            c.crc = stored;
        c.outcome = success(names, "read into " + output);
        takeNotes(c.outcome, notes);
        return c;
    });
}

Inspection inspectBytes(const std::string& name, const uint8_t* data, size_t size) {
    return guarded([&] { return inspectionOutOfMemory(Names{name, name, name, std::string(), std::string()}); }, [&]() -> Inspection {
        Names names{name, name, name, std::string(), std::string()};
        Inspection in;
        PeekSink peek;
        LayoutSink payload(peek, System::asStored);
        retron::HeaderSeen seen;
        const Result r = ofDecode(retron::decodeBytes(data, size, payload, &seen));
        takeDecode(in, r, seen, names, peek.startsWithContainer(), payload);
        return in;
    });
}

PlainSize blankOf(System system) {
    PlainSize size;
    size.fill = 0xFF;
    size.bytes = static_cast<uint32_t>(system == System::genesis ? kGenesisBufferSize : kGbaBufferSize);
    return size;
}

Outcome writeBlank(const std::string& output, const PlainSize& size, bool compress) {
    return guarded([&] { return outOfMemory(Names{output, output, output, workFileOf(output), output}, Role::output); }, [&]() -> Outcome {
        Names names{output, output, output, workFileOf(output), output};
        if (output.empty())
            return refusal(Kind::noName, Role::output, names, RETRON_ERR_FILE);
        if (platform::isDeviceName(output))
            return refusal(Kind::deviceName, Role::output, names, RETRON_ERR_FILE);
        if (size.bytes == 0)
            return refusal(Kind::empty, Role::source, names, RETRON_ERR_FILE);
        if (size.bytes >= retron::kSizeLimit)
            return refusal(Kind::tooLarge, Role::source, names, RETRON_ERR_FILE);
        // Told before anything is written; place() holds to it should a file come meanwhile.
        platform::FileInfo there;
        if (platform::fileInfo(output, false, &there) == 0)
            return refusal(Kind::outputExists, Role::output, names, RETRON_ERR_FILE);

        const t_retronDataHdr header = retron::headerFor(0, compress);
        AtomicOutput out;
        Result r = out.prepare(
            output,
            [&](FILE* f) {
                FillSource blank(size.fill, size.bytes);
                return ofEncode(retron::encodeStream(f, header, blank), Role::output);
            },
            platform::Durable::now);
        if (r.ok())
            r = out.place(false, platform::Durable::now, true);
        if (!r.ok())
            return outcomeOf(r, names);
        Outcome o = success(names, "blank container of " + std::to_string(size.bytes) + " bytes of " +
                                       hexByte(size.fill) + " written");
        o.file = Role::output;
        return o;
    });
}

Outcome plainSizeOf(const std::string& name, uint32_t* bytes) {
    return guarded([&] { *bytes = 0; return outOfMemory(Names{name, name, name, workFileOf(name), name}, Role::source); }, [&]() -> Outcome {
        *bytes = 0;
        const Inspection in = inspect(name);
        if (in.outcome.ok()) {
            *bytes = in.header.unpackedSize;
            return in.outcome;
        }
        // Something that starts like a container but does not read has no size to trust.
        if (in.hasHeader)
            return in.outcome;
        Names names{name, name, name, workFileOf(name), name};
        platform::FileInfo info;
        const Outcome kind = plainFileAt(name, names, &info);
        if (!kind.ok())
            return kind;
        if (info.size == 0)
            return refusal(Kind::empty, Role::source, names, RETRON_ERR_FILE);
        if (info.size >= retron::kSizeLimit)
            return refusal(Kind::tooLarge, Role::source, names, RETRON_ERR_FILE);
        *bytes = static_cast<uint32_t>(info.size);
        Outcome o = success(names, std::to_string(*bytes) + " bytes");
        o.file = Role::source;
        return o;
    });
}

}  // namespace quorvane
