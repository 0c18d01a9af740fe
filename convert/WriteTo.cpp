#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "AtomicOutput.h"
#include "Guard.h"
#include "Layout.h"
#include "Outcomes.h"
#include "OwnedFile.h"
#include "PlainFile.h"
#include "Platform.h"
#include "ReadOut.h"
#include "Result.h"
#include "RetronCore.h"
#include "RetronFormat.h"
#include "Steps.h"
#include "WriteInPlace.h"

namespace quorvane {

Outcome plainFileAt(const std::string& name, const Names& names, platform::FileInfo* info) {
    if (const int error = platform::fileInfo(name, true, info))
        return outcomeOf(systemFailure(Role::source, error), names);
    if (info->kind == platform::FileType::directory)
        return refusal(Kind::notAFile, Role::source, names, RETRON_ERR_FILE);
    if (info->kind != platform::FileType::regular)
        return refusal(Kind::notRegular, Role::source, names, RETRON_ERR_FILE);
    return {};
}

namespace {

// Whether the file `output` is a container that reads, of the plain bytes
// `planned` announces (their size and CRC-32), packed as it says.
bool holdsContainerOf(const std::string& output, const t_retronDataHdr& planned) {
    FILE* f = nullptr;
    if (platform::openForReading(output, &f) != 0)
        return false;
    const OwnedFile closer(f);
    retron::HeaderSeen seen;
    retron::DiscardSink discard;
    if (!retron::decodeStream(f, discard, &seen).ok())
        return false;
    const t_retronDataHdr& h = seen.header;
    return h.unpackedSize == planned.unpackedSize && h.crc == planned.crc &&
           (h.flags & retron::kFlagCompressed) == (planned.flags & retron::kFlagCompressed);
}

}  // namespace

Outcome prepareWriteTo(const std::string& name, const std::string& output, const WriteOptions& options,
                       bool keepExisting, platform::Durable durable, PendingRead* pending) {
    const auto noMemory = [&] { return outOfMemory(Names{name, name, name, std::string(), output}, Role::source); };
    return guarded(noMemory, [&]() -> Outcome {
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
            if (const Outcome refused = layOutPlanned(source, &scan, options, names, &laid, &planned); !refused.ok())
                return refused;
        }
        const std::string written =
            std::string(options.compress ? "written, compressed, into " : "written, stored, into ") + output;

        bool onlyNew = keepExisting && pending->outputAbsent;
        if (keepExisting && !onlyNew) {
            platform::FileInfo there;
            const int error = platform::fileInfo(output, true, &there);
            if (Outcome taken = error == 0 ? takenBefore(*pending, names) : Outcome{}; !taken.sentence.empty())
                return taken;
            if (error == 0 && there.kind == platform::FileType::regular) {
                // A container of this very save is up to date, however it was packed.
                if (!laysOut)
                    if (const Result read = crcOfStream(source, &planned.crc); !read.ok())
                        return outcomeOf(read, names);
                if (!holdsContainerOf(output, planned))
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

Outcome writeTo(const std::string& name, const std::string& output, const WriteOptions& options, bool keepExisting) {
    const auto noMemory = [&] { return outOfMemory(Names{name, name, name, std::string(), output}, Role::source); };
    return guarded(noMemory, [&]() -> Outcome {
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
                p->outputAbsent = jobs[i].outputAbsent;
                p->inFolder = true;
                const Outcome held = holdWalked(walked, jobs[i].container, Role::source, &p->folder);
                return held.ok() ? prepareWriteTo(jobs[i].container, jobs[i].output, options, keepExisting,
                                                  platform::Durable::later, p)
                                 : held;
            },
            [&](size_t i) { return jobs[i].output; }, keepGoing);
    });
}

}  // namespace quorvane
