// A plain save written as a container, in place or beside it, in two
// steps (written, then put in place), so that a batch can share its syncs.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "Conversion.h"
#include "Outcomes.h"
#include "PlainFile.h"
#include "Platform.h"
#include "ReadOut.h"
#include "WorkFile.h"

namespace quorvane {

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
LaidOut layOutForConsole(FILE* source, Scan* scan, const WriteOptions& options);
// The same, with *planned the header of the laid out bytes, or the refusal.
Outcome layOutPlanned(FILE* source, Scan* scan, const WriteOptions& options, const Names& names, LaidOut* laid,
                      t_retronDataHdr* planned);

// Lets go of the save before the work file, so that the next conversion,
// which may start once the work file is gone, finds the save free.
void letGo(Held& held, WorkFile& work);

// Everything of a conversion in place up to the rename. An outcome is
// final unless pending->work is set on return.
Outcome prepareWrite(const std::string& name, const WriteOptions& options, platform::Durable durable,
                     PendingWrite* pending);

// The rest: the save is replaced unless it changed since it was read.
Outcome finish(PendingWrite& p, platform::Durable durable);

// Once the replacement is durable: a program that opened the save before it
// was replaced writes into the save, which is put back, with what it wrote;
// else the save replaced goes. Then the save is let go.
void settle(PendingWrite& p, Outcome& o);

// A plain save to be read is a regular file: anything else is told as what it is.
Outcome plainFileAt(const std::string& name, const Names& names, platform::FileInfo* info);

// A container written beside the save rather than in its place: the save is
// only read, and the output made as a read's output is.
Outcome prepareWriteTo(const std::string& name, const std::string& output, const WriteOptions& options,
                       bool keepExisting, platform::Durable durable, PendingRead* pending);

void settle(PendingRead&, Outcome&);

}  // namespace quorvane
