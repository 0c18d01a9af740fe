#include "Conversion.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "Platform.h"
#include "RetronCore.h"
#include "RetronFormat.h"

namespace quorvane {

namespace {

using retron::Fault;
using retron::Result;

// Collects decoded or loaded bytes straight into the vector handed back.
class VectorSink : public retron::Sink {
public:
    explicit VectorSink(std::vector<uint8_t>& bytes) : bytes(bytes) {}
    uint8_t* obtain(size_t n) override {
        try {
            bytes.resize(n + 1);  // never an empty vector: its data() may be null
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
        wanted = n;
        return bytes.data();
    }
    void reset() override { std::vector<uint8_t>().swap(bytes); }
    void finish() {
        if (!bytes.empty())
            bytes.resize(wanted);
    }

private:
    std::vector<uint8_t>& bytes;
    size_t wanted = 0;
};

Role roleOf(retron::Role r) {
    switch (r) {
    case retron::Role::source:
        return Role::source;
    case retron::Role::container:
        return Role::container;
    case retron::Role::workFile:
        return Role::workFile;
    case retron::Role::output:
        return Role::output;
    case retron::Role::none:
        break;
    }
    return Role::none;
}

Kind kindOf(const Result& r) {
    switch (r.fault) {
    case Fault::none:
        return Kind::done;
    case Fault::noName:
        return Kind::noName;
    case Fault::system:
        return r.sysError == ENAMETOOLONG && r.file == retron::Role::workFile ? Kind::nameTooLong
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
    }
    return Kind::systemError;
}

// The part of a sentence after "NAME: ", for a failure of the file in `role`.
std::string reason(Kind kind, Role role, const std::string& name, const std::string& path,
                   int sysError, const t_retronDataHdr& header) {
    const std::string why = sysError != 0 ? std::strerror(sysError) : "unknown error";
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
    case Kind::writeProtected:
        return role == Role::output ? path + " is write-protected; nothing done" : "write-protected; nothing done";
    case Kind::notReplaced:
        return "cannot be replaced by its container (" + why + "); " + name + " is unchanged";
    case Kind::changedMeanwhile:
        return "changed by another program during the conversion; nothing done, try again";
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
    o.file = roleOf(r.file);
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

Outcome success(const Names& names, const std::string& what) {
    Outcome o;
    o.file = Role::container;
    o.path = names.container;
    o.sentence = names.shown + ": " + what;
    return o;
}

bool startsWithMagic(const std::vector<uint8_t>& bytes) {
    return bytes.size() >= 4 && std::memcmp(bytes.data(), retron::kMagicText, 4) == 0;
}

// Decodes NAME.sav into bytes when a read of NAME is to take it: it decodes,
// and NAME is gone or is the very save it wraps. A container of other data
// under that name is somebody's file, not ours to hand out for NAME.
bool decodeWorkFile(const std::string& target, const std::string& workFile, std::vector<uint8_t>& bytes) {
    FILE* w = nullptr;
    if (platform::openForReading(workFile, &w) != 0)
        return false;
    VectorSink sink(bytes);
    retron::HeaderSeen seen;
    const bool decoded = retron::decodeStream(w, sink, &seen).ok();
    std::fclose(w);
    platform::FileInfo info;
    const bool ours = decoded && (platform::describe(target, true, &info) == ENOENT ||
                                  retron::holdsPlainOf(target, seen.header));
    if (!ours) {
        std::vector<uint8_t>().swap(bytes);
        return false;
    }
    sink.finish();
    return true;
}

// Where NAME leads: a link's target, whose work file sits beside it.
std::string resolved(const std::string& name) {
    std::string target = name;
    platform::FileInfo info;
    bool exists = false;
    return platform::resolveLinks(target, &info, &exists) == 0 ? target : name;
}

// Decodes NAME (or its work file) into bytes, telling which one was read.
Outcome decodeSave(Names& names, std::vector<uint8_t>& bytes) {
    if (names.shown.empty())
        return refusal(Kind::noName, Role::container, names, RETRON_ERR_FILE);
    names.container = resolved(names.shown);
    names.workFile = workFileOf(names.container);
    if (decodeWorkFile(names.container, names.workFile, bytes)) {
        Outcome o = success(names, "read");
        o.fromWorkFile = true;
        o.note = names.shown + ": read from " + names.workFile +
                 ", which a conversion that did not finish left beside it";
        return o;
    }

    FILE* f = nullptr;
    if (const int error = platform::openForReading(names.container, &f))
        return outcomeOf(retron::openFailure(retron::Role::container, error), names);
    VectorSink sink(bytes);
    retron::HeaderSeen seen;
    const Result r = retron::decodeStream(f, sink, &seen);
    std::fclose(f);
    if (!r.ok()) {
        std::vector<uint8_t>().swap(bytes);
        return outcomeOf(r, names, seen.header);
    }
    sink.finish();
    return success(names, "read");
}

}  // namespace

std::string workFileOf(const std::string& name) {
    return name + retron::kWorkSuffix;
}

bool isReadTemporary(const std::string& fileName) {
    const std::string prefix = retron::kTemporaryPrefix;
    const std::string suffix = retron::kTemporarySuffix;
    const size_t letters = 10;
    if (fileName.size() != prefix.size() + letters + suffix.size() || fileName.compare(0, prefix.size(), prefix) != 0 ||
        fileName.compare(fileName.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    for (size_t i = prefix.size(); i < prefix.size() + letters; ++i)
        if (!((fileName[i] >= 'a' && fileName[i] <= 'z') || (fileName[i] >= '0' && fileName[i] <= '5')))
            return false;
    return true;
}

Outcome writeInPlace(const std::string& name, const WriteOptions& options) {
    Names names{name, name, name, workFileOf(name), name};
    if (name.empty())
        return refusal(Kind::noName, Role::source, names, RETRON_ERR_FILE);
    try {
        // Through a link, the file it points to is converted and the link stays.
        std::string target = name;
        platform::FileInfo info;
        bool exists = false;
        if (const int error = platform::resolveLinks(target, &info, &exists))
            return outcomeOf(retron::systemFailure(retron::Role::source, error), names);
        if (!exists)
            return outcomeOf(retron::systemFailure(retron::Role::source, ENOENT), names);
        names.source = names.container = target;
        names.workFile = workFileOf(target);
        if (info.kind == platform::Kind::directory)
            return refusal(Kind::notAFile, Role::source, names, RETRON_ERR_FILE);
        if (info.kind != platform::Kind::regular)
            return refusal(Kind::notRegular, Role::source, names, RETRON_ERR_FILE);
        // A rename would get round the protection its owner gave it.
        if (!platform::writable(target, info))
            return refusal(Kind::writeProtected, Role::source, names, RETRON_ERR_FILE);

        retron::WorkFile work(names.workFile);
        Result r = work.claim();
        if (!r.ok())
            return outcomeOf(r, names);

        // Loaded under the lock: a conversion that finished a moment ago has
        // left a container here, which must not be wrapped again.
        platform::FileInfo loaded;
        if (const int error = platform::describe(target, false, &loaded)) {
            work.discard();
            return outcomeOf(retron::systemFailure(retron::Role::source, error), names);
        }
        std::vector<uint8_t> plain;
        VectorSink sink(plain);
        r = retron::loadFile(target, sink);
        if (!r.ok()) {
            work.discard();
            return outcomeOf(r, names);
        }
        sink.finish();
        const auto size = static_cast<uint32_t>(plain.size());
        const t_retronDataHdr header = retron::headerFor(plain.data(), size, options.compress);
        r = work.mayReplace(header);
        if (!r.ok())
            return outcomeOf(r, names);  // the file there is not ours to remove

        if (!options.force) {
            std::vector<uint8_t> inner;
            VectorSink innerSink(inner);
            retron::HeaderSeen seen;
            const Result decoded = retron::decodeMemory(plain.data(), plain.size(), innerSink, &seen);
            if (decoded.ok()) {
                work.discard();
                return refusal(Kind::alreadyContainer, Role::source, names, RETRON_OK);
            }
            if (startsWithMagic(plain)) {
                work.discard();
                Outcome o = refusal(Kind::damagedContainer, Role::source, names, decoded.status);
                o.sentence = name + ": looks like a Retron 5 container but does not read (" +
                             whyNotRead(kindOf(decoded), seen.header) + "); not wrapped";
                return o;
            }
        }

        r = work.fill(header, plain.data(), plain.size());
        if (r.ok())
            r = work.keepMetadataOf(target);
        // A program that saved meanwhile must not lose that save to our container.
        platform::FileInfo now;
        if (r.ok() && (platform::describe(target, false, &now) != 0 || !platform::unchanged(loaded, now)))
            r = retron::failure(RETRON_ERR_FILE, retron::Role::source, Fault::changed);
        if (r.ok())
            r = work.commit(target);
        if (!r.ok()) {
            work.discard();
            return outcomeOf(r, names);
        }
        return success(names, options.compress ? "written, compressed" : "written, stored");
    } catch (const std::bad_alloc&) {
        return refusal(Kind::noMemory, Role::source, names, RETRON_ERR_MEMORY);
    }
}

Outcome readOut(const std::string& name, const std::string& output) {
    Names names{name, name, name, workFileOf(name), output};
    try {
        if (output.empty())
            return refusal(Kind::noName, Role::output, names, RETRON_ERR_FILE);
        std::vector<uint8_t> bytes;
        Outcome o = decodeSave(names, bytes);
        if (!o.ok())
            return o;
        const Result r = retron::exportBytes(output, bytes.data(), bytes.size(), true);
        if (!r.ok())
            return outcomeOf(r, names);
        o.sentence = name + ": read into " + output;
        return o;
    } catch (const std::bad_alloc&) {
        return refusal(Kind::noMemory, Role::container, names, RETRON_ERR_MEMORY);
    }
}

Plain readPlain(const std::string& name) {
    Names names{name, name, name, workFileOf(name), std::string()};
    Plain p;
    try {
        p.outcome = decodeSave(names, p.bytes);
    } catch (const std::bad_alloc&) {
        p.bytes.clear();
        p.outcome = refusal(Kind::noMemory, Role::container, names, RETRON_ERR_MEMORY);
    }
    return p;
}

Inspection inspect(const std::string& name) {
    Names names{name, name, name, workFileOf(name), std::string()};
    Inspection in;
    in.workFile = names.workFile;
    try {
        if (name.empty()) {
            in.outcome = refusal(Kind::noName, Role::container, names, RETRON_ERR_FILE);
            return in;
        }
        const std::string target = resolved(name);
        in.workFile = workFileOf(target);
        platform::FileInfo info;
        in.workFileExists = platform::describe(in.workFile, false, &info) == 0;
        if (in.workFileExists) {
            std::vector<uint8_t> bytes;
            in.workFileWins = decodeWorkFile(target, in.workFile, bytes);
        }

        FILE* f = nullptr;
        if (const int error = platform::openForReading(name, &f)) {
            in.outcome = outcomeOf(retron::openFailure(retron::Role::container, error), names);
            return in;
        }
        std::vector<uint8_t> bytes;
        VectorSink sink(bytes);
        retron::HeaderSeen seen;
        const Result r = retron::decodeStream(f, sink, &seen);
        std::fclose(f);
        in.hasHeader = seen.read && seen.header.magic == retron::kMagic;
        in.header = seen.header;
        in.decodes = r.ok() || r.fault == Fault::crcMismatch;
        in.crcMatches = r.ok();
        in.outcome = r.ok() ? success(names, "a Retron 5 container") : outcomeOf(r, names, seen.header);
    } catch (const std::bad_alloc&) {
        in.outcome = refusal(Kind::noMemory, Role::container, names, RETRON_ERR_MEMORY);
    }
    return in;
}

}  // namespace quorvane
