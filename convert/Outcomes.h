// The files an operation concerns and the outcomes and sentences it ends
// in: every sentence a person reads is made here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Conversion.h"
#include "Result.h"
#include "RetronCore.h"

namespace quorvane {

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

Kind kindOf(const Result& r);

std::string hexByte(uint8_t b);

// The part of a sentence after "NAME: ", for a failure of the file in `role`
// (or a remark on a success). `size` is the size a read was asked to give.
std::string reason(Kind kind, Role role, const std::string& name, const std::string& path,
                   int sysError, const t_retronDataHdr& header, const PlainSize& size = {});

// Why a file that starts like a container does not read, in a few words.
std::string whyNotRead(Kind kind, const t_retronDataHdr& header);

Outcome outcomeOf(const Result& r, const Names& names, const t_retronDataHdr& header = {});

Outcome refusal(Kind kind, Role file, const Names& names, int32_t status);

// An entry's answer when memory runs out, for its guard.
Outcome outOfMemory(const Names& names, Role file);

Inspection inspectionOutOfMemory(const Names& names);

// A batch's, one outcome for each of its files.
std::vector<Outcome> allOutOfMemory(const std::vector<std::string>& files, Role file);

std::vector<std::string> containersOf(const std::vector<ReadJob>& jobs);

Outcome success(const Names& names, const std::string& what);

// Where NAME leads: a link's target, whose work file sits beside it.
std::string resolved(const std::string& name);

// A save that starts like a container is not wrapped again: it is one
// already, or one that does not read.
Outcome notWrapped(const Result& decoded, const retron::HeaderSeen& seen, const Names& names);

bool startsWithMagic(const uint8_t* data, size_t size);

// Names the files a read of NAME concerns.
Names namesForRead(const std::string& name, const std::string& output);

}  // namespace quorvane
