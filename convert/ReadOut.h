// A read of a container out to a plain file, in two steps (written, then
// put in place), so that a batch can share its syncs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "AtomicOutput.h"
#include "Conversion.h"
#include "Outcomes.h"
#include "Platform.h"
#include "Result.h"
#include "RetronCore.h"

namespace quorvane {

// The sentences a read adds to its outcome when it works.
struct ReadNotes {
    std::string layout;
    std::string hint;
    std::string size;
    size_t given = 0;  // how many bytes the read gave
};

using Decode = std::function<Result(retron::Sink&, retron::HeaderSeen*)>;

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
    bool outputAbsent = false;      // as the batch found it (ReadJob)
    // One of the outputs a front end named in a folder of its choosing: a
    // link there may have been put by anyone who can write to that folder,
    // and only this user's own is followed out of it.
    bool inFolder = false;
};

Outcome readSuccess(const Names& names, bool fromWorkFile, const std::string& what);

Outcome layoutRefusal(const Names& names, Role file, const std::string& why);

// A cut a read with a size refuses; where the bytes show a console layout,
// the way to the save emulators use is named.
Outcome cutRefusal(const Names& names, const PlainSize& size, size_t from, const uint8_t* payload,
                   size_t payloadSize);

std::string cutNoteOf(const Names& names, size_t from, const PlainSize& size);

// Decodes through `decode` into `out` with the layout and size of `options`
// applied: every read, to a file, to memory or from memory, goes this way.
// Nothing of a read refused here is to be kept.
Outcome readInto(const Names& names, const ReadOptions& options, retron::Sink& out, const Decode& decode,
                 ReadNotes* notes);

void takeNotes(Outcome& o, const ReadNotes& notes);

// The refusal of an output this read's batch made for another save; an
// outcome with no sentence where there is no such output.
Outcome takenBefore(const PendingRead& p, const Names& names);

// An output to be kept that is there already: the read compares what it
// would write with it instead, and writes nothing.
Outcome readOnto(const Names& names, const ReadOptions& options, const std::string& output, const Decode& decode,
                 const std::function<bool()>& fromWorkFile);

// A read's output written to its temporary, whatever the container comes from.
Outcome exportRead(const Names& names, const std::string& output, const ReadOptions& options,
                   platform::Durable durable, PendingRead* pending, const Decode& decode,
                   const std::function<bool()>& fromWorkFile);

Outcome prepareRead(const std::string& name, const std::string& output, const ReadOptions& options,
                    platform::Durable durable, PendingRead* pending);

Outcome placed(PendingRead& p, platform::Durable durable);

Outcome finish(PendingRead& p, platform::Durable durable);

}  // namespace quorvane
