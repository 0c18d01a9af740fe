#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>

#include "Guard.h"
#include "Layout.h"
#include "Outcomes.h"
#include "OwnedFile.h"
#include "PlainFile.h"
#include "Platform.h"
#include "Result.h"
#include "RetronCore.h"
#include "RetronFormat.h"
#include "SaveReader.h"
#include "Sinks.h"
#include "WorkFile.h"

namespace quorvane {

namespace {

// What decoding the container showed: its header, whether it decodes and its CRC matches, and its layout.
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

}  // namespace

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

Inspection inspectBytes(const std::string& name, const uint8_t* data, size_t size) {
    const auto noMemory = [&] { return inspectionOutOfMemory(Names{name, name, name, std::string(), std::string()}); };
    return guarded(noMemory, [&]() -> Inspection {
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

}  // namespace quorvane
