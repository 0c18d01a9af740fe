#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Guard.h"
#include "Outcomes.h"
#include "Platform.h"
#include "Result.h"
#include "RetronCore.h"
#include "RetronFormat.h"

namespace quorvane {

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
    case Fault::linkThere:
        return Kind::linkedOutput;
    }
    return Kind::systemError;
}

std::string hexByte(uint8_t b) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", static_cast<unsigned>(b));
    return text;
}

std::string reason(Kind kind, Role role, const std::string& name, const std::string& path,
                   int sysError, const t_retronDataHdr& header, const PlainSize& size) {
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
    case Kind::linkedOutput:
        return path + " is another user's symbolic link, not followed; nothing written";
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

Outcome outcomeOf(const Result& r, const Names& names, const t_retronDataHdr& header) {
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

Outcome outOfMemory(const Names& names, Role file) {
    return refusal(Kind::noMemory, file, names, RETRON_ERR_MEMORY);
}

Inspection inspectionOutOfMemory(const Names& names) {
    Inspection in;
    in.workFile = names.workFile;
    in.outcome = outOfMemory(names, Role::container);
    return in;
}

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

std::string resolved(const std::string& name) {
    std::string target = name;
    platform::FileInfo info;
    bool exists = false;
    return platform::resolveLinks(target, &info, &exists) == 0 ? target : name;
}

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

Names namesForRead(const std::string& name, const std::string& output) {
    Names names{name, name, name, workFileOf(name), output};
    if (!name.empty()) {
        names.container = resolved(name);
        names.workFile = workFileOf(names.container);
    }
    return names;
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

}  // namespace quorvane
