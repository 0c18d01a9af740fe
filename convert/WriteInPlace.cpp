#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Guard.h"
#include "Layout.h"
#include "Outcomes.h"
#include "OwnedFile.h"
#include "PlainFile.h"
#include "Platform.h"
#include "Result.h"
#include "RetronCore.h"
#include "RetronFormat.h"
#include "Steps.h"
#include "WorkFile.h"
#include "WriteInPlace.h"

namespace quorvane {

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

Outcome layOutPlanned(FILE* source, Scan* scan, const WriteOptions& options, const Names& names, LaidOut* laid,
                      t_retronDataHdr* planned) {
    *laid = layOutForConsole(source, scan, options);
    if (!laid->ok)
        return laid->refused.empty() ? outcomeOf(failure(RETRON_ERR_FILE, Role::source, Fault::changed), names)
                                     : layoutRefusal(names, Role::source, laid->refused);
    *planned = retron::headerFor(static_cast<uint32_t>(laid->bytes.size()), options.compress);
    planned->crc = retron::crc32Of(0, laid->bytes.data(), laid->bytes.size());
    return {};
}

void letGo(Held& held, WorkFile& work) {
    platform::closeDescriptor(held.fd);
    held.fd = -1;
    work.discard();
}

namespace {

// The save `name` leads to, *target, and the names of its files, or the
// refusal of it. Through a link, the file it points to is converted and the
// link stays.
Outcome saveToConvert(const std::string& name, Names* names, std::string* target) {
    if (name.empty())
        return refusal(Kind::noName, Role::source, *names, RETRON_ERR_FILE);
    if (platform::isDeviceName(names->workFile))
        return refusal(Kind::deviceName, Role::workFile, *names, RETRON_ERR_FILE);
    *target = name;
    platform::FileInfo info;
    bool exists = false;
    if (const int error = platform::resolveLinks(*target, &info, &exists))
        return outcomeOf(systemFailure(Role::source, error), *names);
    if (!exists)
        return outcomeOf(systemFailure(Role::source, ENOENT), *names);
    names->source = names->container = *target;
    names->workFile = workFileOf(*target);
    if (platform::isDeviceName(names->workFile))
        return refusal(Kind::deviceName, Role::workFile, *names, RETRON_ERR_FILE);
    if (info.kind == platform::FileType::directory)
        return refusal(Kind::notAFile, Role::source, *names, RETRON_ERR_FILE);
    if (info.kind != platform::FileType::regular)
        return refusal(Kind::notRegular, Role::source, *names, RETRON_ERR_FILE);
    // A rename would get round the protection its owner gave it.
    if (!platform::writable(*target, info))
        return refusal(Kind::writeProtected, Role::source, *names, RETRON_ERR_FILE);
    return {};
}

}  // namespace

Outcome prepareWrite(const std::string& name, const WriteOptions& options, platform::Durable durable,
                     PendingWrite* pending) {
    const auto noMemory = [&] { return outOfMemory(Names{name, name, name, workFileOf(name), name}, Role::source); };
    return guarded(noMemory, [&]() -> Outcome {
        Names names{name, name, name, workFileOf(name), name};
        std::string target;
        if (const Outcome refused = saveToConvert(name, &names, &target); !refused.ok())
            return refused;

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
            // Windows: another program has it open and shares it with no one.
            if (error == EBUSY)
                return refusal(Kind::inUse, Role::source, names, RETRON_ERR_FILE);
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
            if (const Outcome refused = layOutPlanned(source, &scan, options, names, &laid, &planned); !refused.ok()) {
                letGo(held, work);
                return refused;
            }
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
        r = work.commitKeeping(p.target, p.before.id, held, durable, &p.kept);
    if (!r.ok()) {
        letGo(p.held, work);
        return outcomeOf(r, p.names);
    }
    Outcome o = success(p.names, p.compress ? "written, compressed" : "written, stored");
    o.layoutNote = p.layoutNote;
    return o;
}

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

Outcome writeInPlace(const std::string& name, const WriteOptions& options) {
    const auto noMemory = [&] { return outOfMemory(Names{name, name, name, workFileOf(name), name}, Role::source); };
    return guarded(noMemory, [&]() -> Outcome {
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

}  // namespace quorvane
