#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "AtomicOutput.h"
#include "Guard.h"
#include "Layout.h"
#include "Outcomes.h"
#include "OwnedFile.h"
#include "Platform.h"
#include "ReadOut.h"
#include "Result.h"
#include "RetronCore.h"
#include "SaveReader.h"
#include "Sinks.h"
#include "Steps.h"
#include "WorkFile.h"

namespace quorvane {

Outcome readSuccess(const Names& names, bool fromWorkFile, const std::string& what) {
    Outcome o = success(names, what);
    if (fromWorkFile) {
        o.fromWorkFile = true;
        o.note = names.shown + ": read from " + names.workFile +
                 ", which a conversion that did not finish left beside it";
    }
    return o;
}

Outcome layoutRefusal(const Names& names, Role file, const std::string& why) {
    Outcome o = refusal(Kind::layoutRefused, file, names, RETRON_ERR_FILE);
    o.sentence = names.shown + ": " + why;
    return o;
}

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

struct BatchOutputs::State {
    // Whether the output of `names` is a file this batch made for another
    // save under a name that differs only in case; then the outcome that
    // refuses it, else one with no sentence.
    Outcome takenFor(const Names& names) {
        Made made;
        {
            const std::string key = folded(names.output);
            Shard& shard = shardOf(key);
            const std::lock_guard<std::mutex> lock(shard.mutex);
            const auto hit = shard.byName.find(key);
            if (hit == shard.byName.end() || hit->second.output == names.output)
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
        std::string key = folded(names.output);
        Shard& shard = shardOf(key);
        const std::lock_guard<std::mutex> lock(shard.mutex);
        shard.byName.emplace(std::move(key), Made{names.shown, names.output});
    }
    // Names that differ only in case share a lock, so that neither can come
    // between the other's look and its rename.
    std::mutex& lockFor(const std::string& output) {
        return shardOf(folded(output)).naming;
    }

private:
    struct Made {
        std::string shown;
        std::string output;
    };
    // The names made, in parts by their folded name, so that threads
    // naming other files do not wait for one lock.
    struct Shard {
        std::mutex naming;
        std::mutex mutex;  // over byName
        std::map<std::string, Made> byName;
    };
    Shard& shardOf(const std::string& key) { return shards_[std::hash<std::string>()(key) % shards_.size()]; }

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

    std::array<Shard, 256> shards_;
};

BatchOutputs::BatchOutputs() : state_(std::make_unique<State>()) {}

BatchOutputs::~BatchOutputs() = default;

Outcome takenBefore(const PendingRead& p, const Names& names) {
    return p.batch != nullptr ? p.batch->state().takenFor(names) : Outcome{};
}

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

Outcome exportRead(const Names& names, const std::string& output, const ReadOptions& options,
                   platform::Durable durable, PendingRead* pending, const Decode& decode,
                   const std::function<bool()>& fromWorkFile) {
    // Devices and folders take the usual way, which tells them apart.
    bool onlyNew = options.keepExisting && pending->outputAbsent;
    if (options.keepExisting && !onlyNew) {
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
        [&](TemporarySink& written) {
            refused = readInto(names, options, written, decode, &notes);
            if (!refused.ok())
                return failure(RETRON_ERR_FILE, Role::container, Fault::changed);
            int error = written.finish();
            // A read that began again on the container truncated what it had
            // written, which not every file system does (one FAT through FUSE).
            uint64_t size = 0;
            if (error == 0 && written.size(&size) == 0 && size != notes.given)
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
    const Result r = p.out->place(true, durable, p.onlyNew, !p.inFolder);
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
                p->outputAbsent = jobs[i].outputAbsent;
                p->inFolder = true;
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

Plain readPlain(const std::string& name, const ReadOptions& options) {
    const auto noMemory = [&] { return Plain{outOfMemory(namesForRead(name, std::string()), Role::container), {}}; };
    return guarded(noMemory, [&]() -> Plain {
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
    const auto noMemory = [&] { return Plain{outOfMemory(namesForRead(name, std::string()), Role::container), {}}; };
    return guarded(noMemory, [&]() -> Plain {
        ReadOptions options;
        options.size = size;
        return readPlain(name, options);
    });
}

}  // namespace quorvane
